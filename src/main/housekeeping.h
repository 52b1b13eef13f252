// Start-up housekeeping before the framework is built: what a crash left
// half-done is settled, then recordings and log files older than the user's
// retention are deleted.
#pragma once

#include <cstdint>

#include "storage/database.h"

namespace vokra::housekeeping {

// Deletes regular files of the recordings folder last written before now
// minus `days` (0 or more); returns how many were deleted.
std::size_t cleanup_expired_audio(std::int64_t days);
// Same for the logs folder (days 1 or more), never the current vokra.log.
std::size_t cleanup_expired_logs(std::int64_t days);

// What a crash left half-done: an interrupted restore is finished or
// undone, unfinished recordings and backup files are removed.
void settle_crash_leftovers(storage::Storage& storage);

// Reads `audioRetentionDays` and `logRetentionDays` and runs the two clean-ups.
void run_retention_cleanup(storage::Storage& storage);

}  // namespace vokra::housekeeping
