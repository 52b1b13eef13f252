// The WebKitGTK host, built as the module the program loads when it shows
// its small windows (webkit_loader.cpp); the only code linked with GTK.

#include "shell/webview/webkit_host.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "common/threads.h"
#include "shell/webview/webview.h"

namespace {
vokra::shell::WebKitModuleServices g_services;
}  // namespace

// This module is loaded by the program and has no log or thread registry of
// its own: these reach the program's through the services it handed over.
namespace vokra {
namespace log {
void write_log_line(std::string_view text) {
  if (g_services.write_log_line != nullptr) g_services.write_log_line(text);
}
}  // namespace log
void set_current_thread_name(std::string name) {
  if (g_services.set_thread_name != nullptr) g_services.set_thread_name(std::move(name));
}
}  // namespace vokra

namespace vokra::shell {

namespace {

// Errors about windows that just went are normal on a live desktop; the
// toolkit's own handlers would end the whole program for them, and for a
// display that closed.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
int quiet_io_error(Display*) { return 0; }

std::string plain_address(const std::string& url) { return url.substr(0, url.find('#')); }

// The web and network processes WebKit started for us, still running.
std::vector<pid_t> webkit_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && state != 'Z' && comm.starts_with("WebKit")) out.push_back(std::stoi(name));
  }
  return out;
}

// They would go once they noticed us gone, but not before they had written
// their caches into folders the user may be removing.
void end_webkit_children(std::chrono::milliseconds grace) {
  auto children = webkit_children();
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!children.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    children = webkit_children();
  }
  for (pid_t pid : children) ::kill(pid, SIGKILL);
}

}  // namespace

class GtkHost final : public WebKitHost {
 public:
  struct Impl;
  explicit GtkHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~GtkHost() override;

  void open_window(const WindowInfo& info, const std::string& page_url, const std::string& token) override;
  void mirror(const WindowInfo& info) override;
  void close_window(const std::string& label) override;
  void reload(const std::string& label) override;
  void show_message(const std::string& title, const std::string& text, bool warning) override;
  void choose_files(FileDialogRequest request, std::function<void(Result<std::vector<std::string>>)> done) override;
  void raise_file_dialog() override;
  bool alive() const override;
  bool page_answers(const std::string& label) const override;

 private:
  std::shared_ptr<Impl> impl_;
};

struct GtkHost::Impl : std::enable_shared_from_this<GtkHost::Impl> {
  WebKitOptions opts;
  WebKitHostEvents events;
  std::string display_name;
  std::thread thread;
  GMainLoop* loop = nullptr;  // host thread only, after start
  // The views' own context, keeping nothing on disk. WebKit's default one
  // lives in a static that the process's exit handlers would release on the
  // main thread, which WebKit does not allow (the process aborts); ours is
  // made and released on the host thread.
  WebKitWebContext* context = nullptr;
  std::atomic<bool> running{false};
  std::atomic<bool> lost{false};

  // What other threads may read.
  mutable std::mutex mu;
  std::map<std::string, bool> answering;

  // Host thread only.
  struct Win {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string url;
    WindowInfo applied;
    Impl* host = nullptr;
    // Where the page last drew anything, and where it drew nearly opaque
    // pixels (none: not known since the last show).
    std::optional<std::vector<XRectangle>> drawn;
    std::vector<XRectangle> solid;
    guint snapshot_timer = 0;
    bool snapshot_pending = false;
    GCancellable* cancel = nullptr;
  };
  std::map<std::string, std::unique_ptr<Win>> wins;
  std::set<GtkWidget*> dialogs;  // host thread only; destroyed with the host

  // The open file dialog (host thread only): GTK's native chooser, GTK's own
  // dialog inside it when that is what shows, the window it is modal to,
  // and who waits for its answer.
  using ChooserDone = std::function<void(Result<std::vector<std::string>>)>;
  GtkFileChooserNative* chooser = nullptr;
  GtkWindow* chooser_window = nullptr;
  GdkWindow* chooser_parent = nullptr;
  ChooserDone chooser_done;
  void open_chooser(FileDialogRequest request, ChooserDone done);
  void finish_chooser(std::vector<std::string> chosen);

