// The file log and the records of the logging facility.
//
// `write_log_line` appends one time-stamped line to `logs/vokra.log` in the
// application data folder, rotating by size first; it never fails towards
// the caller. Records ("level=INFO target=vokra::storage ...") pass a filter
// read from VOKRA_LOG (default "info") and are written through the same
// function and to standard error.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vokra::log {

// The native layer's marker at the start of its own log lines.
inline constexpr std::string_view kOriginTag = "[vokra]";

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Appends "[YYYY-mm-dd HH:MM:SS.mmm] text\n" under the log mutex. The text
// loses every remembered secret (common/secrets.h) and its control
// characters are escaped, so one call is always exactly one line: no field,
// whoever supplied it, can start a line of its own.
void write_log_line(std::string_view text);

// C0 controls, DEL, C1 controls and the Unicode line and paragraph
// separators escaped ("\n", "\r", "\t", "\u001b"); everything else kept.
std::string escape_log_text(std::string_view text);

// Builds the filter from the environment, installs the terminate handler that
// writes the "[PANIC] ..." line, and writes the two start records.
void init_logging();

// Closes the open handle of vokra.log; the next line opens the file afresh
// under the data folder of that moment (tests that move XDG_DATA_HOME).
void close_log_file();

// Re-reads the filter from VOKRA_LOG; tests use it after changing the variable.
void reload_filter();

bool enabled(Level level, std::string_view target);

// Formats and writes one record when the filter lets it pass.
void record(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error, target)) record(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn, target)) record(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info, target)) record(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, target)) record(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

// Direct line with a component tag, e.g. line("[storage] opened {}", path).
template <class... A>
void line(fmt::format_string<A...> f, A&&... a) {
  write_log_line(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace vokra::log
