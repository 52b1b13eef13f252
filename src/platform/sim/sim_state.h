// What the simulated desktop's concerns share: the one state record behind
// the SimDesktop facade, the hook call hand-over, thread ids and the
// UTF-8/UTF-16 helpers. Internal to src/platform/sim.
//
// Lock order: Impl::mu is the only lock; no hook procedure, hotkey handler
// or other outside code runs while it is held.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/sim/sim_desktop.h"
#include "platform/thread_queues.h"
#include "platform/utf16.h"

namespace vokra::platform::sim {

inline std::u16string to_u16(std::string_view s) { return utf8_to_utf16(s); }
inline std::string to_u8(std::u16string_view s) { return utf16_to_utf8(s); }

struct HookCall {
  HOOKPROC proc;
  WPARAM wparam;
  KBDLLHOOKSTRUCT kb;
  MSLLHOOKSTRUCT ms;
  bool keyboard;
  LRESULT result = 0;
  bool done = false;
};

// An out-of-context WinEvent waiting in its hook thread's queue.
struct WinEventCall {
  WINEVENTPROC proc = nullptr;
  HWINEVENTHOOK hook = 0;
  DWORD event = 0;
  HWND hwnd = 0;
  DWORD event_thread = 0;
  DWORD time = 0;
};

struct SimDesktop::Impl : std::enable_shared_from_this<SimDesktop::Impl> {
  struct Hook {
    HHOOK id;
    int kind;
    HOOKPROC proc;
    DWORD tid;
    bool alive = true;
  };
  using Call = std::variant<std::shared_ptr<HookCall>, std::shared_ptr<WinEventCall>>;
  struct App {
    HWND hwnd = 0;
    HWND focus = 0;  // focused child; == hwnd when the window itself has the focus
    DWORD pid = 0;
    DWORD tid = 0;
    AppSpec spec;
    std::u16string text;
    std::size_t sel_start = 0, sel_end = 0;  // UTF-16 units; caret = sel_end
    std::vector<KeyRecord> keys;
    std::vector<std::string> messages;  // paste-related messages received
    int opens = 0;                      // times its process was opened
  };

  std::shared_ptr<Clock> clock;
  std::mutex mu;
  std::condition_variable cv;
  std::array<bool, 256> down{};
  DWORD last_input_tick = 0;
  std::vector<Hook> hooks;  // install order
  ThreadQueues<Call> queues;
  struct WinEventHook {
    HWINEVENTHOOK id;
    DWORD min;
    DWORD max;
    WINEVENTPROC proc;
    DWORD tid;
  };
  std::vector<WinEventHook> win_event_hooks;
  std::map<int, int> failing_installs;
  bool input_blocked = false;
  std::chrono::milliseconds hook_timeout{1000};
  std::map<HWND, App> apps;
  HWND foreground = 0;
  HWND next_hwnd = 0x10010;
  DWORD next_pid = 4100;
  DWORD own_pid = 4000;
  bool uia_unavailable = false;
  std::optional<bool> own_elevated = false;
  std::vector<std::pair<DWORD, std::string>> other_processes;  // pid, image name
  // The program's own web view window and what was pasted into it, waiting
  // for the sink until the lock is released.
  HWND own_hwnd = 0;
  std::function<void(const std::string&)> own_paste_sink;
  std::vector<std::string> own_pastes;
  // Clipboard.
  std::vector<std::pair<UINT, std::vector<std::uint8_t>>> clip;
  DWORD clip_seq = 1;
  DWORD clip_open_by = 0;   // thread id
  HWND clip_holder = 0;     // a simulated window keeping it open
  int failing_clip_sets = 0;       // open sessions whose first set fails
  bool clip_set_failed_in_session = false;
  std::chrono::milliseconds clip_read_delay{0};
  std::map<std::string, UINT> formats;
  UINT next_format = 0xC000;
  // System hotkeys: the program's (owner 0) and other applications' (owner
  // = their window), one registrant per combination.
  struct HotkeyReg {
    int id = 0;
    UINT mods = 0;
    UINT vk = 0;
    HWND owner = 0;
    Hotkeys::Handler handler;
  };
  std::vector<HotkeyReg> hotkey_regs;
  std::map<DWORD, int> hotkey_held;  // main key -> id of the program's hotkey it fired

  // Caller holds mu.
  UINT modifier_state() const {
    UINT m = 0;
    if (down[VK_LMENU] || down[VK_RMENU]) m |= MOD_ALT;
    if (down[VK_LCONTROL] || down[VK_RCONTROL]) m |= MOD_CONTROL;
    if (down[VK_LSHIFT] || down[VK_RSHIFT]) m |= MOD_SHIFT;
    if (down[VK_LWIN] || down[VK_RWIN]) m |= MOD_WIN;
    return m;
  }
  bool combination_taken(UINT mods, UINT vk) const {
    for (const auto& r : hotkey_regs)
      if (r.mods == mods && r.vk == vk) return true;
    return false;
  }
  // Whether a key event that no hook swallowed is a hotkey; sets the handler
  // call to make once the lock is released. Caller holds mu.
  bool take_hotkey(DWORD vk, bool is_down, std::function<void()>& call);

  App* app_of(HWND h) {
    for (auto& [hwnd, app] : apps)
      if (hwnd == h || app.focus == h) return &app;
    return nullptr;
  }

  LRESULT call_hook(const Hook& h, const std::shared_ptr<HookCall>& call);
  bool deliver_key(DWORD vk, bool down, DWORD flags, DWORD scan, std::uintptr_t extra, bool injected);
  bool deliver_mouse(DWORD button, bool down, std::uintptr_t extra, bool injected);
  void app_receives(DWORD vk, bool down, bool injected, DWORD flags);
  // Replaces the selection with `t` and puts the caret after it.
  static void replace_selection(App& app, const std::u16string& t);
  void paste_into(App& app);
  // Gives the pastes into the own window to its sink. Caller does not hold mu.
  void hand_over_own_pastes();
  // What a window answers to a message; false when it was not delivered.
  // Caller holds mu.
  bool window_message(App& app, HWND h, UINT msg, WPARAM wp, LPARAM lp, const std::u16string* text, LRESULT* result);
  void thread_ended(DWORD tid);
  // Opens the calling thread's message queue on first use. Caller holds mu.
  void open_queue_of_this_thread();
  // Tells every WinEvent hook that `hwnd` came to the foreground, when it
  // is not there already. Caller holds mu.
  void set_foreground_locked(HWND hwnd);
};

std::unique_ptr<Input> make_input(std::shared_ptr<SimDesktop::Impl> d);
std::unique_ptr<Hotkeys> make_hotkeys(std::shared_ptr<SimDesktop::Impl> d);
std::unique_ptr<Windows> make_windows(std::shared_ptr<SimDesktop::Impl> d);
std::unique_ptr<Processes> make_processes(std::shared_ptr<SimDesktop::Impl> d);
std::unique_ptr<Clipboard> make_clipboard(std::shared_ptr<SimDesktop::Impl> d);
std::unique_ptr<UiAutomation> make_uia(std::shared_ptr<SimDesktop::Impl> d);

}  // namespace vokra::platform::sim