  // Queues fn for the host thread; dropped once the loop is gone.
  bool post(std::function<void()> fn) {
    if (!running.load()) return false;
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return true;
  }

  void run(std::promise<Result<std::vector<Monitor>>> started);
  std::vector<Monitor> read_monitors() const;
  void build(const WindowInfo& info, const std::string& url, const std::string& token);
  void apply(Win& w, const WindowInfo& info);
  void destroy(const std::string& label);
  int scale_of(const Win& w) const { return std::max(1, gtk_widget_get_scale_factor(w.window)); }
  void set_answering(const std::string& label, bool on) {
    std::lock_guard lock(mu);
    answering[label] = on;
  }
  void on_display_lost();
  void shape(Win& w);
  void follow_drawing(Win& w, bool on);
  static void on_io_exit(Display*, void* user) { static_cast<Impl*>(user)->on_display_lost(); }
};

namespace {

// The parts of a snapshot whose alpha is above `min_alpha`, as rectangles
// in window pixels; rows with the same runs are merged.
std::vector<XRectangle> drawn_rects(cairo_surface_t* snapshot, std::uint32_t min_alpha) {
  std::vector<XRectangle> out;
  cairo_surface_t* image = cairo_surface_map_to_image(snapshot, nullptr);
  const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  std::vector<std::pair<int, int>> previous, row;
  std::size_t previous_start = 0;
  for (int y = 0; data != nullptr && y < height; ++y) {
    row.clear();
    const auto* px = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width;) {
      if ((px[x] >> 24) <= min_alpha) {
        ++x;
        continue;
      }
      const int from = x;
      while (x < width && (px[x] >> 24) > min_alpha) ++x;
      row.emplace_back(from, x - from);
    }
    if (!row.empty() && row == previous) {
      for (std::size_t i = previous_start; i < out.size(); ++i) ++out[i].height;
      continue;
    }
    previous = row;
    previous_start = out.size();
    for (auto [x, len] : row)
      out.push_back(XRectangle{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(len), 1});
  }
  cairo_surface_unmap_image(snapshot, image);
  return out;
}

bool same_rects(const std::vector<XRectangle>& a, const std::vector<XRectangle>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const XRectangle& l, const XRectangle& r) {
    return l.x == r.x && l.y == r.y && l.width == r.width && l.height == r.height;
  });
}

}  // namespace

// A hidden window stays mapped with nothing of it on the screen (an empty
// bounding shape, and no opacity for a compositing manager): a web view
// that is not mapped runs no animation frame and no resize observer, so its
// page could neither draw ahead of a show nor measure itself before one.
// A shown window takes input only where its page drew (the card, never the
// clear margin around it), and none while it ignores the cursor. Without a
// compositing manager nothing blends the clear parts, so the window is cut
// to what the page drew. Set on the X window itself: GDK leaves an empty
// shape unset.
void GtkHost::Impl::shape(Win& w) {
  GdkWindow* gw = gtk_widget_get_window(w.window);
  if (gw == nullptr) return;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  const ::Window xid = GDK_WINDOW_XID(gw);
  const bool visible = w.applied.visible;
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(w.window));
  static const std::vector<XRectangle> nothing;
  const std::vector<XRectangle>* drawn = w.drawn ? &*w.drawn : nullptr;  // null: the whole window
  auto set = [&](int kind, const std::vector<XRectangle>* rects) {
    if (rects == nullptr) {
      XShapeCombineMask(dpy, xid, kind, 0, 0, None, ShapeSet);
    } else {
      std::vector<XRectangle> copy = *rects;
      XShapeCombineRectangles(dpy, xid, kind, 0, 0, copy.data(), static_cast<int>(copy.size()), ShapeSet, Unsorted);
    }
  };
  // Unblended, a faint shadow would show as a black band: only what is
  // nearly opaque stays.
  set(ShapeBounding, !visible ? &nothing : composited || !drawn ? nullptr : &w.solid);
  set(ShapeInput, !visible || w.applied.ignore_cursor_events ? &nothing : drawn);
  XFlush(dpy);
  // A compositing manager may keep drawing what the shape no longer holds;
  // it does follow the window's opacity.
  gtk_widget_set_opacity(w.window, visible ? 1.0 : 0.0);
}

