// A SQLite VFS for database files in folders the user can write.
#pragma once

#include <filesystem>

namespace vokra::storage::sql {

// The name of a VFS that is the default one, except that it refuses to open
// a journal or WAL that exists and is not a regular file. SQLite opens what
// it finds beside a database with a plain blocking open: a FIFO put there
// would otherwise stop the opening thread for good. The database file itself
// is the caller's to check. Null when the VFS could not be registered (then
// SQLite's default applies).
const char* regular_only_vfs();

// The same, for a database in `folder`, whose temporary files (temporary
// tables, spilled sorts and statement journals) are made in that folder
// instead of the temporary folder: a temporary folder on a small tmpfs would
// fail a large restore with "database or disk is full" while the data disk,
// whose room the restore checked, had plenty.
const char* regular_only_vfs_in(const std::filesystem::path& folder);

}  // namespace vokra::storage::sql
