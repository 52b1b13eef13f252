// The diagnostics commands through the real command table, with real
// folders: bad input gets its exact answer and writes nothing.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "fake_app.h"
#include "main/command_table.h"
#include "storage/database.h"
#include "temp_folder.h"

namespace vokra {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::FakeApp;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

shell::Bytes framed_bytes(const std::string& header, const std::string& payload, std::optional<std::uint32_t> n = {}) {
  const std::uint32_t len = n.value_or(static_cast<std::uint32_t>(header.size()));
  shell::Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((len >> (8 * i)) & 0xff));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string header(const Json& images) {
  return Json{{"description", "d"}, {"settings", Json::object()}, {"issueOccurrence", "today"}, {"images", images}}.dump();
}

class DiagnosticsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    log::close_log_file();
    app_.registry.manage<storage::Storage>(storage::open_storage_with_recovery(":memory:", {}));
  }
  void TearDown() override { log::close_log_file(); }

  shell::Answer call(const char* name, shell::Payload payload) {
    Call c(name, std::move(payload));
    EXPECT_TRUE(commands::dispatch_command(app_, c.call));
    // The zip and preview commands answer from the blocking pool.
    app_.run_pending();
    EXPECT_TRUE(c.answer->has_value()) << name;
    return **c.answer;
  }
  std::string error_of(const char* name, shell::Payload payload) {
    auto a = call(name, std::move(payload));
    return std::holds_alternative<Error>(a) ? std::get<Error>(a).message : "(no error)";
  }
  std::vector<std::string> data_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tmp_.root() / "data", ec); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), tmp_.root() / "data").string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempFolder tmp_;
  FakeApp app_;
};

TEST_F(DiagnosticsCommands, RefusedRawBodiesAnswerTheirTextAndWriteNothing) {
  const std::string two = header(Json::parse(R"([{"name":"a.png","type":"image/png","size":3},
                                                  {"name":"b.png","type":"image/png","size":2}])"));
  const std::string big(30 * 1024 * 1024, 'x');
  struct Case {
    const char* label;
    shell::Payload body;
    std::string error;
    bool prefix = false;
  };
  std::vector<Case> cases = {
      {"json args", Json::object(), "Expected a binary request body"},
      {"0 bytes", shell::Bytes{}, "Binary request body is too short"},
      {"3 bytes", shell::Bytes{1, 0, 0}, "Binary request body is too short"},
      {"header longer than body", framed_bytes("{}", "", 50), "Binary request body has an invalid header length"},
      {"header length 0", framed_bytes("", ""), "Invalid request parameters: EOF while parsing a value at line 1 column 0", true},
      {"trailing junk", framed_bytes(header(Json::array()) + " junk", ""), "Invalid request parameters: trailing characters", true},
      {"no images", framed_bytes(R"({"description":"d","settings":{},"issueOccurrence":"x"})", ""),
       "Invalid request parameters: missing field `images`", true},
      {"issueType null",
       framed_bytes(R"({"description":"d","issueType":null,"settings":{},"issueOccurrence":"x","images":[]})", ""),
       "Invalid request parameters: invalid type: null, expected a string at line 1 column 36"},
      {"six members", framed_bytes(R"(["d","",null,"x",[],1])", ""),
       "Invalid request parameters: invalid length 6, expected fewer elements in array at line 1 column 22"},
      {"byte after an empty list", framed_bytes(header(Json::array()), "!"), "Screenshot sizes do not match the uploaded bytes"},
      {"sizes 3+2 with 4 bytes", framed_bytes(two, "abcd"), "Screenshot sizes do not match the uploaded bytes"},
      {"sizes 3+2 with 6 bytes", framed_bytes(two, "abcdef"), "Screenshot sizes do not match the uploaded bytes"},
      {"size overflowing 64 bits",
       framed_bytes(header(Json::parse(R"([{"name":"a","type":"t","size":18446744073709551615},{"name":"b","type":"t","size":2}])")), "ab"),
       "Screenshot sizes do not match the uploaded bytes"},
      {"a 30 MB screenshot",
       framed_bytes(header(Json::array({{{"name", "big.png"}, {"type", "image/png"}, {"size", big.size()}}})), big),
       "big.png is larger than 5 MB"},
      {"six screenshots",
       framed_bytes(header(Json(std::vector<Json>(6, {{"name", ""}, {"type", "image/png"}, {"size", 1}}))), "123456"),
       "A report can hold at most 5 screenshots"},
      {"five screenshots over 20 MB together",
       framed_bytes(header(Json(std::vector<Json>(5, {{"name", ""}, {"type", "image/png"}, {"size", 5'000'000}}))),
                    std::string(25'000'000, 'y')),
       "Screenshots can total no more than 20 MB"},
  };
  for (auto& c : cases) {
    const std::string e = error_of("create_diagnostics_zip_raw", c.body);
    if (c.prefix) EXPECT_TRUE(e.starts_with(c.error)) << c.label << ": " << e;
    else EXPECT_EQ(e, c.error) << c.label;
  }
  EXPECT_EQ(data_files(), std::vector<std::string>{});
}

