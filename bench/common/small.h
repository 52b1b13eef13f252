// The benchmarks' small mode: with VOKRA_BENCH_SMALL=1 each runs once at
// small sizes, so the suite proves it still runs to its end and reports.
// Its figures then mean nothing; speed is judged in the full runs only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace vokra::bench {

inline bool small_mode() {
  const char* v = std::getenv("VOKRA_BENCH_SMALL");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

// A count or size: the environment's `name` when set, else `full`, or `small` in small mode.
inline std::int64_t sized(const char* name, std::int64_t full, std::int64_t small) {
  if (const char* given = name ? std::getenv(name) : nullptr; given && *given) return std::atoll(given);
  return small_mode() ? small : full;
}
inline std::int64_t sized(std::int64_t full, std::int64_t small) { return sized(nullptr, full, small); }

}  // namespace vokra::bench
