// A WebSocket client for the providers' sockets: one connection, used by
// one task at a time, every wait bounded by a deadline. TLS connections
// verify the peer against the system's trusted certificates (plus an extra
// CA file when given), send SNI and check the host name. Beast stays inside
// ws_client.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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

// The largest message a connection reads; a larger one fails the read
// and ends the connection.
inline constexpr std::size_t kMaxMessageBytes = 16u << 20;

struct Message {
  enum class Kind { Text, Binary, Close, End };
  Kind kind = Kind::End;
  std::string data;                         // Text, Binary
  std::optional<std::string> close_reason;  // Close: the reason of its close frame, when it had one
  std::uint16_t close_code = 0;
};

// What the handshake response said, refused or not: the log id of a service
// is a response header, and a refusal explains itself in its body.
struct Handshake {
  unsigned status = 0;  // 0: no response arrived
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ConnectOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // added to the handshake, in order
  std::chrono::milliseconds timeout{15'000};                 // connect, TLS and handshake together
  std::string extra_ca_file;
  Handshake* handshake = nullptr;  // when set, receives the handshake response
  bool user_agent = true;          // false: the handshake carries no User-Agent
  // Header names (any case) that lead the upgrade request in this order,
  // the library's own (Host, Upgrade, Connection, Sec-WebSocket-Key,
  // Sec-WebSocket-Version) included; the others follow in their order.
  std::vector<std::string> order;
  // Once it reads true, the connect and every later wait of the client give
  // up (the connect with "connect cancelled").
  std::shared_ptr<const std::atomic<bool>> cancel;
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
  friend class Duplex;
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What one wait on a Duplex's channel gave.
struct Received {
  enum class Kind { Message, Timeout, Interrupted, Failed };
  Kind kind = Kind::Timeout;
  Message message;    // Message: Text, Binary, Close or End
  std::string error;  // Failed: the read error's text
  // The highest number sent by `Duplex::ping` whose pong was read before
  // this message (0: none). A peer answers pings in the order it reads them,
  // on the stream its messages take, so the peer had read everything written
  // before that ping when it wrote this message.
  std::uint64_t answered = 0;
};

// Whether `r` ends the stream: a close, the end or a failed read.
inline bool ends_stream(const Received& r) {
  return r.kind == Received::Kind::Failed ||
         (r.kind == Received::Kind::Message && (r.message.kind == Message::Kind::Close || r.message.kind == Message::Kind::End));
}

// A connected client that one task reads while others write. The connection
// gets a thread of its own ("ws-io") that keeps one read pending and queues
// what arrives in a channel bounded in messages and in bytes; when it is full
// reading pauses, so a peer that floods messages is held back by TCP, not by
// our memory.
// Writes are queued on that thread in call order. The last owner's release
// shuts the socket and joins the thread.
class Duplex {
 public:
  static std::shared_ptr<Duplex> start(std::unique_ptr<Client> client, std::size_t capacity = 1024);
  ~Duplex();
  Duplex(const Duplex&) = delete;
  Duplex& operator=(const Duplex&) = delete;

  // Waits until the message is written or the deadline; at the deadline the
  // socket is shut (the connection is unusable) and the send fails.
  Status send_text(std::string_view text, Clock::time_point deadline);
  Status send_binary(std::string_view bytes, Clock::time_point deadline);
  // Sends a ping whose payload is `number` in decimal, after every write
  // queued before it. Numbers must grow from one ping to the next; a pong
  // counts (see `Received::answered`) only for a number already pinged.
  Status ping(std::uint64_t number, Clock::time_point deadline);
  // Sends a close message (code 0: a close frame without code or reason) and
  // waits at most `bound` for it to complete; then the socket is shut.
  // Failures are ignored.
  void close(std::chrono::milliseconds bound, std::uint16_t code = 0);
  // Whether `close` was called: from then on what ends the stream (the
  // peer's answer, or a read the close cut short) comes from our own close.
  bool closing() const { return closing_.load(); }

  // The next received message in arrival order. Close, End and Failed end
  // the stream: once one arrived, every later call answers it again.
  Received recv(Clock::time_point deadline);
  // A message that has already arrived, without waiting.
  std::optional<Received> try_recv();
  // Wakes a waiting recv; it and every later recv answer Interrupted.
  void interrupt();

  // Duplex connections alive in the process (tests count leaks with it).
  static std::size_t alive();
  // Bytes of received messages waiting in the channel, and whether reading
  // has paused because the channel is full.
  std::size_t queued_bytes() const;
  bool reading_paused() const;

 private:
  struct Impl;
  explicit Duplex(std::unique_ptr<Impl> impl);
  Status send(std::string_view data, bool text, Clock::time_point deadline);
  Status write(std::string data, bool text, bool ping, Clock::time_point deadline);
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> closing_{false};
};

}  // namespace vokra::ws
