#include "webdav/webdav_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "backup/full_archive.h"
#include "common/disk_room.h"
#include "common/list_answer.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "providers/provider_log.h"
#include "storage/recordings.h"
#include "webdav/webdav_backup.h"
#include "webdav/webdav_listing.h"

namespace vokra::webdav {

namespace fs = std::filesystem;

using shell::answer_of;

namespace {

// A listing is the peer's to make long: it is bounded as every list answer is.
Result<Json> entries_json(const std::vector<WebDavBackupEntry>& entries) {
  ListAnswer out;
  for (const auto& e : entries) {
    if (!out.add(Json{{"name", e.name}, {"size", e.size}}, e.name.size() + 32)) break;
  }
  return out.take();
}

bool backup_name(const std::string& name) {
  return name.size() >= 13 && name.starts_with("vokra-backup-") && name.ends_with(".zip") &&
         name.find_first_of("/\\") == std::string::npos;
}

// Where a downloaded backup goes: the archive into the temporary folder, and
// about as much again, unpacked, into the data folder. Each is charged to
// its own file system with the reserve kept free there; when both are one,
// the two charges add up.
class DownloadRoom {
 public:
  DownloadRoom(const fs::path& temp, const fs::path& data, std::uint64_t reserve)
      : temp_(paths::room_in(temp, reserve)), data_(paths::room_in(data, reserve)),
        shared_(paths::same_file_system(temp, data)) {}

  // The most that may be downloaded.
  std::uint64_t cap() const { return shared_ ? temp_.usable / 2 : std::min(temp_.usable, data_.usable); }

  // The refusal of an archive of `bytes`, naming the folder that lacks room.
  std::string refusal(std::uint64_t bytes) const {
    constexpr std::string_view kAction = "download this backup", kOutcome = "nothing was changed";
    if (shared_) {
      return paths::room_refusal(kAction, bytes, ", and as much again to unpack it", temp_, kOutcome, 2);
    }
    if (!temp_.fits(bytes)) return paths::room_refusal(kAction, bytes, " in the temporary folder", temp_, kOutcome);
    return paths::room_refusal(kAction, bytes, " to unpack it in the data folder", data_, kOutcome);
  }