// While shown, what the page draws is read back a few times a second, so
// the shapes follow the page as its content grows and shrinks.
void GtkHost::Impl::follow_drawing(Win& w, bool on) {
  if (!on) {
    if (w.snapshot_timer != 0) g_source_remove(w.snapshot_timer);
    w.snapshot_timer = 0;
    w.drawn.reset();
    return;
  }
  if (w.snapshot_timer != 0) return;
  auto take = +[](gpointer data) -> gboolean {
    auto* w = static_cast<Win*>(data);
    if (w->snapshot_pending) return G_SOURCE_CONTINUE;
    w->snapshot_pending = true;
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, w->cancel,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          cairo_surface_t* snapshot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (error != nullptr) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            if (!cancelled) static_cast<Win*>(data)->snapshot_pending = false;  // gone otherwise
            return;
          }
          auto* w = static_cast<Win*>(data);
          w->snapshot_pending = false;
          std::vector<XRectangle> rects = drawn_rects(snapshot, 8);
          std::vector<XRectangle> solid = drawn_rects(snapshot, 160);
          cairo_surface_destroy(snapshot);
          if (!w->applied.visible || (w->drawn && same_rects(*w->drawn, rects) && same_rects(w->solid, solid))) return;
          w->drawn = std::move(rects);
          w->solid = std::move(solid);
          w->host->shape(*w);
        },
        w);
    return G_SOURCE_CONTINUE;
  };
  take(&w);
  w.snapshot_timer = g_timeout_add(120, take, &w);
}

void GtkHost::Impl::on_display_lost() {
  if (lost.exchange(true)) return;
  running = false;
  if (events.display_lost) events.display_lost(fmt::format("the X display {} closed", display_name));
  if (loop != nullptr) g_main_loop_quit(loop);
}

std::vector<Monitor> GtkHost::Impl::read_monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle geo{}, work{};
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    Monitor mon;
    mon.name = fmt::format("\\\\.\\DISPLAY{}", i + 1);
    mon.position = Point{geo.x * scale, geo.y * scale};
    mon.size = Size{geo.width * scale, geo.height * scale};
    mon.work_area = Rect{work.x * scale, work.y * scale, (work.x + work.width) * scale, (work.y + work.height) * scale};
    mon.scale_factor = scale;
    mon.primary = gdk_monitor_is_primary(m);
    out.push_back(std::move(mon));
  }
  return out;
}

