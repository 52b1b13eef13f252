// Responder: one answer per call, whichever thread gives it first.
#include "shell/bridge/command.h"

#include <atomic>

namespace vokra::shell {

struct Responder::Slot {
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : slot_(std::make_shared<Slot>()) { slot_->sink = std::move(sink); }

void Responder::operator()(Answer answer) const {
  if (!slot_ || slot_->answered.exchange(true)) return;
  if (slot_->sink) slot_->sink(std::move(answer));
}

bool Responder::answered() const { return slot_ && slot_->answered.load(); }

}  // namespace vokra::shell
