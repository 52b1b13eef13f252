// Clean-up through an OpenAI-compatible endpoint: a local fake records what
// the server asked and answers as configured.
#include <gtest/gtest.h>

#include <httplib.h>

#include <mutex>
#include <thread>

#include "cleanup.h"
#include "test_support.h"

namespace vokra::server::test {
namespace {

// Runs a server against a chat-completions fake on loopback and checks what its "final" message
// carries, with the model answering, failing or switched off. In a session test, cleaning_config
// points the server at the fake, then a WebSocket client sends start, silence and stop, by
// final_of or by hand. The fake records a request before it replies, so the request can be read
// once the session is done. Its handler reads answer_, status_ and delay_ without the mutex, so
// set them before a session starts. The last test calls the message builder and reply tidier
// directly.
class FakeLlm {
 public:
  FakeLlm() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on the HTTP server's threads while the test reads from its own. The
        // lock ends before the sleep, so a slow answer does not hold up requests() or auth(), and
        // both lists grow together: one index means one request.
        std::lock_guard lock(mu_);
        // Without exceptions, a malformed body is recorded as a discarded value instead of
        // throwing inside the handler.
        requests_.push_back(json::parse(req.body, nullptr, false));
        auth_.push_back(req.get_header_value("Authorization"));
      }
      std::this_thread::sleep_for(delay_);
      if (status_ != 200) {
        res.status = status_;
        res.set_content(R"({"error":{"message":"nope"}})", "application/json");
        return;
      }
      // The extra brace level makes "choices" an array holding one object.
      json reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", answer_}}}}}}};
      res.set_content(reply.dump(), "application/json");
    });
    // Binding before the thread starts means base_url() has the real port as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeLlm() {
    // stop() makes listen_after_bind() return; join() would otherwise wait for ever.
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<json> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::string answer_ = "<think>hmm</think>\nHello, there.";
  int status_ = 200;
  std::chrono::milliseconds delay_{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<json> requests_;
  std::vector<std::string> auth_;
};

// The scripted text "hello there" differs from the fake's "Hello, there.", so a test can tell
// recognised text from cleaned text.
ServerConfig cleaning_config(const FakeLlm& llm, const std::string& dir) {
  ServerConfig cfg = scripted_config(dir);
  cfg.script.text = "hello there";
  cfg.llm.base_url = llm.base_url();
  cfg.llm.model = "tidy-1";
  cfg.llm.api_key = "sk-test-secret-4711";
  cfg.log_file = dir + "/server.log";
  return cfg;
}

// Reads on to "done", so the same client can start another session afterwards. Answers a null JSON
// value when no "final" came.
json final_of(WsClient& c, const json& start, const json& stop = {{"cmd", "stop"}}) {
  c.send_json(start);
  c.send_binary(pcm_silence(0.3));
  c.send_json(stop);
  auto msgs = c.until("done");
  for (const auto& m : msgs)
    if (m["type"] == "final") return m;
  return {};
}

TEST(Cleanup, FinalCarriesTheModelsAnswerAndEvidence) {
  FakeLlm llm;
  llm.delay_ = 150ms;  // llm_ms must show the model's time, not a constant
  auto dir = temp_dir("llm");
  RunningServer s(cleaning_config(llm, dir));
  EXPECT_EQ(http(s.port(), "GET", "/healthz").json_body()["llm"], true);
  WsClient c(s.port());
  EXPECT_EQ((*c.next())["llm"], true);
  auto fin = final_of(c, {{"cmd", "start"}, {"system_prompt", "Tidy it."}});
  ASSERT_FALSE(fin.is_null());
  EXPECT_EQ(fin["asr_text"], "hello there");
  EXPECT_EQ(fin["llm_text"], "Hello, there.") << "reasoning block dropped";
  EXPECT_EQ(fin["llm_debug"]["provider"], "openai_compat");
  EXPECT_FALSE(fin["llm_debug"].contains("error"));
  EXPECT_GE(fin["llm_ms"].get<long long>(), 150);
  EXPECT_LT(fin["asr_ms"].get<long long>(), 150) << "recognition time does not absorb the model's";
  // The start sent no text_context, so the key is absent rather than false.
  EXPECT_FALSE(fin.contains("context_applied"));

  auto reqs = llm.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["model"], "tidy-1");
  EXPECT_EQ(reqs[0]["messages"][0]["role"], "system");
  EXPECT_EQ(reqs[0]["messages"][0]["content"], "Tidy it.");
  EXPECT_EQ(reqs[0]["messages"][1]["content"], "hello there");
  EXPECT_EQ(llm.auth()[0], "Bearer sk-test-secret-4711");
  s.server->stop();
  // Looks for the key's beginning only, so a key cut short in the log is found too.
  EXPECT_EQ(read_file(dir + "/server.log").find("sk-test-secret"), std::string::npos) << "the key reached the log";
}

