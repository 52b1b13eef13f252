// The whole command against the fake hub with a catalogue of its own: the
// choice of source and path per file, what is kept, what is refused, the
// busy set and meta.json.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "download_fixture.h"
#include "downloads/download_model.h"
#include "downloads/parallel.h"
#include "downloads/resume_state.h"
#include "local/download_busy.h"
#include "wait_until.h"

namespace vokra::testing {
namespace {

using namespace downloads;

class DownloadModel : public DownloadTest {
 protected:
  // A model whose files the hub serves under /mirror/ and /hub/.
  local::ModelCatalogEntry model(const std::vector<std::pair<std::string, std::string>>& files) {
    local::ModelCatalogEntry e;
    e.id = "test-model";
    e.name = "Test Model";
    e.model_type = "scripted-gguf";
    // The order counts: an unknown source label falls back to the first entry, the mirror.
    for (const char* label : {"HuggingFace Mirror", "HuggingFace"}) {
      local::ModelSource s{label, {}};
      const std::string prefix = std::string(label) == "HuggingFace" ? "/hub/" : "/mirror/";
      for (const auto& [name, body] : files) {
        hub_.put(prefix + name, HubFile{body, "\"" + name + "\"", true});
        s.files.push_back(local::ModelFile{name, hub_.url(prefix + name), body.size(), sha256_hex(body)});
      }
      e.sources.push_back(std::move(s));
    }
    return e;
  }
  // Asks for the models folder on each call, so it follows an override set in the middle of a
  // test.
  fs::path folder() const { return local::models_dir() / "test-model"; }
  // The catalogue passed on holds just this entry, so an altered copy of it is all that the
  // command knows about the model.
  Status run(const local::ModelCatalogEntry& e, const std::string& source = "HuggingFace") {
    return download_model(env(), e.id, source, {e});
  }
  // One string for each request to the path, in the order of the log, with "-" for a request
  // without a Range header. A single stream thus reads as "bytes=0-0" for the probe, then "-" for
  // the whole file.
  std::vector<std::string> ranges(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& q : hub_.log(path)) out.push_back(q.has("range") ? q.header("range") : "-");
    return out;
  }
};

TEST_F(DownloadModel, DownloadsEveryFileAndWritesMeta) {
  const std::string a = hub_bytes(3000, 1), b = hub_bytes(1024, 2);
  const auto e = model({{"a.gguf", a}, {"sub/b.json", b}});
  ASSERT_TRUE(run(e, "HuggingFace").ok());
  EXPECT_EQ(read_file(folder() / "a.gguf"), a);
  EXPECT_EQ(read_file(folder() / "sub" / "b.json"), b);
  // 3000 bytes are far below the 16 MiB from which chunks are used, so the probe is followed by
  // one plain request.
  EXPECT_EQ(ranges("/hub/a.gguf"), (std::vector<std::string>{"bytes=0-0", "-"}));
  EXPECT_TRUE(hub_.log("/mirror/a.gguf").empty());
  const std::string meta = read_file(folder() / "meta.json");
  // regex_match must cover the whole text, so this also fixes the key order, the indentation and
  // the absence of a final newline. The fraction of a second may be missing or have 3, 6 or 9
  // digits.
  const std::regex form(
      "\\{\n  \"downloaded_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.(\\d{3}|\\d{6}|\\d{9}))?\\+00:00\",\n"
      "  \"id\": \"test-model\",\n  \"model_type\": \"scripted-gguf\",\n  \"name\": \"Test Model\",\n"
      "  \"source\": \"HuggingFace\"\n\\}");
  EXPECT_TRUE(std::regex_match(meta, form)) << meta;
  const auto all = events_.all();
  // file_index counts from 1, so the last of two files is 2 of 2.
  EXPECT_EQ(all.back()["file_index"], 2);
  EXPECT_EQ(all.back()["file_count"], 2);
  EXPECT_EQ(all.back()["file_name"], "sub/b.json");
  EXPECT_EQ(all.back()["status"], "completed");
}

TEST_F(DownloadModel, AnUnknownSourceLabelTakesTheFirstSourceAndIsRecordedAsGiven) {
  const auto e = model({{"a.gguf", hub_bytes(100)}});
  ASSERT_TRUE(run(e, "Nowhere").ok());
  EXPECT_FALSE(hub_.log("/mirror/a.gguf").empty());
  EXPECT_TRUE(hub_.log("/hub/a.gguf").empty());
  // The record keeps the label the caller gave, although the bytes came from the mirror.
  EXPECT_NE(read_file(folder() / "meta.json").find("\"source\": \"Nowhere\""), std::string::npos);
}

TEST_F(DownloadModel, RefusalsBeforeAnyRequest) {
  auto e = model({{"a.gguf", hub_bytes(100)}});
  EXPECT_EQ(download_model(env(), "nope", "HuggingFace", {e}).error(), "vokra_error:download_failed:Unknown model: nope");
  auto no_sources = e;
  no_sources.sources.clear();
  EXPECT_EQ(run(no_sources).error(), "vokra_error:download_network:Model test-model has no available download source");
  auto no_digest = e;
  // run() picks HuggingFace, so only the digest of that source matters; the mirror's entry still
  // has one.
  no_digest.sources[1].files[0].sha256.reset();
  EXPECT_EQ(run(no_digest).error(),
            "vokra_error:download_failed:No SHA-256 digest is known for a.gguf, so it cannot be verified");
  // One name climbs out directly, one is absolute, and one goes down a folder and then up two,
  // which ends beside the model folder. The last has backslashes, which are ordinary characters in
  // a Linux file name but are refused all the same.
  for (const char* bad : {"../escape.gguf", "/etc/escape.gguf", "sub/../../escape.gguf", "a\\..\\b"}) {
    auto unsafe = e;
    unsafe.sources[1].files[0].name = bad;
    EXPECT_EQ(run(unsafe).error(), std::string("vokra_error:download_failed:Invalid model file name: ") + bad);
  }
  // Taken over all paths: none of the refusals above reached the network or sent a progress event.
  EXPECT_TRUE(hub_.log().empty());
  EXPECT_TRUE(events_.all().empty());

  // A models folder that cannot be made.
  write_bytes(home_.root() / "plain-file", "x");
  // A folder cannot be made beneath a regular file; Linux answers ENOTDIR, number 20, which the
  // message repeats.
  local::set_models_dir_override(home_.root() / "plain-file" / "models");
  EXPECT_EQ(run(e).error(),
            "vokra_error:download_failed:Failed to create model directory: Not a directory (os error 20)");
  local::set_models_dir_override(std::nullopt);
}

TEST_F(DownloadModel, ASecondDownloadOfTheSameModelIsBusy) {
  const std::string a = hub_bytes(50000);
  const auto e = model({{"a.gguf", a}});
  // The first download's body is held until the second has been refused;
  // the first waits for it as long as that takes.
  std::promise<void> refused;
  // Shared, so that each request entering the hook can wait on the same signal.
  std::shared_future<void> let_go = refused.get_future().share();
  std::atomic<bool> holding{false};
  // The probe has a Range header and passes at once. Only the full request is held, and by then
  // the first download is well under way and has marked the folder busy.
  hub_.hook("/hub/a.gguf", [&](const HubRequest& r, HubReply&, int) {
    if (r.has("range")) return;
    holding = true;
    let_go.wait_for(std::chrono::seconds(120));
  });
  auto patient = env();
  // Longer than the 120 seconds for which the hook may hold the body, so the first download cannot
  // run into its read limit while it waits for the second to be refused.
  patient.timings.read = std::chrono::seconds(180);
  std::thread first([&] {
    const Status s = download_model(patient, e.id, "HuggingFace", {e});
    EXPECT_TRUE(s.ok()) << s.error();
  });
  // Without this wait the second call could start before the first had taken the folder, and then
  // the wrong one would be refused.
  ASSERT_TRUE(wait_until([&] { return holding.load(); }));
  EXPECT_EQ(run(e).error(),
            "vokra_error:download_busy:The model is already being downloaded or the model directory is being changed");
  refused.set_value();
  first.join();
  // Compared inside EXPECT_TRUE so that a failure does not print 50000 bytes twice.
  EXPECT_TRUE(read_file(folder() / "a.gguf") == a) << "the first download's file is not the model's";
  EXPECT_TRUE(local::acquire_download_busy(folder()).ok());  // released at the end
}

TEST_F(DownloadModel, ExistingFilesAreCheckedNotFetched) {
  const std::string a = hub_bytes(2000, 3), b = hub_bytes(3000, 4);
  const auto e = model({{"a.gguf", a}, {"b.gguf", b}});
  write_bytes(folder() / "a.gguf", a);
  write_bytes(folder() / "b.gguf", b);
  // A partial file beside a complete final file has no more use and must be gone after the run,
  // even though nothing is fetched.
  write_bytes(folder() / "a.gguf.part", "stale");
  ASSERT_TRUE(run(e).ok());
  EXPECT_TRUE(hub_.log().empty());
  EXPECT_FALSE(fs::exists(folder() / "a.gguf.part"));
  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"completed", "completed"}));
  // A file that was only checked still reports its full size as downloaded, so progress ends at
  // 3000 of 3000.
  EXPECT_EQ(events_.all()[1]["downloaded_bytes"], 3000);
  EXPECT_EQ(events_.all()[1]["total_bytes"], 3000);
  EXPECT_TRUE(fs::exists(folder() / "meta.json"));

  // An empty file, one that is a byte short (1999 of 2000), and one of the right length with one
  // byte replaced. Size alone gives away the first two; the third needs the digest.
  for (const std::string& wrong : {std::string(), a.substr(0, 1999), std::string(a).replace(5, 1, "?")}) {
    write_bytes(folder() / "a.gguf", wrong);
    hub_.clear_log();
    ASSERT_TRUE(run(e).ok());
    EXPECT_EQ(read_file(folder() / "a.gguf"), a);
    // The probe and one full request: the wrong file is fetched again from the start and not
    // resumed from its bytes.
    EXPECT_EQ(ranges("/hub/a.gguf").size(), 2u);
  }
  EXPECT_NE(log_text().find("Existing model file a.gguf failed size or SHA-256 validation; redownloading"),
            std::string::npos);
}