void GtkHost::Impl::run(std::promise<Result<std::vector<Monitor>>> started) {
  XInitThreads();
  gdk_set_allowed_backends("x11");
  // GTK would switch the whole process to the user's locale, from this
  // thread, under the others: numbers parsed with strtod would then expect
  // a decimal comma in many languages.
  gtk_disable_setlocale();
  std::string arg0 = "vokra", arg1 = "--display", arg2 = display_name;
  char* argv_storage[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  char** argv = argv_storage;
  int argc = display_name.empty() ? 1 : 3;
  if (!gtk_init_check(&argc, &argv)) {
    started.set_value(err(fmt::format("GTK cannot open the X display {}", display_name.empty() ? "(unset)" : display_name)));
    return;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    started.set_value(err("GTK opened no X11 display"));
    return;
  }
  if (display_name.empty()) display_name = gdk_display_get_name(display);
  // After GTK's own set-up, which installs handlers that end the process.
  XSetErrorHandler(ignore_x_error);
  XSetIOErrorHandler(quiet_io_error);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_io_exit, this);

  GdkScreen* screen = gdk_display_get_default_screen(display);
  auto monitors_changed = +[](GdkScreen*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->events.monitors) impl->events.monitors(impl->read_monitors());
  };
  g_signal_connect(screen, "monitors-changed", G_CALLBACK(monitors_changed), this);
  g_signal_connect(screen, "size-changed", G_CALLBACK(monitors_changed), this);

  loop = g_main_loop_new(nullptr, FALSE);
  running = true;
  // The program places its windows (the browser's among them) as soon as it
  // knows the monitors; the web context, which starts WebKit's network
  // process, is made meanwhile. Work posted for the windows runs after it.
  started.set_value(read_monitors());
  context = webkit_web_context_new_ephemeral();
  g_main_loop_run(loop);
  running = false;
  if (!lost.load()) {
    // Nothing may be drawn on a display that went away; on a live one the
    // windows go with the host.
    std::vector<std::string> labels;
    for (const auto& [label, w] : wins) labels.push_back(label);
    for (const auto& label : labels) destroy(label);
    for (GtkWidget* d : std::set<GtkWidget*>(dialogs)) gtk_widget_destroy(d);
    if (chooser != nullptr) finish_chooser({});
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Nothing of GTK's may be touched on a display that went; whoever waits
  // for the dialog is answered all the same.
  if (ChooserDone done = std::exchange(chooser_done, nullptr)) done(std::vector<std::string>{});
  g_object_unref(context);
  context = nullptr;
  while (!lost.load() && g_main_context_iteration(nullptr, FALSE)) {
  }
  end_webkit_children(std::chrono::milliseconds(2'000));
}

void GtkHost::Impl::destroy(const std::string& label) {
  auto it = wins.find(label);
  if (it == wins.end()) return;
  std::unique_ptr<Win> w = std::move(it->second);
  wins.erase(it);
  {
    std::lock_guard lock(mu);
    answering.erase(label);
  }
  g_signal_handlers_disconnect_by_data(w->view, w.get());
  g_signal_handlers_disconnect_by_data(w->window, w.get());
  follow_drawing(*w, false);
  g_cancellable_cancel(w->cancel);
  g_object_unref(w->cancel);
  gtk_widget_destroy(w->window);
}

void GtkHost::Impl::build(const WindowInfo& info, const std::string& url, const std::string& token) {
  destroy(info.label);
  auto w = std::make_unique<Win>();
  w->label = info.label;
  w->url = url;
  w->host = this;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, info.title.empty() ? info.label.c_str() : info.title.c_str());
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)); rgba != nullptr)
    gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  // Never the focus: the user keeps typing into the application below.
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_keep_above(win, info.always_on_top);
  const int scale = std::max(1, gtk_widget_get_scale_factor(window));
  gtk_window_set_default_size(win, std::max(1, info.size.width / scale), std::max(1, info.size.height / scale));
  gtk_window_move(win, info.position.x / scale, info.position.y / scale);

  // The token reaches the program's own documents only, never a page it may
  // have been led away to. Patterns name no port: the host and the refused
  // navigations (below) keep the page on the bridge's origin.
  const std::string origin = origin_of(url);
  const std::string scheme_host = origin.substr(0, origin.find(':', origin.find("://") + 3));
  const std::string allow = scheme_host + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string script =
      fmt::format("Object.defineProperty(window, '__vokraBridge', {{value: Object.freeze({{label: {}, token: {}}})}});",
                  Json(info.label).dump(), Json(token).dump());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  w->view = view;
  // Two small pages: drawing them in software needs no GPU, which many
  // desktops (and every virtual one) lack, and starts no GPU process.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);

  Win* raw = w.get();
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                     auto* w = static_cast<Win*>(data);
                     if (e != WEBKIT_LOAD_STARTED && e != WEBKIT_LOAD_FINISHED) return;
                     if (e == WEBKIT_LOAD_STARTED) w->host->set_answering(w->label, true);
                     if (w->host->events.page_load)
                       w->host->events.page_load(w->label, e == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished,
                                                 w->url);
                   }),
                   raw);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     auto* w = static_cast<Win*>(data);
                     w->host->set_answering(w->label, false);
                     if (w->host->events.process_failed) w->host->events.process_failed(w->label, kRenderProcessExited);
                   }),
                   raw);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer data) {
                     auto* w = static_cast<Win*>(data);
                     if (webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(o))) return;
                     if (w->host->events.process_failed)
                       w->host->events.process_failed(w->label, kRenderProcessUnresponsive);
                   }),
                   raw);
  // These pages never need a device, a menu or another site.
  g_signal_connect(view, "permission-request", G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                     webkit_permission_request_deny(r);
                     return TRUE;
                   }),
                   raw);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   raw);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     auto* w = static_cast<Win*>(data);
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
                         origin_of(uri) == origin_of(w->url))
                       return FALSE;
                     webkit_policy_decision_ignore(d);
                     return TRUE;
                   }),
                   raw);

  // A window manager that frames the window takes the input shape over to
  // its frame only when the shape changes after the window is managed.
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* w = static_cast<Win*>(data);
                     w->host->shape(*w);
                     return FALSE;
                   }),
                   raw);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(window);
  w->cancel = g_cancellable_new();
  w->applied = info;
  shape(*w);
  follow_drawing(*w, info.visible);
  {
    std::lock_guard lock(mu);
    answering[info.label] = true;
  }
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show(window);
  wins[info.label] = std::move(w);
}

