// Where the command table runs its rows, through the real shell: the bridge
// on 127.0.0.1, the command thread, the async runtime and the blocking pool.
// Calls that wait on a model server that never answers must not hold up
// quick commands or each other, and the commands that change the overlay
// take effect in the order the page sent them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge_test_client.h"
#include "common/base64.h"
#include "fake_peer.h"
#include "fake_ws_peer.h"
#include "main/command_table.h"
#include "main/managed_state.h"
#include "platform/desktop.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/virtual_clock.h"
#include "shell/shell.h"
#include "streaming/live_env.h"
#include "wait_until.h"

namespace vokra {
namespace {

using namespace std::chrono_literals;
using shell::testing::BridgeTestClient;
using shell::testing::ConnectOptions;
using Clock = std::chrono::steady_clock;

// A model server that accepts every connection and never says a word. Its
// sockets close when it goes, so the calls hung on it end with the test.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 256) != 0) return;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        held_.push_back(fd);
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }
  std::size_t accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

// A loopback port nobody listens on: a request there fails at once.
std::uint16_t refused_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

class CommandRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_desktop_ = platform::desktop();
    platform::install_desktop(sim_);
    shell::ShellOptions options;
    options.print_window_lines = false;
    options.desktop_tray = false;
    shell_ = std::make_unique<shell::Shell>(options);
    shell_->state().manage<WindowState>(ws_);
    shell_->set_command_handler(commands::dispatch_command);
    ASSERT_TRUE(shell_->start().ok());
    ui_ = std::thread([this] { shell_->run(); });
    main_ = std::make_unique<BridgeTestClient>();
    ASSERT_EQ(main_->connect(shell_->port(), ConnectOptions{"main", shell_->token_of("main"), "", ""}), 101);
  }

  void TearDown() override {
    retire_overlay_threads();
    main_.reset();
    shell_->exit(0);
    if (ui_.joinable()) ui_.join();
    shell_.reset();
    platform::install_desktop(previous_desktop_);
  }

  // Ends every show and lets virtual time run until the overlay's own
  // threads (watchdog, topmost keeper, deferred hide) have all ended.
  void retire_overlay_threads() {
    ws_->active_show_id = 0;
    const auto deadline = Clock::now() + 10s;
    while (ws_->live_threads() > 0 && Clock::now() < deadline) {
      clock_->advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(ws_->live_threads(), 0) << "overlay threads still running";
  }

  std::uint32_t send(const std::string& cmd, const Json& args) {
    const std::uint32_t id = main_->next_id();
    main_->send_text(compact_dump(Json{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}));
    return id;
  }

  // More connection tests hung on `silent` than the network pool holds,
  // once that many are waiting there; their ids.
  std::vector<std::uint32_t> flood_with_hung_tests(SilentServer& silent) {
    const Json ai_test = {{"config", {{"provider", "ollama"}, {"api_url", silent.base()}, {"model", "m"}}}};
    std::vector<std::uint32_t> slow;
    for (int i = 0; i < 200; ++i) slow.push_back(send("test_ai_connection", ai_test));
    EXPECT_TRUE(testing::wait_until([&] { return silent.accepted() >= 128; })) << silent.accepted() << " accepted";
    return slow;
  }

  // The result of `id`, keeping in `got_` every other result that arrives
  // meanwhile, so a slow call answered in between cannot go unseen.
  Json answer_of(std::uint32_t id) {
    const auto until = Clock::now() + 120s;
    while (got_.count(id) == 0 && Clock::now() < until) {
      auto frame = main_->next(1s);
      if (!frame) continue;
      Json j = frame->json();
      if (j.value("t", "") == "result" && j["id"].is_number()) got_[j["id"].get<std::uint32_t>()] = j;
    }
    return got_.count(id) != 0 ? got_[id] : Json();
  }
  std::map<std::uint32_t, Json> got_;

  // Results by id until every id in `ids` is answered or `timeout` passes.
  std::map<std::uint32_t, Json> answers(const std::vector<std::uint32_t>& ids, std::chrono::milliseconds timeout) {
    std::map<std::uint32_t, Json> got;
    const auto deadline = Clock::now() + timeout;
    while (got.size() < ids.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      auto frame = main_->next(left);
      if (!frame) break;
      Json j = frame->json();
      if (j.value("t", "") != "result" || !j["id"].is_number()) continue;
      const auto id = j["id"].get<std::uint32_t>();
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) got[id] = j;
    }
    return got;
  }

  std::shared_ptr<platform::sim::VirtualClock> clock_ = std::make_shared<platform::sim::VirtualClock>();
  std::shared_ptr<platform::sim::SimDesktop> sim_ = platform::sim::SimDesktop::create(clock_);
  std::shared_ptr<platform::Desktop> previous_desktop_;
  std::shared_ptr<WindowState> ws_ = std::make_shared<WindowState>(clock_);
  std::unique_ptr<shell::Shell> shell_;
  std::thread ui_;
  std::unique_ptr<BridgeTestClient> main_;
};

