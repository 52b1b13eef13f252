/*
 * Turns stored settings into checked connection data and carries out the WebDAV requests the
 * backup code builds on. A config should come from validate_webdav_config, since later code joins
 * paths to its URL without checking it again. Each operation here builds its request with
 * webdav_request, passes it through send, and then separates a transport failure from an HTTP
 * status. ensure_webdav_folder combines listing and creation to make a nested folder.
 */
#include "webdav/webdav_client.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/log.h"
#include "common/secrets.h"
#include "common/text.h"
#include "common/utf8.h"
#include "providers/provider_log.h"
#include "storage/settings.h"

namespace vokra::webdav {

namespace {

// 16 MiB, counted over the whole answer and not per chunk.
constexpr std::size_t kBodyCap = 16u << 20;

constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<propfind xmlns=\"DAV:\"><prop><getcontentlength/><getlastmodified/><resourcetype/></prop></propfind>";

// A missing or non-text setting becomes an empty string, which validation then reports with its
// own error code.
std::string setting_text(storage::Storage& storage, const char* key) {
  const Json v = storage::storage_get(storage, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

Result<WebDavConfig> validate_webdav_config(const WebDavConfig& entered) {
  const std::string_view url = text::trim(entered.url);
  if (url.empty()) return err("WEBDAV_URL_EMPTY");
  const std::string lower = text::ascii_lower(url);
  if (lower.starts_with("http://")) return err("WEBDAV_URL_INSECURE");
  if (!lower.starts_with("https://")) return err("WEBDAV_URL_SCHEME");
  std::string_view folder = url;
  while (folder.ends_with('/')) folder.remove_suffix(1);
  if (folder.size() <= 8) return err("WEBDAV_URL_EMPTY");
  // Credentials written into the address would travel in every message and
  // log line that names it.
  const std::string_view rest = folder.substr(8);
  // Only the part before the first "/", "?" or "#" is searched, so an "@" in the folder path is
  // allowed.
  if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) return err("WEBDAV_URL_USERINFO");
  // The user name is trimmed, but the password is kept exactly as entered, since spaces may belong
  // to it.
  const std::string_view user = text::trim(entered.username);
  if (user.empty() || entered.password.empty()) return err("WEBDAV_CREDENTIALS_EMPTY");
  return WebDavConfig{std::string(folder), std::string(user), entered.password};
}

Result<WebDavConfig> load_webdav_config(storage::Storage& storage) {
  return validate_webdav_config({setting_text(storage, "webdav.url"), setting_text(storage, "webdav.username"),
                                 setting_text(storage, "webdav.password")});
}

http::Request webdav_request(const WebDavConfig& config, std::string verb, std::string url) {
  http::Request r;
  r.method = std::move(verb);
  r.url = std::move(url);
  r.follow_redirects = false;
  const std::string credentials = base64::encode(config.username + ":" + config.password);
  // A server or proxy that quotes the request must not put either into a log.
  secrets::remember(config.password);
  secrets::remember(credentials);
  r.headers.emplace_back("Authorization", "Basic " + credentials);
  return r;
}

// With the defaults, 10,000,000 bytes give 120 s + 200 s = 320 s. The division drops the
// remainder, so 49,999 bytes add nothing. The divisor must not be zero.
std::chrono::milliseconds transfer_timeout(const WebDavTimings& timings, std::uint64_t bytes) {
  return timings.transfer +
         std::chrono::milliseconds(static_cast<std::int64_t>(bytes / timings.bytes_per_extra_second) * 1000);
}

// The name is inserted as it stands, without percent-encoding, and the config's URL must have no
// slash at its end.
std::string file_url(const WebDavConfig& config, std::string_view name) { return fmt::format("{}/{}", config.url, name); }

// Collects the answer's body unless the request brings its own on_body; in that case the
// response's body comes back empty, because the chunks went to that callback.
std::variant<http::Response, http::Failure> send(const WebDavEnv& env, http::Request request) {
  auto body = std::make_shared<std::string>();
  if (!request.on_body) {
    request.on_body = [body](std::string_view chunk) {
      // Tested before appending, so the kept text never exceeds the cap; false refuses the chunk.
      if (body->size() + chunk.size() > kBodyCap) return false;
      body->append(chunk);
      return true;
    };
  }
  auto r = env.http().perform(request);
  if (auto* resp = std::get_if<http::Response>(&r)) resp->body = std::move(*body);
  return r;
}

// Redirects are not followed, so a 3xx answer also ends up as a failure here. For 401 and 403 the
// body is left out of both the log and the error.
std::optional<std::string> check_webdav_status(const http::Response& response, std::string_view label) {
  const long status = response.status;
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401 || status == 403) {
    log::warn(kLogTarget, "[webdav] {} rejected: http={}", label, status);
    return std::string("WEBDAV_UNAUTHORIZED");
  }
  const std::string excerpt = providers::log_excerpt(utf8_lossy(response.body), 200);
  log::warn(kLogTarget, "[webdav] {} failed: http={} body={}", label, status, excerpt);
  return fmt::format("{} failed (HTTP {}) {}", label, status, excerpt);
}

std::string transport_error(std::string_view label, const http::Failure& failure) {
  return fmt::format("{} failed: {}", label, providers::log_excerpt(failure.description(), 200));
}

// Depth 1 asks for the folder and its direct members, not the whole tree. The answer is returned
// as text with invalid UTF-8 replaced, ready for parsing.
Result<std::string> webdav_propfind(const WebDavEnv& env, const WebDavConfig& config, const std::string& url) {
  http::Request req = webdav_request(config, "PROPFIND", url);
  req.headers.emplace_back("Depth", "1");
  req.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  req.timeout = env.timings.folder;
  req.body = std::string(kPropfindBody);
  auto r = send(env, std::move(req));
  if (auto* f = std::get_if<http::Failure>(&r)) {
    // The server had already accepted the request and only the body broke off, so the message
    // speaks of reading the listing and not of a failed PROPFIND.
    if (f->stage == http::Stage::ReadBody && f->head && f->head->status >= 200 && f->head->status <= 299) {
      return err(fmt::format("Failed to read the directory listing: {}", f->description()));
    }
    return err(transport_error("PROPFIND", *f));
  }
  const auto& resp = std::get<http::Response>(r);
  if (auto e = check_webdav_status(resp, "PROPFIND")) return err(*e);
  return utf8_lossy(resp.body);
}

Result<MkcolOutcome> webdav_mkcol(const WebDavEnv& env, const WebDavConfig& config, const std::string& url) {
  http::Request req = webdav_request(config, "MKCOL", url);
  req.timeout = env.timings.folder;
  auto r = send(env, std::move(req));
  if (auto* f = std::get_if<http::Failure>(&r)) return err(transport_error("MKCOL", *f));
  const auto& resp = std::get<http::Response>(r);
  // 405 is how a server answers MKCOL when something already exists at the URL, so it counts as
  // done. 409 normally means a missing parent and is left to the caller.
  if ((resp.status >= 200 && resp.status <= 299) || resp.status == 405) return MkcolOutcome::Done;
  if (resp.status == 409) return MkcolOutcome::Conflict;
  // Every 2xx status has returned above, so the check always yields a text to dereference.
  return err(*check_webdav_status(resp, "MKCOL"));
}

namespace {

// Some servers (nginx) answer 409 to MKCOL on a folder that exists when the
// URL lacks its trailing "/"; a listing tells whether it is there.
bool folder_exists(const WebDavEnv& env, const WebDavConfig& config, const std::string& url) {
  return webdav_propfind(env, config, url).ok();
}

}  // namespace

// Tries the folder itself first, which is enough when its parent exists. Only after a conflict,
// and a listing that fails too, does it create the parents and try once more.
Status ensure_webdav_folder(const WebDavEnv& env, const WebDavConfig& config, const std::string& url) {
  auto first = webdav_mkcol(env, config, url);
  if (!first) return err(first.error());
  if (*first == MkcolOutcome::Done || folder_exists(env, config, url)) return ok_status();
  std::vector<std::string> parents;
  std::string current = url;
  // Collects up to 8 parents, nearest first. The scheme and host alone hold two slashes, so a
  // candidate with fewer than three is the server root and ends the walk: for a path a/b/c it
  // gathers a/b, then a.
  for (int i = 0; i < 8; ++i) {
    const auto slash = current.rfind('/');
    if (slash == std::string::npos) break;
    std::string candidate = current.substr(0, slash);
    if (std::count(candidate.begin(), candidate.end(), '/') < 3) break;
    parents.push_back(candidate);
    current = std::move(candidate);
  }
  // Reversed, because MKCOL needs the outer folder before the inner one. An error on a parent is
  // only logged, as the user may lack rights there while the target can still be created; the last
  // attempt decides.
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    auto r = webdav_mkcol(env, config, *it);
    if (!r) log::info(kLogTarget, "[webdav] could not create parent {}: {}", *it, providers::log_excerpt(r.error(), 120));
  }
  auto last = webdav_mkcol(env, config, url);
  if (!last) return err(last.error());
  if (*last == MkcolOutcome::Done || folder_exists(env, config, url)) return ok_status();
  return err("WEBDAV_MKCOL_CONFLICT");
}

}  // namespace vokra::webdav
