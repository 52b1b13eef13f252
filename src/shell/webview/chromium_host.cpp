#include "shell/webview/chromium_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/threads.h"
#include "shell/webview/accessibility_env.h"
#include "shell/webview/devtools_pipe.h"
#include "shell/task_threads.h"
#include "shell/webview/tls_probe.h"
#include "shell/webview/x11_app_window.h"
#include "shell/webview/x11_frame.h"

namespace vokra::shell {

namespace {

constexpr std::string_view kWindowClass = "Vokra";
// How long a window may take to reach the bounds it was given, on a busy
// desktop, before what it shows is taken as the desktop's own choice.
constexpr auto kBoundsSettle = std::chrono::seconds(10);
// A window manager shows, minimises or maximises a window when it gets to
// it, which a busy one takes its time over.
constexpr auto kStateSettle = std::chrono::seconds(30);

std::vector<std::string> split_on(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(sep, start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// A browser holds its profile with three links (SingletonLock,
// SingletonSocket, SingletonCookie); the socket and a copy of the cookie
// live in a folder of its own in the temp folder. A browser that ends well
// removes them; one that is killed (by us after its grace, by a crash, by
// the system) leaves them, one folder more with every such end. Once it is
// reaped they are ours to remove. The profile is the user's folder, so its
// links are not trusted: the folder they name is emptied only when it is
// one the browser could have made (ours, a real folder, right in the temp
// folder it started with), and only of the two names it puts there.
void remove_singleton(const std::filesystem::path& profile, const std::filesystem::path& temp) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path socket = fs::read_symlink(profile / "SingletonSocket", ec);
  if (!ec && socket.filename() == "SingletonSocket") {
    const fs::path folder = socket.parent_path();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        fs::equivalent(folder.parent_path(), temp, ec) && !ec) {
      for (const char* name : {"SingletonSocket", "SingletonCookie"}) fs::remove(folder / name, ec);
      if (fs::remove(folder, ec)) log::line("[chromium] removed the singleton folder {} the browser left", folder.string());
    }
  }
  for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
    if (fs::is_symlink(fs::symlink_status(profile / name, ec))) fs::remove(profile / name, ec);
  }
}

std::string window_state(const WindowInfo& w) {
  if (!w.visible || w.minimized) return "minimized";
  return w.maximized ? "maximized" : "normal";
}

}  // namespace

// The browser's preferences file grows with what it remembers of its
// windows; none of ours comes near this.
constexpr std::size_t kPreferencesLimit = 8 << 20;

