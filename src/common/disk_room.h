// Free disk space, asked of the file system that holds the folder a write
// goes into. Every check before a large write (a download, an unpacked
// backup, a packed archive, an export) asks here, so each is charged to the
// folder it really fills and keeps that folder's reserve free.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vokra::paths {

struct Room {
  // Bytes free to this user on the folder's file system; UINT64_MAX when
  // the file system cannot be asked (the write itself then fails cleanly).
  std::uint64_t free = 0;
  // What may be written there with the reserve still free afterwards.
  std::uint64_t usable = 0;
  bool fits(std::uint64_t bytes) const { return bytes <= usable; }
};

// `reserve` is kept free where the program's data lives: the database and
// the log must stay writable. A folder on another file system (a temporary
// folder on a tmpfs, a stick an export goes to) keeps a share of that file
// system's size instead, at most `reserve`: what is written there leaves
// the data alone, and a small one would otherwise refuse every write, even
// one that fits it easily.
Room room_in(const std::filesystem::path& dir, std::uint64_t reserve);

// Whether two existing folders lie on one file system, so that what is
// written into each is charged to the same free space.
bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vokra::paths
