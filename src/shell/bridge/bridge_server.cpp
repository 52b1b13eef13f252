#include "shell/bridge/bridge_server.h"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/threads.h"
#include "shell/bridge/embedded_pages.h"
#include "shell/window_registry.h"

namespace vokra::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A key given twice is ambiguous, so it counts as absent.
std::map<std::string, std::string> query_params(std::string_view target) {
  std::map<std::string, std::string> out;
  std::set<std::string> repeated;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  for (;;) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (!out.emplace(key, value).second) repeated.insert(key);
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  for (const auto& k : repeated) out.erase(k);
  return out;
}

std::string content_security_policy(std::uint16_t port) {
  return fmt::format(
      "default-src 'self'; script-src 'self' blob: data:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; img-src 'self' data: blob: https:; media-src 'self' data: blob:; "
      "connect-src 'self' ipc: http://127.0.0.1:{0} ws://127.0.0.1:{0} ws://localhost:{0} https: http: wss: ws:; "
      "object-src 'none'; base-uri 'self'; frame-src 'none'",
      port);
}

}  // namespace

class Connection;

// What a connection needs from the server.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // False when the window's token is no longer valid; the page must go.
  virtual bool register_connection(const std::shared_ptr<Connection>& conn) = 0;
  virtual void unregister_connection(const Connection* conn) = 0;
  virtual void route_invoke(const std::shared_ptr<Connection>& conn, wire::Invoke inv) = 0;
  virtual void route_emit(const wire::Emit& e) = 0;
  virtual std::size_t max_frame_bytes() const = 0;
};

// Lock order: conns_mu may be held while the window records' own lock is
// taken, never the reverse.
struct BridgeServer::Impl final : BridgeHost {
  WindowRegistry& windows;
  const std::size_t frame_limit;
  InvokeHandler on_invoke;

  net::io_context bridge_ioc;
  tcp::acceptor acceptor{bridge_ioc};
  std::thread bridge_thread;
  std::atomic<std::uint16_t> port{0};
  std::mutex conns_mu;
  std::map<std::string, std::shared_ptr<Connection>> conns;
  std::vector<EmbeddedFile> pages = embedded_files();
  // Upgrades wait on this timer until the bridge opens; it never fires on its
  // own, it is cancelled. Both live on the one bridge thread.
  std::atomic<bool> open{false};
  net::steady_timer opened{bridge_ioc, net::steady_timer::time_point::max()};

  Impl(WindowRegistry& w, std::size_t limit, InvokeHandler handler)
      : windows(w), frame_limit(limit), on_invoke(std::move(handler)) {}

  net::awaitable<void> accept_loop();
  net::awaitable<void> http_session(tcp::socket socket);
  std::optional<std::string> authorize_upgrade(const http::request<http::string_body>& req);
  bool register_connection(const std::shared_ptr<Connection>& conn) override;
  void unregister_connection(const Connection* conn) override;
  std::size_t max_frame_bytes() const override { return frame_limit; }
  std::shared_ptr<Connection> connection_of(std::string_view label);
  std::vector<std::shared_ptr<Connection>> all_connections();
  void route_invoke(const std::shared_ptr<Connection>& conn, wire::Invoke inv) override;
  void route_emit(const wire::Emit& e) override;
  Responder responder_for(const std::shared_ptr<Connection>& conn, std::uint32_t id);
};

