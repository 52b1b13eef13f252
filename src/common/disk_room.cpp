#include "common/disk_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "common/paths.h"

namespace vokra::paths {
namespace {

// The share of its size a file system apart from the data keeps free.
constexpr std::uint64_t kShareDivisor = 8;

}  // namespace

Room room_in(const std::filesystem::path& dir, std::uint64_t reserve) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return Room{UINT64_MAX, UINT64_MAX};
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  if (!same_file_system(dir, app_data_dir())) {
    const std::uint64_t size = static_cast<std::uint64_t>(st.f_blocks) * static_cast<std::uint64_t>(st.f_frsize);
    reserve = std::min(reserve, size / kShareDivisor);
  }
  return Room{free, free > reserve ? free - reserve : 0};
}

bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  // Unknown counts as shared: the charges then add up, which never overfills.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return true;
  return sa.st_dev == sb.st_dev;
}

}  // namespace vokra::paths
