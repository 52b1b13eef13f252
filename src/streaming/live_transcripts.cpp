#include "streaming/live_transcripts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "common/base64.h"
#include "providers/asr_frame.h"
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

// The words at `path` (its last step a member's name): none when a step is
// absent or null; a step or words of another type than the way needs are
// lost words, which fail the session, never words dropped from a transcript
// the finish would answer as the dictation.
Result<const std::string*> words_at(const Json& message, std::initializer_list<providers::AnswerStep> path) {
  // A message that is no object says nothing (the readers skip it).
  if (!message.is_object()) return nullptr;
  auto at = providers::answer_at(message, path);
  if (!at) return err(at.error());
  if (*at == nullptr) return nullptr;
  if (!(*at)->is_string()) {
    return err(fmt::format("the answer's \"{}\" is a JSON {}, not text", std::get<std::string_view>(*(path.end() - 1)),
                           (*at)->type_name()));
  }
  return (*at)->get_ptr<const std::string*>();
}

// The words at serverContent/<member>/text, <member> in either spelling.
Result<const std::string*> gemini_words(const Json& message, std::string_view camel, std::string_view snake) {
  for (std::string_view member : {camel, snake}) {
    auto words = words_at(message, {"serverContent", member, "text"});
    if (!words || *words != nullptr) return words;
  }
  return nullptr;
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
// The shortest pause at which a service might end a turn: shorter than any
// service's own wait for silence, so a pause taken for none is never one.
constexpr std::uint64_t kTurnPauseMs = 200;
constexpr std::uint64_t kSampleRate = 16000;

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
  const std::uint64_t from = samples_;
  if (!bytes || bytes->size() % 2 != 0) {
    loudest = std::numeric_limits<double>::infinity();
    window_bins_.push_back(static_cast<std::uint8_t>(kBins - 1));
    timeline_known_ = false;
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
        const std::size_t bin = bin_of(rms, kBins);
        ++windows_[bin];
        window_bins_.push_back(static_cast<std::uint8_t>(bin));
        ++window_count_;
        loudest = std::max(loudest, rms);
        sum = 0;
        in_window = 0;
      }
    }
    samples_ += samples;
  }
  while (!peaks_.empty() && peaks_.back().loudest <= loudest) peaks_.pop_back();
  peaks_.push_back({n, loudest, from});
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
    if (it->loudest >= t) return it->message;
  }
  return 0;
}

std::uint64_t SpeechGauge::last_speech_from_ms() const {
  // Audio of unknown length: no end the service names can be shown to reach it.
  if (!timeline_known_) return std::numeric_limits<std::uint64_t>::max();
  const double t = threshold();
  for (auto it = peaks_.rbegin(); it != peaks_.rend(); ++it) {
    if (it->loudest >= t) return it->from_samples * 1000 / kSampleRate;
  }
  return 0;
}

std::uint64_t SpeechGauge::longest_pause_ms() const {
  // A window is speech when its bin's lowest loudness reaches the threshold,
  // as `last_speech` judges its loudest window.
  const double t = threshold();
  std::size_t speech_bin = kBins;
  for (std::size_t b = 0; b < kBins; ++b) {
    if (rms_of_bin(b) >= t) {
      speech_bin = b;
      break;
    }
  }
  // A window in the bin below may be speech too: taken for a pause, it
  // only makes the finish less sure.
  std::uint64_t longest = 0, run = 0;
  bool spoke = false;
  for (std::uint8_t bin : window_bins_) {
    if (bin >= speech_bin) {
      if (spoke) longest = std::max(longest, run);
      spoke = true;
      run = 0;
    } else {
      ++run;
    }
  }
  return longest * kWindowSamples * 1000 / kSampleRate;
}

bool SpeechGauge::one_stretch() const { return longest_pause_ms() < kTurnPauseMs; }

std::optional<std::uint64_t> SpeechGauge::sent_ms() const {
  if (!timeline_known_) return std::nullopt;
  return (samples_ * 1000 + kSampleRate - 1) / kSampleRate;
}

