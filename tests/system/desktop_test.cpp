/*
 * Runs the folder-opening functions against small shell scripts that stand in for the desktop's
 * opener, first directly and then through the command table. In the fixture the script writes its
 * arguments to a file, which the tests poll because the script is a separate process. The button
 * test puts its own xdg-open on PATH and picks its exit code. The opener override and the models
 * folder override outlive a single test body, so they are reset afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/paths.h"
#include "fake_app.h"
#include "local/models_dir.h"
#include "temp_env.h"
#include "test_temp.h"
#include "main/command_table.h"
#include "system/desktop_open.h"

namespace vokra::desktop {
namespace {

namespace fs = std::filesystem;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = vokra::testing::new_temp_folder("vokra-desktop");
    opener = root / "opener.sh";
    // printf repeats its format for each argument, so one call with a single URI appends two
    // lines, "1" and the URI. That is why the tests wait for two lines. The stream is a temporary,
    // so the script is closed before anything runs it.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << (root / "opened.txt").string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    set_opener_for_test(opener.string());
  }
  void TearDown() override {
    // Without this reset, later tests would be pointed at a script in a folder that is about to be
    // deleted.
    set_opener_for_test(std::nullopt);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Lines the stand-in opener wrote: the argument count, then each argument.
  std::string opened(std::size_t lines) const {
    // Waits up to 200 times 20 ms, about 4 seconds. A file that does not exist yet reads as empty
    // text with zero lines, so it simply counts as not ready.
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(root / "opened.txt");
      std::stringstream ss;
      ss << in.rdbuf();
      std::string s = ss.str();
      if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= lines) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "(nothing opened)";
  }
  fs::path root, opener;
};

TEST_F(DesktopTest, FoldersOpenAsOneFileUriArgument) {
  // A shell would split this name at the space and the semicolon and run the touch. The literal
  // %20 shows whether a percent sign already in a name is itself encoded.
  const fs::path odd = root / "a b;$(touch pwned)&%20é";
  fs::create_directories(odd);
  ASSERT_TRUE(open_folder(odd.string()));
  EXPECT_EQ(opened(2), "1\n" + file_uri(odd) + "\n");
  // The literal "%20" has to become "%2520", or decoding would turn it into a space. The é is
  // encoded as its two UTF-8 bytes, C3 and A9.
  EXPECT_NE(file_uri(odd).find("a%20b%3B%24%28touch%20pwned%29%26%2520%C3%A9"), std::string::npos) << file_uri(odd);
  EXPECT_FALSE(fs::exists(root / "pwned"));
}

TEST_F(DesktopTest, RevealOpensTheHoldingFolder) {
  fs::create_directories(root / "docs");
  std::ofstream(root / "docs" / "note.txt") << "x";
  ASSERT_TRUE(reveal_file_in_folder((root / "docs" / "note.txt").string()));
  EXPECT_EQ(opened(2), "1\n" + file_uri(root / "docs") + "\n");
}

TEST_F(DesktopTest, MissingOrRelativePathsAreRefused) {
  std::ofstream(root / "file.txt") << "x";
  // The calls run while this table is built, with the fixture's working opener still set, so the
  // refusals come from the path checks. The first row is an existing plain file, which does not
  // count as a folder.
  const std::pair<Status, std::string> cases[] = {
      {open_folder((root / "file.txt").string()), "Folder does not exist: " + (root / "file.txt").string()},
      {open_folder((root / "missing").string()), "Folder does not exist: " + (root / "missing").string()},
      {open_folder(""), "Folder does not exist: "},
      {reveal_file_in_folder("file.txt"), "File does not exist: file.txt"},
      {reveal_file_in_folder((root / "gone.txt").string()), "File does not exist: " + (root / "gone.txt").string()},
  };
  for (const auto& [st, text] : cases) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), text);
  }
  // The folder exists this time, so the path check passes and the failure comes from starting the
  // opener. Only the prefix of the message is fixed.
  set_opener_for_test((root / "no-such-opener").string());
  auto st = open_folder(root.string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("Failed to open folder: ")) << st.error();
}

TEST(AutoLaunchCommands, GoThroughTheAutostartFacility) {
  vokra::testing::FakeApp app;
  // Reads the answer straight after dispatch, so these commands must respond before
  // dispatch_command returns.
  auto call = [&](const std::string& name, Json args) {
    vokra::testing::Call c(name, std::move(args));
    EXPECT_TRUE(commands::dispatch_command(app, c.call));
    return c.answer->value();
  };
  EXPECT_EQ(std::get<Json>(call("get_auto_launch", Json::object())), false);
  EXPECT_EQ(std::get<Json>(call("set_auto_launch", Json{{"enable", true}})), nullptr);
  EXPECT_EQ(std::get<Json>(call("get_auto_launch", Json::object())), true);
  app.fac.fail_enable = true;
  EXPECT_EQ(std::get<Error>(call("set_auto_launch", Json{{"enable", true}})).message, "enable failed");
  // The refused second attempt is recorded too, while the two get_auto_launch calls leave no
  // entry.
  EXPECT_EQ(app.fac.calls, (std::vector<std::string>{"enable", "enable"}));
}

// Every button that shows a folder, through its command: a desktop opener
// that fails is answered as a failure naming the folder, never as success;
// one that works is answered as before.
TEST(FolderButtons, EveryFolderOpenerAnswersTheOpenersFailure) {
  vokra::testing::TempDataHome home;
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  const fs::path stand_in = bin / "xdg-open";
  auto opener_ends_with = [&](int code) {
    std::ofstream(stand_in, std::ios::trunc) << "#!/bin/sh\nexit " << code << "\n";
    fs::permissions(stand_in, fs::perms::owner_all);
  };
  vokra::testing::ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  set_opener_for_test(std::nullopt);
  const fs::path models = home.root() / "models";
  local::set_models_dir_override(models);
  fs::create_directories(home.root() / "docs");
  std::ofstream(home.root() / "docs" / "note.txt") << "x";

  struct Place {
    const char* command;
    Json args;
    std::string folder;  // the folder the answer must name
  };
  // The test creates docs but neither the models folder nor fresh-gguf inside it. The last row
  // passes a file yet expects its parent folder in the message.
  const Place places[] = {
      {"open_models_folder", Json::object(), models.string()},
      {"open_model_folder", Json{{"modelId", "fresh-gguf"}}, (models / "fresh-gguf").string()},
      {"open_log_folder", Json::object(), paths::to_text(paths::logs_dir())},
      {"open_folder", Json{{"folderPath", (home.root() / "docs").string()}}, (home.root() / "docs").string()},
      {"reveal_file_in_folder", Json{{"filePath", (home.root() / "docs" / "note.txt").string()}}, (home.root() / "docs").string()},
  };
  vokra::testing::FakeApp app;
  auto call = [&](const Place& p) {
    vokra::testing::Call c(p.command, p.args);
    EXPECT_TRUE(commands::dispatch_command(app, c.call)) << p.command;
    // Work the command queued has to run before the answer is read.
    app.run_pending();
    EXPECT_TRUE(c.answer->has_value()) << p.command;
    return c.answer->value_or(Error{"no answer"});
  };
  for (const auto& p : places) {
    opener_ends_with(4);
    const auto failed = call(p);
    ASSERT_TRUE(std::holds_alternative<Error>(failed)) << p.command << " answered success when the opener failed";
    EXPECT_EQ(std::get<Error>(failed).message, "Failed to open folder: " + p.folder + " (xdg-open ended with code 4)") << p.command;
    opener_ends_with(0);
    EXPECT_FALSE(std::holds_alternative<Error>(call(p))) << p.command;
  }
  local::set_models_dir_override(std::nullopt);
}

}  // namespace
}  // namespace vokra::desktop
