// Shows the small windows (the overlay, the update notification) as real
// WebKitGTK windows on an X11 desktop.
//
// Each window is transparent (an ARGB visual and a clear page background),
// kept above other windows, left out of the taskbar and pager, and never
// focused: the user goes on typing into the application being dictated
// into. A window whose record ignores the cursor has an empty input shape,
// so clicks fall through to whatever lies below; a card takes clicks.
//
// The page's label and token are handed to every document by a user script
// of the window's own web view; the address it loads is the page's plain
// address, and the web view keeps no data on disk.
//
// Threads: GTK runs on the host's own "webkit-host" thread, in a GLib main
// loop of its own. Every call here only queues work for that thread and
// returns at once, so the UI thread never waits for GTK, the X server or a
// web process. Events are reported on the host's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/app.h"
#include "shell/file_dialog.h"

namespace vokra::shell {

struct WebKitOptions {
  // The X display the windows go on (empty: $DISPLAY).
  std::string x_display;
  // How long GTK may take to open the display before the host gives up.
  std::chrono::milliseconds start_timeout{10'000};
};

struct WebKitHostEvents {
  // Each start and end of a page load, with the page's plain address.
  std::function<void(const std::string& label, PageLoad phase, const std::string& url)> page_load;
  // The web process of a window's page ended (kRenderProcessExited) or
  // stopped answering (kRenderProcessUnresponsive).
  std::function<void(const std::string& label, int kind)> process_failed;
  // The desktop's monitors, once at start and after every change.
  std::function<void(std::vector<Monitor>)> monitors;
  // The X display went away: the windows are gone, the host does nothing more.
  std::function<void(const std::string& why)> display_lost;
};

// The small windows the host shows; every other label stays with its own backend.
bool is_small_window(const std::string& label);

// Whether the small windows are shown on the desktop, from the environment:
// VOKRA_SMALL_WINDOWS "headless" keeps the headless records, anything else
// (or unset) shows them with WebKitGTK. VOKRA_WEBKIT_DISPLAY names another
// display than $DISPLAY.
std::optional<WebKitOptions> webkit_from_environment();

class WebKitHost {
 public:
  // Loads the WebKitGTK module beside the program (WebKitGTK and GTK are
  // loaded only here, so a start that shows no small window never pays for
  // them), starts the host thread and waits until GTK has opened the display
  // (at most the start time-out): an error says why it could not.
  static Result<std::unique_ptr<WebKitHost>> open(WebKitOptions options, WebKitHostEvents events);
  // Destroys the windows and ends the host thread.
  virtual ~WebKitHost() = default;
  WebKitHost(const WebKitHost&) = delete;
  WebKitHost& operator=(const WebKitHost&) = delete;

  // Builds the window of `info.label` loading `page_url` (no fragment), the
  // page given `token`; a window already there is replaced.
  virtual void open_window(const WindowInfo& info, const std::string& page_url, const std::string& token) = 0;
  // Brings the real window in line with the record. Later calls win.
  virtual void mirror(const WindowInfo& info) = 0;
  virtual void close_window(const std::string& label) = 0;
  virtual void reload(const std::string& label) = 0;
  // Shows a message in a dialog window of its own, with one button that
  // closes it; returns at once.
  virtual void show_message(const std::string& title, const std::string& text, bool warning) = 0;

  // Shows GTK's native file chooser for `request` (the desktop's portal
  // where GTK uses one, GTK's own dialog elsewhere), modal to the X window
  // `request.parent` when there is one; returns at once. `done` runs once on
  // the host's thread with the chosen paths, none when cancelled or when
  // the host ends first.
  virtual void choose_files(FileDialogRequest request,
                            std::function<void(Result<std::vector<std::string>>)> done) = 0;
  // Brings the open file dialog, if any, to the front.
  virtual void raise_file_dialog() = 0;

  // False once the display was lost.
  virtual bool alive() const = 0;
  // Whether the window's web process is running: false after it ended,
  // until the page loads again.
  virtual bool page_answers(const std::string& label) const = 0;

 protected:
  WebKitHost() = default;
};

// What the program hands the module: its log and its thread names, so the
// module's lines and threads are the program's own.
struct WebKitModuleServices {
  int interface_version = 0;
  void (*write_log_line)(std::string_view text) = nullptr;
  void (*set_thread_name)(std::string name) = nullptr;
};

// Raised whenever the module's side of this header changes, so a module
// from another build is refused rather than called.
inline constexpr int kWebKitModuleInterface = 3;
inline constexpr const char* kWebKitModuleFile = "libvokra_webkit.so";
inline constexpr const char* kWebKitModuleEntry = "vokra_open_webkit_host";
using WebKitModuleEntry = void (*)(const WebKitModuleServices& services, WebKitOptions options,
                                   WebKitHostEvents events, Result<std::unique_ptr<WebKitHost>>& out);

}  // namespace vokra::shell
