/*
 * Runs the update download against a local https server and checks the returned result, the
 * progress events, the requests the server saw, the log and what is left on disk. A test sets the
 * server's handler, signs a digest and calls a download helper, which passes on the settings that
 * SetUp shortened. Handlers run on the server's threads while the test waits inside the download,
 * so state shared between the two is atomic, locked or left unchanged during a request. The base
 * fixture has to be set up first, because it supplies the temporary folder, the settings store and
 * the signing key.
 */
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "common/version.h"
#include "small_file_system.h"
#include "system/update_download.h"
#include "test_ca.h"
#include "update_fixture.h"

namespace vokra::update::testing {
namespace {

// An https peer with a CA of this run; each test scripts its handler.
class PackageServer {
 public:
  // Returns only once the server is running, so a test can connect straight away. The handler is
  // still empty at that point and must be assigned before the first request, since calling an
  // empty std::function throws.
  explicit PackageServer(const ::vokra::testing::TestCa& ca)
      : server_(ca.server_cert_path().c_str(), ca.server_key_path().c_str()) {
    // One route takes GET requests for every path, so the test's handler alone decides the answer.
    // Counting and recording come first, which puts a request on record even while its handler is
    // still blocked.
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      {
        // The server may answer requests on several threads, so appends are serialized. The inner
        // scope drops the lock before the handler runs, and a slow handler therefore holds up no
        // other request.
        std::lock_guard lock(mu_);
        // A request without a Range header is recorded as an empty string, so the vector has one
        // entry per request and a download from the first byte shows as "".
        ranges.push_back(req.has_header("Range") ? req.get_header_value("Range") : "");
      }
      handler(req, res);
    });
    // The system picks a free port, so parallel runs do not collide. Binding before the thread
    // starts means port_ is already known when origin() is called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~PackageServer() {
    // Stopping makes the listening call return; without it the join would wait for ever, and a
    // std::thread destroyed while still joinable ends the process.
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Read on a server thread without the lock, so replace it only when no request is about to
  // arrive.
  std::function<void(const httplib::Request&, httplib::Response&)> handler;
  std::atomic<int> requests{0};
  std::vector<std::string> ranges;

 private:
  std::mutex mu_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

class DownloadTest : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    server = std::make_unique<PackageServer>(ca);
    ASSERT_TRUE(storage::storage_set(*storage, "backendBaseUrl", Json(server->origin())));
    // The server's certificate comes from the CA of this run, which the system does not know, so
    // the client has to be given that CA for the handshake to succeed.
    settings.extra_ca_file = ca.ca_cert_path();
    // Short enough that a handler sleeping 2500 ms counts as stalled, yet far longer than the 20
    // ms pauses of the trickle test, which must not stall.
    settings.stall_timeout = std::chrono::milliseconds(400);
    settings.progress_interval = std::chrono::milliseconds(0);
    // 300,000 bytes that cycle through the 23 letters a to w. As 23 does not divide 1000, 4096 or
    // 65536, a piece written at the wrong offset changes the content, and an 'x' can only come
    // from a test's own filler.
    for (int i = 0; i < 300000; ++i) package += static_cast<char>('a' + i % 23);
  }
  // The server goes first: its destructor joins the listening thread before the base fixture
  // deletes the folder and the test's members are destroyed.
  void TearDown() override {
    server.reset();
    UpdateFixture::TearDown();
  }

