// The protocol choice of OpenAI-compatible endpoints against a fake that
// answers each path with a scripted status: probe order, what is remembered,
// and whose error the user sees.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "asr_fixture.h"
#include "providers/hotword_capability.h"
#include "providers/registry.h"

namespace vokra::providers {
namespace {

using testing::FakePeer;

// Gives each test a scripted peer and a short record of what it was asked: T for transcriptions, C
// for chat, S for standard chat. C and S go to the same path and can be told apart only by their
// body.
class CompatProbe : public testing::AsrTest {
 protected:
  // Status per path ending; a 2xx answers a transcript for that path.
  void answer(std::map<std::string, int> by_path) {
    // The script runs on later requests, after answer() has returned, so it must hold its own copy
    // of the map. at() throws on a missing name, so give a status for each protocol that may be
    // asked.
    peer.script([by_path](const FakePeer::Seen& s) {
      FakePeer::Reply r;
      std::string key = s.target.ends_with("/audio/transcriptions") ? "transcriptions"
                        : s.body.find("\"format\":\"wav\"") != std::string::npos ? "chat_standard"
                                                                                  : "chat";
      r.status = by_path.at(key);
      // The text names the protocol that answered and the error names its status, so a test can
      // tell whose result or error reached the user.
      r.body = r.status < 300 ? (key == "transcriptions" ? R"({"text":"from transcriptions"})"
                                                         : R"({"choices":[{"message":{"content":"from )" + key + R"("}}]})")
                              : R"({"error":{"message":"status )" + std::to_string(r.status) + R"("}})";
      return r;
    });
  }
  // The default address and model are the ones key() is built from. A test that passes other
  // settings must not expect its entry under key().
  CloudTranscribeRequest req(Json extra = nullptr) {
    if (extra.is_null()) extra = Json{{"baseUrl", peer.base() + "/v1"}, {"model", "m"}};
    return request("openai_compat", pcm(64), std::move(extra));
  }
  // Lists all requests since the peer started. A new script does not clear the list, so later
  // checks in a test count the earlier requests too.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& s : peer.seen()) {
      out.push_back(s.target.ends_with("/audio/transcriptions") ? "T"
                    : s.body.find("\"format\":\"wav\"") != std::string::npos ? "S" : "C");
    }
    return out;
  }
  // Written out by hand in the form the cache uses, address, bar, model, so a change in how keys
  // are built shows up here.
  std::string key() { return peer.base() + "/v1|m"; }
  // Paths the peer keeps silent on (no byte before the time-out); the others answer 404 after `slow`.
  void silent_on(std::set<std::string> silent, std::chrono::milliseconds slow = {}) {
    peer.script([silent, slow](const FakePeer::Seen& s) {
      FakePeer::Reply r;
      const std::string path = s.target.ends_with("/audio/transcriptions") ? "transcriptions"
                               : s.body.find("\"format\":\"wav\"") != std::string::npos ? "chat_standard"
                                                                                          : "chat";
      r.status = 404;
      r.body = R"({"error":{"message":"status 404"}})";
      // The 3000 ms stand for silence only while the client's limits are shorter. The tests that
      // use this set them to 300 and 2000 ms.
      r.delay = silent.contains(path) ? std::chrono::milliseconds(3000) : slow;
      return r;
    });
  }
};

// The limit curl names in its time-out ("timed out after N milliseconds").
long timed_out_after(const std::string& error) {
  const auto at = error.find("timed out after ");
  if (at == std::string::npos) return -1;
  // 16 is the length of "timed out after " with its last blank, so the number starts right there;
  // stol stops at the blank behind it.
  return std::stol(error.substr(at + 16));
}

