// The Gemini and OpenAI live sessions against fake services: open, the audio
// and end messages byte for byte, partial texts as `asr-partial` events, each
// way a finish can end, and that no reader or connection outlives a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "fake_ws_peer.h"
#include "live_waits.h"
#include "providers/asr_config.h"
#include "streaming/gemini_live.h"
#include "streaming/openai_live.h"
#include "temp_env.h"

namespace vokra::streaming {
namespace {

using testing::FakeWsPeer;
using Action = FakeWsPeer::Action;
using namespace std::chrono_literals;

bool has(const FakeWsPeer::Frame& f, std::string_view needle) { return f.data.find(needle) != std::string::npos; }

std::string gemini_text(const char* member, const std::string& text) {
  return Json{{"serverContent", {{member, {{"text", text}}}}}}.dump();
}
std::string openai_event(const std::string& type, const char* member = nullptr, const std::string& value = "") {
  Json e = Json::object();
  if (member != nullptr) e[member] = value;
  e["type"] = type;
  return e.dump();
}
// An OpenAI item's transcript, and the service's commit of the buffer into
// that item, saying where its audio ends when `end_ms` is given.
Action completed(const std::string& text, const std::string& item = "item_1") {
  return FakeWsPeer::text(
      Json{{"item_id", item}, {"transcript", text}, {"type", "conversation.item.input_audio_transcription.completed"}}.dump());
}
Action openai_committed(const std::string& item = "item_1", std::optional<std::uint64_t> end_ms = std::nullopt) {
  Json e{{"item_id", item}, {"type", "input_audio_buffer.committed"}};
  if (end_ms) e["audio_end_ms"] = *end_ms;
  return FakeWsPeer::text(e.dump());
}
const std::string kUnproven =
    "vokra_error:connect_failed:Transcription failed: the service closed its turns without showing that it heard the whole recording";
const std::string kUnprovable =
    "vokra_error:connect_failed:Transcription failed: the service never shows that its transcript covers the whole recording";
const std::string kTurnComplete = R"({"serverContent":{"turnComplete":true}})";

class LiveProviders : public ::testing::Test {
 protected:
  LiveProviders() {
    env.asr.endpoints.gemini_ws = env.asr.endpoints.openai_ws = peer.base();
    testing::wait_for_events(env);
  }
  ~LiveProviders() override {
    (void)gemini_live_close(env);
    (void)openai_live_close(env);
    EXPECT_TRUE(testing::live_settled()) << "readers " << ReaderTask::running() << ", connections " << ws::Duplex::alive();
  }

  // The readiness answer to the first frame, then `on_frame` for the others.
  void serve(std::string ready, std::function<std::vector<Action>(const FakeWsPeer::Frame&)> on_frame) {
    peer.script([ready, on_frame](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen& s) -> std::vector<Action> {
      if (s.frames.size() == 1) return {FakeWsPeer::text(ready)};
      return on_frame ? on_frame(f) : std::vector<Action>{};
    });
  }
  void serve_gemini(std::function<std::vector<Action>(const FakeWsPeer::Frame&)> on_frame) {
    serve(R"({"setupComplete":{}})", std::move(on_frame));
  }
  // Answers the audio with `during` and its end with `at_end`.
  void gemini_ends_with(std::vector<Action> at_end, std::vector<Action> during = {}) {
    serve_gemini([at_end, during](const FakeWsPeer::Frame& f) {
      if (has(f, "audioStreamEnd")) return at_end;
      return has(f, "QUJD") ? during : std::vector<Action>{};
    });
  }
  Result<Json> open_gemini(bool realtime = false) {
    return gemini_live_open({"gemini_live_transcribe", "g-key", "", nullptr}, std::nullopt, realtime, sink(), env);
  }
  EventSink sink() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mu);
      events.push_back(std::string(event) + " " + payload.dump());
    };
  }
  std::vector<std::string> seen_events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::string log() const { return vokra::testing::read_file(home.logs() / "vokra.log"); }
  std::size_t count(const std::string& needle) const {
    const std::string l = log();
    std::size_t n = 0;
    for (auto at = l.find(needle); at != std::string::npos; at = l.find(needle, at + 1)) ++n;
    return n;
  }

  vokra::testing::TempDataHome home;
  FakeWsPeer peer;
  LiveEnv env;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(LiveProviders, OpenAiSessionReportsDeltasAndAnswersTheCompletedTranscript) {
  serve(openai_event("transcription_session.updated"), [](const FakeWsPeer::Frame& f) -> std::vector<Action> {
    if (has(f, "QUJD")) return {FakeWsPeer::text(openai_event("conversation.item.input_audio_transcription.delta", "delta", "Hel"))};
    if (has(f, "REVG")) {
      return {FakeWsPeer::text(openai_event("conversation.item.input_audio_transcription.delta", "delta", "")),
              FakeWsPeer::text(openai_event("conversation.item.input_audio_transcription.delta", "delta", "lo"))};
    }
    if (has(f, "commit")) return {openai_committed(), completed(" Hello. ")};
    return {};
  });
  auto opened = openai_live_open({"openai_live_transcribe", "sk-o", "", nullptr}, std::vector<std::string>{"Vokra"}, true, sink(), env);
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(openai_live_send("QUJD", env).ok());
  ASSERT_TRUE(openai_live_send("REVG", env).ok());
  ASSERT_TRUE(peer.wait_until([](const auto& s) { return s.size() == 1 && s[0].frames.size() == 3; }));
  auto finished = openai_live_finish(env);
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(*finished, Json("Hello."));

  const auto s = peer.seen().at(0);
  ASSERT_EQ(s.frames.size(), 4u);
  EXPECT_EQ(s.frames[1].data, R"({"audio":"QUJD","type":"input_audio_buffer.append"})");
  EXPECT_EQ(s.frames[3].data, R"({"type":"input_audio_buffer.commit"})");
  EXPECT_TRUE(peer.closed_by_client(0));
  auto got = seen_events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], R"(asr-partial {"provider":"openai_live","text":"Hel"})");
  EXPECT_EQ(got[1], R"(asr-partial {"provider":"openai_live","text":"Hello"})");
  EXPECT_EQ(got[2], R"(asr-partial {"provider":"openai_live","text":" Hello. "})");
  EXPECT_EQ(count("[provider] openai/live first_partial"), 1u);
  EXPECT_EQ(count("[provider] openai/live stream_open realtime=true model=gpt-live-transcribe"), 1u);
  EXPECT_EQ(count("[provider] openai/live reader_stopped emits=2 deltas=2 clean=true"), 1u);

  // The session is over: sending finds no session and writes nothing.
  auto late = openai_live_send("QUJD", env);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "vokra_error:connect_failed:Session is not open");
  EXPECT_EQ(count("[provider] openai/live send_without_session FAILED Session is not open"), 1u);
  auto late_finish = openai_live_finish(env);
  ASSERT_FALSE(late_finish.ok());
  EXPECT_EQ(count("[provider] openai/live finish_without_session FAILED Session is not open"), 1u);
  EXPECT_EQ(peer.seen().size(), 1u);
}

