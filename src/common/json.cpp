// Strict JSON reading on nlohmann's SAX interface. The DOM parser keeps the
// last of two equal keys silently, which would let a record accept a field
// given twice; building the value ourselves lets us refuse that at any depth.
#include "common/json.h"
#include "common/answer_body.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/secrets.h"
#include "common/text.h"
#include "common/utf8.h"

namespace vokra {
namespace {

// Deeper nesting is refused so that the recursive writers and readers that
// walk a parsed value can never run out of stack.
constexpr std::size_t kMaxDepth = 128;

class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  explicit StrictBuilder(bool allow_duplicates = false) : allow_duplicates_(allow_duplicates) {}

  bool key(string_t& k) {
    Frame& f = stack_.back();
    f.pending_slot = f.find(k);
    if (f.pending_slot != kNoSlot && !allow_duplicates_) return fail(fmt::format("duplicate field `{}`", k));
    f.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = describe(position, ex.what());
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  // Past this many members a key is found through the index; below it a
  // scan is cheaper than building one.
  static constexpr std::size_t kIndexFrom = 16;

  // An object's members are gathered here and handed to the value whole
  // when it closes: the ordered map finds keys by scanning, so inserting
  // member by member would cost the square of the member count.
  struct Frame {
    bool object = false;
    Json array;
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, std::size_t> index;
    std::string pending_key;
    std::size_t pending_slot = kNoSlot;

    std::size_t find(const std::string& k) const {
      if (members.size() < kIndexFrom) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == k) return i;
        }
        return kNoSlot;
      }
      auto it = index.find(k);
      return it == index.end() ? kNoSlot : it->second;
    }

    void add(std::string k, Json v) {
      if (members.size() + 1 == kIndexFrom) {
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
      }
      if (members.size() + 1 >= kIndexFrom) index.emplace(k, members.size());
      members.emplace_back(std::move(k), std::move(v));
    }

    Json finish() {
      if (!object) return std::move(array);
      Json out = Json::object();
      auto& map = out.get_ref<Json::object_t&>();
      map.reserve(members.size());
      // The vector's own append: keys are known to be distinct.
      for (auto& [k, v] : members) map.emplace_back(std::move(k), std::move(v));
      return out;
    }
  };

  static std::string describe(std::size_t position, std::string_view what) {
    // nlohmann's texts start with "[json.exception.parse_error.101] "; the
    // bracketed id means nothing to a reader of the error.
    if (auto p = what.find("] "); p != std::string_view::npos && what.starts_with("[json.exception")) {
      what.remove_prefix(p + 2);
    }
    // "unexpected end of input" (nothing, or too little) must not match.
    if (what.find("; expected end of input") != std::string_view::npos) {
      return fmt::format("trailing characters at offset {}", position > 0 ? position - 1 : 0);
    }
    return std::string(what);
  }

  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (!f.object) {
      f.array.push_back(std::move(v));
    } else if (f.pending_slot != kNoSlot) {
      f.members[f.pending_slot].second = std::move(v);  // the last one wins, in the first one's place
    } else {
      f.add(std::move(f.pending_key), std::move(v));
    }
    return true;
  }

  bool open(bool object) {
    if (stack_.size() >= kMaxDepth) return fail(std::string(kJsonTooDeep));
    Frame& f = stack_.emplace_back();
    f.object = object;
    if (!object) f.array = Json::array();
    return true;
  }

  bool close() {
    Json done = stack_.back().finish();
    stack_.pop_back();
    return put(std::move(done));
  }

  // Growing the stack must move the frames, never copy what they hold.
  static_assert(std::is_nothrow_move_constructible_v<Frame>);

  bool allow_duplicates_ = false;
  Json root_;
  std::vector<Frame> stack_;
  std::string error_;
};

Result<Json> parse_with(std::string_view text, bool allow_duplicates) {
  StrictBuilder b(allow_duplicates);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return err(e.what());
  }
  if (!ok) return err(b.error().empty() ? std::string("invalid JSON") : b.error());
  return b.take();
}

// The code unit of the \uXXXX escape starting at text[i], if it is one.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = text[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

