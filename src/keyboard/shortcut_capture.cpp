/*
 * Takes the program's global shortcuts out of service while a new one is recorded or tried, then
 * puts them back. Both uses empty the facility with unregister_all and refill it through
 * register_global_shortcuts, so each begin needs a matching end, whereas the test restores the set
 * itself before it returns.
 */
#include "keyboard/shortcut_capture.h"

#include "common/log.h"
#include "keyboard/hook_manager.h"
#include "keyboard/status.h"

namespace vokra::keyboard {

void begin_shortcut_capture(platform::Input& input, shell::GlobalShortcuts& facility) {
  auto& st = keyboard_status();
  st.capture_active.store(true);
  st.captured_mouse_button.store(0);
  // The hook thread installs its mouse hook if it has none; with no hook
  // thread, keys still reach the capture page but buttons are not captured.
  if (std::uint32_t id = st.hook_thread_id.load(); id != 0)
    (void)input.PostThreadMessageW(id, WM_PTT_BEGIN_CAPTURE, 0, 0);
  (void)facility.unregister_all();
}

void end_shortcut_capture(shell::App& app, shell::GlobalShortcuts& facility, const SettingReader& read) {
  keyboard_status().capture_active.store(false);
  register_global_shortcuts(app, facility, read);
}

bool test_shortcut(shell::App& app, shell::GlobalShortcuts& facility, const SettingReader& read,
                   const std::string& accelerator) {
  if (accelerator.find('+') == std::string::npos) return true;
  (void)facility.unregister_all();
  bool usable = false;
  auto parsed = facility.parse(accelerator);
  // The handler is empty because the registration is only a probe. A parse error becomes a failed
  // Status, so both kinds of failure reach the same log branch below.
  Status st = parsed ? facility.register_shortcut(*parsed, [](const shell::Accelerator&, bool) {})
                     : Status(err(parsed.error()));
  if (st) {
    usable = true;
    (void)facility.unregister(*parsed);
  } else {
    log::info("vokra::commands::shortcuts", "[shortcut] Failed to register '{}'; another app may already use it: {}",
              accelerator, st.error());
  }
  register_global_shortcuts(app, facility, read);
  return usable;
}

}  // namespace vokra::keyboard
