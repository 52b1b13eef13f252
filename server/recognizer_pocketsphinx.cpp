// Offline recognition with pocketsphinx and its en-US model.
//
// A decoder is not thread-safe and costs about 0.7 s and 90 MB to load, so
// decoders live in a pool handed to one session at a time and reused. The
// first is loaded before the server listens (a missing model stops the start);
// the rest load in the background at once, so a burst of sessions after start
// does not wait for loads one by one. A session that finds the pool exhausted
// waits (its audio is kept by the caller) until a decoder is returned.
//
// A decoder adapts to the audio it hears (the cepstral mean, the noise
// level) and keeps that across utterances, so its text for the same audio
// used to depend on which sessions it had served. Every utterance starts
// from one fixed state instead: the same audio gives the same text whichever
// decoder takes it, and the first dictation after start is as good as any.
// That state's cepstral mean is one adapted on speech rather than the
// model's default: bench/server/bench_decoder_state measured a lower word
// error rate with it on recordings it was not taken from.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <stdexcept>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include "log.h"
#include "recognizer.h"

namespace vokra::server {
namespace {

// The cepstral mean a decoder reaches on English speech (bench_decoder_state
// prints it), where every utterance starts.
constexpr const char* kSpeechCepstralMean = "49.16,-3.11,-2.91,7.70,4.81,-2.44,-2.83,-3.10,-5.55,0.95,-6.57,-0.92,1.04";

class DecoderPool : public std::enable_shared_from_this<DecoderPool> {
 public:
  DecoderPool(std::string model_dir, std::size_t cap) : model_dir_(std::move(model_dir)), cap_(cap) {}
  ~DecoderPool() {
    for (auto* d : idle_) ps_free(d);
  }

  // nullptr with `on_available` queued when the pool is at its cap.
  ps_decoder_t* try_acquire(std::function<void()> on_available) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto* d = idle_.back();
        idle_.pop_back();
        return d;
      }
      if (created_ >= cap_) {
        if (on_available) waiters_.push_back(std::move(on_available));
        return nullptr;
      }
      ++created_;
    }
    ps_decoder_t* d = create();
    if (!d) {
      std::lock_guard lock(mu_);
      --created_;
      throw std::runtime_error("speech recognizer failed to load its model from " + model_dir_);
    }
    loaded_ = true;
    return d;
  }

  void release(ps_decoder_t* d) {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mu_);
      idle_.push_back(d);
      waiters.swap(waiters_);
    }
    // Every waiter retries; one that lost the race queues itself again, so a
    // waiter whose session vanished never strands the decoder.
    for (auto& w : waiters) w();
  }

  bool loaded() const { return loaded_; }

  enum class Added { one, full, failed };
  // Loads one more decoder into the pool.
  Added add_one() {
    {
      std::lock_guard lock(mu_);
      if (created_ >= cap_) return Added::full;
      ++created_;
    }
    ps_decoder_t* d = create();
    if (!d) {
      std::lock_guard lock(mu_);
      --created_;
      return Added::failed;
    }
    loaded_ = true;
    release(d);
    return Added::one;
  }

  // What the model folder lacks, empty when it looks complete.
  std::string missing() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string out;
    auto need = [&](const std::string& name, bool dir) {
      const std::string path = model_dir_ + "/" + name;
      if (dir ? fs::is_directory(path, ec) : fs::is_regular_file(path, ec)) return;
      out += out.empty() ? "" : ", ";
      out += name;
    };
    need("en-us", true);
    need("en-us.lm.bin", false);
    need("cmudict-en-us.dict", false);
    return out;
  }

  const std::string& model_dir() const { return model_dir_; }

  // Puts a decoder back into the state it had when loaded.
  void reset_state(ps_decoder_t* d) const {
    ps_start_stream(d);
    cmn_t* cmn = ps_get_feat(d)->cmn_struct;
    if (cmn && !initial_cmn_.empty()) cmn_live_set(cmn, initial_cmn_.data());
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return created_;
  }

 private:
  ps_decoder_t* create() {
    namespace fs = std::filesystem;
    // The library's log is one process-wide FILE*: a "-logfn" per decoder
    // makes every ps_init close the handle that running decoders are writing
    // to. Logging goes off once, and loads are serialised, because ps_init
    // touches that state while other decoders are busy.
    static std::once_flag quiet;
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    static std::mutex loading;
    std::lock_guard lock(loading);
    std::string hmm = model_dir_ + "/en-us";
    std::string lm = model_dir_ + "/en-us.lm.bin";
    std::string dict = model_dir_ + "/cmudict-en-us.dict";
    std::error_code ec;
    if (!fs::is_directory(hmm, ec) || !fs::is_regular_file(lm, ec) || !fs::is_regular_file(dict, ec)) {
      log_warn("[asr] pocketsphinx model is incomplete in {}", model_dir_);
      return nullptr;
    }
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                   dict.c_str(), "-cmninit", kSpeechCepstralMean, nullptr);
    if (!config) return nullptr;
    ps_decoder_t* d = ps_init(config);
    cmd_ln_free_r(config);
    if (!d) {
      log_warn("[asr] a pocketsphinx decoder failed to load from {}", model_dir_);
      return nullptr;
    }
    cmn_t* cmn = ps_get_feat(d)->cmn_struct;
    if (cmn && initial_cmn_.empty()) {
      initial_cmn_.resize(static_cast<std::size_t>(cmn->veclen));
      cmn_live_get(cmn, initial_cmn_.data());
    }
    return d;
  }

  std::string model_dir_;
  std::size_t cap_;
  std::mutex mu_;
  std::vector<ps_decoder_t*> idle_;
  std::vector<std::function<void()>> waiters_;
  std::size_t created_ = 0;
  std::atomic<bool> loaded_{false};
  // The cepstral mean of a decoder as loaded; written once, under `loading`,
  // before any decoder is handed out.
  std::vector<mfcc_t> initial_cmn_;
};

