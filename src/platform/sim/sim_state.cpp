/*
 * Gives each thread a fixed id, drawn on first use from one atomic counter starting at 1000, and a
 * last-error value that other threads never see.
 */
#include "platform/sim/sim_state.h"

#include <atomic>

namespace vokra::platform::sim {

namespace {
std::atomic<DWORD> g_next_thread_id{1000};
thread_local DWORD t_thread_id = 0;
thread_local DWORD t_last_error = 0;
}  // namespace

DWORD this_thread_id() {
  if (t_thread_id == 0) t_thread_id = g_next_thread_id.fetch_add(1);
  return t_thread_id;
}
DWORD new_thread_id() { return g_next_thread_id.fetch_add(1); }
void set_last_error(DWORD err) { t_last_error = err; }
DWORD last_error() { return t_last_error; }

}  // namespace vokra::platform::sim
