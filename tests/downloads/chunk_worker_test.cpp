// One chunk against the fake hub: what it asks for, which answers it
// refuses, when it tries again, and what its chunk file keeps.
#include "download_fixture.h"
#include "downloads/chunk_worker.h"

namespace vokra::testing {
namespace {

using namespace downloads;

// The whole remote file. Its 1000 bytes are the total that chunk_job() hands the worker, so a
// Content-Range ending in /1000 agrees and one ending in /1001 counts as a changed source.
const std::string kFile = hub_bytes(1000);

class ChunkWorker : public DownloadTest {
 protected:
  // The chunk file has the same path for each job, so bytes written there before the run are what
  // the worker finds and resumes from. The default ETag is the one the hub gives /f in the table;
  // std::nullopt makes a job that has none to compare. The counter starts at zero for each job.
  ChunkJob chunk_job(ChunkSpec c, std::optional<std::string> etag = "\"v1\"") {
    return ChunkJob{download_http_client().value(), hub_.url("/f"), c, dir_ / "f.chunk", std::move(etag), kFile.size(),
                    std::make_shared<std::atomic<std::uint64_t>>(0), env().timings};
  }
};

struct Case {
  const char* name;
  // Above 100 the file is longer than the chunk and is filled with 'z' instead of bytes of kFile.
  std::size_t held;          // bytes of the chunk already in its file
  FakeHub::Hook hook;
  std::string error;         // "" = success
  // The Range header of each request in order, so its length is also the number of attempts; empty
  // means that the hub was never asked.
  std::vector<std::string> ranges;
  std::size_t kept;          // bytes in the chunk file afterwards
};

TEST_F(ChunkWorker, AnswersAndAttempts) {
  // Both ends are inclusive: 199 - 100 + 1 = 100 bytes. The leading 1 is the number that the
  // "Chunk 1 ..." errors carry.
  const ChunkSpec c{1, 100, 199};
  // Changes the status alone and ignores the request number, so each attempt meets the same
  // answer. st is captured by value because the hook runs long after this call has returned.
  const auto status = [](int st) {
    return [st](const HubRequest&, HubReply& rep, int) { rep.status = st; };
  };
  const Case cases[] = {
      {"fresh", 0, nullptr, "", {"bytes=100-199"}, 100},
      {"held bytes are not asked again", 40, nullptr, "", {"bytes=140-199"}, 100},
      {"complete chunk: no request", 100, nullptr, "", {}, 100},
      {"over-long chunk file starts over", 150, nullptr, "", {"bytes=100-199"}, 100},
      {"503 twice then 206", 0,
       [](const HubRequest&, HubReply& rep, int n) {
         // n counts from 0: requests 0 and 1 get the 503 and request 2 the normal 206, which is
         // the last of the three attempts.
         if (n < 2) rep.status = 503;
       },
       "", {"bytes=100-199", "bytes=100-199", "bytes=100-199"}, 100},
      {"503 three times", 0, status(503),
       "vokra_error:download_network:Expected HTTP 206 for Range request, got HTTP 503",
       {"bytes=100-199", "bytes=100-199", "bytes=100-199"}, 0},
      {"429 is retried", 0, status(429), "vokra_error:download_network:Expected HTTP 206 for Range request, got HTTP 429",
       {"bytes=100-199", "bytes=100-199", "bytes=100-199"}, 0},
      {"200 is never retried", 0, status(200),
       "vokra_error:download_range_invalid:Expected HTTP 206 for Range request, got HTTP 200", {"bytes=100-199"}, 0},
      {"412 means the file changed", 0, status(412),
       "vokra_error:download_source_changed:Expected HTTP 206 for Range request, got HTTP 412", {"bytes=100-199"}, 0},
      {"416", 0, status(416), "vokra_error:download_range_invalid:Expected HTTP 206 for Range request, got HTTP 416",
       {"bytes=100-199"}, 0},
      {"no Content-Range", 0, [](const HubRequest&, HubReply& rep, int) { rep.drop("Content-Range"); },
       "vokra_error:download_range_invalid:Missing Content-Range header in 206 response", {"bytes=100-199"}, 0},
      {"unreadable Content-Range", 0,
       [](const HubRequest&, HubReply& rep, int) { rep.set("Content-Range", "bytes 100-199/*"); },
       "vokra_error:download_range_invalid:Invalid Content-Range: bytes 100-199/*", {"bytes=100-199"}, 0},
      {"another range", 0, [](const HubRequest&, HubReply& rep, int) { rep.set("Content-Range", "bytes 0-99/1000"); },
       "vokra_error:download_range_invalid:Content-Range mismatch: expected bytes 100-199, got bytes 0-99",
       {"bytes=100-199"}, 0},
      {"another total", 0,
       [](const HubRequest&, HubReply& rep, int) { rep.set("Content-Range", "bytes 100-199/1001"); },
       "vokra_error:download_source_changed:Remote size changed during download: expected 1000, got 1001",
       {"bytes=100-199"}, 0},
      {"another length", 0,
       [](const HubRequest&, HubReply& rep, int) {
         // The hub's own length is switched off so that the one set by hand stands. The body loses
         // a byte too, so header and body agree on 99 and only the 100 bytes asked for disagree.
         rep.content_length = false;
         rep.set("Content-Length", "99");
         rep.body.pop_back();
       },
       "vokra_error:download_range_invalid:Content-Length mismatch: expected 100, got 99", {"bytes=100-199"}, 0},
      {"another ETag", 0, [](const HubRequest&, HubReply& rep, int) { rep.set("ETag", "\"v2\""); },
       "vokra_error:download_source_changed:Remote ETag changed from \"v1\" to \"v2\"", {"bytes=100-199"}, 0},
      {"the same ETag in blanks", 0, [](const HubRequest&, HubReply& rep, int) { rep.set("ETag", "\"v1\"  "); }, "",
       {"bytes=100-199"}, 100},
      {"a longer body", 0,
       [](const HubRequest&, HubReply& rep, int) {
         // With a true Content-Length of 108 the header check would refuse the answer first.
         // Without it the worker has to notice the excess while it counts the body: 100 + 8 bytes
         // against a range of 100.
         rep.content_length = false;
         rep.body += "overflow";
       },
       "vokra_error:download_range_invalid:Chunk 1 exceeded its requested range", {"bytes=100-199"}, 0},
      {"a cut on attempt 1 asks only for the rest", 0,
       [](const HubRequest&, HubReply& rep, int n) {
         // Only the first answer is cut. The 50 bytes that came stay in the chunk file, so the
         // second request starts at 100 + 50 = 150.
         if (n == 0) rep.cut_after = 50;
       },
       "", {"bytes=100-199", "bytes=150-199"}, 100},
      {"short three times", 0, [](const HubRequest&, HubReply& rep, int) { rep.cut_after = 10; },
       "vokra_error:download_network:Chunk 1 incomplete: received 30/100 bytes: transfer closed with 70 bytes remaining to read",
       {"bytes=100-199", "bytes=110-199", "bytes=120-199"}, 30},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A chunk file left by the row before would be taken for held bytes, and old log entries would
    // be counted as this row's requests, so both are cleared.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    hub_.clear_log();
    hub_.put("/f", HubFile{kFile, "\"v1\"", true});
    hub_.hook("/f", k.hook);
    auto cj = chunk_job(c);
    // With 40 held bytes the file gets bytes 100 to 139 of kFile, and the worker should go on at
    // 140. The 'z' filler of the over-long file differs from the real content, so the comparison
    // below would show any of it that survived.
    if (k.held > 0) write_bytes(cj.file, k.held <= 100 ? kFile.substr(100, k.held) : std::string(k.held, 'z'));
    const auto started = std::chrono::steady_clock::now();
    const Status r = run_chunk_worker(cj, std::stop_token());
    std::vector<std::string> ranges;
    for (const auto& q : hub_.log("/f")) {
      ranges.push_back(q.header("range"));
      // If-Match lets the server answer 412 when the file has changed between attempts. A
      // compressed body would not match the byte counts of the range, hence identity on each
      // request.
      EXPECT_EQ(q.header("if-match"), "\"v1\"");
      EXPECT_EQ(q.header("accept-encoding"), "identity");
    }
    EXPECT_EQ(ranges, k.ranges);
    if (k.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), k.error);
    }
    // A missing file counts as 0 bytes, so a row with nothing kept accepts an empty chunk file as
    // well as none.
    const std::size_t kept = fs::exists(cj.file) ? fs::file_size(cj.file) : 0;
    EXPECT_EQ(kept, k.kept);
    // What is kept must be an unbroken start of the chunk, also when several attempts wrote it:
    // three cuts of 10 bytes must leave bytes 100 to 129.
    if (kept > 0 && kept <= 100) {
      EXPECT_EQ(read_file(cj.file), kFile.substr(100, kept));
    }
    // Pauses of 1 then 2 retry units come only between attempts.
    if (k.ranges.size() == 3) {
      // Three requests have two pauses between them: with retry_pause at 20 ms from env() that is
      // 20 + 40 = 60 ms. There is no upper bound, since a busy machine may take longer.
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60));
    }
  }
}

