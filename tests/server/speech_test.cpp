// Real speech through pocketsphinx: Debian's human recording "go forward ten
// meters", streamed through the protocol, alone and as 50 sessions at once.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "recognizer.h"
#include "test_support.h"

namespace vokra::server::test {
namespace {

const char* kRecording = "/usr/share/pocketsphinx/test/data/goforward.raw";

std::string recording() { return read_file(kRecording); }

class Speech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServerConfig cfg;
    cfg.port = 0;
    cfg.data_dir = temp_dir("speech");
    // Fewer decoders than sessions, so the load run also proves that waiting
    // sessions keep their audio and get a decoder in turn; four loads stay
    // cheap on a small machine.
    cfg.max_decoders = 4;
    // Here the queue is the point: no session is turned away as busy.
    cfg.timings.decoder_wait = 480s;
    server_ = new RunningServer(cfg);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static RunningServer* server_;
};
RunningServer* Speech::server_ = nullptr;

std::vector<json> stream(WsClient& c, const std::string& pcm, std::size_t frame, std::chrono::milliseconds pace = 0ms,
                         std::chrono::seconds wait = 300s) {
  c.send_json({{"cmd", "start"}, {"source", "live"}});
  for (std::size_t off = 0; off < pcm.size(); off += frame) {
    c.send_binary(pcm.substr(off, frame));
    if (pace.count()) std::this_thread::sleep_for(pace);
  }
  c.send_json({{"cmd", "stop"}});
  return c.until("done", wait);
}

const json* find_final(const std::vector<json>& msgs) {
  for (const auto& m : msgs)
    if (m["type"] == "final") return &m;
  return nullptr;
}

TEST_F(Speech, GoForwardInClientSizedAndOddFrames) {
  auto pcm = recording();
  ASSERT_EQ(pcm.size(), 89160u) << "pocketsphinx-testdata is missing";
  for (std::size_t frame : {std::size_t{6400}, std::size_t{3333}}) {
    SCOPED_TRACE(frame);
    WsClient c(server_->port());
    auto ready = c.next(30s);
    ASSERT_TRUE(ready);
    auto msgs = stream(c, pcm, frame);
    const json* fin = find_final(msgs);
    ASSERT_NE(fin, nullptr);
    EXPECT_EQ((*fin)["asr_text"], "go forward ten meters");
    EXPECT_EQ((*fin)["asr_engine"], "pocketsphinx");
    EXPECT_NEAR((*fin)["duration_sec"].get<double>(), 89160 / 32000.0, 1e-3);
    int running = 0;
    for (const auto& m : msgs)
      if (m["type"] == "asr" && !m["text"].get<std::string>().empty()) ++running;
    EXPECT_GE(running, 2) << "running text while the audio streams";
  }
  EXPECT_EQ(http(server_->port(), "GET", "/healthz").json_body()["asr"], true);
}

// One decoder: a session that holds it and falls silent is ended, one that
// cannot get it is told the server is busy, and the next one gets it.
TEST(SpeechPool, IdleSessionsLetGoAndWaitingOnesHearTheyWait) {
  ServerConfig cfg;
  cfg.port = 0;
  cfg.data_dir = temp_dir("pool");
  cfg.max_decoders = 1;
  cfg.timings.session_idle = 1500ms;
  cfg.timings.decoder_wait = 300ms;
  RunningServer s(cfg);
  const auto pcm = recording();
  WsClient holder(s.port());
  holder.next();
  holder.send_json({{"cmd", "start"}});
  holder.send_binary(pcm);
  ASSERT_FALSE(holder.until("asr").empty()) << "the first session is decoding";

  WsClient waiting(s.port());
  waiting.next();
  waiting.send_json({{"cmd", "start"}});
  waiting.send_binary(pcm);
  auto busy = waiting.until("error");
  ASSERT_FALSE(busy.empty());
  EXPECT_NE(busy.back()["message"].get<std::string>().find("server busy"), std::string::npos) << busy.back().dump();

  auto idle = holder.until("error");
  ASSERT_FALSE(idle.empty()) << "the silent session kept its decoder";
  EXPECT_NE(idle.back()["message"].get<std::string>().find("no audio"), std::string::npos) << idle.back().dump();

  // The next session gets the decoder. A loaded machine may take longer than
  // the short busy limit to hand it back, so the client retries on "busy" as a
  // real one would.
  WsClient next(s.port());
  next.next();
  std::vector<json> msgs;
  for (int attempt = 0; attempt < 20; ++attempt) {
    next.send_json({{"cmd", "start"}});
    for (std::size_t off = 0; off < pcm.size(); off += 32000) next.send_binary(pcm.substr(off, 32000));
    next.send_json({{"cmd", "stop"}});
    msgs.clear();
    while (auto m = next.next(60s)) {
      msgs.push_back(*m);
      if ((*m)["type"] == "done" || (*m)["type"] == "error") break;
    }
    if (msgs.empty() || msgs.back()["type"] != "error" ||
        msgs.back()["message"].get<std::string>().find("server busy") == std::string::npos)
      break;
  }
  const json* fin = find_final(msgs);
  ASSERT_NE(fin, nullptr) << (msgs.empty() ? std::string("nothing") : msgs.back().dump());
  EXPECT_EQ((*fin)["asr_text"], "go forward ten meters");
}

// Decoders follow the sessions: one at start, a spare loaded as soon as a
// session takes the last idle one, as many as sessions at once up to the cap,
// and back to one once the others have been idle beside it for their limit.
TEST(SpeechPool, DecodersAreLoadedAsSessionsNeedThemAndAnIdlePoolKeepsOne) {
  auto r = make_pocketsphinx_recognizer(ServerConfig{}.model_dir, 3, 300ms);
  ASSERT_EQ(r->load(), "");
  EXPECT_EQ(r->decoders(), 1u);
  auto wait_for = [&](std::size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + kIoLimit;
         r->decoders() != n && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    }
    return r->decoders();
  };
  const auto pcm = recording();
  std::vector<std::int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  std::vector<std::unique_ptr<RecognizerSession>> sessions;
  sessions.push_back(r->try_open({}, nullptr));
  EXPECT_EQ(wait_for(2), 2u) << "a spare is loaded once the warm decoder is taken";
  sessions.push_back(r->try_open({}, nullptr));
  sessions.push_back(r->try_open({}, nullptr));
  EXPECT_EQ(wait_for(3), 3u);
  EXPECT_EQ(r->try_open({}, [] {}), nullptr) << "the cap holds";
  for (auto& session : sessions) {
    ASSERT_NE(session, nullptr);
    session->feed(samples);
    EXPECT_EQ(session->finish().text, "go forward ten meters");
  }
  sessions.clear();
  EXPECT_EQ(wait_for(1), 1u) << "idle decoders beyond one are freed";
  auto again = r->try_open({}, nullptr);
  ASSERT_NE(again, nullptr);
  again->feed(samples);
  EXPECT_EQ(again->finish().text, "go forward ten meters");
}

