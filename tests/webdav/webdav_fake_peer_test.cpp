// The answers real servers rarely give, from a scripted HTTPS peer: refused
// uploads, odd listings, stalls, failed deletions, short downloads.
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "backup_fixture.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/private_temp.h"
#include "fake_dav_peer.h"
#include "size_of_text.h"
#include "small_file_system.h"
#include "storage/zip_archive.h"
#include "webdav/webdav_backup.h"
#include "webdav/webdav_commands.h"

namespace vokra::webdav::testing {
namespace {

namespace fs = std::filesystem;

class FakePeerTest : public backup::testing::BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    ::setenv("TMPDIR", tmp().c_str(), 1);
    fs::create_directories(tmp());
    http::ClientOptions o;
    o.extra_ca_file = ca_.ca_cert_path();
    client_ = std::move(http::Client::create(http::shared_user_agent(), o)).value();
    env_.client = client_.get();
    env_.timings.folder = std::chrono::milliseconds(2000);
  }
  void TearDown() override {
    peer_.reset();
    ::unsetenv("TMPDIR");
    BackupTest::TearDown();
  }
  fs::path tmp() const { return root() / "tmp"; }
  // No file of a run stays in the temporary folder, at any depth (the
  // program's private staging folder may stay, empty).
  bool nothing_left() const {
    for (const auto& e : fs::recursive_directory_iterator(tmp()))
      if (!e.is_directory()) return false;
    return true;
  }

  // A server that keeps whatever is PUT under its name and lists `others` beside it.
  void start(std::function<DavReply(const DavRequest&, const std::string& own)> script) {
    peer_ = std::make_unique<FakeDavPeer>(ca_, [this, script](const DavRequest& r) {
      std::lock_guard lock(mu_);
      if (r.method == "PUT") {
        own_ = r.path.substr(r.path.rfind('/') + 1);
        own_ = own_.substr(0, own_.size() - 5);  // without ".part"
        put_size_ = r.body_bytes;
      }
      return script(r, own_);
    });
    set("webdav.url", peer_->url("/dav/b"));
    set("webdav.username", "u");
    set("webdav.password", "secret");
  }

  Result<Json> backup_now() {
    return webdav_backup_now(store(), env_, [](const Json&) {});
  }

  vokra::testing::TestCa ca_;
  std::unique_ptr<http::Client> client_;
  WebDavEnv env_;
  std::unique_ptr<FakeDavPeer> peer_;
  std::mutex mu_;
  std::string own_;
  std::uint64_t put_size_ = 0;
};

DavReply listing_with(const std::string& own, std::uint64_t size, std::vector<std::pair<std::string, long long>> more) {
  more.emplace_back(own, static_cast<long long>(size));
  return {207, multistatus("/dav/b", more)};
}

TEST_F(FakePeerTest, TheUploadIsOneDeclaredPutMovedVerifiedAndPruned) {
  std::uint64_t* size = &put_size_;
  start([size](const DavRequest& r, const std::string& own) -> DavReply {
    if (r.method == "MKCOL") return {405, ""};
    if (r.method == "PROPFIND") {
      std::vector<std::pair<std::string, long long>> others;
      for (int i = 1; i <= 6; ++i) others.emplace_back(fmt::format("vokra-backup-2000-01-0{}_00-00-00-000.zip", i), 10);
      others.emplace_back("vokra-backup-2000-01-01_00-00-00-000.zip.part", 10);
      others.emplace_back("notes.zip", 10);
      return listing_with(own, *size, others);
    }
    if (r.method == "DELETE" && r.path.find("2000-01-02") != std::string::npos) return {404, "gone"};
    return {201, ""};
  });
  set("webdav.keepCount", 5);
  auto r = backup_now();
  ASSERT_TRUE(r) << r.error();
  // Seven backups listed (the new one included): the two oldest go, the newer first;
  // a failed deletion is not counted and does not fail the run.
  EXPECT_EQ((*r)["pruned"], 1);
  const auto seen = peer_->seen();
  std::vector<std::string> lines = peer_->lines();
  const std::string own = (*r)["fileName"];
  const std::vector<std::string> want{"MKCOL /dav/b",
                                      "PUT /dav/b/" + own + ".part",
                                      "MOVE /dav/b/" + own + ".part",
                                      "PROPFIND /dav/b",
                                      "DELETE /dav/b/vokra-backup-2000-01-02_00-00-00-000.zip",
                                      "DELETE /dav/b/vokra-backup-2000-01-01_00-00-00-000.zip"};
  EXPECT_EQ(lines, want);
  const DavRequest& put = seen[1];
  EXPECT_EQ(put.headers.at("content-length"), std::to_string(put.body_bytes));
  EXPECT_FALSE(put.headers.contains("transfer-encoding"));
  EXPECT_EQ(put.headers.at("content-type"), "application/zip");
  EXPECT_EQ(put.headers.at("authorization"), "Basic dTpzZWNyZXQ=");
  EXPECT_EQ(put.body.substr(0, 2), "PK");
  EXPECT_EQ(put.body.find("secret"), std::string::npos);
  EXPECT_EQ(seen[2].headers.at("destination"), peer_->url("/dav/b/" + own));
  EXPECT_EQ(seen[2].headers.at("overwrite"), "T");
  EXPECT_EQ(seen[3].headers.at("depth"), "1");
  EXPECT_EQ(seen[3].body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<propfind xmlns=\"DAV:\"><prop><getcontentlength/>"
            "<getlastmodified/><resourcetype/></prop></propfind>");
  EXPECT_EQ(seen[3].body.size(), 138u);
  EXPECT_TRUE(nothing_left());
}

