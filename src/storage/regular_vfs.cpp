#include "storage/regular_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vokra::storage::sql {
namespace {

sqlite3_vfs* g_base = nullptr;
constexpr const char* kName = "vokra-regular-only";

int open_regular_only(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // The database itself is the caller's to check (a read-write open of a
  // FIFO does not wait); what SQLite finds beside it is checked here.
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) == 0) {
    // Looking without waiting: a FIFO opens at once when asked this way.
    const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      struct stat st {};
      const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      ::close(fd);
      if (!regular) {
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
      }
    }
  }
  // The default VFS's own object: its methods find their data there.
  return g_base->xOpen(g_base, name, file, flags, out_flags);
}

}  // namespace

const char* regular_only_vfs() {
  static const bool registered = [] {
    g_base = sqlite3_vfs_find(nullptr);
    if (g_base == nullptr) return false;
    static sqlite3_vfs vfs = *g_base;
    vfs.zName = kName;
    vfs.pNext = nullptr;
    vfs.xOpen = open_regular_only;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kName : nullptr;
}

}  // namespace vokra::storage::sql
