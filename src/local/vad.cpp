/*
 * Finds the speech in a recording and plans the pieces to recognise. A detector made by the
 * factory gives one probability per frame, a threshold pass turns these into padded segments, and
 * a separate planning step joins neighbouring segments and cuts overlong ones at quiet spots.
 * Segments are half-open ranges of sample positions, and both steps pass them through the same
 * tidying, so what they work out stays sorted, non-empty and inside the recording.
 */
#include "local/vad.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "common/log.h"

namespace vokra::local {
namespace {

constexpr float kSpeech = 0.3f;
constexpr float kSilence = 0.15f;
// These lengths are in samples at 16 kHz: 7200 is 0.45 s, 960 is 60 ms, 320000 is 20 s and 1600 is
// 0.1 s.
constexpr std::uint64_t kEndingSilence = 7200;
constexpr std::uint64_t kShortest = 960;
constexpr std::uint64_t kPad = 7200;
constexpr std::uint64_t kCutFrom = 320000;
constexpr std::uint64_t kCutWindow = 1600;

// Clamps ends to n, drops what is then empty, sorts by start and merges segments that overlap or
// just touch: {0, 10} and {10, 20} become {0, 20}. Clamping must precede the emptiness test, since
// it can empty a segment that starts past n.
void tidy(std::vector<SpeechSegment>& segs, std::uint64_t n) {
  for (auto& s : segs) s.end = std::min(s.end, n);
  std::erase_if(segs, [](const SpeechSegment& s) { return s.start >= s.end; });
  std::stable_sort(segs.begin(), segs.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<SpeechSegment> out;
  for (const auto& s : segs) {
    if (!out.empty() && s.start <= out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  segs = std::move(out);
}

// Loudness of the recording's quiet frames decides what counts as speech,
// so a noisy microphone and a clean file are judged alike.
class EnergyDetector final : public SpeechDetector {
 public:
  int probabilities(std::span<const float> samples, std::span<float> out, std::size_t& written) override {
    const std::size_t frames = (samples.size() + kFrame - 1) / kFrame;
    if (out.size() < frames) return 1;
    std::vector<double> db(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      double sum = 0;
      for (std::size_t k = 0; k < kFrame; ++k) {
        const std::size_t at = f * kFrame + k;
        const double v = at < samples.size() ? samples[at] : 0.0;  // the last frame is zero-filled
        sum += v * v;
      }
      // The small term keeps the logarithm finite; an all-zero frame comes out at -120 dB.
      db[f] = 10.0 * std::log10(sum / kFrame + 1e-12);
    }
    std::vector<double> sorted = db;
    // Picks the level a tenth of the way up the sorted order: with 25 frames, index 2, the third
    // quietest. nth_element puts just that one in its place, which is cheaper than a full sort.
    const std::size_t q = sorted.size() / 10;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(q), sorted.end());
    const double floor_db = frames == 0 ? -120.0 : sorted[q];
    // Never so low that hiss counts, never so high that a recording of
    // nothing but speech (whose quietest frames are speech) counts as none.
    const double threshold = std::clamp(floor_db + 12.0, -50.0, -35.0);
    for (std::size_t f = 0; f < frames; ++f) {
      // A logistic curve gives 0.5 at the threshold and about 0.73 at 3 dB above it. The 0.3 that
      // starts speech is therefore reached about 2.5 dB below the threshold.
      out[f] = static_cast<float>(1.0 / (1.0 + std::exp(-(db[f] - threshold) / 3.0)));
    }
    written = frames;
    return 0;
  }
};

}  // namespace

DetectorFactory energy_detector_factory() {
  return [] { return std::unique_ptr<SpeechDetector>(new (std::nothrow) EnergyDetector()); };
}

std::string detector_code_name(int code) {
  switch (code) {
    case 1: return "InvalidArgument";
    case 2: return "AllocationFailed";
    case 3: return "InvalidShape";
    default: return "Unknown";
  }
}

std::vector<SpeechSegment> segments_from_probabilities(std::span<const float> probs, std::uint64_t n) {
  std::vector<SpeechSegment> segs;
  bool in_speech = false;
  std::uint64_t start = 0;
  // The start of a pending silence; kNone when there is none.
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::uint64_t silence = kNone;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    const std::uint64_t p = kFrame * i;
    const float q = probs[i];
    if (q >= kSpeech) {
      silence = kNone;
      if (!in_speech) {
        in_speech = true;
        start = p;
      }
      continue;
    }
    if (in_speech && q < kSilence) {
      if (silence == kNone) silence = p;
      // Silence must last before it ends a segment: with 512-sample frames the difference first
      // passes 7200 at 15 frames, 7680 samples. The segment then ends where the silence began, not
      // here.
      if (p - silence < kEndingSilence) continue;
      // The comparison is strict: one 512-sample frame is dropped, two frames (1024) are kept.
      if (silence - start > kShortest) segs.push_back({start, silence});
      in_speech = false;
      silence = kNone;
    }
  }
  // Speech still open at the end runs to n, including a pending silence too short to close it.
  if (in_speech && n > start && n - start > kShortest) segs.push_back({start, n});
  if (segs.empty()) return segs;

  segs.front().start = segs.front().start > kPad ? segs.front().start - kPad : 0;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    auto& a = segs[i];
    auto& b = segs[i + 1];
    const std::uint64_t gap = b.start > a.end ? b.start - a.end : 0;
    // A gap too small for full padding on both sides is split in half. A gap of 10240 moves each
    // edge by 5120, so the two meet and tidy joins them; one of 14848 keeps 448 samples between
    // them.
    if (gap < 2 * kPad) {
      a.end += gap / 2;
      b.start = b.start > gap / 2 ? b.start - gap / 2 : 0;
    } else {
      a.end = std::min(a.end + kPad, n);
      b.start = b.start > kPad ? b.start - kPad : 0;
    }
  }
  segs.back().end = std::min(segs.back().end + kPad, n);
  tidy(segs, n);
  return segs;
}

Result<std::vector<SpeechSegment>> detect_speech_segments(std::span<const float> samples,
                                                          const DetectorFactory& factory) {
  std::unique_ptr<SpeechDetector> detector = factory ? factory() : nullptr;
  if (!detector) return err("Failed to create Silero VAD: failed to create the native Silero VAD model");
  const std::uint64_t n = samples.size();
  // Rounded up exactly as the detectors count frames, so the buffer is large enough for them.
  std::vector<float> probs((n + kFrame - 1) / kFrame);
  std::size_t written = 0;
  if (int code = detector->probabilities(samples, probs, written); code != 0) {
    return err("Silero VAD inference failed: native Silero VAD error: " + detector_code_name(code));
  }
  auto segs = segments_from_probabilities(std::span<const float>(probs).first(std::min(written, probs.size())), n);
  if (!segs.empty()) {
    log::debug(kVadTarget, "Silero VAD: {:.2f}s -> {:.2f}s, speech_segments={}", static_cast<double>(n) / 16000.0,
               static_cast<double>(segs.back().end - segs.front().start) / 16000.0, segs.size());
  }
  return segs;
}

std::vector<SpeechSegment> plan_recognition_pieces(std::vector<SpeechSegment> segments, std::span<const float> samples) {
  const std::uint64_t n = samples.size();
  // Grouping needs the segments in order, and the search for a cut reads samples by position, so
  // ends must not pass n.
  tidy(segments, n);
  std::vector<SpeechSegment> groups;
  for (const auto& s : segments) {
    // The length runs from the group's start to this segment's end, so pauses between joined
    // segments count towards the limit.
    if (!groups.empty() && s.end - groups.back().start <= kLongestPiece) {
      groups.back().end = s.end;
    } else {
      groups.push_back(s);
    }
  }
  std::vector<SpeechSegment> pieces;
  for (auto g : groups) {
    while (g.end - g.start > kLongestPiece) {
      std::uint64_t best_at = g.start + kCutFrom;
      float best = 0;
      bool first = true;
      // Looks only at whole windows between 20 s and the length limit, so the cut stays within it.
      // On equal loudness the earliest window wins.
      for (std::uint64_t w = g.start + kCutFrom; w + kCutWindow <= g.start + kLongestPiece; w += kCutWindow) {
        float sum = 0;
        for (std::uint64_t k = w; k < w + kCutWindow; ++k) sum += std::fabs(samples[k]);
        const float mean = sum / static_cast<float>(kCutWindow);
        if (first || mean < best) {
          best = mean;
          best_at = w;
          first = false;
        }
      }
      // Cuts in the middle of the quietest window: for a group starting at 0 and a window at
      // 320000, at 320800. The rest starts at the same sample, so nothing is lost or repeated, and
      // is cut again while too long.
      const std::uint64_t cut = best_at + kCutWindow / 2;
      pieces.push_back({g.start, cut});
      g.start = cut;
    }
    pieces.push_back(g);
  }
  return pieces;
}

}  // namespace vokra::local
