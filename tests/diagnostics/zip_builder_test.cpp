#include "diagnostics/zip_builder.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/format.h>

#include "diagnostics/timeline.h"
#include "temp_folder.h"

namespace vokra::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::utc_ms;
using testing::write_file;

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

DiagImage image(std::string name, std::string type, std::vector<std::uint8_t> data) {
  return DiagImage{std::move(name), std::move(type), std::move(data)};
}

TEST(ImageNames, AreSafeLastSegmentsAndUnique) {
  const std::vector<DiagImage> images = {
      image("a.png", "image/png", {}),          image("", "image/jpeg", {}),
      image("", "image/svg+xml", {}),           image("../../etc/evil.png", "image/png", {}),
      image("/abs/path/a.png", "image/png", {}), image(std::string("nul\0.png", 8), "image/png", {}),
      image("..", "image/PNG", {}),             image("C:\\Users\\me\\shot.gif", "image/gif", {}),
      image("photo", "image/gif", {}),          image("a.png", "", {}),
  };
  EXPECT_EQ(image_entry_names(images),
            (std::vector<std::string>{"images/a.png", "images/screenshot-2.jpg", "images/screenshot-3.bin",
                                      "images/evil.png", "images/a-2.png", "images/nul.png",
                                      "images/screenshot-7.bin", "images/shot.gif", "images/photo",
                                      "images/a-3.png"}));
}

class ZipBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.time_zone("UTC0");
    places_ = {tmp_.root() / "data" / "diagnostics", tmp_.root() / "logs", utc_ms(2026, 5, 2, 12, 0, 0)};
  }
  TempFolder tmp_;
  ZipPlaces places_;
};

TEST_F(ZipBuilder, WritesEveryEntryInOrderAndMasksSecrets) {
  std::string log;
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
  EXPECT_FALSE(fs::exists(*path + ".part"));

  const Json z = read_back(*path, tmp_.root());
  EXPECT_TRUE(z["bad"].is_null());
  std::vector<std::string> names;
  for (const auto& e : z["entries"]) {
    names.push_back(e["name"]);
    EXPECT_EQ(e["method"], 8) << e;
    EXPECT_EQ(e["mode"], "0o100644") << e;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "settings.json", "logs/vokra.log", "logs/vokra.2.log",
                                             "images/one.png", "images/screenshot-2.jpg", "timeline.json"}));
  EXPECT_EQ(z["text"]["manifest.json"].get<std::string>(),
            "{\n  \"appVersion\": \"0.2.5\",\n  \"description\": \"it broke\\nbadly\",\n"
            "  \"generatedAt\": \"2026-05-02 12:00:00\",\n  \"imageCount\": 2,\n  \"issueOccurrence\": \"today\",\n"
            "  \"issueType\": \"unspecified\",\n  \"platform\": \"win32\"\n}");
  EXPECT_EQ(Json::parse(z["text"]["settings.json"].get<std::string>()).dump(),
            R"({"a":{"apiKey":"***","z":true},"b":1,"serverUrl":"http://h"})");
  EXPECT_EQ(z["bytes"]["images/one.png"], Json::parse("[1,2,3]"));
  EXPECT_EQ(z["bytes"]["images/screenshot-2.jpg"], Json::parse("[4,5]"));
  const std::string copied = z["text"]["logs/vokra.log"];
  EXPECT_EQ(copied.find("sk-secret-value"), std::string::npos);
  EXPECT_NE(copied.find("api_key=***"), std::string::npos);

  const Json timeline = Json::parse(z["text"]["timeline.json"].get<std::string>());
  ASSERT_EQ(timeline.size(), kMaxTimelineInZip);
  EXPECT_EQ(timeline[0]["title"], "failed with api_key=***");
  EXPECT_EQ(timeline[1]["title"], "event 519");
  EXPECT_EQ(timeline[499]["title"], "event 21");
  EXPECT_EQ(timeline[0].begin().key(), "ts");

  // The standard tool agrees the archive is sound.
  EXPECT_NE(run(fmt::format("unzip -t '{}'", *path)).find("No errors detected"), std::string::npos);
  // Nothing but the archive appeared, and nothing outside the folder.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(tmp_.root() / "data")) files.push_back(e.path().filename());
  EXPECT_EQ(files, (std::vector<std::string>{"diagnostics", "diagnostics-20260502-120000.zip"}));
  EXPECT_FALSE(fs::exists(tmp_.root() / "up"));
}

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
  EXPECT_EQ(z["text"]["settings.json"], "null");
  EXPECT_EQ(z["text"]["timeline.json"], "[]");
}

TEST_F(ZipBuilder, ALogsFolderThatCannotBeReadLeavesTheLogsOut) {
  write_file(places_.logs_dir, "a file where the logs folder should be");
  DiagnosticsZipRequest r;
  r.issueOccurrence = "older";
  auto path = build_diagnostics_zip(r, places_);
  ASSERT_TRUE(path) << path.error();
  const Json z = read_back(*path, tmp_.root());
  std::vector<std::string> names;
  for (const auto& e : z["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "settings.json", "timeline.json"}));
  EXPECT_EQ(collect_log_events(places_.logs_dir).files_found, 0u);
}

TEST_F(ZipBuilder, AFolderThatCannotBeMadeIsTheSystemsError) {
  write_file(tmp_.root() / "data", "a file where the folder should be");
  auto r = build_diagnostics_zip(DiagnosticsZipRequest{}, places_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace vokra::diagnostics
