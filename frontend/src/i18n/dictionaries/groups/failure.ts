import type { Group } from '../types';

// Failures of the program's own making, shown inside other messages.
export const failure = {
  requestTimedOut: ['请求在 {ms} 毫秒后超时', 'Request timed out after {ms} ms'],
  uploadFailed: ['上传失败：{reason}', 'Upload failed: {reason}'],
  previewFailed: ['没能生成诊断摘要', 'Failed to collect diagnostics preview'],
  zipFailed: ['没能生成诊断包', 'Failed to create diagnostics zip'],
  zipReadFailed: ['没能读取诊断包', 'Failed to read diagnostics zip'],
  retranscribeTimedOut: ['重新识别超时', 'Retranscription timed out'],
  backendError: ['服务器出错', 'backend error'],
  socketError: ['WebSocket 连接出错', 'WebSocket connection error'],
  socketClosed: ['WebSocket 意外关闭，代码 {code}', 'WebSocket closed unexpectedly, code={code}'],
  healthNotJson: ['健康检查的回答不是 JSON', 'the health answer is not JSON'],
  healthNotObject: ['健康检查的回答不是 JSON 对象', 'the health answer is not a JSON object'],
  healthNoFlags: ['健康检查的回答里没有识别和清理两项标志', 'the health answer has no asr and llm flags'],
  healthTooLarge: ['健康检查的回答太大', 'the health answer is too large'],
  healthMissing: ['这个地址没有健康检查（HTTP 404）', 'the address has no health check (HTTP 404)'],
  healthHidden: ['这个地址有回应，但不让页面读取它的回答（没有跨域许可）', 'the address answers, but does not let the pages read it (no CORS headers)'],
} satisfies Group;
