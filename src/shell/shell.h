// The shell: our stand-in for the desktop web-view framework.
//
// It binds the loopback bridge (HTTP + WebSocket on 127.0.0.1), serves the
// embedded pages, keeps the window records, runs the UI loop, the command
// thread, the async runtime and the blocking pool, and routes page calls to
// the command handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/webview/chromium_host.h"
#include "shell/webview/webkit_host.h"
#include "shell/bridge/command.h"

namespace vokra::shell {

struct ShellOptions {
  std::uint16_t port = 0;          // 0: any free port on 127.0.0.1
  bool print_window_lines = true;  // "window <label> <address>" on stdout at start
  bool start_minimized = false;    // main window starts hidden
  int async_threads = 4;
  // Each blocking pool (one per kind of work) grows on demand up to this
  // many threads: every call that waits on a hung peer holds one until its
  // own time-out, and the calls behind it must not wait for those time-outs.
  std::size_t blocking_max_threads = 128;
  // A page frame larger than this closes that page's connection (code 1009).
  std::size_t max_frame_bytes = 64u * 1024 * 1024;
  // Shows the tray on the desktop (StatusNotifierItem) when a session bus
  // exists; otherwise, or when false, the tray is headless.
  bool desktop_tray = true;
  // What the start-at-login entry passes to the program.
  std::vector<std::string> autostart_args = {"--minimized"};
  // What the start-at-login entry runs (empty: this program), before its arguments.
  std::string autostart_executable;
  // Shows `main` in a real browser; none: the headless backend, where any
  // browser that opens the printed address becomes the window.
  std::optional<ChromiumOptions> chromium;
  // Shows the overlay and the update notification as WebKitGTK windows on
  // the X display; none, or a host that cannot start: headless records.
  std::optional<WebKitOptions> small_windows;
};

// Handles a `sim:` call from the main window (only when a simulated desktop
// is running); answers like a command.
using SimHandler = std::function<Answer(const std::string& name, const Json& args)>;
using CommandHandler = std::function<bool(App&, CommandCall&)>;
using SetupHook = std::function<Status(App&)>;
// A window's close request; answering true prevents the close (the window
// stays, e.g. only hidden). Runs on the UI thread.
using CloseRequestHandler = std::function<bool(App&, const std::string& label)>;
// A window shown in its normal state was moved or sized on the desktop (by
// the user, the window manager or the program); its record holds the new
// bounds. Runs on the UI thread.
using PlacementHandler = std::function<void(App&, const std::string& label)>;

// True while the main window's browser neither runs nor will be started
// again by the program itself (it could not start, or it ended too often):
// only the user opening the window, or a new start, brings the page back.
bool main_browser_gone();

class Shell final : public App {
 public:
  explicit Shell(ShellOptions options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void set_command_handler(CommandHandler handler);
  // Runs on the UI thread once the loop is ready; an error stops the program
  // (run() raises a panic carrying its text).
  void set_setup_hook(SetupHook hook);
  void set_sim_handler(SimHandler handler);
  void set_close_request_handler(CloseRequestHandler handler);
  void set_placement_handler(PlacementHandler handler);

  // Binds the bridge and builds the configured main window (none: the
  // configuration declares no window), hidden when started minimised.
  Status start(std::optional<WindowSpec> main_window);
  // The same with a plain `main` window showing index.html.
  Status start();
  // Runs the UI loop on the calling thread until exit(code); returns code.
  // Tasks still queued at exit are dropped, and a thread waiting in on_ui
  // for one of them returns without it having run.
  int run();

  std::uint16_t port() const;
  std::string token_of(const std::string& label) const;  // tests drive pages with it
  // Runs `expression` in the page of a window shown in a real browser.
  Result<Json> evaluate(const std::string& label, const std::string& expression);
  // The process of the browser showing `label`; 0 when none does.
  int browser_pid(const std::string& label) const;

  // App
  void emit_to(std::string_view window, std::string_view event, const Json& payload) override;
  void emit_all(std::string_view event, const Json& payload) override;
  void on_ui(const std::function<void()>& fn) override;
  void post_ui(std::function<void()> fn) override;
  bool is_ui_thread() const override;
  void post_async(std::function<void()> task) override;
  void post_blocking(std::function<void()> task) override;
  void post_pool(Pool pool, std::function<void()> task) override;
  void post_ordered(std::string_view lane, std::function<void()> task) override;
  StateRegistry& state() override;
  Windows& windows() override;
  Facilities& facilities() override;
  Tray* tray() override;
  void on_main_browser_given_up(std::function<void()> tell_user) override;
  void exit(int code) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Single instance: the first process holds a lock in the application data
// folder and listens on a local socket; a second start forwards its
// arguments and working folder there and learns it must exit.
struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  enum class Role { Primary, Secondary, Refused };
  // Takes the lock, or forwards (args, cwd) to the running instance; a
  // secondary gets a null pointer and should exit. `role` says Secondary
  // whenever another process holds the lock, also when forwarding failed
  // (a hung first instance): the error then says why. When the lock cannot
  // be had at all (a folder at its name, a read-only data folder), nothing
  // tells whether another instance runs on the same data: the arguments go
  // to one that answers (Secondary), or the start is Refused with the error. The lock file and the
  // socket live in the application data folder (created 0700 when missing);
  // a socket path too long for an address goes to $XDG_RUNTIME_DIR or /tmp.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::vector<std::string>& args, Role* role);
  ~SingleInstance();
  // Called on a listener thread for each later start; starts heard before a
  // callback was set are delivered when it is set. When this returns, the
  // callback it replaced (null included) is not running and will not run
  // again; the callback must not call this itself.
  void on_second_start(std::function<void(const SecondStart&)> callback);

 private:
  SingleInstance();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vokra::shell
