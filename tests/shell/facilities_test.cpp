// Start at login, the opener's refusals and message boxes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/paths.h"
#include "shell/facilities.h"
#include "shell/message_box.h"

namespace vokra::shell {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Autostart, EntryRunsThisProgramMinimizedAndCanBeSwitchedOff) {
  HeadlessFacilities facilities({"--minimized"}, "/opt/Vokra App/vokra");
  const fs::path entry = fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "vokra.desktop";
  EXPECT_EQ(autostart_entry_path(), entry);
  (void)facilities.autostart_disable();
  EXPECT_FALSE(*facilities.autostart_enabled());

  ASSERT_TRUE(facilities.autostart_enable().ok());
  EXPECT_TRUE(*facilities.autostart_enabled());
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vokra\n"
            "Comment=Voice dictation\n"
            "Exec=\"/opt/Vokra App/vokra\" --minimized\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");

  // Switched off in the desktop's own settings: counts as disabled.
  {
    std::ofstream out(entry, std::ios::app);
    out << "Hidden=true\n";
  }
  EXPECT_FALSE(*facilities.autostart_enabled());

  ASSERT_TRUE(facilities.autostart_disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(facilities.autostart_disable().ok());  // already off
}

TEST(Autostart, ExecQuotesWhatTheDesktopWouldOtherwiseSplitOrExpand) {
  struct Row {
    const char* exe;
    const char* exec_line;
  };
  const Row rows[] = {
      {"/usr/bin/vokra", "Exec=/usr/bin/vokra --minimized"},
      {"/home/a b/vokra", "Exec=\"/home/a b/vokra\" --minimized"},
      {"/home/x$HOME/vokra", "Exec=\"/home/x\\\\$HOME/vokra\" --minimized"},
      {"/home/q\"t/vokra", "Exec=\"/home/q\\\\\"t/vokra\" --minimized"},
      {"/home/back\\slash/vokra", "Exec=\"/home/back\\\\\\\\slash/vokra\" --minimized"},
      {"/home/100%/vokra", "Exec=/home/100%%/vokra --minimized"},
  };
  for (const auto& row : rows) {
    std::string text = autostart_entry_text(row.exe, {"--minimized"});
    EXPECT_NE(text.find(std::string(row.exec_line) + "\n"), std::string::npos) << text;
  }
}

TEST(Opener, OpensOnlyWebAddresses) {
  HeadlessFacilities facilities({});
  const std::string existing = paths::temp_dir().string();
  struct Row {
    std::string target;
    bool allowed;
  };
  const Row rows[] = {
      {"https://vokra.app/changelog", true},
      {"HTTP://127.0.0.1:8080/feedback.html", true},
      {existing, false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https://host/a b", false},
      {"--help", false},
      {"/no/such/folder/anywhere", false},
      {"", false},
  };
  std::vector<std::string> want;
  for (const auto& row : rows) {
    Status s = facilities.open_path(row.target);
    EXPECT_EQ(s.ok(), row.allowed) << row.target;
    if (row.allowed) {
      want.push_back(row.target);
    } else {
      EXPECT_NE(s.error().find("refused to open"), std::string::npos) << s.error();
    }
  }
  EXPECT_EQ(facilities.opened(), want);
}

TEST(MessageBox, IsLoggedAndKept) {
  auto before = shown_message_boxes().size();
  show_message_box("Vokra", "The database was damaged and has been replaced.", BoxKind::Warning);
  auto boxes = shown_message_boxes();
  ASSERT_EQ(boxes.size(), before + 1);
  EXPECT_EQ(boxes.back().title, "Vokra");
  EXPECT_EQ(boxes.back().kind, BoxKind::Warning);
  std::string log = read_file(paths::logs_dir() / "vokra.log");
  EXPECT_NE(log.find("[shell] message box: Vokra: The database was damaged and has been replaced."), std::string::npos);
}

}  // namespace
}  // namespace vokra::shell
