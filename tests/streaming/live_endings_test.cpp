// How live sessions of all five providers end when something other than
// the dictation ends them: an open that a newer open replaces while it
// waits on a silent peer, a peer that floods a session with more text than
// any dictation holds, a reader that a teardown overtakes, and readers
// that the user's own close ends (no stop line) or the peer's drop (one).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "fake_doubao_peer.h"
#include "fake_ws_peer.h"
#include "live_waits.h"
#include "silent_listener.h"
#include "streaming/doubao_stream.h"
#include "streaming/gemini_live.h"
#include "streaming/openai_live.h"
#include "streaming/qwen_audio_live.h"
#include "streaming/qwen_realtime_live.h"
#include "temp_env.h"

namespace vokra::streaming {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;
using testing::FakeWsPeer;
using DoubaoPeer = testing::FakeDoubaoPeer;

Json dashscope_args(const char* provider, bool realtime) {
  return Json{{"config", {{"provider", provider}, {"api_key", "sk-live"}}}, {"realtime", realtime}, {"workspaceId", nullptr}};
}

std::string gemini_piece(const std::string& text) {
  return Json{{"serverContent", {{"inputTranscription", {{"text", text}}}}}}.dump();
}
std::string openai_piece(const std::string& text) {
  return Json{{"delta", text}, {"type", "conversation.item.input_audio_transcription.delta"}}.dump();
}
std::string inference_piece(const std::string& text) {
  return Json{{"header", {{"event", "result-generated"}}},
              {"payload", {{"output", {{"sentence", {{"sentence_end", true}, {"text", text}}}}}}}}
      .dump();
}
std::string realtime_piece(const std::string& text) {
  return Json{{"transcript", text}, {"type", "conversation.item.input_audio_transcription.completed"}}.dump();
}
std::string doubao_piece(const std::string& text) {
  return testing::doubao_response(Json{{"result", {{"text", text}}}}.dump(), 0x1, false);
}

// One provider as the tests drive it. Doubao speaks its binary protocol to
// a peer of its own; the others take JSON text messages.
struct Provider {
  const char* name;
  const char* tag;
  bool doubao;
  std::function<void(LiveEnv&, const std::string& host)> point;  // its host, "ws://" or "http://" form
  std::string ack;  // the answer that makes an open ready
  // The n-th (from 1) message of a flood; Doubao's texts replace each other,
  // so its pieces grow.
  std::function<std::string(const std::string& piece, int n)> flood;
  std::function<Status(const LiveEnv&, const EventSink&)> open;
  std::function<Status(const LiveEnv&)> send;
  std::function<Result<Json>(const LiveEnv&)> finish;
  std::function<void(const LiveEnv&)> close;
  std::string failed;  // how its finish words a failed recognition
  // What its service says in a dictation: recognised words, an error event,
  // the end of a dictation, and (JSON providers) a piece of the message that
  // ends the audio.
  std::string hello;
  std::string error;
  std::string clean_end;
  const char* end_marker;
  std::function<std::string()> heard;  // the running text so far
};

Status ok_of(const Result<Json>& r) { return r ? ok_status() : err(r.error()); }

// A peer's script kept in place until the test lets it go: meanwhile the
// peer reads nothing, so what the client sends (its close too) waits unread.
class Hold {
 public:
  // On the peer's thread: holds until released, at most `cap`.
  void hold(std::chrono::seconds cap) {
    std::unique_lock lock(mu_);
    holding_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, cap, [this] { return released_; });
    holding_ = false;
  }
  bool wait_holding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [this] { return holding_; });
  }
  // Lets the peer go; answers whether it was still holding.
  bool release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
    return holding_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
};

