import type { Group } from '../types';

// The push-to-talk lab: hold the key and watch where the text would land.
export const pttLab = {
  defaultText: ['你好，这是一段按住说话的测试文字。', 'Hello, this is a push-to-talk test.'],
  waiting: ['等待按键…', 'Waiting for the key…'],
  holding: ['按住中', 'Holding'],
  injecting: ['正在插入…', 'Inserting…'],
  desc: ['不用录音也能检查按住说话：按住快捷键，松开后把测试文字插入当前光标处。', 'Check push to talk without recording: hold the shortcut, and on release the test text is inserted at the cursor.'],
  previewFallback: ['（没有测试文字）', '(no test text)'],
  status: ['状态', 'Status'],
  ready: ['就绪', 'Ready'],
  holdingTime: ['已按住 {seconds} 秒', 'Held for {seconds}s'],
  instructions: ['使用方法', 'How to use it'],
  step1: ['把光标放进任意程序的输入框，或下面的测试框。', 'Put the cursor in a text box of any app, or in the test box below.'],
  step2: ['按住按住说话快捷键 {key}，停留片刻。', 'Hold the push-to-talk key {key} for a moment.'],
  step3: ['松开按键，测试文字应出现在光标处。', 'Release it; the test text should appear at the cursor.'],
  testText: ['测试文字', 'Test text'],
  internalTarget: ['内置测试框', 'Built-in test box'],
  internalTargetHint: ['不方便切换程序时，可以在这里测试插入。', 'Test insertion here when switching apps is inconvenient.'],
  focus: ['聚焦测试框', 'Focus the test box'],
  internalPlaceholder: ['点这里，然后按住快捷键…', 'Click here, then hold the shortcut…'],
  recentProbe: ['最近一次目标检测', 'Latest target check'],
  noProbe: ['还没有检测过目标', 'No target checked yet'],
  recentInsertion: ['最近一次插入', 'Latest insertion'],
  noInsertion: ['还没有插入过', 'Nothing inserted yet'],
  experimentLog: ['实验日志', 'Experiment log'],
  waitingEvent: ['等待事件…', 'Waiting for events…'],
} satisfies Group;
