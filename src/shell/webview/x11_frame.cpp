#include "shell/webview/x11_frame.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/threads.h"

// Last: Xlib defines names (Status, Bool) that the program's headers use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

namespace vokra::shell {

namespace {

// A window of the browser's may go at any moment: requests about it fail
// with BadWindow, which must not end the program as Xlib's default would.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
int quiet_io_error(Display*) { return 0; }

// _NET_WM_MOVERESIZE directions.
constexpr long kSizeTopLeft = 0, kSizeTop = 1, kSizeTopRight = 2, kSizeRight = 3, kSizeBottomRight = 4,
               kSizeBottom = 5, kSizeBottomLeft = 6, kSizeLeft = 7, kMove = 8;

// The band along each side that sizes the window, and how far along the
// sides a corner reaches; physical pixels. The bands lie over the page's
// outermost pixels, as an invisible resize border does on other desktops.
constexpr int kEdge = 4;
constexpr int kCorner = 16;
// Longer than any window: the side bands never need resizing, only moving,
// which the server does itself through their gravity.
constexpr int kLong = 16000;

struct Band {
  int x, y, width, height;
  int gravity;
  long direction;
  unsigned cursor;
};

// Laid out for a window of w x h; gravity keeps them in place as it changes.
std::array<Band, 12> bands(int w, int h) {
  return {{
      // The sides, under the corners.
      {0, 0, kLong, kEdge, NorthWestGravity, kSizeTop, XC_top_side},
      {0, h - kEdge, kLong, kEdge, SouthWestGravity, kSizeBottom, XC_bottom_side},
      {0, 0, kEdge, kLong, NorthWestGravity, kSizeLeft, XC_left_side},
      {w - kEdge, 0, kEdge, kLong, NorthEastGravity, kSizeRight, XC_right_side},
      // Each corner along both of its sides.
      {0, 0, kCorner, kEdge, NorthWestGravity, kSizeTopLeft, XC_top_left_corner},
      {0, 0, kEdge, kCorner, NorthWestGravity, kSizeTopLeft, XC_top_left_corner},
      {w - kCorner, 0, kCorner, kEdge, NorthEastGravity, kSizeTopRight, XC_top_right_corner},
      {w - kEdge, 0, kEdge, kCorner, NorthEastGravity, kSizeTopRight, XC_top_right_corner},
      {w - kCorner, h - kEdge, kCorner, kEdge, SouthEastGravity, kSizeBottomRight, XC_bottom_right_corner},
      {w - kEdge, h - kCorner, kEdge, kCorner, SouthEastGravity, kSizeBottomRight, XC_bottom_right_corner},
      {0, h - kEdge, kCorner, kEdge, SouthWestGravity, kSizeBottomLeft, XC_bottom_left_corner},
      {0, h - kCorner, kEdge, kCorner, SouthWestGravity, kSizeBottomLeft, XC_bottom_left_corner},
  }};
}

}  // namespace

struct X11Frame::Impl {
  Display* dpy = nullptr;
  Window root = 0;
  Atom motif_wm_hints = 0, net_wm_moveresize = 0;
  int wake_fd = -1;
  std::thread thread;
  std::atomic<bool> lost{false};  // the X server went away

  std::mutex mu;
  FrameSpec wanted;
  bool changed = false;
  bool stopping = false;

  // Frame thread only.
  FrameSpec shown;
  struct Piece {
    Window win;
    long direction;
  };
  std::vector<Piece> captions;
  std::vector<Piece> edges;  // in the order of bands()
  bool edges_mapped = false;
  int laid_out_width = 0, laid_out_height = 0;

