/*
 * Builds diagnostics archives from a made-up request and a temporary log folder, then reads them
 * back with tools independent of the builder. A test fills the request and the folders named in
 * ZipPlaces, calls build_diagnostics_zip, and passes the returned path to read_back, which runs a
 * Python script and parses the JSON it prints. The checks cover entry names and order, masking,
 * the size cap, file types left out, and failures. A fixed "now" and a UTC zone make the archive's
 * name and stamps predictable. The tests need python3 on the path, and one also needs unzip.
 */
#include "diagnostics/zip_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <tuple>

#include <fmt/format.h>

#include "common/secrets.h"
#include "diagnostics/timeline.h"
#include "temp_folder.h"

namespace vokra::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::utc_ms;
using testing::write_file;

// Returns what the command writes to its standard output, or an empty string if it could not be
// started. The exit status is not passed on, so callers judge by the text.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Everything a reader of the archive sees, through Python's own zip reader.
Json read_back(const fs::path& zip, const fs::path& scratch) {
  // testzip gives the first entry with a bad checksum, or None, which arrives as JSON null. The
  // upper 16 bits of external_attr hold the Unix mode. JSON files and logs are decoded as text,
  // with invalid bytes replaced, and other entries come back as lists of byte values because JSON
  // cannot carry raw bytes.
  const std::string script = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = {"bad": z.testzip(), "entries": [], "text": {}, "bytes": {}}
for i in z.infolist():
    out["entries"].append({"name": i.filename, "method": i.compress_type, "mode": oct(i.external_attr >> 16)})
    data = z.read(i.filename)
    if i.filename.endswith(".json") or i.filename.startswith("logs/"):
        out["text"][i.filename] = data.decode("utf-8", "replace")
    else:
        out["bytes"][i.filename] = list(data)
print(json.dumps(out))
)";
  write_file(scratch / "read_back.py", script);
  return Json::parse(run(fmt::format("python3 '{}' '{}'", (scratch / "read_back.py").string(), zip.string())));
}

// Names in the order the archive lists them, so comparing the result checks the order as well.
std::vector<std::string> entry_names(const Json& zip) {
  std::vector<std::string> names;
  for (const auto& e : zip["entries"]) names.push_back(e["name"]);
  return names;
}

DiagImage image(std::string name, std::string type, std::vector<std::uint8_t> data) {
  return DiagImage{std::move(name), std::move(type), std::move(data)};
}

TEST(ImageNames, AreSafeLastSegmentsAndUnique) {
  // The explicit length 8 keeps the NUL inside the name; without it the string would end at "nul".
  const std::vector<DiagImage> images = {
      image("a.png", "image/png", {}),          image("", "image/jpeg", {}),
      image("", "image/svg+xml", {}),           image("../../etc/evil.png", "image/png", {}),
      image("/abs/path/a.png", "image/png", {}), image(std::string("nul\0.png", 8), "image/png", {}),
      image("..", "image/PNG", {}),             image("C:\\Users\\me\\shot.gif", "image/gif", {}),
      image("photo", "image/gif", {}),          image("a.png", "", {}),
  };
  // Both slashes and backslashes separate folders, and only the last segment is kept. An empty
  // name or ".." becomes "screenshot-" with the image's position counted from 1, and the extension
  // comes from the type, with "bin" for one that is not recognised; "image/PNG" shows that case
  // matters. The three names ending in a.png become a.png, a-2.png and a-3.png in request order.
  EXPECT_EQ(image_entry_names(images),
            (std::vector<std::string>{"images/a.png", "images/screenshot-2.jpg", "images/screenshot-3.bin",
                                      "images/evil.png", "images/a-2.png", "images/nul.png",
                                      "images/screenshot-7.bin", "images/shot.gif", "images/photo",
                                      "images/a-3.png"}));
}

// Gives each test its own folders and clock. TempFolder restores the environment and removes the
// files when the fixture is destroyed.
class ZipBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.time_zone("UTC0");
    // The logs lie outside "data", so whatever appears below "data" was put there by the builder.
    places_ = {tmp_.root() / "data" / "diagnostics", tmp_.root() / "logs", utc_ms(2026, 5, 2, 12, 0, 0)};
  }
  TempFolder tmp_;
  ZipPlaces places_;
};