TEST_F(FakePeerTest, KeepOneNeverDeletesTheRunsOwnBackup) {
  std::uint64_t* size = &put_size_;
  start([size](const DavRequest& r, const std::string& own) -> DavReply {
    if (r.method == "PROPFIND") {
      return listing_with(own, *size, {{"vokra-backup-2999-01-01_00-00-00-000.zip", 5}, {"vokra-backup-2000-01-01_00-00-00-000.zip", 5}});
    }
    return {201, ""};
  });
  set("webdav.keepCount", 1);
  auto r = backup_now();
  ASSERT_TRUE(r) << r.error();
  const auto lines = peer_->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("DELETE"); }), 1);
  EXPECT_EQ(lines.back(), "DELETE /dav/b/vokra-backup-2000-01-01_00-00-00-000.zip");
  EXPECT_EQ((*r)["pruned"], 1);
}

TEST_F(FakePeerTest, RefusedStepsEndTheRunWithTheirText) {
  struct Case {
    std::string label;
    std::function<DavReply(const DavRequest&, const std::string&, std::uint64_t)> script;
    std::string error;
  };
  const std::vector<Case> cases{
      {"locked folder", [](const DavRequest& r, const std::string&, std::uint64_t) -> DavReply {
         return r.method == "MKCOL" ? DavReply{423, "Locked\r\n\tnow"} : DavReply{201, ""};
       }, "MKCOL failed (HTTP 423) Locked   now"},
      {"full disk", [](const DavRequest& r, const std::string&, std::uint64_t) -> DavReply {
         return r.method == "PUT" ? DavReply{507, "Insufficient Storage"} : DavReply{201, ""};
       }, "PUT failed (HTTP 507) Insufficient Storage"},
      {"move refused", [](const DavRequest& r, const std::string&, std::uint64_t) -> DavReply {
         return r.method == "MOVE" ? DavReply{403, ""} : DavReply{201, ""};
       }, "WEBDAV_UNAUTHORIZED"},
      {"not listed", [](const DavRequest& r, const std::string&, std::uint64_t) -> DavReply {
         return r.method == "PROPFIND" ? DavReply{207, multistatus("/dav/b", {})} : DavReply{201, ""};
       }, "WEBDAV_VERIFY_MISSING"},
      {"other size", [](const DavRequest& r, const std::string& own, std::uint64_t size) -> DavReply {
         return r.method == "PROPFIND" ? listing_with(own, size + 1, {}) : DavReply{201, ""};
       }, "WEBDAV_VERIFY_SIZE"},
      {"redirect", [](const DavRequest& r, const std::string&, std::uint64_t) -> DavReply {
         return r.method == "MKCOL" ? DavReply{302, ""} : DavReply{201, ""};
       }, "MKCOL failed (HTTP 302) "},
  };
  for (const auto& c : cases) {
    std::uint64_t* size = &put_size_;
    auto script = c.script;
    start([size, script](const DavRequest& r, const std::string& own) { return script(r, own, *size); });
    auto r = backup_now();
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
    EXPECT_EQ(get("webdav.lastResult")["ok"], false);
    EXPECT_TRUE(nothing_left()) << c.label;
    peer_.reset();
  }
  // A listing without sizes passes the check.
  start([](const DavRequest& r, const std::string& own) -> DavReply {
    return r.method == "PROPFIND" ? listing_with(own, 0, {}) : DavReply{201, ""};
  });
  std::uint64_t* size = &put_size_;
  (void)size;
  auto r = backup_now();
  ASSERT_TRUE(r) << r.error();
}

