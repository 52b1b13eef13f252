// The simulated desktop: a deterministic, scriptable in-memory Windows.
//
// It keeps key and button state, the hook chain, per-thread message queues,
// windows of simulated applications (each with a text, a caret and a key
// log), processes, a clipboard with ordered formats and UI Automation facts.
// A physical key event updates the key state, then runs the live low-level
// hooks newest first, each on the thread that installed it, from inside that
// thread's GetMessageW; an event no hook swallowed reaches the foreground
// application's key log, which is what tests assert on. Synthetic input
// (SendInput) takes the same road, marked injected; its key state changes
// whatever the hooks decide (a key-up once the hooks have seen it).
//
// System hotkeys sit after the hooks, as on Windows: a combination some
// registrant holds never reaches the foreground application; the program's
// own registrations call their handler on press and on the key's release.
//
// Simulated applications answer window messages as their class does (see
// AppKind): tests assert what the application's text, selection and
// received messages are afterwards, not what was sent.
//
// Faults a test can script: a key-up the hooks never see (`lose_key_up`),
// hooks the system drops silently (`drop_hooks`), a hook procedure slower
// than the hook time-out (dropped the same way), failing hook installs and
// blocked synthetic input.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace vokra::platform::sim {

struct KeyRecord {
  DWORD vk = 0;
  bool down = false;
  bool injected = false;
  DWORD flags = 0;
  bool operator==(const KeyRecord&) const = default;
};

// How a simulated application's window treats what it receives; each
// behaves like the class of real window it stands for.
enum class AppKind {
  Edit,      // classic edit control: WM_PASTE, EM_SETSEL, EM_REPLACESEL, Ctrl+V
  RichEdit,  // rich edit: WM_PASTE, EM_SETSEL and Ctrl+V
  Console,   // console host: pastes on its system-menu command, Ctrl+V
  Browser,   // browser engine: Ctrl+V only; WM_PASTE is delivered and ignored
  Shell,     // the desktop shell: takes no text
  WebView,   // this program's own web view: a Ctrl+V goes to its page; WM_PASTE is ignored
};

// The focused UI Automation element of an application and the ancestors
// above it. Its text is the application's text.
struct FieldSpec {
  std::int32_t control_type = 50004;  // Edit
  std::string automation_id;
  bool enabled = true;
  bool keyboard_focusable = true;
  bool password = false;
  bool value_pattern = true;
  std::optional<bool> read_only = false;  // none: the read fails
  bool text_pattern = true;
  bool text_pattern2 = true;
  int pattern_depth = 0;      // the text patterns sit this many parents up
  bool caret_active = true;   // TextPattern2's caret range is active
  bool selection = true;      // GetSelection gives a range
  // Property names whose read fails: "ControlType", "AutomationId",
  // "IsPassword", "IsEnabled", "IsKeyboardFocusable", "ValueIsReadOnly", ...
  std::vector<std::string> failing_properties;
};

struct AppSpec {
  AppKind kind = AppKind::Edit;
  std::string process = "notepad.exe";  // image file name
  std::string image_dir = "C:\\Program Files\\Sim\\";  // "" gives a path without any backslash
  std::string class_name = "Notepad";
  std::string title = "Untitled - Notepad";
  std::string focus_class = "Edit";     // class of the focused child ("" = the window itself)
  bool has_caret = true;
  RECT caret{10, 10, 11, 26};
  bool elevated = false;                // and so refuses our synthetic input
  std::int32_t style = ES_MULTILINE;    // GWL_STYLE of the focus window
  bool focus_visible = true;
  bool focus_enabled = true;
  bool ignores_paste = false;           // WM_PASTE is delivered and does nothing
  bool hung = false;                    // its message queue does not move
  bool refuses_foreground = false;
  bool opens_once = false;              // the process can be opened one time only
  FieldSpec field;
  bool uia_focus = true;                // UI Automation finds the focused element
  RECT rect{200, 150, 1000, 750};       // outer rectangle on the virtual screen
};

// What a test reads back from a simulated application.
struct FieldState {
  std::string text;
  std::size_t sel_start = 0, sel_end = 0;  // UTF-16 units; the caret is at sel_end
  std::vector<std::string> messages;       // paste-related messages received, in order
};

// Ready-made applications by name: "edit" (a multi-line edit control),
// "edit_single", "richedit", "console", "terminal" (an xterm), "browser",
// "shell" (the desktop), "ignores_paste" (an edit-class control that ignores
// WM_PASTE), "richedit_ignores_paste", "hung" and "elevated" (a browser
// running as administrator). None for another name.
std::optional<AppSpec> app_preset(std::string_view name);

class SimDesktop final : public Desktop, public std::enable_shared_from_this<SimDesktop> {
 public:
  static std::shared_ptr<SimDesktop> create(std::shared_ptr<Clock> clock);
  ~SimDesktop() override;

