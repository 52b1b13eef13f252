// The main window in Debian's Chromium on a real X desktop: Xvfb with
// openbox, both started here on a free display and stopped with the test.
// The program's shell opens the window itself; the test looks at it the
// way a user and the window manager do (xprop, xdotool, the client list,
// the pixels) and uses the tray's "Open Vokra" to get it back.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdlib>
#include <atomic>
#include <set>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "shell/shell.h"
#include "shell/tray/tray.h"
#include "storage/database.h"
#include "platform/clock.h"
#include "window/main_watchdog.h"
#include "window/main_window.h"
#include "window/tray_menu.h"
#include "window_fixture.h"

// Last: Xlib defines names (Status) that the program's headers use.
#include "x_server.h"

namespace vokra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kChromium = "/usr/bin/chromium";

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
}

// The output of a short command line, run with this process's DISPLAY.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Xvfb on a display number it picks itself (other tests may hold others),
// with openbox managing its windows, and what a user sees of them.
class XDesktop {
 public:
  bool start() {
    server_ = std::make_unique<XServer>(true, "1600x1000x24");
    dpy_ = server_->dpy();
    display_ = server_->display();
    return dpy_ != nullptr;
  }
  Display* dpy() const { return dpy_; }
  const std::string& display() const { return display_; }

