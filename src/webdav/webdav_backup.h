// One WebDAV backup run: package a full backup into the temporary folder,
// make sure the remote folder exists, upload it under "<name>.part", move it
// to its name, check the listing, prune the oldest backups beyond the number
// to keep (never the run's own), record the outcome in `webdav.lastResult`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

// The whole run; answers the WebDavBackupResult or the error text.
Result<Json> webdav_backup_now(storage::Storage& storage, const WebDavEnv& env, const ProgressEmitter& emit);

}  // namespace vokra::webdav
