import type { Group } from '../types';

// Rule-based touches applied to transcripts that AI cleanup did not format.
export const textFormat = {
  title: ['文本格式', 'Text formatting'],
  aiNote: ['开启 AI 整理时，这一项由 AI 负责。', 'With AI cleanup on, the AI takes care of this instead.'],
  desc: ['AI 整理关闭时，对原始转写做的几项自动处理。', 'Automatic touches applied to the raw transcript while AI cleanup is off.'],
  descAiOn: ['AI 整理已开启，格式由 AI 负责，下面的开关暂不生效。文本替换规则仍然有效。', 'AI cleanup is on, so the AI handles formatting and these switches have no effect. Text replacements still apply.'],
  inertByAi: ['由 AI 整理负责', 'Handled by AI cleanup'],
  'autoSegment.title': ['自动分段', 'Split into paragraphs'],
  'autoSegment.hint': ['长段口述按句子和话题分段', 'Breaks long dictation into paragraphs at sentence ends'],
  'autoSegment.help': ['超过 40 个字的内容，会在句号、问号、感叹号处，遇到“首先”“另外”这类转折或句子积累较长时另起一段。', 'Text over 40 characters gets a new paragraph at a sentence end when the next sentence opens with a marker such as “first” or “also”, or when the paragraph has grown long.'],
  'normalizeNumbers.title': ['数字转阿拉伯数字', 'Write numbers as digits'],
  'normalizeNumbers.hint': ['“三百二十” → 320', 'Chinese numerals become digits, such as 320'],
  'normalizeNumbers.help': ['把中文数字写成阿拉伯数字，包括小数、百分比和日期，例如“百分之九十九点五”写成 99.5%。', 'Writes Chinese numerals as digits, including decimals, percentages and dates, so a spoken “ninety-nine point five percent” in Chinese becomes 99.5%.'],
  'stripTrailing.title': ['去掉句末标点', 'Drop end-of-line punctuation'],
  'stripTrailing.hint': ['每一行结尾的标点都去掉', 'Removes the punctuation at the end of every line'],
  'stripTrailing.help': ['适合聊天软件：“你好，世界。”会变成“你好，世界”。句中的标点保留。', 'Handy for chat apps: “Hello, world.” becomes “Hello, world”. Punctuation inside the line stays.'],
  'punctuationToSpace.title': ['标点换成空格', 'Punctuation to spaces'],
  'punctuationToSpace.hint': ['所有标点都替换为空格', 'Replaces every punctuation mark with a space'],
  'punctuationToSpace.help': ['适合搜索框或命令行。数字里的小数点、百分号和斜杠会保留，例如“准确率是99.5%。”变成“准确率是99.5%”。', 'Handy for search boxes or command lines. Decimal points in numbers, percent signs and slashes stay, so “99.5%.” becomes “99.5%”.'],
} satisfies Group;
