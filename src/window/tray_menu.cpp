#include "window/tray_menu.h"

#include <atomic>
#include <optional>

#include "common/log.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "window/app_lifeline.h"
#include "window/tray_icon.h"

namespace vokra::window {

namespace {

constexpr std::string_view kTarget = "vokra::commands::tray";
constexpr const char* kOpen = "tray-open";
constexpr const char* kAi = "tray-ai";
constexpr const char* kQuit = "tray-quit";

// The record of a built tray: its text-carrying items and how to open the
// main window. Present exactly when the tray has been built.
struct TrayMenuItems {
  std::string open = kOpen;
  std::string ai = kAi;
  std::string quit = kQuit;
  ShowMainWindow show_main;
  std::atomic<bool> ai_unavailable{false};
};

storage::Storage* settings_of(shell::App& app) { return app.state().try_get<storage::Storage>(); }

Json stored(storage::Storage* storage, std::string_view key) {
  return storage != nullptr ? storage::storage_get(*storage, key) : Json(nullptr);
}

// The tray when it has been built; menu changes are fire-and-forget.
shell::Tray* built_tray(shell::App& app) {
  if (app.state().try_get<TrayMenuItems>() == nullptr) return nullptr;
  return app.tray();
}

bool ai_unavailable(shell::App& app) {
  auto* items = app.state().try_get<TrayMenuItems>();
  return items != nullptr && items->ai_unavailable.load();
}

const std::string& ai_text(const TrayLabels& labels, bool enabled, bool unavailable) {
  return unavailable ? labels.ai_unavailable : enabled ? labels.ai_on : labels.ai_off;
}

void show_main_if_present(shell::App& app) {
  auto* items = app.state().try_get<TrayMenuItems>();
  if (items == nullptr || !items->show_main || !app.windows().get("main")) return;
  items->show_main(app);
}

// The switch as it is stored once every write of it queued so far has
// landed, whoever wrote it: the client and the menu hear of that, so a
// tray click held up behind a restore never lands over a later choice made
// in a window. Nothing was stored: no event, and the menu, which may have
// flipped its own check mark, shows the stored value again.
void follow_ai_cleanup_setting(shell::App& app, storage::Storage& storage) {
  auto* cutter = app.state().try_get<AppLifelineCutter>();
  std::shared_ptr<AppLifeline> line = cutter != nullptr ? cutter->line : nullptr;
  storage.watch_setting("aiEnabled", [&app, line](const Json& stored, bool changed) {
    const bool on = ai_cleanup_on(stored);
    auto tell = [&app, on, changed] {
      if (changed) app.emit_all("ai-cleanup-changed", Json{{"enabled", on}});
      app.post_ui([&app, on] { set_tray_ai_label(app, on); });
    };
    if (line) (void)line->use(tell);
    else tell();
  });
}

void log_ai_toggle(bool next, const Status& saved) {
  if (saved) {
    log::info(kTarget, "[tray-menu] AI cleanup toggled to {}", next);
  } else {
    log::warn(kTarget, "[tray-menu] toggle AI cleanup failed: {}", saved.error());
  }
}

// A click the switch did not follow is told to the client, which says why
// where the user looks (the overlay and the switch's views); a log line
// alone reaches nobody. `why` is the store's reason, or none when the item
// stood for a clean-up that cannot run.
void tell_ai_refused(shell::App& app, const std::optional<std::string>& why) {
  auto* cutter = app.state().try_get<AppLifelineCutter>();
  std::shared_ptr<AppLifeline> line = cutter != nullptr ? cutter->line : nullptr;
  auto tell = [&app, why] {
    const bool on = ai_cleanup_on(stored(settings_of(app), "aiEnabled"));
    Json payload{{"enabled", on}, {"unavailable", !why.has_value()}};
    if (why) payload["error"] = *why;
    app.emit_all("ai-cleanup-refused", payload);
    app.post_ui([&app, on] { set_tray_ai_label(app, on); });
  };
  if (line) (void)line->use(tell);
  else tell();
}

}  // namespace

TrayLabels tray_menu_labels(storage::Storage* storage) {
  if (storage::interface_language(storage) == "zh-CN") return {"打开 Vokra", "AI 整理（已开启）", "AI 整理（已关闭）", "AI 整理（不可用）", "退出"};
  return {"Open Vokra", "AI cleanup (on)", "AI cleanup (off)", "AI cleanup (unavailable)", "Quit"};
}

bool ai_cleanup_on(const Json& stored) { return !(stored.is_boolean() && !stored.get<bool>()); }

int tray_icon_size(double scale) {
  if (scale >= 1.75) return 32;
  if (scale >= 1.375) return 24;
  if (scale >= 1.125) return 20;
  return 16;
}

shell::TrayImage tray_icon_for_scale(shell::App& app) {
  double scale = 1.0;
  if (app.windows().get("main")) {
    if (auto answer = app.windows().scale_factor("main")) scale = *answer;
  }
  int size = tray_icon_size(scale);
  log::info(kTarget, "[tray] icon size={}px for scale factor {:.2f}", size, scale);
  return draw_tray_icon(size);
}

Status build_tray_icon(shell::App& app, ShowMainWindow show_main) {
  shell::Tray* tray = app.tray();
  if (tray == nullptr) return err("tray: this desktop has no tray icon");
  storage::Storage* storage = settings_of(app);
  TrayLabels labels = tray_menu_labels(storage);
  bool ai_on = ai_cleanup_on(stored(storage, "aiEnabled"));

  using Kind = shell::TrayMenuItem::Kind;
  shell::TrayConfig config;
  config.menu = {{kOpen, Kind::Plain, labels.open, true, false},
                 {kAi, Kind::Check, ai_on ? labels.ai_on : labels.ai_off, true, ai_on},
                 {"", Kind::Separator, "", true, false},
                 {kQuit, Kind::Plain, labels.quit, true, false}};
  auto items = std::make_shared<TrayMenuItems>();
  items->show_main = std::move(show_main);
  app.state().manage<TrayMenuItems>(items);
  if (storage != nullptr) follow_ai_cleanup_setting(app, *storage);

  config.image = tray_icon_for_scale(app);
  config.tooltip = "Vokra";
  config.menu_on_left_click = false;
  config.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  config.on_icon = [&app](shell::TrayIconEvent event) { on_tray_icon_event(app, event); };
  return tray->install(std::move(config));
}

void on_tray_menu_event(shell::App& app, const std::string& item_id) {
  if (item_id == kAi) {
    if (ai_unavailable(app)) {
      // The item says the clean-up cannot run, so a click must not change
      // what the switch will do once it can.
      log::info(kTarget, "[tray-menu] AI cleanup is unavailable; the switch was left as it is");
      tell_ai_refused(app, std::nullopt);
      return;
    }
    storage::Storage* storage = settings_of(app);
    Json current = stored(storage, "aiEnabled");
    bool next = current.is_boolean() ? !current.get<bool>() : false;
    // Through the store's writer: a click while a restore holds the store
    // must not hold the UI thread, and with it every window, until the
    // restore ends. Every read answers the new value at once; the client
    // and the menu hear what is stored once the switch's writes have landed
    // (follow_ai_cleanup_setting).
    Status queued = storage != nullptr ? storage::set_setting_later(*storage, "aiEnabled", Json(next),
                                                                    [&app, next](const Status& saved) {
                                                                      log_ai_toggle(next, saved);
                                                                      if (!saved) tell_ai_refused(app, saved.error());
                                                                    })
                                       : err("no settings store");
    if (!queued) {
      log_ai_toggle(next, queued);
      tell_ai_refused(app, queued.error());
    }
  } else if (item_id == kOpen) {
    show_main_if_present(app);
  } else if (item_id == kQuit) {
    app.exit(0);
  }
}

void on_tray_icon_event(shell::App& app, shell::TrayIconEvent event) {
  if (event == shell::TrayIconEvent::LeftUp) show_main_if_present(app);
}

void set_tray_ai_label(shell::App& app, bool enabled) {
  shell::Tray* tray = built_tray(app);
  if (tray == nullptr) return;
  TrayLabels labels = tray_menu_labels(settings_of(app));
  const bool unavailable = ai_unavailable(app);
  app.on_ui([&] {
    (void)tray->set_checked(kAi, enabled && !unavailable);
    (void)tray->set_text(kAi, ai_text(labels, enabled, unavailable));
  });
}

void set_tray_ai_unavailable(shell::App& app, bool unavailable) {
  auto* items = app.state().try_get<TrayMenuItems>();
  if (items == nullptr || items->ai_unavailable.exchange(unavailable) == unavailable) return;
  set_tray_ai_label(app, ai_cleanup_on(stored(settings_of(app), "aiEnabled")));
}

void refresh_native_menus(shell::App& app) {
  shell::Tray* tray = built_tray(app);
  if (tray == nullptr) return;
  storage::Storage* storage = settings_of(app);
  TrayLabels labels = tray_menu_labels(storage);
  bool ai_on = ai_cleanup_on(stored(storage, "aiEnabled"));
  const bool unavailable = ai_unavailable(app);
  app.on_ui([&] {
    (void)tray->set_text(kOpen, labels.open);
    (void)tray->set_text(kAi, ai_text(labels, ai_on, unavailable));
    (void)tray->set_text(kQuit, labels.quit);
  });
}

}  // namespace vokra::window
