// Where update packages live and how they are checked before anything runs.
//
// Packages, partial downloads and the relaunch script live in a folder of
// the user's own ("vokra-<uid>" in the temporary folder, mode 0700, never a
// link), so another user of the machine can neither plant nor swap a file
// that the program later runs. Packages sit in its "vokra-update" folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vokra::update {

namespace fs = std::filesystem;

// The file-name ending of a self-contained installer.
inline constexpr std::string_view kPackageExtension = ".run";

// The private folder, created when missing; refused when it is a link,
// another user's, or open to others.
Result<fs::path> private_dir();
// private_dir()/vokra-update, created when missing, with the same checks.
Result<fs::path> ensure_update_dir();
// The update folder's path without creating anything.
fs::path update_dir_path();

// Whether a download's file name may become a package name: at most 128
// bytes of ASCII letters, digits, "-", "." and "_", not starting with ".",
// ending in the package extension in any case.
bool package_name_acceptable(std::string_view name);

// The canonical path of a package directly inside the update folder.
// Errors: "The installer file does not exist", "The update directory does
// not exist", "The installer is not in the update directory".
Result<fs::path> resolve_update_installer(std::string_view path);

// SHA-512 of the whole file as padded base64 (88 characters).
Result<std::string> sha512_base64_of_file(const fs::path& path);

}  // namespace vokra::update
