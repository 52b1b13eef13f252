// The WebDAV building blocks: connection settings and their checks, the
// authenticated request, the verdict on an answer, listing and creating the
// backup folder.
//
// The server is only ever reached over https, with redirects off (a redirect
// would hand the credentials to whatever host it names), and a URL that
// carries user-info is refused: the password lives in its own setting and
// never in a text that reaches a message or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"
#include "storage/database.h"

namespace vokra::webdav {

struct WebDavConfig {
  std::string url;  // the backup folder: https, no "/" at its end
  std::string username;
  std::string password;
};

// Every time-out of the WebDAV requests, in one place so tests can shorten them.
struct WebDavTimings {
  std::chrono::milliseconds folder{30000};    // PROPFIND, MKCOL, MOVE, DELETE
  std::chrono::milliseconds transfer{120000};  // PUT and GET, before their size share
  std::uint64_t bytes_per_extra_second = 50000;
  std::chrono::milliseconds progress_interval{200};
};

struct WebDavEnv {
  const http::Client* client = nullptr;  // the shared client when null
  WebDavTimings timings;
  const http::Client& http() const { return client != nullptr ? *client : http::shared_client(); }
};

// The checks in order; the error is the bare code ("WEBDAV_URL_EMPTY", ...).
Result<WebDavConfig> validate_webdav_config(const WebDavConfig& entered);
Result<WebDavConfig> load_webdav_config(storage::Storage& storage);

// A request with the verb, the URL and Basic authorization; nothing else.
http::Request webdav_request(const WebDavConfig& config, std::string verb, std::string url);
// The time-out of a transfer of `bytes`: the base plus one second per full 50,000 bytes.
std::chrono::milliseconds transfer_timeout(const WebDavTimings& timings, std::uint64_t bytes);
std::string file_url(const WebDavConfig& config, std::string_view name);

// Sends a request; its body is kept up to a cap (listings and error pages
// are small; anything larger is not a WebDAV answer of ours).
std::variant<http::Response, http::Failure> send(const WebDavEnv& env, http::Request request);

// The answer's verdict: empty for 2xx, else "WEBDAV_UNAUTHORIZED" (401, 403)
// or "<label> failed (HTTP <status>) <body excerpt>".
std::optional<std::string> check_webdav_status(const http::Response& response, std::string_view label);
// "<label> failed: <the client's description>", cut to 200 characters.
std::string transport_error(std::string_view label, const http::Failure& failure);

Result<std::string> webdav_propfind(const WebDavEnv& env, const WebDavConfig& config, const std::string& url);

enum class MkcolOutcome { Done, Conflict };
Result<MkcolOutcome> webdav_mkcol(const WebDavEnv& env, const WebDavConfig& config, const std::string& url);
Status ensure_webdav_folder(const WebDavEnv& env, const WebDavConfig& config, const std::string& url);

inline constexpr std::string_view kLogTarget = "vokra::commands::webdav";

}  // namespace vokra::webdav
