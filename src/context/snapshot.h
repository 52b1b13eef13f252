// The application context snapshot: which application, window and field
// hold the keyboard focus at one moment, with the UI Automation facts of the
// focused element and, when asked, the text around its caret.
//
// A capture never fails: every fact that cannot be read keeps its default,
// so a snapshot always exists and the editability gate can always judge it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/desktop.h"

namespace vokra::context {

using platform::DWORD;

// Text around the caret for context-aware clean-up; line breaks are "\n".
struct TextContext {
  std::string source;  // "text_pattern2", "text_pattern" or "value_pattern_tail"
  std::string text_before;
  std::string selected_text;
  std::string text_after;
  bool selection_truncated = false;
  bool operator==(const TextContext&) const = default;
};

// How the text capture went; `depth` only for "captured".
struct TextContextDiag {
  std::string result;
  std::optional<std::uint8_t> depth;
  std::uint64_t elapsed_ms = 0;
};

struct AppContextSnapshot {
  std::string reason;
  std::int64_t timestamp = 0;
  std::string hwnd;  // signed decimal, empty when none
  DWORD pid = 0;
  DWORD tid = 0;
  std::string process_name;
  std::string exe_path;
  std::string window_title;
  std::string window_class;
  std::string focus_hwnd;
  std::string focus_class;
  bool has_caret = false;
  std::string control_type;
  std::string automation_id;
  bool is_value_pattern_available = false;
  bool is_text_pattern_available = false;
  bool is_text_pattern2_available = false;
  bool is_keyboard_focusable = false;
  bool is_enabled = false;
  std::optional<bool> is_read_only;
  bool is_password = false;
  std::optional<TextContext> text_context;
  std::optional<TextContextDiag> text_context_diag;
};

AppContextSnapshot capture_app_context(platform::Desktop& desktop, std::string_view reason, bool include_text_context);

// File-name part of the process's image path; empty when it cannot be opened.
std::string process_name_for_pid(platform::Desktop& desktop, DWORD pid);

// The file-name part of an image path: after its last backslash or slash;
// empty when the path is empty or ends with a separator.
std::string file_name_of(std::string_view path);

// A copy with the members of every object in ascending byte order of keys.
Json sorted_keys(const Json& v);

// Exactly the snapshot's keys, in ascending byte order.
Json serialize_app_context(const AppContextSnapshot& s);

}  // namespace vokra::context