void GtkHost::Impl::apply(Win& w, const WindowInfo& info) {
  GtkWindow* win = GTK_WINDOW(w.window);
  const int scale = scale_of(w);
  const WindowInfo was = w.applied;
  w.applied = info;
  if (info.always_on_top != was.always_on_top) gtk_window_set_keep_above(win, info.always_on_top);
  if (info.size.width != was.size.width || info.size.height != was.size.height)
    gtk_window_resize(win, std::max(1, info.size.width / scale), std::max(1, info.size.height / scale));
  if (info.position.x != was.position.x || info.position.y != was.position.y)
    gtk_window_move(win, info.position.x / scale, info.position.y / scale);
  if (info.visible != was.visible) follow_drawing(w, info.visible);
  if (info.visible != was.visible || info.ignore_cursor_events != was.ignore_cursor_events) shape(w);
  if (info.visible && (!was.visible || info.raises != was.raises)) {
    if (GdkWindow* gw = gtk_widget_get_window(w.window)) gdk_window_raise(gw);
  }
}

namespace {

// GTK matches patterns case by case; a file named REPORT.JSON is a JSON file too.
std::string any_case_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    const char lower = static_cast<char>(g_ascii_tolower(c)), upper = static_cast<char>(g_ascii_toupper(c));
    if (lower == upper) {
      out += c;
    } else {
      out += '[';
      out += lower;
      out += upper;
      out += ']';
    }
  }
  return out;
}

std::set<GtkWidget*> toplevels() {
  std::set<GtkWidget*> out;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr; l = l->next) out.insert(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

}  // namespace

