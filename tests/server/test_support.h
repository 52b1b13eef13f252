// Helpers for the server tests: an in-process server, a WebSocket client and
// plain HTTP requests on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "server.h"

namespace vokra::server::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Every wait in the tests is bounded: a server that stops answering fails a
// test instead of hanging it. Generous, because CI machines are busy.
constexpr std::chrono::seconds kIoLimit{30};

ServerConfig scripted_config(const std::string& data_dir);
std::string temp_dir(const std::string& name);

// A started server; stops when it goes out of scope.
struct RunningServer {
  explicit RunningServer(ServerConfig config);
  std::unique_ptr<Server> server;
  std::uint16_t port() const { return server->port(); }
};

struct WsOptions {
  std::string target = "/ws/transcribe";
  std::string origin;             // sent as the Origin header when set, as a browser would
  int receive_buffer = 0;         // SO_RCVBUF when set
  bool reading = true;            // false: nothing is read until next() is called
};

class WsClient {
 public:
  explicit WsClient(std::uint16_t port, WsOptions options = {});
  ~WsClient();
  void send_json(const json& j);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // Connecting and sending throw std::runtime_error on failure or time-out.
  // The next text message, or nothing after a close or the time-out.
  std::optional<json> next(std::chrono::milliseconds timeout = kIoLimit);
  // Messages up to and including the first of `type` (empty when it never came).
  std::vector<json> until(const std::string& type, std::chrono::milliseconds timeout = kIoLimit);
  bool closed() const { return closed_; }
  int close_code() const { return close_code_; }
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool closed_ = false;
  int close_code_ = 0;
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  json json_body() const { return json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const;  // empty when absent
};

struct HttpExtras {
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;  // send the body chunked, without a length
};

HttpReply http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body = {},
               const std::string& content_type = {}, const HttpExtras& extras = {});

struct FilePart {
  std::string name, filename, content_type, data;
};
// A multipart/form-data body; answers {content type, body}.
std::pair<std::string, std::string> multipart(const std::vector<FilePart>& parts);

// A raw socket that asked to upgrade on /ws/transcribe, and the head the
// server answered.
struct RawUpgrade {
  int fd = -1;
  std::string head;
  bool closed = false;  // the server closed the socket before the head was whole (not a time-out)
  bool upgraded() const { return head.rfind("HTTP/1.1 101", 0) == 0; }
  // The first text frame the server sent after the upgrade (empty when none came).
  std::string first_text();
};
RawUpgrade raw_upgrade(std::uint16_t port);
// An upgraded raw socket that then sends nothing; throws when not upgraded.
int open_silent_websocket(std::uint16_t port);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
std::string pcm_silence(double seconds);
std::vector<std::string> types_of(const std::vector<json>& messages);

}  // namespace vokra::server::test
