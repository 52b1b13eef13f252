/*
 * Gives each thread an id from one process-wide counter and a last error of its own, runs
 * registered functions when a thread ends, and answers key-state queries from a table.
 */
#include "platform/thread_queues.h"

#include <atomic>
#include <vector>

namespace vokra::platform {

namespace {
std::atomic<DWORD> g_next_thread_id{1000};
thread_local DWORD t_thread_id = 0;
thread_local DWORD t_last_error = 0;

struct ThreadExit {
  std::vector<std::function<void()>> calls;
  ~ThreadExit() {
    // Runs in the order of registration, on the thread that is ending.
    for (auto& fn : calls) fn();
  }
};
thread_local ThreadExit t_exit;
}  // namespace

DWORD this_thread_id() {
  // Zero means no id yet; the counter starts at 1000.
  if (t_thread_id == 0) t_thread_id = g_next_thread_id.fetch_add(1);
  return t_thread_id;
}
DWORD new_thread_id() { return g_next_thread_id.fetch_add(1); }
void set_last_error(DWORD err) { t_last_error = err; }
DWORD last_error() { return t_last_error; }

void at_thread_exit(std::function<void()> fn) { t_exit.calls.push_back(std::move(fn)); }

std::int16_t async_key_state(const std::array<bool, 256>& down, int vk) {
  auto is = [&](int k) { return down[static_cast<std::size_t>(k) & 0xFF]; };
  bool on = false;
  switch (vk) {
    case VK_SHIFT: on = is(VK_LSHIFT) || is(VK_RSHIFT); break;
    case VK_CONTROL: on = is(VK_LCONTROL) || is(VK_RCONTROL); break;
    case VK_MENU: on = is(VK_LMENU) || is(VK_RMENU); break;
    // The range check comes first because the mask in `is` would turn 256 into 0.
    default: on = vk >= 0 && vk < 256 && is(vk);
  }
  return on ? static_cast<std::int16_t>(0x8000) : 0;
}

}  // namespace vokra::platform
