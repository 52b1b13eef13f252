// The single stream against the fake hub: where it starts, what it keeps of
// a partial file, what it asks for, and the size and digest checks.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "download_fixture.h"
#include "downloads/single_stream.h"

namespace vokra::testing {
namespace {

using namespace downloads;

const std::string kFile = hub_bytes(300000);
// Half of the file, so a resume from it has to ask for bytes=150000-.
const std::string kHalf = kFile.substr(0, 150000);

// The cases fill these fields by position, so a new field belongs at the end, where cases that
// leave it out get its empty default. An empty function means no change.
struct Case {
  const char* name;
  std::optional<std::string> partial;         // content of model.gguf.part before the run
  std::function<void(HubFile&)> file;         // the hub's file
  FakeHub::Hook hook;                         // changes to its answers
  std::function<void(FileJob&)> job;          // changes to the job
  std::string error;                          // "" = success; else the error text's start
  std::vector<std::string> ranges;            // the Range header of each request ("-" none)
  std::optional<std::size_t> partial_after;   // length of the partial file after a failure (nullopt: absent)
  std::optional<std::chrono::milliseconds> silence;  // the silence that ends the download (none: the fixture's)
};

class SingleStream : public DownloadTest {};

TEST_F(SingleStream, ResumeTable) {
  const std::string sha = sha256_hex(kFile);
  // Three outcomes to tell apart. A resume answer that doesn't fit is dropped and the whole file
  // asked for in the same call, seen as two entries in the ranges. An answer that contradicts the
  // catalog size, or an HTTP failure, ends the call and leaves the partial for later. A wrong
  // digest is an error only once a full body has been fetched; a whole partial with a bad digest
  // is just downloaded again. An expected size of 0 means unknown: then a 416 whose total equals
  // the partial's length shows it is complete.
  const Case cases[] = {
      {"fresh", std::nullopt, nullptr, nullptr, nullptr, "", {"-"}, std::nullopt},
      {"resume appends", kHalf, nullptr, nullptr, nullptr, "", {"bytes=150000-"}, std::nullopt},
      {"server ignores Range", kHalf, [](HubFile& f) { f.ranges = false; }, nullptr, nullptr, "", {"bytes=150000-"},
       std::nullopt},
      {"206 from elsewhere restarts", kHalf, nullptr,
       [](const HubRequest& r, HubReply& rep, int) {
         // One byte too early: appending this body to 150,000 held bytes would shift everything
         // after them. The hook touches only requests with a Range, so the restart gets a normal
         // answer.
         if (r.has("range")) rep.set("Content-Range", "bytes 149999-299999/300000");
       },
       nullptr, "", {"bytes=150000-", "-"}, std::nullopt},
      {"206 short of the end restarts", kHalf, nullptr,
       [](const HubRequest& r, HubReply& rep, int) {
         // The range stops at 299998, while the last byte of the file is 299999, so it can't
         // complete the partial.
         if (r.has("range")) rep.set("Content-Range", "bytes 150000-299998/300000");
       },
       nullptr, "", {"bytes=150000-", "-"}, std::nullopt},
      {"206 with a wrong length restarts", kHalf, nullptr,
       [](const HubRequest& r, HubReply& rep, int) {
         // The range promises 150,000 bytes and the length says 10. The hub's own length is turned
         // off in favour of the one set by hand, and the body is cut to agree with it, so the
         // transfer itself looks complete and only the two headers disagree.
         if (r.has("range")) {
           rep.content_length = false;
           rep.set("Content-Length", "10");
           rep.body = rep.body.substr(0, 10);
         }
       },
       nullptr, "", {"bytes=150000-", "-"}, std::nullopt},
      {"whole partial with the right digest", kFile, nullptr, nullptr, nullptr, "", {}, std::nullopt},
      {"whole partial with a wrong digest", std::string(kFile).replace(0, 1, "?"), nullptr, nullptr, nullptr, "", {"-"},
       std::nullopt},
      {"partial longer than the file", kFile + "xx", nullptr, nullptr, nullptr, "", {"-"}, std::nullopt},
      {"416 naming the expected size", kHalf, nullptr,
       [](const HubRequest& r, HubReply& rep, int) {
         // The total agrees with the catalog, so the source is still the right one; only the
         // resume was refused, and a full request follows.
         if (r.has("range")) {
           rep = HubReply{416, {{"Content-Range", "bytes */300000"}}, ""};
         }
       },
       nullptr, "", {"bytes=150000-", "-"}, std::nullopt},
      {"416 without a readable total", kHalf, nullptr,
       [](const HubRequest& r, HubReply& rep, int) {
         // With no total there is nothing that contradicts the catalog, so this restarts as well.
         if (r.has("range")) rep = HubReply{416, {}, ""};
       },
       nullptr, "", {"bytes=150000-", "-"}, std::nullopt},
      {"416 naming another size", kHalf, nullptr,
       [](const HubRequest& r, HubReply& rep, int) {
         // 7 against 300,000 means another file. A full request would fetch the wrong one, so none
         // is made and the partial stays.
         if (r.has("range")) rep = HubReply{416, {{"Content-Range", "bytes */7"}}, ""};
       },
       nullptr, "vokra_error:download_source_mismatch:Catalog size is 300000, but the server reports 7 bytes",
       {"bytes=150000-"}, 150000},
      {"no size: 416 at the partial's length completes it", kFile + "", nullptr,
       [](const HubRequest&, HubReply& rep, int) { rep = HubReply{416, {{"Content-Range", "bytes */300000"}}, ""}; },
       [](FileJob& j) { j.expected_size = 0; }, "", {"bytes=300000-"}, std::nullopt},
      {"no size: resumed answer without a length", kHalf, nullptr,
       [](const HubRequest&, HubReply& rep, int) { rep.content_length = false; },
       [](FileJob& j) { j.expected_size = 0; }, "", {"bytes=150000-"}, std::nullopt},
      {"404 to the resume keeps the partial", kHalf, nullptr,
       [](const HubRequest&, HubReply& rep, int) { rep = HubReply{404, {}, "<html>gone</html>"}; }, nullptr,
       "vokra_error:download_network:Resume request failed with HTTP 404", {"bytes=150000-"}, 150000},
      {"404 to the full request names the reason", std::nullopt, nullptr,
       [](const HubRequest&, HubReply& rep, int) { rep = HubReply{404, {}, "<html>gone</html>"}; }, nullptr,
       "vokra_error:download_network:Full download failed with HTTP 404 Not Found", {"-"}, std::nullopt},
      {"a redirect with nowhere to go", kHalf, nullptr,
       [](const HubRequest&, HubReply& rep, int) { rep = HubReply{302, {}, ""}; }, nullptr,
       "vokra_error:download_network:Resume request failed with HTTP 302", {"bytes=150000-"}, 150000},
      {"206 to the full request", std::nullopt, nullptr,
       [](const HubRequest&, HubReply& rep, int) { rep.status = 206; }, nullptr,
       "vokra_error:download_network:Full download failed with HTTP 206 Partial Content", {"-"}, std::nullopt},
      {"full answer of another length", std::nullopt, nullptr,
       [](const HubRequest&, HubReply& rep, int) { rep.body += "extra"; }, nullptr,
       "vokra_error:download_source_mismatch:Catalog size is 300000, but the full response contains 300005 bytes",
       {"-"}, std::nullopt},
      {"more bytes than expected", std::nullopt, nullptr,
       [](const HubRequest&, HubReply& rep, int) {
         // Without a length the excess shows only while reading, unlike the case above, where the
         // announced 300,005 bytes are already refused by their number.
         rep.content_length = false;
         rep.body += std::string(70000, 'x');
       },
       nullptr, "vokra_error:download_source_mismatch:Server sent more than the expected 300000 bytes", {"-"},
       std::nullopt /* checked below: a prefix of the file */},
      {"body ends early without an error", std::nullopt, nullptr,
       [](const HubRequest&, HubReply& rep, int) {
         // The body ends in good order, so the transfer reports no error; only counting 1,000
         // bytes against 300,000 reveals the gap. What came is a true start of the file and is
         // kept.
         rep.content_length = false;
         rep.body.resize(1000);
       },
       nullptr,
       "vokra_error:download_failed:Single-stream download incomplete for model.gguf: received 1000/300000 bytes",
       {"-"}, 1000},
      {"connection cut", std::nullopt, nullptr,
       [](const HubRequest&, HubReply& rep, int) { rep.cut_after = 4096; }, nullptr,
       "vokra_error:download_network:Download interrupted: ", {"-"}, 4096},
      {"stalled peer", kHalf, nullptr,
       // Silent after its head until the hub stops: only the short silence allowed ends the wait.
       [](const HubRequest&, HubReply& rep, int) { rep.stall = std::chrono::hours(1); }, nullptr,
       "vokra_error:download_network:Download interrupted: ", {"bytes=150000-"}, 150000, std::chrono::milliseconds(300)},
      {"wrong digest at the end", std::nullopt, nullptr, nullptr,
       [](FileJob& j) { j.sha256 = std::string(64, 'a'); },
       "vokra_error:download_checksum:SHA-256 verification failed: expected " + std::string(64, 'a'), {"-"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so files, events and requests of the one before must go, or
    // they would be counted here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    events_.list.clear();
    hub_.clear_log();
    // Built anew for each case, so that turning off ranges in one doesn't reach the next.
    HubFile f{kFile, "\"v1\"", true};
    if (c.file) c.file(f);
    hub_.put("/f", f);
    // Set even when the case has no hook, which takes away the one before.
    hub_.hook("/f", c.hook);
    FileJob j = job("/f", kFile);
    j.strong_etag = "\"v1\"";
    // Runs after the defaults are in place, so a case can override any of them.
    if (c.job) c.job(j);
    if (c.partial) write_bytes(j.partial_path, *c.partial);

    auto e = env();
    // Changes this case's copy alone. The stalled case waits 300 ms here against a hub that would
    // stay silent for an hour.
    if (c.silence) e.timings.read = *c.silence;
    const Status r = single_stream_download(e, j);
    std::vector<std::string> ranges;
    for (const auto& q : hub_.log("/f")) {
      // The dash stands for a request for the whole file, which sets it apart from a resume in the
      // expected list.
      ranges.push_back(q.has("range") ? q.header("range") : "-");
      EXPECT_EQ(q.header("accept-encoding"), "identity");
      EXPECT_EQ(q.header("user-agent"), "Vokra/1.0");
      // If-Range goes only with a Range. It asks the server for the whole file when the ETag no
      // longer matches, so bytes of two versions are never joined.
      EXPECT_EQ(q.header("if-range"), q.has("range") ? "\"v1\"" : "");
    }
    // Compared in the order they were sent: a restart comes after the refused resume. An empty
    // list means that the partial alone was enough and the hub was not asked.
    EXPECT_EQ(ranges, c.ranges);
    const auto statuses = events_.statuses();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(read_file(j.final_path), kFile);
      EXPECT_FALSE(fs::exists(j.partial_path));
      ASSERT_FALSE(statuses.empty());
      EXPECT_EQ(statuses.back(), "completed");
      EXPECT_EQ(events_.all().back()["downloaded_bytes"], kFile.size());
    } else {
      ASSERT_FALSE(r.ok());
      // Only the start is compared, because some texts end with a reason that comes from the
      // transfer.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      // The final name may appear only after every check has passed.
      EXPECT_FALSE(fs::exists(j.final_path));
      // Only cases that give a length look at the partial.
      if (c.partial_after) {
        ASSERT_TRUE(fs::exists(j.partial_path));
        EXPECT_EQ(fs::file_size(j.partial_path), *c.partial_after);
        // The kept bytes must be a true beginning of the file, since the next call appends to them
        // without fetching them again.
        EXPECT_EQ(read_file(j.partial_path), kFile.substr(0, *c.partial_after));
      }
    }
  }
}

TEST_F(SingleStream, EventsFromThePartialLengthAtMostFivePerSecond) {
  // A slow body: 25 pieces over about a second.
  const std::string body = hub_bytes(400000);
  // No ETag here, which the last check of this test relies on.
  hub_.put("/slow", HubFile{body, std::nullopt, true});
  FileJob j = job("/slow", body);
  write_bytes(j.partial_path, body.substr(0, 1000));
  // 399,000 missing bytes in pieces of 16 KiB make 25 pieces; at 40 ms each that is about one
  // second.
  hub_.hook("/slow", [](const HubRequest&, HubReply& rep, int) { rep.pace = std::chrono::milliseconds(40); });
  ASSERT_TRUE(single_stream_download(env(), j).ok());
  const auto all = events_.all();
  const auto statuses = events_.statuses();
  const auto downloading = std::count(statuses.begin(), statuses.end(), "downloading");
  EXPECT_GE(downloading, 3);  // the first, then some while the body arrives
  // Five a second, the first event and some slack for a slow machine stay within 8, while one
  // event per piece would give about 25.
  EXPECT_LE(downloading, 8);  // not one per piece
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.front()["status"], "downloading");
  // Progress counts from the 1,000 bytes already held, not from zero.
  EXPECT_EQ(all.front()["downloaded_bytes"], 1000);
  EXPECT_EQ(all.front()["total_bytes"], 400000);
  EXPECT_EQ(all.back()["status"], "completed");
  EXPECT_EQ(all.back()["downloaded_bytes"], 400000);
  EXPECT_EQ(hub_.log("/slow").at(0).header("if-range"), "");  // no validator, no If-Range
}

TEST_F(SingleStream, ResumesAfterACutWithoutAskingAgain) {
  hub_.put("/f", HubFile{kFile, "\"v1\"", true});
  hub_.hook("/f", [](const HubRequest&, HubReply& rep, int n) {
    // n counts the answers from 0, so only the first is cut and the second call is served in full
    // with the same hook in place.
    if (n == 0) rep.cut_after = 100000;
  });
  FileJob j = job("/f", kFile);
  j.strong_etag = "\"v1\"";
  ASSERT_FALSE(single_stream_download(env(), j).ok());
  EXPECT_EQ(fs::file_size(j.partial_path), 100000u);
  ASSERT_TRUE(single_stream_download(env(), j).ok());
  EXPECT_EQ(read_file(j.final_path), kFile);
  // Entry 1 is the second call's request; it starts exactly where the kept 100,000 bytes end.
  EXPECT_EQ(hub_.log("/f").at(1).header("range"), "bytes=100000-");
}

// A byte now and then never meets the stall limit; the slowest rate ends the
// download, keeps what came for the next try, and says why.
TEST_F(SingleStream, APeerBelowTheSlowestRateIsLeftWithItsBytesKept) {
  hub_.put("/f", HubFile{kFile, "\"v1\"", true});
  // 300,000 bytes at this pace take almost two seconds, so the 300 ms of grace run out long before
  // the file is complete.
  hub_.hook("/f", [](const HubRequest&, HubReply& rep, int) { rep.pace = std::chrono::milliseconds(100); });
  FileJob j = job("/f", kFile);
  j.strong_etag = "\"v1\"";
  auto e = env();
  e.timings.slow_grace = std::chrono::milliseconds(300);
  // 4,194,304 bytes a second, the number the error text names.
  e.timings.min_bytes_per_second = 4u << 20;  // far above 16 KiB every 100 ms
  const Status r = single_stream_download(e, j);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "vokra_error:download_network:Download interrupted: the server sent less than 4194304 bytes a second");
  ASSERT_TRUE(fs::exists(j.partial_path));
  // How much arrives before the end depends on timing, so the test asks only that it is less than
  // the whole and a true beginning of the file.
  const auto kept = fs::file_size(j.partial_path);
  EXPECT_LT(kept, kFile.size());
  EXPECT_EQ(read_file(j.partial_path), kFile.substr(0, kept));
}

// A small tmpfs, filled to its last page, stands for a full disk. (A link
// to /dev/full at the part name no longer does: such a link is replaced.)
TEST_F(SingleStream, DiskFull) {
  hub_.put("/f", HubFile{kFile, std::nullopt, true});
  FileJob j = job("/f", kFile);
  const fs::path folder = j.partial_path.parent_path();
  // Mounting needs privileges that a test run may lack, hence the skip instead of a failure. From
  // here on the folder shows the tmpfs and not what lies beneath, so the filler has to be written
  // after this line.
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs to stand for a full disk was refused (" << std::strerror(errno) << ")";
  }
  {
    std::FILE* f = std::fopen((folder / "filler").c_str(), "wb");
    const std::string block(4096, 'f');
    // Each block is flushed at once; left in the stdio buffer, it would seem written although the
    // disk is already full. The first write or flush that fails ends the loop.
    while (f != nullptr && std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    if (f != nullptr) std::fclose(f);
  }
  const Status r = single_stream_download(env(), j);
  // Looked up while the tmpfs is still mounted, since its files vanish from the folder with it.
  // The assertions wait until after the unmount, because a failing one returns at once and would
  // leave the mount behind.
  const bool exists = fs::exists(j.final_path);
  ::umount2(folder.c_str(), MNT_DETACH);
  ASSERT_FALSE(r.ok());
  // A full disk has an error code of its own, apart from the general download_failed that other
  // file faults get.
  EXPECT_EQ(r.error(),
            "vokra_error:download_no_space:Failed to write partial download: No space left on device (os error 28)");
  EXPECT_FALSE(exists);
}

// A link at the part name was never a partial download of ours: it is
// replaced, and what it points to keeps its bytes.
TEST_F(SingleStream, ALinkAtThePartNameIsReplacedNotWrittenThrough) {
  hub_.put("/f", HubFile{kFile, std::nullopt, true});
  FileJob j = job("/f", kFile);
  const fs::path victim = j.partial_path.parent_path() / "victim";
  { std::ofstream(victim) << "precious"; }
  // Opening this name in the ordinary way would follow the link and write into the victim.
  fs::create_symlink(victim, j.partial_path);
  const Status r = single_stream_download(env(), j);
  ASSERT_TRUE(r.ok()) << r.error();
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  // symlink_status looks at the name itself. A check that follows links would also accept a link
  // to a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(j.final_path)));
}

// A folder at the part name blocked the model at every attempt: an empty
// one goes; one with something in it may be someone's, stays, and the
// answer says what stands in the way.
TEST_F(SingleStream, AFolderAtThePartNameIsTakenAwayOnlyWhenEmpty) {
  hub_.put("/f", HubFile{kFile, std::nullopt, true});
  FileJob j = job("/f", kFile);
  // Creates the folder at the part name and another inside it, so the outer one isn't empty.
  fs::create_directories(j.partial_path / "kept");
  Status r = single_stream_download(env(), j);
  ASSERT_FALSE(r.ok());
  // The system refuses to remove a folder that has content, and that refusal is passed on; nothing
  // is deleted recursively.
  EXPECT_EQ(r.error(), "vokra_error:download_failed:Failed to remove temporary/corrupted file: Directory not empty (os "
                       "error 39)");
  EXPECT_TRUE(fs::is_directory(j.partial_path / "kept"));
  fs::remove(j.partial_path / "kept");
  // The folder is now empty, so the same call both removes it and completes the download.
  r = single_stream_download(env(), j);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(j.final_path)));
  EXPECT_FALSE(fs::exists(j.partial_path));
}

