import type { Group } from '../types';

// The system's own words for a failed call, as the native layer passes them
// on: "<the C library's words> (os error N)". The page tells them by their
// number: each English text is the C library's, word for word, so an English
// page shows what came; a number not listed keeps its words under `other`.
export const osError = {
  eperm: ['不允许这样操作', 'Operation not permitted (os error 1)'],
  enoent: ['文件或文件夹不存在', 'No such file or directory (os error 2)'],
  eio: ['读写磁盘时出错', 'Input/output error (os error 5)'],
  enxio: ['设备或地址不存在', 'No such device or address (os error 6)'],
  eagain: ['资源暂时不可用，请稍后再试', 'Resource temporarily unavailable (os error 11)'],
  enomem: ['内存不足', 'Cannot allocate memory (os error 12)'],
  eacces: ['没有权限', 'Permission denied (os error 13)'],
  ebusy: ['设备或资源正忙', 'Device or resource busy (os error 16)'],
  eexist: ['文件已存在', 'File exists (os error 17)'],
  exdev: ['不能在两个文件系统之间直接移动', 'Invalid cross-device link (os error 18)'],
  enodev: ['设备不存在', 'No such device (os error 19)'],
  enotdir: ['路径中有一部分不是文件夹', 'Not a directory (os error 20)'],
  eisdir: ['这是一个文件夹', 'Is a directory (os error 21)'],
  einval: ['参数无效', 'Invalid argument (os error 22)'],
  enfile: ['系统打开的文件太多', 'Too many open files in system (os error 23)'],
  emfile: ['打开的文件太多', 'Too many open files (os error 24)'],
  etxtbsy: ['文件正被运行中的程序使用', 'Text file busy (os error 26)'],
  efbig: ['文件太大', 'File too large (os error 27)'],
  enospc: ['磁盘空间已满', 'No space left on device (os error 28)'],
  erofs: ['文件系统是只读的', 'Read-only file system (os error 30)'],
  emlink: ['链接太多', 'Too many links (os error 31)'],
  epipe: ['管道已断开', 'Broken pipe (os error 32)'],
  enametoolong: ['文件名太长', 'File name too long (os error 36)'],
  enotempty: ['文件夹不是空的', 'Directory not empty (os error 39)'],
  eloop: ['路径是符号链接，或符号链接层数太多', 'Too many levels of symbolic links (os error 40)'],
  eoverflow: ['数值太大，无法处理', 'Value too large for defined data type (os error 75)'],
  eopnotsupp: ['不支持这个操作', 'Operation not supported (os error 95)'],
  enetunreach: ['网络不可达', 'Network is unreachable (os error 101)'],
  econnreset: ['连接被对方重置', 'Connection reset by peer (os error 104)'],
  etimedout: ['连接超时', 'Connection timed out (os error 110)'],
  econnrefused: ['连接被拒绝', 'Connection refused (os error 111)'],
  ehostunreach: ['没有通往主机的路由', 'No route to host (os error 113)'],
  estale: ['文件句柄已失效', 'Stale file handle (os error 116)'],
  edquot: ['超出了磁盘配额', 'Disk quota exceeded (os error 122)'],
  other: ['系统错误 {code}：{text}', '{text} (os error {code})'],
  // What failed, then the system's words: "<context>: <words> (os error N)".
  inContext: ['{context}：{reason}', '{context}: {reason}'],
} satisfies Group;
