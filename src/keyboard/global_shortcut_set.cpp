/*
 * Turns the stored shortcut settings into registered key combinations whose presses become client
 * events. A rebuild empties the facility, then registers the two toggles and after them the
 * presets, each text passing through parse_and_register; a failure ends in a log line. On a press
 * the facility runs the handler built by emitter, which sends one event with a fixed payload. The
 * adapter at the bottom of that chain hands registrations to the desktop's hotkey table and turns
 * its error codes into texts.
 */
#include "keyboard/global_shortcut_set.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"

namespace vokra::keyboard {

namespace {

constexpr std::string_view kTarget = "vokra::commands::shortcuts";

// A stored string is kept even when it is empty; the fallback stands in for null and for values of
// another type.
std::string text_or(const Json& v, const char* fallback) {
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

// Handlers act on the press only; an event that cannot be emitted is dropped.
shell::GlobalShortcuts::Handler emitter(shell::App& app, std::string event, Json payload) {
  // The app is held by reference and must outlive the handler; event name and payload are moved
  // in, so the handler owns them.
  return [&app, event = std::move(event), payload = std::move(payload)](const shell::Accelerator&, bool pressed) {
    if (!pressed) return;
    try {
      app.emit_all(event, payload);
    } catch (...) {
    }
  };
}

Status parse_and_register(shell::GlobalShortcuts& facility, const std::string& text,
                          shell::GlobalShortcuts::Handler handler) {
  auto accelerator = facility.parse(text);
  if (!accelerator) return err(accelerator.error());
  return facility.register_shortcut(*accelerator, std::move(handler));
}

void register_toggle(shell::App& app, shell::GlobalShortcuts& facility, const std::string& text, const char* event,
                     const char* what) {
  // A text without '+' is skipped without a log line: the hands-free default "AltRight" registers
  // nothing here.
  if (text.find('+') == std::string::npos) return;
  auto st = parse_and_register(facility, text, emitter(app, event, Json{{"source", kGlobalShortcutSource}}));
  if (st) log::info(kTarget, "Registered {} shortcut: {}", what, text);
  else log::warn(kTarget, "Failed to register {} shortcut '{}': {}", what, text, st.error());
}

class DesktopHotkeyBackend final : public shell::HotkeyBackend {
 public:
  explicit DesktopHotkeyBackend(std::shared_ptr<platform::Desktop> d) : desktop_(std::move(d)) {}
  Status register_hotkey(int id, const shell::Accelerator& a, Callback callback) override {
    win::DWORD e = desktop_->hotkeys().RegisterHotKey(id, a.modifiers, a.vk, std::move(callback));
    if (e == win::ERROR_SUCCESS) return ok_status();
    if (e == platform::ERROR_HOTKEY_ALREADY_REGISTERED)
      return err(fmt::format("RegisterHotKey failed for {}: the combination is already registered (os error {})", a.text, e));
    return err(fmt::format("RegisterHotKey failed for {}: os error {}", a.text, e));
  }
  Status unregister_hotkey(int id) override {
    win::DWORD e = desktop_->hotkeys().UnregisterHotKey(id);
    if (e == win::ERROR_SUCCESS) return ok_status();
    return err(fmt::format("UnregisterHotKey failed: os error {}", e));
  }

 private:
  std::shared_ptr<platform::Desktop> desktop_;
};

}  // namespace

std::shared_ptr<shell::HotkeyBackend> desktop_hotkey_backend(std::shared_ptr<platform::Desktop> desktop) {
  return std::make_shared<DesktopHotkeyBackend>(std::move(desktop));
}

shell::GlobalShortcuts& global_shortcuts(shell::App& app) {
  if (auto* managed = app.state().try_get<shell::GlobalShortcuts>()) return *managed;
  static std::mutex mu;
  static shell::App* owner = nullptr;
  static std::unique_ptr<shell::GlobalShortcuts> fallback;
  std::lock_guard l(mu);
  // A call with a different app replaces the facility, which unregisters the old one's
  // combinations and ends references handed out for it.
  if (!fallback || owner != &app) {
    fallback = std::make_unique<shell::GlobalShortcuts>(app, desktop_hotkey_backend(platform::desktop()));
    owner = &app;
  }
  return *fallback;
}

// The facility refuses a combination it already holds, so without emptying it first a rebuild with
// unchanged settings would fail. The toggles go in before the presets and so win a shared
// combination.
void register_global_shortcuts(shell::App& app, shell::GlobalShortcuts& facility, const SettingReader& read) {
  (void)facility.unregister_all();
  register_toggle(app, facility, text_or(read("shortcutHandsFree"), "AltRight"), "toggle-hands-free", "hands-free");
  register_toggle(app, facility, text_or(read("shortcutToggleAi"), ""), "toggle-ai-cleanup", "AI cleanup");

  const Json presets = read("presetShortcuts");
  if (!presets.is_object()) return;
  // Ascending preset id, whatever order the object was stored in, so the
  // lower id wins when two presets share a combination.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [id, value] : presets.items())
    if (value.is_string()) entries.emplace_back(id, value.get<std::string>());
  // Ids are strings and compare as text, so "10" comes before "2".
  std::sort(entries.begin(), entries.end());
  for (const auto& [id, text] : entries) {
    if (text.find('+') == std::string::npos) continue;
    auto st = parse_and_register(facility, text, emitter(app, "switch-preset", Json{{"presetId", id}}));
    if (!st) log::warn(kTarget, "Failed to register preset shortcut '{}' for '{}': {}", text, id, st.error());
  }
}

}  // namespace vokra::keyboard
