// The executable and its options.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config.h"
#include "test_support.h"

namespace vokra::server::test {
namespace {

// The server started as its own process on a free loopback port, with its
// standard output on a pipe the test reads its address from.
struct ServerProcess {
  pid_t pid = -1;
  int out = -1;
};

ServerProcess start_server(const std::string& dir, std::vector<std::string> extra = {},
                           std::optional<rlimit> open_files = std::nullopt) {
  std::vector<std::string> args = {VOKRA_SERVER_BINARY, "--listen", "127.0.0.1:0", "--recognizer=scripted", "--data-dir", dir};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    if (open_files && setrlimit(RLIMIT_NOFILE, &*open_files) != 0) _exit(126);
    dup2(out[1], 1);
    close(out[0]);
    execv(VOKRA_SERVER_BINARY, argv.data());
    _exit(127);
  }
  close(out[1]);
  return {pid, out[0]};
}

TEST(Cli, PrintsItsAddressServesAndStopsOnSigterm) {
  auto dir = temp_dir("cli");
  const ServerProcess server = start_server(dir);
  const pid_t pid = server.pid;
  ASSERT_GT(pid, 0);
  // Reaps the child on every path; a server that ignores SIGTERM fails the test.
  int status = 0;
  bool exited = false;
  auto stop_child = [&] {
    kill(pid, SIGTERM);
    for (auto deadline = std::chrono::steady_clock::now() + kIoLimit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      if (waitpid(pid, &status, WNOHANG) == pid) return exited = true;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  };
  FILE* f = fdopen(server.out, "r");
  pollfd readable{server.out, POLLIN, 0};
  char line[256] = {};
  if (poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kIoLimit).count())) != 1 ||
      !fgets(line, sizeof line, f)) {
    stop_child();
    fclose(f);
    FAIL() << "the server printed no address";
  }
  unsigned port = 0;
  EXPECT_EQ(std::sscanf(line, "listening on 127.0.0.1:%u", &port), 1) << line;
  if (port) {
    EXPECT_EQ(http(static_cast<std::uint16_t>(port), "GET", "/healthz").status, 200);
  }
  EXPECT_TRUE(stop_child()) << "the server did not stop on SIGTERM";
  fclose(f);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A socket that accepts connections and never answers: a clean-up endpoint
