#include "diagnostics/timeline.h"

#include <algorithm>
#include <ctime>
#include <fstream>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/paths.h"
#include "common/text.h"
#include "common/time_format.h"
#include "common/utf8.h"

namespace vokra::diagnostics {
namespace fs = std::filesystem;

namespace {

std::string unicode_lower(std::string_view s) {
  // Level tags are ASCII in practice; ICU only for the rest.
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return text::ascii_lower(s);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!text::is_white_space(text::next_char(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::optional<std::string> read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) bytes.append(buf, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

const std::vector<std::string>& log_file_names() {
  static const std::vector<std::string> names = {"vokra.log", "vokra.1.log", "vokra.2.log", "vokra.3.log"};
  return names;
}

std::optional<TimelineEvent> parse_log_line(std::string_view raw) {
  std::string_view line = text::trim(raw);
  if (line.empty() || line.front() != '[') return std::nullopt;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;

  std::string_view stamp = line.substr(1, close - 1);
  while (!stamp.empty() && stamp.front() == '[') stamp.remove_prefix(1);
  stamp = text::trim(stamp);
  if (stamp.empty() || stamp.front() < '0' || stamp.front() > '9') return std::nullopt;

  std::string_view rest = trim_start(line.substr(close + 1));
  if (rest.empty() || rest.front() != '[') return std::nullopt;
  const std::size_t level_close = rest.find(']');
  if (level_close == std::string_view::npos) return std::nullopt;

  TimelineEvent e;
  e.ts = std::string(stamp);
  e.level = unicode_lower(text::trim(rest.substr(1, level_close - 1)));

  std::string_view remainder = trim_start(rest.substr(level_close + 1));
  if (!remainder.empty() && remainder.front() == '[') {
    const std::size_t module_close = remainder.find(']');
    if (module_close == std::string_view::npos) return std::nullopt;
    e.module = std::string(text::trim(remainder.substr(1, module_close - 1)));
    e.title = std::string(text::trim(remainder.substr(module_close + 1)));
  } else {
    e.module = "unknown";
    e.title = std::string(text::trim(remainder));
  }
  return e;
}

LogScan collect_log_events(const fs::path& logs_dir) {
  LogScan scan;
  // Every text is read before any event is made, so the list is sized once.
  std::vector<std::string> texts;
  std::size_t lines = 0;
  for (const std::string& name : log_file_names()) {
    const fs::path p = logs_dir / name;
    std::error_code ec;
    if (fs::status(p, ec).type() == fs::file_type::not_found || ec) continue;
    ++scan.files_found;
    // A file that cannot be read, or is not text, still counts as found.
    auto bytes = read_text_file(p);
    if (!bytes || !is_valid_utf8(*bytes)) continue;
    lines += static_cast<std::size_t>(std::count(bytes->begin(), bytes->end(), '\n')) + 1;
    texts.push_back(std::move(*bytes));
  }
  scan.events.reserve(lines);
  for (const std::string& text : texts) {
    std::string_view all(text);
    std::size_t start = 0;
    while (start <= all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string_view::npos) end = all.size();
      std::string_view line = all.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto e = parse_log_line(line)) scan.events.push_back(std::move(*e));
      if (end == all.size()) break;
      start = end + 1;
    }
  }
  // Stable: of equal stamps, the newer file (read first) comes first. The
  // order is found on indices so each event moves once, not at every merge.
  std::vector<std::size_t> order(scan.events.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&scan](std::size_t a, std::size_t b) { return scan.events[a].ts < scan.events[b].ts; });
  std::vector<TimelineEvent> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(scan.events[i]));
  scan.events = std::move(sorted);
  return scan;
}

LogScan collect_log_events() { return collect_log_events(paths::logs_dir()); }

std::optional<std::string> issue_window_start(std::string_view occurrence, std::int64_t now_ms) {
  if (occurrence == "just_now") return time::format_local(now_ms - 600'000, "%Y-%m-%d %H:%M:%S");
  if (occurrence == "within_1h") return time::format_local(now_ms - 3'600'000, "%Y-%m-%d %H:%M:%S");
  if (occurrence != "today" && occurrence != "yesterday") return std::nullopt;

  // Midnight as text needs only the local date, so a clock change at
  // midnight cannot make the start ambiguous. The day before is found from
  // local noon, which every date has.
  std::time_t secs = static_cast<std::time_t>(now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  if (occurrence == "yesterday") {
    tm.tm_mday -= 1;
    tm.tm_hour = 12;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::time_t noon = std::mktime(&tm);
    localtime_r(&noon, &tm);
  }
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return std::string(date) + " 00:00:00";
}

std::vector<TimelineEvent> filter_log_window(const std::vector<TimelineEvent>& events, std::string_view occurrence,
                                             std::int64_t now_ms) {
  const auto start = issue_window_start(occurrence, now_ms);
  if (!start) return events;
  std::vector<TimelineEvent> out;
  for (const auto& e : events) {
    if (e.ts >= *start) out.push_back(e);
  }
  return out;
}

std::vector<TimelineEvent> filter_log_window(const std::vector<TimelineEvent>& events, std::string_view occurrence) {
  return filter_log_window(events, occurrence, time::unix_ms_now());
}

Json serialize_timeline_event(const TimelineEvent& e) {
  Json j = Json::object();
  j["ts"] = e.ts;
  j["level"] = e.level;
  j["module"] = e.module;
  j["title"] = e.title;
  if (e.detail) j["detail"] = *e.detail;
  if (e.traceId) j["traceId"] = *e.traceId;
  return j;
}

}  // namespace vokra::diagnostics
