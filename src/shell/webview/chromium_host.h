// Shows one window's page in Debian's Chromium, driven over the DevTools pipe.
//
// The browser opens the page's plain address as an application window (no
// tabs, no address bar). The window's label and token never appear on a
// command line or in an address: a script given over the pipe hands them to
// every document of the page, so nothing the browser keeps in its profile
// (history, sessions, top sites) holds the token.
//
// The host mirrors the window record onto the real window and reads the
// real window back: on X11 it hides by withdrawing the window, shows and
// restores it from any state the desktop left it in, and holds its minimum
// size. It reports what only a real browser can tell: a renderer that
// crashed or stopped answering, a browser that went away, a close request
// from the desktop (refused, so the page lives on), what the desktop did to
// the window, and a page that could not be loaded at all.
//
// Threads: every protocol call runs on the host's own "chromium-host"
// thread, so window requests from the UI thread never wait for the browser.
// Events are reported on that thread too.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/app.h"
#include "shell/webview/webview.h"

namespace vokra::shell {

struct ChromiumOptions {
  std::string binary = "/usr/bin/chromium";
  std::filesystem::path profile_dir;  // the browser's own data; created when missing
  bool headless = false;              // tests and benchmarks: no display needed
  std::vector<std::string> extra_args;
  std::chrono::milliseconds call_timeout{10'000};
  // The page is asked to evaluate a trivial expression this often; no answer
  // within probe_timeout counts as an unresponsive renderer.
  std::chrono::milliseconds probe_interval{15'000};
  std::chrono::milliseconds probe_timeout{5'000};
  // How long reading a server's key for a certificate error may take.
  std::chrono::milliseconds tls_probe_timeout{3'000};
  // A slow browser may not answer the first exchanges; they are retried
  // this long before the page counts as never loaded.
  std::chrono::milliseconds startup_timeout{30'000};
  std::chrono::milliseconds startup_retry{250};
  // Fault seam: while above zero, each start-up exchange takes one off and
  // fails as a browser still starting would. Shared by every host opened
  // with these options, so a rebuilt window sees what was left.
  std::shared_ptr<std::atomic<int>> fail_startup_exchanges;
  // How often the real window's state is read back.
  std::chrono::milliseconds state_poll{250};
  // A page still not connected this long after it was loaded counts as lost.
  std::chrono::milliseconds page_connect_grace{4'000};
  // The X display the window is on (empty: $DISPLAY).
  std::string x_display;
};

// What the browser reports, in the web view seam's terms (its kinds and
// decisions). Raised on the host's thread.
struct ChromiumHostEvents {
  // kBrowserProcessExited, kRenderProcessExited or kRenderProcessUnresponsive.
  std::function<void(int kind)> process_failed;
  // The desktop asked to close the application window. The page stays
  // (the close was refused, or the page opened again), so this is only a
  // close request.
  std::function<void()> window_closed;
  // What the real window was seen doing, each time that changes.
  std::function<void(const ObservedWindow&)> window_observed;
  // Asked for the microphone and the camera of the page's origin before the
  // page loads; Default leaves the browser's own handling.
  std::function<PermissionDecision(const PermissionRequest&)> permission;
  // A request of the page met a certificate the browser does not trust; the
  // key is the one the server presents to a handshake of our own (empty
  // when it could not be read). Unset, every such request fails as usual.
  std::function<CertificateDecision(const CertificateError&)> certificate_error;
};

// Turns the browser's own offer to save passwords off in the profile's
// preferences, before the browser starts: its bubble would be in the
// browser's language, over our page, for keys the program keeps itself.
// Every other preference the browser wrote there stays; a file that cannot
// be read as preferences is replaced, as the browser itself would.
Status keep_password_manager_off(const std::filesystem::path& profile_dir);

// Splits a browser-arguments text on blanks.
std::vector<std::string> split_browser_args(const std::string& text);

// Whether the program shows its main window in Chromium, from the
// environment: VOKRA_WEBVIEW "headless" keeps the headless backend,
// "chromium" insists on the browser, "chromium-headless" runs it without a
// display (tests, benchmarks); unset, the browser is used when DISPLAY or
// WAYLAND_DISPLAY names a display. VOKRA_CHROMIUM replaces the browser's
// path. The browser arguments are those of the web view environment.
std::optional<ChromiumOptions> chromium_from_environment(const std::filesystem::path& profile_dir);

class ChromiumHost {
 public:
  // Starts the browser and begins loading `page_url` in its window, shown
  // or minimised as `initial` says. Fails at once when the browser cannot be
  // started at all.
  static Result<std::unique_ptr<ChromiumHost>> open(ChromiumOptions options, std::string page_url,
                                                    const WindowInfo& initial, ChromiumHostEvents events);
  // The same in two steps, so the browser starts while the program is
  // still placing the window: launch() starts it on the page's plain
  // `address` (no fragment); attach() gives it the window's record and the
  // page's credentials (`page_url`, the same address with its fragment),
  // which reach the page the browser has loaded meanwhile.
  static Result<std::unique_ptr<ChromiumHost>> launch(ChromiumOptions options, std::string address,
                                                      ChromiumHostEvents events);
  void attach(const std::string& page_url, const WindowInfo& initial);
  // Closes the browser and every process it started.
  ~ChromiumHost();
  ChromiumHost(const ChromiumHost&) = delete;
  ChromiumHost& operator=(const ChromiumHost&) = delete;

  // Brings the real window in line with the record (shown or minimised,
  // bounds, focus, memory target). Returns at once; later calls win.
  void mirror(const WindowInfo& info);
  // Loads the page again, e.g. after its renderer exited. Returns at once.
  void reload();
  // Whether the browser still runs.
  bool alive() const;
  // Whether the page should have connected by now, `connected` saying
  // whether it did: false once the page could not be loaded at all, or
  // was loaded longer than the grace ago without connecting.
  bool page_answers(bool connected) const;
  // Runs `expression` in the page and answers its value; waits for the host thread.
  Result<Json> evaluate(const std::string& expression);
  pid_t browser_pid() const;
  // The X window showing the page, once it was seen on the desktop; 0 headless or before.
  unsigned long x_window() const;

 private:
  ChromiumHost();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vokra::shell
