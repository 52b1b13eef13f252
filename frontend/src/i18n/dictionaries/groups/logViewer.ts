import type { Group } from '../types';

// The native log file viewer.
export const logViewer = {
  desc: ['查看本机的运行日志，排查问题时可以把它发给作者。', 'The app\'s log on this machine; send it to the author when tracking down a problem.'],
  info: ['日志按天轮换，超过保留时长的会自动清理。', 'Logs rotate daily and are cleaned up after the retention period.'],
  current: ['当前日志', 'Current log'],
  rotated: ['历史日志', 'Older logs'],
  openDirectory: ['打开日志文件夹', 'Open log folder'],
  refresh: ['刷新', 'Refresh'],
  search: ['搜索日志', 'Search the log'],
  loading: ['正在读取日志…', 'Reading the log…'],
  showing: ['显示 {shown} / {total} 行', 'Showing {shown} of {total} lines'],
} satisfies Group;
