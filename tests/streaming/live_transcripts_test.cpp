// Which Gemini and OpenAI messages change the running text, end the turn or
// store an error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base64.h"
#include "streaming/live_transcripts.h"

namespace vokra::streaming {
namespace {

TEST(LiveTranscripts, GeminiRulesInOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> messages;
    std::string running;
    GeminiApplied last;
    bool done;
  };
  const Case cases[] = {
      {"interim then final: the final alone",
       {R"({"serverContent":{"interimInputTranscription":{"text":"he"}}})", R"({"serverContent":{"inputTranscription":{"text":"hello"}}})"},
       "hello", GeminiApplied::Changed, false},
      {"empty final clears the interim",
       {R"({"serverContent":{"interimInputTranscription":{"text":"he"}}})", R"({"serverContent":{"input_transcription":{"text":""}}})"},
       "", GeminiApplied::None, false},
      {"empty interim keeps the previous one",
       {R"({"serverContent":{"interim_input_transcription":{"text":"he"}}})", R"({"serverContent":{"interimInputTranscription":{"text":""}}})"},
       "he", GeminiApplied::None, false},
      {"text and turn end together: text only",
       {R"({"serverContent":{"inputTranscription":{"text":"a"},"turnComplete":true}})"}, "a", GeminiApplied::Changed, false},
      {"a non-string first spelling falls through to the turn end",
       {R"({"serverContent":{"inputTranscription":{"text":5},"input_transcription":{"text":"b"},"turn_complete":null}})"}, "",
       GeminiApplied::Stop, true},
      {"turnComplete false does not end the turn", {R"({"serverContent":{"turnComplete":false}})"}, "", GeminiApplied::None, false},
      {"generation_complete as an object ends it", {R"({"serverContent":{"generation_complete":{}}})"}, "", GeminiApplied::Stop, true},
      {"unrelated", {R"({"usageMetadata":{}})", "[]", "3"}, "", GeminiApplied::None, false},
  };
  for (const auto& c : cases) {
    GeminiTranscript t;
    t.end_sent = true;
    GeminiApplied last = GeminiApplied::None;
    for (const char* m : c.messages) last = apply_gemini_message(Json::parse(m), t, 0);
    EXPECT_EQ(t.running_text(), c.running) << c.name;
    EXPECT_EQ(last, c.last) << c.name;
    EXPECT_EQ(t.done, c.done) << c.name;
  }
  GeminiTranscript t;
  EXPECT_EQ(apply_gemini_message(Json::parse(R"({"error":{"code":"E","message":"m"}})"), t, 0), GeminiApplied::Stop);
  EXPECT_EQ(t.error, std::optional<std::string>("m code=\"E\""));
  EXPECT_TRUE(t.done);
}

TEST(LiveTranscripts, OpenAiEvents) {
  OpenAiTranscript t;
  t.end_sent = true;
  const auto apply = [&](const char* e) { return apply_openai_event(Json::parse(e), t, 0); };
  EXPECT_EQ(apply(R"({"type":"conversation.item.input_audio_transcription.delta","delta":""})"), OpenAiApplied::None);
  EXPECT_EQ(apply(R"({"type":"conversation.item.input_audio_transcription.delta","delta":"a"})"), OpenAiApplied::Delta);
  EXPECT_EQ(apply(R"({"type":"session.updated"})"), OpenAiApplied::None);
  EXPECT_EQ(apply(R"({"type":"input_audio_buffer.committed","item_id":"i1"})"), OpenAiApplied::None);
  // A completed item without its transcript keeps what the deltas said.
  EXPECT_EQ(apply(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1"})"), OpenAiApplied::Stop);
  EXPECT_EQ(t.running_text(), "a");
  EXPECT_EQ(t.deltas, 1u);
  EXPECT_TRUE(t.done);
  EXPECT_EQ(apply(R"({"type":"error","error":{"message":""}})"), OpenAiApplied::Error);
  EXPECT_EQ(t.error, std::optional<std::string>(""));
  EXPECT_EQ(apply(R"({"type":"error","error":"flat"})"), OpenAiApplied::Error);
  EXPECT_EQ(t.error, std::optional<std::string>("Unknown error"));
}

// Whether the service has heard all the speech, judged only by what it said
// of its audio: a close that names where its audio ends covers the speech
// when that end reaches into the last message with speech; one that names
// nothing covers it only as the session's one close, written after the last
// speech was received, of speech without a pause a turn could end at.
// Messages are applied with the number of audio messages the service had
// received when it wrote them; `speech` is the last one with speech, sent
// after `from_ms` of audio. `never`: once the end is marked, no later
// message can show it (the finish fails at once).
TEST(LiveTranscripts, TheServiceHasHeardAllTheSpeechOnlyWhenItSaidSo) {
  const char* turn = R"({"serverContent":{"turnComplete":true}})";
  const char* words = R"({"serverContent":{"inputTranscription":{"text":"more"}}})";
  const char* committed = R"({"type":"input_audio_buffer.committed","item_id":"i1"})";
  const char* committed2 = R"({"type":"input_audio_buffer.committed","item_id":"i2"})";
  const char* completed = R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"x"})";
  const char* completed2 = R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i2","transcript":"z"})";
  const char* delta = R"({"type":"conversation.item.input_audio_transcription.delta","delta":"y"})";
  struct Step {
    const char* message;
    std::uint64_t received;
  };
  struct Case {
    const char* name;
    bool gemini;
    std::vector<Step> steps;
    std::uint64_t speech;
    bool heard;
    bool never;
    bool one_stretch = true;
    std::uint64_t from_ms = 600;
  };
  const Case cases[] = {
      {"no speech, no turn", true, {}, 0, false, false},
      {"no speech, a turn", true, {{turn, 0}}, 0, true, false},
      {"speech, no turn yet", true, {}, 3, false, false},
      {"a turn closed after the last speech was received", true, {{turn, 3}}, 3, true, false},
      {"a turn closed before the last speech was received", true, {{turn, 2}}, 3, false, true},
      {"words after the closed turn", true, {{turn, 3}, {words, 4}}, 3, false, true},
      {"speech with a pause: the one close may be of its first part", true, {{turn, 3}}, 3, false, true, false},
      {"two turns: the last close may be of either", true, {{turn, 2}, {words, 4}, {turn, 5}}, 4, false, true},
      {"openai: a commit after the speech, its item completed", false, {{committed, 3}, {completed, 4}}, 3, true, false},
      {"openai: the item is still being transcribed", false, {{committed, 3}, {delta, 4}}, 3, false, false},
      {"openai: committed before the speech was received", false, {{committed, 2}, {completed, 5}}, 3, false, true},
      {"openai: speech with a pause, no timeline", false, {{committed, 3}, {completed, 4}}, 3, false, true, false},
      {"openai: a completion of an item never committed closes nothing", false,
       {{R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i9","transcript":"x"})", 3}}, 3, false, false},
      {"openai: a completion without an item closes nothing", false,
       {{R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"x"})", 3}}, 3, false, false},
      {"openai: a commit without an item opens none", false,
       {{R"({"type":"input_audio_buffer.committed"})", 3}, {completed, 3}}, 3, false, false},
      {"openai: a completion of an unknown item beside a committed one", false,
       {{committed, 3}, {R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i9"})", 3}}, 3, false, false},
      {"openai: deltas of the next item", false, {{committed, 3}, {completed, 3}, {delta, 4}}, 3, false, true},
      {"openai: two items without a timeline", false, {{committed, 2}, {completed, 2}, {committed2, 3}, {completed2, 3}}, 3, false, true},
      // The service's own timeline, whenever it wrote the close.
      {"openai: audio_end_ms before the last speech", false,
       {{R"({"type":"input_audio_buffer.committed","item_id":"i1","audio_end_ms":600})", 3}, {completed, 3}}, 3, false, false},
      {"openai: audio_end_ms into the last speech", false,
       {{R"({"type":"input_audio_buffer.committed","item_id":"i1","audio_end_ms":601})", 1}, {completed, 1}}, 3, true, false, false},
      {"openai: the end named by speech_stopped of the same item", false,
       {{R"({"type":"input_audio_buffer.speech_stopped","item_id":"i1","audio_end_ms":900})", 1}, {committed, 1}, {completed, 1}}, 3,
       true, false, false},
      {"openai: speech_stopped of another item names nothing", false,
       {{R"({"type":"input_audio_buffer.speech_stopped","item_id":"i7","audio_end_ms":900})", 1}, {committed, 3}, {completed, 3}}, 3,
       false, false, false},
      {"openai: two items, the later reaching into the last speech", false,
       {{R"({"type":"input_audio_buffer.committed","item_id":"i1","audio_end_ms":300})", 2}, {completed, 2},
        {R"({"type":"input_audio_buffer.committed","item_id":"i2","audio_end_ms":800})", 3}, {completed2, 3}}, 3, true, false, false},
      {"openai: the item reaching the speech is not completed", false,
       {{R"({"type":"input_audio_buffer.committed","item_id":"i1","audio_end_ms":300})", 2}, {completed, 2},
        {R"({"type":"input_audio_buffer.committed","item_id":"i2","audio_end_ms":800})", 3}}, 3, false, false, false},
  };
  for (const auto& c : cases) {
    GeminiTranscript g;
    OpenAiTranscript o;
    for (const auto& s : c.steps) {
      if (c.gemini) apply_gemini_message(Json::parse(s.message), g, s.received);
      else apply_openai_event(Json::parse(s.message), o, s.received);
    }
    EXPECT_FALSE(g.done || o.done) << c.name << ": nothing ends before the end is marked";
    g.last_speech = o.last_speech = c.speech;
    g.speech_from_ms = o.speech_from_ms = c.from_ms;
    g.one_stretch = o.one_stretch = c.one_stretch;
    EXPECT_EQ(c.gemini ? heard_all(g) : heard_all(o), c.heard) << c.name;
    g.end_sent = o.end_sent = true;
    EXPECT_EQ(c.gemini ? never_heard_all(g) : never_heard_all(o), c.never) << c.name;
  }
}

