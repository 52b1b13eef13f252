// A folder of the program's own inside the shared temporary folder.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace vokra::paths {

// The program's own folder inside the shared temporary folder,
// temp_dir()/vokra-<uid>: made with rights for the user alone, and refused
// when it is a link, another user's, or open to others, so that what is
// staged there (update packages, backup archives) is the user's alone.
std::filesystem::path private_temp_path();
Result<std::filesystem::path> private_temp_dir();
// `path` made (mode 0700) or accepted as above.
Result<std::filesystem::path> own_private_folder(const std::filesystem::path& path);

}  // namespace vokra::paths