  // Clears the events first, so they describe this call alone. Leaving out the size stands for a
  // manifest that does not announce one.
  Result<std::string> download(const std::string& name, const std::string& digest, const std::string& signature,
                               std::optional<std::uint64_t> size = std::nullopt) {
    events.clear();
    DownloadRequest req{server->origin() + "/packages/" + name, digest, signature, kNewVersion, size};
    return download_update(*storage, req, [this](const Json& e) { events.push_back(e); }, settings);
  }
  // The signature is made for sign_digest's default file name, vokra-2.0.run. To have another name
  // accepted, call download with a signature made for that name.
  Result<std::string> download_package(const std::string& name = "vokra-2.0.run") {
    const std::string digest = sha512_of(package);
    return download(name, digest, key.sign_digest(digest));
  }
  // Serves `package`; the server answers a Range with 206 itself, unless
  // told to ignore it like a server without range support.
  void serve_package(bool honour_range = true) {
    server->handler = [this, honour_range](const httplib::Request& req, httplib::Response& res) {
      // The library cuts the body by the parsed ranges after the handler returns, so emptying the
      // list makes it send the whole body with 200. The Range header itself stays and has already
      // been recorded.
      if (!honour_range) const_cast<httplib::Request&>(req).ranges.clear();
      res.set_content(package, "application/octet-stream");
    };
  }
  // Asked for on each call rather than stored, because one test points TMPDIR elsewhere after
  // SetUp.
  fs::path dir() const { return update_dir_path(); }

  ::vokra::testing::TestCa ca;
  std::unique_ptr<PackageServer> server;
  DownloadSettings settings;
  std::string package;
  std::vector<Json> events;
};