// 16-bit little-endian samples as base64.
std::string pcm(const std::vector<std::int16_t>& samples) {
  std::string bytes;
  for (auto v : samples) {
    bytes += static_cast<char>(static_cast<std::uint16_t>(v) & 0xff);
    bytes += static_cast<char>(static_cast<std::uint16_t>(v) >> 8);
  }
  return base64::encode(bytes);
}

// 200 ms of steady noise of about `rms` (a sum of uniform draws), with a tone
// of root mean square `tone` added over its middle 100 ms.
std::vector<std::int16_t> noise_with_tone(double rms, double tone, std::uint32_t seed) {
  std::vector<std::int16_t> out(3200);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
      x = x * 1664525u + 1013904223u;
      sum += static_cast<double>(x >> 8) / static_cast<double>(1u << 24) - 0.5;
    }
    double v = sum * rms * std::sqrt(3.0);  // four uniforms of variance 1/12 each
    if (i >= 800 && i < 2400) v += tone * std::sqrt(2.0) * std::sin(static_cast<double>(i) * 0.3);
    out[i] = static_cast<std::int16_t>(std::lround(v));
  }
  return out;
}

// Which message of a recording was the last with speech: sound clearly above
// the recording's own quiet windows and a low absolute floor.
TEST(LiveTranscripts, SpeechIsSoundAboveTheRecordingsOwnNoiseFloor) {
  const std::string silence = pcm(std::vector<std::int16_t>(3200, 0));
  const auto noise = [](double rms, std::uint32_t seed) { return pcm(noise_with_tone(rms, 0, seed)); };
  const auto tone_in = [](double rms, double tone, std::uint32_t seed) { return pcm(noise_with_tone(rms, tone, seed)); };
  const struct {
    const char* name;
    std::vector<std::string> messages;
    std::uint64_t last_speech;
    std::uint64_t from_ms = 0;  // the audio before the last speech
    bool one_stretch = true;    // no pause of 200 ms between speech
  } cases[] = {
      {"nothing", {}, 0},
      {"empty", {""}, 0},
      {"digital silence", {silence, silence}, 0},
      {"a quiet room's hiss", {noise(12, 1), noise(12, 2), noise(12, 3)}, 0},
      {"steady noise louder than quiet speech", {noise(300, 1), noise(300, 2), noise(300, 3), noise(300, 4)}, 0},
      {"loud speech, then silence", {tone_in(0, 3000, 1), silence, silence}, 1},
      {"quiet speech (-55 dBFS) over digital silence", {silence, tone_in(0, 60, 1), silence}, 2, 200},
      {"quiet speech over a quiet room's hiss", {noise(12, 1), noise(12, 2), tone_in(12, 60, 3), noise(12, 4)}, 3, 400},
      {"quiet speech over steady noise", {noise(30, 1), noise(30, 2), noise(30, 3), tone_in(30, 60, 4), noise(30, 5)}, 4, 600},
      {"speech over loud noise", {noise(300, 1), noise(300, 2), tone_in(300, 600, 3), noise(300, 4)}, 3, 400},
      {"not base64", {silence, "@@@@", silence}, 2, UINT64_MAX},
      {"half a sample", {silence, base64::encode(std::string("A")), silence}, 2, UINT64_MAX},
      // Tones 50 to 150 ms into each message: 100 ms apart in adjacent ones.
      {"words close together", {silence, tone_in(0, 3000, 1), tone_in(0, 3000, 2), silence}, 3, 400},
      {"two phrases with a pause", {tone_in(0, 3000, 1), silence, tone_in(0, 3000, 2), silence}, 3, 400, false},
      {"two quiet phrases over hiss with a pause", {noise(12, 1), tone_in(12, 60, 2), noise(12, 3), tone_in(12, 60, 4)}, 4, 600, false},
  };
  for (const auto& c : cases) {
    SpeechGauge g;
    for (const auto& m : c.messages) g.add(m);
    EXPECT_EQ(g.messages(), c.messages.size()) << c.name;
    EXPECT_EQ(g.last_speech(), c.last_speech) << c.name << " (threshold " << g.threshold() << ")";
    EXPECT_EQ(g.last_speech_from_ms(), c.from_ms) << c.name;
    EXPECT_EQ(g.one_stretch(), c.one_stretch) << c.name << " (longest pause " << g.longest_pause_ms() << " ms)";
  }
}

}  // namespace
}  // namespace vokra::streaming
