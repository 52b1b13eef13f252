// The shell: wires the bridge server, the UI loop, the command thread, the
// async runtime and the blocking pool to the window records and facilities,
// and routes page calls.
//
// Threads and what they own:
//   UI thread (the caller of run()): window operations, dialogs, setup hook.
//   "shell-commands": every page command, one at a time, in arrival order.
//   "shell-bridge": all socket work (bridge_server.cpp).
//   "async-N": post_async, and post_ordered one task of a lane at a time.
//   "blocking-N": post_blocking; started on demand, ended when idle.
//   "network-N", "live-N", "transcribe-N", "polish-N": post_pool of those
//   kinds, alike.
// The UI thread never waits for another thread; others may wait for it (on_ui).
#include "shell/shell.h"
#include "shell/message_box.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <vector>
#include <mutex>

#include "common/log.h"
#include "common/process_end.h"
#include "common/threads.h"
#include "shell/bridge/bridge_protocol.h"
#include "shell/bridge/bridge_server.h"
#include "shell/facilities.h"
#include "shell/bridge/framework_ops.h"
#include "shell/task_threads.h"
#include "shell/tray/tray.h"
#include "shell/tray/tray_sni.h"
#include "shell/ui_loop.h"
#include "shell/bridge/window_commands.h"
#include "shell/window_registry.h"

namespace vokra::shell {

namespace {
std::atomic<bool> g_main_browser_gone{false};
}  // namespace

bool main_browser_gone() { return g_main_browser_gone.load(); }

struct Shell::Impl {
  Shell& self;
  ShellOptions opts;

  std::mutex handlers_mu;
  CommandHandler command_handler;
  SetupHook setup_hook;
  SimHandler sim_handler;
  CloseRequestHandler close_handler;
  PlacementHandler placement_handler;

  WindowRegistry windows;
  HeadlessFacilities facilities;
  Tray tray;

  UiLoop ui;
  TaskThread commands;
  WorkerPool async_pool;
  ElasticPool blocking_pool;
  ElasticPool network_pool;
  ElasticPool live_pool;
  ElasticPool transcription_pool;
  ElasticPool polish_pool;

  ElasticPool& pool(Pool kind) {
    switch (kind) {
      case Pool::Network: return network_pool;
      case Pool::Live: return live_pool;
      case Pool::Transcription: return transcription_pool;
      case Pool::Polish: return polish_pool;
      case Pool::Disk: break;
    }
    return blocking_pool;
  }

  BridgeServer bridge;
  std::mutex print_mu;
  bool started = false;

  std::mutex host_mu;
  std::unique_ptr<ChromiumHost> main_host;  // guarded by host_mu
  std::unique_ptr<WebKitHost> small_host;   // guarded by host_mu
  // The main window's browser started before the window's record was built
  // (see Shell::start), waiting for it; or why it could not start.
  std::unique_ptr<ChromiumHost> launched_host;  // guarded by host_mu
  bool launch_failed = false;                   // guarded by host_mu
  // When the browser of the main window was started again after it ended
  // (UI thread only): a browser that keeps dying is not started for ever.
  std::vector<std::chrono::steady_clock::time_point> browser_restarts;
  std::function<void()> tell_browser_given_up;  // under host_mu
  std::atomic<std::uint64_t> mirrored_focus_requests{0};

  // Declared last, so destroyed first: state objects may still emit events,
  // post to the UI loop or read window records on their way out (the hook
  // manager sends its last key release when it stops).
  StateRegistry state;

  Impl(Shell& s, ShellOptions o)
      : self(s),
        opts(std::move(o)),
        facilities(opts.autostart_args, opts.autostart_executable),
        tray(s, opts.desktop_tray ? TrayBackendFactory(open_status_notifier_tray) : TrayBackendFactory()),
        bridge(windows, opts.max_frame_bytes,
               [this](const std::string& caller, wire::Invoke inv, Responder respond) {
                 route_invoke(caller, std::move(inv), std::move(respond));
               }) {}