// A backup that a restore would refuse for a record's size fails before a
// byte goes to the server, and says so wherever the user looks: the answer,
// the last result the card shows, the "failed" event and the log line.
TEST_F(FakePeerTest, ABackupTheRestoreWouldRefuseSendsNothing) {
  std::uint64_t* size = &put_size_;
  start([size](const DavRequest& r, const std::string& own) -> DavReply {
    return r.method == "PROPFIND" ? listing_with(own, *size, {}) : DavReply{201, ""};
  });
  set("webdav.includeHistory", true);
  set("history", Json::array({Json{{"id", "h1"}, {"text", std::string(5000, 'x')}}}));
  log::close_log_file();  // the log goes to this test's data folder
  std::vector<Json> events;
  backup::RestoreLimits limits;
  limits.value_bytes = 4096;  // stands for the 16 MiB one record may take
  auto r = webdav_backup_now(store(), env_, [&](const Json& p) { events.push_back(p); }, limits);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The backup was not saved: an item of history would take 5")) << r.error();
  EXPECT_EQ(peer_->lines(), std::vector<std::string>{});
  EXPECT_TRUE(nothing_left());
  const Json last = get("webdav.lastResult");
  EXPECT_EQ(last["ok"], false);
  EXPECT_EQ(last["error"], r.error());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "failed");
  EXPECT_EQ(events.back()["error"], r.error());
  const std::string log = backup::testing::read_bytes(paths::logs_dir() / "vokra.log");
  EXPECT_NE(log.find(fmt::format("[webdav] backup failed name={} error={}\n", last["fileName"].get<std::string>(), r.error())),
            std::string::npos)
      << log;

  // Under the shipped caps the same data goes up.
  auto shipped = backup_now();
  ASSERT_TRUE(shipped) << shipped.error();
  EXPECT_EQ(peer_->lines().at(1), "PUT /dav/b/" + (*shipped)["fileName"].get<std::string>() + ".part");
  log::close_log_file();
}

TEST_F(FakePeerTest, FolderCreationWalksParentsAndTrustsAListingOverA409) {
  std::set<std::string> made;
  std::mutex m;
  start([&](const DavRequest& r, const std::string&) -> DavReply {
    std::lock_guard lock(m);
    if (r.method == "MKCOL") {
      const std::string parent = r.path.substr(0, r.path.rfind('/'));
      if (parent.empty() || made.contains(parent)) {
        made.insert(r.path);
        return {201, ""};
      }
      return {409, ""};
    }
    if (r.method == "PROPFIND") return made.contains(r.path) ? DavReply{207, multistatus(r.path, {})} : DavReply{404, ""};
    return {201, ""};
  });
  auto t = webdav_test(env_, {peer_->url("/dav/a/b"), "u", "p"});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(peer_->lines(), (std::vector<std::string>{"MKCOL /dav/a/b", "PROPFIND /dav/a/b", "MKCOL /dav", "MKCOL /dav/a",
                                                      "MKCOL /dav/a/b", "PROPFIND /dav/a/b"}));
  peer_.reset();

  // nginx: 409 for an existing folder named without its "/".
  start([](const DavRequest& r, const std::string&) -> DavReply {
    return r.method == "MKCOL" ? DavReply{409, ""} : DavReply{207, multistatus("/x", {})};
  });
  ASSERT_TRUE(webdav_test(env_, {peer_->url("/x"), "u", "p"}));
  EXPECT_EQ(peer_->lines(), (std::vector<std::string>{"MKCOL /x", "PROPFIND /x", "PROPFIND /x"}));
  peer_.reset();

  start([](const DavRequest&, const std::string&) -> DavReply { return {409, ""}; });
  auto conflict = webdav_test(env_, {peer_->url("/x"), "u", "p"});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "WEBDAV_MKCOL_CONFLICT");
}

TEST_F(FakePeerTest, AStalledServerTimesOut) {
  start([](const DavRequest&, const std::string&) -> DavReply { return {207, "", std::chrono::milliseconds(5000)}; });
  env_.timings.folder = std::chrono::milliseconds(300);
  auto r = webdav_list(store(), env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "PROPFIND failed: error sending request for url (" + peer_->url("/dav/b") + ")");
}

