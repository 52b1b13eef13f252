import type { Group } from '../types';

// The full-window install screen and the update-notification card.
export const update = {
  installingTitle: ['正在安装 {version}…', 'Installing {version}…'],
  installingDesc: ['安装程序正在运行，完成后 Vokra 会自动重新打开。', 'The installer is running; Vokra reopens by itself when it\'s done.'],
  doNotClose: ['请不要关机或关闭这个窗口', 'Please don\'t shut down or close this window'],
  aboutTooltip: ['新版本 {version} 已就绪', 'Version {version} is ready'],
  readyTitle: ['新版本已就绪', 'Update ready'],
  restartNow: ['立即更新', 'Update now'],
  restartHint: ['重启 Vokra 并安装新版本', 'Restart Vokra and install the new version'],
  dismiss: ['稍后', 'Later'],
  restarting: ['正在重启…', 'Restarting…'],
  installFailed: ['安装没能启动，请稍后再试', 'The install didn\'t start. Try again later'],
  actionFailed: ['没能通知主窗口，请稍后再试', 'Couldn\'t reach the main window. Try again'],
  finishRecording: ['请先结束当前录音，再安装更新', 'Finish the current recording before installing the update'],
} satisfies Group;
