// Opening folders for the user with the desktop's opener (`xdg-open`). The
// opener gets one argument, a file:// URI built from the checked path, and
// is started without a shell, so no path can become a command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vokra::desktop {

// file:// URI of an absolute path, every byte outside the unreserved set
// and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

// "Folder does not exist: {}", "Failed to open folder: {}" (the folder and
// why: the opener could not start or reported a failure). It waits a few
// seconds for the opener's verdict, so callers run on a blocking pool.
Status open_folder(std::string_view folder_path);
// Opens the folder that holds the file. "File does not exist: {}" for a
// relative or missing path.
Status reveal_file_in_folder(std::string_view file_path);

// The opener program; tests point it at a stand-in that records its argv.
void set_opener_for_test(std::optional<std::string> program);

}  // namespace vokra::desktop
