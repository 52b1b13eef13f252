// The early start-up steps that need no shell: command line, shortcut
// settings, storage housekeeping and the built-in application configuration.
#include <charconv>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "main/startup.h"
#include "main/housekeeping.h"
#include "storage/database.h"
#include "storage/legacy_import.h"

namespace vokra::startup {

namespace {

constexpr std::string_view kTarget = "vokra";

// A stored value that is not a JSON string, such as a number, gives the fallback; a stored empty
// string is kept. When raw is given, it receives the value as read, before that choice.
std::string string_setting(storage::Storage& storage, std::string_view key, const char* fallback, Json* raw) {
  Json v = storage::storage_get(storage, key);
  if (raw != nullptr) *raw = v;
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

}  // namespace

// Walks the arguments once and stops at the first malformed number, so the caller gets either
// complete options or one error. A repeated flag overwrites its earlier value, except provider
// hosts, which add up in the order given.
Result<Options> parse_command_line(const std::vector<std::string>& args) {
  Options o;
  o.args = args;
  for (const auto& a : args) {
    if (a == "--minimized") {
      o.minimized = true;
    } else if (a == "--open-about") {
      o.open_about = true;
    } else if (a == "--print-window-lines") {
      o.print_window_lines = true;
    } else if (a.starts_with("--platform=")) {
      o.platform = a.substr(11);
    } else if (a.starts_with("--port=")) {
      std::string_view v = std::string_view(a).substr(7);
      unsigned value = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      // from_chars stops at the first character that is not a digit, so the end check refuses
      // "80x". The value is parsed wider than a port, so 70000 is refused here instead of wrapping
      // to 4464 in the cast below. Zero passes, as it asks for any free port.
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || value > 65535) {
        return err(fmt::format("invalid --port value: {}", v));
      }
      o.port = static_cast<std::uint16_t>(value);
    } else if (a.starts_with("--sim-live-finish-wait=")) {
      std::string_view v = std::string_view(a).substr(23);
      std::uint32_t value = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      // Zero is refused here, unlike for the port, because a zero in Options already means the
      // usual limits.
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || value == 0) {
        return err(fmt::format("invalid --sim-live-finish-wait value: {}", v));
      }
      o.sim_live_finish_wait_ms = value;
    } else if (a.starts_with("--sim-provider-host=") && a.find('=', 20) != std::string::npos) {
      // The search starts after the prefix, whose own equals sign is at index 19. The first one
      // found splits name from URL, so "--sim-provider-host=a=b=c" gives name "a" and URL "b=c".
      // Without a second equals sign the argument lands in unknown.
      const auto eq = a.find('=', 20);
      o.sim_provider_hosts.emplace_back(a.substr(20, eq - 20), a.substr(eq + 1));
    } else {
      o.unknown.push_back(a);
    }
  }
  return o;
}

ShortcutSettings load_shortcut_settings(storage::Storage& storage) {
  ShortcutSettings s;
  Json ptt_raw;
  Json hf_raw;
  s.ptt = string_setting(storage, "shortcutPTT", "ControlRight", &ptt_raw);
  s.hands_free = string_setting(storage, "shortcutHandsFree", "AltRight", &hf_raw);
  s.toggle_ai = string_setting(storage, "shortcutToggleAi", "", nullptr);
  // Raw beside parsed shows when the fallback was used: a stored number 5 is logged with
  // ControlRight as its parsed value.
  log::info(kTarget, "PTT setting from DB: raw={} parsed={}", compact_dump(ptt_raw), compact_dump(Json(s.ptt)));
  log::info(kTarget, "HF setting from DB: raw={} parsed={}", compact_dump(hf_raw), compact_dump(Json(s.hands_free)));
  return s;
}

// The import comes first, so the two clean-up steps work on the storage as the import leaves it.
void run_storage_housekeeping(storage::Storage& storage) {
  storage::import_legacy_data(storage);
  housekeeping::settle_crash_leftovers(storage);
  housekeeping::run_retention_cleanup(storage);
}

// Every entry leaves the browser arguments unset, as check_webview_invariant demands of windows
// that share one environment.
AppContext generate_app_context() {
  AppContext c;
  c.identifier = paths::kAppIdentifier;
  // Only the main window is built from here; the others are made by code.
  c.windows = {{"main", "index.html", std::nullopt, {1120, 768}, "Vokra", {800, 600}},
               {"overlay", "overlay.html", std::nullopt, {}},
               {"update-notification", "update-notification.html", std::nullopt, {}}};
  return c;
}

// The first entry with the main label wins. With no such entry the result is empty, and run then
// starts the shell without a main window specification.
std::optional<window::MainWindowConfig> main_window_config(const AppContext& context) {
  for (const auto& w : context.windows) {
    if (w.label == window::kMainLabel) return window::MainWindowConfig{w.page, w.title, w.size, w.min_size};
  }
  return std::nullopt;
}

void not_available(std::string_view step) { log::info(kTarget, "{} is not available in this build; skipped", step); }

}  // namespace vokra::startup
