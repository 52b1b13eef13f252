// A WebSocket client for the shell's bridge, for tests and benchmarks: it
// speaks the page side of the wire protocol from C++ on 127.0.0.1. Beast
// stays inside its .cpp.
#pragma once

#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <fstream>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace vokra::shell::testing {

// Peak resident memory of this process in KiB since the last reset_peak(),
// for tests and benchmarks that bound what a flood costs.
inline long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Frame {
  bool binary = false;
  std::string data;
  Json json() const;  // parse of a text frame (null when it is not JSON)
};

struct ConnectOptions {
  std::string label;
  std::string token;
  std::string origin;  // empty: http://127.0.0.1:<port>; "-": no Origin header
  std::string host;    // empty: 127.0.0.1:<port>
};

class BridgeTestClient {
 public:
  BridgeTestClient();
  ~BridgeTestClient();
  BridgeTestClient(const BridgeTestClient&) = delete;
  BridgeTestClient& operator=(const BridgeTestClient&) = delete;

  // 101 when the upgrade was accepted; otherwise the HTTP status of the refusal
  // (0 when no HTTP answer came at all).
  int connect(std::uint16_t port, const ConnectOptions& options);

  void send_text(const std::string& text);
  // Stops taking frames off the socket (after the one being read), as a page
  // too busy to read would; frames wait in the shell meanwhile.
  void set_reading(bool on);
  void send_binary(const std::string& bytes);

  // The next frame, or nothing when none came within `timeout` or the connection closed.
  std::optional<Frame> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next frame as JSON; a missing frame fails the current test and gives null.
  Json next_json(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Sends {"t":"invoke",...} with a fresh id and waits for its result,
  // keeping other frames for next(). Answers the whole result object.
  Json invoke(const std::string& cmd, const Json& args = Json::object());
  // listen/unlisten, waiting for the answer.
  Json listen(const std::string& event, bool on = true);
  std::uint32_t next_id();

  bool closed() const;
  // Close code and reason sent by the shell, once closed (code 0 when none).
  std::uint16_t close_code() const;
  std::string close_reason() const;
  // Waits until the shell closed the connection.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  Json wait_result(std::uint32_t id);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain HTTP GET on 127.0.0.1: status, headers (lower-case names) and body.
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};
HttpAnswer http_get(std::uint16_t port, const std::string& target);

// u32 LE id | u32 LE n | name | body
std::string raw_invoke_frame(std::uint32_t id, const std::string& cmd, const std::string& body);

}  // namespace vokra::shell::testing
