#include "context/snapshot.h"

#include <algorithm>
#include <vector>

#include "context/text_context.h"
#include "platform/utf16.h"

namespace vokra::context {

using namespace platform;

namespace {

// Win32 buffers of the capture: 512 units of title, 256 of class name.
constexpr int kTitleUnits = 512;
constexpr int kClassUnits = 256;

std::string read_text(std::optional<std::u16string> units) {
  if (!units || units->empty()) return {};
  return utf16_to_utf8(*units);
}

}  // namespace

std::string file_name_of(std::string_view path) {
  // Both separators: an image path is in Win32 form on Windows and a plain
  // POSIX path on Linux, and rules name the file alone on either.
  auto slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string process_name_for_pid(Desktop& desktop, DWORD pid) {
  auto path = desktop.processes().image_path(pid);
  return path ? file_name_of(*path) : std::string();
}

AppContextSnapshot capture_app_context(Desktop& desktop, std::string_view reason, bool include_text_context) {
  AppContextSnapshot s;
  s.reason = std::string(reason);
  s.timestamp = desktop.clock().unix_ms();

  auto& w = desktop.windows();
  const HWND fg = w.GetForegroundWindow();
  if (fg == 0) {
    if (include_text_context) {
      const auto t0 = desktop.clock().monotonic();
      TextContextDiag diag{"no_foreground", std::nullopt, 0};
      diag.elapsed_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(desktop.clock().monotonic() - t0).count());
      s.text_context_diag = diag;
    }
    return s;
  }
  s.hwnd = std::to_string(fg);
  s.tid = w.GetWindowThreadProcessId(fg, &s.pid);
  s.window_title = read_text(w.GetWindowTextW(fg, kTitleUnits));
  s.window_class = read_text(w.GetClassNameW(fg, kClassUnits));
  s.process_name = process_name_for_pid(desktop, s.pid);
  // The process is opened a second time for the full path: one that lets
  // itself be opened only once gives a name and no path.
  if (auto path = desktop.processes().image_path(s.pid)) s.exe_path = *path;

  GUITHREADINFO gui;
  if (w.GetGUIThreadInfo(s.tid, &gui)) {
    if (gui.hwndFocus != 0) {
      s.focus_hwnd = std::to_string(gui.hwndFocus);
      s.focus_class = read_text(w.GetClassNameW(gui.hwndFocus, kClassUnits));
    }
    if (gui.hwndCaret != 0) {
      s.has_caret = gui.rcCaret.right - gui.rcCaret.left > 0 || gui.rcCaret.bottom - gui.rcCaret.top > 0;
    }
  }
  inspect_focused_element(desktop, s, include_text_context);
  return s;
}

Json sorted_keys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_keys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sorted_keys(v.at(k));
  return out;
}

Json serialize_app_context(const AppContextSnapshot& s) {
  Json j = Json::object();
  j["reason"] = s.reason;
  j["timestamp"] = s.timestamp;
  j["hwnd"] = s.hwnd;
  j["pid"] = s.pid;
  j["tid"] = s.tid;
  j["processName"] = s.process_name;
  j["exePath"] = s.exe_path;
  j["windowTitle"] = s.window_title;
  j["windowClass"] = s.window_class;
  j["focusHwnd"] = s.focus_hwnd;
  j["focusClass"] = s.focus_class;
  j["hasCaret"] = s.has_caret;
  j["controlType"] = s.control_type;
  j["automationId"] = s.automation_id;
  j["isValuePatternAvailable"] = s.is_value_pattern_available;
  j["isTextPatternAvailable"] = s.is_text_pattern_available;
  j["isTextPattern2Available"] = s.is_text_pattern2_available;
  j["isKeyboardFocusable"] = s.is_keyboard_focusable;
  j["isEnabled"] = s.is_enabled;
  j["isReadOnly"] = s.is_read_only ? Json(*s.is_read_only) : Json(nullptr);
  j["isPassword"] = s.is_password;
  if (s.text_context) j["textContext"] = text_context_json(*s.text_context);
  if (s.text_context_diag) {
    Json d = {{"result", s.text_context_diag->result}, {"elapsedMs", s.text_context_diag->elapsed_ms}};
    if (s.text_context_diag->depth) d["depth"] = *s.text_context_diag->depth;
    j["textContextDiag"] = std::move(d);
  }
  return sorted_keys(j);
}

}  // namespace vokra::context
