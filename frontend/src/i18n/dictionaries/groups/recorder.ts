import type { Group } from '../types';

// Why a dictation could not start or ended without text.
export const recorder = {
  serverDisconnected: ['服务器未连接', 'The server isn\'t connected'],
  serverSocketRefused: ['服务器拒绝了听写连接', 'The server refuses the dictation connection'],
  serverAsrNotReady: ['服务器上的语音识别还没就绪', 'Speech recognition isn\'t ready on the server'],
  serverNotVokra: ['服务器地址上没有 Vokra 服务', 'There\'s no Vokra service at the server address'],
  modelNotDownloaded: ['请先在设置中下载所选模型', 'Download the selected model in Settings first'],
  serviceNotReady: ['识别服务还没准备好', 'The service isn\'t ready'],
  microphoneUnavailable: ['麦克风不可用', 'The microphone isn\'t available'],
  startFailed: ['录音没能开始', 'Recording couldn\'t start'],
  noTranscript: ['语音识别没有返回文字', 'Speech recognition returned no text'],
  emptyAfterProcessing: ['识别出了文字，但文本处理把它全部删掉了。请检查替换规则。', 'Recognition returned text, but text processing removed everything. Check your replacement rules.'],
  processingTimeout: ['等待识别结果超时，没有收到任何返回（录音已保存，可重新识别）', 'Timed out waiting for a result; nothing came back. The recording was saved, so you can retry recognition.'],
  connectionLost: ['连接已断开，这段语音没有送达服务端（录音已保存，可重新识别）', 'The connection dropped, so this speech never reached the server. The recording was saved, so you can retry recognition.'],
  recognitionFailedTitle: ['识别失败', 'Recognition failed'],
  connectionLostTitle: ['连接已断开', 'Connection dropped'],
  connectionLostDetail: ['这段语音没有送达服务端。', 'This speech never reached the server.'],
  protocolIncompleteTitle: ['识别结束但没有结果', 'Recognition ended without a result'],
  protocolIncompleteDetail: ['服务端结束了这次会话，但没有返回任何内容。', 'The server closed this session without returning anything.'],
  emptyAfterProcessingTitle: ['识别成功，但文本处理后变成了空白', 'Recognition worked, but text processing emptied it'],
  emptyAfterProcessingDetail: ['请检查文本替换规则——这次识别的内容被它们全部删掉了。', 'Check your text replacement rules — they removed everything this recognition produced.'],
  processingTimeoutTitle: ['等待识别结果超时', 'Timed out waiting for a result'],
  processingTimeoutDetail: ['一直没有收到任何返回。', 'Nothing ever came back.'],
} satisfies Group;
