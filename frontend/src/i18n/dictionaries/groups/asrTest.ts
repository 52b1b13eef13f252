import type { Group } from '../types';

// The recognition test card on the voice-engine page.
export const asrTest = {
  title: ['识别测试', 'Recognition test'],
  desc: ['用内置的一段中文音频测试速度和准确度，不含 AI 整理。', 'Tests speed and accuracy with a built-in Chinese clip. AI cleanup is not included.'],
  play: ['试听测试音频', 'Play the test clip'],
  pause: ['暂停', 'Pause'],
  testing: ['识别中…', 'Transcribing…'],
  start: ['开始测试', 'Run test'],
  unsavedWarning: ['上面还有未保存的修改。测试使用已保存的设置，请先保存。', 'There are unsaved changes above. The test uses the saved values, so save first.'],
  failed: ['识别测试失败：{message}', 'The recognition test failed: {message}'],
  audioLen: ['音频 {sec} 秒', 'Audio {sec}s'],
  elapsed: ['用时 {ms} 毫秒', 'Took {ms}ms'],
  noResult: ['（没有识别出文字）', '(nothing was transcribed)'],
  modeLocal: ['本地', 'Local'],
  modeCloudApi: ['云端 API', 'Cloud API'],
  modeServer: ['服务器', 'Server'],
  serverModel: ['服务端识别', 'server-side ASR'],
  timeout: ['超时', 'timed out'],
  serverError: ['服务器出错', 'server error'],
  wsFailed: ['WebSocket 连接失败', 'WebSocket connection failed'],
} satisfies Group;
