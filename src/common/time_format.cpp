/*
 * Reads the system and steady clocks and turns epoch milliseconds into text. Each conversion
 * splits the value into whole seconds and a fraction of 0 to 999, breaks the seconds into local or
 * UTC calendar fields, and hands both to one strftime-based routine. The log and file stamps are
 * the local conversion of the current time with a fixed pattern.
 */
#include "common/time_format.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace vokra::time {
namespace {

// Floor division so that times before 1970 keep a non-negative fraction.
void split(std::int64_t unix_ms, std::time_t& secs, int& millis) {
  std::int64_t s = unix_ms / 1000, m = unix_ms % 1000;
  // Division truncates toward zero, so -1 ms gives s=0, m=-1; the correction makes it s=-1, m=999,
  // which is 23:59:59.999 on the last day of 1969.
  if (m < 0) {
    m += 1000;
    s -= 1;
  }
  secs = static_cast<std::time_t>(s);
  millis = static_cast<int>(m);
}

std::string format_tm(const std::tm& tm, int millis, std::string_view pattern) {
  // strftime knows no milliseconds: expand "%.3f" ourselves, pass the rest.
  std::string expanded;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i).starts_with("%.3f")) {
      expanded += fmt::format(".{:03}", millis);
      // Together with the loop's own step this passes the four characters of "%.3f".
      i += 3;
    } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
      // Copied as a pair, so in "%%.3f" the second percent sign is not taken for the start of the
      // milliseconds.
      expanded += "%%";
      ++i;
    } else {
      expanded += pattern[i];
    }
  }
  // strftime returns 0 for an empty result as well as for a full buffer, so an empty pattern is
  // answered before the loop.
  if (expanded.empty()) return {};
  std::string out(expanded.size() + 64, '\0');
  for (;;) {
    const std::size_t n = std::strftime(out.data(), out.size(), expanded.c_str(), &tm);
    // Zero normally means the buffer was too small, so it doubles. The size limit ends the loop
    // for a pattern that really yields no text, and the result is then empty.
    if (n > 0 || out.size() > 4096) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 2);
  }
}

}  // namespace

std::int64_t unix_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t monotonic_ms() {
  using namespace std::chrono;
  // The zero point of this clock is arbitrary: only differences between two readings mean
  // something, and they do not mix with unix_ms_now.
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string format_local(std::int64_t unix_ms, std::string_view pattern) {
  std::time_t secs;
  int millis;
  split(unix_ms, secs, millis);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return format_tm(tm, millis, pattern);
}

std::string format_local_now(std::string_view pattern) { return format_local(unix_ms_now(), pattern); }

std::string log_timestamp_now() { return format_local_now("%Y-%m-%d %H:%M:%S%.3f"); }

std::string file_stamp_now() { return format_local_now("%Y%m%d-%H%M%S"); }

std::string rfc3339_utc(std::int64_t unix_ms, bool with_millis) {
  std::time_t secs;
  int millis;
  split(unix_ms, secs, millis);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The "Z" is literal text in the pattern and holds only because gmtime_r filled the fields in
  // UTC.
  return format_tm(tm, millis, with_millis ? "%Y-%m-%dT%H:%M:%S%.3fZ" : "%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace vokra::time
