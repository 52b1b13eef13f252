import type { Group } from '../types';

export const mic = {
  'error.notFound': ['没有找到麦克风。请连接后再试。', 'No microphone found. Connect one and try again.'],
  'error.denied': ['麦克风权限被拒绝，请在 Windows 设置中允许访问。', 'Microphone access was denied. Allow it in Windows settings.'],
  'error.failed': ['无法使用麦克风，请检查是否已连接。', 'Couldn\'t reach the microphone. Check that it\'s connected.'],
  title: ['麦克风', 'Microphone'],
  select: ['选择麦克风', 'Choose a microphone'],
  systemDefault: ['系统默认', 'System default'],
  systemDefaultWith: ['系统默认（{device}）', 'System default ({device})'],
  avoidedVirtualHint: ['已跳过虚拟麦克风，改用 {device}', 'Skipped virtual mic, using {device}'],
  virtualDefaultNote: ['系统默认是虚拟设备（{virtual}），所以 Vokra 改用 {device} 录音。如果确实要用虚拟设备，请在上面选中它。', 'The system default is a virtual device ({virtual}), so Vokra records from {device} instead. To record from the virtual device, select it above.'],
  unnamed: ['麦克风 {id}', 'Microphone {id}'],
  unavailable: ['之前选择的麦克风不可用', 'Previously selected microphone is unavailable'],
  test: ['测试麦克风', 'Test microphone'],
  testing: ['测试中…', 'Testing…'],
  'level.silent': ['没有声音', 'Silent'],
  'level.silentDesc': ['没有检测到声音。请检查麦克风是否被静音，或被其他程序占用。', 'No sound detected. Check whether the mic is muted or in use by another app.'],
  'level.low': ['声音偏小', 'Quiet'],
  'level.lowDesc': ['信号较弱。请靠近麦克风，或在 Windows 里调高它的音量。', 'The signal is weak. Move closer to the mic, or raise its volume in Windows.'],
  'level.normal': ['正常', 'Good'],
  'level.normalDesc': ['麦克风工作正常', 'The microphone is working'],
} satisfies Group;
