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

#include <variant>

namespace vokra::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Url {
  bool tls = false;
  std::string host, port, target;
};

std::optional<Url> parse_url(std::string_view url) {
  Url u;
  if (url.starts_with("wss://")) {
    u.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (u.target.front() == '?') u.target = "/" + u.target;
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
  } else {
    u.host = std::string(authority);
    u.port = u.tls ? "443" : "80";
  }
  if (u.host.empty() || u.port.empty()) return std::nullopt;
  return u;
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
    while (!done && Clock::now() < deadline) {
      if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) break;
    }
    if (done) return true;
    shut_socket();
    ioc.restart();
    ioc.run();
    return false;
  }

  void begin_read();
  Result<std::optional<Message>> take_read();
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

unsigned Client::status() const { return impl_->status; }

Result<std::unique_ptr<Client>> Client::connect(const std::string& url, const ConnectOptions& options) {
  auto parsed = parse_url(url);
  if (!parsed) return err("invalid WebSocket URL");
  auto impl = std::make_unique<Impl>();
  const auto deadline = Clock::now() + options.timeout;
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  const auto endpoints = resolver.resolve(parsed->host, parsed->port, ec);
  if (ec) return err(fmt::format("failed to resolve {}: {}", parsed->host, ec.message()));

  auto decorate = [&options](websocket::request_type& req) {
    if (options.user_agent) req.set(beast::http::field::user_agent, "Vokra/" VOKRA_VERSION);
    for (const auto& [name, value] : options.headers) req.set(name, value);
  };
  websocket::response_type response;
  bool done = false;
  bool upgrade_answered = false;  // the handshake response arrived (TCP and TLS passed)
  beast::error_code result;
  std::string host_header = parsed->host;
  if ((parsed->tls && parsed->port != "443") || (!parsed->tls && parsed->port != "80")) host_header += ":" + parsed->port;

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
    TlsStream& s = *ws;
    beast::get_lowest_layer(s).async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
      if (e) {
        result = e;
        done = true;
        return;
      }
      s.next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e2) {
        if (e2) {
          result = e2;
          done = true;
          return;
        }
        s.async_handshake(response, host_header, parsed->target, [&](beast::error_code e3) {
          result = e3;
          upgrade_answered = true;
          done = true;
        });
      });
    });
    impl->stream = std::move(ws);
  } else {
    auto ws = std::make_unique<PlainStream>(impl->ioc);
    ws->set_option(websocket::stream_base::decorator(decorate));
    PlainStream& s = *ws;
    beast::get_lowest_layer(s).async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
      if (e) {
        result = e;
        done = true;
        return;
      }
      s.async_handshake(response, host_header, parsed->target, [&](beast::error_code e3) {
        result = e3;
        upgrade_answered = true;
        done = true;
      });
    });
    impl->stream = std::move(ws);
  }
  if (!impl->run_until(done, deadline)) return err("timed out while connecting");
  if (upgrade_answered) impl->status = response.result_int();
  if (result) {
    if (upgrade_answered && impl->status != 101) return err(fmt::format("HTTP error: {}", reason_text(impl->status)));
    return err(result.message());
  }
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
  if (result) return err(result.message());
  return ok_status();
}

Status Client::send_binary(std::string_view bytes, Clock::time_point deadline) {
  bool done = false;
  beast::error_code result;
  impl_->visit([&](auto& ws) { start_write(ws, bytes, false, done, result); });
  if (!impl_->run_until(done, deadline)) return err("timed out while sending");
  if (result) return err(result.message());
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
  if (p->result) return err(p->result.message());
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

}  // namespace vokra::ws