 private:
  paths::Room temp_, data_;
  bool shared_;
};

// Streams the GET body into `path` (mode 0600); the bytes written. Whether or
// not the listing gave a size (`expected`, 0 for none), no more is written
// than the restore accepts of an archive, nor than the room checked before
// the first byte: the first chunk past either ends the download, so a
// server that names no size, or a smaller one than it sends, fills neither
// folder.
Result<std::uint64_t> download(const WebDavEnv& env, const WebDavConfig& config, const std::string& name,
                               std::uint64_t expected, const fs::path& path, const backup::RestoreLimits& limits) {
  const DownloadRoom room(path.parent_path(), backup::restore_target_dir(), limits.reserve_bytes);
  const std::uint64_t cap = room.cap();
  if (expected > limits.archive_bytes) return err(backup::archive_too_large(expected, limits));
  if (expected > cap) return err(room.refusal(expected));
  auto opened = paths::open_regular_file_for_writing(path, O_CREAT | O_TRUNC, 0600);
  if (!opened) return err(fmt::format("Failed to write the downloaded backup: {}", opened.error()));
  const int fd = *opened;
  std::uint64_t written = 0;
  std::optional<std::string> write_error;
  http::Request get = webdav_request(config, "GET", file_url(config, name));
  get.timeout = transfer_timeout(env.timings, expected);
  get.on_body = [&](std::string_view chunk) {
    const std::uint64_t after = written + chunk.size();
    if (expected != 0 && after > expected) {
      write_error = fmt::format("Download incomplete: got more than the {} listed",
                                paths::size_text(expected, paths::Rounding::Down));
      return false;
    }
    if (after > limits.archive_bytes) {
      write_error = backup::archive_too_large(after, limits);
      return false;
    }
    if (after > cap) {
      write_error = room.refusal(after);
      return false;
    }
    std::size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = fmt::format("Failed to write the downloaded backup: {}", os_error_text(n < 0 ? errno : EIO));
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    written += chunk.size();
    return true;
  };
  auto r = env.http().perform(get);
  ::close(fd);
  if (auto* f = std::get_if<http::Failure>(&r)) {
    if (write_error) return err(*write_error);
    if (f->head && f->stage == http::Stage::ReadBody) {
      if (auto e = check_webdav_status(*f->head, "GET")) return err(*e);
      return err(fmt::format("Download interrupted: {}", providers::log_excerpt(f->description(), 200)));
    }
    return err(transport_error("GET", *f));
  }
  http::Response resp = std::get<http::Response>(std::move(r));
  if (resp.status < 200 || resp.status > 299) {
    // The body went to the file; its start is the error page.
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::string page(4096, '\0');
    page.resize(in != nullptr ? std::fread(page.data(), 1, page.size(), in) : 0);
    if (in != nullptr) std::fclose(in);
    resp.body = std::move(page);
    return err(*check_webdav_status(resp, "GET"));
  }
  if (written == 0) return err("WEBDAV_EMPTY_DOWNLOAD");
  if (expected != 0 && written != expected) {
    return err(fmt::format("Download incomplete: got {} of {} bytes", written, expected));
  }
  return written;
}

}  // namespace

Result<Json> webdav_test(const WebDavEnv& env, const WebDavConfig& entered) {
  auto config = validate_webdav_config(entered);
  if (!config) return err(config.error());
  if (auto s = ensure_webdav_folder(env, *config, config->url); !s) return err(s.error());
  auto listing = webdav_propfind(env, *config, config->url);
  if (!listing) return err(listing.error());
  const auto count = parse_webdav_listing(*listing).size();
  log::info(kLogTarget, "[webdav] connection test ok, existing backups={}", count);
  return Json(count);
}

Result<Json> webdav_list(storage::Storage& storage, const WebDavEnv& env) {
  auto config = load_webdav_config(storage);
  if (!config) return err(config.error());
  auto listing = webdav_propfind(env, *config, config->url);
  if (!listing) return err(listing.error());
  return entries_json(parse_webdav_listing(*listing));
}

Status webdav_restore(storage::Storage& storage, const WebDavEnv& env, const std::string& name,
                      const backup::RestoreLimits& limits) {
  if (!backup_name(name)) return err("WEBDAV_BAD_NAME");
  // The restore begins with the download: what is recorded meanwhile stays.
  auto since = storage.watch_added_records();
  auto config = load_webdav_config(storage);
  if (!config) return err(config.error());
  auto listing = webdav_propfind(env, *config, config->url);
  if (!listing) return err(listing.error());
  const auto entries = parse_webdav_listing(*listing);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
  if (it == entries.end()) return err("WEBDAV_VERIFY_MISSING");
  auto staging = staging_dir();
  if (!staging) return err("Failed to create temporary directory: " + staging.error());
  const fs::path path = *staging / name;
  auto got = download(env, *config, name, it->size, path, limits);
  std::error_code ec;
  if (!got) {
    fs::remove(path, ec);
    log::warn(kLogTarget, "[webdav] download failed {}: {}", name, providers::log_excerpt(got.error(), 300));
    return err(got.error());
  }
  // The password stays this machine's: an archive from elsewhere may carry one.
  auto s = backup::restore_full_backup_archive(storage, path, {"webdav.password"}, limits, since);
  fs::remove(path, ec);
  if (!s) {
    log::warn(kLogTarget, "[webdav] restore failed {}: {}", name, providers::log_excerpt(s.error(), 300));
    return s;
  }
  log::info(kLogTarget, "[webdav] restored from {} ({} bytes)", name, *got);
  return ok_status();
}

const WebDavEnv& command_env() {
  static const WebDavEnv env = [] {
    WebDavEnv e;
    if (const char* ca = std::getenv("VOKRA_WEBDAV_EXTRA_CA"); ca != nullptr && *ca != '\0') {
      http::ClientOptions o;
      o.extra_ca_file = ca;
      auto c = http::Client::create(http::shared_user_agent(), o);
      if (c) e.client = std::move(c).value().release();
    }
    return e;
  }();
  return env;
}

namespace {

const Json& arg(const commands::Context& c, const char* key) {
  static const Json null_value = nullptr;
  auto it = c.args().find(key);
  return it == c.args().end() ? null_value : *it;
}


}  // namespace

shell::Answer cmd_webdav_test(commands::Context& c) {
  const Json& cfg = arg(c, "config");
  return answer_of(webdav_test(command_env(), WebDavConfig{cfg.at("url").get<std::string>(),
                                                         cfg.at("username").get<std::string>(),
                                                         cfg.at("password").get<std::string>()}));
}

shell::Answer cmd_webdav_list(commands::Context& c) {
  return answer_of(webdav_list(c.state<storage::Storage>(), command_env()));
}

shell::Answer cmd_webdav_backup_now(commands::Context& c) {
  shell::App& app = c.app();
  return answer_of(webdav_backup_now(c.state<storage::Storage>(), command_env(),
                                  [&app](const Json& p) { app.emit_all("webdav-backup-progress", p); }));
}

shell::Answer cmd_webdav_restore(commands::Context& c) {
  auto s = webdav_restore(c.state<storage::Storage>(), command_env(), arg(c, "name").get<std::string>());
  if (!s) return Error{s.error()};
  return Json(nullptr);
}

}  // namespace vokra::webdav
