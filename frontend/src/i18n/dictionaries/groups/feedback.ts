import type { Group } from '../types';

export const feedback = {
  title: ['意见反馈', 'Feedback'],
  lastTranscript: ['最近一次转写', 'Last transcript'],
  removeTranscript: ['不附带这条转写', 'Remove transcript'],
  placeholder: ['Vokra 哪里可以做得更好？在这里告诉我们…', 'How could Vokra be better? Tell us here…'],
  tooShort: ['请至少写 2 个字', 'Write at least 2 characters'],
  tooLong: ['反馈不能超过 1,000 字', 'Feedback can\'t exceed 1,000 characters'],
  tooFrequent: ['反馈太频繁了，请稍后再试。', 'You\'re sending feedback too often. Try again shortly.'],
  sendFailed: ['发送失败（{status}）', 'Sending failed ({status})'],
  networkError: ['网络错误，请稍后再试。', 'Network error. Try again in a moment.'],
  sent: ['已发送，感谢你的反馈。', 'Sent — thanks for the feedback.'],
  sentAfter: ['作者审核通过后，可以在', 'Once the author approves it, you can follow up at'],
  sentLinkSuffix: ['查看处理进度', 'to see its status'],
  sending: ['发送中…', 'Sending…'],
  send: ['发送反馈', 'Send feedback'],
} satisfies Group;
