/*
 * Names, locates and renders the files that backups and configuration exports leave on disk, and
 * clears away leftovers. timestamped_file_name joins default_backup_directory with a local time
 * stamp; remove_partial_backups later scans that same folder for fixed name prefixes, so a new
 * prefix passed to the one has to be added to the other. render_document and fnv1a_hex turn data
 * into repeatable text and a short hash.
 */
#include "backup/backup_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/time_format.h"
#include "storage/recordings.h"

namespace vokra::backup {

const std::vector<std::string>& device_local_keys() {
  static const std::vector<std::string> keys{"pendingUpdate",          "backendBaseUrl",        "deviceId",
                                             "clientDeviceId",         "autoLaunch",            "autoLaunchArgsMigrated",
                                             "autoLaunchInitialized",  "webdav.lastAttemptAt", "webdav.lastResult"};
  return keys;
}

const std::vector<std::string>& config_excluded_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k{"stats"};
    k.insert(k.end(), device_local_keys().begin(), device_local_keys().end());
    return k;
  }();
  return keys;
}

fs::path default_backup_directory() {
  if (auto d = paths::downloads_dir()) return *d / "Vokra Backups";
  if (auto d = paths::documents_dir()) return *d / "Vokra Backups";
  if (auto d = paths::local_app_data()) return *d / paths::kAppIdentifier / "Vokra Backups";
  return fs::path(".") / paths::kAppIdentifier / "Vokra Backups";
}

std::string backup_time_stamp(std::int64_t unix_ms) {
  // The remainder of a negative time is negative in C++; adding 1000 and taking it again keeps it
  // in 0..999. For -1 the steps give -1, 999, 999.
  return fmt::format("{}-{:03}", time::format_local(unix_ms, "%Y-%m-%d_%H-%M-%S"), ((unix_ms % 1000) + 1000) % 1000);
}

fs::path timestamped_file_name(std::string_view prefix, std::string_view extension) {
  return default_backup_directory() /
         fmt::format("{}-{}.{}", prefix, backup_time_stamp(time::unix_ms_now()), extension);
}

fs::path backup_audio_directory() { return paths::audio_dir(); }

std::size_t remove_partial_backups() {
  const auto ours = [](std::string_view name) {
    if (!name.starts_with("vokra-backup-") && !name.starts_with("vokra-config-")) return false;
    if (name.ends_with(".part")) return true;
    // libzip writes "<archive>.XXXXXX" and renames it over the archive at close.
    const auto at = name.rfind(".part.");
    // Six characters of ".part." and six of the suffix make 12: "x.zip.part.a1B2c3" matches, a
    // longer tail does not.
    return at != std::string_view::npos && name.size() - at == 12;
  };
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(default_backup_directory(), ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (!ours(paths::to_text(it->path().filename()))) continue;
    // symlink_status looks at the entry itself, so a link with a matching name is left alone, as
    // is a folder.
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    if (fs::remove(it->path(), sec)) ++removed;
  }
  return removed;
}

std::string exported_at(std::int64_t unix_ns) {
  // Rounds down before 1970 too, so that the fraction is never negative: -1 ns gives secs -1 and
  // frac 999999999.
  const std::int64_t secs = unix_ns >= 0 ? unix_ns / 1000000000 : (unix_ns - 999999999) / 1000000000;
  const auto frac = static_cast<std::int64_t>(unix_ns - secs * 1000000000);
  std::string base = time::rfc3339_utc(secs * 1000, false);
  if (!base.empty() && base.back() == 'Z') base.pop_back();
  std::string fraction;
  if (frac != 0) {
    // 120000000 ns prints as .120, 120500000 as .120500 and 120500100 as .120500100.
    if (frac % 1000000 == 0) {
      fraction = fmt::format(".{:03}", frac / 1000000);
    } else if (frac % 1000 == 0) {
      fraction = fmt::format(".{:06}", frac / 1000);
    } else {
      fraction = fmt::format(".{:09}", frac);
    }
  }
  return base + fraction + "+00:00";
}

std::string exported_at_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The clock is read at the 100-nanosecond grain the format allows.
  return exported_at(static_cast<std::int64_t>(ns / 100 * 100));
}

std::string render_document(const Json& doc) {
  // nlohmann::json keeps object members in a std::map, so this copy is what sorts them. On dump,
  // invalid UTF-8 becomes U+FFFD instead of throwing.
  const nlohmann::json sorted = doc;
  return sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string fnv1a_hex(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Unsigned, because a signed char from 0x80 up would extend its sign into the upper bits of h.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

Status write_private_file(const fs::path& target, std::string_view bytes) {
  return paths::replace_file(target, bytes, 0600);
}

}  // namespace vokra::backup
