// A Doubao streaming service on 127.0.0.1 (plain ws) for tests. It decodes
// the client's binary frames on its own (header bytes, size, gzip through
// zlib directly, not the program's codec), refuses the first N upgrades with
// a status and a body, answers accepted upgrades with an X-Tt-Logid header,
// and answers each frame from a script. Server frames are built here byte by
// byte, so a fault in the program's decoder cannot hide behind the fake.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vokra::testing {

// Builds big-endian server frames and runs one background thread that serves clients one after
// another, so a second client waits until the first connection has ended. The thread reads and
// records each upgrade request, refuses or accepts it, then passes every message through parse()
// into the record and on to the script, whose actions it carries out in order. Tests set the
// script and the refusals and read the record under a mutex shared with that thread. The script is
// copied at the handshake, so it must be set before the client connects.
inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::optional<std::string> zlib_gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  char buf[4096];
  // Each pass empties up to 4096 bytes of output. Input that is empty or cut short makes no more
  // progress, ends in Z_BUF_ERROR and gives nullopt, so a partial result is not returned.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

inline std::string zlib_gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The bound is taken after the init so that it counts the gzip wrapper. It leaves room for the
  // whole stream, which lets a single Z_FINISH call complete it.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Server frames. Flags: bit 0 a sequence number, 0b0010 the last packet.
inline std::string doubao_response(const std::string& json, unsigned flags = 0x1, bool gzip = true) {
  // The second byte holds the type above the flags: flags 0x3 give 0x93. The low half of the third
  // byte is 1 for gzip, the same value parse() tests for.
  std::string out{0x11, static_cast<char>(0x90 | flags), static_cast<char>(gzip ? 0x11 : 0x10), 0x00};
  // The sequence number sits between header and size, so it must be present exactly when bit 0 is
  // set, or a reader takes its bytes for the size.
  if ((flags & 0x1) != 0) out += be32(7);
  const std::string payload = gzip ? zlib_gzip(json) : json;
  return out + be32(static_cast<std::uint32_t>(payload.size())) + payload;
}
// The text is pasted into the JSON as it is, so quotes and backslashes in it must already be
// escaped.
inline std::string doubao_result(const std::string& text, bool last) {
  return doubao_response(R"({"result":{"text":")" + text + R"(","utterances":[]}})", last ? 0x3 : 0x1);
}
// The flags are zero, so no sequence number is written; the code comes straight after the header,
// then the size and the uncompressed message.
inline std::string doubao_error(std::uint32_t code, const std::string& message) {
  return std::string{0x11, static_cast<char>(0xF0), 0x10, 0x00} + be32(code) +
         be32(static_cast<std::uint32_t>(message.size())) + message;
}

class FakeDoubaoPeer {
 public:
  struct Frame {
    bool binary = true;
    unsigned type = 0, flags = 0, serialization = 0, compression = 0;
    // The size the client wrote, kept as sent so a test can compare it with what arrived.
    std::uint32_t declared = 0;
    std::string payload;  // decompressed when gzip; raw otherwise
    // True only if the body unpacked and its compressed length equals `declared`; it stays false
    // for uncompressed frames.
    bool gzip_ok = false;
    std::chrono::steady_clock::time_point at;
  };
  struct Connection {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<Frame> frames;
    bool refused = false;
    // Names match in any case and the first match wins. A missing header gives an empty string,
    // the same as a header with an empty value.
    std::string header(const std::string& name) const {
      for (const auto& [k, v] : headers) {
        if (boost::beast::iequals(k, name)) return v;
      }
      return {};
    }
  };
  struct Action {
    // Close uses `code` and takes `data` as its reason, Sleep uses `ms`, and Binary and Text use
    // `data`. CloseNoFrame closes with a default reason, which carries no status code.
    enum Kind { Binary, Text, Close, CloseNoFrame, Drop, Sleep } kind = Binary;
    std::string data;
    std::uint16_t code = 1000;
    int ms = 0;
  };
  using Script = std::function<std::vector<Action>(const Frame&, const Connection&)>;

