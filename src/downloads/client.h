// The HTTP side of model downloads: the time-outs record tests shorten, the
// client every download step makes for itself, one exchange with separate
// head and body handlers, and the `model-download-progress` payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"

namespace vokra::downloads {

struct DownloadTimings {
  std::chrono::milliseconds connect{15000};
  // Silence allowed while waiting for a head or between body pieces.
  std::chrono::milliseconds read{30000};
  // In every span of `slow_grace` the body must come at least this fast, or
  // a peer sending a byte now and then would hold the download for ever.
  std::chrono::milliseconds slow_grace{60000};
  std::uint64_t min_bytes_per_second = 1024;
  std::chrono::milliseconds progress_interval{200};  // single stream
  std::chrono::milliseconds tick{150};               // parallel path
  std::chrono::milliseconds retry_pause{500};        // times the attempt number
};

using Emit = std::function<void(const Json&)>;

struct DownloadEnv {
  Emit emit;
  DownloadTimings timings;
};

Json progress_payload(std::string_view model_id, std::string_view file_name, std::uint64_t downloaded,
                      std::uint64_t total, std::string_view status, const std::optional<std::string>& error,
                      std::uint32_t file_index, std::uint32_t file_count);

inline constexpr const char* kDownloadUserAgent = "Vokra/1.0";

Result<std::shared_ptr<const http::Client>> download_http_client();

// Downloads go to https only; plain http only to this machine's loopback,
// and only for a request that started there (a public server must not steer
// us onto local services).
bool download_url_allowed(std::string_view first_url, std::string_view url);

// A GET with identity encoding, the time-outs and the address rule.
http::Request download_request(const std::string& url, const DownloadTimings& timings);

// One request. `on_head` and `on_body` answer false to stop reading;
// `stopped` then tells a stop of ours from a failure of the peer.
struct Exchange {
  std::optional<http::Response> head;
  std::optional<http::Failure> failure;  // not set when we stopped it
  bool stopped = false;
};
Exchange exchange(const http::Client& client, http::Request req,
                  const std::function<bool(const http::Response&)>& on_head,
                  const std::function<bool(std::string_view)>& on_body);

// The declared body length, when the head gives one exactly.
std::optional<std::uint64_t> declared_length(const http::Response& head);
// A header's value when it is visible ASCII.
std::optional<std::string> visible_header(const http::Response& head, std::string_view name);

}  // namespace vokra::downloads
