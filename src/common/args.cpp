// Argument and record readers. The reasons follow the usual wording of JSON
// readers ("invalid type: string \"x\", expected u64") so one family of
// messages reaches the client whatever failed.
#include "common/args.h"

#include "common/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <limits>
#include <unordered_set>

namespace vokra::args {
namespace {

// Text of a double that still reads as one: a whole value printed without a point gains it, so 3
// becomes 3.0, while 1e+20 already has its exponent and stays. NaN and the infinities are named
// first, since they would otherwise get a stray ".0".
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// How a value shows in "invalid type: <unexpected>, expected ...".
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    // Dumping through Json quotes and escapes the text. The replace handler matters: the default
    // one throws on bytes that are not UTF-8, and building an error message must not fail.
    case Json::value_t::string: return fmt::format("string {}", Json(v.get_ref<const std::string&>()).dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::string describe_found(const Json& value) { return unexpected(value); }

namespace {

Error invalid_type(const Json& v, std::string_view expected) {
  return err(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

// For a value of the right kind but out of range, where invalid_type is for the wrong kind: -1
// read as u32 is an invalid value, "1" an invalid type.
Error invalid_value(const Json& v, std::string_view expected) {
  return err(fmt::format("invalid value: {}, expected {}", unexpected(v), expected));
}

// Unsigned integers accept only numbers written without sign, fraction or
// exponent; the parser reports those as number_float, negatives as integer.
Result<Json> read_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  std::uint64_t n = 0;
  // Must be tested first: is_number_integer is also true for unsigned numbers, and reading one
  // above the int64 range as signed would turn it negative. The signed branch still matters for
  // non-negative values that code built from a signed integer.
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return invalid_value(v, name);
    n = static_cast<std::uint64_t>(i);
  } else {
    return invalid_type(v, name);
  }
  // With u32, 4294967295 passes and 4294967296 is refused as an invalid value.
  if (n > max) return invalid_value(v, name);
  return Json(n);
}

std::string struct_name(const RecordDef& def) { return "struct " + def.name; }

// An array with more elements than the record has fields.
std::string too_long(std::size_t count) { return fmt::format("invalid length {}, expected fewer elements in array", count); }

// Reads a value that has to be there. Callers map optional types through required_of first; an
// optional type passed in directly falls to the default branch and is an error.
Result<Json> read_required(Type type, const Json& v, const RecordDef* record) {
  switch (type) {
    case Type::Text:
      if (!v.is_string()) return invalid_type(v, "a string");
      return v;
    case Type::Bool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      return v;
    case Type::U32:
      return read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    case Type::U64:
      return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case Type::Number:
      if (!v.is_number()) return invalid_type(v, "f64");
      // Integers are widened to a double, so the result is a floating point value whatever the
      // input looked like; whole numbers beyond 2^53 may be rounded.
      return Json(v.get<double>());
    case Type::TextList: {
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const Json& e : v) {
        if (!e.is_string()) return invalid_type(e, "a string");
      }
      return v;
    }
    case Type::Value:
      // Taken as it is, null included, so a required Value field must be present but may be null.
      return v;
    case Type::Record:
      if (record == nullptr) return err("record type without a definition");
      return read_record(*record, v);
    case Type::RecordList: {
      if (record == nullptr) return err("record type without a definition");
      if (!v.is_array()) return invalid_type(v, "a sequence");
      Json out = Json::array();
      for (const Json& e : v) {
        auto r = read_record(*record, e);
        // The first bad element ends the read and no partial list is returned.
        if (!r) return r;
        out.push_back(std::move(r).value());
      }
      return out;
    }
    default:
      return err("unknown argument type");
  }
}

// Maps each optional type to the type its present value must have; other types map to themselves.
// is_optional is derived from this, so an optional type left out here would count as required and
// then end in read_required's "unknown argument type".
Type required_of(Type t) {
  switch (t) {
    case Type::OptText: return Type::Text;
    case Type::OptBool: return Type::Bool;
    case Type::OptU32: return Type::U32;
    case Type::OptU64: return Type::U64;
    case Type::OptNumber: return Type::Number;
    case Type::OptTextList: return Type::TextList;
    case Type::OptValue: return Type::Value;
    case Type::OptRecord: return Type::Record;
    case Type::TextOrEmpty: return Type::Text;
    case Type::BoolOrFalse: return Type::Bool;
    default: return t;
  }
}

}  // namespace

bool is_optional(Type t) { return required_of(t) != t; }

// What a record field gets when its member is missing. Only meaningful for types is_optional
// accepts; read_record asks that first, because a required type would also get null here.
Json absent_value(Type t) {
  if (t == Type::TextOrEmpty) return Json("");
  if (t == Type::BoolOrFalse) return Json(false);
  return Json(nullptr);
}

Result<Json> read_value(Type type, const Json& value, const RecordDef* record) {
  // These two count as optional but have a default of their own, so they must be handled before
  // the null test below. The default stands in for a missing member only; an explicit null is
  // refused as an invalid type.
  if (type == Type::TextOrEmpty || type == Type::BoolOrFalse) return read_required(required_of(type), value, record);
  if (is_optional(type)) {
    if (value.is_null()) return Json(nullptr);
    return read_required(required_of(type), value, record);
  }
  return read_required(type, value, record);
}

// Normalises a parsed value into an object with one entry per field, under the field's name even
// when the input used its alias. Input may be an object, or an array holding the fields in
// definition order. Object members that match no field are ignored.
Result<Json> read_record(const RecordDef& def, const Json& value) {
  Json out = Json::object();
  if (value.is_object()) {
    for (const Field& f : def.fields) {
      auto it = value.find(f.name);
      if (!f.alias.empty()) {
        auto other = value.find(f.alias);
        // Name and alias together are ambiguous, so neither wins, even if both hold the same
        // value.
        if (it != value.end() && other != value.end()) return err(fmt::format("duplicate field `{}`", f.name));
        if (it == value.end()) it = other;
      }
      if (it == value.end()) {
        if (!is_optional(f.type)) return err(fmt::format("missing field `{}`", f.name));
        out[f.name] = absent_value(f.type);
        continue;
      }
      auto r = read_value(f.type, *it, f.record);
      if (!r) return r;
      out[f.name] = std::move(r).value();
    }
    return out;
  }
  if (value.is_array()) {
    const std::size_t n = def.fields.size();
    if (value.size() > n) return err(too_long(value.size()));
    // An array may stop early only if the definition allows it, whereas an object may leave out
    // optional fields under any definition. For three fields without short_arrays, two elements
    // give "invalid length 2, expected struct ... with 3 elements".
    if (value.size() < n && !def.short_arrays) {
      return err(fmt::format("invalid length {}, expected {} with {} elements", value.size(), struct_name(def), n));
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Field& f = def.fields[i];
      if (i >= value.size()) {
        // Even with short_arrays, the fields beyond the array's end must all be optional.
        if (!is_optional(f.type)) {
          return err(fmt::format("invalid length {}, expected {} with {} elements", value.size(), struct_name(def), n));
        }
        out[f.name] = absent_value(f.type);
        continue;
      }
      auto r = read_value(f.type, value[i], f.record);
      if (!r) return r;
      out[f.name] = std::move(r).value();
    }
    return out;
  }
  return invalid_type(value, struct_name(def));
}

namespace {

// Reads a record straight from its JSON text, so that every fault, of the
// text or of the record, is told with where it was found: "... at line 1
// column 12", the column being that of the character the reader was about to
// take (lines and columns from 1; 0 right after a line break or before any
// text). Values the record does not look into are checked here and read
// with the strict JSON reader.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : t_(text) {}

