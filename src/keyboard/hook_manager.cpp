/*
 * Runs the life of the keyboard hook thread and of the binding it serves. start builds a binding,
 * launches the thread and waits for it to report its id; the thread starts the member watchdog and
 * the dispatcher, installs the hooks and pumps messages. stop posts WM_QUIT to that id and joins,
 * while the thread sends a last release and a Shutdown through the channel before it joins the
 * dispatcher. One lifecycle mutex keeps starts and stops from overlapping, and a change of
 * settings is a stop followed by a start.
 */
#include "keyboard/hook_manager.h"

#include <condition_variable>
#include <exception>

#include "common/log.h"
#include "keyboard/dispatcher.h"
#include "keyboard/hook_procs.h"

namespace vokra::keyboard {

using namespace vokra::win;

namespace {

// The log line for a failed start spells this figure out, so the two change together.
constexpr auto kReadyWait = std::chrono::seconds(5);

// The hook thread reports its id once its hooks are in, or gives up.
struct ReadySignal {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::uint32_t> thread_id;
  bool dropped = false;
  bool abandoned = false;  // start stopped waiting: nobody knows this thread's id
  // False when start has already given up, so the thread must not run its loop.
  bool send(std::uint32_t id) {
    {
      std::lock_guard l(mu);
      // Tested under the same lock under which start gives up, so one side wins: either start sees
      // the id or this thread learns that nobody waits.
      if (abandoned) return false;
      thread_id = id;
    }
    cv.notify_all();
    return true;
  }
  // Wakes start without an id, which it takes as a failure instead of waiting out the full time.
  void drop() {
    { std::lock_guard l(mu); dropped = true; }
    cv.notify_all();
  }
};

std::string vk_list(const std::vector<std::uint32_t>& vks) {
  std::string s = "[";
  for (std::size_t i = 0; i < vks.size(); ++i) s += (i ? ", " : "") + std::to_string(vks[i]);
  return s + "]";
}

bool binds_mouse(const PttBinding& b) {
  for (const auto* list : {&b.ptt_vks, &b.hands_free_vks, &b.ai_toggle_vks})
    for (auto vk : *list)
      if (is_mouse_member(vk)) return true;
  return false;
}

// What the hook swallows when pressed together: push-to-talk's members, and
// each toggle's keys.
std::vector<std::vector<std::uint32_t>> bound_combinations(const PttBinding& b) {
  std::vector<std::vector<std::uint32_t>> out;
  // An unset binding has an empty list and is left out, so no empty combination is handed on.
  for (const auto* list : {&b.ptt_vks, &b.hands_free_vks, &b.ai_toggle_vks})
    if (!list->empty()) out.push_back(*list);
  return out;
}

HHOOK install_keyboard_hook(platform::Input& in) {
  HHOOK h = in.SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_proc);
  if (h) log::info("vokra::keyboard", "SetWindowsHookExW succeeded: {}", h);
  else log::error("vokra::keyboard", "SetWindowsHookExW failed: {}", in.GetLastError());
  return h;
}

HHOOK install_mouse_hook(platform::Input& in) {
  HHOOK h = in.SetWindowsHookExW(WH_MOUSE_LL, mouse_hook_proc);
  if (h) {
    log::info("vokra::keyboard", "SetWindowsHookExW(WH_MOUSE_LL) succeeded: {}", h);
    log::write_log_line("[ptt-lifecycle] mouse hook installed (side-button support active)");
  } else {
    // Read before the log calls, which could change the thread's last error.
    auto err = in.GetLastError();
    log::error("vokra::keyboard", "SetWindowsHookExW(WH_MOUSE_LL) failed: {}", err);
    log::write_log_line(fmt::format("[ptt-lifecycle] mouse hook FAILED to install: {}", err));
  }
  return h;
}

// Does nothing for a thread that never started. The wait matters because destroying a std::thread
// that is still joinable ends the program.
void join(std::optional<std::thread>& t) {
  if (t && t->joinable()) t->join();
  t.reset();
}

// Body of the hook thread. Installing the hooks and pumping messages must happen on the same
// thread, because Windows calls low-level hooks through the message loop of the thread that
// installed them.
void run_hook_thread(const std::shared_ptr<PttBinding>& binding, const std::shared_ptr<ReadySignal>& ready) {
  auto& b = *binding;
  auto& in = b.input();
  auto& st = keyboard_status();
  auto& slots = hook_thread_slots();
  log::info("vokra::keyboard", "keyboard hook thread starting, ptt_setting={} vk_codes={}", b.ptt_setting,
            vk_list(b.ptt_vks));

  auto [sender, receiver] = make_hook_channel();
  std::optional<std::thread> member_watchdog;
  // A missing watchdog is logged and tolerated, whereas a missing dispatcher makes the hook start
  // fail.
  try {
    member_watchdog = b.start_thread("ptt-member-watchdog", [sender = sender, binding] {
      run_member_watchdog(sender, binding);
    });
  } catch (const std::exception& e) {
    log::write_log_line(fmt::format("{} [ptt] failed to start member watchdog error={}", kOriginTag, e.what()));
  }

  // Without a dispatcher no press could ever reach the client: give up the
  // hooks, but keep the program running.
  std::optional<std::thread> dispatcher;
  try {
    dispatcher = b.start_thread("ptt-dispatcher", [rx = std::make_shared<HookReceiver>(std::move(receiver)),
                                                   sender = sender, binding]() mutable {
      run_dispatcher(std::move(*rx), sender, binding);
    });
  } catch (const std::exception& e) {
    log::error("vokra::keyboard", "failed to spawn ptt-dispatcher thread: {}", e.what());
  }

  // Filled before the hooks go in, because a hook procedure is installed as a bare function and is
  // handed no binding or sender.
  slots.desktop = b.desktop.get();
  slots.binding = binding;
  slots.sender = sender;
  HHOOK keyboard_hook = dispatcher ? install_keyboard_hook(in) : 0;
  HHOOK mouse_hook = 0;
  if (keyboard_hook) {
    // Without a bound mouse button the mouse hook is left out, unless a capture is running.
    if (!st.capture_active.load() && !binds_mouse(b)) {
      log::write_log_line("[ptt-lifecycle] mouse hook not installed (no mouse button is bound)");
    } else {
      mouse_hook = install_mouse_hook(in);
    }
  }
  const std::uint32_t my_id = in.GetCurrentThreadId();
  if (keyboard_hook && !ready->send(my_id)) {
    // A loop that start no longer waits for could never be told to quit.
    in.UnhookWindowsHookEx(keyboard_hook);
    if (mouse_hook) in.UnhookWindowsHookEx(mouse_hook);
    // Sends this case through the same teardown as a failed installation.
    keyboard_hook = 0;
  }

  if (!keyboard_hook) {
    // Tell start at once; the member watchdog may still be mid-poll.
    ready->drop();
    // Cleared before the join: the watchdog holds just a sender and the binding, and this flag is
    // what changes there.
    b.running.store(false);
    join(member_watchdog);
    HookSender mine = std::move(slots.sender);
    // The dispatcher holds a sender of its own, so dropping the others does not close the channel;
    // this event tells it to end, and must be sent before the join.
    send_counted(mine, HookEvent{HookEvent::Shutdown});
    mine = HookSender();
    sender = HookSender();
    slots.binding.reset();
    join(dispatcher);
    slots.desktop = nullptr;
    return;
  }

  st.hook_thread_id.store(my_id);
  in.swallow_combinations(bound_combinations(b));
  log::info("vokra::keyboard", "keyboard hook message loop starting on thread {}", my_id);
  // A capture may have begun after the first check but before the id was published, when no
  // message could be posted to this thread; the second look catches it.
  if (!mouse_hook && st.capture_active.load()) mouse_hook = install_mouse_hook(in);

  MSG msg;
  for (;;) {
    int r = in.GetMessageW(&msg);
    // GetMessageW gives 0 for WM_QUIT and -1 for an error, and either one ends the loop.
    if (r == 0 || r == -1) break;
    // Messages posted to a thread carry no window, which tells them from window messages. The
    // mouse hook installed here stays in until the loop ends.
    if (msg.hwnd == 0 && msg.message == WM_PTT_BEGIN_CAPTURE) {
      if (!mouse_hook) mouse_hook = install_mouse_hook(in);
      continue;
    }
    if (msg.hwnd == 0 && msg.message == WM_PTT_REFRESH_HOOKS) {
      // The new hook goes in before the old one comes out, so no key falls into a gap, and if
      // installing fails the old one stays.
      if (HHOOK fresh = install_keyboard_hook(in)) {
        in.UnhookWindowsHookEx(keyboard_hook);
        keyboard_hook = fresh;
      }
      if (mouse_hook) {
        if (HHOOK fresh = install_mouse_hook(in)) {
          in.UnhookWindowsHookEx(mouse_hook);
          mouse_hook = fresh;
        }
      }
      st.hook_refreshes.fetch_add(1);
      continue;
    }
    in.TranslateMessage(msg);
    in.DispatchMessageW(msg);
  }

  std::uint32_t expected = my_id;
  // Clears the published id if it is still this thread's own; an id stored by another thread is
  // left alone.
  st.hook_thread_id.compare_exchange_strong(expected, 0);
  log::info("vokra::keyboard", "keyboard hook message loop exited");
  in.swallow_combinations({});
  in.UnhookWindowsHookEx(keyboard_hook);
  if (mouse_hook) in.UnhookWindowsHookEx(mouse_hook);
  b.running.store(false);
  join(member_watchdog);
  // Taken after the hooks are out, so no hook procedure is still sending through the slot.
  HookSender mine = std::move(slots.sender);
  b.pressed_mask.exchange(0);
  b.swallowed_mask.exchange(0);
  // The release of a press still held goes in ahead of Shutdown, so the dispatcher meets it first.
  // Without members the key code is 0, as ptt_vks[0] would not exist.
  claim_and_send_release(b, mine, b.members() ? b.ptt_vks[0] : 0, "manager_stop");
  send_counted(mine, HookEvent{HookEvent::Shutdown});
  mine = HookSender();
  sender = HookSender();
  slots.binding.reset();
  join(dispatcher);
  slots.desktop = nullptr;
}

}  // namespace

