import type { Group } from '../types';

// The address notice for a server that answered, but not as a companion
// does: reachable, so never called unreachable.
export const addressCheck = {
  savedButFailed: ['地址已保存，但连接检测未通过：{message}', 'Address saved, but the connection check failed: {message}'],
  restoredButFailed: ['已恢复默认地址，但连接检测未通过：{message}', 'Default address restored, but the connection check failed: {message}'],
} satisfies Group;