// `samples` (200 ms by default) of 16 kHz PCM as base64: `floor` (0: digital
// silence, else steady noise of about that root mean square) with a tone of
// root mean square `tone` from 50 to 150 ms.
std::string batch(double floor, double tone, std::uint32_t seed, std::size_t samples = 3200) {
  std::string bytes;
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < samples; ++i) {
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
      x = x * 1664525u + 1013904223u;
      sum += static_cast<double>(x >> 8) / static_cast<double>(1u << 24) - 0.5;
    }
    double v = sum * floor * std::sqrt(3.0);
    if (i >= 800 && i < 2400) v += tone * std::sqrt(2.0) * std::sin(static_cast<double>(i) * 0.3);
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
    bytes += static_cast<char>(sample & 0xff);
    bytes += static_cast<char>(sample >> 8);
  }
  return base64::encode(bytes);
}

// A service that closes a turn at the user's pause and goes on listening:
// the words after the pause count, and the finish waits for the turn that
// ends the audio. The first turn has arrived before the finish begins. A
// service that says where each item's audio ends shows that its last item
// covers the speech, and so does the item our commit made once the service
// had taken it; Gemini shows nothing of the kind, so its finish fails at
// once and the whole recording is recognised again.
TEST_F(LiveProviders, EveryTurnOfADictationCountsAndTheFinishWaitsForTheLast) {
  struct Case {
    const char* name;
    bool gemini;
    std::vector<Action> at_pause;  // the answer to the first audio
    std::vector<Action> at_end;    // the answer to the end of the audio
    std::string first;             // the running text once the pause's turn is in
    bool answered = true;          // the finish answers both turns; else it fails unproven
  };
  const Case cases[] = {
      {"gemini", true,
       {FakeWsPeer::text(gemini_text("inputTranscription", "Hello there. ")), FakeWsPeer::text(kTurnComplete)},
       {FakeWsPeer::text(gemini_text("interimInputTranscription", "How")), FakeWsPeer::text(gemini_text("inputTranscription", "How are you?")),
        FakeWsPeer::text(kTurnComplete)},
       "Hello there. ", false},
      {"gemini, the pause's turn ends on its interim words", true,
       {FakeWsPeer::text(gemini_text("interimInputTranscription", "Hello there. ")), FakeWsPeer::text(kTurnComplete)},
       {FakeWsPeer::text(gemini_text("interimInputTranscription", "How are you?")), FakeWsPeer::text(kTurnComplete)},
       "Hello there. ", false},
      // The service's recogniser answers after its socket took the ping
      // that follows each message.
      {"openai", false,
       FakeWsPeer::after_pong({openai_committed("a", 150),
                               FakeWsPeer::text(openai_event("conversation.item.input_audio_transcription.delta", "delta", "Hello")),
                               completed("Hello there. ", "a")}),
       FakeWsPeer::after_pong({openai_committed("b", 400), completed("How are you?", "b")}), "Hello there. "},
      // The pause's item is still being transcribed when the commit goes: the
      // item the commit made is the last.
      {"openai, the pause's item completes after the commit", false,
       FakeWsPeer::after_pong({openai_committed("a", 150),
                               FakeWsPeer::text(openai_event("conversation.item.input_audio_transcription.delta", "delta", "Hello there. "))}),
       FakeWsPeer::after_pong({openai_committed("b", 400), completed("Hello there. ", "a"), completed("How are you?", "b")}),
       "Hello there. "},
      // The item our commit made, committed after the service took our
      // commit, holds all the audio sent, whatever the items say of it.
      {"openai, items that say nothing of their audio", false,
       FakeWsPeer::after_pong({openai_committed("a"), completed("Hello there. ", "a")}),
       FakeWsPeer::after_pong({openai_committed("b"), completed("How are you?", "b")}), "Hello there. "},
      // Committed before the service took our commit: it may be an item of
      // its own, of any earlier part of the speech.
      {"openai, items that say nothing, the last before our commit was taken", false,
       FakeWsPeer::after_pong({openai_committed("a"), completed("Hello there. ", "a")}),
       {openai_committed("b"), completed("How are you?", "b")}, "Hello there. ", false},
  };
  // Two phrases of 200 ms, each with its speech from 50 to 150 ms.
  const std::string first = batch(0, 3000, 1), second = batch(0, 2500, 2);
  for (const auto& c : cases) {
    serve(c.gemini ? R"({"setupComplete":{}})" : openai_event("transcription_session.updated"),
          [c, first](const FakeWsPeer::Frame& f) -> std::vector<Action> {
            if (has(f, first)) return c.at_pause;
            if (has(f, "audioStreamEnd") || has(f, "input_audio_buffer.commit")) return c.at_end;
            return {};
          });
    auto opened = c.gemini ? open_gemini(true)
                           : openai_live_open({"openai_live_transcribe", "sk-o", "", nullptr}, std::nullopt, true, sink(), env);
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error();
    ASSERT_TRUE((c.gemini ? gemini_live_send(first, env) : openai_live_send(first, env)).ok()) << c.name;
    ASSERT_TRUE(testing::wait_until([&] {
      return (c.gemini ? gemini_session().snapshot().running_text() : openai_session().snapshot().running_text()) == c.first;
    })) << c.name;
    ASSERT_TRUE((c.gemini ? gemini_live_send(second, env) : openai_live_send(second, env)).ok()) << c.name;
    auto r = c.gemini ? gemini_live_finish(env) : openai_live_finish(env);
    if (!c.answered) {
      ASSERT_FALSE(r.ok()) << c.name << ": " << r->dump();
      EXPECT_EQ(r.error(), c.gemini ? kUnprovable : kUnproven) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, Json("Hello there. How are you?")) << c.name;
  }
  // The pause's item shows as the running text while the dictation goes on.
  const auto got = seen_events();
  EXPECT_NE(std::find(got.begin(), got.end(), R"(asr-partial {"provider":"openai_live","text":"Hello there. "})"), got.end());
}

