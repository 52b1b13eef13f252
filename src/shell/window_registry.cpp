/*
 * Keeps a headless record of windows under their labels and answers the window interface from it,
 * with no real desktop behind it. Setters go through update, which changes the record under mu_,
 * counts the request and then has report_change hand a copy to the changed hook. Hooks and web
 * view handlers are copied under the lock and called after it is released, so they can call back
 * into the registry. Tests steer it with scripted failures, a chosen monitor list and simulated
 * web view events. The Windows methods at the top are fallbacks for backends that override less.
 */
#include "shell/window_registry.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace vokra::shell {

// Positions and sizes go out as recorded, in physical pixels. The window's token is kept in Entry
// rather than in WindowInfo, so it cannot reach this output; the request counters are left out
// too.
Json window_info_json(const WindowInfo& info) {
  Json j = Json::object();
  j["label"] = info.label;
  j["page"] = info.page;
  j["visible"] = info.visible;
  j["focused"] = info.focused;
  j["minimized"] = info.minimized;
  j["maximized"] = info.maximized;
  j["alwaysOnTop"] = info.always_on_top;
  j["ignoreCursorEvents"] = info.ignore_cursor_events;
  j["position"] = Json{{"x", info.position.x}, {"y", info.position.y}};
  j["size"] = Json{{"width", info.size.width}, {"height", info.size.height}};
  j["minSize"] = Json{{"width", info.min_size.width}, {"height", info.min_size.height}};
  j["pageLoaded"] = info.page_loaded;
  j["memoryTarget"] = info.memory_target;
  j["title"] = info.title;
  j["transparent"] = info.transparent;
  j["decorations"] = info.decorations;
  j["skipTaskbar"] = info.skip_taskbar;
  Json regions = Json::array();
  for (const Rect& r : info.drag_regions) {
    // Rect holds edges while the JSON holds an extent: left 10 and right 110 go out as x 10, width
    // 100.
    regions.push_back(Json{{"x", r.left}, {"y", r.top}, {"width", r.right - r.left}, {"height", r.bottom - r.top}});
  }
  j["dragRegions"] = std::move(regions);
  j["zOrder"] = info.z_order;
  j["raises"] = info.raises;
  return j;
}

// What a backend without these abilities answers.
namespace {
Error unsupported(std::string_view op) { return Error{fmt::format("shell: this window backend cannot {}", op)}; }
}  // namespace

Status Windows::build(const WindowSpec& spec) {
  return create(spec.label, spec.page, Size{static_cast<int>(spec.width), static_cast<int>(spec.height)}, spec.visible);
}
Status Windows::raise_topmost(const std::string&) { return unsupported("raise a window"); }
Status Windows::set_drag_regions(const std::string&, std::vector<Rect>) { return unsupported("drag a window"); }
// Without a scale factor to ask for, logical units are taken as physical ones, one to one, and the
// fraction is cut off: -10.7 becomes -10.
Status Windows::set_logical_position(const std::string& label, double x, double y) {
  return set_position(label, Point{static_cast<int>(x), static_cast<int>(y)});
}
Status Windows::set_logical_size(const std::string& label, double width, double height) {
  return set_size(label, Size{static_cast<int>(width), static_cast<int>(height)});
}
// Answered from the position in the window's own record, so a backend that implements get has this
// without more work. An unknown label is an error rather than a zero point.
Result<Point> Windows::outer_position(const std::string& label) const {
  auto w = get(label);
  if (!w) return err(fmt::format("shell: window '{}' not found", label));
  return w->position;
}
Result<Size> Windows::outer_size(const std::string& label) const {
  auto w = get(label);
  if (!w) return err(fmt::format("shell: window '{}' not found", label));
  return w->size;
}
Result<double> Windows::scale_factor(const std::string&) const { return unsupported("read a scale factor"); }
Result<std::vector<Monitor>> Windows::monitors() const { return unsupported("list monitors"); }
Result<Monitor> Windows::primary_monitor() const { return unsupported("find the primary monitor"); }

// Sixteen random bytes written as 32 hex digits. A failing random source gives an error, not a
// weaker token, and insert then refuses to make the window.
Result<std::string> new_window_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return err("shell: the random source failed to make a window token");
  std::string hex;
  // Two digits per byte, with a leading zero where needed (10 gives "0a"), keep the length fixed
  // at 32, which the length check in token_matches relies on.
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

