// The parallel path against the fake hub: the ranges it asks for, what it
// resumes, what it gives up, the assembly and its resume.
#include "download_fixture.h"
#include "downloads/parallel.h"
#include "downloads/resume_state.h"
#include "wait_until.h"

namespace vokra::testing {
namespace {

using namespace downloads;

const std::string kFile = hub_bytes(100000);  // four chunks of 25,000

// Every test starts from a hub that serves kFile at /f with a strong ETag, and from a job that
// expects exactly that. The record and chunk names are derived from the job's partial path, so a
// test can plant files before the call and look for the same ones after it.
class Parallel : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    hub_.put("/f", HubFile{kFile, "\"v1\"", true});
    j_ = job("/f", kFile, ".par.part");
    j_.strong_etag = "\"v1\"";
  }
  fs::path state() const { return suffixed_path(j_.partial_path, ".json"); }
  fs::path chunk(int i) const { return chunk_path(j_.partial_path, static_cast<std::uint64_t>(i)); }
  // Writes a record whose fields all match the job, so phase and assembled count alone decide how
  // the next call goes on. A test that changes the job's digest, URL or ETag must do so before
  // calling this, because the values are taken here. A failed assertion leaves only this helper,
  // not the test.
  void resumable_state(DownloadPhase phase = DownloadPhase::Downloading, std::uint64_t assembled = 0) {
    ASSERT_TRUE(persist_download_state(state(), {1, kFile.size(), j_.sha256, j_.url, j_.strong_etag,
                                                 plan_chunks(kFile.size()), phase, assembled})
                    .ok());
  }
  // Chunk requests can reach the hub in any order, so the list is sorted to make it comparable.
  // The order is that of text, not of numbers, and expected lists must follow it.
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& q : hub_.log("/f")) out.push_back(q.header("range"));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Only the final file is left in the folder.
  void only_final_left() {
    // Comparing the whole listing catches a leftover record, chunk or assembly file as well as a
    // missing result.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"model.gguf"});
    EXPECT_EQ(read_file(j_.final_path), kFile);
  }
  void nothing_left() {
    // The message is built only when the check fails, so the iterator then has an entry to name;
    // on an empty folder it must not be dereferenced.
    EXPECT_TRUE(fs::is_empty(dir_)) << fs::directory_iterator(dir_)->path();
  }
  FileJob j_;
};

TEST_F(Parallel, FreshDownloadAsksForEachChunkOnce) {
  ASSERT_TRUE(parallel_download(env(), j_).ok());
  // Range ends are inclusive: the first 25,000 bytes are 0-24999, and the last chunk ends at size
  // minus one.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-24999", "bytes=25000-49999", "bytes=50000-74999",
                                                "bytes=75000-99999"}));
  for (const auto& q : hub_.log("/f")) {
    // If-Match makes the server refuse a file that has changed since the ETag was learned.
    // Identity encoding keeps byte offsets those of the stored file, not of a compressed form.
    EXPECT_EQ(q.header("if-match"), "\"v1\"");
    EXPECT_EQ(q.header("accept-encoding"), "identity");
  }
  only_final_left();
  const auto all = events_.all();
  EXPECT_EQ(all.front()["status"], "downloading");
  EXPECT_EQ(all.front()["downloaded_bytes"], 0);
  EXPECT_EQ(all.back()["status"], "completed");
  EXPECT_EQ(all.back()["downloaded_bytes"], 100000);
  const auto statuses = events_.statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "completed"), 1);
  EXPECT_NE(log_text().find("level=INFO target=vokra::models::downloader Parallel download resumed, verified and "
                            "completed: model.gguf (100000 bytes)"),
            std::string::npos);
}

TEST_F(Parallel, WithoutAnETagSendsNoIfMatch) {
  // The hub still sends its ETag, but the job has none to hold it against, so the download must
  // succeed.
  j_.strong_etag.reset();
  ASSERT_TRUE(parallel_download(env(), j_).ok());
  for (const auto& q : hub_.log("/f")) EXPECT_FALSE(q.has("if-match"));
}