  std::vector<Window> client_list() {
    std::vector<Window> out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    const Atom list = XInternAtom(dpy_, "_NET_CLIENT_LIST", False);
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), list, 0, 1024, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      auto* ids = reinterpret_cast<Window*>(data);
      out.assign(ids, ids + count);
      XFree(data);
    }
    return out;
  }
  Window active_window() {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Window w = 0;
    const Atom active = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (count == 1) w = reinterpret_cast<Window*>(data)[0];
      XFree(data);
    }
    return w;
  }
  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, w, &a) != 0 && a.map_state == IsViewable;
  }
  std::pair<int, int> size_of(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    return {a.width, a.height};
  }
  // What the close button of the frame does: the window manager is asked,
  // and it asks the application.
  void close_through_wm(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy_, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy_);
  }
  // How many pixels of rows [top, bottom) of the window are near black.
  int dark_pixels(Window w, int top, int bottom) {
    auto [width, height] = size_of(w);
    if (width <= 0 || bottom > height) return 0;
    XImage* img = XGetImage(dpy_, w, 0, top, static_cast<unsigned>(width), static_cast<unsigned>(bottom - top), AllPlanes,
                            ZPixmap);
    if (img == nullptr) return 0;
    int dark = 0;
    for (int y = 0; y < bottom - top; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        if (((p >> 16) & 0xff) < 80 && ((p >> 8) & 0xff) < 80 && (p & 0xff) < 80) ++dark;
      }
    }
    XDestroyImage(img);
    return dark;
  }
  // The window's pixels as a PNG, for a person to look at.
  bool screenshot(Window w, const fs::path& file) {
    auto [width, height] = size_of(w);
    XImage* img = XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    std::string raw;
    for (int y = 0; y < height; ++y) {
      raw.push_back('\0');
      for (int x = 0; x < width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        raw.push_back(static_cast<char>((p >> 16) & 0xff));
        raw.push_back(static_cast<char>((p >> 8) & 0xff));
        raw.push_back(static_cast<char>(p & 0xff));
      }
    }
    XDestroyImage(img);
    uLongf packed_size = compressBound(raw.size());
    std::string packed(packed_size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    packed.resize(packed_size);
    auto be32 = [](std::string& s, std::uint32_t v) {
      for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    std::string png = "\x89PNG\r\n\x1a\n";
    auto chunk = [&](const char* type, const std::string& data) {
      be32(png, static_cast<std::uint32_t>(data.size()));
      std::string body = std::string(type) + data;
      png += body;
      be32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    };
    std::string header;
    be32(header, static_cast<std::uint32_t>(width));
    be32(header, static_cast<std::uint32_t>(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);
    chunk("IHDR", header);
    chunk("IDAT", packed);
    chunk("IEND", "");
    std::ofstream(file, std::ios::binary) << png;
    return true;
  }

 // The smallest size the window asks of the window manager, 0 when none.
  int min_width(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(dpy_, w, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0) return 0;
    return hints.min_width;
  }
  void drop_min_size(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(dpy_, w, &hints, &supplied);
    hints.flags &= ~PMinSize;
    XSetWMNormalHints(dpy_, w, &hints);
    XSync(dpy_, False);
  }
  void stop_window_manager() { server_->stop_wm(); }

 private:
  std::unique_ptr<XServer> server_;
  std::string display_;
  Display* dpy_ = nullptr;
};

// A window manager of the test's own that puts a window on the screen in
// two steps, as a real one may on a busy desktop: it sets the window's
// state at once, and maps it only when let go.
class SteppedWindowManager {
 public:
  explicit SteppedWindowManager(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    wm_state_ = XInternAtom(dpy_, "WM_STATE", False);
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureRedirectMask);
    XSync(dpy_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~SteppedWindowManager() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool running() const { return dpy_ != nullptr; }
  void hold_maps() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  bool holds(Window w, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return std::find(held_.begin(), held_.end(), w) != held_.end(); });
  }
  void let_go() {
    std::lock_guard lock(mu_);
    holding_ = false;
  }

 private:
  void loop() {
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    while (!stopping_) {
      {
        std::lock_guard lock(mu_);
        if (!holding_) {
          for (Window w : held_) XMapWindow(dpy_, w);
          held_.clear();
        }
      }
      XFlush(dpy_);
      if (XPending(dpy_) == 0) {
        (void)::poll(&fd, 1, 20);
        continue;
      }
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == ConfigureRequest) {
        const XConfigureRequestEvent& r = e.xconfigurerequest;
        XWindowChanges c{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
        XConfigureWindow(dpy_, r.window, static_cast<unsigned>(r.value_mask), &c);
      } else if (e.type == MapRequest) {
        const Window w = e.xmaprequest.window;
        std::array<long, 2> normal{NormalState, None};
        XChangeProperty(dpy_, w, wm_state_, wm_state_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(normal.data()), 2);
        std::lock_guard lock(mu_);
        if (holding_) {
          held_.push_back(w);
          changed_.notify_all();
        } else {
          XMapWindow(dpy_, w);
        }
      }
    }
  }

  Display* dpy_;
  Atom wm_state_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::vector<Window> held_;
  std::thread thread_;
};

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
    ASSERT_TRUE(desktop_.start()) << "Xvfb with openbox did not come up";
    profile_ = fs::temp_directory_path() / ("vokra-desktop-" + std::to_string(::getpid()));
  }
  void TearDown() override {
    if (shell_) {
      shell_->exit(0);
      if (ui_.joinable()) ui_.join();
      shell_.reset();
    }
    std::error_code ec;
    fs::remove_all(profile_, ec);
  }

  void open_program(shell::ChromiumOptions chromium, bool desktop_tray = false) {
    shell::ShellOptions options;
    options.print_window_lines = false;
    options.desktop_tray = desktop_tray;
    options.chromium = std::move(chromium);
    shell_ = std::make_unique<shell::Shell>(options);
    shell_->state().manage<storage::Storage>(storage::open_storage_with_recovery(":memory:", {}));
    shell_->set_close_request_handler(
        [](shell::App& app, const std::string& label) { return window::on_main_window_event(app, label); });
    ASSERT_TRUE(shell_->start(window::main_window_spec(window::MainWindowConfig{}, true)).ok());
    ui_ = std::thread([this] { shell_->run(); });
    vokra::Status tray = err("not built");
    shell_->on_ui([&] { tray = window::build_tray_icon(*shell_, window::show_main_window); });
    ASSERT_TRUE(tray.ok()) << tray.error();
  }

  shell::ChromiumOptions chromium() const {
    shell::ChromiumOptions o;
    o.binary = kChromium;
    o.profile_dir = profile_;
    o.x_display = desktop_.display();
    o.extra_args = {"--disable-gpu"};
    o.call_timeout = 30s;
    return o;
  }

  Json page_value(const std::string& expression) {
    auto v = shell_->evaluate("main", expression);
    return v ? *v : Json(v.error());
  }

  bool page_connected() const {
    auto info = shell_->windows().get("main");
    return info && info->page_loaded;
  }

  // The browser's application window, once the page shows in it.
  Window main_window() {
    Window found = 0;
    testing::wait_until(
        [&] {
          const std::string ids = run("xdotool search --onlyvisible --class '^Vokra$' 2>/dev/null");
          found = ids.empty() ? 0 : std::stoul(ids);
          return found != 0 && run(fmt::format("xprop -id {} WM_NAME", found)).find("\"Vokra\"") != std::string::npos;
        },
        60s);
    return found;
  }

  XDesktop desktop_;
  fs::path profile_;
  std::unique_ptr<shell::Shell> shell_;
  std::thread ui_;
};

TEST_F(DesktopWindowTest, AnApplicationWindowNamedVokraThatHoldsItsMinimumSize) {
  open_program(chromium());
  ASSERT_TRUE(testing::wait_until([&] { return page_connected(); }, 60s)) << "the main page never connected";
  const Window w = main_window();
  ASSERT_NE(w, 0u) << "no visible window of class Vokra titled Vokra";

  const std::string props = run(fmt::format("xprop -id {} WM_NAME WM_CLASS WM_WINDOW_ROLE", w));
  EXPECT_NE(props.find("WM_NAME(UTF8_STRING) = \"Vokra\""), std::string::npos) << props;
  EXPECT_NE(props.find(", \"Vokra\""), std::string::npos) << props;
  // A tabbed browser window has the role "browser"; an application window does not.
  EXPECT_EQ(props.find("\"browser\""), std::string::npos) << props;

  // No tab strip, address bar or browser frame inside the window: the page
  // fills the whole client area.
  ASSERT_TRUE(testing::wait_until([&] {
    auto [width, height] = desktop_.size_of(w);
    auto inner = shell_->evaluate("main", "[innerWidth, innerHeight]");
    return inner && *inner == Json::array({width, height});
  }, 10s)) << "the page does not fill the window: " << page_value("[innerWidth, innerHeight]").dump();
  const fs::path shot = fs::temp_directory_path() / "vokra-main-window.png";
  // The page's own 40 px title bar is the top of the window: its icon and
  // name are drawn there once the page paints.
  EXPECT_TRUE(testing::wait_until([&] { return desktop_.dark_pixels(w, 0, 40) > 100; }, 15s)) << "the page's title bar never showed";
  EXPECT_TRUE(desktop_.screenshot(w, shot));

  // The user drags it smaller than the layout can take; it ends at the minimum.
  EXPECT_NE(run(fmt::format("xprop -id {} WM_NORMAL_HINTS", w)).find("minimum size: 800 by 600"), std::string::npos);
  run(fmt::format("xdotool windowsize {} 400 300", w));
  EXPECT_TRUE(testing::wait_until([&] { return desktop_.size_of(w) == std::pair{800, 600}; }, 10s))
      << desktop_.size_of(w).first << "x" << desktop_.size_of(w).second;
}

