// The update-notification window's native half: the latest snapshot the
// main window published, its broadcast to the page, and the window's build,
// placement at the bottom centre of a monitor's work area, hide and close.
//
// Lock order: the state's lock is the only lock of this module; no holder
// waits for another thread while holding it. Placement runs on the UI
// thread under it, so a newer snapshot cannot slip between the revision
// check and the geometry change.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "common/json.h"
#include "common/result.h"

namespace vokra::shell {
class App;
}

namespace vokra::update {

inline constexpr const char* kNotificationLabel = "update-notification";

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct UpdateNotificationState {
  std::mutex mu;
  std::optional<Json> data;  // NotificationData; absent: nothing to show
  std::uint64_t revision = 0;
  std::optional<ScreenPoint> anchor;
};

// {"revision":..,"data":..} with the data's keys in their fixed order.
Json notification_snapshot_json(std::uint64_t revision, const std::optional<Json>& data);

Json get_update_notification(UpdateNotificationState& state);

// `snapshot` as the argument reader left it: {revision, data (null or object)}.
Status sync_update_notification(shell::App& app, UpdateNotificationState& state, const std::string& caller,
                                const Json& snapshot);

Status fit_update_notification(shell::App& app, UpdateNotificationState& state, const std::string& caller,
                               std::uint64_t revision, double width, double height, double device_pixel_ratio);

// A close request on the window: never closes it; a "later" for the main
// window while a notification is held. True: the close is prevented.
bool on_notification_close(shell::App& app, UpdateNotificationState& state);

// The window's rectangle in physical pixels for a work area (x, y, width,
// height), the monitor's scale and the card's logical size.
struct PlacedRect {
  std::int64_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const PlacedRect&) const = default;
};
PlacedRect notification_rect(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, double scale,
                             double logical_width, double logical_height);

}  // namespace vokra::update
