/*
 * Downloads one file over a single connection and continues a partial file where possible. The
 * partial file's length first decides whether it is complete, useless or worth resuming; then the
 * rest or the whole is requested. BodyWriter handles the answer: prepare must accept the head and
 * open the file before write gets the body, and finish closes, checks and renames it. A resume
 * answer that does not fit the partial file leads to a full download from zero, while an
 * interrupted transfer leaves the partial file for the next call.
 */
#include "downloads/single_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common/log.h"
#include "downloads/errors.h"

namespace vokra::downloads {
namespace {

constexpr std::string_view kTarget = "vokra::models::downloader";

// The context text becomes part of the error, so the caller's situation can be told from the
// message.
Status move_into_place(const FileJob& job, std::string_view context) {
  std::error_code ec;
  std::filesystem::rename(job.partial_path, job.final_path, ec);
  if (ec) return err(io_download_error(context, ec));
  return ok_status();
}

// Writes an answer's body into the partial file, with the size checks and
// the rate-limited "downloading" events.
class BodyWriter {
 public:
  // Keeps references only, so env and job must outlive the writer.
  BodyWriter(const DownloadEnv& env, const FileJob& job) : env_(env), job_(job) {}

  // Step 8: a false answer leaves the reason in error().
  bool prepare(const http::Response& head, bool resumed, std::uint64_t downloaded) {
    const auto declared = declared_length(head);
    // Only a full answer is compared with the catalog size; the declared length of a resumed one
    // covers just the remainder.
    if (!resumed && declared && *declared != 0 && job_.expected_size != 0 && *declared != job_.expected_size) {
      error_ = download_error("download_source_mismatch",
                              fmt::format("Catalog size is {}, but the full response contains {} bytes",
                                          job_.expected_size, *declared));
      return false;
    }
    downloaded_ = downloaded;
    // Without a declared length the end is unknown: the offset alone is not
    // a total, or the first resumed byte would "exceed" it.
    if (job_.expected_size != 0) {
      total_ = job_.expected_size;
    } else {
      // A resumed answer declares what is left: offset 300 and 700 declared bytes make 1000. A
      // total of 0 means unknown and turns off the size checks in write and finish.
      total_ = declared ? *declared + downloaded : 0;
    }
    // The old partial file is emptied only here, once a full answer has been accepted, so a
    // request that fails earlier does not cost the bytes already held.
    auto f = resumed ? OutFile::open(job_.partial_path, OutFile::Mode::Append, "Failed to open partial download for append")
                     : OutFile::open(job_.partial_path, OutFile::Mode::Truncate, "Failed to restart partial download");
    if (!f) {
      error_ = f.error();
      return false;
    }
    file_.emplace(std::move(f).value());
    last_event_ = std::chrono::steady_clock::now();
    return true;
  }

  bool write(std::string_view piece) {
    // Tested before writing, so no surplus reaches the file: with 990 of 1000 bytes held, a piece
    // of 11 is refused whole.
    if (total_ != 0 && downloaded_ + piece.size() > total_) {
      error_ = download_error("download_source_mismatch",
                              fmt::format("Server sent more than the expected {} bytes", total_));
      return false;
    }
    if (auto w = file_->write_all(piece, "Failed to write partial download"); !w) {
      error_ = w.error();
      return false;
    }
    downloaded_ += piece.size();
    const auto now = std::chrono::steady_clock::now();
    // The clock starts in prepare, so a body that ends within one interval sends no event from
    // here.
    if (now - last_event_ >= env_.timings.progress_interval) {
      emit_progress(env_, job_, downloaded_, total_, "downloading");
      last_event_ = now;
    }
    return true;
  }

