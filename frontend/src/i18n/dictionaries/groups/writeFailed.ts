import type { Group } from '../types';

// A change that could not be stored: the page shows the old value again and says why.
export const writeFailed = {
  save: ['保存失败：{message}', 'Couldn\'t save: {message}'],
  delete: ['删除失败：{message}', 'Couldn\'t delete: {message}'],
  insecure: ['这个地址不在本机，也没有加密（http），录音和设备信息会以明文传输。建议改用 https。', 'This address isn\'t on this computer and isn\'t encrypted (http), so audio and machine details would travel in the clear. Use https if you can.'],
} satisfies Group;
