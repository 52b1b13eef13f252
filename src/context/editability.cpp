#include "context/editability.h"

#include <array>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/terminals.h"

namespace vokra::context {

namespace {

constexpr std::uint32_t kEditableGates = 0xDE;

std::string lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool contains(const std::string& text, std::string_view fragment) {
  return text.find(fragment) != std::string::npos;
}

template <std::size_t N>
bool is_one_of(const std::string& value, const std::array<std::string_view, N>& set) {
  for (auto v : set)
    if (value == v) return true;
  return false;
}

constexpr std::array<std::string_view, 4> kShellClasses = {"progman", "workerw", "shelldll_defview", "syslistview32"};
constexpr std::array<std::string_view, 7> kEditFragments = {"edit",      "richedit",      "richedit20w", "richedit50w",
                                                           "scintilla", "texteditorsid", "_wwg"};
constexpr std::array<std::string_view, 3> kTextControls = {"Edit", "Document", "ComboBox"};
constexpr std::array<std::string_view, 3> kRichHosts = {"Pane", "Group", "Custom"};
constexpr std::array<std::string_view, 16> kNonTextControls = {
    "Button",    "Menu",      "MenuBar",   "MenuItem", "TitleBar", "Tab",    "TabItem",    "ToolBar",
    "ScrollBar", "Hyperlink", "StatusBar", "Image",    "Header",   "HeaderItem", "Separator", "ProgressBar"};
// "chromium" is Chrome's image name in Linux distributions.
constexpr std::array<std::string_view, 30> kKnownEditors = {
    "notepad", "winword", "excel",   "powerpnt", "outlook",  "code",    "devenv",          "idea64",
    "trae",    "cursor",  "windsurf", "kiro",    "chrome",   "msedge",  "firefox",         "opera",
    "brave",   "teams",   "wechat",  "weixin",   "dingtalk", "slack",   "windowsterminal", "cmd",
    "powershell", "mobaxterm", "putty", "securecrt", "xshell", "chromium"};

}  // namespace

std::string_view gate_name(EditabilityGate g) {
  switch (g) {
    case EditabilityGate::ExplorerDesktopReject: return "explorer_desktop_reject";
    case EditabilityGate::Caret: return "caret";
    case EditabilityGate::NativeClass: return "native_class";
    case EditabilityGate::UiaEditableControl: return "uia_editable_control";
    case EditabilityGate::UiaRichEditor: return "uia_rich_editor";
    case EditabilityGate::UiaReadOnly: return "uia_read_only";
    case EditabilityGate::ChromiumOptimistic: return "chromium_optimistic";
    case EditabilityGate::ProcessAllowlist: return "process_allowlist";
    case EditabilityGate::NoSignal: return "no_signal";
  }
  return "no_signal";
}

bool gate_editable(EditabilityGate g) { return (kEditableGates >> static_cast<unsigned>(g)) & 1u; }

EditabilityGate classify_editability(const AppContextSnapshot& s) {
  const std::string focus = lower(s.focus_class), window = lower(s.window_class), process = lower(s.process_name);

  if (contains(process, "explorer") && (is_one_of(focus, kShellClasses) || is_one_of(window, kShellClasses)))
    return EditabilityGate::ExplorerDesktopReject;
  if (s.has_caret) return EditabilityGate::Caret;
  for (auto fragment : kEditFragments)
    if (contains(focus, fragment) || contains(window, fragment)) return EditabilityGate::NativeClass;
  // A terminal takes text through its paste key, as a console does.
  if (platform::terminal_paste_key(s.window_class)) return EditabilityGate::NativeClass;

  if (!s.control_type.empty()) {
    const bool read_only = s.is_read_only.value_or(false);
    if (is_one_of(s.control_type, kTextControls) && s.is_enabled)
      return read_only ? EditabilityGate::UiaReadOnly : EditabilityGate::UiaEditableControl;
    if (is_one_of(s.control_type, kRichHosts) && s.is_value_pattern_available && s.is_enabled)
      return read_only ? EditabilityGate::UiaReadOnly : EditabilityGate::UiaRichEditor;

    const bool browser = contains(focus, "chrome_widgetwin_1") || contains(focus, "chrome_renderwidgethostview") ||
                         contains(window, "chrome_widgetwin_1") || contains(focus, "intermediate d3d window");
    if (browser && s.is_keyboard_focusable && s.is_enabled && !is_one_of(s.control_type, kNonTextControls))
      return EditabilityGate::ChromiumOptimistic;
  }
  for (auto name : kKnownEditors)
    if (contains(process, name)) return EditabilityGate::ProcessAllowlist;
  return EditabilityGate::NoSignal;
}

std::string describe_editability(const AppContextSnapshot& s, EditabilityGate g) {
  return fmt::format(
      "gate={} editable={} class={} focusClass={} hasCaret={} controlType={} valuePattern={} kbFocusable={} "
      "enabled={} readOnly={} process={}",
      gate_name(g), gate_editable(g), s.window_class, s.focus_class, s.has_caret,
      s.control_type.empty() ? std::string("-") : s.control_type, s.is_value_pattern_available,
      s.is_keyboard_focusable, s.is_enabled, s.is_read_only ? (*s.is_read_only ? "true" : "false") : "-",
      s.process_name);
}

Json editability_report(const AppContextSnapshot& s, std::int64_t started_at, std::int64_t completed_at,
                        DWORD own_pid) {
  const EditabilityGate gate = classify_editability(s);
  const bool editable = gate_editable(gate);
  const bool self = s.pid == own_pid;
  Json r = Json::object();
  r["editable"] = editable;
  r["hwnd"] = s.hwnd;
  r["focusHwnd"] = s.focus_hwnd;
  r["pid"] = s.pid;
  r["tid"] = s.tid;
  r["process"] = s.process_name;
  r["detail"] = describe_editability(s, gate);
  r["gate"] = gate_name(gate);
  r["hasCaret"] = s.has_caret;
  r["windowClass"] = s.window_class;
  r["focusClass"] = s.focus_class;
  r["controlType"] = s.control_type;
  r["automationId"] = s.automation_id;
  r["isValuePatternAvailable"] = s.is_value_pattern_available;
  r["isTextPatternAvailable"] = s.is_text_pattern_available;
  r["isTextPattern2Available"] = s.is_text_pattern2_available;
  r["isKeyboardFocusable"] = s.is_keyboard_focusable;
  r["isEnabled"] = s.is_enabled;
  r["isReadOnly"] = s.is_read_only ? Json(*s.is_read_only) : Json(nullptr);
  r["verdict"] = self ? "self_process" : editable ? "editable" : "not_editable";
  r["probeId"] = started_at;
  r["startedAt"] = started_at;
  r["completedAt"] = completed_at;
  r["isCurrentAppProcess"] = self;
  return sorted_keys(r);
}

}  // namespace vokra::context
