// Clock readings the storage code stamps rows and file names with.
#pragma once

#include <cstdint>
#include <string>

#include "common/time_format.h"

namespace vokra::storage {

inline std::int64_t now_ms() { return time::unix_ms_now(); }

// Local time as %Y%m%d-%H%M%S (fifteen characters).
inline std::string local_stamp() { return time::file_stamp_now(); }

}  // namespace vokra::storage