  void run();
  static void on_io_exit(Display*, void* self) { static_cast<Impl*>(self)->lost = true; }
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
  void apply(const FrameSpec& next);
  void take_down();
  void take_frame_off();
  void set_captions(const std::vector<Rect>& regions);
  void stack_ours();
  void lay_out_edges(int width, int height);
  void on_press(const XButtonEvent& press);
  bool ours(Window w) const;
  Window make_input_window(int x, int y, int width, int height, int gravity, unsigned cursor_shape);
};

X11Frame::X11Frame() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<X11Frame>> X11Frame::open(const std::string& display) {
  XSetErrorHandler(ignore_x_error);
  XSetIOErrorHandler(quiet_io_error);
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (dpy == nullptr) return err(fmt::format("cannot open the X display {}", display.empty() ? "$DISPLAY" : display));
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    XCloseDisplay(dpy);
    return err("the window frame cannot make its wake-up descriptor");
  }
  std::unique_ptr<X11Frame> frame(new X11Frame());
  Impl& impl = *frame->impl_;
  impl.dpy = dpy;
  impl.root = DefaultRootWindow(dpy);
  impl.motif_wm_hints = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
  impl.net_wm_moveresize = XInternAtom(dpy, "_NET_WM_MOVERESIZE", False);
  impl.wake_fd = wake_fd;
  Impl* raw = &impl;
  XSetIOErrorExitHandler(dpy, &Impl::on_io_exit, raw);
  impl.thread = spawn_named("x11-frame", [raw] { raw->run(); });
  return frame;
}

X11Frame::~X11Frame() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    impl.stopping = true;
  }
  impl.wake();
  if (impl.thread.joinable()) impl.thread.join();
  // Our windows go with the connection.
  XCloseDisplay(impl.dpy);
  ::close(impl.wake_fd);
}

void X11Frame::follow(FrameSpec spec) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->wanted == spec) return;
    impl_->wanted = std::move(spec);
    impl_->changed = true;
  }
  impl_->wake();
}

void X11Frame::Impl::run() {
  const int x_fd = ConnectionNumber(dpy);
  while (!lost) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ButtonPress && ours(ev.xbutton.window)) {
        on_press(ev.xbutton);
      } else if (ev.type == ConfigureNotify && ev.xconfigure.window == shown.window) {
        lay_out_edges(ev.xconfigure.width, ev.xconfigure.height);
      } else if (ev.type == DestroyNotify && ev.xdestroywindow.window == shown.window) {
        // Our windows went with it.
        captions.clear();
        edges.clear();
        edges_mapped = false;
        shown = FrameSpec{};
      } else if ((ev.type == MapNotify && ev.xmap.event == shown.window && !ours(ev.xmap.window)) ||
                 (ev.type == CreateNotify && ev.xcreatewindow.parent == shown.window && !ours(ev.xcreatewindow.window))) {
        // A window the browser put inside its own must not cover ours.
        stack_ours();
      }
    }
    FrameSpec next;
    bool apply_next = false;
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      if (changed) {
        next = wanted;
        changed = false;
        apply_next = true;
      }
    }
    if (lost) break;
    if (apply_next) apply(next);
    XFlush(dpy);
    if (lost) break;
    if (XEventsQueued(dpy, QueuedAfterFlush) > 0) continue;
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) lost = true;
    std::uint64_t drained = 0;
    (void)!::read(wake_fd, &drained, sizeof drained);
  }
  if (lost) {
    log::line("[chromium] the X display closed; the main window has no frame of ours");
    return;
  }
  take_down();
  XSync(dpy, False);
}

bool X11Frame::Impl::ours(Window w) const {
  for (const auto& p : captions)
    if (p.win == w) return true;
  for (const auto& p : edges)
    if (p.win == w) return true;
  return false;
}

Window X11Frame::Impl::make_input_window(int x, int y, int width, int height, int gravity, unsigned cursor_shape) {
  XSetWindowAttributes attrs{};
  attrs.event_mask = ButtonPressMask;
  attrs.win_gravity = gravity;
  unsigned long mask = CWEventMask | CWWinGravity;
  if (cursor_shape != 0) {
    attrs.cursor = XCreateFontCursor(dpy, cursor_shape);
    mask |= CWCursor;
  }
  const Window w = XCreateWindow(dpy, shown.window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                 0, InputOnly, CopyFromParent, mask, &attrs);
  if (cursor_shape != 0) XFreeCursor(dpy, attrs.cursor);
  return w;
}

