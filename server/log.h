// The server's own log: time-stamped lines on standard error and, when
// configured, appended to a file. Secrets never reach it.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vokra::server {

void set_log_file(const std::string& path);
void log_line(std::string_view level, std::string_view text);

template <class... A>
void log_info(fmt::format_string<A...> f, A&&... a) {
  log_line("INFO", fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_warn(fmt::format_string<A...> f, A&&... a) {
  log_line("WARN", fmt::format(f, std::forward<A>(a)...));
}

}  // namespace vokra::server
