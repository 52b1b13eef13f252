/*
 * Turns audio samples into text with the engine held in the model cache.
 * run_local_inference_with_fallback calls run_local_inference, which takes the cache lock, loads
 * the model, builds the run parameters and feeds run_once with the whole recording or one piece
 * after another. When the first attempt fails in a way should_fall_back accepts, the process is
 * switched to CPU and the same request is run once more.
 */
#include "local/inference.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "local/engine_cache.h"

namespace vokra::local {

// An exact match, ignoring case, wins over a regional one, so the first loop must finish before
// the second starts. With languages "zh-CN" and "en", a request for "EN" gives "en" and "zh" gives
// "zh-CN", in the model's own spelling. An empty list passes the request through unchecked.
RunParams build_run_params(std::string_view language, const std::vector<std::string>& languages, bool itn, bool pnc) {
  RunParams p;
  p.punctuation = pnc ? 2 : 0;
  p.normalization = itn ? 2 : 0;
  if (language.empty() || language == "auto") return p;
  if (languages.empty()) {
    p.language = std::string(language);
    return p;
  }
  const std::string want = text::ascii_lower(language);
  for (const auto& l : languages) {
    if (text::ascii_lower(l) == want) {
      p.language = l;
      return p;
    }
  }
  for (const auto& l : languages) {
    if (text::ascii_lower(l).starts_with(want + "-")) {
      p.language = l;
      return p;
    }
  }
  // A language the model does not list leaves the field absent, so it is detected instead of
  // failing the run.
  return p;
}

void fill_run_params(const RunParams& params, transcribe_run_params& out) {
  transcribe_run_params_init(&out);
  out.language = params.language ? params.language->c_str() : nullptr;
  out.beam_size = 0;
  out.best_of = 1;
  out.punctuation = params.punctuation;
  out.normalization = params.normalization;
  out.initial_prompt = nullptr;
  out.translate = 0;
  out.extension = nullptr;
  out.max_tokens = -1;
}

void normalize_local_text(std::string& joined, std::string_view piece) {
  const std::string_view trimmed = text::trim(piece);
  if (trimmed.empty()) return;
  if (!joined.empty()) {
    // The full-width marks take several bytes in UTF-8, so the ends are compared as strings, not
    // as single characters. "hello" and " world " give "hello world", while "hello." and "world"
    // give "hello.world".
    static constexpr std::string_view kClosers[] = {"，", "。", "！", "？", "、", ",", ".", "!", "?"};
    bool closed = false;
    for (auto c : kClosers) closed = closed || joined.ends_with(c);
    if (!closed) joined += ' ';
  }
  joined += trimmed;
}

std::uint64_t piece_size(std::uint64_t max_audio_ms, std::uint64_t sample_rate) {
  if (max_audio_ms == 0) return 0;
  // The limit is cut to whole seconds before multiplying: 30500 ms at 16000 Hz gives 30 * 16000 =
  // 480000 samples.
  return sample_rate * (max_audio_ms / 1000);
}

namespace {

Result<std::string> run_once(GgufEngine& engine, std::span<const float> samples, const transcribe_run_params& params) {
  if (int st = transcribe_run(engine.session, samples.data(), samples.size(), &params); st != TRANSCRIBE_OK) {
    return err(fmt::format("Inference failed: {}", library_error("run", st)));
  }
  const char* t = transcribe_full_text(engine.session);
  return std::string(t ? t : "");
}

}  // namespace

Result<std::string> run_local_inference(const LocalInferenceRequest& request, const std::string& accelerator) {
  init_engine_backends();
  CacheHold hold;
  // The load and the run share one hold of the cache lock, so nothing can
  // put another model in the slot between them.
  if (auto loaded = load_locked(hold, request.model_id, accelerator, request.gpu_device); !loaded) {
    return err(loaded.error());
  }
  if (!hold.slot()) return err("Model is not loaded");
  GgufEngine& engine = *hold.slot();
  // Marked again after the run, so that the time spent recognising does not count as idle time.
  touch_last_use();
  const RunParams rp = build_run_params(request.language, engine.languages, engine.itn, engine.pnc);
  transcribe_run_params params;
  fill_run_params(rp, params);

  const std::uint64_t size = piece_size(engine.max_audio_ms, request.sample_rate);
  const auto n = static_cast<std::uint64_t>(request.samples.size());
  Result<std::string> out = std::string();
  if (size > 0 && n > size) {
    const double rate = static_cast<double>(request.sample_rate);
    log::warn(kGgufTarget, "Audio length {:.1f}s exceeds the model limit {:.1f}s; decoding in segments",
              static_cast<double>(n) / rate, static_cast<double>(size) / rate);
    std::string joined;
    // With 1000000 samples and a size of 480000 the pieces hold 480000, 480000 and 40000 samples.
    for (std::uint64_t at = 0; at < n; at += size) {
      auto piece = run_once(engine, request.samples.subspan(at, std::min(size, n - at)), params);
      if (!piece) {
        // One failed piece fails the whole request; the text joined so far is dropped.
        out = err(piece.error());
        break;
      }
      normalize_local_text(joined, *piece);
    }
    if (out) out = std::move(joined);
  } else {
    auto whole = run_once(engine, request.samples, params);
    out = whole ? Result<std::string>(std::string(text::trim(*whole))) : Result<std::string>(err(whole.error()));
  }
  touch_last_use();
  return out;
}

Result<std::string> run_local_inference_with_fallback(const std::string& model_id, const std::string& language,
                                                      const std::string& accelerator, const std::string& gpu_device,
                                                      std::span<const float> samples) {
  // Once the process is CPU-only, later requests start on the CPU and do not repeat the failed GPU
  // attempt.
  const std::string acc = cpu_only() ? "cpu" : accelerator;
  LocalInferenceRequest request{model_id, gpu_device, samples, 16000, language};
  auto r = run_local_inference(request, acc);
  Status st = r ? ok_status() : Status(err(r.error()));
  if (!should_fall_back(st, acc)) return r;
  set_cpu_only();
  log_cpu_switch(model_id, gpu_device, r.error());
  // The first call has released the cache lock by returning, so this one can take it again.
  return run_local_inference(request, "cpu");
}

}  // namespace vokra::local
