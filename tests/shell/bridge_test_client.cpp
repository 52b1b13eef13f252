/*
 * Drives a WebSocket connection to a local bridge from blocking test code, with a plain HTTP GET
 * and a binary frame builder beside it. Connecting and the handshake run on the caller's thread;
 * after that a background thread runs the io_context, where reads and writes happen. Outgoing
 * messages are posted to that thread and written one by one. Incoming frames land in a queue
 * guarded by a mutex, and callers wait on a condition variable to take the next frame or the
 * result carrying their id. Waiting for answers or changing the reading state needs a successful
 * connect first.
 */
#include "bridge_test_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <thread>

namespace vokra::shell::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

Json Frame::json() const {
  if (binary) return nullptr;
  // The first parse has exceptions off and only tells whether the text is valid; a frame holding
  // the literal null looks the same as one that is not JSON.
  return Json::parse(data, nullptr, false).is_discarded() ? Json(nullptr) : Json::parse(data);
}

struct BridgeTestClient::Impl {
  net::io_context ioc;
  // A paused page has no read waiting; the loop must still run for the
  // call that resumes it.
  net::executor_work_guard<net::io_context::executor_type> keep_running = net::make_work_guard(ioc);
  websocket::stream<tcp::socket> ws{ioc};
  std::thread thread;
  beast::flat_buffer buffer;
  // Touched on the io thread only, so it needs no lock; each entry pairs the binary flag with the
  // payload.
  std::deque<std::pair<bool, std::string>> out;
  bool writing = false;

  // Guards frames, is_closed, code, reason and ids, which the io thread and callers share.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Frame> frames;
  bool is_closed = false;
  std::uint16_t code = 0;
  std::string reason;
  std::uint32_t ids = 1000;
  bool paused = false;   // io thread only
  bool reading = false;  // io thread only

  void read_loop() {
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      // Still held when read_loop() is called below; that cannot deadlock, because async_read
      // never runs its handler from inside the starting call.
      std::lock_guard lock(mu);
      if (ec) {
        is_closed = true;
        code = ws.reason().code;
        reason = std::string(ws.reason().reason.c_str());
        cv.notify_all();
        return;
      }
      auto d = buffer.data();
      frames.push_back(Frame{ws.got_binary(), std::string(static_cast<const char*>(d.data()), d.size())});
      // Without this the next message would be appended to this one in the buffer.
      buffer.consume(buffer.size());
      cv.notify_all();
      if (!paused) read_loop();
    });
  }

  // Sends the front entry and chains to the next from the handler, since a stream allows one write
  // at a time. The entry stays queued until its write ends because the buffer points into it;
  // appending to a deque leaves that reference valid.
  void write_next() {
    writing = true;
    ws.binary(out.front().first);
    ws.async_write(net::buffer(out.front().second), [this](beast::error_code ec, std::size_t) {
      out.pop_front();
      if (ec || out.empty()) {
        writing = false;
        if (ec) out.clear();
        return;
      }
      write_next();
    });
  }

  void send(bool binary, std::string data) {
    net::post(ioc, [this, binary, data = std::move(data)]() mutable {
      out.emplace_back(binary, std::move(data));
      if (!writing) write_next();
    });
  }
};

BridgeTestClient::BridgeTestClient() : impl_(std::make_unique<Impl>()) {}

BridgeTestClient::~BridgeTestClient() {
  // Stopping drops pending reads and writes without a closing handshake. The join must come before
  // Impl is destroyed, as the handlers use it.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int BridgeTestClient::connect(std::uint16_t port, const ConnectOptions& o) {
  beast::error_code ec;
  auto& sock = impl_->ws.next_layer();
  sock.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  if (!ec) sock.set_option(tcp::no_delay(true), ec);
  if (ec) return 0;
  std::string origin = o.origin.empty() ? fmt::format("http://127.0.0.1:{}", port) : o.origin;
  std::string host = o.host.empty() ? fmt::format("127.0.0.1:{}", port) : o.host;
  impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (origin != "-") req.set(http::field::origin, origin);
  }));
  websocket::response_type res;
  // Label and token go into the query unescaped, so they must already be fit for a URL.
  impl_->ws.handshake(res, host, fmt::format("/bridge?label={}&token={}", o.label, o.token), ec);
  if (ec) return res.result_int();
  // Started before the thread exists, so the reading flag is never touched from two threads at
  // once.
  impl_->read_loop();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
  return 101;
}