TEST_F(DiagnosticsCommands, ARawReportIsCutIntoItsScreenshotsAndCanBeReadAndSaved) {
  const std::string h = header(Json::parse(R"([{"name":"../../x/shot.png","type":"image/png","size":3,"data":[9,9]},
                                                {"name":"","type":"image/jpeg","size":2}])"));
  auto a = call("create_diagnostics_zip_raw", framed_bytes(h, "abcde"));
  ASSERT_TRUE(std::holds_alternative<Json>(a)) << std::get<Error>(a).message;
  const std::string path = std::get<Json>(a).get<std::string>();
  EXPECT_EQ(fs::path(path).parent_path(), paths::diagnostics_dir());

  const std::string list = [&] {
    std::string out;
    FILE* p = ::popen(fmt::format("unzip -Z1 '{}'", path).c_str(), "r");
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }();
  EXPECT_EQ(list, "manifest.json\nsettings.json\nimages/shot.png\nimages/screenshot-2.jpg\ntimeline.json\n");

  auto bytes = call("read_diagnostics_zip_bytes", Json{{"path", path}});
  ASSERT_TRUE(std::holds_alternative<shell::Bytes>(bytes));
  const auto& got = std::get<shell::Bytes>(bytes);
  EXPECT_EQ(std::string(got.begin(), got.end()), read_file(path));
  auto as_json = std::get<Json>(call("read_diagnostics_zip", Json{{"path", path}}));
  EXPECT_EQ(as_json.size(), got.size());

  // Paths outside the folder are not files of ours.
  write_file(tmp_.root() / "elsewhere.zip", "PK");
  for (const std::string& other : {(tmp_.root() / "elsewhere.zip").string(), path + ".txt", std::string("")}) {
    EXPECT_TRUE(std::get<shell::Bytes>(call("read_diagnostics_zip_bytes", Json{{"path", other}})).empty()) << other;
    EXPECT_EQ(std::get<Json>(call("read_diagnostics_zip", Json{{"path", other}})), Json(nullptr)) << other;
    EXPECT_EQ(error_of("copy_diagnostics_zip", Json{{"source", other}, {"destination", (tmp_.root() / "o.zip").string()}}),
              "The diagnostics file does not exist");
  }
  EXPECT_EQ(error_of("copy_diagnostics_zip", Json{{"source", path}, {"destination", (tmp_.root() / "o.zip.txt").string()}}),
            "The diagnostics file must be saved as a .zip");
  // The failure names where the copy was to go.
  const std::string nowhere = (tmp_.root() / "no-folder" / "o.zip").string();
  EXPECT_EQ(error_of("copy_diagnostics_zip", Json{{"source", path}, {"destination", nowhere}}),
            "Failed to copy diagnostics file to " + nowhere + ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(path));

  // Saved onto itself (through a path with ".."), the one copy stays.
  const std::string onto_itself = (paths::diagnostics_dir() / ".." / "diagnostics" / fs::path(path).filename()).string();
  EXPECT_EQ(std::get<Json>(call("copy_diagnostics_zip", Json{{"source", path}, {"destination", onto_itself}})), Json(nullptr));
  EXPECT_TRUE(fs::exists(path));

  const std::string zip_text = read_file(path);
  const fs::path saved = tmp_.root() / "saved.ZIP";
  EXPECT_EQ(std::get<Json>(call("copy_diagnostics_zip", Json{{"source", path}, {"destination", saved.string()}})),
            Json(nullptr));
  EXPECT_EQ(read_file(saved), zip_text);
  EXPECT_FALSE(fs::exists(path));
  // A link at the copy's name is replaced, not written through; one at
  // "<name>.part" is the user's and stays as it is.
  const fs::path victim = tmp_.root() / "victim";
  for (const char* link : {"linked.zip", "linked.zip.part"}) {
    std::ofstream(victim) << "precious";
    fs::remove(tmp_.root() / "linked.zip");
    fs::remove(tmp_.root() / "linked.zip.part");
    fs::create_symlink(victim, tmp_.root() / link);
    std::ofstream(path) << zip_text;
    EXPECT_EQ(std::get<Json>(call("copy_diagnostics_zip",
                                  Json{{"source", path}, {"destination", (tmp_.root() / "linked.zip").string()}})),
              Json(nullptr));
    EXPECT_EQ(read_file(victim), "precious") << link;
    EXPECT_EQ(read_file(tmp_.root() / "linked.zip"), zip_text) << link;
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(tmp_.root() / "linked.zip.part")), link == std::string("linked.zip.part"))
        << link;
  }
  EXPECT_EQ(error_of("copy_diagnostics_zip", Json{{"source", path}, {"destination", saved.string()}}),
            "The diagnostics file does not exist");
}

