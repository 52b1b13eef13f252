// A scripted HTTPS peer on 127.0.0.1 that speaks any verb: it reads one
// request per connection (head and declared body), records it, and sends
// what the test's handler answers. For the answers real servers rarely give.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_ca.h"

namespace vokra::webdav::testing {

// One request as the peer read it. body_bytes counts the whole body received, also where body
// holds only its beginning.
struct DavRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::uint64_t body_bytes = 0;
  std::string body;  // the first 64 KiB
};

// Tests fill this by position, as in {207, "", delay}, so the order of the fields matters.
struct DavReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer (a stalled server)
  // A body of this many bytes with no length named, sent until the client
  // gives up (`body` is not sent); 0 for a plain answer.
  std::uint64_t unsized_stream = 0;
};

// One thread accepts connections and each connection gets a worker thread. The handler runs on
// those workers, possibly several at once, so it must guard any state it shares with the test.
class FakeDavPeer {
 public:
  using Handler = std::function<DavReply(const DavRequest&)>;

  FakeDavPeer(const vokra::testing::TestCa& ca, Handler handler) : handler_(std::move(handler)) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that gave up must not end the test
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, ca.server_cert_path().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, ca.server_key_path().c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one. getsockname then reads it back for url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Started last, because serve() and its workers use the context, the socket and the handler at
    // once.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDavPeer() {
    // Set first so that delays and endless streams stop. The shutdown then wakes the blocked
    // accept, and the accepting thread is joined before the workers because it alone adds to
    // workers_. The context goes last, when no connection uses it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
    SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy made under the lock, so a test can look through it while workers still add
  // requests.
  std::vector<DavRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Bytes of unsized streams the client took.
  std::uint64_t streamed() const { return streamed_; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : seen()) out.push_back(r.method + " " + r.path);
    return out;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      // A failed accept ends the loop, which is also how the destructor stops it.
      if (c < 0) return;
      workers_.emplace_back([this, c] { handle(c); });
    }
  }

  void handle(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char buf[65536];
      std::size_t head_end;
      // Searches the whole text after each read, because the blank line that ends the head may be
      // split between two reads. If the client leaves earlier, head_end stays npos and nothing is
      // recorded or answered.
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      if (head_end != std::string::npos) {
        DavRequest req;
        const std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        req.method = first.substr(0, first.find(' '));
        // Takes what lies between the first and the last space: in "PUT /a HTTP/1.1" these are at
        // 3 and 6, so two characters from 4 on give "/a".
        req.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        // line_end stands on the line break before the next header. The last header has no break
        // after it, so next becomes npos and ends the loop.
        while (line_end != std::string::npos && line_end < head.size()) {
          const std::size_t next = head.find("\r\n", line_end + 2);
          const std::string line = head.substr(line_end + 2, (next == std::string::npos ? head.size() : next) - line_end - 2);
          const auto colon = line.find(':');
          if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // Blanks after the colon are skipped, and a repeated header keeps its last value.
            req.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
          }
          line_end = next;
        }
        const std::uint64_t want = req.headers.contains("content-length") ? std::stoull(req.headers["content-length"]) : 0;
        // The read that completed the head may have brought part of the body, and those bytes
        // count towards the declared length.
        std::string body = data.substr(head_end + 4);
        req.body_bytes = body.size();
        while (req.body_bytes < want) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.body_bytes += static_cast<std::uint64_t>(n);
          // Bytes past the limit are counted but not kept. One append may overshoot 64 KiB, which
          // is why the copy below is cut.
          if (body.size() < 65536) body.append(buf, static_cast<std::size_t>(n));
        }
        req.body = body.substr(0, 65536);
        {
          // Recorded before the handler answers, so a request shows in seen() even if the client
          // gives up waiting. The lock is released first, which lets a handler call seen().
          std::lock_guard lock(mu_);
          seen_.push_back(req);
        }
        const DavReply reply = handler_(req);
        const auto until = std::chrono::steady_clock::now() + reply.delay;
        while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (reply.unsized_stream > 0) {
          // With no length given, the closing of the connection marks the end of the body.
          const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n\r\n";
          SSL_write(ssl, head.data(), static_cast<int>(head.size()));
          const std::string block(65536, 'x');
          // Sends whole blocks, so the total rounds up to a multiple of 64 KiB: 100000 asked for
          // gives 131072.
          for (std::uint64_t sent = 0; !stop_ && sent < reply.unsized_stream; sent += block.size()) {
            if (SSL_write(ssl, block.data(), static_cast<int>(block.size())) <= 0) break;
            streamed_ += block.size();
          }
        } else {
          const std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                                  std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
          SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        }
      }
      SSL_shutdown(ssl);
    }
    // SSL_free leaves a descriptor set with SSL_set_fd open, so the socket is closed separately.
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> streamed_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
  // Guards seen_, and is mutable so that the const seen() can lock it.
  mutable std::mutex mu_;
  std::vector<DavRequest> seen_;
};

// A multistatus answer listing these (name, size) pairs; a size of -1 lists none.
inline std::string multistatus(const std::string& folder, const std::vector<std::pair<std::string, long long>>& files) {
  // The folder itself comes first, as in a listing of depth 1. Names go in unescaped, so callers
  // pass only names that are valid as XML text.
  std::string out = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>" + folder +
                    "/</d:href></d:response>";
  for (const auto& [name, size] : files) {
    out += "<d:response><d:href>" + folder + "/" + name + "</d:href>";
    if (size >= 0) out += "<d:propstat><d:prop><d:getcontentlength>" + std::to_string(size) + "</d:getcontentlength></d:prop></d:propstat>";
    out += "</d:response>";
  }
  return out + "</d:multistatus>";
}

}  // namespace vokra::webdav::testing