TEST_F(DesktopWindowTest, MinimisedOrClosedOnTheDesktopTheTrayBringsItBack) {
  open_program(chromium());
  ASSERT_TRUE(testing::wait_until([&] { return page_connected(); }, 60s)) << "the main page never connected";
  const Window w = main_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(shell_->evaluate("main", "window.kept = 7").ok());

  // Minimised by the desktop: the record learns it, the tray restores and focuses it.
  // A loaded desktop may let the first request go while it still settles
  // the window; the user would simply press again.
  bool minimised = false;
  for (int press = 0; press < 6 && !minimised; ++press) {
    run(fmt::format("xdotool windowminimize {}", w));
    minimised = testing::wait_until([&] { return shell_->windows().get("main")->minimized; }, 5s);
  }
  ASSERT_TRUE(minimised) << "the minimise was not read back";
  ASSERT_TRUE(shell_->tray()->click_item("tray-open").ok());
  EXPECT_TRUE(testing::wait_until([&] { return desktop_.viewable(w) && desktop_.active_window() == w; }, 10s))
      << "not restored and focused";

  // Closed through the window manager: hidden for real, out of the client list.
  desktop_.close_through_wm(w);
  auto listed = [&] {
    auto list = desktop_.client_list();
    return std::find(list.begin(), list.end(), w) != list.end();
  };
  EXPECT_TRUE(testing::wait_until([&] { return !listed() && !desktop_.viewable(w); }, 10s)) << "the closed window is still listed";
  EXPECT_TRUE(testing::wait_until([&] { return !shell_->windows().get("main")->visible; }, 5s));
  // The page lived on: the same document, still connected, and told to
  // keep little memory while nobody sees it. (Chromium does not always
  // report a window withdrawn by another client as hidden to the page, so
  // its visibility state is not the test.)
  EXPECT_EQ(page_value("window.kept"), Json(7));
  EXPECT_EQ(shell_->windows().get("main")->memory_target, "low");
  EXPECT_TRUE(page_connected());

  ASSERT_TRUE(shell_->tray()->click_item("tray-open").ok());
  EXPECT_TRUE(testing::wait_until([&] { return listed() && desktop_.viewable(w) && desktop_.active_window() == w; }, 10s))
      << "the tray did not show it again";
}

// A desktop with no panel to show a tray icon (openbox alone, no session
// bus): a hidden window could never come back, so closing minimises it.
TEST_F(DesktopWindowTest, WithoutATrayIconClosingMinimises) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = bus != nullptr ? bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vokra-no-bus", 1);
  open_program(chromium(), true);
  if (bus != nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(testing::wait_until([&] { return page_connected(); }, 60s)) << "the main page never connected";
  const Window w = main_window();
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(shell_->tray()->shown());

  desktop_.close_through_wm(w);
  EXPECT_TRUE(testing::wait_until([&] { return shell_->windows().get("main")->minimized; }, 10s)) << "the close did not minimise";
  const auto list = desktop_.client_list();
  EXPECT_NE(std::find(list.begin(), list.end(), w), list.end()) << "the window left the taskbar";
  EXPECT_TRUE(testing::wait_until([&] { return !desktop_.viewable(w); }, 10s)) << "the window is still on the screen";
  EXPECT_TRUE(shell_->windows().get("main")->visible);
  EXPECT_TRUE(page_connected());
}

