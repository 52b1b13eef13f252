// Argument and record readers. The reasons follow the usual wording of JSON
// readers ("invalid type: string \"x\", expected u64") so one family of
// messages reaches the client whatever failed.
#include "common/args.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace vokra::args {
namespace {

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

Error invalid_value(const Json& v, std::string_view expected) {
  return err(fmt::format("invalid value: {}, expected {}", unexpected(v), expected));
}

// Unsigned integers accept only numbers written without sign, fraction or
// exponent; the parser reports those as number_float, negatives as integer.
Result<Json> read_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return invalid_value(v, name);
    n = static_cast<std::uint64_t>(i);
  } else {
    return invalid_type(v, name);
  }
  if (n > max) return invalid_value(v, name);
  return Json(n);
}

std::string struct_name(const RecordDef& def) { return "struct " + def.name; }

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
      return Json(v.get<double>());
    case Type::TextList: {
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const Json& e : v) {
        if (!e.is_string()) return invalid_type(e, "a string");
      }
      return v;
    }
    case Type::Value:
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
        if (!r) return r;
        out.push_back(std::move(r).value());
      }
      return out;
    }
    default:
      return err("unknown argument type");
  }
}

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

Json absent_value(Type t) {
  if (t == Type::TextOrEmpty) return Json("");
  if (t == Type::BoolOrFalse) return Json(false);
  return Json(nullptr);
}

Result<Json> read_value(Type type, const Json& value, const RecordDef* record) {
  if (type == Type::TextOrEmpty || type == Type::BoolOrFalse) return read_required(required_of(type), value, record);
  if (is_optional(type)) {
    if (value.is_null()) return Json(nullptr);
    return read_required(required_of(type), value, record);
  }
  return read_required(type, value, record);
}

Result<Json> read_record(const RecordDef& def, const Json& value) {
  Json out = Json::object();
  if (value.is_object()) {
    for (const Field& f : def.fields) {
      auto it = value.find(f.name);
      if (!f.alias.empty()) {
        auto other = value.find(f.alias);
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
    if (value.size() > n || (value.size() < n && !def.short_arrays)) {
      return err(fmt::format("invalid length {}, expected {} with {} elements", value.size(), struct_name(def), n));
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Field& f = def.fields[i];
      if (i >= value.size()) {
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

Result<Json> read_record_text(const RecordDef& def, std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed;
  return read_record(def, *parsed);
}

}  // namespace vokra::args