// Each row spoils one part of an otherwise good request, so the error text shows which check
// refused it. The row for version 0.1.0 carries a signature really made for that version, which
// leaves its age as the only reason to refuse. The row with an empty version expects the version
// error although its signature is for 9.9.9, so the version is judged before the signature is
// verified.
TEST_F(DownloadTest, RefusalsFetchNothingAndSayWhy) {
  serve_package();
  const std::string digest = sha512_of(package);
  const std::string sig = key.sign_digest(digest);
  const std::string o = server->origin();
  // The row that uses this takes 124 letters and adds "ab.run", which gives a name of 130
  // characters, over the limit of 128 that the names table below pins down.
  const std::string long_name = std::string(125, 'v') + ".run";
  struct Case {
    std::string url, sha, sig, error;
    std::string version = kNewVersion;
  } cases[] = {
      {"http://127.0.0.1:1/packages/v.run", digest, sig, "Update download address is not on the configured or official server"},
      {"https://127.0.0.2:1/packages/v.run", digest, sig, "Update download address is not on the configured or official server"},
      {"https://updates.vokra.app:8443/v.run", digest, sig, "Update download address is not on the configured or official server"},
      {"", digest, sig, "Update download address is not on the configured or official server"},
      {o + "/v.run", "  \t", sig, "Update manifest has no SHA-512 checksum"},
      {o + "/a%20b.run", digest, sig, "Update download address does not point to an installer"},
      {o + "/" + long_name.substr(0, 124) + "ab.run", digest, sig, "Update download address does not point to an installer"},
      {o + "/packages/..", digest, sig, "Update download address does not point to an installer"},
      {o + "/packages/", digest, sig, "Update download address does not point to an installer"},
      {o + "/.run", digest, sig, "Update download address does not point to an installer"},
      {o + "/v+1.run", digest, sig, "Update download address does not point to an installer"},
      {o + "/v.exe", digest, sig, "Update download address does not point to an installer"},
      {o + "/v.run", digest, "", "Update package signature is missing or invalid"},
      // A package signed for an older version, announced as that version.
      {o + "/v.run", digest, key.sign("0.1.0", "v.run", digest),
       "Update version 0.1.0 is not newer than the running version " + std::string(kVersion), "0.1.0"},
      {o + "/v.run", digest, sig, "Update version  is not newer than the running version " + std::string(kVersion), ""},
  };
  for (const auto& c : cases) {
    events.clear();
    // Built by hand because the download helper fixes both the origin and the version, which are
    // among the things varied here.
    DownloadRequest req{c.url, c.sha, c.sig, c.version};
    auto r = download_update(*storage, req, [this](const Json& e) { events.push_back(e); }, settings);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
    // A refusal sends the failure as its sole event, with no "downloading" event before it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(), Json(download_progress(0, 0, "failed", c.error)).dump());
    EXPECT_NE(log_text().find("[update] download refused: " + c.error), std::string::npos);
  }
  // Checked after all the rows: a refusal comes before any request and even before the update
  // folder is created.
  EXPECT_EQ(server->requests.load(), 0);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(DownloadTest, NamesAndOriginsTables) {
  using namespace std::string_literals;
  // The limit counts the extension: 124 letters plus ".RUN" make 128 characters and pass, 125 make
  // 129 and fail. The extension matches in either case and a query or fragment is dropped, while a
  // leading dot, a tilde or a percent escape is refused.
  const std::pair<std::string, bool> names[] = {
      {"https://h/a.run", true},
      {"https://h/dir/Vokra_2.0-x.RUN?x=1#f", true},
      {"https://h/" + std::string(124, 'V') + ".RUN", true},
      {"https://h/" + std::string(125, 'V') + ".RUN", false},
      {"https://h/.hidden.run", false},
      {"https://h/a~b.run", false},
      {"https://h/%C3%A9.run", false},
  };
  for (const auto& [url, ok] : names) EXPECT_EQ(package_name_of(url).has_value(), ok) << url;
  // The name comes back with its case unchanged, although the extension is matched without regard
  // to case.
  EXPECT_EQ(*package_name_of("https://h/" + std::string(124, 'V') + ".RUN"), std::string(124, 'V') + ".RUN");

  // Host case, a default port of 443, and the spaces and path around the base make no difference,
  // but another port does. Plain http is refused even when it is the configured base, and the
  // official host is accepted whatever the base is. The rows with a NUL need the s suffix: as
  // plain literals they would end at the NUL and test only the harmless first half.
  struct O {
    std::string url, base;
    bool ok;
  } origins[] = {
      {"https://Example.COM/x.run", "https://example.com", true},
      {"https://example.com:443/x.run", "https://example.com", true},
      {"https://example.com/x.run", " https://example.com:443/api/ ", true},
      {"https://example.com:8443/x.run", "https://example.com", false},
      {"https://example.com/x.run", "http://example.com", false},
      {"http://example.com/x.run", "http://example.com", false},
      {"https://updates.vokra.app/x.run", "", true},
      {"https://updates.vokra.app/x.run", "http://example.com", true},
      {"https://user@updates.vokra.app/x.run", "", true},
      {"https://other.example/x.run", "", false},
      // Read two ways (the official host before the NUL, another after it):
      // neither reading is trusted.
      {"https://updates.vokra.app\0@other.example/x.run"s, "", false},
      {"https://updates.vokra.app\\@other.example/x.run", "", false},
      {"https://updates.vokra.app\t@other.example/x.run", "", false},
      {"https://example.com/x.run", "https://example.com\0@other.example"s, false},
      {"https://other.example/x.run", "https://example.com\0@other.example"s, false},
  };
  for (const auto& o : origins) EXPECT_EQ(download_origin_permitted(o.url, o.base), o.ok) << o.url << " / " << o.base;
}

TEST_F(DownloadTest, DownloadsVerifiesAndClearsStalePackages) {
  serve_package();
  ASSERT_TRUE(ensure_update_dir());
  // This file and the partial one below are the two stale packages that the log line counts; the
  // folder keep-me is neither removed nor counted.
  write_file(dir() / "vokra-1.0.run", "old");
  write_file(dir() / "other.run.part", "old part");
  fs::create_directories(dir() / "keep-me");
  auto r = download_package();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (dir() / "vokra-2.0.run").string());
  EXPECT_EQ(read_file(*r), package);
  EXPECT_FALSE(fs::exists(dir() / "vokra-1.0.run"));
  EXPECT_FALSE(fs::exists(dir() / "other.run.part"));
  EXPECT_TRUE(fs::is_directory(dir() / "keep-me"));
  // One request without a Range: the partial file on disk belongs to another package name, so it
  // is not taken as a start for this one.
  EXPECT_EQ(server->ranges, std::vector<std::string>{""});
  ASSERT_GE(events.size(), 2u);
  // The first event is sent before the size is known, hence a total of 0. The last one has 300,000
  // for both numbers.
  EXPECT_EQ(events.front().dump(), download_progress(0, 0, "downloading", std::nullopt).dump());
  EXPECT_EQ(events.back().dump(), download_progress(package.size(), package.size(), "completed", std::nullopt).dump());
  EXPECT_NE(log_text().find("[update] removed 2 stale update package(s)"), std::string::npos);
  // What was downloaded is what verifies.
  const std::string digest = sha512_of(package);
  EXPECT_TRUE(*verify_update_package(*r, digest, key.sign_digest(digest), kNewVersion));
}