// The hub does send an ETag here, but the job has none, so it is neither sent as If-Match nor held
// against the answer.
TEST_F(ChunkWorker, WithoutAnETagNothingIsCompared) {
  hub_.put("/f", HubFile{kFile, "\"v9\"", true});
  auto cj = chunk_job(ChunkSpec{0, 0, 99}, std::nullopt);
  EXPECT_TRUE(run_chunk_worker(cj, std::stop_token()).ok());
  EXPECT_FALSE(hub_.log("/f").at(0).has("if-match"));
  EXPECT_EQ(cj.counter->load(), 100u);
}

TEST_F(ChunkWorker, ACutIsLoggedAsAWarning) {
  hub_.put("/f", HubFile{kFile, "\"v1\"", true});
  hub_.hook("/f", [](const HubRequest&, HubReply& rep, int n) {
    if (n == 0) rep.cut_after = 50;
  });
  ASSERT_TRUE(run_chunk_worker(chunk_job(ChunkSpec{1, 100, 199}), std::stop_token()).ok());
  // The hook counts requests from 0 while the log counts attempts from 1. The text after the colon
  // is the transport's own wording, so the match stops before it.
  EXPECT_NE(log_text().find("level=WARN target=vokra::models::downloader Chunk 1 stream interrupted on attempt 1: "),
            std::string::npos);
}

}  // namespace
}  // namespace vokra::testing

