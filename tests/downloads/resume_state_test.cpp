// The parallel download's resume record: its exact file form, the reader's
// accepted and refused forms, and when a record may be continued.
#include "download_fixture.h"
#include "downloads/parallel.h"
#include "downloads/resume_state.h"

namespace vokra::testing {
namespace {

using namespace downloads;

TEST_F(DownloadTest, FreshRecordIsWrittenCompactInMemberOrder) {
  // The quotes in the URL make the writer escape them, and 100,000,000 bytes give four chunks of
  // 25,000,000.
  ParallelDownloadState s{1, 100000000, std::nullopt, "https://h/x \"q\"", std::nullopt, plan_chunks(100000000),
                          DownloadPhase::Downloading, 0};
  const fs::path p = dir_ / "m.gguf.par.part.json";
  ASSERT_TRUE(persist_download_state(p, s).ok());
  // Compared byte for byte: no spaces, absent digest and ETag written as null instead of left out,
  // and inclusive chunk ends.
  EXPECT_EQ(read_file(p),
            R"({"version":1,"total_size":100000000,"expected_sha256":null,"source_url":"https://h/x \"q\"","strong_etag":null,)"
            R"("chunks":[{"index":0,"start":0,"end":24999999},{"index":1,"start":25000000,"end":49999999},)"
            R"({"index":2,"start":50000000,"end":74999999},{"index":3,"start":75000000,"end":99999999}],)"
            R"("phase":"downloading","assembled_chunks":0})");
  // Fills both optional fields and moves to the other phase, then writes over the existing record,
  // so the round trip covers what the first form left empty.
  s.expected_sha256 = "ab";
  s.strong_etag = "\"v1\"";
  s.phase = DownloadPhase::Assembling;
  s.assembled_chunks = 2;
  ASSERT_TRUE(persist_download_state(p, s).ok());
  auto back = load_download_state(p);
  ASSERT_TRUE(std::holds_alternative<ParallelDownloadState>(back));
  const auto& r = std::get<ParallelDownloadState>(back);
  EXPECT_EQ(r.expected_sha256, "ab");
  EXPECT_EQ(r.strong_etag, "\"v1\"");
  EXPECT_EQ(r.phase, DownloadPhase::Assembling);
  EXPECT_EQ(r.assembled_chunks, 2u);
  EXPECT_EQ(r.chunks, s.chunks);
  // A file above 1 MiB is far larger than any record: not one, and not read whole.
  const std::string record = read_file(p);
  // Trailing spaces are valid JSON, so only the length changes: exactly 1,048,576 bytes are still
  // read, and one byte more is refused.
  write_bytes(p, record + std::string((1u << 20) - record.size(), ' '));
  EXPECT_TRUE(std::holds_alternative<ParallelDownloadState>(load_download_state(p)));
  write_bytes(p, record + std::string((1u << 20) + 1 - record.size(), ' '));
  EXPECT_TRUE(std::holds_alternative<InvalidState>(load_download_state(p)));

  // No file, an unusable record and a failed read are three different answers, so a caller can
  // tell a fresh start from a disk fault.
  EXPECT_TRUE(std::holds_alternative<NoStateFile>(load_download_state(dir_ / "absent.json")));
  // A folder exists under the name but can't be read as a file, which brings out the read error.
  fs::create_directories(dir_ / "a-folder.json");
  auto unreadable = load_download_state(dir_ / "a-folder.json");
  ASSERT_TRUE(std::holds_alternative<StateReadError>(unreadable));
  EXPECT_TRUE(std::get<StateReadError>(unreadable).error.starts_with(
      "vokra_error:download_failed:Failed to read parallel download state: Is a directory (os error 21)"));
}

TEST(ResumeState, ReaderForms) {
  const std::string chunks = R"([{"index":0,"start":0,"end":4}])";
  // Kept without its braces so that cases can add members at the end. The first 11 characters are
  // the version member, which two cases replace.
  const std::string base = R"("version":1,"total_size":5,"source_url":"u","chunks":)" + chunks +
                           R"(,"phase":"downloading","assembled_chunks":0)";
  // Accepted: unknown members, optional members null or absent, surrounding whitespace, and the
  // record as an array of its values in member order. Refused: a member given twice or missing, an
  // unknown phase, text after the end, a cut-off record, a wrong type, and a version that is
  // negative or 4294967296, one more than 32 unsigned bits hold.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"expected_sha256":null,"strong_etag":null,"extra":[1,2]})", true},
      {" {" + base + "}\n ", true},
      {R"([1,5,null,"u",null,[[0,0,4]],{"assembling":null},0])", true},
      {"{" + base + R"(,"version":1})", false},
      {"{" + std::string(base).replace(base.find("downloading"), 11, "fetching") + "}", false},
      {"{" + base + "}x", false},
      {"", false},
      {"{" + base.substr(0, 20), false},
      {"{" + std::string(base).replace(0, 11, R"("version":-1)") + "}", false},
      {"{" + std::string(base).replace(0, 11, R"("version":4294967296)") + "}", false},
      {R"({"total_size":5,"source_url":"u","chunks":[],"phase":"downloading","assembled_chunks":0})", false},
      {"{" + base + R"(,"strong_etag":5})", false},
      {R"([1,5,null,"u",null,[[0,0,4]],{"assembling":1},0])", false},
      // Nesting past the reader's bound, even in a member nobody reads.
      {"{" + base + R"(,"extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
  };
  for (const auto& c : cases) {
    // Parsing judges the form alone. Whether the content fits the download at hand is left to
    // state_is_resumable.
    EXPECT_EQ(std::holds_alternative<ParallelDownloadState>(parse_download_state(c.text)), c.valid) << c.text;
  }
  auto r = std::get<ParallelDownloadState>(parse_download_state("{" + base + "}"));
  EXPECT_FALSE(r.expected_sha256);
  EXPECT_FALSE(r.strong_etag);
  // The record has one chunk, 0-4, but the plan for 5 bytes is 0-1, 2-3 and 4-4. Chunk files cut
  // by another plan would hold other ranges.
  EXPECT_TRUE(state_is_resumable(r, 5, std::nullopt, "u", std::nullopt, plan_chunks(5)) == false);  // plan differs
  r.chunks = plan_chunks(5);
  EXPECT_TRUE(state_is_resumable(r, 5, std::nullopt, "u", std::nullopt, plan_chunks(5)));
}

TEST(ResumeState, WhatMayBeContinued) {
  const auto plan = plan_chunks(1000);
  // All four chunks assembled is the highest count still accepted; the last case goes to 5.
  const ParallelDownloadState good{1, 1000, std::string("d"), "u", std::string("\"e\""), plan, DownloadPhase::Assembling, 4};
  // The unchanged record has to pass, or the refusals below would prove nothing.
  EXPECT_TRUE(state_is_resumable(good, 1000, std::string("d"), "u", std::string("\"e\""), plan));
  // Each case changes one thing. The digest case turns "d" into "D", so the comparison minds
  // letter case, and dropping a digest or ETag that the job has counts as a difference too.
  struct Case {
    const char* what;
    std::function<void(ParallelDownloadState&)> change;
  } cases[] = {
      {"version 2", [](auto& s) { s.version = 2; }},
      {"another size", [](auto& s) { s.total_size = 999; }},
      {"another url", [](auto& s) { s.source_url = "v"; }},
      {"another digest", [](auto& s) { s.expected_sha256 = "D"; }},
      {"no digest", [](auto& s) { s.expected_sha256.reset(); }},
      {"another etag", [](auto& s) { s.strong_etag = "\"f\""; }},
      {"no etag", [](auto& s) { s.strong_etag.reset(); }},
      {"a chunk fewer", [](auto& s) { s.chunks.pop_back(); }},
      {"another end", [](auto& s) { s.chunks[1].end += 1; }},
      {"too many assembled", [](auto& s) { s.assembled_chunks = 5; }},
  };
  for (const auto& c : cases) {
    auto s = good;
    c.change(s);
    EXPECT_FALSE(state_is_resumable(s, 1000, std::string("d"), "u", std::string("\"e\""), plan)) << c.what;
  }
}

TEST(ParallelPlan, ChunkCountsAndBounds) {
  // The rows fit one rule: size divided by 33,554,432, rounded down and held between 4 and 16,
  // gives the count, and the chunk length is size over count, rounded up. So 200,000,001 gives 5
  // chunks of 40,000,001, the last starting at 160,000,004 and a little shorter. Very small files
  // get fewer chunks: 5 bytes make lengths 2, 2 and 1. The pairs one byte apart sit on either side
  // of a change in count.
  struct Case {
    std::uint64_t size;
    std::size_t count;
    std::uint64_t first_len;
    std::uint64_t last_start, last_end;
  } cases[] = {
      {1, 1, 1, 0, 0},
      {5, 3, 2, 4, 4},
      {16777216, 4, 4194304, 12582912, 16777215},
      {100000000, 4, 25000000, 75000000, 99999999},
      {167772159, 4, 41943040, 125829120, 167772158},
      {167772160, 5, 33554432, 134217728, 167772159},
      {200000001, 5, 40000001, 160000004, 200000000},
      {536870911, 15, 35791395, 501079530, 536870910},
      {536870912, 16, 33554432, 503316480, 536870911},
      {2000000000, 16, 125000000, 1875000000, 1999999999},
  };
  // Kept out of the table because front() and back() below need at least one chunk.
  EXPECT_TRUE(plan_chunks(0).empty());
  for (const auto& c : cases) {
    const auto p = plan_chunks(c.size);
    ASSERT_EQ(p.size(), c.count) << c.size;
    EXPECT_EQ(p.front().length(), c.first_len) << c.size;
    EXPECT_EQ(p.back().start, c.last_start) << c.size;
    EXPECT_EQ(p.back().end, c.last_end) << c.size;
    // Each chunk starts right after the one before, so assembling them in index order leaves no
    // gap and no overlap.
    for (std::size_t i = 0; i < p.size(); ++i) {
      EXPECT_EQ(p[i].index, i);
      if (i > 0) {
        EXPECT_EQ(p[i].start, p[i - 1].end + 1);
      }
    }
  }
  EXPECT_EQ(suffixed_path("/m/sub/model.gguf", ".par.part"), fs::path("/m/sub/model.gguf.par.part"));
  EXPECT_EQ(chunk_path("/m/model.gguf.par.part", 15), fs::path("/m/model.gguf.par.part.chunk-15"));
}

}  // namespace
}  // namespace vokra::testing
