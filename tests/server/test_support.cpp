/*
 * Runs a real server on loopback for the tests and talks to it as a WebSocket client, a one-shot
 * HTTP client or a bare socket. A WsClient has no thread of its own: its handlers run while one of
 * its methods drives the io_context, so messages that arrive during a send are queued and handed
 * out later by next() and until(). Connects, writes and reads carry time limits, so a server that
 * hangs fails a test rather than stalling the suite. Failed set-up and failed writes throw, while
 * an answer that does not come is reported as an empty result.
 */
#include "test_support.h"

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vokra::server::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The process id keeps parallel runs apart and the clock count keeps calls within one run apart.
// The directory is left in place afterwards.
std::string temp_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vokra-server-test-" + name + "-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

ServerConfig scripted_config(const std::string& data_dir) {
  ServerConfig c;
  // Port 0 lets the system pick a free port, so servers running side by side do not collide.
  c.port = 0;
  c.recognizer = "scripted";
  c.data_dir = data_dir;
  c.worker_threads = 2;
  return c;
}

// start() reports failure as text. Throwing here means that a constructed RunningServer has
// started.
RunningServer::RunningServer(ServerConfig config) : server(std::make_unique<Server>(std::move(config))) {
  auto error = server->start();
  if (!error.empty()) throw std::runtime_error(error);
}

namespace {

// Runs `ioc` until `done` or the deadline; answers whether `done` was reached.
bool run_until(asio::io_context& ioc, const bool& done, std::chrono::steady_clock::time_point deadline) {
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // A context that ran out of work stays stopped, and would run nothing more without this
    // restart. One handler runs per turn, so `done` is checked after each.
    ioc.restart();
    ioc.run_one_until(deadline);
  }
  return done;
}

}  // namespace

struct WsClient::Impl {
  // Declared before the stream, so it is destroyed after it; the stream's socket needs a living
  // context.
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  // One read is always pending; messages wait here until asked for.
  beast::flat_buffer buffer;
  // Raw text in order of arrival, parsed when next() takes it out.
  std::deque<std::string> inbox;
  bool ended = false;
  bool deaf = false;  // no read started yet
  // Starts itself again after each message until an error sets `ended`. Call it once per
  // connection, since a websocket stream allows one pending read at a time.
  void read() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        return;
      }
      // Binary messages are dropped. The buffer is emptied either way, or the next message would
      // be appended to this one.
      if (ws.got_text()) inbox.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      read();
    });
  }
  // A write that gives up after kIoLimit instead of blocking the test.
  void write(bool text, const std::string& data) {
    // The handler writes to these locals by reference, so this function must not return before the
    // handler has run.
    bool done = false;
    beast::error_code result;
    ws.text(text);
    ws.async_write(asio::buffer(data), [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!run_until(ioc, done, std::chrono::steady_clock::now() + kIoLimit)) {
      beast::error_code ignored;
      // Closing the socket aborts the pending write; the second run then lets its handler finish
      // while `done` and `result` still exist.
      ws.next_layer().close(ignored);
      run_until(ioc, done, std::chrono::steady_clock::now() + 5s);
      throw std::runtime_error("websocket write did not finish within the time limit");
    }
    if (result) throw std::runtime_error("websocket write failed: " + result.message());
  }
};