namespace {
// The rule the OpenAI finish answers by (see the header).
// `closes`: the items the service committed and completed;
// `audio_end_ms`: the furthest end of audio a completed item named;
// `covers_all`: a completed item was committed after our own commit arrived.
// A service that closed nothing yet has not said it heard anything, even of
// a dictation taken for silence.
struct Closes {
  std::uint64_t closes;
  std::uint64_t heard_through;
  std::optional<std::uint64_t> audio_end_ms;
  bool covers_all;
};
struct Speech {
  std::uint64_t last;
  std::uint64_t from_ms;
  bool one_stretch;
};
bool closed_after_speech(const Closes& c, const Speech& s) {
  if (c.closes == 0) return false;
  if (c.covers_all || s.last == 0) return true;
  if (c.audio_end_ms) return *c.audio_end_ms > s.from_ms;
  return c.closes == 1 && c.heard_through >= s.last && s.one_stretch;
}

Speech speech_of(const OpenAiTranscript& t) { return {t.last_speech, t.speech_from_ms, t.one_stretch}; }
Closes closes_of(const OpenAiTranscript& t) {
  std::optional<std::uint64_t> end;
  bool covers_all = false;
  for (const auto& item : t.items) {
    if (!item.committed || !item.completed) continue;
    if (item.audio_end_ms) end = std::max(end.value_or(0), *item.audio_end_ms);
    covers_all = covers_all || item.after_end;
  }
  return {t.items_dropped ? 0 : t.completed, t.heard_through, end, covers_all};
}
bool pending(const OpenAiTranscript& t) { return t.completed < t.committed || !t.partial_text.empty(); }
bool heard_words(const GeminiTranscript& t) { return t.final_pieces > 0 || t.interim_updates > 0; }
}  // namespace

bool heard_all(const GeminiTranscript& t) { return t.closes > 0 && t.last_speech == 0 && !heard_words(t); }
bool heard_all(const OpenAiTranscript& t) {
  return !t.end_unbelievable && !pending(t) && closed_after_speech(closes_of(t), speech_of(t));
}

bool never_heard_all(const GeminiTranscript& t) { return t.end_sent && (t.last_speech > 0 || heard_words(t)); }
bool never_heard_all(const OpenAiTranscript& t) {
  if (!t.end_sent) return false;
  if (t.items_dropped || t.end_unbelievable) return true;
  // Until the service answered our commit, its item may cover everything.
  if (!t.commit_answered) return false;
  // A service that said where some item's audio ends may say it of the next;
  // an item still open may be the one close that covers the speech.
  if (!t.speech_ends.empty() || t.completed < t.committed) return false;
  const Closes c = closes_of(t);
  if (c.audio_end_ms || c.covers_all) return false;
  if (pending(t)) return c.closes > 0;
  return c.closes > 0 && !closed_after_speech(c, speech_of(t));
}

std::string_view never_heard_why(const GeminiTranscript&) { return kUnprovableTranscript; }
std::string_view never_heard_why(const OpenAiTranscript& t) { return t.end_unbelievable ? kUnbelievableEnd : kUnprovenClose; }

namespace {
// Once the end is marked, a session is settled as soon as the rule can tell,
// with the reason when its live text is no answer. True when settled.
template <class Transcript>
bool settle(Transcript& t) {
  if (!t.end_sent) return false;
  if (never_heard_all(t)) {
    t.error = std::string(never_heard_why(t));
  } else if (!heard_all(t)) {
    return false;
  }
  t.done = true;
  return true;
}
}  // namespace

GeminiApplied apply_gemini_message(const Json& message, GeminiTranscript& t) {
  if (auto e = providers::parse_gemini_live_error(message)) {
    t.error = std::move(*e);
    t.done = true;
    return GeminiApplied::Stop;
  }
  // Words the service heard after the end can only make the live text no answer.
  const auto settled = [&t](GeminiApplied otherwise) { return settle(t) ? GeminiApplied::Stop : otherwise; };
  const auto lost = [&t](std::string why) {
    t.error = std::move(why);
    t.done = true;
    return GeminiApplied::Stop;
  };
  const auto final_piece = gemini_words(message, "inputTranscription", "input_transcription");
  if (!final_piece) return lost(final_piece.error());
  if (*final_piece != nullptr) {
    t.interim_text.clear();
    const std::string& piece = **final_piece;
    if (piece.empty()) return GeminiApplied::None;
    t.final_text += piece;
    ++t.final_pieces;
    return settled(GeminiApplied::Changed);
  }
  const auto interim = gemini_words(message, "interimInputTranscription", "interim_input_transcription");
  if (!interim) return lost(interim.error());
  if (*interim != nullptr) {
    const std::string& piece = **interim;
    if (piece.empty()) return GeminiApplied::None;
    t.interim_text = piece;
    ++t.interim_updates;
    return settled(GeminiApplied::Changed);
  }
  for (const char* member : {"turnComplete", "turn_complete", "generationComplete", "generation_complete"}) {
    // Only a JSON true closes a turn: any other value says nothing.
    const Json* v = find_path(message, {"serverContent", member});
    if (v == nullptr || !v->is_boolean() || !v->get<bool>()) continue;
    // The turn's last interim words are its text: the next turn's interim
    // piece would replace them.
    t.final_text += t.interim_text;
    t.interim_text.clear();
    ++t.closes;
    return settled(GeminiApplied::Turn);
  }
  return GeminiApplied::None;
}

