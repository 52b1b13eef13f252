// Runs: piece sizes, joining, language choice, failures, and the run that
// cannot recognise with a model another caller just loaded.
#include <atomic>
#include <fstream>
#include <thread>

#include "local/inference.h"
#include "local_fixture.h"

namespace vokra::testing {
namespace {

using namespace local;

// A match that ignores case wins and answers in the model's own spelling, so "yue" gives "Yue".
// Failing that, a listed entry that begins with the request and a "-" is taken: "ZH" gives
// "zh-CN". "auto" and the empty string pass no language, but "Auto" is an ordinary name and goes
// through where nothing is listed.
TEST(RunParamsChoice, LanguagesAsTheModelListsThem) {
  const std::vector<std::string> listed = {"en", "zh-CN", "Yue"};
  struct Case {
    std::string asked;
    std::vector<std::string> languages;
    // No value means that no language is passed and the model detects it.
    std::optional<std::string> passed;
  } cases[] = {
      {"auto", listed, std::nullopt},
      {"", listed, std::nullopt},
      {"EN", listed, "en"},
      {"yue", listed, "Yue"},
      {"ZH", listed, "zh-CN"},
      {"zh-cn", listed, "zh-CN"},
      {"fr", listed, std::nullopt},      // no match: detection, not an error
      {"z", listed, std::nullopt},       // a prefix needs the "-"
      {"fr", {}, "fr"},                  // a model that lists nothing gets it unchanged
      {"Auto", {}, "Auto"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_run_params(c.asked, c.languages, false, false).language, c.passed) << c.asked;
  }
  const RunParams both = build_run_params("en", listed, true, true);
  EXPECT_EQ(both.punctuation, 2);
  EXPECT_EQ(both.normalization, 2);
  const RunParams none = build_run_params("en", listed, false, false);
  EXPECT_EQ(none.punctuation, 0);
  EXPECT_EQ(none.normalization, 0);
}

// The piece is trimmed first, and a blank one leaves the text as it was. A space goes in after a
// letter but not after punctuation, ASCII or full-width: "end." and " next " give "end.next".
// Digits count with the letters, as the "n=480000 n=1" of the test on long audio shows.
TEST(NormalizeLocalText, SpacesOnlyAfterLettersAndNothingForBlankPieces) {
  struct Case {
    std::string joined;
    std::string piece;
    std::string out;
  } cases[] = {
      {"", "  hello ", "hello"},
      {"hello", "world", "hello world"},
      {"what?", "yes", "what?yes"},
      {"今天。", "明天", "今天。明天"},
      {"好，", "走", "好，走"},
      {"a、", "b", "a、b"},
      {"hello", "   ", "hello"},
      {"hello", "", "hello"},
      {"end.", " next ", "end.next"},
  };
  for (const auto& c : cases) {
    // The text is extended in place, so a copy is used and the case stays intact for the failure
    // message.
    std::string joined = c.joined;
    normalize_local_text(joined, c.piece);
    EXPECT_EQ(joined, c.out) << c.joined << " + " << c.piece;
  }
}

// The limit is cut to whole seconds and then multiplied by the rate: 30500 ms is 30 s, and 30 *
// 16000 is 480000 samples. Under 1000 ms that leaves 0, which means no splitting, the same as a
// limit of 0.
TEST(PieceSize, WholeSecondsOfTheLimit) {
  EXPECT_EQ(piece_size(30000, 16000), 480000u);
  EXPECT_EQ(piece_size(30500, 16000), 480000u);
  EXPECT_EQ(piece_size(0, 16000), 0u);
  EXPECT_EQ(piece_size(999, 16000), 0u);  // runs whole rather than in empty pieces
  EXPECT_EQ(piece_size(1000, 16000), 16000u);
}

// The scripted text puts the number of samples a run received in place of {n}, so the answer
// itself shows how the audio was cut. With 480001 samples and a 30 s limit the runs get 480000 and
// 1.
TEST_F(LocalTest, LongAudioRunsInPiecesOfTheModelsLimit) {
  struct Case {
    std::uint64_t max_ms;
    std::size_t samples;
    std::string text;
  } cases[] = {
      {30000, 480000, "n=480000"},
      {30000, 480001, "n=480000 n=1"},
      {30500, 960001, "n=480000 n=480000 n=1"},
      {0, 700000, "n=700000"},
  };
  for (const auto& c : cases) {
    // Every case uses the same id, backend and device. Without the reset the cache would answer
    // with the model of the case before, and its limit.
    reset_engine_for_tests();
    install("pieces-gguf", scripted_model({"n={n}"}, {}, c.max_ms));
    const std::vector<float> audio(c.samples, 0.0f);
    auto r = run_local_inference_with_fallback("pieces-gguf", "auto", "auto", "", audio);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.text) << c.max_ms << "/" << c.samples;
  }
  // Only the 480001 case writes this line. 480000 samples are exactly at the limit and are not
  // split, and the 960001 case reports 60.0s against 30.5s.
  EXPECT_EQ(count("Audio length 30.0s exceeds the model limit 30.0s; decoding in segments"), 1u);
}

TEST_F(LocalTest, ALimitUnderOneSecondRunsOnceInsteadOfLoopingForever) {
  install("tiny-gguf", scripted_model({"n={n}"}, {}, 500));
  // 8000 samples at 16 kHz last 500 ms, exactly the limit, so the engine still accepts them.
  const std::vector<float> short_audio(8000, 0.0f);
  auto ok = run_local_inference_with_fallback("tiny-gguf", "auto", "auto", "", short_audio);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "n=8000");
  // Past the limit the engine itself refuses the one run.
  const std::vector<float> long_audio(16001, 0.0f);
  auto r = run_local_inference_with_fallback("tiny-gguf", "auto", "auto", "", long_audio);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Inference failed: input too long: run: input too long (status 17)")) << r.error();
}