namespace {
// The desktop a registry starts with until set_monitors replaces it: one primary monitor whose
// work area is 40 pixels shorter than the screen, so code that confuses the two shows a
// difference.
std::vector<Monitor> default_monitors() {
  Monitor m;
  m.name = "\\\\.\\DISPLAY1";
  m.size = Size{1920, 1080};
  m.work_area = Rect{0, 0, 1920, 1040};
  m.primary = true;
  return {m};
}
// Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3. A plain cast would cut
// both towards zero and shift windows by a pixel.
int round_half_away(double v) { return static_cast<int>(std::lround(v)); }

// As a desktop does with a window's minimum track size: a smaller request
// gives the minimum, not an error.
Size at_least(Size s, Size min) { return Size{std::max(s.width, min.width), std::max(s.height, min.height)}; }

// The shared area in square pixels, 0 when the rectangles are apart or merely touch. It is worked
// out in 64 bits because differences and products of int coordinates can pass the int range. Both
// extents must be positive: two negative ones would multiply to a positive area.
std::int64_t overlap(const Rect& a, const Rect& b) {
  const std::int64_t w = std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
  const std::int64_t h = std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// A window comes back on the monitor that holds most of where it was,
// whole inside that monitor's work area: sized down to the work area but
// never below its minimum, then moved in. One that lies on no monitor any
// more (a display since unplugged) has no place to come back to.
std::optional<Rect> fit_placement(const Rect& was, Size min, const std::vector<Monitor>& monitors) {
  // An empty or inverted rectangle cannot be placed; the caller then falls back to centring or to
  // the position in the spec.
  if (was.right <= was.left || was.bottom <= was.top) return std::nullopt;
  const Monitor* home = nullptr;
  std::int64_t best = 0;
  for (const auto& m : monitors) {
    // The comparison is strict from a start of 0, so a monitor that shares nothing is not chosen,
    // and on a tie the earlier one in the list stays.
    if (const auto shared = overlap(was, m.work_area); shared > best) {
      best = shared;
      home = &m;
    }
  }
  if (home == nullptr) return std::nullopt;
  const Rect& work = home->work_area;
  // The minimum is applied last and so wins over the work area. For example, 800x600 at (1800,
  // 900) with a work area of 1920x1040 from the origin keeps its size; x becomes min(1800, 1920 -
  // 800) = 1120 and y becomes min(900, 1040 - 600) = 440.
  const int width = std::max(min.width, std::min(was.right - was.left, work.right - work.left));
  const int height = std::max(min.height, std::min(was.bottom - was.top, work.bottom - work.top));
  // Larger than the work area only by its minimum: its top left corner,
  // and with it the title bar, stays inside.
  const int x = std::max(work.left, std::min(was.left, work.right - width));
  const int y = std::max(work.top, std::min(was.top, work.bottom - height));
  return Rect{x, y, x + width, y + height};
}
}  // namespace

// Reads a simulated monitor list. The first bad entry fails the whole call, so a caller gets a
// complete list or an error. An empty array is accepted and gives an empty list. Primary flags are
// taken as written; set_monitors is what reduces them to one.
Result<std::vector<Monitor>> monitors_from_json(const Json& list) {
  if (!list.is_array()) return err("invalid sim arguments: `monitors` must be an array");
  std::vector<Monitor> out;
  auto int_of = [](const Json& o, const char* key) -> std::optional<int> {
    // The checks come before the read because indexing a const object with a key it lacks is not
    // allowed, and a wrong type would throw. A number written with a fraction, even 1920.0, does
    // not count as an integer. A value that is not an object also ends up here as "no integer", so
    // past the check below m is known to be an object.
    if (!o.is_object() || !o.contains(key) || !o[key].is_number_integer()) return std::nullopt;
    return o[key].get<int>();
  };
  for (const Json& m : list) {
    auto x = int_of(m, "x"), y = int_of(m, "y"), w = int_of(m, "width"), h = int_of(m, "height");
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0)
      return err("invalid sim arguments: a monitor needs integer x, y and a positive width and height");
    Monitor mon;
    mon.position = Point{*x, *y};
    mon.size = Size{*w, *h};
    // The work area is the whole monitor unless `work` says otherwise: x 1920 with width 2560
    // gives a right edge of 4480.
    mon.work_area = Rect{*x, *y, *x + *w, *y + *h};
    // Names follow the place in the list, counted from 1, as out still lacks the monitor being
    // read.
    mon.name = fmt::format("\\\\.\\DISPLAY{}", out.size() + 1);
    // A scale of another type is passed over and the default stays, whereas a present but
    // incomplete `work` is an error. Zero or a negative number is stored as given; scale_at reads
    // it as 1.
    if (m.contains("scaleFactor") && m["scaleFactor"].is_number()) mon.scale_factor = m["scaleFactor"].get<double>();
    mon.primary = m.contains("primary") && m["primary"].is_boolean() && m["primary"].get<bool>();
    if (m.contains("work")) {
      const Json& wk = m["work"];
      auto l = int_of(wk, "left"), t = int_of(wk, "top"), r = int_of(wk, "right"), b = int_of(wk, "bottom");
      if (!l || !t || !r || !b) return err("invalid sim arguments: `work` needs integer left, top, right and bottom");
      mon.work_area = Rect{*l, *t, *r, *b};
    }
    out.push_back(std::move(mon));
  }
  return out;
}

