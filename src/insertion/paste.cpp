/*
 * Delivers a text either to a window the caller names or to the one in the foreground.
 * paste_into_target picks the route: a usable handle goes straight to inject_text, while one that
 * parses to 0 leads through capture_and_inject, which snapshots the foreground and asks the
 * editability gate first. Both routes yield a PasteResult, and a refusal for lack of an editable
 * place becomes a clipboard write plus an overlay card.
 */
#include "insertion/paste.h"

#include <charconv>

#include <fmt/format.h>

#include "common/log.h"
#include "context/editability.h"
#include "context/snapshot.h"

namespace vokra::insertion {

namespace {

PasteResult capture_and_inject(const std::shared_ptr<Desktop>& d, const std::string& text, bool restore) {
  log_line("[paste] no pre-probed hwnd, fallback to inject_text");
  auto snapshot = context::capture_app_context(*d, "inject", false);
  if (snapshot.hwnd.empty() || snapshot.hwnd == "0") {
    log_line("[inject] no foreground window hwnd={} focusHwnd={} process={}", snapshot.hwnd, snapshot.focus_hwnd,
             snapshot.process_name);
    return PasteResult{false, std::nullopt, "no_foreground_window", std::nullopt};
  }
  auto gate = context::classify_editability(snapshot);
  // Refused before inject_text is reached. paste_into_target compares against this reason string,
  // so the two must change together.
  if (!context::gate_editable(gate))
    return PasteResult{false, "overlay_fallback", "not_editable", context::describe_editability(snapshot, gate)};
  HWND target = parse_window_handle(snapshot.hwnd);
  HWND focus = parse_window_handle(snapshot.focus_hwnd);
  return inject_text(d, target, focus != 0 ? focus : target, text, restore);
}

}  // namespace

HWND parse_window_handle(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this test "+-5" would lose its plus sign and parse as -5.
    if (!s.empty() && s.front() == '-') return 0;
  }
  if (s.empty() || (s.size() == 1 && s.front() == '-')) return 0;
  HWND v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters and overflow both count as no handle: "12a" stops at the a and gives 0,
  // not 12.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

PasteResult paste_into_target(const std::shared_ptr<Desktop>& d, const std::string& text,
                              const std::optional<std::string>& hwnd, const std::optional<std::string>& focus_hwnd,
                              bool restore_clipboard, const OverlayStateSink& set_overlay_state) {
  // A handle that does not parse, or parses to 0, names no target: the
  // foreground is captured and judged rather than typed into blindly.
  const HWND target = hwnd ? parse_window_handle(*hwnd) : 0;
  PasteResult r;
  if (target != 0) {
    const HWND focus = focus_hwnd ? parse_window_handle(*focus_hwnd) : 0;
    log_line("[paste] pre-probed hwnd target={} focus={}", target, focus);
    r = inject_text(d, target, focus != 0 ? focus : target, text, restore_clipboard);
  } else {
    r = capture_and_inject(d, text, restore_clipboard);
  }
  // An absent reason compares unequal, and no_foreground_window gets neither the clipboard write
  // nor the card here.
  if (!r.ok && r.reason == "not_editable") {
    write_clipboard_text(*d, text, 5, std::chrono::milliseconds(30));
    if (set_overlay_state)
      set_overlay_state(Json{{"state", "fallback"}, {"fallbackText", text}, {"fallbackReason", "not_editable"}});
  }
  return r;
}

}  // namespace vokra::insertion