  void shutdown();
  void print_window_line(const std::string& label);
  ChromiumHostEvents main_host_events();
  void launch_main_host(const std::string& address);
  void start_main_host();
  void stop_main_host();
  // A browser that ended is replaced (UI thread); `asked` by the user
  // (opening the window) goes beyond the bound on restarts.
  void restart_main_host(bool asked);
  void start_small_host();
  // The host showing `label` when it is a small window and the host is up.
  WebKitHost* small_host_of(const std::string& label);  // host_mu held
  void route_invoke(const std::string& caller, wire::Invoke inv, Responder respond);
  void run_command(CommandCall call);
  void drop_connection_of(const std::string& caller, const Responder& respond);
  void set_monitors_from(const Json& args, const Responder& respond);
  void answer_file_dialog_from(const Json& args, const Responder& respond);
};

void Shell::Impl::route_invoke(const std::string& caller, wire::Invoke inv, Responder respond) {
  const std::string& cmd = inv.cmd;

  if (cmd.starts_with(kFrameworkPrefix) || cmd.starts_with("sim:")) {
    if (!std::holds_alternative<Json>(inv.payload)) {
      respond(Error{fmt::format("Malformed bridge message: '{}' takes JSON arguments", cmd)});
      return;
    }
  }
  if (cmd.starts_with(kFrameworkPrefix)) {
    std::string op = cmd.substr(kFrameworkPrefix.size());
    if (auto refused = check_framework_call(caller, op)) {
      respond(Error{*refused});
      return;
    }
    Json args = std::get<Json>(std::move(inv.payload));
    ui.post([this, op, args = std::move(args), caller, respond] {
      run_framework_op(op, args, caller, windows, facilities, respond);
    });
    return;
  }
  if (cmd.starts_with("sim:")) {
    if (caller != "main") {
      respond(Error{"sim: only the main window may drive the simulated desktop"});
      return;
    }
    std::string name = cmd.substr(4);
    if (name == "drop_bridge") {
      drop_connection_of(caller, respond);
      return;
    }
    if (name == "monitors") {
      set_monitors_from(std::get<Json>(inv.payload), respond);
      return;
    }
    if (name == "answer_file_dialog") {
      answer_file_dialog_from(std::get<Json>(inv.payload), respond);
      return;
    }
    Json args = std::get<Json>(std::move(inv.payload));
    commands.post([this, name = std::move(name), args = std::move(args), respond] {
      SimHandler handler;
      {
        std::lock_guard lock(handlers_mu);
        handler = sim_handler;
      }
      if (!handler) {
        respond(Error{"sim: no simulated desktop is running"});
        return;
      }
      try {
        respond(handler(name, args));
      } catch (const std::exception& e) {
        respond(Error{fmt::format("sim: {} failed: {}", name, e.what())});
      } catch (...) {
        respond(Error{fmt::format("sim: {} failed", name)});
      }
    });
    return;
  }
  if (auto refused = check_program_command(caller, cmd)) {
    respond(Error{*refused});
    return;
  }
  CommandCall call{cmd, std::move(inv.payload), caller, respond};
  commands.post([this, call = std::move(call)]() mutable { run_command(std::move(call)); });
}

// `sim:drop_bridge`: the shell closes the caller's socket as a dropped
// connection would, so tests can watch the page reconnect. Called on the
// connection's strand, so frames the page sent after it go unanswered.
void Shell::Impl::drop_connection_of(const std::string& caller, const Responder& respond) {
  bool simulated;
  {
    std::lock_guard lock(handlers_mu);
    simulated = static_cast<bool>(sim_handler);
  }
  if (!simulated) {
    respond(Error{"sim: no simulated desktop is running"});
    return;
  }
  log::line("[shell] bridge: dropping the connection of window {} on request", caller);
  respond(Json(nullptr));
  bridge.drop(caller, "Dropped by sim:drop_bridge");
}

// `sim:monitors {monitors: [{x, y, width, height, scaleFactor, primary?,
// work: {left, top, right, bottom}}]}`: the shell's own screens, which the
// overlay is placed on.
void Shell::Impl::set_monitors_from(const Json& args, const Responder& respond) {
  auto monitors = monitors_from_json(args.is_object() && args.contains("monitors") ? args["monitors"] : Json());
  if (!monitors) {
    respond(Error{monitors.error()});
    return;
  }
  ui.post([this, list = std::move(monitors).value(), respond] {
    windows.set_monitors(list);
    respond(Json(nullptr));
  });
}

// `sim:answer_file_dialog {answer}`: what the next file dialog answers, as
// if the simulated user had picked it (a path, or null for cancel).
void Shell::Impl::answer_file_dialog_from(const Json& args, const Responder& respond) {
  {
    std::lock_guard lock(handlers_mu);
    if (!sim_handler) {
      respond(Error{"sim: no simulated desktop is running"});
      return;
    }
  }
  facilities.answer_file_dialog(args.is_object() && args.contains("answer") ? args["answer"] : Json(nullptr));
  respond(Json(nullptr));
}

void Shell::Impl::run_command(CommandCall call) {
  CommandHandler handler;
  {
    std::lock_guard lock(handlers_mu);
    handler = command_handler;
  }
  const std::string name = call.name;
  Responder respond = call.respond;
  try {
    bool handled = handler && handler(self, call);
    if (!handled) respond(Error{fmt::format("command {} not found", name)});
  } catch (const std::exception& e) {
    log::line("[shell] command {} threw: {}", name, e.what());
    respond(Error{fmt::format("command {} failed: {}", name, e.what())});
  } catch (...) {
    log::line("[shell] command {} threw", name);
    respond(Error{fmt::format("command {} failed", name)});
  }
}

void Shell::Impl::print_window_line(const std::string& label) {
  if (!opts.print_window_lines) return;
  std::string url = windows.page_url(label);
  std::lock_guard lock(print_mu);
  std::cout << "window " << label << " " << url << std::endl;
}

// The browser's reports go to the handlers attached to the main window.
// Those are asked on the UI thread, which runs nothing before the setup hook
// has attached them.
ChromiumHostEvents Shell::Impl::main_host_events() {
  auto handlers = [this] {
    auto h = windows.handlers_of("main");
    return h ? *h : WebViewHandlers{};
  };
  ChromiumHostEvents events;
  events.process_failed = [this, handlers](int kind) {
    ui.post([this, handlers, kind] {
      if (auto h = handlers(); h.process_failed) h.process_failed(kind);
      if (kind == kBrowserProcessExited) restart_main_host(false);
    });
  };
  // Closing the browser window is a close request like any other.
  events.window_closed = [this] { ui.post([this] { (void)windows.close("main"); }); };
  events.window_observed = [this](const ObservedWindow& seen) {
    if (!windows.observe("main", seen)) return;
    ui.post([this] {
      PlacementHandler handler;
      {
        std::lock_guard lock(handlers_mu);
        handler = placement_handler;
      }
      if (handler) handler(self, "main");
    });
  };
  events.permission = [this, handlers](const PermissionRequest& request) {
    PermissionDecision decision = PermissionDecision::Default;
    ui.on_ui([&] {
      if (auto h = handlers(); h.permission) decision = h.permission(request);
    });
    return decision;
  };
  events.certificate_error = [this, handlers](const CertificateError& error) {
    CertificateDecision decision = CertificateDecision::Reject;
    ui.on_ui([&] {
      if (auto h = handlers(); h.certificate_error) decision = h.certificate_error(error);
    });
    return decision;
  };
  return events;
}

// Before the window's record is built: the browser takes longer to start
// than anything else the program does, so it starts first.
void Shell::Impl::launch_main_host(const std::string& address) {
  auto host = ChromiumHost::launch(*opts.chromium, address, main_host_events());
  std::lock_guard lock(host_mu);
  if (!host) {
    log::line("[chromium] {}; the main window stays headless", host.error());
    launch_failed = true;
    g_main_browser_gone.store(true);
    return;
  }
  launched_host = std::move(*host);
}

// The browser showing `main` follows the record from here on. A browser
// that cannot start leaves the window headless; the program runs on.
void Shell::Impl::start_main_host() {
  auto initial = windows.get("main");
  if (!initial) return;
  std::unique_ptr<ChromiumHost> launched;
  {
    std::lock_guard lock(host_mu);
    launched = std::move(launched_host);
    // The early start already said why there is no browser.
    if (std::exchange(launch_failed, false)) return;
  }
  if (launched && launched->alive()) {
    launched->attach(windows.page_url("main"), *initial);
    std::lock_guard lock(host_mu);
    main_host = std::move(launched);
    g_main_browser_gone.store(false);
    return;
  }
  // One that ended before its window existed is replaced.
  launched.reset();
  auto host = ChromiumHost::open(*opts.chromium, windows.page_url("main"), *initial, main_host_events());
  if (!host) {
    log::line("[chromium] {}; the main window stays headless", host.error());
    g_main_browser_gone.store(true);
    return;
  }
  std::lock_guard lock(host_mu);
  main_host = std::move(*host);
  g_main_browser_gone.store(false);
}

// Waits for the browser to go: a window built again right after must not
// find the profile still held by the old browser, which would take its
// start over and leave the new window without a browser of its own.
void Shell::Impl::stop_main_host() {
  std::unique_ptr<ChromiumHost> host, launched;
  {
    std::lock_guard lock(host_mu);
    host = std::move(main_host);
    launched = std::move(launched_host);
  }
}

// The browser is gone with its window and page: the old one is reaped and
// a new one loads the page, at most kMaxBrowserRestarts times within
// kBrowserRestartWindow unless the user asks for the window.
void Shell::Impl::restart_main_host(bool asked) {
  constexpr std::size_t kMaxBrowserRestarts = 3;
  constexpr auto kBrowserRestartWindow = std::chrono::minutes(5);
  if (!opts.chromium || !windows.get("main")) return;
  {
    std::lock_guard lock(host_mu);
    if (main_host && main_host->alive()) return;
  }
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(browser_restarts, [&](auto t) { return now - t >= kBrowserRestartWindow; });
  if (!asked && browser_restarts.size() >= kMaxBrowserRestarts) {
    log::line("[chromium] the browser ended {} times within {} minutes; the main window waits until it is opened again",
              browser_restarts.size() + 1, std::chrono::duration_cast<std::chrono::minutes>(kBrowserRestartWindow).count());
    // Once per giving up: a late exit notice of the same browser says nothing new.
    const bool already_gone = g_main_browser_gone.exchange(true);
    stop_main_host();
    std::function<void()> tell;
    {
      std::lock_guard lock(host_mu);
      tell = tell_browser_given_up;
    }
    if (tell && !already_gone) tell();
    return;
  }
  browser_restarts.push_back(now);
  log::line("[chromium] the browser of the main window ended; starting it again");
  stop_main_host();
  start_main_host();
}

// Started before any small window exists; one that cannot start leaves them
// headless records, as they are without a display.
void Shell::Impl::start_small_host() {
  WebKitHostEvents events;
  events.page_load = [this](const std::string& label, PageLoad phase, const std::string&) {
    ui.post([this, label, phase] { windows.page_load(label, phase); });
  };
  events.process_failed = [this](const std::string& label, int kind) {
    ui.post([this, label, kind] {
      if (auto h = windows.handlers_of(label); h && h->process_failed) h->process_failed(kind);
    });
  };
  events.monitors = [this](std::vector<Monitor> list) {
    // Known before any window is placed: the first list comes during start.
    if (!ui.is_ui_thread()) {
      std::lock_guard lock(print_mu);
      if (!started) {
        windows.set_monitors(std::move(list));
        return;
      }
    }
    ui.post([this, list = std::move(list)] { windows.set_monitors(list); });
  };
  events.display_lost = [](const std::string& why) {
    note_display_lost();
    log::line("[webkit] {}; the overlay and the update notification go on without windows", why);
  };
  auto host = WebKitHost::open(*opts.small_windows, std::move(events));
  if (!host) {
    log::line("[webkit] WebKitGTK cannot start: {}; the overlay and the update notification go on without windows",
              host.error());
    return;
  }
  log::line("[webkit] the overlay and the update notification are shown with WebKitGTK");
  {
    std::lock_guard lock(host_mu);
    small_host = std::move(*host);
  }
  // File dialogs are GTK's too, modal to the main window when the desktop shows it.
  facilities.set_file_dialog_presenter(
      [this](FileDialogRequest request, std::function<void(Result<std::vector<std::string>>)> done) {
        WebKitHost* host = nullptr;
        {
          std::lock_guard lock(host_mu);
          if (small_host && small_host->alive()) host = small_host.get();
          if (main_host && main_host->alive()) request.parent = main_host->x_window();
          if (host != nullptr) {
            host->choose_files(std::move(request), std::move(done));
            return;
          }
        }
        done(err("file dialogs cannot be shown: the desktop's display has closed"));
      },
      [this] {
        std::lock_guard lock(host_mu);
        if (small_host && small_host->alive()) small_host->raise_file_dialog();
      });
  // GTK is loaded for the small windows: boxes are shown as its dialogs.
  set_message_box_presenter([this](const ShownBox& box) {
    std::lock_guard lock(host_mu);
    if (small_host && small_host->alive()) small_host->show_message(box.title, box.text, box.kind != BoxKind::Info);
  });
}

WebKitHost* Shell::Impl::small_host_of(const std::string& label) {
  if (!is_small_window(label) || !small_host || !small_host->alive()) return nullptr;
  return small_host.get();
}

void Shell::Impl::shutdown() {
  // Release anyone waiting in on_ui before stopping the threads that wait.
  ui.stop();
  // No browser may outlive the program; its thread may have been one of them.
  stop_main_host();
  set_message_box_presenter(nullptr);
  facilities.set_file_dialog_presenter(nullptr, nullptr);
  {
    std::unique_ptr<WebKitHost> host;
    {
      std::lock_guard lock(host_mu);
      host = std::move(small_host);
    }
  }
  tray.shutdown();
  commands.stop();
  async_pool.stop();
  blocking_pool.stop();
  network_pool.stop();
  live_pool.stop();
  transcription_pool.stop();
  polish_pool.stop();
  bridge.stop();
}

// ---------------------------------------------------------------------------
// Shell

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  Impl* impl = impl_.get();
  impl->windows.set_hooks(WindowRegistry::Hooks{
      [impl](const std::string& label) {
        bool started;
        {
          std::lock_guard lock(impl->print_mu);
          started = impl->started;
        }
        if (!started) return;
        impl->print_window_line(label);
        if (label == "main" && impl->opts.chromium) impl->start_main_host();
        std::lock_guard lock(impl->host_mu);
        if (auto* host = impl->small_host_of(label)) {
          if (auto info = impl->windows.get(label)) {
            impl->windows.real_page_loads(label);
            host->open_window(*info, impl->windows.page_url(label), impl->windows.token_of(label));
          }
        }
      },
      [impl](const std::string& label) {
        if (label == "main") impl->stop_main_host();
        {
          std::lock_guard lock(impl->host_mu);
          if (auto* host = impl->small_host_of(label)) host->close_window(label);
        }
        impl->bridge.close_window(label);
      },
      [impl](const std::string& label) {
        CloseRequestHandler handler;
        {
          std::lock_guard lock(impl->handlers_mu);
          handler = impl->close_handler;
        }
        return handler ? handler(impl->self, label) : false;
      },
      [impl](const WindowInfo& now) {
        std::lock_guard lock(impl->host_mu);
        if (auto* host = impl->small_host_of(now.label)) host->mirror(now);
        if (now.label != "main") return;
        const auto asked_before = impl->mirrored_focus_requests.exchange(now.focus_requests);
        if (impl->main_host && impl->main_host->alive()) {
          impl->main_host->mirror(now);
        } else if (impl->opts.chromium && now.visible && !now.minimized && now.focus_requests != asked_before) {
          // Opening the window (a show that asks for the focus) while its
          // browser is gone brings a browser back.
          impl->ui.post([impl] { impl->restart_main_host(true); });
        }
      },
      [impl](const std::string& label) {
        std::lock_guard lock(impl->host_mu);
        if (auto* host = impl->small_host_of(label)) host->reload(label);
        if (label != "main") return;
        if (impl->main_host) impl->main_host->reload();
      },
      [impl](const std::string& label) {
        std::lock_guard lock(impl->host_mu);
        if (auto* host = impl->small_host_of(label)) return host->page_answers(label);
        if (label != "main") return true;
        auto info = impl->windows.get("main");
        // No host (none configured, or it could not start): headless, where
        // any browser that opens the address is the window. One that was
        // configured and will not come back answers only through such a page.
        if (!impl->main_host) return !(impl->opts.chromium && main_browser_gone()) || (info && info->page_loaded);
        // A page that never connected is as lost as a browser that died.
        return impl->main_host->alive() && impl->main_host->page_answers(info && info->page_loaded);
      },
  });
  impl->tray.set_windows_on_screen(impl->opts.desktop_tray && impl->opts.chromium && !impl->opts.chromium->headless);
  impl->commands.start("shell-commands");
  impl->async_pool.start("async", impl->opts.async_threads);
  impl->blocking_pool.start("blocking", impl->opts.blocking_max_threads);
  impl->network_pool.start("network", impl->opts.blocking_max_threads);
  impl->live_pool.start("live", impl->opts.blocking_max_threads);
  impl->transcription_pool.start("transcribe", impl->opts.blocking_max_threads);
  impl->polish_pool.start("polish", impl->opts.blocking_max_threads);
}

