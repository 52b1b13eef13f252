#include "shell/webview/x11_app_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fmt/format.h>

#include <atomic>
#include <vector>

namespace vokra::shell {

namespace {

// The browser going away must not take the program with it: Xlib's default
// handlers print and exit on any error, also on a BadWindow for a window
// that was destroyed a moment ago.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
int quiet_io_error(Display*) { return 0; }

}  // namespace

struct X11AppWindow::Impl {
  Display* dpy = nullptr;
  // The X server went away: without this, Xlib would end the whole program
  // from whichever thread touched the display next.
  std::atomic<bool> lost{false};
  Window root = 0;
  Window win = 0;
  unsigned long state_changes = 0;  // of the windows found, one count for all

  static void on_io_exit(Display*, void* self) { static_cast<Impl*>(self)->lost = true; }
  // The window to work on, or none once it or the display is gone.
  Window live() const { return lost ? 0 : win; }
  Atom net_wm_pid = 0, wm_window_role = 0, wm_state = 0, net_active_window = 0;
  Atom net_wm_state = 0, maximized_vert = 0, maximized_horz = 0;

  // The first CARDINAL/any 32-bit item of a property, when it has one.
  bool long_property(Window w, Atom name, Atom type, unsigned long* out) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, name, 0, 2, False, type, &actual, &format, &count, &after, &data) != Success) return false;
    const bool ok = data != nullptr && format == 32 && count >= 1;
    if (ok) *out = reinterpret_cast<unsigned long*>(data)[0];
    if (data != nullptr) XFree(data);
    return ok;
  }

  bool has_property(Window w, Atom name) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, name, 0, 1, False, AnyPropertyType, &actual, &format, &count, &after, &data) != Success)
      return false;
    if (data != nullptr) XFree(data);
    return actual != None;
  }

  // Counts the state changes of `win` among the events queued so far and
  // drops the rest, so the queue holds nothing between reads.
  void drain() {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.xany.window != win) continue;
      const bool state = ev.type == MapNotify || ev.type == UnmapNotify ||
                         (ev.type == PropertyNotify && (ev.xproperty.atom == wm_state || ev.xproperty.atom == net_wm_state));
      if (state) ++state_changes;
    }
  }

  // Client windows sit under the root, or one or two levels down inside a
  // reparenting window manager's frames.
  Window search(Window parent, pid_t pid, int depth) {
    Window r = 0, p = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, parent, &r, &p, &kids, &n) == 0) return 0;
    std::vector<Window> children(kids, kids + n);
    if (kids != nullptr) XFree(kids);
    for (Window w : children) {
      unsigned long owner = 0;
      if (long_property(w, net_wm_pid, XA_CARDINAL, &owner) && owner == static_cast<unsigned long>(pid) &&
          has_property(w, wm_window_role))
        return w;
    }
    if (depth == 0) return 0;
    for (Window w : children) {
      if (Window found = search(w, pid, depth - 1)) return found;
    }
    return 0;
  }
};

X11AppWindow::X11AppWindow() : impl_(std::make_unique<Impl>()) {}

X11AppWindow::~X11AppWindow() {
  // A dead connection is left as it is: closing it would wait on its lock.
  if (impl_->dpy != nullptr && !impl_->lost) XCloseDisplay(impl_->dpy);
}

Result<std::unique_ptr<X11AppWindow>> X11AppWindow::connect(const std::string& display) {
  XSetErrorHandler(ignore_x_error);
  XSetIOErrorHandler(quiet_io_error);
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (dpy == nullptr) return err(fmt::format("cannot open the X display {}", display.empty() ? "$DISPLAY" : display));
  std::unique_ptr<X11AppWindow> w(new X11AppWindow());
  Impl& impl = *w->impl_;
  impl.dpy = dpy;
  XSetIOErrorExitHandler(dpy, &Impl::on_io_exit, &impl);
  impl.root = DefaultRootWindow(dpy);
  impl.net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  impl.wm_window_role = XInternAtom(dpy, "WM_WINDOW_ROLE", False);
  impl.wm_state = XInternAtom(dpy, "WM_STATE", False);
  impl.net_active_window = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  impl.net_wm_state = XInternAtom(dpy, "_NET_WM_STATE", False);
  impl.maximized_vert = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  impl.maximized_horz = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  return w;
}

bool X11AppWindow::find(pid_t pid) {
  if (impl_->lost) return false;
  Impl& impl = *impl_;
  const Window was = impl.win;
  impl.win = impl.search(impl.root, pid, 2);
  if (impl.win != 0 && impl.win != was) {
    impl.drain();
    XSelectInput(impl.dpy, impl.win, StructureNotifyMask | PropertyChangeMask);
  }
  return impl.win != 0;
}

