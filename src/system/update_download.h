// Download of an update package into the update folder: only from the
// configured companion server or the official update origin over https,
// with resume of a partial file, a limit on silent peers, progress events,
// and the SHA-512 and Ed25519 signature checks before the package gets its
// final name. One download at a time; a second is refused. No more bytes
// than the manifest's size or kMaxPackageBytes, whichever is smaller, are
// written (the size is not covered by the signature), nor more than the
// update folder has room for: a size announced (by the manifest or the
// response) that does not fit is refused before a byte is written, and a
// body without one stops where the room ends. A failed download leaves no
// partial file behind.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace vokra::storage {
class Storage;
}

namespace vokra::update {

inline constexpr std::string_view kOfficialUpdateOrigin = "https://updates.vokra.app";

// A package may never be larger than this, whatever size the manifest announces.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

struct DownloadSettings {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds head_timeout{30000};
  std::chrono::milliseconds stall_timeout{60000};
  std::chrono::milliseconds progress_interval{200};
  // In every span of `slow_grace` the body must come at least this fast.
  std::chrono::milliseconds slow_grace{60000};
  std::uint64_t min_bytes_per_second = 1024;
  // Further trusted certificate authorities (tests with a CA of their own).
  std::string extra_ca_file;
  // The program's own limit (smaller in tests).
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // Kept free on the temporary folder's file system (see paths::room_in):
  // the same reserve the backups keep for the database and the log.
  std::uint64_t reserve_bytes = 64ull << 20;
};

// The defaults, with VOKRA_EXTRA_CA_FILE (a PEM file) as a further trusted
// authority for a private or test companion server with its own CA.
DownloadSettings download_settings_from_environment();

struct DownloadRequest {
  std::string url;
  std::optional<std::string> sha512;
  std::optional<std::string> signature;
  // The manifest's version, which the signature must name.
  std::optional<std::string> version;
  // The manifest's size in bytes: no more is accepted, nor more than the program's limit.
  std::optional<std::uint64_t> size;
};

// Payload of `update-download-progress`.
Json download_progress(std::uint64_t downloaded, std::uint64_t total, std::string_view status,
                       const std::optional<std::string>& error);

// Whether `url` is https on the configured server's origin or the official one.
bool download_origin_permitted(std::string_view url, std::string_view backend_base_url);
// The file name the address points to, when it may be a package name.
std::optional<std::string> package_name_of(std::string_view url);

// The installer's path on success. `emit` receives each progress payload.
Result<std::string> download_update(storage::Storage& storage, const DownloadRequest& request,
                                    const std::function<void(const Json&)>& emit,
                                    const DownloadSettings& settings = {});

}  // namespace vokra::update
