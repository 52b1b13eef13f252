// WebDAV backups against real servers on 127.0.0.1: Apache's mod_dav and
// rclone's WebDAV server, over TLS with verification on.
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "backup/full_archive.h"
#include "backup_fixture.h"
#include "storage/zip_archive.h"
#include "webdav/webdav_backup.h"
#include "webdav/webdav_commands.h"
#include "webdav/webdav_listing.h"
#include "size_of_text.h"
#include "small_file_system.h"
#include "webdav_peers.h"

namespace vokra::webdav::testing {
namespace {

using backup::testing::read_bytes;
using backup::testing::write_bytes;

constexpr const char* kUser = "alice";
constexpr const char* kPass = "p@ss: wörd";

enum class Kind { Apache, Rclone };

class WebDavServers : public backup::testing::BackupTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    ::setenv("TMPDIR", tmp().c_str(), 1);
    fs::create_directories(tmp());
    if (GetParam() == Kind::Apache) {
      server_ = std::make_unique<ApacheDav>(ca_, root() / "apache", kUser, kPass);
    } else {
      server_ = std::make_unique<RcloneDav>(ca_, root() / "rclone", kUser, kPass);
    }
    http::ClientOptions o;
    o.extra_ca_file = ca_.ca_cert_path();
    client_ = std::move(http::Client::create(http::shared_user_agent(), o)).value();
    env_.client = client_.get();
    configure(store());
  }
  void TearDown() override {
    server_.reset();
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
  std::string folder_url() const { return server_->base_url() + "/backups/vokra/"; }
  fs::path remote_folder() const { return server_->folder() / "backups" / "vokra"; }

  void configure(storage::Storage&) {
    set("webdav.url", folder_url());
    set("webdav.username", kUser);
    set("webdav.password", kPass);
  }

  Result<Json> backup_now(std::vector<Json>* events = nullptr) {
    return webdav_backup_now(store(), env_, [events](const Json& p) {
      if (events) events->push_back(p);
    });
  }

  std::vector<std::string> remote_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(remote_folder())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  vokra::testing::TestCa ca_;
  std::unique_ptr<DavServer> server_;
  std::unique_ptr<http::Client> client_;
  WebDavEnv env_;
};

TEST_P(WebDavServers, TestBackUpPruneListAndRestoreIntoAFreshDataFolder) {
  // The test creates the missing folders and finds nothing in them.
  auto tested = webdav_test(env_, {folder_url(), kUser, kPass});
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_EQ(*tested, 0);
  EXPECT_TRUE(fs::is_directory(remote_folder()));

  set("ui.language", "de");
  set("history", Json::array({Json{{"id", "h1"}, {"timestamp", 1}, {"audioFilePath", "/old/rec_1.wav"}}}));
  const std::string wav = random_bytes(600000, 3);
  write_bytes(paths::audio_dir() / "rec_1.wav", wav);
  set("webdav.includeHistory", true);
  set("webdav.includeAudio", true);

  std::vector<Json> events;
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    auto r = backup_now(i == 0 ? &events : nullptr);
    ASSERT_TRUE(r) << r.error();
    made.push_back((*r)["fileName"]);
    EXPECT_EQ((*r)["pruned"], 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Events of one run: packaging in the first half, the upload, the check, the end.
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.front()["phase"], "preparing");
  EXPECT_EQ(events.front()["percent"], 1.0);
  auto uploading = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["phase"] == "uploading"; });
  ASSERT_NE(uploading, events.end()) << "the first piece is always reported";
  EXPECT_GE((*uploading)["percent"].get<double>(), 50.0);
  EXPECT_EQ(events[events.size() - 2]["phase"], "verifying");
  EXPECT_EQ(events.back()["status"], "completed");
  EXPECT_EQ(events.back()["percent"], 100.0);
  EXPECT_EQ(events.back()["fileName"], made[0]);
  EXPECT_EQ(events.back().dump().find(".part"), std::string::npos);

  // What lies on the server: the three archives under their names, no part
  // file, no password inside; nothing left in the temporary folder.
  std::vector<std::string> sorted = made;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(remote_names(), sorted);
  EXPECT_TRUE(nothing_left());
  {
    auto zip = storage::ZipReader::open(remote_folder() / made[0]);
    ASSERT_TRUE(zip) << zip.error();
    const std::string doc = (*zip)->read_all(0, 1 << 24).value();
    EXPECT_EQ(doc.find("p@ss"), std::string::npos);
    EXPECT_NE(doc.find("webdav.username"), std::string::npos);
  }
  const Json last = get("webdav.lastResult");
  EXPECT_EQ(last["ok"], true);
  EXPECT_EQ(last["fileName"], made[2]);
  EXPECT_EQ(last["bytes"], fs::file_size(remote_folder() / made[2]));

  // The listing: newest first, with the sizes on disk.
  auto listed = webdav_list(store(), env_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["name"], sorted[2]);
  for (const auto& e : *listed) EXPECT_EQ(e["size"], fs::file_size(remote_folder() / e["name"].get<std::string>()));

  // Keep 1: the newest stays.
  set("webdav.keepCount", 1);
  auto pruned = backup_now();
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ((*pruned)["pruned"], 3);
  EXPECT_EQ(remote_names(), std::vector<std::string>{(*pruned)["fileName"].get<std::string>()});

  // Restore into a fresh data folder.
  const std::string name = (*pruned)["fileName"];
  use_home("fresh");
  configure(store());
  set("webdav.password", kPass);
  ASSERT_TRUE(webdav_restore(store(), env_, name));
  EXPECT_EQ(get("ui.language"), "de");
  EXPECT_EQ(get("webdav.password"), kPass) << "the local password stays";
  EXPECT_EQ(read_bytes(paths::audio_dir() / "rec_1.wav"), wav);
  EXPECT_EQ(get("history")[0]["audioFilePath"], paths::to_text(paths::audio_dir() / "rec_1.wav"));
  EXPECT_TRUE(nothing_left());
}

