// The Chromium host against Debian's real browser, headless: the main page
// served by the real bridge loads and connects, the record's visibility
// reaches the window, the device permissions hold, a renderer killed for real
// is reported and reloaded, and nothing of the browser outlives the host.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/paths.h"
#include "shell/webview/chromium_host.h"
#include "shell/webview/devtools_pipe.h"
#include "shell/shell.h"
#include "shell/webview/tls_probe.h"
#include "shell/window_registry.h"
#include "test_ca.h"
#include "wait_until.h"

namespace vokra::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kChromium = "/usr/bin/chromium";

// A browser's first start on a machine busy with other builds and browsers
// can take most of a minute; a page that never connects still fails.
constexpr auto kConnectLimit = 90s;

// Waits until `ready` holds; fails the test with `what` after `limit`.
bool until(const std::function<bool()>& ready, std::chrono::milliseconds limit, const std::string& what) {
  if (vokra::testing::wait_until(ready, limit)) return true;
  ADD_FAILURE() << "timed out waiting for " << what;
  return false;
}

// The process failures a host reports on its own thread, read from the test's.
class FailureLog {
 public:
  void add(int kind) {
    std::lock_guard lock(mu_);
    kinds_.push_back(kind);
  }
  std::vector<int> kinds() const {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  bool wait_for(int kind, std::chrono::milliseconds limit, const std::string& what) const {
    return until([&] { return std::ranges::count(kinds(), kind) > 0; }, limit, what);
  }
  // A page still booting on a loaded machine can stay silent for longer
  // than a probe waits, whenever that happens; the other kinds remain.
  std::vector<int> besides_silence() const {
    std::vector<int> out = kinds();
    std::erase(out, kRenderProcessUnresponsive);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> kinds_;
};

constexpr pid_t kAnyGroup = -1;

// Live processes of the process group `group` (or of any) whose command line
// holds `marker`.
std::vector<pid_t> processes(pid_t group, const std::string& marker = "") {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if ((group != kAnyGroup && pgrp != group) || state == "Z") continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmd)), {});
    if (cmdline.find(marker) == std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class ChromiumHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
    ShellOptions options;
    options.print_window_lines = false;
    shell_ = std::make_unique<Shell>(options);
    ASSERT_TRUE(shell_->start().ok());
    ui_ = std::thread([this] { shell_->run(); });
    profile_ = fs::temp_directory_path() / ("vokra-chromium-test-" + std::to_string(::getpid()));
  }

  void TearDown() override {
    host_.reset();
    if (shell_) {
      shell_->exit(0);
      if (ui_.joinable()) ui_.join();
      shell_.reset();
    }
    std::error_code ec;
    fs::remove_all(profile_, ec);
  }

  ChromiumOptions options() const {
    ChromiumOptions o;
    o.binary = kChromium;
    o.profile_dir = profile_;
    o.headless = true;
    o.extra_args = {"--disable-gpu"};
    // A loaded machine answers slowly; what is tested is the answer.
    o.call_timeout = 30s;
    o.tls_probe_timeout = 10s;
    return o;
  }

  void open(ChromiumHostEvents events) { open(std::move(events), options()); }

  void open(ChromiumHostEvents events, const ChromiumOptions& o) {
    auto host = ChromiumHost::open(o, shell_->windows().page_url("main"), *shell_->windows().get("main"), std::move(events));
    ASSERT_TRUE(host.ok()) << host.error();
    host_ = std::move(*host);
  }

  bool page_loaded() const {
    auto info = shell_->windows().get("main");
    return info && info->page_loaded;
  }

  // Connected over the bridge, and answering the test's own evaluations,
  // which the host takes a moment after the page has its credentials.
  bool page_ready() { return page_loaded() && host_ && host_->evaluate("0").ok(); }

  std::string eval_text(const std::string& expression) {
    auto v = host_->evaluate(expression);
    return v && v->is_string() ? v->get<std::string>() : std::string("<") + (v ? v->dump() : v.error()) + ">";
  }

  std::unique_ptr<Shell> shell_;
  std::thread ui_;
  fs::path profile_;
  std::unique_ptr<ChromiumHost> host_;
};

