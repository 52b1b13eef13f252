// Lets a detached thread (the main-window watchdog, the foreground watcher)
// use the application only while it is there. The thread holds the lifeline
// and everything else it uses by shared ownership; the program cuts the line
// before its shell goes, after which the thread's uses of the application
// are skipped. Each use runs under the line's lock, so cutting waits for one
// in progress: uses must be quick and must not wait for the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace vokra::window {

class AppLifeline {
 public:
  // Runs `use` while the application is there; false once the line is cut.
  bool use(const std::function<void()>& use);
  void cut();
  bool alive() const;

 private:
  mutable std::mutex mu_;
  bool alive_ = true;
};

// Held by the application's state: cuts the line when the state goes.
struct AppLifelineCutter {
  std::shared_ptr<AppLifeline> line = std::make_shared<AppLifeline>();
  AppLifelineCutter() = default;
  AppLifelineCutter(const AppLifelineCutter&) = delete;
  AppLifelineCutter& operator=(const AppLifelineCutter&) = delete;
  ~AppLifelineCutter() { line->cut(); }
};

}  // namespace vokra::window
