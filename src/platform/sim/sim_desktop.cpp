// The SimDesktop facade: one state record, one object per concern.
#include "platform/sim/sim_state.h"

namespace vokra::platform::sim {

// Builds the simulated desktop from one shared state record and one object per interface, each
// holding a shared pointer to that record, so what one changes in it the others see. The
// constructor fills the record first and then makes the objects, and the accessors return
// references that stay valid only while the desktop lives.
struct SimDesktop::Parts {
  std::unique_ptr<Input> input;
  std::unique_ptr<Windows> windows;
  std::unique_ptr<Processes> processes;
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<UiAutomation> uia;
  std::unique_ptr<Hotkeys> hotkeys;
};

std::shared_ptr<SimDesktop> SimDesktop::create(std::shared_ptr<Clock> clock) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<SimDesktop>(new SimDesktop(std::move(clock)));
}

SimDesktop::SimDesktop(std::shared_ptr<Clock> clock) : impl_(std::make_shared<Impl>()) {
  impl_->clock = std::move(clock);
  // Needs a non-null clock; idle time counts from creation until the first input.
  impl_->last_input_tick = impl_->clock->tick_count();
  parts_.reset(new Parts{make_input(impl_), make_windows(impl_), make_processes(impl_), make_clipboard(impl_),
                         make_uia(impl_), make_hotkeys(impl_)});
}

SimDesktop::~SimDesktop() = default;

Clock& SimDesktop::clock() { return *impl_->clock; }
Input& SimDesktop::input() { return *parts_->input; }
Windows& SimDesktop::windows() { return *parts_->windows; }
Processes& SimDesktop::processes() { return *parts_->processes; }
Clipboard& SimDesktop::clipboard() { return *parts_->clipboard; }
UiAutomation& SimDesktop::uia() { return *parts_->uia; }
Hotkeys& SimDesktop::hotkeys() { return *parts_->hotkeys; }

}  // namespace vokra::platform::sim
