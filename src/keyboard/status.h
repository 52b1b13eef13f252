// What the keyboard layer's threads share: the process-wide status block,
// the binding of one hook start, the hook channel and its messages, and the
// press generation protocol.
//
// Lock order: none. Every shared field is a sequentially consistent atomic;
// masks change by atomic bit operations, the press state only by
// compare-and-exchange. The claim on `active_generation` is the one
// arbitration between the parties that may end a press (hook procedures,
// dispatcher, member watchdog, release watchdog, hook thread stop), which is
// what guarantees one `ptt-down` and at most one `ptt-up` per press.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keyboard/key_names.h"
#include "platform/desktop.h"

namespace vokra::shell {
class App;
}

namespace vokra::keyboard {

struct KeyboardStatus {
  std::atomic<bool> hook_running{false};
  std::atomic<std::uint32_t> hook_thread_id{0};
  std::atomic<std::int64_t> last_callback_ms{0};
  std::atomic<std::uint64_t> max_callback_duration_us{0};
  std::atomic<std::uint64_t> try_send_fail_count{0};
  std::atomic<std::uint32_t> hook_refreshes{0};
  std::atomic<bool> dispatcher_alive{false};
  std::atomic<bool> capture_active{false};
  std::atomic<std::uint32_t> captured_mouse_button{0};
  std::atomic<std::uint32_t> escape_mode{0};
  std::atomic<std::uint64_t> escape_token{0};
  std::atomic<std::int64_t> escape_expires_ms{0};
  std::atomic<bool> escape_latch{false};
  std::atomic<std::uint32_t> card_armed{0};
  std::atomic<std::uint64_t> card_token{0};
  std::atomic<std::int64_t> card_target_hwnd{0};
  std::atomic<std::int64_t> card_expires_ms{0};
  std::atomic<bool> card_latch{false};
  std::atomic<std::uint64_t> reconfigure_count{0};
  // The input watchdog's memory of its latest snapshot line.
  std::atomic<std::int64_t> last_watchdog_log_ms{0};
  std::atomic<bool> logged_hook_running{false};
  std::atomic<bool> logged_dispatcher_alive{false};
  std::atomic<std::uint64_t> logged_try_send_fail_count{0};
};

KeyboardStatus& keyboard_status();

// Starts a thread running body; an empty name leaves it unnamed. Throws
// std::system_error when the system cannot start it. Tests replace it to
// prove what a failed start does.
using ThreadStarter = std::function<std::thread(const std::string& name, std::function<void()> body)>;
ThreadStarter default_thread_starter();

// The record of one hook start, shared by reference count with every
// thread of that start; immutable except for the atomics.
struct PttBinding {
  shell::App* app = nullptr;
  std::shared_ptr<platform::Desktop> desktop;
  ThreadStarter start_thread;

  std::vector<std::uint32_t> ptt_vks;
  std::string ptt_setting;
  std::vector<std::atomic<std::int64_t>> press_times_ms;  // one per member
  std::vector<std::uint32_t> hands_free_vks;
  std::string hands_free_setting;
  std::vector<std::uint32_t> ai_toggle_vks;
  std::string ai_toggle_setting;
  std::uint64_t full_mask = 0;
  std::uint64_t modifier_mask = 0;

  std::atomic<std::uint64_t> pressed_mask{0};
  std::atomic<std::uint64_t> swallowed_mask{0};
  std::atomic<std::int64_t> active_generation{0};
  std::atomic<std::uint64_t> generation_counter{0};
  std::atomic<bool> running{true};
  std::atomic<bool> hands_free_latch{false};
  std::atomic<bool> ai_toggle_latch{false};
  // The toggle key's last key-down reached the application (a chord such as
  // AltGr): its key-up must reach it too, or the application sees it held.
  std::atomic<bool> hands_free_passed{false};
  std::atomic<bool> ai_toggle_passed{false};
  // Bit i: a watchdog found held member i physically up, so its next key-down
  // is a new press even when its key-up never reached the hook.
  std::atomic<std::uint64_t> seen_up_mask{0};
  // Bit i: the five-minute limit ended a press while member i was held; the
  // key starts no new press until its key-up, or a stuck key would record
  // again and again.
  std::atomic<std::uint64_t> await_keyup_mask{0};

