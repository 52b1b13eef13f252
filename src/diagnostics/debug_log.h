// The client's own lines in the native log file.
//
// Texts the client sends go into the line with their control characters
// escaped (a line feed becomes the two characters \n), so a message can
// never start a second, time-stamped line that the timeline, the preview's
// counts and the diagnostics zip would then trust. A line is cut at
// kMaxDebugLineChars characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/log.h"

namespace vokra::diagnostics {

inline constexpr std::size_t kMaxDebugLineChars = 8192;

using log::escape_log_text;

std::string debug_log_text(const Json& payload);
void append_debug_log(const Json& payload);

}  // namespace vokra::diagnostics
