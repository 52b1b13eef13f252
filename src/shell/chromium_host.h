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

// Why the page's processes failed, numbered like the web view runtime the
// client was first built for, because log lines print the numbers.
inline constexpr int kBrowserProcessExited = 0;
inline constexpr int kRendererExited = 1;
inline constexpr int kRendererUnresponsive = 2;

struct ChromiumHostEvents {
  std::function<void(int kind)> process_failed;
  // The user closed the application window; the host has already opened the
  // page again in a new window, so this is only a close request.
  std::function<void()> window_closed;
  // Asked once per page origin before the page loads, for "microphone" and
  // "camera": true grants, false denies.
  std::function<bool(const std::string& origin, const std::string& permission)> allow_permission;
  // A request of the page met a certificate the browser does not trust.
  // `spki_sha256` is the key the server presents to a handshake of our own
  // (lower-case hex), empty when it could not be read. True lets the request
  // go on; unset, every such request fails as usual.
  std::function<bool(const std::string& request_url, const std::string& spki_sha256)> allow_certificate_error;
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
  // Whether the browser still runs and shows the page.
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
