// One WebDAV backup run: package a full backup into the temporary folder,
// make sure the remote folder exists, upload it under "<name>.part", move it
// to its name, check the listing, prune the oldest backups beyond the number
// to keep (never the run's own), record the outcome in `webdav.lastResult`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "backup/full_archive.h"
#include "common/json.h"
#include "common/result.h"
#include "storage/database.h"
#include "webdav/webdav_client.h"

namespace vokra::webdav {

// Sends one `webdav-backup-progress` payload to every window.
using ProgressEmitter = std::function<void(const Json& payload)>;

// The payload, keys in the order the pages read them.
Json webdav_progress(std::string_view status, std::string_view phase, std::string_view file_name,
                     const std::optional<std::string>& current_file, std::uint64_t processed, std::uint64_t total,
                     double percent, const std::optional<std::string>& error);

// `webdav.keepCount` when it is a plain positive integer, else 5.
std::uint64_t keep_count(const Json& stored);

// Where backups are packed before their upload and downloaded before their
// restore: a folder of the user's alone inside the program's private
// temporary folder, since the archives hold keys and history.
std::filesystem::path staging_path();
Result<std::filesystem::path> staging_dir();
// At start: removes what a run cut short left in that folder (archives, their
// ".part" files and the zip library's temporary files), and the partial
// files of the same names that earlier versions left in the temporary
// folder itself. Answers how many were removed.
std::size_t remove_unfinished_transfers();

// The whole run; answers the WebDavBackupResult or the error text. A backup
// that a restore with `limits` would refuse fails before anything is sent.
Result<Json> webdav_backup_now(storage::Storage& storage, const WebDavEnv& env, const ProgressEmitter& emit,
                               const backup::RestoreLimits& limits = {});

}  // namespace vokra::webdav
