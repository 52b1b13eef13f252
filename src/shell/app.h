// The application handle: what native subsystems may ask of the shell.
//
// Threads: the UI thread owns windows, tray, dialogs and global shortcuts;
// synchronous commands run one at a time on the command thread; asynchronous
// commands on the async runtime; heavy work on the blocking pool. A command
// may wait for the UI thread (`on_ui`), the UI thread never waits for a
// command, so a long `paste_text` cannot deadlock against window work.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/webview/webview.h"

namespace vokra::shell {

class Tray;

// Managed state objects, looked up by type.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> object) {
    const std::type_index key(typeid(T));
    if (objects_.insert_or_assign(key, std::move(object)).second) order_.push_back(key);
  }
  template <class T>
  T* try_get() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // Objects go in the reverse order of their first management, like members:
  // one managed later (the lifeline cutter) may guard uses of an earlier one.
  ~StateRegistry() {
    while (!order_.empty()) {
      objects_.erase(order_.back());
      order_.pop_back();
    }
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::type_index> order_;
};

// The kinds of blocking work (see App::post_pool).
enum class Pool {
  Disk,           // files, zips, models: the blocking pool
  Network,        // requests a user starts and waits for: tests, sync, downloads
  Live,           // the commands of a live session: open, send, finish, close
  Transcription,  // one-shot recognition of a finished recording
  Polish,         // the clean-up of a dictation's text, which the dictation waits for
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

// A display as the framework reports it: position and size in physical
// pixels of the virtual screen, the work area (without the taskbar) and the
// scale factor (physical pixels per logical pixel).
struct Monitor {
  std::string name;
  Point position;
  Size size;
  Rect work_area;
  double scale_factor = 1.0;
  bool primary = false;
};

enum class PageLoad { Started, Finished };

// Everything a window is built with; sizes and positions in logical pixels,
// converted with the primary monitor's scale.
struct WindowSpec {
  std::string label;
  std::string page;
  std::string title;
  double x = 0, y = 0, width = 800, height = 600;
  // The smallest size the window can be given; 0 leaves a side free.
  double min_width = 0, min_height = 0;
  bool visible = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool focused = true;
  bool skip_taskbar = false;
  bool shadow = true;
  bool resizable = true;
  // Placed in the middle of the primary monitor's work area (x and y unused).
  bool center = false;
  // Where the window was last, in physical pixels of the virtual screen. It
  // comes back there when that still lies on a monitor, fitted into that
  // monitor's work area and kept at least at the minimum size; otherwise the
  // placement above applies.
  std::optional<Rect> placement;
  // Called for each start and end of a page load in the window's web view,
  // with the page's address (never its fragment, which holds the token).
  std::function<void(PageLoad, const std::string& url)> on_page_load;
};

// The record the shell keeps per window; a backend shows it (or not).
struct WindowInfo {
  std::string label;
  std::string page;  // "index.html", "overlay.html", ...
  bool visible = false;
  bool focused = false;
  bool always_on_top = false;
  bool ignore_cursor_events = false;
  Point position;
  Size size;
  Size min_size;  // physical pixels; 0: no lower bound on that side
  bool page_loaded = false;               // a page holds the window's bridge connection
  std::string memory_target = "normal";  // "normal" or "low"
  bool minimized = false;
  bool maximized = false;
  std::string title;
  bool transparent = false;
  bool decorations = true;
  bool skip_taskbar = false;
  // Where a press moves the window, as its caption does: areas of the page
  // that draws its own title bar, in physical pixels of the client area.
  std::vector<Rect> drag_regions;
  // Place in the z-order: a raise gives the window the next number, so the
  // highest number is in front; `raises` counts the raises.
  std::uint64_t z_order = 0;
  std::uint64_t raises = 0;
  // Counts requests for the focus: one made while the record already says
  // focused (the user having gone to another application since) must still
  // reach the desktop.
  std::uint64_t focus_requests = 0;
  // Counts the program's requests about the window itself. Neither a new
  // caption nor what is read back from the desktop raises it, so a host can
  // tell a record that asks for something from one that only learned something.
  std::uint64_t requests = 0;
  bool operator==(const WindowInfo&) const = default;
};

// What a real window was seen doing on the desktop, whoever did it: the
// user minimising it, the window manager moving it.
struct ObservedWindow {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  Point position;
  Size size;
  bool operator==(const ObservedWindow& o) const {
    return visible == o.visible && minimized == o.minimized && maximized == o.maximized && focused == o.focused &&
           position.x == o.position.x && position.y == o.position.y && size.width == o.size.width &&
           size.height == o.size.height;
  }
};

// The record as pages see it (`shell:window.info`): camelCase keys.
Json window_info_json(const WindowInfo& info);

class Windows {
 public:
  virtual ~Windows() = default;
  // Creates the window record when missing (overlay, update-notification are made by code).
  virtual Status create(const std::string& label, const std::string& page, Size size, bool visible) = 0;
  virtual std::optional<WindowInfo> get(const std::string& label) const = 0;
  virtual std::vector<std::string> labels() const = 0;
  virtual Status show(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  virtual Status set_focus(const std::string& label) = 0;
  virtual Status set_position(const std::string& label, Point p) = 0;
  virtual Status set_size(const std::string& label, Size s) = 0;
  virtual Status set_always_on_top(const std::string& label, bool on) = 0;
  virtual Status set_ignore_cursor_events(const std::string& label, bool on) = 0;
  virtual Status set_memory_target(const std::string& label, const std::string& target) = 0;
  virtual Status minimize(const std::string& label) = 0;
  virtual Status toggle_maximize(const std::string& label) = 0;
  // A close request: the window-event handler may prevent it (the main
  // window only hides); otherwise the record, its token and its page's
  // connection go away.
  virtual Status close(const std::string& label) = 0;
  // Page address with the window's label and token in the fragment.
  virtual std::string page_url(const std::string& label) const = 0;

  // The window's web view. Handlers replace earlier ones and go with the
  // window; a rebuilt window starts without any.
  virtual Status attach_webview_handlers(const std::string& label, WebViewHandlers handlers) = 0;
  // Loads the window's page again (after its renderer exited).
  virtual Status reload(const std::string& label) = 0;
  // Removes the window without a close request, so nothing can prevent it.
  virtual Status destroy(const std::string& label) = 0;
  // Asks the window itself whether it is visible: an error when the window
  // or its web view no longer answers, which a record alone cannot tell.
  virtual Result<bool> query_visible(const std::string& label) = 0;
  // Builds a window from a full description; an error when the label is taken.
  virtual Status build(const WindowSpec& spec);
  // Puts the window at the top of the always-on-top band without moving,
  // sizing or activating it.
  virtual Status raise_topmost(const std::string& label);
  // Replaces the window's drag regions (see WindowInfo).
  virtual Status set_drag_regions(const std::string& label, std::vector<Rect> regions);
  virtual Status set_logical_position(const std::string& label, double x, double y);
  virtual Status set_logical_size(const std::string& label, double width, double height);
  // Queries that may fail on a real desktop, one at a time.
  virtual Result<Point> outer_position(const std::string& label) const;
  virtual Result<Size> outer_size(const std::string& label) const;
  // Scale factor of the monitor the window is on.
  virtual Result<double> scale_factor(const std::string& label) const;
  virtual Result<std::vector<Monitor>> monitors() const;
  virtual Result<Monitor> primary_monitor() const;
};

// Tray, dialogs, message boxes, opener, autostart: interfaces with a headless
// backend that records what was asked, so tests can observe it.
class Facilities {
 public:
  virtual ~Facilities() = default;
  // Hands a web address to the desktop's opener; `done` gets its verdict,
  // later and on another thread, as the opener may take seconds to give it.
  using OpenDone = std::function<void(Status)>;
  virtual void open_path(const std::string& path_or_url, OpenDone done) = 0;
  virtual Status autostart_enable() = 0;
  virtual Status autostart_disable() = 0;
  virtual Result<bool> autostart_enabled() = 0;