TEST_F(DownloadTest, ResumesWhenTheServerAcceptsTheRange) {
  serve_package(true);
  ASSERT_TRUE(ensure_update_dir());
  // A true prefix of the package, so appending the remaining 299,000 bytes must give exactly the
  // original.
  write_file(dir() / "vokra-2.0.run.part", package.substr(0, 1000));
  auto r = download_package();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(*r), package);
  // Range offsets count from zero, so with bytes 0 to 999 on disk the first missing byte is number
  // 1000.
  EXPECT_EQ(server->ranges, std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(events.front()["downloadedBytes"], 1000);
  // The total is the size of the whole package, 300,000, not the 299,000 bytes that this response
  // carries.
  EXPECT_EQ(events[1]["totalBytes"], package.size());
  EXPECT_NE(log_text().find("[update] resuming download from 1000 bytes: server accepted the range"), std::string::npos);
}

TEST_F(DownloadTest, StartsOverWhenTheServerIgnoresTheRange) {
  serve_package(false);
  ASSERT_TRUE(ensure_update_dir());
  // The package contains no 'x', so any byte of the old partial file that survived the fresh start
  // would show in the comparison.
  write_file(dir() / "vokra-2.0.run.part", std::string(1000, 'x'));
  auto r = download_package();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(*r), package);
  // This event goes out before the server has answered, so it still counts the 1000 bytes that are
  // then thrown away.
  EXPECT_EQ(events.front()["downloadedBytes"], 1000);
  EXPECT_NE(log_text().find("resuming download from 1000 bytes: server ignored the range, starting over"),
            std::string::npos);
}

TEST_F(DownloadTest, RangeNotSatisfiableDeletesThePartialFile) {
  server->handler = [](const httplib::Request&, httplib::Response& res) { res.status = 416; };
  ASSERT_TRUE(ensure_update_dir());
  write_file(dir() / "vokra-2.0.run.part", std::string(1000, 'x'));
  auto r = download_package();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download failed: HTTP 416 Range Not Satisfiable");
  // The failure keeps the 1000 bytes already on disk as its progress, and the total stays 0
  // because no usable length ever arrived.
  EXPECT_EQ(events.back().dump(), download_progress(1000, 0, "failed", r.error()).dump());
  // Were the partial file kept, the next attempt would ask for the same range and be refused
  // again.
  EXPECT_FALSE(fs::exists(dir() / "vokra-2.0.run.part"));
}

