// What the server's network files share: the server's state and the entry
// points of each connection kind. Beast and Asio stay behind this header and
// the three files that include it (server.cpp accepts, http_connection.cpp
// answers HTTP, ws_connection.cpp runs WebSockets); each is compiled for both
// plain and TLS streams.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "cleanup.h"
#include "http_routes.h"
#include "origins.h"
#include "recognizer.h"
#include "server.h"
#include "speech_job.h"
#include "transcribe_session.h"

namespace vokra::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One place in a counted pool until it is released or goes; `over` when the
// pool was already full on arrival.
class Place {
 public:
  Place(std::atomic<std::size_t>& count, std::size_t cap) : count_(count), over_(++count > cap) {}
  ~Place() { release(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  bool over() const { return over_; }
  void release() {
    if (held_) --count_;
    held_ = false;
  }

 private:
  std::atomic<std::size_t>& count_;
  bool over_;
  bool held_ = true;
};

// Connections that may be closed to make room: those waiting for a request
// head (or a TLS handshake) or lingering after a refusal, those receiving a
// body more slowly than an honest upload would, and WebSockets with no
// session running. A new connection or request that finds no room closes one
// of them that may go: peers that send nothing then cost each other their
// places, never a prompt client its own.
class Evictables {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;
  // Answers whether the entry may go now; an entry without one always may.
  using MayGo = std::function<bool()>;
  Id add(std::function<void()> evict, MayGo may_go = {}, Clock::time_point added = Clock::now()) {
    std::lock_guard lock(mutex_);
    entries_.emplace(++last_, Entry{std::move(evict), std::move(may_go), added});
    return last_;
  }
  void remove(Id id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }
  // The oldest that may go goes. False when none may.
  bool evict_oldest() {
    return evict_chosen([](auto& entries) {
      return std::find_if(entries.begin(), entries.end(), [](auto& e) { return may_go_now(e.second); });
    });
  }
  // Those older than `grace` go first, oldest first; then the newest. A flood
  // of newcomers then takes its places from among itself, never from a peer
  // that was there before it; and peers past the grace, which no client
  // keeping its socket for dictation leaves unspoken, go before any.
  bool evict_stale_else_newest(std::chrono::milliseconds grace, Clock::time_point now = Clock::now()) {
    return evict_chosen([grace, now](auto& entries) {
      const auto stale = [&](const auto& e) { return now - e.second.added >= grace; };
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (stale(*it) && may_go_now(it->second)) return it;
      }
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!stale(*it) && may_go_now(it->second)) return std::prev(it.base());
      }
      return entries.end();
    });
  }

 private:
  struct Entry {
    std::function<void()> evict;
    MayGo may_go;
    Clock::time_point added;
  };
  // Asked only of the entry about to be chosen: answering yes commits it.
  static bool may_go_now(const Entry& e) { return !e.may_go || e.may_go(); }
  template <class Choose>
  bool evict_chosen(Choose choose) {
    std::function<void()> evict;
    {
      std::lock_guard lock(mutex_);
      auto it = choose(entries_);
      if (it == entries_.end()) return false;
      evict = std::move(it->second.evict);
      entries_.erase(it);
    }
    evict();
    return true;
  }
  std::mutex mutex_;
  std::map<Id, Entry> entries_;  // ids grow, so the first is the oldest
  Id last_ = 0;
};

// What a WebSocket's read buffer keeps between messages. The buffer grows to
// the largest message read (up to the frame limit) and would hold that much
// for as long as the socket stays open, however idle; idle sockets are many.
constexpr std::size_t kKeptReadBuffer = 16 << 10;

// Empties the buffer once its message is handled, giving back memory a large
// message took.
inline void consume_message(beast::flat_buffer& buffer) {
  buffer.consume(buffer.size());
  if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
}

// Whether a connection is served, or only told the server is busy: it came
// when every socket was taken and none could give way.
enum class Admission { served, busy };

// Registers a connection as evictable for as long as it lives. Eviction
// closes the socket on the connection's own strand, and only while the
// connection still waits (`waiting` is read and cleared on that strand). A
// connection only told the server is busy holds no place of the cap, and
// closing it would make room for nobody: it is not registered.
class EvictableWait {
 public:
  EvictableWait(Evictables& registry, beast::tcp_stream& layer, Admission admission = Admission::served,
                Evictables::MayGo may_go = {})
      : registry_(registry), waiting_(std::make_shared<bool>(true)) {
    if (admission == Admission::busy) return;
    id_ = registry_.add(
        [ex = layer.get_executor(), waiting = waiting_, &layer] {
          asio::post(ex, [waiting, &layer] {
            if (!*waiting) return;
            beast::error_code ec;
            layer.socket().close(ec);
          });
        },
        std::move(may_go));
  }
  ~EvictableWait() {
    *waiting_ = false;
    if (id_) registry_.remove(id_);
  }
  EvictableWait(const EvictableWait&) = delete;
  EvictableWait& operator=(const EvictableWait&) = delete;

