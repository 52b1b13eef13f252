// Which Gemini and OpenAI messages change the running text, end the turn or
// store an error.
#include <gtest/gtest.h>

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
    GeminiApplied last = GeminiApplied::None;
    for (const char* m : c.messages) last = apply_gemini_message(Json::parse(m), t);
    EXPECT_EQ(t.running_text(), c.running) << c.name;
    EXPECT_EQ(last, c.last) << c.name;
    EXPECT_EQ(t.done, c.done) << c.name;
  }
  GeminiTranscript t;
  EXPECT_EQ(apply_gemini_message(Json::parse(R"({"error":{"code":"E","message":"m"}})"), t), GeminiApplied::Stop);
  EXPECT_EQ(t.error, std::optional<std::string>("m code=\"E\""));
  EXPECT_TRUE(t.done);
}

TEST(LiveTranscripts, OpenAiEvents) {
  OpenAiTranscript t;
  const auto apply = [&](const char* e) { return apply_openai_event(Json::parse(e), t); };
  EXPECT_EQ(apply(R"({"type":"conversation.item.input_audio_transcription.delta","delta":""})"), OpenAiApplied::None);
  EXPECT_EQ(apply(R"({"type":"conversation.item.input_audio_transcription.delta","delta":"a"})"), OpenAiApplied::Delta);
  EXPECT_EQ(apply(R"({"type":"session.updated"})"), OpenAiApplied::None);
  // A completed item without its transcript keeps what the deltas said.
  EXPECT_EQ(apply(R"({"type":"conversation.item.input_audio_transcription.completed"})"), OpenAiApplied::Completed);
  EXPECT_EQ(t.running_text(), "a");
  EXPECT_EQ(t.deltas, 1u);
  EXPECT_TRUE(t.done);
  EXPECT_EQ(apply(R"({"type":"error","error":{"message":""}})"), OpenAiApplied::Error);
  EXPECT_EQ(t.error, std::optional<std::string>(""));
  EXPECT_EQ(apply(R"({"type":"error","error":"flat"})"), OpenAiApplied::Error);
  EXPECT_EQ(t.error, std::optional<std::string>("Unknown error"));
}

}  // namespace
}  // namespace vokra::streaming