// A listing at the body cap whose rest is '<' after '<': read once, for the
// entry it does list, where a scan from every '<' to the end would take days.
TEST_F(FakePeerTest, AHostileListingAtTheCapIsAnsweredWithWhatItLists) {
  const std::string name = "vokra-backup-2020-01-01_00-00-00-000.zip";
  std::string body = multistatus("/dav/b", {{name, 5}});
  body.resize(body.size() - std::string_view("</d:multistatus>").size());
  body.resize((16u << 20) - 4096, '<');
  start([&](const DavRequest& r, const std::string&) -> DavReply {
    return r.method == "PROPFIND" ? DavReply{207, body} : DavReply{201, ""};
  });
  // 16 MiB through TLS takes a busy machine longer than the fixture's short deadline.
  env_.timings.folder = std::chrono::milliseconds(30000);
  auto listed = webdav_list(store(), env_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["name"], name);
  auto tested = webdav_test(env_, {peer_->url("/dav/b"), "u", "p"});
  EXPECT_TRUE(tested) << tested.error();
}

// A backup whose document is a million bare zeros: 2 MB of text that would
// take eight times that as a tree.
std::string dense_backup() {
  std::string doc = R"({"formatVersion":1,"kind":"full","history":[{"id":"h1","x":[0)";
  for (int i = 0; i < 1000000; ++i) doc += ",0";
  doc += "]}]}";
  const fs::path at = fs::temp_directory_path() / fmt::format("vokra-dense-{}.zip", ::getpid());
  auto w = storage::ZipWriter::create(at).value();
  EXPECT_TRUE(w->add_text("backup.json", doc));
  EXPECT_TRUE(w->close(at));
  std::string bytes = backup::testing::read_bytes(at);
  fs::remove(at);
  return bytes;
}

TEST_F(FakePeerTest, DownloadsThatAreShortEmptyOrRefusedRestoreNothing) {
  set("ui.language", "de");
  const std::string name = "vokra-backup-2020-01-01_00-00-00-000.zip";
  struct Case {
    long long listed;
    DavReply get;
    std::string error;
  };
  const std::vector<Case> cases{
      {1000, {200, std::string(900, 'x')}, "Download incomplete: got 900 of 1000 bytes"},
      {0, {200, ""}, "WEBDAV_EMPTY_DOWNLOAD"},
      {10, {500, "boom"}, "GET failed (HTTP 500) boom"},
      {0, {200, "not a zip at all, just some text"}, "Not a valid backup archive: invalid Zip archive: "},
      {0, {200, dense_backup()}, "backup.json holds far more values for its size than a backup does"},
  };
  for (const auto& c : cases) {
    start([&](const DavRequest& r, const std::string&) -> DavReply {
      if (r.method == "PROPFIND") return {207, multistatus("/dav/b", {{name, c.listed}})};
      return c.get;
    });
    auto s = webdav_restore(store(), env_, name);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with(c.error)) << s.error();
    EXPECT_TRUE(nothing_left());
    EXPECT_EQ(get("ui.language"), "de");
    peer_.reset();
  }
}

