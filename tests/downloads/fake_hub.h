// A scriptable model hub on 127.0.0.1, written on plain sockets so that
// nothing between the test and the wire rewrites ranges or lengths: files
// with single byte ranges, strong, weak or no ETag, If-Range and If-Match,
// and a per-request hook that changes the answer (status sequences, wrong
// Content-Range or Content-Length, a cut after K bytes, a stall). Every
// request is logged with its headers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vokra::testing {

// Deterministic bytes: the same size always gives the same file.
inline std::string hub_bytes(std::size_t size, std::uint32_t seed = 1) {
  std::string out(size, '\0');
  // The added 1 turns seed 0 into state 1; from state 0 the xor-shift steps below would yield
  // zeros forever. Unsigned overflow simply wraps.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    // Three xor-shifts advance the state and its low byte is kept. From state 1 they give 8193,
    // 8193 and 270369 (0x42021), so the first byte is 0x21.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

// Filled by serve() and logged before the answer goes out, so a test that has received an answer
// finds its request in the log.
struct HubRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  // The name must be given in lower case. A missing header reads as an empty string; has() tells
  // the two apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.contains(name); }
};

// answer() fills the reply, a hook may change it, and serve() then sends it. Content-Length is
// worked out after the hook, so a replaced body gets its own length.
struct HubReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When false, a hook can put its own Content-Length among the headers, or send none and let the
  // close end the body.
  bool content_length = true;              // declare the body's length
  std::optional<std::size_t> cut_after;    // close after this many body bytes
  std::chrono::milliseconds stall{0};      // silence before the body (or after hold_after bytes)
  std::optional<std::size_t> hold_after;   // where in the body the silence falls
  std::chrono::milliseconds pace{0};       // pause between 16 KiB pieces
  bool hang_up = false;                    // close without answering
  void set(const std::string& name, const std::string& value) {
    // Names are compared with their case: setting "etag" next to "ETag" adds a second header
    // instead of replacing the first.
    for (auto& [k, v] : headers) {
      if (k == name) {
        v = value;
        return;
      }
    }
    headers.emplace_back(name, value);
  }
  void drop(const std::string& name) {
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  }
};

struct HubFile {
  std::string body;
  std::optional<std::string> etag;  // sent as given: "\"v1\"", "W/\"v1\""
  bool ranges = true;
};

// One thread accepts, and each connection gets a thread that serves a single request and closes.
// m_ guards the files, hooks, counts, log and connection lists; hooks run outside it.
class FakeHub {
 public:
  // The hook sees every request with its default answer and may change it;
  // `n` counts the requests for that path from 0.
  using Hook = std::function<void(const HubRequest&, HubReply&, int n)>;

