// A WebSocket service on 127.0.0.1 for tests (plain ws): it records the
// handshake (target and headers in order) and every frame it received, and
// answers each frame from a script: text or binary frames, a close with a
// reason, or dropping the connection. It can also refuse the handshake with
// an HTTP status. One connection at a time, each bounded by a read timeout.
// Frames carry their arrival time (pacing is measured by it), and the close
// a client sent is recorded with its code (0: a close frame without code).
// An answer may wait for the pong of the next ping the client sends, as a
// service's recogniser answers only after its socket took the ping; and the
// peer may send its close frame and then stop reading, holding the
// connection open.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait_until.h"

namespace vokra::testing {

class FakeWsPeer {
 public:
  struct Frame {
    bool text = true;
    std::string data;
    std::chrono::steady_clock::time_point at{};
  };
  struct Seen {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<Frame> frames;
    bool client_closed = false;         // the client sent a close message
    std::uint16_t client_close_code = 0;
    bool ended = false;                 // the connection is over
    std::string header(const std::string& name) const {
      for (const auto& [k, v] : headers) {
        if (boost::beast::iequals(k, name)) return v;
      }
      return {};
    }
  };
  struct Action {
    enum Kind { Text, Binary, Close, Drop, CloseAndStall } kind = Text;
    std::string data;  // Close: the reason
    std::uint16_t code = 1000;  // Close
    std::chrono::milliseconds delay{0};  // waited before this action
    bool after_pong = false;  // Text, Binary: written right after the pong of the next ping
  };
  // Called for each frame with everything the connection received so far.
  using Script = std::function<std::vector<Action>(const Frame&, const Seen&)>;

  FakeWsPeer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeWsPeer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stall_cv_.notify_all();
    // shutdown wakes a blocked accept; closing the descriptor alone does not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  void script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // Frames sent as soon as a connection is accepted (services that speak first).
  void greet(std::vector<Action> frames) {
    std::lock_guard lock(mu_);
    greeting_ = std::move(frames);
  }
  void refuse_with(unsigned status) {
    std::lock_guard lock(mu_);
    refuse_ = status;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string base() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  static Action text(std::string s) { return {Action::Text, std::move(s)}; }
  static Action close(std::string reason) { return {Action::Close, std::move(reason)}; }
  static Action close_with(std::uint16_t code, std::string reason) { return {Action::Close, std::move(reason), code}; }
  static Action binary(std::string s) { return {Action::Binary, std::move(s)}; }
  static Action later(Action a, std::chrono::milliseconds delay) {
    a.delay = delay;
    return a;
  }
  // The close frame, then nothing: the peer reads no more and keeps the
  // connection until it is destroyed.
  static Action close_and_stall(std::string reason) { return {Action::CloseAndStall, std::move(reason)}; }
  // `actions` written only once the pong of the next ping has gone out.
  static std::vector<Action> after_pong(std::vector<Action> actions) {
    for (auto& a : actions) a.after_pong = true;
    return actions;
  }

  // Whether connection `i` ended with the client's close message; the peer
  // reads it on its own thread, after the client has moved on.
  bool closed_by_client(std::size_t i) {
    return wait_until([i](const std::vector<Seen>& s) { return s.size() > i && s[i].client_closed; });
  }

  // Waits until `pred` holds for what was seen, at most `timeout`.
  bool wait_until(const std::function<bool(const std::vector<Seen>&)>& pred,
                  std::chrono::milliseconds timeout = kWaitLimit) {
    return ::vokra::testing::wait_until([&] { return pred(seen()); }, timeout);
  }
  static Action drop() { return {Action::Drop, {}}; }

 private:
  // A server frame as bytes (unmasked): opcode 0x1 text, 0x2 binary, 0x8 close.
  static std::string frame(std::uint8_t opcode, const std::string& payload) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    const std::uint64_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(n);
    } else if (n < 65536) {
      f += static_cast<char>(126);
      for (int s = 8; s >= 0; s -= 8) f += static_cast<char>((n >> s) & 0xff);
    } else {
      f += static_cast<char>(127);
      for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((n >> s) & 0xff);
    }
    return f + payload;
  }

  // The connection's socket: once the pong Beast writes for a ping has gone
  // out whole, the frames held for it follow, before any later read.
  class TappedSocket : public boost::asio::ip::tcp::socket {
   public:
    using boost::asio::ip::tcp::socket::socket;
    TappedSocket(TappedSocket&&) = default;
    std::size_t pong_due = 0;  // bytes of a pong still to be written
    std::string held;          // frames waiting for that pong

