// Bodies of the backup rows of the command table: full backups, the backup
// folder, and configuration export, inspection and import.
#pragma once

#include "backup/config_file.h"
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

// The document caps the commands hold backups and configuration files to.
// The program never manages one, so the shipped caps hold; tests manage a
// lowered one to reach a cap without writing 64 MiB.
struct DocumentCaps {
  RestoreLimits backup;
  std::uint64_t config = kConfigFileLimit;
};

// The commands' work on plain values, for callers without a bridge call.
Json export_progress_payload(std::string_view status, const BackupProgress* report, std::string_view path,
                             std::uint64_t total_files, std::uint64_t total_bytes, const std::string* error);
Result<Json> inspect_config_import(storage::Storage& storage, const std::string& in_path,
                                   std::uint64_t limit = kConfigFileLimit);
Result<Json> import_config(storage::Storage& storage, const std::string& in_path, const std::string& expected_token,
                           std::uint64_t limit = kConfigFileLimit);

}  // namespace vokra::backup
