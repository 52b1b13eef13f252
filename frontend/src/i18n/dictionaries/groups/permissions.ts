import type { Group } from '../types';

// macOS permissions in the first-run guide.
export const permissions = {
  'accessibility.title': ['辅助功能', 'Accessibility'],
  'accessibility.desc': ['用于监听快捷键，并把文字写进当前程序', 'Lets Vokra hear your shortcut and type into the app you\'re using'],
  'microphone.title': ['麦克风', 'Microphone'],
  'microphone.desc': ['用于录下你说的话', 'Lets Vokra record what you say'],
  granted: ['已授权', 'Granted'],
  openSettings: ['打开系统设置', 'Open System Settings'],
  allowMicrophone: ['允许使用麦克风', 'Allow microphone'],
  restartHint: ['授权后如果仍不生效，请重启 Vokra', 'If it still doesn\'t work after granting access, restart Vokra'],
  secureInput: ['有程序开启了安全输入（常见于密码框），快捷键暂时收不到。关闭那个输入框后再试。', 'Another app has Secure Input on (usually a password field), so shortcuts can\'t get through. Close that field and try again.'],
  translocated: ['Vokra 正从隔离位置运行，权限无法保存。请先把它拖进“应用程序”文件夹，再从那里打开。', 'Vokra is running from a quarantined location, so permissions won\'t stick. Move it to the Applications folder and open it from there.'],
} satisfies Group;
