// The input watchdog "ptt-watchdog": notices that the system stopped calling
// our keyboard hook (input the system saw but the hook did not) and asks the
// hook thread to install its hooks again; writes a health line on change and
// as a heartbeat. Runs from setup until the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/desktop.h"

namespace vokra::keyboard {

class InputWatchdog {
 public:
  explicit InputWatchdog(std::shared_ptr<platform::Desktop> desktop);
  // One check, as done after each 15-second sleep.
  void pass();
  // Sleeps and checks forever.
  [[noreturn]] void run();

 private:
  std::shared_ptr<platform::Desktop> desktop_;
  std::int64_t last_refresh_ms_ = 0;
  std::int64_t last_stall_log_ms_ = 0;
};

void log_watchdog_snapshot(platform::Clock& clock, std::string_view reason);

// Starts "ptt-watchdog" on the process-wide desktop; false when the thread
// could not be started (the program goes on without it).
bool start_input_watchdog();

}  // namespace vokra::keyboard
