import type { Group } from '../types';

// Why a check for updates failed, as the About page says under its status.
export const updateCheck = {
  http: ['更新服务器返回了 HTTP {status}', 'The update server answered HTTP {status}'],
  foreignDownload: ['更新清单里的下载地址不在这台服务器上，没有下载', 'The update manifest points to a download on another server, so nothing was downloaded'],
  timedOut: ['更新服务器没有及时应答', "The update server didn't answer in time"],
  notManifest: ['更新服务器的应答不是可读的更新清单', "The update server's answer is not a readable update manifest"],
} satisfies Group;