const Provider kProviders[] = {
    {"gemini", "gemini/live", false, [](LiveEnv& e, const std::string& h) { e.asr.endpoints.gemini_ws = h; },
     R"({"setupComplete":{}})", [](const std::string& p, int) { return gemini_piece(p); },
     [](const LiveEnv& e, const EventSink& s) {
       return ok_of(gemini_live_open({"gemini_live_transcribe", "g-key", "", nullptr}, std::nullopt, true, s, e));
     },
     [](const LiveEnv& e) { return ok_of(gemini_live_send("QUJD", e)); }, gemini_live_finish,
     [](const LiveEnv& e) { (void)gemini_live_close(e); }, "Transcription failed: ", gemini_piece("Hello"),
     R"({"error":{"code":500,"message":"internal"}})", R"({"serverContent":{"turnComplete":true}})", "audioStreamEnd",
     [] { return gemini_session().snapshot().running_text(); }},
    {"openai", "openai/live", false, [](LiveEnv& e, const std::string& h) { e.asr.endpoints.openai_ws = h; },
     R"({"type":"transcription_session.updated"})", [](const std::string& p, int) { return openai_piece(p); },
     [](const LiveEnv& e, const EventSink& s) {
       return ok_of(openai_live_open({"openai_live_transcribe", "sk-o", "", nullptr}, std::nullopt, true, s, e));
     },
     [](const LiveEnv& e) { return ok_of(openai_live_send("QUJD", e)); }, openai_live_finish,
     [](const LiveEnv& e) { (void)openai_live_close(e); }, "Transcription failed: ", openai_piece("Hello"),
     R"({"type":"error","error":{"message":"internal"}})",
     R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"Hello"})", "input_audio_buffer.commit",
     [] { return openai_session().snapshot().running_text(); }},
    {"dashscope inference", "qwen/audio3x", false, [](LiveEnv& e, const std::string& h) { e.asr.endpoints.dashscope_ws = h; },
     R"({"header":{"event":"task-started"}})", [](const std::string& p, int) { return inference_piece(p); },
     [](const LiveEnv& e, const EventSink& s) { return qwen_audio_stream_open(dashscope_args("qwen_audio_stream", true), s, e); },
     [](const LiveEnv& e) { return qwen_audio_stream_send(Json{{"pcmB64", "AAAA"}}, e); }, qwen_audio_stream_finish,
     [](const LiveEnv& e) { qwen_audio_stream_close(e); }, "Recognition failed: ", inference_piece("Hello"),
     R"({"header":{"event":"task-failed","error_code":"E1","error_message":"internal"}})", R"({"header":{"event":"task-finished"}})",
     "finish-task", [] { return qwen_audio_session().snapshot().completed; }},
    {"dashscope realtime", "qwen/realtime", false, [](LiveEnv& e, const std::string& h) { e.asr.endpoints.dashscope_ws = h; },
     R"({"type":"session.updated"})", [](const std::string& p, int) { return realtime_piece(p); },
     [](const LiveEnv& e, const EventSink& s) { return qwen_stream_open(dashscope_args("qwen_realtime", true), s, e); },
     [](const LiveEnv& e) { return qwen_stream_send(Json{{"pcmB64", "AAAA"}}, e); }, qwen_stream_finish,
     [](const LiveEnv& e) { qwen_stream_close(e); }, "Recognition error: ", realtime_piece("Hello"),
     R"({"type":"error","error":{"message":"internal"}})", R"({"type":"session.finished"})", "session.finish",
     [] { return qwen_realtime_session().snapshot().completed_text; }},
    {"doubao", "doubao/realtime", true, [](LiveEnv& e, const std::string& h) { e.asr.endpoints.doubao = h; },
     testing::doubao_response("{}", 0x1),
     [](const std::string& p, int n) {
       std::string grown;
       for (int i = 0; i < n; ++i) grown += p;
       return doubao_piece(grown);
     },
     [](const LiveEnv& e, const EventSink& s) {
       return doubao_stream_open({"doubao_v2", "sk-test-key-1234", "", nullptr}, 16000, {}, true, s, e);
     },
     [](const LiveEnv& e) { return doubao_stream_send("AAAA", e); },
     [](const LiveEnv& e) -> Result<Json> {
       auto r = doubao_stream_finish(e);
       if (!r) return err(r.error());
       return Json(*r);
     },
     [](const LiveEnv& e) { doubao_stream_close(e); }, "Recognition error: ", testing::doubao_result("Hello", false),
     testing::doubao_error(45000000, "internal"), testing::doubao_result("Hello", true), nullptr,
     [] { return doubao_session().snapshot().result_text; }},
};