TEST_F(ChromiumHostTest, MainPageConnectsAndAKilledRendererIsReportedAndReloaded) {
  FailureLog failures;
  ChromiumHost* host = nullptr;
  std::atomic<int> answers_once_reloading{-1};
  ChromiumOptions o = options();
  o.page_connect_grace = 2s;
  open({.process_failed =
            [&](int kind) {
              failures.add(kind);
              if (kind != kRenderProcessExited) return;
              host->reload();
              // Not yet connected again, but within the reload's own grace.
              answers_once_reloading = host->page_answers(false) ? 1 : 0;
            },
        .window_closed = nullptr,
        .permission = nullptr,
        .certificate_error = nullptr},
       o);
  host = host_.get();
  ASSERT_TRUE(until([&] { return page_ready(); }, kConnectLimit, "the main page to connect to the bridge"));
  ASSERT_TRUE(host_->evaluate("window.beforeCrash = 1").ok());
  // The first load's grace is over before the crash, so only the reload can
  // give the page its time to connect again.
  ASSERT_TRUE(until([&] { return !host_->page_answers(false); }, 10s, "the first load's grace to pass"));

  const auto renderers = processes(host_->browser_pid(), "--type=renderer");
  ASSERT_FALSE(renderers.empty()) << "no renderer process under the browser";
  for (pid_t pid : renderers) ::kill(pid, SIGKILL);

  // The report waits behind whatever the host was still asking the page
  // when it died, each question for up to its time limit.
  ASSERT_TRUE(failures.wait_for(kRenderProcessExited, kConnectLimit, "the renderer's end to be reported"));
  EXPECT_EQ(failures.besides_silence().front(), kRenderProcessExited);
  // A fresh document, connected again through the bridge.
  EXPECT_TRUE(until([&] { return eval_text("typeof window.beforeCrash") == "undefined" && page_loaded(); }, kConnectLimit,
                    "the page to load again"));
  EXPECT_EQ(answers_once_reloading.load(), 1) << "a page being reloaded after its renderer died counted as lost";
  EXPECT_TRUE(host_->alive());
}

// The watchdog rebuilds the main window when its web view stops answering,
// which for a browser that died is the host no longer being alive.
TEST_F(ChromiumHostTest, ABrowserThatDiesIsReportedAndNoLongerAlive) {
  FailureLog failures;
  open({.process_failed = [&](int kind) { failures.add(kind); },
        .window_closed = nullptr,
        .permission = nullptr,
        .certificate_error = nullptr});
  ASSERT_TRUE(until([&] { return page_ready(); }, kConnectLimit, "the main page to connect"));
  ASSERT_TRUE(host_->alive());
  std::error_code ec;
  const fs::path singleton = fs::read_symlink(profile_ / "SingletonSocket", ec).parent_path();
  ASSERT_FALSE(ec) << "the browser holds its profile with no singleton socket: " << ec.message();
  ASSERT_TRUE(fs::is_directory(singleton)) << singleton;
  ASSERT_EQ(::kill(host_->browser_pid(), SIGKILL), 0);
  EXPECT_TRUE(until([&] { return !host_->alive(); }, 10s, "the host to see the browser gone"));
  EXPECT_TRUE(failures.wait_for(kBrowserProcessExited, 10s, "the browser's exit to be reported"));
  EXPECT_EQ(failures.besides_silence(), std::vector<int>{kBrowserProcessExited});
  // Killed, it could not remove what holds its profile; the host does, once
  // it has reaped it, so no crash leaves a folder behind in the temp folder.
  host_.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(singleton))) << singleton;
  for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile_ / name))) << name;
  }
}

