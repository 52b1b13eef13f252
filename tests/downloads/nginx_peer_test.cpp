// A 40 MiB model file from Debian's nginx on loopback: a clean parallel
// download, and a resume after every transfer was cut by killing the server.
#include <sstream>
#include <thread>

#include "download_fixture.h"
#include "downloads/download_model.h"
#include "downloads/parallel.h"
#include "nginx_peer.h"

namespace vokra::testing {
namespace {

using namespace downloads;

// 41943040 bytes, which the tests expect to be split into four chunks of 10 MiB.
constexpr std::size_t kSize = 40u << 20;

// Sets up a served file, a catalogue entry with its true size and digest, and a reader for the
// server's log, which shows what the downloader really asked for.
class Nginx : public DownloadTest {
 protected:
  void SetUp() override {
    if (!NginxPeer::available()) GTEST_SKIP() << "nginx is not installed (scripts/bootstrap installs it)";
    DownloadTest::SetUp();
    body_ = hub_bytes(kSize, 9);
    write_bytes(home_.root() / "www" / "model.bin", body_);
    peer_.emplace(home_.root() / "www", home_.root() / "nginx");
    ASSERT_TRUE(peer_->started()) << read_file(home_.root() / "nginx" / "error.log");
  }
  local::ModelCatalogEntry entry(const std::string& path) {
    local::ModelCatalogEntry e;
    e.id = "nginx-model";
    e.name = "N";
    e.model_type = "t";
    e.sources = {local::ModelSource{"HuggingFace", {{"model.bin", peer_->url(path), kSize, sha256_hex(body_)}}}};
    return e;
  }
  // "<range>" of every request for `uri` logged so far.
  std::vector<std::string> ranges(const std::string& uri) {
    // For a line such as /model.bin 206 "bytes=0-0" "-" 1 the text between the first two quotes is
    // taken. The blank after the uri keeps longer paths with the same beginning out.
    std::vector<std::string> out;
    std::istringstream in(read_file(peer_->access_log()));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(uri + " ")) continue;
      const auto q = line.find('"');
      out.push_back(line.substr(q + 1, line.find('"', q + 1) - q - 1));
    }
    return out;
  }
  fs::path folder() const { return local::models_dir() / "nginx-model"; }

  std::string body_;
  // Optional because the server can start only once SetUp() has the home folder and the file
  // ready.
  std::optional<NginxPeer> peer_;
};

TEST_F(Nginx, CleanParallelDownload) {
  const auto e = entry("/model.bin");
  ASSERT_TRUE(download_model(env(), e.id, "HuggingFace", {e}).ok());
  EXPECT_EQ(read_file(folder() / "model.bin"), body_);
  auto got = ranges("/model.bin");
  // One request for the single byte 0-0 comes first, then one for each of the four chunks.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "bytes=0-0");
  // The chunks run in parallel and are logged in varying order, so all but the first entry are
  // sorted before comparing.
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
            (std::vector<std::string>{"bytes=0-10485759", "bytes=10485760-20971519", "bytes=20971520-31457279",
                                      "bytes=31457280-41943039"}));
  // nginx's ETag is strong, so the chunks went with If-Match.
  EXPECT_NE(read_file(peer_->access_log()).find("\"bytes=0-10485759\" \"\\x22"), std::string::npos)
      << read_file(peer_->access_log());
}

TEST_F(Nginx, ResumesAfterTheTransfersWereKilled) {
  const auto e = entry("/slow/model.bin");
  // Written by the download thread and read only after the join below, so it needs no lock.
  Status first = ok_status();
  std::thread run([&] { first = download_model(env(), e.id, "HuggingFace", {e}); });
  // Each chunk runs at 4 MiB/s: kill the server when about 1 MiB of each is
  // in. A loaded machine starts the chunks' threads at different times.
  const auto every_chunk_started = [&] {
    for (int i = 0; i < 4; ++i) {
      const auto chunk = folder() / fmt::format("model.bin.par.part.chunk-{}", i);
      std::error_code ec;
      // For a missing file file_size returns the largest value and sets ec, so the size test alone
      // would take it as started.
      if (fs::file_size(chunk, ec) < (1u << 20) || ec) return false;
    }
    return true;
  };
  // Gives up after 3000 waits of at least 10 ms, about 30 seconds; the checks below then report
  // what was lacking.
  for (int i = 0; i < 3000 && !every_chunk_started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  peer_->kill_now();
  run.join();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().starts_with("vokra_error:download_network:")) << first.error();
  std::uint64_t held[4];
  for (int i = 0; i < 4; ++i) {
    const auto chunk = folder() / fmt::format("model.bin.par.part.chunk-{}", i);
    ASSERT_TRUE(fs::exists(chunk)) << i;
    // The sizes are noted before the second run, since the resumed ranges are worked out from
    // them. Being above 0 and below 10 MiB, each chunk has something to keep and something to
    // fetch.
    held[i] = fs::file_size(chunk);
    EXPECT_GT(held[i], 0u);
    EXPECT_LT(held[i], 10u << 20);
  }
  EXPECT_TRUE(fs::exists(folder() / "model.bin.par.part.json"));

  // Removed while the server is down, so the new process starts a fresh log that holds just the
  // second run's requests.
  fs::remove(peer_->access_log());
  // Uses the same configuration and port, so the address in the entry still holds.
  ASSERT_TRUE(peer_->start());
  ASSERT_TRUE(download_model(env(), e.id, "HuggingFace", {e}).ok());
  EXPECT_EQ(read_file(folder() / "model.bin"), body_);
  // Every chunk asked only for what it lacked.
  auto got = ranges("/slow/model.bin");
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) {
    // If chunk 1 holds 1048576 bytes, its start 10485760 moves to 11534336 and the request must be
    // bytes=11534336-20971519.
    const std::uint64_t start = static_cast<std::uint64_t>(i) * (10u << 20);
    want.push_back(fmt::format("bytes={}-{}", start + held[i], start + (10u << 20) - 1));
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), want);
  // Success must also clear the chunk files and the JSON file kept for resuming.
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(folder())) left.push_back(f.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"meta.json", "model.bin"}));
}

}  // namespace
}  // namespace vokra::testing
