import type { Group } from '../types';

// Titles of the desktop's file dialogs.
export const fileDialog = {
  exportHistory: ['导出历史记录', 'Export history'],
  exportHotwords: ['导出热词', 'Export hotwords'],
  importSettings: ['导入设置', 'Import settings'],
  importAllData: ['导入全部数据', 'Import all data'],
  saveDiagnostics: ['保存诊断包', 'Save diagnostics'],
  // The filter of the JSON exports' save dialogs.
  jsonFiles: ['JSON 文件', 'JSON Files'],
} satisfies Group;
