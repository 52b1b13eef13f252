/*
 * Finds and reads the bundled recording, and times the local engine on it or on audio passed in as
 * base64. The benchmark brings either source to raw PCM bytes, converts them to samples, loads the
 * model and then clocks the recognition alone. Failures at any of these steps come back as error
 * results.
 */
#include "local/test_audio.h"

#include <chrono>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/os_error.h"
#include "local/engine_cache.h"
#include "local/inference.h"
#include "local/local_transcription.h"

namespace vokra::local {
namespace {

Result<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return err(fmt::format("Failed to read test audio: {}", os_error_text(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal here; only bad() tells a real read error from it.
  if (in.bad()) return err(fmt::format("Failed to read test audio: {}", os_error_text(errno)));
  return bytes;
}

}  // namespace

Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  // The link names the running executable, so the result does not depend on the working directory.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(fmt::format("Could not locate test audio: {}", os_error_text(ec)));
  return exe.parent_path() / "resources";
}

Result<std::filesystem::path> test_audio_path() {
  auto dir = resource_dir();
  if (!dir) return err(dir.error());
  return *dir / "test_zh.wav";
}

Result<std::string> get_test_audio_b64(const std::filesystem::path& file) {
  auto bytes = read_whole(file);
  if (!bytes) return err(bytes.error());
  return base64::encode(*bytes);
}

Result<Json> run_asr_benchmark(const std::string& model_id, const std::optional<std::string>& language,
                               const std::optional<std::string>& audio_b64, const std::filesystem::path& file) {
  std::string pcm;
  if (!audio_b64) {
    auto bytes = read_whole(file);
    if (!bytes) return err(bytes.error());
    // The header is skipped by size, not parsed, so a file of 44 bytes or fewer holds no audio.
    // Base64 input skips this step and must be bare PCM.
    if (bytes->size() <= 44) return err("The test audio file is invalid");
    pcm = bytes->substr(44);
  } else {
    auto decoded = base64::decode_to_string(*audio_b64);
    if (!decoded) return err("Failed to decode base64 audio: " + decoded.error());
    pcm = std::move(*decoded);
  }
  const auto samples =
      pcm_to_samples(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()));
  // Two bytes make one sample: 32000 bytes are 16000 samples, or 1.0 second.
  const double duration = static_cast<double>(pcm.size()) * 0.5 / 16000.0;
  const std::string lang = language.value_or("auto");
  // Loading happens before the clock starts, so the time spent in this call is not counted.
  if (auto loaded = ensure_model_loaded(model_id, "auto", ""); !loaded) return err(loaded.error());
  const auto start = std::chrono::steady_clock::now();
  auto text = run_local_inference_with_fallback(model_id, lang, "auto", "", samples);
  if (!text) return err(text.error());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t elapsed = ns > 0 ? static_cast<std::uint64_t>(ns) / 1000000 : 0;
  Json j = Json::object();
  j["text"] = *text;
  j["elapsed_ms"] = elapsed;
  j["audio_duration_sec"] = duration;
  j["model_id"] = model_id;
  // Processing time over audio time: 500 ms for 2 seconds gives 0.25. Empty audio answers 0
  // instead of dividing by zero, and a run below one millisecond also gives 0, as elapsed is cut
  // to whole milliseconds.
  j["rtf"] = duration > 0 ? static_cast<double>(elapsed) / 1000.0 / duration : 0.0;
  return j;
}

}  // namespace vokra::local
