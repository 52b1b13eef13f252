/*
 * Writes a file under a temporary name beside its target and renames it into place on commit,
 * while a record in the data folder tells which file the part is. The record is written right
 * after the part is created and goes once the part has been renamed or discarded. A failed write,
 * seek, copy or commit discards part and record, so the object is of no further use. Folders get
 * the record alone; building and renaming them is up to the caller. The sweep removes whatever
 * still matches a record, parts in progress included, so it has to run before any are created.
 */
#include "common/os_error.h"
#include "common/user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/disk_room.h"

namespace vokra::paths {

namespace {

// A record is "<device> <inode> <birth s> <birth ns>\n<path>"; paths are at
// most a few KiB. The inode alone is no identity: a file made after ours
// was removed may get the same number, but not the same birth time.
constexpr std::size_t kRecordLimit = 8192;

// Joined with the process id in the record's name, so parts made at once by several threads get
// records of their own.
std::atomic<std::uint64_t> g_record_counter{0};

Error os_error(int e) { return err(os_error_text(e)); }

struct Identity {
  unsigned long long dev = 0, ino = 0, birth_s = 0, birth_ns = 0;
  bool operator==(const Identity&) const = default;
};

enum class Kind { File, Folder };

std::optional<Identity> identity_of(int dirfd, const char* path, int flags, Kind kind = Kind::File) {
  struct statx sx {};
  // With an empty path and AT_EMPTY_PATH this looks at the open descriptor itself. A symbolic link
  // is not followed, so it fails the type check below.
  if (::statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  if (kind == Kind::File ? !S_ISREG(sx.stx_mode) : !S_ISDIR(sx.stx_mode)) return std::nullopt;
  Identity id;
  id.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  // Where the file system reports no birth time both fields stay 0, in the record and in the later
  // check alike, and the comparison rests on device and inode.
  if (sx.stx_mask & STATX_BTIME) {
    id.birth_s = static_cast<unsigned long long>(sx.stx_btime.tv_sec);
    id.birth_ns = sx.stx_btime.tv_nsec;
  }
  return id;
}

// Written after the part is made and before a byte of it: a crash in
// between leaves an empty part that no record names, never a record that
// names someone else's file.
// A folder's record starts with "folder ".
constexpr std::string_view kFolderRecord = "folder ";

// Returns an empty path when no record could be made. Callers carry on without one: the file is
// still written, but a part left by a crash would not be swept.
fs::path write_record(const Identity& st, const fs::path& part, Kind kind = Kind::File) {
  const fs::path dir = user_file_records_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path record = dir / fmt::format("{}-{}", ::getpid(), ++g_record_counter);
  std::error_code aec;
  const fs::path absolute = fs::absolute(part, aec);  // the next start may run elsewhere
  if (aec) return {};
  // The path comes last, after the first newline, so it may hold spaces or newlines itself. A
  // file's record reads like "2049 77 1700000000 12", then the path on the next line.
  const std::string text = fmt::format("{}{} {} {} {}\n{}", kind == Kind::Folder ? kFolderRecord : "", st.dev, st.ino,
                                       st.birth_s, st.birth_ns, absolute.native());
  if (!replace_file(record, text, 0600)) return {};
  return record;
}


}  // namespace

fs::path user_file_records_dir() { return app_data_dir() / "unfinished-files"; }

Result<UserFile> UserFile::create(const fs::path& target, unsigned mode) {
  // A name of our own that no file of the user's has: what stands at
  // "<target>.part" (a browser's download in progress) is theirs.
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  fs::path part;
  Result<int> fd = err("");
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string suffix(kPartSuffix);
    for (int i = 0; i < 8; ++i) suffix += kChars[random() % kChars.size()];
    part = target;
    part += suffix;
    // O_EXCL makes the call fail when anything, even a dangling link, already has the name.
    fd = open_regular_file_for_writing(part, O_CREAT | O_EXCL, mode);
    struct stat st {};
    // Another name is tried only if something stands at this one. A missing folder or a denied
    // permission leaves nothing there, so the loop ends at once with that error.
    if (fd || ::lstat(part.c_str(), &st) != 0) break;  // taken by chance: another name
  }
  if (!fd) return err(fd.error());
  fs::path record;
  // The identity is read from the descriptor, not the path, so it describes the file just created
  // even if the name has changed hands.
  if (auto id = identity_of(*fd, "", AT_EMPTY_PATH)) record = write_record(*id, part);
  return UserFile(target, std::move(part), *fd, std::move(record));
}

// std::exchange leaves the source with no descriptor and empty paths; otherwise its destructor
// would close the file and unlink the part now owned here.
UserFile::UserFile(UserFile&& o) noexcept
    : target_(std::move(o.target_)),
      part_(std::exchange(o.part_, {})),
      fd_(std::exchange(o.fd_, -1)),
      record_(std::exchange(o.record_, {})) {}

// After a commit the descriptor is -1 and both paths are empty, so this does nothing.
UserFile::~UserFile() { discard(); }

// The error number arrives by value, before close and unlink in discard can overwrite errno.
Error UserFile::failed(int e) {
  discard();
  return os_error(e);
}

void UserFile::forget() {
  if (!record_.empty()) ::unlink(record_.c_str());
  record_.clear();
}

void UserFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  // The part goes before its record: a crash in between leaves a record that names nothing, not a
  // part that no record names.
  if (!part_.empty()) ::unlink(part_.c_str());
  part_.clear();
  forget();
}