// The test seams of one provider's session, whatever its transcript type.
struct Hooks {
  std::function<void(ReceivedHook)> reader;             // readers of later opens call it
  std::function<void(std::function<void()>)> teardown;  // between the close and the abort
  std::function<bool()> reader_running;
};
template <class T>
Hooks hooks_of(LiveSession<T>& s) {
  return {[&s](ReceivedHook h) { s.set_reader_hook_for_test(std::move(h)); },
          [&s](std::function<void()> h) { s.set_teardown_hook_for_test(std::move(h)); },
          [&s] { return s.reader_running(); }};
}

Hooks hooks_for(const Provider& p) {
  const std::string_view tag(p.tag);
  return p.doubao                 ? hooks_of(doubao_session())
         : tag == "gemini/live"   ? hooks_of(gemini_session())
         : tag == "openai/live"   ? hooks_of(openai_session())
         : tag == "qwen/audio3x"  ? hooks_of(qwen_audio_session())
                                  : hooks_of(qwen_realtime_session());
}

class LiveEndings : public ::testing::Test {
 protected:
  LiveEndings() {
    testing::wait_for_events(env);
  }
  ~LiveEndings() override {
    for (const Hooks& h : {hooks_of(gemini_session()), hooks_of(openai_session()), hooks_of(qwen_audio_session()),
                           hooks_of(qwen_realtime_session()), hooks_of(doubao_session())}) {
      h.reader({});
      h.teardown({});
    }
    for (const auto& p : kProviders) p.close(env);
    EXPECT_TRUE(testing::live_settled()) << "readers " << ReaderTask::running() << ", connections " << ws::Duplex::alive();
  }

  // Serves `p` on the peer of its kind: the ready answer to the open's
  // request when `ready`, and `flood` messages in answer to the first audio.
  void serve(const Provider& p, FakeWsPeer& ws, DoubaoPeer& db, bool ready, int flood = 0) {
    const std::string piece(kPiece, 'w');
    if (p.doubao) {
      db.script([=](const DoubaoPeer::Frame& f, const DoubaoPeer::Connection& c) -> std::vector<DoubaoPeer::Action> {
        if (f.type == 1) return ready ? std::vector<DoubaoPeer::Action>{DoubaoPeer::binary(p.ack)} : std::vector<DoubaoPeer::Action>{};
        std::vector<DoubaoPeer::Action> out;
        if (c.frames.size() == 2) {
          for (int n = 1; n <= flood; ++n) out.push_back(DoubaoPeer::binary(p.flood(piece, n)));
        }
        return out;
      });
      return;
    }
    ws.script([=](const FakeWsPeer::Frame&, const FakeWsPeer::Seen& s) -> std::vector<FakeWsPeer::Action> {
      if (s.frames.size() == 1) return ready ? std::vector<FakeWsPeer::Action>{FakeWsPeer::text(p.ack)} : std::vector<FakeWsPeer::Action>{};
      std::vector<FakeWsPeer::Action> out;
      if (s.frames.size() == 2) {
        for (int n = 1; n <= flood; ++n) out.push_back(FakeWsPeer::text(p.flood(piece, n)));
      }
      return out;
    });
  }
  std::string host(const Provider& p, FakeWsPeer& ws, DoubaoPeer& db) { return p.doubao ? db.base() : ws.base(); }

  EventSink sink() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mu);
      events.push_back(payload.value("text", std::string()));
      (void)event;
    };
  }
  std::vector<std::string> partials() {
    std::lock_guard lock(mu);
    return events;
  }
  std::string log() const { return testing::read_file(home.logs() / "vokra.log"); }

  static constexpr std::size_t kPiece = 10'000;
  testing::TempDataHome home;
  LiveEnv env;
  std::mutex mu;
  std::vector<std::string> events;
};

// Past this a holding peer gives up and drops the connection: an open that
// ignored the newer one answers only then.
constexpr std::chrono::seconds kHoldCap{20};

