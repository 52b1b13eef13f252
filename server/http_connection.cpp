// HTTP side of a connection: request heads under their own short deadline,
// each route's body limit set before its body is read, uploads received
// straight into a file, CORS for allowed pages, and refusals that the client
// gets to read before the connection closes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "log.h"
#include "server_impl.h"

namespace vokra::server {
namespace {

// What an answer needs to know about its request.
struct Exchange {
  unsigned version = 11;
  std::string cors_origin;  // set: the request came from an allowed page
};

HttpResponse refusal(int status, const char* error) {
  return HttpResponse{status, "application/json", fmt::format(R"({{"error":"{}"}})", error), {}, {}};
}

template <class Message>
void decorate(Message& res, const HttpResponse& r, const Exchange& x, bool keep_alive) {
  res.set(http::field::server, "vokra-server");
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  if (!x.cors_origin.empty()) {
    res.set(http::field::access_control_allow_origin, x.cors_origin);
    res.set(http::field::vary, "Origin");
  }
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.keep_alive(keep_alive);
}

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, const HttpResponse& r, const Exchange& x, bool keep_alive) {
  if (!r.file_path.empty()) {
    http::response<http::file_body> res{http::status::ok, x.version};
    beast::error_code ec;
    res.body().open(r.file_path.c_str(), beast::file_mode::scan, ec);
    if (!ec) {
      decorate(res, r, x, keep_alive);
      res.prepare_payload();
      auto [wec, n] = co_await http::async_write(stream, res, use_tuple);
      co_return !wec;
    }
  }
  const HttpResponse& answer = r.file_path.empty() ? r : refusal(404, "not_found");
  http::response<http::string_body> res{static_cast<http::status>(answer.status), x.version};
  decorate(res, answer, x, keep_alive);
  res.set(http::field::cache_control, "no-store");
  res.body() = answer.body;
  res.prepare_payload();
  auto [wec, n] = co_await http::async_write(stream, res, use_tuple);
  co_return !wec;
}

// The answer to a CORS preflight from an allowed page.
HttpResponse preflight(bool private_network) {
  HttpResponse r{204, "", "", {}, {}};
  r.headers = {{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
               {"Access-Control-Allow-Headers", "Content-Type"},
               {"Access-Control-Max-Age", "600"}};
  // Chromium asks before a public page may reach a private address.
  if (private_network) r.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  return r;
}

// After a refusal the client may still be sending its body. Closing with
// unread data would reset the connection and the client could lose the
// answer, so the rest is read and dropped for a bounded time first; a new
// client that finds no room may close it sooner.
template <class Stream>
asio::awaitable<void> discard_rest(Stream& stream, Server::Impl& impl, Admission admission) {
  const std::chrono::milliseconds linger = impl.config.timings.linger;
  EvictableWait evictable(impl.head_waiters, beast::get_lowest_layer(stream), admission);
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  const auto deadline = std::chrono::steady_clock::now() + linger;
  std::vector<char> sink(64 * 1024);
  for (;;) {
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
  }
}

// Reads the body: a large upload on a slow link is fine and a stalled one is
// not (the idle limit counts afresh for every piece), and a trickle of bytes
// cannot stretch it past its whole deadline. While it lasts the connection is
// evictable once it falls behind the slowest rate an honest upload keeps.
template <class Stream, class Parser>
asio::awaitable<beast::error_code> read_body(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                             Server::Impl& impl, std::uint64_t length) {
  using Clock = std::chrono::steady_clock;
  const Timings& t = impl.config.timings;
  const std::uint64_t rate = std::max<std::uint64_t>(t.body_min_rate, 1);
  const auto start = Clock::now();
  const auto deadline = start + t.body_base + std::chrono::milliseconds(length / rate * 1000 + length % rate * 1000 / rate);
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto& layer = beast::get_lowest_layer(stream);
  EvictableWait evictable(impl.body_readers, layer, Admission::served, [received, start, rate] {
    // One second of grace, then the bytes must keep up with the rate.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() - 1000;
    return ms > 0 && received->load() < rate * static_cast<std::uint64_t>(ms) / 1000;
  });
  while (!parser.is_done()) {
    layer.expires_at(std::min(Clock::now() + t.body_idle, deadline));
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    *received += n;
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

// A private file for one upload, removed when the request is done with it.
class UploadFile {
 public:
  explicit UploadFile(const std::string& dir) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    path_ = fmt::format("{}/{:016x}.upload", dir, rng());
    int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) path_.clear();
    else ::close(fd);
  }
  ~UploadFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

template <class Stream>
asio::awaitable<void> send_continue(Stream& stream, const http::request_header<>& head) {
  if (!beast::iequals(head[http::field::expect], "100-continue")) co_return;
  http::response<http::empty_body> go_on{http::status::continue_, head.version()};
  co_await http::async_write(stream, go_on, use_tuple);
}

template <class Stream>
void close_politely(Stream& stream) {
  beast::error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http(Stream stream, Server::Impl& impl, Admission admission) {
  const Timings& timings = impl.config.timings;
  beast::flat_buffer buffer;
  bool refused_body = false;  // the client may still be sending a body we did not read
  for (;;) {
    beast::get_lowest_layer(stream).expires_after(timings.head);
    http::request_parser<http::empty_body> head;
    head.header_limit(32 * 1024);
    // The library's default body limit would fail any upload over 1 MiB at
    // the head already; each route's own limit is set once its target is known.
    head.body_limit(boost::none);
    beast::error_code ec;
    {
      EvictableWait waiting(impl.head_waiters, beast::get_lowest_layer(stream), admission);
      std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, head, use_tuple);
    }
    if (ec) break;
    const auto& req = head.get();
    Exchange x{req.version(), {}};
    const bool from_page = req.find(http::field::origin) != req.end();
    const std::string origin(req[http::field::origin]);
    const std::string method(req.method_string());
    const std::string target(req.target());
    if (from_page && !impl.origins.allows(origin)) {
      // A page of a foreign site: nothing it sends is acted on.
      co_await write_response(stream, refusal(403, "origin_not_allowed"), x, false);
      refused_body = true;
      break;
    }
    if (from_page) x.cors_origin = origin;
    if (beast::websocket::is_upgrade(req)) {
      if (target.substr(0, target.find('?')) != "/ws/transcribe") {
        co_await write_response(stream, refusal(404, "not_found"), x, false);
        break;
      }
      beast::get_lowest_layer(stream).expires_never();
      co_await run_websocket(std::move(stream), impl, head.release(), admission);
      co_return;
    }
    if (admission == Admission::busy) {
      co_await write_response(stream, refusal(503, "busy"), x, false);
      refused_body = true;
      break;
    }
    Place place(impl.requests, impl.config.limits.max_requests);
    // A body trickling in gives way before a new request is refused.
    if (place.over() && !impl.body_readers.evict_oldest()) {
      co_await write_response(stream, refusal(503, "busy"), x, false);
      refused_body = true;
      break;
    }
    const bool has_body = head.chunked() || head.content_length().value_or(0) > 0;
    if (req.method() == http::verb::options) {
      const bool keep = req.keep_alive() && !has_body;
      const bool written = co_await write_response(
          stream, preflight(beast::iequals(req["Access-Control-Request-Private-Network"], "true")), x, keep);
      if (!written || !keep) {
        refused_body = has_body;
        break;
      }
      continue;
    }
    const std::size_t limit = impl.routes->body_limit(method, target);
    if (auto length = head.content_length(); length && *length > limit) {
      co_await write_response(stream, impl.routes->too_large(target), x, false);
      refused_body = true;
      break;
    }
    // A chunked body is held to the time its largest allowed size takes.
    const std::uint64_t expected = head.content_length().value_or(has_body ? limit : 0);
    HttpRequest request{method, target, std::string(req[http::field::content_type]), {}, {}};
    std::optional<UploadFile> upload;
    beast::error_code body_ec;
    bool keep = req.keep_alive();
    if (has_body && impl.routes->is_upload(method, target)) {
      // Uploads go straight to disk: a 30 MiB diagnostics archive never sits in memory.
      upload.emplace(impl.incoming_dir);
      http::request_parser<http::file_body> parser(std::move(head));
      parser.body_limit(limit);
      if (!upload->path().empty()) parser.get().body().open(upload->path().c_str(), beast::file_mode::write, body_ec);
      if (upload->path().empty() || body_ec) {
        if (warning_due(impl.lines.upload_file)) log_warn("[http] cannot create an upload file in {}", impl.incoming_dir);
        co_await write_response(stream, refusal(507, "storage_full"), x, false);
        refused_body = true;
        break;
      }
      co_await send_continue(stream, parser.get().base());
      body_ec = co_await read_body(stream, buffer, parser, impl, expected);
      parser.get().body().close();
      request.body_file = upload->path();
    } else {
      http::request_parser<http::string_body> parser(std::move(head));
      parser.body_limit(limit);
      if (has_body) co_await send_continue(stream, parser.get().base());
      body_ec = co_await read_body(stream, buffer, parser, impl, expected);
      request.body = std::move(parser.get().body());
    }
    if (body_ec == http::error::body_limit) {
      co_await write_response(stream, impl.routes->too_large(target), x, false);
      refused_body = true;
      break;
    }
    if (body_ec) break;
    // The frame holding `request` waits here until the handler is done with it.
    const HttpResponse response = co_await asio::co_spawn(
        *impl.request_pool, [&impl, &request]() -> asio::awaitable<HttpResponse> { co_return impl.routes->handle(request); },
        asio::use_awaitable);
    upload.reset();  // gone before the client hears the answer
    const bool written = co_await write_response(stream, response, x, keep);
    if (!written || !keep) break;
  }
  if (refused_body) co_await discard_rest(stream, impl, admission);
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    close_politely(stream);
  } else {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(use_tuple);
  }
}

template asio::awaitable<void> serve_http<PlainStream>(PlainStream, Server::Impl&, Admission);
template asio::awaitable<void> serve_http<TlsStream>(TlsStream, Server::Impl&, Admission);

}  // namespace vokra::server