WsClient::WsClient(std::uint16_t port, WsOptions options) : impl_(std::make_unique<Impl>()) {
  auto deadline = std::chrono::steady_clock::now() + kIoLimit;
  bool done = false;
  beast::error_code result;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  auto& socket = impl_->ws.next_layer();
  // Opened by hand so that the receive buffer size is set before connecting, when TCP agrees on
  // its window scale.
  socket.open(tcp::v4());
  if (options.receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  if (!options.origin.empty()) {
    impl_->ws.set_option(websocket::stream_base::decorator(
        [origin = options.origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  }
  // Connect and handshake share one flag and one deadline: a failed connect ends the wait at once,
  // a successful one leaves `done` to the handshake.
  socket.async_connect(server, [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    impl_->ws.async_handshake("127.0.0.1:" + std::to_string(port), options.target, [&](beast::error_code hec) {
      result = hec;
      done = true;
    });
  });
  if (!run_until(impl_->ioc, done, deadline)) {
    beast::error_code ignored;
    impl_->ws.next_layer().close(ignored);
    run_until(impl_->ioc, done, std::chrono::steady_clock::now() + 5s);
    throw std::runtime_error("websocket handshake did not finish within the time limit");
  }
  if (result) throw std::runtime_error("websocket handshake failed: " + result.message());
  // Without a pending read, incoming messages stay in the socket buffers, which lets a test play a
  // client that does not keep up. The first next() starts reading.
  if (options.reading) impl_->read();
  else impl_->deaf = true;
}

// Drops the TCP connection without a closing handshake; close() is the polite way.
WsClient::~WsClient() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

void WsClient::send_json(const json& j) { send_text(j.dump()); }

void WsClient::send_text(const std::string& text) { impl_->write(true, text); }

void WsClient::send_binary(const std::string& bytes) { impl_->write(false, bytes); }

std::optional<json> WsClient::next(std::chrono::milliseconds timeout) {
  if (impl_->deaf) {
    impl_->deaf = false;
    impl_->read();
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (impl_->inbox.empty() && !impl_->ended && std::chrono::steady_clock::now() < deadline) {
    impl_->ioc.restart();
    impl_->ioc.run_one_until(deadline);
  }
  // Queued messages go out before the end of the connection is reported, so closed_ is set here
  // once the inbox is empty. Text that is not JSON gives a discarded value, not an exception.
  if (!impl_->inbox.empty()) {
    auto text = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return json::parse(text, nullptr, false);
  }
  if (impl_->ended) {
    closed_ = true;
    close_code_ = impl_->ws.reason().code;
  }
  return std::nullopt;
}

// Returns the messages up to and including the first of `type`. An empty result means that it did
// not come in time or the connection ended; messages taken on the way are then gone.
std::vector<json> WsClient::until(const std::string& type, std::chrono::milliseconds timeout) {
  std::vector<json> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time-out covers the whole wait: with 300 ms allowed and a message after 120 ms, the next
    // wait gets 180 ms. The cast rounds down, so a last fraction of a millisecond is raised to 1
    // ms.
    auto m = next(std::max(left, 1ms));
    if (!m) break;
    out.push_back(*m);
    if (m->value("type", "") == type) return out;
  }
  out.clear();
  return out;
}

void WsClient::close() {
  bool done = false;
  impl_->ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for the close handler and also for the pending read to end, so that the server's side of
  // the closing is seen too.
  while ((!done || !impl_->ended) && std::chrono::steady_clock::now() < deadline) {
    impl_->ioc.restart();
    impl_->ioc.run_one_until(deadline);
  }
  if (!done) {
    // Never leave the close handler pointing at this frame.
    beast::error_code ignored;
    impl_->ws.next_layer().close(ignored);
    run_until(impl_->ioc, done, std::chrono::steady_clock::now() + 5s);
  }
  closed_ = true;
}

// Names match in any letter case and the first match wins. An absent header and an empty one both
// give an empty string.
std::string HttpReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return {};
}

HttpReply http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
               const std::string& content_type, const HttpExtras& extras) {
  namespace bhttp = beast::http;
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  if (!content_type.empty()) req.set(bhttp::field::content_type, content_type);
  // Set after the defaults, so an extra header replaces Host or Content-Type of the same name.
  for (const auto& [name, value] : extras.headers) req.set(name, value);
  req.body() = body;
  // A chunked request carries no Content-Length; otherwise prepare_payload() derives it from the
  // body, which must be set by then.
  if (extras.chunked) req.chunked(true);
  else req.prepare_payload();
  HttpReply out;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // 256 MiB, well above the parser's default, so that large replies can be read whole.
  parser.body_limit(256u << 20);
  bool read_done = false;
  // The whole exchange is bounded by the stream's own time-out.
  stream.expires_after(kIoLimit);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) {
      read_done = true;
      return;
    }
    // A refused upload may close before the whole body went out; the answer still counts.
    bhttp::async_write(stream, req, [](beast::error_code, std::size_t) {});
    // The read starts while the write is still going on, so an early answer is picked up.
    bhttp::async_read(stream, buffer, parser, [&](beast::error_code, std::size_t) { read_done = true; });
  });
  // Returns when no handler is left, so the references they hold to these locals stay valid
  // throughout.
  ioc.run();
  // Complete headers are enough: a reply whose body was cut short still gives its status and the
  // part that came.
  if (!read_done || !parser.is_header_done()) return out;
  out.status = parser.get().result_int();
  out.body = parser.get().body();
  out.content_type = std::string(parser.get()[bhttp::field::content_type]);
  for (const auto& f : parser.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// Returns the Content-Type value and the body, which belong together through the boundary. Part
// data must not contain the boundary line.
std::pair<std::string, std::string> multipart(const std::vector<FilePart>& parts) {
  const std::string boundary = "----vokraTestBoundary7MA4YWxk";
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

// The descriptor in the result belongs to the caller, also when `closed` is set.
RawUpgrade raw_upgrade(std::uint16_t port) {
  RawUpgrade out;
  out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out.fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(out.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  const std::string upgrade =
      "GET /ws/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; a SIGPIPE would end the test
  // process.
  if (::send(out.fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size())) {
    // Closed before the request went out.
    if (errno != EPIPE && errno != ECONNRESET) throw std::runtime_error("send failed");
    out.closed = true;
    return out;
  }
  timeval tv{};
  tv.tv_sec = kIoLimit.count();
  ::setsockopt(out.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char ch;
  // One byte at a time, so nothing after the blank line is consumed: first_text() reads the first
  // frame from the same socket.
  while (out.head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t r = ::recv(out.fd, &ch, 1, 0);
    if (r == 1) {
      out.head += ch;
      continue;
    }
    // A time-out leaves `closed` false and `head` incomplete, which tells a silent server from one
    // that hung up.
    out.closed = r == 0 || errno == ECONNRESET;
    break;
  }
  return out;
}

std::string RawUpgrade::first_text() {
  auto read_exactly = [this](std::size_t n) {
    std::string bytes(n, '\0');
    // recv() may deliver less than asked for. An end, error or time-out midway discards what was
    // read.
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::recv(fd, bytes.data() + got, n - got, 0);
      if (r <= 0) return std::string();
      got += static_cast<std::size_t>(r);
    }
    return bytes;
  };
  // Frames from a server are not masked; these are short.
  const std::string frame_head = read_exactly(2);
  // 0x81 is a final frame holding text; a fragment, binary, ping or close frame gives an empty
  // result.
  if (frame_head.size() != 2 || static_cast<unsigned char>(frame_head[0]) != 0x81) return {};
  std::size_t length = static_cast<unsigned char>(frame_head[1]) & 0x7f;
  if (length == 126) {
    const std::string ext = read_exactly(2);
    if (ext.size() != 2) return {};
    // A length field of 126 means that the real length follows in two bytes, high byte first: 0x01
    // 0x2C is 256 + 44 = 300.
    length = static_cast<std::size_t>(static_cast<unsigned char>(ext[0])) << 8 | static_cast<unsigned char>(ext[1]);
  } else if (length == 127) {
    return {};
  }
  return read_exactly(length);
}

// After the upgrade nothing is sent or read here. The caller must close the descriptor.
int open_silent_websocket(std::uint16_t port) {
  RawUpgrade u = raw_upgrade(port);
  if (!u.upgraded()) {
    ::close(u.fd);
    throw std::runtime_error("not upgraded: " + u.head);
  }
  return u.fd;
}

// A missing file gives an empty string, so callers check the size to notice absent test data.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Replaces earlier content. The temporary stream closes at the end of the statement, so the data
  // can be read back at once.
  std::ofstream(path, std::ios::binary) << data;
}

// 16,000 samples of two bytes make a second, so 0.5 s gives 16,000 zero bytes.
std::string pcm_silence(double seconds) { return std::string(static_cast<std::size_t>(seconds * 32000), '\0'); }

std::vector<std::string> types_of(const std::vector<json>& messages) {
  std::vector<std::string> out;
  // A message without a type becomes "?", so positions still match those in `messages`.
  for (const auto& m : messages) out.push_back(m.value("type", "?"));
  return out;
}

}  // namespace vokra::server::test