// The user stopped speaking before releasing the key and OpenAI closed the
// item on the silence: it has nothing left to say, and the finish answers at
// once (its deadline is far off: only the answer in hand can end it). With
// speech after the last closed item, however quiet, the service can no
// longer show it heard all of it once it answers our commit with an item it
// committed before it took that commit (it says nothing of where its items
// end), and the finish fails then; steady noise is no speech. Gemini's
// finish fails at once, speech or not after its turn.
TEST_F(LiveProviders, AFinishAfterTheLastTurnClosedAnswersAtOnceUnlessSpeechFollowedIt) {
  const std::vector<Action> gemini_turn = {FakeWsPeer::text(gemini_text("inputTranscription", "Hello there.")), FakeWsPeer::text(kTurnComplete)};
  const std::vector<Action> openai_item = {openai_committed(), completed("Hello there.")};
  enum After { Quiet, Speech, QuietSpeech };
  struct Case {
    const char* name;
    bool gemini;
    double floor;  // the room: 0 digital silence, else steady noise
    After after;   // what follows the closed turn
  };
  const Case cases[] = {
      {"gemini, silence after the turn", true, 0, Quiet},
      {"openai, silence after the item", false, 0, Quiet},
      {"gemini, steady noise after the turn", true, 30, Quiet},
      {"openai, steady noise after the item", false, 30, Quiet},
      {"gemini, speech after the turn", true, 0, Speech},
      {"openai, speech after the item", false, 0, Speech},
      {"gemini, quiet speech after the turn", true, 0, QuietSpeech},
      {"openai, quiet speech after the item", false, 0, QuietSpeech},
      {"gemini, quiet speech in steady noise after the turn", true, 30, QuietSpeech},
      {"openai, quiet speech in steady noise after the item", false, 30, QuietSpeech},
  };
  for (const auto& c : cases) {
    // The room before the speech, the speech, and the pause after it (300 ms,
    // told apart by its length) at which the service closes the turn; nothing
    // answers the end of the audio.
    const std::string room = batch(c.floor, 0, 1), speech = batch(c.floor, 3000, 2), pause = batch(c.floor, 0, 3, 4800);
    const std::vector<Action> at_pause = c.gemini ? gemini_turn : openai_item;
    const std::vector<Action> at_commit = {openai_committed("b"), completed(" More.", "b")};
    serve(c.gemini ? R"({"setupComplete":{}})" : openai_event("transcription_session.updated"),
          [at_pause, pause, at_commit](const FakeWsPeer::Frame& f) {
            if (has(f, "input_audio_buffer.commit")) return at_commit;
            return has(f, pause) ? at_pause : std::vector<Action>{};
          });
    auto opened = c.gemini ? open_gemini(true)
                           : openai_live_open({"openai_live_transcribe", "sk-o", "", nullptr}, std::nullopt, true, sink(), env);
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error();
    const auto send = [&](const std::string& b64) { return c.gemini ? gemini_live_send(b64, env) : openai_live_send(b64, env); };
    for (const auto& m : {room, speech, pause}) ASSERT_TRUE(send(m).ok()) << c.name;
    ASSERT_TRUE(testing::wait_until([&] {
      return c.gemini ? gemini_session().snapshot().closes > 0 : openai_session().snapshot().completed > 0;
    })) << c.name;
    const std::string then = c.after == Quiet ? batch(c.floor, 0, 4) : batch(c.floor, c.after == Speech ? 3000 : 60, 4);
    ASSERT_TRUE(send(then).ok()) << c.name;
    const bool fails = c.after != Quiet || c.gemini;
    env.timings.finish_wait = testing::kEventWait;
    auto r = c.gemini ? gemini_live_finish(env) : openai_live_finish(env);
    if (fails) {
      ASSERT_FALSE(r.ok()) << c.name << ": " << r->dump();
      EXPECT_EQ(r.error(), c.gemini ? kUnprovable : kUnproven) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, Json("Hello there.")) << c.name;
    }
  }
}