TEST_F(ChromiumHostTest, APageThatStopsAnsweringIsReportedOnce) {
  FailureLog failures;
  ChromiumOptions o = options();
  o.probe_interval = 200ms;
  o.probe_timeout = 2s;
  auto host = ChromiumHost::open(o, shell_->windows().page_url("main"), *shell_->windows().get("main"),
                                 {.process_failed = [&](int kind) { failures.add(kind); },
                                  .window_closed = nullptr,
                                  .permission = nullptr,
                                  .certificate_error = nullptr});
  ASSERT_TRUE(host.ok()) << host.error();
  host_ = std::move(*host);
  ASSERT_TRUE(until([&] { return page_ready(); }, kConnectLimit, "the main page to connect"));
  // On a loaded machine the page can still be busy booting for longer than
  // a probe may wait, and that silence is reported too. Once the page has
  // been idle every such probe has been judged, and its report, queued on
  // the host's thread, is in once the window has followed a change queued
  // after it.
  ASSERT_TRUE(host_->evaluate("new Promise((r) => requestIdleCallback(() => r(1)))").ok());
  auto info = *shell_->windows().get("main");
  for (const bool visible : {false, true}) {
    info.visible = visible;
    ++info.requests;  // as the registry counts a request
    host_->mirror(info);
    const std::string state = visible ? "visible" : "hidden";
    ASSERT_TRUE(until([&] { return eval_text("document.visibilityState") == state; }, 20s, "the window " + state));
  }
  const std::size_t before = failures.kinds().size();
  ASSERT_TRUE(host_->evaluate("setTimeout(() => { for (;;) {} }, 0), 1").ok());
  ASSERT_TRUE(until([&] { return failures.kinds().size() > before; }, 20s, "the hung page to be reported"));
  const auto reported = failures.kinds();
  std::this_thread::sleep_for(3 * (o.probe_interval + o.probe_timeout));  // more silent probes
  EXPECT_EQ(failures.kinds(), reported);
  for (int kind : reported) EXPECT_EQ(kind, kRenderProcessUnresponsive);
}

TEST_F(ChromiumHostTest, MicrophoneOnlyForTheOwnOriginAndNoCamera) {
  const std::string origin = fmt::format("http://127.0.0.1:{}", shell_->port());
  std::mutex mu;
  std::vector<std::string> asked;
  open({.process_failed = nullptr,
        .window_closed = nullptr,
        .permission =
            [&](const PermissionRequest& request) {
              std::lock_guard lock(mu);
              asked.push_back(fmt::format("{} {}", static_cast<int>(request.kind), request.origin));
              return request.kind == PermissionKind::Microphone && request.origin == origin ? PermissionDecision::Allow
                                                                                             : PermissionDecision::Deny;
            },
        .certificate_error = nullptr});
  ASSERT_TRUE(until([&] { return page_ready(); }, kConnectLimit, "the main page to connect"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, (std::vector<std::string>{"1 ", "1 " + origin, "2 ", "2 " + origin}));
  }
  EXPECT_EQ(eval_text("navigator.permissions.query({name: 'microphone'}).then(p => p.state)"), "granted");
  EXPECT_EQ(eval_text("navigator.permissions.query({name: 'camera'}).then(p => p.state)"), "denied");
}

// SHA-256 of the certificate file's public key (SubjectPublicKeyInfo, DER).
std::string spki_of(const std::string& pem_path) {
  FILE* f = std::fopen(pem_path.c_str(), "r");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  unsigned char* der = nullptr;
  int len = cert ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der) : -1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::string hex;
  if (len > 0 && EVP_Digest(der, static_cast<std::size_t>(len), digest, &n, EVP_sha256(), nullptr) == 1) {
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  }
  OPENSSL_free(der);
  X509_free(cert);
  return hex;
}