TEST_F(Parallel, ResumeAsksOnlyForMissingBytes) {
  // The record has to match the job for the chunk files below to count; with a foreign record they
  // are thrown away.
  resumable_state();
  write_bytes(chunk(0), kFile.substr(0, 25000));          // complete: no request
  write_bytes(chunk(2), kFile.substr(50000, 1000));       // 1,000 held
  write_bytes(chunk(3), std::string(25001, 'z'));         // over-long: deleted, from its start
  ASSERT_TRUE(parallel_download(env(), j_).ok());
  // Chunk 2 starts at 50,000 and holds 1,000 bytes, so its request starts at 51,000.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=25000-49999", "bytes=51000-74999", "bytes=75000-99999"}));
  // 25,000 from chunk 0 plus 1,000 from chunk 2; the over-long chunk 3 counts for nothing.
  EXPECT_EQ(events_.all().front()["downloaded_bytes"], 26000);
  only_final_left();
}

TEST_F(Parallel, AllChunksHeldMeansNoRequestAndOneDownloadingEvent) {
  resumable_state();
  for (int i = 0; i < 4; ++i) write_bytes(chunk(i), kFile.substr(static_cast<std::size_t>(i) * 25000, 25000));
  ASSERT_TRUE(parallel_download(env(), j_).ok());
  EXPECT_TRUE(hub_.log().empty());
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"downloading", "completed"}));
  only_final_left();
}

TEST_F(Parallel, ARecordOfAnotherDownloadStartsAfresh) {
  // Only the URL differs from a matching record, which is enough to refuse it.
  ASSERT_TRUE(persist_download_state(state(), {1, kFile.size(), j_.sha256, j_.url + "?old", j_.strong_etag,
                                               plan_chunks(kFile.size()), DownloadPhase::Downloading, 0})
                  .ok());
  write_bytes(chunk(1), std::string(100, 'z'));  // bytes of the other download
  ASSERT_TRUE(parallel_download(env(), j_).ok());
  // Had the 100 old bytes been kept, chunk 1 would end up with wrong content; the comparison below
  // would show it.
  EXPECT_EQ(ranges().size(), 4u);
  only_final_left();
}