// The temporary folder on a small file system of its own (as a tmpfs of
// half the memory often is), the data folder on the big disk: a restore's
// download is charged to the one and its unpacking to the other, so a
// backup that passed through the small folder comes back; one too big for
// it is refused before a byte is written there, and nothing is sent.
TEST_P(WebDavServers, ASmallTemporaryFileSystemCarriesWhatFitsAndRefusesTheRestUpFront) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path small = root() / "small-tmp";
  vokra::testing::SmallFileSystem tmpfs(small, 48);
  ASSERT_TRUE(tmpfs.mounted()) << tmpfs.error();
  ::setenv("TMPDIR", small.c_str(), 1);
  auto files_in_small = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(small))
      if (!e.is_directory()) out.push_back(e.path().filename());
    return out;
  };
  backup::RestoreLimits limits;
  limits.reserve_bytes = 4 << 20;
  // 26 MiB that do not compress: more than half the small folder's room
  // above its reserve, less than all of it.
  const std::string wav = random_bytes(26 << 20, 5);
  write_bytes(paths::audio_dir() / "rec_1.wav", wav);
  set("webdav.includeAudio", true);
  auto made = webdav_backup_now(store(), env_, [](const Json&) {}, limits);
  ASSERT_TRUE(made) << made.error();
  const std::string name = (*made)["fileName"];
  EXPECT_GT((*made)["bytes"].get<std::uint64_t>(), 26u << 20);

  use_home("fresh");
  configure(store());
  auto restored = webdav_restore(store(), env_, name, limits);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read_bytes(paths::audio_dir() / "rec_1.wav"), wav);
  EXPECT_EQ(files_in_small(), std::vector<std::string>{});

  // 52 MiB of recordings cannot pass through 48.
  write_bytes(paths::audio_dir() / "rec_2.wav", random_bytes(26 << 20, 6));
  set("webdav.includeAudio", true);
  std::vector<Json> events;
  auto big = webdav_backup_now(store(), env_, [&](const Json& e) { events.push_back(e); }, limits);
  ASSERT_FALSE(big);
  const std::string head = "Not enough free disk space to save this backup: it takes ";
  ASSERT_TRUE(big.error().starts_with(head)) << big.error();
  const auto takes = vokra::testing::size_of_text(big.error().substr(head.size()));
  EXPECT_GT(takes.bytes, 52u << 20);
  const std::string free_head = ", with ";
  const auto free = vokra::testing::size_of_text(big.error().substr(big.error().find(free_head) + free_head.size()));
  EXPECT_LE(free.bytes, 48u << 20) << "the free space of the folder the archive goes to";
  EXPECT_TRUE(big.error().ends_with(" free; nothing was written")) << big.error();
  for (const auto& e : events) EXPECT_TRUE(e["phase"] == "preparing" || e["status"] == "failed") << e.dump();
  EXPECT_EQ(files_in_small(), std::vector<std::string>{});
  EXPECT_EQ(remote_names(), std::vector<std::string>{name}) << "nothing was sent";
  struct statvfs vs {};
  ASSERT_EQ(::statvfs(small.c_str(), &vs), 0);
  EXPECT_GT(static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize, 40u << 20);
}