namespace vokra::testing {
namespace {

// A stop reaches a worker also while its peer is silent, not only when a
// piece of the body arrives.
TEST_F(ChunkWorker, AStopEndsItPromptlyAndKeepsItsBytes) {
  const std::string big = hub_bytes(400000);
  hub_.put("/big", HubFile{big, std::nullopt, true});
  hub_.hook("/big", [](const HubRequest&, HubReply& rep, int) {
    rep.hold_after = 100000;  // then silence
    rep.stall = std::chrono::minutes(10);
  });
  // Built by hand because chunk_job() is tied to kFile's size and to /f. There is no ETag on
  // either side.
  ChunkJob cj{download_http_client().value(), hub_.url("/big"), ChunkSpec{0, 0, 399999}, dir_ / "big.chunk",
              std::nullopt, big.size(), std::make_shared<std::atomic<std::uint64_t>>(0), env().timings};
  cj.timings.read = std::chrono::minutes(10);  // only the stop can end the wait
  Status result = ok_status();
  // std::jthread passes its own stop token to the lambda, so request_stop() below reaches
  // run_chunk_worker().
  std::jthread worker([&](std::stop_token stop) { result = run_chunk_worker(cj, stop); });
  while (cj.counter->load() < 100000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The counter shows that all 100000 bytes have come. The extra wait lets the worker go back to
  // waiting on the silent peer, so that the stop meets it there and not between two pieces.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto asked = std::chrono::steady_clock::now();
  worker.request_stop();
  // result is written on the worker thread; reading it is allowed only after the join.
  worker.join();
  // Ended by the stop, not by the read limit, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::minutes(2));
  EXPECT_FALSE(result.ok());
  const auto kept = fs::file_size(cj.file);
  // A stop is reported as a failure, yet everything received before it is on disk for a later
  // resume.
  EXPECT_EQ(kept, 100000u);
  EXPECT_EQ(read_file(cj.file), big.substr(0, kept));
}

// A peer below the slowest rate ends each attempt; the last one says why,
// and the bytes that came are kept for the next try.
TEST_F(ChunkWorker, APeerBelowTheSlowestRateIsNamedInTheLastAttemptsError) {
  const std::string big = hub_bytes(400000);
  hub_.put("/big", HubFile{big, std::nullopt, true});
  // One 16 KiB piece every 100 ms is about 160 KiB a second, so the 400000 bytes would need some
  // 2.5 seconds.
  hub_.hook("/big", [](const HubRequest&, HubReply& rep, int) { rep.pace = std::chrono::milliseconds(100); });
  ChunkJob cj{download_http_client().value(), hub_.url("/big"), ChunkSpec{0, 0, 399999}, dir_ / "big.chunk",
              std::nullopt, big.size(), std::make_shared<std::atomic<std::uint64_t>>(0), env().timings};
  // Short enough to end an attempt after a few pieces, so that even three attempts together stay
  // well below 400000 bytes.
  cj.timings.slow_grace = std::chrono::milliseconds(300);
  cj.timings.min_bytes_per_second = 4u << 20;  // far above 16 KiB every 100 ms
  cj.timings.retry_pause = std::chrono::milliseconds(1);
  const Status r = run_chunk_worker(cj, std::stop_token());
  ASSERT_FALSE(r.ok());
  // How many bytes arrive depends on timing, so the expected error is built from the file's real
  // size. That also proves that the number in the message is the number kept.
  const auto kept = fs::file_size(cj.file);
  EXPECT_LT(kept, big.size());
  EXPECT_EQ(read_file(cj.file), big.substr(0, kept));
  EXPECT_EQ(r.error(), fmt::format("vokra_error:download_network:Chunk 0 incomplete: received {}/400000 bytes: "
                                   "the server sent less than 4194304 bytes a second",
                                   kept));
}

}  // namespace
}  // namespace vokra::testing