// The page draws the title bar, so the window manager draws none; a press
// on the page's caption moves the window and one on its edges sizes it,
// both handed to the window manager, and the title bar's buttons keep
// their clicks.
TEST_F(DesktopWindowTest, FramelessItMovesByThePagesCaptionAndSizesFromItsEdges) {
  testing::LogCapture log;
  auto options = chromium();
  // Slow to read the window back, so a minimise by the desktop is still
  // unread when the page's caption changes (at the end).
  options.state_poll = 3s;
  open_program(options);
  ASSERT_TRUE(testing::wait_until([&] { return page_connected(); }, 60s)) << "the main page never connected";
  const Window w = main_window();
  ASSERT_NE(w, 0u);
  Display* dpy = desktop_.dpy();
  auto origin = [&] {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    return std::pair{x, y};
  };
  auto pointer = [&] {
    Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask);
    return std::pair{x, y};
  };
  auto frameless = [&] {
    return run(fmt::format("xprop -id {} _NET_FRAME_EXTENTS", w)).find("= 0, 0, 0, 0") != std::string::npos;
  };
  EXPECT_TRUE(testing::wait_until(frameless, 10s)) << "the window manager's frame is still there: "
                                     << run(fmt::format("xprop -id {} _NET_FRAME_EXTENTS _MOTIF_WM_HINTS", w));
  int work[4] = {};
  ASSERT_EQ(std::sscanf(run("xprop -root _NET_WORKAREA").c_str(), "_NET_WORKAREA(CARDINAL) = %d, %d, %d, %d", &work[0],
                        &work[1], &work[2], &work[3]),
            4);
  {
    auto [x, y] = origin();
    auto [width, height] = desktop_.size_of(w);
    EXPECT_TRUE(x >= work[0] && y >= work[1] && x + width <= work[0] + work[2] && y + height <= work[1] + work[3])
        << x << "," << y << " " << width << "x" << height;
  }

  // The page said where its caption is: the title bar up to its buttons.
  // The window may still be settling into its place: the page says again
  // whenever its title bar changes, so the two are compared until they agree.
  Json bar;
  auto caption = [&] {
    bar = page_value(
        "[document.querySelector('.titlebar-buttons').getBoundingClientRect().left,"
        " document.querySelector('.titlebar').getBoundingClientRect().bottom]");
    return bar.is_array() && bar.size() == 2 &&
           shell_->windows().get("main")->drag_regions ==
               std::vector<shell::Rect>{{0, 0, static_cast<int>(std::lround(bar[0].get<double>())),
                                         static_cast<int>(std::lround(bar[1].get<double>()))}};
  };
  EXPECT_TRUE(testing::wait_until(caption, 30s)) << "the caption is not the title bar: " << bar.dump() << " against "
                                   << shell_->windows().get("main")->drag_regions.size() << " regions";

  // Pressed on the caption and dragged: the window follows the pointer,
  // and the program reads where it went.
  auto drag = [&](std::pair<int, int> from, std::pair<int, int> by, const std::function<bool()>& done) {
    const auto start_at = origin();
    const auto start_size = desktop_.size_of(w);
    run(fmt::format("xdotool mousemove {} {} mousedown 1", from.first, from.second));
    bool followed = false;
    // Nudged until the window manager, handed the press, follows the
    // pointer; once it does, a busy one is given time to catch up, as a
    // nudge would only move the goal again. A press that has moved
    // nothing for a while is let go and pressed again, as a user would.
    for (int i = 0; i < 20 && !followed; ++i) {
      const bool unmoved = origin() == start_at && desktop_.size_of(w) == start_size;
      if (unmoved && i > 0 && i % 5 == 0) {
        run(fmt::format("xdotool mouseup 1 mousemove {} {} mousedown 1", from.first, from.second));
      }
      if (i == 0 || unmoved) {
        run(fmt::format("xdotool mousemove {} {}", from.first + by.first + i % 2, from.second + by.second));
      }
      followed = testing::wait_until(done, 1s);
    }
    run("xdotool mouseup 1");
    return followed;
  };
  // A busy desktop may still be bringing the window to the place and size
  // the program asked for; a drag starts from where it settled.
  EXPECT_TRUE(testing::wait_until([&] {
    auto info = shell_->windows().get("main");
    auto [x, y] = origin();
    auto [width, height] = desktop_.size_of(w);
    return info->position.x == x && info->position.y == y && info->size.width == width && info->size.height == height;
  }, 30s)) << "the window is not where the record says";
  const auto [x0, y0] = origin();
  const auto [w0, h0] = desktop_.size_of(w);
  const std::pair<int, int> press{x0 + 60, y0 + 20};
  // Away from the work area's edges, which the pointer cannot pass: a
  // window as tall as the work area moves sideways only.
  const auto room = [](int before, int after, int by) { return before >= by ? -by : after >= by ? by : 0; };
  const std::pair<int, int> move_by{room(x0 - work[0], work[0] + work[2] - (x0 + w0), 150),
                                    room(y0 - work[1], work[1] + work[3] - (y0 + h0), 60)};
  EXPECT_TRUE(drag(press, move_by, [&] {
    auto [x, y] = origin();
    auto [px, py] = pointer();
    return px != press.first && x - x0 == px - press.first && y - y0 == py - press.second;
  })) << "the caption did not move the window: it is at " << origin().first << "," << origin().second;
  const auto [x1, y1] = origin();
  EXPECT_EQ(desktop_.size_of(w), (std::pair{w0, h0}));
  EXPECT_TRUE(testing::wait_until([&] {
    auto info = shell_->windows().get("main");
    return info->position.x == x1 && info->position.y == y1;
  }, 10s)) << "the record says " << shell_->windows().get("main")->position.x << ","
           << shell_->windows().get("main")->position.y;

  // Sized from an edge and from a corner, by as much as the pointer went.
  struct Edge {
    const char* what;
    std::pair<int, int> at;  // from the window's top left corner
    std::pair<int, int> by;
    int dx, dy, dw, dh;  // what the window does, per pointer pixel
  };
  for (Edge e : {Edge{"left edge", {1, 300}, {-70, 0}, 1, 0, -1, 0},
                  Edge{"bottom right corner", {-2, -2}, {90, 60}, 0, 0, 1, 1}}) {
    const auto [x, y] = origin();
    const auto [width, height] = desktop_.size_of(w);
    // The window may have been moved against the work area's edge, where the
    // pointer stops before the window manager does: the edge or corner goes
    // the other way then, shrinking the window by as much.
    if (e.dw > 0 && x + width + e.by.first > work[0] + work[2]) e.by.first = -e.by.first;
    if (e.dh > 0 && y + height + e.by.second > work[1] + work[3]) e.by.second = -e.by.second;
    if (e.dx > 0 && x + e.by.first < work[0]) e.by.first = -e.by.first;
    const std::pair<int, int> at{x + (e.at.first < 0 ? width + e.at.first : e.at.first),
                                 y + (e.at.second < 0 ? height + e.at.second : e.at.second)};
    EXPECT_TRUE(drag(at, e.by, [&] {
      auto [nx, ny] = origin();
      auto [nw, nh] = desktop_.size_of(w);
      auto [px, py] = pointer();
      const int mx = px - at.first, my = py - at.second;
      return (mx != 0 || my != 0) && nx - x == e.dx * mx && ny - y == e.dy * my && nw - width == e.dw * mx &&
             nh - height == e.dh * my;
    })) << e.what << ": " << origin().first << "," << origin().second << " " << desktop_.size_of(w).first << "x"
        << desktop_.size_of(w).second;
  }
  // Dragged far inside, a corner stops at the configured minimum size.
  {
    const auto [x, y] = origin();
    const auto [width, height] = desktop_.size_of(w);
    EXPECT_TRUE(drag({x + width - 2, y + height - 2}, {-900, -700}, [&] { return desktop_.size_of(w) == std::pair{800, 600}; }))
        << desktop_.size_of(w).first << "x" << desktop_.size_of(w).second;
  }
  const auto [w2, h2] = desktop_.size_of(w);
  EXPECT_TRUE(testing::wait_until([&] {
    auto info = shell_->windows().get("main");
    return info->size.width == w2 && info->size.height == h2;
  }, 10s)) << "the record says " << shell_->windows().get("main")->size.width << "x"
           << shell_->windows().get("main")->size.height;

  // Maximised and restored, the browser asks for a frame again; it stays off.
  ASSERT_TRUE(shell_->windows().toggle_maximize("main").ok());
  EXPECT_TRUE(testing::wait_until([&] { return desktop_.size_of(w).first == work[2]; }, 10s)) << "not maximised";
  ASSERT_TRUE(shell_->windows().toggle_maximize("main").ok());
  EXPECT_TRUE(testing::wait_until([&] { return desktop_.size_of(w) == std::pair{w2, h2}; }, 10s)) << "not restored";
  // Maximised by the page's button and left so while the program reads the
  // window back, then restored by it: back to the bounds before, in the
  // record too (the ones kept for the next start), not to the screen's.
  const auto [rx, ry] = origin();
  ASSERT_TRUE(shell_->windows().toggle_maximize("main").ok());
  ASSERT_TRUE(testing::wait_until([&] { return desktop_.size_of(w).first == work[2]; }, 10s)) << "not maximised";
  ASSERT_TRUE(testing::wait_until([&] { return page_value("innerWidth") == Json(work[2]); }, 10s));
  EXPECT_FALSE(testing::wait_until([&] { return shell_->windows().get("main")->size.width == work[2]; }, 2s))
      << "the record took the maximised size for its own";
  ASSERT_TRUE(shell_->windows().toggle_maximize("main").ok());
  EXPECT_TRUE(testing::wait_until([&] { return desktop_.size_of(w) == std::pair{w2, h2} && origin() == std::pair{rx, ry}; }, 10s))
      << "restored to " << origin().first << "," << origin().second << " " << desktop_.size_of(w).first << "x"
      << desktop_.size_of(w).second;
  EXPECT_TRUE(testing::wait_until([&] {
    auto info = shell_->windows().get("main");
    return !info->maximized && info->size.width == w2 && info->size.height == h2;
  }, 10s)) << "the record says " << shell_->windows().get("main")->size.width << "x"
           << shell_->windows().get("main")->size.height;
  EXPECT_TRUE(testing::wait_until(frameless, 10s)) << run(fmt::format("xprop -id {} _NET_FRAME_EXTENTS _MOTIF_WM_HINTS", w));
  EXPECT_TRUE(desktop_.screenshot(w, fs::temp_directory_path() / "vokra-main-window-moved.png"));

  // The title bar's buttons are the page's: minimise minimises.
  const auto [bx, by] = origin();
  run(fmt::format("xdotool mousemove {} {} click 1", bx + desktop_.size_of(w).first - 46 * 2 - 23, by + 20));
  EXPECT_TRUE(testing::wait_until([&] { return shell_->windows().get("main")->minimized; }, 10s)) << "the minimise button missed";

  // Moved by the desktop and read back, then minimised by it, and the
  // page's caption changes before the program has read the minimise back:
  // the window stays minimised. The record then differs from what was last
  // asked of the window in more than the caption, and still asks nothing.
  ASSERT_TRUE(shell_->tray()->click_item("tray-open").ok());
  ASSERT_TRUE(testing::wait_until([&] { return desktop_.viewable(w) && !shell_->windows().get("main")->minimized; }, 10s));
  // Shown, the window may still be going to the place the record asks, and
  // the program puts it back there once after it is on the screen: a move
  // the record has not learned is made again.
  const shell::Point was = shell_->windows().get("main")->position;
  const int to_x = was.x > work[0] + 40 ? was.x - 40 : was.x + 40;
  bool learned = false;
  for (int i = 0; i < 5 && !learned; ++i) {
    run(fmt::format("xdotool windowmove {} {} {}", w, to_x, was.y));
    learned = testing::wait_until([&] { return origin().first == to_x && shell_->windows().get("main")->position.x == to_x; }, 10s);
  }
  ASSERT_TRUE(learned) << "the record never learned where the desktop moved the window: it says "
                       << shell_->windows().get("main")->position.x << ", the window is at " << origin().first;
  run(fmt::format("xdotool windowminimize {}", w));
  ASSERT_TRUE(testing::wait_until([&] { return !desktop_.viewable(w); }, 10s));
  ASSERT_TRUE(shell_->windows().set_drag_regions("main", {shell::Rect{0, 0, 300, 41}}).ok());
  EXPECT_TRUE(testing::wait_until([&] { return shell_->windows().get("main")->minimized; }, 10s)) << "the minimise was undone";
  EXPECT_FALSE(desktop_.viewable(w));
  EXPECT_TRUE(log.lines_with("could not").empty());
}

