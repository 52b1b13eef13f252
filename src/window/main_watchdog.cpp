/*
 * Probes the main window from a background thread by posting a visibility query to the UI thread
 * and polling a shared slot for the result. Only a query that comes back as failed leads to
 * action: the first failure destroys and recreates the window, the second shows a message box. A
 * good answer or silence ends the run, and so does a cut lifeline, because the application is
 * reached through with_app.
 */
#include "window/main_watchdog.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "common/threads.h"
#include "shell/message_box.h"
#include "window/main_window.h"

namespace vokra::window {

namespace {

// NoAnswer stands for a timeout as well as for a cut lifeline; neither leads to a rebuild.
enum class Probe { Available, Unavailable, NoAnswer };

// The answer slot outlives the watchdog's wait: a UI thread that runs the
// probe late still has somewhere to write.
struct Answer {
  std::mutex mu;
  std::optional<bool> available;
};

// Runs `use` with the application while it is there.
bool with_app(const MainWatchdog& w, const std::function<void()>& use) {
  if (!w.lifeline) {
    use();
    return true;
  }
  return w.lifeline->use(use);
}

Probe probe(const MainWatchdog& w) {
  auto answer = std::make_shared<Answer>();
  // Only the posting runs under the lifeline's lock. The wait below stays outside it, so cutting
  // the line is not held up for the length of answer_wait.
  const bool posted = with_app(w, [&] { w.app.post_ui([&app = w.app, answer] {
    // A hidden window answers too: only a window that does not answer is lost.
    const bool available = app.windows().query_visible(kMainLabel).ok();
    std::lock_guard lock(answer->mu);
    answer->available = available;
  }); });
  if (!posted) return Probe::NoAnswer;
  const auto deadline = w.clock.monotonic() + w.timings.answer_wait;
  for (;;) {
    {
      std::lock_guard lock(answer->mu);
      if (answer->available) return *answer->available ? Probe::Available : Probe::Unavailable;
    }
    // Checked after the slot, so an answer that arrives during the last sleep still counts.
    if (w.clock.monotonic() >= deadline) return Probe::NoAnswer;
    w.clock.sleep_for(w.timings.poll);
  }
}

}  // namespace

std::string restart_message(std::string_view ui_language) {
  if (ui_language.starts_with("zh")) {
    return "Vokra 的主界面没能启动，语音输入暂时不可用。\n\n请从托盘图标右键退出 Vokra，再重新打开。如果反复出现，请在设置里提交诊断。";
  }
  return "Vokra's main window failed to start, so voice input is unavailable for now.\n\nPlease quit Vokra from the tray "
         "icon and open it again. If this keeps happening, send a diagnostics report from Settings.";
}

void run_main_webview_watchdog(const MainWatchdog& w) {
  for (int pass = 1; pass <= 2; ++pass) {
    w.clock.sleep_for(w.timings.before_probe);
    if (probe(w) != Probe::Unavailable) return;
    if (pass == 1) {
      log::write_log_line("[main-webview] main window webview is unavailable; recreating it");
      if (!with_app(w, [&] {
            w.app.post_ui([&app = w.app] {
              if (app.windows().get(kMainLabel)) (void)app.windows().destroy(kMainLabel);
            });
          }))
        return;
      // With the default timings the rebuild is posted 800 ms after the destroy, and the second
      // probe follows 5000 ms later.
      w.clock.sleep_for(w.timings.after_destroy);
      if (!with_app(w, [&] { w.app.post_ui(w.recreate); })) return;
      continue;
    }
    log::write_log_line("[main-webview] main window is still unavailable after recreating; asking the user to restart");
    ask_user_to_restart(w.ui_language);
  }
}

// The text is built before the thread starts and moves into it as an owned string, so
// `ui_language` need not outlive this call.
void ask_user_to_restart(std::string_view ui_language) {
  // Nothing of the program waits for the user to close the box.
  std::thread([text = restart_message(ui_language)] {
    run_guarded([&] { shell::show_message_box(kRestartCaption, text, shell::BoxKind::Warning); });
  }).detach();
}

void start_main_webview_watchdog(MainWatchdog watchdog) {
  try {
    std::thread([w = std::move(watchdog)] { run_guarded([&] { run_main_webview_watchdog(w); }); }).detach();
  } catch (const std::system_error& e) {
    panic(std::string("failed to start the main window watchdog thread: ") + e.what());
  }
}

}  // namespace vokra::window