// A server whose certificate the browser does not trust: a request goes
// through only when the handler accepts the key that server presents.
TEST_F(ChromiumHostTest, AnUntrustedCertificateIsJudgedByTheKeyTheServerPresents) {
  testing::TestCa ca;
  httplib::SSLServer server(ca.server_cert_path().c_str(), ca.server_key_path().c_str());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("reached", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string url = fmt::format("https://127.0.0.1:{}/", port);
  const std::string key = spki_of(ca.server_cert_path());
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(server_spki_sha256(url, 3s).value(), key);

  std::mutex mu;
  std::string pinned = std::string(64, '0');
  std::vector<std::string> asked;
  open({.process_failed = nullptr,
        .window_closed = nullptr,
        .permission = nullptr,
        .certificate_error =
            [&](const CertificateError& error) {
              std::lock_guard lock(mu);
              asked.push_back(error.request_uri + " " + error.spki_sha256);
              return error.spki_sha256 == pinned ? CertificateDecision::AlwaysAllow : CertificateDecision::Reject;
            }});
  ASSERT_TRUE(until([&] { return page_ready(); }, kConnectLimit, "the main page to connect"));
  const std::string fetch = fmt::format("fetch('{}').then(r => r.text()).catch(e => 'refused')", url);
  EXPECT_EQ(eval_text(fetch), "refused");
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), url + " " + key);
    pinned = key;
  }
  // On a loaded machine one request can still meet the refusal given to the
  // first; what matters is that the pinned key lets requests through.
  EXPECT_TRUE(until([&] { return eval_text(fetch) == "reached"; }, 30s, "a request with the pinned key"));
  server.stop();
  serving.join();
}

