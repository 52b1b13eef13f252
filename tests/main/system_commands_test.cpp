/*
 * Checks the runtime information and the update command against a real storage, the host machine
 * and the log file. The runtime tests call client_runtime_info directly and compare its answer
 * with what storage and the operating system report, while os_version is also fed release files
 * written for the purpose. The update test goes through dispatch_command instead, so argument
 * checking, the command's own refusal and its log line are exercised together. Nothing here needs
 * another test to have run first.
 */
#include "main/system_commands.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/log.h"
#include "common/paths.h"
#include "fake_app.h"
#include "main/command_table.h"

#include "storage/database.h"

namespace vokra {
namespace {

TEST(RuntimeInfo, AnswersEveryKeyInOrderAndKeepsTheDeviceId) {
  auto storage = storage::open_storage_with_recovery(":memory:", {});
  Json first = commands::client_runtime_info(*storage);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // The comparison is sensitive to order, and userId before deviceId is not alphabetical, so Json
  // has to iterate its keys in the order they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"userId", "userName", "deviceId", "hostname", "clientVersion", "platform",
                                            "arch", "osVersion", "localIp", "systemLocale", "cpuCores", "memoryMb"}));
  EXPECT_EQ(first["userId"], first["userName"]);
  EXPECT_EQ(first["clientVersion"], "0.2.5");
  EXPECT_GE(first["cpuCores"].get<int>(), 1);
  // This is the version 4 UUID form behind a prefix: the third group starts with the version digit
  // 4, the fourth with 8, 9, a or b for the variant bits.
  const std::regex id_form("vokra-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string id = first["deviceId"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, id_form)) << id;
  EXPECT_EQ(storage::storage_get(*storage, "deviceId"), Json(id));

  EXPECT_EQ(commands::client_runtime_info(*storage)["deviceId"], Json(id));

  // An unusable stored value is replaced by a new id.
  for (const Json& unusable : {Json(""), Json(42), Json(nullptr)}) {
    testing::settle_writes(*storage);
    ASSERT_TRUE(storage::storage_set(*storage, "deviceId", unusable).ok());
    const std::string fresh = commands::client_runtime_info(*storage)["deviceId"].get<std::string>();
    EXPECT_TRUE(std::regex_match(fresh, id_form)) << fresh;
    // Differing from the first id shows that a new one was made, not that the old one was
    // remembered and put back. The next line checks that it was also stored.
    EXPECT_NE(fresh, id);
    EXPECT_EQ(storage::storage_get(*storage, "deviceId"), Json(fresh));
  }
}

TEST(RuntimeInfo, ValuesComeFromThisMachine) {
  auto storage = storage::open_storage_with_recovery(":memory:", {});
  Json info = commands::client_runtime_info(*storage);
  char host[256] = {};
  // The last byte is held back and stays zero, because gethostname need not terminate a name that
  // it had to truncate.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info["hostname"], host);
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(info["userName"], pw->pw_name);
  EXPECT_EQ(info["cpuCores"], std::thread::hardware_concurrency());
  // Pages times page size gives bytes, and the shift by 20 turns them into MiB: 4194304 pages of
  // 4096 bytes give 16384. The cast keeps the product in 64 bits.
  EXPECT_EQ(info["memoryMb"], (static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE)) >> 20);
  EXPECT_EQ(info["osVersion"], commands::os_version({"/etc/os-release", "/usr/lib/os-release"}));
  EXPECT_NE(info["osVersion"], "Windows");

  // The address a connection to the internet would leave from: one of this
  // machine's own IPv4 addresses, or "unknown" without a route.
  const std::string ip = info["localIp"].get<std::string>();
  if (ip != "unknown") {
    std::vector<std::string> own;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface without an address has a null ifa_addr, so this test must come before the
      // family is read.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      own.emplace_back(text);
    }
    freeifaddrs(list);
    EXPECT_NE(std::find(own.begin(), own.end(), ip), own.end()) << ip;
  }
}

TEST(RuntimeInfo, OsVersionIsTheReleaseFilesPrettyName) {
  const auto dir = std::filesystem::temp_directory_path() / ("os-release-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* text;  // nullptr: no such file
    const char* version;
  };
  // The rows cover shell-style quoting and escapes, trimming and the fallbacks. A readable file
  // without the key gives "Linux", an empty value stays empty, and a file that is not valid UTF-8
  // counts like no file at all.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Fedora Linux 40 (Workstation Edition)'\n", "Fedora Linux 40 (Workstation Edition)"},
      {"PRETTY_NAME=Arch\\ Linux\n", "Arch Linux"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\n", "Say \"hi\" $HOME"},
      {"PRETTY_NAME=\"  padded  \"\n", "padded"},
      {"PRETTY_NAME=\n", ""},
      {"NAME=Something\n", "Linux"},
      {"PRETTY_NAME=\"bad \xff\"\n", "Windows"},
      {nullptr, "Windows"},
  };
  for (const auto& c : cases) {
    const auto file = dir / "os-release";
    std::filesystem::remove(file);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // os_version reads it. The missing first path makes each row depend on the second candidate.
    if (c.text != nullptr) std::ofstream(file) << c.text;
    EXPECT_EQ(commands::os_version({dir / "missing", file}), c.version) << (c.text ? c.text : "no file");
  }
  std::filesystem::remove_all(dir);
}

TEST(InstallUpdate, RefusesWithItsLogLineAndKeepsRunning) {
  testing::FakeApp app;
  app.registry.manage<storage::Storage>(storage::open_storage_with_recovery(":memory:", {}));
  // The log is closed before its directory goes, since an open handle would keep writing to the
  // deleted file and the read below would find nothing.
  log::close_log_file();
  std::filesystem::remove_all(paths::logs_dir());
  testing::Call install("install_downloaded_update", Json{{"filePath", "/tmp/vokra-update/setup.exe"}, {"relaunch", true}});
  commands::dispatch_command(app, install.call);
  ASSERT_TRUE(install.answer->has_value());
  EXPECT_EQ(std::get<Error>(**install.answer).message, "The installer file does not exist");
  // Even with relaunch set, a refusal must leave the application without an exit request.
  EXPECT_FALSE(app.exit_code.has_value());
  std::ifstream in(paths::logs_dir() / "vokra.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("] [update] install refused: The installer file does not exist\n"), std::string::npos)
      << text;

  // A missing argument is the table's error; nothing is refused or logged.
  testing::Call bad("install_downloaded_update", Json{{"filePath", "x"}});
  commands::dispatch_command(app, bad.call);
  EXPECT_NE(std::get<Error>(**bad.answer).message.find("relaunch"), std::string::npos);
}

}  // namespace
}  // namespace vokra