// A close counts only for what the service said of it, however late it is
// read: the first phrase's close, written as the second phrase arrives (or,
// later still, after the service had received it) and read before or only
// after the end of the audio, may be of any part of the speech. Gemini, and
// an OpenAI service that names no ends and answers our commit before it took
// it, cannot show they heard all of it: the finish fails and the recording
// is recognised again. A service that names where each item's audio ends
// shows it with its last item. A completion of an item the service never
// committed closes nothing.
TEST_F(LiveProviders, ACloseWrittenBeforeTheLaterSpeechArrivedDoesNotCoverIt) {
  const std::string silence = base64::encode(std::string(6400, '\0'));
  // Three phrases of 200 ms, each with its speech from 50 to 150 ms, the
  // first two 200 ms of silence apart, and a quiet hiss after them.
  const std::string one = batch(0, 3000, 1), two = batch(0, 2500, 2), three = batch(0, 2000, 3), hiss = batch(5, 0, 4);
  const std::string timeout = "vokra_error:provider_timeout:Timed out after 300ms waiting for the end of the transcript";
  struct Case {
    const char* name;
    bool gemini;
    bool read_after_end;          // the late close is read only after the end marker went
    bool written_late;            // the close is written after the last phrase's pong, not as the second arrives
    std::vector<Action> closing;  // the first phrase's close
    std::vector<Action> at_end;   // the later phrases and their close
    std::string want;             // the answer, or the error
    bool ok = false;
  };
  const std::vector<Action> gemini_end = {FakeWsPeer::text(gemini_text("inputTranscription", "How are you?")), FakeWsPeer::text(kTurnComplete)};
  const Case cases[] = {
      {"gemini, read before the end", true, false, false, {FakeWsPeer::text(kTurnComplete)}, gemini_end, kUnprovable},
      {"gemini, read after the end", true, true, false, {FakeWsPeer::text(kTurnComplete)}, gemini_end, kUnprovable},
      {"gemini, written after the later speech was received, nothing at the end", true, false, true,
       {FakeWsPeer::text(kTurnComplete)}, {}, kUnprovable},
      {"openai, read before the end", false, false, false, {openai_committed("a"), completed("Hello there. ", "a")},
       {openai_committed("b"), completed("How are you?", "b")}, kUnproven},
      {"openai, read after the end", false, true, false, {openai_committed("a"), completed("Hello there. ", "a")},
       {openai_committed("b"), completed("How are you?", "b")}, kUnproven},
      // Until the service answers our commit, its item may yet cover all.
      {"openai, written after the later speech was received, nothing at the end", false, false, true,
       {openai_committed("a"), completed("Hello there. ", "a")}, {}, timeout},
      // The first item ends at 150 ms; the last speech is sent from 600 ms.
      {"openai naming ends, written after the later speech was received, nothing at the end", false, false, true,
       {openai_committed("a", 150), completed("Hello there. ", "a")}, {}, timeout},
      {"openai naming ends, read after the end", false, true, false, {openai_committed("a", 150), completed("Hello there. ", "a")},
       {openai_committed("b", 800), completed("How are you?", "b")}, "Hello there. How are you?", true},
      {"openai naming an end before the last speech", false, true, false, {openai_committed("a", 150), completed("Hello there. ", "a")},
       {openai_committed("b", 600), completed("How are you?", "b")}, timeout},
      {"openai without commit events, read before the end", false, false, false, {completed("Hello there. ")},
       {completed("How are you?")}, timeout},
      {"openai without commit events, read after the end", false, true, false, {completed("Hello there. ")},
       {completed("How are you?")}, timeout},
  };
  for (const auto& c : cases) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Holds the reader at the first phrase's close until the test lets it on.
    const auto hold = [release](const ws::Received& got) {
      const std::string& d = got.message.data;
      const bool first_close = d.find("turnComplete") != std::string::npos ||
                               (d.find("completed") != std::string::npos && d.find("Hello there. ") != std::string::npos);
      if (first_close) (void)testing::wait_until([&] { return release->load(); });
    };
    gemini_session().set_reader_hook_for_test(hold);
    openai_session().set_reader_hook_for_test(hold);
    const std::vector<Action> first = c.gemini ? std::vector<Action>{FakeWsPeer::text(gemini_text("inputTranscription", "Hello there. "))}
                                               : std::vector<Action>{FakeWsPeer::text(openai_event(
                                                     "conversation.item.input_audio_transcription.delta", "delta", "Hello there. "))};
    const std::string& close_at = c.written_late ? hiss : two;
    serve(c.gemini ? R"({"setupComplete":{}})" : openai_event("transcription_session.updated"),
          [c, first, one, close_at](const FakeWsPeer::Frame& f) -> std::vector<Action> {
            if (has(f, one)) return first;
            if (has(f, close_at)) return c.closing;
            if (has(f, "audioStreamEnd") || has(f, "input_audio_buffer.commit")) return c.at_end;
            return {};
          });
    auto opened = c.gemini ? open_gemini(true)
                           : openai_live_open({"openai_live_transcribe", "sk-o", "", nullptr}, std::nullopt, true, sink(), env);
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error();
    const auto send = [&](const std::string& b64) { return c.gemini ? gemini_live_send(b64, env) : openai_live_send(b64, env); };
    for (const auto* m : {&one, &silence, &two, &three, &hiss}) ASSERT_TRUE(send(*m).ok()) << c.name;
    env.timings.finish_wait = c.want == timeout ? 300ms : testing::kEventWait;
    Result<Json> r = err(std::string("not finished"));
    if (c.read_after_end) {
      std::thread let_on([&] {
        (void)peer.wait_until([](const auto& s) {
          return !s.empty() && std::any_of(s.back().frames.begin(), s.back().frames.end(), [](const FakeWsPeer::Frame& f) {
                   return has(f, "audioStreamEnd") || has(f, "input_audio_buffer.commit");
                 });
        });
        *release = true;
      });
      r = c.gemini ? gemini_live_finish(env) : openai_live_finish(env);
      let_on.join();
    } else {
      *release = true;
      // The close is in, and (written late) so is the pong of the last speech before it.
      ASSERT_TRUE(testing::wait_until([&] {
        return c.gemini ? gemini_session().snapshot().closes > 0
                        : openai_session().snapshot().running_text().find("Hello there. ") != std::string::npos &&
                              openai_session().snapshot().partial_text.empty();
      })) << c.name;
      r = c.gemini ? gemini_live_finish(env) : openai_live_finish(env);
    }
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? r->dump() : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, Json(c.want)) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.want) << c.name;
    }
  }
  gemini_session().set_reader_hook_for_test({});
  openai_session().set_reader_hook_for_test({});
}

