// The recognition test: the test recording installed beside the program
// (resources/test_zh.wav, a 44-byte WAV header then 16 kHz mono 16-bit PCM)
// and a benchmark that recognises it, or given audio, with the local engine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace vokra::local {

// <folder of the running program>/resources
Result<std::filesystem::path> resource_dir();
Result<std::filesystem::path> test_audio_path();

// The whole file, header included, in base64.
Result<std::string> get_test_audio_b64(const std::filesystem::path& file);

// {"text", "elapsed_ms", "audio_duration_sec", "model_id", "rtf"}; without
// `audio_b64` the test recording at `file` is used.
Result<Json> run_asr_benchmark(const std::string& model_id, const std::optional<std::string>& language,
                               const std::optional<std::string>& audio_b64, const std::filesystem::path& file);

}  // namespace vokra::local
