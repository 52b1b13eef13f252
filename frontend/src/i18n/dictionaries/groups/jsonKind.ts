import type { Group } from '../types';

// The kind of a JSON value as the parser names it ("a bare JSON string").
export const jsonKind = {
  null: ['空值', 'null'],
  boolean: ['布尔值', 'boolean'],
  number: ['数字', 'number'],
  string: ['字符串', 'string'],
  binary: ['二进制值', 'binary'],
  discarded: ['已丢弃的值', 'discarded'],
  array: ['数组', 'array'],
  object: ['对象', 'object'],
} satisfies Group;
