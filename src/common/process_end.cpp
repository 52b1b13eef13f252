/*
 * Keeps one process-wide atomic flag that, once set, is never cleared.
 */
#include "common/process_end.h"

#include <atomic>

namespace vokra {

namespace {
std::atomic<bool> g_display_lost{false};
}

void note_display_lost() { g_display_lost = true; }

bool display_lost() { return g_display_lost; }

}  // namespace vokra
