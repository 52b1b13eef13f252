// Reading single members of stored JSON records into column values, by the
// rules every stored collection shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vokra::storage {

// A JSON integer within the signed 64-bit range; anything else (a fraction,
// an exponent, 12.0, a larger integer, a non-number) gives nothing.
std::optional<std::int64_t> json_int(const Json& v);
// Any JSON number as a double; a non-number gives nothing.
std::optional<double> json_number(const Json& v);

// Members of an object (a non-object reads every member as missing).
std::int64_t member_int(const Json& obj, std::string_view key, std::int64_t fallback = 0);
double member_number(const Json& obj, std::string_view key);
bool member_bool(const Json& obj, std::string_view key, bool fallback = false);
std::optional<std::string> member_string(const Json& obj, std::string_view key);
// The item's string `id`, else "unknown".
std::string member_id(const Json& obj);

}  // namespace vokra::storage
