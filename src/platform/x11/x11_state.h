// What the X11 backend's parts share: the two connections, the thread
// message queues the hook procedures run from, key state and the grabs.
// Private to x11/; includes Xlib, so nothing outside the folder includes it.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/desktop.h"
#include "platform/terminals.h"
#include "platform/thread_queues.h"

namespace vokra::platform::x11 {

// The scan code of the Left Ctrl press that precedes AltGr.
inline constexpr unsigned kAltGrCtrlScanCode = 0x21D;

// The keyboard's keysyms by keycode as the server has them now. Our own copy,
// read again whenever the server announces a new layout: Xlib's cache of a
// connection is not renewed for us, and a key grabbed by code would go on
// meaning what it meant at start.
class Keymap {
 public:
  // Reads the map of `dpy`; false when the server gave none.
  bool load(Display* dpy);
  // The keysym of `code` at the first level of the first group; 0 for none.
  std::uint32_t keysym_of(unsigned code) const;
  // The key that gives `keysym` at the lowest level (and lowest code among
  // those); 0 when no key gives it.
  unsigned keycode_of(std::uint32_t keysym) const;
  bool operator==(const Keymap&) const = default;

 private:
  std::vector<std::vector<std::uint32_t>> syms_;  // by keycode: every group's levels in order
};

struct Shared : std::enable_shared_from_this<Shared> {
  std::shared_ptr<Clock> clock;
  std::string display_name;

  // Requests from any thread go through `req` under `req_mu`; only the
  // event thread touches `ev`.
  std::mutex req_mu;
  Display* req = nullptr;
  Display* ev = nullptr;
  std::atomic<bool> dead{false};
  int xi_opcode = 0;
  std::set<int> xtest_devices;  // slave devices that carry XTest input
  int xkb_event = -1;           // the XKB extension's event code
  // Written on the event thread, read by senders of keys on any thread.
  mutable std::mutex keymap_mu;
  Keymap keymap;
  std::uint32_t keysym_of(unsigned code) const;
  unsigned keycode_of_vk(std::uint32_t vk) const;
  // Reads the keyboard map again and grabs every bound, armed and hotkey
  // combination by its new key codes.
  void keymap_changed();
  Atom net_active_window = 0;

  // Thread queues, hooks and key state.
  struct Hook {
    HHOOK id;
    int kind;
    HOOKPROC proc;
    DWORD tid;
  };
  struct WinEventHook {
    HWINEVENTHOOK id;
    DWORD min, max;
    WINEVENTPROC proc;
    DWORD tid;
  };
  std::mutex mu;
  std::condition_variable cv;
  ThreadQueues<std::function<void()>> queues;
  std::vector<Hook> hooks;
  std::vector<WinEventHook> win_event_hooks;
  std::array<bool, 256> down{};
  DWORD last_input_tick = 0;
  // Our own XTest events not yet seen back as raw events: keycode or button,
  // and whether it went down.
  std::multiset<std::pair<unsigned, bool>> own_pending_keys;
  std::multiset<std::pair<unsigned, bool>> own_pending_buttons;
  // A Left Ctrl press was reported ahead of an AltGr press still held.
  bool altgr_ctrl = false;
  // Keys whose raw press came and whose core press (from a grab) has not:
  // that core press is the same press.
  std::array<bool, 256> raw_down{};
  // A grab of ours holds the keyboard from its key's press to that key's
  // release (the key, 0 for none); applications count it as the loss of
  // their focus, and take it back a moment after it ends (steady ms).
  std::atomic<unsigned> grab_key{0};
  std::atomic<std::int64_t> grab_ended_ms{std::numeric_limits<std::int64_t>::min() / 2};
  bool focus_held_by_grab() const;

  // Work handed to the event thread (grabs), woken through a pipe.
  std::deque<std::function<void()>> tasks;
  int wake[2] = {-1, -1};
  bool stopping = false;
  std::thread events;

  // Grabs in place on the event connection: keycode or button, modifiers.
  std::vector<std::pair<unsigned, unsigned>> key_grabs;
  std::vector<std::pair<unsigned, unsigned>> button_grabs;
  // The combinations those grabs stand for, grabbed again on a new layout.
  std::vector<std::vector<std::uint32_t>> bound_combos;

  // Keys armed for a while (Input::ArmedSlot), grabbed on their window (or
  // the root) until they lapse; touched only on the event thread.
  struct ArmedGrab {
    std::vector<std::uint32_t> combo;
    Window window = None;  // None: the root window
    std::int64_t until_unix_ms = 0;
    std::vector<std::pair<unsigned, unsigned>> keys, buttons;
  };
  std::array<ArmedGrab, 2> armed;

  // The CLIPBOARD selection, served and read on the event thread through an
  // unmapped window of the event connection.
  Window clip_window = 0;
  int fixes_event_base = 0;
  bool fixes = false;
  bool clip_owner = false;
  // Targets and their bytes while we own it, in the order they were written.
  using Targets = std::vector<std::pair<Atom, std::vector<std::uint8_t>>>;
  Targets clip_served;
  std::atomic<DWORD> clip_seq{1};
  // The sequence number of our contents whose text another program has
  // read: the application we pasted into has its text once this matches.
  std::atomic<DWORD> clip_read_seq{0};
  // PRIMARY, taken only to hand a text to a terminal that pastes it, and
  // served from the same window until another program selects something.
  bool primary_owner = false;
  Targets primary_served;
  // The CLIPBOARD contents whose text PRIMARY serves for a terminal's
  // paste (0: none): a terminal reading it has read them.
  DWORD primary_text_seq = 0;
  // What PRIMARY held before a terminal paste took it (empty: no owner),
  // given back when the clipboard is: at our next write of it, unless
  // another program has taken either selection since.
  bool primary_return_due = false;
  Targets primary_saved;
  void give_primary_back();
  // Requests other programs made of a selection while we served it: a
  // terminal that pastes asks for it.
  std::atomic<unsigned> clipboard_requests{0}, primary_requests{0};