// Bounds go both ways: what the program asks for is where the window
// goes, and where the user drags it is what the program then believes, so
// a later placement starts from the real window. Focus asked for by the
// program moves it from another application.
TEST_F(DesktopWindowTest, MovedAndFocusedByTheProgramAndMovedByTheUser) {
  open_program(chromium());
  ASSERT_TRUE(testing::wait_until([&] { return page_connected(); }, 60s)) << "the main page never connected";
  const Window w = main_window();
  ASSERT_NE(w, 0u);
  auto client_origin = [&] {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(desktop_.dpy(), w, DefaultRootWindow(desktop_.dpy()), 0, 0, &x, &y, &child);
    return std::pair{x, y};
  };

  ASSERT_TRUE(shell_->windows().set_size("main", shell::Size{900, 700}).ok());
  ASSERT_TRUE(shell_->windows().set_position("main", shell::Point{300, 120}).ok());
  EXPECT_TRUE(testing::wait_until([&] { return desktop_.size_of(w) == std::pair{900, 700}; }, 10s))
      << desktop_.size_of(w).first << "x" << desktop_.size_of(w).second;
  // The frame the window manager draws sits around the asked-for place.
  EXPECT_TRUE(testing::wait_until([&] {
    auto [x, y] = client_origin();
    return x >= 300 && x < 340 && y >= 120 && y < 180;
  }, 10s)) << client_origin().first << "," << client_origin().second;

  run(fmt::format("xdotool windowmove {} 640 260", w));
  EXPECT_TRUE(testing::wait_until([&] {
    auto info = shell_->windows().get("main");
    auto [x, y] = client_origin();
    return x != 0 && info->position.x == x && info->position.y == y && info->size.width == 900 && info->size.height == 700;
  }, 10s)) << "the record says " << shell_->windows().get("main")->position.x << ","
           << shell_->windows().get("main")->position.y << ", the window is at " << client_origin().first << ","
           << client_origin().second;

  const pid_t other = XServer::spawn({"xmessage", "-name", "other", "another application"}, -1);
  ASSERT_TRUE(testing::wait_until([&] { return desktop_.active_window() != w && desktop_.active_window() != 0; }, 10s))
      << "the other application never took the focus";
  ASSERT_TRUE(shell_->windows().set_focus("main").ok());
  EXPECT_TRUE(testing::wait_until([&] { return desktop_.active_window() == w; }, 10s)) << "the focus stayed elsewhere";
  // The user goes back to the other application: the record says so.
  const std::string ids = run("xdotool search --classname '^other$' 2>/dev/null");
  ASSERT_FALSE(ids.empty()) << "the other application's window was not found";
  const Window other_window = std::stoul(ids);
  ASSERT_TRUE(testing::wait_until([&] {
    run(fmt::format("xdotool windowactivate {} 2>/dev/null", other_window));
    return desktop_.active_window() == other_window;
  }, 10s)) << "the other application did not take the focus back";
  EXPECT_TRUE(testing::wait_until([&] { return !shell_->windows().get("main")->focused; }, 10s)) << "the loss of focus was not read back";
  stop(other);
}

