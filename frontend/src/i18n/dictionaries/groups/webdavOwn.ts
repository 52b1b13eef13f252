import type { Group } from '../types';

// WebDAV texts beyond the product's list.
export const webdavOwn = {
  urlUserInfo: ['地址里不能包含账号或密码，请分别填写到“账号”和“密码”中。', 'The address cannot contain an account or password; enter them in Account and Password instead.'],
  // A request that never got an answer, by the step that sent it; the
  // reason after it is the transport's own.
  'transport.GET': ['下载失败：{reason}', 'GET failed: {reason}'],
  'transport.Upload': ['上传失败：{reason}', 'Upload failed: {reason}'],
  'transport.MOVE': ['移动上传的文件失败：{reason}', 'MOVE failed: {reason}'],
  'transport.DELETE': ['删除旧备份失败：{reason}', 'DELETE failed: {reason}'],
  'transport.PROPFIND': ['读取文件夹失败：{reason}', 'PROPFIND failed: {reason}'],
  'transport.MKCOL': ['创建文件夹失败：{reason}', 'MKCOL failed: {reason}'],
} satisfies Group;