// A newer open cuts short one waiting on a silent peer, in its connect or
// in its handshake: the first answers at once that it was replaced and
// writes no time-out or failure line of its own; the newer one opens. A
// peer silent in the handshake holds the request it got until the first
// open has answered, so only the newer open can have ended that wait.
TEST_F(LiveEndings, AnOpenWaitingOnASilentPeerIsReplacedByANewerOne) {
  for (const auto& p : kProviders) {
    for (const bool silent_connect : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, silent {}", p.name, silent_connect ? "connect" : "acknowledgement"));
      Hold held;  // outlives the peers, whose threads hold on it
      FakeWsPeer mute_ws, ready_ws;
      DoubaoPeer mute_db, ready_db;
      testing::SilentListener silent;
      mute_db.script([&held](const DoubaoPeer::Frame&, const DoubaoPeer::Connection&) {
        held.hold(kHoldCap);
        return std::vector<DoubaoPeer::Action>{DoubaoPeer::drop()};
      });
      mute_ws.script([&held](const FakeWsPeer::Frame&, const FakeWsPeer::Seen&) {
        held.hold(kHoldCap);
        return std::vector<FakeWsPeer::Action>{FakeWsPeer::drop()};
      });
      serve(p, ready_ws, ready_db, true);
      // The first open's own bounds are two minutes, so its answer shows
      // what ended its wait.
      LiveEnv first_env = env;
      first_env.asr.timings.socket_connect = first_env.asr.timings.task_started = first_env.timings.handshake = 120s;
      first_env.asr.timings.session_ack = first_env.asr.timings.live_ack = 120s;
      p.point(first_env, silent_connect ? silent.url(p.doubao ? "http" : "ws") : host(p, mute_ws, mute_db));
      LiveEnv second_env = env;
      p.point(second_env, host(p, ready_ws, ready_db));
      const std::size_t log_before = log().size();

      std::optional<Status> first;
      bool answered_while_held = false;
      std::thread opener([&] {
        first = p.open(first_env, sink());
        answered_while_held = held.release();
      });
      // The first open is waiting once its peer has its connection (and,
      // for the handshake, its request).
      if (silent_connect) {
        ASSERT_TRUE(wait_until([&] { return silent.drain() >= 1; })) << "the first open never reached its peer";
      } else {
        ASSERT_TRUE(held.wait_holding()) << "the first open's request never reached its peer";
      }

      const Status second = p.open(second_env, sink());
      opener.join();
      ASSERT_TRUE(first.has_value());
      ASSERT_FALSE(*first);
      EXPECT_EQ(first->error(), "vokra_error:connect_failed:Session open was replaced by a newer open");
      if (!silent_connect) {
        EXPECT_TRUE(answered_while_held) << "the first open waited for its peer to give up, not for the newer open";
      }
      EXPECT_TRUE(second) << second.error();

      const std::string lines = log().substr(log_before);
      EXPECT_NE(lines.find(fmt::format("{} open_replaced FAILED Session open was replaced by a newer open", p.tag)),
                std::string::npos)
          << lines;
      std::size_t failures = 0;
      for (auto at = lines.find("FAILED"); at != std::string::npos; at = lines.find("FAILED", at + 1)) ++failures;
      EXPECT_EQ(failures, 1u) << "only the replaced open's line:\n" << lines;
      p.close(second_env);
    }
  }
}

// A peer that sends far more text than a dictation holds ends the session
// at the bound: no partial past it, and the finish answers the error.
TEST_F(LiveEndings, ASessionFloodedPastItsBoundEndsWithItsError) {
  env.limits.collected_text = 100'000;
  constexpr int kFlood = 40;  // 400,000 bytes
  for (const auto& p : kProviders) {
    SCOPED_TRACE(p.name);
    FakeWsPeer ws;
    DoubaoPeer db;
    serve(p, ws, db, true, kFlood);
    p.point(env, host(p, ws, db));
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    ASSERT_TRUE(p.open(env, sink()));
    ASSERT_TRUE(p.send(env));
    // The reader stops at the bound (Gemini's finish would fail before).
    ASSERT_TRUE(wait_until([&] { return !hooks_for(p).reader_running(); })) << "the reader never met the bound";
    auto finished = p.finish(env);
    ASSERT_FALSE(finished) << "answered " << finished->dump().size() << " bytes";
    EXPECT_TRUE(finished.error().ends_with(":" + p.failed + "transcript grew past 100000 bytes")) << finished.error();
    const auto texts = partials();
    EXPECT_FALSE(texts.empty());
    EXPECT_LE(texts.size(), 10u);
    for (const auto& t : texts) EXPECT_LE(t.size(), env.limits.collected_text);
  }

  // Without live text the DashScope realtime finish reads the events itself,
  // under the same bound.
  FakeWsPeer ws;
  DoubaoPeer db;
  const Provider& realtime = kProviders[3];
  serve(realtime, ws, db, true, kFlood);
  realtime.point(env, ws.base());
  ASSERT_TRUE(qwen_stream_open(dashscope_args("qwen_realtime", false), sink(), env));
  ASSERT_TRUE(realtime.send(env));
  ASSERT_TRUE(ws.wait_until([](const auto& s) { return !s.empty() && s[0].frames.size() == 2; }));
  auto direct = qwen_stream_finish(env);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "vokra_error:connect_failed:Recognition error: transcript grew past 100000 bytes");
  EXPECT_FALSE(qwen_direct_socket_held());
}

