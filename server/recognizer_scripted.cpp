// A recogniser that answers what its script says, so tests can drive every
// branch of the protocol (no speech, errors, missing final, slow answers).
#include <string>
#include <thread>

#include "recognizer.h"

namespace vokra::server {
namespace {

class ScriptedSession final : public RecognizerSession {
 public:
  explicit ScriptedSession(const ScriptConfig& s) : script_(s) {}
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
  std::optional<std::string> read_tones(std::span<const std::int16_t> samples) {
    const std::size_t before = words_.size();
    for (std::int16_t v : samples) {
      if (v == tone_) continue;
      end_word();
      tone_ = v;
    }
    if (words_.size() == before) return std::nullopt;
    return words_;
  }
  void end_word() {
    if (tone_ != 0) words_ += (words_.empty() ? "w" : " w") + std::to_string(tone_);
    tone_ = 0;
  }

  ScriptConfig script_;
  std::size_t samples_ = 0;
  bool announced_ = false;
  std::int16_t tone_ = 0;  // the value of the word being heard; 0 in silence
  std::string words_;
};

class ScriptedRecognizer final : public Recognizer {
 public:
  explicit ScriptedRecognizer(ScriptConfig s) : script_(std::move(s)) {}
  std::string engine() const override { return "scripted"; }
  std::string model() const override { return "script"; }
  bool ready() const override { return true; }
  ProtocolQuirks quirks() const override {
    return ProtocolQuirks{.answer_ping = !script_.no_pong,
                          .close_1013_on_start = script_.close_1013,
                          .reads_text_context = !script_.no_text_context};
  }
  std::unique_ptr<RecognizerSession> try_open(const RecognitionOptions&, std::function<void()>) override {
    return std::make_unique<ScriptedSession>(script_);
  }

 private:
  ScriptConfig script_;
};

}  // namespace

std::unique_ptr<Recognizer> make_scripted_recognizer(const ScriptConfig& script) {
  return std::make_unique<ScriptedRecognizer>(script);
}

}  // namespace vokra::server
