// Live sessions whose peer floods them with appended text (OpenAI deltas,
// Gemini pieces, DashScope inference sentence ends), their running text sent
// as `asr-partial` through the real bridge to a page too busy to read: memory
// stays small, the finish answers the whole text (Gemini's fails: its live
// text is never the answer), and the page's last partial is that text once
// it reads again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bridge_test_client.h"
#include "live_fixture.h"
#include "shell/shell.h"
#include "streaming/gemini_live.h"
#include "streaming/openai_live.h"
#include "streaming/qwen_audio_live.h"

namespace vokra::streaming {
namespace {

using testing::FakeWsPeer;
using Actions = std::vector<FakeWsPeer::Action>;
using namespace std::chrono_literals;
using shell::testing::peak_kib;
using shell::testing::reset_peak;

// Each piece adds 200 bytes, so the whole text is 3000 x 200 = 600,000 bytes. A running text sent
// anew after each piece would add up to 200 x (1 + 2 + ... + 3000), about 900 MB, if every partial
// were kept for the page; that is what the memory bound below tells apart.
constexpr int kPieces = 3000;
const std::string kPiece(200, 'w');


bool has(const FakeWsPeer::Frame& f, std::string_view needle) { return f.data.find(needle) != std::string::npos; }
// Builds the whole answer before any of it is returned, calling `piece` once per message, so one
// audio frame is answered by kPieces separate messages.
Actions flood(const std::function<std::string()>& piece) {
  Actions out;
  for (int i = 0; i < kPieces; ++i) out.push_back(FakeWsPeer::text(piece()));
  return out;
}

// One provider's run through the shared test body: `serve` scripts the peer, `open` opens the
// session and sends one piece of audio to set off the flood, then `finish` and `close` end it.
// `serve` has to come first, because the script also answers the opening handshake.
struct Provider {
  const char* name;
  std::function<void(FakeWsPeer&)> serve;
  std::function<bool(const EventSink&, const LiveEnv&)> open;
  std::function<Result<Json>(const LiveEnv&)> finish;
  std::function<void(const LiveEnv&)> close;
  // Gemini's live text is never the answer to speech: its finish fails, and
  // the page still gets the whole running text.
  bool answers = true;
};

class LiveFlood : public testing::LiveTest {
 protected:
  // The shell is started here and then run on its own thread, which leaves the test's thread free
  // to drive the sessions and the page.
  LiveFlood() {
    env.asr.endpoints.gemini_ws = env.asr.endpoints.openai_ws = peer.base();
    shell::ShellOptions options;
    options.print_window_lines = false;
    options.desktop_tray = false;
    shell_ = std::make_unique<shell::Shell>(options);
    shell_->set_command_handler([](shell::App&, shell::CommandCall&) { return false; });
    EXPECT_TRUE(shell_->start().ok());
    ui_ = std::thread([this] { shell_->run(); });
  }
  ~LiveFlood() override {
    // The exit must come before the join: the thread ends only when run() returns.
    shell_->exit(0);
    ui_.join();
  }
  std::unique_ptr<shell::Shell> shell_;
  std::thread ui_;
};

TEST_F(LiveFlood, ASlowPageCostsLittleMemoryAndGetsTheWholeText) {
  const std::string whole = [] {
    std::string t;
    for (int i = 0; i < kPieces; ++i) t += kPiece;
    return t;
  }();
  const Provider providers[] = {
      {"openai",
       [&](FakeWsPeer& p) {
         // The first frame is the session's setup and gets the readiness answer; after that the
         // script goes by what a frame contains: the audio sets off the flood, the commit gets the
         // final transcript.
         p.script([&](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen& s) -> Actions {
           if (s.frames.size() == 1) return {FakeWsPeer::text(R"({"type":"transcription_session.updated"})")};
           if (has(f, "QUJD")) {
             return flood([] {
               return Json{{"type", "conversation.item.input_audio_transcription.delta"}, {"delta", kPiece}}.dump();
             });
           }
           if (has(f, "commit")) {
             // The commit and the completed transcript name the same item, i1, and the transcript
             // is the full text, so the finish can be compared with `whole` exactly.
             return {FakeWsPeer::text(R"({"item_id":"i1","type":"input_audio_buffer.committed"})"),
                     FakeWsPeer::text(Json{{"item_id", "i1"},
                                           {"type", "conversation.item.input_audio_transcription.completed"},
                                           {"transcript", whole}}
                                          .dump())};
           }
           return {};
         });
       },
       [](const EventSink& sink, const LiveEnv& e) {
         return openai_live_open({"openai_live_transcribe", "k", "", nullptr}, std::nullopt, true, sink, e).ok() &&
                openai_live_send("QUJD", e).ok();
       },
       openai_live_finish, [](const LiveEnv& e) { (void)openai_live_close(e); }},
      {"gemini",
       [&](FakeWsPeer& p) {
         p.script([&](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen& s) -> Actions {
           if (s.frames.size() == 1) return {FakeWsPeer::text(R"({"setupComplete":{}})")};
           if (has(f, "QUJD")) {
             return flood([] { return Json{{"serverContent", {{"inputTranscription", {{"text", kPiece}}}}}}.dump(); });
           }
           if (has(f, "audioStreamEnd")) return {FakeWsPeer::text(R"({"serverContent":{"turnComplete":true}})")};
           return {};
         });
       },
       [](const EventSink& sink, const LiveEnv& e) {
         // Gemini's finish is expected to fail, so it cannot be relied on to wait for the flood.
         // Waiting here until all 3000 pieces are counted makes sure the last partial holds the
         // whole text.
         return gemini_live_open({"gemini_live_transcribe", "k", "", nullptr}, std::nullopt, true, sink, e).ok() &&
                gemini_live_send("QUJD", e).ok() && testing::wait_until([] {
                  return gemini_session().snapshot().final_pieces == static_cast<std::uint64_t>(kPieces);
                });
       },
       gemini_live_finish, [](const LiveEnv& e) { (void)gemini_live_close(e); }, false},
      {"dashscope inference",
       [&](FakeWsPeer& p) {
         p.script([&](const FakeWsPeer::Frame& f, const FakeWsPeer::Seen&) -> Actions {
           // Audio arrives as binary frames, which are no JSON: with exceptions off the parse
           // yields a discarded value, `action` stays empty, and the frame falls through to the
           // flood.
           const Json j = Json::parse(f.data, nullptr, false);
           const std::string action = f.text && j.is_object() ? j["header"].value("action", "") : "";
           if (action == "run-task") return {FakeWsPeer::text(R"({"header":{"event":"task-started"}})")};
           if (action == "finish-task") return {FakeWsPeer::text(R"({"header":{"event":"task-finished"}})")};
           if (!f.text) {
             return flood([] {
               // Doubled braces are fmt's escape for literal ones; the single {} takes the piece.
               // Every message is a finished sentence, so the running text grows by each of them.
               return fmt::format(R"({{"header":{{"event":"result-generated"}},"payload":{{"output":{{"sentence":)"
                                  R"({{"text":"{}","sentence_end":true}}}}}}}})",
                                  kPiece);
             });
           }
           return {};
         });
       },
       [](const EventSink& sink, const LiveEnv& e) {
         return qwen_audio_stream_open(Json{{"config", {{"provider", "qwen_audio_stream"}, {"api_key", "k"}}},
                                            {"realtime", true}, {"workspaceId", nullptr}},
                                       sink, e)
                    .ok() &&
                qwen_audio_stream_send(Json{{"pcmB64", "AAAA"}}, e).ok();
       },
       qwen_audio_stream_finish, [](const LiveEnv& e) { (void)qwen_audio_stream_close(e); }},
  };

  for (const auto& p : providers) {
    SCOPED_TRACE(p.name);
    shell::testing::BridgeTestClient page;
    ASSERT_EQ(page.connect(shell_->port(), {"main", shell_->token_of("main"), "", ""}), 101);
    ASSERT_EQ(page.listen("asr-partial")["ok"], true);
    // Reading stops only after the answer to listen() has been read, since that call needs it.
    page.set_reading(false);

    std::mutex mu;
    std::string last;
    // Records the newest text before passing it on. The lock is released before emit_all, so a
    // slow emit cannot hold up whoever reads `last`.
    const EventSink sink = [&](std::string_view event, const Json& payload) {
      {
        std::lock_guard lock(mu);
        last = payload["text"].get<std::string>();
      }
      shell_->emit_all(event, payload);
    };
    p.serve(peer);
    // Without the reset, a high mark left by an earlier provider could hide this one's growth and
    // make `grown` come out as zero.
    reset_peak();
    const long before = peak_kib();
    ASSERT_TRUE(p.open(sink, env));
    // For OpenAI and DashScope, `open` returns without waiting for the flood, so this time
    // includes whatever is left of it; for Gemini the pieces are already in.
    const auto finish_asked = std::chrono::steady_clock::now();
    auto finished = p.finish(env);
    const auto finish_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - finish_asked).count();
    const long grown = peak_kib() - before;
    // The figures, for a reader comparing runs; the bounds are the benchmark's.
    std::printf("%s: peak grew by %ld KiB, finish answered in %lld ms\n", p.name, grown, static_cast<long long>(finish_ms));
    if (p.answers) {
      ASSERT_TRUE(finished.ok()) << finished.error();
      EXPECT_EQ(*finished, Json(whole));
    } else {
      // Prints only the size, as the answer could be 600,000 bytes long.
      ASSERT_FALSE(finished.ok()) << "answered " << finished->dump().size() << " bytes";
    }
    // The figures are in KiB, so the bound is 32 MiB. It is measured while the page is still not
    // reading.
    EXPECT_LT(grown, 32 * 1024) << "peak grew by " << grown / 1024 << " MiB";
    p.close(env);

    page.set_reading(true);
    const std::string expected = [&] {
      std::lock_guard lock(mu);
      return last;
    }();
    // A lower bound of 600,000 bytes: a session whose last partial stopped partway is reported
    // here, whatever the page receives.
    EXPECT_GE(expected.size(), whole.size());
    std::string got;
    // Skips the older, shorter partials still on their way. The 60 seconds apply to each frame,
    // not to the loop as a whole.
    while (got != expected) {
      auto f = page.next(60s);
      ASSERT_TRUE(f) << "the page never got the last running text";
      got = f->json()["payload"].value("text", "");
    }
    // An older partial arriving after the final one would leave the page showing shorter text. A
    // passing run spends these 200 ms once per provider.
    EXPECT_FALSE(page.next(200ms)) << "a partial came after the last one";
  }
}

}  // namespace
}  // namespace vokra::streaming