// An end of audio that OpenAI names beyond the audio it had received when it
// wrote it (the pongs before its message tell how much), or beyond all the
// audio sent, is no end: the session is not believed and the finish fails
// at once. Ten messages of 200 ms are sent; the item is committed after the
// pong of the second or of the last.
TEST_F(LiveProviders, AnOpenAiEndBeyondTheAudioItHadIsNotBelieved) {
  const struct {
    const char* name;
    std::string end;  // the audio_end_ms member's JSON text
    bool at_second;   // committed after the second message's pong, not the last's
    bool believed;
  } cases[] = {
      {"within the audio received", "1900", false, true},
      {"3900 beyond a 2 s recording", "5900", false, false},
      {"1e15", "1e15", false, false},
      {"2^64-1", "18446744073709551615", false, false},
      {"within all audio sent, beyond what it had received", "1900", true, false},
  };
  const std::string speech = batch(0, 3000, 1);
  for (const auto& c : cases) {
    const std::string item = R"({"audio_end_ms":)" + c.end + R"(,"item_id":"a","type":"input_audio_buffer.committed"})";
    const std::size_t answer_at = c.at_second ? 3 : 11;  // frames: the session's, then the audio
    peer.script([&](const FakeWsPeer::Frame&, const FakeWsPeer::Seen& seen) -> std::vector<Action> {
      if (seen.frames.size() == 1) return {FakeWsPeer::text(openai_event("transcription_session.updated"))};
      if (seen.frames.size() == answer_at) return FakeWsPeer::after_pong({FakeWsPeer::text(item), completed("Hello.", "a")});
      return {};
    });
    ASSERT_TRUE(openai_live_open({"openai_live_transcribe", "sk-o", "", nullptr}, std::nullopt, false, sink(), env).ok()) << c.name;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(openai_live_send(speech, env).ok()) << c.name;
    ASSERT_TRUE(testing::wait_until([] { return openai_session().snapshot().completed > 0; })) << c.name;
    auto r = openai_live_finish(env);
    if (c.believed) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, Json("Hello.")) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name << ": " << r->dump();
      EXPECT_EQ(r.error(),
                "vokra_error:connect_failed:Transcription failed: the service named an end of audio beyond the audio it had received")
          << c.name;
    }
  }
}

// One OpenAI item's text is taken once, however often the service says it
// completed: the repeats add nothing, of an item it committed or of one it
// never did. Item a is committed during the dictation and completed after
// the commit, x is never committed, and b is the item of our commit.
TEST_F(LiveProviders, AnOpenAiItemCompletedAgainAddsNothing) {
  // Two phrases with a pause: a's close alone does not cover them.
  const std::string first = batch(0, 3000, 1), pause = batch(0, 0, 2, 4800), second = batch(0, 2500, 3);
  serve(openai_event("transcription_session.updated"), [first](const FakeWsPeer::Frame& f) -> std::vector<Action> {
    if (has(f, first)) {
      return FakeWsPeer::after_pong({completed("Hello ", "x"), completed("Hello ", "x"), completed("Hi ", "x"), openai_committed("a")});
    }
    if (has(f, "input_audio_buffer.commit")) {
      return FakeWsPeer::after_pong({completed("there ", "a"), completed("there ", "a"), openai_committed("b"), completed("world.", "b"),
                                     completed("world.", "b"), completed("there ", "a")});
    }
    return {};
  });
  ASSERT_TRUE(openai_live_open({"openai_live_transcribe", "sk-o", "", nullptr}, std::nullopt, true, sink(), env).ok());
  for (const auto* m : {&first, &pause, &second}) ASSERT_TRUE(openai_live_send(*m, env).ok());
  ASSERT_TRUE(testing::wait_until([] { return openai_session().snapshot().committed == 1; }));
  auto r = openai_live_finish(env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json("Hello there world."));
}