  Clock& clock() override;
  Input& input() override;
  Windows& windows() override;
  Processes& processes() override;
  Clipboard& clipboard() override;
  UiAutomation& uia() override;
  Hotkeys& hotkeys() override;

  // --- Physical input ---------------------------------------------------
  // One key event as the keyboard sends it; answers whether it reached the
  // application (no hook swallowed it). A down while held is an auto-repeat.
  bool key(DWORD vk, bool down, bool extended = false);
  // The same event sent by another program (SendInput, untagged); answers
  // whether the application received it.
  bool inject_key(DWORD vk, bool down, bool extended = false);
  bool key_down(DWORD vk) { return key(vk, true); }
  bool key_up(DWORD vk) { return key(vk, false); }
  // Holds vk down for `for_ms` of virtual time with auto-repeat key-downs
  // every `repeat_ms`; the clock must be a VirtualClock. Leaves it held.
  void hold(DWORD vk, std::chrono::milliseconds for_ms, std::chrono::milliseconds repeat_ms = std::chrono::milliseconds(33));
  // The key goes up but no hook ever hears of it.
  void lose_key_up(DWORD vk);
  // Middle (VK_MBUTTON) or side (VK_XBUTTON1/2) button.
  bool mouse(DWORD button_vk, bool down);

  // --- Faults -----------------------------------------------------------
  void drop_hooks();                        // every installed hook stops being called
  void fail_hook_installs(int idHook, int count);  // the next `count` installs fail
  void block_synthetic_input(bool on);      // SendInput accepts nothing, ERROR_ACCESS_DENIED
  void set_hook_timeout(std::chrono::milliseconds t);  // real time; default 1 s
  int live_hooks(int idHook);               // installed and still called
  int win_event_hooks();                    // SetWinEventHook installs in place

  // --- Applications -----------------------------------------------------
  HWND add_app(const AppSpec& spec);
  HWND find_app(const std::string& process);  // 0 when none
  // The focused child of the application (the window itself when it has none).
  HWND focus_of(HWND hwnd);
  void set_foreground(HWND hwnd);  // 0: nothing in front
  void close_app(HWND hwnd);       // the window and its process go away
  void move_app(HWND hwnd, RECT rect);
  std::string app_text(HWND hwnd);
  // Replaces the text; the caret goes to its end.
  void set_app_text(HWND hwnd, const std::string& utf8);
  // Types at the caret as the user would, replacing the selection.
  void type_text(HWND hwnd, const std::string& utf8);
  // Selects [start, end) in UTF-16 units, clamped to the text.
  void select(HWND hwnd, std::size_t start, std::size_t end);
  FieldState field(HWND hwnd);
  std::vector<KeyRecord> app_keys(HWND hwnd);
  // Makes UI Automation unavailable to everybody.
  void set_uia_unavailable(bool on);
  void set_own_elevated(std::optional<bool> elevated);  // none: token unreadable
  void set_running_processes(std::vector<std::string> names);  // extra processes, by image name

  // --- The program's own main window ----------------------------------
  // A web view window of this very process, made on first use. A Ctrl+V it
  // receives hands the clipboard's text to the sink, as the web view's
  // engine would paste it into the page's focused field (like any browser
  // engine it ignores WM_PASTE);
  // the window keeps no text of its own. The sink runs on the thread that
  // sent the paste, outside the desktop's lock.
  HWND own_window();
  void set_own_paste_sink(std::function<void(const std::string& text)> sink);

  // --- System hotkeys -------------------------------------------------
  // Another application takes a combination (MOD_* bits and a key code), so
  // the program's registration of it fails; false when it is already taken.
  // A press of it then goes to that application instead of the foreground.
  bool hold_hotkey(HWND app, UINT modifiers, UINT vk);
  void release_hotkey(HWND app, UINT modifiers, UINT vk);
  // The program's registered combinations (modifiers, key), oldest first.
  std::vector<std::pair<UINT, UINT>> program_hotkeys();

  // --- Clipboard --------------------------------------------------------
  std::optional<std::string> clipboard_text();
  void set_clipboard_text(const std::string& utf8);
  std::vector<UINT> clipboard_formats();
  // Every format with its bytes, in enumeration order.
  std::vector<std::pair<UINT, std::vector<std::uint8_t>>> clipboard_data();
  void set_clipboard_data(std::vector<std::pair<UINT, std::vector<std::uint8_t>>> formats);
  // Another window holds the clipboard open until released.
  void hold_clipboard(HWND holder, bool on);
  // In each of the next `count` open sessions the first SetClipboardData
  // fails (after EmptyClipboard worked); later sets of the session succeed.
  void fail_clipboard_sets(int count);
  // Each GetClipboardData takes this long on the desktop's clock.
  void set_clipboard_read_delay(std::chrono::milliseconds d);

  struct Impl;
  struct Parts;

 private:
  explicit SimDesktop(std::shared_ptr<Clock> clock);
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace vokra::platform::sim