// A session that lost audio fails, whatever words it heard before: the
// service drops the connection or sends its error (after the second audio
// message, or in answer to the end of the audio), stays silent at the end,
// or ends its dictation cleanly and then drops, so that a later send fails.
// Every service first recognises "Hello" from the first audio message.
TEST_F(LiveEndings, ASessionThatLostAudioFailsWhateverItHeard) {
  enum class Fault { DropAtAudio, ErrorAtAudio, DropAtEnd, ErrorAtEnd, SilentAtEnd, SendLostAfterCleanEnd, CleanEndMidway };
  const struct {
    Fault fault;
    const char* name;
  } faults[] = {{Fault::DropAtAudio, "drops after the second audio"},
                {Fault::ErrorAtAudio, "sends its error after the second audio"},
                {Fault::DropAtEnd, "drops at the end of the audio"},
                {Fault::ErrorAtEnd, "sends its error at the end of the audio"},
                {Fault::SilentAtEnd, "is silent at the end of the audio"},
                {Fault::SendLostAfterCleanEnd, "ends cleanly, then drops before the last audio"},
                {Fault::CleanEndMidway, "ends cleanly after the second audio and reads on"}};
  for (const auto& p : kProviders) {
    // Their ends are settled by what the service proves it heard, not by a message of its own.
    const bool gemini_or_openai = std::string_view(p.tag) == "gemini/live" || std::string_view(p.tag) == "openai/live";
    for (const auto& f : faults) {
      SCOPED_TRACE(fmt::format("{}: the service {}", p.name, f.name));
      // What the service does at the second audio message and at the end.
      std::vector<std::string> at_audio;
      std::vector<std::string> at_end;
      bool drop_at_audio = false;
      bool drop_at_end = false;
      switch (f.fault) {
        case Fault::DropAtAudio: drop_at_audio = true; break;
        case Fault::ErrorAtAudio: at_audio = {p.error}; break;
        case Fault::DropAtEnd: drop_at_end = true; break;
        case Fault::ErrorAtEnd: at_end = {p.error}; break;
        case Fault::SilentAtEnd: break;
        case Fault::SendLostAfterCleanEnd:
          at_audio = {p.clean_end};
          drop_at_audio = true;
          break;
        case Fault::CleanEndMidway: at_audio = {p.clean_end}; break;
      }
      FakeWsPeer ws;
      DoubaoPeer db;
      if (p.doubao) {
        db.script([&](const DoubaoPeer::Frame& fr, const DoubaoPeer::Connection& c) -> std::vector<DoubaoPeer::Action> {
          if (fr.type == 1) return {DoubaoPeer::binary(p.ack)};
          std::vector<DoubaoPeer::Action> out;
          const bool end = (fr.flags & 0x2) != 0;
          if (!end && c.frames.size() == 2) out.push_back(DoubaoPeer::binary(p.hello));
          for (const auto& m : end ? at_end : c.frames.size() == 3 ? at_audio : std::vector<std::string>{}) {
            out.push_back(DoubaoPeer::binary(m));
          }
          if ((end && drop_at_end) || (!end && c.frames.size() == 3 && drop_at_audio)) out.push_back(DoubaoPeer::drop());
          return out;
        });
      } else {
        ws.script([&](const FakeWsPeer::Frame& fr, const FakeWsPeer::Seen& seen) -> std::vector<FakeWsPeer::Action> {
          if (seen.frames.size() == 1) return {FakeWsPeer::text(p.ack)};
          std::vector<FakeWsPeer::Action> out;
          const bool end = fr.data.find(p.end_marker) != std::string::npos;
          if (!end && seen.frames.size() == 2) out.push_back(FakeWsPeer::text(p.hello));
          for (const auto& m : end ? at_end : seen.frames.size() == 3 ? at_audio : std::vector<std::string>{}) {
            out.push_back(FakeWsPeer::text(m));
          }
          if ((end && drop_at_end) || (!end && seen.frames.size() == 3 && drop_at_audio)) out.push_back(FakeWsPeer::drop());
          return out;
        });
      }
      p.point(env, host(p, ws, db));
      LiveEnv run_env = env;
      if (f.fault == Fault::SilentAtEnd || f.fault == Fault::CleanEndMidway) {
        run_env.timings.finish_wait = run_env.timings.finish_wait_short = 300ms;
      }
      const std::size_t log_before = log().size();

      ASSERT_TRUE(p.open(run_env, sink()));
      ASSERT_TRUE(p.send(run_env));
      ASSERT_TRUE(wait_until([&] { return p.heard().find("Hello") != std::string::npos; })) << "the service never said Hello";
      ASSERT_TRUE(p.send(run_env));
      if (f.fault == Fault::DropAtAudio || f.fault == Fault::ErrorAtAudio || f.fault == Fault::SendLostAfterCleanEnd ||
          (f.fault == Fault::CleanEndMidway && !gemini_or_openai)) {
        Hooks h = hooks_for(p);
        ASSERT_TRUE(wait_until([&] { return !h.reader_running(); })) << "the reader never stopped";
      }
      if (f.fault == Fault::SendLostAfterCleanEnd) {
        ASSERT_TRUE(wait_until([&] { return !p.send(run_env); })) << "no send failed after the drop";
      }
      auto finished = p.finish(run_env);
      ASSERT_FALSE(finished) << "answered " << finished->dump();
      std::string want;
      switch (f.fault) {
        case Fault::DropAtAudio:
        case Fault::DropAtEnd: want = p.failed + "connection "; break;
        case Fault::ErrorAtAudio:
        case Fault::ErrorAtEnd: want = "internal"; break;
        case Fault::SilentAtEnd: want = "Timed out"; break;
        case Fault::SendLostAfterCleanEnd: want = "Audio was lost during the session: the connection was lost"; break;
        // An end written before the audio's end was sent cannot cover it,
        // though the connection stays and every send goes through.
        case Fault::CleanEndMidway:
          want = gemini_or_openai ? "" : "the service ended the session before the end of the audio was sent";
          break;
      }
      // Gemini's finish fails as the end goes: nothing it sends could show its text whole.
      const bool fault_at_end = f.fault == Fault::DropAtEnd || f.fault == Fault::ErrorAtEnd || f.fault == Fault::SilentAtEnd;
      if (fault_at_end && std::string_view(p.tag) == "gemini/live") want = "the service never shows that its transcript covers";
      EXPECT_NE(finished.error().find(want), std::string::npos) << finished.error();
      EXPECT_NE(log().substr(log_before).find(fmt::format("{} partial_discarded chars=5", p.tag)), std::string::npos);
      p.close(run_env);
    }
  }
}

