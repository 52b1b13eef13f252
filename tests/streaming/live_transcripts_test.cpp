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
    std::uint64_t closes = 0;
  };
  const Case cases[] = {
      {"interim then final: the final alone",
       {R"({"serverContent":{"interimInputTranscription":{"text":"he"}}})", R"({"serverContent":{"inputTranscription":{"text":"hello"}}})"},
       "hello", GeminiApplied::Changed},
      {"empty final clears the interim",
       {R"({"serverContent":{"interimInputTranscription":{"text":"he"}}})", R"({"serverContent":{"input_transcription":{"text":""}}})"},
       "", GeminiApplied::None},
      {"empty interim keeps the previous one",
       {R"({"serverContent":{"interim_input_transcription":{"text":"he"}}})", R"({"serverContent":{"interimInputTranscription":{"text":""}}})"},
       "he", GeminiApplied::None},
      {"text and turn end together: text only",
       {R"({"serverContent":{"inputTranscription":{"text":"a"},"turnComplete":true}})"}, "a", GeminiApplied::Changed},
      {"a turn's interim words are its text",
       {R"({"serverContent":{"interimInputTranscription":{"text":"he"}}})", R"({"serverContent":{"generation_complete":true}})"}, "he",
       GeminiApplied::Turn, 1},
      // Only a JSON true closes a turn.
      {"turnComplete false", {R"({"serverContent":{"turnComplete":false}})"}, "", GeminiApplied::None},
      {"turnComplete null", {R"({"serverContent":{"turnComplete":null}})"}, "", GeminiApplied::None},
      {"turnComplete as a string", {R"({"serverContent":{"turn_complete":"true"}})"}, "", GeminiApplied::None},
      {"turnComplete as a number", {R"({"serverContent":{"turnComplete":1}})"}, "", GeminiApplied::None},
      {"generationComplete as an object", {R"({"serverContent":{"generationComplete":{}}})"}, "", GeminiApplied::None},
      {"a later spelling true after an earlier one null",
       {R"({"serverContent":{"turnComplete":null,"generationComplete":true}})"}, "", GeminiApplied::Turn, 1},
      {"unrelated", {R"({"usageMetadata":{}})", "[]", "3"}, "", GeminiApplied::None},
  };
  for (const auto& c : cases) {
    GeminiTranscript t;
    GeminiApplied last = GeminiApplied::None;
    for (const char* m : c.messages) last = apply_gemini_message(Json::parse(m), t);
    EXPECT_EQ(t.running_text(), c.running) << c.name;
    EXPECT_EQ(last, c.last) << c.name;
    EXPECT_EQ(t.closes, c.closes) << c.name;
    EXPECT_FALSE(t.done) << c.name;
  }
  GeminiTranscript t;
  EXPECT_EQ(apply_gemini_message(Json::parse(R"({"error":{"code":"E","message":"m"}})"), t), GeminiApplied::Stop);
  EXPECT_EQ(t.error, std::optional<std::string>("m code=\"E\""));
  EXPECT_TRUE(t.done);
  // Words of another type than text, in either spelling, are lost words: the
  // session has failed, whatever else the message holds.
  const std::pair<const char*, const char*> lost[] = {
      {R"({"serverContent":{"inputTranscription":{"text":5},"input_transcription":{"text":"b"},"turn_complete":true}})",
       R"(the answer's "text" is a JSON number, not text)"},
      {R"({"serverContent":{"interimInputTranscription":{"text":["he"]}}})", R"(the answer's "text" is a JSON array, not text)"},
      {R"({"serverContent":"hello"})", R"(the answer's "serverContent" is a JSON string, not an object)"},
  };
  for (const auto& [message, why] : lost) {
    GeminiTranscript failed;
    EXPECT_EQ(apply_gemini_message(Json::parse(message), failed), GeminiApplied::Stop) << message;
    EXPECT_EQ(failed.error, std::optional<std::string>(why)) << message;
    EXPECT_TRUE(failed.done) << message;
  }
}

