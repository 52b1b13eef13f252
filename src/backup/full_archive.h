// The full-data backup: one zip with "backup.json" (settings, prompt presets,
// application prompt rules and, on request, history, manual corrections and
// feedback queue) and, on request, every recording under "audio/".
//
// The writer works on "<target>.part" (mode 0600) and renames it at the end.
// backup.json is written and read as a stream, record by record, so neither
// side holds more than one record of history at a time.
//
// The restore is all or nothing: every entry is opened, read to its end and
// checked against its CRC and its caps while the recordings are staged under
// temporary names; then the document is read into one transaction (refused
// as soon as the disk could not hold it, its log and its reserve), the
// recordings are put in place and the transaction commits. Any failure
// undoes what was staged and leaves the user's data as it was. A journal written before anything
// moves, and a marker committed with the database, let the next start
// finish or undo a restore that a crash cut short.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_document.h"
#include "common/json.h"
#include "common/result.h"
#include "storage/database.h"

namespace vokra::backup {

namespace fs = std::filesystem;

struct BackupProgress {
  std::string phase;  // "preparing", "packingData", "packingAudio", "finalizing"
  std::optional<std::string> current_file;
  std::uint64_t processed_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t processed_bytes = 0;
  std::uint64_t total_bytes = 0;
  double percent = 0;
};
using BackupProgressSink = std::function<void(const BackupProgress&)>;

// Caps of the restore, which the writer holds its archive to as well (a
// backup that could never come back must fail when it is made, not when it
// is needed); tests lower them.
struct RestoreLimits {
  // One value of backup.json held whole (a record, the settings), weighed
  // again for its values before it becomes a tree.
  std::uint64_t value_bytes = kDocumentValueLimit;
  std::uint64_t entry_bytes = 0xFFFFFFFFull;  // an entry this format can hold
  // An archive that expands to more than the floor and to more than
  // `max_ratio` times its compressed size is no backup of recordings.
  std::uint64_t ratio_floor_bytes = 64ull << 20;
  std::uint64_t max_ratio = 100;
  // Disk space that must stay free once everything declared is written.
  std::uint64_t reserve_bytes = 64ull << 20;
  // The archive file itself: far beyond a lifetime of dictations, it bounds
  // a download whose peer names no size and never stops.
  std::uint64_t archive_bytes = 256ull << 30;
};

struct ArchiveOptions {
  bool include_history = false;
  bool include_audio = false;
  // Settings kept out beside the device-local ones (the WebDAV password of
  // an archive that goes to that very server).
  std::vector<std::string> omitted_settings;
  // What the restore will accept; the free-space reserve is not the archive's.
  RestoreLimits limits;
};

// Fails, leaving no file, when a restore with `options.limits` would refuse
// the archive for its size or for the values its document holds.
Status write_full_backup_archive(storage::Storage& storage, const ArchiveOptions& options, const fs::path& target,
                                 const BackupProgressSink& progress);

// `kept_settings`: settings the archive may not change beside the
// device-local ones. `since`: the history records added from it on outlive
// the restore (a caller that first downloads the archive starts it before);
// without it, from the call on. Recordings that only the replaced records
// named are removed once the restore has committed.
Status restore_full_backup_archive(storage::Storage& storage, const fs::path& archive,
                                   const std::vector<std::string>& kept_settings = {},
                                   const RestoreLimits& limits = {},
                                   std::shared_ptr<const storage::AddedRecords> since = nullptr,
                                   // Runs once every recording is staged, before the database is touched.
                                   const std::function<void()>& staged_hook = {});

// The folder a restore unpacks into (recordings staged, the database
// grown): the one whose free space it needs.
fs::path restore_target_dir();

// The refusal of an archive of `bytes` above `limits.archive_bytes`.
std::string archive_too_large(std::uint64_t bytes, const RestoreLimits& limits);

// Finishes or undoes a restore that a crash cut short (its journal says
// which recordings it was placing, the database whether it committed) and
// removes staging files; start-up calls it before anything reads the data.
void recover_interrupted_restore(storage::Storage& storage);

bool is_recording_file_name(std::string_view name);
std::string last_path_segment(std::string_view text);
// A history record's recording path, pointed into `audio_dir`; a path that
// names no recording is dropped.
void remap_history_audio_path(Json& record, const fs::path& audio_dir);
Json remap_history_audio_paths(const Json& history, const fs::path& audio_dir);

}  // namespace vokra::backup