Shell::~Shell() { impl_->shutdown(); }

void Shell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(impl_->handlers_mu);
  impl_->command_handler = std::move(handler);
}

void Shell::set_setup_hook(SetupHook hook) {
  std::lock_guard lock(impl_->handlers_mu);
  impl_->setup_hook = std::move(hook);
}

void Shell::set_sim_handler(SimHandler handler) {
  std::lock_guard lock(impl_->handlers_mu);
  impl_->sim_handler = std::move(handler);
}

void Shell::set_close_request_handler(CloseRequestHandler handler) {
  std::lock_guard lock(impl_->handlers_mu);
  impl_->close_handler = std::move(handler);
}

void Shell::set_placement_handler(PlacementHandler handler) {
  std::lock_guard lock(impl_->handlers_mu);
  impl_->placement_handler = std::move(handler);
}

Status Shell::start() {
  WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.width = 1120;
  main.height = 768;
  return start(std::move(main));
}

Status Shell::start(std::optional<WindowSpec> main_window) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.print_mu);
    if (impl.started) return err("shell: already started");
  }
  if (auto s = impl.bridge.listen(impl.opts.port); !s) return s;
  const std::string base_url = fmt::format("http://127.0.0.1:{}", impl.bridge.port());
  impl.windows.set_base_url(base_url);
  // The browser starts while GTK opens the display and the window is placed.
  if (main_window && impl.opts.chromium) impl.launch_main_host(fmt::format("{}/{}", base_url, main_window->page));
  if (impl.opts.small_windows) impl.start_small_host();
  {
    std::lock_guard lock(impl.print_mu);
    impl.started = true;
  }
  for (const auto& label : impl.windows.labels()) impl.print_window_line(label);
  if (!main_window) return ok_status();
  main_window->visible = !impl.opts.start_minimized;
  return impl.windows.build(*main_window);
}

