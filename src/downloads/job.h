// One model file to download, as the orchestration hands it to either path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "downloads/client.h"

namespace vokra::downloads {

struct FileJob {
  std::string model_id;
  std::string file_name;
  std::string url;
  std::filesystem::path final_path;
  // "<name>.part" for the single stream, "<name>.par.part" for the parallel path.
  std::filesystem::path partial_path;
  std::uint64_t expected_size = 0;  // 0: not known
  std::optional<std::string> sha256;
  std::optional<std::string> strong_etag;
  std::uint32_t file_index = 1;
  std::uint32_t file_count = 1;
};

inline void emit_progress(const DownloadEnv& env, const FileJob& job, std::uint64_t downloaded, std::uint64_t total,
                          std::string_view status, const std::optional<std::string>& error = std::nullopt) {
  if (!env.emit) return;
  try {
    env.emit(progress_payload(job.model_id, job.file_name, downloaded, total, status, error, job.file_index,
                              job.file_count));
  } catch (...) {
    // A lost progress event never stops the download.
  }
}

}  // namespace vokra::downloads
