// Network side of the companion server: Beast over Asio, plain or TLS, HTTP
// and WebSocket on one port. Beast stays inside this file.
//
// Every connection runs on its own strand; recognition and clean-up run on
// worker pools (speech_job.cpp), so no network thread ever blocks on them.
// A client that stops reading is dropped once its unsent data passes a limit,
// so a slow or dead client never holds up anyone else.
#include "server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <curl/curl.h>

#include "cleanup.h"
#include "http_routes.h"
#include "log.h"
#include "recognizer.h"
#include "speech_job.h"
#include "transcribe_session.h"

namespace vokra::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Server::Impl {
  explicit Impl(ServerConfig c) : config(std::move(c)) {}

  ServerConfig config;
  std::unique_ptr<Recognizer> recognizer;
  std::unique_ptr<Cleaner> cleaner;
  std::unique_ptr<HttpRoutes> routes;
  std::unique_ptr<Workers> workers;
  // Before ioc: connections still pending when it is destroyed give their places back here.
  std::atomic<std::size_t> connections{0};
  asio::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::uint16_t bound_port = 0;
  bool running = false;

  SessionServices services() {
    return SessionServices{*recognizer, cleaner.get(), *workers, config.limits};
  }
};

namespace {

// Holds one place in the open-socket count for as long as a connection lives.
struct Slot {
  explicit Slot(Server::Impl& s) : impl(s), over(++s.connections > s.config.limits.max_connections) {}
  ~Slot() { --impl.connections; }
  Server::Impl& impl;
  bool over;
};

template <class Stream>
class WsConnection final : public SessionLink, public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(Stream&& stream, Server::Impl& impl, std::shared_ptr<Slot> slot)
      : ws_(std::move(stream)), impl_(impl), slot_(std::move(slot)), signal_(ws_.get_executor()) {}

  asio::awaitable<void> run(http::request<http::string_body> req) {
    auto self = this->shared_from_this();
    const auto& limits = impl_.config.limits;
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "vokra-server"); }));
    ws_.read_message_max(std::max(limits.max_binary_frame, limits.max_text_frame));
    auto [ec] = co_await ws_.async_accept(req, use_tuple);
    if (ec) co_return;
    if (slot_->over) {
      log_warn("[ws] refused: {} open sockets", impl_.connections.load());
        const websocket::close_reason busy(websocket::close_code::try_again_later, "server busy");
      co_await ws_.async_close(busy, use_tuple);
      co_return;
    }
    std::string id = new_connection_id();
    session_ = std::make_shared<TranscribeSession>(impl_.services(), this->weak_from_this(), id);
    asio::co_spawn(ws_.get_executor(), writer(), asio::detached);
    session_->on_open();
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (rec) {
        if (rec != websocket::error::closed && rec != asio::error::operation_aborted && rec != asio::error::eof) {
          log_info("[ws] {} ended: {}", id, rec.message());
        }
        break;
      }
      std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (session_) {
        if (ws_.got_text()) session_->on_text(data);
        else session_->on_binary(data);
      }
      buffer.consume(buffer.size());
    }
    closed_ = true;
    if (session_) session_->on_closed();
    session_.reset();
    signal_.cancel();
  }

  void send_text(std::string json) override {
    if (closed_ || close_requested_) return;
    queued_bytes_ += json.size();
    if (queued_bytes_ > impl_.config.limits.max_outbound_bytes) {
      log_warn("[ws] dropping a client that stopped reading ({} bytes unsent)", queued_bytes_);
      drop();
      return;
    }
    queue_.push_back(std::move(json));
    signal_.cancel();
  }

  void close(std::uint16_t code, std::string reason) override {
    if (closed_ || close_requested_) return;
    close_requested_ = true;
    close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    signal_.cancel();
  }

  void post(std::function<void()> fn) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), fn = std::move(fn)] {
      if (!self->closed_) fn();
    });
  }

 private:
  void drop() {
    closed_ = true;
    queue_.clear();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    signal_.cancel();
  }

  asio::awaitable<void> writer() {
    auto self = this->shared_from_this();
    while (!closed_) {
      if (queue_.empty()) {
        if (close_requested_) {
          co_await ws_.async_close(close_reason_, use_tuple);
          co_return;
        }
        signal_.expires_at(asio::steady_timer::time_point::max());
        co_await signal_.async_wait(use_tuple);
        continue;
      }
      std::string msg = std::move(queue_.front());
      queue_.pop_front();
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(msg), use_tuple);
      queued_bytes_ -= msg.size();
      if (ec) {
        closed_ = true;
        co_return;
      }
    }
  }

  websocket::stream<Stream> ws_;
  Server::Impl& impl_;
  std::shared_ptr<Slot> slot_;
  asio::steady_timer signal_;
  std::shared_ptr<TranscribeSession> session_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool close_requested_ = false;
  websocket::close_reason close_reason_;
};

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, const HttpResponse& r, unsigned version, bool keep_alive) {
  if (!r.file_path.empty()) {
    http::response<http::file_body> res{http::status::ok, version};
    beast::error_code ec;
    res.body().open(r.file_path.c_str(), beast::file_mode::scan, ec);
    if (!ec) {
      res.set(http::field::server, "vokra-server");
      res.set(http::field::content_type, r.content_type);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      auto [wec, n] = co_await http::async_write(stream, res, use_tuple);
      co_return !wec;
    }
  }
  http::response<http::string_body> res{static_cast<http::status>(r.file_path.empty() ? r.status : 404), version};
  res.set(http::field::server, "vokra-server");
  res.set(http::field::content_type, r.content_type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keep_alive);
  res.body() = r.file_path.empty() ? r.body : std::string(R"({"error":"not_found"})");
  res.prepare_payload();
  auto [wec, n] = co_await http::async_write(stream, res, use_tuple);
  co_return !wec;
}

