// The log timeline: the four log files parsed into uniform events, sorted by
// time stamp and cut to the window in which the user says a problem happened.
//
// Pure reading: no file is changed and nothing is reported. The clock is a
// parameter so the window can be checked against any "now" and time zone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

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

// Members in record order: ts, level, module, title, then detail and
// traceId when present.
Json serialize_timeline_event(const TimelineEvent& e);

}  // namespace vokra::diagnostics
