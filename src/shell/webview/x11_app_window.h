// The browser's application window, reached through the X server.
//
// The browser can minimise and size its window over DevTools, but it cannot
// hide one, and it only reports what it was last asked. The window belongs
// to our child process, so we act on it as a window manager's client would:
// withdraw it to hide it, map and activate it to show it, set its minimum
// size hints, and read back what the desktop did to it (minimised, closed,
// moved, resized).
//
// Threads: one connection of its own, used by one thread at a time (the
// Chromium host's worker).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace vokra::shell {

struct X11WindowState {
  bool exists = false;     // the window is still there
  bool mapped = false;     // viewable on the screen
  bool iconic = false;     // minimised by the desktop
  bool maximized = false;  // either way, by the desktop or for the program
  bool active = false;     // the desktop's active window
  int x = 0, y = 0;        // of the client area, on the root window
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;  // from its size hints; 0: none
  // A running count of the times the desktop has shown, hidden, minimised
  // or maximised the window, or put it back (never reset, also when a new
  // window is found): a read whose count has not moved since a request may
  // predate the desktop acting on it.
  unsigned long state_changes = 0;
};

class X11AppWindow {
 public:
  // A connection to `display` (empty: $DISPLAY).
  static Result<std::unique_ptr<X11AppWindow>> connect(const std::string& display = {});
  ~X11AppWindow();
  X11AppWindow(const X11AppWindow&) = delete;
  X11AppWindow& operator=(const X11AppWindow&) = delete;

  // Looks for the top-level window of process `pid` that carries a window
  // role (the browser's hidden leader window has none). False until it exists.
  bool find(pid_t pid);
  bool found() const;
  unsigned long id() const;

  X11WindowState read();
  // Off the screen and out of the desktop's window list, as a hidden window is.
  void withdraw();
  // Maps it (restoring a minimised window) and asks the desktop to activate it.
  void show_and_activate();
  // Puts a withdrawn window on the desktop minimised: in the task list,
  // not on the screen and without the focus.
  void show_minimized();
  // Asks the window manager to maximise the window or to restore it.
  void set_maximized(bool on);
  // Writes the minimum size into the window's size hints, keeping the rest.
  void set_min_size(int width, int height);

 private:
  X11AppWindow();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vokra::shell
