// The companion server's start, stop and accept loop. Connections are served
// by http_connection.cpp and, once upgraded, ws_connection.cpp.
//
// Every connection runs on its own strand; recognition and clean-up run on
// worker pools (speech_job.cpp), so no network thread ever blocks on them.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>
#include "descriptors.h"
#include "log.h"
#include "server_impl.h"

namespace vokra::server {
namespace {

namespace fs = std::filesystem;

// At the socket cap the connection that has waited longest for its request
// head gives way, else the oldest one whose body trickles in, else a
// WebSocket that never sent a message (the oldest past its grace, else the
// newest), else the WebSocket between sessions heard from the longest ago; when every socket is busy with a prompt
// request or a running session, the newcomer is only told the server is busy,
// and once too many are being told so, it is closed at once. The evicted
// connection gives its place back as soon as its strand runs (a WebSocket
// once its close is answered, or its linger is up).
template <class Handler>
asio::awaitable<void> with_socket_place(tcp::socket socket, Server::Impl& impl, Handler serve) {
  const auto& limits = impl.config.limits;
  Place place(impl.sockets, limits.max_connections);
  std::optional<Place> busy;
  if (place.over() && !impl.head_waiters.evict_oldest() && !impl.body_readers.evict_oldest() &&
      !impl.silent_sockets.evict_stale_else_newest(impl.config.timings.silent_grace) && !impl.idle_sockets.evict_oldest()) {
    if (warning_due(impl.lines.busy)) {
      log_warn("[server] all {} connections are busy; new clients are told the server is busy", limits.max_connections);
    }
    busy.emplace(impl.busy_answers, limits.max_busy_answers);
    if (busy->over()) {
      beast::error_code ec;
      socket.close(ec);
      co_return;
    }
    // Counted among those told, not among the served: a session's end then
    // makes room for the next client at once, however long a peer that
    // never sends its request holds this answer open.
    place.release();
  }
  co_await serve(std::move(socket), busy ? Admission::busy : Admission::served);
}

// Out of descriptors, accept fails and the client would wait unanswered in
// the listen queue: the spare descriptor is given up to take the client, who
// reads a 503 and a close, and then taken back. False when no client waited
// (accept fails for want of a descriptor before it looks for one).
bool refuse_waiting_client(Server::Impl& impl) {
  if (impl.spare_fd < 0) return false;
  ::close(impl.spare_fd);
  impl.spare_fd = -1;
  beast::error_code ec;
  tcp::socket client = impl.acceptor->accept(ec);
  const bool took = !ec;
  if (took) {
    if (warning_due(impl.lines.out_of_files)) log_warn("[server] out of file descriptors; new clients are told the server is busy");
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nServer: vokra-server\r\nContent-Type: application/json\r\n"
        "Content-Length: 16\r\nConnection: close\r\n\r\n{\"error\":\"busy\"}";
    const int fd = client.native_handle();
    // What the client sent is read first: closing with it unread would reset
    // the connection, and the client could lose the answer.
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    client.close(ec);
  }
  impl.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return took;
}

asio::awaitable<void> serve_tls(tcp::socket socket, Server::Impl& impl, Admission admission) {
  TlsStream stream(std::move(socket), *impl.tls);
  beast::get_lowest_layer(stream).expires_after(impl.config.timings.head);
  beast::error_code ec;
  {
    EvictableWait waiting(impl.head_waiters, beast::get_lowest_layer(stream), admission);
    std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  }
  if (ec) co_return;
  co_await serve_http(std::move(stream), impl, admission);
}

asio::awaitable<void> accept_loop(Server::Impl& impl) {
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor->async_accept(asio::make_strand(impl.ioc), use_tuple);
    if (ec) {
      if (!impl.acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space) {
        if (refuse_waiting_client(impl)) continue;
        // Retrying at once would only spin.
        asio::steady_timer pause(impl.acceptor->get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
      }
      continue;
    }
    tcp::socket s(std::move(socket));
    // Replies are small frames that often follow another write; without this
    // they wait for the client's delayed acknowledgement.
    beast::error_code nodelay_ec;
    s.set_option(tcp::no_delay(true), nodelay_ec);
    auto ex = s.get_executor();
    if (impl.tls) {
      asio::co_spawn(ex, with_socket_place(std::move(s), impl, [&impl](tcp::socket t, Admission a) {
                       return serve_tls(std::move(t), impl, a);
                     }),
                     asio::detached);
    } else {
      asio::co_spawn(ex, with_socket_place(std::move(s), impl, [&impl](tcp::socket t, Admission a) {
                       return serve_http(PlainStream(std::move(t)), impl, a);
                     }),
                     asio::detached);
    }
  }
}

// The folder where uploads are received; what a crash left there is stale.
std::string prepare_incoming(const std::string& data_dir, std::string& error) {
  fs::path dir = fs::path(data_dir) / "incoming";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error = "cannot create " + dir.string() + ": " + ec.message();
    return {};
  }
  ::chmod(dir.c_str(), 0700);
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".upload") fs::remove(e.path(), ec);
  }
  return dir.string();
}

}  // namespace

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() {
  stop();
  if (impl_->spare_fd >= 0) ::close(impl_->spare_fd);
}

