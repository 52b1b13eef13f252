/*
 * Reads typed values out of JSON, checking the type before taking the value, so a missing or
 * mistyped member ends as a fallback or as nothing and a malformed record can still fill its
 * columns.
 */
#include "storage/json_fields.h"

#include <limits>

namespace vokra::storage {

namespace {
// The pointer leads into obj itself, so it is good only while obj lives unchanged.
const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::int64_t> json_int(const Json& v) {
  // Tested first because the integer test below also accepts unsigned values: 9223372036854775808,
  // one past the signed maximum, must give nothing and not wrap to a negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> json_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::int64_t member_int(const Json& obj, std::string_view key, std::int64_t fallback) {
  const Json* v = find(obj, key);
  if (!v) return fallback;
  return json_int(*v).value_or(fallback);
}

double member_number(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v ? json_number(*v).value_or(0.0) : 0.0;
}

bool member_bool(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = find(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::optional<std::string> member_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::string member_id(const Json& obj) { return member_string(obj, "id").value_or("unknown"); }

}  // namespace vokra::storage
