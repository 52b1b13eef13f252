/*
 * Holds the tray's records under mu_ and mirrors menu changes to an optional desktop backend. A
 * change goes through edit or click_item, which update the records first and then call
 * tell_backend to send a copy of the whole menu. Calls into the backend are made with mu_
 * released, since it may call back into this object from its own thread. Handlers travel the other
 * way, copied under the lock and run through app_.on_ui.
 */
#include "shell/tray/tray.h"

#include "common/log.h"
#include "shell/app.h"

namespace vokra::shell {

Tray::~Tray() { shutdown(); }

// Works in three steps: store the records under the lock, make and show the backend without it,
// then publish backend_ under it again. The first step also turns away a second install before
// another backend is made.
Status Tray::install(TrayConfig config) {
  {
    std::lock_guard lock(mu_);
    if (config_) return err("shell: the tray icon is already installed");
    config_ = std::move(config);
  }
  // The records stand whatever the desktop says: a desktop without a tray
  // leaves a headless one, which still answers every menu operation.
  std::unique_ptr<TrayBackend> made = factory_ ? factory_(*this) : nullptr;
  if (!made) return ok_status();
  std::shared_ptr<TrayBackend> backend(std::move(made));
  auto shown = snapshot();
  // The snapshot has a value here, because config_ was set above and nothing in this class clears
  // it.
  if (auto st = backend->show(*shown); !st) {
    log::line("[tray] the desktop tray refused the icon, keeping it headless: {}", st.error());
    backend->stop();
    return ok_status();
  }
  std::lock_guard lock(mu_);
  backend_ = std::move(backend);
  return ok_status();
}

bool Tray::installed() const {
  std::lock_guard lock(mu_);
  return config_.has_value();
}

bool Tray::on_desktop() const {
  std::lock_guard lock(mu_);
  return backend_ != nullptr;
}

bool Tray::shown() const {
  std::shared_ptr<TrayBackend> backend;
  {
    std::lock_guard lock(mu_);
    // With no windows on a screen the answer is true whether or not a backend exists; past this
    // point a missing backend means false.
    if (!on_screen_) return true;
    backend = backend_;
  }
  return backend != nullptr && backend->shown();
}

bool Tray::shown_known() const {
  std::shared_ptr<TrayBackend> backend;
  {
    std::lock_guard lock(mu_);
    if (!on_screen_) return true;
    backend = backend_;
  }
  // Without a backend there is no panel to wait for, so the false that shown gives is already
  // final.
  return backend == nullptr || backend->shown_known();
}

void Tray::set_windows_on_screen(bool on_screen) {
  std::lock_guard lock(mu_);
  on_screen_ = on_screen;
}

Status Tray::edit(const std::string& item_id, const std::function<Status(TrayMenuItem&)>& change) {
  {
    std::lock_guard lock(mu_);
    if (!config_) return err("shell: no tray icon");
    TrayMenuItem* found = nullptr;
    for (auto& item : config_->menu) {
      // The scan goes on after a match, so with a repeated id the last item that is not a
      // separator is changed.
      if (item.id == item_id && item.kind != TrayMenuItem::Kind::Separator) found = &item;
    }
    if (found == nullptr) return err("shell: no tray menu item '" + item_id + "'");
    // A refusal returns before the backend is told, so a change must check before it writes, as
    // the one in set_checked does.
    if (auto st = change(*found); !st) return st;
  }
  tell_backend();
  return ok_status();
}

void Tray::tell_backend() {
  std::shared_ptr<TrayBackend> backend;
  std::vector<TrayMenuItem> menu;
  {
    std::lock_guard lock(mu_);
    if (!backend_ || !config_) return;
    // The shared handle keeps the backend alive during the unlocked call below, and the copied
    // menu cannot change under it.
    backend = backend_;
    menu = config_->menu;
  }
  backend->menu_changed(menu);
}

Status Tray::set_text(const std::string& item_id, const std::string& text) {
  return edit(item_id, [&text](TrayMenuItem& item) {
    item.text = text;
    return ok_status();
  });
}

Status Tray::set_checked(const std::string& item_id, bool checked) {
  return edit(item_id, [&](TrayMenuItem& item) -> Status {
    if (item.kind != TrayMenuItem::Kind::Check) return err("shell: tray menu item '" + item_id + "' is not a check item");
    item.checked = checked;
    return ok_status();
  });
}

std::optional<TrayConfig> Tray::snapshot() const {
  std::lock_guard lock(mu_);
  return config_;
}

Status Tray::click_item(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  bool toggled = false;
  {
    std::lock_guard lock(mu_);
    if (!config_) return err("shell: no tray icon");
    // The last item with this id decides, and an unknown id leaves this false.
    bool clickable = false;
    for (const auto& item : config_->menu) {
      if (item.id == item_id) clickable = item.enabled && item.kind != TrayMenuItem::Kind::Separator;
    }
    if (!clickable) return err("shell: tray menu item '" + item_id + "' cannot be clicked");
    // A desktop menu toggles a check item itself before telling the program.
    for (auto& item : config_->menu) {
      if (item.id == item_id && item.kind == TrayMenuItem::Kind::Check) {
        item.checked = !item.checked;
        toggled = true;
      }
    }
    handler = config_->on_menu;
  }
  // Comes before the handler, so the backend hears of the new check mark without waiting for the
  // program's response to the click.
  if (toggled) tell_backend();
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
  if (handler) app_.on_ui([&] { handler(event); });
  return ok_status();
}

// Leaves backend_ set, so after an explicit shutdown the destructor stops the same backend again;
// a backend's stop must accept repeated calls.
void Tray::shutdown() {
  std::shared_ptr<TrayBackend> backend;
  {
    std::lock_guard lock(mu_);
    backend = backend_;
  }
  // Stopped outside the lock: the backend's thread may be in click_item.
  if (backend) backend->stop();
}

}  // namespace vokra::shell
