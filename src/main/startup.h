// Start-up of the process, the setup hook and the second-start callback.
//
// Order: logging, web view environment, single-instance guard, database,
// storage housekeeping, shortcut settings, local-model steps, framework
// assembly, application context (on an 8 MiB thread), event loop. The guard
// comes before the database so a second start never opens, recovers or
// imports into the database the running instance is using.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/desktop.h"
#include "shell/app.h"
#include "window/main_window.h"

namespace vokra::storage {
class Storage;
}

namespace vokra::startup {

struct Options {
  bool minimized = false;   // --minimized
  bool open_about = false;  // --open-about
  std::string platform;     // --platform=sim: the simulated desktop
  std::uint16_t port = 0;   // --port=N: bridge port, 0 = any free port
  // --sim-provider-host=<name>=<url>, repeated: a provider host replaced by
  // a peer on 127.0.0.1; honoured only on the simulated desktop.
  std::vector<std::pair<std::string, std::string>> sim_provider_hosts;
  // --sim-live-finish-wait=<ms>: how long a live finish waits for a silent
  // service; honoured only on the simulated desktop. 0: the usual limits.
  std::uint32_t sim_live_finish_wait_ms = 0;
  // --print-window-lines: "window <label> <address>" on standard output even
  // when the program opens its windows itself, for tests that drive pages.
  bool print_window_lines = false;
  std::vector<std::string> args;  // as given, without the program name
  std::vector<std::string> unknown;  // arguments the program does not take
};

// Whole arguments only, in any position; unknown ones are ignored. A
// malformed --port is refused.
Result<Options> parse_command_line(const std::vector<std::string>& args);

// The three key settings in the order push-to-talk, hands-free, AI toggle.
struct ShortcutSettings {
  std::string ptt;
  std::string hands_free;
  std::string toggle_ai;
};
ShortcutSettings load_shortcut_settings(storage::Storage& storage);

// Retention clean-up of recordings and log files and the one-time import.
void run_storage_housekeeping(storage::Storage& storage);

// The built-in application configuration the setup hook checks.
struct WindowConfig {
  std::string label;
  std::string page;
  std::optional<std::string> additional_browser_args;  // must stay unset
  shell::Size size{};
  std::string title;
  shell::Size min_size{};
};
struct AppContext {
  std::string identifier;
  std::vector<WindowConfig> windows;
};
AppContext generate_app_context();

// The entry labelled `main`, as the main window is built from it.
std::optional<window::MainWindowConfig> main_window_config(const AppContext& context);

// Refuses windows that set browser arguments of their own: every web view
// shares one data folder and one environment.
Status check_webview_invariant(const AppContext& context);

// What the setup hook reaches besides the application: the desktop (its
// clock times the watchdogs), the user's interface language and an observer
// told the name of each step as it runs.
struct SetupEnv {
  std::shared_ptr<platform::Desktop> desktop;  // none: the process-wide desktop
  std::string ui_language;                     // empty: the system's
  std::function<void(std::string_view step)> on_step;
};

// The setup hook: runs once on the UI thread when the loop is ready.
Status setup_app(shell::App& app, const Options& options, const AppContext& context, ShortcutSettings shortcuts,
                 const SetupEnv& env = {});

// Close requests: closing `main` only hides it, so the dictation client in
// its page keeps running. Answers whether the close was prevented.
bool on_main_window_event(shell::App& app, const std::string& label);

// A later start of the program, forwarded by the single-instance guard.
void on_second_instance(shell::App& app, const std::vector<std::string>& args);

// A step whose subsystem is not in this build says so once in the log, so a
// reader can tell a skipped step from a failed one.
void not_available(std::string_view step);

// Runs the program; returns the process exit code.
int run(const std::vector<std::string>& args);

}  // namespace vokra::startup