TEST_F(DiagnosticsCommands, JsonReportsCarryTheirBytesAsNumbers) {
  auto request = [](const Json& data) {
    return Json{{"data",
                 {{"description", ""},
                  {"settings", nullptr},
                  {"issueOccurrence", "older"},
                  {"images", {{{"name", "n.png"}, {"type", "image/png"}, {"size", 9}, {"data", data}}}}}}};
  };
  EXPECT_EQ(error_of("create_diagnostics_zip", request("AQID")), "invalid type: string \"AQID\", expected a sequence");
  EXPECT_EQ(error_of("create_diagnostics_zip", request(Json::array({1, 300}))), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(error_of("create_diagnostics_zip", request(Json::array({1, -1}))), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(error_of("create_diagnostics_zip", Json{{"data", {{"description", "d"}, {"settings", 1}, {"images", Json::array()}}}}),
            "missing field `issueOccurrence`");
  EXPECT_EQ(error_of("create_diagnostics_zip", Json{{"data", {{"description", "d"}, {"issueType", nullptr}, {"settings", 1},
                                                             {"issueOccurrence", "x"}, {"images", Json::array()}}}}),
            "invalid type: null, expected a string");
  EXPECT_EQ(data_files(), std::vector<std::string>{});

  auto ok = call("create_diagnostics_zip", request(Json::array({1, 2, 255})));
  ASSERT_TRUE(std::holds_alternative<Json>(ok)) << std::get<Error>(ok).message;
}

TEST_F(DiagnosticsCommands, PreviewSettingsAndLogFileAnswers) {
  EXPECT_EQ(error_of("get_diagnostics_preview", Json{{"data", {{"issueOccurrence", "today"}}}}),
            "missing field `settings`");
  auto preview = std::get<Json>(call("get_diagnostics_preview", Json{{"data", {{"settings", 5}, {"issueOccurrence", "x"}}}}));
  EXPECT_EQ(preview["issueWindowLabel"], "Unknown");

  auto settings = std::get<Json>(call("collect_settings", Json::object()));
  EXPECT_EQ(settings.dump(),
            R"({"activePresetId":"intent","aiEnabled":null,"aiMinDurationSec":null,"audioRetentionDays":null,)"
            R"("autoLaunch":true,"builtinHotwordSets":{"ai":false},"hotwords":[],"language":null,"selectedMic":"",)"
            R"("serverUrl":null,"shortcutHandsFree":"AltRight","shortcutPTT":"ControlRight","shortcutPTTCombo":"Alt+Q",)"
            R"("shortcutToggleAi":"","stats":{"totalChars":0,"totalDurationSec":0}})");

  EXPECT_EQ(std::get<Json>(call("read_log_file", Json{{"logType", "current"}})), Json(nullptr));
  call("append_debug_log", Json{{"payload", {{"kind", "session_start"}, {"sessionId", "a\nb"}}}});
  log::close_log_file();
  const std::string text = std::get<Json>(call("read_log_file", Json{{"logType", "current"}})).get<std::string>();
  EXPECT_TRUE(text.ends_with("] [SESSION] start id=a\\nb\n")) << text;
}

// Reading megabytes of logs or building a zip must not hold the command
// thread that pastes and answers quick calls: these answer only from the pool.
TEST_F(DiagnosticsCommands, ZipsAndThePreviewLeaveTheCommandThread) {
  const std::pair<const char*, shell::Payload> calls[] = {
      {"get_diagnostics_preview", Json{{"data", {{"issueOccurrence", "today"}}}}},
      {"create_diagnostics_zip", Json{{"data", Json::parse(header(Json::array()))}}},
      {"read_diagnostics_zip", Json{{"path", "/nowhere.zip"}}},
      {"copy_diagnostics_zip", Json{{"source", "/nowhere.zip"}, {"destination", "/elsewhere.zip"}}},
  };
  for (const auto& [name, payload] : calls) {
    Call c(name, payload);
    ASSERT_TRUE(commands::dispatch_command(app_, c.call));
    EXPECT_FALSE(c.answer->has_value()) << name << " answered on the calling thread";
    app_.run_pending();
    EXPECT_TRUE(c.answer->has_value()) << name;
  }
}

}  // namespace
}  // namespace vokra
