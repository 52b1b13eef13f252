// One recognition with the cached engine: the model is loaded when it is not
// the cached one, the audio is run whole or in pieces of the model's
// per-run limit, and the pieces' texts are joined.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/transcribe.h"

namespace vokra::local {

struct RunParams {
  std::optional<std::string> language;  // absent: detect
  int punctuation = 0;
  int normalization = 0;
};

RunParams build_run_params(std::string_view language, const std::vector<std::string>& languages, bool itn, bool pnc);
// `out` points into `params`; keep it alive for the run.
void fill_run_params(const RunParams& params, transcribe_run_params& out);

// Appends one piece's trimmed text, with a space unless the text so far ends
// in one of "，。！？、,.!?" (nothing for a blank piece).
void normalize_local_text(std::string& joined, std::string_view piece);

// Samples per run for a limit; 0 means the audio runs whole (no limit, or a
// limit under one second that would otherwise give empty pieces forever).
std::uint64_t piece_size(std::uint64_t max_audio_ms, std::uint64_t sample_rate);

struct LocalInferenceRequest {
  std::string model_id;
  std::string gpu_device;
  std::span<const float> samples;
  std::uint64_t sample_rate = 16000;
  std::string language;
};

Result<std::string> run_local_inference(const LocalInferenceRequest& request, const std::string& accelerator);
Result<std::string> run_local_inference_with_fallback(const std::string& model_id, const std::string& language,
                                                      const std::string& accelerator, const std::string& gpu_device,
                                                      std::span<const float> samples);

}  // namespace vokra::local
