/*
 * Checks where the program keeps its files and how it behaves when something unexpected stands at
 * those places. The first tests set environment variables and compare the folders derived from
 * them. The later ones build real FIFOs, links, sockets and folders under a temporary root, call
 * the function and look at both its answer and what is left on disk. Their tables hold a make
 * function for each obstacle, run only after the previous one has been cleared away.
 */
#include "common/paths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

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
  // Only an absolute XDG_DATA_HOME counts: "relative/dir" is passed over for HOME's .local/share.
  // With neither variable usable the folder is relative to the working directory.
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
    // Without XDG_CONFIG_HOME the folder is .config under HOME, here /home/u/.config.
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

// The runtime folder counts only when it is a folder: an empty variable is
// no folder (not the file system's root), and the bus only a socket there.
TEST(Paths, RuntimeFolderAndSessionBus) {
  // The process id keeps test runs at the same time apart. Ids come round again, so a folder left
  // by an earlier run is removed first.
  const fs::path root = fs::temp_directory_path() / ("vokra-runtime-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "with-bus");
  fs::create_directories(root / "file-bus");
  std::ofstream(root / "file-bus" / "bus") << "not a socket";
  std::ofstream(root / "a-file") << "x";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string bus = (root / "with-bus" / "bus").string();
  // sun_path is a short fixed array, so a long temporary path has to stop the test here. Strictly
  // less leaves room for the closing zero, which the copy below includes.
  ASSERT_LT(bus.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, bus.c_str(), bus.size() + 1);
  // bind alone creates the socket file. Nothing listens on it, so the expected answer rests on the
  // file's type and not on a connection.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // run is optional so that a variable that is not set has a row of its own. folder and bus are
  // separate because a folder can be valid while its bus is a plain file, as in file-bus.
  struct Case {
    std::optional<std::string> run;
    bool folder;
    bool bus;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {"", false, false},
      {(root / "missing").string(), false, false},
      {(root / "a-file").string(), false, false},
      {(root / "file-bus").string(), true, false},
      {(root / "with-bus").string(), true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv run("XDG_RUNTIME_DIR", c.run ? c.run->c_str() : nullptr);
    const std::string label = c.run.value_or("(unset)");
    EXPECT_EQ(runtime_dir().has_value(), c.folder) << label;
    if (c.folder) {
      EXPECT_EQ(*runtime_dir(), fs::path(*c.run)) << label;
    }
    EXPECT_EQ(session_bus_socket().has_value(), c.bus) << label;
  }
  ::close(fd);
  // Closing the socket does not remove its file; this does.
  fs::remove_all(root);
}

TEST(Paths, UserFoldersFromUserDirsFileOrDefaults) {
  TempDataHome root;
  ScopedEnv home("HOME", "/home/u");
  // Points the lookup at the temporary root, so the user-dirs.dirs of whoever runs the test is not
  // read. The file does not exist yet, and the first two checks see the defaults.
  ScopedEnv cfg("XDG_CONFIG_HOME", root.root().c_str());
  EXPECT_EQ(documents_dir()->string(), "/home/u/Documents");
  EXPECT_EQ(downloads_dir()->string(), "/home/u/Downloads");
  {
    std::ofstream f(root.root() / "user-dirs.dirs");
    f << "# written by xdg-user-dirs-update\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
         "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n";
  }
  // $HOME in the file is replaced by the variable's value, giving /home/u/Dokumente, while the
  // absolute /srv/dl is taken as written. That is why only the documents folder is lost when HOME
  // goes below.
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
  // The oversized file starts with 102,400 comment characters and ends in a valid entry for
  // /srv/dl. Getting the default instead shows that the file was refused as a whole, not cut short
  // or read to its end. A link is no obstacle in itself: the one to a small regular file is
  // followed and gives /home/u/Linked.
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "/home/u/Downloads"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "/home/u/Downloads"},
      {"larger than any real one",
       [&] { std::ofstream(file) << std::string(100 * 1024, '#') << "\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n"; },
       "/home/u/Downloads"},
      {"link to a real file", [&] { fs::create_symlink(real, file); }, "/home/u/Linked"},
  };
  for (const auto& c : cases) {
    // Removes the link and not what it points to, so dirs.real is still there for the last row.
    // The name must be free, as mkfifo and create_symlink fail on one that exists.
    fs::remove(file);
    c.make();
    EXPECT_EQ(downloads_dir()->string(), c.downloads) << c.what;
  }
}

