// The window records and their tokens, with the headless backend: every
// window operation only updates the record, so tests and pages can observe it.
// The backend also keeps a scriptable set of monitors (one 1920 x 1080 screen
// at scale 1 with a 40-pixel taskbar until told otherwise) and can be told to
// fail chosen operations, so the faults a real desktop has can be tested.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/app.h"

namespace vokra::shell {

class WindowRegistry final : public Windows {
 public:
  struct Hooks {
    std::function<void(const std::string& label)> created;    // after a new record exists
    std::function<void(const std::string& label)> destroyed;  // after a record was removed
    std::function<bool(const std::string& label)> close_requested;  // true: the close is prevented
    // After a record changed, outside the lock: a real window follows it.
    std::function<void(const WindowInfo& now)> changed;
    // A real web view of the window loads its page again.
    std::function<void(const std::string& label)> reload_requested;
    // False while a real web view of the window no longer answers.
    std::function<bool(const std::string& label)> webview_answers;
  };

  WindowRegistry();
  void set_hooks(Hooks hooks);
  // "http://127.0.0.1:<port>", known once the bridge listens.
  void set_base_url(std::string base);

  Status create(const std::string& label, const std::string& page, Size size, bool visible) override;
  std::optional<WindowInfo> get(const std::string& label) const override;
  std::vector<std::string> labels() const override;
  Status show(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status set_focus(const std::string& label) override;
  Status set_position(const std::string& label, Point p) override;
  Status set_size(const std::string& label, Size s) override;
  Status set_always_on_top(const std::string& label, bool on) override;
  Status set_ignore_cursor_events(const std::string& label, bool on) override;
  Status set_memory_target(const std::string& label, const std::string& target) override;
  Status minimize(const std::string& label) override;
  Status toggle_maximize(const std::string& label) override;
  Status set_drag_regions(const std::string& label, std::vector<Rect> regions) override;
  Status close(const std::string& label) override;
  std::string page_url(const std::string& label) const override;
  Status attach_webview_handlers(const std::string& label, WebViewHandlers handlers) override;
  Status reload(const std::string& label) override;
  Status destroy(const std::string& label) override;
  Result<bool> query_visible(const std::string& label) override;

  // What a real web view would report, scripted by tests and `sim:` calls.
  // Each runs the window's attached handler on the calling thread (the
  // caller stands for the UI thread) and fails when there is none.
  Status simulate_process_failure(const std::string& label, int kind);
  Result<PermissionDecision> simulate_permission_request(const std::string& label, const PermissionRequest& request);
  Result<CertificateDecision> simulate_certificate_error(const std::string& label, const CertificateError& error);
  // While on, the label's web view answers no query, also after a rebuild:
  // a browser that died or cannot start.
  void simulate_webview_gone(const std::string& label, bool gone);
  // Page reloads asked of the label's current window.
  int reload_count(const std::string& label) const;
  // The handlers a real web view's reports go to.
  Result<WebViewHandlers> handlers_of(const std::string& label) const;
  Status build(const WindowSpec& spec) override;
  Status raise_topmost(const std::string& label) override;
  Status set_logical_position(const std::string& label, double x, double y) override;
  Status set_logical_size(const std::string& label, double width, double height) override;
  Result<Point> outer_position(const std::string& label) const override;
  Result<Size> outer_size(const std::string& label) const override;
  Result<double> scale_factor(const std::string& label) const override;
  Result<std::vector<Monitor>> monitors() const override;
  Result<Monitor> primary_monitor() const override;

  // --- Scripting the headless desktop ---------------------------------
  // Replaces the monitors; the first one marked primary is the primary
  // (the first one when none is marked). An empty list: no monitor known.
  void set_monitors(std::vector<Monitor> monitors);
  // The next `count` calls of an operation fail with a backend error
  // ("build", "destroy", "show", "hide", "set_position", "set_size",
  // "set_always_on_top", "set_ignore_cursor_events", "raise_topmost",
  // "query_visible", "outer_position", "outer_size", "scale_factor",
  // "monitors", "primary_monitor"); a negative count fails every call.
  void fail(const std::string& operation, int count = 1);
  // A destroy request is accepted but the window stays (a stuck handle).
  void ignore_destroy(bool on);
  // A page load in the window's web view, as its real page reports it.
  void page_load(const std::string& label, PageLoad phase);
  // The window's web view reports its page loads itself from now on, so the
  // page's bridge connection no longer stands for a load.
  void real_page_loads(const std::string& label);

  std::string token_of(const std::string& label) const;  // empty when no such window
  // Constant-time comparison, so a page cannot learn a token byte by byte.
  bool token_matches(const std::string& label, const std::string& token) const;
  void set_page_loaded(const std::string& label, bool loaded);
  // Takes in what the real window was seen doing, without asking the
  // window to follow (it already did). True when a window shown in its
  // normal state now stands somewhere else or has another size.
  bool observe(const std::string& label, const ObservedWindow& seen);

 private:
  struct Entry {
    WindowInfo info;
    std::string token;
    WebViewHandlers handlers;
    int reloads = 0;
    std::function<void(PageLoad, const std::string&)> on_page_load;
    bool real_loads = false;
  };
  // A change the program asks of the window; a caption change is none.
  enum class Kind { Request, Caption };
  Status update(const std::string& label, const char* operation, const std::function<Status(WindowInfo&)>& change,
                Kind kind = Kind::Request);
  void report_change(const std::string& label);
  // Called with mu_ held: an error when the operation is scripted to fail.
  Status scripted_failure(const std::string& operation) const;
  double scale_at(Point centre) const;  // mu_ held
  double scale_of(const WindowInfo& w) const;  // at the window's centre; mu_ held
  Status insert(Entry e);

  mutable std::map<std::string, int> failing_;
  std::vector<Monitor> monitors_;
  bool ignore_destroy_ = false;
  std::uint64_t next_z_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, Entry> windows_;
  std::string base_url_;
  Hooks hooks_;
  std::set<std::string> gone_;
};

// Monitors from their JSON form: [{x, y, width, height, scaleFactor,
// primary?, work: {left, top, right, bottom}}]; work defaults to the whole
// monitor.
Result<std::vector<Monitor>> monitors_from_json(const Json& list);

// 128 random bits as 32 lower-case hex digits.
Result<std::string> new_window_token();

}  // namespace vokra::shell
