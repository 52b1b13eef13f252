import type { Group } from '../types';

// Failures that the libraries under the native layer word themselves (the
// URL parser of the HTTP library, the JSON parser), arriving inside the
// native layer's own failures. Read like those: the English text is the
// library's, word for word, with its variable parts as placeholders.
export const libraryText = {
  // The database library's refusal of a write it has no room for.
  sqliteFull: ['数据文件夹所在的磁盘已满', 'database or disk is full'],
  // The network library's word for a connection its peer ended.
  endOfFile: ['数据流已结束', 'End of file'],
  // The HTTP client's refusal before a request is built, and the URL parser's reasons for it.
  builderError: ['无法构建请求：{reason}', 'builder error: {reason}'],
  urlMalformed: ['地址的格式不对', 'Malformed input to a URL function'],
  urlBadPort: ['端口不是 0 到 65535 之间的十进制数', 'Port number was not a decimal number between 0 and 65535'],
  urlUnsupportedScheme: ['不支持这个协议', 'Unsupported URL scheme'],
  urlDecode: ['地址里有无法解码的内容', 'URL decode error, most likely because of rubbish in the input'],
  urlCredentials: ['地址里不能带账号或密码', 'Credentials was passed in the URL when prohibited'],
  urlNoScheme: ['地址里没有协议部分', 'No scheme part in the URL'],
  urlNoHost: ['地址里没有主机名', 'No host part in the URL'],
  urlBadHostname: ['主机名无效', 'Bad hostname'],
  urlBadIpv6: ['IPv6 地址无效', 'Bad IPv6 address'],
  urlBadLogin: ['登录信息无效', 'Bad login part'],
  urlBadUser: ['用户名无效', 'Bad user'],
  urlBadPassword: ['密码无效', 'Bad password'],
  urlBadPath: ['路径无效', 'Bad path'],
  urlBadQuery: ['查询部分无效', 'Bad query'],
  urlBadFragment: ['片段部分无效', 'Bad fragment'],
  urlBadScheme: ['协议无效', 'Bad scheme'],
  urlBadSlashes: ['协议后面的斜杠数目不对', 'Unsupported number of slashes following scheme'],
  urlNoIdn: ['不支持国际化域名', 'libcurl lacks IDN support'],
  jsonAt: ['第 {line} 行第 {column} 列：{reason}', 'parse error at line {line}, column {column}: {reason}'],
  jsonSyntax: ['读取{context}时出现语法错误：{problem}', 'syntax error while parsing {context} - {problem}'],
  jsonUnexpectedExpected: ['遇到了意外的{unexpected}，这里应当是{expected}', 'unexpected {unexpected}; expected {expected}'],
  jsonUnexpected: ['遇到了意外的{unexpected}', 'unexpected {unexpected}'],
  jsonLastReadExpected: ['{problem}，最后读到的是 \'{read}\'，这里应当是{expected}', '{problem}; last read: \'{read}\'; expected {expected}'],
  jsonLastRead: ['{problem}，最后读到的是 \'{read}\'', '{problem}; last read: \'{read}\''],
  jsonInvalidLiteral: ['无效的字面量', 'invalid literal'],
  jsonMissingQuote: ['字符串缺少结尾的引号', 'invalid string: missing closing quote'],
  jsonBadUtf8: ['字符串里有不合规的 UTF-8 字节', 'invalid string: ill-formed UTF-8 byte'],
  jsonBadUnicodeEscape: ['字符串里的转义序列后面必须是 4 位十六进制数', 'invalid string: \'\\u\' must be followed by 4 hex digits'],
  jsonLoneHighSurrogate: ['字符串里有一个高位代理项后面没有跟着低位代理项', 'invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF'],
  jsonLoneLowSurrogate: ['字符串里有一个低位代理项前面没有高位代理项', 'invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF'],
  jsonBadEscape: ['字符串里的反斜杠后面是不允许的字符', 'invalid string: forbidden character after backslash'],
  jsonControlCharacterOr: ['字符串里的控制字符 U+{code}（{name}）必须写成 {escape} 或 {short}', 'invalid string: control character U+{code} ({name}) must be escaped to {escape} or {short}'],
  jsonControlCharacter: ['字符串里的控制字符 U+{code}（{name}）必须写成 {escape}', 'invalid string: control character U+{code} ({name}) must be escaped to {escape}'],
  jsonNumberAfterMinus: ['数字的 - 后面缺少数字', 'invalid number; expected digit after \'-\''],
  jsonNumberAfterPoint: ['数字的小数点后面缺少数字', 'invalid number; expected digit after \'.\''],
  jsonNumberAfterExponent: ['数字的指数符号后面缺少数字', 'invalid number; expected digit after exponent sign'],
  jsonBadBom: ['开头的字节顺序标记无效', 'invalid BOM; must be 0xEF 0xBB 0xBF if given'],
  jsonNoValueAtStart: ['第 1 行第 1 列应当是一个值', 'expected value at line 1 column 1'],
} satisfies Group;