std::string random_hex(std::size_t n, std::mt19937& rng) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(n, '0');
  for (auto& c : s) c = kDigits[rng() % 16];
  return s;
}

// A history whose document is larger than the small temporary folder, but
// packs to a fraction of it, is backed up through it and comes back whole:
// the folder is asked for what the archive takes, not for the document
// unpacked. One that does not fit even packed is stopped on its way, with
// its partial archive removed and nothing sent.
TEST_P(WebDavServers, ABackupIsChargedWhatItsArchiveTakesNotItsUnpackedDocument) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path small = root() / "small-tmp";
  vokra::testing::SmallFileSystem tmpfs(small, 24);
  ASSERT_TRUE(tmpfs.mounted()) << tmpfs.error();
  ::setenv("TMPDIR", small.c_str(), 1);
  backup::RestoreLimits limits;
  limits.reserve_bytes = 2 << 20;
  // Dictations in words: about three times smaller packed.
  std::mt19937 rng(11);
  const std::vector<std::string> words{"the",   "meeting", "moved",  "to",      "Thursday", "please", "send",
                                       "notes", "before",  "lunch",  "budget",  "review",   "draft",  "agenda",
                                       "client", "call",   "summary", "invoice", "quarter",  "plan"};
  auto sentence = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += words[rng() % words.size()] + (rng() % 7 == 0 ? ". " : " ");
    return out;
  };
  Json history = Json::array();
  for (int i = 0; i < 20000; ++i) {
    history.push_back(Json{{"id", fmt::format("h{:05}", i)}, {"asrText", sentence(120)}, {"llmText", sentence(120)}});
  }
  set("history", history);
  set("webdav.includeHistory", true);
  auto made = webdav_backup_now(store(), env_, [](const Json&) {}, limits);
  ASSERT_TRUE(made) << made.error();
  const std::string name = (*made)["fileName"];
  EXPECT_LT((*made)["bytes"].get<std::uint64_t>(), 20u << 20);

  use_home("fresh");
  configure(store());
  ASSERT_TRUE(webdav_restore(store(), env_, name, limits));
  const Json back = get("history");
  ASSERT_EQ(back.size(), history.size());
  EXPECT_EQ(back[19999]["llmText"], history[19999]["llmText"]);

  // Text that does not pack: more than the folder holds even packed.
  Json noise = Json::array();
  for (int i = 0; i < 20000; ++i) noise.push_back(Json{{"id", fmt::format("n{:05}", i)}, {"llmText", random_hex(2400, rng)}});
  set("history", noise);
  set("webdav.includeHistory", true);
  auto big = webdav_backup_now(store(), env_, [](const Json&) {}, limits);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("Not enough free disk space to save this backup: it took more than the ")) << big.error();
  EXPECT_TRUE(big.error().ends_with(" the folder has room for; the partial backup was removed")) << big.error();
  for (const auto& e : fs::recursive_directory_iterator(small)) EXPECT_TRUE(e.is_directory()) << e.path();
  EXPECT_EQ(remote_names(), std::vector<std::string>{name}) << "nothing was sent";
}

