#include "common/disk_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/paths.h"

namespace vokra::paths {
namespace {

// The share of its size a file system apart from the data keeps free.
constexpr std::uint64_t kShareDivisor = 8;

}  // namespace

Room room_in(const std::filesystem::path& dir, std::uint64_t reserve) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return Room{UINT64_MAX, UINT64_MAX, 0};
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  if (!same_file_system(dir, app_data_dir())) {
    const std::uint64_t size = static_cast<std::uint64_t>(st.f_blocks) * static_cast<std::uint64_t>(st.f_frsize);
    reserve = std::min(reserve, size / kShareDivisor);
  }
  return Room{free, free > reserve ? free - reserve : 0, reserve};
}

std::string size_text(std::uint64_t bytes, Rounding rounding) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<const char*, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};
  std::size_t unit = 0;
  std::uint64_t scale = 1024;
  for (;;) {
    // Tenths of the unit, in integers: exact however large the count.
    const std::uint64_t rest = bytes % scale;
    std::uint64_t tenths = bytes / scale * 10 + rest * 10 / scale;
    const std::uint64_t left = rest * 10 % scale;
    if ((rounding == Rounding::Up && left > 0) || (rounding == Rounding::Nearest && left * 2 >= scale)) ++tenths;
    // 1023.96 MiB reads as 1.0 GiB, not 1024.0 MiB.
    if (tenths >= 10240 && unit + 1 < kUnits.size()) {
      scale *= 1024;
      ++unit;
      continue;
    }
    return fmt::format("{}.{} {}", tenths / 10, tenths % 10, kUnits[unit]);
  }
}

std::string room_refusal(std::string_view action, std::uint64_t needed, std::string_view place, const Room& room,
                         std::string_view outcome, std::uint64_t copies) {
  const std::string size = size_text(needed, Rounding::Up);
  const std::uint64_t all = needed > UINT64_MAX / std::max<std::uint64_t>(copies, 1) ? UINT64_MAX : needed * copies;
  if (all <= room.free) {
    // The bytes are there; the reserve is what they would take. Both are
    // rounded alike, so a reserve below what is free never reads above it.
    return fmt::format("Not enough free disk space to {}: it takes {}{}, with {} free, and {} must stay free so the "
                       "disk never fills up; {}",
                       action, size, place, size_text(room.free, Rounding::Down),
                       size_text(room.reserve, Rounding::Down), outcome);
  }
  return fmt::format("Not enough free disk space to {}: it takes {}{}, with {} free; {}", action, size, place,
                     size_text(room.free, Rounding::Down), outcome);
}

std::string room_outgrown(std::string_view action, std::uint64_t cap, std::string_view folder, std::string_view outcome) {
  return fmt::format("Not enough free disk space to {}: it took more than the {} {} has room for; {}", action,
                     size_text(cap, Rounding::Down), folder, outcome);
}

bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  // Unknown counts as shared: the charges then add up, which never overfills.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return true;
  return sa.st_dev == sb.st_dev;
}

}  // namespace vokra::paths