TEST_F(CompatProbe, DetectsRemembersAndReusesTheProtocol) {
  answer({{"transcriptions", 404}, {"chat", 200}, {"chat_standard", 200}});
  auto first = registry_transcribe(req(), env);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->text, "from chat");
  // The cache holds the full provider id, while the log line for the detection uses the short name
  // "chat".
  EXPECT_EQ(cache.lookup(key()), "openai_chat_audio");
  auto second = registry_transcribe(req(), env);
  ASSERT_TRUE(second.ok());
  // The first call asks T, is refused and goes on to C. The second finds the entry and asks only
  // C.
  EXPECT_EQ(targets(), (std::vector<std::string>{"T", "C", "C"}));
  EXPECT_TRUE(logged("[provider] openai-compat/dispatch detected protocol=chat"));
  EXPECT_TRUE(logged("[provider] openai-compat/dispatch cached protocol=openai_chat_audio"));
  // Another model is another key; blanks around the base URL are not.
  auto other = registry_transcribe(req(Json{{"baseUrl", " " + peer.base() + "/v1 "}, {"model", "m2"}}), env);
  ASSERT_TRUE(other.ok());
  // The new model has no entry and costs a full probe, T and C: 3 + 2 = 5. The next call, with
  // blanks around the known address, finds the old entry and adds a single request.
  EXPECT_EQ(targets().size(), 5u);
  EXPECT_EQ(registry_transcribe(req(Json{{"baseUrl", " " + peer.base() + "/v1 "}, {"model", "m"}}), env)->text, "from chat");
  EXPECT_EQ(targets().size(), 6u);
}

TEST_F(CompatProbe, ManualChoiceBypassesCacheAndProbe) {
  // Transcriptions would work here and chat fails, so a manual choice that quietly fell back to a
  // probe would succeed and be noticed.
  answer({{"transcriptions", 200}, {"chat", 500}, {"chat_standard", 200}});
  auto r = registry_transcribe(req(Json{{"baseUrl", peer.base()}, {"protocol", "chat"}}), env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(targets(), (std::vector<std::string>{"C"}));
  EXPECT_TRUE(logged("[provider] openai-compat/dispatch manual protocol=openai_chat_audio"));
  // "Chat" is not accepted as a choice, so the probe runs and its first protocol answers.
  auto probe = registry_transcribe(req(Json{{"baseUrl", peer.base()}, {"protocol", "Chat"}}), env);
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->text, "from transcriptions");
}

TEST_F(CompatProbe, ReportsTheMostPlausibleError) {
  struct Case {
    int t, c, s;
    std::vector<std::string> tried;
    std::string reporting;  // the protocol whose error is returned
    std::string line;
  };
  // A 401 from transcriptions does not end the probe, but one from chat does, and the first auth
  // error is then the one reported. Without an auth error, an answer other than 404 is preferred:
  // for 404, 400, 404 the user sees the 400 of chat. If all are 404, transcriptions speaks for
  // them.
  const Case cases[] = {
      {404, 401, 200, {"T", "C"}, "chat", "auth_failed reporting=chat, chat_standard=skipped"},
      {401, 401, 200, {"T", "C"}, "transcriptions", "auth_failed reporting=transcriptions, chat_standard=skipped"},
      {404, 404, 404, {"T", "C", "S"}, "transcriptions", "all_failed reporting=transcriptions"},
      {404, 400, 404, {"T", "C", "S"}, "chat", "all_failed reporting=chat"},
      {404, 404, 500, {"T", "C", "S"}, "chat_standard", "all_failed reporting=chat_standard"},
  };
  for (const auto& c : cases) {
    testing::AsrTest::TearDown();
    // All rounds use the same key, so each gets an empty cache; an entry left by another round
    // would skip the probe.
    ProtocolCache fresh;
    env.cache = &fresh;
    // The peer's list goes on growing over the rounds. The length taken here marks where this
    // round's requests begin.
    const std::size_t before = peer.seen().size();
    answer({{"transcriptions", c.t}, {"chat", c.c}, {"chat_standard", c.s}});
    auto r = registry_transcribe(req(), env);
    ASSERT_FALSE(r.ok());
    auto all = targets();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.tried) << c.line;
    const int want_status = c.reporting == "chat" ? c.c : c.reporting == "transcriptions" ? c.t : c.s;
    EXPECT_NE(r.error().find("status " + std::to_string(want_status)), std::string::npos) << c.line << " " << r.error();
    EXPECT_TRUE(logged(c.line)) << c.line;
    // A failed probe must leave no entry, or later calls would stay with a protocol that never
    // worked.
    EXPECT_FALSE(fresh.lookup(key()).has_value());
    // fresh ends with this round, so env has to point back to the cache of the fixture.
    env.cache = &cache;
  }
}