// Nothing Gemini sends shows that its input transcription is whole: once
// the end is marked, a recording with speech, or words the service heard,
// settle the session as unproven at once, whatever closes came or come; a
// recording without either ends with a close.
TEST(LiveTranscripts, GeminiLiveTextIsNeverTheAnswerToSpeech) {
  const char* turn = R"({"serverContent":{"turnComplete":true}})";
  const char* words = R"({"serverContent":{"inputTranscription":{"text":"more"}}})";
  const char* interim = R"({"serverContent":{"interimInputTranscription":{"text":"mo"}}})";
  struct Case {
    const char* name;
    std::vector<const char*> before;  // applied before the end is marked
    std::uint64_t speech;
    std::vector<const char*> after;   // applied after it
    bool done;
    bool unproven;
  };
  const Case cases[] = {
      {"no speech, no close", {}, 0, {}, false, false},
      {"no speech, a close before the end", {turn}, 0, {}, true, false},
      {"no speech, a close after the end", {}, 0, {turn}, true, false},
      {"speech, no close", {}, 3, {}, true, true},
      {"speech, a close after it", {turn}, 3, {turn}, true, true},
      {"no speech, words then a close", {words}, 0, {turn}, true, true},
      {"no speech, a close then later words", {}, 0, {interim, turn}, true, true},
  };
  for (const auto& c : cases) {
    GeminiTranscript t;
    for (const char* m : c.before) apply_gemini_message(Json::parse(m), t);
    EXPECT_FALSE(t.done) << c.name << ": nothing ends before the end is marked";
    t.last_speech = c.speech;
    t.end_sent = true;
    // What the finish does as it marks the end.
    if (heard_all(t) || never_heard_all(t)) t.done = true;
    if (never_heard_all(t)) t.error = std::string(kUnprovableTranscript);
    for (const char* m : c.after) {
      if (t.done) break;
      apply_gemini_message(Json::parse(m), t);
    }
    EXPECT_EQ(t.done, c.done) << c.name;
    EXPECT_EQ(t.error.has_value(), c.unproven) << c.name;
    if (c.unproven) {
      EXPECT_EQ(*t.error, kUnprovableTranscript) << c.name;
    }
  }
}

TEST(LiveTranscripts, OpenAiEvents) {
  OpenAiTranscript t;
  t.end_sent = true;
  const auto apply = [&](const char* e) { return apply_openai_event(Json::parse(e), t, {}); };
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

// One item's text is taken once: a repeated completion of an item, committed
// or not, adds nothing, and a completion that names no item cannot be told
// from a repeat, so its text is not taken. A completion that came before its
// item's commit closes the item once the commit arrives.
TEST(LiveTranscripts, AnOpenAiItemsTextIsTakenOnce) {
  OpenAiTranscript t;
  const auto apply = [&](const std::string& e) { return apply_openai_event(Json::parse(e), t, {3, 600}); };
  const auto done = [](const char* item, const char* text) {
    return Json{{"item_id", item}, {"transcript", text}, {"type", "conversation.item.input_audio_transcription.completed"}}.dump();
  };
  const auto committed = [](const char* item) { return Json{{"item_id", item}, {"type", "input_audio_buffer.committed"}}.dump(); };
  apply(committed("i1"));
  EXPECT_EQ(apply(done("i1", "Hello ")), OpenAiApplied::Completed);
  EXPECT_EQ(apply(done("i1", "Hello ")), OpenAiApplied::None);
  EXPECT_EQ(apply(done("i1", "Howdy ")), OpenAiApplied::None);
  EXPECT_EQ(apply(committed("i1")), OpenAiApplied::None);
  EXPECT_EQ(apply(done("i2", "world")), OpenAiApplied::Completed);
  EXPECT_EQ(apply(done("i2", "world")), OpenAiApplied::None);
  EXPECT_EQ(apply(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"world"})"), OpenAiApplied::None);
  EXPECT_EQ(apply(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"","transcript":"world"})"),
            OpenAiApplied::None);
  EXPECT_EQ(t.running_text(), "Hello world");
  EXPECT_EQ(t.committed, 1u);
  EXPECT_EQ(t.completed, 1u) << "i2 was never committed";
  apply(committed("i2"));
  EXPECT_EQ(t.committed, 2u);
  EXPECT_EQ(t.completed, 2u);
  EXPECT_EQ(apply(done("i2", "world")), OpenAiApplied::None);
  EXPECT_EQ(t.running_text(), "Hello world");
}

