#include "platform/desktop.h"

#include <mutex>

#include "platform/sim/sim_desktop.h"

namespace vokra::platform {

namespace {
std::mutex g_mu;

class NoHotkeys final : public Hotkeys {
 public:
  DWORD RegisterHotKey(int, UINT, UINT, Handler) override { return ERROR_NOT_SUPPORTED; }
  DWORD UnregisterHotKey(int) override { return ERROR_HOTKEY_NOT_REGISTERED; }
};
// Never destroyed: detached threads (the watchdogs) may ask for it while the
// process is already running its exit destructors.
std::shared_ptr<Desktop>& g_desktop = *new std::shared_ptr<Desktop>;
}  // namespace

Hotkeys& Desktop::hotkeys() {
  static NoHotkeys none;
  return none;
}

std::shared_ptr<Desktop> desktop() {
  std::lock_guard lock(g_mu);
  if (!g_desktop) g_desktop = sim::SimDesktop::create(system_clock());
  return g_desktop;
}

void install_desktop(std::shared_ptr<Desktop> d) {
  std::lock_guard lock(g_mu);
  g_desktop = std::move(d);
}

}  // namespace vokra::platform
