// A model file of known size from a server that honours byte ranges: up to
// 16 chunks fetched at once into chunk files ("<name>.par.part.chunk-<i>"),
// joined in order into "<name>.par.part", checked and renamed. Everything a
// later call needs to continue, also in the middle of the assembly, stays on
// disk with the resume state ("<name>.par.part.json").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "downloads/job.h"
#include "downloads/resume_state.h"

namespace vokra::downloads {

std::vector<ChunkSpec> plan_chunks(std::uint64_t size);
std::filesystem::path suffixed_path(const std::filesystem::path& path, const std::string& suffix);
std::filesystem::path chunk_path(const std::filesystem::path& assembly, std::uint64_t index);

Status remove_parallel_artifacts(const std::filesystem::path& assembly, const std::filesystem::path& state,
                                 const std::vector<ChunkSpec>& chunks);
// The same; a failure is only logged.
void clean_parallel_artifacts(const std::filesystem::path& assembly, const std::filesystem::path& state,
                              const std::vector<ChunkSpec>& chunks);

// `job.partial_path` is the ".par.part" assembly file.
Status parallel_download(const DownloadEnv& env, const FileJob& job);

// What a parallel download keeps for its next try: the assembled part and
// every chunk file.
std::uint64_t parallel_bytes_kept(const FileJob& job);

}  // namespace vokra::downloads
