// WebSocket side of a connection: /ws/transcribe for one client, with a
// writer that never lets a client that stopped reading hold data without bound.
//
// A client that stops reading is dropped once its unsent data passes a
// limit, so a slow or dead client never holds up anyone else.
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "log.h"
#include "server_impl.h"

namespace vokra::server {
namespace {

namespace websocket = beast::websocket;

template <class Stream>
class WsConnection final : public SessionLink, public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(Stream&& stream, Server::Impl& impl)
      : ws_(std::move(stream)), impl_(impl), signal_(ws_.get_executor()) {}

  asio::awaitable<void> run(http::request<http::empty_body> req) {
    auto self = this->shared_from_this();
    const auto& limits = impl_.config.limits;
    Place place(impl_.sessions, limits.max_sessions);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "vokra-server"); }));
    ws_.read_message_max(std::max(limits.max_binary_frame, limits.max_text_frame));
    auto [ec] = co_await ws_.async_accept(req, use_tuple);
    if (ec) co_return;
    if (place.over()) {
      log_warn("[ws] refused: {} open sessions", impl_.sessions.load());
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

  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(), delay);
    timer->async_wait([self = this->shared_from_this(), timer, fn = std::move(fn)](beast::error_code) {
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
  asio::steady_timer signal_;
  std::shared_ptr<TranscribeSession> session_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool close_requested_ = false;
  websocket::close_reason close_reason_;
};

}  // namespace

template <class Stream>
asio::awaitable<void> run_websocket(Stream stream, Server::Impl& impl, http::request<http::empty_body> upgrade) {
  auto conn = std::make_shared<WsConnection<Stream>>(std::move(stream), impl);
  co_await conn->run(std::move(upgrade));
}

template asio::awaitable<void> run_websocket<PlainStream>(PlainStream, Server::Impl&, http::request<http::empty_body>);
template asio::awaitable<void> run_websocket<TlsStream>(TlsStream, Server::Impl&, http::request<http::empty_body>);

}  // namespace vokra::server
