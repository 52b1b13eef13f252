// Shows one window's page in Debian's Chromium, driven over the DevTools pipe.
//
// The window record stays the truth pages and commands see; the host mirrors
// it onto a real application window (hidden means minimised: the protocol
// cannot hide a window) and reports what only a real browser can tell: a
// renderer that crashed or stopped answering, a browser that went away, a
// window the user closed. The page address carries the window's token, so it
// travels over the pipe, never on the command line other users can read.
//
// Threads: every protocol call runs on the host's own "chromium-host"
// thread, so window requests from the UI thread never wait for the browser.
// Events are reported on that thread too.
#pragma once

#include <sys/types.h>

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
};

// What the browser reports, in the web view seam's terms (its kinds and
// decisions). Raised on the host's thread.
struct ChromiumHostEvents {
  // kBrowserProcessExited, kRenderProcessExited or kRenderProcessUnresponsive.
  std::function<void(int kind)> process_failed;
  // The user closed the application window; the host has already opened the
  // page again in a new window, so this is only a close request.
  std::function<void()> window_closed;
  // Asked for the microphone and the camera of the page's origin before the
  // page loads; Default leaves the browser's own handling.
  std::function<PermissionDecision(const PermissionRequest&)> permission;
  // A request of the page met a certificate the browser does not trust; the
  // key is the one the server presents to a handshake of our own (empty
  // when it could not be read). Unset, every such request fails as usual.
  std::function<CertificateDecision(const CertificateError&)> certificate_error;
};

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
  // Runs `expression` in the page and answers its value; waits for the host thread.
  Result<Json> evaluate(const std::string& expression);
  pid_t browser_pid() const;

 private:
  ChromiumHost();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vokra::shell