TEST_F(ZipBuilder, WritesEveryEntryInOrderAndMasksSecrets) {
  std::string log;
  // 520 events, one per second from 11:00:00 to 11:08:39. With the error at 11:59:00 that makes
  // 521, more than the timeline holds.
  for (int i = 0; i < 520; ++i) log += fmt::format("[2026-05-02 11:{:02}:{:02}.000] [INFO] [m] event {}\n", i / 60, i % 60, i);
  log += "[2026-05-02 11:59:00.000] [ERROR] [provider] failed with api_key=sk-secret-value\n";
  write_file(places_.logs_dir / "vokra.log", log);
  write_file(places_.logs_dir / "vokra.2.log", "[2026-05-01 10:00:00.000] [INFO] [m] old \xff\n");

  DiagnosticsZipRequest r;
  r.description = "it broke\nbadly";
  r.issueType = "";
  r.issueOccurrence = "today";
  r.settings = Json::parse(R"({"b":1,"a":{"z":true,"apiKey":"sk-1234567890"},"serverUrl":"http://h"})");
  r.images = {image("../up/one.png", "image/png", {1, 2, 3}), image("", "image/jpeg", {4, 5})};

  auto path = build_diagnostics_zip(r, places_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (places_.diagnostics_dir / "diagnostics-20260502-120000.zip").string());
  // A finished archive leaves no partial file beside it.
  EXPECT_FALSE(fs::exists(*path + ".part"));

  const Json z = read_back(*path, tmp_.root());
  EXPECT_TRUE(z["bad"].is_null());
  std::vector<std::string> names;
  for (const auto& e : z["entries"]) {
    names.push_back(e["name"]);
    // Method 8 is deflate, and the mode below is a regular file with permissions 0644.
    EXPECT_EQ(e["method"], 8) << e;
    EXPECT_EQ(e["mode"], "0o100644") << e;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "settings.json", "logs/vokra.log", "logs/vokra.2.log",
                                             "images/one.png", "images/screenshot-2.jpg", "timeline.json"}));
  // Compared as raw text, so the sorted keys, the two-space indent and the missing final line feed
  // are all part of the check. The empty issue type has become "unspecified".
  EXPECT_EQ(z["text"]["manifest.json"].get<std::string>(),
            "{\n  \"appVersion\": \"0.2.5\",\n  \"description\": \"it broke\\nbadly\",\n"
            "  \"generatedAt\": \"2026-05-02 12:00:00\",\n  \"imageCount\": 2,\n  \"issueOccurrence\": \"today\",\n"
            "  \"issueType\": \"unspecified\",\n  \"platform\": \"win32\"\n}");
  // Keys are sorted at both levels, although the request gave "b" before "a" and "z" before
  // "apiKey".
  EXPECT_EQ(Json::parse(z["text"]["settings.json"].get<std::string>()).dump(),
            R"({"a":{"apiKey":"***","z":true},"b":1,"serverUrl":"http://h"})");
  EXPECT_EQ(z["bytes"]["images/one.png"], Json::parse("[1,2,3]"));
  EXPECT_EQ(z["bytes"]["images/screenshot-2.jpg"], Json::parse("[4,5]"));
  const std::string copied = z["text"]["logs/vokra.log"];
  EXPECT_EQ(copied.find("sk-secret-value"), std::string::npos);
  EXPECT_NE(copied.find("api_key=***"), std::string::npos);

  const Json timeline = Json::parse(z["text"]["timeline.json"].get<std::string>());
  // The timeline is newest first: the error is at 0 and event 520 - k at index k, so the last one,
  // 499, is event 21. The older log's line is from the day before and outside "today".
  ASSERT_EQ(timeline.size(), kMaxTimelineInZip);
  EXPECT_EQ(timeline[0]["title"], "failed with api_key=***");
  EXPECT_EQ(timeline[1]["title"], "event 519");
  EXPECT_EQ(timeline[499]["title"], "event 21");
  // An entry's keys keep the order they were written in; sorted, "title" would come before "ts".
  EXPECT_EQ(timeline[0].begin().key(), "ts");

  // The standard tool agrees the archive is sound.
  EXPECT_NE(run(fmt::format("unzip -t '{}'", *path)).find("No errors detected"), std::string::npos);
  // Nothing but the archive appeared, and nothing outside the folder.
  std::vector<std::string> files;
  // Each folder here holds a single item, so the order of the listing is certain.
  for (const auto& e : fs::recursive_directory_iterator(tmp_.root() / "data")) files.push_back(e.path().filename());
  EXPECT_EQ(files, (std::vector<std::string>{"diagnostics", "diagnostics-20260502-120000.zip"}));
  EXPECT_FALSE(fs::exists(tmp_.root() / "up"));
}