// An end of audio is believed only up to the audio the service had provably
// received when it wrote it: one beyond (by a millisecond, by far, at the
// largest number JSON can carry, or as a fraction, a negative number or text)
// means nothing the service says of that session is believed, and once the
// end is marked the finish fails at once.
TEST(LiveTranscripts, AnOpenAiEndBeyondTheAudioReceivedIsNotBelieved) {
  const struct {
    const char* name;
    const char* end;  // the audio_end_ms member's JSON text
    ReceivedAudio received;
    bool believed;
  } cases[] = {
      {"within", "600", {3, 600}, true},
      {"a millisecond beyond", "601", {3, 600}, false},
      {"3900 beyond a 2 s recording", "5900", {10, 2000}, false},
      {"1e15", "1e15", {10, 2000}, false},
      {"as an integer", "1000000000000000", {10, 2000}, false},
      {"2^64-1", "18446744073709551615", {10, 2000}, false},
      {"beyond 2^64", "18446744073709551616", {10, 2000}, false},
      {"negative", "-1", {10, 2000}, false},
      {"a fraction", "100.5", {10, 2000}, false},
      {"text", "\"100\"", {10, 2000}, false},
      {"audio of unknown length", "100", {10, std::nullopt}, false},
      {"no pong yet", "100", {0, 0}, false},
  };
  for (const auto& c : cases) {
    for (const char* type : {"input_audio_buffer.committed", "input_audio_buffer.speech_stopped"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + type);
      OpenAiTranscript t;
      apply_openai_event(Json::parse(std::string(R"({"item_id":"i1","type":")") + type + R"(","audio_end_ms":)" + c.end + "}"), t,
                         c.received);
      apply_openai_event(Json::parse(R"({"type":"input_audio_buffer.committed","item_id":"i1"})"), t, c.received);
      apply_openai_event(Json::parse(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"x"})"),
                         t, c.received);
      t.last_speech = 3;
      t.speech_from_ms = 400;
      t.one_stretch = false;
      EXPECT_EQ(heard_all(t), c.believed);
      t.end_sent = true;
      t.commit_answered = true;
      EXPECT_EQ(never_heard_all(t), !c.believed);
      if (!c.believed) {
        OpenAiTranscript after = t;
        EXPECT_EQ(apply_openai_event(Json::parse(R"({"type":"input_audio_buffer.committed","item_id":"i2"})"), after, c.received),
                  OpenAiApplied::Stop);
        EXPECT_EQ(after.error, std::optional<std::string>(kUnbelievableEnd));
      }
    }
  }
}

