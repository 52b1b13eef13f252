/*
 * Runs an HTTP client against real peers on loopback and checks both what it hands back and what
 * reached the other end. FakeServer answers fixed routes and records what its /echo route
 * receives; RawPeer writes raw bytes for answers whose head is oversized or never ends. Tests call
 * send for a result with an error text, or perform for a variant of Response or Failure, whose
 * kind, stage and message they inspect. Each test builds its own peers, so records start empty,
 * while the shared client lives on from test to test.
 */
#include "common/http_client.h"

#include <httplib.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "silent_listener.h"

namespace vokra::http {
namespace {

// A plain HTTP peer on 127.0.0.1 that records what it received.
class FakeServer {
 public:
  // A copy of the parts of a request the tests look at, since httplib's own request object does
  // not outlive its handler.
  struct Seen {
    std::string method, path, body, user_agent, content_type;
    httplib::Headers headers;
    std::vector<std::pair<std::string, std::string>> files;  // name -> content
  };

  FakeServer() {
    // Runs on the server's worker threads, hence the lock. The request is stored before the
    // handler returns, so once a client holds its reply, seen() already includes it.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Seen s{req.method, req.path, req.body, req.get_header_value("User-Agent"),
             req.get_header_value("Content-Type"), req.headers, {}};
      // Filename and content share one string, so a part without a filename starts with the bar:
      // "|whisper-1".
      for (const auto& [name, file] : req.files) s.files.emplace_back(name, file.filename + "|" + file.content);
      seen_.push_back(std::move(s));
      res.set_header("X-Reply", "yes");
      res.set_content("reply:" + req.body, "text/plain");
    };
    server_.Get("/echo", record);
    server_.Post("/echo", record);
    server_.Put("/echo", record);
    server_.Delete("/echo", record);
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    // Must sleep well past the 200 ms timeout of the test that calls it.
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    // httplib's default redirect status is 302, which a later test expects when redirects are not
    // followed.
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // Exactly 1048576 bytes. The streaming and cap tests count on this size, so change them
      // together.
      res.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
    });
    // A body without end, as a broken or hostile peer sends one.
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // The provider never calls sink.done(), so the body has no end of its own; a false from
      // write, once the client has hung up, stops it.
      res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
        static const std::string piece(64 * 1024, ' ');
        return sink.write(piece.data(), piece.size());
      });
    });
    server_.set_keep_alive_max_count(1);  // stop() would otherwise wait out idle keep-alive connections
    // Binding before the thread starts fixes port_ first, so url() is right as soon as the
    // constructor returns. The system picks a free port.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop has started would be lost and join() would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening call return, and only then can join() finish. Both must come before
  // the members go, because handlers use mu_ and seen_.
  ~FakeServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Returns a copy taken under the lock, so a test can read it while handlers still append.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST(SharedHttpClient, BuiltOnceUnderConcurrentFirstUse) {
  constexpr int kThreads = 16;
  // Holds the threads until all 16 have arrived, so their calls to shared_client() overlap rather
  // than run one after another.
  std::barrier start(kThreads);
  std::vector<const Client*> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot, so the vector needs no lock; it was sized beforehand
      // and never grows.
      got[i] = &shared_client();
    });
  }
  for (auto& t : threads) t.join();
  for (const Client* c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(shared_client_build_count(), 1u);
  EXPECT_EQ(got[0]->user_agent(), "Vokra/0.2.5");
}

TEST(SharedHttpClient, SendsUserAgentAndReturnsTheResponse) {
  FakeServer server;
  auto r = shared_client().send({.method = "GET", .url = server.url("/echo")});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  // Sent as "X-Reply" and asked for in lower case: header lookup ignores case.
  EXPECT_EQ(r->header("x-reply"), "yes");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user_agent, "Vokra/0.2.5");
  EXPECT_EQ(seen[0].method, "GET");
}

