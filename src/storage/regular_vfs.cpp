#include "storage/regular_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vokra::storage::sql {
namespace {

sqlite3_vfs* g_base = nullptr;
constexpr const char* kName = "vokra-regular-only";

bool find_base() {
  static const bool found = [] {
    g_base = sqlite3_vfs_find(nullptr);
    return g_base != nullptr;
  }();
  return found;
}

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

// One per folder, kept for the life of the process: SQLite holds the VFS by
// pointer for as long as a connection uses it.
struct FolderVfs {
  sqlite3_vfs vfs{};
  std::string name;
  // The one name every temporary file of the folder is opened under: SQLite
  // asks for it delete-on-close, so the default VFS unlinks it right after
  // the open (under `open_mutex`), and the file lives on by its descriptor
  // alone. The default VFS keeps the pointer for its error messages, so the
  // text lives as long as the VFS.
  std::string temp_name;
  std::mutex open_mutex;
};

int open_in_folder(sqlite3_vfs* self, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if (name != nullptr || (flags & SQLITE_OPEN_DELETEONCLOSE) == 0) return open_regular_only(self, name, file, flags, out_flags);
  auto* folder = static_cast<FolderVfs*>(self->pAppData);
  std::lock_guard lock(folder->open_mutex);
  // A name left by a process that died between the open and the unlink.
  ::unlink(folder->temp_name.c_str());
  return g_base->xOpen(g_base, folder->temp_name.c_str(), file, flags, out_flags);
}

}  // namespace

const char* regular_only_vfs() {
  static const bool registered = [] {
    if (!find_base()) return false;
    static sqlite3_vfs vfs = *g_base;
    vfs.zName = kName;
    vfs.pNext = nullptr;
    vfs.xOpen = open_regular_only;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kName : nullptr;
}

const char* regular_only_vfs_in(const std::filesystem::path& folder) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<FolderVfs>> by_folder;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  const std::string key = (ec ? folder : absolute).lexically_normal().string();
  std::lock_guard lock(mutex);
  if (auto it = by_folder.find(key); it != by_folder.end()) return it->second->name.c_str();
  if (!find_base()) return nullptr;
  auto entry = std::make_unique<FolderVfs>();
  entry->name = std::string(kName) + ":" + key;
  entry->temp_name = (std::filesystem::path(key) / ".vokra-sqlite-temp").string();
  entry->vfs = *g_base;
  entry->vfs.zName = entry->name.c_str();
  entry->vfs.pNext = nullptr;
  entry->vfs.pAppData = entry.get();
  entry->vfs.xOpen = open_in_folder;
  if (sqlite3_vfs_register(&entry->vfs, 0) != SQLITE_OK) return nullptr;
  return by_folder.emplace(key, std::move(entry)).first->second->name.c_str();
}

}  // namespace vokra::storage::sql