KeyboardHookManager::KeyboardHookManager() = default;

KeyboardHookManager::KeyboardHookManager(std::shared_ptr<platform::Desktop> desktop, ThreadStarter starter)
    : desktop_(std::move(desktop)), starter_(std::move(starter)) {}

KeyboardHookManager::~KeyboardHookManager() {
  std::lock_guard lifecycle(lifecycle_mu_);
  bool held;
  {
    std::lock_guard l(thread_mu_);
    held = thread_.has_value();
  }
  // The check has let go of thread_mu_ by now, because stop_locked takes it again and a std::mutex
  // cannot be locked twice by one thread.
  if (held) stop_locked();
}

std::shared_ptr<PttBinding> KeyboardHookManager::binding() const {
  std::lock_guard l(binding_mu_);
  return binding_;
}

std::shared_ptr<platform::Desktop> KeyboardHookManager::desktop() const {
  return desktop_ ? desktop_ : platform::desktop();
}

std::optional<std::uint32_t> KeyboardHookManager::thread_id() const {
  std::lock_guard l(thread_id_mu_);
  return thread_id_;
}

void KeyboardHookManager::start(shell::App& app, const std::string& ptt, const std::string& hands_free,
                                const std::string& ai_toggle) {
  log::write_log_line(fmt::format("[ptt-lifecycle] start() called ptt_setting={} hf_setting={} ai_toggle_setting={}",
                                  ptt, hands_free, ai_toggle));
  std::lock_guard lifecycle(lifecycle_mu_);
  bool held;
  {
    std::lock_guard l(thread_mu_);
    held = thread_.has_value();
  }
  // After a start that timed out running_ is false but thread_ still holds the thread, so both are
  // checked and the leftover is joined first.
  if (running_.load() || held) stop_locked();

  if (!desktop_) desktop_ = platform::desktop();
  if (!starter_) starter_ = default_thread_starter();
  auto b = make_binding(&app, desktop_, starter_, ptt, hands_free, ai_toggle);
  // An empty setting takes the default without a warning.
  if (!ptt.empty() && b->ptt_setting != ptt)
    log::warn("vokra::keyboard", "push-to-talk setting \"{}\" is not a usable key; using {}", ptt, b->ptt_setting);
  {
    std::lock_guard l(binding_mu_);
    binding_ = b;
  }
  running_.store(true);

  auto& st = keyboard_status();
  auto ready = std::make_shared<ReadySignal>();
  try {
    auto t = starter_("", [b, ready] { run_hook_thread(b, ready); });
    std::lock_guard l(thread_mu_);
    thread_ = std::move(t);
  } catch (const std::exception& e) {
    log::error("vokra::keyboard", "Keyboard hook thread failed to start: {}", e.what());
    log::write_log_line("[ptt-lifecycle] hook FAILED to start (thread could not be created)");
    running_.store(false);
    st.hook_running.store(false);
    return;
  }

  std::optional<std::uint32_t> id;
  {
    std::unique_lock l(ready->mu);
    // The condition is tested before waiting as well, so a report sent before this point is not
    // missed.
    ready->cv.wait_for(l, kReadyWait, [&] { return ready->thread_id.has_value() || ready->dropped; });
    id = ready->thread_id;
    if (!id) ready->abandoned = true;
  }
  if (id) {
    {
      std::lock_guard l(thread_id_mu_);
      thread_id_ = *id;
    }
    st.hook_running.store(true);
    log::info("vokra::keyboard", "Keyboard hook started, thread_id={}", *id);
    log::write_log_line(fmt::format("[ptt-lifecycle] hook started OK thread_id={}", *id));
  } else {
    log::error("vokra::keyboard", "Keyboard hook thread failed to start");
    log::write_log_line("[ptt-lifecycle] hook FAILED to start (rx.recv_timeout expired after 5s)");
    running_.store(false);
    st.hook_running.store(false);
  }
}