 private:
  Evictables& registry_;
  std::shared_ptr<bool> waiting_;
  Evictables::Id id_ = 0;
};

// Running sessions. When a start finds every session place taken, or a
// session finds every decoder taken, the session that has sent the least
// audio for its age, if it is past its grace and below the minimum rate, is
// ended and its place (or its decoder) goes to the newcomer. A session past
// its stop sends no more audio and waits for its answer: it never gives way.
class RunningSessions {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;
  struct Audio {
    Clock::time_point started = Clock::now();
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> stopped{false};
    // Decoders its jobs hold now; a replaced job may still give one back
    // while the new one takes another, so it is a count.
    std::atomic<int> decoders{0};
  };
  // What the newcomer needs: only a session holding a decoder can give one.
  enum class Room { place, decoder };
  Id add(std::shared_ptr<const Audio> audio, std::function<void()> end) {
    std::lock_guard lock(mutex_);
    entries_.emplace(++last_, Entry{std::move(audio), std::move(end)});
    return last_;
  }
  void remove(Id id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }
  // False when no session is slow enough to end. `except` never gives way
  // (the session asking for room).
  bool end_slowest(std::chrono::milliseconds grace, std::uint64_t min_rate, Room room = Room::place,
                   std::optional<Id> except = std::nullopt, Clock::time_point now = Clock::now()) {
    std::function<void()> end;
    {
      std::lock_guard lock(mutex_);
      auto slowest = entries_.end();
      double slowest_rate = 0;
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Audio& audio = *it->second.audio;
        if (audio.stopped || it->first == except) continue;
        if (room == Room::decoder && audio.decoders.load() <= 0) continue;
        const auto age = now - audio.started;
        if (age < grace) continue;
        const double sec = std::max(std::chrono::duration<double>(age).count(), 1e-3);
        const double rate = static_cast<double>(audio.bytes.load()) / sec;
        if (rate >= static_cast<double>(min_rate)) continue;
        if (slowest == entries_.end() || rate < slowest_rate) {
          slowest = it;
          slowest_rate = rate;
        }
      }
      if (slowest == entries_.end()) return false;
      end = std::move(slowest->second.end);
      entries_.erase(slowest);
    }
    end();
    return true;
  }

 private:
  struct Entry {
    std::shared_ptr<const Audio> audio;
    std::function<void()> end;
  };
  std::mutex mutex_;
  std::map<Id, Entry> entries_;
  Id last_ = 0;
};

struct Server::Impl {
  explicit Impl(ServerConfig c) : config(std::move(c)), origins(config.allowed_origins) {}

  ServerConfig config;
  OriginPolicy origins;
  std::unique_ptr<Recognizer> recognizer;
  std::unique_ptr<Cleaner> cleaner;
  std::unique_ptr<HttpRoutes> routes;
  std::unique_ptr<Workers> workers;
  // HTTP handlers read and write files: they run here, never on a network thread.
  std::unique_ptr<asio::thread_pool> request_pool;
  std::string incoming_dir;  // uploads land here while they are received
  // Before ioc: connections still pending when it is destroyed give their places back here.
  std::atomic<std::size_t> sockets{0};
  std::atomic<std::size_t> requests{0};
  std::atomic<std::size_t> sessions{0};
  std::atomic<std::size_t> busy_answers{0};  // sockets past the cap being told the server is busy
  Evictables head_waiters;   // waiting for a head or lingering after a refusal
  Evictables body_readers;   // receiving a request body
  // Upgraded WebSockets between sessions: those that never sent a message
  // give way before those a client keeps alive with its heartbeat, and among
  // these the one heard from the longest ago goes first. Of the silent ones,
  // those silent past a heartbeat go first, then the newest: a client's
  // socket opened before a flood outlasts it until its first ping.
  Evictables silent_sockets;
  Evictables idle_sockets;
  RunningSessions running_sessions;
  asio::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  // Kept open to be closed when accept finds no descriptor left, so that the
  // waiting client can be answered instead of left in the listen queue.
  int spare_fd = -1;
  PeerLines lines;
  std::vector<std::thread> threads;
  std::uint16_t bound_port = 0;
  bool running = false;

  SessionServices services() {
    return SessionServices{*recognizer, cleaner.get(), *workers, config.limits, config.timings, lines};
  }
};

// Serves HTTP requests on a connection until it closes or is upgraded.
template <class Stream>
asio::awaitable<void> serve_http(Stream stream, Server::Impl& impl, Admission admission);

// Runs a WebSocket whose upgrade request has been read and accepted by policy.
template <class Stream>
asio::awaitable<void> run_websocket(Stream stream, Server::Impl& impl, http::request<http::empty_body> upgrade,
                                    Admission admission);

}  // namespace vokra::server