int Shell::run() {
  Impl& impl = *impl_;
  impl.ui.enter();
  SetupHook hook;
  {
    std::lock_guard lock(impl.handlers_mu);
    hook = impl.setup_hook;
  }
  if (hook) {
    if (auto s = hook(*this); !s) {
      impl.ui.stop();
      panic(fmt::format("error while setting up the application: {}", s.error()));
    }
  }
  // Pages reach commands only once setup has run (hooks, windows, tray).
  impl.bridge.open_to_pages();
  return impl.ui.loop();
}

std::uint16_t Shell::port() const { return impl_->bridge.port(); }

std::string Shell::token_of(const std::string& label) const { return impl_->windows.token_of(label); }

Result<Json> Shell::evaluate(const std::string& label, const std::string& expression) {
  std::lock_guard lock(impl_->host_mu);
  if (label != "main" || !impl_->main_host) return err(fmt::format("shell: window '{}' is not in a browser", label));
  return impl_->main_host->evaluate(expression);
}

int Shell::browser_pid(const std::string& label) const {
  std::lock_guard lock(impl_->host_mu);
  return label == "main" && impl_->main_host ? impl_->main_host->browser_pid() : 0;
}

void Shell::emit_to(std::string_view window, std::string_view event, const Json& payload) {
  impl_->bridge.emit_to(window, event, payload);
}

