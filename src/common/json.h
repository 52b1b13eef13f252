// JSON as the whole native layer sees it.
//
// `Json` keeps members in insertion order so answers can keep the key orders
// the client relies on; values written to the database go through
// `canonical_dump`, which sorts object members so stored text is stable.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vokra {

using Json = nlohmann::ordered_json;

// Parses exactly one JSON value (white space around it allowed). Unlike
// nlohmann's default parser it refuses an object that names a key twice,
// because records must refuse duplicate fields. The error text describes the
// failure ("duplicate field `id`", "trailing characters at offset 12", ...).
Result<Json> parse_json_strict(std::string_view text);

// The error of a document nested deeper than any reader here accepts: a
// caller can tell it from text that is not JSON at all.
inline constexpr std::string_view kJsonTooDeep = "recursion limit exceeded";

// The same reader for what other programs send (service replies): a key
// given twice keeps its last value instead of refusing the document.
Result<Json> parse_json_lenient(std::string_view text);

// A peer's answer body: JSON, or text that is not JSON at all. Peers put a
// byte-order mark or white space (any Unicode white space: proxies add
// U+00A0) before either, and some answer in UTF-16.
struct AnswerBody {
  std::optional<Json> json;  // absent: `text` is the body
  std::string text;          // the body in UTF-8, without the mark and white space around it
};

// The one judge of what a peer answered, for every reader that takes a plain
// text or a JSON body. A body that opens like JSON (an object, or an array
// of values) is JSON and must parse, and so must one nested past the
// reader's bound; one that parses whole is JSON too, and JSON that is no
// object is an error; a markup page (a proxy's or a login page) and binary
// data are errors; anything else ("[Music] hello") is text. Errors name what
// the body was.
Result<AnswerBody> read_answer_body(std::string_view body);

// The same where only JSON is a valid answer: text is an error.
Result<Json> parse_answer_json(std::string_view body);

// The JSON text with every \u escape of a lone UTF-16 surrogate (one not
// part of a high-low pair) replaced by \ufffd. Pages produce such escapes
// when a string is cut inside a surrogate pair; the parser refuses them, and
// the call they carry would go unanswered. Everything else is left as it is.
std::string replace_lone_surrogate_escapes(std::string_view text);

// Compact JSON with the members of every object in ascending key order.
std::string canonical_dump(const Json& value);

// The value with the members of every object in ascending key order, for
// reports whose readers compare them as text.
Json sorted_keys(const Json& value);

// Compact JSON in the value's own member order (answers, events, wire).
std::string compact_dump(const Json& value);

}  // namespace vokra