WindowRegistry::WindowRegistry() : monitors_(default_monitors()) {}

void WindowRegistry::set_hooks(Hooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

void WindowRegistry::set_base_url(std::string base) {
  std::lock_guard lock(mu_);
  base_url_ = std::move(base);
}

// Takes a size in physical pixels and leaves the remaining fields at their defaults. Unlike build,
// it accepts a label already in use: insert then leaves the existing window as it is and reports
// success.
Status WindowRegistry::create(const std::string& label, const std::string& page, Size size, bool visible) {
  if (label.empty()) return err("shell: a window needs a label");
  Entry e;
  e.info.label = label;
  e.info.page = page;
  e.info.size = size;
  e.info.visible = visible;
  return insert(std::move(e));
}

// Makes a window from a full spec. Position, size and minimum are logical and are converted here;
// a remembered placement is used in physical pixels as it stands. The sums run under mu_ because
// they read the monitor list, and the block ends before insert, which takes the same lock itself.
Status WindowRegistry::build(const WindowSpec& spec) {
  if (spec.label.empty()) return err("shell: a window needs a label");
  Entry e;
  {
    std::lock_guard lock(mu_);
    if (auto st = scripted_failure("build"); !st) return st;
    if (windows_.count(spec.label)) return err(fmt::format("shell: a window labelled '{}' already exists", spec.label));
    // The window has no place yet, so its scale is that of the primary monitor. The point at the
    // lowest int coordinates is there to miss the monitors' areas, which sends scale_at on to its
    // search for the primary one.
    const double s = scale_at(Point{std::numeric_limits<int>::min(), std::numeric_limits<int>::min()});
    e.info.position = Point{round_half_away(spec.x * s), round_half_away(spec.y * s)};
    // The minimum is settled before the size, since both the size and the placement below are held
    // to it. A negative minimum becomes 0, which means no limit, while the size is at least 1 in
    // both directions.
    e.info.min_size = Size{std::max(0, round_half_away(spec.min_width * s)), std::max(0, round_half_away(spec.min_height * s))};
    e.info.size = at_least(
        Size{std::max(1, round_half_away(spec.width * s)), std::max(1, round_half_away(spec.height * s))},
        e.info.min_size);
    // Order of preference: the remembered placement if it still fits on a monitor, then the centre
    // of the primary work area if asked for, otherwise the converted x and y from above.
    const auto placed = spec.placement ? fit_placement(*spec.placement, e.info.min_size, monitors_) : std::nullopt;
    if (placed) {
      e.info.position = Point{placed->left, placed->top};
      e.info.size = Size{placed->right - placed->left, placed->bottom - placed->top};
    } else if (spec.center && !monitors_.empty()) {
      // Falls back to the first monitor when none is marked primary. An 800x600 window in a
      // 1920x1040 work area lands at (560, 220); one 2000 wide would get x -40 and is moved back
      // to the left edge.
      auto primary = std::find_if(monitors_.begin(), monitors_.end(), [](const Monitor& m) { return m.primary; });
      const Rect work = (primary != monitors_.end() ? *primary : monitors_.front()).work_area;
      // A window larger than the work area keeps its title bar on the screen.
      e.info.position = Point{std::max(work.left, work.left + (work.right - work.left - e.info.size.width) / 2),
                              std::max(work.top, work.top + (work.bottom - work.top - e.info.size.height) / 2)};
    }
  }
  e.info.label = spec.label;
  e.info.page = spec.page;
  e.info.title = spec.title;
  e.info.visible = spec.visible;
  // A hidden window cannot start with the focus, whatever the spec asks.
  e.info.focused = spec.visible && spec.focused;
  e.info.always_on_top = spec.always_on_top;
  e.info.transparent = spec.transparent;
  e.info.decorations = spec.decorations;
  e.info.skip_taskbar = spec.skip_taskbar;
  e.on_page_load = spec.on_page_load;
  return insert(std::move(e));
}

// The shared last step of create and build: gives the entry its token, stores it and then tells
// the created hook. Must be called without mu_ held.
Status WindowRegistry::insert(Entry e) {
  std::function<void(const std::string&)> created;
  // Copied first, because e is moved into the map before the hook needs the label.
  const std::string label = e.info.label;
  {
    std::lock_guard lock(mu_);
    // A label already in use is left alone: its token, state and handlers stay, and the created
    // hook is not called again.
    if (windows_.count(label)) return ok_status();
    auto token = new_window_token();
    // Returning before the entry is stored means no window exists without a token.
    if (!token) return Error{token.error()};
    e.token = *token;
    windows_.emplace(label, std::move(e));
    created = hooks_.created;
  }
  if (created) created(label);
  return ok_status();
}

// Decides whether an operation is to fail this time. A positive count is used up one call at a
// time, a negative one fails until it is changed, and 0 or no entry lets the call through. After
// fail("show", 2) two calls to show fail and the third works. The caller must hold mu_, since this
// both reads and lowers the count.
Status WindowRegistry::scripted_failure(const std::string& operation) const {
  auto it = failing_.find(operation);
  if (it == failing_.end() || it->second == 0) return ok_status();
  if (it->second > 0) --it->second;
  return err(fmt::format("shell: {} failed (scripted)", operation));
}

void WindowRegistry::fail(const std::string& operation, int count) {
  std::lock_guard lock(mu_);
  failing_[operation] = count;
}

// While on, destroy reports success and leaves the window in place, with no destroyed hook, like a
// desktop that accepts the request and does nothing. close does not look at this.
void WindowRegistry::ignore_destroy(bool on) {
  std::lock_guard lock(mu_);
  ignore_destroy_ = on;
}

// Leaves exactly one primary monitor in a list that is not empty: the first one marked keeps the
// mark, later ones lose it, and if none is marked the first in the list gets it. Windows already
// recorded are not moved.
void WindowRegistry::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  bool any_primary = false;
  for (auto& m : monitors) {
    if (m.primary && any_primary) m.primary = false;
    any_primary = any_primary || m.primary;
  }
  if (!any_primary && !monitors.empty()) monitors.front().primary = true;
  monitors_ = std::move(monitors);
}

