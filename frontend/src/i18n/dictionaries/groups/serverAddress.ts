import type { Group } from '../types';

// Refusal of a companion address that is not a web address, of any address
// that could show one server and reach another, and why a server that
// answers cannot dictate (the address notice, the diagnostics status and
// the onboarding say it alike).
export const serverAddress = {
  notHttp: ['服务器地址必须以 http:// 或 https:// 开头', 'The server address must start with http:// or https://'],
  asrNotReady: ['地址能连通，但服务器上的语音识别还没就绪，暂时不能用它听写。请检查服务器上的 ASR 模型是否加载成功。', 'It responds, but speech recognition isn\'t ready on that server, so you can\'t dictate with it yet. Check whether the ASR model loaded on the server.'],
  misleading: ['地址里不能有空格、控制字符或反斜杠：浏览器和 Vokra 可能会据此连到不同的服务器。', 'The address cannot hold spaces, control characters or backslashes: a browser and Vokra could reach different servers from it.'],
  refused: ['这个地址无法使用：Vokra 实际连接的服务器可能与显示的不同，什么也没有发送。请在设置中检查地址。', 'This address cannot be used: Vokra could reach another server than the one shown, so nothing was sent. Check the address in Settings.'],
  malformed: ['这个地址写得不对，无法使用，什么也没有发送。请在设置中检查地址。', 'This address isn\'t written correctly, so it cannot be used and nothing was sent. Check the address in Settings.'],
  socketRefused: ['地址能连通，但拒绝了听写连接（WebSocket），暂时不能用它听写。如果服务器前面有代理，请让它转发 /ws/transcribe 的 WebSocket 升级请求。', 'It responds, but refuses the dictation connection (WebSocket), so you can\'t dictate with it. If a proxy stands in front of the server, let it pass WebSocket upgrades to /ws/transcribe.'],
  notVokra: ['地址能连通，但上面没有 Vokra 服务，暂时不能用它听写。请到“语音引擎”页检查服务器地址。', 'It responds, but there\'s no Vokra service at that address, so you can\'t dictate with it. Check the server address on the Voice engine page.'],
} satisfies Group;
