// The log files as the client sees them: the tail of one file, and the logs
// folder shown in the desktop's file manager.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace vokra::diagnostics {

inline constexpr std::size_t kLogTailBytes = 204'800;

// "1", "2" and "3" name the rotated files; any other text the current one.
std::string log_file_name(std::string_view log_type);

// The file's text (its last ~200 KB, from a whole line on), null when it does
// not exist, or the system's error text.
Result<Json> read_log_file(const std::filesystem::path& logs_dir, std::string_view log_type);
Result<Json> read_log_file(std::string_view log_type);

// Creates the folder when missing and starts `program` on it without
// waiting; "Failed to open folder: ..." when it cannot be started.
Status open_log_folder(const std::filesystem::path& logs_dir, const std::string& program);
Status open_log_folder();

}  // namespace vokra::diagnostics
