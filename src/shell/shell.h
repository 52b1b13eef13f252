// The shell: our stand-in for the desktop web-view framework.
//
// It binds the loopback bridge (HTTP + WebSocket on 127.0.0.1), serves the
// embedded pages, keeps the window records, runs the UI loop, the command
// thread, the async runtime and the blocking pool, and routes page calls to
// the command handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/command.h"

namespace vokra::shell {

struct ShellOptions {
  std::uint16_t port = 0;          // 0: any free port on 127.0.0.1
  bool print_window_lines = true;  // "window <label> <address>" on stdout at start
  bool start_minimized = false;    // main window starts hidden
  int async_threads = 4;
  int blocking_threads = 4;
};

// Handles a `sim:` call from the main window (only when a simulated desktop
// is running); answers like a command.
using SimHandler = std::function<Answer(const std::string& name, const Json& args)>;
using CommandHandler = std::function<bool(App&, CommandCall&)>;
using SetupHook = std::function<Status(App&)>;

class Shell final : public App {
 public:
  explicit Shell(ShellOptions options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void set_command_handler(CommandHandler handler);
  void set_setup_hook(SetupHook hook);  // runs on the UI thread once the loop is ready
  void set_sim_handler(SimHandler handler);

  // Binds the bridge and creates the configured window `main`.
  Status start();
  // Runs the UI loop on the calling thread until exit(code); returns code.
  int run();

  std::uint16_t port() const;
  std::string token_of(const std::string& label) const;  // tests drive pages with it

  // App
  void emit_to(std::string_view window, std::string_view event, const Json& payload) override;
  void emit_all(std::string_view event, const Json& payload) override;
  void on_ui(const std::function<void()>& fn) override;
  void post_ui(std::function<void()> fn) override;
  bool is_ui_thread() const override;
  void post_async(std::function<void()> task) override;
  void post_blocking(std::function<void()> task) override;
  StateRegistry& state() override;
  Windows& windows() override;
  Facilities& facilities() override;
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
  enum class Role { Primary, Secondary };
  // Takes the lock, or forwards (args, cwd) to the running instance.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::vector<std::string>& args, Role* role);
  ~SingleInstance();
  // Called on a listener thread for each later start.
  void on_second_start(std::function<void(const SecondStart&)> callback);

 private:
  SingleInstance();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vokra::shell
