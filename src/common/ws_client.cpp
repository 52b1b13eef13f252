#include "common/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "common/os_error.h"
#include "common/threads.h"
#include "common/web_address.h"

namespace vokra::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The system's own errors carry their number, as every failure of ours does.
std::string error_text(const beast::error_code& e) {
  const auto& c = e.category();
  if (c == boost::system::system_category() || c == boost::system::generic_category()) return os_error_text(e.value());
  return e.message();
}

using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Url {
  bool tls = false;
  std::string host;         // as the resolver, SNI and the certificate check take it
  std::string host_header;  // the Host header: the host, and the port unless it is the scheme's
  std::string port, target;
};

// Host and port are the ones a browser reads from the address too
// (web_address::judge); an address they could differ on is refused.
Result<Url> parse_url(std::string_view url) {
  Url u;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    u.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return err("invalid WebSocket URL");
  }
  auto verdict = web_address::judge(url);
  if (auto* refused = std::get_if<web_address::Refusal>(&verdict)) {
    if (refused->misleading) return err(fmt::format("the address cannot be used: {}; nothing was sent", refused->reason));
    return err("invalid WebSocket URL");
  }
  const auto& origin = std::get<web_address::Origin>(verdict);
  const auto slash = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return err("invalid WebSocket URL");
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target.front() == '?') u.target = "/" + u.target;
  u.host = origin.bare_host();
  u.port = std::to_string(origin.port);
  u.host_header = origin.host;
  if (origin.port != (u.tls ? 443 : 80)) u.host_header += ":" + u.port;
  return u;
}

// The state of one connect: TCP, then `secure` (TLS or nothing), then the upgrade.
struct Connecting {
  websocket::response_type response;
  std::string host, target;  // the Host header and the request target
  bool done = false;
  bool upgrade_answered = false;  // the upgrade's response arrived (TCP and TLS passed)
  beast::error_code result;

  void finish(beast::error_code e) {
    result = e;
    done = true;
  }
};

template <class Stream, class Secure>
void start_handshake(Stream& s, const tcp::resolver::results_type& endpoints, Connecting& h, Secure secure) {
  beast::get_lowest_layer(s).async_connect(endpoints, [&s, &h, secure](beast::error_code e, const tcp::endpoint&) {
    if (e) return h.finish(e);
    secure(s, [&s, &h](beast::error_code e2) {
      if (e2) return h.finish(e2);
      s.async_handshake(h.response, h.host, h.target, [&h](beast::error_code e3) {
        h.upgrade_answered = true;
        h.finish(e3);
      });
    });
  });
}

// Fields keep the order they were inserted in, so taking them all out and
// inserting them again in the wanted order is how the request is reordered.
void put_in_order(websocket::request_type& req, const std::vector<std::string>& order) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : req) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  for (const auto& [name, value] : fields) req.erase(name);
  auto same = [](std::string_view a, std::string_view b) { return beast::iequals(a, b); };
  std::vector<bool> placed(fields.size(), false);
  for (const auto& wanted : order) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!placed[i] && same(fields[i].first, wanted)) {
        req.insert(fields[i].first, fields[i].second);
        placed[i] = true;
      }
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!placed[i]) req.insert(fields[i].first, fields[i].second);
  }
}

std::string reason_text(unsigned status) {
  return fmt::format("{} {}", status, std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(status))));
}

}  // namespace

// One read at a time; it may outlive a poll and finish during a send.
struct PendingRead {
  bool done = false;
  beast::error_code result;
  beast::flat_buffer buffer;
};

struct Client::Impl {
  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::unique_ptr<PendingRead> pending;  // declared before the stream, which may still refer to it
  std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  unsigned status = 0;
  std::shared_ptr<const std::atomic<bool>> cancel;

  bool cancelled() const { return cancel && cancel->load(); }

  template <class F>
  void visit(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&stream)) f(**p);
    if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&stream)) f(**t);
  }

  void shut_socket() {
    visit([](auto& ws) {
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
    });
  }

  // Runs the pending operations until `done` or the deadline; at the
  // deadline the socket is closed and the operations end with an error.
  bool run_until(const bool& done, Clock::time_point deadline) {
    ioc.restart();
    while (!done && Clock::now() < deadline && !cancelled()) {
      // A cancellable wait looks at its flag between short slices.
      const auto until = cancel ? std::min(deadline, Clock::now() + std::chrono::milliseconds(50)) : deadline;
      if (ioc.run_one_until(until) == 0 && ioc.stopped()) break;
    }
    if (done) return true;
    shut_and_settle();
    return false;
  }

  // Closes the socket and runs the completions that made ready. Waiting for
  // the io_context to run out of work instead could wait for good: Beast can
  // leave an operation suspended on its own read or write lock, out of the
  // socket's reach (a read that meets the peer's close while our close waits
  // for the read lock holds each side's lock against the other).
  void shut_and_settle() {
    shut_socket();
    ioc.restart();
    ioc.poll();
  }

  void begin_read();
  Result<std::optional<Message>> take_read();
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