bool is_high_surrogate(unsigned u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(unsigned u) { return u >= 0xdc00 && u <= 0xdfff; }

}  // namespace

std::string replace_lone_surrogate_escapes(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    // A backslash only starts an escape inside a string; taking the pair
    // whole keeps an escaped backslash followed by "u..." as it is.
    const auto unit = escaped_unit(text, i);
    if (!unit) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high_surrogate(*unit)) {
      const auto next = escaped_unit(text, i + 6);
      if (next && is_low_surrogate(*next)) {
        out.append(text.substr(i, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    if (is_low_surrogate(*unit)) {
      out += "\\ufffd";
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

Result<Json> parse_json_strict(std::string_view text) { return parse_with(text, false); }

Result<Json> parse_json_lenient(std::string_view text) {
  auto parsed = parse_with(text, true);
  // A peer that cut a string inside a surrogate pair (or a page's
  // JSON.stringify, which escapes a lone one) has sent one bad character,
  // not a broken answer: it reads as U+FFFD, as the bridge reads it.
  if (!parsed && parsed.error().find("surrogate") != std::string::npos) {
    return parse_with(replace_lone_surrogate_escapes(text), true);
  }
  return parsed;
}

namespace {

// The byte-order mark and every Unicode white space before the body.
std::string_view without_lead(std::string_view body) {
  while (!body.empty()) {
    std::size_t next = 0;
    const char32_t c = text::next_char(body, next);
    if (c != U'\uFEFF' && !text::is_white_space(c)) break;
    body.remove_prefix(next);
  }
  return body;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A body in UTF-16 (after any byte-order mark) as UTF-8, or why it is not
// well-formed UTF-16: an unpaired surrogate or an odd last byte is no
// character, and reading it as U+FFFD would paste a mark the service never
// sent.
Result<std::string> from_utf16(std::string_view body, bool little) {
  auto unit = [&](std::size_t at) -> char32_t {
    const auto lo = static_cast<unsigned char>(body[at + (little ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(body[at + (little ? 1 : 0)]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  for (; i + 1 < body.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < body.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return err(std::string("an unpaired surrogate"));
    }
    append_utf8(out, c);
  }
  if (i < body.size()) return err(std::string("an odd last byte"));
  return out;
}

// The byte order of a body that is UTF-16 by its first character: ASCII
// leaves a zero byte beside it. Nothing for any other body.
std::optional<bool> utf16_by_zero_bytes(std::string_view body) {
  if (body.size() < 2) return std::nullopt;
  const bool first_zero = body[0] == '\0', second_zero = body[1] == '\0';
  if (first_zero == second_zero) return std::nullopt;
  return second_zero;
}

std::string charset_name(std::string_view lower) {
  if (lower == "utf8") return "UTF-8";
  std::string out(lower);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// A charset's name as a refusal repeats it: a peer's header may name
// anything, at any length.
std::string shown(const std::string& charset) { return secrets::excerpt(charset, 40); }

// Two names of one charset ("utf-8" and "utf_8", "latin1" and "ISO-8859-1").
bool same_charset(const std::string& a, const std::string& b) {
  const auto canonical = [](const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    const char* known = ucnv_getCanonicalName(name.c_str(), "", &status);
    if (U_SUCCESS(status) && known != nullptr) return std::string(known);
    status = U_ZERO_ERROR;
    known = ucnv_getAlias(name.c_str(), 0, &status);
    return U_SUCCESS(status) && known != nullptr ? std::string(known) : name;
  };
  return a == b || ucnv_compareNames(a.c_str(), b.c_str()) == 0 || canonical(a) == canonical(b);
}

// What an answer's Content-Type says of its body, read once for every rule
// that asks it.
struct ContentType {
  std::string media_type;  // lower-cased ("application/json"); empty for none
  std::string charset;     // upper-cased and unquoted ("UTF-8", "GBK"); empty for none
};

// HTTP's token characters, in ASCII whatever the locale.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The header read as HTTP writes it: a media type of two tokens, then its
// parameters. A quoted value may hold ";" and "charset=" of its own and
// escapes with a backslash, and names are compared without regard to case.
// Reading stops at the first byte that breaks that grammar, so only what it
// reads is believed: a header whose media type is malformed ("application
// /json", "application/json charset=gbk") says neither a type nor a charset.
// A header that names two different charsets says nothing a reader can
// trust, so it is an error rather than the first or the last of them.
Result<ContentType> read_content_type(std::optional<std::string_view> header) {
  ContentType out;
  if (!header) return out;
  const std::string_view value = text::trim(*header);
  const auto token_end = [&](std::size_t from) {
    while (from < value.size() && is_token_char(value[from])) ++from;
    return from;
  };
  const std::size_t slash = token_end(0);
  if (slash == 0 || slash >= value.size() || value[slash] != '/') return out;
  const std::size_t type_end = token_end(slash + 1);
  if (type_end == slash + 1) return out;
  std::size_t rest = type_end;
  while (rest < value.size() && (value[rest] == ' ' || value[rest] == '\t')) ++rest;
  if (rest < value.size() && value[rest] != ';') return out;
  out.media_type = text::ascii_lower(value.substr(0, type_end));
  for (const auto& [name, param] : boost::beast::http::param_list(value.substr(rest))) {
    if (!boost::beast::iequals(name, "charset")) continue;
    std::string_view v = text::trim(std::string_view(param.data(), param.size()));
    // Some servers quote with apostrophes, which a token may hold.
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    std::string charset = charset_name(text::ascii_lower(text::trim(v)));
    if (charset.empty()) continue;
    if (!out.charset.empty() && !same_charset(out.charset, charset)) {
      return err(fmt::format("the answer's Content-Type names two charsets, {} and {}", shown(out.charset), shown(charset)));
    }
    out.charset = std::move(charset);
  }
  return out;
}

// Whether the media type is JSON: "application/json", the older
// "text/json", or a type of JSON's structured suffix
// ("application/problem+json").
bool names_json(const Result<ContentType>& type) {
  if (!type) return false;
  const std::string& media = type->media_type;
  return media == "application/json" || media == "text/json" || media.ends_with("+json");
}

// The bytes in a charset other than UTF-8 and UTF-16, converted; none when
// the charset is unknown; an error at the first byte that is not text in it.
std::optional<Result<std::string>> from_charset(std::string_view body, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || conv == nullptr) return std::nullopt;
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  const auto length = static_cast<int32_t>(std::min<std::size_t>(body.size(), INT32_MAX / 4));
  // Measured first: a byte may stand for more than one UTF-16 unit.
  const int32_t units = ucnv_toUChars(conv, nullptr, 0, body.data(), length, &status);
  icu::UnicodeString wide;
  if (status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING) {
    status = U_ZERO_ERROR;
    ucnv_reset(conv);
    UChar* buffer = wide.getBuffer(units + 1);
    const int32_t written = ucnv_toUChars(conv, buffer, units + 1, body.data(), length, &status);
    wide.releaseBuffer(U_SUCCESS(status) ? written : 0);
  }
  ucnv_close(conv);
  if (U_FAILURE(status)) return Result<std::string>(err(std::string("a byte that is not text in it")));
  // Some converters (UTF-7, CESU-8) hand on a lone surrogate without
  // stopping; turned into UTF-8 it would become U+FFFD in the answer.
  for (int32_t i = 0; i < wide.length(); ++i) {
    const char16_t unit = wide.charAt(i);
    if (U16_IS_LEAD(unit) && i + 1 < wide.length() && U16_IS_TRAIL(wide.charAt(i + 1))) {
      ++i;
    } else if (U16_IS_SURROGATE(unit)) {
      return Result<std::string>(err(std::string("an unpaired surrogate")));
    }
  }
  std::string out;
  wide.toUTF8String(out);
  return Result<std::string>(std::move(out));
}

bool is_utf8_label(const std::string& charset) {
  return charset == "UTF-8" || charset == "US-ASCII" || charset == "ASCII";
}

// The body decoded by the charset its header names; none for an unknown name.
std::optional<Result<std::string>> by_label(std::string_view body, const std::string& charset) {
  if (charset == "UTF-16LE") return from_utf16(body, true);
  if (charset == "UTF-16BE") return from_utf16(body, false);
  // Without a mark, UTF-16 is big-endian unless its zero bytes say otherwise.
  if (charset == "UTF-16") return from_utf16(body, utf16_by_zero_bytes(body).value_or(false));
  return from_charset(body, charset);
}

bool reads_as_json(std::string_view text) { return parse_json_lenient(without_lead(text)).ok(); }

// Whether ICU knows the charset as one of one byte a character (ISO-8859-*,
// windows-125*, KOI8-R…).
bool one_byte_charset(const std::string& charset) {
  if (charset.starts_with("UTF-16")) return false;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || conv == nullptr) return false;
  const bool one = ucnv_getMaxCharSize(conv) == 1;
  ucnv_close(conv);
  return one;
}

// The body as UTF-8 text, by one rule for every reader. The bytes speak
// first, the header second, a guess last:
// 1. A byte-order mark names the encoding; the header is not asked (a server
//    that converts its text rarely rewrites the header it copied).
// 2. Bytes that are well-formed UTF-8 and parse as JSON are read as UTF-8
//    when the named charset cannot make JSON of them (ASCII read as UTF-16
//    is CJK text), or when it is a charset of one byte a character: JSON is
//    UTF-8 by its own standard, a label copied onto it would paste "café"
//    as "cafÃ©", and text in such a charset is rarely well-formed UTF-8 by
//    chance. A charset of several bytes a character keeps its label: GBK's
//    pairs are often well-formed UTF-8 too ("谢谢" reads as "лл").
// 3. Otherwise a named charset decodes the bytes, strictly, and loses to the
//    bytes read as UTF-8 only when its decoding is not well-formed. So a
//    real Latin-1 or GBK body (not UTF-8) is read by its label, and plain
//    text that is well-formed in both keeps the label: "你好" in UTF-16 is
//    four ASCII bytes.
// 4. With no charset named (or UTF-8 named), zero bytes beside ASCII show
//    UTF-16; otherwise the bytes must be UTF-8.
// Bytes that are not well-formed in the encoding chosen are an error, never
// U+FFFD marks pasted as a result.
Result<std::string> as_utf8(std::string_view body, const Result<ContentType>& type) {
  const bool little_mark = body.starts_with("\xFF\xFE");
  if (little_mark || body.starts_with("\xFE\xFF")) {
    auto text = from_utf16(body.substr(2), little_mark);
    if (!text) return err(fmt::format("the answer is not the UTF-16 text its byte-order mark names: {}", text.error()));
    return text;
  }
  if (body.starts_with("\xEF\xBB\xBF")) {
    if (!is_valid_utf8(body)) return err(std::string("the answer is not the UTF-8 text its byte-order mark names"));
    return std::string(body);
  }
  if (!type) return err(type.error());
  const std::string& charset = type->charset;
  if (!charset.empty() && !is_utf8_label(charset)) {
    // A zero byte is valid UTF-8 but no text: UTF-16 is never misread as it.
    const bool utf8 = is_valid_utf8(body) && body.find('\0') == std::string_view::npos;
    auto labelled = by_label(body, charset);
    if (utf8 && reads_as_json(body) &&
        (one_byte_charset(charset) || !labelled || !*labelled || !reads_as_json(**labelled))) {
      return std::string(body);
    }
    if (labelled) {
      if (!*labelled) {
        if (utf8) return std::string(body);
        return err(fmt::format("the answer is not the {} text its charset names: {}", shown(charset), labelled->error()));
      }
      return std::move(*labelled);
    }
  }
  if (auto little = utf16_by_zero_bytes(body)) {
    auto text = from_utf16(body, *little);
    if (!text) return err(fmt::format("the answer is not well-formed UTF-16 text: {}", text.error()));
    return text;
  }
  if (!is_valid_utf8(body)) {
    // Text in another encoding (GBK, Latin-1) would be pasted as U+FFFD marks.
    if (!charset.empty()) return err(fmt::format("the answer is not the {} text its charset names", shown(charset)));
    return err(std::string("the answer is not UTF-8 text and names no charset it is in"));
  }
  return std::string(body);
}

// An object, or an array whose first member is an object, an array or a
// string: a transcript in brackets ("[Music] hello") is none of these.
bool opens_like_json(std::string_view rest) {
  if (rest.starts_with('{')) return true;
  if (!rest.starts_with('[')) return false;
  const std::string_view inside = without_lead(rest.substr(1));
  return inside.empty() || inside.front() == '{' || inside.front() == '[' || inside.front() == '"' ||
         inside.front() == ']';
}

// "<!DOCTYPE html>", "<html>", "<?xml ...>", "<error>": a page, never a transcript.
bool is_markup(std::string_view rest) {
  if (rest.size() < 2 || rest.front() != '<') return false;
  const char c = rest[1];
  return c == '!' || c == '?' || c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Every answer we read is an object: an array or a bare value would read as
// an empty transcript or reply reported as a success.
std::string not_an_object_error(const Json& value) {
  if (value.is_array()) return std::string("the answer is a JSON array, not an object");
  return fmt::format("the answer is a bare JSON {}, not an object", value.type_name());
}

}  // namespace

Result<AnswerBody> read_answer_body(std::string_view body, std::optional<std::string_view> content_type) {
  const auto type = read_content_type(content_type);
  auto decoded = as_utf8(body, type);
  if (!decoded) {
    // A page says what it is whatever its charset.
    if (is_markup(without_lead(body))) return err(std::string("the answer is a markup page, not a transcript"));
    return err(decoded.error());
  }
  const std::string_view rest = without_lead(*decoded);
  auto parsed = parse_json_lenient(rest);
  if (parsed) {
    if (parsed->is_object()) return AnswerBody{std::move(*parsed), std::string(rest)};
    if (parsed->is_array()) return err(not_an_object_error(*parsed));
    // A bare value is no document: a string is its words, a number is the
    // text as written; null says nothing at all.
    if (parsed->is_null()) return err(not_an_object_error(*parsed));
    if (parsed->is_string()) return AnswerBody{std::nullopt, std::string(text::trim(parsed->get_ref<const std::string&>()))};
    return AnswerBody{std::nullopt, std::string(text::trim(rest))};
  }
  if (opens_like_json(rest) || parsed.error() == kJsonTooDeep) return err(parsed.error());
  if (is_markup(rest)) return err(std::string("the answer is a markup page, not a transcript"));
  // Text under a JSON label is a body misread (its charset named wrongly) or
  // broken: pasted, it would be other words than the service's.
  if (names_json(type)) return err(std::string("the answer's Content-Type names JSON, but the body is not JSON"));
  if (rest.find('\0') != std::string_view::npos) return err(std::string("the answer is binary data, not text"));
  return AnswerBody{std::nullopt, std::string(text::trim(rest))};
}

Result<Json> parse_answer_json(std::string_view body, std::optional<std::string_view> content_type) {
  const auto type = read_content_type(content_type);
  auto decoded = as_utf8(body, type);
  if (!decoded) return err(decoded.error());
  const std::string_view rest = without_lead(*decoded);
  auto parsed = parse_json_lenient(rest);
  if (parsed && !parsed->is_object()) return err(not_an_object_error(*parsed));
  if (!parsed && is_markup(rest)) return err(std::string("the answer is a markup page, not JSON"));
  if (!parsed && names_json(type) && !opens_like_json(rest))
    return err(std::string("the answer's Content-Type names JSON, but the body is not JSON"));
  return parsed;
}

Result<AnswerBody> read_answer_body(std::string_view body) { return read_answer_body(body, std::nullopt); }

Result<Json> parse_answer_json(std::string_view body) { return parse_answer_json(body, std::nullopt); }

std::string answer_text_for_display(std::string_view body, std::optional<std::string_view> content_type) {
  if (auto decoded = as_utf8(body, read_content_type(content_type))) return std::move(*decoded);
  return utf8_lossy(body);
}

std::string canonical_dump(const Json& value) {
  // nlohmann::json keeps object members in a std::map, so converting sorts
  // every level by key bytes.
  const nlohmann::json sorted = value;
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Json sorted_keys(const Json& value) {
  const nlohmann::json sorted = value;
  return sorted;
}

std::string compact_dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vokra
