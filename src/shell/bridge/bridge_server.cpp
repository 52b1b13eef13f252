#include "shell/bridge/bridge_server.h"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/os_error.h"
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

// Events that each carry the whole current state of something: a newer one
// makes a waiting older one of the same key worthless, so it takes its place.
// Every other event is delivered in order (while the queue has room).
std::string replace_key(std::string_view event, const Json& payload) {
  if (event == "asr-partial") {
    // The running text of the live session of one provider.
    const auto provider = payload.is_object() ? payload.find("provider") : payload.end();
    return fmt::format("{}\n{}", event, provider != payload.end() && provider->is_string() ? provider->get<std::string>() : "");
  }
  return {};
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

constexpr std::size_t kMaxPending = 128;
constexpr std::size_t kMaxPendingPerPeer = 96;
constexpr auto kRequestDeadline = std::chrono::seconds(10);
constexpr std::size_t kRefusalsLoggedPerMinute = 5;

// Lock order: conns_mu may be held while the window records' own lock is
// taken, never the reverse.
struct BridgeServer::Impl final : BridgeHost {
  WindowRegistry& windows;
  const std::size_t frame_limit;
  InvokeHandler on_invoke;

  // Connections that have not completed an upgrade, oldest first. Anyone on
  // the machine can open them, so they are few and short-lived: past a cap
  // (per peer address and in total) the oldest one is closed, and a request
  // head must arrive whole within a deadline. Bridge thread only; declared
  // before the io_context, whose end destroys the sessions that use it.
  struct Pending {
    std::uint64_t serial;
    net::ip::address peer;
    beast::tcp_stream* stream;
  };
  std::list<Pending> pending;
  std::uint64_t pending_serial = 0;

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

  // Refused upgrades in the current minute; past a few they are only counted.
  std::size_t refusals_logged = 0;
  std::size_t refusals_unlogged = 0;
  net::steady_timer refusal_minute{bridge_ioc};
  bool refusal_minute_running = false;

  Impl(WindowRegistry& w, std::size_t limit, InvokeHandler handler)
      : windows(w), frame_limit(limit), on_invoke(std::move(handler)) {}

  std::uint64_t admit(beast::tcp_stream& stream);
  void evict(std::list<Pending>::iterator it);
  void leave(std::uint64_t serial);
  void log_refusal(std::string_view label, std::string_view reason);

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
  void emit(const std::vector<std::shared_ptr<Connection>>& to, std::string_view event, const Json& payload);
  Responder responder_for(const std::shared_ptr<Connection>& conn, std::uint32_t id);
};

// One page's WebSocket. Everything but post_* runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(BridgeHost* impl, websocket::stream<beast::tcp_stream> ws, std::string label, std::string token)
      : impl_(impl), ws_(std::move(ws)), label_(std::move(label)), token_(std::move(token)) {}

  const std::string& label() const { return label_; }
  const std::string& token() const { return token_; }

  // An answer: never dropped, and sent before any waiting event. Any thread.
  void push_result(bool binary, std::string data) { push(Outgoing{binary, std::move(data), {}}, true); }
  // An event frame (see replace_key). Any thread.
  void push_event(std::string key, std::string frame) { push(Outgoing{false, std::move(frame), std::move(key)}, false); }
  // Whether the page listens to `event`; asked before a frame is built. Any thread.
  bool listens(std::string_view event) {
    std::lock_guard lock(listen_mu_);
    return listening_.find(std::string(event)) != listening_.end();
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
    drop_queued();
    impl_->unregister_connection(this);
  }

 private:
  struct Outgoing {
    bool binary = false;
    std::string data;
    std::string key;  // events only: a newer frame with the same key replaces this one while it waits
  };

  // The queue is filled from any thread under out_mu_, so what waits is
  // bounded however fast events come and however slowly the page reads.
  void push(Outgoing frame, bool result) {
    std::lock_guard lock(out_mu_);
    if (stopped_) return;
    if (result) {
      results_.push_back(std::move(frame));
    } else {
      if (!frame.key.empty()) {
        auto same = std::find_if(events_.begin(), events_.end(), [&](const Outgoing& o) { return o.key == frame.key; });
        if (same != events_.end()) {
          event_bytes_ -= same->data.size();
          events_.erase(same);
        }
      }
      event_bytes_ += frame.data.size();
      events_.push_back(std::move(frame));
      // Past the bound the oldest waiting event gives way; the newest always stays.
      while (events_.size() > 1 && (events_.size() > kMaxQueuedEvents || event_bytes_ > kMaxQueuedEventBytes)) {
        event_bytes_ -= events_.front().data.size();
        events_.pop_front();
        if (dropped_++ == 0) {
          log::line("[shell] bridge: window {} reads its events too slowly; the oldest waiting ones are dropped", label_);
        }
      }
    }
    if (!writing_) {
      writing_ = true;
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
    }
  }

  void on_message(bool text, const beast::flat_buffer& buffer) {
    auto data = buffer.data();
    wire::Message msg =
        text ? wire::parse_text(std::string_view(static_cast<const char*>(data.data()), data.size()))
             : wire::parse_binary(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
    std::visit(Overloaded{
                   [&](wire::Invoke& inv) { impl_->route_invoke(shared_from_this(), std::move(inv)); },
                   [&](wire::Listen& l) {
                     {
                       std::lock_guard lock(listen_mu_);
                       if (l.listen) {
                         ++listening_[l.event];
                       } else if (auto it = listening_.find(l.event); it != listening_.end() && --it->second <= 0) {
                         listening_.erase(it);
                       }
                     }
                     push_result(false, wire::result_ok(l.id, nullptr));
                   },
                   [&](wire::Emit& e) { impl_->route_emit(e); },
                   [&](wire::Malformed& m) { push_result(false, wire::malformed(m.id, m.reason)); },
               },
               msg);
  }

  // Strand only. Answers go first, so no flood of events delays one.
  void write_next() {
    {
      std::lock_guard lock(out_mu_);
      std::deque<Outgoing>& from = !results_.empty() ? results_ : events_;
      if (stopped_ || from.empty()) {
        writing_ = false;
        return;
      }
      in_flight_ = std::move(from.front());
      if (&from == &events_) event_bytes_ -= in_flight_.data.size();
      from.pop_front();
    }
    ws_.binary(in_flight_.binary);
    ws_.async_write(net::buffer(in_flight_.data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->in_flight_ = Outgoing{};
      if (ec) {
        self->closed_ = true;
        self->drop_queued();
      }
      self->write_next();
    });
  }

  // The write in flight keeps its own buffer; only the waiting frames go.
  void drop_queued() {
    std::lock_guard lock(out_mu_);
    stopped_ = true;
    results_.clear();
    events_.clear();
    event_bytes_ = 0;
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
  static constexpr std::size_t kMaxQueuedEvents = 512;
  static constexpr std::size_t kMaxQueuedEventBytes = 8u << 20;

  std::mutex out_mu_;
  std::deque<Outgoing> results_;
  std::deque<Outgoing> events_;
  std::size_t event_bytes_ = 0;
  std::size_t dropped_ = 0;
  bool writing_ = false;  // a write is in flight or posted
  bool stopped_ = false;  // closing or closed: nothing more is queued
  Outgoing in_flight_;    // strand only
  bool closing_ = false;
  bool closed_ = false;
  std::mutex listen_mu_;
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
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(bridge_ioc), kTuple);
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors (or another passing fault): retrying at once would
      // spin. Give back the oldest unfinished connection and wait a little.
      if (!pending.empty()) evict(pending.begin());
      backoff = std::min<std::chrono::milliseconds>(std::max(backoff * 2, std::chrono::milliseconds(10)),
                                                    std::chrono::milliseconds(500));
      net::steady_timer wait(bridge_ioc, backoff);
      co_await wait.async_wait(kTuple);
      if (!acceptor.is_open()) co_return;
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    // Events are small frames that often follow another write; without this
    // they wait for the page's delayed acknowledgement (tens of ms).
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    close_on_exec(socket.native_handle());
    auto ex = socket.get_executor();
    net::co_spawn(ex, http_session(std::move(socket)), net::detached);
  }
}

