import type { Group } from '../types';

// The server address and server language cards (server mode).
export const server = {
  asrNotReady: ['{prefix}。{reason}', '{prefix}. {reason}'],
  socketRefused: ['{prefix}。{reason}', '{prefix}. {reason}'],
  noAi: ['{prefix}。已连接。这个服务器只提供语音识别，AI 整理未开启——你会得到未经润色的原始转写。', '{prefix}. Connected. This server only does speech recognition, with AI cleanup off — you\'ll get the raw transcript, unpolished.'],
  allGood: ['{prefix}。已连接，语音识别和 AI 整理都可用。', '{prefix}. Connected, with both speech recognition and AI cleanup available.'],
  urlEmpty: ['服务器地址不能为空。', 'The server address can\'t be empty.'],
  urlInvalid: ['这不是有效的网址。请带上 https:// 或 http:// 前缀，例如 {example}。', 'That isn\'t a valid URL. Include the https:// or http:// prefix, for example {example}.'],
  saveFailed: ['地址保存失败。', 'Couldn\'t save the address.'],
  savedPrefix: ['已保存', 'Saved'],
  savedButUnreachable: ['地址已保存，但连不上：{message}', 'Address saved, but it isn\'t reachable: {message}'],
  restoredPrefix: ['已恢复默认地址 {url}', 'Restored the default address {url}'],
  restoredButUnreachable: ['已恢复默认地址，但连不上：{message}', 'Default address restored, but it isn\'t reachable: {message}'],
  title: ['服务器地址', 'Server address'],
  desc: ['填写你的 Vokra 服务器地址，保存后自动连接。', 'Enter your Vokra server address. The app connects after you save.'],
  help: ['默认地址是作者提供的免费试用服务器，已配好语音识别和 AI 整理，但不保证一直可用。日常使用建议用本地识别、自己的豆包密钥，或自己部署后端。', 'The default address is a free trial server run by the author, with recognition and AI cleanup set up, but it isn\'t guaranteed to stay available. For everyday use, try local recognition, your own Doubao key, or host the backend yourself.'],
  unsaved: ['未保存', 'Unsaved'],
  savingAndTesting: ['正在保存并测试…', 'Saving and testing…'],
  saveAndTest: ['保存并测试', 'Save and test'],
  restoreDefault: ['恢复默认', 'Restore default'],
  languageTitle: ['识别语言', 'Recognition language'],
  languageShortNote: ['仅对服务器模式生效，大多数情况选自动即可。', 'Applies to server mode only. Auto works for most cases.'],
  languageNote: ['只影响服务器识别。大多数人选自动即可；如果短句经常被认错语言，再手动指定。', 'Affects server recognition only. Auto works for most people; choose a language if short phrases are often misdetected.'],
} satisfies Group;