// The PCM bytes of a 16-bit mono WAV file.
std::string wav_pcm(const std::string& path) {
  const std::string b = read_file(path);
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, b.data() + at + 4, 4);
    if (b.compare(at, 4, "data") == 0) return b.substr(at + 8, size);
    at += 8 + size + (size & 1);
  }
  return {};
}

// One decoder, reused by every session: what it heard in earlier sessions,
// and how fast the audio came, must not change the text of the same audio.
TEST(SpeechPool, TheSameAudioGivesTheSameTextWhateverCameBeforeAndHowFast) {
  ServerConfig cfg;
  cfg.port = 0;
  cfg.data_dir = temp_dir("same");
  cfg.max_decoders = 1;
  RunningServer s(cfg);
  const std::string dir = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-";
  const std::string first = wav_pcm(dir + "0880.wav"), other = wav_pcm(dir + "0870.wav");
  ASSERT_GT(first.size(), 32000u) << "pocketsphinx-testdata is missing";
  WsClient c(s.port());
  c.next();
  auto text = [&](const std::string& pcm, std::size_t frame, std::chrono::milliseconds pace) {
    const json* fin = nullptr;
    auto msgs = stream(c, pcm, frame, pace);
    fin = find_final(msgs);
    return fin ? (*fin)["asr_text"].get<std::string>() : std::string("(no final)");
  };
  const std::string reference = text(first, first.size(), 0ms);
  EXPECT_FALSE(reference.empty());
  text(other, 32000, 0ms);
  EXPECT_EQ(text(first, 6400, 20ms), reference) << "after another session, paced";
  text(other, 3333, 0ms);
  EXPECT_EQ(text(first, 3333, 0ms), reference) << "after another session, in odd frames";
}