TEST_F(CompatProbe, ConnectionTestFillsTheCacheRecognitionUses) {
  // A 405 on chat is no auth error, so the probe goes on and reaches the standard form.
  answer({{"transcriptions", 404}, {"chat", 405}, {"chat_standard", 200}});
  auto t = registry_test_asr(AsrProviderConfig{"openai_compat", "k", "", Json{{"baseUrl", peer.base() + "/v1"}, {"model", "m"}}}, env);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t->ok) << t->message;
  // The measured time stands before "ms)" and varies, so only the end of the message can be
  // compared.
  EXPECT_TRUE(t->message.ends_with("ms) [/chat/completions (standard input_audio) \u00B7 hotwords: sent as context]")) << t->message;
  EXPECT_EQ(cache.lookup(key()), "openai_chat_audio_standard");
  auto r = registry_transcribe(req(), env);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "from chat_standard");
  // The connection test asked T, C and S. The recognition that followed used its entry and added
  // just one S.
  EXPECT_EQ(targets(), (std::vector<std::string>{"T", "C", "S", "S"}));

  // The next config has another address and no model, so it has a key of its own and the entry
  // stored above does not apply.
  answer({{"transcriptions", 404}, {"chat", 401}, {"chat_standard", 200}});
  auto denied = registry_test_asr(AsrProviderConfig{"openai_compat", "k", "", Json{{"baseUrl", peer.base()}}}, env);
  ASSERT_TRUE(denied.ok());
  EXPECT_FALSE(denied->ok);
  EXPECT_TRUE(denied->message.starts_with("vokra_error:provider_bad_key:Connection failed 401")) << denied->message;
  EXPECT_TRUE(logged("test_auth_failed reporting=chat chat_standard=skipped"));
}

TEST_F(CompatProbe, APeerThatSaysNothingEndsTheProbe) {
  // Recognition and the connection test have separate limits, and both run below, so all four are
  // cut to well under the peer's 3000 ms.
  for (auto* t : {&env.timings.transcriptions, &env.timings.transcriptions_test, &env.timings.chat_audio,
                  &env.timings.chat_audio_test}) {
    *t = std::chrono::milliseconds(300);
  }
  silent_on({"transcriptions", "chat", "chat_standard"});
  auto r = registry_transcribe(req(), env);
  ASSERT_FALSE(r.ok());
  // Getting no answer ends the probe at once, unlike a refusal: neither form of chat is asked.
  EXPECT_EQ(targets(), (std::vector<std::string>{"T"}));
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_TRUE(logged("[provider] openai-compat/dispatch probe_stopped after=transcriptions reason=no answer"));

  auto t = registry_test_asr(AsrProviderConfig{"openai_compat", "k", "", Json{{"baseUrl", peer.base() + "/v1"}, {"model", "m"}}}, env);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->ok);
  // The peer, still silent on the first request, may not have taken this one yet.
  for (const auto& tried : targets()) EXPECT_EQ(tried, "T");
  const std::string lines = log();
  const std::string stop = "probe_stopped after=transcriptions reason=no answer";
  // The second search starts one character after the first hit, so it succeeds only if both runs
  // logged the line. With no hit at all, npos + 1 wraps to 0 and the search finds nothing again.
  EXPECT_NE(lines.find(stop, lines.find(stop) + 1), std::string::npos) << lines;
  EXPECT_FALSE(cache.lookup(key()).has_value());
}