  // Step 10, after a body that ended without a failure.
  Status finish() {
    // Closed before the file is hashed and renamed.
    file_.reset();
    // A short body keeps its partial file, and the next call resumes from its length.
    if (total_ != 0 && downloaded_ != total_) {
      std::string e = download_error("download_failed",
                                     fmt::format("Single-stream download incomplete for {}: received {}/{} bytes",
                                                 job_.file_name, downloaded_, total_));
      emit_progress(env_, job_, downloaded_, total_, "failed", e);
      return err(std::move(e));
    }
    if (job_.sha256) {
      if (auto v = verify_sha256_or_remove(job_.partial_path, *job_.sha256); !v) {
        emit_progress(env_, job_, downloaded_, total_, "failed", v.error());
        return v;
      }
    }
    if (auto m = move_into_place(job_, "Failed to finalize downloaded file"); !m) return m;
    emit_progress(env_, job_, downloaded_, total_, "completed");
    return ok_status();
  }

  // True from a successful prepare until finish; the resume path uses it to tell an accepted
  // answer from a refused one.
  bool opened() const { return file_.has_value(); }
  const std::string& error() const { return error_; }

 private:
  const DownloadEnv& env_;
  const FileJob& job_;
  std::optional<OutFile> file_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t total_ = 0;
  std::string error_;
  std::chrono::steady_clock::time_point last_event_{};
};

// The body of an accepted answer, or why it stopped.
Status finish_body(BodyWriter& w, const Exchange& ex) {
  // Asked first, because the writer's own reason says more than a general interruption message.
  if (ex.stopped) return err(w.error());
  if (ex.failure) {
    return err(download_error("download_network", "Download interrupted: " + ex.failure->message));
  }
  return w.finish();
}

Status full_download(const DownloadEnv& env, const FileJob& job, const http::Client& client) {
  BodyWriter w(env, job);
  const Exchange ex = exchange(
      client, download_request(job.url, env.timings),
      [&](const http::Response& head) { return head.status == 200 && w.prepare(head, false, 0); },
      [&](std::string_view piece) { return w.write(piece); });
  if (ex.head && ex.head->status != 200) {
    return err(download_error("download_network", fmt::format("Full download failed with HTTP {} {}", ex.head->status,
                                                              http::reason_phrase(ex.head->status))));
  }
  if (!ex.head && ex.failure) {
    return err(download_error("download_network", "Full download request failed: " + ex.failure->message));
  }
  return finish_body(w, ex);
}

}  // namespace

// Accepts a partial answer only if it starts at the offset and runs to the end of the file. For
// offset 300, "bytes 300-999/1000" with 700 declared bytes fits; a missing declared length is
// accepted too.
bool resume_range_matches(const std::optional<std::string>& content_range, std::optional<std::uint64_t> declared,
                          std::uint64_t offset, std::uint64_t expected_size) {
  if (!content_range || !visible_ascii(*content_range)) return false;
  const auto r = parse_content_range(*content_range);
  // The UINT64_MAX test comes first because last + 1 would wrap to 0, and last < first is refused
  // so that the subtraction below cannot wrap.
  if (!r || r->last == UINT64_MAX || r->last + 1 != r->total || r->last < r->first || r->first != offset) return false;
  if (expected_size != 0 && expected_size != r->total) return false;
  return !declared || *declared == r->last - r->first + 1;
}

std::optional<std::uint64_t> parse_unsatisfied_range(const std::optional<std::string>& content_range) {
  if (!content_range || !visible_ascii(*content_range)) return std::nullopt;
  std::string_view v = trim_blanks(*content_range);
  if (!v.starts_with("bytes */")) return std::nullopt;
  return parse_u64(v.substr(8));
}

Status single_stream_download(const DownloadEnv& env, const FileJob& job) {
  // The part name is ours: a FIFO, device or link there was never a partial
  // download of ours, and keeping it would fail this model at every attempt.
  // A folder there is taken away only while empty: what it holds may be
  // someone's, and then the answer names what stands in the way.
  if (struct stat st {}; ::lstat(job.partial_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    log::warn(kTarget, "Replacing a partial download that is not a regular file: {}", job.file_name);
    if (S_ISDIR(st.st_mode)) {
      if (::rmdir(job.partial_path.c_str()) != 0)
        return err(io_download_error("Failed to remove temporary/corrupted file", {errno, std::generic_category()}));
    } else if (auto rm = remove_download_file(job.partial_path); !rm) {
      return rm;
    }
  }
  auto len = file_length(job.partial_path, "Failed to read partial download metadata");
  if (!len) return err(len.error());
  const std::uint64_t existing = len->value_or(0);
  std::uint64_t offset = existing;

  // A file of the full size needs no request: it is verified, if a hash is known, and moved into
  // place.
  if (job.expected_size != 0 && existing == job.expected_size) {
    Status check = ok_status();
    if (job.sha256) check = verify_sha256(job.partial_path, *job.sha256);
    if (check) {
      if (auto m = move_into_place(job, "Failed to finalize completed partial download"); !m) return m;
      emit_progress(env, job, job.expected_size, job.expected_size, "completed");
      return ok_status();
    }
    // Only a checksum mismatch proves the content wrong. Other errors, such as a failed read, keep
    // the file and are returned.
    if (!has_code(check.error(), "download_checksum")) return check;
    if (auto rm = remove_download_file(job.partial_path); !rm) return rm;
    offset = 0;
  } else if (job.expected_size != 0 && existing > job.expected_size) {
    if (auto rm = remove_download_file(job.partial_path); !rm) return rm;
    offset = 0;
  }

  auto client = download_http_client();
  if (!client) return err(client.error());
  emit_progress(env, job, offset, job.expected_size, "downloading");
  if (offset == 0) return full_download(env, job, **client);

  http::Request req = download_request(job.url, env.timings);
  req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  // With If-Range a server whose file has changed answers 200 with the whole new file, so new
  // bytes are not appended to old ones.
  if (job.strong_etag) req.headers.emplace_back("If-Range", *job.strong_etag);
  BodyWriter w(env, job);
  const Exchange ex = exchange(
      **client, std::move(req),
      [&](const http::Response& head) {
        if (head.status == 206) {
          // A range that does not fit is refused before the file is opened and without an error
          // text. The code after the exchange recognises the case by exactly these two signs.
          if (!resume_range_matches(visible_header(head, "Content-Range"), declared_length(head), offset,
                                    job.expected_size)) {
            return false;
          }
          return w.prepare(head, true, offset);
        }
        return head.status == 200 && w.prepare(head, false, 0);
      },
      [&](std::string_view piece) { return w.write(piece); });
  if (!ex.head) return err(download_error("download_network", "Resume request failed: " + ex.failure->message));

  const long status = ex.head->status;
  if (status == 200 || (status == 206 && (w.opened() || !w.error().empty()))) return finish_body(w, ex);
  if (status == 206) {
    log::warn(kTarget, "Invalid resume Content-Range; restarting {} from zero", job.file_name);
    if (auto rm = remove_download_file(job.partial_path); !rm) return rm;
    return full_download(env, job, **client);
  }
  // Other statuses say nothing against the bytes on disk, so the partial file stays.
  if (status != 416) {
    return err(download_error("download_network", fmt::format("Resume request failed with HTTP {}", status)));
  }
  // Status 416 means that nothing lies beyond the offset; the server may name the real size in
  // Content-Range.
  const auto n = parse_unsatisfied_range(visible_header(*ex.head, "Content-Range"));
  if (n && job.expected_size != 0 && *n != job.expected_size) {
    return err(download_error("download_source_mismatch",
                              fmt::format("Catalog size is {}, but the server reports {} bytes", job.expected_size, *n)));
  }
  // The partial file is already as long as the server's file. This can happen only when
  // expected_size is 0, since a known size is above the offset here, which is why the event below
  // reports n.
  if (n && *n == offset) {
    Status check = ok_status();
    if (job.sha256) check = verify_sha256(job.partial_path, *job.sha256);
    if (check) {
      if (auto m = move_into_place(job, "Failed to finalize complete partial download"); !m) return m;
      emit_progress(env, job, *n, *n, "completed");
      return ok_status();
    }
    if (!has_code(check.error(), "download_checksum")) return check;
  }
  // Reached when the server named no size or one other than the offset, or when the checksum
  // failed: the partial file cannot be continued.
  if (auto rm = remove_download_file(job.partial_path); !rm) return rm;
  return full_download(env, job, **client);
}

}  // namespace vokra::downloads
