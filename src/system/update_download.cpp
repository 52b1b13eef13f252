/*
 * Fetches an update package into the update folder and returns its path once its digest and
 * signature have passed. The checks that need no network come first: origin, checksum, name,
 * signature text, version and built-in key. A process-wide flag then admits one download, whose
 * body two callbacks stream into a .part file, continuing an earlier one if the server agrees. The
 * callbacks leave their reason for stopping in locals that the code after the transfer turns into
 * an error. A verified file is made executable and renamed, and the other files in the folder are
 * removed.
 */
#include "system/update_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "common/disk_room.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/version.h"
#include "common/web_address.h"
#include "storage/database.h"
#include "system/update_files.h"
#include "system/update_signature.h"

namespace vokra::update {

namespace {

constexpr const char* kNotPermitted = "Update download address is not on the configured or official server";
constexpr const char* kNoChecksum = "Update manifest has no SHA-512 checksum";
constexpr const char* kNotInstaller = "Update download address does not point to an installer";

// Set by an atomic exchange in download_update and cleared by Guard, so of two simultaneous calls
// exactly one proceeds.
std::atomic<bool> g_downloading{false};

// The path as curl reads it; none when curl reads no URL.
std::optional<std::string> url_path(std::string_view text) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  const std::string s(text);
  char* path = nullptr;
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK && path != nullptr) {
    // The path is copied out before curl's buffer is freed. It is still percent-encoded, as no
    // decode flag is passed, and holds neither query nor fragment.
    out = path;
  }
  curl_free(path);
  curl_url_cleanup(u);
  return out;
}

// As both a browser and curl read it, so the origin compared is the one the
// download would reach and the page would show; none when they could differ.
std::optional<web_address::Origin> https_origin(std::string_view text) {
  auto verdict = web_address::judge(text::trim(text));
  const auto* origin = std::get_if<web_address::Origin>(&verdict);
  if (origin == nullptr || origin->scheme != "https") return std::nullopt;
  return *origin;
}

// A write may take fewer bytes than offered, so the loop drops what was taken and offers the rest.
// A signal merely repeats the call, and a write of zero bytes counts as an I/O error so that the
// loop cannot spin.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err(os_error_text(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

// The partial file is opened without waiting and must be a regular file: a
// FIFO put in its place would otherwise hold the download, and with it the
// one-download guard, for good.
Result<int> open_part_file(const fs::path& path, bool resume) {
  // O_NOFOLLOW makes a symbolic link at this name fail instead of writing through it. O_TRUNC is
  // left out on purpose: the file is emptied further down, once fstat has shown it to be a regular
  // one. On a resume O_APPEND puts each write after the kept bytes.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (resume ? O_APPEND : 0), 0600);
  if (fd < 0 && errno == ENXIO) return err(std::string(paths::kNotRegularFile));  // a FIFO with no reader
  if (fd < 0) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(std::string(paths::kNotRegularFile));
  }
  if (!resume && ::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Deletes the files in the folder except the one named keep. A file that cannot be removed is
// logged and skipped, so clean-up never fails a finished download.
void remove_stale_update_packages(const fs::path& dir, const std::string& keep) {
  std::error_code ec;
  std::size_t removed = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    // Subfolders stay, and so do links whose target is gone, because exists follows the link.
    if (!fs::exists(it->path(), st_ec) || fs::is_directory(it->path(), st_ec)) continue;
    if (it->path().filename().string() == keep) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) {
      ++removed;
    } else if (rm_ec) {
      log::write_log_line(fmt::format("[update] could not remove the stale package {}: {}", it->path().string(),
                                      os_error_text(rm_ec)));
    }
  }
  if (removed > 0) log::write_log_line(fmt::format("[update] removed {} stale update package(s)", removed));
}

// The refusal of a package that the update folder has no room for.
std::string no_room(std::uint64_t bytes, const paths::Room& room) {
  return paths::room_refusal("download this update", bytes, " in the temporary folder", room, "nothing was written");
}

// Must be created after the flag has been won. In a call turned away as busy, its destructor would
// clear the flag of the download still running.
struct Guard {
  ~Guard() { g_downloading.store(false); }
};

}  // namespace

DownloadSettings download_settings_from_environment() {
  DownloadSettings s;
  if (const char* ca = std::getenv("VOKRA_EXTRA_CA_FILE"); ca != nullptr) s.extra_ca_file = ca;
  return s;
}