void GtkHost::Impl::open_chooser(FileDialogRequest request, ChooserDone done) {
  if (!running.load()) {
    done(std::vector<std::string>{});
    return;
  }
  if (chooser != nullptr) {
    done(err("another file dialog is open"));
    return;
  }
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (request.action == FileDialogAction::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  if (request.action == FileDialogAction::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  const std::set<GtkWidget*> before = toplevels();
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.c_str(), nullptr, action,
                                                             request.accept_label.c_str(), request.cancel_label.c_str());
  // Where no portal is used, the chooser shows GTK's own dialog, made with it.
  GtkWindow* inner = nullptr;
  for (GtkWidget* w : toplevels()) {
    if (!before.contains(w) && GTK_IS_FILE_CHOOSER_DIALOG(w)) inner = GTK_WINDOW(w);
  }
  GtkFileChooser* fc = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_file_chooser_set_select_multiple(fc, request.multiple ? TRUE : FALSE);
  if (!request.folder.empty()) (void)gtk_file_chooser_set_current_folder(fc, request.folder.c_str());
  if (request.action == FileDialogAction::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!request.name.empty()) gtk_file_chooser_set_current_name(fc, request.name.c_str());
  }
  if (request.action == FileDialogAction::Folder && !request.selected.empty())
    (void)gtk_file_chooser_set_filename(fc, request.selected.c_str());
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  if (inner != nullptr) {
    // Modal to the page's window, not to the small windows: in a group of
    // its own, its grab leaves the overlay's cards clickable.
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, inner);
    g_object_unref(group);
    if (request.parent != 0) {
      chooser_parent = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), request.parent);
    }
    if (chooser_parent != nullptr) {
      // The page's window is another program's, which GTK cannot name as a
      // parent: the hint is set on the dialog's own window once it exists.
      g_signal_connect_after(inner, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                               auto* impl = static_cast<Impl*>(data);
                               if (impl->chooser_parent != nullptr)
                                 gdk_window_set_transient_for(gtk_widget_get_window(w), impl->chooser_parent);
                             }),
                             this);
    } else {
      gtk_window_set_position(inner, GTK_WIN_POS_CENTER);
    }
  }
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::vector<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                       for (GSList* f = files; f != nullptr; f = f->next) {
                         if (char* path = g_file_get_path(G_FILE(f->data)); path != nullptr) {
                           chosen.emplace_back(path);
                           g_free(path);
                         }
                       }
                       g_slist_free_full(files, g_object_unref);
                     }
                     log::line("[webkit] file dialog answered {} with {} path(s)", response, chosen.size());
                     static_cast<Impl*>(data)->finish_chooser(std::move(chosen));
                   }),
                   this);
  chooser = native;
  chooser_window = inner;
  chooser_done = std::move(done);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  log::line("[webkit] file dialog shown{}", chooser_parent != nullptr ? " over the main window" : "");
}

void GtkHost::Impl::finish_chooser(std::vector<std::string> chosen) {
  GtkFileChooserNative* native = std::exchange(chooser, nullptr);
  chooser_window = nullptr;
  if (GdkWindow* parent = std::exchange(chooser_parent, nullptr)) g_object_unref(parent);
  ChooserDone done = std::exchange(chooser_done, nullptr);
  if (native != nullptr) {
    // Allowed from its own response handler.
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
    g_object_unref(native);
  }
  if (done) done(std::move(chosen));
}

GtkHost::~GtkHost() {
  auto impl = impl_;
  if (!impl) return;
  if (impl->running.load()) impl->post([raw = impl.get()] { g_main_loop_quit(raw->loop); });
  if (!impl->thread.joinable()) return;
  // A host stuck in a call to a hung X server must not hold the program's exit.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread waiter([impl, done] {
    impl->thread.join();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(3)) == std::future_status::ready) {
    waiter.join();
  } else {
    log::line("[webkit] the WebKitGTK thread did not end within 3 s; left behind");
    waiter.detach();
  }
}

