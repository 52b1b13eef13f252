// Segmentation from per-frame probabilities, padding, and the planning of
// recognition pieces, driven by scripted probabilities; then the program's
// own detector on audio.
#include <fstream>

#include "common/json.h"
#include "local/silero_vad.h"
#include "local/vad.h"
#include "local_fixture.h"

namespace vokra::testing {
namespace {

using local::SpeechSegment;

// Frames of probability `p`, `count` times.
struct Run {
  float p;
  std::size_t count;
};
// Lays the runs end to end, one value per frame, so {{0.0f, 50}, {0.9f, 10}} gives 60 values with
// speech in frames 50 to 59.
std::vector<float> frames(std::initializer_list<Run> runs) {
  std::vector<float> out;
  for (const auto& r : runs) out.insert(out.end(), r.count, r.p);
  return out;
}

// Ignores the audio and plays back a fixed list of probabilities, or fails with a fixed code, so
// segment bounds can be worked out by hand.
class ScriptedDetector : public local::SpeechDetector {
 public:
  ScriptedDetector(std::vector<float> probs, int code) : probs_(std::move(probs)), code_(code) {}
  int probabilities(std::span<const float>, std::span<float> out, std::size_t& written) override {
    // A nonzero code returns before `out` or `written` is touched.
    if (code_ != 0) return code_;
    // The shorter length wins: a long script cannot write past the buffer, and a short one reports
    // fewer frames than asked for.
    written = std::min(out.size(), probs_.size());
    std::copy_n(probs_.begin(), written, out.begin());
    return 0;
  }

