/*
 * Takes a recording from a command to its recognised text. Both commands turn PCM bytes into
 * samples and go through run_local_transcription, which fills in defaults and shields the caller
 * from exceptions. transcription_task then detects speech, plans the pieces, recognises them in
 * order and joins their texts. Detection comes before any model work, so an empty or silent
 * recording ends early with empty text and no error.
 */
#include "local/local_transcription.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "local/inference.h"
#include "providers/provider_log.h"

namespace vokra::local {
namespace {

using providers::provider_error;

// A missing, null or non-string value becomes absent, and the defaults further on take over.
std::optional<std::string> opt_text(const Json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// Assumes 16000 samples per second: 24000 samples print as "1.5".
std::string seconds(std::uint64_t samples) { return fmt::format("{:.1f}", static_cast<double>(samples) / 16000.0); }

// The accelerator and GPU device are dereferenced unchecked, so the caller must have filled them
// in; only the language may still be absent.
Result<TranscribeResult> transcription_task(const LocalRecognitionRequest& req, const DetectorFactory& detector) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  const std::string language = req.language.value_or("auto");
  const std::string& accelerator = *req.accelerator;
  const std::string& gpu_device = *req.gpu_device;
  const std::string audio_sec = seconds(req.samples.size());
  providers::provider_log(kLocalTag, "start",
                          fmt::format("model={} accel={} lang={} audio_sec={}", req.model_id, accelerator, language,
                                      audio_sec),
                          "");
  auto segments = detect_speech_segments(req.samples, detector);
  if (!segments) {
    // A failed detection ends the request; the audio is not recognised untrimmed instead.
    return err(provider_error(kLocalTag, "vad",
                              "Voice activity detection failed; recognition was canceled: " + segments.error(), ""));
  }
  if (segments->empty()) {
    providers::provider_log_empty_result(
        kLocalTag, "VAD detected no speech; model inference was skipped audio_sec=" + audio_sec, "");
    return TranscribeResult{"", elapsed()};
  }
  const auto pieces = plan_recognition_pieces(std::move(*segments), req.samples);
  // A single piece gets no line of its own, as the start line already gives the audio length.
  if (pieces.size() >= 2) {
    std::uint64_t longest = 0;
    for (const auto& p : pieces) longest = std::max(longest, p.end - p.start);
    providers::provider_log(kLocalTag, "chunked",
                            fmt::format("audio_sec={} chunks={} longest_sec={}", audio_sec, pieces.size(), seconds(longest)),
                            "");
  }
  std::string joined;
  const std::span<const float> all(req.samples);
  // Each piece takes and releases the cache lock by itself, so another request may run between two
  // pieces, even with another model. The load check inside each run brings the right model back.
  for (const auto& p : pieces) {
    auto text = run_local_inference_with_fallback(req.model_id, language, accelerator, gpu_device,
                                                  all.subspan(p.start, p.end - p.start));
    // Text from earlier pieces is given up; the caller gets either the full result or an error.
    if (!text) return err(provider_error(kLocalTag, "transcribe", text.error(), ""));
    normalize_local_text(joined, *text);
  }
  const std::uint64_t ms = elapsed();
  // Speech without text is logged as an empty result but still answered as a success, with the
  // time it took.
  if (text::trim(joined).empty()) {
    providers::provider_log_empty_result(
        kLocalTag,
        fmt::format("VAD detected speech but the model produced no output model={} accel={} audio_sec={} elapsed={}ms",
                    req.model_id, accelerator, audio_sec, ms),
        "");
  } else {
    providers::provider_log_ok(kLocalTag, ms, text::char_count(joined));
  }
  return TranscribeResult{std::move(joined), ms};
}

Result<Json> answer(Result<TranscribeResult> r) {
  if (!r) return err(r.error());
  return to_json(*r);
}

}  // namespace

std::vector<float> pcm_to_samples(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The low byte comes first. Going through the 16-bit unsigned type restores the sign: bytes 00
    // 80 give 0x8000, which is -32768 and so -1.0, while FF 7F give 32767, just under 1.0.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

Result<TranscribeResult> run_local_transcription(LocalRecognitionRequest request, const DetectorFactory& detector) {
  // Checked before the defaults and the timer, so the answer carries 0 ms and the detector is
  // never called.
  if (request.samples.empty()) {
    providers::provider_log_empty_result(kLocalTag, "Input audio was empty; model inference was skipped", "");
    return TranscribeResult{"", 0};
  }
  // These must be set before the task starts, which reads both without a check. An empty string
  // given by the caller is kept as it is.
  if (!request.accelerator) request.accelerator = "auto";
  if (!request.gpu_device) request.gpu_device = "";
  // The caller already runs on the blocking pool; a failure that escapes the
  // task is answered as the task's failure, never thrown across the bridge.
  try {
    return transcription_task(request, detector);
  } catch (const std::exception& e) {
    return err(provider_error(kLocalTag, "join",
                              fmt::format("Inference task failed: task panicked with message \"{}\"", e.what()), ""));
  } catch (...) {
    // Catches thrown values that are not standard exceptions and so carry no message to pass on.
    return err(provider_error(kLocalTag, "join", "Inference task failed: task panicked", ""));
  }
}

Result<Json> local_transcribe(const Json& args) {
  auto bytes = base64::decode(args.value("audioB64", std::string()));
  if (!bytes) return err(provider_error(kLocalTag, "decode_pcm", "Failed to decode base64 audio: " + bytes.error(), ""));
  // Checked before the conversion, which would silently drop the odd byte.
  if (bytes->size() % 2 != 0) {
    return err(provider_error(
        kLocalTag, "decode_pcm",
        fmt::format("PCM data length must be a multiple of a 16-bit sample; received {} bytes", bytes->size()), ""));
  }
  LocalRecognitionRequest req{pcm_to_samples(*bytes), args.value("modelId", std::string()), opt_text(args.value("language", Json())),
                              opt_text(args.value("accelerator", Json())), opt_text(args.value("gpuDevice", Json()))};
  return answer(run_local_transcription(std::move(req)));
}

// The payload is already binary, so there is no decoding step and no length check: three bytes
// give one sample. Header fields have the same names as the arguments of local_transcribe.
Result<Json> local_transcribe_raw(const Json& header, std::span<const std::uint8_t> pcm) {
  LocalRecognitionRequest req{pcm_to_samples(pcm), header.value("modelId", std::string()),
                              opt_text(header.value("language", Json())), opt_text(header.value("accelerator", Json())),
                              opt_text(header.value("gpuDevice", Json()))};
  return answer(run_local_transcription(std::move(req)));
}

}  // namespace vokra::local