Result<std::vector<Monitor>> WindowRegistry::monitors() const {
  std::lock_guard lock(mu_);
  if (auto st = scripted_failure("monitors"); !st) return Error{st.error()};
  return monitors_;
}

Result<Monitor> WindowRegistry::primary_monitor() const {
  std::lock_guard lock(mu_);
  if (auto st = scripted_failure("primary_monitor"); !st) return Error{st.error()};
  // Reaches the error below only with an empty list, as set_monitors sees to it that any other
  // list has a primary monitor.
  for (const auto& m : monitors_)
    if (m.primary) return m;
  return err("shell: no primary monitor");
}

// A monitor without a usable scale converts one to one, as Windows treats
// a display without a DPI.
double WindowRegistry::scale_at(Point c) const {
  auto usable = [](double s) { return std::isfinite(s) && s > 0 ? s : 1.0; };
  for (const auto& m : monitors_) {
    // The right and bottom edges are outside. With monitors side by side and the second starting
    // at x 1920, the pixel 1919 is on the first and 1920 on the second.
    if (c.x >= m.position.x && c.x < m.position.x + m.size.width && c.y >= m.position.y &&
        c.y < m.position.y + m.size.height)
      return usable(m.scale_factor);
  }
  for (const auto& m : monitors_)
    if (m.primary) return usable(m.scale_factor);
  return 1.0;
}

