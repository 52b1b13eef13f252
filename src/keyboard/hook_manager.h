// KeyboardHookManager: owns the keyboard hook thread.
//
// `start` builds the binding from the three shortcut settings and starts the
// hook thread, which creates the hook channel, starts the dispatcher and the
// member watchdog, installs the hooks and serves its thread messages; `stop`
// ends it and clears any held key with our own (tagged) key-ups. A hook that
// cannot start is logged and leaves push-to-talk off; the program runs on.
//
// `start` and `stop` run one at a time, each to its end, under the lifecycle
// mutex: an overlapping stop would read a thread id not yet published and
// wait for a thread it never told to quit, and an overlapping start would
// replace a thread still running. Inside, the three state mutexes are taken
// one at a time, never nested.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"
#include "keyboard/status.h"
#include "platform/desktop.h"

namespace vokra::shell {
class App;
}

namespace vokra::keyboard {

// Thread messages of the hook thread (no window, zero parameters).
inline constexpr win::UINT WM_PTT_BEGIN_CAPTURE = 0x8051;
inline constexpr win::UINT WM_PTT_REFRESH_HOOKS = 0x8052;

class KeyboardHookManager {
 public:
  // Created empty; the desktop is the process-wide one, looked up at start.
  KeyboardHookManager();
  explicit KeyboardHookManager(std::shared_ptr<platform::Desktop> desktop, ThreadStarter starter = {});
  ~KeyboardHookManager();
  KeyboardHookManager(const KeyboardHookManager&) = delete;
  KeyboardHookManager& operator=(const KeyboardHookManager&) = delete;

  void start(shell::App& app, const std::string& ptt, const std::string& hands_free, const std::string& ai_toggle);
  void stop();

  bool running() const { return running_.load(); }
  std::shared_ptr<PttBinding> binding() const;
  std::optional<std::uint32_t> thread_id() const;
  // The desktop the hook runs on (the process-wide one until the first start).
  std::shared_ptr<platform::Desktop> desktop() const;

 private:
  void stop_locked();

  std::shared_ptr<platform::Desktop> desktop_;
  ThreadStarter starter_;
  std::mutex lifecycle_mu_;
  mutable std::mutex thread_mu_;
  std::optional<std::thread> thread_;
  mutable std::mutex binding_mu_;
  std::shared_ptr<PttBinding> binding_;
  mutable std::mutex thread_id_mu_;
  std::optional<std::uint32_t> thread_id_;
  std::atomic<bool> running_{false};
};

// A stored shortcut setting as text: anything but a JSON string is `fallback`.
std::string shortcut_text(const Json& stored, const std::string& fallback);

// The body of `shortcuts_changed`, given the three stored values (the command
// reads them from the settings store): restarts the hook with them.
void shortcuts_changed(KeyboardHookManager& hook, shell::App& app, const Json& ptt, const Json& hands_free,
                       const Json& ai_toggle);

}  // namespace vokra::keyboard

namespace vokra {
using keyboard::KeyboardHookManager;
}