// A server that lists a size beyond the disk, or none at all and then
// streams without end: the first is refused before a byte is fetched, the
// second stopped as soon as it passes the restore's archive limit or the
// disk's free-space reserve, and the partial file is gone when the call
// answers. The stream itself ends at 256 MiB, so a download without bounds
// shows as a wrong answer rather than a full disk.
TEST_F(FakePeerTest, ARestoreDownloadCannotFillTheDisk) {
  // The temporary and the data folder share a file system of their own, so
  // the room measured is the room judged: on the machine's disk, other
  // programs free and take megabytes between the two.
  std::optional<vokra::testing::SmallFileSystem> own;
  fs::path temp = tmp();
  if (::geteuid() == 0) {
    own.emplace(root() / "own", 160);
    ASSERT_TRUE(own->mounted()) << own->error();
    temp = root() / "own" / "tmp";
    fs::create_directories(temp);
    ::setenv("TMPDIR", temp.c_str(), 1);
    use_home("own/home");
  }
  set("ui.language", "de");
  const std::string name = "vokra-backup-2020-01-01_00-00-00-000.zip";
  auto nothing_left = [&] {
    for (const auto& e : fs::recursive_directory_iterator(temp))
      if (!e.is_directory()) return false;
    return true;
  };
  // Measured again for each case, in case the file system is shared.
  auto free_now = [&] {
    struct statvfs vs {};
    EXPECT_EQ(::statvfs(temp.c_str(), &vs), 0);
    return static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
  };
  backup::RestoreLimits small_archive;
  small_archive.archive_bytes = 1 << 20;
  // 4 MiB above the reserve: half of it, 2 MiB, may be downloaded.
  auto little_room = [&] {
    backup::RestoreLimits limits;
    limits.reserve_bytes = free_now() - (4 << 20);
    limits.archive_bytes = 128 << 20;
    return limits;
  };
  struct Case {
    const char* what;
    std::function<long long()> listed;  // -1: no size listed
    std::function<backup::RestoreLimits()> limits;
    std::string error;
    bool fetched;
  };
  const std::vector<Case> cases{
      {"a size beyond the disk", [&] { return static_cast<long long>(free_now() + (1ull << 30)); },
       [] { return backup::RestoreLimits{}; }, "Not enough free disk space to download this backup: it takes ", false},
      {"a size of 500 GB", [] { return 500'000'000'000LL; }, [] { return backup::RestoreLimits{}; },
       "The backup archive is too large to restore (465.7 GiB; at most 256.0 GiB is accepted)", false},
      {"a size beyond the archive limit", [] { return 2LL << 20; }, [&] { return small_archive; },
       "The backup archive is too large to restore (2.0 MiB; at most 1.0 MiB is accepted)", false},
      {"no size, past the archive limit", [] { return -1LL; }, [&] { return small_archive; },
       "The backup archive is too large to restore (", true},
      {"no size, past half the room", [] { return -1LL; }, little_room,
       "Not enough free disk space to download this backup: it takes ", true},
      {"a size that fits the room but not twice", [] { return 3LL << 20; }, little_room,
       "Not enough free disk space to download this backup: it takes 3.0 MiB, and as much again", false},
  };
  for (const auto& c : cases) {
    const long long listed = c.listed();
    start([&](const DavRequest& r, const std::string&) -> DavReply {
      if (r.method == "PROPFIND") return {207, multistatus("/dav/b", {{name, listed}})};
      DavReply endless{200, ""};
      endless.unsized_stream = 256ull << 20;
      return endless;
    });
    auto s = webdav_restore(store(), env_, name, c.limits());
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(s.error().starts_with(c.error)) << c.what << ": " << s.error();
    // A download cut short stops within a chunk of half the room.
    if (c.fetched && c.error.starts_with("Not enough")) {
      const auto taken = vokra::testing::size_of_text(s.error().substr(c.error.size()));
      EXPECT_LT(taken.bytes, 3u << 20) << c.what << ": " << s.error();
    }
    EXPECT_TRUE(nothing_left()) << c.what;
    EXPECT_EQ(get("ui.language"), "de");
    const auto lines = peer_->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /dav/b/" + name), c.fetched ? 1 : 0) << c.what;
    peer_.reset();
  }
}

// The temporary folder and the data folder on file systems of their own:
// a download is refused, or cut off once it passes the room checked, by
// the folder that lacks the room, and the refusal names that folder and
// counts its free space. A peer that lists a small size and sends more is
// stopped at the size it listed.
TEST_F(FakePeerTest, ADownloadIsChargedToTheFolderItFills) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  vokra::testing::SmallFileSystem small_tmp(root() / "small-tmp", 24);
  ASSERT_TRUE(small_tmp.mounted()) << small_tmp.error();
  vokra::testing::SmallFileSystem small_home(root() / "small", 24);
  ASSERT_TRUE(small_home.mounted()) << small_home.error();
  const std::string name = "vokra-backup-2020-01-01_00-00-00-000.zip";
  backup::RestoreLimits limits;
  limits.reserve_bytes = 4 << 20;
  const std::string in_temp = " in the temporary folder, ";
  const std::string in_data = " to unpack it in the data folder, ";
  struct Case {
    const char* what;
    const char* temp;  // folder under root()
    const char* home;  // data home under root()
    long long listed;  // -1: none
    std::string error;
    bool fetched;
  };
  const std::vector<Case> cases{
      {"listed beyond the small temporary folder", "small-tmp", "a", 22 << 20, in_temp, false},
      {"streamed past the small temporary folder", "small-tmp", "a", -1, in_temp, true},
      {"listed beyond the small data folder", "tmp", "small", 22 << 20, in_data, false},
      {"streamed past the small data folder", "tmp", "small", -1, in_data, true},
      {"listed small, sent without end", "small-tmp", "a", 1 << 20,
       "Download incomplete: got more than the 1.0 MiB listed", true},
  };
  for (const auto& c : cases) {
    const fs::path temp = root() / c.temp;
    ::setenv("TMPDIR", temp.c_str(), 1);
    use_home(c.home);
    set("ui.language", "de");
    const long long listed = c.listed;
    start([&](const DavRequest& r, const std::string&) -> DavReply {
      if (r.method == "PROPFIND") return {207, multistatus("/dav/b", {{name, listed}})};
      DavReply endless{200, ""};
      endless.unsized_stream = 64ull << 20;
      return endless;
    });
    auto s = webdav_restore(store(), env_, name, limits);
    ASSERT_FALSE(s) << c.what;
    if (c.error.starts_with(" ")) {
      const std::string head = "Not enough free disk space to download this backup: it takes ";
      ASSERT_TRUE(s.error().starts_with(head)) << c.what << ": " << s.error();
      const auto at = s.error().find(c.error);
      ASSERT_NE(at, std::string::npos) << c.what << ": " << s.error();
      const auto taken = vokra::testing::size_of_text(s.error().substr(head.size()));
      // "with <free> free", and, when the bytes are there, ", and <reserve> must stay free ...".
      std::string rest = s.error().substr(at + c.error.size());
      if (rest.starts_with("with ")) rest = rest.substr(5);
      const auto free = vokra::testing::size_of_text(rest);
      EXPECT_GT(free.bytes, 0) << s.error();
      EXPECT_LE(free.bytes, 24u << 20) << c.what << ": the small folder's own free space";
      EXPECT_GT(taken.bytes + taken.slack + limits.reserve_bytes, free.bytes) << c.what;
      EXPECT_TRUE(s.error().ends_with("; nothing was changed")) << s.error();
    } else {
      EXPECT_EQ(s.error(), c.error) << c.what;
    }
    for (const auto& e : fs::recursive_directory_iterator(temp))
      EXPECT_TRUE(e.is_directory()) << c.what << ": " << e.path();
    EXPECT_EQ(get("ui.language"), "de") << c.what;
    const auto lines = peer_->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /dav/b/" + name), c.fetched ? 1 : 0) << c.what;
    peer_.reset();
  }
  ::setenv("TMPDIR", tmp().c_str(), 1);
  use_home("a");
}

