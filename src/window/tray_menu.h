// The tray's menu and icon behaviour: the three items and their labels in
// the user's language, the AI clean-up switch shared with the client through
// the setting `aiEnabled`, the icon size for the main window's scale, and
// what a click on the icon or an item does.
//
// Menu operations run on the UI thread; the two commands reach them from the
// command thread through App::on_ui. The toggle is a read followed by a
// write of the setting with no lock around the pair: the settings store
// serialises each access, and the client writes the same key only on a
// user's action. The write goes through the store's writer, never on the
// UI thread; the event and the new label follow once it is stored.
#pragma once

#include <functional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "shell/app.h"
#include "shell/tray/tray.h"

namespace vokra::storage {
class Storage;
}

namespace vokra::window {

struct TrayLabels {
  std::string open;
  std::string ai_on;
  std::string ai_off;
  std::string ai_unavailable;
  std::string quit;
};

// "en" and "zh-CN" in `ui.language` decide; anything else follows the
// system's interface language.
TrayLabels tray_menu_labels(storage::Storage* storage);

// AI clean-up is off only when `aiEnabled` holds the JSON value false.
bool ai_cleanup_on(const Json& stored);

// The icon's pixel size for a scale factor: 16, 20, 24 or 32.
int tray_icon_size(double scale);
// The icon for the main window's scale (1.0 without a main window or an
// answer), with its log record.
shell::TrayImage tray_icon_for_scale(shell::App& app);

using ShowMainWindow = std::function<void(shell::App&)>;

// Builds and installs the tray once; `show_main` opens the main window for
// the open item and a left click. Fails when the shell has no tray or it
// refuses the icon.
Status build_tray_icon(shell::App& app, ShowMainWindow show_main);

void on_tray_menu_event(shell::App& app, const std::string& item_id);
void on_tray_icon_event(shell::App& app, shell::TrayIconEvent event);

// Check mark and text of the AI item; nothing before the tray exists.
void set_tray_ai_label(shell::App& app, bool enabled);
// Whether the clean-up the switch stands for cannot be done at all (the
// server in force has none): the item then says so, unchecked, whatever the
// switch holds. Kept for the labels that follow; nothing before the tray exists.
void set_tray_ai_unavailable(shell::App& app, bool unavailable);
// All three texts again, the AI one from the stored setting (the check mark
// is left as it is); nothing before the tray exists.
void refresh_native_menus(shell::App& app);

}  // namespace vokra::window
