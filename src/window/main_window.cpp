/*
 * Builds, shows, hides and rebuilds the main window, and pairs these changes with a memory target
 * for its web view: normal before it is shown, low after it is hidden or minimised. A close event
 * goes through on_main_window_event, which lets main_window_close_action pick between hiding and
 * minimising. recreate_main_window joins the parts: it builds from main_window_spec when no record
 * exists, attaches the handlers, then shows the window or leaves it with the low target.
 */
#include "window/main_window.h"

#include "common/log.h"
#include "shell/tray/tray.h"
#include "window/webview_handlers.h"
#include "window/window_state.h"

namespace vokra::window {

namespace {

constexpr std::string_view kTarget = "vokra";
constexpr std::string_view kWindowTarget = "vokra::window";

}  // namespace

shell::WindowSpec main_window_spec(const MainWindowConfig& config, bool visible, std::optional<shell::Rect> placement) {
  shell::WindowSpec spec;
  spec.label = kMainLabel;
  spec.page = config.page;
  spec.title = config.title;
  spec.width = config.size.width;
  spec.height = config.size.height;
  spec.min_width = config.min_size.width;
  spec.min_height = config.min_size.height;
  spec.decorations = false;
  spec.center = true;
  spec.placement = placement;
  spec.visible = visible;
  return spec;
}

// Does nothing when the window has no record. A failure is only logged, so callers go on showing
// or hiding the window either way.
void set_main_webview_memory_target(shell::App& app, bool low) {
  auto& windows = app.windows();
  if (!windows.get(kMainLabel)) return;
  const char* level = low ? "low" : "normal";
  if (auto st = windows.set_memory_target(kMainLabel, level); st) {
    log::info(kWindowTarget, "[memory] main window memory target {}", level);
  } else {
    log::warn(kWindowTarget, "[memory] SetMemoryUsageTargetLevel failed: {}", st.error());
  }
}

void show_main_window(shell::App& app) {
  set_main_webview_memory_target(app, false);
  (void)app.windows().show(kMainLabel);  // also restores a minimized window
  (void)app.windows().set_focus(kMainLabel);
}

void show_main_window_minimized(shell::App& app) {
  (void)app.windows().minimize(kMainLabel);
  set_main_webview_memory_target(app, true);
}

MainWindowClose main_window_close_action(shell::App& app) {
  // Hidden, the window could only come back through a tray icon; with no
  // panel to show one it goes to the taskbar instead.
  auto* tray = app.tray();
  // Only a tray that exists but is not shown gives Minimize; with no tray object at all the answer
  // is Hide.
  return tray != nullptr && !tray->shown() ? MainWindowClose::Minimize : MainWindowClose::Hide;
}

// Returns false for other labels. For the main window it returns true even if hiding or minimising
// fails, since those results are dropped.
bool on_main_window_event(shell::App& app, const std::string& label) {
  if (label != kMainLabel) return false;
  if (main_window_close_action(app) == MainWindowClose::Minimize) {
    log::line("[main-window] no tray icon is shown; the closed window is minimised instead of hidden");
    (void)app.windows().minimize(kMainLabel);
    set_main_webview_memory_target(app, true);
    return true;
  }
  (void)app.windows().hide(kMainLabel);
  set_main_webview_memory_target(app, true);
  return true;
}

// The handlers outlive this call, so they copy what they need out of `context`. They hold `app` by
// reference, so it must outlive them.
void attach_main_webview_handlers(shell::App& app, WebViewContext context) {
  shell::WebViewHandlers h;
  h.permission = [&app](const shell::PermissionRequest& request) {
    // The page URL is looked up at each request, not captured when the handler is attached.
    return on_permission_requested(request, shell::origin_of(app.windows().page_url(kMainLabel)));
  };
  h.process_failed = [&app, now = context.now_ms](int kind) {
    on_process_failed(app.windows(), kMainLabel, kind, now());
  };
  h.certificate_error = [storage = context.storage](const shell::CertificateError& error) {
    if (storage == nullptr) return shell::CertificateDecision::Reject;
    return on_server_certificate_error(*storage, error);
  };
  // One call attaches all three handlers, so a single failure is logged once for each of them.
  if (auto st = app.windows().attach_webview_handlers(kMainLabel, std::move(h)); !st) {
    log::error(kTarget, "failed to attach PermissionRequested handler: {}", st.error());
    log::error(kTarget, "[main-webview] failed to attach ProcessFailed handler: {}", st.error());
    log::error(kTarget, "[cert] failed to attach ServerCertificateErrorDetected handler: {}", st.error());
    return;
  }
  log::info(kTarget, "WebView2 PermissionRequested handler attached");
  log::info(kTarget, "[main-webview] ProcessFailed handler attached");
  log::info(kTarget, "[cert] ServerCertificateErrorDetected handler attached");
}

void recreate_main_window(shell::App& app, const std::optional<MainWindowConfig>& config, bool started_minimized,
                          const WebViewContext& context) {
  if (!config) {
    log::write_log_line("[main-webview] no main window in the app config; cannot recreate");
    return;
  }
  auto& windows = app.windows();
  // A record that is still there (its web view stopped answering) is kept.
  Status built = windows.get(kMainLabel) ? ok_status() : windows.build(main_window_spec(*config, false, load_main_window_placement(window_state_path())));
  if (!built) {
    log::line("[main-webview] failed to recreate the main window: {}", built.error());
    return;
  }
  // Runs for a kept record as well as for a new window. A new one was built with visible set to
  // false, so its handlers are attached before show_main_window is called.
  attach_main_webview_handlers(app, context);
  if (started_minimized) set_main_webview_memory_target(app, true);
  else show_main_window(app);
  log::write_log_line("[main-webview] main window recreated");
}

}  // namespace vokra::window
