// A recogniser that answers what its script says, so tests can drive every
// branch of the protocol (no speech, errors, missing final, slow answers).
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recognizer.h"

namespace vokra::server {
namespace {

// Stands for a pool of decoders, so that tests can run a server out of them.
class Decoders {
 public:
  // A cap of 0 means no limit: take() then never refuses and never stores a waiter.
  explicit Decoders(std::size_t cap) : cap_(cap) {}
  bool take(std::function<void()> on_available) {
    std::lock_guard lock(mu_);
    if (cap_ != 0 && in_use_ >= cap_) {
      // A refused caller is remembered only if it passed a callback; with an empty one it gets
      // false and no later word.
      if (on_available) waiters_.push_back(std::move(on_available));
      return false;
    }
    ++in_use_;
    return true;
  }
  // Every waiter is called, though only one decoder came back. The call reserves nothing: a waiter
  // has to take() again, and may be refused and queued anew.
  void give_back() {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mu_);
      --in_use_;
      waiters.swap(waiters_);
    }
    // Called after the lock is released, since a waiter that calls take() from here would
    // otherwise lock the mutex its own thread holds.
    for (auto& w : waiters) w();
  }

 private:
  std::mutex mu_;
  const std::size_t cap_;
  std::size_t in_use_ = 0;
  std::vector<std::function<void()>> waiters_;
};

class ScriptedSession final : public RecognizerSession {
 public:
  ScriptedSession(const ScriptConfig& s, std::shared_ptr<Decoders> decoders)
      : script_(s), decoders_(std::move(decoders)) {}
  // Pairs with the take() in try_open(), which creates a session only after a decoder was granted.
  ~ScriptedSession() override { decoders_->give_back(); }
  std::optional<std::string> feed(std::span<const std::int16_t> samples) override {
    if (script_.feed_delay.count() > 0) std::this_thread::sleep_for(script_.feed_delay);
    if (script_.tones) return read_tones(samples);
    samples_ += samples.size();
    // Running text appears once audio arrived, as a real recogniser's would.
    if (!announced_ && !script_.text.empty() && samples_ > 0) {
      announced_ = true;
      return script_.text;
    }
    return std::nullopt;
  }
  FinalOutcome finish() override {
    FinalOutcome out;
    out.text = script_.text;
    if (script_.tones) {
      // A word still sounding at the end has had no change of value to close it, so it is closed
      // here.
      end_word();
      out.text = std::move(words_);
      words_.clear();
    }
    out.error = script_.error;
    out.send_final = !script_.no_final;
    out.delay = script_.delay;
    return out;
  }

 private:
  // A word is a run of equal non-zero samples, and ends when the value changes. Samples 0 5 5 0 7
  // return "w5"; the 7 stays in tone_, so the run may go on in the next feed, and finish() then
  // answers "w5 w7".
  std::optional<std::string> read_tones(std::span<const std::int16_t> samples) {
    const std::size_t before = words_.size();
    for (std::int16_t v : samples) {
      if (v == tone_) continue;
      end_word();
      tone_ = v;
    }
    // words_ only grows here, so an equal size means no word ended in this chunk.
    if (words_.size() == before) return std::nullopt;
    return words_;
  }
  void end_word() {
    if (tone_ != 0) words_ += (words_.empty() ? "w" : " w") + std::to_string(tone_);
    tone_ = 0;
  }

  ScriptConfig script_;
  // Shared with the recogniser, so the pool outlives whichever of them goes first.
  std::shared_ptr<Decoders> decoders_;
  std::size_t samples_ = 0;
  bool announced_ = false;
  std::int16_t tone_ = 0;  // the value of the word being heard; 0 in silence
  std::string words_;
};

class ScriptedRecognizer final : public Recognizer {
 public:
  ScriptedRecognizer(ScriptConfig s, std::size_t max_decoders)
      : script_(std::move(s)), decoders_(std::make_shared<Decoders>(max_decoders)) {}
  std::string engine() const override { return "scripted"; }
  std::string model() const override { return "script"; }
  bool ready() const override { return true; }
  ProtocolQuirks quirks() const override {
    return ProtocolQuirks{.answer_ping = !script_.no_pong,
                          .close_1013_on_start = script_.close_1013,
                          .reads_text_context = !script_.no_text_context};
  }
  std::unique_ptr<RecognizerSession> try_open(const RecognitionOptions&, std::function<void()> on_available) override {
    if (!decoders_->take(std::move(on_available))) return nullptr;
    return std::make_unique<ScriptedSession>(script_, decoders_);
  }

 private:
  ScriptConfig script_;
  std::shared_ptr<Decoders> decoders_;
};

}  // namespace

std::unique_ptr<Recognizer> make_scripted_recognizer(const ScriptConfig& script, std::size_t max_decoders) {
  return std::make_unique<ScriptedRecognizer>(script, max_decoders);
}

}  // namespace vokra::server
