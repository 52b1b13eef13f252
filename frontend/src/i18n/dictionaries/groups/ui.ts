import type { Group } from '../types';

// Shared widgets: secret inputs, selects, sortable lists.
export const ui = {
  showPassword: ['显示{label}', 'Show {label}'],
  hidePassword: ['隐藏{label}', 'Hide {label}'],
  selectPlaceholder: ['请选择', 'Select…'],
  sortableAria: ['{label}（可拖拽排序，或聚焦后按上下方向键移动）', '{label}. Drag to reorder, or focus and use the Up and Down arrow keys.'],
} satisfies Group;
