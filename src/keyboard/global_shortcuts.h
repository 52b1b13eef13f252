// The global-shortcut facility: key combinations registered with the
// desktop, so they fire whichever application has the focus.
//
// Accelerator texts are written as modifiers first, then one key, joined by
// '+': "CommandOrControl+Alt+H", "Ctrl+Shift+F5", "Alt+Space". Words are
// matched without regard to case; blanks around a word are ignored.
//
// Registrations are carried out on the UI thread while the caller waits;
// handlers run on the UI thread too. The combination itself belongs to the
// desktop (HotkeyBackend), where another program may already hold it, so a
// registration can fail with the backend's error text. Registering a
// combination the facility already holds fails as well: the first wins.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/app.h"

namespace vokra::shell {

struct Accelerator {
  // Modifier bits as the desktop counts them.
  static constexpr std::uint32_t kAlt = 0x1, kControl = 0x2, kShift = 0x4, kSuper = 0x8;
  std::uint32_t modifiers = 0;
  std::uint32_t vk = 0;  // Windows virtual-key code of the main key
  std::string text;      // as given, trimmed
  bool same_keys(const Accelerator& o) const { return modifiers == o.modifiers && vk == o.vk; }
};

// Fails with a sentence naming the text and what is wrong with it.
Result<Accelerator> parse_accelerator(std::string_view text);

// Where combinations are really registered (the desktop).
class HotkeyBackend {
 public:
  using Callback = std::function<void(bool pressed)>;
  virtual ~HotkeyBackend() = default;
  // May be called on any thread; the callback must not block.
  virtual Status register_hotkey(int id, const Accelerator& accelerator, Callback callback) = 0;
  virtual Status unregister_hotkey(int id) = 0;
};

class GlobalShortcuts {
 public:
  using Handler = std::function<void(const Accelerator&, bool pressed)>;

  // `app` must outlive the facility.
  GlobalShortcuts(App& app, std::shared_ptr<HotkeyBackend> backend);
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  Result<Accelerator> parse(std::string_view text) const { return parse_accelerator(text); }
  Status register_shortcut(const Accelerator& accelerator, Handler handler);
  Status unregister(const Accelerator& accelerator);
  // Every registration of this facility; the first failure is answered,
  // the rest are still removed.
  Status unregister_all();
  // What is registered now, oldest first.
  std::vector<Accelerator> registered() const;

  struct State;

 private:
  Status on_ui_thread(const std::function<Status()>& fn);
  App& app_;
  std::shared_ptr<State> state_;
};

}  // namespace vokra::shell
