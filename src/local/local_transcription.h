// The local transcription commands: a buffered 16 kHz 16-bit recording in,
// its text out. Silence is trimmed first and a recording without speech
// never loads a model; the speech is recognised in pieces of at most 30 s
// and their texts joined. Errors are provider error strings (tag
// "local/asr"), apart from the framed body's own plain texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/results.h"
#include "local/vad.h"

namespace vokra::local {

inline constexpr const char* kLocalTag = "local/asr";

// Each little-endian 16-bit value divided by 32768; an odd last byte is dropped.
std::vector<float> pcm_to_samples(std::span<const std::uint8_t> bytes);

struct LocalRecognitionRequest {
  std::vector<float> samples;
  std::string model_id;
  std::optional<std::string> language;
  std::optional<std::string> accelerator;
  std::optional<std::string> gpu_device;
};

// `detector` replaces the program's detector in tests.
Result<TranscribeResult> run_local_transcription(LocalRecognitionRequest request,
                                                 const DetectorFactory& detector = program_detector_factory());

// `local_transcribe`: args audioB64, modelId, language, accelerator, gpuDevice.
Result<Json> local_transcribe(const Json& args);
// `local_transcribe_raw`: the framed body's header record and PCM payload.
Result<Json> local_transcribe_raw(const Json& header, std::span<const std::uint8_t> pcm);

}  // namespace vokra::local
