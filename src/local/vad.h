// Voice-activity trimming: the stretches of a recording that hold speech,
// padded and merged (`detect_speech_segments`), then grouped into pieces of
// at most 30 s, a longer stretch cut at its quietest 100 ms between 20 s and
// 30 s (`plan_recognition_pieces`). Lengths are samples at 16 kHz.
//
// The detector is an interface: one call gives a speech probability per
// 512-sample frame of the whole buffer, starting from a reset state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace vokra::local {

inline constexpr const char* kVadTarget = "vokra::models::local_vad";
inline constexpr std::uint64_t kFrame = 512;
inline constexpr std::uint64_t kLongestPiece = 480000;

struct SpeechSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const SpeechSegment&) const = default;
};

class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  // Writes one probability per frame into `out` (sized n/512 rounded up),
  // zero-filling the last frame; answers the number written, or a failure
  // code: 1 InvalidArgument, 2 AllocationFailed, 3 InvalidShape, other Unknown.
  virtual int probabilities(std::span<const float> samples, std::span<float> out, std::size_t& written) = 0;
};

// Makes a detector for 576-sample model inputs at 16 kHz; nullptr on failure.
using DetectorFactory = std::function<std::unique_ptr<SpeechDetector>()>;

// Frame loudness against the recording's own noise floor: an energy
// detector, not a neural one, for builds without the Silero weights.
DetectorFactory energy_detector_factory();
// The detector the program uses: the Silero network when its weights are
// built in (silero_vad.h), else the energy detector.
DetectorFactory program_detector_factory();

std::string detector_code_name(int code);

// Failure texts: "Failed to create Silero VAD: ..." / "Silero VAD inference
// failed: native Silero VAD error: <code name>" (the wording the client knows).
Result<std::vector<SpeechSegment>> detect_speech_segments(std::span<const float> samples,
                                                          const DetectorFactory& factory = program_detector_factory());

// The segmentation of per-frame probabilities, padding and tidying included.
std::vector<SpeechSegment> segments_from_probabilities(std::span<const float> probs, std::uint64_t n);

std::vector<SpeechSegment> plan_recognition_pieces(std::vector<SpeechSegment> segments, std::span<const float> samples);

}  // namespace vokra::local
