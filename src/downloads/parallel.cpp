/*
 * Fetches one file as byte ranges on several threads and joins the pieces into the final file, so
 * that a later call can continue after an interruption. parallel_download decides from the JSON
 * record whether the files on disk belong to this job, runs the download phase unless the assembly
 * has already begun, then assembles. The workers share an atomic byte counter for progress and
 * report their end through one mutex-guarded struct. The assembly syncs a chunk, records it and
 * only then deletes its file; that order makes an interrupted assembly repairable.
 */
#include "downloads/parallel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "downloads/chunk_worker.h"
#include "downloads/errors.h"

namespace vokra::downloads {
namespace {

constexpr std::string_view kTarget = "vokra::models::downloader";

// Call this right after the failing call, before ::close or anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Removes the parallel files after an error that proves them useless; a
// failure of the removal is answered in place of the error.
Status drop_all(const FileJob& job, const std::filesystem::path& state, const std::vector<ChunkSpec>& plan,
                std::string error) {
  if (auto rm = remove_parallel_artifacts(job.partial_path, state, plan); !rm) return rm;
  return err(std::move(error));
}

// The worker results the coordinating loop waits for.
struct Results {
  std::mutex m;
  std::condition_variable cv;
  // Counts workers that ended either way, success or failure. Guarded by m, like first_error.
  std::size_t finished = 0;
  std::optional<std::string> first_error;
};

// Brings each chunk file of the plan to its full length, with one thread for each unfinished
// chunk. If there is none, no thread starts and only the final length check runs.
Status download_phase(const DownloadEnv& env, const FileJob& job, const std::filesystem::path& state_path,
                      const std::vector<ChunkSpec>& plan) {
  // Bytes already on disk seed the shared counter, so a resumed download does not report from
  // zero: one whole chunk of 3 bytes and 2 bytes of the next give 5.
  std::uint64_t held = 0;
  for (const auto& c : plan) {
    auto n = existing_chunk_length(chunk_path(job.partial_path, c.index), c.length());
    if (!n) return err(n.error());
    held += *n;
  }
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(held);
  auto client = download_http_client();
  if (!client) return err(client.error());

  // Must be filled before the first worker starts: each worker keeps a reference to its element,
  // and a later push_back could move the elements.
  std::vector<ChunkJob> jobs;
  for (const auto& c : plan) {
    const auto path = chunk_path(job.partial_path, c.index);
    auto n = existing_chunk_length(path, c.length());
    if (!n) return err(n.error());
    if (*n == c.length()) continue;
    std::optional<std::string> etag;
    if (job.strong_etag && !job.strong_etag->empty()) etag = job.strong_etag;
    jobs.push_back(ChunkJob{*client, job.url, c, path, etag, job.expected_size, counter, env.timings});
  }

  emit_progress(env, job, held, job.expected_size, "downloading");
  Results results;
  {
    // Declared after `results`, so every worker is stopped and joined
    // before the results it writes go away.
    std::vector<std::jthread> workers;
    for (const auto& cj : jobs) {
      workers.emplace_back([&results, &cj](std::stop_token stop) {
        Status r = run_chunk_worker(cj, stop);
        std::lock_guard lock(results.m);
        ++results.finished;
        // Only the first error is kept, and none that arrives after the stop request, so a worker
        // that was told to stop cannot hide the cause.
        if (!r && !results.first_error && !stop.stop_requested()) results.first_error = r.error();
        results.cv.notify_all();
      });
    }
    auto next_tick = std::chrono::steady_clock::now();
    std::unique_lock lock(results.m);
    while (results.finished < jobs.size() && !results.first_error) {
      if (std::chrono::steady_clock::now() >= next_tick) {
        // The progress callback runs without the lock, so a slow one does not hold up workers that
        // want to report. A notification may go unheard meanwhile, hence the continue, which tests
        // the loop condition again before waiting.
        lock.unlock();
        emit_progress(env, job, counter->load(), job.expected_size, "downloading");
        lock.lock();
        next_tick += env.timings.tick;
        continue;
      }
      results.cv.wait_until(lock, next_tick);
    }
    lock.unlock();
    // All workers are asked to stop before the first is joined, so they wind down together; the
    // jthread destructors alone would stop and join them one after another.
    for (auto& w : workers) w.request_stop();
  }

  if (results.first_error) {
    const std::string& e = *results.first_error;
    // Only these two codes discard the files; after other errors the chunk files and the record
    // stay for the next call.
    if (has_code(e, "download_range_invalid") || has_code(e, "download_source_changed")) {
      return drop_all(job, state_path, plan, e);
    }
    return err(e);
  }
  // Measured again on disk, which also covers the chunks that needed no worker.
  for (const auto& c : plan) {
    auto n = existing_chunk_length(chunk_path(job.partial_path, c.index), c.length());
    if (!n) return err(n.error());
    if (*n != c.length()) {
      return err(download_error("download_parallel_verify_failed",
                                fmt::format("Chunk {} is incomplete after workers finished: {}/{} bytes", c.index, *n,
                                            c.length())));
    }
  }
  return ok_status();
}

// Copies one chunk file to the end of the assembly file and syncs it, so the caller may then
// record it. On failure part of the chunk may stay at the end; the record does not count it, so
// the next call cuts it off.
Status append_chunk(OutFile& out, const std::filesystem::path& path, const ChunkSpec& c) {
  auto n = existing_chunk_length(path, c.length());
  if (!n) return err(n.error());
  if (*n != c.length()) {
    return err(download_error("download_parallel_verify_failed", fmt::format("Chunk {} disappeared before assembly", c.index)));
  }
  // Its length was just measured, but it may have been swapped since.
  auto opened = paths::open_regular_file(path, paths::Links::Follow);
  if (!opened) return err(open_download_error("Failed to open completed chunk", opened.error()));
  const int fd = *opened;
  std::uint64_t copied = 0;
  char buf[8192];
  Status result = ok_status();
  // One byte past the chunk is enough to tell that it grew.
  while (copied <= c.length()) {
    // For a 100-byte chunk the first read asks for 101 bytes. An unchanged file gives 100 and then
    // end of file; a grown one gives 101, which ends the loop and fails the comparison below.
    const ssize_t got = ::read(fd, buf, std::min<std::uint64_t>(sizeof buf, c.length() + 1 - copied));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = err(io_download_error("Failed to assemble chunk", last_error()));
      break;
    }
    if (got == 0) break;
    if (auto w = out.write_all(std::string_view(buf, static_cast<std::size_t>(got)), "Failed to assemble chunk"); !w) {
      result = w;
      break;
    }
    copied += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  if (!result) return result;
  if (copied != c.length()) {
    return err(download_error("download_parallel_verify_failed",
                              fmt::format("Chunk {} changed during assembly: copied {}/{} bytes", c.index, copied, c.length())));
  }
  return out.sync("Failed to persist assembled chunk");
}

Status assembly(const DownloadEnv& env, const FileJob& job, const std::filesystem::path& state_path,
                ParallelDownloadState& state, const std::vector<ChunkSpec>& plan) {
  const std::uint64_t A = std::min<std::uint64_t>(plan.size(), state.assembled_chunks);
  std::uint64_t want = 0;
  // The length the recorded chunks must have produced: with chunks of 3, 3, 3 and 1 bytes and two
  // of them recorded, 6.
  for (std::uint64_t i = 0; i < A; ++i) want += plan[i].length();
  {
    // An assembly file that cannot be opened or measured right now keeps
    // every finished chunk: only a file proven short is given up.
    auto f = OutFile::open(job.partial_path, OutFile::Mode::Keep, "Failed to open assembly file");
    if (!f) return err(f.error());
    const off_t end = ::lseek(f->fd(), 0, SEEK_END);
    if (end < 0) return err(io_download_error("Failed to inspect assembly file", last_error()));
    const auto have = static_cast<std::uint64_t>(end);
    // The missing bytes cannot be copied again, as the files of recorded chunks are deleted, so
    // the next call has to start afresh.
    if (have < want) {
      return drop_all(job, state_path, plan,
                      download_error("download_parallel_verify_failed",
                                     fmt::format("Assembly file is shorter than its persisted state: {}/{} bytes", have, want)));
    }
    // Surplus bytes belong to a chunk that was appended, wholly or partly, before it was recorded.
    // With want 6 and 8 bytes on disk, the last 2 go and that chunk is appended again from its
    // file.
    if (have > want && ::ftruncate(f->fd(), static_cast<off_t>(want)) != 0) {
      return err(io_download_error("Failed to repair assembly file length", last_error()));
    }
  }
  // A call that ended between recording a chunk and deleting its file leaves that file behind; it
  // is removed here.
  for (std::uint64_t i = 0; i < A; ++i) {
    if (auto rm = remove_download_file(chunk_path(job.partial_path, plan[i].index)); !rm) return rm;
  }
  auto opened = OutFile::open(job.partial_path, OutFile::Mode::Append, "Failed to open assembly file for append");
  if (!opened) return err(opened.error());
  std::optional<OutFile> out(std::move(opened).value());
  for (std::uint64_t i = A; i < plan.size(); ++i) {
    const auto& c = plan[i];
    const auto path = chunk_path(job.partial_path, c.index);
    if (auto a = append_chunk(*out, path, c); !a) return a;
    // Recorded after the sync and before the deletion. A record ahead of the data would count
    // bytes that may not be on disk, and a deletion ahead of the record would leave the next call
    // without the chunk.
    state.assembled_chunks = c.index + 1;
    if (auto p = persist_download_state(state_path, state); !p) return p;
    if (auto rm = remove_download_file(path); !rm) return rm;
  }
  out.reset();  // closed before it is measured and renamed
  auto len = file_length(job.partial_path, "Failed to inspect assembled file");
  if (!len) return err(len.error());
  const std::uint64_t size = len->value_or(0);
  if (size != job.expected_size) {
    return drop_all(job, state_path, plan,
                    download_error("download_parallel_verify_failed",
                                   fmt::format("Assembled file has size {}/{}", size, job.expected_size)));
  }
  // Checked before the rename, so a file that fails the check does not reach its final name.
  // Without a hash the size is the only check.
  if (job.sha256) {
    if (auto v = verify_sha256_or_remove(job.partial_path, *job.sha256); !v) {
      clean_parallel_artifacts(job.partial_path, state_path, plan);
      emit_progress(env, job, size, job.expected_size, "failed", v.error());
      return v;
    }
  }
  std::error_code ec;
  std::filesystem::rename(job.partial_path, job.final_path, ec);
  if (ec) return err(io_download_error("Failed to finalize downloaded file", ec));
  // The model is already in place, so a failed cleanup must not turn success into an error.
  clean_parallel_artifacts(job.partial_path, state_path, plan);
  emit_progress(env, job, job.expected_size, job.expected_size, "completed");
  log::info(kTarget, "Parallel download resumed, verified and completed: {} ({} bytes)", job.file_name, job.expected_size);
  return ok_status();
}

}  // namespace

// Splits a size into adjoining ranges: 4 chunks below 167772160 bytes (5 times 2^25), from there
// one for each full 2^25 bytes, up to 16. The resume record is compared with this result, so a
// changed formula makes records of differently split files unusable.
std::vector<ChunkSpec> plan_chunks(std::uint64_t size) {
  std::vector<ChunkSpec> out;
  if (size == 0) return out;
  const std::uint64_t n = size <= 167772159ULL ? 4 : std::min<std::uint64_t>(16, size >> 25);
  // Rounded up so that n chunks cover the size. Size 10 gives c = 3 and the ranges 0-2, 3-5, 6-8
  // and 9-9; size 5 gives c = 2 and only three chunks, as the offset reaches the end first.
  const std::uint64_t c = (size + n - 1) / n;
  for (std::uint64_t offset = 0, index = 0; offset < size && out.size() < n; offset += c, ++index) {
    out.push_back(ChunkSpec{index, offset, std::min(offset + c - 1, size - 1)});
  }
  return out;
}

std::filesystem::path suffixed_path(const std::filesystem::path& path, const std::string& suffix) {
  std::filesystem::path out = path;
  out.replace_filename(path.filename().string() + suffix);
  return out;
}

std::filesystem::path chunk_path(const std::filesystem::path& assembly, std::uint64_t index) {
  return suffixed_path(assembly, fmt::format(".chunk-{}", index));
}

// Stops at the first failure and returns it, leaving the files that come later in the order
// untouched.
Status remove_parallel_artifacts(const std::filesystem::path& assembly, const std::filesystem::path& state,
                                 const std::vector<ChunkSpec>& chunks) {
  if (auto r = remove_download_file(assembly); !r) return r;
  if (auto r = remove_download_file(state); !r) return r;
  for (const auto& c : chunks) {
    if (auto r = remove_download_file(chunk_path(assembly, c.index)); !r) return r;
  }
  return ok_status();
}

void clean_parallel_artifacts(const std::filesystem::path& assembly, const std::filesystem::path& state,
                              const std::vector<ChunkSpec>& chunks) {
  if (auto r = remove_parallel_artifacts(assembly, state, chunks); !r) {
    log::warn(kTarget, "Failed to clean parallel download artifacts: {}", r.error());
  }
}

// A file that cannot be measured adds nothing, and a chunk file counts for at most its planned
// length.
std::uint64_t parallel_bytes_kept(const FileJob& job) {
  std::uint64_t kept = 0;
  if (auto assembled = file_length(job.partial_path, ""); assembled && *assembled) kept += **assembled;
  for (const auto& c : plan_chunks(job.expected_size)) {
    if (auto n = file_length(chunk_path(job.partial_path, c.index), ""); n && *n) kept += std::min(**n, c.length());
  }
  return kept;
}

// Needs a known expected_size: with 0 the plan is empty and nothing is fetched.
Status parallel_download(const DownloadEnv& env, const FileJob& job) {
  const auto plan = plan_chunks(job.expected_size);
  const auto state_path = suffixed_path(job.partial_path, ".json");
  std::optional<ParallelDownloadState> state;
  auto loaded = load_download_state(state_path);
  // A record that exists but cannot be read proves nothing about the chunks, so they are kept and
  // the error is returned.
  if (auto* e = std::get_if<StateReadError>(&loaded)) return err(e->error);
  if (auto* s = std::get_if<ParallelDownloadState>(&loaded)) {
    if (state_is_resumable(*s, job.expected_size, job.sha256, job.url, job.strong_etag, plan)) {
      state = *s;
    } else {
      // The old record may list chunk indexes the present plan lacks, say 16 chunks then and 4
      // now, so both sets are removed.
      if (auto rm = remove_parallel_artifacts(job.partial_path, state_path, s->chunks); !rm) return rm;
      for (const auto& c : plan) {
        if (auto rm = remove_download_file(chunk_path(job.partial_path, c.index)); !rm) return rm;
      }
    }
  } else if (auto rm = remove_parallel_artifacts(job.partial_path, state_path, plan); !rm) {
    return rm;
  }
  if (!state) {
    state = ParallelDownloadState{1, job.expected_size, job.sha256, job.url, job.strong_etag, plan,
                                  DownloadPhase::Downloading, 0};
    if (auto p = persist_download_state(state_path, *state); !p) return p;
  }
  // Once the assembly has begun, chunk files may already be deleted, and the download phase would
  // fetch them again.
  if (state->phase != DownloadPhase::Assembling) {
    if (auto d = download_phase(env, job, state_path, plan); !d) return d;
    state->phase = DownloadPhase::Assembling;
    state->assembled_chunks = 0;
    // Recorded before the old assembly file is removed. If the call ends in between, the next one
    // finds zero chunks recorded and cuts that file to length 0.
    if (auto p = persist_download_state(state_path, *state); !p) return p;
    if (auto rm = remove_download_file(job.partial_path); !rm) return rm;
  }
  return assembly(env, job, state_path, *state, plan);
}

}  // namespace vokra::downloads
