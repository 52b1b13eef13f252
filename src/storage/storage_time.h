// Clock readings the storage code stamps rows and file names with.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace vokra::storage {

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Local time as %Y%m%d-%H%M%S (fifteen characters).
inline std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, n);
}

}  // namespace vokra::storage
