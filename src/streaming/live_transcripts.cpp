#include "streaming/live_transcripts.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "common/base64.h"
#include "providers/live_sockets.h"

namespace vokra::streaming {
namespace {

// The value at serverContent/<member>/<leaf> (or serverContent/<member>), if any.
const Json* find_path(const Json& message, std::initializer_list<const char*> path) {
  const Json* at = &message;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// The first of two spellings that finds a value.
const Json* either(const Json& message, std::initializer_list<const char*> camel, std::initializer_list<const char*> snake) {
  const Json* v = find_path(message, camel);
  return v != nullptr ? v : find_path(message, snake);
}

const std::string* string_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A 10 ms window (at 16 kHz) whose root mean square reaches about -44 dBFS
// is speech; a quiet room's microphone stays well below it. Set low: audio
// taken for silence is never waited for.
constexpr std::size_t kWindowSamples = 160;
constexpr double kSpeechRms = 200.0;

}  // namespace

bool carries_speech(std::string_view pcm_b64) {
  auto bytes = base64::decode(pcm_b64);
  if (!bytes) return true;
  const std::size_t samples = bytes->size() / 2;
  double sum = 0;
  std::size_t in_window = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>((*bytes)[2 * i]) |
                                             static_cast<std::uint16_t>((*bytes)[2 * i + 1]) << 8);
    sum += static_cast<double>(v) * v;
    if (++in_window == kWindowSamples || i + 1 == samples) {
      if (std::sqrt(sum / static_cast<double>(in_window)) >= kSpeechRms) return true;
      sum = 0;
      in_window = 0;
    }
  }
  // An odd byte is half a sample: nothing this side can judge it.
  return bytes->size() % 2 != 0;
}

namespace {
// A service that closed nothing yet has not said it heard anything, even of
// a dictation taken for silence.
bool closed_after_speech(std::uint64_t heard_through, bool closed_after_end, std::uint64_t last_speech) {
  return closed_after_end || (heard_through > 0 && heard_through >= last_speech);
}
}  // namespace

bool heard_all(const GeminiTranscript& t) {
  return !t.heard_since_close && closed_after_speech(t.heard_through, t.closed_after_end, t.last_speech);
}

bool heard_all(const OpenAiTranscript& t) {
  const bool pending = t.completed < t.committed || !t.partial_text.empty();
  return !pending && closed_after_speech(t.heard_through, t.closed_after_end, t.last_speech);
}

GeminiApplied apply_gemini_message(const Json& message, GeminiTranscript& t, std::uint64_t audio_sent) {
  if (auto e = providers::parse_gemini_live_error(message)) {
    t.error = std::move(*e);
    t.done = true;
    return GeminiApplied::Stop;
  }
  const Json* final_piece = either(message, {"serverContent", "inputTranscription", "text"},
                                   {"serverContent", "input_transcription", "text"});
  if (final_piece != nullptr && final_piece->is_string()) {
    t.interim_text.clear();
    const auto& piece = final_piece->get_ref<const std::string&>();
    if (piece.empty()) return GeminiApplied::None;
    t.final_text += piece;
    ++t.final_pieces;
    t.heard_since_close = true;
    return GeminiApplied::Changed;
  }
  const Json* interim = either(message, {"serverContent", "interimInputTranscription", "text"},
                               {"serverContent", "interim_input_transcription", "text"});
  if (interim != nullptr && interim->is_string()) {
    const auto& piece = interim->get_ref<const std::string&>();
    if (piece.empty()) return GeminiApplied::None;
    t.interim_text = piece;
    ++t.interim_updates;
    t.heard_since_close = true;
    return GeminiApplied::Changed;
  }
  for (const char* member : {"turnComplete", "turn_complete", "generationComplete", "generation_complete"}) {
    if (const Json* v = find_path(message, {"serverContent", member})) {
      if (v->is_boolean() && !v->get<bool>()) continue;
      // The turn's last interim words are its text: the next turn's interim
      // piece would replace them.
      t.final_text += t.interim_text;
      t.interim_text.clear();
      t.heard_through = audio_sent;
      t.heard_since_close = false;
      if (t.end_sent) t.closed_after_end = true;
      if (!t.end_sent || !heard_all(t)) return GeminiApplied::Turn;
      t.done = true;
      return GeminiApplied::Stop;
    }
  }
  return GeminiApplied::None;
}

OpenAiApplied apply_openai_event(const Json& event, OpenAiTranscript& t, std::uint64_t audio_sent) {
  const auto closes = [&] {
    t.heard_through = audio_sent;
    if (t.end_sent) t.closed_after_end = true;
  };
  const auto settled = [&](OpenAiApplied otherwise) {
    if (!t.end_sent || !heard_all(t)) return otherwise;
    t.done = true;
    return OpenAiApplied::Stop;
  };
  const std::string* type = string_member(event, "type");
  if (type == nullptr) return OpenAiApplied::None;
  if (*type == "conversation.item.input_audio_transcription.delta") {
    const std::string* delta = string_member(event, "delta");
    if (delta == nullptr || delta->empty()) return OpenAiApplied::None;
    t.partial_text += *delta;
    ++t.deltas;
    return OpenAiApplied::Delta;
  }
  if (*type == "conversation.item.input_audio_transcription.completed") {
    // An item completed without its transcript keeps what its deltas said.
    const std::string* transcript = string_member(event, "transcript");
    t.completed_text += transcript != nullptr && !transcript->empty() ? *transcript : t.partial_text;
    t.partial_text.clear();
    if (++t.completed > t.committed) {
      t.committed = t.completed;
      closes();
    }
    return settled(OpenAiApplied::Completed);
  }
  if (*type == "input_audio_buffer.committed") {
    ++t.committed;
    closes();
    return settled(OpenAiApplied::None);
  }
  if (*type == "error") {
    t.error = providers::openai_error_message(event);
    t.done = true;
    return OpenAiApplied::Error;
  }
  return OpenAiApplied::None;
}

}  // namespace vokra::streaming