TEST_F(DownloadTest, StallAndEarlyCloseLeaveNoPartialFile) {
  // Atomic because the test flips it while a server thread may read it. The handler holds a
  // reference, so the same handler serves both the stall and the early close.
  std::atomic<bool> stall{true};
  server->handler = [this, &stall](const httplib::Request&, httplib::Response& res) {
    const std::size_t half = package.size() / 2;
    // Announces all 300,000 bytes but delivers 150,000, so the client knows that the body is
    // incomplete.
    res.set_content_provider(package.size(), "application/octet-stream",
                             [this, half, &stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < half) {
                                 sink.write(package.data(), half);
                                 return true;
                               }
                               // Outlasts the 400 ms stall limit several times over, so the client
                               // gives up before the connection closes.
                               if (stall) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                               return false;  // the connection closes early
                             });
  };
  auto r = download_package();
  ASSERT_FALSE(r);
  // The wording is fixed and does not follow the shortened limit set for the tests.
  EXPECT_EQ(r.error(), "Download stalled: no data for 60 seconds");
  EXPECT_EQ(events.back()["status"], "failed");
  EXPECT_FALSE(fs::exists(dir() / "vokra-2.0.run.part"));

  stall = false;
  r = download_package();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Download interrupted: ")) << r.error();
  EXPECT_FALSE(fs::exists(dir() / "vokra-2.0.run.part"));

  serve_package(true);
  r = download_package();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(*r), package);
  // Three requests without a Range show that neither failed attempt left bytes for the next one to
  // resume from.
  EXPECT_EQ(server->ranges, (std::vector<std::string>{"", "", ""}));
}

TEST_F(DownloadTest, NoMoreBytesThanTheManifestAnnouncesAreKept) {
  const std::string digest = sha512_of(package);
  // With a length the peer is refused at its head; without one, as soon as
  // the bytes pass the size. Either way nothing stays on disk.
  // Without a size in the manifest, or with one above it (the size is not
  // signed), the limit is the program's own, and the refusal says so.
  settings.max_package_bytes = 10'000;
  // Both kinds of body have to be refused, because a chunked one gives no length to check in
  // advance.
  for (bool chunked : {false, true}) {
    server->handler = [this, chunked](const httplib::Request&, httplib::Response& res) {
      if (!chunked) {
        res.set_content(package, "application/octet-stream");
        return;
      }
      // An endless body: only the client's refusal ends it.
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        // Two pieces make 8192 bytes and the third brings 12,288, so the limit of 10,000 is passed
        // partway through the third.
        return sink.write(package.data(), 4096);
      });
    };
    // 10,000 bytes are 9.77 KiB, cut rather than rounded to 9.7 in the message. When the announced
    // size equals the program's limit, the manifest's size is the one named; 3ull << 30 is 3 GiB,
    // so there the program's limit decides.
    for (auto [size, message] : std::initializer_list<std::pair<std::optional<std::uint64_t>, const char*>>{
             {10'000, "Update package is larger than the 9.7 KiB announced"},
             {std::nullopt, "Update package is larger than the 9.7 KiB this program accepts"},
             {3ull << 30, "Update package is larger than the 9.7 KiB this program accepts"}}) {
      auto r = download("vokra-2.0.run", digest, key.sign_digest(digest), size);
      ASSERT_FALSE(r) << chunked;
      EXPECT_EQ(r.error(), message);
      EXPECT_EQ(events.back()["status"], "failed");
      EXPECT_EQ(events.back()["error"], message);
      EXPECT_FALSE(fs::exists(dir() / "vokra-2.0.run.part")) << chunked;
      EXPECT_FALSE(fs::exists(dir() / "vokra-2.0.run"));
    }
  }
  // The log gives the limit as an exact number of bytes, where the message to the user has the
  // shortened KiB figure.
  EXPECT_NE(log_text().find("[update] download refused: the package is larger than 10000 bytes"), std::string::npos);
  // The announced size itself is accepted, within the program's own limit.
  settings.max_package_bytes = kMaxPackageBytes;
  serve_package();
  auto r = download("vokra-2.0.run", digest, key.sign_digest(digest), package.size());
  ASSERT_TRUE(r) << r.error();
}