Status UserFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is turned into EIO, since retrying it could loop forever.
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

// A refused offset, such as one before the start of the file, discards the whole part like a
// failed write does.
Result<std::uint64_t> UserFile::seek(std::int64_t offset, int whence) {
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) return failed(errno);
  return static_cast<std::uint64_t>(at);
}

Status UserFile::copy_from(const fs::path& source, Links links) {
  auto in = open_regular_file(source, links);
  if (!in) {
    discard();
    return err(in.error());
  }
  struct stat st {};
  if (::fstat(*in, &st) != 0) {
    // Saved first, because close may change errno.
    const int e = errno;
    ::close(*in);
    return failed(e);
  }
  // The size at opening is the ceiling, so copying a recording that is still growing comes to an
  // end.
  std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
  if (!room_in(part_.parent_path(), 0).fits(left)) {
    ::close(*in);
    return failed(ENOSPC);
  }
  std::vector<char> buf(1 << 16);
  while (left > 0) {
    // With 100000 bytes left the reads ask for at most 65536, and then for what remains.
    const ssize_t n = ::read(*in, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(*in);
      return failed(e);
    }
    if (n == 0) break;  // it shrank while copied: what there is
    // write has already discarded the part on failure, so only the source is left to close.
    if (auto s = write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !s) {
      ::close(*in);
      return s;
    }
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(*in);
  return ok_status();
}

Status UserFile::commit() {
  // The data must reach the disk before the rename, or a power loss could leave the target's name
  // on an incomplete file.
  if (::fsync(fd_) != 0) return failed(errno);
  // The descriptor is set to -1 before the result is known, so discard cannot close it twice.
  // Linux releases it even on EINTR, which therefore counts as closed.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return failed(errno);
  // The part stands in the target's own folder, so the rename normally stays within one file
  // system and replaces the target in one step.
  if (::rename(part_.c_str(), target_.c_str()) != 0) return failed(errno);
  // Cleared so that the destructor does not unlink it. The record goes last: a crash before that
  // leaves one whose path no longer exists, and the sweep just drops it.
  part_.clear();
  forget();
  return ok_status();
}

Result<UnfinishedFolder> UnfinishedFolder::create(const fs::path& path) {
  // mkdir fails on an existing name, so a folder that was already there is never recorded as ours.
  if (::mkdir(path.c_str(), 0755) != 0) return os_error(errno);
  const auto id = identity_of(AT_FDCWD, path.c_str(), 0, Kind::Folder);
  return UnfinishedFolder(id ? write_record(*id, path, Kind::Folder) : fs::path());
}

UnfinishedFolder::~UnfinishedFolder() { done(); }

void UnfinishedFolder::done() {
  if (!record_.empty()) ::unlink(record_.c_str());
  record_.clear();
}

std::size_t remove_unfinished_user_files() {
  std::error_code ec;
  fs::directory_iterator it(user_file_records_dir(), ec), end;
  if (ec) return 0;
  // The names are collected first, because deleting entries during the iteration may or may not
  // affect what it still returns.
  std::vector<fs::path> records;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    records.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& record : records) {
    if (auto bytes = read_regular_file(record, kRecordLimit)) {
      std::string text(bytes->begin(), bytes->end());
      const Kind kind = text.starts_with(kFolderRecord) ? Kind::Folder : Kind::File;
      if (kind == Kind::Folder) text.erase(0, kFolderRecord.size());
      Identity recorded;
      const auto newline = text.find('\n');
      // A record without a newline or without all four numbers leads to no removal; only the
      // record itself is dropped.
      if (newline != std::string::npos && std::sscanf(text.c_str(), "%llu %llu %llu %llu", &recorded.dev, &recorded.ino,
                                                      &recorded.birth_s, &recorded.birth_ns) == 4) {
        const fs::path part = text.substr(newline + 1);
        struct stat st {};
        const auto now = identity_of(AT_FDCWD, part.c_str(), 0, kind);
        // Type, device, inode, birth time and owner must all agree before anything is deleted; a
        // mismatch means the name now belongs to something else.
        if (now && *now == recorded && ::lstat(part.c_str(), &st) == 0 && st.st_uid == ::getuid()) {
          std::error_code rec;
          // A folder counts as one, however many entries it held.
          if (kind == Kind::File ? ::unlink(part.c_str()) == 0 : fs::remove_all(part, rec) > 0) ++removed;
        }
      }
    }
    std::error_code rec;
    // Dropped even when nothing matched, so a stale record is not looked at again on every start.
    fs::remove(record, rec);
  }
  return removed;
}

}  // namespace vokra::paths
