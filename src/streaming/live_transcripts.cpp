#include "streaming/live_transcripts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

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

// Windows of 10 ms at 16 kHz. A window is speech from about -66 dBFS, and
// only when it is half again as loud (3.5 dB) as the recording's quietest
// tenth of windows: the loudness of steady noise varies far less than that
// from one window to the next. Set low: audio taken for silence is never
// waited for, while noise taken for speech only makes the finish wait.
constexpr std::size_t kWindowSamples = 160;
constexpr double kAbsoluteFloor = 16.0;
constexpr double kAboveFloor = 1.5;
constexpr double kFloorShare = 0.1;

std::size_t bin_of(double rms, std::size_t bins) {
  if (rms < 1.0) return 0;
  return std::min(bins - 1, static_cast<std::size_t>(1 + std::floor(40.0 * std::log10(rms))));
}
double rms_of_bin(std::size_t bin) { return bin == 0 ? 0.0 : std::pow(10.0, static_cast<double>(bin - 1) / 40.0); }

}  // namespace

std::uint64_t SpeechGauge::add(std::string_view pcm_b64) {
  const std::uint64_t n = ++messages_;
  double loudest = 0;
  auto bytes = base64::decode(pcm_b64);
  // An odd byte is half a sample: nothing this side can judge it.
  if (!bytes || bytes->size() % 2 != 0) {
    loudest = std::numeric_limits<double>::infinity();
  } else {
    const std::size_t samples = bytes->size() / 2;
    double sum = 0;
    std::size_t in_window = 0;
    for (std::size_t i = 0; i < samples; ++i) {
      const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>((*bytes)[2 * i]) |
                                               static_cast<std::uint16_t>((*bytes)[2 * i + 1]) << 8);
      sum += static_cast<double>(v) * v;
      if (++in_window == kWindowSamples || i + 1 == samples) {
        const double rms = std::sqrt(sum / static_cast<double>(in_window));
        ++windows_[bin_of(rms, kBins)];
        ++window_count_;
        loudest = std::max(loudest, rms);
        sum = 0;
        in_window = 0;
      }
    }
  }
  while (!peaks_.empty() && peaks_.back().second <= loudest) peaks_.pop_back();
  peaks_.emplace_back(n, loudest);
  return n;
}

double SpeechGauge::threshold() const {
  double floor = 0;
  if (window_count_ > 0) {
    const auto share = static_cast<std::uint64_t>(std::ceil(kFloorShare * static_cast<double>(window_count_)));
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < kBins; ++b) {
      seen += windows_[b];
      if (seen >= share) {
        floor = rms_of_bin(b);
        break;
      }
    }
  }
  return std::max(kAbsoluteFloor, kAboveFloor * floor);
}

std::uint64_t SpeechGauge::last_speech() const {
  // `peaks_` holds every message louder than all later ones, so the last
  // message loud enough is the last of them that is.
  const double t = threshold();
  for (auto it = peaks_.rbegin(); it != peaks_.rend(); ++it) {
    if (it->second >= t) return it->first;
  }
  return 0;
}

namespace {
// A service that closed nothing yet has not said it heard anything, even of
// a dictation taken for silence.
bool closed_after_speech(std::uint64_t closes, std::uint64_t heard_through, std::uint64_t last_speech) {
  return closes > 0 && heard_through >= last_speech;
}
}  // namespace

bool heard_all(const GeminiTranscript& t) {
  return !t.heard_since_close && closed_after_speech(t.closes, t.heard_through, t.last_speech);
}

bool heard_all(const OpenAiTranscript& t) {
  const bool pending = t.completed < t.committed || !t.partial_text.empty();
  return !pending && closed_after_speech(t.committed, t.heard_through, t.last_speech);
}

GeminiApplied apply_gemini_message(const Json& message, GeminiTranscript& t, std::uint64_t received) {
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
      ++t.closes;
      t.heard_through = received;
      t.heard_since_close = false;
      if (!t.end_sent || !heard_all(t)) return GeminiApplied::Turn;
      t.done = true;
      return GeminiApplied::Stop;
    }
  }
  return GeminiApplied::None;
}

OpenAiApplied apply_openai_event(const Json& event, OpenAiTranscript& t, std::uint64_t received) {
  const auto closes = [&] { t.heard_through = received; };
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