  // File dialogs ("open" or "save"): `done` gets the chosen path(s), or null
  // when cancelled, once the user has chosen; it may run later and on another
  // thread, so nothing waits for the user. One dialog at a time: a request
  // while one is open brings that one to the front and answers null.
  // Headless: null at once, unless a simulated user queued an answer with
  // `answer_file_dialog`.
  using FileDialogDone = std::function<void(Result<Json>)>;
  virtual void file_dialog(const std::string& kind, const Json& options, FileDialogDone done) = 0;
  // The interface language ("zh-CN" or "en") of the dialogs' own texts.
  virtual void set_language_source(std::function<std::string()> source) { (void)source; }
  // Message, ask and confirm dialogs: whether the user agreed (headless: false).
  virtual Result<bool> message_dialog(const std::string& kind, const std::string& title, const std::string& text) = 0;

  // What the headless backend was asked, oldest first.
  virtual std::vector<std::string> opened() const = 0;
  virtual std::vector<Json> dialog_requests() const = 0;  // {"kind": ..., "options"|"title"+"text": ...}
  // The answer the next file dialog gives, as a user choosing it would (simulated desktop only).
  virtual void answer_file_dialog(Json answer) = 0;
};

class App {
 public:
  virtual ~App() = default;

  // Events: to one window, or to every window.
  virtual void emit_to(std::string_view window, std::string_view event, const Json& payload) = 0;
  virtual void emit_all(std::string_view event, const Json& payload) = 0;

  // Runs fn on the UI thread and waits for it; inline when already there.
  virtual void on_ui(const std::function<void()>& fn) = 0;
  virtual void post_ui(std::function<void()> fn) = 0;
  virtual bool is_ui_thread() const = 0;

  virtual void post_async(std::function<void()> task) = 0;     // async runtime
  virtual void post_blocking(std::function<void()> task) = 0;  // blocking pool (disk and heavy work)
  // Blocking work of one kind, on threads no other kind can take: no
  // number of hung connection tests delays the audio of a live dictation.
  // Stand-ins may run every kind on their one blocking pool.
  virtual void post_pool(Pool pool, std::function<void()> task) {
    (void)pool;
    post_blocking(std::move(task));
  }
  // On the async runtime, one task of `lane` at a time in the order posted.
  // Stand-ins whose post_async already keeps that order may keep this one.
  virtual void post_ordered(std::string_view lane, std::function<void()> task) {
    (void)lane;
    post_async(std::move(task));
  }

  virtual StateRegistry& state() = 0;
  virtual Windows& windows() = 0;
  virtual Facilities& facilities() = 0;
  // The tray icon; none where the backend has no tray.
  virtual Tray* tray() { return nullptr; }
  // Called once each time the browser of the main window has ended too often
  // and is no longer started by itself; only backends with a browser do.
  virtual void on_main_browser_given_up(std::function<void()> tell_user) { (void)tell_user; }

  // Ends the event loop; the process exits with code.
  virtual void exit(int code) = 0;
};

}  // namespace vokra::shell