TEST_F(DownloadTest, AnErrorPageWithoutEndIsNotReadToItsEnd) {
  // A refusal whose page never ends (a broken proxy, a hostile mirror) must
  // end the download all the same; the peer gives up after `cap` bytes, so
  // a client that reads on is seen rather than left hanging.
  constexpr std::size_t cap = 64u << 20;
  std::atomic<std::size_t> sent{0};
  server->handler = [this, &sent](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_chunked_content_provider("text/html", [this, &sent](std::size_t, httplib::DataSink& sink) {
      // The cap is 64 MiB, or 16,384 pieces of 4096 bytes. Returning false drops the connection,
      // so the test ends even if the client never stops reading.
      if (sent >= cap) return false;
      sent += 4096;
      return sink.write(package.data(), 4096);
    });
  };
  auto r = download_package();
  ASSERT_FALSE(r);
  // The error comes from the status line alone; nothing of the page's body appears in it.
  EXPECT_EQ(r.error(), "Download failed: HTTP 503 Service Unavailable");
  EXPECT_EQ(events.back()["status"], "failed");
  // An upper bound rather than an exact count, because pieces already handed to the socket's
  // buffers count as sent even if the client never reads them.
  EXPECT_LT(sent.load(), cap) << "the client read the endless page on";
  EXPECT_FALSE(fs::exists(dir() / "vokra-2.0.run.part"));
}

TEST_F(DownloadTest, APeerThatTricklesIsLeftOnceItFallsBelowTheSlowestRate) {
  // A byte now and then never stalls the transfer, and would hold the one
  // update download for ever; nor may bytes sent fast at first buy a trickle
  // time (256 KiB would buy it over four minutes on average). The peer gives
  // up after a few seconds, so a client that waits on is seen rather than
  // left hanging.
  settings.slow_grace = std::chrono::milliseconds(300);
  // The second round sends 256 << 10, or 262,144 bytes, at once before it starts to trickle.
  for (const std::size_t fast_start : {std::size_t{0}, std::size_t{256} << 10}) {
    SCOPED_TRACE(fast_start);
    // Computed anew in each round, so the second peer gets its own four seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    const std::string start(fast_start, 'x');
    server->handler = [this, until, start](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, until, start](std::size_t offset, httplib::DataSink& sink) {
                                         // Sent in one piece at offset 0, after which the offset
                                         // is past it. With an empty start the condition is never
                                         // true and the trickle begins at once.
                                         if (offset < start.size()) return sink.write(start.data(), start.size());
                                         if (std::chrono::steady_clock::now() > until) return false;
                                         // One byte per 20 ms is at most 50 bytes a second, well
                                         // below the 1024 required, while each pause is far
                                         // shorter than the 400 ms stall limit. Only the rate
                                         // check can therefore end this download.
                                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         // The offset grows past the package in a long body, and
                                         // the remainder keeps the index inside its 300,000 bytes.
                                         return sink.write(package.data() + offset % package.size(), 1);
                                       });
    };
    auto r = download_package();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Download too slow: it fell below 1.0 KiB a second");
    EXPECT_EQ(events.back()["status"], "failed");
    EXPECT_FALSE(fs::exists(dir() / "vokra-2.0.run.part"));
  }
}

TEST_F(DownloadTest, SilentPeerBeforeTheHeadFailsInTime) {
  settings.head_timeout = std::chrono::milliseconds(300);
  server->handler = [](const httplib::Request&, httplib::Response& res) {
    // The response head is sent only after the handler returns, so the client sees nothing for
    // 2500 ms against a head limit of 300 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    res.set_content("late", "text/plain");
  };
  auto r = download_package();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Download failed: ")) << r.error();
}

TEST_F(DownloadTest, BodyWithoutLengthReportsNoTotal) {
  server->handler = [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= package.size()) {
        // Ends the chunked body properly; without this final chunk the client could not tell a
        // complete body from a broken connection.
        sink.done();
        return true;
      }
      // Four pieces of 65,536 bytes and a last one of 37,856 make up the 300,000.
      sink.write(package.data() + offset, std::min<std::size_t>(65536, package.size() - offset));
      return true;
    });
  };
  auto r = download_package();
  ASSERT_TRUE(r) << r.error();
  // Covers all events but the last. Writing i + 1 < size() instead of size() - 1 avoids the
  // unsigned wrap should there be no events.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["totalBytes"], 0);
    EXPECT_EQ(events[i]["percent"], 0.0);
  }
  // Once the body is complete, its received size serves as the total, and only then can a
  // percentage be given.
  EXPECT_EQ(events.back()["totalBytes"], package.size());
  EXPECT_EQ(events.back()["percent"], 100.0);
}