OpenAiApplied apply_openai_event(const Json& event, OpenAiTranscript& t, ReceivedAudio received) {
  const auto settled = [&t](OpenAiApplied otherwise) { return settle(t) ? OpenAiApplied::Stop : otherwise; };
  // The end of audio a message names: none when it names none; believed only
  // up to the audio the service had received when it wrote the message.
  const auto audio_end = [&](const Json& e) -> std::optional<std::uint64_t> {
    auto it = e.find("audio_end_ms");
    if (it == e.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_unsigned() || !received.ms || it->get<std::uint64_t>() > *received.ms) {
      t.end_unbelievable = true;
      return std::nullopt;
    }
    return it->get<std::uint64_t>();
  };
  const std::string* type = string_member(event, "type");
  if (type == nullptr) return OpenAiApplied::None;
  const std::string* item_id = string_member(event, "item_id");
  const bool named = item_id != nullptr && !item_id->empty();
  const auto find_item = [&]() -> OpenAiTranscript::Item* {
    if (!named) return nullptr;
    for (auto& item : t.items) {
      if (item.id == *item_id) return &item;
    }
    return nullptr;
  };
  // A new item, or none once as many are kept as may be.
  const auto add_item = [&]() -> OpenAiTranscript::Item* {
    if (t.items.size() == OpenAiTranscript::kItemsKept) {
      t.items_dropped = true;
      return nullptr;
    }
    t.items.push_back({*item_id, std::nullopt, false, false, false});
    return &t.items.back();
  };
  const auto lost = [&t](std::string why) {
    t.error = std::move(why);
    t.done = true;
    return OpenAiApplied::Error;
  };
  if (*type == "conversation.item.input_audio_transcription.delta") {
    const auto words = words_at(event, {"delta"});
    if (!words) return lost(words.error());
    const std::string* delta = *words;
    if (delta == nullptr || delta->empty()) return OpenAiApplied::None;
    t.partial_text += *delta;
    ++t.deltas;
    return OpenAiApplied::Delta;
  }
  if (*type == "conversation.item.input_audio_transcription.completed") {
    // An item's text is taken once: a completion that names no item cannot
    // be told from a repeat, and a repeat adds nothing.
    if (!named) return OpenAiApplied::None;
    OpenAiTranscript::Item* item = find_item();
    if (item != nullptr && item->completed) return OpenAiApplied::None;
    const auto words = words_at(event, {"transcript"});
    if (!words) return lost(words.error());
    if (item == nullptr) item = add_item();
    if (item == nullptr) return settled(OpenAiApplied::None);
    // An item completed without its transcript keeps what its deltas said.
    const std::string* transcript = *words;
    t.completed_text += transcript != nullptr && !transcript->empty() ? *transcript : t.partial_text;
    t.partial_text.clear();
    item->completed = true;
    // Only an item the service committed is closed by its completion.
    if (item->committed) ++t.completed;
    return settled(OpenAiApplied::Completed);
  }
  if (*type == "input_audio_buffer.speech_stopped") {
    if (auto end = audio_end(event); end && named) {
      if (t.speech_ends.size() == OpenAiTranscript::kItemsKept) t.speech_ends.erase(t.speech_ends.begin());
      t.speech_ends.emplace_back(*item_id, *end);
    }
    return settled(OpenAiApplied::None);
  }
  if (*type == "input_audio_buffer.committed") {
    if (!named) return OpenAiApplied::None;
    OpenAiTranscript::Item* item = find_item();
    if (item != nullptr && item->committed) return OpenAiApplied::None;
    std::optional<std::uint64_t> end = audio_end(event);
    // The service ends an item of its own where it heard speech stop; a
    // commit it writes after ours arrived may still be such an item, which
    // its detector reached late, with ours yet to come.
    bool its_own = false;
    for (const auto& [id, stopped] : t.speech_ends) {
      if (id == *item_id) {
        its_own = true;
        if (!end) end = stopped;
      }
    }
    const bool ours = !its_own && t.end_ping != 0 && received.messages >= t.end_ping;
    if (item == nullptr) item = add_item();
    if (t.end_sent) t.commit_answered = true;
    if (item == nullptr) return settled(OpenAiApplied::None);
    item->audio_end_ms = end;
    item->committed = true;
    // Ours holds everything the buffer still held, so all audio sent is committed.
    item->after_end = ours;
    ++t.committed;
    if (item->completed) ++t.completed;
    t.heard_through = received.messages;
    return settled(OpenAiApplied::None);
  }
  if (*type == "error") {
    // Our commit refused as empty: the service had committed all the audio
    // itself, and its items tell what it heard.
    if (t.end_sent) {
      const Json* code = find_path(event, {"error", "code"});
      if (code != nullptr && code->is_string() && code->get_ref<const std::string&>() == "input_audio_buffer_commit_empty") {
        t.commit_answered = true;
        return settled(OpenAiApplied::None);
      }
    }
    t.error = providers::openai_error_message(event);
    t.done = true;
    return OpenAiApplied::Error;
  }
  return OpenAiApplied::None;
}

}  // namespace vokra::streaming
