// A speech service on 127.0.0.1 for tests, speaking plain HTTP/1.1 over a
// raw socket so it can record exactly what arrived (method, target, headers
// in the order and spelling sent, the body bytes) and misbehave on cue:
// a delay before the head, a body cut off mid-way, an answer without end.
// Each connection carries one exchange and is closed after it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vokra::testing {

// Accepts connections one at a time on a background thread, and for each reads a whole request,
// records it, picks a reply and sends it. A script takes precedence over the queued replies, and
// with neither the client gets a 200 with an empty body. The requests, the queue and the script
// are shared with the test thread under one mutex. A request is recorded before its answer goes
// out, so a test that has received the answer will find it in seen().
class FakePeer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Seen {
    std::string method, target, body;
    Headers headers;  // as sent, in order
    // Ignores case and returns the first match; nullopt tells a missing header from one sent with
    // an empty value.
    std::optional<std::string> header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
      }
      return std::nullopt;
    }
    std::vector<std::string> header_names() const {
      std::vector<std::string> out;
      for (const auto& h : headers) out.push_back(h.first);
      return out;
    }
  };
  struct Reply {
    int status = 200;
    std::string body;
    // Content-Length and Connection are added when the reply is sent, so they do not belong in
    // this list.
    Headers headers = {{"Content-Type", "application/json"}};
    std::chrono::milliseconds delay{0};   // before the head
    bool cut_body = false;                // announce the length, send half, close
    // Takes precedence over `body`, `cut_body` and `stall`, none of which is looked at when this
    // is set.
    std::size_t endless_bytes = 0;        // > 0: send this many body bytes with no length, then close
    bool stall = false;                   // send the head and half the body, then wait for the client to give up
  };
  using Script = std::function<Reply(const Seen&)>;

  FakePeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The port was left at zero for the system to choose, so the bound address is read back to
    // learn it.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePeer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // The serving thread holds `this`, so the object must stay where it was built.
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Replies in order; the last one repeats.
  void reply(Reply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  void script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // An address where nothing listens (connections are refused).
  static std::string refused_base() {
    // Binding makes the system name a free port; the socket never listens and is closed again, so
    // a connection to that port finds no listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }

 private:
  static bool send_all(int c, std::string_view data) {
    while (!data.empty()) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // has hung up into an error return instead of a signal that would end the test process.
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A client that goes silent makes recv fail after five seconds, so it cannot hold the thread
      // for good.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string buf;
    char chunk[65536];
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      // A client that leaves or times out before the head is complete is not recorded and gets no
      // answer.
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    Seen seen;
    const std::string head = buf.substr(0, head_end);
    std::size_t pos = head.find("\r\n");
    const std::string request_line = head.substr(0, pos);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    seen.method = request_line.substr(0, sp1);
    // For "POST /v1/x HTTP/1.1" the spaces are at 4 and 10, so five characters from position 5
    // give "/v1/x".
    seen.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t content_length = 0;
    bool expect_continue = false;
    // `pos` stands on the line break before the next header. The last header has no break after
    // it, because `head` was cut at the blank line, so it runs to the end.
    while (pos != std::string::npos && pos < head.size()) {
      const std::size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // The names are compared before the move into `headers` below empties them.
        if (strcasecmp(name.c_str(), "Content-Length") == 0) content_length = std::stoull(value);
        if (strcasecmp(name.c_str(), "Expect") == 0) expect_continue = true;
        seen.headers.emplace_back(std::move(name), std::move(value));
      }
      pos = next;
    }
    // A client that sent Expect may hold its body back until it gets this interim answer, so it
    // has to go out before the body is read.
    if (expect_continue && !send_all(c, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    // The last read of the head may have brought in part of the body. What is still missing is
    // counted by Content-Length alone.
    std::string body = buf.substr(head_end + 4);
    while (body.size() < content_length) {
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      body.append(chunk, static_cast<std::size_t>(n));
    }
    seen.body = std::move(body);
    Reply reply;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      if (script_) {
        // The script runs with the mutex held, so it must not call seen(), reply() or script() on
        // this peer, which would lock it again.
        reply = script_(seen);
      } else if (!replies_.empty()) {
        reply = replies_.front();
        // The last reply stays in the queue: with A and B queued, the answers are A, B, B and so
        // on.
        if (replies_.size() > 1) replies_.pop_front();
      }
    }
    // The wait comes after the lock is released, so a test can call seen() in the meantime.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (reply.endless_bytes > 0) {
      out += "Connection: close\r\n\r\n";
      if (!send_all(c, out)) return;
      const std::string block(65536, 'x');
      // Whole blocks are sent, so the amount is rounded up: 100000 asks for two blocks, 131072
      // bytes. A client that hangs up ends it sooner.
      for (std::size_t sent = 0; sent < reply.endless_bytes; sent += block.size()) {
        if (!send_all(c, block)) return;
      }
      return;
    }
    // The full length is announced even when half is sent: a 10-byte body promises 10 and delivers
    // 5. An empty body cannot be cut, since half of it is already all of it.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.cut_body || reply.stall ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
    if (send_all(c, out) && reply.stall) {
      // Holds the connection open until the client closes it or sends nothing for the five seconds
      // of the receive timeout.
      while (::recv(c, chunk, sizeof chunk, 0) > 0) {
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the serving thread reads it without taking the mutex.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::deque<Reply> replies_;
  Script script_;
};

}  // namespace vokra::testing
