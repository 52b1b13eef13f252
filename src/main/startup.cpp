#include "main/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <optional>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "common/secrets.h"
#include "common/threads.h"
#include "local/commands.h"
#include "main/command_table.h"
#include "main/managed_state.h"
#include "main/webview_env.h"
#include "platform/sim/sim_shell.h"
#include "platform/x11/x11_desktop.h"
#include "streaming/live_env.h"
#include "shell/message_box.h"
#include "shell/shell.h"
#include "shell/webview/accessibility_env.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "system/audio_mute.h"
#include "system/update_install.h"
#include "window/app_lifeline.h"
#include "window/main_window.h"
#include "window/window_state.h"

namespace vokra::startup {

namespace {

constexpr std::string_view kTarget = "vokra";
constexpr std::size_t kContextBuilderStack = 8 * 1024 * 1024;

// Ctrl+C and SIGTERM end the event loop like a quit: the handler only writes
// to a pipe, a watcher thread asks the shell to exit.
int g_signal_pipe[2] = {-1, -1};
std::mutex g_exit_mu;
shell::Shell* g_running_shell = nullptr;

extern "C" void on_stop_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
}

void install_stop_signals(shell::Shell& shell) {
  {
    std::lock_guard lock(g_exit_mu);
    g_running_shell = &shell;
  }
  if (g_signal_pipe[0] >= 0) return;
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  spawn_named_detached("stop-signal", [] {
    char byte = 0;
    while (::read(g_signal_pipe[0], &byte, 1) != 1) {
    }
    std::lock_guard lock(g_exit_mu);
    // A stop signal is how a session or the machine ends the program.
    update::note_session_ending();
    if (g_running_shell != nullptr) g_running_shell->exit(0);
  });
}

void forget_shell() {
  std::lock_guard lock(g_exit_mu);
  g_running_shell = nullptr;
}

// A program built in <checkout>/<build>/src/main is started at login the way
// the checkout's run script starts it: with the companion server built
// beside it. Installed elsewhere, the program alone is started.
std::optional<std::vector<std::string>> run_script_launcher() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.parent_path().filename() != "main" || exe.parent_path().parent_path().filename() != "src") return std::nullopt;
  const std::filesystem::path build = exe.parent_path().parent_path().parent_path();
  const std::filesystem::path script = build.parent_path() / "scripts" / "run";
  if (::access(script.c_str(), X_OK) != 0 || ::access("/usr/bin/env", X_OK) != 0) return std::nullopt;
  return std::vector<std::string>{"/usr/bin/env", "BUILD=" + build.string(), script.string()};
}

// The context builder runs on its own thread with a large stack; start-up
// waits for it. A failure inside it ends the process.
AppContext build_app_context_on_thread() {
  auto promise = std::make_shared<std::promise<AppContext>>();
  auto future = promise->get_future();
  spawn_named_detached(
      "app-context",
      [promise] {
        try {
          promise->set_value(generate_app_context());
        } catch (...) {
          log_current_exception_as_panic();
          promise->set_exception(std::current_exception());
        }
      },
      kContextBuilderStack);
  return future.get();
}

}  // namespace