// The X window destroyed from outside (no close request reaches the
// page): the browser keeps the page running with nowhere to show it. The
// program opens it again in a new window, which rests in the tray like a
// closed one until "Open Vokra".
TEST_F(DesktopWindowTest, ADestroyedWindowIsOpenedAgainFromTheTray) {
  testing::LogCapture log;
  open_program(chromium());
  ASSERT_TRUE(testing::wait_until([&] { return page_connected(); }, 60s)) << "the main page never connected";
  const Window w = main_window();
  ASSERT_NE(w, 0u);
  const pid_t browser = shell_->browser_pid("main");

  run(fmt::format("xdotool windowclose {}", w));
  ASSERT_TRUE(testing::wait_until([&] { return !log.lines_with("[chromium] the main window was destroyed").empty(); }, 10s))
      << "the destroyed window went unnoticed";
  // The page is loaded into the new window before it goes to the tray: a
  // loaded desktop can take a while.
  EXPECT_TRUE(testing::wait_until([&] { return !shell_->windows().get("main")->visible; }, 90s));
  // Resting in the tray is true of the desktop too: the browser maps the
  // new window itself, maybe after the record was hidden.
  EXPECT_TRUE(testing::wait_until([&] {
    const std::string all = run("xdotool search --class '^Vokra$' 2>/dev/null");
    const std::string shown = run("xdotool search --onlyvisible --class '^Vokra$' 2>/dev/null");
    return !all.empty() && shown.empty() && !shell_->windows().get("main")->visible;
  }, 60s)) << "the reopened window shows while its record rests in the tray";
  ASSERT_TRUE(shell_->tray()->click_item("tray-open").ok());
  const Window again = main_window();
  ASSERT_NE(again, 0u) << "no window came back";
  EXPECT_NE(again, w);
  EXPECT_TRUE(testing::wait_until([&] { return desktop_.viewable(again) && desktop_.active_window() == again; }, 10s));
  // The same browser, one page in it, loaded with its credentials and connected.
  EXPECT_EQ(shell_->browser_pid("main"), browser);
  EXPECT_TRUE(testing::wait_until([&] { return page_connected(); }, 30s)) << "the reopened page never connected";
  EXPECT_TRUE(testing::wait_until([&] { return desktop_.dark_pixels(again, 0, 40) > 100; }, 60s)) << "the page's title bar never showed";
  EXPECT_EQ(page_value("location.href.includes('token')"), Json(false));
  EXPECT_TRUE(log.lines_with("could not").empty());
}

