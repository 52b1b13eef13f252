// A WebSocket client for the providers' sockets: one connection, used by
// one task at a time, every wait bounded by a deadline. TLS connections
// verify the peer against the system's trusted certificates (plus an extra
// CA file when given), send SNI and check the host name. Beast stays inside
// ws_client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vokra::ws {

using Clock = std::chrono::steady_clock;

struct Message {
  enum class Kind { Text, Binary, Close, End };
  Kind kind = Kind::End;
  std::string data;                         // Text, Binary
  std::optional<std::string> close_reason;  // Close: the reason of its close frame, when it had one
  std::uint16_t close_code = 0;
};

struct ConnectOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // added to the handshake, in order
  std::chrono::milliseconds timeout{15'000};                 // connect, TLS and handshake together
  std::string extra_ca_file;
  bool user_agent = true;  // false: the handshake carries no User-Agent
};

class Client {
 public:
  // ws:// or wss:// URL. The failure text describes what went wrong; a
  // refused handshake names the HTTP status ("HTTP error: 401 Unauthorized").
  static Result<std::unique_ptr<Client>> connect(const std::string& url, const ConnectOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The handshake response's status (101 on success).
  unsigned status() const;

  Status send_text(std::string_view text, Clock::time_point deadline);
  Status send_binary(std::string_view bytes, Clock::time_point deadline);
  // The next message; none when the deadline came first (the connection is
  // then unusable); a failure text for a read error.
  Result<std::optional<Message>> read(Clock::time_point deadline);
  // A message that has already arrived, without waiting; none when nothing
  // is ready (the read stays pending and the next read or poll takes it up).
  Result<std::optional<Message>> poll();
  // The close handshake, bounded; failures are ignored.
  void close(std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vokra::ws