TEST(SharedHttpClient, BodiesHeadersAndMethodsArriveAsSent) {
  FakeServer server;
  // The length is given because the NUL would end the string at "a". The four bytes are a, NUL, b
  // and 0xFF, so text handling anywhere on the way would show.
  const std::string bytes("a\0b\xff", 4);
  for (const char* method : {"POST", "PUT"}) {
    auto r = shared_client().send(
        {.method = method, .url = server.url("/echo"), .headers = {{"Authorization", "Bearer k"}}, .body = bytes});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "reply:" + bytes);
  }
  auto del = shared_client().send({.method = "DELETE", .url = server.url("/echo")});
  ASSERT_TRUE(del.ok()) << del.error();
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[0].body, bytes);
  EXPECT_EQ(seen[1].body, bytes);
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer k");
  EXPECT_EQ(seen[0].content_type, "");  // a raw body is not labelled as a form
  // libcurl may announce a body with "Expect: 100-continue" and wait for a go-ahead; this request
  // must go without it.
  EXPECT_EQ(seen[0].headers.count("Expect"), 0u);
}

TEST(SharedHttpClient, MultipartForm) {
  FakeServer server;
  auto r = shared_client().send({.method = "POST",
                                 .url = server.url("/echo"),
                                 .form = {{"model", "whisper-1", std::nullopt, std::nullopt},
                                          {"file", std::string("RIFF\0x", 6), "audio.wav", "audio/wav"}}});
  ASSERT_TRUE(r.ok()) << r.error();
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].content_type.starts_with("multipart/form-data")) << seen[0].content_type;
  // Keyed by name, so the check does not depend on the order in which the parts are listed.
  std::map<std::string, std::string> files(seen[0].files.begin(), seen[0].files.end());
  EXPECT_EQ(files["model"], "|whisper-1");
  EXPECT_EQ(files["file"], "audio.wav|" + std::string("RIFF\0x", 6));
}

