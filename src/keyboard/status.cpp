/*
 * Carries hook events from any number of senders to a receiver through a mutex-guarded queue, and
 * settles who ends a key press through the atomic active_generation. A press gets its number from
 * draw_generation; the party that sets the top bit on that number owns the release, sends it, and
 * returns the state to 0 with finish_release. The rest builds the binding those threads share and
 * expires the Escape and card arming at the moment they are checked.
 */
#include "keyboard/status.h"

#include "common/threads.h"

namespace vokra::keyboard {

KeyboardStatus& keyboard_status() {
  static KeyboardStatus status;
  return status;
}

ThreadStarter default_thread_starter() {
  return [](const std::string& name, std::function<void()> body) {
    if (name.empty()) return std::thread([b = std::move(body)] { run_guarded(b); });
    return spawn_named(name, std::move(body));
  };
}

int PttBinding::member_index(std::uint32_t vk) const {
  for (std::size_t i = 0; i < ptt_vks.size(); ++i)
    if (ptt_vks[i] == vk) return static_cast<int>(i);
  return -1;
}

std::shared_ptr<PttBinding> make_binding(shell::App* app, std::shared_ptr<platform::Desktop> desktop,
                                         ThreadStarter starter, const std::string& ptt, const std::string& hands_free,
                                         const std::string& ai_toggle) {
  KeyCombo combo = parse_key_binding(ptt);
  // The member count must go to the constructor: press_times_ms is a vector of atomics, which can
  // be neither copied nor moved, so it cannot grow later.
  auto b = std::make_shared<PttBinding>(combo.vks.size());
  b->app = app;
  b->desktop = std::move(desktop);
  b->start_thread = starter ? std::move(starter) : default_thread_starter();
  b->ptt_vks = combo.vks;
  b->ptt_setting = combo.setting;
  b->modifier_mask = combo.modifier_mask;
  // One bit per member: two keys give (1 << 2) - 1 = 3. Shifting a 64-bit value by 64 is
  // undefined, so 64 or more keys take all ones instead.
  b->full_mask = combo.vks.empty() ? 0 : (combo.vks.size() >= 64 ? ~0ull : (1ull << combo.vks.size()) - 1);
  b->hands_free_vks = toggle_hook_keys(hands_free);
  b->hands_free_setting = hands_free;
  b->ai_toggle_vks = toggle_hook_keys(ai_toggle);
  b->ai_toggle_setting = ai_toggle;
  return b;
}

// --- Channel -----------------------------------------------------------------

struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<HookEvent> queue;
  int senders = 0;
  bool receiver_alive = true;
};

HookSender::HookSender(std::shared_ptr<ChannelState> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}
HookSender::HookSender(const HookSender& o) : state_(o.state_) {
  if (state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
}
HookSender& HookSender::operator=(const HookSender& o) {
  if (this != &o) {
    // The copy raises the new channel's sender count before the move drops the old one. Assigning
    // between two senders of the same channel therefore never brings the count to 0, which would
    // end recv early.
    HookSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}
HookSender::HookSender(HookSender&& o) noexcept : state_(std::move(o.state_)) {}
HookSender& HookSender::operator=(HookSender&& o) noexcept {
  if (this != &o) {
    drop();
    state_ = std::move(o.state_);
  }
  return *this;
}
HookSender::~HookSender() { drop(); }

void HookSender::drop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    --state_->senders;
  }
  // Wakes a receiver that waits on an empty queue, so that it can see the sender count reach 0 and
  // finish.
  state_->cv.notify_all();
  state_.reset();
}

bool HookSender::send(const HookEvent& e) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(e);
  }
  state_->cv.notify_one();
  return true;
}

HookReceiver::HookReceiver(std::shared_ptr<ChannelState> s) : state_(std::move(s)) {}

HookReceiver::~HookReceiver() {
  // A moved-from receiver has no state and must not mark the channel dead when it is destroyed.
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<HookEvent> HookReceiver::recv() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  // Events still queued when the last sender goes are delivered first; the end is reported only
  // once the queue is empty.
  if (state_->queue.empty()) return std::nullopt;
  HookEvent e = state_->queue.front();
  state_->queue.pop_front();
  return e;
}

std::pair<HookSender, HookReceiver> make_hook_channel() {
  auto s = std::make_shared<ChannelState>();
  return {HookSender(s), HookReceiver(s)};
}

bool send_counted(const HookSender& sender, const HookEvent& e) {
  if (sender.send(e)) return true;
  keyboard_status().try_send_fail_count.fetch_add(1);
  return false;
}

// --- Generations ---------------------------------------------------------------

std::uint64_t draw_generation(PttBinding& b) {
  constexpr std::uint64_t kLow63 = ~(std::uint64_t{1} << 63);
  std::uint64_t g = (b.generation_counter.fetch_add(1) + 1) & kLow63;
  // The masked count is 0 only when the counter wraps past 63 bits, and 0 means idle, so one more
  // draw is taken.
  if (g == 0) g = (b.generation_counter.fetch_add(1) + 1) & kLow63;
  return g;
}

// Bit 63 is the sign bit, so a value above 0 is an active press, 0 is idle and a negative value is
// already claimed. A failed exchange reloads v, and the loop ends with 0 if another party claimed
// the press meanwhile.
std::uint64_t claim_any(PttBinding& b) {
  std::int64_t v = b.active_generation.load();
  while (v > 0) {
    if (b.active_generation.compare_exchange_weak(v, v | kReleasingBit)) return static_cast<std::uint64_t>(v);
  }
  return 0;
}

bool claim_exact(PttBinding& b, std::uint64_t g) {
  std::int64_t expected = static_cast<std::int64_t>(g);
  return b.active_generation.compare_exchange_strong(expected, expected | kReleasingBit);
}

void finish_release(PttBinding& b, std::uint64_t g) {
  std::int64_t expected = static_cast<std::int64_t>(g) | kReleasingBit;
  b.active_generation.compare_exchange_strong(expected, 0);
}

void claim_and_send_release(PttBinding& b, const HookSender& sender, std::uint32_t vk, const char* reason) {
  std::uint64_t g = claim_any(b);
  if (g == 0) return;
  // The state stays marked as releasing until the event is queued. finish_release runs even when
  // the send failed, or the press would remain claimed and later claims would get 0.
  send_counted(sender, HookEvent{HookEvent::PttRelease, vk, g, reason});
  finish_release(b, g);
}

// --- Arming checks ---------------------------------------------------------------

std::optional<EscapeArm> check_escape_mode(platform::Clock& clock) {
  auto& s = keyboard_status();
  std::uint32_t mode = s.escape_mode.load();
  if (mode == 0) return std::nullopt;
  // The deadline itself still counts as armed: with an expiry of 1000, a clock of 1000 returns the
  // arm and 1001 clears it.
  if (clock.unix_ms() <= s.escape_expires_ms.load()) return EscapeArm{mode, s.escape_token.load()};
  s.escape_mode.store(0);
  s.escape_token.store(0);
  s.escape_expires_ms.store(0);
  return std::nullopt;
}

std::optional<std::uint64_t> check_card_hotkey(platform::Clock& clock) {
  auto& s = keyboard_status();
  if (s.card_armed.load() == 0) return std::nullopt;
  if (clock.unix_ms() <= s.card_expires_ms.load()) return s.card_token.load();
  s.card_armed.store(0);
  s.card_token.store(0);
  s.card_expires_ms.store(0);
  s.card_target_hwnd.store(0);
  return std::nullopt;
}

}  // namespace vokra::keyboard