// A temporary folder smaller than the reserve the data folder keeps (a small
// tmpfs) still carries a backup that fits it, there and back, with the
// shipped limits; a share of it is kept free all the same.
TEST_P(WebDavServers, ATemporaryFileSystemSmallerThanTheReserveCarriesABackupThatFits) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path small = root() / "tiny-tmp";
  vokra::testing::SmallFileSystem tmpfs(small, 32);
  ASSERT_TRUE(tmpfs.mounted()) << tmpfs.error();
  ::setenv("TMPDIR", small.c_str(), 1);
  const backup::RestoreLimits limits;
  ASSERT_GT(limits.reserve_bytes, 32u << 20) << "the case needs a reserve larger than the folder";
  const std::string wav = random_bytes(8 << 20, 7);
  write_bytes(paths::audio_dir() / "rec_1.wav", wav);
  set("webdav.includeAudio", true);
  auto made = webdav_backup_now(store(), env_, [](const Json&) {}, limits);
  ASSERT_TRUE(made) << made.error();
  const std::string name = (*made)["fileName"];

  use_home("fresh-small-tmp");
  configure(store());
  auto restored = webdav_restore(store(), env_, name, limits);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read_bytes(paths::audio_dir() / "rec_1.wav"), wav);

  // 30 MiB would fit in 32, but leave the folder next to nothing: refused
  // up front.
  write_bytes(paths::audio_dir() / "rec_2.wav", random_bytes(22 << 20, 8));
  set("webdav.includeAudio", true);
  auto big = webdav_backup_now(store(), env_, [](const Json&) {}, limits);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("Not enough free disk space to save this backup")) << big.error();
}

TEST_P(WebDavServers, RefusalsChangeNothingLocally) {
  set("ui.language", "de");
  // A wrong password.
  auto wrong = webdav_test(env_, {folder_url(), kUser, "nope"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "WEBDAV_UNAUTHORIZED");
  // A closed port.
  const int closed = free_port();
  auto refused = webdav_test(env_, {fmt::format("https://127.0.0.1:{}/dav", closed), kUser, kPass});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("MKCOL failed: error sending request for url (https://127.0.0.1:{}/dav)", closed));
  // A server whose certificate no trusted authority signed.
  WebDavEnv untrusted;
  auto tls = webdav_test(untrusted, {folder_url(), kUser, kPass});
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().starts_with("MKCOL failed: error sending request for url")) << tls.error();
  // Plain http never leaves the machine.
  set("webdav.url", "http://127.0.0.1:1/dav");
  std::vector<Json> events;
  auto insecure = backup_now(&events);
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error(), "WEBDAV_URL_INSECURE");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "failed");
  EXPECT_EQ(events[0]["error"], "WEBDAV_URL_INSECURE");
  const Json last = get("webdav.lastResult");
  EXPECT_EQ(last["ok"], false);
  EXPECT_EQ(last["error"], "WEBDAV_URL_INSECURE");
  EXPECT_EQ(last["bytes"], 0);
  // A restore of a name that is not listed sends no GET and touches nothing.
  configure(store());
  ASSERT_TRUE(webdav_test(env_, {folder_url(), kUser, kPass}));
  EXPECT_EQ(webdav_restore(store(), env_, "vokra-backup-2020-01-01_00-00-00-000.zip").error(), "WEBDAV_VERIFY_MISSING");
  EXPECT_EQ(webdav_restore(store(), env_, "vokra-backup-../x.zip").error(), "WEBDAV_BAD_NAME");
  EXPECT_EQ(get("ui.language"), "de");
  EXPECT_TRUE(nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Peers, WebDavServers, ::testing::Values(Kind::Apache, Kind::Rclone),
                         [](const auto& info) { return info.param == Kind::Apache ? "Apache" : "Rclone"; });

}  // namespace
}  // namespace vokra::webdav::testing
