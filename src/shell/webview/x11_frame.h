// Our frame around a browser window whose page draws its own title bar.
//
// The window manager's frame would be a second title bar, so it is taken
// off the browser's window. In its place, small input-only windows
// of ours lie over the page where a frame would take presses: over the
// page's drag regions a press moves the window, along its edges and in its
// corners a press sizes it. Both are handed to the window manager with
// _NET_WM_MOVERESIZE, as a press on its own frame would be, so its
// snapping, its limits and the window's size hints all hold.
//
// The presses must land on windows of ours: a press on the browser's
// window gives the browser the pointer until the button goes up, and a
// window manager asked by anyone else cannot take it over. A press on our
// window is ours to give up, so the page says where its caption is rather
// than asking for a move when it sees the press.
//
// Threads: one thread of its own ("x11-frame") with its own connection,
// waiting on the X server, so a press is handed over while the button is
// still down. follow() may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "shell/app.h"

namespace vokra::shell {

struct FrameSpec {
  unsigned long window = 0;  // the browser's top-level window; 0: none
  bool frameless = false;    // false: the manager's frame, nothing of ours
  bool sizable = true;       // edges and corners (not while maximised)
  std::vector<Rect> caption;  // drag regions, physical pixels of the client area
  bool operator==(const FrameSpec&) const = default;
};

class X11Frame {
 public:
  // A connection to `display` (empty: $DISPLAY) and the frame's thread.
  static Result<std::unique_ptr<X11Frame>> open(const std::string& display = {});
  // Takes our windows away; the browser's window keeps whatever frame state it had.
  ~X11Frame();
  X11Frame(const X11Frame&) = delete;
  X11Frame& operator=(const X11Frame&) = delete;

  // What to frame from now on. Cheap when nothing changed.
  void follow(FrameSpec spec);

 private:
  X11Frame();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vokra::shell