TEST_F(CompatProbe, TheWholeProbeHasOneTimeBound) {
  // Each protocol may take 2 s, and so may the whole probe: after a slow
  // refusal on transcriptions, chat gets only what is left.
  for (auto* t : {&env.timings.transcriptions, &env.timings.transcriptions_test, &env.timings.chat_audio,
                  &env.timings.chat_audio_test}) {
    *t = std::chrono::milliseconds(2000);
  }
  // Transcriptions uses up 1200 of the 2000 ms before it refuses, which leaves chat about 800. Its
  // silence of 3000 ms outlasts that, and even a full 2000.
  silent_on({"chat"}, std::chrono::milliseconds(1200));
  auto r = registry_transcribe(req(), env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(targets(), (std::vector<std::string>{"T", "C"}));
  const long waited = timed_out_after(r.error());
  // Above 0 shows that curl gave a time, since the helper returns -1 otherwise. Below 2000 shows
  // that chat did not get a full limit of its own.
  EXPECT_GT(waited, 0) << r.error();
  EXPECT_LT(waited, 2000) << r.error();
}

// A peer that answers the head at once and then holds the body: it is no
// silent peer, so only the whole probe's bound ends the choice, and no other
// protocol is asked once it has passed, in recognition and in a card's test.
TEST_F(CompatProbe, APassedBoundEndsTheProbeOfAStallingPeer) {
  for (auto* t : {&env.timings.transcriptions, &env.timings.transcriptions_test, &env.timings.chat_audio,
                  &env.timings.chat_audio_test}) {
    *t = std::chrono::milliseconds(400);
  }
  peer.script([](const FakePeer::Seen&) {
    FakePeer::Reply r;
    r.status = 404;
    r.body = R"({"error":{"message":"status 404, and more to come"}})";
    // The status line arrives but the body never completes, so the reason logged is the time bound
    // and not a missing answer.
    r.stall = true;
    return r;
  });
  const std::string stop = "openai-compat/dispatch probe_stopped after=transcriptions reason=time bound";
  auto r = registry_transcribe(req(), env);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(logged(stop)) << log();
  auto t = registry_test_asr(AsrProviderConfig{"openai_compat", "k", "", Json{{"baseUrl", peer.base() + "/v1"}, {"model", "m"}}}, env);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->ok);
  const std::string lines = log();
  EXPECT_NE(lines.find(stop, lines.find(stop) + 1), std::string::npos) << lines;
  // The log is checked as well as the peer, because a peer still busy with the held reply may not
  // have recorded a further request yet.
  EXPECT_EQ(lines.find("trying /chat/completions"), std::string::npos) << lines;
  for (const auto& tried : targets()) EXPECT_EQ(tried, "T");
  EXPECT_FALSE(cache.lookup(key()).has_value());
}

TEST_F(CompatProbe, TranscriptionsProbeSendsNoHotwordsAndRemembersIt) {
  answer({{"transcriptions", 200}, {"chat", 200}, {"chat_standard", 200}});
  // The protocol is not known yet when this request is made, so the hotword is passed in and must
  // be dropped on the way.
  auto r = registry_transcribe(request("openai_compat", pcm(64), Json{{"baseUrl", peer.base() + "/v1"}, {"model", "m"}},
                                       {"Vokra"}),
                               env);
  ASSERT_TRUE(r.ok());
  // Transcriptions answers at once, so the last request is also the only one, and its whole body
  // must be free of the word.
  EXPECT_EQ(peer.seen().back().body.find("Vokra"), std::string::npos);
  // The user's word is not lost without a trace: the log says how many were ignored.
  EXPECT_TRUE(logged("openai-compat/asr hotwords_ignored count=1"));
  EXPECT_EQ(cache.lookup(key()), "openai_compat_transcribe");
}

}  // namespace
}  // namespace vokra::providers
