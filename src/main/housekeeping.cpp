/*
 * Deletes files by age and clears away half-written ones. run_retention_cleanup turns two stored
 * settings into day counts, each cleaner turns its count into a cut-off time, and sweep walks the
 * folder with that cut-off as a test on modification times. settle_crash_leftovers looks at no
 * ages: it calls the modules that own the leftovers in turn, then unlinks two temporary files
 * itself.
 */
#include "main/housekeeping.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>

#include "backup/backup_files.h"
#include "backup/full_archive.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/user_file.h"
#include "diagnostics/zip_builder.h"
#include "shell/facilities.h"
#include "storage/json_fields.h"
#include "storage/pending_recordings.h"
#include "storage/recordings.h"
#include "webdav/webdav_backup.h"
#include "window/window_state.h"

namespace vokra::housekeeping {

namespace fs = std::filesystem;

namespace {

// Modification time in milliseconds since the epoch (before it: 0), following links.
std::optional<std::int64_t> mtime_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Looks at the folder's direct entries only and hands expired a time in milliseconds. A missing or
// unreadable folder counts as 0, an error while walking ends the walk with the count so far, and a
// file that cannot be examined or removed is skipped.
template <class Expired>
std::size_t sweep(const fs::path& dir, Expired expired, bool keep_current_log) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  std::size_t deleted = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    std::error_code sec;
    if (!fs::is_regular_file(fs::status(p, sec)) || sec) continue;
    if (keep_current_log && p.filename() == "vokra.log") continue;
    auto m = mtime_ms(p);
    if (!m || !expired(*m)) continue;
    // For a symbolic link, type and age were those of its target, but remove takes away the link
    // itself.
    if (fs::remove(p, sec) && !sec) ++deleted;
  }
  return deleted;
}

}  // namespace

std::size_t cleanup_expired_audio(std::int64_t days) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Retention so long that the cut-off falls before any time: nothing is old enough.
  if (days > (now - std::numeric_limits<std::int64_t>::min() / 2) / 86'400'000) return 0;
  // With 0 days the cut-off is now; a negative count would put it in the future and expire every
  // file, so callers must filter those out.
  const std::int64_t cutoff = now - days * 86'400'000;
  std::size_t n = sweep(paths::audio_dir(), [&](std::int64_t m) { return m < cutoff; }, false);
  if (n > 0) log::info("vokra", "Audio cleanup: deleted {} expired files", n);
  return n;
}

std::size_t cleanup_expired_logs(std::int64_t days) {
  const std::int64_t now_s = static_cast<std::int64_t>(std::time(nullptr));
  // Bounds days before the multiplication below, so neither the product nor the subtraction can
  // overflow.
  if (days > (now_s - std::numeric_limits<std::int64_t>::min() / 2) / 86'400) return 0;
  const std::int64_t cutoff = now_s - days * 86'400;
  // Compares whole seconds: with a cut-off of 1000, a file stamped 1000999 ms stays and one
  // stamped 999999 ms goes.
  std::size_t n = sweep(paths::logs_dir(), [&](std::int64_t m) { return m / 1000 < cutoff; }, true);
  if (n > 0) log::info("vokra", "Log cleanup: deleted {} expired files", n);
  return n;
}

void settle_crash_leftovers(storage::Storage& storage) {
  backup::recover_interrupted_restore(storage);
  storage::remove_recordings_never_named(storage);
  if (auto n = storage::remove_partial_recordings(); n > 0) log::info("vokra", "Removed {} unfinished recordings", n);
  if (auto n = backup::remove_partial_backups(); n > 0) log::info("vokra", "Removed {} unfinished backup files", n);
  if (auto n = diagnostics::remove_partial_reports(paths::diagnostics_dir()); n > 0)
    log::info("vokra", "Removed {} unfinished diagnostics files", n);
  if (auto n = webdav::remove_unfinished_transfers(); n > 0)
    log::info("vokra", "Removed {} unfinished WebDAV backup files", n);
  if (auto n = paths::remove_unfinished_user_files(); n > 0) log::info("vokra", "Removed {} unfinished exported files", n);
  // Small files replaced through a ".part" of their own: only a regular file
  // of the user's at that name is what a crash left.
  for (fs::path part : {window::window_state_path(), shell::autostart_entry_path()}) {
    part += ".part";
    struct stat st {};
    // lstat does not follow links, so a symbolic link at that name fails the regular-file test and
    // stays.
    if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) ::unlink(part.c_str());
  }
}

void run_retention_cleanup(storage::Storage& storage) {
  const Json audio = storage::storage_get(storage, "audioRetentionDays", -1);
  // A value of -1 fails this test and keeps all recordings, while 0 passes it.
  if (auto days = storage::json_int(audio); days && *days >= 0) cleanup_expired_audio(*days);
  const Json logs = storage::storage_get(storage, "logRetentionDays", 30);
  std::int64_t log_days = 30;
  // A value that does not read as an integer leaves 30 in force; a stored 0 or less turns log
  // clean-up off.
  if (auto d = storage::json_int(logs)) log_days = *d;
  if (log_days >= 1) cleanup_expired_logs(log_days);
}

}  // namespace vokra::housekeeping