// Our commit refused as empty (the service had committed all the audio at
// its pauses) is no failure of the session: the items it committed tell
// what it heard. The last item still being transcribed is waited for; items
// that name no end of a dictation with a pause cannot show it.
TEST_F(LiveProviders, AnOpenAiCommitRefusedAsEmptyIsSettledByTheItems) {
  const std::string refusal =
      R"({"error":{"code":"input_audio_buffer_commit_empty","message":"Error committing input audio buffer: buffer too small.","type":"invalid_request_error"},"type":"error"})";
  const std::string speech = batch(0, 3000, 1), pause = batch(0, 0, 2, 4800), more = batch(0, 2500, 3);
  struct Case {
    const char* name;
    std::vector<std::string> audio;
    std::vector<Action> at_pause;   // after the pong of the first pause
    std::vector<Action> at_last;    // after the pong of the last message
    std::vector<Action> at_commit;  // after the pong of our commit
    std::string want;               // the answer, or the error
    bool ok;
  };
  const Case cases[] = {
      {"the item naming its end completes after the refusal", {speech, pause}, {openai_committed("a", 190)}, {},
       {FakeWsPeer::text(refusal), completed("Hello.", "a")}, "Hello.", true},
      {"items naming no end, a pause between them", {speech, pause, more, pause},
       {openai_committed("a"), completed("Hello.", "a")}, {openai_committed("b"), completed(" More.", "b")},
       {FakeWsPeer::text(refusal)}, kUnproven, false},
  };
  for (const auto& c : cases) {
    const std::size_t last = c.audio.size() + 1;
    peer.script([&](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen& seen) -> std::vector<Action> {
      if (seen.frames.size() == 1) return {FakeWsPeer::text(openai_event("transcription_session.updated"))};
      if (has(f, "input_audio_buffer.commit")) return FakeWsPeer::after_pong(c.at_commit);
      if (seen.frames.size() == 3) return FakeWsPeer::after_pong(c.at_pause);
      if (seen.frames.size() == last && last > 3) return FakeWsPeer::after_pong(c.at_last);
      return {};
    });
    ASSERT_TRUE(openai_live_open({"openai_live_transcribe", "sk-o", "", nullptr}, std::nullopt, false, sink(), env).ok()) << c.name;
    for (const auto& a : c.audio) ASSERT_TRUE(openai_live_send(a, env).ok()) << c.name;
    const std::uint64_t items = c.at_last.empty() ? 1 : 2;
    ASSERT_TRUE(testing::wait_until([&] { return openai_session().snapshot().committed == items; })) << c.name;
    auto r = openai_live_finish(env);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? r->dump() : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, Json(c.want)) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.want) << c.name;
    }
  }
}

TEST_F(LiveProviders, GeminiSessionJoinsFinalAndInterimPieces) {
  serve_gemini([](const FakeWsPeer::Frame& f) -> std::vector<Action> {
    if (has(f, "QUJD")) return {FakeWsPeer::text(gemini_text("interimInputTranscription", "he"))};
    if (has(f, "REVG")) {
      return {FakeWsPeer::text(gemini_text("inputTranscription", "hello ")), FakeWsPeer::text(gemini_text("interimInputTranscription", "")),
              FakeWsPeer::binary(gemini_text("interim_input_transcription", "wor"))};
    }
    if (has(f, "audioStreamEnd")) return {FakeWsPeer::text(R"({"serverContent":{"turnComplete":false}})"), FakeWsPeer::text(kTurnComplete)};
    return {};
  });
  {
    auto opened = open_gemini(true);
    ASSERT_TRUE(opened.ok()) << opened.error();
  }
  ASSERT_TRUE(gemini_live_send("QUJD", env).ok());
  ASSERT_TRUE(gemini_live_send("REVG", env).ok());
  ASSERT_TRUE(testing::wait_until([] { return gemini_session().snapshot().running_text() == "hello wor"; }));
  // Nothing Gemini says shows its transcript whole: the recording is
  // recognised again, whatever closes follow the end of the audio.
  auto finished = gemini_live_finish(env);
  ASSERT_FALSE(finished.ok()) << finished->dump();
  EXPECT_EQ(finished.error(), kUnprovable);
  EXPECT_EQ(count("[provider] gemini/live partial_discarded chars=9 reason=task_failed"), 1u);
  ASSERT_TRUE(peer.wait_until([](const auto& v) { return v.size() == 1 && v[0].frames.size() == 4; }));
  const auto s = peer.seen().at(0);
  EXPECT_EQ(s.frames.at(1).data, R"({"realtimeInput":{"audio":{"data":"QUJD","mimeType":"audio/pcm;rate=16000"}}})");
  EXPECT_EQ(s.frames.at(3).data, R"({"realtimeInput":{"audioStreamEnd":true}})");
  const auto got = seen_events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], R"(asr-partial {"provider":"gemini_live","text":"he"})");
  EXPECT_EQ(got[1], R"(asr-partial {"provider":"gemini_live","text":"hello "})");
  EXPECT_EQ(got[2], R"(asr-partial {"provider":"gemini_live","text":"hello wor"})");
  EXPECT_EQ(count("[provider] gemini/live stream_open realtime=true model=gemini-3.5-transcribe-live hotwords_ignored=0"), 1u);
}