// One page's WebSocket. Everything but post_* runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(BridgeHost* impl, websocket::stream<beast::tcp_stream> ws, std::string label, std::string token)
      : impl_(impl), ws_(std::move(ws)), label_(std::move(label)), token_(std::move(token)) {}

  const std::string& label() const { return label_; }
  const std::string& token() const { return token_; }

  void post_frame(bool binary, std::string data) {
    net::post(ws_.get_executor(), [self = shared_from_this(), binary, data = std::move(data)]() mutable {
      self->enqueue(binary, std::move(data));
    });
  }
  // Sent only when the page listens to `event`.
  void post_event(std::string event, std::string frame) {
    net::post(ws_.get_executor(), [self = shared_from_this(), event = std::move(event), frame = std::move(frame)]() mutable {
      if (self->listening_.count(event)) self->enqueue(false, std::move(frame));
    });
  }
  void post_close(websocket::close_code code, std::string reason) {
    net::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
      self->start_close(code, reason);
    });
  }

  net::awaitable<void> run(http::request<http::string_body> req) {
    auto self = shared_from_this();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Our own limit below gives the close frame a reason text; Beast's would not.
    ws_.read_message_max(0);
    auto [ec] = co_await ws_.async_accept(req, kTuple);
    if (ec) co_return;
    if (!impl_->register_connection(self)) {
      co_await ws_.async_close(websocket::close_reason(websocket::close_code::normal, "Window closed"), kTuple);
      co_return;
    }
    const std::size_t limit = impl_->max_frame_bytes();
    beast::flat_buffer buffer;
    for (;;) {
      std::size_t room = limit + 1 - std::min(buffer.size(), limit + 1);
      auto [rec, n] = co_await ws_.async_read_some(buffer, std::min<std::size_t>(room, 1 << 20), kTuple);
      if (rec) break;
      if (buffer.size() > limit) {
        log::line("[shell] bridge: window {} sent a message over {} bytes; closing its connection", label_, limit);
        buffer.consume(buffer.size());
        if (!closing_ && !closed_) {
          closing_ = true;
          drop_queued();
          // Beast discards the rest of the message while it waits for the peer's close.
          co_await ws_.async_close(
              websocket::close_reason(websocket::close_code::too_big, fmt::format("Bridge message exceeds {} bytes", limit)),
              kTuple);
        }
        break;
      }
      if (!ws_.is_message_done()) continue;
      on_message(ws_.got_text(), buffer);
      buffer.consume(buffer.size());
    }
    closed_ = true;
    impl_->unregister_connection(this);
  }

  // Strand only.
  void enqueue(bool binary, std::string data) {
    if (closed_ || closing_) return;
    out_.emplace_back(binary, std::move(data));
    if (!writing_) write_next();
  }

 private:
  void on_message(bool text, const beast::flat_buffer& buffer) {
    auto data = buffer.data();
    wire::Message msg =
        text ? wire::parse_text(std::string_view(static_cast<const char*>(data.data()), data.size()))
             : wire::parse_binary(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
    std::visit(Overloaded{
                   [&](wire::Invoke& inv) { impl_->route_invoke(shared_from_this(), std::move(inv)); },
                   [&](wire::Listen& l) {
                     if (l.listen) {
                       ++listening_[l.event];
                     } else if (auto it = listening_.find(l.event); it != listening_.end() && --it->second <= 0) {
                       listening_.erase(it);
                     }
                     enqueue(false, wire::result_ok(l.id, nullptr));
                   },
                   [&](wire::Emit& e) { impl_->route_emit(e); },
                   [&](wire::Malformed& m) { enqueue(false, wire::malformed(m.id, m.reason)); },
               },
               msg);
  }

  void write_next() {
    writing_ = true;
    auto& front = out_.front();
    ws_.binary(front.first);
    ws_.async_write(net::buffer(front.second), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->out_.pop_front();
      if (ec) {
        self->closed_ = true;
        self->out_.clear();
        self->writing_ = false;
        return;
      }
      if (self->out_.empty() || self->closed_) {
        self->writing_ = false;
        return;
      }
      self->write_next();
    });
  }

  // A write in flight keeps its buffer until it completes; only the waiting frames go.
  void drop_queued() {
    if (writing_ && !out_.empty()) out_.erase(out_.begin() + 1, out_.end());
    else out_.clear();
  }

  void start_close(websocket::close_code code, const std::string& reason) {
    if (closed_ || closing_) return;
    closing_ = true;
    drop_queued();
    ws_.async_close(websocket::close_reason(code, reason), [self = shared_from_this()](beast::error_code) {
      self->closed_ = true;
    });
  }

  BridgeHost* impl_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string label_;
  std::string token_;
  std::deque<std::pair<bool, std::string>> out_;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::unordered_map<std::string, int> listening_;
};

namespace {
// Programs we start (the browser, an opener) must not inherit the bridge:
// a child holding the listening socket keeps the port, and the pages'
// sockets, alive and reachable after we are gone.
void close_on_exec(int fd) {
  if (int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}
}  // namespace

net::awaitable<void> BridgeServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(bridge_ioc), kTuple);
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    // Events are small frames that often follow another write; without this
    // they wait for the page's delayed acknowledgement (tens of ms).
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    close_on_exec(socket.native_handle());
    auto ex = socket.get_executor();
    net::co_spawn(ex, http_session(std::move(socket)), net::detached);
  }
}

