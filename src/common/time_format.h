// Clocks and the time texts used in logs, file names and answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vokra::time {

// Milliseconds since the Unix epoch, UTC: the time unit shared with the client.
std::int64_t unix_ms_now();

// Milliseconds of a steady clock, for measuring durations; never goes back.
std::uint64_t monotonic_ms();

// Local time in a strftime pattern, plus "%.3f" for "." and three digits of
// milliseconds ("%Y-%m-%d %H:%M:%S%.3f" gives 2026-01-31 09:05:07.042).
std::string format_local(std::int64_t unix_ms, std::string_view pattern);
std::string format_local_now(std::string_view pattern);

// The log line's time stamp: local "%Y-%m-%d %H:%M:%S%.3f".
std::string log_timestamp_now();

// Local "%Y%m%d-%H%M%S", the stamp in file names (diagnostics, backups).
std::string file_stamp_now();

// RFC 3339 in UTC: "2026-01-31T09:05:07.042Z", or without the fraction.
std::string rfc3339_utc(std::int64_t unix_ms, bool with_millis = true);

}  // namespace vokra::time