// Text from the pieces that worked must not be passed off as the whole, so any failing piece turns
// the answer into an error.
TEST_F(LocalTest, AbortedTruncatedOrFailedPiecesAnswerNothingPartial) {
  // The warm-up is call 0; then piece one succeeds and piece two fails.
  struct Case {
    std::int32_t status;
    std::string error;
  } cases[] = {
      {13, "Inference failed: operation aborted: run: aborted (status 13)"},
      {18, "Inference failed: output truncated before end-of-stream: run: output truncated (status 18)"},
      {8, "Inference failed: backend error: run: backend failure (status 8)"},
  };
  for (const auto& c : cases) {
    // Drops the model of the case before, so that the new statuses are read and the warm-up is
    // call 0 again.
    reset_engine_for_tests();
    install("fails-gguf", scripted_model({"piece"}, {0, 0, c.status}, 30000));
    // Ten samples more than one piece of 480000, which makes exactly two runs after the warm-up.
    const std::vector<float> audio(480000 + 10, 0.0f);
    auto r = run_local_inference_with_fallback("fails-gguf", "auto", "cpu", "", audio);
    ASSERT_FALSE(r) << c.status;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_TRUE(loaded("fails-gguf"));  // the model stays after a failed run
  }
  EXPECT_FALSE(cpu_only());  // a CPU run is never a GPU failure
}

TEST_F(LocalTest, ARunTrimsItsTextAndRenewsLastUse) {
  install("pad-gguf", scripted_model({"  spaced out \n"}, {}, 0));
  std::uint64_t clock = 42'000;
  set_unix_ms_source([&clock] { return clock; });
  auto r = run_local_inference_with_fallback("pad-gguf", "auto", "auto", "", std::vector<float>(100, 0.0f));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "spaced out");
  EXPECT_EQ(last_use_ms(), 42'000u);
}

// One slot serves both ids, so the two threads keep pushing out each other's model. A run that
// used whatever it found in the slot would answer with the other's text.
TEST_F(LocalTest, ConcurrentRunsOfTwoModelsEachRecogniseWithTheirOwn) {
  install("alpha-gguf", scripted_model({"alpha"}, {}, 0));
  install("beta-gguf", scripted_model({"beta"}, {}, 0));
  std::atomic<int> wrong{0};
  auto worker = [&wrong](const std::string& id, const std::string& want) {
    const std::vector<float> audio(1600, 0.0f);
    for (int i = 0; i < 40; ++i) {
      auto r = run_local_inference_with_fallback(id, "auto", "auto", "", audio);
      // An error counts as wrong too: losing the slot to the other thread must not reach the
      // caller as a failure.
      if (!r || *r != want) ++wrong;
    }
  };
  std::thread a(worker, "alpha-gguf", "alpha");
  std::thread b(worker, "beta-gguf", "beta");
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(LocalTest, PocketsphinxThroughTheCacheSaysWhichArchitectureRan) {
  install_sphinx("sphinx-gguf");
  std::ifstream in("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(raw.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The recording is signed 16-bit little-endian. The bytes go through uint8_t first, since a
    // negative char would spread its sign over the upper bits. The bytes 00 80 give 0x8000, read
    // as -32768, which becomes -1.0.
    samples[i] = static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                                              (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8))) /
                 32768.0f;
  }
  auto r = run_local_inference_with_fallback("sphinx-gguf", "en", "auto", "", samples);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "go forward ten meters");
  EXPECT_EQ(count("sphinx-gguf arch=pocketsphinx backend=CPU"), 1u);
  EXPECT_EQ(count("level=INFO target=vokra::models::gguf_asr::native pocketsphinx model loaded from"), 1u);
}

}  // namespace
}  // namespace vokra::testing