int run(const std::vector<std::string>& args) {
  set_current_thread_name("main");
  // Recordings, logs, exports and the database hold the user's speech and
  // keys: every folder and file we create is for the owner alone, whichever
  // step happens to create it first.
  ::umask(0077);
  // 1. Logging and the panic hook.
  log::init_logging();
  // 2. Web view host environment, before any thread or web view exists.
  webview::configure_webview_environment();
  shell::keep_toolkit_accessibility_bridge_off();
  shell::keep_session_bus_from_autolaunching();

  auto parsed = parse_command_line(args);
  if (!parsed) {
    std::cerr << parsed.error() << "\n";
    return 2;
  }
  const Options options = std::move(parsed).value();
  // Ignored, as a desktop launcher may pass more than we take; said once so
  // a mistyped flag is not a silent no-op.
  for (const auto& a : options.unknown) log::warn(kTarget, "Ignoring unknown command-line argument: {}", a);
  if (!options.platform.empty()) log::info(kTarget, "Desktop platform: {}", options.platform);

  // Single instance before the database: a second start hands its arguments
  // to the running instance and leaves the database alone.
  shell::SingleInstance::Role role = shell::SingleInstance::Role::Primary;
  auto guard = shell::SingleInstance::acquire(args, &role);
  if (role == shell::SingleInstance::Role::Secondary) {
    // Another process holds the lock, even when it does not answer (hung or
    // stopped): a second full instance on the same data must never start.
    if (guard) log::info(kTarget, "Another instance is running; passed the command line to it");
    else log::warn(kTarget, "Another instance is running but could not be reached: {}", guard.error());
    return 0;
  }
  if (role == shell::SingleInstance::Role::Refused) {
    const std::string text = fmt::format(
        "Vokra cannot start: {}. Without it Vokra cannot tell whether it is already running on the same data, and "
        "no running Vokra answered.",
        std::string_view(guard.error()).starts_with("single instance: ") ? guard.error().substr(17) : guard.error());
    std::cerr << text << "\n";
    shell::show_message_box("Vokra", text, shell::BoxKind::Error);
    return 1;
  }
  if (!guard) log::warn(kTarget, "Single-instance guard unavailable: {}", guard.error());

  // 3-4. Database.
  std::shared_ptr<storage::Storage> storage =
      storage::open_storage_with_recovery(paths::database_path(), [](const std::string& title, const std::string& text) {
        shell::show_message_box(title, text, shell::BoxKind::Warning);
      });

  // 5-7. Legacy import and retention.
  run_storage_housekeeping(*storage);
  // From here on no log line or report carries a stored credential.
  if (auto settings = storage::all_settings(*storage, {})) {
    secrets::remember_in("", *settings);
  } else {
    log::warn(kTarget, "Stored keys cannot be read to mask them: {}", settings.error());
  }

  // 8. Shortcut settings, handed to the setup hook.
  ShortcutSettings shortcuts = load_shortcut_settings(*storage);

  // 9-12. Local models.
  {
    struct Settings final : local::StartupSettings {
      storage::Storage& store;
      explicit Settings(storage::Storage& s) : store(s) {}
      Json get(std::string_view key) const override { return storage::storage_get(store, key); }
    } settings(*storage);
    local::apply_models_dir_at_startup(settings);
    const Json mode = storage::storage_get(*storage, "workMode");
    local::start_local_model_steps(settings, mode.is_string() && mode.get<std::string>() == "local");
  }

  // 13. Framework assembly.
  shell::ShellOptions shell_options;
  shell_options.port = options.port;
  shell_options.start_minimized = options.minimized;
  shell_options.autostart_args = {"--minimized"};
  if (auto launcher = run_script_launcher()) {
    shell_options.autostart_executable = launcher->front();
    shell_options.autostart_args.insert(shell_options.autostart_args.begin(), launcher->begin() + 1, launcher->end());
  }
  shell_options.chromium = shell::chromium_from_environment(paths::webview_data_dir());
  // The addresses carry the pages' token: printed only where a browser of
  // the user's must open them, not into a desktop session's terminal or log.
  shell_options.print_window_lines = !shell_options.chromium || options.print_window_lines;
  const bool x11_platform = options.platform == "x11" || (options.platform.empty() && std::getenv("DISPLAY") != nullptr &&
                                                          *std::getenv("DISPLAY") != '\0');
  if (x11_platform && options.platform.empty()) log::info(kTarget, "Desktop platform: x11 (DISPLAY={})", std::getenv("DISPLAY"));
  if (x11_platform) shell_options.small_windows = shell::webkit_from_environment();
  auto shell = std::make_unique<shell::Shell>(shell_options);
  shell->state().manage<storage::Storage>(storage);
  shell->state().manage<WindowState>(std::make_shared<WindowState>());
  if (options.platform == "sim") {
    platform::sim::attach_sim_desktop(*shell);
  } else if (x11_platform) {
    std::string why;
    if (auto x11 = platform::x11::make_x11_desktop("", &why)) platform::install_desktop(std::move(x11));
    else log::warn(kTarget, "The X11 desktop is not available: {}; keys and windows of the desktop are not seen", why);
  } else if (!options.platform.empty()) {
    log::warn(kTarget, "Unknown desktop platform {}; keys and windows of the desktop are not seen", options.platform);
  }
  if (!options.sim_provider_hosts.empty() || options.sim_live_finish_wait_ms > 0) {
    if (options.platform != "sim") {
      log::warn(kTarget, "Ignoring --sim-provider-host and --sim-live-finish-wait: only the simulated desktop takes them");
    } else {
      streaming::LiveEnv env = *streaming::live_env();
      for (const auto& [name, url] : options.sim_provider_hosts) {
        if (auto st = streaming::set_test_endpoint(env.asr.endpoints, name, url); !st) {
          log::warn(kTarget, "Ignoring --sim-provider-host={}={}: {}", name, url, st.error());
        }
      }
      if (options.sim_live_finish_wait_ms > 0) {
        const std::chrono::milliseconds wait{options.sim_live_finish_wait_ms};
        env.timings.finish_wait = env.timings.finish_wait_short = env.timings.direct_finish = wait;
      }
      streaming::set_live_env(std::move(env));
    }
  }
  shell->state().manage<KeyboardHookManager>(std::make_shared<KeyboardHookManager>());
  shell->state().manage<ContextDetector>(std::make_shared<ContextDetector>());
  shell->state().manage<UpdateNotificationState>(std::make_shared<UpdateNotificationState>());
  shell->state().manage<window::AppLifelineCutter>(std::make_shared<window::AppLifelineCutter>());
  if (guard) {
    shell::Shell* app = shell.get();
    (*guard)->on_second_start([app](const shell::SecondStart& second) {
      auto second_args = second.args;
      app->post_ui([app, second_args] { on_second_instance(*app, second_args); });
    });
  }
  // The guard outlives the shell; on every way out, later starts must stop
  // reaching the shell before it goes.
  struct ReleaseSecondStarts {
    shell::SingleInstance* guard;
    ~ReleaseSecondStarts() {
      if (guard != nullptr) guard->on_second_start(nullptr);
    }
  } release_second_starts{guard ? guard->get() : nullptr};

  // 14. Application context on its own thread.
  AppContext context;
  try {
    context = build_app_context_on_thread();
  } catch (...) {
    std::cerr << "the generated application context panicked during creation\n";
    return 101;
  }

  shell->set_setup_hook([options, context, shortcuts](shell::App& app) {
    return setup_app(app, options, context, shortcuts);
  });
  shell->set_close_request_handler(
      [](shell::App& app, const std::string& label) { return on_main_window_event(app, label); });
  shell->set_placement_handler(window::on_main_window_placed);
  shell->set_command_handler(
      [](shell::App& app, shell::CommandCall& call) { return commands::dispatch_command(app, call); });

  // 15. Build: binds the bridge and creates the main window.
  std::optional<shell::WindowSpec> main_window;
  if (auto config = main_window_config(context)) {
    main_window = window::main_window_spec(*config, !options.minimized,
                                           window::load_main_window_placement(window::window_state_path()));
  }
  if (auto st = shell->start(std::move(main_window)); !st) panic("error while building the application: " + st.error());

  // 16. Event loop.
  install_stop_signals(*shell);
  int code = shell->run();
  // The event loop has ended: give the sound back if a recording was cut
  // short, then install a verified pending update once.
  audio::restore_output_on_exit();
  update::install_pending_update_on_exit(*storage);
  forget_shell();
  return code;
}

}  // namespace vokra::startup