void X11Frame::Impl::apply(const FrameSpec& next) {
  const bool same_window = next.window == shown.window && next.frameless == shown.frameless;
  if (!same_window) {
    take_down();
    shown = FrameSpec{};
    if (next.window == 0 || !next.frameless) {
      shown = next;
      return;
    }
    // Selected before the size is read, so a change after the read is heard.
    XSelectInput(dpy, next.window, StructureNotifyMask | SubstructureNotifyMask);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, next.window, &attrs) == 0) return;  // gone already
    shown.window = next.window;
    shown.frameless = true;
    take_frame_off();
    for (const Band& b : bands(attrs.width, attrs.height)) {
      edges.push_back({make_input_window(b.x, b.y, b.width, b.height, b.gravity, b.cursor), b.direction});
    }
    laid_out_width = attrs.width;
    laid_out_height = attrs.height;
  }
  if (!shown.frameless) return;
  if (next.caption != shown.caption || !same_window) set_captions(next.caption);
  if (next.sizable != edges_mapped) {
    for (const auto& e : edges) {
      if (next.sizable) XMapWindow(dpy, e.win);
      else XUnmapWindow(dpy, e.win);
    }
    edges_mapped = next.sizable;
  }
  shown = next;
  stack_ours();
}

void X11Frame::Impl::set_captions(const std::vector<Rect>& regions) {
  while (captions.size() > regions.size()) {
    XDestroyWindow(dpy, captions.back().win);
    captions.pop_back();
  }
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Rect& r = regions[i];
    const int width = r.right - r.left, height = r.bottom - r.top;
    if (i < captions.size()) {
      XMoveResizeWindow(dpy, captions[i].win, r.left, r.top, static_cast<unsigned>(width), static_cast<unsigned>(height));
    } else {
      captions.push_back({make_input_window(r.left, r.top, width, height, NorthWestGravity, 0), kMove});
      XMapWindow(dpy, captions.back().win);
    }
  }
}

// Their gravity moves the bands as the window is sized; this lays them out
// again when the window was sized between reading its size and making them.
void X11Frame::Impl::lay_out_edges(int width, int height) {
  if (edges.empty() || (width == laid_out_width && height == laid_out_height)) return;
  const auto laid = bands(width, height);
  for (std::size_t i = 0; i < edges.size() && i < laid.size(); ++i) {
    const Band& b = laid[i];
    XMoveResizeWindow(dpy, edges[i].win, b.x, b.y, static_cast<unsigned>(b.width), static_cast<unsigned>(b.height));
  }
  laid_out_width = width;
  laid_out_height = height;
}

// Over everything the browser has inside its window; the edges over the
// caption, so the very top of a title bar still sizes.
void X11Frame::Impl::stack_ours() {
  for (const auto& c : captions) XRaiseWindow(dpy, c.win);
  for (const auto& e : edges) XRaiseWindow(dpy, e.win);
}

void X11Frame::Impl::take_down() {
  for (const auto& p : captions) XDestroyWindow(dpy, p.win);
  for (const auto& p : edges) XDestroyWindow(dpy, p.win);
  captions.clear();
  edges.clear();
  edges_mapped = false;
  if (shown.window != 0) XSelectInput(dpy, shown.window, NoEventMask);
}

// _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status; flag 2
// says the decorations field holds, and 0 there asks for no frame at all.
// What else the browser asked for stays.
void X11Frame::Impl::take_frame_off() {
  if (!shown.frameless || shown.window == 0) return;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::array<unsigned long, 5> hints{};
  if (XGetWindowProperty(dpy, shown.window, motif_wm_hints, 0, 5, False, motif_wm_hints, &actual, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* now = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count && i < hints.size(); ++i) hints[i] = now[i];
  }
  if (data != nullptr) XFree(data);
  if ((hints[0] & 2) != 0 && hints[2] == 0) return;
  hints[0] |= 2;
  hints[2] = 0;
  XChangeProperty(dpy, shown.window, motif_wm_hints, motif_wm_hints, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints.data()), static_cast<int>(hints.size()));
  log::line("[chromium] the window manager's frame taken off the main window");
}

// The press gave us the pointer; it is given up at once, so the window
// manager can take it for the move or the resize it is asked for.
void X11Frame::Impl::on_press(const XButtonEvent& press) {
  if (press.button != Button1) return;
  long direction = kMove;
  for (const auto& p : edges)
    if (p.win == press.window) direction = p.direction;
  XUngrabPointer(dpy, press.time);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = shown.window;
  e.xclient.message_type = net_wm_moveresize;
  e.xclient.format = 32;
  e.xclient.data.l[0] = press.x_root;
  e.xclient.data.l[1] = press.y_root;
  e.xclient.data.l[2] = direction;
  e.xclient.data.l[3] = static_cast<long>(press.button);
  e.xclient.data.l[4] = 1;  // an application acting for the user
  XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(dpy);
}

}  // namespace vokra::shell
