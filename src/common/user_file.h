// Files the program writes into folders of the user's choosing (exports,
// copies of recordings and reports). Each is written to a part file of its
// own and renamed over the target when whole, so the target is either as it
// was or complete.
//
// The part is "<target>.vokra-part-<random>", made afresh: nothing that
// stands beside the target is replaced or written through, and a link at
// the target is replaced by the file rather than followed. While a part is written its
// path and identity (device, inode) are recorded in the data folder, so the
// next start removes what a crash left, and only that: a file put at the
// same name since, or one that is not the user's, stays.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/paths.h"
#include "common/result.h"

namespace vokra::paths {

inline constexpr std::string_view kPartSuffix = ".vokra-part-";

class UserFile {
 public:
  // `mode` as narrowed by the umask. Errors are the system's text,
  // "... (os error N)", or "Not a regular file".
  static Result<UserFile> create(const fs::path& target, unsigned mode);
  UserFile(UserFile&& other) noexcept;
  UserFile& operator=(UserFile&&) = delete;
  ~UserFile();  // discards the part unless committed

  Status write(std::string_view bytes);
  // Moves where the next write lands (lseek's `whence`); the new offset.
  // An archive writer goes back to fill in a header it wrote earlier.
  Result<std::uint64_t> seek(std::int64_t offset, int whence);
  // Appends the whole of the regular file at `source`: at most the size it
  // has when opened, and only if the disk can take that much.
  Status copy_from(const fs::path& source, Links links);
  // Synced, closed and renamed over the target; the part is gone on failure.
  Status commit();
  // Removes the part; the write has failed.
  void discard();

 private:
  UserFile(fs::path target, fs::path part, int fd, fs::path record)
      : target_(std::move(target)), part_(std::move(part)), fd_(fd), record_(std::move(record)) {}
  Error failed(int e);
  void forget();

  fs::path target_;
  fs::path part_;
  int fd_ = -1;
  fs::path record_;  // empty when the record could not be written
};

// A folder built under a name of the program's own and renamed into place
// when whole (a model folder copied to another disk). Recorded like a part
// while it is built, so the next start removes what a crash left of it.
class UnfinishedFolder {
 public:
  // Makes the folder, which must not exist yet.
  static Result<UnfinishedFolder> create(const fs::path& path);
  UnfinishedFolder(UnfinishedFolder&& other) noexcept : record_(std::exchange(other.record_, {})) {}
  UnfinishedFolder& operator=(UnfinishedFolder&&) = delete;
  ~UnfinishedFolder();  // the record goes; the folder is the caller's
  // Renamed into place or removed: nothing is left to sweep.
  void done();

 private:
  explicit UnfinishedFolder(fs::path record) : record_(std::move(record)) {}
  fs::path record_;
};

// At start: removes the parts (and folders) a crash left, as their records name them, and
// the records. Answers how many parts went.
std::size_t remove_unfinished_user_files();

// Where the records are kept.
fs::path user_file_records_dir();

}  // namespace vokra::paths
