/*
 * Downloads one byte range of a file into its own chunk file, resuming where an earlier run
 * stopped. The worker measures what the file already holds, then makes up to three requests for
 * the missing rest. An answer's head is checked before a byte is written, and blocks are appended
 * while a count of held bytes moves along. That count carries over between attempts, so a broken
 * stream continues after its last written byte. Network trouble is tried again after a pause; a
 * changed source, a bad range or a file error ends the chunk at once.
 */
#include "downloads/chunk_worker.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"
#include "downloads/errors.h"

namespace vokra::downloads {
namespace {

constexpr std::string_view kTarget = "vokra::models::downloader";
constexpr int kAttempts = 3;

// The first failing check of a range answer, as an error text.
std::optional<std::string> check_answer(const ChunkJob& job, const http::Response& head, std::uint64_t s) {
  const auto& c = job.chunk;
  const long st = head.status;
  const std::string status_msg = fmt::format("Expected HTTP 206 for Range request, got HTTP {}", st);
  if (st == 412) return download_error("download_source_changed", status_msg);
  // The download_network code is the one the worker tries again; the other codes here end the
  // chunk.
  if (st == 429 || st >= 500) return download_error("download_network", status_msg);
  // A plain 200 would carry the file from byte 0, and appending that would spoil the chunk.
  if (st != 206) return download_error("download_range_invalid", status_msg);
  const auto cr = visible_header(head, "Content-Range");
  if (!cr) return download_error("download_range_invalid", "Missing Content-Range header in 206 response");
  const auto r = parse_content_range(*cr);
  if (!r) return download_error("download_range_invalid", "Invalid Content-Range: " + *cr);
  // Both ends are inclusive: with a chunk of bytes 100-199 and 50 held, s is 150, the answer must
  // read 150-199 and a declared length must be 50.
  if (r->first != s || r->last != c.end) {
    return download_error("download_range_invalid", fmt::format("Content-Range mismatch: expected bytes {}-{}, got bytes {}-{}",
                                                                s, c.end, r->first, r->last));
  }
  if (r->total != job.expected_size) {
    return download_error("download_source_changed", fmt::format("Remote size changed during download: expected {}, got {}",
                                                                 job.expected_size, r->total));
  }
  if (const auto len = declared_length(head); len && *len != c.end - s + 1) {
    return download_error("download_range_invalid",
                          fmt::format("Content-Length mismatch: expected {}, got {}", c.end - s + 1, *len));
  }
  // An answer without an ETag passes; only a different one counts as a change.
  if (job.strong_etag) {
    if (const auto etag = visible_header(head, "ETag")) {
      const std::string got(trim_blanks(*etag));
      if (got != *job.strong_etag) {
        return download_error("download_source_changed",
                              fmt::format("Remote ETag changed from {} to {}", *job.strong_etag, got));
      }
    }
  }
  return std::nullopt;
}

// False when the pause was cut short by a stop.
bool pause(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

// A missing file counts as 0 bytes. One longer than the chunk cannot be a part of it, so it is
// deleted and the chunk starts over. A length equal to the chunk counts as complete without a look
// at the contents.
Result<std::uint64_t> existing_chunk_length(const std::filesystem::path& path, std::uint64_t chunk_length) {
  auto len = file_length(path, "Failed to inspect chunk file");
  if (!len) return err(len.error());
  if (!*len) return std::uint64_t{0};
  if (**len <= chunk_length) return **len;
  if (auto rm = remove_download_file(path); !rm) return err(rm.error());
  return std::uint64_t{0};
}

Status run_chunk_worker(const ChunkJob& job, std::stop_token stop) {
  const ChunkSpec& c = job.chunk;
  const std::uint64_t L = c.length();
  auto held = existing_chunk_length(job.file, L);
  if (!held) return err(held.error());
  std::uint64_t have = *held;
  if (have == L) return ok_status();

  const std::string stopped_text = download_error("download_failed", "Chunk download stopped");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Also catches a stop that came during the pause before this attempt.
    if (stop.stop_requested()) return err(stopped_text);
    // Without this the range would be reversed: a full chunk of bytes 100-199 would ask for
    // "bytes=200-199".
    if (have == L) return ok_status();  // a break after the last byte
    const std::uint64_t s = c.start + have;
    http::Request req = download_request(job.url, job.timings);
    req.headers.emplace_back("Range", fmt::format("bytes={}-{}", s, c.end));
    if (job.strong_etag) req.headers.emplace_back("If-Match", *job.strong_etag);
    req.cancelled = [&stop] { return stop.stop_requested(); };

    std::optional<std::string> check_error;  // may be retried
    std::optional<std::string> fatal;        // never retried
    std::optional<OutFile> file;
    const Exchange ex = exchange(
        *job.client, std::move(req),
        [&](const http::Response& head) {
          check_error = check_answer(job, head, s);
          if (check_error) return false;
          // Opened only after the answer passed, so the body of an error page never reaches the
          // chunk file.
          auto f = OutFile::open(job.file, OutFile::Mode::Append, "Failed to open resumable chunk file");
          if (!f) {
            fatal = f.error();
            return false;
          }
          file.emplace(std::move(f).value());
          return true;
        },
        [&](std::string_view block) {
          if (stop.stop_requested()) return false;
          if (have + block.size() > L) {
            fatal = download_error("download_range_invalid", fmt::format("Chunk {} exceeded its requested range", c.index));
            return false;
          }
          if (auto w = file->write_all(block, "Failed to write chunk data"); !w) {
            fatal = w.error();
            return false;
          }
          have += block.size();
          // Counts newly written bytes only; those found on disk at the start are not added here.
          job.counter->fetch_add(block.size());
          return true;
        });
    file.reset();
    // Comes first because a stop also makes the block callback refuse data, which could otherwise
    // pass for a network failure.
    if (stop.stop_requested()) return err(stopped_text);
    if (fatal) return err(*fatal);
    const bool last = attempt == kAttempts;
    if (check_error) {
      if (!has_code(*check_error, "download_network") || last) return err(*check_error);
    } else if (!ex.head) {
      if (last) {
        return err(download_error("download_network", fmt::format("Chunk {} failed after {} attempts: {}", c.index,
                                                                  kAttempts, ex.failure ? ex.failure->message : "")));
      }
    } else {
      if (ex.failure) {
        log::warn(kTarget, "Chunk {} stream interrupted on attempt {}: {}", c.index, attempt, ex.failure->message);
      } else if (have == L) {
        return ok_status();
      }
      if (last) {
        return err(download_error(
            "download_network",
            ex.failure ? fmt::format("Chunk {} incomplete: received {}/{} bytes: {}", c.index, have, L, ex.failure->message)
                       : fmt::format("Chunk {} incomplete: received {}/{} bytes", c.index, have, L)));
      }
    }
    // Waits retry_pause after the first attempt and twice that after the second.
    if (!pause(job.timings.retry_pause * attempt, stop)) return err(stopped_text);
  }
  return err(stopped_text);  // not reached: the last attempt always answers
}

}  // namespace vokra::downloads
