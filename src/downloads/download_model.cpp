/*
 * Downloads a catalogue model file by file and records the result. download_model finds the entry,
 * takes the busy guard, chooses a source and checks its names and digests before the first
 * request. download_file then handles the files in turn, and the first failure ends the call with
 * the earlier files left in place. A valid copy on disk is kept; otherwise the probe's findings
 * and any leftovers of an earlier attempt select the parallel path or the single stream, which is
 * also the fallback when the ranged protocol fails. meta.json is written after the last file has
 * succeeded.
 */
#include "downloads/download_model.h"

#include <chrono>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "downloads/errors.h"
#include "downloads/parallel.h"
#include "downloads/single_stream.h"
#include "local/download_busy.h"
#include "local/models_dir.h"

namespace vokra::downloads {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vokra::models::downloader";
constexpr std::uint64_t kParallelMinimum = 16777216;  // 16 MiB

// RFC 3339 in UTC with "+00:00" and the fraction in 3, 6 or 9 digits as needed.
std::string downloaded_at() {
  const auto now = std::chrono::system_clock::now();
  // Seconds and fraction are both cut from this one reading of the clock, so they cannot belong to
  // different moments.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  const long frac = static_cast<long>(ns % 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Takes the shortest group of digits that loses nothing: 120000000 ns gives ".120", 120500000
    // gives ".120500" and 1 gives ".000000001".
    if (frac % 1000000 == 0) {
      out += fmt::format(".{:03}", frac / 1000000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  return out + "+00:00";
}

Status write_meta(const fs::path& folder, const local::ModelCatalogEntry& e, const std::string& source) {
  Json j = Json::object();
  j["downloaded_at"] = downloaded_at();
  j["id"] = e.id;
  j["model_type"] = e.model_type;
  j["name"] = e.name;
  j["source"] = source;
  // Renamed into place: whatever stands at the name (a FIFO, a link) is
  // replaced, never waited on or written through, and a crash leaves the
  // earlier record whole.
  if (auto w = paths::replace_file(folder / "meta.json", j.dump(2), 0644); !w)
    return err(download_error("download_failed", "Failed to write meta.json: " + w.error()));
  return ok_status();
}

// Before any byte is fetched: a folder at meta.json's name would fail the
// download at its very end, at every attempt. An empty one goes; one with
// something in it may be someone's, so it stays, and the answer ("Directory
// not empty") says what stands in the way before anything is downloaded.
Status clear_meta_place(const fs::path& folder) {
  const fs::path meta = folder / "meta.json";
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder is not taken for a folder and is left
  // for the rename in write_meta to replace.
  if (::lstat(meta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ok_status();
  if (::rmdir(meta.c_str()) == 0) return ok_status();
  return err(io_download_error("Failed to write meta.json", {errno, std::generic_category()}));
}

// Called only once the file itself has been accepted, so a partial that cannot be deleted is
// logged and does not turn a success into a failure.
void remove_stale_partial(const fs::path& partial) {
  if (auto r = remove_download_file(partial); !r) {
    log::warn(kTarget, "Failed to remove stale single-stream partial: {}", r.error());
  }
}

// The chunk plan is rebuilt from the size alone, so the size must be the one the chunks were
// planned with. Callers never pass 0.
void clean_for_size(const fs::path& assembly, std::uint64_t size) {
  clean_parallel_artifacts(assembly, suffixed_path(assembly, ".json"), plan_chunks(size));
}

Status make_dir(const fs::path& dir, std::string_view context) {
  std::error_code ec;
  // An already existing directory sets no error, so calling this again for the same folder does no
  // harm.
  fs::create_directories(dir, ec);
  if (ec) return err(io_download_error(context, ec));
  return ok_status();
}

// Brings one file to its final path: it accepts a valid copy on disk, or else probes the server
// and downloads by one of two paths, each with its own partial name. `index` counts from 1, as the
// progress events show it.
Status download_file(const DownloadEnv& env, const fs::path& folder, const std::string& model_id,
                     const local::ModelFile& file, std::uint32_t index, std::uint32_t count) {
  FileJob job;
  job.model_id = model_id;
  job.file_name = file.name;
  job.url = file.url;
  job.final_path = folder / file.name;
  job.sha256 = file.sha256;
  job.file_index = index;
  job.file_count = count;
  const fs::path single_partial = suffixed_path(job.final_path, ".part");
  const fs::path assembly = suffixed_path(job.final_path, ".par.part");

  if (auto r = make_dir(folder, "Failed to create model directory"); !r) return r;
  // A catalogue name may contain folders, as in "a/b.bin", so the file's parent can lie deeper
  // than the model folder.
  if (auto r = make_dir(job.final_path.parent_path(), "Failed to create model subdirectory"); !r) return r;

  auto existing = file_length(job.final_path, "Failed to read existing model metadata");
  if (!existing) return err(existing.error());
  if (*existing) {
    const std::uint64_t len = **existing;
    // The cheap checks come first, so a copy of the wrong length is never hashed. An empty file is
    // not accepted even when the catalogue gives no size, and a size of 0 in the catalogue means
    // unknown.
    bool valid = len != 0 && (file.size_bytes == 0 || file.size_bytes == len) && file.sha256.has_value();
    if (valid) {
      auto v = verify_sha256(job.final_path, *file.sha256);
      // A failed read says nothing about the content, so it ends the download here and the copy is
      // not deleted; only a checksum mismatch marks it invalid at this step.
      if (!v && !has_code(v.error(), "download_checksum")) return v;
      valid = v.ok();
    }
    if (valid) {
      remove_stale_partial(single_partial);
      if (file.size_bytes != 0) clean_for_size(assembly, file.size_bytes);
      emit_progress(env, job, len, len, "completed");
      return ok_status();
    }
    log::warn(kTarget, "Existing model file {} failed size or SHA-256 validation; redownloading", file.name);
    if (auto rm = remove_download_file(job.final_path); !rm) return rm;
  }

  // Client and probe come after the check on disk, so a file that is already complete needs no
  // network.
  auto client = download_http_client();
  if (!client) return err(client.error());
  const RangeProbe probe = probe_range(file.url, **client, env.timings);
  // Sizes can disagree only when both are known; a 0 on either side passes. Ending here spares a
  // long download that could not match the catalogue.
  if (file.size_bytes != 0 && probe.total_size != 0 && probe.total_size != file.size_bytes) {
    std::string e = download_error("download_source_mismatch", fmt::format("Catalog size is {}, but the server reports {} bytes",
                                                                           file.size_bytes, probe.total_size));
    emit_progress(env, job, 0, file.size_bytes, "failed", e);
    return err(std::move(e));
  }
  // The catalogue's size goes before the server's. If neither is known this stays 0, which also
  // rules out the parallel path below.
  job.expected_size = file.size_bytes != 0 ? file.size_bytes : probe.total_size;
  job.strong_etag = probe.strong_etag;

  // These two lengths only sway the choice of path, so a failure to read one counts as an empty
  // partial or an absent state, and its error text is never used.
  auto partial_len = file_length(single_partial, "");
  const bool partial_empty = !partial_len || !*partial_len || **partial_len == 0;
  auto state_len = file_length(suffixed_path(assembly, ".json"), "");
  const bool state_present = state_len && state_len->has_value();
  // Chunks need a strong ETag or a digest to show that they belong to one file. Bytes in the
  // single-stream partial keep the file on that path unless a parallel state file exists: a 20 MiB
  // file with 5 MiB in its partial and no state goes to the single stream.
  const bool parallel = probe.accepts_ranges && job.expected_size >= kParallelMinimum &&
                        (state_present || partial_empty) && (job.strong_etag || job.sha256);

  if (parallel) {
    job.partial_path = assembly;
    auto r = parallel_download(env, job);
    if (r) {
      remove_stale_partial(single_partial);
      return r;
    }
    const std::string& e = r.error();
    // These four codes mean that the ranged answers or the assembled bytes cannot be used, so a
    // single stream may still succeed. Any other error, such as a full disk, is returned without
    // the cleaning below, and the "failed" event reports the bytes kept.
    if (!(has_code(e, "download_range_invalid") || has_code(e, "download_source_changed") ||
          has_code(e, "download_parallel_verify_failed") || has_code(e, "download_checksum"))) {
      emit_progress(env, job, parallel_bytes_kept(job), job.expected_size, "failed", e);
      return r;
    }
    log::warn(kTarget, "Parallel protocol failed for {}; falling back to a full single stream: {}", file.name, e);
    clean_for_size(assembly, job.expected_size);
    job.partial_path = single_partial;
    return single_stream_download(env, job);
  }
  job.partial_path = single_partial;
  auto r = single_stream_download(env, job);
  // Chunk files of an earlier attempt are of no use once the single stream has succeeded; after a
  // failure they are left alone.
  if (r && job.expected_size != 0) clean_for_size(assembly, job.expected_size);
  return r;
}

}  // namespace

// Never fails as such: without a head it returns the defaults, which send the file to the single
// stream, whose own request then meets the fault.
RangeProbe probe_range(const std::string& url, const http::Client& client, const DownloadTimings& timings) {
  http::Request req = download_request(url, timings);
  req.headers.emplace_back("Range", "bytes=0-0");
  // The body is never read: the head is all the probe wants.
  const Exchange ex = exchange(client, std::move(req), [](const http::Response&) { return false; },
                               [](std::string_view) { return false; });
  RangeProbe p;
  if (!ex.head) {
    log::warn(kTarget, "Range probe failed for {}: {}", http::loggable_url(url), ex.failure ? ex.failure->message : "");
    return p;
  }
  const http::Response& h = *ex.head;
  if (auto etag = visible_header(h, "ETag")) {
    const std::string_view t = trim_blanks(*etag);
    // "W/" marks a weak tag, which promises equivalent content but not identical bytes, so it
    // cannot tie separate ranges to one file.
    if (!t.empty() && !t.starts_with("W/")) p.strong_etag = std::string(t);
  }
  // An error answer tells nothing of the file's size: its length is that of
  // an error page, and taking it as the size would report a mismatch where
  // the real fault is the status, which the full request then reports.
  if (h.status >= 400) return p;
  if (h.status == 206) {
    if (auto cr = visible_header(h, "Content-Range")) {
      // "bytes 0-0/20000000" shows that the server honours ranges and gives the whole file's size,
      // 20000000, although the part sent is one byte.
      if (auto r = parse_content_range(*cr); r && r->first == 0 && r->last == 0 && r->total != 0) {
        p.accepts_ranges = true;
        p.total_size = r->total;
        return p;
      }
    }
  }
  // A server that ignores the Range header answers with the whole file, so its declared length is
  // the file's size; without that header the size stays 0, unknown.
  p.total_size = declared_length(h).value_or(0);
  return p;
}

bool safe_model_file_name(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return false;
  const fs::path p(name);
  if (p.is_absolute() || p.has_root_path()) return false;
  // Compares whole path components: "a..b" and "a/b" pass, while "a/../b" is refused even though
  // it would end up inside the folder.
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

Status download_model(const DownloadEnv& env, const std::string& model_id, const std::string& source,
                      const std::vector<local::ModelCatalogEntry>& catalog) {
  const local::ModelCatalogEntry* entry = nullptr;
  for (const auto& e : catalog) {
    if (e.id == model_id) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return err(download_error("download_failed", "Unknown model: " + model_id));
  // The id equals a catalogue entry's by now, so arbitrary text from the caller never becomes part
  // of a path.
  const fs::path folder = local::models_dir() / model_id;
  auto guard = local::acquire_download_busy(folder);
  if (!guard) return err(guard.error());
  if (entry->sources.empty()) {
    return err(download_error("download_network", fmt::format("Model {} has no available download source", model_id)));
  }
  // A source name that matches nothing is no error: the first one listed is used.
  const local::ModelSource* chosen = &entry->sources.front();
  for (const auto& s : entry->sources) {
    if (s.source == source) {
      chosen = &s;
      break;
    }
  }
  // Nothing is fetched that could not be checked, or could land outside
  // the model folder.
  for (const auto& f : chosen->files) {
    if (!safe_model_file_name(f.name)) {
      return err(download_error("download_failed", fmt::format("Invalid model file name: {}", f.name)));
    }
    if (!f.sha256) {
      return err(download_error("download_failed",
                                fmt::format("No SHA-256 digest is known for {}, so it cannot be verified", f.name)));
    }
  }
  if (auto r = clear_meta_place(folder); !r) return r;
  const auto count = static_cast<std::uint32_t>(chosen->files.size());
  for (std::uint32_t i = 0; i < count; ++i) {
    // When the command is run again, files finished earlier are found on disk and skipped once
    // their digest matches.
    if (auto r = download_file(env, folder, model_id, chosen->files[i], i + 1, count); !r) return r;
  }
  // A source with an empty file list never enters the loop, so the folder may not exist yet when
  // meta.json is written.
  if (auto r = make_dir(folder, "Failed to create model directory"); !r) return r;
  return write_meta(folder, *entry, source);
}

Status download_model(const DownloadEnv& env, const std::string& model_id, const std::string& source) {
  return download_model(env, model_id, source, local::builtin_model_catalog());
}

}  // namespace vokra::downloads