namespace {

Result<std::unique_ptr<WebKitHost>> open_host(WebKitOptions options, WebKitHostEvents events) {
  auto impl = std::make_shared<GtkHost::Impl>();
  impl->opts = std::move(options);
  impl->events = std::move(events);
  impl->display_name = impl->opts.x_display;
  if (impl->display_name.empty()) {
    const char* env = std::getenv("DISPLAY");
    impl->display_name = env != nullptr ? env : "";
  }
  if (impl->display_name.empty()) return err("no X display (DISPLAY is not set)");
  // Before any other thread of ours may call Xlib.
  XInitThreads();
  std::promise<Result<std::vector<Monitor>>> started;
  auto ready = started.get_future();
  impl->thread = std::thread([impl, started = std::move(started)]() mutable {
    set_current_thread_name("webkit-host");
    impl->run(std::move(started));
  });
  if (ready.wait_for(impl->opts.start_timeout) != std::future_status::ready) {
    impl->thread.detach();
    return err(fmt::format("GTK did not open the X display {} within {} ms", impl->display_name,
                           impl->opts.start_timeout.count()));
  }
  auto monitors = ready.get();
  if (!monitors) {
    impl->thread.join();
    return Error{monitors.error()};
  }
  if (impl->events.monitors) impl->events.monitors(std::move(monitors).value());
  return std::unique_ptr<WebKitHost>(new GtkHost(std::move(impl)));
}

}  // namespace

void GtkHost::open_window(const WindowInfo& info, const std::string& page_url, const std::string& token) {
  impl_->post([impl = impl_.get(), info, url = plain_address(page_url), token] { impl->build(info, url, token); });
}

void GtkHost::mirror(const WindowInfo& info) {
  impl_->post([impl = impl_.get(), info] {
    auto it = impl->wins.find(info.label);
    if (it != impl->wins.end()) impl->apply(*it->second, info);
  });
}

void GtkHost::close_window(const std::string& label) {
  impl_->post([impl = impl_.get(), label] { impl->destroy(label); });
}

void GtkHost::reload(const std::string& label) {
  impl_->post([impl = impl_.get(), label] {
    auto it = impl->wins.find(label);
    if (it != impl->wins.end()) webkit_web_view_reload(it->second->view);
  });
}

void GtkHost::show_message(const std::string& title, const std::string& text, bool warning) {
  impl_->post([impl = impl_.get(), title, text, warning] {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    impl->dialogs.insert(d);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer) {
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                     }), nullptr);
    g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer data) {
                       static_cast<GtkHost::Impl*>(data)->dialogs.erase(dialog);
                     }), impl);
    gtk_widget_show_all(d);
    log::line("[webkit] message shown in a dialog: {}", title);
  });
}

void GtkHost::choose_files(FileDialogRequest request, std::function<void(Result<std::vector<std::string>>)> done) {
  // Whoever waits is answered even when the queued work is dropped unrun.
  struct Once {
    std::function<void(Result<std::vector<std::string>>)> fn;
    ~Once() {
      if (fn) fn(std::vector<std::string>{});
    }
  };
  auto once = std::make_shared<Once>();
  once->fn = std::move(done);
  const bool queued = impl_->post([impl = impl_.get(), request = std::move(request), once]() mutable {
    impl->open_chooser(std::move(request), std::exchange(once->fn, nullptr));
  });
  if (!queued) once.reset();
}

void GtkHost::raise_file_dialog() {
  impl_->post([impl = impl_.get()] {
    if (impl->chooser_window != nullptr) gtk_window_present(impl->chooser_window);
  });
}

bool GtkHost::alive() const { return impl_->running.load() && !impl_->lost.load(); }

bool GtkHost::page_answers(const std::string& label) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->answering.find(label);
  return it != impl_->answering.end() && it->second;
}

}  // namespace vokra::shell

extern "C" __attribute__((visibility("default"))) void vokra_open_webkit_host(
    const vokra::shell::WebKitModuleServices& services, vokra::shell::WebKitOptions options,
    vokra::shell::WebKitHostEvents events, vokra::Result<std::unique_ptr<vokra::shell::WebKitHost>>& out) {
  if (services.interface_version != vokra::shell::kWebKitModuleInterface) {
    out = vokra::err(fmt::format("the WebKitGTK module is from another build (interface {}, the program's {})",
                                 vokra::shell::kWebKitModuleInterface, services.interface_version));
    return;
  }
  g_services = services;
  out = vokra::shell::open_host(std::move(options), std::move(events));
}
