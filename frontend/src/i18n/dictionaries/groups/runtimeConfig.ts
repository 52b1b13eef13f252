import type { Group } from '../types';

export const runtimeConfig = {
  emptyServerUrl: ['服务器地址不能为空', 'The server address can\'t be empty'],
} satisfies Group;