class SphinxSession final : public RecognizerSession {
 public:
  SphinxSession(std::shared_ptr<DecoderPool> pool, ps_decoder_t* d) : pool_(std::move(pool)), d_(d) {}
  ~SphinxSession() override {
    if (in_utt_) ps_end_utt(d_);
    pool_->release(d_);
  }

  std::optional<std::string> feed(std::span<const std::int16_t> samples) override {
    if (samples.empty()) return std::nullopt;
    if (!in_utt_) {
      pool_->reset_state(d_);
      if (ps_start_utt(d_) < 0) throw std::runtime_error("speech recognizer could not start an utterance");
      in_utt_ = true;
    }
    if (ps_process_raw(d_, samples.data(), samples.size(), FALSE, FALSE) < 0) {
      throw std::runtime_error("speech recognizer rejected the audio");
    }
    std::string now = hypothesis();
    if (now == last_) return std::nullopt;
    last_ = now;
    return now;
  }

  FinalOutcome finish() override {
    FinalOutcome out;
    if (in_utt_) {
      ps_end_utt(d_);
      in_utt_ = false;
      out.text = hypothesis();
    }
    return out;
  }

 private:
  std::string hypothesis() {
    std::int32_t score = 0;
    const char* h = ps_get_hyp(d_, &score);
    return h ? std::string(h) : std::string();
  }

  std::shared_ptr<DecoderPool> pool_;
  ps_decoder_t* d_;
  bool in_utt_ = false;
  std::string last_;
};

class SphinxRecognizer final : public Recognizer {
 public:
  SphinxRecognizer(std::string model_dir, std::size_t cap)
      : pool_(std::make_shared<DecoderPool>(std::move(model_dir), cap)) {}
  std::string engine() const override { return "pocketsphinx"; }
  std::string model() const override { return "en-us"; }
  bool ready() const override { return pool_->loaded(); }

  ~SphinxRecognizer() override {
    stopping_ = true;
    if (loader_.joinable()) loader_.join();
  }

  std::string load() override {
    if (auto missing = pool_->missing(); !missing.empty()) {
      return "the speech model folder " + pool_->model_dir() + " lacks " + missing +
             " (install pocketsphinx-en-us or pass --model-dir)";
    }
    if (pool_->add_one() != DecoderPool::Added::one) {
      return "the speech model in " + pool_->model_dir() + " could not be loaded";
    }
    log_info("[asr] pocketsphinx model loaded from {}", pool_->model_dir());
    loader_ = std::thread([this] {
      // A load that fails is retried a few times: the pool may still fill.
      for (int failures = 0; !stopping_ && failures < 3;) {
        const auto added = pool_->add_one();
        if (added == DecoderPool::Added::full) break;
        if (added == DecoderPool::Added::failed) ++failures;
      }
      log_info("[asr] {} decoders ready", pool_->size());
    });
    return {};
  }

  std::unique_ptr<RecognizerSession> try_open(const RecognitionOptions&, std::function<void()> on_available) override {
    ps_decoder_t* d = pool_->try_acquire(std::move(on_available));
    if (!d) return nullptr;
    return std::make_unique<SphinxSession>(pool_, d);
  }

 private:
  std::shared_ptr<DecoderPool> pool_;
  std::atomic<bool> stopping_{false};
  std::thread loader_;  // loads the rest of the pool after start
};

}  // namespace

std::unique_ptr<Recognizer> make_pocketsphinx_recognizer(const std::string& model_dir, std::size_t max_decoders) {
  return std::make_unique<SphinxRecognizer>(model_dir, max_decoders == 0 ? 1 : max_decoders);
}

}  // namespace vokra::server