TEST_F(DownloadModel, WhatTheProbeDecides) {
  // 16 MiB is 16 x 1024 x 1024 = 16777216, the smallest size that goes parallel. The small body is
  // one byte below it, to pin the limit from both sides.
  const std::string small = hub_bytes(16777215, 5), big = hub_bytes(16777216, 6);
  struct Case {
    const char* name;
    std::string body;
    FakeHub::Hook hook;
    // Run once the old folder is gone and the hub is ready, right before the download, so what it
    // places is what the download finds.
    std::function<void()> before;
    std::string error;                     // "" = success
    std::vector<std::string> first_ranges;  // the first requests, in order
  } cases[] = {
      {"16 MiB with ranges: parallel", big, nullptr, nullptr, "", {"bytes=0-0"}},
      {"one byte less: single stream", small, nullptr, nullptr, "", {"bytes=0-0", "-"}},
      {"probe without an answer: single stream", small,
       [](const HubRequest& r, HubReply& rep, int) { rep.hang_up = r.header("range") == "bytes=0-0"; }, nullptr, "",
       {"bytes=0-0", "-"}},
      {"a partial single stream stays single", big, nullptr,
       [this, &big] { write_bytes(folder() / "a.gguf.part", big.substr(0, 1000)); }, "", {"bytes=0-0", "bytes=1000-"}},
      {"probe 200 of another size", small,
       [](const HubRequest&, HubReply& rep, int) {
         // Without a Content-Range the size is taken from the answer itself. The page has 19 bytes
         // against 16777215 in the catalogue, so the download ends before any full request.
         rep.status = 200;
         rep.drop("Content-Range");
         rep.body = "<html>a page</html>";
       },
       nullptr, "vokra_error:download_source_mismatch:Catalog size is 16777215, but the server reports 19 bytes",
       {"bytes=0-0"}},
      {"hub answering 404 with a page", small,
       [](const HubRequest&, HubReply& rep, int) { rep = HubReply{404, {{"Content-Type", "text/html"}}, "<html>no</html>"}; },
       nullptr, "vokra_error:download_network:Full download failed with HTTP 404 Not Found", {"bytes=0-0", "-"}},
      {"parallel range fault falls back to one stream", big,
       [](const HubRequest& r, HubReply& rep, int) {
         // Only the second 4 MiB chunk is answered wrongly. A 200 is a protocol fault and not a
         // network one, so the whole file is then asked for in one stream and the download still
         // succeeds.
         if (r.header("range") == "bytes=4194304-8388607") rep.status = 200;
       },
       nullptr, "", {"bytes=0-0"}},
      {"parallel network fault ends the download", big,
       [](const HubRequest& r, HubReply& rep, int) {
         // The same chunk with a 503 is retried and then counts as a network fault, for which a
         // single stream would be no help: the error goes to the caller.
         if (r.header("range") == "bytes=4194304-8388607") rep.status = 503;
       },
       nullptr, "vokra_error:download_network:Expected HTTP 206 for Range request, got HTTP 503", {"bytes=0-0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the files, partial files and records of the row before, any of which would change
    // the path that the download takes.
    fs::remove_all(local::models_dir());
    events_.list.clear();
    const auto e = model({{"a.gguf", c.body}});
    hub_.clear_log();
    hub_.hook("/hub/a.gguf", c.hook);
    if (c.before) c.before();
    const Status r = run(e);
    const auto got = ranges("/hub/a.gguf");
    // Has to stop the row here: the iterator range below would run past the end if fewer requests
    // had been made.
    ASSERT_GE(got.size(), c.first_ranges.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(c.first_ranges.size())),
              c.first_ranges);
    // A chunk asks for a closed range other than the probe's; a single stream
    // asks for everything or an open-ended rest. Which chunks were asked
    // before a fault ended the parallel attempt depends on their threads.
    const bool parallel = std::any_of(got.begin(), got.end(), [](const std::string& range) {
      // "bytes=4194304-8388607" counts as a chunk; "-", "bytes=0-0" and the open "bytes=1000-" do
      // not.
      return range.starts_with("bytes=") && range != "bytes=0-0" && !range.ends_with('-');
    });
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(read_file(folder() / "a.gguf"), c.body);
      // Chunks are expected for the 16 MiB body unless a partial single stream was already there.
      // The row that falls back counts as parallel too, since its chunks were asked for first.
      EXPECT_EQ(parallel, c.body.size() == 16777216u && !c.before);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(fs::exists(folder() / "meta.json"));
      // Only a size mismatch and a parallel failure without fall-back send
      // "failed"; a failed full request is told by the answer alone.
      const auto statuses = events_.statuses();
      EXPECT_EQ(!statuses.empty() && statuses.back() == "failed", c.error.find("HTTP 404") == std::string::npos);
      // The failure counts what is kept for the next try.
      std::uintmax_t kept = 0;
      // Adds up partial and chunk files and leaves out the JSON records, which hold no bytes of
      // the model.
      for (const auto& f : fs::directory_iterator(folder())) {
        if (f.path().extension() != ".json") kept += f.file_size();
      }
      if (!statuses.empty() && statuses.back() == "failed") {
        EXPECT_EQ(events_.all().back()["downloaded_bytes"], kept);
      }
    }
    std::vector<std::string> left;
    for (const auto& f : fs::directory_iterator(folder())) left.push_back(f.path().filename().string());
    if (c.error.empty()) {
      std::sort(left.begin(), left.end());
      // After a success nothing else may remain, neither chunks nor a partial file nor a resume
      // record. Sorted first, because a folder is listed in no fixed order.
      EXPECT_EQ(left, (std::vector<std::string>{"a.gguf", "meta.json"}));
    }
  }
  EXPECT_NE(log_text().find("Parallel protocol failed for a.gguf; falling back to a full single stream: "
                            "vokra_error:download_range_invalid:Expected HTTP 206 for Range request, got HTTP 200"),
            std::string::npos);
  EXPECT_NE(log_text().find("Range probe failed for " + hub_.url("/hub/a.gguf")), std::string::npos);
}

