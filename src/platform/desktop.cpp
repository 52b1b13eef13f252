#include "platform/desktop.h"

#include <mutex>

#include "platform/sim/sim_desktop.h"

namespace vokra::platform {

namespace {
std::mutex g_mu;
std::shared_ptr<Desktop> g_desktop;
}  // namespace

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
