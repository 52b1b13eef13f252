/*
 * One mutex covers both the flag and the running callback, so once cut() returns no use is running
 * or can begin.
 */
#include "window/app_lifeline.h"

namespace vokra::window {

bool AppLifeline::use(const std::function<void()>& use) {
  std::lock_guard lock(mu_);
  if (!alive_) return false;
  use();
  return true;
}

void AppLifeline::cut() {
  std::lock_guard lock(mu_);
  alive_ = false;
}

bool AppLifeline::alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

}  // namespace vokra::window
