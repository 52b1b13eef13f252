/*
 * Runs one backup from the stored settings to the pruned remote folder. webdav_backup_now names
 * the archive after the current time, hands the work to upload_webdav_backup, then deletes the
 * local copy and records the outcome, whether or not the run worked. Inside the run a failing step
 * ends it, except for pruning, whose errors are only logged. Progress is reported on one scale:
 * packing stays within 0 to 50 percent, sending within 50 to 90, the listing check is 95 and
 * completion 100. remove_unfinished_transfers is separate from a run and finds leftovers by the
 * same name prefix.
 */
#include "webdav/webdav_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "backup/backup_files.h"
#include "backup/full_archive.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/private_temp.h"
#include "common/time_format.h"
#include "providers/provider_log.h"
#include "storage/recordings.h"
#include "storage/settings.h"
#include "webdav/webdav_listing.h"

namespace vokra::webdav {

namespace fs = std::filesystem;

namespace {

// The most one pull reads, 256 KiB, even when the caller's buffer is larger.
constexpr std::size_t kPiece = 262144;

struct RunResult {
  std::uint64_t bytes = 0;
  std::uint64_t pruned = 0;
  std::int64_t finished_at = 0;
};

// The archive, read piece by piece while the PUT sends it; every 200 ms
// (and always for the first piece) one "uploading" report.
class UploadBody {
 public:
  // Takes ownership of the descriptor. The emitter is kept by reference and must outlive the body.
  // Starting the clock one second back puts the first piece past the default 200 ms interval.
  UploadBody(int fd, std::string file_name, std::uint64_t total, const ProgressEmitter& emit,
             std::chrono::milliseconds interval)
      : fd_(fd), name_(std::move(file_name)), total_(total), emit_(emit), interval_(interval),
        last_(std::chrono::steady_clock::now() - std::chrono::seconds(1)) {}
  ~UploadBody() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Zero means the end of the body. The descriptor is closed as soon as the file ends or a read
  // fails, and -1 marks that, so a later pull answers zero and the destructor does not close it
  // again.
  Result<std::size_t> pull(char* buffer, std::size_t capacity) {
    if (fd_ < 0) return std::size_t{0};
    ssize_t n;
    // A signal can interrupt the read before any byte arrives; that is retried, not reported as a
    // failure.
    do {
      n = ::read(fd_, buffer, std::min(capacity, kPiece));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      return err(os_error_text(e));
    }
    if (n == 0) {
      ::close(fd_);
      fd_ = -1;
      return std::size_t{0};
    }
    sent_ += static_cast<std::uint64_t>(n);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ >= interval_) {
      // 30 of 120 MB gives 50 + 40 * 0.25 = 60. The cap holds the value at 90 should the file
      // yield more bytes than were measured, and a total of zero skips the division.
      double percent = total_ == 0 ? 90 : 50 + 40 * static_cast<double>(sent_) / static_cast<double>(total_);
      if (percent >= 90) percent = 90;
      emit_(webdav_progress("running", "uploading", name_, std::nullopt, sent_, total_, percent, std::nullopt));
      last_ = std::chrono::steady_clock::now();
    }
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
  std::string name_;
  std::uint64_t total_;
  std::uint64_t sent_ = 0;
  const ProgressEmitter& emit_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_;
};

// Uploads under a temporary name and renames on the server afterwards, so a transfer that breaks
// off does not leave a truncated file under the final name.
Status put_archive(const WebDavEnv& env, const WebDavConfig& config, const fs::path& archive,
                   const std::string& file_name, std::uint64_t size, const ProgressEmitter& emit) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return err(fmt::format("Failed to open the packaged backup: {}",
                           os_error_text(errno)));
  }
  // Copies of the callback must share one descriptor and one byte counter; a copy of the body
  // itself would close the descriptor a second time.
  auto body = std::make_shared<UploadBody>(fd, file_name, size, emit, env.timings.progress_interval);
  http::Request put = webdav_request(config, "PUT", file_url(config, file_name + ".part"));
  put.headers.emplace_back("Content-Type", "application/zip");
  put.timeout = transfer_timeout(env.timings, size);
  put.body_source = [body](char* buf, std::size_t cap) { return body->pull(buf, cap); };
  put.body_size = size;
  auto r = send(env, std::move(put));
  if (auto* f = std::get_if<http::Failure>(&r)) return err(transport_error("Upload", *f));
  if (auto e = check_webdav_status(std::get<http::Response>(r), "PUT")) return err(*e);

  http::Request move = webdav_request(config, "MOVE", file_url(config, file_name + ".part"));
  // MOVE names its target by full URL in this header; Overwrite "T" lets it replace a file already
  // there.
  move.headers.emplace_back("Destination", file_url(config, file_name));
  move.headers.emplace_back("Overwrite", "T");
  move.timeout = env.timings.folder;
  auto m = send(env, std::move(move));
  if (auto* f = std::get_if<http::Failure>(&m)) return err(transport_error("MOVE", *f));
  if (auto e = check_webdav_status(std::get<http::Response>(m), "MOVE")) return err(*e);
  return ok_status();
}

