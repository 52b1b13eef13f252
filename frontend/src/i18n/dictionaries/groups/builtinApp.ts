import type { Group } from '../types';

// Display names of the built-in per-app rules, by rule id.
export const builtinApp = {
  teams: ['Microsoft Teams', 'Microsoft Teams'],
  outlook: ['Outlook', 'Outlook'],
  kiro: ['Kiro', 'Kiro'],
  vscode: ['VS Code', 'VS Code'],
  cursor: ['Cursor', 'Cursor'],
  notepad: ['记事本', 'Notepad'],
  notepadMac: ['文本编辑', 'TextEdit'],
  codex: ['Codex', 'Codex'],
  weixin: ['微信', 'WeChat'],
  qq: ['QQ', 'QQ'],
} satisfies Group;
