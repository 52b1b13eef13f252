import type { Group } from '../types';

// The in-app recording studio: dictate without leaving the window.
export const studio = {
  stopRecording: ['停止录音', 'Stop recording'],
  startRecording: ['开始录音', 'Start recording'],
  processing: ['处理中…', 'Working…'],
  clickRecord: ['点击开始录音', 'Click to start recording'],
  clickStop: ['点击结束录音', 'Click to stop recording'],
  connecting: ['连接中…', 'Connecting…'],
  transcribing: ['识别中…', 'Transcribing…'],
} satisfies Group;
