// Care of the main window, which carries the dictation client: closing it
// only hides it, its web view keeps a low memory target while hidden, and it
// can be rebuilt from the application configuration when its web view is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/app.h"

namespace vokra::storage {
class Storage;
}

namespace vokra::window {

inline constexpr const char* kMainLabel = "main";

// The window's entry in the application configuration.
struct MainWindowConfig {
  std::string page = "index.html";
  std::string title = "Vokra";
  shell::Size size{1120, 768};
  shell::Size min_size{800, 600};
};

// How `main` is built from its entry: frameless, as the page draws its own
// title bar and window buttons; centred in the primary work area, or where
// it was last (`placement`, see window_state.h).
shell::WindowSpec main_window_spec(const MainWindowConfig& config, bool visible,
                                   std::optional<shell::Rect> placement = std::nullopt);

// Low while hidden, normal while shown; a window that is gone is left alone.
void set_main_webview_memory_target(shell::App& app, bool low);

// Normal memory target, show, unminimize, focus; each failure is ignored.
void show_main_window(shell::App& app);
// On the desktop but minimised (in the task list), for a start that stays
// out of the way where no tray icon could bring a hidden window back.
void show_main_window_minimized(shell::App& app);

// What closing `main` does: it hides to the tray icon, or, with no panel
// showing that icon, it is minimised so the taskbar can bring it back.
enum class MainWindowClose { Hide, Minimize };
MainWindowClose main_window_close_action(shell::App& app);

// A close request of `main` is prevented: the window hides (or is minimised,
// see above) and its web view gets the low target. Answers whether the close
// was prevented.
bool on_main_window_event(shell::App& app, const std::string& label);

// Where the handlers read what they need; the clock is wall-clock Unix ms.
struct WebViewContext {
  storage::Storage* storage = nullptr;  // none: every certificate error is refused
  std::function<std::int64_t()> now_ms;
};

// The permission, renderer-failure and certificate rules on `main`.
void attach_main_webview_handlers(shell::App& app, WebViewContext context);

// Builds `main` again from `config` (none: the configuration has no main
// window), attaches the handlers and shows it, or with `started_minimized`
// keeps it hidden with the low target. Run on the UI thread.
void recreate_main_window(shell::App& app, const std::optional<MainWindowConfig>& config, bool started_minimized,
                          const WebViewContext& context);

}  // namespace vokra::window
