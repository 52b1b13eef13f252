// The tray icon and its menu, with a headless backend.
//
// The headless tray keeps the icon, tooltip and menu as records; tests (and a
// later desktop backend) deliver clicks through `click_item` and
// `icon_event`, which run the handlers on the UI thread as a real tray would.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vokra::shell {

class App;

struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayMenuItem {
  enum class Kind { Plain, Check, Separator };
  std::string id;
  Kind kind = Kind::Plain;
  std::string text;
  bool enabled = true;
  bool checked = false;
};

enum class TrayIconEvent { LeftDown, LeftUp, RightDown, RightUp, DoubleClick, Enter, Move, Leave };

struct TrayConfig {
  TrayImage image;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
};

class Tray {
 public:
  explicit Tray(App& app) : app_(app) {}

  // Installs the icon once; a second install is refused.
  Status install(TrayConfig config);
  bool installed() const;

  Status set_text(const std::string& item_id, const std::string& text);
  Status set_checked(const std::string& item_id, bool checked);

  // What the tray shows now (for tests and diagnostics).
  std::optional<TrayConfig> snapshot() const;

  // A user's click on a menu item or an event on the icon; the handler runs
  // on the UI thread, and this waits for it.
  Status click_item(const std::string& item_id);
  Status icon_event(TrayIconEvent event);

 private:
  Status edit(const std::string& item_id, const std::function<void(TrayMenuItem&)>& change);

  App& app_;
  mutable std::mutex mu_;
  std::optional<TrayConfig> config_;
};

}  // namespace vokra::shell
