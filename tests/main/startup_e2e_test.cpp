// Runs the real `vokra` executable with its own data folders: the window
// lines, a second start that forwards --open-about and exits 0 without
// opening the database, the start records in the log, and a clean Ctrl+C.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "bridge_test_client.h"
#include "fake_doubao_peer.h"
#include "fake_ws_peer.h"
#include "test_temp.h"
#include "wait_until.h"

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

struct Home {
  fs::path path;
  Home() {
    path = vokra::testing::new_temp_folder("vokra-e2e");
    fs::create_directories(path / "run");
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path data() const { return path / "data" / "com.vokra.app"; }
};

struct MainWindow {
  std::uint16_t port = 0;
  std::string token;
};

// Reads stdout up to the main window's line.
std::optional<MainWindow> main_window_of(Process& p) {
  const std::regex main_line(R"(window main http://127\.0\.0\.1:(\d+)/index\.html#label=main&token=([0-9a-f]+))");
  for (int i = 0; i < 10; ++i) {
    auto l = p.line(20s);
    if (!l) return std::nullopt;
    std::smatch m;
    if (std::regex_match(*l, m, main_line)) return MainWindow{static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
  }
  return std::nullopt;
}

// Starts the program on the simulated desktop and connects its main page.
void start_with_page(const Home& home, std::unique_ptr<Process>& first, shell::testing::BridgeTestClient& page) {
  first = start(home.path, {"--platform=sim", "--minimized"});
  ASSERT_TRUE(first && first->pid > 0);
  auto window = main_window_of(*first);
  ASSERT_TRUE(window) << "no main window line";
  ASSERT_EQ(page.connect(window->port, {"main", window->token, "", ""}), 101);
}

void stop(Process& p) {
  ASSERT_EQ(::kill(p.pid, SIGINT), 0);
  auto code = p.wait(15s);
  ASSERT_TRUE(code.has_value()) << "Ctrl+C did not end the program";
  EXPECT_EQ(*code, 0);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Started with a permissive umask, as from a desktop session: everything the
// program creates is still for its owner alone, and a path carrying a NUL
// is refused before any file is touched.
TEST(StartupEndToEnd, DataIsOwnerOnlyAndNulPathsAreRefused) {
  Home home;
  ::umask(022);
  std::unique_ptr<Process> first;
  shell::testing::BridgeTestClient page;
  ASSERT_NO_FATAL_FAILURE(start_with_page(home, first, page));

  Json saved = page.invoke("save_pcm_as_wav", {{"id", "r1"}, {"pcmBase64", "AAAA"}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const fs::path exports = home.path / "exports";
  Json exported = page.invoke("save_text_export", {{"payload", {{"defaultPath", (exports / "h.csv").string()}, {"content", "a"}}}});
  ASSERT_EQ(exported["ok"], true) << exported.dump();

  // The reproduction: the extension check saw ".txt", the file system would stop at the NUL.
  const fs::path autostart = home.path / "config" / "autostart";
  Json evil = page.invoke("save_text_export",
                          {{"payload", {{"defaultPath", (autostart / "evil.desktop").string() + std::string(1, '\0') + ".txt"},
                                        {"content", "[Desktop Entry]"}}}});
  EXPECT_EQ(evil["ok"], false) << evil.dump();
  EXPECT_EQ(evil.value("error", ""), "Invalid path: it contains a control character");
  EXPECT_FALSE(fs::exists(autostart / "evil.desktop"));
  Json bundle = page.invoke("save_export_bundle",
                            {{"payload", {{"defaultPath", (home.path / ".profile").string() + std::string(1, '\0') + ".zip"},
                                          {"files", Json::array()}}}});
  EXPECT_EQ(bundle["ok"], false) << bundle.dump();
  EXPECT_FALSE(fs::exists(home.path / ".profile"));

  for (const fs::path& dir : {home.data(), home.data() / "audio", home.data() / "logs", exports})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  for (const fs::path& file : {home.data() / "audio" / "r1.wav", home.data() / "logs" / "vokra.log",
                               home.data() / "vokra.lock", home.data() / "vokra.db", exports / "h.csv"})
    EXPECT_EQ(mode_of(file), 0600u) << file;
  stop(*first);
}

// A first instance that holds the lock but does not answer (stopped, hung):
// the second start gives up on forwarding and exits 0 without opening the
// database or serving a bridge of its own.
TEST(StartupEndToEnd, HungFirstInstanceStopsTheSecondStartAtTheGuard) {
  Home home;
  std::unique_ptr<Process> first;
  shell::testing::BridgeTestClient page;
  // Running its event loop (and so its Ctrl+C handling) before it hangs.
  ASSERT_NO_FATAL_FAILURE(start_with_page(home, first, page));
  ASSERT_EQ(page.invoke("request_accessibility_permission")["ok"], true);
  ASSERT_EQ(::kill(first->pid, SIGSTOP), 0);

  auto second = start(home.path, {"--platform=sim"});
  ASSERT_TRUE(second && second->pid > 0);
  auto code = second->wait(30s);
  ::kill(first->pid, SIGCONT);
  ASSERT_TRUE(code.has_value()) << "second start did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(second->line(1s).has_value()) << "the second start printed a window line";

  const std::string log = read_file(home.data() / "logs" / "vokra.log");
  EXPECT_EQ(count(log, "PTT setting from DB: raw="), 1u) << "the second start reached the database:\n" << log;
  EXPECT_NE(log.find("Another instance is running but could not be reached"), std::string::npos) << log;
  EXPECT_EQ(log.find("Single-instance guard unavailable"), std::string::npos) << log;
  stop(*first);
}

// A second start that finds the log at its size limit rotates it; the running
// instance follows to the new file instead of growing the renamed one.
TEST(StartupEndToEnd, ASecondStartRotatingTheLogKeepsOneChain) {
  Home home;
  std::unique_ptr<Process> first;
  shell::testing::BridgeTestClient page;
  ASSERT_NO_FATAL_FAILURE(start_with_page(home, first, page));
  ASSERT_EQ(page.invoke("append_debug_log", {{"payload", "before-second-start"}})["ok"], true);

  // Held still, so that the rotation is surely the second start's and not its own.
  ASSERT_EQ(::kill(first->pid, SIGSTOP), 0);
  const fs::path log = home.data() / "logs" / "vokra.log";
  fs::resize_file(log, 5'242'880);
  auto second = start(home.path, {"--platform=sim"});
  ASSERT_TRUE(second && second->pid > 0);
  const fs::path rotated = home.data() / "logs" / "vokra.1.log";
  testing::wait_until([&] { return fs::exists(rotated); });
  ::kill(first->pid, SIGCONT);
  ASSERT_TRUE(fs::exists(rotated)) << "the second start did not rotate within 10 s";
  auto code = second->wait(15s);
  ASSERT_TRUE(code.has_value()) << "second start did not end";
  EXPECT_EQ(*code, 0);

  ASSERT_EQ(page.invoke("append_debug_log", {{"payload", "after-second-start"}})["ok"], true);
  EXPECT_NE(read_file(log).find("after-second-start"), std::string::npos);
  EXPECT_EQ(read_file(home.data() / "logs" / "vokra.1.log").find("after-second-start"), std::string::npos)
      << "the running instance kept writing to the rotated file";
  stop(*first);
}

// Bad input at start: a flag the program does not take and a start-at-login
// folder it cannot write. Each gets one clear log line; the program serves on.
TEST(StartupEndToEnd, AJunkFlagAndAnUnwritableAutostartFolderAreLoggedAndTheProgramRuns) {
  Home home;
  fs::create_directories(home.path / "config");
  std::ofstream(home.path / "config" / "autostart") << "a file where the folder should be";
  auto first = start(home.path, {"--platform=sim", "--junk-flag", "--minimized"});
  ASSERT_TRUE(first && first->pid > 0);
  auto window = main_window_of(*first);
  ASSERT_TRUE(window) << "no main window line";
  shell::testing::BridgeTestClient page;
  ASSERT_EQ(page.connect(window->port, {"main", window->token, "", ""}), 101);
  EXPECT_EQ(page.invoke("request_accessibility_permission")["value"], true);

  const std::string log = read_file(home.data() / "logs" / "vokra.log");
  EXPECT_EQ(count(log, "] [vokra] level=WARN target=vokra Ignoring unknown command-line argument: --junk-flag\n"), 1u)
      << log;
  const std::string autostart_line = "] [vokra] level=WARN target=vokra Auto-launch could not be enabled: autostart: cannot create " +
                                     (home.path / "config" / "autostart").string() + ": Not a directory (os error 20)\n";
  EXPECT_EQ(count(log, autostart_line), 1u) << log;
  stop(*first);
}

TEST(StartupEndToEnd, SecondStartForwardsOpenAboutAndLeavesTheDatabaseAlone) {
  const fs::path home = vokra::testing::new_temp_folder("vokra-e2e");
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

// Without its lock file (here a folder at its name) a start cannot tell
// whether another runs on the same data: it hands over to one that answers,
// and otherwise refuses with a message and status 1, before the database.
TEST(StartupEndToEnd, ALockFileThatCannotBeOpenedHandsOverOrRefuses) {
  Home home;
  const fs::path lock = home.data() / "vokra.lock";
  fs::create_directories(lock);
  auto alone = start(home.path, {"--platform=sim", "--minimized"});
  ASSERT_TRUE(alone && alone->pid > 0);
  auto code = alone->wait(30s);
  ASSERT_TRUE(code.has_value()) << "the start did not end";
  EXPECT_EQ(*code, 1);
  EXPECT_FALSE(alone->line(1s).has_value()) << "the refused start printed a window line";
  EXPECT_FALSE(fs::exists(home.data() / "vokra.db")) << "the refused start opened the database";
  std::string log = read_file(home.data() / "logs" / "vokra.log");
  EXPECT_NE(log.find("message box: Vokra: Vokra cannot start: cannot open " + lock.string()), std::string::npos) << log;

  // A running instance took its lock before the folder came: it answers.
  fs::remove(lock);
  std::unique_ptr<Process> first;
  shell::testing::BridgeTestClient page;
  start_with_page(home, first, page);
  page.listen("open-about");
  fs::rename(lock, home.data() / "vokra.lock.held");  // the first still holds it
  fs::create_directories(lock);
  auto second = start(home.path, {"--open-about", "--platform=sim"});
  ASSERT_TRUE(second && second->pid > 0);
  code = second->wait(30s);
  ASSERT_TRUE(code.has_value()) << "the second start did not end";
  EXPECT_EQ(*code, 0);
  bool got_open_about = false;
  for (int i = 0; i < 20 && !got_open_about; ++i) {
    auto f = page.next(5s);
    if (!f) break;
    Json j = f->json();
    got_open_about = j.value("t", "") == "event" && j.value("event", "") == "open-about";
  }
  EXPECT_TRUE(got_open_about) << "the running instance did not hear the second start";
  log = read_file(home.data() / "logs" / "vokra.log");
  EXPECT_EQ(count(log, "PTT setting from DB: raw="), 1u) << "the second start reached the database:\n" << log;
  stop(*first);
}

// The stand-in hosts reach every socket: the live sockets' connection tests
// and the Doubao one-shot run their success paths through the real program.
TEST(StartupEndToEnd, SimProviderHostsReachTheLiveSockets) {
  testing::FakeWsPeer openai;
  openai.script([](const testing::FakeWsPeer::Frame& f, const testing::FakeWsPeer::Seen&) {
    std::vector<testing::FakeWsPeer::Action> out;
    if (f.data.find("session.update") != std::string::npos) out.push_back(testing::FakeWsPeer::text(R"({"type":"session.updated"})"));
    return out;
  });
  testing::FakeWsPeer gemini;
  gemini.script([](const testing::FakeWsPeer::Frame& f, const testing::FakeWsPeer::Seen&) {
    std::vector<testing::FakeWsPeer::Action> out;
    if (f.data.find("\"setup\"") != std::string::npos) out.push_back(testing::FakeWsPeer::text(R"({"setupComplete":{}})"));
    return out;
  });
  testing::FakeDoubaoPeer doubao;
  doubao.script(testing::FakeDoubaoPeer::answering({testing::FakeDoubaoPeer::binary(testing::doubao_result("ni hao", true))}));

  Home home;
  auto first = start(home.path, {"--platform=sim", "--minimized", "--sim-provider-host=openai_ws=" + openai.base(),
                                 "--sim-provider-host=gemini_ws=" + gemini.base(),
                                 "--sim-provider-host=doubao=" + doubao.base()});
  ASSERT_TRUE(first && first->pid > 0);
  auto window = main_window_of(*first);
  ASSERT_TRUE(window);
  shell::testing::BridgeTestClient page;
  ASSERT_EQ(page.connect(window->port, {"main", window->token, "", ""}), 101);

  for (const char* provider : {"openai_live_transcribe", "gemini_live_transcribe", "doubao_v2"}) {
    SCOPED_TRACE(provider);
    Json r = page.invoke("test_asr_connection", {{"config", {{"provider", provider}, {"api_key", "k-1"}}}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["value"]["ok"], true) << r.dump();
  }
  EXPECT_EQ(openai.seen().size(), 1u);
  EXPECT_EQ(gemini.seen().size(), 1u);

  Json said = page.invoke("cloud_transcribe", {{"request", {{"audio_b64", "AAAAAAAA"}, {"sample_rate", 16000},
                                                            {"asr_config", {{"provider", "doubao_v2"}, {"api_key", "k-1"}}}}}});
  ASSERT_EQ(said["ok"], true) << said.dump();
  EXPECT_EQ(said["value"]["text"], "ni hao");
  stop(*first);
}

}  // namespace
}  // namespace vokra

namespace vokra {
namespace {

// The accept queue of the program's listening socket, from /proc/net/tcp.
std::optional<unsigned long> accept_backlog(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

std::size_t open_files(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) ++n;
  return n;
}

std::string pcm_frame(std::uint32_t id, const std::string& name) {
  const std::string header = R"({"id":")" + name + R"(","sampleRate":16000})";
  std::string body;
  for (int i = 0; i < 4; ++i) body += static_cast<char>((header.size() >> (8 * i)) & 0xff);
  body += header;
  body.append(32000, '\x01');
  return shell::testing::raw_invoke_frame(id, "save_pcm_as_wav_raw", body);
}

// Connections to the bridge held by a process of its own, one byte sent on
// each, so that no single process needs more than a login's 1,024 files.
// Answers the process once every connection is made; `let_go` ends it.
std::optional<pid_t> hold_idle(std::uint16_t port, int count) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Only calls that are safe after a fork of a threaded process.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char ok = 1;
    for (int i = 0; i < count && ok; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 && ::write(fd, "G", 1) == 1;
    }
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  const bool held = ::read(ready[0], &ok, 1) == 1 && ok == 1;
  ::close(ready[0]);
  if (!held) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return pid;
}

void let_go(pid_t holder) {
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// Another local user, without a token, holds more connections to the bridge
// than the program could have files open, one byte sent on each: the
// program still saves a recording and its page still connects.
TEST(StartupEndToEnd, IdleConnectionsFromOthersCannotStarveTheProgramOfFiles) {
  Home home;
  auto app = start(home.path, {"--platform=sim", "--minimized"});
  ASSERT_TRUE(app && app->pid > 0);
  auto window = main_window_of(*app);
  ASSERT_TRUE(window) << "no main window line";
  shell::testing::BridgeTestClient page;
  ASSERT_EQ(page.connect(window->port, {"main", window->token, "", ""}), 101);

  // It took all the descriptors the system allows ...
  rlimit limit{};
  ASSERT_EQ(::prlimit(app->pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  // ... and must cope when that is the usual 1,024.
  rlimit tight{1024, 1024};
  ASSERT_EQ(::prlimit(app->pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<pid_t> holders;
  for (int i = 0; i < 2; ++i) {
    auto holder = hold_idle(window->port, 550);
    ASSERT_TRUE(holder) << "the connections could not be opened";
    holders.push_back(*holder);
  }
  // The newest of them, held here to see when it is let go.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(window->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int newest = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(newest, 0);
  ASSERT_EQ(::connect(newest, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::write(newest, "G", 1), 1);
  // Wait until the program has taken every one of them off its accept queue.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (accept_backlog(window->port).value_or(0) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(accept_backlog(window->port), 0u) << "connections wait unaccepted";

  page.send_binary(pcm_frame(41, "held-open"));
  auto saved = page.next_json(30s);
  EXPECT_EQ(saved["id"], 41);
  EXPECT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_LT(open_files(app->pid), 512u);

  shell::testing::BridgeTestClient again;
  ASSERT_EQ(again.connect(window->port, {"main", window->token, "", ""}), 101);
  EXPECT_EQ(again.invoke("request_accessibility_permission")["value"], true);

  // The newest is within every cap; it is let go once its head is overdue.
  pollfd overdue{newest, POLLIN, 0};
  ASSERT_EQ(::poll(&overdue, 1, 60'000), 1) << "an unfinished upgrade is held for ever";
  char byte = 0;
  EXPECT_LE(::read(newest, &byte, 1), 0);

  ::close(newest);
  for (const pid_t holder : holders) let_go(holder);
  stop(*app);
}

// A refused label cannot write a line of its own into the log, and a stream
// of refusals writes only a few lines.
TEST(StartupEndToEnd, RefusedUpgradesAreLoggedEscapedAndFew) {
  Home home;
  auto app = start(home.path, {"--platform=sim", "--minimized"});
  ASSERT_TRUE(app && app->pid > 0);
  auto window = main_window_of(*app);
  ASSERT_TRUE(window) << "no main window line";
  shell::testing::BridgeTestClient page;
  ASSERT_EQ(page.connect(window->port, {"main", window->token, "", ""}), 101);
  ASSERT_EQ(page.invoke("append_debug_log", {{"payload", "before-refusals"}})["ok"], true);
  const fs::path log = home.data() / "logs" / "vokra.log";
  const std::size_t before = read_file(log).size();

  for (int i = 0; i < 20; ++i) {
    shell::testing::BridgeTestClient stranger;
    EXPECT_EQ(stranger.connect(window->port,
                               {"x%0A[2099-01-01%2000:00:00.000]%20[vokra]%20level=ERROR%20forged", "0", "", ""}),
              403);
  }
  ASSERT_EQ(page.invoke("append_debug_log", {{"payload", "after-refusals"}})["ok"], true);
  const std::string added = read_file(log).substr(before);
  EXPECT_EQ(count(added, "refused a connection"), 5u) << added;
  EXPECT_EQ(count(added, "refused a connection for window 'x\\x0a[2099-01-01 00:00:00.000] [vokra] level=ERROR forged'"), 5u)
      << added;
  EXPECT_EQ(count(added, "forged"), 5u) << added;
  EXPECT_EQ(count(added, "\n[2099"), 0u) << added;
  stop(*app);
}

}  // namespace
}  // namespace vokra
