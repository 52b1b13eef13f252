// The setup hook and the second-start callback. Steps that belong to
// subsystems not in this build say so once in the log and are skipped, so a
// reader of the log can tell a skipped step from a failed one.
#include <fmt/format.h>

#include "common/log.h"
#include "keyboard/global_shortcut_set.h"
#include "keyboard/input_watchdog.h"
#include "main/managed_state.h"
#include "main/overlay_prewarm.h"
#include "main/startup.h"
#include "storage/database.h"

namespace vokra::startup {

namespace {

constexpr std::string_view kTarget = "vokra";

bool has_arg(const std::vector<std::string>& args, std::string_view wanted) {
  for (const auto& a : args) {
    if (a == wanted) return true;
  }
  return false;
}

void set_main_memory_target(shell::App& app, bool low) {
  const char* level = low ? "low" : "normal";
  auto st = app.windows().set_memory_target("main", level);
  if (st) {
    log::info(kTarget, "[memory] main window memory target {}", level);
  } else {
    log::warn(kTarget, "[memory] SetMemoryUsageTargetLevel failed: {}", st.error());
  }
}

// Each failure is ignored: the window stays as it was.
void show_main_window(shell::App& app) {
  set_main_memory_target(app, false);
  (void)app.windows().show("main");
  (void)app.windows().set_focus("main");
}

bool is_true_string(const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == "true"; }

void register_start_with_system(shell::App& app) {
  auto* storage = app.state().try_get<storage::Storage>();
  if (storage == nullptr) return;
  auto& fac = app.facilities();
  Json initialized = storage::storage_get(*storage, "autoLaunchInitialized");
  if (initialized.is_null() || (initialized.is_string() && initialized.get_ref<const std::string&>().empty())) {
    (void)fac.autostart_enable();
    (void)storage::storage_set(*storage, "autoLaunchInitialized", Json("true"));
    (void)storage::storage_set(*storage, "autoLaunchArgsMigrated", Json("true"));
    log::info(kTarget, "Auto-launch enabled on first run");
    return;
  }
  if (is_true_string(storage::storage_get(*storage, "autoLaunchArgsMigrated"))) return;
  auto enabled = fac.autostart_enabled();
  if (enabled && *enabled) {
    // Rewrites the entry with the facility's current arguments (--minimized).
    (void)fac.autostart_disable();
    (void)fac.autostart_enable();
    log::info(kTarget, "Auto-launch re-registered with --minimized arg");
  }
  (void)storage::storage_set(*storage, "autoLaunchArgsMigrated", Json("true"));
}

}  // namespace

Status check_webview_invariant(const AppContext& context) {
  std::string offenders;
  for (const auto& w : context.windows) {
    if (!w.additional_browser_args) continue;
    if (!offenders.empty()) offenders += ", ";
    offenders += fmt::format("{}(argsLen={})", w.label, w.additional_browser_args->size());
  }
  if (offenders.empty()) return ok_status();
  std::string message = "per-window additionalBrowserArgs is forbidden for shared WebView2 data: " + offenders;
  log::error(kTarget, "WebView2 configuration invariant failed: {}", message);
  return err(message);
}

Status setup_app(shell::App& app, const Options& options, const AppContext& context, ShortcutSettings shortcuts) {
  if (auto st = check_webview_invariant(context); !st) return st;

  // Keyboard hook and its input watchdog.
  if (auto* hook = app.state().try_get<KeyboardHookManager>()) hook->start(app, shortcuts.ptt, shortcuts.hands_free, shortcuts.toggle_ai);
  keyboard::start_input_watchdog();

  if (app.windows().get("main")) {
    if (options.minimized) {
      log::info(kTarget, "Launched with --minimized, staying hidden in tray");
      set_main_memory_target(app, true);
    } else {
      show_main_window(app);
      if (log::enabled(log::Level::Info, kTarget)) {
        auto info = app.windows().get("main");
        log::info(kTarget, "Main window shown (minimized={} visible={})", info ? (info->minimized ? "Some(true)" : "Some(false)") : "None",
                  info ? (info->visible ? "Some(true)" : "Some(false)") : "None");
      }
    }
    if (options.open_about) app.emit_all("open-about", nullptr);
  }

  not_available("Main window watchdog");
  not_available("Tray");

  if (auto* detector = app.state().try_get<ContextDetector>(); detector != nullptr) {
    if (!detector->foreground_watcher_started.exchange(true)) not_available("Foreground watcher");
  }
  if (auto* storage = app.state().try_get<storage::Storage>()) {
    keyboard::register_global_shortcuts(app, keyboard::global_shortcuts(app),
                                        [storage](std::string_view k) { return storage::storage_get(*storage, k); });
  } else {
    not_available("Global shortcuts");
  }
  start_overlay_prewarm(app);

  register_start_with_system(app);
  return ok_status();
}

bool on_main_window_event(shell::App& app, const std::string& label) {
  if (label != "main") return false;
  (void)app.windows().hide("main");
  set_main_memory_target(app, true);
  return true;
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args) {
  if (!app.windows().get("main")) return;
  show_main_window(app);
  if (has_arg(args, "--open-about")) app.emit_all("open-about", nullptr);
}

}  // namespace vokra::startup
