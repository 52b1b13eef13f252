import type { Group } from '../types';

// The history page's head, filters and empty states (also the hotword export line).
export const history = {
  title: ['历史记录', 'History'],
  filterAll: ['全部', 'All'],
  filterFavorites: ['收藏', 'Starred'],
  searchPlaceholder: ['搜索历史记录', 'Search history'],
  export: ['导出数据', 'Export data'],
  savedTo: ['已保存到 {path}', 'Saved to {path}'],
  exportCanceled: ['已取消导出。', 'Export canceled.'],
  loadMore: ['加载更多', 'Load more'],
  emptyNoMatch: ['没有符合搜索的记录', 'No records match your search'],
  emptyFavorites: ['还没有收藏。在历史记录里点记录上的星标即可收藏。', 'Nothing starred yet. Tap the star on a record in History.'],
  empty: ['还没有记录，试着说点什么吧。', 'No records yet. Try dictating something.'],
} satisfies Group;