TEST_F(CommandRuntime, QuickCommandsAnswerWhileFiftyModelCallsHang) {
  SilentServer silent;
  const Json polish = {{"request",
                        {{"text", "hello"},
                         {"ai_config", {{"provider", "deepseek"}, {"api_url", silent.base()}, {"api_key", "k"}, {"model", "m"}}}}}};
  const Json ai_test = {{"config", {{"provider", "ollama"}, {"api_url", silent.base()}, {"model", "m"}}}};
  std::vector<std::uint32_t> hung;
  for (int i = 0; i < 50; ++i) hung.push_back(i % 2 == 0 ? send("cloud_polish", polish) : send("test_ai_connection", ai_test));

  // Every one of them reaches the server and waits there at the same time.
  const auto deadline = Clock::now() + 20s;
  while (silent.accepted() < 50 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent.accepted(), 50u) << "calls queued behind the hung ones instead of running";

  // Far below the time-outs of the hung calls (30 to 90 s), which a call that
  // had to wait for a worker they hold would take; far above what a loaded
  // machine's scheduling adds.
  const auto bound = 5s;
  const std::string card = R"({"state":"failure","failureTitle":"T","failureDetail":"D","failureRecovery":"unknown","cardToken":1})";
  const std::pair<std::string, Json> quick[] = {
      {"present_overlay", {{"data", {{"state", "listening"}, {"elapsedSec", 1}}}}},
      {"update_overlay_state", {{"data", Json::parse(card)}}},
      {"show_overlay", Json::object()},
      {"hide_overlay", Json::object()},
      {"cloud_transcribe", {{"request", {{"sample_rate", 16000}, {"asr_config", {{"provider", "x"}}}}}}},
      // Another call of the blocking pool is not starved by the hung ones.
      {"test_ai_connection",
       {{"config", {{"provider", "deepseek"}, {"api_url", fmt::format("http://127.0.0.1:{}/v1", refused_port())}, {"model", "m"}}}}},
  };
  for (const auto& [cmd, args] : quick) {
    const auto started = Clock::now();
    const std::uint32_t id = send(cmd, args);
    auto got = answers({id}, 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    ASSERT_EQ(got.count(id), 1u) << cmd << " was not answered";
    EXPECT_LT(took, bound) << cmd << " took " << took.count() << " ms";
  }
  EXPECT_TRUE(answers(hung, 200ms).empty()) << "a call to the silent server ended: it was not hung";
}

// A live dictation beside 200 connection tests hung on a silent server (more
// than one pool holds): the session opens, its audio sends and its finish
// are all answered while every one of the slow calls is still waiting.
TEST_F(CommandRuntime, ALiveSessionIsServedWhileTwoHundredSlowCallsWait) {
  SilentServer silent;
  testing::FakeWsPeer dashscope;
  dashscope.script([](const testing::FakeWsPeer::Frame& f, const testing::FakeWsPeer::Seen&) {
    std::vector<testing::FakeWsPeer::Action> out;
    const std::string type = Json::parse(f.data).value("type", "");
    if (type == "session.update") {
      out.push_back(testing::FakeWsPeer::text(R"({"type":"session.created"})"));
      out.push_back(testing::FakeWsPeer::text(R"({"type":"session.updated"})"));
    } else if (type == "session.finish") {
      out.push_back(testing::FakeWsPeer::text(
          R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"done"})"));
      out.push_back(testing::FakeWsPeer::text(R"({"type":"session.finished"})"));
    }
    return out;
  });
  const auto previous = streaming::live_env();
  streaming::LiveEnv env = *previous;
  env.asr.endpoints.dashscope_ws = dashscope.base();
  streaming::set_live_env(env);

  const std::vector<std::uint32_t> slow = flood_with_hung_tests(silent);
  ASSERT_FALSE(HasFailure());
  Json opened = answer_of(send("qwen_stream_open", {{"config", {{"provider", "qwen_realtime"}, {"api_key", "k"}}},
                                                    {"realtime", true}}));
  ASSERT_EQ(opened.value("ok", false), true) << opened.dump();
  const std::string chunk = base64::encode(std::string(6400, '\x01'));
  for (int i = 0; i < 10; ++i) {
    Json sent = answer_of(send("qwen_stream_send", {{"pcmB64", chunk}}));
    ASSERT_EQ(sent.value("ok", false), true) << sent.dump();
  }
  Json finished = answer_of(send("qwen_stream_finish", Json::object()));
  EXPECT_EQ(finished.value("value", Json()), "done") << finished.dump();
  for (std::uint32_t id : slow) EXPECT_EQ(got_.count(id), 0u) << "a slow call ended before the live session was served";
  streaming::set_live_env(*previous);
}

// A dictation's clean-up beside 200 connection tests hung on a silent
// server (more than the network pool holds): it reaches its own service and
// its text comes back while every one of the slow calls is still waiting.
TEST_F(CommandRuntime, ADictationsCleanUpIsServedWhileTwoHundredSlowTestsWait) {
  SilentServer silent;
  testing::FakePeer llm;
  llm.reply({200, R"({"choices":[{"message":{"content":"Hello, world."},"finish_reason":"stop"}]})"});

  const std::vector<std::uint32_t> slow = flood_with_hung_tests(silent);
  ASSERT_FALSE(HasFailure());

  const Json polish = {{"request",
                        {{"text", "hello world"},
                         {"ai_config", {{"provider", "deepseek"}, {"api_url", llm.base() + "/v1"}, {"api_key", "k"}, {"model", "m"}}}}}};
  const Json polished = answer_of(send("cloud_polish", polish));
  ASSERT_FALSE(polished.is_null()) << "the clean-up was not answered";
  EXPECT_EQ(polished.value("ok", false), true) << polished.dump();
  EXPECT_EQ(polished["value"].value("text", ""), "Hello, world.") << polished.dump();
  EXPECT_EQ(llm.seen().size(), 1u);
  for (std::uint32_t slow_id : slow) EXPECT_EQ(got_.count(slow_id), 0u) << "a slow call ended before the clean-up was served";
}

// Two overlay commands sent back to back: the overlay ends in the state of
// the later one, every time.
TEST_F(CommandRuntime, OverlayCommandsTakeEffectInCallOrder) {
  const Json listening = {{"state", "listening"}, {"elapsedSec", 3}};
  const Json thinking = {{"state", "thinking"}};
  const Json card = {{"state", "failure"}, {"failureTitle", "T"}, {"failureDetail", "D"},
                     {"failureRecovery", "unknown"}, {"cardToken", 7}};
  Json kept_card = card;
  kept_card["failureRecovery"] = "history";
  const Json blank = {{"state", "blank"}};
  struct Sequence {
    const char* name;
    std::pair<std::string, Json> first, second;
    Json payload;  // what the overlay holds at the end
    bool shown;    // whether a show is current at the end
  };
  const Sequence sequences[] = {
      {"update then present", {"update_overlay_state", {{"data", listening}}}, {"present_overlay", {{"data", card}}}, card, true},
      {"hide then present", {"hide_overlay", Json::object()}, {"present_overlay", {{"data", listening}}}, listening, true},
      {"present then hide", {"present_overlay", {{"data", listening}}}, {"hide_overlay", Json::object()}, blank, false},
      {"listening then thinking", {"update_overlay_state", {{"data", listening}}},
       {"update_overlay_state", {{"data", thinking}}}, thinking, true},
      {"card then its recovery", {"present_overlay", {{"data", card}}}, {"update_overlay_state", {{"data", kept_card}}},
       kept_card, true},
  };
  // The window exists and a show is current before the trials start.
  ASSERT_EQ(answers({send("present_overlay", {{"data", listening}})}, 10s).size(), 1u);

  for (const auto& seq : sequences) {
    int wrong = 0;
    for (int trial = 0; trial < 200; ++trial) {
      const std::uint32_t a = send(seq.first.first, seq.first.second);
      const std::uint32_t b = send(seq.second.first, seq.second.second);
      ASSERT_EQ(answers({a, b}, 10s).size(), 2u) << seq.name << ": unanswered";
      const bool shown = ws_->active_show_id.load() != 0;
      if (ws_->payload.get() != std::optional<Json>(seq.payload) || (seq.shown && !shown) || (!seq.shown && shown)) {
        ++wrong;
      }
      // The show stays current for the sequences that start from one.
      if (!seq.shown || trial % 20 == 19) {
        retire_overlay_threads();
        ASSERT_EQ(answers({send("present_overlay", {{"data", listening}})}, 10s).size(), 1u);
      }
    }
    EXPECT_EQ(wrong, 0) << seq.name << ": the earlier command won " << wrong << " of 200 trials";
  }
}

}  // namespace
}  // namespace vokra