// Rows in order: a plain answer; a weak ETag, which is dropped; a strong one with blanks around
// it, which is trimmed; a range that is not 0-0 and a total of 0, both of which leave ranges
// unaccepted and the total at 1; and a 503, which gives a total of 0 although its ETag is still
// read.
TEST_F(DownloadModel, ProbeReadsOnlyStrongETagsAndFullRanges) {
  auto client = download_http_client().value();
  struct Case {
    FakeHub::Hook hook;
    std::optional<std::string> etag;
    std::uint64_t total;
    bool ranges;
  } cases[] = {
      {nullptr, "\"x\"", 500, true},
      {[](const HubRequest&, HubReply& rep, int) { rep.set("ETag", " W/\"x\" "); }, std::nullopt, 500, true},
      {[](const HubRequest&, HubReply& rep, int) { rep.set("ETag", "  \"y\" "); }, "\"y\"", 500, true},
      {[](const HubRequest&, HubReply& rep, int) { rep.set("Content-Range", "bytes 0-1/500"); }, "\"x\"", 1, false},
      {[](const HubRequest&, HubReply& rep, int) { rep.set("Content-Range", "bytes 0-0/0"); }, "\"x\"", 1, false},
      {[](const HubRequest&, HubReply& rep, int) { rep.status = 503; }, "\"x\"", 0, false},
  };
  hub_.put("/p", HubFile{hub_bytes(500), "\"x\"", true});
  for (const auto& c : cases) {
    hub_.hook("/p", c.hook);
    const auto p = probe_range(hub_.url("/p"), *client, env().timings);
    EXPECT_EQ(p.strong_etag, c.etag);
    EXPECT_EQ(p.total_size, c.total);
    EXPECT_EQ(p.accepts_ranges, c.ranges);
  }
}