// Sorts the names in descending order and deletes those after the first `keep`. The run's own name
// is added in case the list lacks it, and duplicates are dropped so that it does not take two
// places. A failed deletion is logged and the loop goes on; the answer counts only successful
// ones.
std::uint64_t prune(const WebDavEnv& env, const WebDavConfig& config, const std::vector<WebDavBackupEntry>& listed,
                    const std::string& own, std::uint64_t keep) {
  std::vector<std::string> names;
  for (const auto& e : listed) names.push_back(e.name);
  names.push_back(own);
  std::sort(names.begin(), names.end(), std::greater<>());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::uint64_t pruned = 0;
  // With keep = 2 and names D, C, B, A, where B is this run's, index 2 is skipped and only A is
  // deleted, so three remain. With no more names than `keep`, nothing is deleted.
  for (std::size_t i = keep; i < names.size(); ++i) {
    const std::string& name = names[i];
    // A backup with a later name (a clock running ahead elsewhere) must not
    // cost this run its own, just-verified backup.
    if (name == own) continue;
    http::Request del = webdav_request(config, "DELETE", file_url(config, name));
    del.timeout = env.timings.folder;
    auto r = send(env, std::move(del));
    std::optional<std::string> error;
    if (auto* f = std::get_if<http::Failure>(&r)) {
      error = transport_error("DELETE", *f);
    } else {
      error = check_webdav_status(std::get<http::Response>(r), "DELETE");
    }
    if (error) {
      log::warn(kLogTarget, "[webdav] failed to prune {}: {}", name, providers::log_excerpt(*error, 200));
      continue;
    }
    ++pruned;
    log::info(kLogTarget, "[webdav] pruned old backup {}", name);
  }
  return pruned;
}

Result<RunResult> upload_webdav_backup(storage::Storage& storage, const WebDavEnv& env, const ProgressEmitter& emit,
                                       const std::string& file_name, const fs::path& archive, bool history,
                                       bool audio, const backup::RestoreLimits& limits) {
  auto config = load_webdav_config(storage);
  if (!config) return err(config.error());
  // The archive goes to the server that the password opens: it never carries it.
  backup::ArchiveOptions options{history, audio, {"webdav.password"}, limits};
  auto packed = backup::write_full_backup_archive(storage, options, archive, [&](const backup::BackupProgress& p) {
    // The packer's percentage is halved and clamped, so its 80 is reported as 40.
    emit(webdav_progress("running", p.phase, file_name, p.current_file, p.processed_bytes, p.total_bytes,
                         std::min(50.0, std::max(0.0, p.percent * 0.5)), std::nullopt));
  });
  if (!packed) return err(packed.error());
  std::error_code ec;
  // Measured once packing is done: this number sets the PUT's length and time-out and is compared
  // with the listing afterwards.
  const std::uint64_t size = fs::file_size(archive, ec);
  if (ec) return err(fmt::format("Failed to read the packaged backup: {}", os_error_text(ec)));
  if (auto s = ensure_webdav_folder(env, *config, config->url); !s) return err(s.error());
  if (auto s = put_archive(env, *config, archive, file_name, size, emit); !s) return err(s.error());

  emit(webdav_progress("running", "verifying", file_name, std::nullopt, size, size, 95, std::nullopt));
  // A successful MOVE is not taken as proof: the folder is listed again and must show the exact
  // name. A listed size other than zero must also equal the local one.
  auto listing = webdav_propfind(env, *config, config->url);
  if (!listing) return err(listing.error());
  const auto entries = parse_webdav_listing(*listing);
  auto own = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == file_name; });
  if (own == entries.end()) return err("WEBDAV_VERIFY_MISSING");
  if (own->size != 0 && own->size != size) {
    log::warn(kLogTarget, "[webdav] size mismatch name={} local={} remote={}", file_name, size, own->size);
    return err("WEBDAV_VERIFY_SIZE");
  }
  RunResult out;
  out.bytes = size;
  // Comes after the check, so a run whose upload failed deletes no older backup. It works from the
  // listing just fetched.
  out.pruned = prune(env, *config, entries, file_name, keep_count(storage::storage_get(storage, "webdav.keepCount")));
  out.finished_at = time::unix_ms_now();
  return out;
}

// Only a stored JSON true counts; an absent value, the text "true" or the number 1 reads as false.
bool stored_flag(storage::Storage& storage, const char* key) {
  const Json v = storage::storage_get(storage, key);
  return v.is_boolean() && v.get<bool>();
}