// The staging folder holds archives with keys and history: one that is a
// link elsewhere, open to others or another user's is refused, and nothing
// is packed, downloaded or sent.
TEST_F(FakePeerTest, AStagingFolderThatIsNotTheUsersAloneIsRefused) {
  const std::string name = "vokra-backup-2020-01-01_00-00-00-000.zip";
  const fs::path staging = staging_path();
  const fs::path elsewhere = root() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
  };
  std::vector<Case> cases{
      {"a link", [&] { fs::create_directory_symlink(elsewhere, staging); }, staging.string() + " is a symbolic link"},
      {"a folder open to all",
       [&] {
         fs::create_directory(staging);
         fs::permissions(staging, fs::perms::all, fs::perm_options::replace);
       },
       staging.string() + " is open to other users"},
  };
  if (::getuid() == 0) {
    cases.push_back({"another user's folder",
                     [&] {
                       fs::create_directory(staging);
                       fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace);
                       ASSERT_EQ(::chown(staging.c_str(), 65534, 65534), 0);
                     },
                     staging.string() + " belongs to another user"});
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(paths::private_temp_dir());
    fs::create_directories(elsewhere);
    c.make();
    start([&](const DavRequest& r, const std::string&) -> DavReply {
      if (r.method == "PROPFIND") return {207, multistatus("/dav/b", {{name, 4}})};
      return {200, "PK.."};
    });
    auto backed_up = backup_now();
    ASSERT_FALSE(backed_up) << c.what;
    EXPECT_EQ(backed_up.error(), "Failed to create temporary directory: " + c.error) << c.what;
    EXPECT_TRUE(peer_->lines().empty()) << c.what << ": the backup reached the server";
    auto restored = webdav_restore(store(), env_, name);
    ASSERT_FALSE(restored) << c.what;
    EXPECT_EQ(restored.error(), "Failed to create temporary directory: " + c.error) << c.what;
    const auto lines = peer_->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /dav/b/" + name), 0) << c.what;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what << ": packed or downloaded into the link's target";
    peer_.reset();
    fs::remove_all(staging);
    fs::remove_all(elsewhere);
  }
  if (::getuid() != 0) GTEST_SKIP() << "another user's folder takes root to make; the others were checked";
}

}  // namespace
}  // namespace vokra::webdav::testing