TEST_F(DownloadModel, ASecondFileFailingKeepsTheFirstAndNeverTriesTheThird) {
  const auto e = model({{"a.gguf", hub_bytes(100, 1)}, {"b.gguf", hub_bytes(100, 2)}, {"c.gguf", hub_bytes(100, 3)}});
  // The hook has no exception for the probe, so that fails too. It does not end the download by
  // itself: the error comes from the full request that follows.
  hub_.hook("/hub/b.gguf", [](const HubRequest&, HubReply& rep, int) { rep = HubReply{500, {}, "oops"}; });
  EXPECT_EQ(run(e).error(), "vokra_error:download_network:Full download failed with HTTP 500 Internal Server Error");
  // Files are fetched in catalogue order and each finished one stays, so a later run has to check
  // a.gguf and not fetch it. meta.json is written only once all files are there.
  EXPECT_TRUE(fs::exists(folder() / "a.gguf"));
  EXPECT_TRUE(hub_.log("/hub/c.gguf").empty());
  EXPECT_FALSE(fs::exists(folder() / "meta.json"));
}

// What stands at meta.json's name is replaced by the record: a file, a link
// (never written through), a FIFO (never waited on) and an empty folder. A
// folder with something in it may be someone's: it stays, and the download
// is refused before any request, saying what stands in the way.
TEST_F(DownloadModel, WhatStandsAtMetaJsonNeverFailsADownloadAtItsEnd) {
  const auto e = model({{"a.gguf", hub_bytes(100, 1)}});
  const fs::path meta = folder() / "meta.json";
  // The target of the link, kept outside the model folder so that clearing that folder leaves it
  // alone. Were meta.json written through the link, "precious" would be overwritten.
  const fs::path victim = folder().parent_path() / "victim";
  struct Case {
    const char* what;
    std::function<void()> place;
  };
  const Case cases[] = {
      {"a file", [&] { std::ofstream(meta) << "old"; }},
      {"a link", [&] { fs::create_symlink(victim, meta); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0); }},
      {"an empty folder", [&] { fs::create_directories(meta); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder());
    fs::create_directories(folder());
    std::ofstream(victim) << "precious";
    c.place();
    const Status r = run(e);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    // symlink_status looks at the entry itself. A check that followed links would also accept a
    // link still pointing at the victim.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(meta))) << c.what;
    EXPECT_NE(read_file(meta).find("\"id\": \"test-model\""), std::string::npos) << c.what;
    EXPECT_EQ(read_file(victim), "precious") << c.what;
  }
  fs::remove_all(folder());
  // The inner folder makes meta.json a folder that is not empty, which cannot simply be removed;
  // Linux calls this ENOTEMPTY, number 39.
  fs::create_directories(meta / "kept");
  // The log still holds the requests of the rows above, so the refusal is measured by a count that
  // does not grow.
  const std::size_t requests = hub_.log().size();
  EXPECT_EQ(run(e).error(), "vokra_error:download_failed:Failed to write meta.json: Directory not empty (os error 39)");
  EXPECT_TRUE(fs::is_directory(meta / "kept"));
  EXPECT_EQ(hub_.log().size(), requests) << "the model was fetched before the refusal";
  EXPECT_FALSE(fs::exists(folder() / "a.gguf"));
}

