// The model folders that a download or a deletion is writing, and the flag
// of a models folder change. A folder is held by at most one guard; while a
// change runs every claim fails, and a change only starts when nothing is
// held. The mutex covers one test-and-change, never file or network work.
//
// Paths are compared component by component: "\" and "/" both separate,
// doubled and trailing separators and "." components do not count (a
// leading "." does), a drive letter's case is ignored, ".." is not resolved,
// no link is followed and the disk is not consulted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace vokra::local {

inline constexpr const char* kBusyMessage =
    "vokra_error:download_busy:The model is already being downloaded or the model directory is being changed";
inline constexpr const char* kDirChangeBusyMessage =
    "vokra_error:download_busy:Wait for active model downloads to finish before changing the model directory";

// The comparison key of a path under the equality above.
std::string path_key(const std::filesystem::path& p);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

class DownloadBusyGuard {
 public:
  explicit DownloadBusyGuard(std::string key) : key_(std::move(key)) {}
  DownloadBusyGuard(DownloadBusyGuard&& other) noexcept : key_(std::move(other.key_)) { other.key_.reset(); }
  DownloadBusyGuard(const DownloadBusyGuard&) = delete;
  DownloadBusyGuard& operator=(const DownloadBusyGuard&) = delete;
  DownloadBusyGuard& operator=(DownloadBusyGuard&&) = delete;
  ~DownloadBusyGuard();

 private:
  std::optional<std::string> key_;
};

Result<DownloadBusyGuard> acquire_download_busy(const std::filesystem::path& model_folder);

// The claim of a models folder change: refused while anything is held or
// another change runs. Give it back with end_models_dir_change.
Status begin_models_dir_change();
void end_models_dir_change();

}  // namespace vokra::local
