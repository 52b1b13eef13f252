/*
 * Keeps one tray configuration under mu_ and treats it purely as data: install fills it once,
 * edits change menu items in place, and snapshot hands out a copy. Clicks and icon events copy the
 * handler under the lock, then run it through app_.on_ui with the lock released.
 */
#include "shell/tray.h"

#include "shell/app.h"

namespace vokra::shell {

Status Tray::install(TrayConfig config) {
  std::lock_guard lock(mu_);
  if (config_) return err("shell: the tray icon is already installed");
  config_ = std::move(config);
  return ok_status();
}

bool Tray::installed() const {
  std::lock_guard lock(mu_);
  return config_.has_value();
}

// Changes the first item with this id that is not a separator. The change runs under mu_, which is
// not recursive, so it must not call back into the tray.
Status Tray::edit(const std::string& item_id, const std::function<void(TrayMenuItem&)>& change) {
  std::lock_guard lock(mu_);
  if (!config_) return err("shell: no tray icon");
  for (auto& item : config_->menu) {
    if (item.id == item_id && item.kind != TrayMenuItem::Kind::Separator) {
      change(item);
      return ok_status();
    }
  }
  return err("shell: no tray menu item '" + item_id + "'");
}

Status Tray::set_text(const std::string& item_id, const std::string& text) {
  return edit(item_id, [&text](TrayMenuItem& item) { item.text = text; });
}

// Searches the menu itself, because the callback edit takes returns nothing and could not report
// an item of the wrong kind.
Status Tray::set_checked(const std::string& item_id, bool checked) {
  std::lock_guard lock(mu_);
  if (!config_) return err("shell: no tray icon");
  for (auto& item : config_->menu) {
    if (item.id != item_id) continue;
    if (item.kind != TrayMenuItem::Kind::Check) return err("shell: tray menu item '" + item_id + "' is not a check item");
    item.checked = checked;
    return ok_status();
  }
  return err("shell: no tray menu item '" + item_id + "'");
}

std::optional<TrayConfig> Tray::snapshot() const {
  std::lock_guard lock(mu_);
  return config_;
}

Status Tray::click_item(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mu_);
    if (!config_) return err("shell: no tray icon");
    // Stays false for an unknown id, which therefore gets the same error as a disabled item or a
    // separator.
    bool clickable = false;
    for (const auto& item : config_->menu) {
      if (item.id == item_id) clickable = item.enabled && item.kind != TrayMenuItem::Kind::Separator;
    }
    if (!clickable) return err("shell: tray menu item '" + item_id + "' cannot be clicked");
    // A real menu toggles a check item itself before telling the program.
    for (auto& item : config_->menu) {
      if (item.id == item_id && item.kind == TrayMenuItem::Kind::Check) item.checked = !item.checked;
    }
    handler = config_->on_menu;
  }
  // The handler may change the menu, so it runs without the lock.
  if (handler) app_.on_ui([&] { handler(item_id); });
  return ok_status();
}

Status Tray::icon_event(TrayIconEvent event) {
  std::function<void(TrayIconEvent)> handler;
  {
    std::lock_guard lock(mu_);
    if (!config_) return err("shell: no tray icon");
    handler = config_->on_icon;
  }
  // The lambda captures locals by reference, so this relies on on_ui returning only after the
  // handler has run.
  if (handler) app_.on_ui([&] { handler(event); });
  return ok_status();
}

}  // namespace vokra::shell