  explicit FakeHub(const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed port asks the kernel for a free one, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    host_ = address;
    ::listen(fd_, 64);
    // Started last, when the socket is listening and every member the loop uses has been
    // constructed.
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~FakeHub() {
    // Set before the listening socket is shut down, so that the accept loop takes the failing
    // accept as its end and does not retry.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Once this thread has ended no connection can be added, so the lists taken below are
    // complete.
    accept_.join();
    std::vector<std::thread> conns;
    {
      // Shutting the sockets down wakes threads blocked in recv or send. They are joined after the
      // lock is released, because finish() needs the same mutex.
      std::lock_guard l(m_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  std::string url(const std::string& path) const { return fmt::format("http://{}:{}{}", host_, port_, path); }
  int port() const { return port_; }

  void put(const std::string& path, HubFile f) {
    std::lock_guard l(m_);
    files_[path] = std::move(f);
  }
  void hook(const std::string& path, Hook h) {
    std::lock_guard l(m_);
    hooks_[path] = std::move(h);
  }
  std::vector<HubRequest> log() const {
    std::lock_guard l(m_);
    return log_;
  }
  std::vector<HubRequest> log(const std::string& path) const {
    std::vector<HubRequest> out;
    for (auto& r : log()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // The counts go too, so a hook sees n start from 0 again.
  void clear_log() {
    std::lock_guard l(m_);
    log_.clear();
    counts_.clear();
  }

  // The default answer: a 206 for one satisfiable range (unless If-Range
  // names another version), 416 past the end, 412 when If-Match fails.
  static HubReply answer(const HubFile& f, const HubRequest& r) {
    HubReply rep;
    if (f.etag) rep.set("ETag", *f.etag);
    const std::string range = r.header("range");
    // If-Range must equal the ETag as text. If it differs, or the file has no ETag, the range is
    // dropped and the whole body goes out with status 200.
    const bool if_range_ok = !r.has("if-range") || (f.etag && r.header("if-range") == *f.etag);
    if (r.has("if-match") && !(f.etag && r.header("if-match") == *f.etag)) {
      rep.status = 412;
      rep.body = "precondition failed";
      return rep;
    }
    if (f.ranges) rep.set("Accept-Ranges", "bytes");
    if (!f.ranges || range.empty() || !if_range_ok || !range.starts_with("bytes=")) {
      rep.body = f.body;
      return rep;
    }
    const std::string spec = range.substr(6);
    const auto dash = spec.find('-');
    const std::uint64_t size = f.body.size();
    const std::uint64_t first = std::stoull(spec.substr(0, dash));
    // An open range such as "5-" has nothing after the dash and runs to the last byte. For an
    // empty file size - 1 wraps, but first >= size then returns 416 before last is used.
    std::uint64_t last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : size - 1;
    if (first >= size) {
      rep.status = 416;
      rep.set("Content-Range", fmt::format("bytes */{}", size));
      return rep;
    }
    // A range may reach past the end: bytes=90-200 of 100 bytes becomes 90-99/100 with 10 bytes of
    // body.
    last = std::min(last, size - 1);
    rep.status = 206;
    rep.set("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    rep.body = f.body.substr(first, last - first + 1);
    return rep;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      // Held across both lists, so the new thread can't reach its erase in finish() before the
      // descriptor is listed.
      std::lock_guard l(m_);
      open_.push_back(c);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    // The header block may arrive in several pieces, so the search covers all that has been
    // gathered. A client that leaves early is not logged.
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return finish(c);
      in.append(buf, static_cast<std::size_t>(n));
    }
    HubRequest r;
    std::size_t pos = in.find("\r\n");
    const std::string line = in.substr(0, pos);
    r.method = line.substr(0, line.find(' '));
    r.path = line.substr(line.find(' ') + 1);
    r.path = r.path.substr(0, r.path.find(' '));
    while (true) {
      const std::size_t next = in.find("\r\n", pos + 2);
      // pos stays on the line break before the next header; a second break right behind it is the
      // blank line that ends the block.
      if (next == std::string::npos || next == pos + 2) break;
      const std::string h = in.substr(pos + 2, next - pos - 2);
      const auto colon = h.find(':');
      std::string name = h.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = next;
    }
    HubReply rep;
    Hook hook;
    int n = 0;
    {
      std::lock_guard l(m_);
      log_.push_back(r);
      n = counts_[r.path]++;
      auto it = files_.find(r.path);
      if (it == files_.end()) {
        rep.status = 404;
        rep.set("Content-Type", "text/html");
        rep.body = "<html><body>Not found</body></html>";
      } else {
        rep = answer(it->second, r);
      }
      // The hook is copied and called after the lock is released, so it can itself call put() or
      // log() without a deadlock.
      if (auto h = hooks_.find(r.path); h != hooks_.end()) hook = h->second;
    }
    if (hook) hook(r, rep, n);
    if (rep.hang_up) return finish(c);
    std::string head = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", rep.status);
    for (const auto& [k, v] : rep.headers) head += fmt::format("{}: {}\r\n", k, v);
    // Declares the full body even when cut_after shortens it below, which is how the client comes
    // to see a broken transfer.
    if (rep.content_length) head += fmt::format("Content-Length: {}\r\n", rep.body.size());
    head += "\r\n";
    if (!send_all(c, head)) return finish(c);
    if (rep.hold_after && !send_all(c, std::string_view(rep.body).substr(0, *rep.hold_after))) return finish(c);
    // Measured by the clock: on a busy machine each short sleep runs long.
    for (const auto until = std::chrono::steady_clock::now() + rep.stall;
         std::chrono::steady_clock::now() < until && !stopping_;) {
      // Short sleeps let the destructor end a long stall early through stopping_.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string_view body = rep.body;
    if (rep.hold_after) body.remove_prefix(std::min(*rep.hold_after, body.size()));
    if (rep.cut_after) body = body.substr(0, std::min(*rep.cut_after, body.size()));
    // HEAD gets the same headers, length included, but this loop sends it no body.
    while (r.method != "HEAD" && !body.empty() && !stopping_) {
      const std::size_t n = rep.pace.count() > 0 ? std::min<std::size_t>(16384, body.size()) : body.size();
      if (!send_all(c, body.substr(0, n))) break;
      body.remove_prefix(n);
      if (!body.empty()) std::this_thread::sleep_for(rep.pace);
    }
    finish(c);
  }

  static bool send_all(int c, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a vanished client into an error return; a SIGPIPE would end the test
      // process. send may take just part of the data, hence the loop.
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void finish(int c) {
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has already been closed and reused.
    std::lock_guard l(m_);
    std::erase(open_, c);
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::string host_;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  mutable std::mutex m_;
  std::vector<int> open_;
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> conns_;
  std::map<std::string, HubFile> files_;
  std::map<std::string, Hook> hooks_;
  std::map<std::string, int> counts_;
  std::vector<HubRequest> log_;
};

}  // namespace vokra::testing