std::uint64_t BridgeServer::Impl::admit(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  const auto peer = stream.socket().remote_endpoint(ec).address();
  const auto same_peer = [&](const Pending& p) { return p.peer == peer; };
  if (static_cast<std::size_t>(std::count_if(pending.begin(), pending.end(), same_peer)) >= kMaxPendingPerPeer) {
    evict(std::find_if(pending.begin(), pending.end(), same_peer));
  } else if (pending.size() >= kMaxPending) {
    evict(pending.begin());
  }
  pending.push_back(Pending{++pending_serial, peer, &stream});
  return pending_serial;
}

// Its read ends with an error and the session goes; the slot is free at once.
void BridgeServer::Impl::evict(std::list<Pending>::iterator it) {
  it->stream->close();
  pending.erase(it);
}

void BridgeServer::Impl::leave(std::uint64_t serial) {
  auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.serial == serial; });
  if (it != pending.end()) pending.erase(it);
}

namespace {
// A label as it may appear in a log line: printable ASCII, the rest escaped,
// so a page address can never write a line of its own.
std::string printable(std::string_view text) {
  constexpr std::size_t kShown = 64;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '\'') out += fmt::format("\\{}", static_cast<char>(c));
    else if (c < 0x20 || c >= 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  if (text.size() > kShown) out += fmt::format("...({} bytes)", text.size());
  return out;
}
}  // namespace

