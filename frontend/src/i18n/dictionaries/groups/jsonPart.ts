import type { Group } from '../types';

// What the JSON parser names in its failures: where it was ("while parsing
// value") and what it met or wanted ("unexpected end of input"). Looked up
// by the English word the parser wrote.
export const jsonPart = {
  value: ['值', 'value'],
  objectKey: ['对象的键', 'object key'],
  objectSeparator: ['对象的冒号', 'object separator'],
  object: ['对象', 'object'],
  array: ['数组', 'array'],
  trueLiteral: ['真值字面量', 'true literal'],
  falseLiteral: ['假值字面量', 'false literal'],
  nullLiteral: ['空值字面量', 'null literal'],
  stringLiteral: ['字符串', 'string literal'],
  numberLiteral: ['数字', 'number literal'],
  endOfInput: ['内容结尾', 'end of input'],
  literalOrValue: ['\'[\'、\'{\' 或字面量', '\'[\', \'{\', or a literal'],
  parseError: ['无法解析的内容', '<parse error>'],
  unknownToken: ['未知的记号', 'unknown token'],
} satisfies Group;