Status keep_password_manager_off(const std::filesystem::path& profile_dir) {
  const auto dir = profile_dir / "Default";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(fmt::format("no profile folder {}: {}", dir.string(), os_error_text(ec)));
  const auto file = dir / "Preferences";
  Json prefs = Json::object();
  if (auto bytes = paths::read_regular_file(file, kPreferencesLimit)) {
    auto parsed = parse_json_lenient(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (parsed && parsed->is_object()) prefs = std::move(*parsed);
    else log::line("[chromium] the profile's preferences are unreadable; they are written anew");
  } else if (std::filesystem::exists(std::filesystem::symlink_status(file))) {
    log::line("[chromium] the profile's preferences are unreadable ({}); they are written anew", bytes.error());
  }
  // Looked up anew each time: adding a key may move the object's members.
  if (!prefs["profile"].is_object()) prefs["profile"] = Json::object();
  const auto is_off = [](const Json& object, const char* key) {
    const auto at = object.find(key);
    return at != object.end() && at->is_boolean() && !at->get<bool>();
  };
  if (is_off(prefs, "credentials_enable_service") && is_off(prefs["profile"], "password_manager_enabled")) return ok_status();
  prefs["credentials_enable_service"] = false;
  prefs["profile"]["password_manager_enabled"] = false;
  return paths::replace_file(file, prefs.dump(-1, ' ', false, Json::error_handler_t::replace), 0600);
}

std::vector<std::string> split_browser_args(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto start = text.find_first_not_of(" \t\r\n", i);
    if (start == std::string::npos) break;
    auto end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

std::optional<ChromiumOptions> chromium_from_environment(const std::filesystem::path& profile_dir) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  const std::string choice = env("VOKRA_WEBVIEW");
  if (choice == "headless") return std::nullopt;
  const bool display = !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty();
  if (choice.empty() && !display) return std::nullopt;
  if (!choice.empty() && choice != "chromium" && choice != "chromium-headless") {
    log::line("[chromium] VOKRA_WEBVIEW={} is not headless, chromium or chromium-headless; using the headless backend",
              choice);
    return std::nullopt;
  }
  ChromiumOptions options;
  if (auto binary = env("VOKRA_CHROMIUM"); !binary.empty()) options.binary = binary;
  options.profile_dir = profile_dir;
  options.headless = choice == "chromium-headless";
  options.extra_args = split_browser_args(env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"));
  return options;
}

struct ChromiumHost::Impl {
  ChromiumOptions opts;
  std::filesystem::path temp;  // the temp folder the browser was started with
  std::string address;  // the page's address, without the fragment
  std::string label, token;
  std::string origin;
  ChromiumHostEvents events;
  std::unique_ptr<DevToolsPipe> pipe;
  std::unique_ptr<X11AppWindow> x11;  // none headless or without a display
  std::unique_ptr<X11Frame> frame;    // with x11: ours, when the page draws its own title bar
  TaskThread worker;  // every protocol exchange but the probe runs here

  // Worker-thread state.
  std::string target_id;
  int window_id = 0;
  std::optional<WindowInfo> applied;
  std::optional<ObservedWindow> observed;
  std::optional<ObservedWindow> last_read;  // what the poll before this one read
  // Bounds just asked of the browser. Until its window has moved (or long
  // enough has passed), reading it where it was is reading the browser's own
  // default, which the record must not learn; any other move is news.
  struct AskedBounds {
    Point position;
    Size size;
    std::optional<std::pair<Point, Size>> was;  // unknown while the window was not on the desktop yet
    std::chrono::steady_clock::time_point until;
  };
  std::optional<AskedBounds> asked_bounds;
  // A state just asked of the desktop (shown, minimised, maximised or
  // back). Until the desktop has changed the window's state at all (or
  // long enough has passed), reading it is reading what it was before,
  // which the record must not learn: its next change would carry the
  // stale state back as a request. Every state asked keeps the window on
  // the desktop, which changes it in steps (its state properties, then its
  // mapping): read between them, neither shown nor iconic, it would be
  // learned as hidden and withdrawn just as it was shown.
  struct AskedState {
    unsigned long changes;  // the window's state changes when asked
    std::chrono::steady_clock::time_point until;
    bool done(const X11WindowState& real) const {
      return real.state_changes != changes && (real.mapped || real.iconic);
    }
  };
  std::optional<AskedState> asked_state;
  bool had_x_window = false;  // the page's X window was seen since it opened
  std::atomic<unsigned long> x_window{0};  // the last one seen, for dialogs to be modal to
  // Shown from off the screen (hidden or minimised): the window manager
  // places a window as it maps it, over the bounds asked before, so they
  // are asked again once it is on the screen.
  bool bounds_after_map = false;
  int x_window_missing = 0;   // polls in a row that found none
  bool page_opened = false;   // the browser's own first document was dealt with
  bool awaiting_page = false; // that document was still the empty one

  // Shared with the UI thread, the reader and the prober.
  mutable std::mutex mu;
  std::condition_variable wake;
  std::string session;  // empty until the page is attached
  std::optional<WindowInfo> wanted;
  bool closing = false;
  bool given_up = false;  // the page could not be loaded at all
  std::optional<std::chrono::steady_clock::time_point> loaded_at;
  std::thread prober;
  // Set while a navigation of our own runs, so its unload is let through.
  std::atomic<bool> navigating{false};

  Result<Json> call(std::string_view method, const Json& params, std::string_view on_session = {}) {
    return pipe->call(method, params, opts.call_timeout, on_session);
  }
  std::string current_session() const {
    std::lock_guard lock(mu);
    return session;
  }
  bool is_closing() const {
    std::lock_guard lock(mu);
    return closing;
  }

  std::string page_script() const;
  std::string guard_script() const;
  std::string credentials_script() const;
  Result<std::string> give_credentials(const std::string& sid);
  Status settle_first_document(const std::string& sid, const std::string& found);
  Result<std::string> find_page();
  void start_page();
  Status open_page(const std::string& id);
  Status navigate(const std::string& sid);
  void apply_permissions();
  void apply_window();
  void apply_window_x11(const WindowInfo& w, const std::string& sid);
  void follow_frame(const WindowInfo& w, const X11WindowState& real) {
    if (!frame) return;
    frame->follow(FrameSpec{real.exists ? x11->id() : 0, !w.decorations, !real.maximized, w.drag_regions});
  }
  void poll_window();
  void on_dialog(const Json& params, const std::string& from);
  void on_event(const std::string& method, const Json& params, const std::string& from);
  void reopen_app_window();
  Result<std::string> wait_for_new_page(const std::string& old_id);
  void recover_destroyed_window();
  void probe_loop();
  void report_failure(int kind) {
    if (events.process_failed) events.process_failed(kind);
  }
};

// Given to every document of the page before its own scripts run. The
// close guard makes a close request from the desktop ask us first (see
// on_dialog); it is only armed where a desktop can ask. The credentials go
// to the program's own documents only, never to a page it was led away to.
std::string ChromiumHost::Impl::page_script() const {
  return guard_script() + fmt::format("if (location.origin === {}) {{{}}}", Json(origin).dump(), credentials_script());
}

// The guard cannot tell the browser's reload keys (F5, Ctrl+R, the
// keyboard's Refresh key, with Shift or Ctrl for a reload past the cache)
// from a close: their unload would be refused and the window hidden. The
// page is the program's own, and a reload would only drop its state and
// its bridge, so the keys are stopped before the browser acts on them; the
// page's own handlers still see them (a shortcut field may take F5).
// keyCode is the key the browser's shortcuts match, whatever the layout.
std::string ChromiumHost::Impl::guard_script() const {
  return opts.headless ? std::string()
                       : "addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });"
                         "addEventListener('keydown', (e) => { const k = e.keyCode;"
                         " if (!e.altKey && !e.metaKey && (k === 116 || k === 168 || (k === 82 && e.ctrlKey)))"
                         " e.preventDefault(); }, true);";
}

std::string ChromiumHost::Impl::credentials_script() const {
  return fmt::format("Object.defineProperty(window, '__vokraBridge', {{value: Object.freeze({{label: {}, token: {}}})}});",
                     Json(label).dump(), Json(token).dump());
}

// The document already open when the page is attached was loaded without
// credentials, and its scripts may have run: it is given them now and told
// by an event. Answers "ours" for one of the program's own documents,
// "blank" for the browser's first empty one (the page is still to come,
// and the script above covers it) and "other" for anything else.
Result<std::string> ChromiumHost::Impl::give_credentials(const std::string& sid) {
  const std::string expression = fmt::format(
      "(() => {{ if (location.origin !== {}) return location.href === 'about:blank' ? 'blank' : 'other';"
      " if (!('__vokraBridge' in window)) {{ {}{} dispatchEvent(new Event('vokra-bridge')); }} return 'ours'; }})()",
      Json(origin).dump(), guard_script(), credentials_script());
  // A gesture of ours, as after a load: the close guard can only ask once
  // the page had one.
  auto given = call("Runtime.evaluate",
                    Json{{"expression", expression}, {"returnByValue", true}, {"userGesture", true}}, sid);
  if (!given) return Error{given.error()};
  return (*given)["result"].value("value", std::string("other"));
}

Result<std::string> ChromiumHost::Impl::find_page() {
  if (auto& seam = opts.fail_startup_exchanges; seam && seam->fetch_sub(1) > 0) {
    return err("the browser did not answer Target.getTargets (fault seam)");
  }
  auto targets = call("Target.getTargets", Json::object());
  if (!targets) return Error{targets.error()};
  for (const auto& t : targets->value("targetInfos", Json::array())) {
    if (t.value("type", "") == "page") return t.value("targetId", "");
  }
  return err("the browser shows no page yet");
}

// A browser still starting may not answer, or not show its window yet; the
// exchange is tried again until the start-up time is spent.
void ChromiumHost::Impl::start_page() {
  (void)call("Target.setDiscoverTargets", Json{{"discover", true}});
  const auto deadline = std::chrono::steady_clock::now() + opts.startup_timeout;
  for (int attempt = 1;; ++attempt) {
    auto page = find_page();
    Status opened = page ? open_page(*page) : Status(Error{page.error()});
    if (opened) return;
    if (is_closing() || !pipe->is_open()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      log::line("[chromium] the main page could not be loaded: {}", opened.error());
      std::lock_guard lock(mu);
      given_up = true;
      return;
    }
    log::line("[chromium] start-up exchange {} failed: {}; trying again", attempt, opened.error());
    std::unique_lock lock(mu);
    if (wake.wait_for(lock, opts.startup_retry, [this] { return closing; })) return;
  }
}

// Attaches to the page target, gives it what it may use and its
// credentials, finds its window and brings it in line with the record.
// The browser's first document came from its command line and is kept
// when it is the program's own; a document after a crash or in a window
// opened again is loaded anew, as is anything not ours.
Status ChromiumHost::Impl::open_page(const std::string& id) {
  auto attached = call("Target.attachToTarget", Json{{"targetId", id}, {"flatten", true}});
  if (!attached) return err(fmt::format("could not attach to the page: {}", attached.error()));
  target_id = id;
  std::string sid = attached->value("sessionId", "");
  auto script = call("Page.addScriptToEvaluateOnNewDocument", Json{{"source", page_script()}}, sid);
  if (!script) return err(fmt::format("could not give the page its credentials: {}", script.error()));
  // Before the credentials: a connected page may ask for the microphone,
  // or load from a server whose certificate only we can judge.
  apply_permissions();
  if (events.certificate_error) {
    // Every certificate error of the page then waits for our answer.
    (void)call("Security.enable", Json::object(), sid);
    auto over = call("Security.setOverrideCertificateErrors", Json{{"override", true}}, sid);
    if (!over) log::line("[chromium] certificate errors cannot be judged here: {}", over.error());
  }
  std::string found = "other";
  auto ask = [&]() -> Status {
    auto given = give_credentials(sid);
    if (!given) return err(fmt::format("could not give the page its credentials: {}", given.error()));
    found = *given;
    return ok_status();
  };
  if (!page_opened) {
    if (auto asked = ask(); !asked) return asked;
  }
  // Following the page's events is one more wait on a renderer busy loading
  // the page, so it comes after the credentials. The page may have arrived
  // before it, unreported: the empty document is asked about again.
  if (auto enabled = call("Page.enable", Json::object(), sid); !enabled) {
    return err(fmt::format("could not follow the page: {}", enabled.error()));
  }
  if (found == "blank") {
    if (auto asked = ask(); !asked) return asked;
  }
  auto window = call("Browser.getWindowForTarget", Json{{"targetId", id}});
  if (!window) return err(fmt::format("the page has no window: {}", window.error()));
  window_id = window->value("windowId", 0);
  applied.reset();
  observed.reset();
  asked_state.reset();
  had_x_window = false;
  x_window_missing = 0;
  {
    std::lock_guard lock(mu);
    session = sid;
  }
  if (x11) (void)x11->find(pipe->pid());
  // The window's state first, so a hidden window never flashes up.
  apply_window();
  auto settled = settle_first_document(sid, found);
  if (settled) page_opened = true;
  return settled;
}

// What the current document needs once it was asked for its origin: one
// of ours has its credentials, the empty one is waited out (on_event), and
// anything else is replaced by the page.
Status ChromiumHost::Impl::settle_first_document(const std::string& sid, const std::string& found) {
  awaiting_page = found == "blank";
  if (found == "other") return navigate(sid);
  std::lock_guard lock(mu);
  loaded_at = std::chrono::steady_clock::now();
  return ok_status();
}

// Loads the page's plain address; the document it opened with (or had
// before a crash) had no credentials.
Status ChromiumHost::Impl::navigate(const std::string& sid) {
  navigating = true;
  auto nav = call("Page.navigate", Json{{"url", address}}, sid);
  navigating = false;
  if (!nav) return err(fmt::format("could not load the page: {}", nav.error()));
  if (auto text = nav->value("errorText", ""); !text.empty()) return err(fmt::format("could not load the page: {}", text));
  std::lock_guard lock(mu);
  loaded_at = std::chrono::steady_clock::now();
  return ok_status();
}
// What the handler decides for the page's own origin, and for any other
// page the window might come to show (asked with no origin, which is never
// one of ours). Default leaves the browser's own handling.
void ChromiumHost::Impl::apply_permissions() {
  if (!events.permission) return;
  auto setting = [](PermissionDecision d) { return d == PermissionDecision::Allow ? "granted" : "denied"; };
  for (auto [kind, name] : {std::pair{PermissionKind::Microphone, "microphone"}, std::pair{PermissionKind::Camera, "camera"}}) {
    // Every origin first, so the page's own setting below wins over it.
    for (const std::string& asking : {std::string(), origin}) {
      const PermissionDecision decision = events.permission(PermissionRequest{kind, asking});
      if (decision == PermissionDecision::Default) continue;
      Json params{{"permission", Json{{"name", name}}}, {"setting", setting(decision)}};
      if (!asking.empty()) params["origin"] = asking;
      if (auto set = call("Browser.setPermission", params); !set) {
        log::line("[chromium] could not set the {} permission: {}", name, set.error());
      }
    }
  }
}

void ChromiumHost::Impl::apply_window() {
  std::optional<WindowInfo> want;
  std::string sid;
  {
    std::lock_guard lock(mu);
    want = wanted;
    sid = session;
  }
  if (!want || window_id == 0) return;
  const WindowInfo& w = *want;
  if (x11 && x11->found() && x11->read().exists) {
    apply_window_x11(w, sid);
  } else {
    const std::string state = window_state(w);
    const bool state_changed = !applied || window_state(*applied) != state;
    if (state_changed) {
      auto r = call("Browser.setWindowBounds", Json{{"windowId", window_id}, {"bounds", Json{{"windowState", state}}}});
      if (!r) log::line("[chromium] could not set the window state {}: {}", state, r.error());
    }
    const bool bounds_changed = !applied || applied->position.x != w.position.x ||
                                applied->position.y != w.position.y || applied->size.width != w.size.width ||
                                applied->size.height != w.size.height;
    // Bounds apply to a normal window only; a minimised one keeps them for later.
    if (state == "normal" && (bounds_changed || state_changed) && w.size.width > 0 && w.size.height > 0) {
      auto r = call("Browser.setWindowBounds",
                    Json{{"windowId", window_id},
                         {"bounds", Json{{"left", w.position.x}, {"top", w.position.y}, {"width", w.size.width},
                                         {"height", w.size.height}}}});
      if (!r) log::line("[chromium] could not set the window bounds: {}", r.error());
      else asked_bounds = AskedBounds{w.position, w.size, std::nullopt, std::chrono::steady_clock::now() + kBoundsSettle};
    }
    const bool focus_asked =
        state_changed || !applied->focused || applied->focus_requests != w.focus_requests;
    if (w.focused && state != "minimized" && focus_asked && !sid.empty()) {
      (void)call("Page.bringToFront", Json::object(), sid);
    }
  }
  // The nearest the protocol offers to a memory target: a hidden window is
  // told memory is critically short, so it drops every cache it can
  // rebuild, and its script heap is collected.
  if (w.memory_target == "low" && (!applied || applied->memory_target != "low") && !sid.empty()) {
    (void)call("Memory.simulatePressureNotification", Json{{"level", "critical"}}, sid);
    (void)call("HeapProfiler.collectGarbage", Json::object(), sid);
  }
  applied = w;
  // The record may now say what the desktop said before (focused, where
  // it is) differently: the next read is reported even if unchanged.
  observed.reset();
}

// Acts on what the window really is, not on what it was last asked to be:
// the desktop may have minimised or withdrawn it since.
void ChromiumHost::Impl::apply_window_x11(const WindowInfo& w, const std::string& sid) {
  const X11WindowState real = x11->read();
  const bool on_desktop = real.mapped || real.iconic;
  follow_frame(w, real);
  if (w.min_size.width > 0 || w.min_size.height > 0) x11->set_min_size(w.min_size.width, w.min_size.height);
  if (!w.visible || w.minimized) bounds_after_map = false;
  if (!w.visible) {
    if (on_desktop) x11->withdraw();
    return;
  }
  const auto asked = [&] {
    asked_state = AskedState{real.state_changes, std::chrono::steady_clock::now() + kStateSettle};
  };
  auto set_state = [&](const char* state) {
    auto r = call("Browser.setWindowBounds", Json{{"windowId", window_id}, {"bounds", Json{{"windowState", state}}}});
    if (!r) log::line("[chromium] could not set the window state {}: {}", state, r.error());
  };
  if (w.minimized) {
    if (!real.iconic) {
      asked();
      if (real.mapped) set_state("minimized");
      else x11->show_minimized();
    }
    return;
  }
  const bool restored = !real.mapped;
  if (restored) {
    asked();
    x11->show_and_activate();
    // A browser that still takes its window for minimised (the desktop put
    // it there) refuses new bounds until told it is back.
    if (!w.maximized) set_state("normal");
  }
  // Only a change of the record asks for a state: the desktop may have
  // maximised or restored the window since (its own key, a double click on
  // a frame's title), which the record learns from the next read, and a
  // record that has not learned it yet must not undo it. What was last
  // applied follows those reads, so a request is told from a stale record.
  const bool was_maximized = (applied && applied->maximized) || real.maximized;
  const bool asked_maximized = !applied || w.maximized != applied->maximized;
  if (asked_maximized || (restored && w.maximized != real.maximized)) {
    if (restored || real.maximized != w.maximized) asked();
    set_state(w.maximized ? "maximized" : "normal");
    // A browser that did not see the desktop maximise it takes "normal" as
    // done already; the desktop itself is asked too.
    if (!w.maximized && real.maximized) x11->set_maximized(false);
  }
  // Restored, it goes back to the record's bounds, not to what the browser
  // or the desktop may have kept from the maximised window.
  // The bounds of a window that was never on the screen were never given
  // to the browser, which shows its own default size there.
  const bool moved = applied && (applied->position.x != w.position.x || applied->position.y != w.position.y ||
                                 applied->size.width != w.size.width || applied->size.height != w.size.height);
  const bool bounds_changed = !applied || !applied->visible || applied->minimized ||
                              (asked_maximized && was_maximized && !w.maximized) || moved;
  // New bounds restore a maximised window: one the desktop maximised is
  // left so until the record learns it, unless the bounds were asked.
  const bool desktop_maximized = real.maximized && !asked_maximized && !moved;
  if (restored || w.maximized) bounds_after_map = restored && !w.maximized;
  if (!w.maximized && bounds_changed && !desktop_maximized && w.size.width > 0 && w.size.height > 0) {
    auto r = call("Browser.setWindowBounds",
                  Json{{"windowId", window_id},
                       {"bounds", Json{{"left", w.position.x}, {"top", w.position.y}, {"width", w.size.width},
                                       {"height", w.size.height}}}});
    if (!r) log::line("[chromium] could not set the window bounds: {}", r.error());
    // A window just put on the screen is where the desktop places it first,
    // which is no move of the user's: its first read is where it was.
    else asked_bounds = AskedBounds{w.position, w.size,
                                    restored ? std::nullopt
                                             : std::optional(std::pair{Point{real.x, real.y}, Size{real.width, real.height}}),
                                    std::chrono::steady_clock::now() + kBoundsSettle};
  }
  // Only a request for the focus takes it: the record stays focused after
  // a show, and its later changes must not pull the window in front of
  // the application the user is typing into.
  const bool focus_asked = w.focused && (!applied || !applied->focused || applied->focus_requests != w.focus_requests ||
                                         !applied->visible || applied->minimized);
  if (focus_asked && !restored) x11->show_and_activate();
  if (focus_asked && !sid.empty()) (void)call("Page.bringToFront", Json::object(), sid);
}

// Reads the real window back: the record learns what the desktop did, and
// a window made smaller than its minimum is given its minimum again (not
// every window manager honours the size hints).
void ChromiumHost::Impl::poll_window() {
  // A browser that ended took its window with it; the shell starts another.
  if (!x11 || window_id == 0 || is_closing() || !pipe->is_open()) return;
  X11WindowState real;
  if (x11->found() || x11->find(pipe->pid())) real = x11->read();
  if (!real.exists && !x11->find(pipe->pid())) {
    // Twice in a row: a window being reparented by the desktop is briefly
    // out of reach.
    if (had_x_window && ++x_window_missing >= 2) recover_destroyed_window();
    return;
  }
  if (!real.exists) real = x11->read();
  had_x_window = true;
  x_window = x11->id();
  x_window_missing = 0;
  std::optional<WindowInfo> want;
  {
    std::lock_guard lock(mu);
    want = wanted;
  }
  const bool first_read = !applied;
  if (first_read) apply_window();
  // Nothing on the desktop brings back a withdrawn window, so one that
  // shows while the record wants it hidden is the browser's doing (the
  // window it opens in place of a destroyed one is mapped by itself, late
  // on a busy desktop): it is withdrawn again, not taken as the user's wish.
  if (want && !want->visible && (real.mapped || real.iconic)) {
    if (!first_read) x11->withdraw();
    return;
  }
  // A request not yet applied (it is queued behind this read) makes what
  // is read now stale.
  if (want && applied && (want->visible != applied->visible || want->minimized != applied->minimized ||
                          want->maximized != applied->maximized))
    return;
  if (want) follow_frame(*want, real);
  if (want && (want->min_size.width > 0 || want->min_size.height > 0)) {
    const Size min = want->min_size;
    if (real.min_width < min.width || real.min_height < min.height) x11->set_min_size(min.width, min.height);
    if (real.mapped && (real.width < min.width || real.height < min.height)) {
      const int width = std::max(real.width, min.width), height = std::max(real.height, min.height);
      log::line("[chromium] the window was made {}x{}, below its minimum; restoring {}x{}", real.width, real.height,
                width, height);
      (void)call("Browser.setWindowBounds",
                 Json{{"windowId", window_id}, {"bounds", Json{{"width", width}, {"height", height}}}});
    }
  }
  ObservedWindow seen{real.mapped || real.iconic, real.iconic, real.maximized, real.active, Point{real.x, real.y},
                      Size{real.width, real.height}};
  if (asked_state) {
    if (asked_state->done(real) || std::chrono::steady_clock::now() >= asked_state->until) {
      asked_state.reset();
    } else {
      return;
    }
  }
  if (bounds_after_map && want && real.mapped && !real.iconic) {
    bounds_after_map = false;
    const WindowInfo& w = *want;
    const bool placed_elsewhere = real.x != w.position.x || real.y != w.position.y || real.width != w.size.width ||
                                  real.height != w.size.height;
    if (w.visible && !w.minimized && !w.maximized && !real.maximized && placed_elsewhere && w.size.width > 0 &&
        w.size.height > 0) {
      auto r = call("Browser.setWindowBounds",
                    Json{{"windowId", window_id},
                         {"bounds", Json{{"left", w.position.x}, {"top", w.position.y}, {"width", w.size.width},
                                         {"height", w.size.height}}}});
      if (!r) log::line("[chromium] could not set the window bounds: {}", r.error());
      else asked_bounds = AskedBounds{w.position, w.size, std::pair{Point{real.x, real.y}, Size{real.width, real.height}},
                                      std::chrono::steady_clock::now() + kBoundsSettle};
    }
  }
  if (asked_bounds) {
    // First seen after it was asked: where it shows is where it was.
    if (!asked_bounds->was) asked_bounds->was = std::pair{Point{real.x, real.y}, Size{real.width, real.height}};
    const auto& [was_at, was] = *asked_bounds->was;
    const bool unmoved = real.x == was_at.x && real.y == was_at.y && real.width == was.width && real.height == was.height;
    if (!unmoved || real.maximized || std::chrono::steady_clock::now() >= asked_bounds->until) {
      asked_bounds.reset();
    } else {
      seen.position = asked_bounds->position;
      seen.size = asked_bounds->size;
    }
  }
  // A window manager may change a window's state and its size in separate
  // steps (openbox restores the state first and the size after). Read
  // between them, the window seems restored at its maximised size, and that
  // size would be kept as its place: a new size or state counts once two
  // reads in a row agree on it.
  const auto same_shape = [](const ObservedWindow& a, const ObservedWindow& b) {
    return a.maximized == b.maximized && a.size.width == b.size.width && a.size.height == b.size.height;
  };
  const bool settled = (observed && same_shape(*observed, seen)) || (last_read && same_shape(*last_read, seen));
  last_read = seen;
  if (!settled) return;
  if (observed && *observed == seen) return;
  observed = seen;
  // Where the desktop put the window is no request: once the record has
  // learned it, its next change must not ask for it again, as a browser
  // that carries that out late undoes the user's next move or resize.
  if (applied && seen.visible && !seen.minimized && !seen.maximized) {
    applied->position = seen.position;
    applied->size = seen.size;
  }
  if (events.window_observed) events.window_observed(seen);
  // So is a maximise or restore of the desktop's, now in the record: a
  // change of the record made before it learned this still carries the
  // state it had, which is no request to undo the desktop's.
  if (applied && seen.visible && !seen.minimized && applied->maximized != seen.maximized) {
    const bool before = applied->maximized;
    applied->maximized = seen.maximized;
    std::lock_guard lock(mu);
    if (wanted && wanted->maximized == before) wanted->maximized = seen.maximized;
  }
}

// The page's close guard asks before any unload. Our own navigations go
// ahead; any other is the desktop closing the window, which is refused so
// the page lives on, and reported as a close request. Answered on the
// reader thread: the browser waits for the answer before it goes on.
void ChromiumHost::Impl::on_dialog(const Json& params, const std::string& from) {
  if (params.value("type", "") != "beforeunload") return;
  const bool ours = navigating.load();
  pipe->send("Page.handleJavaScriptDialog", Json{{"accept", ours}}, from);
  if (ours) return;
  worker.post([this] {
    log::line("[chromium] the desktop asked to close the main window; it is hidden instead");
    if (events.window_closed) events.window_closed();
  });
}

// The guard can only ask once the page had a user's gesture; a load gives
// the new document one of ours.
void ChromiumHost::Impl::on_event(const std::string& method, const Json& params, const std::string& from) {
  if (method == "Page.frameNavigated" && awaiting_page && !from.empty() && from == current_session() &&
      !params.value("frame", Json::object()).contains("parentId")) {
    auto given = give_credentials(from);
    if (!given) log::line("[chromium] could not give the page its credentials: {}", given.error());
    else if (auto settled = settle_first_document(from, *given); !settled) log::line("[chromium] {}", settled.error());
    return;
  }
  if (method == "Page.loadEventFired" && !from.empty() && from == current_session()) {
    (void)call("Runtime.evaluate", Json{{"expression", "0"}, {"userGesture", true}}, from);
    return;
  }
  if (method == "Security.certificateError") {
    const std::string url = params.value("requestURL", "");
    auto spki = server_spki_sha256(url, opts.tls_probe_timeout);
    if (!spki) log::line("[chromium] could not read the key of {}: {}", url, spki.error());
    const bool allow = events.certificate_error &&
                       events.certificate_error(CertificateError{url, spki ? *spki : ""}) == CertificateDecision::AlwaysAllow;
    (void)call("Security.handleCertificateError",
               Json{{"eventId", params.value("eventId", 0)}, {"action", allow ? "continue" : "cancel"}}, from);
    return;
  }
  if (method == "Target.targetCrashed" && params.value("targetId", "") == target_id) {
    log::line("[chromium] the page's renderer ended: {} (code {})", params.value("status", "?"), params.value("errorCode", 0));
    report_failure(kRenderProcessExited);
    return;
  }
  if (method == "Target.targetDestroyed" && params.value("targetId", "") == target_id) {
    {
      std::lock_guard lock(mu);
      if (closing) return;
      session.clear();
    }
    // The window went although its close was not let through (a page
    // without a gesture yet cannot ask); the page must live on, so it gets
    // a new window, which the record then shows or hides like the old one.
    log::line("[chromium] the main window was closed; opening its page again");
    window_id = 0;
    reopen_app_window();
    start_page();
    if (events.window_closed) events.window_closed();
  }
}

// A second start on the same profile hands its command line to the running
// browser, which opens the address as an application window again; the
// protocol itself can only open tabs. Headless, a tab is all there is.
void ChromiumHost::Impl::reopen_app_window() {
  if (opts.headless) {
    auto created = call("Target.createTarget", Json{{"url", "about:blank"}});
    if (!created) log::line("[chromium] could not open the page again: {}", created.error());
    return;
  }
  std::vector<std::string> args = {opts.binary, "--user-data-dir=" + opts.profile_dir.string(), "--class=" + std::string(kWindowClass)};
  // As root the browser refuses to start at all without these, before it
  // would hand its command line over.
  if (::geteuid() == 0) args.insert(args.end(), {"--no-sandbox", "--test-type"});
  args.push_back("--app=" + address);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text = environment_for_children();
  std::vector<char*> envp = environment_pointers(env_text);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    log::line("[chromium] could not open the page again: {}", os_error_text(rc));
    return;
  }
  // It only passes its command line on and ends; it must not linger.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A page target of the browser other than `old_id`, once one shows.
Result<std::string> ChromiumHost::Impl::wait_for_new_page(const std::string& old_id) {
  const auto deadline = std::chrono::steady_clock::now() + opts.startup_timeout;
  for (;;) {
    auto targets = call("Target.getTargets", Json::object());
    if (targets) {
      for (const auto& t : targets->value("targetInfos", Json::array())) {
        if (t.value("type", "") == "page" && t.value("targetId", "") != old_id) return t.value("targetId", "");
      }
    }
    if (is_closing() || !pipe->is_open()) return err("the browser is going");
    if (std::chrono::steady_clock::now() >= deadline) return err("no new window showed");
    std::unique_lock lock(mu);
    if (wake.wait_for(lock, opts.startup_retry, [this] { return closing; })) return err("the browser is going");
  }
}

// The page's X window was destroyed from outside (a desktop that kills
// windows, a crash of the window alone). The browser keeps the page
// running with nothing to show it in, and reports nothing. A new
// application window is opened first, so the browser never has none and
// quits, then the orphaned page is let go, and the new one becomes the
// main window's page. Like a close, the window then rests in the tray.
void ChromiumHost::Impl::recover_destroyed_window() {
  if (!pipe->is_open()) return;
  log::line("[chromium] the main window was destroyed; opening its page again");
  const std::string old_id = target_id;
  {
    std::lock_guard lock(mu);
    session.clear();
  }
  window_id = 0;
  had_x_window = false;
  x_window_missing = 0;
  reopen_app_window();
  auto fresh = wait_for_new_page(old_id);
  if (!fresh) {
    log::line("[chromium] the main window could not be opened again: {}", fresh.error());
    std::lock_guard lock(mu);
    given_up = true;
    return;
  }
  // Its close guard would refuse; this unload is ours, until it is gone.
  navigating = true;
  auto closed = call("Target.closeTarget", Json{{"targetId", old_id}});
  if (!closed) log::line("[chromium] the orphaned page could not be closed: {}", closed.error());
  for (int i = 0; closed && i < 40; ++i) {
    auto targets = call("Target.getTargets", Json::object());
    if (!targets) break;
    const auto infos = targets->value("targetInfos", Json::array());
    if (std::none_of(infos.begin(), infos.end(), [&](const Json& t) { return t.value("targetId", "") == old_id; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  navigating = false;
  if (auto opened = open_page(*fresh); !opened) {
    log::line("[chromium] the reopened window's page could not be loaded: {}", opened.error());
    start_page();
  }
  if (events.window_closed) events.window_closed();
}

void ChromiumHost::Impl::probe_loop() {
  bool unresponsive = false;
  auto next_probe = std::chrono::steady_clock::now() + opts.probe_interval;
  std::unique_lock lock(mu);
  for (;;) {
    const auto tick = x11 ? std::min(opts.state_poll, opts.probe_interval) : opts.probe_interval;
    if (wake.wait_for(lock, tick, [this] { return closing; })) return;
    if (x11) worker.post([this] { poll_window(); });
    if (std::chrono::steady_clock::now() < next_probe) continue;
    next_probe = std::chrono::steady_clock::now() + opts.probe_interval;
    std::string sid = session;
    if (sid.empty()) continue;
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    auto answer = pipe->call("Runtime.evaluate", Json{{"expression", "0"}}, opts.probe_timeout, sid);
    // A crashed page answers at once with an error; only silence counts here.
    const bool silent = !answer && std::chrono::steady_clock::now() - started >= opts.probe_timeout;
    if (silent && !unresponsive && pipe->is_open()) {
      worker.post([this] { report_failure(kRenderProcessUnresponsive); });
    }
    unresponsive = silent;
    lock.lock();
  }
}

ChromiumHost::ChromiumHost() : impl_(std::make_shared<Impl>()) {}

Result<std::unique_ptr<ChromiumHost>> ChromiumHost::open(ChromiumOptions options, std::string page_url,
                                                        const WindowInfo& initial, ChromiumHostEvents events) {
  auto host = launch(std::move(options), page_url.substr(0, page_url.find('#')), std::move(events));
  if (host) (*host)->attach(page_url, initial);
  return host;
}

Result<std::unique_ptr<ChromiumHost>> ChromiumHost::launch(ChromiumOptions options, std::string address,
                                                          ChromiumHostEvents events) {
  std::error_code ec;
  std::filesystem::create_directories(options.profile_dir, ec);
  if (ec) return err(fmt::format("no profile folder {}: {}", options.profile_dir.string(), os_error_text(ec)));

  std::unique_ptr<ChromiumHost> host(new ChromiumHost());
  Impl& impl = *host->impl_;
  impl.opts = std::move(options);
  impl.temp = paths::temp_dir();
  impl.address = std::move(address);
  impl.origin = origin_of(impl.address);
  impl.events = std::move(events);
  if (!impl.opts.headless) {
    if (auto x = X11AppWindow::connect(impl.opts.x_display)) impl.x11 = std::move(*x);
    else log::line("[chromium] {}; the window is driven over DevTools alone", x.error());
    if (impl.x11) {
      if (auto f = X11Frame::open(impl.opts.x_display)) impl.frame = std::move(*f);
      else log::line("[chromium] {}; the window keeps the window manager's frame", f.error());
    }
  }

  if (auto off = keep_password_manager_off(impl.opts.profile_dir); !off) {
    log::line("[chromium] could not turn the browser's password offers off: {}", off.error());
  }

  DevToolsPipe::Spawn spawn;
  spawn.binary = impl.opts.binary;
  spawn.stderr_path = (impl.opts.profile_dir / "browser.log").string();
  spawn.args = {
      "--user-data-dir=" + impl.opts.profile_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      // Nothing is fetched behind the user's back.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--password-store=basic",
      // Dictation starts from a key pressed in another application, never
      // from a gesture inside the page, so audio must start without one.
      "--autoplay-policy=no-user-gesture-required",
      // One page needs one renderer and no helper processes a browser keeps
      // for many tabs: no spare renderer, GPU and network work inside the
      // browser process, no extensions. Headless, the browser's own window
      // has an address bar whose suggestion pop-ups would be loaded at start
      // in a renderer of their own, costing about as much as our page.
      "--renderer-process-limit=1",
      "--disable-features=SpareRendererForSitePerProcess,WebUIOmniboxPopup,WebUIOmniboxAimPopup",
      "--enable-features=NetworkServiceInProcess2",
      "--in-process-gpu",
      "--disable-extensions",
  };
  // The browser refuses to run as root inside its sandbox; the warning bar
  // it then shows would take the top of the page. The zygotes stay even
  // without a sandbox: the renderer forked from one starts sooner than one
  // started afresh, and shares its pages, so it costs no memory either.
  if (::geteuid() == 0) {
    spawn.args.emplace_back("--no-sandbox");
    spawn.args.emplace_back("--test-type");
  }
  spawn.args.insert(spawn.args.end(), impl.opts.extra_args.begin(), impl.opts.extra_args.end());
  if (impl.opts.headless) {
    spawn.args.emplace_back("--headless=new");
    spawn.args.emplace_back(impl.address);
  } else {
    // An application window of its own: no tabs, no address bar, and a
    // window class that names the program, not the browser.
    spawn.args.emplace_back("--class=" + std::string(kWindowClass));
    spawn.args.emplace_back("--app=" + impl.address);
  }

  Impl* raw = &impl;
  auto pipe = DevToolsPipe::start(
      spawn,
      [raw](const std::string& method, const Json& params, const std::string& session) {
        if (method == "Page.javascriptDialogOpening") {
          raw->on_dialog(params, session);
          return;
        }
        raw->worker.post([raw, method, params, session] { raw->on_event(method, params, session); });
      },
      [raw] {
        raw->worker.post([raw] {
          log::line("[chromium] the browser exited");
          raw->report_failure(kBrowserProcessExited);
        });
      });
  if (!pipe) return Error{pipe.error()};
  impl.pipe = std::move(*pipe);
  impl.worker.start("chromium-host");
  impl.prober = spawn_named("chromium-probe", [raw] { raw->probe_loop(); });
  log::line("[chromium] started {} (pid {}) for {}", impl.opts.binary, impl.pipe->pid(), impl.origin);
  return host;
}

void ChromiumHost::attach(const std::string& page_url, const WindowInfo& initial) {
  Impl& impl = *impl_;
  // "<address>#label=<label>&token=<token>": the address went to the
  // browser, the rest goes only over the pipe.
  const auto hash = page_url.find('#');
  if (hash != std::string::npos) {
    for (const auto& pair : split_on(page_url.substr(hash + 1), '&')) {
      const auto eq = pair.find('=');
      if (eq == std::string::npos) continue;
      if (pair.substr(0, eq) == "label") impl.label = pair.substr(eq + 1);
      if (pair.substr(0, eq) == "token") impl.token = pair.substr(eq + 1);
    }
  }
  {
    std::lock_guard lock(impl.mu);
    impl.wanted = initial;
  }
  Impl* raw = &impl;
  impl.worker.post([raw] { raw->start_page(); });
}

ChromiumHost::~ChromiumHost() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    impl.closing = true;
  }
  impl.wake.notify_all();
  if (impl.prober.joinable()) impl.prober.join();
  impl.worker.stop();
  if (impl.pipe) {
    impl.pipe->close(std::chrono::milliseconds(2000));
    remove_singleton(impl.opts.profile_dir, impl.temp);
  }
}

void ChromiumHost::mirror(const WindowInfo& info) {
  bool caption_only = false;
  {
    std::lock_guard lock(impl_->mu);
    caption_only = impl_->wanted && impl_->wanted->requests == info.requests;
    impl_->wanted = info;
  }
  Impl* raw = impl_.get();
  // A record that asks nothing new (a new caption, what the desktop did
  // read back) is no request about the window itself: bringing the window
  // in line with it would undo what the desktop did since the last read
  // (a minimise not yet read back).
  if (caption_only) {
    impl_->worker.post([raw, info] {
      if (raw->x11) raw->follow_frame(info, raw->x11->read());
    });
    return;
  }
  impl_->worker.post([raw] { raw->apply_window(); });
}

void ChromiumHost::reload() {
  Impl* raw = impl_.get();
  // A reloaded page (after its renderer died) has its own time to connect;
  // counted from the first load, a watchdog would take it for lost.
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->loaded_at) impl_->loaded_at = std::chrono::steady_clock::now();
  }
  impl_->worker.post([raw] {
    std::string sid = raw->current_session();
    if (sid.empty()) return;
    raw->navigating = true;
    auto r = raw->call("Page.reload", Json::object(), sid);
    raw->navigating = false;
    if (!r) log::line("[chromium] could not reload the page: {}", r.error());
  });
}

// The pipe closes before the browser's exit is reported, so it alone tells.
bool ChromiumHost::alive() const { return impl_->pipe->is_open(); }

Result<Json> ChromiumHost::evaluate(const std::string& expression) {
  std::string sid = impl_->current_session();
  if (sid.empty()) return err("the page is not open");
  auto r = impl_->call("Runtime.evaluate", Json{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, sid);
  if (!r) return r;
  if (r->contains("exceptionDetails")) {
    return err((*r)["exceptionDetails"].value("text", "the expression threw"));
  }
  return (*r)["result"].value("value", Json());
}

bool ChromiumHost::page_answers(bool connected) const {
  std::lock_guard lock(impl_->mu);
  if (impl_->given_up) return false;
  if (connected || !impl_->loaded_at) return true;
  return std::chrono::steady_clock::now() - *impl_->loaded_at < impl_->opts.page_connect_grace;
}

pid_t ChromiumHost::browser_pid() const { return impl_->pipe->pid(); }

unsigned long ChromiumHost::x_window() const { return impl_->x_window.load(); }

}  // namespace vokra::shell