void KeyboardHookManager::stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  stop_locked();
}

// The caller must hold lifecycle_mu_. Every step copes with something that was never started, so
// this also clears up after a failed start.
void KeyboardHookManager::stop_locked() {
  log::write_log_line("[ptt-lifecycle] stop() called");
  running_.store(false);
  keyboard_status().hook_running.store(false);

  {
    std::lock_guard l(binding_mu_);
    if (binding_) {
      auto& b = *binding_;
      const std::int64_t gen = b.active_generation.load();
      b.pressed_mask.store(0);
      b.swallowed_mask.store(0);
      const bool mouse_binding = b.ptt_setting == "MButton" || b.ptt_setting == "XButton1" || b.ptt_setting == "XButton2";
      // Runs while a press is in progress, and sends one key-up per member of a combination. Mouse
      // bindings are left out because a keyboard event cannot release a mouse button.
      if (gen != 0 && !mouse_binding) {
        // Tagged, so our own hook lets them through untouched.
        for (auto vk : b.ptt_vks) {
          INPUT up;
          up.type = INPUT_KEYBOARD;
          up.ki.wVk = static_cast<std::uint16_t>(vk);
          up.ki.dwFlags = KEYEVENTF_KEYUP;
          up.ki.dwExtraInfo = platform::kOwnInputTag;
          b.input().SendInput(std::span<const INPUT>(&up, 1));
        }
        log::info("vokra::keyboard", "[ptt] sent synthetic keyup on stop to clear keyboard state");
      }
    }
  }
  std::optional<std::uint32_t> id;
  {
    std::lock_guard l(thread_id_mu_);
    id = std::exchange(thread_id_, std::nullopt);
  }
  // Without an id no message is needed: the hook thread has dropped its signal or will have its
  // report refused, and ends by itself. binding_mu_ is free during the join, so callers of
  // binding() are not held up.
  if (id && desktop_) desktop_->input().PostThreadMessageW(*id, WM_QUIT, 0, 0);
  {
    std::lock_guard l(thread_mu_);
    join(thread_);
  }
  std::lock_guard l(binding_mu_);
  if (binding_) {
    auto& b = *binding_;
    b.pressed_mask.store(0);
    b.swallowed_mask.store(0);
    std::int64_t g = b.active_generation.load();
    // Ends a press that is still marked active after the join. A failed exchange reloads g and the
    // loop tests it again; the second exchange writes 0 if the claimed value is still there, so a
    // change made in between is not overwritten.
    while (g > 0) {
      if (b.active_generation.compare_exchange_weak(g, g | kReleasingBit)) {
        std::int64_t claimed = g | kReleasingBit;
        b.active_generation.compare_exchange_strong(claimed, 0);
        break;
      }
    }
    binding_.reset();
  }
}

std::string shortcut_text(const Json& stored, const std::string& fallback) {
  return stored.is_string() ? stored.get<std::string>() : fallback;
}

void shortcuts_changed(KeyboardHookManager& hook, shell::App& app, const Json& ptt_value, const Json& hf_value,
                       const Json& ai_value) {
  std::string ptt = shortcut_text(ptt_value, "ControlRight");
  std::string hf = shortcut_text(hf_value, "AltRight");
  std::string ai = shortcut_text(ai_value, "");
  // fetch_add returns the count before the addition, so a count of 0 is logged as #1.
  auto n = keyboard_status().reconfigure_count.fetch_add(1) + 1;
  log::write_log_line(fmt::format(
      "[ptt-lifecycle] reconfigure() #{} ptt_setting={} hf_setting={} ai_toggle_setting={} — waiting for old hook shutdown",
      n, ptt, hf, ai));
  // stop joins the old hook thread, so its hooks are out before start installs new ones with the
  // new binding.
  hook.stop();
  hook.start(app, ptt, hf, ai);
}

}  // namespace vokra::keyboard
