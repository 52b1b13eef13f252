import type { Group } from '../types';

// Texts of the configuration pages beyond the product's list.
export const pageTexts = {
  exportProgress: ['正在导出… {current}/{total}', 'Exporting… {current}/{total}'],
  showLess: ['收起', 'Show less'],
  noDigest: [
    '这个版本没有该模型文件的校验值，Vokra 不会下载无法校验的文件，换下载源也一样。请手动下载文件并放进模型文件夹。',
    'This build has no checksum for this model\'s files, and Vokra won\'t download files it can\'t verify — another source won\'t help. Download the files manually and put them in the model\'s folder.',
  ],
  sinceHintOne: ['从 {date} 开始使用 Vokra，已经 {days} 天', 'Using Vokra since {date} — {days} day so far'],
} satisfies Group;