unsigned Client::status() const { return impl_->status; }

Result<std::unique_ptr<Client>> Client::connect(const std::string& url, const ConnectOptions& options) {
  auto parsed = parse_url(url);
  if (!parsed) return err(parsed.error());
  auto impl = std::make_unique<Impl>();
  impl->cancel = options.cancel;
  const auto deadline = Clock::now() + options.timeout;
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  const auto endpoints = resolver.resolve(parsed->host, parsed->port, ec);
  if (ec) return err(fmt::format("failed to resolve {}: {}", parsed->host, error_text(ec)));

  auto decorate = [&options](websocket::request_type& req) {
    if (options.user_agent) req.set(beast::http::field::user_agent, "Vokra/" VOKRA_VERSION);
    for (const auto& [name, value] : options.headers) req.set(name, value);
    if (!options.order.empty()) put_in_order(req, options.order);
  };
  Connecting h;
  h.host = parsed->host_header;
  h.target = parsed->target;

  if (parsed->tls) {
    impl->ssl.set_verify_mode(asio::ssl::verify_peer);
    impl->ssl.set_default_verify_paths(ec);
    if (!options.extra_ca_file.empty()) impl->ssl.load_verify_file(options.extra_ca_file, ec);
    auto ws = std::make_unique<TlsStream>(impl->ioc, impl->ssl);
    if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), parsed->host.c_str())) {
      return err("failed to set the TLS server name");
    }
    ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(parsed->host));
    ws->set_option(websocket::stream_base::decorator(decorate));
    start_handshake(*ws, endpoints, h, [](TlsStream& s, auto next) {
      s.next_layer().async_handshake(asio::ssl::stream_base::client, std::move(next));
    });
    impl->stream = std::move(ws);
  } else {
    auto ws = std::make_unique<PlainStream>(impl->ioc);
    ws->set_option(websocket::stream_base::decorator(decorate));
    start_handshake(*ws, endpoints, h, [](PlainStream&, auto next) { next(beast::error_code{}); });
    impl->stream = std::move(ws);
  }
  if (!impl->run_until(h.done, deadline)) return err(impl->cancelled() ? "connect cancelled" : "timed out while connecting");
  if (h.upgrade_answered) impl->status = h.response.result_int();
  if (h.upgrade_answered && options.handshake != nullptr) {
    options.handshake->status = impl->status;
    for (const auto& field : h.response) {
      options.handshake->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    options.handshake->body = h.response.body();
  }
  if (h.result) {
    if (h.upgrade_answered && impl->status != 101) return err(fmt::format("HTTP error: {}", reason_text(impl->status)));
    return err(error_text(h.result));
  }
  // Live audio goes out in small messages every 200 ms: without this the
  // last segment of each waits for the peer's delayed acknowledgement.
  // A message larger than a transcript could ever need fails the read
  // rather than growing without end.
  impl->visit([](auto& ws) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    ws.read_message_max(kMaxMessageBytes);
  });
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

namespace {

template <class Stream>
void start_write(Stream& ws, std::string_view data, bool text, bool& done, beast::error_code& result) {
  ws.text(text);
  ws.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code e, std::size_t) {
    result = e;
    done = true;
  });
}

}  // namespace

Status Client::send_text(std::string_view text, Clock::time_point deadline) {
  bool done = false;
  beast::error_code result;
  impl_->visit([&](auto& ws) { start_write(ws, text, true, done, result); });
  if (!impl_->run_until(done, deadline)) return err("timed out while sending");
  if (result) return err(error_text(result));
  return ok_status();
}

Status Client::send_binary(std::string_view bytes, Clock::time_point deadline) {
  bool done = false;
  beast::error_code result;
  impl_->visit([&](auto& ws) { start_write(ws, bytes, false, done, result); });
  if (!impl_->run_until(done, deadline)) return err("timed out while sending");
  if (result) return err(error_text(result));
  return ok_status();
}

void Client::Impl::begin_read() {
  if (pending) return;
  pending = std::make_unique<PendingRead>();
  PendingRead* p = pending.get();
  visit([p](auto& ws) {
    ws.async_read(p->buffer, [p](beast::error_code e, std::size_t) {
      p->result = e;
      p->done = true;
    });
  });
}

