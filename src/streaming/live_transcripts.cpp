#include "streaming/live_transcripts.h"

#include <initializer_list>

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

}  // namespace

GeminiApplied apply_gemini_message(const Json& message, GeminiTranscript& t) {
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
    return GeminiApplied::Changed;
  }
  const Json* interim = either(message, {"serverContent", "interimInputTranscription", "text"},
                               {"serverContent", "interim_input_transcription", "text"});
  if (interim != nullptr && interim->is_string()) {
    const auto& piece = interim->get_ref<const std::string&>();
    if (piece.empty()) return GeminiApplied::None;
    t.interim_text = piece;
    ++t.interim_updates;
    return GeminiApplied::Changed;
  }
  for (const char* member : {"turnComplete", "turn_complete", "generationComplete", "generation_complete"}) {
    if (const Json* v = find_path(message, {"serverContent", member})) {
      if (v->is_boolean() && !v->get<bool>()) continue;
      t.done = true;
      return GeminiApplied::Stop;
    }
  }
  return GeminiApplied::None;
}

OpenAiApplied apply_openai_event(const Json& event, OpenAiTranscript& t) {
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
    t.done = true;
    return OpenAiApplied::Completed;
  }
  if (*type == "error") {
    t.error = providers::openai_error_message(event);
    t.done = true;
    return OpenAiApplied::Error;
  }
  return OpenAiApplied::None;
}

}  // namespace vokra::streaming