  // Port 0 lets the system pick a free port, so several peers can run at once. The thread starts
  // in the body, when all the members it uses have been built.
  FakeDoubaoPeer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDoubaoPeer() {
    // Set before the shutdown so that serve() sees it when its accept returns. The join then waits
    // for any connection still being served, so clients should have closed by now.
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  void script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // The next `count` upgrades get this status and body.
  void refuse(unsigned count, unsigned status, std::string body) {
    std::lock_guard lock(mu_);
    refuse_count_ = count;
    refuse_status_ = status;
    refuse_body_ = std::move(body);
  }
  // Benchmarks: record frames without their payloads (the record is copied
  // for every script call).
  void keep_payloads(bool keep) {
    std::lock_guard lock(mu_);
    keep_payloads_ = keep;
  }
  std::vector<Connection> connections() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  static Action binary(std::string bytes) { return {Action::Binary, std::move(bytes)}; }
  static Action text(std::string s) { return {Action::Text, std::move(s)}; }
  static Action close(std::uint16_t code, std::string reason) { return {Action::Close, std::move(reason), code}; }
  static Action close_without_frame() { return {Action::CloseNoFrame, {}}; }
  static Action drop() { return {Action::Drop, {}}; }
  static Action sleep(int ms) { return {Action::Sleep, {}, 0, ms}; }

  // The answers of a well-behaved service: an acknowledgement for the full
  // request, then `results` after the last audio packet.
  static Script answering(std::vector<Action> results) {
    return [results](const Frame& f, const Connection&) -> std::vector<Action> {
      // Types 1 and 2 are read from the client's frame. A type 2 frame with flags 0x2 or 0x3 gets
      // the results; with 0x0 or 0x1 it gets no answer.
      if (f.type == 1) return {binary(doubao_response("{}", 0x1))};
      if (f.type == 2 && (f.flags & 0x2) != 0) return results;
      return {};
    };
  }

 private:
  static Frame parse(const std::string& m, bool binary) {
    Frame f;
    f.binary = binary;
    f.at = std::chrono::steady_clock::now();
    // Text and messages too short for header and size are kept whole in `payload`, with the type
    // and the other header fields left at zero.
    if (!binary || m.size() < 8) {
      f.payload = m;
      return f;
    }
    // Plain char may be signed, and a byte such as 0x90 would then shift as a negative number.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(m[i]); };
    f.type = b(1) >> 4;
    f.flags = b(1) & 0xF;
    f.serialization = b(2) >> 4;
    f.compression = b(2) & 0xF;
    // The size is read right after the four header bytes: 00 00 01 2C gives 300. Widening before
    // the shift keeps a high first byte out of the sign bit of an int.
    f.declared = (std::uint32_t{b(4)} << 24) | (std::uint32_t{b(5)} << 16) | (std::uint32_t{b(6)} << 8) | b(7);
    const std::string body = m.substr(8);
    if (f.compression == 1) {
      auto plain = zlib_gunzip(body);
      f.gzip_ok = plain.has_value() && f.declared == body.size();
      f.payload = plain.value_or("");
    } else {
      f.payload = body;
    }
    return f;
  }

  void serve() {
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      timeval tv{5, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      Connection seen;
      seen.target = std::string(req.target());
      for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      std::size_t index;
      Script script;
      bool refuse = false;
      unsigned status = 0;
      std::string body;
      {
        std::lock_guard lock(mu_);
        // Refusals are counted per upgrade request: after refuse(2, ...) two are turned away and
        // the third is accepted. Refused ones are recorded too.
        if (refuse_count_ > 0) {
          --refuse_count_;
          refuse = true;
          status = refuse_status_;
          body = refuse_body_;
        }
        seen.refused = refuse;
        // Records are only appended, so this index keeps pointing at this connection's entry.
        index = seen_.size();
        seen_.push_back(seen);
        script = script_;
      }
      if (refuse) {
        http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
        res.body() = body;
        res.prepare_payload();
        http::write(socket, res, ec);
        continue;
      }
      websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set("X-Tt-Logid", "20261214fake0001"); }));
      // The request was already taken off the socket above, so it is handed over here; the
      // decorator has to be set before this call to reach the response.
      ws.accept(req, ec);
      if (ec) continue;
      for (bool open = true; open;) {
        beast::flat_buffer in;
        ws.read(in, ec);
        if (ec) break;
        const Frame frame = parse(beast::buffers_to_string(in.data()), !ws.got_text());
        Connection so_far;
        {
          std::lock_guard lock(mu_);
          seen_[index].frames.push_back(frame);
          // Only the stored copy loses its payload; the script still gets the full frame as its
          // first argument.
          if (!keep_payloads_) seen_[index].frames.back().payload.clear();
          // The record is copied so that the script runs without the lock and may itself call
          // connections() or script().
          so_far = seen_[index];
        }
        for (const auto& a : script ? script(frame, so_far) : std::vector<Action>{}) {
          if (a.kind == Action::Binary || a.kind == Action::Text) {
            ws.text(a.kind == Action::Text);
            ws.write(boost::asio::buffer(a.data), ec);
          } else if (a.kind == Action::Sleep) {
            std::this_thread::sleep_for(std::chrono::milliseconds(a.ms));
          } else if (a.kind == Action::Close || a.kind == Action::CloseNoFrame) {
            if (a.kind == Action::Close) {
              ws.close(websocket::close_reason(static_cast<websocket::close_code>(a.code), a.data), ec);
            } else {
              ws.close(websocket::close_reason(), ec);
            }
            // Reads on until the client's closing reply or an error ends the stream, so the socket
            // is not torn down during the closing handshake. Actions after a close are skipped.
            for (beast::flat_buffer drain; !ec;) ws.read(drain, ec);
            open = false;
            break;
          } else {
            // Closes the TCP socket directly, so the client sees the connection end without a
            // WebSocket close.
            beast::get_lowest_layer(ws).close(ec);
            open = false;
            break;
          }
        }
      }
    }
  }

  // Declared before the acceptor, which is built from it. It is never run, since all socket calls
  // here block.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  Script script_;
  unsigned refuse_count_ = 0, refuse_status_ = 0;
  bool keep_payloads_ = true;
  std::string refuse_body_;
  std::vector<Connection> seen_;
};

}  // namespace vokra::testing