 private:
  std::vector<float> probs_;
  int code_;
};

// The lambda keeps its own copy of the list and passes another to each detector, so the factory
// can be called more than once.
local::DetectorFactory scripted(std::vector<float> probs, int code = 0) {
  return [probs, code] { return std::make_unique<ScriptedDetector>(probs, code); };
}

// Speech runs from its first frame to where the closing silence began, widened by 7200 samples
// (0.45 s at 16 kHz) on both sides and kept within 0 and n. Frames 50 to 59 give 25600 - 7200 =
// 18400 and 30720 + 7200 = 37920. In the last case 19 silent frames are 9728 samples, less than
// the two paddings' 14400, so the segments meet and become one.
TEST(Segmentation, ThresholdsEndingsAndShortSegments) {
  const std::uint64_t n = 200 * 512;
  struct Case {
    const char* what;
    std::vector<float> probs;
    std::vector<SpeechSegment> segs;
  } cases[] = {
      {"nothing reaches 0.3", frames({{0.29f, 200}}), {}},
      {"exactly 0.3 is speech; then 15 silent frames do not end it",
       frames({{0.0f, 50}, {0.3f, 10}, {0.0f, 15}, {0.9f, 10}, {0.0f, 115}}),
       {{50 * 512 - 7200, 85 * 512 + 7200}}},
      {"the 16th silent frame ends the segment where the silence began",
       frames({{0.0f, 50}, {0.9f, 10}, {0.0f, 140}}),
       {{50 * 512 - 7200, 60 * 512 + 7200}}},
      {"0.15 is not silence, so it never ends speech",
       frames({{0.0f, 50}, {0.9f, 10}, {0.15f, 40}, {0.0f, 100}}),
       {{50 * 512 - 7200, 100 * 512 + 7200}}},
      {"one frame (512 samples) is dropped", frames({{0.0f, 50}, {0.9f, 1}, {0.0f, 149}}), {}},
      {"two frames (1024 samples) are kept", frames({{0.0f, 50}, {0.9f, 2}, {0.0f, 148}}),
       {{50 * 512 - 7200, 52 * 512 + 7200}}},
      {"speech to the end ends at n, padding stays inside", frames({{0.9f, 200}}), {{0, n}}},
      {"0.6 s apart: the gap is shared and the two join",
       frames({{0.0f, 40}, {0.9f, 20}, {0.0f, 19}, {0.9f, 20}, {0.0f, 101}}),
       {{40 * 512 - 7200, 99 * 512 + 7200}}},
  };
  for (const auto& c : cases) {
    auto segs = local::segments_from_probabilities(c.probs, n);
    EXPECT_EQ(segs, c.segs) << c.what;
  }
}

// The speech ends at frame 70 and resumes at frame 102, 32 * 512 = 16384 samples later. Taking
// 7200 off each side leaves 1984 samples, or 0.124 s, so two segments remain.
TEST(Segmentation, OneSecondApartStaysTwoAboutATenthApart) {
  const std::uint64_t n = 300 * 512;
  // 1 s of silence is 31.25 frames: 32 silent frames between the two.
  auto segs = local::segments_from_probabilities(frames({{0.0f, 40}, {0.9f, 30}, {0.0f, 32}, {0.9f, 30}, {0.0f, 168}}), n);
  ASSERT_EQ(segs.size(), 2u);
  const double gap = static_cast<double>(segs[1].start - segs[0].end) / 16000.0;
  EXPECT_NEAR(gap, 0.124, 0.01);
}

TEST(Detection, FailuresNameTheDetectorAndItsCode) {
  const std::vector<float> audio(16000, 0.1f);
  auto none = local::detect_speech_segments(audio, [] { return std::unique_ptr<local::SpeechDetector>(); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Failed to create Silero VAD: failed to create the native Silero VAD model");
  // 9 is a code outside the three named ones and must still give a readable error.
  for (auto [code, name] : {std::pair{1, "InvalidArgument"}, {2, "AllocationFailed"}, {3, "InvalidShape"}, {9, "Unknown"}}) {
    auto r = local::detect_speech_segments(audio, scripted({}, code));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Silero VAD inference failed: native Silero VAD error: ") + name);
  }
  // Fewer probabilities than frames: only those written count.
  auto few = local::detect_speech_segments(audio, scripted(frames({{0.9f, 5}})));
  ASSERT_TRUE(few);
  // One second needs 32 frames, but the script fills 5. Speech is still open when the written
  // values run out, so it reaches the end of the audio. Had the other 27 slots counted as silence,
  // it would have ended at 5 * 512 + 7200 = 9760.
  ASSERT_EQ(few->size(), 1u);
  EXPECT_EQ((*few)[0], (SpeechSegment{0, 16000}));
}

TEST(Planning, PiecesOfAtMostThirtySeconds) {
  std::vector<float> audio(80 * 16000, 0.2f);
  // 480000 samples are 30 s: exactly that length stays whole, and one sample more forces a cut.
  EXPECT_EQ(local::plan_recognition_pieces({{0, 480000}}, audio), (std::vector<SpeechSegment>{{0, 480000}}));
  auto cut = local::plan_recognition_pieces({{0, 480001}}, audio);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1].end, 480001u);

  // 45 s of loud audio with one quiet 100 ms window at 24.0-24.1 s.
  std::vector<float> speech(45 * 16000, 0.2f);
  for (std::size_t k = 384000; k < 385600; ++k) speech[k] = 0.01f;
  // The cut falls in the middle of the quiet window, 384000 + 800 = 384800, leaving pieces of
  // 24.05 s and 20.95 s.
  auto two = local::plan_recognition_pieces({{0, speech.size()}}, speech);
  EXPECT_EQ(two, (std::vector<SpeechSegment>{{0, 384800}, {384800, speech.size()}}));

  std::vector<float> seventy(70 * 16000, 0.2f);
  auto three = local::plan_recognition_pieces({{0, seventy.size()}}, seventy);
  // 70 s are 1120000 samples. Two cuts of 320800 each would leave 478400, just under the limit, so
  // three pieces are enough.
  ASSERT_EQ(three.size(), 3u);
  for (const auto& p : three) EXPECT_LE(p.end - p.start, 480000u);
  // A flat stretch cuts at the earliest window: 20 s + 50 ms.
  EXPECT_EQ(three[0].end, 320800u);

  const std::uint64_t s = 16000;
  // Neighbours share a piece when the whole span, pause included, fits in 30 s: 0 to 38 s does
  // not, 0 to 25 s does.
  EXPECT_EQ(local::plan_recognition_pieces({{0, 25 * s}, {35 * s, 38 * s}}, audio).size(), 2u);
  EXPECT_EQ(local::plan_recognition_pieces({{0, 10 * s}, {15 * s, 25 * s}}, audio),
            (std::vector<SpeechSegment>{{0, 25 * s}}));
  // Untidy input is tidied first.
  EXPECT_EQ(local::plan_recognition_pieces({{5 * s, 9 * s}, {0, 6 * s}, {3, 3}, {70 * s, 90 * s}}, audio),
            (std::vector<SpeechSegment>{{0, 9 * s}, {70 * s, 80 * s}}));
}

TEST(EnergyDetector, FindsSpeechAndNothingInSilence) {
  const auto energy = local::energy_detector_factory();
  auto silent = local::detect_speech_segments(make_audio({{10.0, false}}), energy);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->empty());
  auto zeros = local::detect_speech_segments(std::vector<float>(16000 * 3, 0.0f), energy);
  ASSERT_TRUE(zeros);
  EXPECT_TRUE(zeros->empty());
  auto one = local::detect_speech_segments(make_audio({{1.0, false}, {2.0, true}, {1.0, false}}), energy);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  // Speech lies between 1 s and 3 s, and padding moves the bounds to 0.55 s and 3.45 s. The
  // tolerance is a little over one 32 ms frame.
  EXPECT_NEAR(static_cast<double>((*one)[0].start) / 16000.0, 1.0 - 0.45, 0.05);
  EXPECT_NEAR(static_cast<double>((*one)[0].end) / 16000.0, 3.0 + 0.45, 0.05);
}

// Probabilities of the same recording computed once with a reference ONNX
// runtime from the model file the weights come from.
TEST(SileroNetwork, MatchesTheReferenceRuntimeFrameByFrame) {
  ASSERT_TRUE(local::silero_available());
  const Json golden = Json::parse(read_file(VOKRA_SILERO_GOLDEN));
  const std::string raw = read_file("/usr/share/pocketsphinx/test/data/goforward.raw");
  const auto before = golden["silence_before_samples"].get<std::size_t>();
  const auto after = golden["silence_after_samples"].get<std::size_t>();
  std::vector<float> samples(before + raw.size() / 2 + after, 0.0f);
  for (std::size_t i = 0; i < raw.size() / 2; ++i) {
    // Two bytes make one signed sample, low byte first. Going through uint8_t keeps a byte of 0x80
    // or more from being sign-extended into the upper bits.
    samples[before + i] = static_cast<float>(static_cast<std::int16_t>(
                              static_cast<std::uint8_t>(raw[2 * i]) | (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8))) /
                          32768.0f;
  }
  auto detector = local::silero_detector_factory()();
  // Rounded up so that a partial last frame has a slot too.
  std::vector<float> probs((samples.size() + 511) / 512);
  std::size_t written = 0;
  ASSERT_EQ(detector->probabilities(samples, probs, written), 0);
  const auto& want = golden["probabilities"];
  // Checked before the loop, which indexes both lists by the same frame number.
  ASSERT_EQ(written, want.size());
  for (std::size_t f = 0; f < written; ++f) EXPECT_NEAR(probs[f], want[f].get<double>(), 2e-4) << "frame " << f;
  // A second call starts from a reset state and gives the same answer.
  std::vector<float> again(probs.size());
  ASSERT_EQ(detector->probabilities(samples, again, written), 0);
  EXPECT_EQ(again, probs);
  // And the segments it yields cover the speech.
  auto segs = local::detect_speech_segments(samples);
  ASSERT_TRUE(segs);
  ASSERT_EQ(segs->size(), 1u);
  EXPECT_LT((*segs)[0].start, before + 8000);  // the recording opens with its own short pause
  EXPECT_GT((*segs)[0].end, before + raw.size() / 2 - 8000);
}

}  // namespace
}  // namespace vokra::testing