Result<std::optional<Message>> Client::Impl::take_read() {
  auto p = std::move(pending);
  bool text = false;
  std::optional<Message> close;
  visit([&](auto& ws) {
    text = ws.got_text();
    if (p->result == websocket::error::closed) {
      Message m;
      m.kind = Message::Kind::Close;
      const auto& reason = ws.reason();
      if (reason.code != websocket::close_code::none) {
        m.close_code = static_cast<std::uint16_t>(reason.code);
        m.close_reason = std::string(reason.reason.data(), reason.reason.size());
      }
      close = std::move(m);
    }
  });
  if (close) return close;
  if (p->result == asio::error::eof || p->result == asio::ssl::error::stream_truncated) {
    return std::optional<Message>(Message{Message::Kind::End, {}, std::nullopt, 0});
  }
  if (p->result) return err(error_text(p->result));
  Message m;
  m.kind = text ? Message::Kind::Text : Message::Kind::Binary;
  m.data = beast::buffers_to_string(p->buffer.data());
  return std::optional<Message>(std::move(m));
}

Result<std::optional<Message>> Client::read(Clock::time_point deadline) {
  impl_->begin_read();
  if (!impl_->run_until(impl_->pending->done, deadline)) {
    impl_->pending.reset();
    return std::optional<Message>();
  }
  return impl_->take_read();
}

Result<std::optional<Message>> Client::poll() {
  impl_->begin_read();
  impl_->ioc.restart();
  impl_->ioc.poll();
  if (!impl_->pending->done) return std::optional<Message>();
  return impl_->take_read();
}

void Client::close(std::chrono::milliseconds bound) {
  bool done = false;
  impl_->visit([&](auto& ws) {
    if (!ws.is_open()) {
      done = true;
      return;
    }
    ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  });
  impl_->run_until(done, Clock::now() + bound);
  impl_->shut_socket();
}

// ---- Duplex -------------------------------------------------------------
//
// Every operation on the stream runs on the connection's own thread, so
// Beast sees one read and at most one write (or close) at a time without a
// strand. Handlers capture the raw Impl: the owner's release joins the thread
// before the Impl goes, so no handler outlives it.

namespace {
std::atomic<std::size_t> g_duplex_alive{0};
// What the channel holds before reading pauses, besides its count of
// messages: a reader that stopped or is slow must not let a peer's large
// messages pile up in memory.
constexpr std::size_t kChannelBytes = std::size_t{16} << 20;
}  // namespace

struct Duplex::Impl {
  std::unique_ptr<Client::Impl> conn;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread io_thread;
  std::size_t capacity;

  // The channel.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Received> queue;
  std::optional<Received> last;  // the end of the stream, answered again and again
  std::size_t queued_bytes = 0;  // of the messages in `queue`
  bool interrupted = false;
  bool paused = false;  // the channel was full: no read pending

  // Writes, owned by the io thread.
  struct Write {
    std::string data;
    bool text = true;
    bool close = false;
    bool ping = false;  // `data` is the ping's number in decimal
    std::uint16_t code = 0;
    std::function<void(beast::error_code)> done;
  };
  std::deque<Write> writes;
  bool writing = false;
  beast::flat_buffer in;
  // Owned by the io thread: the highest ping number written, and the
  // highest whose pong has been read.
  std::uint64_t pinged = 0;
  std::uint64_t answered = 0;

  Impl(std::unique_ptr<Client::Impl> c, std::size_t cap)
      : conn(std::move(c)), work(asio::make_work_guard(conn->ioc)), capacity(cap == 0 ? 1 : cap) {}

  void read_next() {
    conn->visit([this](auto& ws) {
      ws.async_read(in, [this, &ws](beast::error_code e, std::size_t) { on_read(ws, e); });
    });
  }

  // Pongs are read in the middle of a read, before the message the read
  // completes; a payload that is no number we pinged is none of ours.
  void on_control(websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    std::uint64_t n = 0;
    const char* end = payload.data() + payload.size();
    auto [at, ec] = std::from_chars(payload.data(), end, n);
    if (ec != std::errc{} || at != end || n > pinged) return;
    answered = std::max(answered, n);
  }

