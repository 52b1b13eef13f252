// The answer judge of json.h, told how the peer said its body is encoded.
//
// A byte-order mark, then the charset the answer's Content-Type names, then
// the zero bytes of UTF-16 say how the bytes are text; a UTF-8 JSON body is
// UTF-8 whatever charset is named, a named charset that cannot read the
// bytes gives way to them read as UTF-8, and a header that names two
// different charsets is refused. Bytes that are not well-formed text in the
// encoding chosen (an unpaired UTF-16 surrogate, a byte GBK has no character
// for, bad UTF-8) are an error, never replacement marks that would be pasted
// as a result: a GBK answer without a charset is refused, one that names it
// is read. A body that parses as a bare JSON value is no document: where
// text is an answer a string is its words and a number its digits, null
// says nothing; where only JSON is, any bare value is an error. A JSON array
// is never an answer. The one-argument readers of json.h are these with no
// Content-Type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vokra {

Result<AnswerBody> read_answer_body(std::string_view body, std::optional<std::string_view> content_type);

Result<Json> parse_answer_json(std::string_view body, std::optional<std::string_view> content_type);

// The body as UTF-8 by the same rules, for quoting in an error or a log
// line: what is not text in its charset becomes U+FFFD here.
std::string answer_text_for_display(std::string_view body, std::optional<std::string_view> content_type = std::nullopt);

}  // namespace vokra
