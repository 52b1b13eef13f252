// The pocketsphinx architecture: the GGUF file carries no weights, only the
// paths of a pocketsphinx acoustic model folder, language model and
// dictionary (keys pocketsphinx.hmm, pocketsphinx.lm, pocketsphinx.dict) and
// optionally the cepstral mean every utterance starts from
// (pocketsphinx.cmninit).
//
// A decoder adapts to what it hears and keeps that between utterances; each
// run starts from the state the decoder had when loaded, so the same audio
// gives the same text whatever ran before it.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include "engine/arch.h"

namespace vokra::engine {
namespace {

// pocketsphinx keeps one process-wide log handle and touches global state
// in ps_init: loads are serialised and its own log is switched off once.
std::mutex& load_mutex() {
  static std::mutex m;
  return m;
}

class SphinxRunner final : public Runner {
 public:
  SphinxRunner(ps_decoder_t* d, std::vector<mfcc_t> cmn) : d_(d), cmn_(std::move(cmn)) {}
  ~SphinxRunner() override { ps_free(d_); }

  Failure run(const float* samples, std::size_t n, const char* language, std::string& text) override {
    text.clear();
    if (language != nullptr && std::string_view(language) != "en") {
      return {11, std::string("pocketsphinx models here speak en, not ") + language};
    }
    std::vector<std::int16_t> pcm(n);
    for (std::size_t k = 0; k < n; ++k) {
      const float v = std::clamp(samples[k] * 32768.0f, -32768.0f, 32767.0f);
      pcm[k] = static_cast<std::int16_t>(v);
    }
    ps_start_stream(d_);
    if (cmn_t* cmn = ps_get_feat(d_)->cmn_struct; cmn != nullptr && !cmn_.empty()) cmn_live_set(cmn, cmn_.data());
    if (ps_start_utt(d_) < 0) return {8, "pocketsphinx could not start an utterance"};
    if (n > 0 && ps_process_raw(d_, pcm.data(), pcm.size(), FALSE, TRUE) < 0) {
      ps_end_utt(d_);
      return {8, "pocketsphinx rejected the audio"};
    }
    ps_end_utt(d_);
    std::int32_t score = 0;
    const char* hyp = ps_get_hyp(d_, &score);
    if (hyp != nullptr) text = hyp;
    return {};
  }

 private:
  ps_decoder_t* d_;
  std::vector<mfcc_t> cmn_;
};

class SphinxModel final : public ArchModel {
 public:
  std::string hmm, lm, dict, cmninit;
  // The decoder made at load: the first session takes it, so a load pays
  // for one decoder and the session that follows costs nothing.
  ps_decoder_t* first = nullptr;
  std::vector<mfcc_t> cmn;

  ~SphinxModel() override {
    if (first != nullptr) ps_free(first);
  }

  Failure make(ps_decoder_t*& out) {
    std::lock_guard lock(load_mutex());
    static std::once_flag quiet;
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    cmd_ln_t* config = cmninit.empty()
                           ? cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                         dict.c_str(), nullptr)
                           : cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                         dict.c_str(), "-cmninit", cmninit.c_str(), nullptr);
    if (config == nullptr) return {6, "pocketsphinx refused the model's settings"};
    out = ps_init(config);
    cmd_ln_free_r(config);
    if (out == nullptr) return {4, "pocketsphinx could not load the model from " + hmm};
    if (cmn.empty()) {
      if (cmn_t* c = ps_get_feat(out)->cmn_struct; c != nullptr) {
        cmn.resize(static_cast<std::size_t>(c->veclen));
        cmn_live_get(c, cmn.data());
      }
    }
    return {};
  }

  Failure open_runner(std::unique_ptr<Runner>& out) override {
    ps_decoder_t* d = nullptr;
    {
      std::lock_guard lock(load_mutex());
      std::swap(d, first);
    }
    if (d == nullptr) {
      if (Failure f = make(d); f.status != 0) return f;
    }
    out = std::make_unique<SphinxRunner>(d, cmn);
    return {};
  }
};

}  // namespace

Failure load_pocketsphinx(const gguf::File& file, const LoadContext& ctx, std::unique_ptr<ArchModel>& out) {
  namespace fs = std::filesystem;
  if (ctx.on_gpu) return {8, "pocketsphinx runs on the CPU only"};
  auto m = std::make_unique<SphinxModel>();
  m->hmm = file.text("pocketsphinx.hmm");
  m->lm = file.text("pocketsphinx.lm");
  m->dict = file.text("pocketsphinx.dict");
  m->cmninit = file.text("pocketsphinx.cmninit");
  if (m->hmm.empty() || m->lm.empty() || m->dict.empty()) {
    return {6, "pocketsphinx.hmm, pocketsphinx.lm and pocketsphinx.dict must all be set"};
  }
  std::error_code ec;
  if (!fs::is_directory(m->hmm, ec)) return {3, "acoustic model folder " + m->hmm + " is missing"};
  if (!fs::is_regular_file(m->lm, ec)) return {3, "language model " + m->lm + " is missing"};
  if (!fs::is_regular_file(m->dict, ec)) return {3, "dictionary " + m->dict + " is missing"};
  if (Failure f = m->make(m->first); f.status != 0) return f;
  emit_log(1, "pocketsphinx model loaded from " + m->hmm + "\n");
  out = std::move(m);
  return {};
}

}  // namespace vokra::engine