TEST_F(LiveProviders, EveryEndOfAFinish) {
  struct Case {
    const char* name;
    std::vector<Action> at_end;
    bool ok;
    std::string want;  // the answer, or the error
    std::vector<Action> during = {};  // the answer to the audio
  };
  const Case cases[] = {
      {"error without text", {FakeWsPeer::text(R"({"error":{"code":400,"message":"Bad"}})")}, false,
       "vokra_error:connect_failed:Transcription failed: Bad code=400"},
      // Words before the service's error are not the dictation.
      {"error after text", {FakeWsPeer::text(gemini_text("inputTranscription", "kept")), FakeWsPeer::text(R"({"error":{"message":"late"}})")},
       false, kUnprovable},
      {"closed before the turn", {FakeWsPeer::close("bye")}, false,
       "vokra_error:connect_failed:Transcription failed: connection closed before the turn completed: bye"},
      {"completed without text", {FakeWsPeer::text(kTurnComplete)}, true, ""},
      // Only a JSON true closes the turn.
      {"closes that are no true", {FakeWsPeer::text(R"({"serverContent":{"turnComplete":null}})"),
                                    FakeWsPeer::text(R"({"serverContent":{"generationComplete":"yes"}})"),
                                    FakeWsPeer::text(R"({"serverContent":{"turn_complete":1}})")},
       false, "vokra_error:provider_timeout:Timed out after 500ms waiting for the transcript; no text arrived"},
      {"silent with a partial", {}, false, kUnprovable, {FakeWsPeer::text(gemini_text("interimInputTranscription", " part "))}},
      {"silent without text", {}, false,
       "vokra_error:provider_timeout:Timed out after 500ms waiting for the transcript; no text arrived"},
  };
  for (const auto& c : cases) {
    gemini_ends_with(c.at_end, c.during);
    ASSERT_TRUE(open_gemini().ok()) << c.name;
    // A service silent at the end of the audio meets the deadline, once what
    // it said before has arrived; any other finish ends on its answer.
    const bool silent = c.want.starts_with("vokra_error:provider_timeout");
    if (!c.during.empty()) {
      ASSERT_TRUE(gemini_live_send("QUJD", env).ok()) << c.name;
      ASSERT_TRUE(testing::wait_until([] { return gemini_session().snapshot().collected() > 0; })) << c.name;
    }
    env.timings.finish_wait = silent ? 500ms : testing::kEventWait;
    auto r = gemini_live_finish(env);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? r->dump() : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, Json(c.want)) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.want) << c.name;
    }
  }
  EXPECT_TRUE(seen_events().empty());
  EXPECT_EQ(count("[provider] gemini/live partial_discarded chars=4 reason=task_failed"), 2u);
  EXPECT_EQ(count("[provider] gemini/live EMPTY_RESULT Session finished with no transcript chunks=0"), 1u);
  EXPECT_EQ(count("[provider] gemini/live finish_timeout FAILED"), 2u);
  EXPECT_EQ(count("emits=0"), 4u) << log();  // the readers that stopped by themselves
}

// Words of another type than text are lost words: the session fails, so the
// recording is recognised again, instead of the words around them (or none)
// being answered as the dictation.
TEST_F(LiveProviders, WordsOfAnotherTypeFailTheSession) {
  const std::string failed = "vokra_error:connect_failed:Transcription failed: the answer's ";
  const std::pair<std::string, std::string> gemini[] = {
      {R"({"serverContent":{"inputTranscription":{"text":12}}})", R"("text" is a JSON number, not text)"},
      {R"({"serverContent":{"interim_input_transcription":{"text":["hello"]}}})", R"("text" is a JSON array, not text)"},
      {R"({"serverContent":{"input_transcription":"hello"}})", R"("serverContent.input_transcription" is a JSON string, not an object)"},
  };
  for (const auto& [message, why] : gemini) {
    gemini_ends_with({FakeWsPeer::text(message), FakeWsPeer::text(kTurnComplete)});
    ASSERT_TRUE(open_gemini().ok()) << message;
    env.timings.finish_wait = testing::kEventWait;
    auto r = gemini_live_finish(env);
    ASSERT_FALSE(r.ok()) << message << ": " << r->dump();
    EXPECT_EQ(r.error(), failed + why) << message;
  }
  const Action no_transcript = FakeWsPeer::text(R"({"item_id":"item_1","type":"conversation.item.input_audio_transcription.completed"})");
  const std::pair<std::vector<Action>, std::string> openai[] = {
      {{openai_committed(),
        FakeWsPeer::text(R"({"item_id":"item_1","transcript":{"text":"hello"},"type":"conversation.item.input_audio_transcription.completed"})")},
       R"("transcript" is a JSON object, not text)"},
      {{FakeWsPeer::text(R"({"delta":["hello"],"type":"conversation.item.input_audio_transcription.delta"})"), openai_committed(),
        no_transcript},
       R"("delta" is a JSON array, not text)"},
  };
  for (const auto& [answer, why] : openai) {
    serve(openai_event("transcription_session.updated"), [answer](const FakeWsPeer::Frame& f) {
      return has(f, "commit") ? answer : std::vector<Action>{};
    });
    auto opened = openai_live_open({"openai_live_transcribe", "sk-o", "", nullptr}, std::nullopt, false, sink(), env);
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(openai_live_send("QUJD", env).ok());
    env.timings.finish_wait = testing::kEventWait;
    auto r = openai_live_finish(env);
    ASSERT_FALSE(r.ok()) << why << ": " << r->dump();
    EXPECT_EQ(r.error(), failed + why);
  }
}