// Both builds use the same "now", so the second finds its name taken and must add "-2" and leave
// the first archive alone.
TEST_F(ZipBuilder, ReportsInOneSecondGetTheirOwnFiles) {
  DiagnosticsZipRequest r;
  r.issueOccurrence = "older";
  r.settings = nullptr;
  auto first = build_diagnostics_zip(r, places_);
  auto second = build_diagnostics_zip(r, places_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(fs::path(*first).filename(), "diagnostics-20260502-120000.zip");
  EXPECT_EQ(fs::path(*second).filename(), "diagnostics-20260502-120000-2.zip");

  const Json z = read_back(*second, tmp_.root());
  std::vector<std::string> names;
  for (const auto& e : z["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "settings.json", "timeline.json"}));
  // Settings of null and a log folder that does not exist still give valid JSON entries, so a
  // reader finds these files in every report.
  EXPECT_EQ(z["text"]["settings.json"], "null");
  EXPECT_EQ(z["text"]["timeline.json"], "[]");
}

TEST_F(ZipBuilder, ALogsFolderThatCannotBeReadLeavesTheLogsOut) {
  // With a plain file in the folder's place, listing it fails. The report is still built, just
  // without log entries.
  write_file(places_.logs_dir, "a file where the logs folder should be");
  DiagnosticsZipRequest r;
  r.issueOccurrence = "older";
  auto path = build_diagnostics_zip(r, places_);
  ASSERT_TRUE(path) << path.error();
  const Json z = read_back(*path, tmp_.root());
  EXPECT_EQ(entry_names(z), (std::vector<std::string>{"manifest.json", "settings.json", "timeline.json"}));
  EXPECT_EQ(collect_log_events(places_.logs_dir).files_found, 0u);
}

TEST_F(ZipBuilder, LargeLogsGiveTheirNewestPartWithinTheCapAndTheManifestSaysSo) {
  // Two logs of about 1 MB against a report cap of 700 KB.
  auto numbered = [](const char* day, int n) {
    std::string text;
    // Each line is 110 bytes, so each log has 1,210,000 bytes. The six-digit number makes each
    // line unique, so only the true end of the log can match the ends_with check below.
    for (int i = 0; i < n; ++i) text += fmt::format("[{} 10:00:00.000] [INFO] [m] line {:06} {}\n", day, i, std::string(60, 'x'));
    return text;
  };
  const std::string current = numbered("2026-05-02", 11'000);
  const std::string older = numbered("2026-05-01", 11'000);
  write_file(places_.logs_dir / "vokra.log", current);
  write_file(places_.logs_dir / "vokra.1.log", older);
  places_.report_cap = 700 * 1024;
  DiagnosticsZipRequest r;
  r.issueOccurrence = "older";
  r.settings = Json::object();
  auto path = build_diagnostics_zip(r, places_);
  ASSERT_TRUE(path) << path.error();

  const Json z = read_back(*path, tmp_.root());
  std::uint64_t total = 0;
  // Sizes are taken after unpacking. There are no images, so the text entries are the whole
  // report, and the cap covers the manifest, settings and timeline along with the logs.
  for (const auto& [name, text] : z["text"].items()) total += text.get<std::string>().size();
  EXPECT_LE(total, places_.report_cap);
  const Json manifest = Json::parse(z["text"]["manifest.json"].get<std::string>());
  ASSERT_EQ(manifest["truncatedLogs"].size(), 2u) << manifest;
  // The manifest lists the cut logs in reading order, current log first.
  for (const auto& [i, name, whole] : {std::tuple{0, "vokra.log", &current}, std::tuple{1, "vokra.1.log", &older}}) {
    const Json& cut = manifest["truncatedLogs"][i];
    EXPECT_EQ(cut["file"], name);
    EXPECT_EQ(cut["originalBytes"], whole->size());
    const std::string copied = z["text"][std::string("logs/") + name];
    // The recorded size has to be what was really copied, after the cut was moved on to the start
    // of a line.
    EXPECT_EQ(cut["includedBytes"], copied.size());
    EXPECT_GT(copied.size(), 100'000u) << name;  // each log gets its share
    // The newest part, from a whole line on.
    EXPECT_TRUE(whole->ends_with(copied)) << name;
    EXPECT_TRUE(copied.starts_with("[20")) << name;
  }
  // Logs that fit are not listed.
  places_.report_cap = kReportCap;
  auto roomy = build_diagnostics_zip(r, places_);
  ASSERT_TRUE(roomy) << roomy.error();
  const Json all = read_back(*roomy, tmp_.root());
  EXPECT_FALSE(Json::parse(all["text"]["manifest.json"].get<std::string>()).contains("truncatedLogs"));
  EXPECT_EQ(all["text"]["logs/vokra.log"], current);
}

TEST_F(ZipBuilder, LinksAndFifosInTheLogsFolderAreLeftOutWithoutWaiting) {
  write_file(places_.logs_dir / "vokra.log", "[2026-05-02 11:00:00.000] [INFO] [m] kept\n");
  // The linked file holds a valid log line, so following the link would show up as an extra entry,
  // as text in the timeline and as a second event in the scan.
  write_file(tmp_.root() / "outside" / "private.txt", "[2026-05-02 11:00:00.000] [INFO] [m] outside the data folder\n");
  fs::create_symlink(tmp_.root() / "outside" / "private.txt", places_.logs_dir / "vokra.1.log");
  ASSERT_EQ(::mkfifo((places_.logs_dir / "vokra.2.log").c_str(), 0600), 0);
  DiagnosticsZipRequest r;
  r.issueOccurrence = "older";
  auto path = build_diagnostics_zip(r, places_);
  ASSERT_TRUE(path) << path.error();
  const Json z = read_back(*path, tmp_.root());
  EXPECT_EQ(entry_names(z), (std::vector<std::string>{"manifest.json", "settings.json", "logs/vokra.log", "timeline.json"}));
  EXPECT_EQ(z["text"]["timeline.json"].get<std::string>().find("outside"), std::string::npos);
  // The scan is also checked directly, because the timeline is built from events and not from the
  // copied files.
  EXPECT_EQ(collect_log_events(places_.logs_dir).events.size(), 1u);
}

TEST_F(ZipBuilder, NoFieldOrFileCarriesAKeyTheProgramHolds) {
  // The remembered secrets are shared by the whole process, so the test starts from an empty
  // store.
  secrets::forget_all();
  const std::string key = "ASRKx5hTq2Lm9Pz7Wv3nD6fG";
  secrets::remember_in("cloudAsr.apiKey", Json(key));
  secrets::remember_in("webdav.password", Json("pw-k7x9Q2z"));
  // Lines written before the key was known, by an older build.
  write_file(places_.logs_dir / "vokra.log",
             "[2026-05-02 11:00:00.000] [vokra] [provider] FAILED Incorrect API key provided: ASRKx5hT****D6fG\n"
             "[2026-05-02 11:00:01.000] [vokra] [provider] FAILED key " + key + " and pw-k7x9Q2z\n");
  DiagnosticsZipRequest r;
  r.description = "my key is " + key + " and my password pw-k7x9Q2z";
  r.issueType = key;
  r.issueOccurrence = "older";
  // "note" is no secret name, so here the key can only be recognised by its value.
  r.settings = Json{{"note", key}, {"apiKey", "other"}};
  r.images = {image(key + ".png", "image/png", {1})};
  auto path = build_diagnostics_zip(r, places_);
  // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
  // the secrets to later tests.
  secrets::forget_all();
  ASSERT_TRUE(path) << path.error();
  const Json z = read_back(*path, tmp_.root());
  for (const auto& [name, text] : z["text"].items()) {
    const std::string t = text;
    // Looks for both ends of the key and for the password's body, so a partly masked value fails
    // as well.
    for (const std::string& piece : {key.substr(0, 4), key.substr(key.size() - 4), std::string("k7x9Q2z")}) {
      EXPECT_EQ(t.find(piece), std::string::npos) << name << ": " << t;
    }
  }
  // The key was also used as an image name, which would appear among the entry names and not in
  // the texts.
  for (const auto& e : z["entries"]) EXPECT_EQ(e["name"].get<std::string>().find("ASRK"), std::string::npos);
  // Only the secrets are replaced; the words around them survive.
  EXPECT_NE(z["text"]["manifest.json"].get<std::string>().find("my key is *** and my password ***"), std::string::npos);
}

TEST_F(ZipBuilder, AFolderThatCannotBeMadeIsTheSystemsError) {
  // A file called "data" blocks the parent of the diagnostics folder, so creating it fails with
  // ENOTDIR, error 20, and that text is returned unchanged.
  write_file(tmp_.root() / "data", "a file where the folder should be");
  auto r = build_diagnostics_zip(DiagnosticsZipRequest{}, places_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace vokra::diagnostics
