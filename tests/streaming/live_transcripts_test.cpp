// Which Gemini and OpenAI messages change the running text, end the turn or
// store an error.
#include <gtest/gtest.h>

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
  // A completed item without its transcript keeps what the deltas said.
  EXPECT_EQ(apply(R"({"type":"conversation.item.input_audio_transcription.completed"})"), OpenAiApplied::Stop);
  EXPECT_EQ(t.running_text(), "a");
  EXPECT_EQ(t.deltas, 1u);
  EXPECT_TRUE(t.done);
  EXPECT_EQ(apply(R"({"type":"error","error":{"message":""}})"), OpenAiApplied::Error);
  EXPECT_EQ(t.error, std::optional<std::string>(""));
  EXPECT_EQ(apply(R"({"type":"error","error":"flat"})"), OpenAiApplied::Error);
  EXPECT_EQ(t.error, std::optional<std::string>("Unknown error"));
}

// Whether the service has heard all the speech: its last close came after the
// last audio with speech was written, nothing was heard since, and (OpenAI)
// every committed item completed. Messages are applied with the number of
// audio messages written by then; `speech` is the last one with speech.
TEST(LiveTranscripts, TheServiceHasHeardAllTheSpeechOnlyOnceItClosedAfterIt) {
  const char* turn = R"({"serverContent":{"turnComplete":true}})";
  const char* words = R"({"serverContent":{"inputTranscription":{"text":"more"}}})";
  const char* committed = R"({"type":"input_audio_buffer.committed"})";
  const char* completed = R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"x"})";
  const char* delta = R"({"type":"conversation.item.input_audio_transcription.delta","delta":"y"})";
  struct Step {
    const char* message;
    std::uint64_t audio_sent;
  };
  struct Case {
    const char* name;
    bool gemini;
    std::vector<Step> steps;
    std::uint64_t speech;
    bool heard;
  };
  const Case cases[] = {
      {"no speech, no turn", true, {}, 0, false},
      {"no speech, a turn", true, {{turn, 2}}, 0, true},
      {"speech, no turn yet", true, {}, 3, false},
      {"a turn closed after the last speech", true, {{turn, 3}}, 3, true},
      {"a turn closed before the last speech", true, {{turn, 2}}, 3, false},
      {"words after the closed turn", true, {{turn, 3}, {words, 4}}, 3, false},
      {"a later turn closes them", true, {{turn, 2}, {words, 4}, {turn, 5}}, 4, true},
      {"openai: a commit after the speech, its item completed", false, {{committed, 3}, {completed, 4}}, 3, true},
      {"openai: the item is still being transcribed", false, {{committed, 3}, {delta, 4}}, 3, false},
      {"openai: committed before the speech", false, {{committed, 2}, {completed, 3}}, 3, false},
      {"openai: a completion standing for its commit", false, {{completed, 3}}, 3, true},
      {"openai: deltas of the next item", false, {{completed, 3}, {delta, 4}}, 3, false},
  };
  for (const auto& c : cases) {
    GeminiTranscript g;
    OpenAiTranscript o;
    for (const auto& s : c.steps) {
      if (c.gemini) apply_gemini_message(Json::parse(s.message), g, s.audio_sent);
      else apply_openai_event(Json::parse(s.message), o, s.audio_sent);
    }
    g.last_speech = o.last_speech = c.speech;
    EXPECT_EQ(c.gemini ? heard_all(g) : heard_all(o), c.heard) << c.name;
    EXPECT_FALSE(g.done || o.done) << c.name << ": nothing ends before the end is marked";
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

TEST(LiveTranscripts, SpeechIsSoundAboveAQuietRoom) {
  std::vector<std::int16_t> hiss(3200);
  for (std::size_t i = 0; i < hiss.size(); ++i) hiss[i] = static_cast<std::int16_t>(static_cast<int>((i * 7919) % 41) - 20);
  std::vector<std::int16_t> word = hiss;
  for (std::size_t i = 1600; i < 1760; ++i) word[i] = (i % 2 == 0) ? 400 : -400;  // 10 ms of sound
  const struct {
    const char* name;
    std::string b64;
    bool speech;
  } cases[] = {
      {"empty", "", false},
      {"digital silence", pcm(std::vector<std::int16_t>(3200, 0)), false},
      {"a quiet room's hiss", pcm(hiss), false},
      {"10 ms of sound in the hiss", pcm(word), true},
      {"not base64", "@@@@", true},
      {"half a sample", base64::encode(std::string("A")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(carries_speech(c.b64), c.speech) << c.name;
}

}  // namespace
}  // namespace vokra::streaming
