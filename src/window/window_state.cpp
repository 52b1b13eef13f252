/*
 * Keeps the main window's rectangle between runs in a small JSON file. A placement event takes the
 * window's current bounds, drops those not from its normal state and overwrites the file. Loading
 * turns the stored position and size back into edges, and yields nothing unless the whole record
 * passes its checks. Both directions spell out the same keys, so a change to one needs the other.
 */
#include "window/window_state.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"
#include "window/main_window.h"

namespace vokra::window {

namespace fs = std::filesystem;

namespace {

// Ours is well under a hundred bytes; anything much larger is not ours.
constexpr std::size_t kStateFileLimit = 4096;
// Beyond any desktop: the fit to the monitors then has nothing to overflow.
constexpr std::int64_t kCoordinateLimit = 1 << 20;

std::optional<std::string> read_small_file(const fs::path& file) {
  auto fd = paths::open_regular_file(file);
  if (!fd) return std::nullopt;
  std::string bytes;
  char buf[1024];
  ssize_t n = 0;
  while ((n = ::read(*fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kStateFileLimit) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  // Only end of file leaves n at zero; a read error or an oversized file breaks out with n
  // non-zero, so partial text is never parsed.
  if (n != 0) return std::nullopt;
  return bytes;
}

std::optional<int> coordinate(const Json& o, const char* key) {
  if (!o.contains(key) || !o[key].is_number_integer()) return std::nullopt;
  const auto v = o[key].get<std::int64_t>();
  // With both terms held to 1,048,576, position plus size reaches 2,097,152 at most and cannot
  // overflow int.
  if (v < -kCoordinateLimit || v > kCoordinateLimit) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

fs::path window_state_path() { return paths::app_data_dir() / "window-state.json"; }

std::optional<shell::Rect> load_main_window_placement(const fs::path& file) {
  auto bytes = read_small_file(file);
  if (!bytes) return std::nullopt;
  auto doc = parse_json_lenient(*bytes);
  if (!doc || !doc->is_object() || !doc->contains(kMainLabel) || !(*doc)[kMainLabel].is_object()) return std::nullopt;
  const Json& main = (*doc)[kMainLabel];
  auto x = coordinate(main, "x"), y = coordinate(main, "y"), w = coordinate(main, "width"), h = coordinate(main, "height");
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return shell::Rect{*x, *y, *x + *w, *y + *h};
}

Status save_main_window_placement(const fs::path& file, const shell::Rect& bounds) {
  Json doc = Json::object();
  doc[kMainLabel] = Json{{"x", bounds.left},
                         {"y", bounds.top},
                         {"width", bounds.right - bounds.left},
                         {"height", bounds.bottom - bounds.top}};
  std::error_code ec;
  // Passing ec keeps a failure here from throwing; the result of the write below decides what is
  // returned.
  fs::create_directories(file.parent_path(), ec);
  if (auto written = paths::replace_file(file, compact_dump(doc) + '\n', 0600, paths::Sync::No); !written)
    return err(fmt::format("cannot write {}: {}", paths::to_text(file), written.error()));
  return ok_status();
}

void on_main_window_placed(shell::App& app, const std::string& label) {
  if (label != kMainLabel) return;
  const auto w = app.windows().get(kMainLabel);
  // Skipping these states leaves the last normal bounds in the file instead of a maximized
  // window's size.
  if (!w || !w->visible || w->minimized || w->maximized) return;
  const shell::Rect bounds{w->position.x, w->position.y, w->position.x + w->size.width, w->position.y + w->size.height};
  // Once per run of failures: a drag reports its moves several times a second.
  static std::string last_failure;
  if (auto saved = save_main_window_placement(window_state_path(), bounds); !saved) {
    if (saved.error() != last_failure) log::line("[window-state] the main window's place is not kept: {}", saved.error());
    last_failure = saved.error();
  } else {
    // Forgetting the text lets the same failure be logged again once a save has worked in between.
    last_failure.clear();
  }
}

}  // namespace vokra::window