// Shown from the tray, the window is read while the desktop is still
// putting it on the screen: its state already set, not yet mapped. That is
// no hide of the user's, and the window must not be withdrawn for it.
TEST_F(DesktopWindowTest, ShownFromTheTrayItStaysShownWhileTheDesktopMapsItLate) {
  desktop_.stop_window_manager();
  SteppedWindowManager wm(desktop_.display());
  ASSERT_TRUE(wm.running());
  open_program(chromium());
  ASSERT_TRUE(testing::wait_until([&] { return page_connected(); }, 60s)) << "the main page never connected";
  const Window w = main_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(shell_->windows().close("main").ok());
  ASSERT_TRUE(testing::wait_until([&] { return !desktop_.viewable(w) && !shell_->windows().get("main")->visible; }, 30s));

  wm.hold_maps();
  ASSERT_TRUE(shell_->tray()->click_item("tray-open").ok());
  ASSERT_TRUE(wm.holds(w, 30s)) << "the window was never asked back onto the screen";
  // The program puts back a minimum size the window lost each time it
  // reads it: three times back (the browser may set it once itself) is
  // proof that it read the window, and learned what it read, while the
  // desktop held it.
  for (int i = 0; i < 3; ++i) {
    desktop_.drop_min_size(w);
    ASSERT_TRUE(testing::wait_until([&] { return desktop_.min_width(w) > 0; }, 30s)) << "the window was not read";
  }
  EXPECT_TRUE(shell_->windows().get("main")->visible) << "the window being shown was taken for hidden";
  wm.let_go();
  EXPECT_TRUE(testing::wait_until([&] { return desktop_.viewable(w) && shell_->windows().get("main")->visible; }, 30s))
      << "the window shown from the tray was taken for hidden";
  EXPECT_TRUE(testing::wait_until([&] { return desktop_.dark_pixels(w, 0, 40) > 100; }, 60s)) << "the page's title bar never showed";
}