void Shell::emit_all(std::string_view event, const Json& payload) { impl_->bridge.emit_all(event, payload); }

void Shell::on_ui(const std::function<void()>& fn) { impl_->ui.on_ui(fn); }

void Shell::post_ui(std::function<void()> fn) { impl_->ui.post(std::move(fn)); }

bool Shell::is_ui_thread() const { return impl_->ui.is_ui_thread(); }

void Shell::post_async(std::function<void()> task) { impl_->async_pool.post(std::move(task)); }

void Shell::post_blocking(std::function<void()> task) { impl_->blocking_pool.post(std::move(task)); }
void Shell::post_pool(Pool pool, std::function<void()> task) { impl_->pool(pool).post(std::move(task)); }

void Shell::post_ordered(std::string_view lane, std::function<void()> task) {
  impl_->async_pool.post_ordered(lane, std::move(task));
}

StateRegistry& Shell::state() { return impl_->state; }

Windows& Shell::windows() { return impl_->windows; }

Facilities& Shell::facilities() { return impl_->facilities; }
Tray* Shell::tray() { return &impl_->tray; }

void Shell::on_main_browser_given_up(std::function<void()> tell_user) {
  std::lock_guard lock(impl_->host_mu);
  impl_->tell_browser_given_up = std::move(tell_user);
}

void Shell::exit(int code) { impl_->ui.exit(code); }

}  // namespace vokra::shell