  // A close frame from the peer ends the session at once: Beast completes
  // the read only after its teardown, which a peer that stops reading after
  // its close never lets finish.
  void on_peer_close(const websocket::close_reason& reason) {
    Received r;
    r.answered = answered;
    r.kind = Received::Kind::Message;
    r.message.kind = Message::Kind::Close;
    if (reason.code != websocket::close_code::none) {
      r.message.close_code = static_cast<std::uint16_t>(reason.code);
      r.message.close_reason = std::string(reason.reason.data(), reason.reason.size());
    }
    {
      std::lock_guard lock(mu);
      if (!last) last = std::move(r);
    }
    cv.notify_all();
  }

  template <class Stream>
  void on_read(Stream& ws, beast::error_code e) {
    Received r;
    r.answered = answered;
    bool end = true;
    if (!e) {
      r.kind = Received::Kind::Message;
      r.message.kind = ws.got_text() ? Message::Kind::Text : Message::Kind::Binary;
      r.message.data = beast::buffers_to_string(in.data());
      in.consume(in.size());
      end = false;
    } else if (e == websocket::error::closed) {
      r.kind = Received::Kind::Message;
      r.message.kind = Message::Kind::Close;
      const auto& reason = ws.reason();
      if (reason.code != websocket::close_code::none) {
        r.message.close_code = static_cast<std::uint16_t>(reason.code);
        r.message.close_reason = std::string(reason.reason.data(), reason.reason.size());
      }
    } else if (e == asio::error::eof || e == asio::ssl::error::stream_truncated) {
      r.kind = Received::Kind::Message;
      r.message.kind = Message::Kind::End;
    } else {
      r.kind = Received::Kind::Failed;
      r.error = error_text(e);
    }
    bool more = false;
    {
      std::lock_guard lock(mu);
      if (end) {
        // The peer's close frame may have ended the stream already.
        if (!last) last = std::move(r);
      } else {
        queued_bytes += r.message.data.size();
        queue.push_back(std::move(r));
        paused = queue.size() >= capacity || queued_bytes >= kChannelBytes;
        more = !paused;
      }
    }
    cv.notify_all();
    if (more) read_next();
  }

  void write_next() {
    if (writing || writes.empty()) return;
    writing = true;
    Write& w = writes.front();
    auto finish = [this](beast::error_code e) {
      auto done = std::move(writes.front().done);
      writes.pop_front();
      writing = false;
      if (done) done(e);
      write_next();
    };
    conn->visit([&](auto& ws) {
      if (w.close) {
        websocket::close_reason reason;
        if (w.code != 0) reason.code = w.code;
        ws.async_close(reason, finish);
      } else if (w.ping) {
        std::uint64_t n = 0;
        std::from_chars(w.data.data(), w.data.data() + w.data.size(), n);
        pinged = std::max(pinged, n);
        ws.async_ping(websocket::ping_data(w.data.c_str()), finish);
      } else {
        ws.text(w.text);
        ws.async_write(asio::buffer(w.data), [finish](beast::error_code e, std::size_t) { finish(e); });
      }
    });
  }

  // Queues a write on the io thread and waits for it until the deadline.
  beast::error_code run_write(Write w, Clock::time_point deadline, bool& timed_out) {
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      beast::error_code ec;
    };
    auto wait = std::make_shared<Wait>();
    w.done = [wait](beast::error_code e) {
      std::lock_guard lock(wait->mu);
      wait->ec = e;
      wait->done = true;
      wait->cv.notify_all();
    };
    asio::post(conn->ioc, [this, w = std::move(w)]() mutable {
      writes.push_back(std::move(w));
      write_next();
    });
    std::unique_lock lock(wait->mu);
    timed_out = !wait->cv.wait_until(lock, deadline, [&] { return wait->done; });
    return wait->ec;
  }

  void shut() {
    asio::post(conn->ioc, [this] { conn->shut_socket(); });
  }

  // Why a write failed. Once the peer closed or dropped the connection, the
  // library refuses every later write as cancelled, though nobody cancelled
  // anything: the connection was lost, and how it ended says why.
  std::string write_failure(beast::error_code ec) {
    std::optional<Received> end;
    {
      std::lock_guard lock(mu);
      end = last;
    }
    // Each piece is a whole text of its own, so the pages can tell it in
    // the user's language wherever it is wrapped.
    const auto lost = [](const std::string& why) { return fmt::format("the connection was lost: {}", why); };
    if (end) {
      if (end->kind == Received::Kind::Failed) return lost(end->error);
      if (end->message.kind == Message::Kind::Close) {
        const int code = end->message.close_code;
        const std::string reason = end->message.close_reason.value_or("");
        if (code == 0) return lost("the peer closed it");
        if (reason.empty()) return lost(fmt::format("the peer closed it ({})", code));
        return lost(fmt::format("the peer closed it ({} {})", code, reason));
      }
      return lost("the peer ended it");
    }
    if (ec == asio::error::operation_aborted || ec == websocket::error::closed) return "the connection was lost";
    if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset || ec == asio::error::not_connected ||
        ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return lost(error_text(ec));
    }
    return error_text(ec);
  }
};

