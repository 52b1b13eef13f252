// Free disk space, asked of the file system that holds the folder a write
// goes into. Every check before a large write (a download, an unpacked
// backup, a packed archive, an export) asks here, so each is charged to the
// folder it really fills and keeps that folder's reserve free.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vokra::paths {

struct Room {
  // Bytes free to this user on the folder's file system; UINT64_MAX when
  // the file system cannot be asked (the write itself then fails cleanly).
  std::uint64_t free = 0;
  // What may be written there with the reserve still free afterwards.
  std::uint64_t usable = 0;
  // What is kept free there: `free` - `usable`, unless less is free.
  std::uint64_t reserve = 0;
  bool fits(std::uint64_t bytes) const { return bytes <= usable; }
};

// `reserve` is kept free where the program's data lives: the database and
// the log must stay writable. A folder on another file system (a temporary
// folder on a tmpfs, a stick an export goes to) keeps a share of that file
// system's size instead, at most `reserve`: what is written there leaves
// the data alone, and a small one would otherwise refuse every write, even
// one that fits it easily.
Room room_in(const std::filesystem::path& dir, std::uint64_t reserve);

// A size as a person reads it: "900 B", "1.5 KiB", "495.4 MiB", "2.0 GiB";
// the units read alike in every language of the pages. A refusal rounds what is needed up and what is free down, so
// the two never read alike when one falls short of the other.
enum class Rounding { Nearest, Up, Down };
std::string size_text(std::uint64_t bytes, Rounding rounding = Rounding::Nearest);

// What every write refused for want of room tells the user, in one shape
// (the pages know it by that shape and translate it):
//   "Not enough free disk space to <action>: it takes <size><place>, with
//   <free> free; <outcome>"
// and, when the bytes are free but writing them would eat into the reserve,
// that the reserve is the reason:
//   "... it takes <size><place>, with <free> free, and <reserve> must stay
//   free so the disk never fills up; <outcome>"
// which reads true whether the reserve is more or less than is free. `action` ("restore this backup"), `place`
// ("" or " in the temporary folder"), `outcome` ("nothing was changed").
// `copies`: how many times over `place` says the size is written there.
std::string room_refusal(std::string_view action, std::uint64_t needed, std::string_view place, const Room& room,
                         std::string_view outcome, std::uint64_t copies = 1);

// A write stopped on its way because it outgrew `cap`, the room measured
// before its first byte: "... it took more than the <cap> <folder> has room
// for; <outcome>".
std::string room_outgrown(std::string_view action, std::uint64_t cap, std::string_view folder, std::string_view outcome);

// Whether two existing folders lie on one file system, so that what is
// written into each is charged to the same free space.
bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vokra::paths
