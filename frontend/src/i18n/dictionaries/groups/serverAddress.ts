import type { Group } from '../types';

// Refusal of a companion address that is not a web address, and why a
// server that answers cannot dictate (the address notice, the diagnostics
// status and the onboarding say it alike).
export const serverAddress = {
  notHttp: ['服务器地址必须以 http:// 或 https:// 开头', 'The server address must start with http:// or https://'],
  asrNotReady: ['地址能连通，但服务器上的语音识别还没就绪，暂时不能用它听写。请检查服务器上的 ASR 模型是否加载成功。', 'It responds, but speech recognition isn\'t ready on that server, so you can\'t dictate with it yet. Check whether the ASR model loaded on the server.'],
  notVokra: ['地址能连通，但上面没有 Vokra 服务，暂时不能用它听写。请到“语音引擎”页检查服务器地址。', 'It responds, but there\'s no Vokra service at that address, so you can\'t dictate with it. Check the server address on the Voice engine page.'],
} satisfies Group;
