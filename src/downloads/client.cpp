#include "downloads/client.h"

#include <algorithm>

#include "downloads/errors.h"

namespace vokra::downloads {

Json progress_payload(std::string_view model_id, std::string_view file_name, std::uint64_t downloaded,
                      std::uint64_t total, std::string_view status, const std::optional<std::string>& error,
                      std::uint32_t file_index, std::uint32_t file_count) {
  double percent = 0.0;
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
  r.follow_redirects = true;
  r.url_allowed = [first = url](std::string_view target) { return download_url_allowed(first, target); };
  return r;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "<unknown status code>";
  }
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
  return parse_u64(trim_blanks(*v));
}

std::optional<std::string> visible_header(const http::Response& head, std::string_view name) {
  auto v = head.header(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return v;
}

}  // namespace vokra::downloads
