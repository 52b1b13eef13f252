// Offline recognition with pocketsphinx and its en-US model.
//
// A decoder is not thread-safe and costs about 0.7 s and 90 MB to load, so
// decoders live in a pool handed to one session at a time and reused. They
// are loaded as sessions need them, so an idle server holds one: the first is
// loaded before the server listens (a missing model stops the start), and
// whenever a session takes the last idle decoder the pool's keeper thread
// loads a spare, so the next session does not wait for a load either. A
// decoder left idle beside another for a while is freed again. A session
// that finds the pool at its cap waits (its audio is kept by the caller)
// until a decoder is returned.
//
// A decoder adapts to the audio it hears (the cepstral mean, the noise
// level) and keeps that across utterances, so its text for the same audio
// used to depend on which sessions it had served. Every utterance starts
// from one fixed state instead: the same audio gives the same text whichever
// decoder takes it, and the first dictation after start is as good as any.
// That state's cepstral mean is one adapted on speech rather than the
// model's default: bench/server/bench_decoder_state measured a lower word
// error rate with it on recordings it was not taken from.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
  using Clock = std::chrono::steady_clock;

  DecoderPool(std::string model_dir, std::size_t cap, std::chrono::milliseconds idle_limit)
      : model_dir_(std::move(model_dir)), cap_(cap), idle_limit_(idle_limit) {}
  ~DecoderPool() {
    stop_keeper();
    for (auto& i : idle_) ps_free(i.decoder);
  }

  // nullptr with `on_available` queued when the pool is at its cap.
  ps_decoder_t* try_acquire(std::function<void()> on_available) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto* d = idle_.back().decoder;
        idle_.pop_back();
        if (idle_.empty() && created_ < cap_) wake_.notify_all();  // the keeper loads a spare
        return d;
      }
      if (created_ >= cap_) {
        if (on_available) waiters_.push_back(std::move(on_available));
        return nullptr;
      }
      ++created_;
    }
    // More sessions at once than there are decoders: this one loads its own.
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
      idle_.push_back({d, Clock::now()});
      waiters.swap(waiters_);
      if (idle_.size() > 1) wake_.notify_all();  // the keeper frees the surplus in time
    }
    // Every waiter retries; one that lost the race queues itself again, so a
    // waiter whose session vanished never strands the decoder.
    for (auto& w : waiters) w();
  }

  bool loaded() const { return loaded_; }

  // Loads one decoder into the pool; false when it failed to load.
  bool add_one() {
    {
      std::lock_guard lock(mu_);
      if (created_ >= cap_) return true;
      ++created_;
    }
    ps_decoder_t* d = create();
    if (!d) {
      std::lock_guard lock(mu_);
      --created_;
      return false;
    }
    loaded_ = true;
    release(d);
    return true;
  }

  void start_keeper() {
    keeper_ = std::thread([this] { keep(); });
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
  struct Idle {
    ps_decoder_t* decoder;
    Clock::time_point since;
  };

  // The keeper: loads a spare when no decoder is idle, frees decoders idle
  // beside another for longer than `idle_limit_`. The most recently used
  // decoders are taken first, so the ones left idle are the oldest.
  void keep() {
    // Loading a spare is never urgent: at a lower priority it takes no CPU
    // from the sessions decoding meanwhile (the first dictation after start).
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    int failures = 0;
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (idle_.empty() && created_ < cap_ && failures < 3) {
        lock.unlock();
        // A load that fails is retried a few times before the keeper gives up on spares.
        if (add_one()) {
          failures = 0;
          log_info("[asr] spare decoder loaded, {} of at most {}", size(), cap_);
        } else {
          ++failures;
        }
        lock.lock();
        continue;
      }
      std::vector<ps_decoder_t*> surplus;
      const auto now = Clock::now();
      auto next_check = Clock::time_point::max();
      while (idle_.size() > 1) {
        if (now - idle_.front().since < idle_limit_) {
          next_check = idle_.front().since + idle_limit_;
          break;
        }
        surplus.push_back(idle_.front().decoder);
        idle_.erase(idle_.begin());
        --created_;
      }
      if (!surplus.empty()) {
        const std::size_t left = created_;
        lock.unlock();
        for (auto* d : surplus) ps_free(d);
        ::malloc_trim(0);  // the freed models go back to the system, not only to malloc
        log_info("[asr] {} idle decoder(s) freed, {} left", surplus.size(), left);
        lock.lock();
        continue;
      }
      if (next_check == Clock::time_point::max()) wake_.wait(lock);
      else wake_.wait_until(lock, next_check);
    }
  }

  void stop_keeper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      wake_.notify_all();
    }
    if (keeper_.joinable()) keeper_.join();
  }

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
  std::chrono::milliseconds idle_limit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Idle> idle_;  // oldest first
  std::vector<std::function<void()>> waiters_;
  std::size_t created_ = 0;
  bool stopping_ = false;
  std::thread keeper_;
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
  SphinxRecognizer(std::string model_dir, std::size_t cap, std::chrono::milliseconds idle_limit)
      : pool_(std::make_shared<DecoderPool>(std::move(model_dir), cap, idle_limit)) {}
  std::string engine() const override { return "pocketsphinx"; }
  std::string model() const override { return "en-us"; }
  bool ready() const override { return pool_->loaded(); }
  std::size_t decoders() const override { return pool_->size(); }

  std::string load() override {
    if (auto missing = pool_->missing(); !missing.empty()) {
      return "the speech model folder " + pool_->model_dir() + " lacks " + missing +
             " (install pocketsphinx-en-us or pass --model-dir)";
    }
    if (!pool_->add_one()) return "the speech model in " + pool_->model_dir() + " could not be loaded";
    log_info("[asr] pocketsphinx model loaded from {}", pool_->model_dir());
    pool_->start_keeper();
    return {};
  }

  std::unique_ptr<RecognizerSession> try_open(const RecognitionOptions&, std::function<void()> on_available) override {
    ps_decoder_t* d = pool_->try_acquire(std::move(on_available));
    if (!d) return nullptr;
    return std::make_unique<SphinxSession>(pool_, d);
  }

 private:
  std::shared_ptr<DecoderPool> pool_;
};

}  // namespace

std::unique_ptr<Recognizer> make_pocketsphinx_recognizer(const std::string& model_dir, std::size_t max_decoders,
                                                        std::chrono::milliseconds idle_limit) {
  return std::make_unique<SphinxRecognizer>(model_dir, max_decoders == 0 ? 1 : max_decoders, idle_limit);
}

}  // namespace vokra::server
