#include "storage/pending_recordings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "common/log.h"
#include "common/paths.h"
#include "storage/recordings.h"
#include "storage/sqlite_util.h"

namespace vokra::storage {

namespace {

// Names as a record or the recordings folder gives them: the last path
// segment, "/" and "\" alike.
std::string last_segment(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

bool plain_name(std::string_view name) {
  if (name.size() < 5 || name.size() > 68 || !name.ends_with(".wav")) return false;
  for (char c : name.substr(0, name.size() - 4)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path pending_recordings_dir() { return paths::app_data_dir() / "recordings-pending"; }

namespace {

// The notes folder, opened only when it is a folder of its own: a link put
// in its place must never lead a note's removal, or the sweep, to files
// elsewhere. -1 when it is missing or anything but a real folder.
int open_pending_dir(bool create) {
  const auto dir = pending_recordings_dir();
  if (create) ::mkdir(dir.c_str(), 0700);
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void remove_note(std::string_view name) {
  if (!plain_name(name)) return;
  const int dir = open_pending_dir(false);
  if (dir < 0) return;
  ::unlinkat(dir, std::string(name).c_str(), 0);
  ::close(dir);
}

}  // namespace

void note_recording_pending(std::string_view name) {
  if (!plain_name(name)) return;
  const int dir = open_pending_dir(true);
  if (dir < 0) return;
  const int fd = ::openat(dir, std::string(name).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::close(dir);
}

void drop_pending_note(std::string_view name) { remove_note(name); }

void note_recording_named(const std::optional<std::string>& audio_file_path) {
  if (!audio_file_path || audio_file_path->empty()) return;
  remove_note(last_segment(*audio_file_path));
}

std::size_t remove_recordings_never_named(Storage& storage) {
  std::vector<std::string> noted;
  {
    const int dir = open_pending_dir(false);
    if (dir < 0) return 0;
    DIR* listing = ::fdopendir(dir);
    if (listing == nullptr) {
      ::close(dir);
      return 0;
    }
    // Only names a note can have; whatever else stands there is not ours to remove.
    while (const dirent* entry = ::readdir(listing)) {
      if (plain_name(entry->d_name)) noted.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  if (noted.empty()) return 0;
  std::set<std::string> named;
  {
    auto g = storage.read();
    auto st = sql::Stmt::prepare(g.db(), "SELECT audio_file_path FROM history_records WHERE audio_file_path IS NOT NULL");
    if (!st) return 0;
    for (;;) {
      auto r = st->step();
      if (!r) return 0;  // records that cannot all be read name nothing for certain
      if (!*r) break;
      if (auto path = st->column_text(0)) named.insert(last_segment(*path));
    }
  }
  std::size_t removed = 0;
  for (const auto& name : noted) {
    const fs::path recording = recordings_dir() / name;
    struct stat st {};
    if (!named.contains(name) && ::lstat(recording.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::unlink(recording.c_str()) == 0) ++removed;
      else continue;  // noted still: the next start tries again
    }
    remove_note(name);
  }
  if (removed > 0) log::info("vokra::storage", "[storage] removed {} recordings that no record names", removed);
  return removed;
}

}  // namespace vokra::storage