TEST(SharedHttpClient, StatusErrorsAreResponsesTransportErrorsAreFailures) {
  FakeServer server;
  // No method is given, so this also shows that the default is GET: the handler that answers
  // "nope" is registered for GET alone.
  auto missing = shared_client().send({.url = server.url("/missing")});
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");

  auto redirected = shared_client().send({.url = server.url("/redirect")});
  ASSERT_TRUE(redirected.ok()) << redirected.error();
  EXPECT_EQ(redirected->status, 200);
  EXPECT_EQ(redirected->header("X-Reply"), "yes");  // headers of the final response only

  // The server answers after 1500 ms, so the 200 ms limit runs out first and must be reported as a
  // timeout, not as a lost connection.
  auto slow = shared_client().perform({.url = server.url("/slow"), .timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(std::holds_alternative<Failure>(slow));
  EXPECT_EQ(std::get<Failure>(slow).kind, FailureKind::Timeout);
  EXPECT_NE(std::get<Failure>(slow).message.find("timed out"), std::string::npos) << std::get<Failure>(slow).message;

  // A port that was just released: nothing listens there.
  std::string closed_url;
  {
    FakeServer gone;
    closed_url = gone.url("/echo");
  }
  auto refused = shared_client().perform({.url = closed_url});
  ASSERT_TRUE(std::holds_alternative<Failure>(refused));
  EXPECT_EQ(std::get<Failure>(refused).kind, FailureKind::Connect);
  // The same refused address through send: the failure becomes an error text, which still names
  // the host.
  auto as_result = shared_client().send({.url = closed_url});
  ASSERT_FALSE(as_result.ok());
  EXPECT_NE(as_result.error().find("127.0.0.1"), std::string::npos) << as_result.error();
}

TEST(SharedHttpClient, StreamsTheBodyToACallbackWhichMayStopIt) {
  FakeServer server;
  std::size_t received = 0;
  // Returning true asks for the next chunk. The callback has the bytes, so the response's own body
  // stays empty.
  auto r = shared_client().send({.url = server.url("/big"), .on_body = [&](std::string_view chunk) {
                                   received += chunk.size();
                                   return true;
                                 }});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(received, 1u << 20);
  EXPECT_TRUE(r->body.empty());

  // Returning false ends the transfer, and that counts as a failure of kind Aborted even though
  // the server did nothing wrong.
  auto stopped = shared_client().perform({.url = server.url("/big"), .on_body = [](std::string_view) { return false; }});
  ASSERT_TRUE(std::holds_alternative<Failure>(stopped));
  EXPECT_EQ(std::get<Failure>(stopped).kind, FailureKind::Aborted);
}

// A body kept in memory stops at the request's cap, 16 MiB unless it says
// otherwise; one that fits exactly is whole.
TEST(SharedHttpClient, AKeptBodyStopsAtItsCap) {
  FakeServer server;
  struct Case {
    const char* path;
    std::optional<std::size_t> cap;
    bool whole;
  };
  // /big is 1048576 bytes: a cap of 1048576 keeps it whole, while 1048575 refuses it, so the limit
  // is inclusive.
  const Case cases[] = {
      {"/endless", std::nullopt, false},
      {"/big", std::size_t{1} << 20, true},
      {"/big", (std::size_t{1} << 20) - 1, false},
      {"/endless", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req{.url = server.url(c.path)};
    // Set only when the row names a cap; otherwise the request's own default is what gets tested.
    if (c.cap) req.max_body_bytes = *c.cap;
    // 16u << 20 is 16777216, the default repeated here because the expected message quotes the
    // number.
    const std::size_t cap = c.cap.value_or(16u << 20);
    auto r = shared_client().perform(req);
    if (c.whole) {
      ASSERT_TRUE(std::holds_alternative<Response>(r)) << std::get<Failure>(r).message;
      EXPECT_EQ(std::get<Response>(r).body.size(), cap);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Failure>(r));
    const Failure& f = std::get<Failure>(r);
    EXPECT_EQ(f.stage, Stage::ReadBody);
    // The head had arrived before the body was refused, so the failure carries it, with the
    // partial body left out.
    ASSERT_TRUE(f.head.has_value());
    EXPECT_EQ(f.head->status, 200);
    EXPECT_TRUE(f.head->body.empty());
    EXPECT_EQ(f.description(), fmt::format("error reading response body for url ({}): the answer is larger than {} bytes",
                                           server.url(c.path), cap));
  }
}

// One connection on 127.0.0.1 answered by `head`, called until it returns
// nothing or the client stops reading.
class RawPeer {
 public:
  explicit RawPeer(std::function<std::string(int)> head) : head_(std::move(head)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads the choice
    // back into this struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listen_fd_, 1);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket is already listening, so a client may connect before this thread reaches accept4
    // and simply waits in the backlog.
    thread_ = std::thread([this] {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request's head before answering. The whole text
      // is searched each time, as the four bytes may be split between two reads.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      for (int i = 0;; ++i) {
        const std::string piece = head_(i);
        // An empty piece ends the answer. MSG_NOSIGNAL turns writing to a client that hung up into
        // an error return; without it SIGPIPE would kill the test process.
        if (piece.empty() || ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(fd);
    });
  }
  // The thread blocks in accept4 until a client connects, so a peer that is never called would
  // hang here. The listening socket is closed only once the thread is done with it.
  ~RawPeer() {
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  // Called on the peer's thread with 0, 1, 2 and so on, so whatever it captures must outlive the
  // peer.
  std::function<std::string(int)> head_;
  std::thread thread_;
};

TEST(SharedHttpClient, AnAnswersHeadIsBoundedHoweverItGrows) {
  // Built from the client's own constant, so the expected text follows when the bound changes.
  const std::string refused = fmt::format("the answer's head is larger than {} bytes", kMaxHeadBytes);
  struct Case {
    const char* name;
    std::function<std::string(int)> head;
    bool kept;
  };
  const Case cases[] = {
      {"endless short header lines",
       [](int i) { return i == 0 ? std::string("HTTP/1.1 200 OK\r\n") : fmt::format("X-Line-{}: v\r\n", i); }, false},
      {"one giant header line",
       [](int i) {
         return i == 0 ? "HTTP/1.1 200 OK\r\nX-Big: " + std::string(900'000, 'a') + "\r\n\r\n" : std::string();
       },
       false},
      {"endless interim heads", [](int) { return std::string("HTTP/1.1 100 Continue\r\n\r\n"); }, false},
      {"a large head within the bound",
       [](int i) {
         // The second call returns nothing, which closes the connection after one full answer.
         if (i > 0) return std::string();
         std::string h = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
         // Each line is 12 bytes of name and separator, 80 of value and 2 of line end: 94 bytes,
         // or 84600 for all 900. That must stay under kMaxHeadBytes for this row to be kept.
         for (int k = 0; k < 900; ++k) h += fmt::format("X-Line-{:03}: {}\r\n", k, std::string(80, 'v'));
         return h + "\r\nok";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.head);
    // A generous limit, so that the endless rows end by the size bound and not by the clock.
    auto r = shared_client().perform({.url = peer.url(), .timeout = std::chrono::seconds(60)});
    if (c.kept) {
      ASSERT_TRUE(std::holds_alternative<Response>(r)) << std::get<Failure>(r).message;
      EXPECT_EQ(std::get<Response>(r).body, "ok");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Failure>(r));
    EXPECT_EQ(std::get<Failure>(r).message, refused);
  }
}

TEST(SharedHttpClient, RefusedBeforeSendingWhatCouldInjectOrMisdirect) {
  FakeServer server;
  struct Case {
    Request req;
    const char* why;
  };
  const Case cases[] = {
      {{.method = "POST", .url = server.url("/echo"), .headers = {{"Authorization", "Bearer k\r\nX-Evil: 1"}}}, "header"},
      {{.url = server.url("/echo"), .headers = {{"X-A", std::string("a\0b", 3)}}}, "header"},
      {{.url = server.url("/echo"), .headers = {{"X\nB", "v"}}}, "header"},
      {{.url = "file:///etc/passwd"}, "not allowed"},
      {{.url = "dict://127.0.0.1/x"}, "not allowed"},
      {{.url = "127.0.0.1/echo"}, ""},  // no scheme: curl would guess one
      {{.url = ""}, ""},
  };
  for (const auto& c : cases) {
    auto r = shared_client().perform(c.req);
    ASSERT_TRUE(std::holds_alternative<Failure>(r)) << c.req.url;
    const Failure& f = std::get<Failure>(r);
    // The Build stage marks a request refused while it was being put together, before any
    // connection.
    EXPECT_EQ(f.stage, Stage::Build) << c.req.url;
    EXPECT_EQ(f.description(), "builder error");
    // Rows with an empty reason match whatever the message says, since an empty string is found at
    // position 0.
    EXPECT_NE(f.message.find(c.why), std::string::npos) << f.message;
    EXPECT_EQ(f.message.find("Bearer"), std::string::npos) << "a header value is never quoted";
  }
  EXPECT_TRUE(server.seen().empty());
}

// The page shows an address as a browser reads it. Whatever could lead the
// request elsewhere is refused before a byte goes out; a decoy on another
// loopback address stands for the machine the page never showed.
TEST(SharedHttpClient, GoesOnlyWhereABrowserReadsTheAddressToLead) {
  using namespace std::string_literals;
  FakeServer shown;
  testing::SilentListener decoy(64, "127.0.0.2");
  const std::string to_shown = shown.url("/echo").substr(7);  // "127.0.0.1:<port>/echo"
  const std::string shown_host = to_shown.substr(0, to_shown.find('/'));
  const std::string decoy_host = "127.0.0.2:" + std::to_string(decoy.port());
  struct Case {
    std::string url;
    const char* refusal;  // nullptr: sent, to the shown server
  };
  // Readers can disagree on these addresses. Cut at the NUL, the first row leads to the decoy;
  // read whole, that part is user-info and the shown host follows the @. With a backslash it is
  // reversed: a browser takes it as a slash and stops at the shown host, while others look behind
  // the @.
  const Case cases[] = {
      {"http://" + decoy_host + "\0@"s + to_shown, "control character (U+0000)"},
      {"http://" + decoy_host + "\x01@" + to_shown, "control character (U+0001)"},
      {"http://" + decoy_host + "\x7f@" + to_shown, "control character (U+007F)"},
      {"http://" + decoy_host + "\r\n@" + to_shown, "white space (U+000D)"},
      {"http://" + decoy_host + "\t@" + to_shown, "white space (U+0009)"},
      {"http://" + decoy_host + " @" + to_shown, "white space (U+0020)"},
      {"http://" + shown_host + "\\@" + decoy_host + "/echo", "backslash"},
      {"http://" + shown_host + "\\:x@" + decoy_host + "/echo", "backslash"},
      // Both read the same host: the user-info is only a name and password.
      {"http://" + decoy_host + "@" + to_shown, nullptr},
  };
  for (const auto& c : cases) {
    auto r = shared_client().perform({.method = "POST", .url = c.url, .headers = {{"Authorization", "Bearer k"}},
                                      .body = "audio", .timeout = std::chrono::milliseconds(20000)});
    if (c.refusal == nullptr) {
      ASSERT_TRUE(std::holds_alternative<Response>(r)) << c.url << ": " << std::get<Failure>(r).description();
      EXPECT_EQ(std::get<Response>(r).status, 200) << c.url;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Failure>(r)) << c.url;
    const Failure& f = std::get<Failure>(r);
    EXPECT_EQ(f.kind, FailureKind::AddressRefused) << c.url << ": " << f.message;
    EXPECT_EQ(f.stage, Stage::Build);
    EXPECT_TRUE(f.description().starts_with("the address cannot be used: ")) << f.description();
    EXPECT_NE(f.description().find(c.refusal), std::string::npos) << f.description();
    EXPECT_TRUE(f.description().ends_with("; nothing was sent")) << f.description();
  }
  // Checked once after all rows, so a single stray connection from any of them fails the test.
  EXPECT_EQ(decoy.drain(), 0u) << "a request reached a machine the page never showed";
  // Just the row without a refusal may arrive.
  EXPECT_EQ(shown.seen().size(), 1u);
}

TEST(SharedHttpClient, FailureStagesAndDescriptions) {
  std::string closed_url;
  {
    FakeServer gone;
    closed_url = gone.url("/echo");
  }
  // The query holds a key, and the description expected below ends at the path, so the key must
  // not appear in it.
  auto refused = shared_client().perform({.url = closed_url + "?key=secret"});
  const Failure& f = std::get<Failure>(refused);
  EXPECT_EQ(f.stage, Stage::Send);
  EXPECT_TRUE(f.while_connecting());
  EXPECT_EQ(f.description(), "error sending request for url (" + closed_url + ")");
  const auto causes = f.causes();
  ASSERT_FALSE(causes.empty());
  std::string all;
  // Joined into one text because the test asks only that some cause mentions the refusal, not
  // which one.
  for (const auto& c : causes) all += c + "|";
  EXPECT_NE(all.find("refused"), std::string::npos) << all;

  FakeServer server;  // the head arrives, the body is stopped: a body failure with its head kept
  auto stopped = shared_client().perform({.url = server.url("/big"), .on_body = [](std::string_view) { return false; }});
  const Failure& s = std::get<Failure>(stopped);
  EXPECT_EQ(s.stage, Stage::ReadBody);
  ASSERT_TRUE(s.head.has_value());
  EXPECT_EQ(s.head->status, 200);
  EXPECT_TRUE(s.description().starts_with("error reading response body for url (" + server.url("/big") + ")"));

  // With following switched off, the 302 itself is the answer: a Response, not a Failure.
  auto not_followed = shared_client().perform({.url = server.url("/redirect"), .follow_redirects = false});
  ASSERT_TRUE(std::holds_alternative<Response>(not_followed));
  EXPECT_EQ(std::get<Response>(not_followed).status, 302);
}

TEST(LoggableUrl, LosesUserInfoQueryAndFragment) {
  // User-info ends at the last @: "a@b@h" leaves "h", where cutting at the first would leave
  // "b@h". An address without a scheme is trimmed in the same way.
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@api.example.com:8443/v1/chat?key=sk#frag", "https://api.example.com:8443/v1/chat"},
      {"http://h/p", "http://h/p"},
      {"http://a@b@h?x", "http://h"},
      {"h.example/v1?key=1", "h.example/v1"},
      {"tok@h.example/v1", "h.example/v1"},
      {"/api/generate", "/api/generate"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(loggable_url(in), want) << in;
}

TEST(HttpClient, OwnClientWithAnotherUserAgent) {
  FakeServer server;
  auto client = Client::create("Vokra/1.0");
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE((*client)->send({.url = server.url("/echo")}).ok());
  // An empty agent is a valid choice, not an error. The server then sees "", which is also what
  // httplib returns for an absent header.
  auto none = Client::create("");
  ASSERT_TRUE(none.ok());
  ASSERT_TRUE((*none)->send({.url = server.url("/echo")}).ok());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].user_agent, "Vokra/1.0");
  EXPECT_EQ(seen[1].user_agent, "");
}

}  // namespace
}  // namespace vokra::http
