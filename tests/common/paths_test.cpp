#include "common/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "temp_env.h"

namespace vokra::paths {
namespace {

using testing::ScopedEnv;
using testing::TempDataHome;

TEST(Paths, DataFolderFromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want_app_dir;
  };
  const Case cases[] = {
      {"/data/x", "/home/u", "/data/x/com.vokra.app"},
      {nullptr, "/home/u", "/home/u/.local/share/com.vokra.app"},
      {"", "/home/u", "/home/u/.local/share/com.vokra.app"},
      {"relative/dir", "/home/u", "/home/u/.local/share/com.vokra.app"},
      {nullptr, nullptr, "./com.vokra.app"},
      {"", "", "./com.vokra.app"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(app_data_dir().string(), c.want_app_dir) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    EXPECT_EQ(logs_dir(), app_data_dir() / "logs");
  }
  ScopedEnv xdg("XDG_DATA_HOME", "/d");
  EXPECT_EQ(database_path().string(), "/d/com.vokra.app/vokra.db");
  EXPECT_EQ(audio_dir().string(), "/d/com.vokra.app/audio");
  EXPECT_EQ(diagnostics_dir().string(), "/d/com.vokra.app/diagnostics");
  EXPECT_EQ(webview_data_dir().string(), "/d/com.vokra.app/EBWebView");
}

TEST(Paths, RoamingAndTemp) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv cfg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(roaming_app_data()->string(), "/home/u/.config");
  }
  ScopedEnv cfg("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(roaming_app_data()->string(), "/cfg");
  {
    ScopedEnv tmp("TMPDIR", nullptr);
    EXPECT_EQ(temp_dir().string(), "/tmp");
  }
  ScopedEnv tmp("TMPDIR", "/scratch");
  EXPECT_EQ(temp_dir().string(), "/scratch");
}

TEST(Paths, UserFoldersFromUserDirsFileOrDefaults) {
  TempDataHome root;
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv cfg("XDG_CONFIG_HOME", root.root().c_str());
  EXPECT_EQ(documents_dir()->string(), "/home/u/Documents");
  EXPECT_EQ(downloads_dir()->string(), "/home/u/Downloads");
  {
    std::ofstream f(root.root() / "user-dirs.dirs");
    f << "# written by xdg-user-dirs-update\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
         "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n";
  }
  EXPECT_EQ(documents_dir()->string(), "/home/u/Dokumente");
  EXPECT_EQ(downloads_dir()->string(), "/srv/dl");
  {
    ScopedEnv nohome("HOME", nullptr);
    EXPECT_FALSE(documents_dir().has_value());  // "$HOME/..." needs HOME
    EXPECT_EQ(downloads_dir()->string(), "/srv/dl");
  }

  // The file is the user's to replace: what is not a small regular file
  // counts as absent, at once, whatever it holds or would hold.
  const fs::path file = root.root() / "user-dirs.dirs";
  const fs::path real = root.root() / "dirs.real";
  std::ofstream(real) << "XDG_DOWNLOAD_DIR=\"$HOME/Linked\"\n";
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* downloads;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "/home/u/Downloads"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "/home/u/Downloads"},
      {"larger than any real one",
       [&] { std::ofstream(file) << std::string(100 * 1024, '#') << "\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n"; },
       "/home/u/Downloads"},
      {"link to a real file", [&] { fs::create_symlink(real, file); }, "/home/u/Linked"},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    c.make();
    EXPECT_EQ(downloads_dir()->string(), c.downloads) << c.what;
  }
}

TEST(Paths, ToTextReplacesInvalidUtf8) {
  EXPECT_EQ(to_text("/d/\xe9t\xc3\xa9/x\xf0\x9f\x98"), "/d/\xEF\xBF\xBDt\xC3\xA9/x\xEF\xBF\xBD");
  EXPECT_EQ(to_text("/plain/ok"), "/plain/ok");
}

}  // namespace
}  // namespace vokra::paths
