// The tray icon and its menu.
//
// `Tray` keeps the icon, tooltip and menu as records, which is all the
// headless tray is. A desktop backend (the StatusNotifierItem over D-Bus)
// mirrors those records to the desktop and hands the user's clicks back
// through `click_item` and `icon_event`, which run the handlers on the UI
// thread as a desktop tray would; tests deliver clicks the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
  std::vector<std::uint8_t> rgba;  // row by row, 4 bytes per pixel, not premultiplied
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

class Tray;

// A desktop tray that shows the records. Both calls come with the tray's
// lock released and may come from any thread (the UI thread, or the command
// thread through a menu change), so a backend must not wait on the UI
// thread inside them: its own clicks may be waiting there already.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual Status show(const TrayConfig& config) = 0;
  virtual void menu_changed(const std::vector<TrayMenuItem>& menu) = 0;
  // Leaves the desktop and stops delivering clicks; later calls do nothing.
  virtual void stop() = 0;
  // Whether a panel took the icon, so the user can see and click it.
  virtual bool shown() const { return true; }
  // Whether `shown` is known yet: a panel's answer may come after the start.
  virtual bool shown_known() const { return true; }
};

// Makes the desktop backend when the tray is installed; null keeps the tray
// headless (no desktop tray here).
using TrayBackendFactory = std::function<std::unique_ptr<TrayBackend>(Tray&)>;

class Tray {
 public:
  explicit Tray(App& app, TrayBackendFactory factory = {}) : app_(app), factory_(std::move(factory)) {}
  ~Tray();

  // Installs the icon once; a second install is refused.
  Status install(TrayConfig config);
  bool installed() const;
  // Whether a desktop backend shows the icon.
  bool on_desktop() const;
  // Whether a window hidden now can be brought back through the icon: with
  // the windows on a screen (`on_screen`), a desktop backend whose icon a
  // panel took; headless, with nothing on a screen, always.
  bool shown() const;
  // Whether `shown` answers for good: false while a desktop backend waits
  // for the panel's first answer.
  bool shown_known() const;
  void set_windows_on_screen(bool on_screen);

  Status set_text(const std::string& item_id, const std::string& text);
  Status set_checked(const std::string& item_id, bool checked);

  // What the tray shows now (for tests and diagnostics).
  std::optional<TrayConfig> snapshot() const;

  // A user's click on a menu item or an event on the icon; the handler runs
  // on the UI thread, and this waits for it.
  Status click_item(const std::string& item_id);
  Status icon_event(TrayIconEvent event);

  // Takes the desktop backend down before the UI loop goes away, so no
  // late click reaches a loop that no longer exists.
  void shutdown();

 private:
  Status edit(const std::string& item_id, const std::function<Status(TrayMenuItem&)>& change);
  void tell_backend();

  App& app_;
  TrayBackendFactory factory_;
  mutable std::mutex mu_;
  std::optional<TrayConfig> config_;
  // Owned here, used without mu_ (a backend calls back into click_item).
  std::shared_ptr<TrayBackend> backend_;
  bool on_screen_ = false;
};

}  // namespace vokra::shell