std::optional<std::string> BridgeServer::Impl::authorize_upgrade(const http::request<http::string_body>& req) {
  const std::uint16_t p = port.load();
  const std::string host(req[http::field::host]);
  const std::string origin(req[http::field::origin]);
  auto params = query_params(req.target());
  const std::string label = params.count("label") ? params["label"] : std::string();
  const std::string token = params.count("token") ? params["token"] : std::string();
  std::string_view reason;
  if (host != fmt::format("127.0.0.1:{}", p) && host != fmt::format("localhost:{}", p)) {
    reason = "foreign host";
  } else if (origin != fmt::format("http://127.0.0.1:{}", p) && origin != fmt::format("http://localhost:{}", p)) {
    reason = "foreign origin";
  } else if (label.empty() || !windows.token_matches(label, token)) {
    reason = "wrong label or token";
  }
  if (!reason.empty()) {
    log::line("[shell] bridge: refused a connection for window '{}': {}", label, reason);
    return std::nullopt;
  }
  return label;
}

net::awaitable<void> BridgeServer::Impl::http_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(std::chrono::seconds(30));
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));

    auto plain = [&](http::status status, std::string body) {
      http::response<http::string_body> res{status, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(false);
      res.body() = std::move(body);
      res.prepare_payload();
      return res;
    };

    if (websocket::is_upgrade(req)) {
      std::optional<std::string> label;
      if (path == "/bridge") label = authorize_upgrade(req);
      if (!label) {
        auto res = path == "/bridge" ? plain(http::status::forbidden, "Forbidden\n") : plain(http::status::not_found, "Not Found\n");
        co_await http::async_write(stream, res, kTuple);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      stream.expires_never();
      if (!open.load()) co_await opened.async_wait(kTuple);
      std::string token = query_params(req.target())["token"];
      auto conn = std::make_shared<Connection>(this, websocket::stream<beast::tcp_stream>(std::move(stream)), *label,
                                               std::move(token));
      co_await conn->run(std::move(req));
      co_return;
    }

    const EmbeddedFile* file = nullptr;
    if (req.method() == http::verb::get) {
      for (const auto& f : pages) {
        if (f.path == path) {
          file = &f;
          break;
        }
      }
    }
    bool keep_alive = req.keep_alive();
    if (!file) {
      auto res = req.method() == http::verb::get ? plain(http::status::not_found, "Not Found\n")
                                                 : plain(http::status::method_not_allowed, "Method Not Allowed\n");
      co_await http::async_write(stream, res, kTuple);
      break;
    }
    http::response<http::span_body<const unsigned char>> res{http::status::ok, req.version()};
    res.set(http::field::content_type, mime_type_for(file->path));
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy", content_security_policy(port.load()));
    res.keep_alive(keep_alive);
    res.body() = file->bytes;
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

bool BridgeServer::Impl::register_connection(const std::shared_ptr<Connection>& conn) {
  std::shared_ptr<Connection> old;
  {
    std::lock_guard lock(conns_mu);
    // The window may have closed (and taken its token) since the upgrade was
    // allowed; its close found no connection to end, so this one must not stay.
    if (!windows.token_matches(conn->label(), conn->token())) return false;
    auto& slot = conns[conn->label()];
    old = std::move(slot);
    slot = conn;
  }
  windows.set_page_loaded(conn->label(), true);
  // A page that connects again tells a reader of the log it was reloaded.
  log::line("[shell] bridge: window {} connected", conn->label());
  if (old) old->post_close(websocket::close_code::normal, "Replaced by a newer connection of this window");
  return true;
}

void BridgeServer::Impl::unregister_connection(const Connection* conn) {
  bool was_current = false;
  {
    std::lock_guard lock(conns_mu);
    auto it = conns.find(conn->label());
    if (it != conns.end() && it->second.get() == conn) {
      conns.erase(it);
      was_current = true;
    }
  }
  if (was_current) windows.set_page_loaded(conn->label(), false);
}

std::shared_ptr<Connection> BridgeServer::Impl::connection_of(std::string_view label) {
  std::lock_guard lock(conns_mu);
  auto it = conns.find(std::string(label));
  return it == conns.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Connection>> BridgeServer::Impl::all_connections() {
  std::lock_guard lock(conns_mu);
  std::vector<std::shared_ptr<Connection>> out;
  for (auto& [label, c] : conns) out.push_back(c);
  return out;
}

Responder BridgeServer::Impl::responder_for(const std::shared_ptr<Connection>& conn, std::uint32_t id) {
  // The answer goes to the connection that asked: ids belong to it.
  std::weak_ptr<Connection> weak = conn;
  return Responder([weak, id](Answer answer) {
    auto c = weak.lock();
    if (!c) return;
    std::visit(Overloaded{
                   [&](Json& v) { c->post_frame(false, wire::result_ok(id, v)); },
                   [&](Bytes& b) { c->post_frame(true, wire::raw_answer(id, b)); },
                   [&](Error& e) { c->post_frame(false, wire::result_error(id, e.message)); },
               },
               answer);
  });
}

void BridgeServer::Impl::route_invoke(const std::shared_ptr<Connection>& conn, wire::Invoke inv) {
  Responder respond = responder_for(conn, inv.id);
  on_invoke(conn->label(), std::move(inv), std::move(respond));
}

void BridgeServer::Impl::route_emit(const wire::Emit& e) {
  std::string frame = wire::event_frame(e.event, e.payload);
  if (e.target) {
    if (auto c = connection_of(*e.target)) c->post_event(e.event, std::move(frame));
    return;
  }
  for (auto& c : all_connections()) c->post_event(e.event, frame);
}

// ---------------------------------------------------------------------------

BridgeServer::BridgeServer(WindowRegistry& windows, std::size_t max_frame_bytes, InvokeHandler on_invoke)
    : impl_(std::make_unique<Impl>(windows, max_frame_bytes, std::move(on_invoke))) {}

BridgeServer::~BridgeServer() { stop(); }

Status BridgeServer::listen(std::uint16_t port) {
  Impl& impl = *impl_;
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  impl.acceptor.open(endpoint.protocol(), ec);
  if (!ec) close_on_exec(impl.acceptor.native_handle());
  if (!ec) impl.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl.acceptor.bind(endpoint, ec);
  if (!ec) impl.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    return err(fmt::format("shell: cannot listen on 127.0.0.1:{}: {}", port, ec.message()));
  }
  impl.port = impl.acceptor.local_endpoint().port();
  net::co_spawn(impl.bridge_ioc, impl.accept_loop(), net::detached);
  impl.bridge_thread = spawn_named("shell-bridge", [&impl] { impl.bridge_ioc.run(); });
  return ok_status();
}

void BridgeServer::open_to_pages() {
  Impl& impl = *impl_;
  impl.open = true;
  net::post(impl.bridge_ioc, [&impl] { impl.opened.cancel(); });
}

std::uint16_t BridgeServer::port() const { return impl_->port.load(); }

void BridgeServer::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (auto c = impl_->connection_of(label)) c->post_event(std::string(event), wire::event_frame(event, payload));
}

void BridgeServer::emit_all(std::string_view event, const Json& payload) {
  std::string frame = wire::event_frame(event, payload);
  for (auto& c : impl_->all_connections()) c->post_event(std::string(event), frame);
}

void BridgeServer::close_window(const std::string& label) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(impl_->conns_mu);
    auto it = impl_->conns.find(label);
    if (it != impl_->conns.end()) {
      conn = it->second;
      impl_->conns.erase(it);
    }
  }
  if (conn) conn->post_close(websocket::close_code::normal, "Window closed");
}

void BridgeServer::drop(const std::string& label, std::string reason) {
  if (auto c = impl_->connection_of(label)) c->post_close(websocket::close_code::going_away, std::move(reason));
}

void BridgeServer::stop() {
  Impl& impl = *impl_;
  net::post(impl.bridge_ioc, [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
  });
  impl.bridge_ioc.stop();
  if (impl.bridge_thread.joinable()) impl.bridge_thread.join();
  std::lock_guard lock(impl.conns_mu);
  impl.conns.clear();
}

}  // namespace vokra::shell
