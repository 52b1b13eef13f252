import type { Group } from '../types';

// The user's text replacement rules.
export const textReplace = {
  title: ['文本替换', 'Text replacements'],
  desc: ['把识别结果里的词自动换成你想要的写法，AI 整理开启时同样生效。', 'Swaps words in the transcript for the spelling you want; this applies with AI cleanup on as well.'],
  counts: ['{enabled} / {total} 条已启用', '{enabled} of {total} rules on'],
  orderHint: ['规则按列表顺序依次执行，前面的替换结果会被后面的规则继续处理。拖动可调整顺序。', 'Rules run in list order, and each works on the result of the ones above it. Drag to change the order.'],
  from: ['原文', 'Replace'],
  to: ['替换为', 'With'],
  toShort: ['→', '→'],
  add: ['添加', 'Add'],
  batch: ['批量添加', 'Bulk add'],
  batchHelp: ['每行一条规则，格式为“原文 {arrow} 替换为”。', 'One rule per line, written as “original {arrow} replacement”.'],
  batchExample: ['示例：', 'Example:'],
  batchDeleteHint: ['{arrow} 右边留空表示删除这个词。', 'Leave the right side of {arrow} empty to delete the word.'],
  batchPlaceholder: ['Cloud Code => Claude Code\n那个 =>', 'Cloud Code => Claude Code\num =>'],
  done: ['完成', 'Done'],
  import: ['导入', 'Import'],
  importNothing: ['没有找到可导入的规则', 'No rules found to import'],
  imported: ['已添加 {added} 条', 'Added {added}'],
  importedWithUpdates: ['已添加 {added} 条，更新 {updated} 条', 'Added {added}, updated {updated}'],
  deleteMark: ['（删除）', '(delete)'],
  dragHandle: ['拖动调整顺序', 'Drag to reorder'],
  deleteRule: ['删除规则', 'Delete rule'],
  empty: ['还没有替换规则', 'No replacement rules yet'],
} satisfies Group;