// Pages of the test's own on 127.0.0.1, counting what was asked of them.
class PageServer {
 public:
  PageServer() { port_ = server_.bind_to_any_port("127.0.0.1"); }
  ~PageServer() {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }
  // Once every page is set: a browser asking earlier waits in the backlog.
  void serve() {
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void page(const std::string& path, const std::string& html) {
    server_.Get(path, [this, path, html](const httplib::Request&, httplib::Response& res) {
      count(path);
      res.set_content(html, "text/html");
    });
  }
  void redirect(const std::string& path, const std::string& to) {
    server_.Get(path, [this, path, to](const httplib::Request&, httplib::Response& res) {
      count(path);
      res.set_redirect(to);
    });
  }
  // Anything posted (a beacon) is only counted.
  void sink(const std::string& path) {
    server_.Post(path, [this, path](const httplib::Request&, httplib::Response& res) {
      count(path);
      res.status = 204;
    });
  }
  int asked(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = asked_.find(path);
    return it == asked_.end() ? 0 : it->second;
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void count(const std::string& path) {
    std::lock_guard lock(mu_);
    ++asked_[path];
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
  mutable std::mutex mu_;
  std::map<std::string, int> asked_;
};

// The page was led to another origin before the host reached it: neither
// that document nor the one the host then loads (led away again) learns
// the token, not even through the event that tells a page it came late.
TEST_F(ChromiumHostTest, TheCredentialsNeverReachADocumentOfAnotherOrigin) {
  PageServer ours, other;
  other.sink("/leak");
  other.page("/", "<script>const leak = () => navigator.sendBeacon('/leak');"
                  "if ('__vokraBridge' in window) leak(); addEventListener('vokra-bridge', leak);</script>");
  ours.redirect("/index.html", other.origin() + "/");
  ours.serve();
  other.serve();
  auto host = ChromiumHost::open(options(), ours.origin() + "/index.html#label=main&token=not-for-others", WindowInfo{}, {});
  ASSERT_TRUE(host.ok()) << host.error();
  host_ = std::move(*host);
  // The first document was not ours, so the host loaded the page again.
  ASSERT_TRUE(until([&] { return ours.asked("/index.html") == 2 && other.asked("/") == 2; }, kConnectLimit,
                    "the page to be loaded again"));
  ASSERT_TRUE(until([&] { return eval_text("document.readyState") == "complete"; }, kConnectLimit, "the second load"));
  EXPECT_EQ(eval_text("location.origin"), other.origin());
  EXPECT_EQ(eval_text("typeof window.__vokraBridge"), "undefined");
  EXPECT_EQ(other.asked("/leak"), 0);
}

// The host reaches the page only after the page's own scripts ran; the
// page learns its credentials then, by the event. The host's start-up
// exchanges fail until the page says its scripts ran, so that order holds
// however slowly a busy machine loads the page.
TEST_F(ChromiumHostTest, APageWhoseScriptsRanBeforeItsCredentialsGetsThemWithTheEvent) {
  PageServer ours;
  ours.sink("/ran");
  ours.page("/index.html", "<script>window.ranWithout = !('__vokraBridge' in window);"
                           "addEventListener('vokra-bridge', () => { window.late = window.__vokraBridge.token; });"
                           "navigator.sendBeacon('/ran');</script>");
  ours.serve();
  ChromiumOptions o = options();
  o.startup_timeout = 2 * kConnectLimit;
  o.fail_startup_exchanges = std::make_shared<std::atomic<int>>(std::numeric_limits<int>::max());
  auto host = ChromiumHost::open(o, ours.origin() + "/index.html#label=main&token=late-token", WindowInfo{}, {});
  ASSERT_TRUE(host.ok()) << host.error();
  host_ = std::move(*host);
  ASSERT_TRUE(until([&] { return ours.asked("/ran") > 0; }, kConnectLimit, "the page's scripts to run"));
  o.fail_startup_exchanges->store(0);
  EXPECT_TRUE(until([&] { return eval_text("window.ranWithout && window.late") == "late-token"; }, kConnectLimit,
                    "the page to get its credentials by the event"));
}

TEST(TlsProbe, OnlyTlsAddressesThatAnswer) {
  for (const char* url : {"http://127.0.0.1:1/", "wss://127.0.0.1:1/x", "https://[::1/"}) {
    EXPECT_FALSE(server_spki_sha256(url, 1s).ok()) << url;
  }
}

TEST_F(ChromiumHostTest, TheRecordsVisibilityReachesTheWindowAndClosingLeavesNoProcess) {
  open({});
  ASSERT_TRUE(until([&] { return page_ready(); }, kConnectLimit, "the main page to connect"));
  auto info = *shell_->windows().get("main");
  info.visible = false;
  ++info.requests;  // as the registry counts a request
  host_->mirror(info);
  EXPECT_TRUE(until([&] { return eval_text("document.visibilityState") == "hidden"; }, 10s, "a minimised window"));
  info.visible = true;
  info.focused = true;
  ++info.requests;
  host_->mirror(info);
  EXPECT_TRUE(until([&] { return eval_text("document.visibilityState") == "visible"; }, 10s, "a shown window"));

  const pid_t group = host_->browser_pid();
  ASSERT_FALSE(processes(group).empty());
  host_.reset();
  // A killed process takes a moment to go.
  EXPECT_TRUE(until([&] { return processes(group).empty(); }, 5s, "every browser process to end with the host"));
}

TEST_F(ChromiumHostTest, AMissingBrowserIsAClearErrorAtOnce) {
  ChromiumOptions o = options();
  o.binary = (profile_ / "no-such-chromium").string();
  auto host = ChromiumHost::open(o, shell_->windows().page_url("main"), WindowInfo{}, {});
  ASSERT_FALSE(host.ok());
  EXPECT_NE(host.error().find(o.binary), std::string::npos) << host.error();
  EXPECT_NE(host.error().find("No such file"), std::string::npos) << host.error();
}

TEST_F(ChromiumHostTest, TheShellShowsMainInTheBrowserAgainWhenRebuiltAndClosesItWithTheProgram) {
  shell_->exit(0);
  ui_.join();
  ShellOptions so;
  so.print_window_lines = false;
  so.chromium = options();
  shell_ = std::make_unique<Shell>(so);
  ASSERT_TRUE(shell_->start().ok());
  ui_ = std::thread([this] { shell_->run(); });
  ASSERT_TRUE(until([&] { return page_loaded(); }, kConnectLimit, "the shell's browser to connect the main page"));
  EXPECT_FALSE(processes(kAnyGroup, profile_.string()).empty());
  // Built again, the window gets a browser of its own on the same profile.
  ASSERT_TRUE(shell_->windows().destroy("main").ok());
  ASSERT_TRUE(shell_->windows().create("main", "index.html", Size{800, 600}, true).ok());
  ASSERT_TRUE(until([&] { return page_loaded(); }, kConnectLimit, "the rebuilt window's page to connect"));
  EXPECT_TRUE(shell_->windows().query_visible("main").ok());
  shell_->exit(0);
  ui_.join();
  shell_.reset();
  EXPECT_TRUE(until([&] { return processes(kAnyGroup, profile_.string()).empty(); }, 5s, "the browser to end with the shell"));
}

TEST(WindowRecords, EveryChangeIsReportedWithTheNewRecord) {
  WindowRegistry windows;
  std::vector<std::string> seen;
  WindowRegistry::Hooks hooks;
  hooks.changed = [&](const WindowInfo& w) {
    seen.push_back(fmt::format("{} visible={} focused={} {}x{}", w.label, w.visible, w.focused, w.size.width, w.size.height));
  };
  windows.set_hooks(hooks);
  ASSERT_TRUE(windows.create("main", "index.html", Size{800, 600}, false).ok());
  ASSERT_TRUE(windows.create("overlay", "overlay.html", Size{300, 100}, false).ok());
  ASSERT_TRUE(windows.show("main").ok());
  ASSERT_TRUE(windows.set_focus("main").ok());
  ASSERT_TRUE(windows.set_focus("overlay").ok());  // main loses the focus: both change
  ASSERT_TRUE(windows.set_size("main", Size{1024, 700}).ok());
  EXPECT_FALSE(windows.set_size("main", Size{0, 700}).ok());  // refused: nothing changed
  ASSERT_TRUE(windows.hide("main").ok());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "main visible=true focused=false 800x600",
                      "main visible=true focused=true 800x600",
                      "main visible=true focused=false 800x600",
                      "overlay visible=false focused=true 300x100",
                      "main visible=true focused=false 1024x700",
                      "main visible=false focused=false 1024x700",
                  }));
}

