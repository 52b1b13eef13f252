// Access to built diagnostics zips: only a zip lying directly in the
// diagnostics folder is read or moved; only the destination of a copy may
// lie anywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vokra::diagnostics {

// The canonical path of a .zip regular file directly in `dir`, or nothing.
std::optional<std::filesystem::path> check_diagnostics_zip_path(std::string_view path, const std::filesystem::path& dir);

// Copies the zip to `destination` (replacing a file there), then removes it
// from the diagnostics folder. The copy lands under a temporary name beside
// the destination first, so a failed copy never leaves half a file there.
Status copy_diagnostics_zip(std::string_view source, std::string_view destination, const std::filesystem::path& dir);

// Null when the path is not accepted, else the bytes as an array of numbers.
Result<Json> read_diagnostics_zip(std::string_view path, const std::filesystem::path& dir);
// No bytes when the path is not accepted.
Result<std::vector<std::uint8_t>> read_diagnostics_zip_bytes(std::string_view path, const std::filesystem::path& dir);

}  // namespace vokra::diagnostics