TEST_F(DownloadModel, RedirectsOnlyToHttpsOrThisMachine) {
  FakeHub other("127.0.0.2");
  const std::string a = hub_bytes(100);
  other.put("/a.gguf", HubFile{a, std::nullopt, true});
  hub_.put("/loop.gguf", HubFile{a, std::nullopt, true});
  auto e = model({{"a.gguf", a}});
  e.sources[1].files[0].url = hub_.url("/redirect");
  hub_.hook("/redirect", [&](const HubRequest&, HubReply& rep, int) {
    rep = HubReply{302, {{"Location", other.url("/a.gguf")}}, ""};
  });
  const Status r = run(e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "vokra_error:download_network:Full download request failed: refused to request " +
                           other.url("/a.gguf"));
  // The target is checked before it is contacted and not after its answer.
  EXPECT_TRUE(other.log().empty());

  // A relative Location is resolved against the address that sent it, so this one leads back to
  // the same hub and is followed.
  hub_.hook("/redirect", [&](const HubRequest&, HubReply& rep, int) {
    rep = HubReply{302, {{"Location", "/loop.gguf"}}, ""};
  });
  ASSERT_TRUE(run(e).ok());
  EXPECT_EQ(read_file(folder() / "a.gguf"), a);
}

// A FIFO put in the model folder under the name of one of the download's
// files: the call answers, never waiting for a writer or reader that will not
// come, nor writing into a reader that never reads. A record or a partial
// file that is a FIFO is none of ours, so the download starts afresh; any
// other file the download must open fails it and stays for the user.
struct FifoCase {
  const char* name;
  const char* fifo;                     // in the model folder
  bool big;                             // 16 MiB, so the parallel path
  std::optional<DownloadPhase> record;  // a resumable record written first
  bool verify_only;                     // the call is verify_sha256 of the FIFO
  bool reader;                          // the test holds it open for reading
  const char* error;                    // "" = the model is downloaded
};

