/*
 * Decides whether a window may call a framework operation, then carries it out on the windows or
 * the desktop facilities. check_framework_call must come first and find no refusal, because
 * run_framework_op does not look at the grant table. File dialogs and the opener answer through a
 * callback; the other operations go through run_now, whose returned answer is sent at once.
 * Arguments are checked before they reach a window call, and a bad one becomes an error answer. A
 * new operation needs both a row in the table and a branch that runs it.
 */
#include "shell/bridge/framework_ops.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "common/version.h"

namespace vokra::shell {

namespace {

enum class Grant { Everyone, MainOnly };

struct OpRow {
  std::string_view op;
  Grant grant;
};

// The table is the allow list: an operation without a row is refused, even if run_now has a branch
// for it.
constexpr std::array<OpRow, 20> kOps{{
    {"app.getName", Grant::Everyone},
    {"app.getVersion", Grant::Everyone},
    {"window.show", Grant::Everyone},
    {"window.hide", Grant::Everyone},
    {"window.close", Grant::Everyone},
    {"window.minimize", Grant::Everyone},
    {"window.toggleMaximize", Grant::Everyone},
    {"window.setFocus", Grant::Everyone},
    {"window.setPosition", Grant::Everyone},
    {"window.setSize", Grant::Everyone},
    {"window.setAlwaysOnTop", Grant::Everyone},
    {"window.setIgnoreCursorEvents", Grant::Everyone},
    {"window.setDragRegions", Grant::Everyone},
    {"window.info", Grant::Everyone},
    {"dialog.open", Grant::MainOnly},
    {"dialog.save", Grant::MainOnly},
    {"dialog.message", Grant::MainOnly},
    {"dialog.ask", Grant::MainOnly},
    {"dialog.confirm", Grant::MainOnly},
    {"opener.open", Grant::MainOnly},
}};

// Gives window calls and the opener one shape of answer: null on success, otherwise the error
// text.
Answer from_status(const Status& s) {
  if (!s) return Error{s.error()};
  return Json(nullptr);
}

// Yields nothing for a missing key, a non-integer or a value outside int. The range is tested on
// the 64-bit value before narrowing: 3000000000 is refused rather than wrapped to a negative
// number.
std::optional<int> read_int(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

// A title bar needs a region or two; the bound keeps a page from making the
// desktop hold windows by the thousand. Coordinates stay within what the X
// protocol can carry.
constexpr std::size_t kMaxDragRegions = 16;
constexpr int kMaxCoordinate = 32767;

// One bad region refuses the whole list, so the caller never applies half of it. Position and size
// become edges: x 10 with width 100 gives a right edge of 110. Empty regions count toward the
// limit but are dropped, so the result can be shorter than the input.
Result<std::vector<Rect>> read_drag_regions(const Json& args) {
  const auto it = args.find("regions");
  if (it == args.end() || !it->is_array()) return err("shell: window.setDragRegions needs an array of regions");
  if (it->size() > kMaxDragRegions) {
    return err(fmt::format("shell: window.setDragRegions takes at most {} regions", kMaxDragRegions));
  }
  std::vector<Rect> out;
  for (const Json& r : *it) {
    if (!r.is_object()) return err("shell: a drag region needs integer x, y, width and height");
    auto x = read_int(r, "x"), y = read_int(r, "y"), w = read_int(r, "width"), h = read_int(r, "height");
    // The signs are tested first, so the subtraction cannot overflow, and comparing this way
    // avoids adding two large numbers. With width 800 the largest x is 31967; x 32000 is refused.
    if (!x || !y || !w || !h || *x < 0 || *y < 0 || *w < 0 || *h < 0 || *x > kMaxCoordinate - *w ||
        *y > kMaxCoordinate - *h) {
      return err("shell: a drag region needs integer x, y, width and height within the window");
    }
    // An empty region (a title bar not laid out yet) holds nothing to press.
    if (*w > 0 && *h > 0) out.push_back(Rect{*x, *y, *x + *w, *y + *h});
  }
  return out;
}

// Missing or non-text values read as empty, so a dialog without a title or message is still shown
// rather than refused.
std::string read_text(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Nothing returned means allowed; a text is the refusal itself. Names match exactly, including
// case.
std::optional<std::string> check_framework_call(std::string_view caller, std::string_view op) {
  for (const auto& row : kOps) {
    if (row.op != op) continue;
    if (row.grant == Grant::MainOnly && caller != "main") {
      return fmt::format("shell: window '{}' is not allowed to call '{}'", caller, op);
    }
    return std::nullopt;
  }
  return fmt::format("shell: unknown operation '{}'", op);
}

namespace {

// Runs the operations whose result is known on return. It takes no responder, so every path must
// return an answer.
Answer run_now(std::string_view op, const Json& args, const std::string& caller, Windows& windows,
               Facilities& facilities) {
  if (op == "app.getName") return Json(std::string(kProductName));
  if (op == "app.getVersion") return Json(std::string(kVersion));

  if (op.starts_with("window.")) {
    std::string label = caller;
    // A null label counts as absent and leaves the caller as the target; any other non-text value
    // is an error.
    if (auto it = args.find("label"); it != args.end() && !it->is_null()) {
      if (!it->is_string()) return Error{fmt::format("shell: {} needs a text label", op)};
      label = it->get<std::string>();
    }
    // Checked once here, so every window operation reports an unknown label with the same text
    // before its own arguments are read.
    if (!windows.get(label)) return Error{fmt::format("shell: window '{}' not found", label)};
    if (op == "window.show") return from_status(windows.show(label));
    if (op == "window.hide") return from_status(windows.hide(label));
    if (op == "window.close") return from_status(windows.close(label));
    if (op == "window.minimize") return from_status(windows.minimize(label));
    if (op == "window.toggleMaximize") return from_status(windows.toggle_maximize(label));
    if (op == "window.setFocus") return from_status(windows.set_focus(label));
    if (op == "window.info") {
      // The lookup above kept no result, so the window is fetched again and tested before it is
      // dereferenced.
      auto info = windows.get(label);
      if (!info) return Error{fmt::format("shell: window '{}' not found", label)};
      return window_info_json(*info);
    }
    if (op == "window.setPosition") {
      auto x = read_int(args, "x");
      auto y = read_int(args, "y");
      if (!x || !y) return Error{"shell: window.setPosition needs integer x and y"};
      return from_status(windows.set_position(label, Point{*x, *y}));
    }
    if (op == "window.setSize") {
      auto w = read_int(args, "width");
      auto h = read_int(args, "height");
      if (!w || !h) return Error{"shell: window.setSize needs integer width and height"};
      return from_status(windows.set_size(label, Size{*w, *h}));
    }
    if (op == "window.setDragRegions") {
      auto regions = read_drag_regions(args);
      // On an error the window is not touched and keeps the regions it had.
      if (!regions) return Error{regions.error()};
      return from_status(windows.set_drag_regions(label, std::move(*regions)));
    }
    // Both switches take the same strict argument: 1 or "true" is refused, not converted.
    if (op == "window.setAlwaysOnTop" || op == "window.setIgnoreCursorEvents") {
      auto it = args.find("value");
      if (it == args.end() || !it->is_boolean()) return Error{fmt::format("shell: {} needs a boolean value", op)};
      bool on = it->get<bool>();
      return from_status(op == "window.setAlwaysOnTop" ? windows.set_always_on_top(label, on)
                                                       : windows.set_ignore_cursor_events(label, on));
    }
  }

  if (op == "dialog.message" || op == "dialog.ask" || op == "dialog.confirm") {
    // Skips the 7 characters of "dialog.", so "dialog.ask" gives "ask".
    std::string kind(op.substr(7));
    auto r = facilities.message_dialog(kind, read_text(args, "title"), read_text(args, "message"));
    if (!r) return Error{r.error()};
    // A message has no choice to report, so its result is dropped; ask and confirm pass theirs on.
    if (kind == "message") return Json(nullptr);
    return Json(*r);
  }
  // A window.* name that no branch above handles also falls through to here.
  return Error{fmt::format("shell: unknown operation '{}'", op)};
}

}  // namespace

void run_framework_op(std::string_view op, const Json& args, const std::string& caller, Windows& windows,
                      Facilities& facilities, const Responder& respond) {
  if (op == "dialog.open" || op == "dialog.save") {
    // The responder is captured by value because the choice may come after this function has
    // returned. Copies share one slot, so the call still gets a single answer.
    facilities.file_dialog(op == "dialog.open" ? "open" : "save", args,
                           [respond](Result<Json> chosen) { respond(answer_of(std::move(chosen))); });
    return;
  }
  if (op == "opener.open") {
    auto it = args.find("path");
    if (it == args.end() || !it->is_string()) return respond(Error{"shell: opener.open needs a text path"});
    facilities.open_path(it->get<std::string>(), [respond](Status opened) { respond(from_status(std::move(opened))); });
    return;
  }
  respond(run_now(op, args, caller, windows, facilities));
}

}  // namespace vokra::shell
