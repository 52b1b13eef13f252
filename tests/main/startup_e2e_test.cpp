// Runs the real `vokra` executable with its own data folders: the window
// lines, a second start that forwards --open-about and exits 0 without
// opening the database, the start records in the log, and a clean Ctrl+C.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "bridge_test_client.h"

extern char** environ;

namespace vokra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Process {
  pid_t pid = -1;
  int out = -1;  // read end of the child's stdout
  std::string buffered;

  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }

  // The next whole stdout line, or nothing within the deadline.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Exit code, or nothing when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

std::unique_ptr<Process> start(const fs::path& home, std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);

  std::vector<std::string> env_text = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                       "XDG_CONFIG_HOME=" + (home / "config").string(),
                                       "XDG_RUNTIME_DIR=" + (home / "run").string(), "TMPDIR=" + home.string(),
                                       "VOKRA_LOG=info", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = VOKRA_BINARY;
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto p = std::make_unique<Process>();
  int rc = posix_spawn(&p->pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  p->out = fds[0];
  if (rc != 0) p->pid = -1;
  return p;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(StartupEndToEnd, SecondStartForwardsOpenAboutAndLeavesTheDatabaseAlone) {
  std::string tmpl = (fs::temp_directory_path() / "vokra-e2e-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path home = tmpl;
  fs::create_directories(home / "run");

  auto first = start(home, {"--platform=sim", "--minimized"});
  ASSERT_TRUE(first && first->pid > 0);

  // One line per window; the main page's address carries its label and token.
  const std::regex main_line(R"(window main (http://127\.0\.0\.1:(\d+)/index\.html#label=main&token=([0-9a-f]+)))");
  std::smatch m;
  std::string main_address;
  std::uint16_t port = 0;
  std::string token;
  for (int i = 0; i < 10 && main_address.empty(); ++i) {
    auto l = first->line(10s);
    ASSERT_TRUE(l.has_value()) << "no window line from vokra";
    if (std::regex_match(*l, m, main_line)) {
      main_address = m[1];
      port = static_cast<std::uint16_t>(std::stoi(m[2]));
      token = m[3];
    }
  }
  ASSERT_FALSE(main_address.empty());

  shell::testing::BridgeTestClient page;
  ASSERT_EQ(page.connect(port, {"main", token, "", ""}), 101);
  page.listen("open-about");
  // The page can call a table command with a real body through the bridge.
  Json perms = page.invoke("request_accessibility_permission");
  EXPECT_EQ(perms["ok"], true) << perms.dump();

  auto second = start(home, {"--open-about", "--platform=sim"});
  ASSERT_TRUE(second && second->pid > 0);
  auto second_code = second->wait(15s);
  ASSERT_TRUE(second_code.has_value()) << "second start did not end";
  EXPECT_EQ(*second_code, 0);

  bool got_open_about = false;
  for (int i = 0; i < 20 && !got_open_about; ++i) {
    auto f = page.next(5s);
    if (!f) break;
    Json j = f->json();
    got_open_about = j.value("t", "") == "event" && j.value("event", "") == "open-about" && j["payload"].is_null();
  }
  EXPECT_TRUE(got_open_about) << "the running instance did not emit open-about";

  const std::string log = read_file(home / "data" / "com.vokra.app" / "logs" / "vokra.log");
  EXPECT_EQ(count(log, "WebView2 environment userDataDir="), 2u) << log;  // both starts ran step 2
  EXPECT_EQ(count(log, "PTT setting from DB: raw="), 1u) << "the second start reached the database:\n" << log;
  EXPECT_NE(log.find("Launched with --minimized, staying hidden in tray"), std::string::npos) << log;
  EXPECT_NE(log.find("Desktop platform: sim"), std::string::npos);

  ASSERT_EQ(::kill(first->pid, SIGINT), 0);
  auto code = first->wait(15s);
  ASSERT_TRUE(code.has_value()) << "Ctrl+C did not end the program";
  EXPECT_EQ(*code, 0);

  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace vokra