TEST(BrowserArgs, SplitOnAnyBlankRun) {
  EXPECT_EQ(split_browser_args("  --a   --b=1\t--c \n"), (std::vector<std::string>{"--a", "--b=1", "--c"}));
  EXPECT_TRUE(split_browser_args(" ").empty());
}

}  // namespace
}  // namespace vokra::shell

namespace vokra::shell {
namespace {

// What the browser's own settings page reads for a preference of `profile`,
// asked of a browser started on that profile alone.
Result<Json> browser_preference(const fs::path& profile, const std::string& name) {
  DevToolsPipe::Spawn spawn;
  spawn.binary = kChromium;
  spawn.args = {"--user-data-dir=" + profile.string(), "--headless=new", "--no-first-run", "--disable-gpu"};
  if (::geteuid() == 0) spawn.args.emplace_back("--no-sandbox");
  auto pipe = DevToolsPipe::start(spawn, [](const std::string&, const Json&, const std::string&) {}, [] {});
  if (!pipe) return Error{pipe.error()};
  // The browser opens no internal page named on its command line.
  if (auto made = (*pipe)->call("Target.createTarget", {{"url", "chrome://settings/passwords"}}, 30s); !made) {
    return Error{"no settings page: " + made.error()};
  }
  std::string session;
  std::string last = "no settings page";
  Result<Json> value = Error{"the settings page never answered"};
  vokra::testing::wait_until(
      [&] {
        if (session.empty()) {
          auto targets = (*pipe)->call("Target.getTargets", Json::object(), 10s);
          if (!targets) return (last = targets.error()), false;
          last = targets->dump();
          for (const auto& t : (*targets)["targetInfos"]) {
            if (t.value("type", "") != "page" || t.value("url", "").rfind("chrome://settings", 0) != 0) continue;
            auto attached = (*pipe)->call("Target.attachToTarget", {{"targetId", t["targetId"]}, {"flatten", true}}, 10s);
            if (attached) session = (*attached).value("sessionId", "");
          }
          if (session.empty()) return false;
        }
        const std::string expression = "new Promise((r) => chrome.settingsPrivate.getPref(" + Json(name).dump() +
                                       ", (p) => r(p ? p.value : null)))";
        auto answer = (*pipe)->call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                                    10s, session);
        if (!answer || !(*answer)["result"].contains("value")) return (last = answer ? answer->dump() : answer.error()), false;
        value = (*answer)["result"]["value"];
        return true;
      },
      kConnectLimit);
  (*pipe)->close(5s);
  if (!value) return Error{value.error() + ": " + last};
  return value;
}

// After a key is saved the browser would offer, in its own language and over
// our page, to keep it as a password. A profile a browser already used with
// the offer on has it off once the host started there, with the browser's
// other preferences kept, and the browser itself reads it so.
TEST_F(ChromiumHostTest, TheBrowserNeverOffersToSaveAPassword) {
  fs::create_directories(profile_ / "Default");
  std::ofstream(profile_ / "Default" / "Preferences")
      << R"({"credentials_enable_service":true,"browser":{"kept":7},"profile":{"password_manager_enabled":true,"name":"x"}})";
  open({});
  ASSERT_TRUE(until([&] { return page_loaded(); }, kConnectLimit, "the main page to connect"));
  host_.reset();

  auto bytes = paths::read_regular_file(profile_ / "Default" / "Preferences", 8 << 20);
  ASSERT_TRUE(bytes) << bytes.error();
  auto prefs = parse_json_lenient(std::string(bytes->begin(), bytes->end()));
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ((*prefs)["browser"]["kept"], 7);
  EXPECT_EQ((*prefs)["profile"]["name"], "x");

  auto offered = browser_preference(profile_, "credentials_enable_service");
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_EQ(*offered, false);
}

// What the profile's preferences hold before the browser starts, whatever
// was there: the offer is off, and a file that is no preferences is replaced.
TEST(PasswordOffer, IsOffWhateverThePreferencesHeld) {
  const fs::path profile = fs::temp_directory_path() / ("vokra-prefs-test-" + std::to_string(::getpid()));
  const struct {
    const char* name;
    std::optional<std::string> before;
  } cases[] = {
      {"no file", std::nullopt},
      {"not JSON", "{\"credentials_enable_service\": tr"},
      {"not an object", "[1,2]"},
      {"odd types", R"({"credentials_enable_service":"no","profile":3})"},
      {"already off", R"({"credentials_enable_service":false,"profile":{"password_manager_enabled":false},"k":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(profile);
    if (c.before) {
      fs::create_directories(profile / "Default");
      std::ofstream(profile / "Default" / "Preferences") << *c.before;
    }
    ASSERT_TRUE(keep_password_manager_off(profile));
    auto bytes = paths::read_regular_file(profile / "Default" / "Preferences", 1 << 20);
    ASSERT_TRUE(bytes) << bytes.error();
    auto prefs = parse_json_lenient(std::string(bytes->begin(), bytes->end()));
    ASSERT_TRUE(prefs && prefs->is_object());
    EXPECT_EQ((*prefs)["credentials_enable_service"], false);
    EXPECT_EQ((*prefs)["profile"]["password_manager_enabled"], false);
  }
  fs::remove_all(profile);
}

}  // namespace
}  // namespace vokra::shell