TEST(Cleanup, DisableAiOnStartOrStopSkipsTheCall) {
  FakeLlm llm;
  RunningServer s(cleaning_config(llm, temp_dir("noai")));
  WsClient c(s.port());
  c.next();
  const std::vector<std::pair<json, json>> cases = {
      {{{"cmd", "start"}, {"disable_ai", true}}, {{"cmd", "stop"}}},
      {{{"cmd", "start"}}, {{"cmd", "stop"}, {"disable_ai", true}}},
  };
  // Both sessions share one connection: the first sets the flag on start, the second only on stop.
  for (const auto& [start, stop] : cases) {
    SCOPED_TRACE(start.dump() + stop.dump());
    auto fin = final_of(c, start, stop);
    EXPECT_EQ(fin["llm_text"], "hello there");
    EXPECT_FALSE(fin.contains("llm_debug"));
    // The time is still reported, as 0; a missing key would read as null and fail here.
    EXPECT_EQ(fin["llm_ms"], 0);
  }
  EXPECT_TRUE(llm.requests().empty());
}

TEST(Cleanup, SelectionEditAppliesThePromptToTheSelection) {
  FakeLlm llm;
  llm.answer_ = "Bonjour le monde";
  RunningServer s(cleaning_config(llm, temp_dir("sel")));
  WsClient c(s.port());
  c.next();
  json ctx = {{"source", "uia"}, {"text_before", "Intro: "}, {"selected_text", "Hello world"}, {"text_after", "."},
              {"selection_truncated", false}};
  auto fin = final_of(c, {{"cmd", "start"}, {"system_prompt", "Edit the selection."}, {"text_context", ctx}});
  EXPECT_EQ(fin["llm_text"], "Bonjour le monde");
  EXPECT_EQ(fin["context_applied"], true);
  auto reqs = llm.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["messages"][0]["content"], "Edit the selection.");
  std::string user = reqs[0]["messages"][1]["content"];
  EXPECT_NE(user.find("<selected_text>\nHello world\n</selected_text>"), std::string::npos) << user;
  EXPECT_NE(user.find("<asr_text>\nhello there\n</asr_text>"), std::string::npos) << user;
}

// Browsers write half a surrogate pair as a lone escape when text is cut
// inside an emoji; the session goes on with U+FFFD in its place.
TEST(Cleanup, LoneSurrogatesInTheStartBecomeReplacementCharacters) {
  FakeLlm llm;
  RunningServer s(cleaning_config(llm, temp_dir("surrogate")));
  WsClient c(s.port());
  c.next();
  // Written as raw text so that the escapes reach the server as they stand: a lone low half, a
  // lone high half, and a whole pair that must survive as U+1F600.
  c.send_text(R"({"cmd":"start","system_prompt":"Tidy \udc00up.","text_context":{"source":"uia",)"
              R"("text_before":"cut \ud83d","selected_text":"","text_after":"pair \ud83d\ude00 kept"}})");
  c.send_binary(pcm_silence(0.3));
  c.send_json({{"cmd", "stop"}});
  std::optional<json> last;
  // Stops at "error" as well, so a refused start shows its message below instead of being waited
  // past.
  while ((last = c.next()) && (*last)["type"] != "done" && (*last)["type"] != "error") {
  }
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["type"], "done") << last->dump();
  auto reqs = llm.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["messages"][0]["content"], "Tidy \uFFFDup.");
  std::string user = reqs[0]["messages"][1]["content"];
  EXPECT_NE(user.find("cut \uFFFD"), std::string::npos) << user;
  EXPECT_NE(user.find("pair \U0001F600 kept"), std::string::npos) << user;
}

TEST(Cleanup, AFailingModelLeavesTheRecognisedTextAndSaysWhy) {
  FakeLlm llm;
  llm.status_ = 500;
  RunningServer s(cleaning_config(llm, temp_dir("fail")));
  WsClient c(s.port());
  c.next();
  auto fin = final_of(c, {{"cmd", "start"}, {"text_context", {{"selected_text", "keep me"}}}});
  EXPECT_EQ(fin["llm_text"], "hello there");
  // A selection was sent, but no model answer used it, so the key is present and false.
  EXPECT_EQ(fin["context_applied"], false);
  EXPECT_NE(fin["llm_debug"]["error"].get<std::string>().find("HTTP 500"), std::string::npos);
}

TEST(Cleanup, UserMessageAndReplyTidying) {
  // With a caret and no selection, the selected_text block is left out, and the source "uia" does
  // not appear in the message.
  CleanupRequest caret{"and then", "", TextContext{"uia", "First line", "", "last"}};
  EXPECT_EQ(build_user_message(caret),
            "<text_context>\n<text_before>\nFirst line\n</text_before>\n<text_after>\nlast\n</text_after>\n"
            "</text_context>\n<asr_text>\nand then\n</asr_text>");
  // Without a context the recognised text goes out bare, with no tags.
  EXPECT_EQ(build_user_message({"plain", "", std::nullopt}), "plain");
  EXPECT_EQ(tidy_reply("  <think>a\nb</think>\n\n ok \n"), "ok");
  // An unclosed block at the start swallows the whole reply, leaving it empty.
  EXPECT_EQ(tidy_reply("<think>never closed"), "");
  // A tag after other text is ordinary content; just the outer blanks go.
  EXPECT_EQ(tidy_reply(" keep <think> inside "), "keep <think> inside");
}

}  // namespace
}  // namespace vokra::server::test
