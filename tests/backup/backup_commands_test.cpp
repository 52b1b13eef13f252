// The backup rows through the real command table: argument refusals, the
// progress events around a full export, and the folder command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backup_fixture.h"
#include "fake_app.h"
#include "main/command_table.h"

namespace vokra::backup::testing {
namespace {

using vokra::testing::Call;
using vokra::testing::FakeApp;

class BackupCommands : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    app.registry.manage<storage::Storage>(shared_store());
  }
  std::shared_ptr<storage::Storage> shared_store() {
    storage::OpenError e;
    store_ = storage::storage_open(paths::database_path(), &e);
    return store_;
  }
  shell::Answer call(const std::string& name, Json args) {
    Call c(name, std::move(args));
    EXPECT_TRUE(commands::dispatch_command(app, c.call));
    app.run_pending();
    EXPECT_TRUE(c.answer->has_value()) << name;
    return c.answer->value_or(Json(nullptr));
  }
  static std::string error_of(const shell::Answer& a) {
    const auto* e = std::get_if<Error>(&a);
    return e != nullptr ? e->message : "(no error: " + compact_dump(std::get<Json>(a)) + ")";
  }
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& e : app.emitted) {
      if (e.event == "backup-export-progress") out.push_back(e.payload);
    }
    return out;
  }

  FakeApp app;
  std::shared_ptr<storage::Storage> store_;
};

TEST_F(BackupCommands, ExportFullReportsThenAnswersItsPath) {
  write_bytes(paths::audio_dir() / "rec_1.wav", std::string(1000, 'a'));
  write_bytes(paths::audio_dir() / "rec_2.wav", std::string(3000, 'b'));
  const shell::Answer a = call("export_full", Json{{"scope", {{"includeHistory", true}, {"includeAudio", true}}}});
  ASSERT_TRUE(std::holds_alternative<Json>(a)) << error_of(a);
  const std::string path = std::get<Json>(a).get<std::string>();
  const auto events = progress();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front()["phase"], "preparing");
  const Json& last = events.back();
  EXPECT_EQ(last.dump(), Json({{"status", "completed"}, {"phase", "completed"}, {"filePath", path}, {"currentFile", nullptr},
                               {"processedFiles", 2}, {"totalFiles", 2}, {"processedBytes", 4000}, {"totalBytes", 4000},
                               {"percent", 100.0}, {"error", nullptr}})
                             .dump());
  for (const auto& e : events) EXPECT_EQ(e["filePath"], path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BackupCommands, AFailedExportCarriesTheLastTotals) {
  write_bytes(paths::audio_dir() / "rec_1.wav", std::string(1000, 'a'));
  // The backup folder cannot be made: a file stands where it would go.
  fs::remove_all(root() / "a" / "Downloads");
  write_bytes(root() / "a" / "Downloads", "not a folder");
  const shell::Answer a = call("export_full", Json{{"scope", {{"includeHistory", false}, {"includeAudio", true}}}});
  const std::string error = error_of(a);
  EXPECT_TRUE(error.starts_with("Failed to create export directory: ")) << error;
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  const Json last = events.back();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["error"], error);
  EXPECT_EQ(last["totalFiles"], 1);
  EXPECT_EQ(last["totalBytes"], 1000);
  EXPECT_EQ(last["processedFiles"], 0);
  EXPECT_EQ(last["percent"], 0.0);
}

TEST_F(BackupCommands, ArgumentsAndSmallAnswers) {
  struct Case {
    const char* name;
    Json args;
    std::string error;
  };
  const std::vector<Case> refused{
      {"export_full", Json::object(), "command export_full missing required key scope"},
      {"export_full", Json{{"scope", {{"includeHistory", true}}}}, "invalid args `scope` for command `export_full`: missing field `includeAudio`"},
      {"export_config", Json{{"selection", Json::array()}}, "invalid args `selection` for command `export_config`: "},
      {"export_config", Json{{"selection", Json::array({"full", Json::array(), false, nullptr, Json::array(), 1})}},
       "invalid args `selection` for command `export_config`: "},
      {"export_config", Json{{"selection", {{"mode", "selected"}, {"textReplacements", "x"}}}},
       "invalid args `selection` for command `export_config`: "},
      {"import_full", Json{{"inPath", (root() / "missing.zip").string()}}, "Failed to open file: No such file or directory (os error 2)"},
  };
  for (const auto& c : refused) {
    const std::string e = error_of(call(c.name, c.args));
    EXPECT_TRUE(e.starts_with(c.error)) << c.name << " " << c.args.dump() << " -> " << e;
  }
  const shell::Answer positional = call("export_config", Json{{"selection", Json::array({"full"})}});
  ASSERT_TRUE(std::holds_alternative<Json>(positional)) << error_of(positional);
  const shell::Answer dir = call("get_backup_directory", Json::object());
  ASSERT_TRUE(std::holds_alternative<Json>(dir)) << error_of(dir);
  EXPECT_EQ(std::get<Json>(dir), (root() / "a" / "Downloads" / "Vokra Backups").string());
  EXPECT_TRUE(fs::is_directory(std::get<Json>(dir).get<std::string>()));
}

}  // namespace
}  // namespace vokra::backup::testing
