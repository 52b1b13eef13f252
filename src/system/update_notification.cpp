/*
 * Keeps a small always-on-top window in step with the update state that the main window publishes.
 * A snapshot with data stores that state, builds the window hidden if needed and emits the state
 * to the pages; a later size request for the same revision places the window and shows it. A
 * snapshot without data hides it. The shared state is guarded by its mutex, window work runs on
 * the UI thread, and revision numbers let outdated calls drop out.
 */
#include "system/update_notification.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include "overlay/placement.h"
#include "shell/app.h"

namespace vokra::update {

namespace {

// Applied to width and height before the ratio, which is at most 4, so a page can ask for no more
// than 8000 logical units a side.
constexpr double kSizeCap = 2000.0;

// Converting a double outside the target's range is undefined in C++, so both ends are clamped
// first. NaN fails the `v > 0` test and gives 0.
std::uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Plain unsigned subtraction would wrap to a huge number when b is larger; 100 - 244 gives 0 here.
std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// Copies just these fields, so anything else in a snapshot is neither stored nor sent on. at()
// throws when one of them is missing.
Json data_json(const Json& d) {
  Json j = Json::object();
  for (const char* k : {"version", "currentVersion", "theme", "locale", "installing", "installFailed"}) j[k] = d.at(k);
  return j;
}

shell::WindowSpec notification_spec() {
  shell::WindowSpec s;
  s.label = kNotificationLabel;
  s.page = "update-notification.html";
  s.title = "Vokra Update";
  s.width = 244;
  s.height = 128;
  s.resizable = false;
  // Built hidden: place() shows it once it has its size and position, so it does not flash up in
  // the wrong spot.
  s.visible = false;
  s.transparent = true;
  s.decorations = false;
  s.always_on_top = true;
  s.focused = false;
  s.skip_taskbar = true;
  s.shadow = false;
  return s;
}

// The right and bottom edges are excluded, so side-by-side monitors never both claim a point: with
// widths of 1920 from x = 0, x = 1919 is on the first and 1920 on the second.
bool contains(const shell::Monitor& m, ScreenPoint p) {
  return p.x >= m.position.x && p.x < m.position.x + m.size.width && p.y >= m.position.y &&
         p.y < m.position.y + m.size.height;
}

// The placement job, on the UI thread, under the state's lock.
Status place(shell::App& app, UpdateNotificationState& state, std::uint64_t revision, double width, double height,
             double dpr) {
  std::lock_guard lock(state.mu);
  // The size was measured for one revision. If the state has moved on or been cleared, it no
  // longer applies, and skipping it counts as success.
  if (!state.data || state.revision != revision) return ok_status();
  auto& windows = app.windows();
  auto monitors = windows.monitors();
  if (!monitors) return err(monitors.error());
  std::optional<shell::Monitor> chosen;
  if (state.anchor) {
    for (const auto& m : *monitors) {
      if (contains(m, *state.anchor)) {
        chosen = m;
        break;
      }
    }
  }
  if (!chosen) {
    if (auto primary = windows.primary_monitor()) chosen = *primary;
  }
  if (!chosen) return err("No monitor available");
  auto scale = windows.scale_factor(kNotificationLabel);
  if (!scale) return err(scale.error());
  // Makes up for a page whose pixel ratio differs from its window's scale, as with zoom: a ratio
  // of 1.5 on a scale of 1.0 turns a width of 244 into 366. The chosen monitor's own scale is
  // applied later, in notification_rect.
  const double ratio = std::clamp(dpr / *scale, 0.5, 4.0);
  const double lw = std::min(width, kSizeCap) * ratio;
  const double lh = std::min(height, kSizeCap) * ratio;
  const shell::Rect& wa = chosen->work_area;
  const PlacedRect r = notification_rect(wa.left, wa.top, static_cast<std::uint32_t>(std::max(0, wa.right - wa.left)),
                                         static_cast<std::uint32_t>(std::max(0, wa.bottom - wa.top)),
                                         chosen->scale_factor, lw, lh);
  const shell::Size target_size{static_cast<int>(r.width), static_cast<int>(r.height)};
  auto size = windows.outer_size(kNotificationLabel);
  // Resizes only on a real difference; a size that cannot be read counts as different.
  if (!size || size->width != target_size.width || size->height != target_size.height) {
    if (auto st = windows.set_size(kNotificationLabel, target_size); !st) return st;
  }
  const shell::Point target_pos{static_cast<int>(r.x), static_cast<int>(r.y)};
  auto pos = windows.outer_position(kNotificationLabel);
  if (!pos || pos->x != target_pos.x || pos->y != target_pos.y) {
    if (auto st = windows.set_position(kNotificationLabel, target_pos); !st) return st;
  }
  auto visible = windows.query_visible(kNotificationLabel);
  if (visible && *visible) return ok_status();
  // Shown on top without taking the focus from what the user types into.
  if (auto st = windows.raise_topmost(kNotificationLabel); !st) return st;
  return windows.show(kNotificationLabel);
}

}  // namespace

// Centres the window horizontally and sets it `gap` above the bottom of the area. For 244 x 128 at
// scale 1 in a 1920 x 1040 area at the origin: x = (1920 - 244) / 2 = 838, free height is 1040 -
// 128 = 912, and y = 912 - 72 = 840.
PlacedRect notification_rect(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, double scale,
                             double logical_width, double logical_height) {
  const std::uint32_t margin = to_u32(std::max(std::round(8.0 * scale), 1.0));
  const std::uint32_t gap = to_u32(std::max(std::round(72.0 * scale), static_cast<double>(margin)));
  const std::uint32_t pw = to_u32(std::max(std::ceil(logical_width * scale), 1.0));
  const std::uint32_t ph = to_u32(std::max(std::ceil(logical_height * scale), 1.0));
  // 64 bits wide, since doubling a margin near the 32-bit limit would overflow.
  const std::uint64_t two_margins = 2ull * margin;
  const std::uint32_t avail_w = width > two_margins ? static_cast<std::uint32_t>(width - two_margins) : 0;
  const std::uint32_t avail_h = height > two_margins ? static_cast<std::uint32_t>(height - two_margins) : 0;
  PlacedRect r;
  // At least one pixel remains even when the margins use up the whole area.
  r.width = std::min(std::max(avail_w, 1u), pw);
  r.height = std::min(std::max(avail_h, 1u), ph);
  r.x = static_cast<std::int64_t>(x) + sat_sub(width, r.width) / 2;
  const std::int64_t free = static_cast<std::int64_t>(height) - r.height;
  const std::int64_t lo = std::min<std::int64_t>(sat_sub(height, r.height), margin);
  const std::int64_t hi = std::max<std::int64_t>(free - margin, lo);
  // In a low area the gap gives way to the margin. With height 150 and a window of 128, free is 22
  // and 22 - 72 is negative, so the offset becomes lo = 8.
  const std::int64_t offset = free - static_cast<std::int64_t>(gap) < lo ? lo : std::min(free - static_cast<std::int64_t>(gap), hi);
  r.y = static_cast<std::int64_t>(y) + offset;
  return r;
}

Json notification_snapshot_json(std::uint64_t revision, const std::optional<Json>& data) {
  Json j = Json::object();
  j["revision"] = revision;
  j["data"] = data ? data_json(*data) : Json(nullptr);
  return j;
}

Json get_update_notification(UpdateNotificationState& state) {
  std::lock_guard lock(state.mu);
  return notification_snapshot_json(state.revision, state.data);
}

Status sync_update_notification(shell::App& app, UpdateNotificationState& state, const std::string& caller,
                                const Json& snapshot) {
  if (caller != "main") return err("Only the main window can publish update state");
  const std::uint64_t revision = snapshot.at("revision").get<std::uint64_t>();
  std::optional<Json> data;
  if (snapshot.contains("data") && snapshot["data"].is_object()) data = data_json(snapshot["data"]);
  {
    std::lock_guard lock(state.mu);
    // A repeated or late snapshot changes nothing and emits nothing, yet reports success.
    if (revision <= state.revision) return ok_status();
    // The anchor is taken only when a notification first appears, so later changes to its data
    // keep it on the same monitor even if the user moves to another.
    if (!state.data && data) {
      state.anchor.reset();
      if (auto area = overlay::foreground_work_area(app)) {
        // The midpoint is summed in 64 bits, as two large coordinates could overflow 32. Edges
        // 1920 and 3840 give 2880.
        state.anchor = ScreenPoint{static_cast<std::int32_t>((std::int64_t{area->left} + area->right) / 2),
                                   static_cast<std::int32_t>((std::int64_t{area->top} + area->bottom) / 2)};
      }
    }
    state.data = data;
    state.revision = revision;
  }
  const Json payload = notification_snapshot_json(revision, data);
  Status result = ok_status();
  // The lock is released by now, because place() takes the same mutex on the UI thread. The lambda
  // uses this function's locals by reference, which relies on on_ui being done with it on return.
  app.on_ui([&] {
    auto& windows = app.windows();
    const bool exists = windows.get(kNotificationLabel).has_value();
    if (data) {
      if (!exists) {
        if (auto st = windows.build(notification_spec()); !st) {
          result = st;
          return;
        }
      }
    } else {
      if (!exists) return;
      if (auto st = windows.hide(kNotificationLabel); !st) {
        result = st;
        return;
      }
    }
    app.emit_all("update-notification-state", payload);
  });
  return result;
}

Status fit_update_notification(shell::App& app, UpdateNotificationState& state, const std::string& caller,
                               std::uint64_t revision, double width, double height, double device_pixel_ratio) {
  if (caller != kNotificationLabel) return err("Only the update notification can size itself");
  for (double v : {width, height, device_pixel_ratio}) {
    if (!std::isfinite(v) || !(v > 0)) return err("Invalid notification dimensions");
  }
  // Stays empty when the job never ran, which sets a dropped job apart from a placement that
  // succeeded.
  std::optional<Status> reply;
  app.on_ui([&] { reply = place(app, state, revision, width, height, device_pixel_ratio); });
  if (!reply) return err("Notification layout was cancelled");
  return *reply;
}

// Closing the window is reported to the main window as "later" for the version shown. The data
// stays in place here; a snapshot without data is what clears it.
bool on_notification_close(shell::App& app, UpdateNotificationState& state) {
  std::lock_guard lock(state.mu);
  if (state.data) {
    Json action = Json::object();
    action["action"] = "later";
    action["version"] = (*state.data)["version"];
    app.emit_to("main", "update-notification-action", action);
  }
  return true;
}

}  // namespace vokra::update