// GoogleTest finds this by argument type and uses it to name the parameter; without it the struct
// would be printed as raw bytes.
void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

// DownloadModel already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FifoInTheModelFolder : public DownloadModel, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(FifoInTheModelFolder, IsRefusedWithoutWaiting) {
  const FifoCase& c = GetParam();
  // Made once and shared by the rows that need 16 MiB, as building it again for each would cost
  // time.
  static const std::string big = hub_bytes(16777216, 7);
  // A Linux pipe holds 64 KiB by default, so writing 200000 bytes to a reader that never reads
  // would block for good.
  const std::string body = c.big ? big : hub_bytes(200000, 8);  // more than a pipe holds
  const auto e = model({{"a.gguf", body}});
  fs::create_directories(folder());
  const fs::path fifo = folder() / c.fifo;
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets the read end open without a writer. With a reader present, opening the FIFO
  // for writing succeeds, so the row shows that the download does not depend on that open failing.
  const int reader = c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  ASSERT_EQ(reader >= 0, c.reader);
  if (c.record) {
    // Size, digest, URL, ETag and chunk plan are those the download will work out itself, so the
    // record is accepted and the resume gets as far as the file that is a FIFO. The phase decides
    // which file that is: a chunk or the assembly file.
    ASSERT_TRUE(persist_download_state(folder() / "a.gguf.par.part.json",
                                       {1, body.size(), sha256_hex(body), hub_.url("/hub/a.gguf"), "\"a.gguf\"",
                                        plan_chunks(body.size()), *c.record, 0})
                    .ok());
  }
  const auto env = this->env();
  const std::string digest = sha256_hex(body);
  // The path, the entry and the digest are captured as copies, because answer_within() may leave
  // its thread running after this test has ended.
  const auto r = answer_within([&c, env, e, fifo, digest] {
    // verify_sha256 is called directly because the whole command replaces a FIFO at the final
    // name, as the FinalFile row shows, and its error would not be seen.
    return c.verify_only ? verify_sha256(fifo, digest) : download_model(env, e.id, "HuggingFace", {e});
  });
  ASSERT_TRUE(r.has_value()) << "still waiting on the FIFO";
  if (reader >= 0) ::close(reader);  // only now: a writer still at it would get SIGPIPE
  if (*c.error == '\0') {
    ASSERT_TRUE(r->ok()) << r->error();
    EXPECT_EQ(read_file(folder() / "a.gguf"), body);
    // The name may be free again or hold a regular file: a.gguf and meta.json are replaced, while
    // a partial or record name is empty after a success.
    EXPECT_FALSE(fs::exists(fifo) && fs::is_fifo(fifo));
  } else {
    EXPECT_EQ(r->error(), c.error);
    // The refused FIFO is left where it stood.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_FALSE(fs::exists(folder() / "meta.json") && !fs::is_fifo(folder() / "meta.json"));
  }
}