bool X11AppWindow::found() const { return impl_->win != 0; }

unsigned long X11AppWindow::id() const { return impl_->win; }

X11WindowState X11AppWindow::read() {
  X11WindowState s;
  Impl& impl = *impl_;
  if (impl.live() == 0) return s;
  // Counted first: a change that lands after the count is read as it was.
  impl.drain();
  s.state_changes = impl.state_changes;
  XWindowAttributes attrs;
  if (XGetWindowAttributes(impl.dpy, impl.win, &attrs) == 0) {
    impl.win = 0;  // destroyed
    return s;
  }
  s.exists = true;
  s.mapped = attrs.map_state == IsViewable;
  s.width = attrs.width;
  s.height = attrs.height;
  Window child = 0;
  XTranslateCoordinates(impl.dpy, impl.win, impl.root, 0, 0, &s.x, &s.y, &child);
  unsigned long state = 0;
  // WM_STATE: 1 normal, 3 iconic; the window manager keeps it.
  s.iconic = impl.long_property(impl.win, impl.wm_state, impl.wm_state, &state) && state == IconicState;
  {
    // _NET_WM_STATE: the atoms of every state the window manager holds it in.
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(impl.dpy, impl.win, impl.net_wm_state, 0, 32, False, XA_ATOM, &actual, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      bool vert = false, horz = false;
      for (unsigned long i = 0; i < count; ++i) {
        vert = vert || atoms[i] == impl.maximized_vert;
        horz = horz || atoms[i] == impl.maximized_horz;
      }
      // Maximised one way only, the window is not at its own place either.
      s.maximized = vert || horz;
    }
    if (data != nullptr) XFree(data);
  }
  unsigned long active = 0;
  s.active = impl.long_property(impl.root, impl.net_active_window, XA_WINDOW, &active) && active == impl.win;
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(impl.dpy, impl.win, &hints, &supplied) != 0 && (hints.flags & PMinSize) != 0) {
    s.min_width = hints.min_width;
    s.min_height = hints.min_height;
  }
  return s;
}

void X11AppWindow::withdraw() {
  if (impl_->live() == 0) return;
  XWithdrawWindow(impl_->dpy, impl_->win, DefaultScreen(impl_->dpy));
  XSync(impl_->dpy, False);
}

void X11AppWindow::show_and_activate() {
  Impl& impl = *impl_;
  if (impl.live() == 0) return;
  XMapRaised(impl.dpy, impl.win);
  // Source 2: a pager acting for the user, so the desktop does not refuse
  // the focus as it may for an application asking on its own behalf.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = impl.win;
  e.xclient.message_type = impl.net_active_window;
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(impl.dpy, impl.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(impl.dpy, False);
}

void X11AppWindow::show_minimized() {
  Impl& impl = *impl_;
  if (impl.live() == 0) return;
  // A window manager ignores a request to iconify a withdrawn window; one
  // mapped with the iconic start state it keeps minimised.
  XWMHints* hints = XGetWMHints(impl.dpy, impl.win);
  XWMHints wanted{};
  if (hints != nullptr) wanted = *hints;
  wanted.flags |= StateHint;
  wanted.initial_state = IconicState;
  XSetWMHints(impl.dpy, impl.win, &wanted);
  if (hints != nullptr) XFree(hints);
  XMapWindow(impl.dpy, impl.win);
  XSync(impl.dpy, False);
}

void X11AppWindow::set_maximized(bool on) {
  Impl& impl = *impl_;
  if (impl.live() == 0) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = impl.win;
  e.xclient.message_type = impl.net_wm_state;
  e.xclient.format = 32;
  e.xclient.data.l[0] = on ? 1 : 0;  // add or remove
  e.xclient.data.l[1] = static_cast<long>(impl.maximized_vert);
  e.xclient.data.l[2] = static_cast<long>(impl.maximized_horz);
  e.xclient.data.l[3] = 2;  // as a pager would, for the user
  XSendEvent(impl.dpy, impl.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(impl.dpy, False);
}

void X11AppWindow::set_min_size(int width, int height) {
  Impl& impl = *impl_;
  if (impl.live() == 0) return;
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(impl.dpy, impl.win, &hints, &supplied) == 0) hints.flags = 0;
  hints.flags |= PMinSize;
  hints.min_width = width;
  hints.min_height = height;
  XSetWMNormalHints(impl.dpy, impl.win, &hints);
  XSync(impl.dpy, False);
}

}  // namespace vokra::shell