template <class Stream>
asio::awaitable<void> serve(Stream stream, Server::Impl& impl, std::shared_ptr<Slot> slot) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::get_lowest_layer(stream).expires_after(impl.config.limits.http_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(32 * 1024);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) break;
    const auto& head = parser.get();
    const std::string method(head.method_string());
    const std::string target(head.target());
    const unsigned version = head.version();
    if (websocket::is_upgrade(head)) {
      if (target.substr(0, target.find('?')) != "/ws/transcribe") {
        const HttpResponse missing{404, "application/json", R"({"error":"not_found"})", {}};
        co_await write_response(stream, missing, version, false);
        break;
      }
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (bec) break;
      beast::get_lowest_layer(stream).expires_never();
      auto conn = std::make_shared<WsConnection<Stream>>(std::move(stream), impl, slot);
      auto upgrade = parser.release();
      co_await conn->run(std::move(upgrade));
      co_return;
    }
    if (slot->over) {
      const HttpResponse busy{503, "application/json", R"({"error":"busy"})", {}};
      co_await write_response(stream, busy, version, false);
      break;
    }
    const std::size_t limit = impl.routes->body_limit(method, target);
    auto length = parser.content_length();
    if (length && *length > limit) {
      // Refused before the body is read; the connection closes rather than drain it.
      const HttpResponse refused = impl.routes->too_large(target);
      co_await write_response(stream, refused, version, false);
      break;
    }
    parser.body_limit(limit);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (rec == http::error::body_limit) {
      const HttpResponse refused = impl.routes->too_large(target);
      co_await write_response(stream, refused, version, false);
      break;
    }
    if (rec) break;
    const auto& req = parser.get();
    HttpRequest request{method, target, std::string(req[http::field::content_type]), req.body()};
    const HttpResponse response = impl.routes->handle(request);
    const bool keep = req.keep_alive();
    const bool written = co_await write_response(stream, response, version, keep);
    if (!written || !keep) break;
  }
  beast::error_code ec;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(use_tuple);
  }
}

asio::awaitable<void> serve_tls(tcp::socket socket, Server::Impl& impl, std::shared_ptr<Slot> slot) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *impl.tls);
  beast::get_lowest_layer(stream).expires_after(impl.config.limits.http_timeout);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (ec) co_return;
  co_await serve(std::move(stream), impl, std::move(slot));
}