Duplex::Duplex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { ++g_duplex_alive; }

Duplex::~Duplex() {
  // The io thread stops once the completions the shut made ready have run:
  // an operation Beast keeps suspended for good must not keep it running
  // (see `shut_and_settle`). What is still queued then is dropped unrun.
  Impl* raw = impl_.get();
  asio::post(raw->conn->ioc, [raw] {
    raw->conn->shut_socket();
    asio::post(raw->conn->ioc, [raw] { raw->conn->ioc.stop(); });
  });
  impl_->work.reset();
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
  --g_duplex_alive;
}

std::size_t Duplex::alive() { return g_duplex_alive.load(); }

std::size_t Duplex::queued_bytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queued_bytes;
}

bool Duplex::reading_paused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->paused;
}

std::shared_ptr<Duplex> Duplex::start(std::unique_ptr<Client> client, std::size_t capacity) {
  auto impl = std::make_unique<Impl>(std::move(client->impl_), capacity);
  Impl* raw = impl.get();
  raw->conn->visit([raw](auto& ws) {
    ws.control_callback([raw, &ws](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) {
        raw->on_peer_close(ws.reason());
      } else {
        raw->on_control(kind, payload);
      }
    });
  });
  raw->conn->ioc.restart();
  asio::post(raw->conn->ioc, [raw] { raw->read_next(); });
  raw->io_thread = spawn_named("ws-io", [raw] { raw->conn->ioc.run(); });
  return std::shared_ptr<Duplex>(new Duplex(std::move(impl)));
}

Status Duplex::send(std::string_view data, bool text, Clock::time_point deadline) {
  return write(std::string(data), text, false, deadline);
}

Status Duplex::ping(std::uint64_t number, Clock::time_point deadline) {
  return write(std::to_string(number), false, true, deadline);
}

Status Duplex::write(std::string data, bool text, bool ping, Clock::time_point deadline) {
  // Once the stream ended (the peer's close frame included) nothing more
  // goes out: a write would wait for the library's close handshake, which a
  // peer that stopped reading never finishes.
  bool ended = false;
  {
    std::lock_guard lock(impl_->mu);
    ended = impl_->last.has_value();
  }
  if (ended) return err(impl_->write_failure(asio::error::not_connected));
  Impl::Write w;
  w.data = std::move(data);
  w.text = text;
  w.ping = ping;
  bool timed_out = false;
  const auto ec = impl_->run_write(std::move(w), deadline, timed_out);
  if (timed_out) {
    impl_->shut();
    return err("timed out while sending");
  }
  if (ec) return err(impl_->write_failure(ec));
  return ok_status();
}

Status Duplex::send_text(std::string_view text, Clock::time_point deadline) { return send(text, true, deadline); }
Status Duplex::send_binary(std::string_view bytes, Clock::time_point deadline) { return send(bytes, false, deadline); }

void Duplex::close(std::chrono::milliseconds bound, std::uint16_t code) {
  // Before the close frame is queued, so whatever it brings back finds it set.
  closing_.store(true);
  Impl::Write w;
  w.close = true;
  w.code = code;
  bool timed_out = false;
  (void)impl_->run_write(std::move(w), Clock::now() + bound, timed_out);
  impl_->shut();
}

Received Duplex::recv(Clock::time_point deadline) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_until(lock, deadline, [&] { return impl_->interrupted || !impl_->queue.empty() || impl_->last; });
  if (impl_->interrupted) return Received{Received::Kind::Interrupted, {}, {}};
  if (!impl_->queue.empty()) {
    Received r = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    impl_->queued_bytes -= r.message.data.size();
    if (impl_->paused) {
      impl_->paused = false;
      Impl* raw = impl_.get();
      asio::post(raw->conn->ioc, [raw] { raw->read_next(); });
    }
    return r;
  }
  if (impl_->last) return *impl_->last;
  return Received{Received::Kind::Timeout, {}, {}};
}

std::optional<Received> Duplex::try_recv() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->interrupted && impl_->queue.empty() && !impl_->last) return std::nullopt;
  }
  return recv(Clock::now());
}

void Duplex::interrupt() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->interrupted = true;
  }
  impl_->cv.notify_all();
}

}  // namespace vokra::ws
