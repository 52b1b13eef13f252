// A SQLite VFS for database files in folders the user can write.
#pragma once

namespace vokra::storage::sql {

// The name of a VFS that is the default one, except that it refuses to open
// a journal or WAL that exists and is not a regular file. SQLite opens what
// it finds beside a database with a plain blocking open: a FIFO put there
// would otherwise stop the opening thread for good. The database file itself
// is the caller's to check. Null when the VFS could not be registered (then
// SQLite's default applies).
const char* regular_only_vfs();

}  // namespace vokra::storage::sql