TEST_F(DownloadTest, WrongDigestOrSignatureDeletesThePackage) {
  serve_package();
  const std::string good = sha512_of(package);
  const std::string wrong = sha512_of("something else");
  // The first row's signature is valid for its wrong digest, so only the comparison with the
  // received bytes can fail. The other two have the right digest and spoil the signature: one
  // comes from a fresh key that the build does not trust, the other is a fixed string.
  struct Case {
    std::string sha, sig, error;
  } cases[] = {
      {wrong, key.sign_digest(wrong), "Update package integrity check failed (SHA-512 mismatch)"},
      {good, SigningKey().sign_digest(good), "Update package signature is missing or invalid"},
      {good, "bm90IGEgc2lnbmF0dXJl", "Update package signature is missing or invalid"},
  };
  for (const auto& c : cases) {
    auto r = download("vokra-2.0.run", c.sha, c.sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(events.back()["error"], c.error);
    // Both names are checked, so a rejected package may stay neither as a partial file nor under
    // its final name.
    EXPECT_FALSE(fs::exists(dir() / "vokra-2.0.run.part"));
    EXPECT_FALSE(fs::exists(dir() / "vokra-2.0.run"));
  }
  // Nothing was kept, so the next attempt starts from the first byte.
  EXPECT_EQ(server->ranges.back(), "");
}

TEST_F(DownloadTest, SecondConcurrentDownloadIsRefused) {
  std::promise<void> entered;
  std::atomic<bool> release{false};
  // The promise can be set only once, which holds because the second download is refused before it
  // sends a request.
  server->handler = [&](const httplib::Request&, httplib::Response& res) {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content(package, "application/octet-stream");
  };
  // Calls download_update directly with an empty callback: the helper writes to the events member,
  // which the second download uses on the test's own thread at the same time.
  auto first = std::async(std::launch::async, [this] {
    const std::string digest = sha512_of(package);
    DownloadRequest req{server->origin() + "/vokra-2.0.run", digest, key.sign_digest(digest), kNewVersion};
    return download_update(*storage, req, [](const Json&) {}, settings);
  });
  // Waiting until the request is inside the handler guarantees that the first download is under
  // way when the second one starts.
  entered.get_future().wait();
  auto second = download_package("vokra-2.1.run");
  // Released before the assertions. A failed ASSERT returns from the test, and the destructor of
  // the std::async future would then wait for ever on a handler that is still held.
  release = true;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Another update download is already running");
  auto r = first.get();
  EXPECT_TRUE(r) << r.error();
}

TEST_F(DownloadTest, NonRegularPartialFileIsRefusedWithoutWaiting) {
  serve_package();
  ASSERT_TRUE(ensure_update_dir());
  const fs::path part = dir() / "vokra-2.0.run.part";
  ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
  // Were the FIFO opened as a file, the download would wait for a reader
  // for good; this one reads only when the test gives up.
  auto first = std::async(std::launch::async, [this] { return download_package(); });
  if (first.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Opening the read end without blocking returns at once and lets a writer stuck in its own
    // open go on, so the thread can finish before the test reports the failure.
    const int unblock = ::open(part.c_str(), O_RDONLY | O_NONBLOCK);
    first.wait();
    ::close(unblock);
    FAIL() << "the download waited on a FIFO";
  }
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create file: Not a regular file");
  EXPECT_FALSE(fs::exists(dir() / "vokra-2.0.run"));
  // The one-download guard is free again: once the FIFO is gone, a download runs.
  fs::remove(part);
  auto again = download_package();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_file(*again), package);
}

