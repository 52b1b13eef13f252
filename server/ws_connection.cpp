// WebSocket side of a connection: /ws/transcribe for one client, with a
// writer that never lets a client that stopped reading hold data without bound.
//
// A client that stops reading is dropped once its unsent data passes a
// limit, so a slow or dead client never holds up anyone else.
//
// Clients open their socket well before they dictate and keep it open with a
// heartbeat, so an open socket is not a session: a session place is held
// only from a start to its final answer (or error), and a socket between
// sessions is one a newcomer may take when the server runs out of sockets.
// Sockets that only ever send pings therefore lock nobody out; but a socket
// whose client pings is in use, and gives way only after every socket that
// never sent a word.
#include <deque>
#include <optional>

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

// Whether a socket may give way. Choosing it to go (from whichever thread
// needs room) and starting a session on it (on its strand) race for this one
// flag, so a socket is never closed under a session that has just begun.
enum class Standing { idle, in_session, giving_way };

constexpr const char* kBusyError = R"({"type":"error","message":"server busy"})";

template <class Stream>
class WsConnection final : public SessionLink, public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(Stream&& stream, Server::Impl& impl)
      : ws_(std::move(stream)), impl_(impl), signal_(ws_.get_executor()) {}

  asio::awaitable<void> run(http::request<http::empty_body> req, Admission admission) {
    auto self = this->shared_from_this();
    const auto& limits = impl_.config.limits;
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "vokra-server"); }));
    ws_.read_message_max(std::max(limits.max_binary_frame, limits.max_text_frame));
    auto [ec] = co_await ws_.async_accept(req, use_tuple);
    if (ec) co_return;
    id_ = new_connection_id();
    asio::co_spawn(ws_.get_executor(), writer(), asio::detached);
    admission_ = admission;
    if (admission == Admission::busy) {
      // The answer a start gets when every session place is taken: the client
      // already waits longer before it comes back after it.
      send_text(kBusyError);
      close_busy();
    } else {
      session_ = std::make_shared<TranscribeSession>(impl_.services(), this->weak_from_this(), id_);
      become_evictable();
      session_->on_open();
    }
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (rec) {
        if (rec != websocket::error::closed && rec != asio::error::operation_aborted && rec != asio::error::eof) {
          if (warning_due(impl_.lines.socket_ended)) log_info("[ws] {} ended: {}", id_, rec.message());
        }
        break;
      }
      std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
      heard();
      if (audio_ && !ws_.got_text()) audio_->bytes += data.size();
      if (session_) {
        if (ws_.got_text()) session_->on_text(data);
        else session_->on_binary(data);
      }
      consume_message(buffer);
    }
    closed_ = true;
    if (session_) session_->on_closed();
    session_.reset();
    leave_evictables();
    lingering_.reset();  // its socket is done: it can make room for nobody
    gave_way_.reset();
    signal_.cancel();
  }

  void send_text(std::string json) override {
    if (closed_ || close_requested_) return;
    queued_bytes_ += json.size();
    if (queued_bytes_ > impl_.config.limits.max_outbound_bytes) {
      if (warning_due(impl_.lines.stopped_reading)) {
        log_warn("[ws] dropping a client that stopped reading ({} bytes unsent)", queued_bytes_);
      }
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

  bool claim_session_place() override {
    if (closed_ || close_requested_) return false;
    auto expected = Standing::idle;
    if (!standing_->compare_exchange_strong(expected, Standing::in_session)) return false;  // its close is on the way
    leave_evictables();
    session_place_.emplace(impl_.sessions, impl_.config.limits.max_sessions);
    // Over the cap for as long as the ended session takes to give its place back.
    const auto& timings = impl_.config.timings;
    if (!session_place_->over() ||
        impl_.running_sessions.end_slowest(timings.session_grace, timings.session_min_rate,
                                           RunningSessions::Room::place)) {
      run_session();
      return true;
    }
    session_place_.reset();
    if (warning_due(impl_.lines.session_refused)) {
      log_warn("[ws] {} refused a session: all {} places are taken", id_, impl_.config.limits.max_sessions);
    }
    send_text(kBusyError);
    close_busy();
    return false;
  }

  void mark_stopped(bool stopped) override {
    if (audio_) audio_->stopped = stopped;
  }

  DecoderShare decoder_share() override {
    if (!audio_ || !running_) return {};
    const auto& timings = impl_.config.timings;
    return DecoderShare{
        .held = std::shared_ptr<std::atomic<int>>(audio_, &audio_->decoders),
        .reclaim =
            [&sessions = impl_.running_sessions, self = *running_, grace = timings.session_grace,
             rate = timings.session_min_rate] {
              return sessions.end_slowest(grace, rate, RunningSessions::Room::decoder, self);
            },
        .retry = timings.decoder_reclaim,
    };
  }

  void release_session_place() override {
    if (!session_place_) return;
    if (running_) impl_.running_sessions.remove(*running_);
    running_.reset();
    audio_.reset();
    session_place_.reset();
    become_evictable();
  }

 private:
  // Between sessions, a newcomer that finds every socket taken may close
  // this one: one that never sent a message goes before one that did.
  void become_evictable() {
    if (closed_ || close_requested_) return;
    standing_->store(Standing::idle);
    join_evictables();
  }

  Evictables& evictables() { return heard_ ? impl_.idle_sockets : impl_.silent_sockets; }

  void join_evictables() {
    auto standing = standing_;
    evictable_ = evictables().add(
        [ex = ws_.get_executor(), weak = this->weak_from_this()] {
          asio::post(ex, [weak] {
            if (auto self = weak.lock()) self->give_way();
          });
        },
        [standing] {
          auto expected = Standing::idle;
          return standing->compare_exchange_strong(expected, Standing::giving_way);
        });
  }

  void run_session() {
    audio_ = std::make_shared<RunningSessions::Audio>();
    running_ = impl_.running_sessions.add(
        audio_, [ex = ws_.get_executor(), weak = this->weak_from_this(), audio = std::weak_ptr(audio_)] {
          asio::post(ex, [weak, audio] {
            if (auto self = weak.lock()) self->end_slow_session(audio);
          });
        });
  }

  // Chosen to give its place to a new start: the session sends too little
  // audio for its age to be a dictation.
  void end_slow_session(const std::weak_ptr<RunningSessions::Audio>& audio) {
    running_.reset();
    if (!audio_ || audio.lock() != audio_ || closed_ || close_requested_) return;  // ended on its own meanwhile
    const double sec = std::chrono::duration<double>(RunningSessions::Clock::now() - audio_->started).count();
    if (warning_due(impl_.lines.slow_session_ended)) {
      log_info("[ws] {} session ended to make room: {} bytes of audio in {:.1f} s", id_, audio_->bytes.load(), sec);
    }
    send_text(kBusyError);
    close_busy();
    if (session_) session_->on_closed();  // drops its job and gives its place back
  }

  void leave_evictables() {
    if (evictable_) evictables().remove(*evictable_);
    evictable_.reset();
  }

  // A message came: between sessions the socket moves behind every other
  // idle one, so a client's heartbeat keeps its socket through a flood of
  // sockets that send nothing.
  void heard() {
    if (!evictable_) {
      heard_ = true;
      return;
    }
    leave_evictables();
    heard_ = true;
    // Chosen to give way before it left: its close is on the way.
    if (standing_->load() == Standing::idle) join_evictables();
  }

  // Chosen to make room for a new connection. Its place is the newcomer's
  // now: cutting it later would make room for nobody, so while its close
  // lingers it counts among the sockets told the server is busy, and past
  // those it is cut at once. Otherwise every other newcomer would only cut a
  // lingering socket, and peers that never read would run the server out of
  // descriptors.
  void give_way() {
    evictable_.reset();
    if (closed_ || close_requested_) return;
    gave_way_.emplace(impl_.busy_answers, impl_.config.limits.max_busy_answers);
    if (gave_way_->over()) {
      drop();
      return;
    }
    if (warning_due(impl_.lines.idle_closed)) log_info("[ws] {} idle; closed to make room for a new connection", id_);
    close_busy(Admission::busy);
  }

  // 1013 tells the client to wait before it comes back. A peer that does not
  // complete the close is cut off after the linger, or sooner by the next
  // newcomer that needs its socket.
  void close_busy() { close_busy(admission_); }
  void close_busy(Admission lingering_as) {
    lingering_.emplace(impl_.head_waiters, beast::get_lowest_layer(ws_), lingering_as);
    close(static_cast<std::uint16_t>(websocket::close_code::try_again_later), "server busy");
    post_after(impl_.config.timings.linger, [this] { drop(); });
  }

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
  std::string id_;
  Admission admission_ = Admission::served;
  std::shared_ptr<std::atomic<Standing>> standing_ = std::make_shared<std::atomic<Standing>>(Standing::idle);
  std::optional<Evictables::Id> evictable_;  // registered among the silent or the idle sockets
  bool heard_ = false;                       // a message came since the upgrade
  std::optional<Place> session_place_;       // held from a start to its end
  std::shared_ptr<RunningSessions::Audio> audio_;  // of the session holding the place
  std::optional<RunningSessions::Id> running_;
  std::optional<EvictableWait> lingering_;   // closing after giving way; after ws_, so it goes first
  std::optional<Place> gave_way_;            // among those told the server is busy while its close lingers
  std::shared_ptr<TranscribeSession> session_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool close_requested_ = false;
  websocket::close_reason close_reason_;
};

}  // namespace

template <class Stream>
asio::awaitable<void> run_websocket(Stream stream, Server::Impl& impl, http::request<http::empty_body> upgrade,
                                    Admission admission) {
  auto conn = std::make_shared<WsConnection<Stream>>(std::move(stream), impl);
  co_await conn->run(std::move(upgrade), admission);
}

template asio::awaitable<void> run_websocket<PlainStream>(PlainStream, Server::Impl&, http::request<http::empty_body>,
                                                          Admission);
template asio::awaitable<void> run_websocket<TlsStream>(TlsStream, Server::Impl&, http::request<http::empty_body>,
                                                        Admission);

}  // namespace vokra::server