std::string Server::host() const { return impl_->config.host; }
std::uint16_t Server::port() const { return impl_->bound_port; }

std::string Server::start() {
  auto& s = *impl_;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  set_log_file(s.config.log_file);
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  std::error_code fec;
  if (!std::filesystem::exists(s.config.data_dir, fec)) {
    std::filesystem::create_directories(s.config.data_dir, fec);
    if (fec) return "cannot create the data folder " + s.config.data_dir + ": " + fec.message();
    ::chmod(s.config.data_dir.c_str(), 0700);
  }
  // Folders an older server left open to everyone are closed.
  for (const char* sub : {"corrections", "diagnostics", "feedback"}) {
    const auto dir = std::filesystem::path(s.config.data_dir) / sub;
    if (std::filesystem::is_directory(dir, fec)) ::chmod(dir.c_str(), 0700);
  }
  std::string error;
  s.incoming_dir = prepare_incoming(s.config.data_dir, error);
  if (!error.empty()) return error;
  clean_incomplete_corrections(s.config.data_dir);

  if (s.config.recognizer == "scripted") {
    s.recognizer = make_scripted_recognizer(s.config.script, s.config.max_decoders);
  } else {
    s.recognizer = make_pocketsphinx_recognizer(s.config.model_dir, s.config.max_decoders ? s.config.max_decoders : hw,
                                                s.config.timings.decoder_idle);
  }
  // A server that cannot recognise would fail every session: refuse to start instead.
  if (auto e = s.recognizer->load(); !e.empty()) return e;
  if (s.config.llm.enabled()) s.cleaner = make_openai_cleaner(s.config.llm);
  s.routes = std::make_unique<HttpRoutes>(s.config, *s.recognizer, s.cleaner.get());
  constexpr std::size_t kHandlerThreads = 4;
  s.request_pool = std::make_unique<asio::thread_pool>(kHandlerThreads);
  const std::size_t cleanup_threads = std::max<std::size_t>(4, hw);
  s.workers = std::make_unique<Workers>(s.config.worker_threads ? s.config.worker_threads : hw, cleanup_threads);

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
  // Accept is then tried without waiting when the spare descriptor is given up.
  s.acceptor->non_blocking(true, ec);
  if (s.spare_fd < 0) s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  const std::uint64_t file_limit = open_file_limit();
  auto fitted = fit_limits_to_descriptors(
      s.config.limits, DescriptorUse{file_limit, open_descriptors(), kHandlerThreads, cleanup_threads});
  if (!fitted.error.empty()) return fitted.error;
  if (fitted.limits.max_connections < s.config.limits.max_connections) {
    log_info("[server] the open-file limit of {} leaves room for {} connections and {} requests", file_limit,
             fitted.limits.max_connections, fitted.limits.max_requests);
  }
  s.config.limits = fitted.limits;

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
  s.request_pool->join();
  s.workers->stop();
}

}  // namespace vokra::server