asio::awaitable<void> accept_loop(Server::Impl& impl) {
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor->async_accept(asio::make_strand(impl.ioc), use_tuple);
    if (ec) {
      if (!impl.acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    tcp::socket s(std::move(socket));
    // Replies are small frames that often follow another write; without this
    // they wait for the client's delayed acknowledgement.
    beast::error_code nodelay_ec;
    s.set_option(tcp::no_delay(true), nodelay_ec);
    auto slot = std::make_shared<Slot>(impl);
    auto ex = s.get_executor();
    if (impl.tls) {
      asio::co_spawn(ex, serve_tls(std::move(s), impl, slot), asio::detached);
    } else {
      asio::co_spawn(ex, serve(beast::tcp_stream(std::move(s)), impl, slot), asio::detached);
    }
  }
}

}  // namespace

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() { stop(); }

std::string Server::host() const { return impl_->config.host; }
std::uint16_t Server::port() const { return impl_->bound_port; }

std::string Server::start() {
  auto& s = *impl_;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  set_log_file(s.config.log_file);
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  if (s.config.recognizer == "scripted") {
    s.recognizer = make_scripted_recognizer(s.config.script);
  } else {
    s.recognizer = make_pocketsphinx_recognizer(s.config.model_dir, s.config.max_decoders ? s.config.max_decoders : hw);
  }
  if (s.config.llm.enabled()) s.cleaner = make_openai_cleaner(s.config.llm);
  s.routes = std::make_unique<HttpRoutes>(s.config, *s.recognizer, s.cleaner.get());
  s.workers = std::make_unique<Workers>(s.config.worker_threads ? s.config.worker_threads : hw, std::max<std::size_t>(4, hw));
  std::error_code fec;
  std::filesystem::create_directories(s.config.data_dir, fec);
  if (fec) return "cannot create the data folder " + s.config.data_dir + ": " + fec.message();

  if (!s.config.tls_cert.empty()) {
    s.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    s.tls->use_certificate_chain_file(s.config.tls_cert, ec);
    if (ec) return "cannot read the TLS certificate " + s.config.tls_cert + ": " + ec.message();
    s.tls->use_private_key_file(s.config.tls_key, ssl::context::pem, ec);
    if (ec) return "cannot read the TLS key " + s.config.tls_key + ": " + ec.message();
  }

  beast::error_code ec;
  tcp::resolver resolver(s.ioc);
  auto results = resolver.resolve(s.config.host, std::to_string(s.config.port), ec);
  if (ec || results.empty()) return "cannot resolve " + s.config.host + ": " + ec.message();
  auto endpoint = results.begin()->endpoint();
  // The accept loop and the close in stop() share one strand: the loop runs
  // on several I/O threads and must never see the acceptor mid-close.
  s.acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(s.ioc));
  s.acceptor->open(endpoint.protocol(), ec);
  if (!ec) s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(endpoint, ec);
  if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on " + s.config.host + ":" + std::to_string(s.config.port) + ": " + ec.message();
  s.bound_port = s.acceptor->local_endpoint().port();

  s.workers->run_recognition([r = s.recognizer.get()] { r->warm_up(); });
  asio::co_spawn(s.acceptor->get_executor(), accept_loop(s), asio::detached);
  for (std::size_t i = 0; i < s.config.io_threads; ++i) s.threads.emplace_back([&s] { s.ioc.run(); });
  s.running = true;
  log_info("[server] {} recogniser, clean-up {}, data in {}", s.recognizer->engine(),
           s.cleaner ? s.config.llm.base_url : std::string("off"), s.config.data_dir);
  return {};
}

void Server::stop() {
  auto& s = *impl_;
  if (!s.running) return;
  s.running = false;
  asio::post(s.acceptor->get_executor(), [&s] {
    beast::error_code ec;
    s.acceptor->close(ec);
  });
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.workers->stop();
}

}  // namespace vokra::server
