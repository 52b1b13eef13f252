// One chunk of a parallel download: asks for exactly the bytes its chunk
// file still lacks, checks that the answer is that range of an unchanged
// file, appends it, and tries three times with growing pauses when the peer
// fails, is overloaded or breaks off. Bytes written are never asked for
// again, whatever happens to the attempt or the worker.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "downloads/client.h"
#include "downloads/resume_state.h"

namespace vokra::downloads {

struct ChunkJob {
  std::shared_ptr<const http::Client> client;
  std::string url;
  ChunkSpec chunk;
  std::filesystem::path file;
  std::optional<std::string> strong_etag;  // set only when not empty
  std::uint64_t expected_size = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  DownloadTimings timings;
};

// Bytes held by a chunk file: 0 when absent; an over-long one is deleted.
Result<std::uint64_t> existing_chunk_length(const std::filesystem::path& path, std::uint64_t chunk_length);

// Stops at once, keeping what it wrote, when `stop` is requested.
Status run_chunk_worker(const ChunkJob& job, std::stop_token stop);

}  // namespace vokra::downloads