Result<double> WindowRegistry::scale_factor(const std::string& label) const {
  std::lock_guard lock(mu_);
  if (auto st = scripted_failure("scale_factor"); !st) return Error{st.error()};
  auto it = windows_.find(label);
  if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
  return scale_of(it->second.info);
}

// A window belongs to the monitor under its centre. At x 1800 and 400 wide its centre is at 2000,
// so it takes the scale of a second monitor that begins at 1920, though its left edge is on the
// first. Like scale_at, it needs mu_ held by the caller.
double WindowRegistry::scale_of(const WindowInfo& w) const {
  return scale_at(Point{w.position.x + w.size.width / 2, w.position.y + w.size.height / 2});
}

// Shares the scripted failure name "set_position" with the physical setter, so one script covers
// both.
Status WindowRegistry::set_logical_position(const std::string& label, double x, double y) {
  return update(label, "set_position", [&](WindowInfo& w) {
    // Uses the monitor the window is on before the move, not the one it lands on. At a scale of
    // 1.5, x 100 becomes 150.
    const double s = scale_of(w);
    w.position = Point{round_half_away(x * s), round_half_away(y * s)};
    return ok_status();
  });
}

Status WindowRegistry::set_logical_size(const std::string& label, double width, double height) {
  return update(label, "set_size", [&](WindowInfo& w) -> Status {
    const double s = scale_of(w);
    const int pw = round_half_away(width * s), ph = round_half_away(height * s);
    // Checked after rounding, because a small positive size can still round to 0 pixels. It must
    // come before the assignment: update has no way to undo a change that then fails.
    if (pw <= 0 || ph <= 0) return err(fmt::format("shell: invalid window size {}x{}", pw, ph));
    w.size = at_least(Size{pw, ph}, w.min_size);
    return ok_status();
  });
}

// Puts the window above those raised earlier. next_z_ only grows, so the latest raise has the
// highest z_order; raises counts the calls, which lets a repeated raise be told from a single one.
Status WindowRegistry::raise_topmost(const std::string& label) {
  return update(label, "raise_topmost", [this](WindowInfo& w) {
    w.always_on_top = true;
    w.z_order = ++next_z_;
    ++w.raises;
    return ok_status();
  });
}

Result<Point> WindowRegistry::outer_position(const std::string& label) const {
  std::lock_guard lock(mu_);
  if (auto st = scripted_failure("outer_position"); !st) return Error{st.error()};
  auto it = windows_.find(label);
  if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
  return it->second.info.position;
}

Result<Size> WindowRegistry::outer_size(const std::string& label) const {
  std::lock_guard lock(mu_);
  if (auto st = scripted_failure("outer_size"); !st) return Error{st.error()};
  auto it = windows_.find(label);
  if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
  return it->second.info.size;
}

// Removes the window without asking: the close_requested hook has no say here, unlike in close.
// The entry is gone before the destroyed hook runs, so a lookup from inside the hook no longer
// finds it.
Status WindowRegistry::destroy(const std::string& label) {
  std::function<void(const std::string&)> destroyed;
  {
    std::lock_guard lock(mu_);
    if (auto st = scripted_failure("destroy"); !st) return st;
    if (!windows_.count(label)) return err(fmt::format("shell: window '{}' not found", label));
    if (ignore_destroy_) return ok_status();
    windows_.erase(label);
    destroyed = hooks_.destroyed;
  }
  if (destroyed) destroyed(label);
  return ok_status();
}

// Runs the window's page load handler with the phase and the page's address. The address leaves
// out the label and token that page_url adds, and is the bare page name while no base is set. An
// unknown label is ignored.
void WindowRegistry::page_load(const std::string& label, PageLoad phase) {
  std::function<void(PageLoad, const std::string&)> handler;
  std::string url;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    handler = it->second.on_page_load;
    url = base_url_.empty() ? it->second.info.page : fmt::format("{}/{}", base_url_, it->second.info.page);
  }
  if (handler) handler(phase, url);
}