  // System hotkeys (RegisterHotKey): grabbed combinations and their
  // handlers, touched only on the event thread.
  struct HotkeyReg {
    int id;
    unsigned vk;
    unsigned keycode;  // 0 while the layout has no key for it
    unsigned mods;
    Hotkeys::Handler handler;
    bool held = false;
  };
  std::vector<HotkeyReg> hotkey_regs;

  ~Shared();
  void open_queue_of_this_thread();  // caller holds mu
  void thread_ended(DWORD tid);
  // Runs `task` on the event thread and waits for it (false when the
  // connection is gone or the thread does not answer).
  bool on_event_thread(std::function<void()> task);
  void event_loop();
  void handle_event(XEvent& e);
  // `source`: the raw event's device, or kFromGrab for a core event of our grabs.
  static constexpr int kFromGrab = -1;
  void deliver_key(unsigned keycode, bool down, int source);
  void grabbed_key(const XKeyEvent& k);
  // Reports one key to the keyboard hooks; `code` goes out as the scan code.
  void report_key(std::unique_lock<std::mutex>& lock, std::uint32_t vk, unsigned code, bool down, bool own);
  void deliver_button(unsigned button, bool down, int source);
  void run_hooks(std::unique_lock<std::mutex>& lock, int kind, std::function<void(HOOKPROC)> call);
  void foreground_changed();
  void apply_grabs(const std::vector<std::vector<std::uint32_t>>& combos);
  // Grabs the key (or button) that completes `combo`, with the modifiers of
  // its other members, on `window` (None: the root); adds what it took.
  void grab_combination(const std::vector<std::uint32_t>& combo, Window window,
                        std::vector<std::pair<unsigned, unsigned>>* keys,
                        std::vector<std::pair<unsigned, unsigned>>* buttons);
  void apply_armed(std::size_t slot, const std::vector<std::uint32_t>& combo, Window window, std::int64_t until);
  void release_armed(std::size_t slot, const char* why);
  // Lets the armings that have lapsed go; the milliseconds until the next
  // one lapses, -1 when none is armed.
  int expire_armed();
  // Keys and buttons through XTest (Input::SendInput); those tagged as ours
  // reach our hooks as injected. The number of events sent.
  UINT send_input(std::span<const INPUT> inputs);
  // Types a terminal's paste key into the window in front, with the
  // CLIPBOARD's text put where that key pastes from. True once the terminal
  // has asked for the text (or, for a selection another program serves, once
  // the key is typed).
  bool terminal_paste(TerminalPaste key);
  void lost(const char* which);
  // Clipboard events of the event connection; false for any other event.
  bool clipboard_event(XEvent& e);
  // Key events of our hotkey grabs; false for any other event.
  bool hotkey_event(XEvent& e);
  // Grabs the registered hotkeys again by the key codes of the layout now.
  void regrab_hotkeys();
  // Waits up to `limit` for an event that `match` accepts, handling every
  // other event as usual meanwhile.
  bool wait_event(XEvent* out, std::chrono::milliseconds limit, const std::function<bool(const XEvent&)>& match);
};

std::unique_ptr<Input> make_input(std::shared_ptr<Shared> s);
std::unique_ptr<Windows> make_windows(std::shared_ptr<Shared> s);
std::unique_ptr<Processes> make_processes();
std::unique_ptr<Clipboard> make_clipboard(std::shared_ptr<Shared> s);
// Creates the selection window and asks XFixes for owner changes.
void init_clipboard(Shared& s);
std::unique_ptr<Hotkeys> make_hotkeys(std::shared_ptr<Shared> s);
// The foreground window as AT-SPI can know it again among its application's
// windows, which carry no X window id: its process and place.
struct FrontWindow {
  DWORD pid = 0;
  std::optional<RECT> rect;  // on the root window; none when unknown
};
// UI Automation through AT-SPI2; finds nothing focused when the session has
// no accessibility bus. `front` describes the foreground window;
// `focus_held_by_grab` tells whether a grab of ours has the keyboard (or had it
// a moment ago), when the focus is read as it was before the grab.
std::unique_ptr<UiAutomation> make_uia(const std::string& display, std::function<FrontWindow()> front,
                                       std::function<bool()> focus_held_by_grab);
// Grabs `code` (or button) with `mods` in every Num Lock and Caps Lock
// variant on the event connection; the X error code of the first refused
// variant (the ones already taken are released again), 0 when all are in.
// `window` None grabs on the root window.
int grab_variants(Shared& s, unsigned code, unsigned mods, bool button, std::vector<std::pair<unsigned, unsigned>>* taken,
                  Window window = None);
void ungrab(Shared& s, unsigned code, unsigned mods, bool button, Window window = None);

}  // namespace vokra::platform::x11