TEST(Paths, ToTextReplacesInvalidUtf8) {
  // The lone \xe9 becomes one U+FFFD and the valid é after it is kept. The three bytes at the end
  // begin a four-byte character that never finishes, and become one U+FFFD together, not three.
  EXPECT_EQ(to_text("/d/\xe9t\xc3\xa9/x\xf0\x9f\x98"), "/d/\xEF\xBF\xBDt\xC3\xA9/x\xEF\xBF\xBD");
  EXPECT_EQ(to_text("/plain/ok"), "/plain/ok");
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What is put where the program writes is refused at once, whether a FIFO
// (with or without a reader), a device behind a link or a folder; a plain
// file is written.
TEST(Paths, WritesNeverWaitOnWhatIsPutAtTheirName) {
  TempDataHome home;
  const fs::path dir = home.root();
  const fs::path at = dir / "file";
  int reader = -1;
  struct Case {
    const char* what;
    std::function<void()> make;
    Links links;
    // A part of the expected message, since the full text may hold more around it.
    std::string error;  // empty: written
  };
  // On Linux error 40 is ELOOP, the answer to a link that may not be followed, and 21 is EISDIR.
  // With Links::Follow the same link is opened up to the device, which is then refused for its
  // type, so both ways end in an error.
  const std::vector<Case> cases{
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, Links::Refuse, "Not a regular file"},
      {"FIFO with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK);
       },
       Links::Refuse, "Not a regular file"},
      {"link to /dev/null", [&] { fs::create_symlink("/dev/null", at); }, Links::Refuse, "(os error 40)"},
      {"link to /dev/null, followed", [&] { fs::create_symlink("/dev/null", at); }, Links::Follow, "Not a regular file"},
      {"folder", [&] { fs::create_directory(at); }, Links::Refuse, "(os error 21)"},
      {"plain file", [&] { std::ofstream(at) << "old"; }, Links::Refuse, ""},
      {"nothing yet", [] {}, Links::Refuse, ""},
  };
  for (const auto& c : cases) {
    // remove_all because one row leaves a folder; it takes a link away without touching /dev/null.
    fs::remove_all(at);
    c.make();
    auto fd = open_regular_file_for_writing(at, O_CREAT | O_TRUNC, 0600, c.links);
    // Closed before the checks, since a failed ASSERT leaves the test at once. The reset keeps
    // later rows from closing the same number again.
    if (reader >= 0) ::close(reader);
    reader = -1;
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << c.what << ": " << fd.error();
      EXPECT_EQ(::write(*fd, "new", 3), 3);
      ::close(*fd);
      EXPECT_EQ(contents(at), "new") << c.what;
    } else {
      ASSERT_FALSE(fd) << c.what;
      EXPECT_NE(fd.error().find(c.error), std::string::npos) << c.what << ": " << fd.error();
    }
  }
}

// A file replaced through its part name: whatever stands at that name is
// ours to clear, and a failure leaves neither a part nor a changed file.
TEST(Paths, ReplacingAFileClearsItsPartNameAndLeavesNoPartOnFailure) {
  TempDataHome home;
  const fs::path target = home.root() / "state.json";
  fs::path part = target;
  // += extends the file name to state.json.part, whereas / would name an entry below state.json.
  // The part lies next to its target, so the final rename stays inside one folder.
  part += ".part";
  // In the first round the target does not exist; in the next two it holds the previous result, so
  // both creating and replacing are covered.
  for (const auto& make : std::vector<std::function<void()>>{
           [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); },
           [&] { fs::create_symlink("/dev/null", part); },
           [&] { std::ofstream(part) << "half"; },
       }) {
    fs::remove_all(part);
    make();
    ASSERT_TRUE(replace_file(target, "whole", 0600).ok());
    EXPECT_EQ(contents(target), "whole");
    // Looks at the name itself: exists on the plain path would follow a link and miss one that
    // points nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A folder at the target: the rename fails and nothing is left.
  fs::remove(target);
  // A file cannot be renamed onto a folder, so the failure comes at the last step, when the part
  // is already written and has to be cleaned up. The inner folder shows that the target was left
  // as it was.
  fs::create_directories(target / "inside");
  auto failed = replace_file(target, "whole", 0600, Sync::No);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

}  // namespace
}  // namespace vokra::paths