// that hangs.
struct SilentPeer {
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(Cli, SigtermEndsTheProcessWithinASecondWhileWorkIsRunning) {
  auto dir = temp_dir("sigterm");
  SilentPeer llm;
  const std::string llm_url = "http://127.0.0.1:" + std::to_string(llm.port) + "/v1";
  const ServerProcess server =
      start_server(dir, {"--llm-base-url", llm_url, "--llm-model", "m", "--llm-timeout-ms", "60000"});
  const pid_t pid = server.pid;
  ASSERT_GT(pid, 0);
  FILE* f = fdopen(server.out, "r");
  char line[256] = {};
  unsigned port = 0;
  pollfd readable{server.out, POLLIN, 0};
  if (poll(&readable, 1, 30000) == 1 && fgets(line, sizeof line, f)) std::sscanf(line, "listening on 127.0.0.1:%u", &port);
  fclose(f);
  int status = 0;
  bool exited = false;
  std::chrono::steady_clock::duration took{};
  if (port) {
    // A dictation whose clean-up call now hangs on the silent peer.
    WsClient c(static_cast<std::uint16_t>(port));
    c.next();
    c.send_json({{"cmd", "start"}});
    c.send_binary(pcm_silence(0.2));
    c.send_json({{"cmd", "stop"}});
    EXPECT_TRUE(c.until("final", 500ms).empty()) << "the clean-up call is running, no final yet";
    const auto t0 = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    for (auto deadline = t0 + kIoLimit; !exited && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
      exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    took = std::chrono::steady_clock::now() - t0;
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_NE(port, 0u) << "the server printed no address: " << line;
  ASSERT_TRUE(exited) << "still running " << kIoLimit.count() << " s after SIGTERM";
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The port a started server prints, or 0 when it printed none in time.
std::uint16_t read_port(const ServerProcess& server) {
  FILE* f = fdopen(server.out, "r");
  char line[256] = {};
  unsigned port = 0;
  pollfd readable{server.out, POLLIN, 0};
  if (poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kIoLimit).count())) == 1 &&
      fgets(line, sizeof line, f)) {
    std::sscanf(line, "listening on 127.0.0.1:%u", &port);
  }
  fclose(f);
  return static_cast<std::uint16_t>(port);
}

// A correction is sent and the server is killed as soon as a folder for it
// appears; after a restart its id either holds the whole correction (409,
// and it can be withdrawn) or is accepted again. Never an id that answers
// "already submitted" over half a sample.
TEST(Cli, ACorrectionKilledWhileStoredIsCompleteOrAcceptedAgain) {
  namespace fs = std::filesystem;
  const auto dir = temp_dir("killed-store");
  for (const char* sub : {"/corrections", "/incoming"}) fs::create_directories(dir + sub);
  const std::string audio(8 << 20, 'a');
  for (int round = 0; round < 3; ++round) {
    const std::string id = "c-kill000" + std::to_string(round);
    SCOPED_TRACE(id);
    auto [type, body] = multipart({{"audio", "r.wav", "audio/wav", audio},
                                   {"correction_id", "", "", id},
                                   {"machine_id", "", "", "machine-1"},
                                   {"original_asr_text", "", "", "ten meter"},
                                   {"corrected_text", "", "", "ten meters"}});
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    for (const char* sub : {"/corrections", "/incoming"}) inotify_add_watch(watch, (dir + sub).c_str(), IN_CREATE);
    const ServerProcess first = start_server(dir);
    ASSERT_GT(first.pid, 0);
    const std::uint16_t port = read_port(first);
    std::thread sender([&, port] {
      if (port) http(port, "POST", "/api/asr-corrections", body, type);  // cut off by the kill
    });
    // The upload itself lands in a file of incoming/; the store begins with a folder.
    bool seen = false;
    pollfd readable{watch, POLLIN, 0};
    while (!seen && port && poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kIoLimit).count())) == 1) {
      alignas(inotify_event) char buf[4096];
      const ssize_t n = read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        seen = seen || (e->mask & IN_ISDIR);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    kill(first.pid, SIGKILL);
    waitpid(first.pid, nullptr, 0);
    sender.join();
    close(watch);
    ASSERT_TRUE(seen) << "no store began";

    const ServerProcess second = start_server(dir);
    ASSERT_GT(second.pid, 0);
    const std::uint16_t again_port = read_port(second);
    const auto again = http(again_port, "POST", "/api/asr-corrections", body, type);
    const bool complete = fs::exists(dir + "/corrections/" + id + "/correction.json") &&
                          fs::exists(dir + "/corrections/" + id + "/recording.wav") &&
                          fs::file_size(dir + "/corrections/" + id + "/recording.wav") == audio.size();
    EXPECT_TRUE(again.status == 200 || again.status == 409) << again.status << " " << again.body;
    EXPECT_TRUE(complete) << "answered " << again.status;
    const auto withdrawn = http(again_port, "POST", "/api/asr-corrections/" + id + "/withdraw",
                                json{{"machine_id", "machine-1"}}.dump(), "application/json");
    EXPECT_EQ(withdrawn.status, 200) << withdrawn.body;
    std::size_t left = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) left += e.is_regular_file() && e.path().filename() != "server.log";
    EXPECT_EQ(left, 0u) << "nothing of the sample stays once it is withdrawn";
    kill(second.pid, SIGKILL);
    waitpid(second.pid, nullptr, 0);
  }
}