// The browser killed under the window: it is reaped, a new one is started
// and loads the page, which connects again; a browser that keeps dying is
// not started for ever, and opening the window brings one back then.
TEST_F(DesktopWindowTest, ABrowserThatDiesIsReplaced) {
  testing::LogCapture log;
  open_program(chromium());
  ASSERT_TRUE(testing::wait_until([&] { return page_connected(); }, 60s)) << "the main page never connected";
  ASSERT_NE(main_window(), 0u);
  const pid_t first = shell_->browser_pid("main");
  ASSERT_GT(first, 0);

  ::kill(first, SIGKILL);
  ASSERT_TRUE(testing::wait_until([&] { return shell_->browser_pid("main") != first && shell_->browser_pid("main") > 0; }, 30s))
      << "no new browser";
  // Not left a zombie.
  EXPECT_TRUE(testing::wait_until([&] { return !fs::exists("/proc/" + std::to_string(first)); }, 10s));
  EXPECT_TRUE(testing::wait_until([&] { return page_connected(); }, 60s)) << "the new browser's page never connected";
  const Window again = main_window();
  ASSERT_NE(again, 0u);
  EXPECT_TRUE(testing::wait_until([&] { return desktop_.dark_pixels(again, 0, 40) > 100; }, 15s)) << "the page never showed";
  EXPECT_TRUE(log.lines_with("could not be opened again").empty());

  // Killed again and again: after three restarts it waits for the user, and
  // the user is told so once.
  std::atomic<int> told{0};
  shell_->on_main_browser_given_up([&told] { ++told; });
  for (int i = 0; i < 3; ++i) {
    // The restart may still be starting the browser; kill(0) would end the
    // whole process group.
    pid_t pid = 0;
    ASSERT_TRUE(testing::wait_until([&] { return (pid = shell_->browser_pid("main")) > 0 && page_connected(); }, 60s)) << "restart " << i;
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(testing::wait_until([&] { return shell_->browser_pid("main") != pid; }, 30s));
  }
  ASSERT_TRUE(testing::wait_until([&] { return !log.lines_with("the main window waits until it is opened again").empty(); }, 30s));
  EXPECT_EQ(shell_->browser_pid("main"), 0);
  EXPECT_TRUE(testing::wait_until([&] { return told.load() == 1; }, 10s)) << "the user was not told";
  ASSERT_TRUE(shell_->tray()->click_item("tray-open").ok());
  EXPECT_TRUE(testing::wait_until([&] { return shell_->browser_pid("main") > 0 && page_connected(); }, 60s))
      << "opening the window brought no browser back";
  EXPECT_EQ(told.load(), 1);
  shell_->on_main_browser_given_up(nullptr);
}

// The inodes of the sockets process `pid` holds open.
std::set<std::string> sockets_of(const std::string& pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code rec;
    const std::string target = fs::read_symlink(fd.path(), rec).string();
    if (target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

TEST_F(DesktopWindowTest, NoSocketOfOursReachesTheBrowserAndItsProfileNeverHoldsTheToken) {
  open_program(chromium());
  ASSERT_TRUE(testing::wait_until([&] { return page_connected(); }, 60s)) << "the main page never connected";
  const std::string token = shell_->token_of("main");
  ASSERT_EQ(token.size(), 32u);
  // The page got its credentials over the pipe, not in its address.
  EXPECT_EQ(page_value("location.href.includes('token')"), Json(false));

  const auto ours = sockets_of("self");
  ASSERT_FALSE(ours.empty());
  const std::string browser = std::to_string(shell_->browser_pid("main"));
  for (const auto& socket : sockets_of(browser)) EXPECT_EQ(ours.count(socket), 0u) << "the browser holds our " << socket;

  // Closed with the program, the browser has written everything it keeps.
  shell_->exit(0);
  ui_.join();
  shell_.reset();
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(profile_, fs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path() << " holds the token";
  }
  EXPECT_GT(files, 10) << "the browser kept no profile to look at";
}

// A browser that keeps failing the start-up exchange leaves a window whose
// page never connects; the watchdog rebuilds it, and the new one loads.
TEST_F(DesktopWindowTest, APageThatNeverLoadsIsRebuiltByTheWatchdog) {
  testing::LogCapture log;
  auto seam = std::make_shared<std::atomic<int>>(3);
  auto o = chromium();
  o.fail_startup_exchanges = seam;
  open_program(o);
  // A few failed exchanges are only a slow start: retried, the page loads.
  ASSERT_TRUE(testing::wait_until([&] { return page_connected(); }, 60s)) << "a slow first exchange lost the page";
  EXPECT_FALSE(log.lines_with("[chromium] start-up exchange 1 failed").empty());
  shell_->exit(0);
  ui_.join();
  shell_.reset();

  seam->store(1'000'000);
  o.startup_timeout = 1s;
  open_program(o);
  ASSERT_TRUE(testing::wait_until([&] { return !log.lines_with("[chromium] the main page could not be loaded").empty(); }, 30s));
  seam->store(0);
  auto clock = platform::system_clock();
  window::MainWatchdog watchdog{*shell_, *clock,
                                [app = shell_.get()] {
                                  window::recreate_main_window(*app, window::MainWindowConfig{}, false,
                                                               window::WebViewContext{});
                                },
                                "en",
                                window::MainWatchdogTimings{100ms, 5s, 800ms, 20ms}};
  window::run_main_webview_watchdog(watchdog);
  EXPECT_EQ(log.lines_starting("[main-webview]"),
            (std::vector<std::string>{"[main-webview] main window webview is unavailable; recreating it",
                                      "[main-webview] main window recreated"}));
  EXPECT_TRUE(testing::wait_until([&] { return page_connected(); }, 60s)) << "the rebuilt window's page never connected";
}

}  // namespace
}  // namespace vokra