  PttBinding(std::size_t members) : press_times_ms(members) {}
  std::size_t members() const { return ptt_vks.size(); }
  // Index of vk among the members, or -1.
  int member_index(std::uint32_t vk) const;
  platform::Clock& clock() const { return desktop->clock(); }
  platform::Input& input() const { return desktop->input(); }
};

std::shared_ptr<PttBinding> make_binding(shell::App* app, std::shared_ptr<platform::Desktop> desktop,
                                         ThreadStarter starter, const std::string& ptt, const std::string& hands_free,
                                         const std::string& ai_toggle);

// --- Hook channel -----------------------------------------------------------

struct HookEvent {
  enum Kind : std::uint32_t {
    PttDown = 0,
    PttRelease = 1,
    ToggleHandsFree = 2,
    ToggleAiCleanup = 3,
    EscapeAction = 4,
    CardHotkey = 5,
    HookDiag = 6,
    Shutdown = 7,
    MouseButtonCaptured = 8,
  };
  Kind kind = Shutdown;
  std::uint32_t vk = 0;        // also: escape mode, card action
  std::uint64_t generation = 0;  // also: token
  const char* reason = "";     // fixed texts only: a message owns nothing
  std::uint32_t flags = 0;
  std::uint32_t scan_code = 0;
};

struct ChannelState;

// Sending never blocks; it fails only when the receiver is gone.
class HookSender {
 public:
  HookSender() = default;
  explicit HookSender(std::shared_ptr<ChannelState> s);
  HookSender(const HookSender& o);
  HookSender& operator=(const HookSender& o);
  HookSender(HookSender&& o) noexcept;
  HookSender& operator=(HookSender&& o) noexcept;
  ~HookSender();
  bool send(const HookEvent& e) const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void drop();
  std::shared_ptr<ChannelState> state_;
};

class HookReceiver {
 public:
  explicit HookReceiver(std::shared_ptr<ChannelState> s);
  HookReceiver(HookReceiver&&) noexcept = default;
  ~HookReceiver();
  // Next message in arrival order; none once every sender has gone.
  std::optional<HookEvent> recv();

 private:
  std::shared_ptr<ChannelState> state_;
};

std::pair<HookSender, HookReceiver> make_hook_channel();

// The sending rule: a failed send is dropped and counted.
bool send_counted(const HookSender& sender, const HookEvent& e);

// --- Press generation protocol ----------------------------------------------

inline constexpr std::int64_t kReleasingBit = std::numeric_limits<std::int64_t>::min();  // bit 63

// A fresh generation: never 0, bit 63 clear.
std::uint64_t draw_generation(PttBinding& b);
// Claims the release of whatever press is active; its generation, or 0.
std::uint64_t claim_any(PttBinding& b);
// Claims the release of exactly press g.
bool claim_exact(PttBinding& b, std::uint64_t g);
// Returns the state from "releasing g" to idle; a newer value is left alone.
void finish_release(PttBinding& b, std::uint64_t g);
// Claims any active press and sends its PttRelease (vk, g, reason).
void claim_and_send_release(PttBinding& b, const HookSender& sender, std::uint32_t vk, const char* reason);

// --- Escape and card arming checks (run inside the keyboard hook) -----------

struct EscapeArm {
  std::uint32_t mode;
  std::uint64_t token;
};
std::optional<EscapeArm> check_escape_mode(platform::Clock& clock);
std::optional<std::uint64_t> check_card_hotkey(platform::Clock& clock);

}  // namespace vokra::keyboard