bool partial_archive_name(std::string_view name) {
  if (!name.starts_with("vokra-backup-")) return false;
  if (name.ends_with(".zip.part")) return true;
  // libzip writes "<file>.XXXXXX" beside the file it closes.
  const auto at = name.rfind(".zip.part.");
  // ".zip.part." is 10 characters and the random suffix 6, hence exactly 16 from the match to the
  // end.
  return at != std::string_view::npos && name.size() - at == 16;
}

}  // namespace

fs::path staging_path() { return paths::private_temp_path() / "vokra-webdav"; }

// The parent folder has to be obtained first; its error is passed on unchanged.
Result<fs::path> staging_dir() {
  auto parent = paths::private_temp_dir();
  if (!parent) return parent;
  return paths::own_private_folder(*parent / "vokra-webdav");
}

// The general temporary folder is swept only for partial names, so a finished ".zip" there stays.
// In the staging folder the prefix alone is enough, which takes complete archives too.
std::size_t remove_unfinished_transfers() {
  std::size_t removed = paths::remove_own_files(paths::temp_dir(), partial_archive_name);
  struct stat st {};
  // Only a folder that passes the checks is swept; none is made here.
  if (::lstat(staging_path().c_str(), &st) == 0 && staging_dir()) {
    removed += paths::remove_own_files(staging_path(), [](std::string_view name) { return name.starts_with("vokra-backup-"); });
  }
  return removed;
}

// Both optional values become null when absent, so the payload has the same eight keys in every
// phase.
Json webdav_progress(std::string_view status, std::string_view phase, std::string_view file_name,
                     const std::optional<std::string>& current_file, std::uint64_t processed, std::uint64_t total,
                     double percent, const std::optional<std::string>& error) {
  Json p = Json::object();
  p["status"] = status;
  p["phase"] = phase;
  p["fileName"] = file_name;
  p["currentFile"] = current_file ? Json(*current_file) : Json(nullptr);
  p["processedBytes"] = processed;
  p["totalBytes"] = total;
  p["percent"] = percent;
  p["error"] = error ? Json(*error) : Json(nullptr);
  return p;
}

// Zero, negative, fractional and non-numeric values fall back to 5, so pruning is not asked to
// keep nothing.
std::uint64_t keep_count(const Json& stored) {
  if (stored.is_number_unsigned() && stored.get<std::uint64_t>() > 0) return stored.get<std::uint64_t>();
  return 5;
}

Result<Json> webdav_backup_now(storage::Storage& storage, const WebDavEnv& env, const ProgressEmitter& emit,
                               const backup::RestoreLimits& limits) {
  const bool history = stored_flag(storage, "webdav.includeHistory");
  const bool audio = stored_flag(storage, "webdav.includeAudio");
  const std::string file_name = fmt::format("vokra-backup-{}.zip", backup::backup_time_stamp(time::unix_ms_now()));
  auto staging = staging_dir();
  // Without a staging folder the path stays empty and the run becomes an error, so this failure is
  // recorded and reported in the same way as one during the upload.
  const fs::path archive = staging ? *staging / file_name : fs::path();
  auto run = staging ? upload_webdav_backup(storage, env, emit, file_name, archive, history, audio, limits)
                     : Result<RunResult>(err("Failed to create temporary directory: " + staging.error()));
  std::error_code ec;
  // Done before the outcome is looked at, so it covers success and failure alike; an error here
  // does not change the result.
  fs::remove(archive, ec);
  const std::int64_t at = time::unix_ms_now();
  Json last{{"at", at}, {"ok", run.ok()}, {"fileName", file_name}, {"bytes", run ? run->bytes : 0},
            {"includeHistory", history}, {"includeAudio", audio}, {"error", nullptr}};
  if (!run) {
    // The stored and logged text is shortened, while the progress payload and the caller get the
    // full error.
    const std::string cut = providers::log_excerpt(run.error(), 300);
    last["error"] = cut;
    (void)storage::set_setting_later(storage, "webdav.lastResult", last);
    log::warn(kLogTarget, "[webdav] backup failed name={} error={}", file_name, cut);
    emit(webdav_progress("failed", "failed", file_name, std::nullopt, 0, 0, 0, run.error()));
    return err(run.error());
  }
  (void)storage::set_setting_later(storage, "webdav.lastResult", last);
  log::info(kLogTarget, "[webdav] backup ok name={} bytes={} history={} audio={} pruned={}", file_name, run->bytes,
            history, audio, run->pruned);
  emit(webdav_progress("completed", "completed", file_name, std::nullopt, run->bytes, run->bytes, 100, std::nullopt));
  return Json{{"fileName", file_name}, {"bytes", run->bytes},          {"includeHistory", history},
              {"includeAudio", audio}, {"finishedAt", run->finished_at}, {"pruned", run->pruned}};
}

}  // namespace vokra::webdav