TEST_F(DownloadTest, LinkedUpdateFolderIsRefused) {
  serve_package();
  // Makes the parent only. ensure_update_dir would create a real folder at the very path where the
  // link has to go.
  ASSERT_TRUE(private_dir());
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", dir());
  auto r = download_package();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create temporary directory: ")) << r.error();
  // The link's target stays empty, so nothing was written through it.
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  EXPECT_EQ(server->requests.load(), 0);
}

// The temporary folder on a small file system of its own, as many systems
// keep it: a package announced larger than its room is refused before a
// byte is written, whether the manifest or the response announces it, and
// a body without a length stops where the room ends, not at a full disk.
TEST_F(DownloadTest, APackageLargerThanTheTemporaryFolderIsRefusedBeforeAByteIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ::vokra::testing::SmallFileSystem small(root_ / "small-tmp", 8);
  ASSERT_TRUE(small.mounted()) << small.error();
  ::setenv("TMPDIR", (root_ / "small-tmp").c_str(), 1);
  constexpr std::uint64_t kBig = 300ull << 20;
  // The handlers hold the shared pointer by value, so the bytes live as long as any response still
  // uses them, whatever happens to this test's locals.
  auto piece = std::make_shared<const std::string>(65536, 'p');
  server->handler = [piece](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/endless.run")) {
      res.set_chunked_content_provider("application/octet-stream", [piece](std::size_t, httplib::DataSink& sink) {
        return sink.write(piece->data(), piece->size());
      });
      return;
    }
    res.set_content_provider(kBig, "application/octet-stream",
                             [piece](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(piece->data(), std::min(length, piece->size()));
                             });
  };
  const std::string digest = sha512_of(package);
  // 300ull << 20 bytes print as 300.0 MiB. The free amount between head and tail depends on the
  // file system, so only the text around it is compared.
  const std::string head = "Not enough free disk space to download this update: it takes 300.0 MiB in the "
                           "temporary folder, with ";
  const std::string tail = " free; nothing was written";

  // Announced by the manifest: refused before the request.
  auto r = download("vokra-2.0.run", digest, key.sign_digest(digest), kBig);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(head) && r.error().ends_with(tail)) << r.error();
  EXPECT_EQ(server->requests.load(), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "failed");
  EXPECT_EQ(events[0]["error"], r.error());
  // The folder exists here but is empty, because room can only be measured once there is a folder
  // to measure.
  EXPECT_TRUE(fs::is_empty(dir()));
  EXPECT_NE(log_text().find("[update] download refused: " + r.error()), std::string::npos);

  // Announced only by the response's length: refused at its head, before
  // the partial file is made.
  r = download("vokra-2.0.run", digest, key.sign_digest(digest));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(head) && r.error().ends_with(tail)) << r.error();
  EXPECT_EQ(events.back()["error"], r.error());
  EXPECT_TRUE(fs::is_empty(dir()));

  // Never announced: the body stops where the room ends, with the reserve still free.
  r = download("endless.run", digest, key.sign_digest(digest, "endless.run"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Not enough free disk space to download this update: it took more than the "))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(" MiB the temporary folder has room for; the partial download was removed")) << r.error();
  EXPECT_TRUE(fs::is_empty(dir()));
  // The system's own disk-full message must not appear: the download has to stop by its own count
  // of the room, not because a write failed.
  EXPECT_EQ(log_text().find("No space left on device"), std::string::npos);

  // A package the folder has the bytes for, but not with its share kept
  // free: the share is named as the reason, not the free space.
  r = download("vokra-2.0.run", digest, key.sign_digest(digest), (15ull << 19));
  // 15ull << 19 is 7,864,320 bytes, or 7.5 MiB. With the 1.0 MiB that must stay free, the folder
  // would need 8.5 MiB.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Not enough free disk space to download this update: it takes 7.5 MiB in the "
                                    "temporary folder, with "))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(" free, and 1.0 MiB must stay free so the disk never fills up; nothing was written"))
      << r.error();
}

}  // namespace
}  // namespace vokra::update::testing