Json download_progress(std::uint64_t downloaded, std::uint64_t total, std::string_view status,
                       const std::optional<std::string>& error) {
  double percent = 0.0;
  // A total of 0 means the size is unknown and keeps the percentage at 0, which also avoids
  // dividing by zero. 50 of 200 bytes gives 25, and a count beyond the total stays at 100.
  if (total > 0) percent = std::min(100.0, static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
  Json j = Json::object();
  j["downloadedBytes"] = downloaded;
  j["totalBytes"] = total;
  j["percent"] = percent;
  j["status"] = std::string(status);
  j["error"] = error ? Json(*error) : Json(nullptr);
  return j;
}

bool download_origin_permitted(std::string_view url, std::string_view backend_base_url) {
  auto target = https_origin(url);
  if (!target) return false;
  // A configured address that is not https, or cannot be read, yields no origin and simply does
  // not match. The official origin is still tried then.
  if (auto configured = https_origin(backend_base_url); configured && *configured == *target) return true;
  auto official = https_origin(kOfficialUpdateOrigin);
  return official && *official == *target;
}

std::optional<std::string> package_name_of(std::string_view url) {
  auto path = url_path(url);
  if (!path || !path->starts_with("/")) return std::nullopt;
  // The leading slash checked above guarantees that rfind finds one. "/files/app.bin" gives
  // "app.bin", and a path ending in a slash gives an empty name for package_name_acceptable to
  // judge.
  std::string name = path->substr(path->rfind('/') + 1);
  if (!package_name_acceptable(name)) return std::nullopt;
  return name;
}

Result<std::string> download_update(storage::Storage& storage, const DownloadRequest& request,
                                    const std::function<void(const Json&)>& emit, const DownloadSettings& settings) {
  // Used before the request is sent: it logs, emits a failed event with zero counts and returns
  // the same text. It touches no file, so an earlier partial download stays.
  auto refuse = [&](const std::string& message) -> Result<std::string> {
    log::write_log_line(fmt::format("[update] download refused: {}", message));
    emit(download_progress(0, 0, "failed", message));
    return err(message);
  };
  Json base = storage::storage_get(storage, "backendBaseUrl");
  const std::string backend = base.is_string() ? base.get<std::string>() : std::string();
  if (!download_origin_permitted(request.url, backend)) return refuse(kNotPermitted);
  const std::string expected = request.sha512 ? std::string(text::trim(*request.sha512)) : std::string();
  if (expected.empty()) return refuse(kNoChecksum);
  auto name = package_name_of(request.url);
  if (!name) return refuse(kNotInstaller);
  // Checked before any byte is fetched, so an unsigned manifest downloads nothing.
  const std::string signature = request.signature ? std::string(text::trim(*request.signature)) : std::string();
  if (signature.empty()) return refuse("Update package signature is missing or invalid");
  const std::string version = request.version ? std::string(text::trim(*request.version)) : std::string();
  // A version that cannot be compared is refused like an equal or older one. The same string goes
  // into the signature check at the end.
  if (auto order = compare_versions(version, kVersion); !order || *order <= 0) {
    return refuse(fmt::format("Update version {} is not newer than the running version {}", version, kVersion));
  }
  if (!trusted_public_key()) {
    return refuse("Update package signature is missing or invalid: no update signing key is built into this program");
  }
  // The size is not signed: it may narrow the program's own bound, never widen it.
  const bool announced_bound = request.size && *request.size <= settings.max_package_bytes;
  // With a program bound of 200 bytes, an announced 80 gives a limit of 80, while an announced 300
  // or no size at all gives 200.
  const std::uint64_t limit = announced_bound ? *request.size : settings.max_package_bytes;
  // This answer sends no event, so whoever follows the running download's progress does not see it
  // reported as failed.
  if (g_downloading.exchange(true)) return err("Another update download is already running");
  Guard guard;

  http::ClientOptions options;
  options.extra_ca_file = settings.extra_ca_file;
  auto client = http::Client::create(http::shared_user_agent(), options);
  if (!client) return err("Failed to initialize download client: " + client.error());
  auto dir = ensure_update_dir();
  if (!dir) return err("Failed to create temporary directory: " + dir.error());
  const fs::path final_path = *dir / *name;
  const fs::path part_path = *dir / fmt::format("{}.part", *name);

  // lstat does not follow links, so a link or anything else that is not a regular file counts as 0
  // bytes to resume.
  struct stat st {};
  const std::uint64_t existing =
      ::lstat(part_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The temporary folder is often a small tmpfs: a package that cannot fit
  // is refused before a byte is fetched, not when the folder is full.
  if (announced_bound) {
    // The min keeps the unsigned subtraction from wrapping. Of 100 announced bytes with 30 on
    // disk, 70 are needed; with 120 on disk, none.
    const std::uint64_t left = *request.size - std::min(*request.size, existing);
    if (const paths::Room room = paths::room_in(*dir, settings.reserve_bytes); !room.fits(left)) {
      return refuse(no_room(left, room));
    }
  }
  emit(download_progress(existing, 0, "downloading", std::nullopt));

  std::uint64_t downloaded = 0, total = 0;
  // Stays -1 until on_head has opened the partial file; on_body and the code after the transfer
  // both test it.
  int fd = -1;
  std::optional<std::string> silent_error;  // a failure that sends no event
  bool too_large = false;
  std::optional<std::string> no_room_error;
  int refused_status = 0;      // the status of an answer that is no package
  std::uint64_t start = 0;     // bytes kept from an earlier attempt
  std::uint64_t room_cap = 0;  // what this attempt may write
  auto last_event = std::chrono::steady_clock::now();

  http::Request req;
  req.url = request.url;
  // With 1000 bytes on disk this asks for "bytes=1000-", everything from offset 1000 on.
  if (existing > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", existing));
  req.connect_timeout = settings.connect_timeout;
  req.head_timeout = settings.head_timeout;
  req.stall_timeout = settings.stall_timeout;
  req.min_rate = http::Request::MinRate{settings.slow_grace, settings.min_bytes_per_second};
  // Decides from the headers whether the body is wanted. Each refusal records its reason in a
  // captured local before returning false, and the file is opened last, so a refused answer leaves
  // the partial file unmodified until the clean-up below.
  req.on_head = [&](const http::Response& head) {
    // Its status says all: a page that never ends is not read on.
    if (head.status < 200 || head.status > 299) {
      refused_status = head.status;
      return false;
    }
    // Only status 206 means that the server continues from the offset. Another success status
    // brings the whole package, so the kept bytes must be dropped, not appended to.
    const bool resume = existing > 0 && head.status == 206;
    start = head.status == 206 ? existing : 0;
    downloaded = start;
    if (auto len = head.header("Content-Length")) {
      try {
        // For a 206 the length covers just the remainder: 1000 bytes kept and a length of 4000
        // make a total of 5000. A length that does not parse leaves the total unknown.
        total = std::stoull(*len) + start;
      } catch (...) {
        total = 0;
      }
    }
    if (total > limit) {
      too_large = true;
      return false;
    }
    // A partial file started over gives its room back.
    const paths::Room room = paths::room_in(*dir, settings.reserve_bytes);
    const std::uint64_t freed = resume ? 0 : existing;
    // With 300 bytes usable and a partial file of 200, starting over may write 500 and a resume
    // 300. The comparison avoids overflow by capping the sum at the largest value.
    room_cap = room.usable > UINT64_MAX - freed ? UINT64_MAX : room.usable + freed;
    if (total > 0 && total - start > room_cap) {
      no_room_error = no_room(total - start, paths::Room{room.free + freed, room_cap, room.reserve});
      return false;
    }
    if (existing > 0) {
      log::write_log_line(fmt::format("[update] resuming download from {} bytes: server {}", existing,
                                      resume ? "accepted the range" : "ignored the range, starting over"));
    }
    auto opened = open_part_file(part_path, resume);
    if (!opened) {
      silent_error = "Failed to create file: " + opened.error();
      return false;
    }
    fd = *opened;
    last_event = std::chrono::steady_clock::now();
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    if (fd < 0) return false;  // a body without the head that opens the file
    // Counts the bytes really received, so the limit also holds when the length is missing or too
    // low. With a limit of 100 and 90 received, a chunk of 20 is refused before any of it is
    // written.
    if (chunk.size() > limit - std::min(limit, downloaded)) {
      too_large = true;
      return false;
    }
    // A body without a length stops where the room ends, before the folder is full.
    if (downloaded - start + chunk.size() > room_cap) {
      // The room is compared with downloaded minus start, the bytes written by this attempt, since
      // the kept ones already occupy the disk.
      no_room_error = paths::room_outgrown("download this update", room_cap, "the temporary folder",
                                           "the partial download was removed");
      return false;
    }
    if (auto w = write_all(fd, chunk); !w) {
      silent_error = "Failed to write file: " + w.error();
      return false;
    }
    // Counted after the write succeeded, so the progress never includes a chunk that failed.
    downloaded += chunk.size();
    const auto now = std::chrono::steady_clock::now();
    if (now - last_event >= settings.progress_interval) {
      emit(download_progress(downloaded, total, "downloading", std::nullopt));
      last_event = now;
    }
    return true;
  };

  auto outcome = (*client)->perform(req);
  // Closing can report a write error that was held back, so its result counts, unless an earlier
  // error is already recorded. It also has to come before the file is hashed and renamed.
  if (fd >= 0 && ::close(fd) != 0 && !silent_error) silent_error = "Failed to write file: " + os_error_text(errno);
  // Whatever went wrong, no partial package is left to fill the disk or to
  // be mistaken for a download later.
  auto discard = [&] { ::unlink(part_path.c_str()); };
  // The reasons recorded by the callbacks are looked at before the transfer's own outcome, so the
  // specific cause is reported rather than a general one.
  if (silent_error) {
    discard();
    return err(*silent_error);
  }
  // Ends a failed transfer: removes the partial file, emits a failed event with the given counts
  // and returns the text as the error.
  auto fail = [&](const std::string& text, std::uint64_t d, std::uint64_t t) -> Result<std::string> {
    discard();
    emit(download_progress(d, t, "failed", text));
    return err(text);
  };
  if (no_room_error) {
    log::write_log_line(fmt::format("[update] download refused: {}", *no_room_error));
    return fail(*no_room_error, downloaded, total);
  }
  if (too_large) {
    log::write_log_line(fmt::format("[update] download refused: the package is larger than {} bytes", limit));
    return fail(announced_bound ? fmt::format("Update package is larger than the {} announced",
                                              paths::size_text(limit, paths::Rounding::Down))
                                : fmt::format("Update package is larger than the {} this program accepts",
                                              paths::size_text(limit, paths::Rounding::Down)),
                downloaded, total);
  }
  if (refused_status != 0) {
    // A refused status stops on_head before it sets downloaded, so the count given is the size
    // found on disk at the start.
    return fail(fmt::format("Download failed: HTTP {} {}", refused_status, http::reason_phrase(refused_status)), existing,
                0);
  }
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    if (f->stage != http::Stage::ReadBody) return fail("Download failed: " + f->message, existing, 0);
    if (f->kind == http::FailureKind::Timeout) return fail("Download stalled: no data for 60 seconds", downloaded, total);
    if (f->kind == http::FailureKind::TooSlow) {
      log::write_log_line(fmt::format("[update] download left: below {} bytes a second", settings.min_bytes_per_second));
      return fail(fmt::format("Download too slow: it fell below {} a second",
                              paths::size_text(settings.min_bytes_per_second, paths::Rounding::Down)),
                  downloaded, total);
    }
    return fail("Download interrupted: " + f->message, downloaded, total);
  }
  if (fd < 0) {
    discard();
    // The reason on its own, so the page tells it inside the failure it ends.
    constexpr std::string_view kNoBody = "the server sent no body";
    return err("Failed to create file: " + std::string(kNoBody));
  }

  // The digest is taken from the whole file on disk, including bytes kept from an earlier attempt.
  // A resume that joined parts of two different packages therefore fails the comparison below.
  auto digest = sha512_base64_of_file(part_path);
  if (!digest) return fail(digest.error(), downloaded, total);
  if (*digest != expected) {
    log::write_log_line("[update] downloaded package failed SHA-512 verification, discarded");
    return fail("Update package integrity check failed (SHA-512 mismatch)", downloaded, total);
  }
  if (auto sig = verify_package_signature(version, *name, *digest, signature); !sig) {
    log::write_log_line("[update] downloaded package failed signature verification, discarded");
    return fail(sig.error(), downloaded, total);
  }
  // The relaunch script runs the package itself, so only now, verified, may it execute.
  std::error_code ec;
  fs::permissions(part_path, fs::perms::owner_all, ec);
  // Both names are in one folder, so the rename puts the package in place in a single step. The
  // final name never holds a half-written, unverified or non-executable download from this call.
  if (!ec) fs::rename(part_path, final_path, ec);
  if (ec) {
    discard();
    return err("Failed to finalize the downloaded installer: " + os_error_text(ec));
  }
  // Has to follow the rename: before it, the .part file would itself be removed as stale.
  remove_stale_update_packages(*dir, *name);
  // When the server gave no length the total is still 0, so the larger value is used and the last
  // event shows 100 percent.
  emit(download_progress(downloaded, std::max(total, downloaded), "completed", std::nullopt));
  return paths::to_text(final_path);
}

}  // namespace vokra::update
