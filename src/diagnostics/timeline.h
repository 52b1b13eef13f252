// The log timeline: the four log files parsed into uniform events, sorted by
// time stamp and cut to the window in which the user says a problem happened.
//
// Pure reading: no file is changed and nothing is reported. The clock is a
// parameter so the window can be checked against any "now" and time zone.
//
// Files are read in pieces, never whole, and only regular files met without
// a symbolic link are read (the logs folder is the user's to write). A line
// longer than kMaxLogLineBytes is cut there. The window scan keeps only
// counts and the newest events it needs, so memory does not grow with the
// size of the logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vokra::diagnostics {

struct TimelineEvent {
  std::string ts;      // as written between the line's first brackets
  std::string level;   // first tag, lower case
  std::string module;  // second tag, or "unknown"
  std::string title;   // the rest of the line
  std::optional<std::string> detail;
  std::optional<std::string> traceId;
};

struct LogScan {
  std::vector<TimelineEvent> events;  // stable-sorted by ts
  std::size_t files_found = 0;
};

// The log file names in reading order: current first, oldest last.
const std::vector<std::string>& log_file_names();

inline constexpr std::size_t kMaxLogLineBytes = 16'384;
// Distinct modules counted by one window scan; later ones are not listed.
inline constexpr std::size_t kMaxModules = 1'000;

// One log file of the folder, opened for reading: a regular file reached
// without following a link, the folder itself no link either. Never blocks.
Result<int> open_log(const std::filesystem::path& logs_dir, const std::string& name);
// Whether the name exists in the folder (as anything).
bool log_exists(const std::filesystem::path& logs_dir, const std::string& name);

struct LineRead {
  bool ok = true;          // false when a read failed
  bool valid_utf8 = true;  // every byte read was UTF-8
};
// Calls `each` with every line read from `fd` (without its line feed and a
// carriage return before it), a line cut at `max_line` bytes once masked
// (secrets::excerpt_bytes); reads at most `limit` bytes.
LineRead read_lines(int fd, std::size_t max_line, std::uint64_t limit,
                    const std::function<void(std::string_view)>& each);

// One line to one event, or nothing when the line has no time stamp and
// level tag.
std::optional<TimelineEvent> parse_log_line(std::string_view line);

LogScan collect_log_events(const std::filesystem::path& logs_dir);
LogScan collect_log_events();  // in the program's logs folder

// The inclusive start of the issue window as local "%Y-%m-%d %H:%M:%S", or
// nothing when the occurrence opens no window. Local time follows TZ.
std::optional<std::string> issue_window_start(std::string_view occurrence, std::int64_t now_unix_ms);

std::vector<TimelineEvent> filter_log_window(const std::vector<TimelineEvent>& events, std::string_view occurrence,
                                             std::int64_t now_unix_ms);
std::vector<TimelineEvent> filter_log_window(const std::vector<TimelineEvent>& events, std::string_view occurrence);

// What the preview and the zip need of one issue window, from one pass
// over the files: counts over the window, its oldest event, its last
// error, and its newest `keep` events (oldest first), in the order the
// stable sort by time stamp gives.
struct WindowScan {
  std::size_t files_found = 0;
  std::uint64_t total_events = 0;   // the whole scan, before the window
  std::uint64_t window_events = 0;
  std::uint64_t errors = 0, warnings = 0;
  std::map<std::string, std::uint64_t> modules;
  std::optional<TimelineEvent> first;
  std::optional<TimelineEvent> last_error;
  std::vector<TimelineEvent> newest;
};
WindowScan scan_log_window(const std::filesystem::path& logs_dir, std::string_view occurrence,
                           std::int64_t now_unix_ms, std::size_t keep);

// Members in record order: ts, level, module, title, then detail and
// traceId when present.
Json serialize_timeline_event(const TimelineEvent& e);

}  // namespace vokra::diagnostics
