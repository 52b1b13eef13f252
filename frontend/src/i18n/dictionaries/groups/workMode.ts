import type { Group } from '../types';

// The three processing modes on the voice-engine page.
export const workMode = {
  title: ['处理模式', 'Processing mode'],
  'local.desc': ['语音识别完全在本机运行，无需联网', 'Speech recognition runs entirely on this machine, no internet needed'],
  'local.privacy': ['关闭 AI 整理时，任何数据都不离开本机；开启后，只有文字会发送给 AI。', 'With AI cleanup off, nothing leaves your machine. With it on, only the text is sent to the AI.'],
  'cloudApi.desc': ['使用你自己在云端供应商申请的密钥', 'Uses your own cloud provider keys'],
  'cloudApi.privacy': ['音频和文字会发送给你配置的云端供应商。', 'Audio and text are sent to the cloud provider you configure.'],
  'server.desc': ['连接你自己部署的服务器', 'Connects to a server you host'],
  'server.privacy': ['音频在服务器上处理，服务器不保留；结果只保存在本机。', 'Audio is processed on the server and not retained there. Only this machine keeps the result.'],
  'badge.needsSetup': ['需要设置', 'Setup needed'],
  'badge.ready': ['就绪', 'Ready'],
  'badge.loadFailed': ['无法加载', 'Can\'t load'],
  'badge.checking': ['检测中', 'Checking'],
  hintBlocked: ['{reason}——快捷键暂时不会有反应', '{reason} — the hotkey won\'t do anything yet'],
  hintIncomplete: ['设置还没完成', 'Setup isn\'t finished'],
  tooltipJump: ['{hint}。点击跳到需要设置的地方。', '{hint}. Click to jump to what\'s missing.'],
} satisfies Group;