  Result<Json> whole(const RecordDef& def) {
    auto r = record(def);
    if (!r) return r;
    // Blanks after the record are fine; anything else there is a fault, so the text holds exactly
    // one record.
    space();
    if (i_ < t_.size()) return fault("trailing characters");
    return r;
  }

 private:
  // Arrays and objects nest at most this deep, the record itself counting.
  static constexpr std::size_t kMaxDepth = 127;

  Error fault(std::string_view what) const { return fault_at(what, i_); }
  Error fault_at(std::string_view what, std::size_t at) const {
    const std::size_t k = std::min(at + 1, t_.size());
    const auto last_break = t_.substr(0, k).rfind('\n');
    const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
    const auto line = 1 + static_cast<std::size_t>(std::count(t_.begin(), t_.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    return err(fmt::format("{} at line {} column {}", what, line, k - line_start));
  }

  bool eof() const { return i_ >= t_.size(); }
  char peek() const { return t_[i_]; }
  void space() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  Result<Json> record(const RecordDef& def) {
    space();
    if (eof()) return fault("EOF while parsing a value");
    if (peek() == '{') return record_object(def);
    if (peek() == '[') return record_array(def);
    // The scalar is read completely before its type is refused, so malformed text such as "tru" is
    // told as a syntax fault and not as a wrong type.
    auto v = scalar();
    if (!v) return v;
    return fault(fmt::format("invalid type: {}, expected {}", unexpected(*v), struct_name(def)));
  }

  // Call with the cursor on the opening bracket. Each successful call needs one matching decrement
  // when the closing bracket is taken: next_or_end does it, and callers do it themselves for an
  // empty container. Depth 127 passes and the next level faults, with the cursor still on its
  // bracket.
  Status enter() {
    if (++depth_ > kMaxDepth) return fault("recursion limit exceeded");
    ++i_;
    return ok_status();
  }

  // After a member or element: true at the closing bracket (taken), false
  // after a comma; a fault otherwise.
  Result<bool> next_or_end(char close, std::string_view eof_what) {
    space();
    if (eof()) return fault(eof_what);
    if (peek() == close) {
      ++i_;
      --depth_;
      return true;
    }
    if (peek() != ',') return fault(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    ++i_;
    space();
    // A closing bracket straight after a comma is caught here, because callers go on to read
    // another member. End of text after the comma returns false and is left for that next read to
    // report.
    if (!eof() && peek() == close) return fault("trailing comma");
    return false;
  }

  Result<Json> record_object(const RecordDef& def) {
    if (auto s = enter(); !s) return err(s.error());
    // An empty slot means the member was not seen, which is different from a null that was read.
    // This lets a second occurrence be caught even when the first was null.
    std::vector<std::optional<Json>> values(def.fields.size());
    std::unordered_set<std::string> keys;  // the members the record does not know
    space();
    // The empty object has to be closed here, as next_or_end expects to stand after a member. At
    // the end of the text the loop is entered and reports the fault.
    bool done = !eof() && peek() == '}';
    if (done) {
      ++i_;
      --depth_;
    }
    while (!done) {
      space();
      if (eof()) return fault("EOF while parsing an object");
      if (peek() != '"') return fault("key must be a string");
      auto key = string();
      if (!key) return err(key.error());
      const std::string name = key->get<std::string>();
      std::size_t field = def.fields.size();
      for (std::size_t f = 0; f < def.fields.size(); ++f) {
        // Name and alias lead to the same slot, so using both is reported as a duplicate under the
        // field's name.
        if (def.fields[f].name == name || (!def.fields[f].alias.empty() && def.fields[f].alias == name)) field = f;
      }
      if (field < def.fields.size() ? values[field].has_value()
                                    : keys.contains(name)) {
        return fault(fmt::format("duplicate field `{}`", field < def.fields.size() ? def.fields[field].name : name));
      }
      space();
      if (eof()) return fault("EOF while parsing an object");
      if (peek() != ':') return fault("expected `:`");
      ++i_;
      if (field < def.fields.size()) {
        auto v = typed(def.fields[field]);
        if (!v) return v;
        values[field] = std::move(v).value();
      } else {
        // Unknown members are dropped from the result, but their values must still be well-formed
        // and their keys may not repeat.
        keys.insert(name);
        if (auto v = value(); !v) return v;
      }
      auto end = next_or_end('}', "EOF while parsing an object");
      if (!end) return err(end.error());
      done = *end;
    }
    Json out = Json::object();
    for (std::size_t f = 0; f < def.fields.size(); ++f) {
      const Field& field = def.fields[f];
      if (values[f]) {
        out[field.name] = std::move(*values[f]);
      } else if (is_optional(field.type)) {
        out[field.name] = absent_value(field.type);
      } else {
        // Checked only after the closing brace, since members come in any order; the position told
        // is therefore the end of the object, not a member.
        return fault(fmt::format("missing field `{}`", field.name));
      }
    }
    return out;
  }

  Result<Json> record_array(const RecordDef& def) {
    if (auto s = enter(); !s) return err(s.error());
    const std::size_t n = def.fields.size();
    Json out = Json::object();
    std::size_t count = 0;
    space();
    bool done = !eof() && peek() == ']';
    if (done) {
      ++i_;
      --depth_;
    }
    // Elements are matched to fields by position. The loop ends at the closing bracket or once the
    // fields run out; in the second case a comma has been taken and at least one more element is
    // due.
    while (!done && count < n) {
      auto v = typed(def.fields[count]);
      if (!v) return v;
      out[def.fields[count].name] = std::move(v).value();
      ++count;
      auto end = next_or_end(']', "EOF while parsing a list");
      if (!end) return err(end.error());
      done = *end;
    }
    if (!done) {
      // Counted to the end, so the length named is the array's own.
      while (!done) {
        // Surplus elements are checked for syntax as they are counted, so a malformed one is
        // reported ahead of the length. With two fields, [1,2,3,4] gives "invalid length 4".
        if (auto v = value(); !v) return v;
        ++count;
        auto end = next_or_end(']', "EOF while parsing a list");
        if (!end) return err(end.error());
        done = *end;
      }
      return fault(too_long(count));
    }
    for (std::size_t f = count; f < n; ++f) {
      // Runs only for fields the array did not reach. A short array passes when the definition
      // permits it and every remaining field is optional.
      if (!def.short_arrays || !is_optional(def.fields[f].type)) {
        return fault(fmt::format("invalid length {}, expected {} with {} elements", count, struct_name(def), n));
      }
      out[def.fields[f].name] = absent_value(def.fields[f].type);
    }
    return out;
  }

  // Reads one field at the cursor. Records and lists are walked here element by element instead of
  // being parsed whole, so that a fault deep inside is told with its own position.
  Result<Json> typed(const Field& field) {
    space();
    if (eof()) return fault("EOF while parsing a value");
    const Type type = required_of(field.type);
    // The two types with a default are kept out, so their null goes on to leaf and is refused
    // there, as read_value does.
    if (is_optional(field.type) && field.type != Type::TextOrEmpty && field.type != Type::BoolOrFalse && peek() == 'n') {
      return value();  // null, or the fault of a word that is not
    }
    if (type == Type::Record) return record(*field.record);
    if (type == Type::RecordList || type == Type::TextList) {
      if (peek() != '[') {
        const std::size_t at = i_;
        auto v = value();
        if (!v) return v;
        // A wrong array or object is reported at its opening bracket, a wrong scalar just after
        // its end. For a list field a, {"a":{}} gives column 6 and {"a":5} column 7.
        return fault_at(fmt::format("invalid type: {}, expected a sequence", unexpected(*v)),
                        v->is_structured() ? at : i_);
      }
      if (auto s = enter(); !s) return err(s.error());
      Json out = Json::array();
      space();
      bool done = !eof() && peek() == ']';
      if (done) {
        ++i_;
        --depth_;
      }
      while (!done) {
        if (type == Type::RecordList) {
          auto r = record(*field.record);
          if (!r) return r;
          out.push_back(std::move(r).value());
        } else {
          auto r = leaf(Type::Text, nullptr);
          if (!r) return r;
          out.push_back(std::move(r).value());
        }
        auto end = next_or_end(']', "EOF while parsing a list");
        if (!end) return err(end.error());
        done = *end;
      }
      return out;
    }
    // The required type is enough here, because null for an optional field was dealt with above.
    return leaf(type, field.record);
  }

  // Separates the two kinds of fault: value() reports bad syntax where it occurs, then read_value
  // judges the type and its reason gets a position added.
  Result<Json> leaf(Type type, const RecordDef* record) {
    space();
    const std::size_t at = i_;
    auto v = value();
    if (!v) return v;
    auto r = read_value(type, *v, record);
    if (!r) return fault_at(r.error(), v->is_structured() ? at : i_);
    return r;
  }

  // One scalar (string, number, literal); its value or the fault.
  Result<Json> scalar() {
    if (!eof() && (peek() == '{' || peek() == '[')) return fault("expected value");
    return value();
  }

  // One JSON value of any kind, checked here and then read strictly.
  Result<Json> value() {
    space();
    const std::size_t start = i_;
    // skip() finds the end of the value and reports syntax faults with their exact place. Only the
    // slice it passed goes to the strict parser, whose own faults are told just past the value.
    if (auto s = skip(); !s) return err(s.error());
    auto v = parse_json_strict(t_.substr(start, i_ - start));
    if (!v) return fault(v.error());
    return v;
  }

  // The cursor must be on the opening quote. Both quotes are part of the slice, as the parser
  // needs them.
  Result<Json> string() {
    const std::size_t start = i_;
    if (auto s = skip_string(); !s) return err(s.error());
    auto v = parse_json_strict(t_.substr(start, i_ - start));
    if (!v) return fault("invalid unicode code point");
    return v;
  }

  Status skip_string() {
    const std::size_t start = ++i_;
    for (;;) {
      if (eof()) return fault("EOF while parsing a string");
      // Unsigned, because where char is signed the bytes of non-ASCII text would be negative and
      // pass for control characters below.
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') break;
      if (c < 0x20) return fault("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++i_;
        if (eof()) return fault("EOF while parsing a string");
        const char e = peek();
        if (e == 'u') {
          // Stops on the last hex digit, not past it; the increment shared by all characters then
          // steps over it. An escaped quote is passed the same way and so does not end the string.
          for (int k = 0; k < 4; ++k) {
            ++i_;
            if (eof()) return fault("EOF while parsing a string");
            if (!std::isxdigit(static_cast<unsigned char>(peek()))) return fault("invalid escape");
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return fault("invalid escape");
        }
      }
      ++i_;
    }
    // The bytes are checked once the closing quote is found, so bad UTF-8 is reported at that
    // quote and not at the faulty byte.
    if (!is_valid_utf8(t_.substr(start, i_ - start))) return fault("invalid unicode code point");
    ++i_;
    return ok_status();
  }

  // Faults at the first letter that differs. What follows the word is not looked at: in "nullx"
  // the x is left for the caller to refuse.
  Status skip_literal(std::string_view word) {
    for (char c : word) {
      if (eof()) return fault("EOF while parsing a value");
      if (peek() != c) return fault("expected ident");
      ++i_;
    }
    return ok_status();
  }

  Status skip_number() {
    auto digits = [&] {
      const std::size_t from = i_;
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
      return i_ - from;
    };
    if (peek() == '-') ++i_;
    if (eof()) return fault("EOF while parsing a value");
    // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is refused by
    // whoever reads on.
    if (peek() == '0') {
      ++i_;
    } else if (digits() == 0) {
      return fault("invalid number");
    }
    if (!eof() && peek() == '.') {
      ++i_;
      // A point needs a digit after it: "1." at the end of the text is an EOF fault, "1.x" an
      // invalid number. The exponent below follows the same rule.
      if (digits() == 0) return fault(eof() ? "EOF while parsing a value" : "invalid number");
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (digits() == 0) return fault(eof() ? "EOF while parsing a value" : "invalid number");
    }
    return ok_status();
  }

  // Moves past one value of any kind without building it. Nested values recurse, and the depth
  // limit in enter() is what bounds that recursion; it counts the records already open around the
  // value too.
  Status skip() {
    space();
    if (eof()) return fault("EOF while parsing a value");
    const char c = peek();
    if (c == '"') return skip_string();
    if (c == 't') return skip_literal("true");
    if (c == 'f') return skip_literal("false");
    if (c == 'n') return skip_literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return skip_number();
    if (c != '{' && c != '[') return fault("expected value");
    const char close = c == '{' ? '}' : ']';
    if (auto s = enter(); !s) return s;
    space();
    if (!eof() && peek() == close) {
      ++i_;
      --depth_;
      return ok_status();
    }
    for (;;) {
      if (close == '}') {
        space();
        if (eof()) return fault("EOF while parsing an object");
        if (peek() != '"') return fault("key must be a string");
        if (auto s = skip_string(); !s) return s;
        space();
        if (eof()) return fault("EOF while parsing an object");
        if (peek() != ':') return fault("expected `:`");
        ++i_;
      }
      if (auto s = skip(); !s) return s;
      auto end = next_or_end(close, close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
      if (!end) return err(end.error());
      if (*end) return ok_status();
    }
  }

  // A view only, so the text must outlive the reader.
  std::string_view t_;
  // The next byte to take. It only moves forward, so a reader serves for one pass over its text.
  std::size_t i_ = 0;
  // Brackets currently open, shared by the record walk and skip().
  std::size_t depth_ = 0;
};

}  // namespace

// Use this instead of parsing and calling read_record when messages should carry a position. It is
// also stricter, as repeated unknown members of a record are refused.
Result<Json> read_record_text(const RecordDef& def, std::string_view text) { return TextReader(text).whole(def); }

}  // namespace vokra::args
