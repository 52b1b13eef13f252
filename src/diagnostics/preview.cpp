/*
 * Shapes one scan of the log files into the preview's JSON; scan_log_window does the reading,
 * filtering and counting. The error, warning and module counts cover the whole issue window, while
 * the timeline holds only its newest events. The short overload supplies the logs folder and the
 * current time, which the long one takes as arguments.
 */
#include "diagnostics/preview.h"

#include <algorithm>

#include "common/paths.h"
#include "common/time_format.h"
#include "common/version.h"
#include "diagnostics/timeline.h"

namespace vokra::diagnostics {

std::string_view issue_window_label(std::string_view occurrence) {
  if (occurrence == "just_now") return "Just now";
  if (occurrence == "within_1h") return "Within 1 hour";
  if (occurrence == "today") return "Today";
  if (occurrence == "yesterday") return "Yesterday";
  if (occurrence == "older") return "Earlier";
  return "Unknown";
}

Json diagnostics_preview(const std::filesystem::path& logs_dir, std::string_view occurrence, std::int64_t now_ms) {
  WindowScan scan = scan_log_window(logs_dir, occurrence, now_ms, kMaxTimelineInPreview);

  std::vector<std::pair<std::string, std::uint64_t>> modules(scan.modules.begin(), scan.modules.end());
  // The modules arrive in name order and the sort is stable, so equal counts stay in that order:
  // a=2, b=5, c=2 gives b, a, c.
  std::stable_sort(modules.begin(), modules.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  Json summary = Json::object();
  summary["errors"] = scan.errors;
  summary["warnings"] = scan.warnings;
  summary["modules"] = Json::array();
  for (const auto& [module, count] : modules) summary["modules"].push_back(Json{{"count", count}, {"module", module}});
  if (scan.last_error) summary["lastError"] = serialize_timeline_event(*scan.last_error);

  Json timeline = Json::array();
  for (const auto& e : scan.newest) timeline.push_back(serialize_timeline_event(e));

  Json out = Json::object();
  out["generatedAt"] = time::format_local(now_ms, "%Y-%m-%d %H:%M:%S");
  out["retentionDays"] = 7;
  out["filesScanned"] = static_cast<std::uint64_t>(scan.files_found);
  // Counts the parsed events of the whole scan, also those before the window; the next member
  // counts only the entries listed in `timeline`.
  out["totalRawEvents"] = scan.total_events;
  out["totalTimelineEntries"] = static_cast<std::uint64_t>(timeline.size());
  out["issueWindowLabel"] = std::string(issue_window_label(occurrence));
  // The range can start before the first listed entry: with 500 events in the window and 200 kept,
  // rangeStart is still the earliest of the 500. `newest` runs from old to new, so its last entry
  // ends the range. An empty window leaves both members out.
  if (scan.first && !scan.newest.empty()) {
    out["rangeStart"] = scan.first->ts;
    out["rangeEnd"] = scan.newest.back().ts;
  }
  out["systemInfo"] = Json{{"platform", "win32"}, {"appVersion", std::string(kVersion)}, {"webviewVersion", "WebView2"}};
  out["summary"] = std::move(summary);
  out["timeline"] = std::move(timeline);
  return sorted_keys(out);
}

Json diagnostics_preview(std::string_view occurrence) {
  return diagnostics_preview(paths::logs_dir(), occurrence, time::unix_ms_now());
}

}  // namespace vokra::diagnostics