// A close frame from the peer ends the session at once, though the peer then
// reads nothing more and keeps the connection (the library's own close
// handshake would wait for it): the reader stops on the frame, and the
// finish fails with the closed connection, long before its limit.
TEST_F(LiveEndings, APeersCloseFrameEndsTheSessionAtOnceThoughThePeerStopsReading) {
  for (const auto& p : kProviders) {
    if (p.doubao) continue;
    SCOPED_TRACE(p.name);
    FakeWsPeer ws;
    DoubaoPeer db;
    ws.script([&](const FakeWsPeer::Frame&, const FakeWsPeer::Seen& seen) -> std::vector<FakeWsPeer::Action> {
      if (seen.frames.size() == 1) return {FakeWsPeer::text(p.ack)};
      if (seen.frames.size() == 2) return {FakeWsPeer::text(p.hello), FakeWsPeer::close_and_stall("going away")};
      return {};
    });
    p.point(env, ws.base());
    // A write the peer never reads would be cut at this limit.
    LiveEnv run_env = env;
    run_env.timings.send = 2s;
    const std::size_t log_before = log().size();
    ASSERT_TRUE(p.open(run_env, sink()));
    ASSERT_TRUE(p.send(run_env));
    Hooks h = hooks_for(p);
    ASSERT_TRUE(wait_until([&] { return !h.reader_running(); })) << "the reader never took the close";
    auto finished = p.finish(run_env);
    ASSERT_FALSE(finished) << "answered " << finished->dump();
    EXPECT_NE(finished.error().find("going away"), std::string::npos) << finished.error();
    // The end of the audio was not written after the close: refused at once
    // (the DashScope realtime finish writes none to a session already over).
    const std::string said = log().substr(log_before) + finished.error();
    if (std::string_view(p.tag) != "qwen/realtime") {
      EXPECT_NE(said.find("the peer closed it (1000 going away)"), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("timed out while sending"), std::string::npos) << said;
    p.close(env);
  }
}

// A DashScope inference reader that took the peer's close while the session
// was open, but acts on it only after a finish gave up and tore the session
// down, writes no stop line after that teardown.
TEST_F(LiveEndings, AnInferenceReaderOvertakenByATeardownWritesNoStopLine) {
  const Provider& p = kProviders[2];
  FakeWsPeer ws;
  ws.script([](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen& s) -> std::vector<FakeWsPeer::Action> {
    if (s.frames.size() == 1) return {FakeWsPeer::text(R"({"header":{"event":"task-started"}})")};
    if (f.data.find("finish-task") != std::string::npos) return {FakeWsPeer::close("gone")};
    return {};
  });
  p.point(env, ws.base());
  env.timings.finish_wait = 300ms;
  auto& session = qwen_audio_session();
  // The reader stops on the close only once the session is no longer open,
  // and before the teardown aborts it: the teardown, its close written,
  // waits until the reader has ended.
  session.set_reader_hook_for_test([&session](const ws::Received& got) {
    if (got.kind != ws::Received::Kind::Message || got.message.kind != ws::Message::Kind::Close) return;
    (void)wait_until([&session] { return !session.is_open(); });
  });
  ASSERT_TRUE(p.open(env, sink()));
  bool reader_ended_first = false;
  session.set_teardown_hook_for_test(
      [&] { reader_ended_first = wait_until([&session] { return !session.reader_running(); }); });
  auto finished = p.finish(env);
  session.set_teardown_hook_for_test({});
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "vokra_error:provider_timeout:Timed out waiting for the final transcript");
  EXPECT_TRUE(reader_ended_first) << "the reader was still held when its abort came";
  p.close(env);
  const std::string lines = log();
  EXPECT_NE(lines.find("qwen/audio3x finish_timeout"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("reader_stopped"), std::string::npos) << lines;
}

// A Doubao or DashScope realtime reader writes its stop line only when the
// peer ends the session: what the user's own close brings back (the peer's
// answer to the close, or the read the close cuts short while the peer
// holds its read) ends the reader quietly. The teardown, its close written,
// waits until the reader has acted on what came back, the order the race
// takes at its worst.
TEST_F(LiveEndings, OnlyThePeersDropWritesAStopLine) {
  enum class Ending { PeerDrops, PeerAnswersTheClose, PeerHoldsItsRead };
  const struct {
    const Provider& p;
    Hooks hooks;
    const char* line;  // the start of its stop line
  } readers[] = {
      {kProviders[4], hooks_of(doubao_session()), "[doubao_stream] reader stopped"},
      {kProviders[3], hooks_of(qwen_realtime_session()), "[qwen_stream] reader stopped"},
  };
  for (const auto& r : readers) {
    for (const Ending ending : {Ending::PeerDrops, Ending::PeerAnswersTheClose, Ending::PeerHoldsItsRead}) {
      SCOPED_TRACE(fmt::format("{}, {}", r.p.name,
                               ending == Ending::PeerDrops             ? "the peer drops"
                               : ending == Ending::PeerAnswersTheClose ? "the peer answers the close"
                                                                       : "the peer holds its read"));
      Hold held;  // outlives the peers, whose threads hold on it
      FakeWsPeer ws;
      DoubaoPeer db;
      // The audio frame is the peer's cue.
      const auto on_audio = [&held, ending] {
        if (ending == Ending::PeerHoldsItsRead) held.hold(kHoldCap);
        return ending == Ending::PeerDrops;
      };
      db.script([&](const DoubaoPeer::Frame& f, const DoubaoPeer::Connection&) -> std::vector<DoubaoPeer::Action> {
        if (f.type == 1) return {DoubaoPeer::binary(r.p.ack)};
        if (on_audio()) return {DoubaoPeer::drop()};
        return {};
      });
      ws.script([&](const FakeWsPeer::Frame&, const FakeWsPeer::Seen& s) -> std::vector<FakeWsPeer::Action> {
        if (s.frames.size() == 1) return {FakeWsPeer::text(r.p.ack)};
        if (on_audio()) return {FakeWsPeer::drop()};
        return {};
      });
      r.p.point(env, host(r.p, ws, db));
      std::atomic<bool> took_end{false};
      r.hooks.reader([&took_end](const ws::Received& got) {
        if (ws::ends_stream(got)) took_end = true;
      });
      const std::size_t log_before = log().size();
      ASSERT_TRUE(r.p.open(env, sink()));
      bool reader_ended_first = false;
      r.hooks.teardown([&] { reader_ended_first = wait_until([&] { return !r.hooks.reader_running(); }); });
      ASSERT_TRUE(r.p.send(env));
      if (ending == Ending::PeerDrops) {
        ASSERT_TRUE(wait_until([&] { return !r.hooks.reader_running(); })) << "the reader never saw the drop";
      } else if (ending == Ending::PeerHoldsItsRead) {
        ASSERT_TRUE(held.wait_holding());
      }
      r.p.close(env);
      held.release();
      r.hooks.teardown({});
      r.hooks.reader({});

      EXPECT_TRUE(took_end) << "the reader never took the end of its connection";
      const std::string lines = log().substr(log_before);
      if (ending == Ending::PeerDrops) {
        EXPECT_NE(lines.find(r.line), std::string::npos) << lines;
        if (r.p.doubao) {
          EXPECT_NE(lines.find(" err=connection "), std::string::npos) << lines;
        }
      } else {
        EXPECT_TRUE(reader_ended_first) << "the reader was aborted before it took what the close brought";
        EXPECT_EQ(lines.find(r.line), std::string::npos) << lines;
        EXPECT_EQ(lines.find("connection dropped"), std::string::npos) << lines;
      }
    }
  }
}

// A reader that stopped (here on OpenAI's error event) reads no more, but
// the session stays open until the finish: what the peer sends meanwhile
// waits in the connection's channel, which stops reading at its byte bound
// rather than holding everything the peer sends.
TEST_F(LiveEndings, AStoppedReaderLeavesThePeerHeldBackByTheChannelBound) {
  const Provider& p = kProviders[1];
  FakeWsPeer ws;
  ws.script([](const FakeWsPeer::Frame&, const FakeWsPeer::Seen& s) -> std::vector<FakeWsPeer::Action> {
    if (s.frames.size() == 1) return {FakeWsPeer::text(R"({"type":"transcription_session.updated"})")};
    if (s.frames.size() != 2) return {};
    std::vector<FakeWsPeer::Action> out{
        FakeWsPeer::text(R"({"type":"error","error":{"message":"internal"}})")};
    for (int i = 0; i < 48; ++i) out.push_back(FakeWsPeer::text(std::string(1u << 20, 'x')));  // 48 MiB
    return out;
  });
  p.point(env, ws.base());
  ASSERT_TRUE(p.open(env, sink()));
  ASSERT_TRUE(p.send(env));
  const auto paused = [] {
    bool is = false;
    (void)openai_session().with_writer([&](ws::Duplex& d) {
      is = d.reading_paused();
      return ok_status();
    });
    return is;
  };
  ASSERT_TRUE(wait_until(paused)) << "the channel kept reading";
  std::size_t queued = 0;
  (void)openai_session().with_writer([&](ws::Duplex& d) {
    queued = d.queued_bytes();
    return ok_status();
  });
  EXPECT_LE(queued, std::size_t{17} << 20);
  auto finished = p.finish(env);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "vokra_error:connect_failed:Transcription failed: internal");
}

}  // namespace
}  // namespace vokra::streaming
