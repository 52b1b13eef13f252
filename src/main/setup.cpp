// The setup hook and the second-start callback. The steps run in a fixed
// order: the main window's handlers exist before anything can show its page,
// and the watchdog starts only once the window had its chance to come up.
#include <fmt/format.h>

#include <functional>
#include <thread>

#include "common/locale.h"
#include "common/log.h"
#include "common/threads.h"
#include "keyboard/global_shortcut_set.h"
#include "keyboard/dispatcher.h"
#include "keyboard/input_watchdog.h"
#include "main/managed_state.h"
#include "overlay/overlay_window.h"
#include "overlay/placement.h"
#include "overlay/presentation.h"
#include "shell/shell.h"
#include "main/command_table.h"
#include "main/startup.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "window/app_lifeline.h"
#include "window/foreground_watcher.h"
#include "window/main_watchdog.h"
#include "window/main_window.h"
#include "window/tray_menu.h"

namespace vokra::startup {

namespace {

constexpr std::string_view kTarget = "vokra";

bool has_arg(const std::vector<std::string>& args, std::string_view wanted) {
  for (const auto& a : args) {
    if (a == wanted) return true;
  }
  return false;
}

bool is_true_string(const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == "true"; }

// "Some(true)", "Some(false)", or "None" when the window did not answer.
std::string answer_text(const Result<bool>& r) {
  if (!r) return "None";
  return *r ? "Some(true)" : "Some(false)";
}

void register_start_with_system(shell::App& app) {
  auto* storage = app.state().try_get<storage::Storage>();
  if (storage == nullptr) return;
  auto& fac = app.facilities();
  Json initialized = storage::storage_get(*storage, "autoLaunchInitialized");
  if (initialized.is_null() || (initialized.is_string() && initialized.get_ref<const std::string&>().empty())) {
    // The settings are written even when this fails, so a folder that cannot
    // take the entry is not retried at every start; the log says why.
    if (auto st = fac.autostart_enable(); !st) log::warn(kTarget, "Auto-launch could not be enabled: {}", st.error());
    (void)storage::set_setting_later(*storage, "autoLaunchInitialized", Json("true"));
    (void)storage::set_setting_later(*storage, "autoLaunchArgsMigrated", Json("true"));
    log::info(kTarget, "Auto-launch enabled on first run");
    return;
  }
  if (is_true_string(storage::storage_get(*storage, "autoLaunchArgsMigrated"))) return;
  auto enabled = fac.autostart_enabled();
  if (enabled && *enabled) {
    // Rewrites the entry with the facility's current arguments (--minimized).
    (void)fac.autostart_disable();
    if (auto st = fac.autostart_enable(); !st) log::warn(kTarget, "Auto-launch could not be enabled: {}", st.error());
    log::info(kTarget, "Auto-launch re-registered with --minimized arg");
  }
  (void)storage::set_setting_later(*storage, "autoLaunchArgsMigrated", Json("true"));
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

namespace {

// The overlay's failure card, for a press made while the main page is away:
// the card needs no page but its own.
void tell_press_went_nowhere(shell::App& app, storage::Storage* storage) {
  auto* ws = app.state().try_get<WindowState>();
  if (ws == nullptr) return;
  const bool chinese = storage::interface_language(storage) == "zh-CN";
  // Every line of the card is chosen here, in one language: the overlay
  // page's own hint would come in the language it guessed on its own.
  const bool gone = shell::main_browser_gone();
  const char* detail = gone ? (chinese ? "Vokra 的主界面已关闭，不会自行重新打开。请从托盘图标打开 Vokra，或重新启动 Vokra。"
                                       : "Vokra's main window has closed and will not open again by itself. Open Vokra "
                                         "from the tray icon, or start Vokra again.")
                            : (chinese ? "Vokra 的主界面正在重新打开，稍等几秒再试。"
                                       : "Vokra's main window is opening again. Try again in a few seconds.");
  Json card{{"state", "failure"},
            {"failureRecovery", "unknown"},
            {"failureTitle", chinese ? "这次没有录音" : "Nothing was recorded"},
            {"failureDetail", detail}};
  log::write_log_line(gone ? "[ptt] press while the main page is away; showing the failure card (the main window will "
                             "not open again by itself)"
                           : "[ptt] press while the main page is away; showing the failure card");
  app.post_ordered(commands::state_key_name(commands::StateKey::WindowState),
                   [&app, ws, card] { overlay::present_overlay_window(*ws, app, card); });
}

// A start that stays hidden leaves the window where only the tray icon
// reaches it; once the panel has answered (or has had long enough to), a
// desktop with no panel to show the icon gets the window minimised in its
// task list instead, so the program can be found.
void keep_findable_without_tray(shell::App& app, std::shared_ptr<window::AppLifeline> lifeline) {
  auto* tray = app.tray();
  if (tray == nullptr) return;
  auto use = [lifeline](const std::function<void()>& f) {
    if (!lifeline) {
      f();
      return true;
    }
    return lifeline->use(f);
  };
  std::thread([&app, tray, use] {
    run_guarded([&] {
      constexpr auto kPanelAnswer = std::chrono::seconds(5);
      const auto deadline = std::chrono::steady_clock::now() + kPanelAnswer;
      bool known = false;
      while (!known && std::chrono::steady_clock::now() < deadline) {
        if (!use([&] { known = tray->shown_known(); })) return;
        if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      use([&app, tray] {
        app.post_ui([&app, tray] {
          if (tray->shown()) return;
          log::line("[main-window] no tray icon is shown; the window started minimised waits in the task list");
          window::show_main_window_minimized(app);
        });
      });
    });
  }).detach();
}

}  // namespace

Status setup_app(shell::App& app, const Options& options, const AppContext& context, ShortcutSettings shortcuts,
                 const SetupEnv& env) {
  if (auto st = check_webview_invariant(context); !st) return st;
  auto step = [&env](std::string_view name) {
    if (env.on_step) env.on_step(name);
  };
  std::shared_ptr<platform::Desktop> desktop = env.desktop ? env.desktop : platform::desktop();
  platform::Clock* clock = &desktop->clock();
  auto* storage = app.state().try_get<storage::Storage>();
  // Holding the desktop keeps its clock alive for the handlers and the watchdog.
  const window::WebViewContext webview{storage, [desktop, clock] { return clock->unix_ms(); }};

  step("keyboard-hook");
  keyboard::set_unheard_press_handler([storage](shell::App& app) { tell_press_went_nowhere(app, storage); });
  app.facilities().set_language_source([storage] { return storage::interface_language(storage); });
  if (auto* hook = app.state().try_get<KeyboardHookManager>()) {
    hook->start(app, shortcuts.ptt, shortcuts.hands_free, shortcuts.toggle_ai);
  }
  step("input-watchdog");
  keyboard::start_input_watchdog();

  if (app.windows().get(window::kMainLabel)) {
    step("main-window");
    window::attach_main_webview_handlers(app, webview);
    if (options.minimized) {
      log::info(kTarget, "Launched with --minimized, staying hidden in tray");
      window::set_main_webview_memory_target(app, true);
    } else {
      window::show_main_window(app);
      if (log::enabled(log::Level::Info, kTarget)) {
        auto info = app.windows().get(window::kMainLabel);
        Result<bool> minimized = info ? Result<bool>(info->minimized) : Result<bool>(err("gone"));
        log::info(kTarget, "Main window shown (minimized={} visible={})", answer_text(minimized),
                  answer_text(app.windows().query_visible(window::kMainLabel)));
      }
    }
    if (options.open_about) {
      step("open-about");
      app.emit_all("open-about", nullptr);
    }
  }

  step("main-watchdog");
  std::string language = env.ui_language.empty() ? locale::system_ui_language() : env.ui_language;
  auto config = main_window_config(context);
  const bool minimized = options.minimized;
  // The watchdog and the foreground watcher run on detached threads; they
  // use the application only while its lifeline holds.
  auto* cutter = app.state().try_get<window::AppLifelineCutter>();
  std::shared_ptr<window::AppLifeline> lifeline = cutter ? cutter->line : nullptr;
  window::start_main_webview_watchdog(window::MainWatchdog{
      app, *clock, [&app, config, minimized, webview] { window::recreate_main_window(app, config, minimized, webview); },
      language, window::MainWatchdogTimings{}, lifeline, desktop});
  app.on_main_browser_given_up([language] { window::ask_user_to_restart(language); });

  step("tray");
  if (auto st = window::build_tray_icon(app, window::show_main_window); !st) return st;
  if (options.minimized && app.windows().get(window::kMainLabel)) keep_findable_without_tray(app, lifeline);

  if (auto* detector = app.state().try_get<ContextDetector>(); detector != nullptr) {
    if (!detector->foreground_watcher_started.exchange(true)) {
      step("foreground-watcher");
      auto* overlay_state = app.state().try_get<WindowState>();
      window::start_foreground_watcher(window::ForegroundWatcher{
          desktop, overlay_state ? &overlay_state->active_show_id : nullptr,
          // Raising the overlay to the top of the topmost band puts it back
          // above a window that just took the foreground.
          [&app] { overlay::raise_overlay_topmost(app); }, std::chrono::milliseconds{50}, lifeline});
    }
  }

  step("global-shortcuts");
  if (storage != nullptr) {
    keyboard::register_global_shortcuts(app, keyboard::global_shortcuts(app),
                                        [storage](std::string_view k) { return storage::storage_get(*storage, k); });
  }
  step("overlay-prewarm");
  if (auto* overlay_state = app.state().try_get<WindowState>()) overlay::start_overlay_prewarm(*overlay_state, app);

  step("autostart");
  register_start_with_system(app);
  return ok_status();
}

bool on_main_window_event(shell::App& app, const std::string& label) {
  if (label == update::kNotificationLabel) {
    auto* state = app.state().try_get<UpdateNotificationState>();
    return state == nullptr || update::on_notification_close(app, *state);
  }
  return window::on_main_window_event(app, label);
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args) {
  if (!app.windows().get(window::kMainLabel)) return;
  window::show_main_window(app);
  if (has_arg(args, "--open-about")) app.emit_all("open-about", nullptr);
}

}  // namespace vokra::startup