// Runs the binary to its end; answers {exit status, standard error}.
std::pair<int, std::string> run_to_exit(const std::vector<std::string>& args) {
  int err[2];
  if (pipe(err) != 0) return {-1, "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    std::vector<char*> argv{const_cast<char*>(VOKRA_SERVER_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VOKRA_SERVER_BINARY, argv.data());
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char buf[512];
  pollfd readable{err[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + kIoLimit;
  while (std::chrono::steady_clock::now() < deadline && poll(&readable, 1, 100) >= 0) {
    if (!(readable.revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(err[0]);
  int status = 0;
  bool exited = false;
  for (auto until = std::chrono::steady_clock::now() + 5s; !exited && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    exited = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!exited) {
    kill(pid, SIGKILL);  // still running: it started although it should not have
    waitpid(pid, &status, 0);
    return {-1, text};
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(Cli, AMissingSpeechModelStopsTheStartAndNamesTheFolder) {
  auto dir = temp_dir("nomodel");
  std::filesystem::create_directories(dir + "/partial/en-us");
  write_file(dir + "/partial/en-us.lm.bin", "not a model");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir + "/nowhere", "en-us, en-us.lm.bin, cmudict-en-us.dict"},
      {dir + "/partial", "cmudict-en-us.dict"},
  };
  for (const auto& [model, missing] : cases) {
    SCOPED_TRACE(model);
    auto [status, err] = run_to_exit({"--listen", "127.0.0.1:0", "--data-dir", dir, "--model-dir", model});
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find(model), std::string::npos) << err;
    EXPECT_NE(err.find(missing), std::string::npos) << err;
  }
}

TEST(Cli, Options) {
  auto p = parse_server_args({"--listen", "0.0.0.0:9000", "--max-frame-bytes=2048", "--script-no-pong",
                              "--llm-base-url", "http://127.0.0.1:1/v1/", "--llm-model", "m"});
  ASSERT_TRUE(p.config) << p.error;
  EXPECT_EQ(p.config->host, "0.0.0.0");
  EXPECT_EQ(p.config->port, 9000);
  EXPECT_EQ(p.config->limits.max_binary_frame, 2048u);
  EXPECT_TRUE(p.config->script.no_pong);
  EXPECT_EQ(p.config->llm.base_url, "http://127.0.0.1:1/v1");

  auto dir = temp_dir("cfg");
  write_file(dir + "/c.json", R"({"recognizer":"scripted","script-text":"from file","listen":"127.0.0.1:1"})");
  auto f = parse_server_args({"--config", dir + "/c.json", "--listen", "127.0.0.1:2"});
  ASSERT_TRUE(f.config) << f.error;
  EXPECT_EQ(f.config->script.text, "from file");
  EXPECT_EQ(f.config->port, 2) << "flags win over the file";

  write_file(dir + "/o.json", R"({"allow-origin":["https://A.example.com","http://b.example:8080"]})");
  auto o = parse_server_args({"--config", dir + "/o.json", "--allow-origin", "https://c.example"});
  ASSERT_TRUE(o.config) << o.error;
  EXPECT_EQ(o.config->allowed_origins,
            (std::vector<std::string>{"https://a.example.com", "http://b.example:8080", "https://c.example"}));

  // Nothing at the named path may hold the start up: a FIFO without a writer
  // blocks a plain open for good, and /dev/zero never ends.
  ASSERT_EQ(::mkfifo((dir + "/fifo.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir + "/zero.json");
  for (const char* name : {"/fifo.json", "/zero.json", "/missing.json"}) {
    auto r = parse_server_args({"--config", dir + name});
    EXPECT_FALSE(r.config) << name;
    EXPECT_NE(r.error.find("--config: cannot read " + dir + name + ": "), std::string::npos) << r.error;
  }

  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--listen", "nowhere"}, "host:port"},
      {{"--listen", "h:70000"}, "65535"},
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--recognizer", "whisper"}, "unknown recognizer"},
      {{"--tls-cert", "c.pem"}, "go together"},
      {{"--llm-base-url", "http://x"}, "go together"},
      {{"--max-frame-bytes", "0"}, "above 0"},
      {{"--data-dir"}, "needs a value"},
      {{"--allow-origin", "https://app.example.com/path"}, "is not an origin"},
      {{"--allow-origin", "*"}, "is not an origin"},
  };
  for (const auto& [args, error] : bad) {
    auto r = parse_server_args(args);
    EXPECT_FALSE(r.config);
    EXPECT_NE(r.error.find(error), std::string::npos) << r.error;
  }
  EXPECT_NE(server_help_text().find("abandons that session"), std::string::npos);
}

TEST(Cli, TlsServesHttps) {
  auto dir = temp_dir("tls");
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl command not available";
  ServerConfig cfg = scripted_config(dir);
  cfg.tls_cert = dir + "/cert.pem";
  cfg.tls_key = dir + "/key.pem";
  RunningServer s(cfg);
  std::string curl = "curl -sS --max-time 30 --cacert " + dir + "/cert.pem https://127.0.0.1:" + std::to_string(s.port()) +
                     "/healthz -o " + dir + "/out.json";
  if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl not available";
  ASSERT_EQ(std::system(curl.c_str()), 0);
  EXPECT_EQ(json::parse(read_file(dir + "/out.json"))["status"], "ok");
  EXPECT_NE(http(s.port(), "GET", "/healthz").status, 200) << "plain HTTP is not served beside TLS";
}

// Stops a started server however the test ends.
struct Reaped {
  pid_t pid;
  ~Reaped() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// Sockets that upgrade and then send nothing, held by the test and closed
// however it ends, also when a later one fails to open.
struct SilentSockets {
  std::vector<int> fds;
  SilentSockets() = default;
  SilentSockets(const SilentSockets&) = delete;
  SilentSockets& operator=(const SilentSockets&) = delete;
  ~SilentSockets() {
    for (int fd : fds) ::close(fd);
  }
  void open(std::uint16_t port, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) fds.push_back(open_silent_websocket(port));
  }
};

// The soft limit on open files of a running process, from /proc.
std::uint64_t soft_open_file_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) return std::stoull(line.substr(std::string("Max open files").size()));
  }
  return 0;
}

// Under the open-file limit a desktop login gets, sockets left idle give way
// before the server's descriptors run out: however many a crowd keeps open, a
// client that dictates is served. A soft limit below the hard one is raised.
TEST(Cli, UnderTheLoginsOpenFileLimitIdleSocketsGiveWayToAClient) {
  // More than the server can keep open under 1024 files (under three
  // quarters of them go to sockets), and few enough that the test, which
  // holds every idle socket itself, runs under that same limit.
  constexpr std::size_t kIdle = 800;
  constexpr std::size_t kOwnFiles = 64;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < kIdle + kOwnFiles) {
    rlimit raised{std::min<rlim_t>(own.rlim_max, kIdle + 512), own.rlim_max};
    if (raised.rlim_cur < kIdle + kOwnFiles || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      GTEST_SKIP() << "this process may open only " << own.rlim_max << " files";
    }
  }
  // Raising needs a hard limit above the soft one, which a login held to
  // 1024 files may not give.
  if (own.rlim_max >= 4096) {
    const ServerProcess raising = start_server(temp_dir("nofile-raise"), {}, rlimit{1024, 4096});
    ASSERT_GT(raising.pid, 0);
    Reaped reaped{raising.pid};
    ASSERT_NE(read_port(raising), 0) << "the server did not start";
    EXPECT_EQ(soft_open_file_limit(raising.pid), 4096u);
  }
  const ServerProcess server = start_server(temp_dir("nofile"), {}, rlimit{1024, 1024});
  ASSERT_GT(server.pid, 0);
  Reaped reaped{server.pid};
  const std::uint16_t port = read_port(server);
  ASSERT_NE(port, 0) << "the server did not start";
  SilentSockets idle;
  idle.open(port, kIdle);
  WsClient client(port);
  auto ready = client.next();
  ASSERT_TRUE(ready) << "closed with " << client.close_code();
  EXPECT_EQ((*ready)["type"], "ready");
  client.send_json({{"cmd", "start"}});
  client.send_binary(pcm_silence(0.4));
  client.send_json({{"cmd", "stop"}});
  auto messages = client.until("done");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[messages.size() - 2]["type"], "final");
  // The server made its room by closing sockets of the crowd. Which ones it
  // chose depends on when each upgraded socket joined those that may go,
  // which a busy machine delays past the answer to its upgrade.
  std::vector<pollfd> crowd;
  for (int fd : idle.fds) crowd.push_back({fd, POLLRDHUP, 0});
  ASSERT_GT(::poll(crowd.data(), crowd.size(), static_cast<int>(std::chrono::milliseconds(kIoLimit).count())), 0)
      << "no idle socket was closed";
}

// Under the login's open-file limit, a crowd of sockets that send nothing and
// eight sessions that trickle audio at a tenth of real time, past their
// grace, on the server's eight decoders: the program's own socket stays open,
// though the crowd comes in the first seconds after it opened, before its
// client's first ping; and its dictation gets a decoder, one trickle's.
TEST(Cli, UnderTheLoginsLimitAFloodAndTricklesLeaveTheProgramItsDictation) {
  constexpr std::size_t kIdle = 800;  // more than the server keeps open under 1024 files
  constexpr std::size_t kTricklers = 8;
  constexpr std::size_t kOwnFiles = 64;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < kIdle + kTricklers + kOwnFiles) {
    rlimit raised{std::min<rlim_t>(own.rlim_max, kIdle + 512), own.rlim_max};
    if (raised.rlim_cur < kIdle + kTricklers + kOwnFiles || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      GTEST_SKIP() << "this process may open only " << own.rlim_max << " files";
    }
  }
  const ServerProcess server =
      start_server(temp_dir("nofile-trickle"), {"--max-decoders", std::to_string(kTricklers)}, rlimit{1024, 1024});
  ASSERT_GT(server.pid, 0);
  Reaped reaped{server.pid};
  const std::uint16_t port = read_port(server);
  ASSERT_NE(port, 0) << "the server did not start";
  const Timings defaults;

  WsClient program(port);
  ASSERT_TRUE(program.next());
  auto pinged = [&program] {
    try {
      program.send_json({{"cmd", "ping"}});
    } catch (const std::runtime_error&) {
      return false;  // closed
    }
    return !program.until("pong").empty();
  };

  std::vector<std::unique_ptr<WsClient>> tricklers;
  for (std::size_t i = 0; i < kTricklers; ++i) {
    tricklers.push_back(std::make_unique<WsClient>(port));
    ASSERT_TRUE(tricklers.back()->next());
    tricklers.back()->send_json({{"cmd", "start"}});
    tricklers.back()->send_binary(pcm_silence(0.01));
    tricklers.back()->send_json({{"cmd", "ping"}});
    ASSERT_FALSE(tricklers.back()->until("pong").empty()) << "a trickle's start was not taken";
  }
  const auto trickling_since = std::chrono::steady_clock::now();
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    std::vector<bool> open(kTricklers, true);
    while (trickling) {
      for (std::size_t i = 0; i < kTricklers; ++i) {
        if (!open[i]) continue;
        try {
          tricklers[i]->send_binary(pcm_silence(0.01));  // a tenth of real time, every 100 ms
        } catch (const std::runtime_error&) {
          open[i] = false;  // ended to make room
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto end_trickle = [&] {
    trickling = false;
    if (trickle.joinable()) trickle.join();
  };
  struct Stop {
    std::function<void()> end;
    ~Stop() { end(); }
  } stop{end_trickle};

  SilentSockets idle;
  idle.open(port, kIdle);
  EXPECT_TRUE(pinged()) << "the flood closed the program's socket, closed: " << program.closed();

  // The trickles' age passes their grace; the server's clock for each began
  // before its first running text came back.
  std::this_thread::sleep_until(trickling_since + defaults.session_grace + 500ms);
  program.send_json({{"cmd", "start"}});
  program.send_binary(pcm_silence(1.0));
  program.send_json({{"cmd", "stop"}});
  std::vector<json> answer;
  while (auto m = program.next()) {
    answer.push_back(*m);
    if ((*m)["type"] == "done" || (*m)["type"] == "error") break;
  }
  ASSERT_FALSE(answer.empty());
  ASSERT_GE(answer.size(), 2u) << answer.back().dump();
  EXPECT_EQ(answer[answer.size() - 2]["type"], "final") << answer.back().dump();
  EXPECT_EQ(answer.back()["type"], "done");

  end_trickle();
  std::size_t gave_way = 0;
  for (auto& t : tricklers) {
    const auto got = t->until("error", 200ms);
    if (!got.empty() && got.back()["message"] == "server busy") ++gave_way;
  }
  EXPECT_EQ(gave_way, 1u) << "one trickle makes room for one dictation";
}

}  // namespace
}  // namespace vokra::server::test
