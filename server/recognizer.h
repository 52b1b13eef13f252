// Speech recognition behind one interface. A RecognizerSession decodes one
// utterance incrementally; it is used by one thread at a time and never on a
// network thread, because decoding blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config.h"

namespace vokra::server {

struct RecognitionOptions {
  std::string language;                // empty: automatic
  std::vector<std::string> hotwords;
};

struct FinalOutcome {
  std::string text;
  std::string error;     // non-empty: the session failed
  bool send_final = true;
  std::chrono::milliseconds delay{0};  // hold the result back this long
};

class RecognizerSession {
 public:
  virtual ~RecognizerSession() = default;
  // Decodes more samples; answers the running text when it changed.
  virtual std::optional<std::string> feed(std::span<const std::int16_t> samples) = 0;
  virtual FinalOutcome finish() = 0;
};

// Connection-level behaviour a recogniser may ask for (the scripted one does).
struct ProtocolQuirks {
  bool answer_ping = true;
  bool close_1013_on_start = false;
  bool reads_text_context = true;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual std::string engine() const = 0;
  virtual std::string model() const = 0;
  virtual bool ready() const = 0;
  virtual ProtocolQuirks quirks() const { return {}; }
  // Decoders loaded now, idle or in use (0 for recognisers without a pool).
  virtual std::size_t decoders() const { return 0; }
  // Loads what serving needs before the server listens (the rest may follow
  // in the background); answers an error naming what is missing, empty when
  // the recogniser can work.
  virtual std::string load() { return {}; }
  // Never waits: answers a session, or nullptr when every decoder is busy, in
  // which case `on_available` is called once (from any thread) when one may be
  // free. Throws std::runtime_error when the engine cannot work at all.
  virtual std::unique_ptr<RecognizerSession> try_open(const RecognitionOptions& options,
                                                      std::function<void()> on_available) = 0;
};

// At most `max_decoders` sessions at once (0: no limit).
std::unique_ptr<Recognizer> make_scripted_recognizer(const ScriptConfig& script, std::size_t max_decoders = 0);
// Up to `max_decoders` decoders, loaded as sessions need them; one idle
// beside another for `idle_limit` is freed.
std::unique_ptr<Recognizer> make_pocketsphinx_recognizer(const std::string& model_dir, std::size_t max_decoders,
                                                        std::chrono::milliseconds idle_limit);

}  // namespace vokra::server