// Marks a window whose load events come from a real page. set_page_loaded then stops making up its
// own, which would otherwise reach the handler a second time.
void WindowRegistry::real_page_loads(const std::string& label) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.real_loads = true;
}

std::optional<WindowInfo> WindowRegistry::get(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.info;
}

std::vector<std::string> WindowRegistry::labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, e] : windows_) out.push_back(label);
  return out;
}

// The common path of the setters. A scripted failure is tested before the label, so a call for an
// unknown window uses one up as well; a null operation cannot be scripted to fail. When change
// returns an error nothing is counted or reported. change runs with mu_ held and should stay
// within the record it is given.
Status WindowRegistry::update(const std::string& label, const char* operation,
                              const std::function<Status(WindowInfo&)>& change, Kind kind) {
  {
    std::lock_guard lock(mu_);
    if (operation != nullptr) {
      if (auto st = scripted_failure(operation); !st) return st;
    }
    auto it = windows_.find(label);
    if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
    if (auto st = change(it->second.info); !st) return st;
    // Kind::Caption leaves the counter as it was, so new drag regions do not look like a request
    // to the desktop.
    if (kind == Kind::Request) ++it->second.info.requests;
  }
  // Outside the block on purpose, as report_change takes mu_ itself and then calls out.
  report_change(label);
  return ok_status();
}

// Sends the changed hook a copy of the record, taken afresh, so it may already hold a later change
// from another thread. A window removed in the meantime is passed over without an error.
void WindowRegistry::report_change(const std::string& label) {
  std::function<void(const WindowInfo&)> changed;
  std::optional<WindowInfo> now;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end() || !hooks_.changed) return;
    changed = hooks_.changed;
    now = it->second.info;
  }
  changed(*now);
}

// Also brings a minimised window back, but does not give it the focus; that takes set_focus.
Status WindowRegistry::show(const std::string& label) {
  return update(label, "show", [](WindowInfo& w) {
    w.visible = true;
    w.minimized = false;
    return ok_status();
  });
}

Status WindowRegistry::hide(const std::string& label) {
  return update(label, "hide", [](WindowInfo& w) {
    w.visible = false;
    w.focused = false;
    return ok_status();
  });
}

// Moves the focus in one step under the lock, so no reader sees two focused windows or a half-done
// change. Does not go through update, because it alters several records at once.
Status WindowRegistry::set_focus(const std::string& label) {
  std::vector<std::string> lost;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
    // One window holds the focus at a time.
    for (auto& [l, e] : windows_) {
      // A window that loses the focus has its request counter raised too, since its record changed
      // because of a call here. The target is skipped, so focusing a window that already has the
      // focus lists nothing as lost.
      if (e.info.focused && l != label) {
        lost.push_back(l);
        ++e.info.requests;
      }
      e.info.focused = false;
    }
    it->second.info.focused = true;
    ++it->second.info.focus_requests;
    ++it->second.info.requests;
  }
  // Reported once the lock is released, the losing windows before the one that gains, so a
  // listener does not hear of two holders.
  for (const auto& l : lost) report_change(l);
  report_change(label);
  return ok_status();
}

Status WindowRegistry::set_position(const std::string& label, Point p) {
  return update(label, "set_position", [p](WindowInfo& w) {
    w.position = p;
    return ok_status();
  });
}

// A size that is not positive is refused before update, and so uses up no scripted failure. A
// smaller size than the minimum is raised in that direction only: 200x500 against a minimum of
// 400x300 gives 400x500.
Status WindowRegistry::set_size(const std::string& label, Size s) {
  if (s.width <= 0 || s.height <= 0) return err(fmt::format("shell: invalid window size {}x{}", s.width, s.height));
  return update(label, "set_size", [s](WindowInfo& w) {
    w.size = at_least(s, w.min_size);
    return ok_status();
  });
}

Status WindowRegistry::set_always_on_top(const std::string& label, bool on) {
  return update(label, "set_always_on_top", [on](WindowInfo& w) {
    w.always_on_top = on;
    return ok_status();
  });
}

Status WindowRegistry::set_ignore_cursor_events(const std::string& label, bool on) {
  return update(label, "set_ignore_cursor_events", [on](WindowInfo& w) {
    w.ignore_cursor_events = on;
    return ok_status();
  });
}