void BridgeServer::Impl::log_refusal(std::string_view label, std::string_view reason) {
  if (refusals_logged < kRefusalsLoggedPerMinute) {
    ++refusals_logged;
    log::line("[shell] bridge: refused a connection for window '{}': {}", printable(label), reason);
  } else {
    ++refusals_unlogged;
  }
  if (refusal_minute_running) return;
  refusal_minute_running = true;
  refusal_minute.expires_after(std::chrono::minutes(1));
  refusal_minute.async_wait([this](boost::system::error_code ec) {
    refusal_minute_running = false;
    if (ec) return;
    if (refusals_unlogged > 0) {
      log::line("[shell] bridge: refused {} more connections in the last minute", refusals_unlogged);
    }
    refusals_logged = 0;
    refusals_unlogged = 0;
  });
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
    log_refusal(label, reason);
    return std::nullopt;
  }
  return label;
}

net::awaitable<void> BridgeServer::Impl::http_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  struct Leave {
    Impl& impl;
    std::uint64_t serial;
    ~Leave() { impl.leave(serial); }
  } slot{*this, admit(stream)};
  beast::flat_buffer buffer;
  for (;;) {
    // The whole request head must come within this, however it trickles in.
    stream.expires_after(kRequestDeadline);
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
      leave(slot.serial);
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
                   [&](Json& v) { c->push_result(false, wire::result_ok(id, v)); },
                   [&](Bytes& b) { c->push_result(true, wire::raw_answer(id, b)); },
                   [&](Error& e) { c->push_result(false, wire::result_error(id, e.message)); },
               },
               answer);
  });
}

void BridgeServer::Impl::route_invoke(const std::shared_ptr<Connection>& conn, wire::Invoke inv) {
  Responder respond = responder_for(conn, inv.id);
  on_invoke(conn->label(), std::move(inv), std::move(respond));
}

void BridgeServer::Impl::route_emit(const wire::Emit& e) {
  if (e.target) {
    if (auto c = connection_of(*e.target)) emit(std::vector{c}, e.event, e.payload);
    return;
  }
  emit(all_connections(), e.event, e.payload);
}

void BridgeServer::Impl::emit(const std::vector<std::shared_ptr<Connection>>& to, std::string_view event,
                              const Json& payload) {
  // A frame is built only once some page listens: a flood of large events
  // nobody hears costs nothing.
  std::string frame;
  std::string key;
  for (const auto& c : to) {
    if (!c || !c->listens(event)) continue;
    if (frame.empty()) {
      frame = wire::event_frame(event, payload);
      key = replace_key(event, payload);
    }
    c->push_event(key, frame);
  }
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
    return err(fmt::format("shell: cannot listen on 127.0.0.1:{}: {}", port, os_error_text(ec)));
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
  if (auto c = impl_->connection_of(label)) impl_->emit(std::vector{c}, event, payload);
}

void BridgeServer::emit_all(std::string_view event, const Json& payload) { impl_->emit(impl_->all_connections(), event, payload); }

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