TEST(SingleStreamRules, ResumeRangeAndUnsatisfiedRange) {
  // The arguments are Content-Range, Content-Length, the offset asked for and the expected size.
  // 10 to 99 inclusive is 90 bytes, and 99 is the last byte of 100, so all four agree.
  EXPECT_TRUE(resume_range_matches("bytes 10-99/100", 90, 10, 100));
  // A missing length and an expected size of 0 are unknown, and each leaves out its own
  // comparison.
  EXPECT_TRUE(resume_range_matches("bytes 10-99/100", std::nullopt, 10, 0));
  EXPECT_FALSE(resume_range_matches(std::nullopt, std::nullopt, 10, 100));
  // A stray control character after the total spoils the whole header instead of being skipped.
  EXPECT_FALSE(resume_range_matches("bytes 10-99/100\x01", std::nullopt, 10, 100));
  EXPECT_FALSE(resume_range_matches("bytes 10-99/100", std::nullopt, 10, 101));
  // The total of 10 fits an end of 9, but the end lies before the start, so the range holds no
  // bytes.
  EXPECT_FALSE(resume_range_matches("bytes 10-9/10", std::nullopt, 10, 0));
  // Spaces around the value and a plus sign before the number are tolerated; 42 is the total.
  EXPECT_EQ(parse_unsatisfied_range(" bytes */+42 "), 42u);
  // Digits followed by anything else give no number, not the 4 read so far.
  EXPECT_EQ(parse_unsatisfied_range("bytes */4x"), std::nullopt);
  // Only the form with a star tells of an unsatisfied range; a real range is not taken for one,
  // even though it also names a total.
  EXPECT_EQ(parse_unsatisfied_range("bytes 0-1/2"), std::nullopt);
}

}  // namespace
}  // namespace vokra::testing