// An empty error marks the rows in which the FIFO is thrown away and the model is still
// downloaded. The lambda turns each name into part of the test's name, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Downloads, FifoInTheModelFolder,
    ::testing::Values(
        FifoCase{"FinalFile", "a.gguf", false, std::nullopt, false, false, ""},
        FifoCase{"FinalFileVerified", "a.gguf", false, std::nullopt, true, false,
                 "vokra_error:download_failed:Failed to open file for SHA-256 verification: Not a regular file"},
        FifoCase{"SingleStreamPartial", "a.gguf.part", false, std::nullopt, false, false, ""},
        FifoCase{"SingleStreamPartialWithAReader", "a.gguf.part", false, std::nullopt, false, true, ""},
        FifoCase{"ResumeRecord", "a.gguf.par.part.json", true, std::nullopt, false, false, ""},
        FifoCase{"ChunkOfAResumedDownload", "a.gguf.par.part.chunk-1", true, DownloadPhase::Downloading, false, false,
                 "vokra_error:download_failed:Failed to open resumable chunk file: Not a regular file"},
        FifoCase{"AssemblyOfAResumedDownload", "a.gguf.par.part", true, DownloadPhase::Assembling, false, false,
                 "vokra_error:download_failed:Failed to open assembly file: Not a regular file"},
        FifoCase{"MetaJson", "meta.json", false, std::nullopt, false, false, ""}),
    [](const ::testing::TestParamInfo<FifoCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vokra::testing
