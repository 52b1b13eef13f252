import type { Group } from '../types';

// The items of the current version's release notes on the About page.
export const release = {
  '0.2.5.1': ['新增上下文感知写作：选中文字后口述指令，即可改写、翻译或精简选中的内容', 'New context-aware writing: select text and speak an instruction to rewrite, translate or shorten it'],
  '0.2.5.2': ['豆包和千问实时识别支持在悬浮窗显示实时字幕', 'Live captions on the overlay for Doubao and Qwen realtime recognition'],
  '0.2.5.3': ['新增 WebDAV 自动备份，可把设置、历史和录音备份到自己的网盘', 'New WebDAV backup: keep your settings, history and recordings in your own storage, on a schedule'],
  '0.2.5.4': ['本地模型可选择计算设备，多显卡时可指定使用哪一张', 'Local models can pick their compute device, including which GPU to use'],
  '0.2.5.5': ['历史记录支持重新识别，也可以提交识别纠错', 'History entries can be transcribed again, and misheard words reported as corrections'],
  '0.2.5.6': ['问题反馈可附带截图，诊断包自动打包日志', 'Problem reports can include screenshots, with logs packaged automatically'],
  '0.2.5.7': ['修复若干插入失败和快捷键失灵的问题', 'Fixes for several cases of text not being inserted and shortcuts not responding'],
} satisfies Group;
