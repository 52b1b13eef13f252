import type { Group } from '../types';

// Names, descriptions and languages of the built-in local model catalogue.
export const localModel = {
  'parakeetEn.name': ['Parakeet Unified EN', 'Parakeet Unified EN'],
  'parakeetEn.description': ['英文最快也最准，仅支持英文', 'The fastest and most accurate for English, English only'],
  'parakeetEn.languages': ['英语', 'English'],
  'sensevoice.name': ['SenseVoice Small', 'SenseVoice Small'],
  'sensevoice.description': ['速度极快，日常首选', 'Very fast and ideal for everyday use'],
  'sensevoice.languages': ['中英日韩粤', 'Chinese, English, Japanese, Korean, and Cantonese'],
  'nemotron.name': ['Nemotron 3.5 ASR', 'Nemotron 3.5 ASR'],
  'nemotron.description': ['语种最全，适合多语言混用', 'The broadest language coverage, for multilingual use'],
  'nemotron.languages': ['32 语种', '32 languages'],
  'funasr.name': ['Fun-ASR Nano', 'Fun-ASR Nano'],
  'funasr.description': ['又快又准，中文口述的性价比之选', 'Fast and accurate—a balanced choice for Chinese dictation'],
  'funasr.languages': ['中英日', 'Chinese, English, and Japanese'],
  'qwen06.name': ['Qwen3-ASR 0.6B', 'Qwen3-ASR 0.6B'],
  'qwen06.description': ['较快，多语种的轻量之选', 'A fast, lightweight multilingual option'],
  'qwen06.languages': ['30+ 语种', '30+ languages'],
  'qwen17Fast.name': ['Qwen3-ASR 1.7B', 'Qwen3-ASR 1.7B'],
  'qwen17Fast.description': ['很准，高精度档的提速版', 'High accuracy with faster inference'],
  'qwen17Fast.languages': ['30+ 语种', '30+ languages'],
  'qwen17Accurate.name': ['Qwen3-ASR 1.7B 高精度', 'Qwen3-ASR 1.7B (high accuracy)'],
  'qwen17Accurate.description': ['最准，但明显更慢', 'The most accurate option, but noticeably slower'],
  'qwen17Accurate.languages': ['30+ 语种', '30+ languages'],
} satisfies Group;