void BridgeTestClient::send_text(const std::string& text) { impl_->send(false, text); }

// Returns only once the io thread has applied the change, which also keeps the captured promise
// alive. Resuming while the read from before the pause is still pending starts no second one; that
// read's handler carries the loop on.
void BridgeTestClient::set_reading(bool on) {
  std::promise<void> done;
  net::post(impl_->ioc, [this, on, &done] {
    impl_->paused = !on;
    if (on && !impl_->reading) impl_->read_loop();
    done.set_value();
  });
  done.get_future().wait();
}
void BridgeTestClient::send_binary(const std::string& bytes) { impl_->send(true, bytes); }

Json BridgeTestClient::next_json(std::chrono::milliseconds timeout) {
  auto frame = next(timeout);
  if (!frame) {
    ADD_FAILURE() << "no frame arrived within " << timeout.count() << " ms";
    return nullptr;
  }
  // A frame that is binary or not JSON gives null too, but without failing the test.
  return frame->json();
}

std::optional<Frame> BridgeTestClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Frames received before the connection closed are still handed out; nothing is returned only
  // when the queue is empty.
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->is_closed; });
  if (impl_->frames.empty()) return std::nullopt;
  Frame f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

std::uint32_t BridgeTestClient::next_id() {
  std::lock_guard lock(impl_->mu);
  return ++impl_->ids;
}

// Rescans the whole queue after each wake-up and removes only the matching result. The deadline is
// fixed at entry, so unrelated frames do not extend the ten seconds.
Json BridgeTestClient::wait_result(std::uint32_t id) {
  Impl& impl = *impl_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_lock lock(impl.mu);
  for (;;) {
    for (auto it = impl.frames.begin(); it != impl.frames.end(); ++it) {
      if (it->binary) continue;
      Json j = it->json();
      if (j.is_object() && j.value("t", "") == "result" && j["id"] == id) {
        impl.frames.erase(it);
        return j;
      }
    }
    // Checked after the scan, so a result that came just before the close is still found.
    if (impl.is_closed || impl.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      return Json{{"timeout", true}};
    }
  }
}

Json BridgeTestClient::invoke(const std::string& cmd, const Json& args) {
  std::uint32_t id = next_id();
  send_text(compact_dump(Json{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}));
  // An answer arriving before this call is not lost; it waits in the queue for the first scan.
  return wait_result(id);
}

Json BridgeTestClient::listen(const std::string& event, bool on) {
  std::uint32_t id = next_id();
  send_text(compact_dump(Json{{"t", on ? "listen" : "unlisten"}, {"id", id}, {"event", event}}));
  return wait_result(id);
}

bool BridgeTestClient::closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->is_closed;
}

std::uint16_t BridgeTestClient::close_code() const {
  std::lock_guard lock(impl_->mu);
  return impl_->code;
}

std::string BridgeTestClient::close_reason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reason;
}

// A close is noticed by a failing read, so it goes unseen while reading is paused and no read is
// pending.
bool BridgeTestClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->is_closed; });
}

// Uses its own io_context and blocks; any failure before the full response leaves status at 0.
HttpAnswer http_get(std::uint16_t port, const std::string& target) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  HttpAnswer answer;
  beast::error_code ec;
  sock.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return answer;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  http::write(sock, req, ec);
  if (ec) return answer;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(sock, buffer, res, ec);
  if (ec) return answer;
  answer.status = res.result_int();
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When a header name repeats, the last value wins.
    answer.headers[name] = std::string(field.value());
  }
  answer.body = res.body();
  return answer;
}

std::string raw_invoke_frame(std::uint32_t id, const std::string& cmd, const std::string& body) {
  std::string out;
  auto put = [&](std::uint32_t v) {
    // Shifting gives little-endian on any host: id 1001 (0x3e9) becomes the bytes e9 03 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(id);
  put(static_cast<std::uint32_t>(cmd.size()));
  return out + cmd + body;
}

}  // namespace vokra::shell::testing
