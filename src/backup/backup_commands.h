// Bodies of the backup rows of the command table: full backups, the backup
// folder, and configuration export, inspection and import.
#pragma once

#include "backup/full_archive.h"
#include "commands/row.h"
#include "storage/database.h"

namespace vokra::backup {

using commands::Context;

shell::Answer cmd_export_full(Context& c);
shell::Answer cmd_import_full(Context& c);
shell::Answer cmd_get_backup_directory(Context& c);
shell::Answer cmd_export_config(Context& c);
shell::Answer cmd_inspect_config_import(Context& c);
shell::Answer cmd_import_config(Context& c);

// The commands' work on plain values, for callers without a bridge call.
Json export_progress_payload(std::string_view status, const BackupProgress* report, std::string_view path,
                             std::uint64_t total_files, std::uint64_t total_bytes, const std::string* error);
Result<Json> inspect_config_import(storage::Storage& storage, const std::string& in_path);
Result<Json> import_config(storage::Storage& storage, const std::string& in_path, const std::string& expected_token);

}  // namespace vokra::backup
