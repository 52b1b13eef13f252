// The simulated desktop: a deterministic, scriptable in-memory Windows.
//
// It keeps key and button state, the hook chain, per-thread message queues,
// windows of simulated applications (each with a text, a caret and a key
// log), processes, a clipboard with ordered formats and UI Automation facts.
// A physical key event updates the key state, then runs the live low-level
// hooks newest first, each on the thread that installed it, from inside that
// thread's GetMessageW; an event no hook swallowed reaches the foreground
// application's key log, which is what tests assert on. Synthetic input
// (SendInput) takes the same road, marked injected.
//
// System hotkeys sit after the hooks, as on Windows: a combination some
// registrant holds never reaches the foreground application; the program's
// own registrations call their handler on press and on the key's release.
//
// Faults a test can script: a key-up the hooks never see (`lose_key_up`),
// hooks the system drops silently (`drop_hooks`), a hook procedure slower
// than the hook time-out (dropped the same way), failing hook installs and
// blocked synthetic input.
#pragma once

#include <chrono>
#include <cstdint>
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

struct AppSpec {
  std::string process = "notepad.exe";  // image file name
  std::string class_name = "Notepad";
  std::string title = "Untitled - Notepad";
  std::string focus_class = "Edit";     // class of the focused child ("" = the window itself)
  bool has_caret = true;
  bool elevated = false;
  std::int32_t style = 0;               // GWL_STYLE of the focus window
};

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

  // --- Applications -----------------------------------------------------
  HWND add_app(const AppSpec& spec);
  HWND find_app(const std::string& process);  // 0 when none
  void set_foreground(HWND hwnd);
  std::string app_text(HWND hwnd);
  void set_app_text(HWND hwnd, const std::string& utf8);
  std::vector<KeyRecord> app_keys(HWND hwnd);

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
  // Another window holds the clipboard open until released.
  void hold_clipboard(HWND holder, bool on);

  struct Impl;
  struct Parts;

 private:
  explicit SimDesktop(std::shared_ptr<Clock> clock);
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace vokra::platform::sim
