// The server's own log: time-stamped lines on standard error and, when
// configured, appended to a file. Secrets never reach it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vokra::server {

void set_log_file(const std::string& path);
void log_line(std::string_view level, std::string_view text);

// When a line was last written, in steady-clock seconds.
using LineStamp = std::atomic<std::int64_t>;
constexpr std::int64_t kNeverWritten = INT64_MIN / 2;

// Whether a line a peer can cause as often as it sends is due again: at most
// once in ten seconds. Otherwise a flood would grow the log without bound,
// and a standard error pipe nobody reads would hold the network threads.
bool warning_due(LineStamp& last);

// The stamps of those lines, one per kind, for one server.
struct PeerLines {
  LineStamp busy{kNeverWritten};
  LineStamp out_of_files{kNeverWritten};
  LineStamp socket_ended{kNeverWritten};
  LineStamp stopped_reading{kNeverWritten};
  LineStamp session_refused{kNeverWritten};
  LineStamp start_replaced{kNeverWritten};
  LineStamp slow_session_ended{kNeverWritten};
  LineStamp idle_closed{kNeverWritten};
  LineStamp silent_session{kNeverWritten};
  LineStamp upload_file{kNeverWritten};
};

template <class... A>
void log_info(fmt::format_string<A...> f, A&&... a) {
  log_line("INFO", fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_warn(fmt::format_string<A...> f, A&&... a) {
  log_line("WARN", fmt::format(f, std::forward<A>(a)...));
}

}  // namespace vokra::server