// These answers show that the source does not serve the expected file by ranges, so held bytes are
// worth nothing for a later try. That is the difference from a network failure, which keeps them.
TEST_F(Parallel, RangeAndSourceFaultsRemoveEveryParallelFile) {
  struct Case {
    const char* name;
    FakeHub::Hook hook;
    std::string error;
  } cases[] = {
      {"server ignores Range", [](const HubRequest&, HubReply& rep, int) { rep.status = 200; },
       "vokra_error:download_range_invalid:Expected HTTP 206 for Range request, got HTTP 200"},
      {"another total",
       [](const HubRequest& r, HubReply& rep, int) {
         // A single chunk's answer is enough to end the whole download, even when the others are
         // sound.
         if (r.header("range") == "bytes=50000-74999") rep.set("Content-Range", "bytes 50000-74999/100001");
       },
       "vokra_error:download_source_changed:Remote size changed during download: expected 100000, got 100001"},
      {"another ETag",
       [](const HubRequest& r, HubReply& rep, int) {
         if (r.header("range") == "bytes=75000-99999") rep.set("ETag", "\"v2\"");
       },
       "vokra_error:download_source_changed:Remote ETag changed from \"v1\" to \"v2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A chunk left from the case before could spare the very request whose answer the hook
    // changes.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    hub_.hook("/f", c.hook);
    const Status r = parallel_download(env(), j_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    nothing_left();
  }
}

TEST_F(Parallel, NetworkFailureKeepsEverythingAndTheNextCallResumes) {
  // The failures answer only once chunk 1 is whole on disk, so the first
  // call always ends with one chunk finished, whichever request runs first.
  hub_.hook("/f", [this](const HubRequest& r, HubReply& rep, int) {
    const std::string range = r.header("range");
    if (range != "bytes=75000-99999" && range != "bytes=0-24999") return;
    // While the chunk file is missing, file_size reports an error value that is not 25,000, so the
    // poll simply goes on. Chunk 1 has to arrive while both failing answers are held back.
    EXPECT_TRUE(wait_until([&] {
      std::error_code ec;
      return fs::file_size(chunk(1), ec) == 25000;
    })) << "chunk 1 never finished";
    if (range == "bytes=75000-99999") rep.status = 503;
    if (range == "bytes=0-24999") rep.cut_after = 5000;
  });
  const Status r = parallel_download(env(), j_);
  ASSERT_FALSE(r.ok());
  // Either the 503 or the cut connection may be reported first, so only the shared error code is
  // checked.
  EXPECT_TRUE(r.error().starts_with("vokra_error:download_network:")) << r.error();
  EXPECT_TRUE(fs::exists(state()));
  // Without this the second call would meet the same failures, and the first call's requests would
  // still be in the log.
  hub_.hook("/f", nullptr);
  hub_.clear_log();
  ASSERT_TRUE(parallel_download(env(), j_).ok());
  for (const auto& q : hub_.log("/f")) EXPECT_NE(q.header("range"), "bytes=25000-49999");  // finished before
  only_final_left();
}

TEST_F(Parallel, AssemblyResumesAfterTheRecordedChunks) {
  resumable_state(DownloadPhase::Assembling, 2);
  // Two recorded chunks vouch for 50,000 bytes. What lies beyond may come from an append that was
  // never recorded, so it has to be cut off before chunk 2 is added. Chunks 0 and 1 need no files
  // of their own any more.
  write_bytes(j_.partial_path, kFile.substr(0, 50000) + "garbage past the recorded chunks");
  write_bytes(chunk(2), kFile.substr(50000, 25000));
  write_bytes(chunk(3), kFile.substr(75000, 25000));
  ASSERT_TRUE(parallel_download(env(), j_).ok());
  EXPECT_TRUE(hub_.log().empty());
  only_final_left();
}

TEST_F(Parallel, AssemblyShorterThanItsRecordGivesUp) {
  resumable_state(DownloadPhase::Assembling, 2);
  // Two recorded chunks need 2 x 25,000 = 50,000 bytes, and the file is one short. Its record
  // can't be believed, so the chunk still held goes too.
  write_bytes(j_.partial_path, kFile.substr(0, 49999));
  write_bytes(chunk(2), kFile.substr(50000, 25000));
  const Status r = parallel_download(env(), j_);
  EXPECT_EQ(r.error(),
            "vokra_error:download_parallel_verify_failed:Assembly file is shorter than its persisted state: 49999/50000 bytes");
  nothing_left();
}

TEST_F(Parallel, AnAssemblyFileThatCannotBeOpenedKeepsTheFinishedChunks) {
  resumable_state(DownloadPhase::Assembling, 0);
  for (int i = 0; i < 4; ++i) write_bytes(chunk(i), kFile.substr(static_cast<std::size_t>(i) * 25000, 25000));
  // A link is never opened through, so one at the assembly name stops it.
  fs::create_symlink(dir_ / "missing-folder" / "x", j_.partial_path);
  // The fault lies with the local name, not with the bytes, so chunks and record must outlive it
  // and the next call needs no request.
  const Status r = parallel_download(env(), j_);
  EXPECT_EQ(r.error(),
            "vokra_error:download_failed:Failed to open assembly file: Too many levels of symbolic links (os error 40)");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fs::file_size(chunk(i)), 25000u);
  EXPECT_TRUE(fs::exists(state()));
  // Removes the link itself; its target doesn't exist.
  fs::remove(j_.partial_path);
  ASSERT_TRUE(parallel_download(env(), j_).ok());
  EXPECT_TRUE(hub_.log().empty());
  only_final_left();
}

TEST_F(Parallel, AWrongDigestLeavesNothingAndNoDigestTrustsTheSize) {
  // A well-formed digest that can't match. It covers the whole file, so a mismatch doesn't tell
  // which chunk is bad, and all of them go.
  j_.sha256 = std::string(64, 'b');
  const Status r = parallel_download(env(), j_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("vokra_error:download_checksum:SHA-256 verification failed: expected bbbb"));
  const auto statuses = events_.statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "failed"), 1);
  EXPECT_EQ(statuses.back(), "failed");
  nothing_left();

  // The folder is empty after the failure, so this call fetches everything again and has only the
  // length to check.
  j_.sha256.reset();
  ASSERT_TRUE(parallel_download(env(), j_).ok());
  only_final_left();
}

}  // namespace
}  // namespace vokra::testing
