// The record a parallel download keeps beside its assembly file
// ("<name>.par.part.json"), so a later call can tell whether the chunk files
// and the assembly on disk belong to the same download and how far it came.
// Written whole at a fresh start, when the assembly begins and after each
// appended chunk; never during the download phase, where the chunk files'
// lengths say how far each chunk has come.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace vokra::downloads {

struct ChunkSpec {
  std::uint64_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t length() const { return end - start + 1; }
  bool operator==(const ChunkSpec&) const = default;
};

enum class DownloadPhase { Downloading, Assembling };

struct ParallelDownloadState {
  std::uint32_t version = 1;
  std::uint64_t total_size = 0;
  std::optional<std::string> expected_sha256;
  std::string source_url;
  std::optional<std::string> strong_etag;
  std::vector<ChunkSpec> chunks;
  DownloadPhase phase = DownloadPhase::Downloading;
  std::uint64_t assembled_chunks = 0;
};

// Compact JSON in member order, absent texts as null.
std::string serialize_download_state(const ParallelDownloadState& state);
Status persist_download_state(const std::filesystem::path& path, const ParallelDownloadState& state);

struct NoStateFile {};
struct InvalidState {};
struct StateReadError {
  std::string error;
};
using LoadedState = std::variant<NoStateFile, InvalidState, StateReadError, ParallelDownloadState>;
LoadedState load_download_state(const std::filesystem::path& path);
// Content alone: InvalidState or a record.
LoadedState parse_download_state(const std::string& bytes);

bool state_is_resumable(const ParallelDownloadState& state, std::uint64_t expected_size,
                        const std::optional<std::string>& expected_sha256, const std::string& source_url,
                        const std::optional<std::string>& strong_etag, const std::vector<ChunkSpec>& plan);

}  // namespace vokra::downloads