// The item the service committed after it received our commit (its pong
// came before the commit event) holds all audio sent, pauses or not: the
// session heard all once it and every earlier item are completed. One
// written before is no such proof, and after it the finish is settled by
// what the items say. A refusal of our commit as empty (the service's VAD
// had committed everything) is no error: the items say what was heard.
TEST(LiveTranscripts, AnOpenAiItemCommittedAfterOurCommitCoversAllAudio) {
  const auto committed = [](const char* item, std::optional<std::uint64_t> end = std::nullopt) {
    Json e{{"item_id", item}, {"type", "input_audio_buffer.committed"}};
    if (end) e["audio_end_ms"] = *end;
    return e.dump();
  };
  const auto done = [](const char* item) {
    return Json{{"item_id", item}, {"transcript", "x"}, {"type", "conversation.item.input_audio_transcription.completed"}}.dump();
  };
  const auto stopped = [](const char* item, std::uint64_t end) {
    return Json{{"item_id", item}, {"audio_end_ms", end}, {"type", "input_audio_buffer.speech_stopped"}}.dump();
  };
  const std::string refusal =
      R"({"type":"error","error":{"type":"invalid_request_error","code":"input_audio_buffer_commit_empty","message":"buffer too small"}})";
  const std::string other_error = R"({"type":"error","error":{"code":"server_error","message":"boom"}})";
  struct Step {
    std::string event;
    std::uint64_t received;  // pings answered before it; the end ping is 6
  };
  const struct {
    const char* name;
    std::vector<Step> before;  // before the end is marked
    std::vector<Step> after;
    bool done;
    std::optional<std::string> error;
  } cases[] = {
      {"a pause's item, then ours after the pong", {{committed("a"), 2}, {done("a"), 2}}, {{committed("b"), 6}, {done("b"), 6}}, true,
       std::nullopt},
      {"ours after the pong, an earlier item still open", {{committed("a"), 2}}, {{committed("b"), 6}, {done("b"), 6}}, false,
       std::nullopt},
      {"ours after the pong, then the earlier item", {{committed("a"), 2}}, {{committed("b"), 6}, {done("b"), 6}, {done("a"), 6}}, true,
       std::nullopt},
      {"the service's own item after the pong, ours still to come",
       {},
       {{stopped("a", 300), 6}, {committed("a"), 6}, {done("a"), 6}},
       false,
       std::nullopt},
      {"the service's own item after the pong, then ours",
       {},
       {{stopped("a", 300), 6}, {committed("a"), 6}, {done("a"), 6}, {committed("b"), 6}, {done("b"), 6}},
       true,
       std::nullopt},
      {"ours before the pong", {{committed("a"), 2}, {done("a"), 2}}, {{committed("b"), 5}, {done("b"), 5}}, true,
       std::string(kUnprovenClose)},
      {"a commit written before ours was received is not its answer", {}, {{committed("a"), 5}, {done("a"), 5}}, true,
       std::string(kUnprovenClose)},
      {"refused as empty, the VAD's items name the end", {{committed("a", 900), 5}}, {{refusal, 6}, {done("a"), 6}}, true,
       std::nullopt},
      {"refused as empty, the VAD's items name an end before the speech", {{committed("a", 300), 5}, {done("a"), 5}}, {{refusal, 6}},
       false, std::nullopt},
      {"refused as empty, items that name nothing", {{committed("a"), 2}, {done("a"), 2}}, {{refusal, 6}}, true,
       std::string(kUnprovenClose)},
      {"another error after the end", {{committed("a", 900), 5}}, {{other_error, 6}}, true, std::string("boom")},
  };
  for (const auto& c : cases) {
    OpenAiTranscript t;
    const auto apply = [&](const Step& s) { apply_openai_event(Json::parse(s.event), t, {s.received, s.received * 200}); };
    for (const auto& s : c.before) apply(s);
    // Five messages, the last speech in the fourth (from 600 ms), with a pause.
    t.last_speech = 4;
    t.speech_from_ms = 600;
    t.one_stretch = false;
    t.end_sent = true;
    t.end_ping = 6;
    EXPECT_FALSE(heard_all(t) || never_heard_all(t)) << c.name << ": settled before our commit was answered";
    for (const auto& s : c.after) apply(s);
    EXPECT_EQ(t.done, c.done) << c.name;
    EXPECT_EQ(t.error, c.error) << c.name;
  }
}

