// Result records shared by several commands, written with fixed key orders.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace vokra {

struct TranscribeResult {
  std::string text;
  std::uint64_t elapsed_ms = 0;
};

struct ConnectionTestResult {
  bool ok = false;
  std::string message;
  std::uint64_t elapsed_ms = 0;
  std::string detail;
};

// {"text", "elapsed_ms"}
Json to_json(const TranscribeResult& r);
// {"ok", "message", "elapsed_ms", "detail"}; message and detail always strings.
Json to_json(const ConnectionTestResult& r);

}  // namespace vokra
