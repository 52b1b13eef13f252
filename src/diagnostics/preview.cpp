#include "diagnostics/preview.h"

#include <algorithm>
#include <map>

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
  const LogScan scan = collect_log_events(logs_dir);
  const auto window = filter_log_window(scan.events, occurrence, now_ms);

  std::uint64_t errors = 0, warnings = 0;
  std::map<std::string, std::uint64_t> per_module;
  const TimelineEvent* last_error = nullptr;
  for (const auto& e : window) {
    if (e.level == "error") {
      ++errors;
      last_error = &e;
    } else if (e.level == "warning" || e.level == "warn") {
      ++warnings;
    }
    ++per_module[e.module];
  }
  std::vector<std::pair<std::string, std::uint64_t>> modules(per_module.begin(), per_module.end());
  std::stable_sort(modules.begin(), modules.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  Json summary = Json::object();
  summary["errors"] = errors;
  summary["warnings"] = warnings;
  summary["modules"] = Json::array();
  for (const auto& [module, count] : modules) summary["modules"].push_back(Json{{"count", count}, {"module", module}});
  if (last_error) summary["lastError"] = serialize_timeline_event(*last_error);

  Json timeline = Json::array();
  const std::size_t from = window.size() > kMaxTimelineInPreview ? window.size() - kMaxTimelineInPreview : 0;
  for (std::size_t i = from; i < window.size(); ++i) timeline.push_back(serialize_timeline_event(window[i]));

  Json out = Json::object();
  out["generatedAt"] = time::format_local(now_ms, "%Y-%m-%d %H:%M:%S");
  out["retentionDays"] = 7;
  out["filesScanned"] = static_cast<std::uint64_t>(scan.files_found);
  out["totalRawEvents"] = static_cast<std::uint64_t>(scan.events.size());
  out["totalTimelineEntries"] = static_cast<std::uint64_t>(timeline.size());
  out["issueWindowLabel"] = std::string(issue_window_label(occurrence));
  if (!window.empty()) {
    out["rangeStart"] = window.front().ts;
    out["rangeEnd"] = window.back().ts;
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