// Whether an OpenAI session has heard all the speech, judged only by what the
// service said of its audio: a close that names where its audio ends covers the speech
// when that end reaches into the last message with speech; one that names
// nothing covers it only as the session's one close, written after the last
// speech was received, of speech without a pause a turn could end at.
// Messages are applied with the number of audio messages the service had
// received when it wrote them (200 ms each); `speech` is the last one with speech, sent
// after `from_ms` of audio. `never`: once the end is marked, no later
// message can show it (the finish fails at once).
TEST(LiveTranscripts, AnOpenAiSessionHasHeardAllTheSpeechOnlyWhenTheServiceSaidSo) {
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
    std::vector<Step> steps;
    std::uint64_t speech;
    bool heard;
    bool never;
    bool one_stretch = true;
    std::uint64_t from_ms = 600;
  };
  const Case cases[] = {
      {"a commit after the speech, its item completed", {{committed, 3}, {completed, 4}}, 3, true, false},
      {"the item is still being transcribed", {{committed, 3}, {delta, 4}}, 3, false, false},
      {"committed before the speech was received", {{committed, 2}, {completed, 5}}, 3, false, true},
      {"speech with a pause, no timeline", {{committed, 3}, {completed, 4}}, 3, false, true, false},
      {"a completion of an item never committed closes nothing",
       {{R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i9","transcript":"x"})", 3}}, 3, false, false},
      {"a completion without an item closes nothing",
       {{R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"x"})", 3}}, 3, false, false},
      {"a commit without an item opens none",
       {{R"({"type":"input_audio_buffer.committed"})", 3}, {completed, 3}}, 3, false, false},
      {"a completion of an unknown item beside a committed one",
       {{committed, 3}, {R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i9"})", 3}}, 3, false, false},
      {"deltas of the next item", {{committed, 3}, {completed, 3}, {delta, 4}}, 3, false, true},
      {"two items without a timeline", {{committed, 2}, {completed, 2}, {committed2, 3}, {completed2, 3}}, 3, false, true},
      // The service's own timeline, whenever it wrote the close.
      {"audio_end_ms before the last speech",
       {{R"({"type":"input_audio_buffer.committed","item_id":"i1","audio_end_ms":600})", 3}, {completed, 3}}, 3, false, false},
      {"audio_end_ms into the last speech",
       {{R"({"type":"input_audio_buffer.committed","item_id":"i1","audio_end_ms":601})", 4}, {completed, 4}}, 3, true, false, false},
      {"the end named by speech_stopped of the same item",
       {{R"({"type":"input_audio_buffer.speech_stopped","item_id":"i1","audio_end_ms":900})", 5}, {committed, 5}, {completed, 5}}, 3,
       true, false, false},
      {"speech_stopped of another item names nothing",
       {{R"({"type":"input_audio_buffer.speech_stopped","item_id":"i7","audio_end_ms":900})", 5}, {committed, 3}, {completed, 3}}, 3,
       false, false, false},
      {"two items, the later reaching into the last speech",
       {{R"({"type":"input_audio_buffer.committed","item_id":"i1","audio_end_ms":300})", 2}, {completed, 2},
        {R"({"type":"input_audio_buffer.committed","item_id":"i2","audio_end_ms":800})", 4}, {completed2, 4}}, 3, true, false, false},
      {"the item reaching the speech is not completed",
       {{R"({"type":"input_audio_buffer.committed","item_id":"i1","audio_end_ms":300})", 2}, {completed, 2},
        {R"({"type":"input_audio_buffer.committed","item_id":"i2","audio_end_ms":800})", 4}}, 3, false, false, false},
  };
  for (const auto& c : cases) {
    OpenAiTranscript o;
    for (const auto& s : c.steps) apply_openai_event(Json::parse(s.message), o, {s.received, s.received * 200});
    EXPECT_FALSE(o.done) << c.name << ": nothing ends before the end is marked";
    o.last_speech = c.speech;
    o.speech_from_ms = c.from_ms;
    o.one_stretch = c.one_stretch;
    EXPECT_EQ(heard_all(o), c.heard) << c.name;
    o.end_sent = true;
    o.commit_answered = true;  // as by a commit of the service's after ours, or its refusal
    EXPECT_EQ(never_heard_all(o), c.never) << c.name;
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