    template <class Buffers>
    std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
      const std::size_t n = boost::asio::ip::tcp::socket::write_some(b, ec);
      if (!ec && pong_due > 0) {
        pong_due -= std::min(n, pong_due);
        if (pong_due == 0 && !held.empty()) {
          boost::asio::write(static_cast<boost::asio::ip::tcp::socket&>(*this), boost::asio::buffer(held), ec);
          held.clear();
        }
      }
      return n;
    }
    // Beast closes a stream of its own type through this.
    friend void teardown(boost::beast::role_type role, TappedSocket& s, boost::system::error_code& ec) {
      boost::beast::websocket::teardown(role, static_cast<boost::asio::ip::tcp::socket&>(s), ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
      boost::system::error_code ec;
      const std::size_t n = write_some(b, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

  void serve() {
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    for (;;) {
      boost::system::error_code ec;
      TappedSocket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
      timeval tv{5, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      Seen seen;
      seen.target = std::string(req.target());
      for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      std::size_t index;
      unsigned refuse;
      Script script;
      std::vector<Action> greeting;
      {
        std::lock_guard lock(mu_);
        index = seen_.size();
        seen_.push_back(seen);
        refuse = refuse_;
        script = script_;
        greeting = greeting_;
      }
      if (refuse != 0) {
        http::response<http::string_body> res{static_cast<http::status>(refuse), req.version()};
        res.body() = R"({"error":"refused"})";
        res.prepare_payload();
        http::write(socket, res, ec);
        std::lock_guard lock(mu_);
        seen_[index].ended = true;
        continue;
      }
      websocket::stream<TappedSocket> ws(std::move(socket));
      ws.accept(req, ec);
      if (ec) continue;
      // A pong's frame: two bytes of header and the ping's payload (at most 125).
      ws.control_callback([&ws](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) ws.next_layer().pong_due = 2 + payload.size();
      });
      bool open = true;
      for (const auto& a : greeting) {
        if (a.kind == Action::Close) {
          ws.close(websocket::close_reason(static_cast<websocket::close_code>(a.code), a.data), ec);
          for (beast::flat_buffer drain; !ec;) ws.read(drain, ec);
          open = false;
          break;
        }
        ws.text(a.kind == Action::Text);
        ws.write(boost::asio::buffer(a.data), ec);
      }
      while (open) {
        beast::flat_buffer in;
        ws.read(in, ec);
        if (ec == websocket::error::closed) {
          std::lock_guard lock(mu_);
          seen_[index].client_closed = true;
          seen_[index].client_close_code = static_cast<std::uint16_t>(ws.reason().code);
        }
        if (ec) break;
        Frame got{ws.got_text(), beast::buffers_to_string(in.data()), std::chrono::steady_clock::now()};
        Seen so_far;
        {
          std::lock_guard lock(mu_);
          seen_[index].frames.push_back(got);
          so_far = seen_[index];
        }
        for (const auto& a : script ? script(got, so_far) : std::vector<Action>{}) {
          if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
          if (a.after_pong && (a.kind == Action::Text || a.kind == Action::Binary)) {
            ws.next_layer().held += FakeWsPeer::frame(a.kind == Action::Text ? 0x1 : 0x2, a.data);
          } else if (a.kind == Action::CloseAndStall) {
            std::string body{static_cast<char>(a.code >> 8), static_cast<char>(a.code & 0xff)};
            boost::asio::write(static_cast<boost::asio::ip::tcp::socket&>(ws.next_layer()),
                               boost::asio::buffer(FakeWsPeer::frame(0x8, body + a.data)), ec);
            std::unique_lock lock(mu_);
            stall_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_; });
            open = false;
            break;
          } else if (a.kind == Action::Text || a.kind == Action::Binary) {
            ws.text(a.kind == Action::Text);
            ws.write(boost::asio::buffer(a.data), ec);
          } else if (a.kind == Action::Close) {
            ws.close(websocket::close_reason(static_cast<websocket::close_code>(a.code), a.data), ec);
            for (beast::flat_buffer drain; !ec;) ws.read(drain, ec);
            open = false;
            break;
          } else {
            beast::get_lowest_layer(ws).close(ec);
            open = false;
            break;
          }
        }
      }
      beast::error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
      std::lock_guard lock(mu_);
      seen_[index].ended = true;
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Script script_;
  unsigned refuse_ = 0;
  std::vector<Action> greeting_;
  std::vector<Seen> seen_;
  std::condition_variable stall_cv_;
  bool stopping_ = false;
};

}  // namespace vokra::testing