// A recording long enough to be cut into pieces: whether it comes whole, or
// at twice real time (partly decoded as it comes, partly kept for the stop),
// its pieces and so its text are the same.
TEST(SpeechPool, ALongRecordingGivesTheSameTextAtAnyPace) {
  ServerConfig cfg;
  cfg.port = 0;
  cfg.data_dir = temp_dir("long");
  cfg.max_decoders = 2;
  RunningServer s(cfg);
  const std::string data = "/usr/share/pocketsphinx/test/data/";
  std::string pcm;
  for (const char* id : {"0870", "0880", "0890", "0920", "0930"}) {
    pcm += wav_pcm(data + "librivox/sense_and_sensibility_01_austen_64kb-" + id + ".wav");
  }
  for (const char* id : {"001", "002", "003", "004", "005"}) pcm += wav_pcm(data + "cards/" + id + ".wav");
  ASSERT_GT(pcm.size(), 30u * 32000) << "pocketsphinx-testdata is missing";
  WsClient c(s.port());
  c.next();
  // Half a minute of speech on a machine busy with the rest of the suite can
  // take minutes to decode: the wait ends on the final, and its bound only
  // keeps a lost one from holding the suite.
  auto text = [&](std::size_t frame, std::chrono::milliseconds pace) {
    auto msgs = stream(c, pcm, frame, pace, 600s);
    const json* fin = find_final(msgs);
    return fin ? (*fin)["asr_text"].get<std::string>() : std::string("(no final)");
  };
  const std::string whole = text(pcm.size() / 4, 0ms);
  EXPECT_GT(whole.size(), 100u) << whole;
  EXPECT_EQ(text(6400, 100ms), whole) << "at twice real time";
}

long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST_F(Speech, FiftySessionsAtRealTimeAllGetTheirFinal) {
  const auto pcm = recording();
  constexpr int kSessions = 50;
  std::vector<std::string> texts(kSessions), problems(kSessions);
  std::vector<double> stop_to_final_ms(kSessions), asr_ms(kSessions);
  std::vector<std::thread> threads;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      try {
        WsClient c(server_->port());
        auto ready = c.next();
        if (!ready || (*ready)["type"] != "ready") throw std::runtime_error("no ready message");
        c.send_json({{"cmd", "start"}});
        for (std::size_t off = 0; off < pcm.size(); off += 6400) {
          c.send_binary(pcm.substr(off, 6400));
          std::this_thread::sleep_for(200ms);  // 6,400 bytes is 200 ms of audio
        }
        auto stop = std::chrono::steady_clock::now();
        c.send_json({{"cmd", "stop"}});
        auto msgs = c.until("done", 480s);
        if (msgs.empty()) throw std::runtime_error("no done within 480 s");
        const json* fin = find_final(msgs);
        if (!fin) throw std::runtime_error("done without final: " + msgs.back().dump());
        texts[i] = (*fin)["asr_text"];
        asr_ms[i] = (*fin)["asr_ms"].get<double>();
        stop_to_final_ms[i] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop).count();
      } catch (const std::exception& e) {
        problems[i] = e.what();  // reported below; a throw here would abort the whole run
      }
    });
  }
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int i = 0; i < kSessions; ++i) EXPECT_EQ(texts[i], "go forward ten meters") << "session " << i << ": " << problems[i];
  double rtf = 0, worst = 0;
  for (int i = 0; i < kSessions; ++i) {
    rtf += asr_ms[i] / 1000.0 / (pcm.size() / 32000.0);
    worst = std::max(worst, stop_to_final_ms[i]);
  }
  // Figures for the record; speed targets live in bench/server.
  std::printf("[load] %d sessions in %.1f s, mean decode RTF per session %.3f, worst stop-to-final %.0f ms, "
              "peak RSS %.0f MB\n",
              kSessions, wall, rtf / kSessions, worst, peak_rss_kb() / 1024.0);
}

}  // namespace
}  // namespace vokra::server::test