// A message nested a hundred thousand deep anywhere in it is no JSON to the
// readers: skipped like any other, and the session goes on to its end.
TEST_F(LiveProviders, DeeplyNestedMessagesAreSkipped) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  serve(openai_event("transcription_session.updated"), [&deep](const FakeWsPeer::Frame& f) -> std::vector<Action> {
    if (has(f, "QUJD")) {
      return {FakeWsPeer::text(R"({"type":"conversation.item.input_audio_transcription.delta","delta":"bad","x":)" + deep + "}"),
              FakeWsPeer::text(openai_event("conversation.item.input_audio_transcription.delta", "delta", "Hi"))};
    }
    if (has(f, "commit")) {
      return {openai_committed(),
              FakeWsPeer::text(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"item_1","transcript":)" + deep + "}"),
              completed("Hi.")};
    }
    return {};
  });
  ASSERT_TRUE(openai_live_open({"openai_live_transcribe", "sk-o", "", nullptr}, std::nullopt, true, sink(), env).ok());
  ASSERT_TRUE(openai_live_send("QUJD", env).ok());
  auto finished = openai_live_finish(env);
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(*finished, Json("Hi."));
  EXPECT_EQ(seen_events().front(), R"(asr-partial {"provider":"openai_live","text":"Hi"})");

  gemini_ends_with({FakeWsPeer::text(R"({"error":{"message":"m","code":)" + deep + "}}"),
                    FakeWsPeer::text(R"({"serverContent":{"inputTranscription":{"text":)" + deep + "}}}"),
                    FakeWsPeer::text(gemini_text("inputTranscription", "kept")), FakeWsPeer::text(kTurnComplete)});
  ASSERT_TRUE(open_gemini().ok());
  auto gemini = gemini_live_finish(env);
  ASSERT_FALSE(gemini.ok()) << gemini->dump();
  EXPECT_EQ(gemini.error(), kUnprovable) << "the words after the skipped messages settle the session";
}

TEST_F(LiveProviders, AnOpenEndsThePreviousSessionAndAFailedOpenLeavesNone) {
  gemini_ends_with({});
  ASSERT_TRUE(open_gemini().ok());
  ASSERT_TRUE(open_gemini().ok());
  auto s = peer.seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(s[0].client_closed);
  EXPECT_EQ(count("reader_stopped"), 0u);  // the first reader was aborted, not stopped

  serve(R"({"error":{"message":"no"}})", nullptr);
  auto refused = open_gemini();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "vokra_error:connect_failed:Server rejected the session: no");
  EXPECT_TRUE(peer.closed_by_client(1));
  EXPECT_FALSE(gemini_session().is_open());
  auto send = gemini_live_send("QUJD", env);
  ASSERT_FALSE(send.ok());
  EXPECT_EQ(send.error(), "vokra_error:connect_failed:Session is not open");

  // Closing one provider leaves the other's session alone.
  serve(openai_event("session.updated"), nullptr);
  ASSERT_TRUE(openai_live_open({"openai_live_transcribe", "k", "", nullptr}, std::nullopt, false, sink(), env).ok());
  ASSERT_TRUE(gemini_live_close(env).ok());
  EXPECT_TRUE(openai_session().is_open());
  EXPECT_TRUE(openai_live_send("", env).ok());
  ASSERT_TRUE(peer.wait_until([](const auto& v) { return v.size() == 4 && v[3].frames.size() == 2; }));
  EXPECT_EQ(peer.seen()[3].frames[1].data, R"({"audio":"","type":"input_audio_buffer.append"})");
}

TEST_F(LiveProviders, AFloodOfPartialsEndsCleanly) {
  serve_gemini([](const FakeWsPeer::Frame& f) -> std::vector<Action> {
    if (has(f, "audioStreamEnd")) return {FakeWsPeer::text(kTurnComplete)};
    if (!has(f, "QUJD")) return {};
    std::vector<Action> flood(5000, FakeWsPeer::text(gemini_text("interimInputTranscription", "x")));
    flood.push_back(FakeWsPeer::text(gemini_text("inputTranscription", "done")));
    return flood;
  });
  ASSERT_TRUE(open_gemini(true).ok());
  ASSERT_TRUE(gemini_live_send("QUJD", env).ok());
  ASSERT_TRUE(testing::wait_until([&] { return seen_events().size() == 5001u; }));
  auto r = gemini_live_finish(env);
  ASSERT_FALSE(r.ok()) << r->dump();
  EXPECT_EQ(r.error(), kUnprovable);
  EXPECT_EQ(seen_events().back(), R"(asr-partial {"provider":"gemini_live","text":"done"})");
}

}  // namespace
}  // namespace vokra::streaming
