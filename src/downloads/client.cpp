/*
 * Builds and runs the GET requests of a model download and shapes its progress events. A request
 * from download_request carries time-outs, a minimum rate and an address rule bound to its first
 * URL. exchange then performs it, hands the head and the body pieces to the caller's handlers, and
 * sorts the outcome into a head, a failure of the peer or a stop by the caller. The header readers
 * give nullopt for an absent or malformed value.
 */
#include "downloads/client.h"

#include <algorithm>

#include "downloads/errors.h"

namespace vokra::downloads {

Json progress_payload(std::string_view model_id, std::string_view file_name, std::uint64_t downloaded,
                      std::uint64_t total, std::string_view status, const std::optional<std::string>& error,
                      std::uint32_t file_index, std::uint32_t file_count) {
  double percent = 0.0;
  // A total of 0 stands for an unknown size and stays at 0 percent, which also avoids dividing by
  // zero; 150 bytes of 100 are capped at 100.
  if (total != 0) percent = std::min(100.0, static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
  Json j = Json::object();
  j["model_id"] = model_id;
  j["file_name"] = file_name;
  j["downloaded_bytes"] = downloaded;
  j["total_bytes"] = total;
  j["percent"] = percent;
  j["file_index"] = file_index;
  j["file_count"] = file_count;
  j["status"] = status;
  j["error"] = error ? Json(*error) : Json(nullptr);
  return j;
}

Result<std::shared_ptr<const http::Client>> download_http_client() {
  auto c = http::Client::create(kDownloadUserAgent);
  if (!c) return err(download_error("download_network", "Failed to create HTTP client: " + c.error()));
  return std::shared_ptr<const http::Client>(std::move(c).value());
}

namespace {
bool loopback_http(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  const auto host = http::url_host(url);
  return host && (*host == "127.0.0.1" || *host == "localhost" || *host == "[::1]");
}
}  // namespace

bool download_url_allowed(std::string_view first_url, std::string_view url) {
  // Both ends must be loopback for plain http: a loopback service may redirect to another loopback
  // port, but an https start may not lead there.
  return url.starts_with("https://") || (loopback_http(first_url) && loopback_http(url));
}

http::Request download_request(const std::string& url, const DownloadTimings& timings) {
  http::Request r;
  r.method = "GET";
  r.url = url;
  r.headers.emplace_back("Accept-Encoding", "identity");
  r.connect_timeout = timings.connect;
  r.head_timeout = timings.read;
  r.stall_timeout = timings.read;
  r.min_rate = http::Request::MinRate{timings.slow_grace, timings.min_bytes_per_second};
  r.follow_redirects = true;
  // The lambda keeps its own copy of the URL, so it does not depend on the argument's lifetime.
  // Targets are judged against the first address, not against the hop before them.
  r.url_allowed = [first = url](std::string_view target) { return download_url_allowed(first, target); };
  return r;
}

Exchange exchange(const http::Client& client, http::Request req,
                  const std::function<bool(const http::Response&)>& on_head,
                  const std::function<bool(std::string_view)>& on_body) {
  Exchange ex;
  req.on_head = [&](const http::Response& head) {
    ex.head = head;
    if (on_head(head)) return true;
    ex.stopped = true;
    return false;
  };
  req.on_body = [&](std::string_view piece) {
    if (on_body(piece)) return true;
    ex.stopped = true;
    return false;
  };
  auto r = client.perform(req);
  if (auto* f = std::get_if<http::Failure>(&r)) {
    // A failure that follows a stop by a handler is dropped, so callers can read `failure` as the
    // peer's fault.
    if (!ex.stopped) ex.failure = std::move(*f);
  } else if (!ex.head) {
    // An answer whose head was never handed over (a redirect with nowhere
    // to go): its status still decides.
    ex.head = std::get<http::Response>(std::move(r));
  }
  return ex;
}

std::optional<std::uint64_t> declared_length(const http::Response& head) {
  const auto v = head.header("Content-Length");
  if (!v) return std::nullopt;
  // "12, 12" or a number beyond 64 bits gives nullopt, the same as no header.
  return parse_u64(trim_blanks(*v));
}

std::optional<std::string> visible_header(const http::Response& head, std::string_view name) {
  auto v = head.header(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return v;
}

}  // namespace vokra::downloads