Status WindowRegistry::set_memory_target(const std::string& label, const std::string& target) {
  // These two words are the full set; another one is refused and the record keeps its former
  // target.
  if (target != "normal" && target != "low") return err(fmt::format("shell: unknown memory target '{}'", target));
  return update(label, nullptr, [&target](WindowInfo& w) {
    w.memory_target = target;
    return ok_status();
  });
}

Status WindowRegistry::minimize(const std::string& label) {
  // A hidden window is put on the desktop minimised, in one change: shown
  // first, the desktop would place it and the record learn that place.
  return update(label, nullptr, [](WindowInfo& w) {
    w.visible = true;
    w.minimized = true;
    w.focused = false;
    return ok_status();
  });
}

Status WindowRegistry::set_drag_regions(const std::string& label, std::vector<Rect> regions) {
  return update(
      label, nullptr,
      [&regions](WindowInfo& w) {
        // Moving out of the captured vector is fine because update calls this at most once.
        w.drag_regions = std::move(regions);
        return ok_status();
      },
      Kind::Caption);
}

// Flips the flag alone. Position and size stay as they were, so the normal bounds are still there
// when it is flipped back.
Status WindowRegistry::toggle_maximize(const std::string& label) {
  return update(label, nullptr, [](WindowInfo& w) {
    w.maximized = !w.maximized;
    return ok_status();
  });
}

// Closes as a user would: the close_requested hook is asked first and keeps the window by
// returning true, which still counts as success. The lock is not held while it decides, as it may
// take its time or call back into the registry.
Status WindowRegistry::close(const std::string& label) {
  std::function<bool(const std::string&)> close_requested;
  std::function<void(const std::string&)> destroyed;
  {
    std::lock_guard lock(mu_);
    if (!windows_.count(label)) return err(fmt::format("shell: window '{}' not found", label));
    close_requested = hooks_.close_requested;
    destroyed = hooks_.destroyed;
  }
  if (close_requested && close_requested(label)) return ok_status();
  {
    std::lock_guard lock(mu_);
    // The window may have been removed while the hook was running. Only the call that really
    // erased it goes on to the destroyed hook, so the hook is not run twice for one window.
    if (!windows_.erase(label)) return ok_status();
  }
  if (destroyed) destroyed(label);
  return ok_status();
}

// The address to open for a window, empty if the window is unknown or no base is set. Label and
// token sit after the #, a part that browsers keep to themselves and do not send in the HTTP
// request.
std::string WindowRegistry::page_url(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end() || base_url_.empty()) return {};
  return fmt::format("{}/{}#label={}&token={}", base_url_, it->second.info.page, label, it->second.token);
}

Status WindowRegistry::attach_webview_handlers(const std::string& label, WebViewHandlers handlers) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
  // Replaces the whole set: a handler left empty in the new one is no longer called, even if it
  // was set before.
  it->second.handlers = std::move(handlers);
  return ok_status();
}

// Headless, the page lives in whatever browser connected; a reload is
// recorded and the page counts as not loaded until it connects again.
Status WindowRegistry::reload(const std::string& label) {
  std::function<void(const std::string&)> reload_requested;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
    ++it->second.reloads;
    // Clearing this also arms set_page_loaded again, so the next connection counts as a new load
    // and fires its events.
    it->second.info.page_loaded = false;
    reload_requested = hooks_.reload_requested;
  }
  if (reload_requested) reload_requested(label);
  return ok_status();
}

// Stands for asking the web view itself, so it can fail where get would answer: when the view is
// marked gone, or when the webview_answers hook says no. The value is read before the hook runs,
// so a change made by the hook is not in it.
Result<bool> WindowRegistry::query_visible(const std::string& label) {
  std::function<bool(const std::string&)> answers;
  bool visible;
  {
    std::lock_guard lock(mu_);
    if (auto st = scripted_failure("query_visible"); !st) return Error{st.error()};
    auto it = windows_.find(label);
    if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
    if (gone_.count(label)) return err(fmt::format("shell: the web view of window '{}' does not answer", label));
    visible = it->second.info.visible;
    answers = hooks_.webview_answers;
  }
  if (answers && !answers(label)) return err(fmt::format("shell: the web view of window '{}' does not answer", label));
  return visible;
}

