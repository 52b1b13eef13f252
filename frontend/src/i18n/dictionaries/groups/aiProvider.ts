import type { Group } from '../types';

// Language-model providers, and checks of what the user typed for one.
export const aiProvider = {
  deepseek: ['DeepSeek', 'DeepSeek'],
  qwen: ['千问（百炼）', 'Qwen (Bailian)'],
  doubao: ['豆包（火山方舟）', 'Doubao (Volcengine Ark)'],
  mimo: ['小米 MiMo', 'Xiaomi MiMo'],
  zhipu: ['智谱 GLM', 'Zhipu GLM'],
  openaiCompat: ['OpenAI 兼容', 'OpenAI-compatible'],
  openrouter: ['OpenRouter', 'OpenRouter'],
  ollama: ['Ollama（本地）', 'Ollama (local)'],
  noModel: ['未设置模型', 'No model set'],
  keyHasSpace: ['密钥里不应有空格或换行，请检查是否混入了多余字符', 'A key shouldn\'t contain spaces or line breaks — check for stray characters'],
  keyPrefix: ['{provider} 的密钥通常以 sk- 开头，请核对格式', '{provider} keys usually start with sk- — double-check the format'],
  urlNeedsScheme: ['地址要以 http:// 或 https:// 开头', 'Start the address with http:// or https://'],
  urlInvalid: ['这不是有效的地址', 'That isn\'t a valid address'],
} satisfies Group;
