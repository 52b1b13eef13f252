// The diagnostics preview: what a report would hold, summarised over the
// issue window, before anything is saved or sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/json.h"

namespace vokra::diagnostics {

inline constexpr std::size_t kMaxTimelineInPreview = 200;

std::string_view issue_window_label(std::string_view occurrence);

// The preview object, members sorted at every depth.
Json diagnostics_preview(const std::filesystem::path& logs_dir, std::string_view occurrence, std::int64_t now_unix_ms);
Json diagnostics_preview(std::string_view occurrence);

}  // namespace vokra::diagnostics