// Returns a copy, so the simulate methods can call a handler without holding mu_, and the handler
// may attach a new set while it runs.
Result<WebViewHandlers> WindowRegistry::handlers_of(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
  return it->second.handlers;
}

Status WindowRegistry::simulate_process_failure(const std::string& label, int kind) {
  auto h = handlers_of(label);
  if (!h) return Error{h.error()};
  // With no handler the failure would go unseen, so this is an error, while the two requests below
  // have a default answer.
  if (!h->process_failed) return err(fmt::format("shell: window '{}' has no process-failure handler", label));
  h->process_failed(kind);
  return ok_status();
}

Result<PermissionDecision> WindowRegistry::simulate_permission_request(const std::string& label,
                                                                       const PermissionRequest& request) {
  auto h = handlers_of(label);
  if (!h) return Error{h.error()};
  // No handler means no opinion: the decision is left at the default.
  if (!h->permission) return PermissionDecision::Default;
  return h->permission(request);
}

Result<CertificateDecision> WindowRegistry::simulate_certificate_error(const std::string& label,
                                                                       const CertificateError& error) {
  auto h = handlers_of(label);
  if (!h) return Error{h.error()};
  // Without a handler a bad certificate is refused; accepting one takes an explicit decision.
  if (!h->certificate_error) return CertificateDecision::Reject;
  return h->certificate_error(error);
}

// The marks are kept by label apart from the windows, so one can be set before its window exists.
// Only query_visible looks at them.
void WindowRegistry::simulate_webview_gone(const std::string& label, bool gone) {
  std::lock_guard lock(mu_);
  if (gone) gone_.insert(label);
  else gone_.erase(label);
}

int WindowRegistry::reload_count(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? 0 : it->second.reloads;
}

std::string WindowRegistry::token_of(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::string() : it->second.token;
}

// Checks a token presented for a label; an unknown label matches nothing.
bool WindowRegistry::token_matches(const std::string& label, const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  const std::string& want = it->second.token;
  // The lengths must agree first, as the comparison reads want.size() bytes from both.
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how much of a guess was right.
  if (token.size() != want.size()) return false;
  return CRYPTO_memcmp(token.data(), want.data(), want.size()) == 0;
}

// Headless, the page's bridge connection is the only sign of its load: its
// opening stands for both the start and the end of the load.
void WindowRegistry::set_page_loaded(const std::string& label, bool loaded) {
  bool newly_loaded = false;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Only the step from not loaded to loaded counts, so a second connection to a loaded page
    // fires nothing. It has to be worked out before the flag is overwritten on the next line.
    newly_loaded = loaded && !it->second.info.page_loaded && !it->second.real_loads;
    it->second.info.page_loaded = loaded;
  }
  // page_load takes mu_ itself, so both phases are sent after the block has ended.
  if (newly_loaded) {
    page_load(label, PageLoad::Started);
    page_load(label, PageLoad::Finished);
  }
}

// Takes over what was seen of the real window. This is a report and not a request: the request
// counter stays and the changed hook is not called. The result is true only when a window in its
// normal state has new bounds; a change of visibility, focus or state alone gives false.
bool WindowRegistry::observe(const std::string& label, const ObservedWindow& seen) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  WindowInfo& w = it->second.info;
  w.visible = seen.visible;
  w.minimized = seen.minimized;
  w.maximized = seen.maximized;
  // A hidden or minimised window is not recorded as focused, even if the desktop still names it as
  // active.
  w.focused = seen.focused && seen.visible && !seen.minimized;
  // Only a window shown in its normal state has bounds of its own: a
  // maximised one has the screen's, and a minimised or hidden one whatever
  // the browser gave it before it was placed. The record keeps the ones it
  // had, which showing or restoring goes back to and which are the ones
  // kept for the next start.
  if (!seen.visible || seen.minimized || seen.maximized || seen.size.width <= 0 || seen.size.height <= 0) return false;
  // Compared before the record is overwritten, since afterwards the two would be equal.
  const bool moved = w.position.x != seen.position.x || w.position.y != seen.position.y ||
                     w.size.width != seen.size.width || w.size.height != seen.size.height;
  w.position = seen.position;
  w.size = seen.size;
  return moved && seen.visible && !seen.minimized && !seen.maximized;
}

}  // namespace vokra::shell
