// An X server for the X11 desktop tests: Xvfb on a display number it picks
// itself, with openbox when asked, driven by a second client the way other
// programs would. Header-only; include it after the program's headers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "wait_until.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#undef Status

extern char** environ;

namespace vokra {

using namespace std::chrono_literals;

inline std::string read_log() {
  std::ifstream f(paths::logs_dir() / "vokra.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One X server (and, when asked, openbox) for as long as the object lives.
class XServer {
 public:
  explicit XServer(bool with_wm, const std::string& screen = "1024x768x24") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"}, fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    dpy_ = XOpenDisplay(display_.c_str());
    if (dpy_ == nullptr || !with_wm) return;
    ::setenv("DISPLAY", display_.c_str(), 1);
    wm_ = spawn({"openbox"}, -1);
    // openbox claims the manager selection early; it manages new windows
    // once it has published its check window, at the end of its start.
    const Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    testing::wait_until([&] {
      Atom type;
      int format;
      unsigned long count = 0, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data);
      if (data != nullptr) XFree(data);
      return count == 1;
    }, 10s);
    // and it manages windows once its start-up has run: wait until it has
    // mapped one of ours. A window mapped before that stays unmapped for
    // good, so each try maps a fresh one.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool viewable = false;
    while (!viewable && std::chrono::steady_clock::now() < deadline) {
      const Window probe = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0);
      XMapWindow(dpy_, probe);
      XFlush(dpy_);
      viewable = testing::wait_until([&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(dpy_, probe, &a) != 0 && a.map_state == IsViewable;
      }, 1s);
      XDestroyWindow(dpy_, probe);
    }
    XSync(dpy_, False);
  }
  ~XServer() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    stop_wm();
    kill();
  }
  void kill() {
    dpy_ = nullptr;  // closing a connection to a dead server would end the test process
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGKILL);
      ::waitpid(xvfb_, nullptr, 0);
      xvfb_ = -1;
    }
  }
  void stop_wm() {
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      ::waitpid(wm_, nullptr, 0);
      wm_ = -1;
    }
  }
  Display* dpy() const { return dpy_; }
  const std::string& display() const { return display_; }
  // The window that has the keyboard focus, as the X server routes keys.
  Window input_focus() {
    Window w = None;
    int revert = 0;
    XGetInputFocus(dpy_, &w, &revert);
    return w;
  }
  // Another program's physical-looking key press, through XTest.
  void press(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down, CurrentTime);
    XFlush(dpy_);
  }

  // Starts a program with this process's environment, its output dropped
  // except what it writes to fd 3, which goes to `out_fd`.
  static pid_t spawn(const std::vector<std::string>& args, int out_fd) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 3);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

 private:
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  std::string display_;
  Display* dpy_ = nullptr;
};

}  // namespace vokra
