import type { Group } from '../types';

export const about = {
  title: ['关于', 'About'],
  tagline: ['按住说话，松开即写，文字直达光标处', 'Hold a key, speak, and your words land at the cursor'],
  updateSection: ['软件更新', 'Updates'],
  neverChecked: ['还没有检查过更新', 'Not checked for updates yet'],
  lastChecked: ['上次检查：{time}', 'Last checked: {time}'],
  checking: ['正在检查更新…', 'Checking for updates…'],
  checkFailed: ['检查更新失败', 'Couldn\'t check for updates'],
  installing: ['正在安装更新…', 'Installing the update…'],
  downloaded: ['新版本 {version} 已下载，可以安装', 'Version {version} is downloaded and ready to install'],
  downloading: ['正在下载 {version}（{percent}%）', 'Downloading {version} ({percent}%)'],
  updateAvailable: ['发现新版本 {version}', 'Version {version} is available'],
  upToDate: ['已是最新版本', 'You\'re up to date'],
  installNow: ['立即安装', 'Install now'],
  readyHint: ['安装时 Vokra 会自动重启，正在进行的录音请先结束', 'Vokra restarts to install; finish any recording first'],
  viewReleases: ['查看所有版本', 'View all releases'],
  downloadingShort: ['下载中', 'Downloading'],
  installingShort: ['安装中', 'Installing'],
  checkingShort: ['检查中', 'Checking'],
  checkUpdate: ['检查更新', 'Check for updates'],
  releaseNotes: ['{version} 更新内容', 'What\'s new in {version}'],
} satisfies Group;
