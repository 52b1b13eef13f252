// A thread that checks, soon after start, that the main window still
// answers: without it no key press ever becomes text. It rebuilds the window
// once and, when that does not help, asks the user to restart.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "window/app_lifeline.h"
#include "shell/app.h"

namespace vokra::window {

struct MainWatchdogTimings {
  std::chrono::milliseconds before_probe{5000};
  std::chrono::milliseconds answer_wait{5000};  // a busier UI thread ends the watchdog silently
  std::chrono::milliseconds after_destroy{800};
  std::chrono::milliseconds poll{20};  // how often the wait looks for the answer
};

inline constexpr const char* kRestartCaption = "Vokra";
// The restart request in the user's interface language ("zh-CN" or other).
std::string restart_message(std::string_view ui_language);
// Shows that message in a box of its own; returns at once.
void ask_user_to_restart(std::string_view ui_language);

struct MainWatchdog {
  shell::App& app;
  platform::Clock& clock;
  // Posted to the UI thread when the first probe finds the window gone.
  std::function<void()> recreate;
  std::string ui_language;
  MainWatchdogTimings timings{};
  // The thread uses `app` only while this holds (none: the caller outlives
  // the thread), and keeps `keep` (the clock's owner) alive.
  std::shared_ptr<AppLifeline> lifeline;
  std::shared_ptr<const void> keep;
};

// The watchdog's body: two passes at most, returns when it is done.
void run_main_webview_watchdog(const MainWatchdog& watchdog);

// Runs the body on a thread of its own; a failed start ends the process.
void start_main_webview_watchdog(MainWatchdog watchdog);

}  // namespace vokra::window
