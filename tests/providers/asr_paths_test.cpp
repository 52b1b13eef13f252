// Every one-shot provider path through the real dispatcher against a fake
// peer that records what arrived: the exact request, the transcript taken
// from the answer, the empty and failing answers, and the connection tests.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "asr_fixture.h"
#include "common/text.h"
#include "fake_llm_server.h"
#include "providers/asr_builders.h"
#include "providers/asr_frame.h"
#include "providers/provider_ids.h"
#include "providers/registry.h"
#include "test_ca.h"

namespace vokra::providers {
namespace {

using testing::AsrTest;
using testing::FakePeer;
using Reply = FakePeer::Reply;

// Four bytes are two 16-bit samples, or 0.000125 s at 16000 Hz. That is why the log lines checked
// below show audio_sec=0.0, and wav_bytes=48 is the 44-byte WAV header plus these four.
const std::string kPcm("\x01\x02\x03\x04", 4);
std::string wav_b64() { return base64::encode(pcm_to_wav(kPcm, 16000)); }

// The extra headers are appended to whatever a Reply starts with, while tests that need another
// content type assign r.headers and so replace the list. The status is left alone; a failing
// answer sets it afterwards.
Reply json_reply(std::string body, FakePeer::Headers extra = {}) {
  Reply r;
  r.body = std::move(body);
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

// The headers our code chose, in order, without the ones curl adds itself.
std::vector<std::string> own_headers(const FakePeer::Seen& s) {
  // The names are compared with their exact case, and order and repeats are kept, so a header that
  // is added, dropped or moved in a builder changes the result. A further header added by curl
  // itself would have to join this list.
  std::vector<std::string> out;
  for (const auto& name : s.header_names()) {
    if (name != "Host" && name != "User-Agent" && name != "Accept" && name != "Content-Length" && name != "Expect") {
      out.push_back(name);
    }
  }
  return out;
}

// One row of the table below. An empty body skips the byte comparison and a null check skips the
// callback; when both are given, both are applied. The text in want is compared exactly, so spaces
// in it show whether a path trims its transcript.
struct PathCase {
  std::string name;
  CloudTranscribeRequest req;
  std::string target;
  std::vector<std::string> headers;  // our own, in order
  std::string body;                  // exact bytes; empty: checked by `check`
  std::function<void(const FakePeer::Seen&)> check;
  Reply reply;
  std::string want;
};

class AsrPaths : public AsrTest {};

// The rows are collected first and run by one loop at the end, and the log is examined after that
// loop. A row whose hotwords or settings change may therefore also need a change in the log lines
// expected there.
TEST_F(AsrPaths, EachProviderSendsItsRequestAndReadsItsAnswer) {
  const std::string b64 = wav_b64();
  const std::string base = peer.base();
  const std::string chat_answer = R"({"choices":[{"message":{"content":[{"text":"你好"},{"text":"世界"}]}}]})";
  std::vector<PathCase> cases;
  // With no app id the key travels alone in X-Api-Key, trimmed from " dk " to "dk". The hotwords "
  // a " and "a" trim to the same word and are sent once. The context value is itself JSON text
  // inside a JSON string, hence the escaped quotes. The transcript keeps its outer spaces on this
  // path.
  cases.push_back({"doubao new console", request("doubao", kPcm, nullptr, {" a ", "a"}, " dk "),
                   "/api/v3/auc/bigmodel/recognize/flash",
                   {"X-Api-Resource-Id", "X-Api-Request-Id", "X-Api-Sequence", "Content-Type", "X-Api-Key"},
                   fmt::format(R"({{"audio":{{"data":"{}"}},"request":{{"corpus":{{"context":"{{\"hotwords\":[{{\"word\":\"a\"}}]}}"}},"model_name":"bigmodel"}},"user":{{"uid":"vokra"}}}})", b64),
                   [](const FakePeer::Seen& s) {
                     EXPECT_EQ(s.header("X-Api-Key"), "dk");
                     EXPECT_EQ(s.header("X-Api-Resource-Id"), "volc.bigasr.auc_turbo");
                     EXPECT_EQ(s.header("X-Api-Sequence"), "-1");
                     // The request id differs from run to run, so only its length is checked; 36
                     // characters is the length of a UUID in its usual text form.
                     EXPECT_EQ(s.header("X-Api-Request-Id")->size(), 36u);
                   },
                   json_reply(R"({"result":{"text":" 你好 "}})", {{"X-Api-Status-Code", "20000000"}}), " 你好 "});
  // A filled app id switches to the pair of app and access key headers, and its trimmed value "42"
  // also replaces the default uid. The only hotword is blank, so the corpus object is left out
  // altogether instead of being sent with an empty list.
  cases.push_back({"doubao legacy console", request("doubao", kPcm, nullptr, {" "}, "ak", " 42 "),
                   "/api/v3/auc/bigmodel/recognize/flash",
                   {"X-Api-Resource-Id", "X-Api-Request-Id", "X-Api-Sequence", "Content-Type", "X-Api-App-Key",
                    "X-Api-Access-Key"},
                   fmt::format(R"({{"audio":{{"data":"{}"}},"request":{{"model_name":"bigmodel"}},"user":{{"uid":"42"}}}})", b64),
                   nullptr, json_reply(R"({"result":{"text":"ok"}})", {{"X-Api-Status-Code", "20000000"}}), "ok"});
  // Bodies are compared byte for byte, so the object keys must stand in sorted order, as they do
  // in the sent text. The four hotwords of the next rows, " Alpha ", "Alpha", "" and "beta", end
  // up as "Alpha, beta" after trimming and dropping the blank and the repeat.
  const std::string qwen_body = fmt::format(
      R"({{"input":{{"messages":[{{"content":[{{"text":"Alpha, beta"}}],"role":"system"}},{{"content":[{{"audio":"data:audio/wav;base64,{}"}}],"role":"user"}}]}},"model":"qwen3-asr-flash","parameters":{{"asr_options":{{"enable_itn":true}}}}}})",
      b64);
  // Both ids must give the same request. The model, baseUrl and workspaceId settings have no
  // effect here: the body still names qwen3-asr-flash and the request still reaches the peer, not
  // the other address.
  for (const char* id : {"qwen", "aliyun"}) {
    cases.push_back({id, request(id, kPcm, Json{{"model", "x"}, {"baseUrl", "http://elsewhere"}, {"workspaceId", "w"}},
                                 {" Alpha ", "Alpha", "", "beta"}),
                     "/api/v1/services/aigc/multimodal-generation/generation", {"Authorization", "Content-Type"}, qwen_body,
                     nullptr, json_reply(R"({"output":{"choices":[{"message":{"content":[{"text":" 转写 "}]}}]}})"), " 转写 "});
  }
  // The audio is a data URL held directly in input_audio, unlike the next row, where input_audio
  // is an object with bare base64 and a format. The two text parts of the answer are joined with
  // nothing between them.
  cases.push_back({"qwen_chat_audio", request("qwen_chat_audio", kPcm, Json{{"language", "zh"}}),
                   "/compatible-mode/v1/chat/completions", {"Authorization", "Content-Type"},
                   fmt::format(R"({{"asr_options":{{"language":"zh"}},"messages":[{{"content":[{{"text":"{}","type":"text"}}],"role":"system"}},{{"content":[{{"input_audio":"data:audio/wav;base64,{}","type":"input_audio"}}],"role":"user"}}],"model":"qwen3.8-omni-flash"}})",
                               kDefaultInstruction, b64),
                   nullptr, json_reply(chat_answer), "你好世界"});
  // The slash at the end of baseUrl must not double up: base + "/v1/" becomes
  // /v1/chat/completions. The hotwords follow the default instruction after a blank line, and a
  // plain string content is accepted and trimmed from "  hi  " to "hi".
  cases.push_back({"openai_chat_audio_standard",
                   request("openai_chat_audio_standard", kPcm, Json{{"baseUrl", base + "/v1/"}, {"model", "m"}}, {"x"}),
                   "/v1/chat/completions", {"Authorization", "Content-Type"},
                   fmt::format(R"({{"messages":[{{"content":[{{"text":"{}\n\n请特别注意以下专业术语/词汇的识别：x","type":"text"}}],"role":"system"}},{{"content":[{{"input_audio":{{"data":"{}","format":"wav"}},"type":"input_audio"}}],"role":"user"}}],"model":"m"}})",
                               kDefaultInstruction, b64),
                   nullptr, json_reply(R"({"choices":[{"message":{"content":"  hi  "}}]})"), "hi"});
  // This id has no default instruction, so the system text begins straight with the two line
  // breaks that introduce the hotwords. Without a model setting it falls back to qwen3-asr-flash.
  cases.push_back({"openai_chat_audio hotwords only", request("openai_chat_audio", kPcm, Json{{"baseUrl", base}}, {"x"}),
                   "/chat/completions", {"Authorization", "Content-Type"}, "",
                   [](const FakePeer::Seen& s) {
                     const Json b = Json::parse(s.body);
                     EXPECT_EQ(b["messages"][0]["content"][0]["text"], "\n\n请特别注意以下专业术语/词汇的识别：x");
                     EXPECT_EQ(b["model"], "qwen3-asr-flash");
                   },
                   json_reply(chat_answer), "你好世界"});
  // The language is trimmed, but the model setting and the hotword are not used; the hotword only
  // leaves a log line. In the answer a part may be an object with text or a bare string, and a
  // part with neither is skipped, so "a", "b" and {"x":1} give "ab".
  cases.push_back({"mimo", request("mimo", kPcm, Json{{"language", " en "}, {"model", "ignored"}}, {"h"}),
                   "/v1/chat/completions", {"api-key", "Content-Type"},
                   fmt::format(R"({{"asr_options":{{"language":"en"}},"messages":[{{"content":[{{"input_audio":{{"data":"data:audio/wav;base64,{}"}},"type":"input_audio"}}],"role":"user"}}],"model":"mimo-v2.5-asr"}})", b64),
                   [](const FakePeer::Seen& s) { EXPECT_FALSE(s.header("Authorization").has_value()); },
                   json_reply(R"({"choices":[{"message":{"content":[{"text":"a"},"b",{"x":1}]}}]})"), "ab"});
  // Builds the check for a multipart upload, whose random boundary rules out an exact body. The
  // returned callback captures by value because it runs long after this call has ended. An empty
  // language means that no language part may be sent at all.
  auto multipart = [](std::string model, bool prompt, std::string language) {
    return [=](const FakePeer::Seen& s) {
      std::vector<std::string> names;
      // Starting the mark at form-data keeps it from matching the filename attribute, which also
      // ends in name=". Part names are thus collected once each and in the order sent.
      const std::string mark = "form-data; name=\"";
      for (auto p = s.body.find(mark); p != std::string::npos; p = s.body.find(mark, p + 1)) {
        const auto from = p + mark.size();
        names.push_back(s.body.substr(from, s.body.find('"', from) - from));
      }
      std::vector<std::string> want{"file", "model", "response_format"};
      if (prompt) want.push_back("prompt");
      if (!language.empty()) want.push_back("language");
      EXPECT_EQ(names, want);
      // The blank line after the part headers must be followed at once by the unchanged WAV bytes.
      // Searching a std::string is right for this, since the header of the file contains zero
      // bytes.
      EXPECT_NE(s.body.find("filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n" + pcm_to_wav(kPcm, 16000)),
                std::string::npos);
      EXPECT_NE(s.body.find("name=\"model\"\r\n\r\n" + model + "\r\n"), std::string::npos);
      if (!language.empty()) { EXPECT_NE(s.body.find("\r\n\r\n" + language + "\r\n"), std::string::npos); }
      EXPECT_EQ(s.header("Authorization"), "Bearer sk-test-key-1234");
    };
  };
  // The prompt part is sent, but it does not carry the hotwords; the log line checked below says
  // they were ignored. The language is trimmed to "zh" before it is written.
  cases.push_back({"groq_whisper", request("groq_whisper", kPcm, Json{{"language", " zh "}}, {"a", "b"}),
                   "/openai/v1/audio/transcriptions", {"Authorization", "Content-Type"}, "",
                   multipart("whisper-large-v3-turbo", true, "zh"), json_reply(R"({"text":" hey "})"), "hey"});
  cases.push_back({"openai_transcribe", request("openai_transcribe", kPcm, Json{{"model", "m2"}, {"language", "auto"}}),
                   "/v1/audio/transcriptions", {"Authorization", "Content-Type"}, "", multipart("m2", true, ""),
                   json_reply(R"({"text":"t"})"), "t"});
  // The one-shot call for a live id ignores the configured model and baseUrl: "m2" is replaced by
  // gpt-transcribe and the request goes to the fixture's openai endpoint.
  cases.push_back({"openai_live_transcribe", request("openai_live_transcribe", kPcm, Json{{"model", "m2"}, {"baseUrl", "http://x"}}),
                   "/v1/audio/transcriptions", {"Authorization", "Content-Type"}, "", multipart("gpt-transcribe", true, ""),
                   json_reply(R"({"text":"t"})"), "t"});
  Reply plain;
  plain.body = "hello";
  plain.headers = {{"Content-Type", "text/plain"}};
  // The word that means "no language" is matched with its case: "auto" in the openai_transcribe
  // row leaves the field out, while "Auto" here is passed on as it stands. The plain-text answer
  // is taken whole as the transcript.
  cases.push_back({"openai_compat_transcribe plain text",
                   request("openai_compat_transcribe", kPcm, Json{{"baseUrl", base + "/v1/"}, {"language", "Auto"}}),
                   "/v1/audio/transcriptions", {"Authorization", "Content-Type"}, "", multipart("whisper-1", true, "Auto"),
                   plain, "hello"});
  // The model name is trimmed and percent-encoded, so the slash, question mark and hash in it stay
  // inside one path segment. Hotwords are compared without regard to case and the first spelling
  // wins, leaving Alpha and BETA. The second answer part has the same words in two fields, and
  // they must be counted once.
  cases.push_back({"gemini_transcribe", request("gemini_transcribe", kPcm, Json{{"model", " a/b?c#d "}, {"language", " de "}}, {"Alpha", " alpha ", "", "BETA", "beta"}, " gk "),
                   "/v1beta/models/a%2Fb%3Fc%23d:generateContent", {"x-goog-api-key", "Content-Type"},
                   fmt::format(R"({{"contents":[{{"parts":[{{"text":"Transcribe this audio verbatim. Output only the transcript text with natural punctuation. Do not add explanations, prefixes, quotation marks, timestamps, or speaker labels. If the audio contains no intelligible speech, output nothing at all. The audio is in this language: de. These terms may appear in the audio; spell them exactly as written here: Alpha, BETA."}},{{"inline_data":{{"data":"{}","mime_type":"audio/wav"}}}}],"role":"user"}}],"generationConfig":{{"temperature":0}}}})", b64),
                   [](const FakePeer::Seen& s) { EXPECT_EQ(s.header("x-goog-api-key"), "gk"); },
                   json_reply(R"({"candidates":[{"content":{"parts":[{"text":" Hello"},{"text":" world ","audioTranscription":{"text":" world"}}]}}]})"),
                   "Hello world"});
  // The live model name cannot be used for generateContent here, so the test expects the default
  // one-shot model in the target whatever the setting says.
  cases.push_back({"gemini_live_transcribe", request("gemini_live_transcribe", kPcm, Json{{"model", "live-m"}}),
                   "/v1beta/models/gemini-3.5-transcribe:generateContent", {"x-goog-api-key", "Content-Type"}, "", nullptr,
                   json_reply(R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"), "x"});
  // The body has no place for hotwords, so they are only logged, and the count of 3 there includes
  // the blank entry. The usage figures and the x-generation-id header of this answer are what the
  // usage line in the log is built from.
  cases.push_back({"openrouter_transcribe", request("openrouter_transcribe", kPcm, Json{{"language", "Auto"}}, {"a", " ", "b"}),
                   "/api/v1/audio/transcriptions", {"Authorization", "HTTP-Referer", "X-Title", "Content-Type"},
                   fmt::format(R"({{"input_audio":{{"data":"{}","format":"wav"}},"language":"Auto","model":"openai/gpt-transcribe","response_format":"json","temperature":0}})", b64),
                   [](const FakePeer::Seen& s) { EXPECT_EQ(s.header("X-Title"), "Vokra"); },
                   json_reply(R"({"text":" Hello ","usage":{"seconds":3.5,"total_tokens":120,"cost":0.0004}})", {{"x-generation-id", "gen-1"}}),
                   "Hello"});

  // The peer keeps the requests of earlier rows, so the count is taken before the call and must
  // grow by exactly one. A hidden retry or a second probe would fail here even if the transcript
  // came out right.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.script([r = c.reply](const FakePeer::Seen&) { return r; });
    const std::size_t before = peer.seen().size();
    auto got = registry_transcribe(c.req, env);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->text, c.want);
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& s = seen.back();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(own_headers(s), c.headers);
    if (!c.body.empty()) { EXPECT_EQ(s.body, c.body); }
    if (c.check) c.check(s);
  }
  // Counts in these lines differ by path: ignored hotwords are counted as given, while qwen logs 2
  // for its four entries because it counts the ones it sends. The gemini line shows both, 2 of 5.
  const std::string l = log();
  EXPECT_NE(l.find("[provider] groq/asr hotwords_ignored count=2 reason=prompt_field_used_for_punctuation"), std::string::npos);
  EXPECT_NE(l.find("[provider] mimo/asr hotwords_ignored count=1 reason=not_wired_up"), std::string::npos);
  EXPECT_NE(l.find("[provider] openrouter/asr hotwords_ignored count=3 reason=protocol_has_no_slot"), std::string::npos);
  EXPECT_NE(l.find("[provider] openrouter/asr usage model=openai/gpt-transcribe gen=gen-1 seconds=3.5 total_tokens=120 cost=0.0004"), std::string::npos);
  EXPECT_NE(l.find("[provider] gemini/asr hotwords vocabulary=2 of=5"), std::string::npos);
  EXPECT_NE(l.find("[provider] qwen/asr-flash start pcm_bytes=4 audio_sec=0.0 rate=16000 hotwords=2"), std::string::npos);
  EXPECT_NE(l.find("[provider] doubao/flash ok elapsed="), std::string::npos);
  EXPECT_NE(l.find("[doubao] flash auth=api_key(new-console) response logid=<none>"), std::string::npos);
  EXPECT_NE(l.find("[provider] openai-chat-audio/asr start model=m url=" + base + "/v1/chat/completions audio_sec=0.0 language=auto(omitted) instruction=true hotwords=1"), std::string::npos);
  EXPECT_NE(l.find("[provider] groq/asr start model=whisper-large-v3-turbo url=" + base + "/openai/v1/audio/transcriptions wav_bytes=48 audio_sec=0.0 rate=16000 language=zh"), std::string::npos);
  EXPECT_EQ(l.find("sk-test-key-1234"), std::string::npos) << "keys never reach the log";
}

// The ids come from the registry's own list, so a newly added provider is covered without a change
// here. The list includes the socket providers, and baseUrl is passed so that a missing address
// cannot be what stops the call.
TEST_F(AsrPaths, EmptyAudioIsAnsweredWithoutTrafficOnEveryPath) {
  for (auto id : kSpeechProviderIds) {
    auto r = registry_transcribe(request(std::string(id), "", Json{{"baseUrl", peer.base()}}), env);
    ASSERT_TRUE(r.ok()) << id << " " << r.error();
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(r->elapsed_ms, 0u);
  }
  EXPECT_TRUE(peer.seen().empty());
  const std::string l = log();
  // Exactly one log line per provider is wanted. Moving the search on by one character from the
  // last match is enough, as a match cannot start inside the previous one.
  std::size_t lines = 0;
  for (auto p = l.find("EMPTY_RESULT Input audio was empty; provider request was skipped"); p != std::string::npos;
       p = l.find("EMPTY_RESULT Input audio", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, kSpeechProviderIds.size());
}

// The tag in the log names the path and not the provider id; groq_whisper, for example, logs as
// groq/asr. The error itself is the same for these providers, so the tag is what tells a
// maintainer where decoding failed.
TEST_F(AsrPaths, UndecodableAudioFailsAtDecodingWithThePathsTag) {
  const std::pair<const char*, const char*> cases[] = {
      {"doubao", "doubao/flash"},       {"qwen", "qwen/asr-flash"},        {"mimo", "mimo/asr"},
      {"groq_whisper", "groq/asr"},     {"qwen_chat_audio", "qwen/chat-audio"}, {"gemini_transcribe", "gemini/asr"},
      {"openrouter_transcribe", "openrouter/asr"}, {"doubao_v2", "doubao/nostream"}, {"qwen_omni", "qwen/omni"},
  };
  for (const auto& [id, tag] : cases) {
    // request() always encodes its input properly, so the broken base64 has to be put in
    // afterwards.
    auto req = request(id, "");
    req.audio_b64 = "not base64!";
    auto r = registry_transcribe(req, env);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_TRUE(r.error().starts_with("vokra_error:connect_failed:Failed to decode base64 audio: ")) << r.error();
    EXPECT_TRUE(logged(fmt::format("[provider] {} decode_b64 FAILED", tag))) << tag;
  }
  EXPECT_TRUE(peer.seen().empty());
}

// Ids are matched exactly, without trimming or folding case, so "qwen " is as unknown as an empty
// id. For these the connection test returns an error of its own, with the same text, and not a
// result whose ok flag is false.
TEST_F(AsrPaths, UnknownIdsAreRefusedWithoutTrafficOrLog) {
  for (const char* id : {"", "Qwen", " qwen", "qwen "}) {
    auto r = registry_transcribe(request(id, kPcm), env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("vokra_error:connect_failed:ASR provider \"{}\" is not implemented", id));
    auto t = registry_test_asr(AsrProviderConfig{id, "k", "", nullptr}, env);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), r.error());
  }
  EXPECT_TRUE(peer.seen().empty());
  EXPECT_EQ(log(), "");
}

// An error reads as a fixed marker, a code and then the text. In these rows 401 gives
// provider_bad_key and 402 gives provider_insufficient_balance, while a 200 answer that does not
// parse gives the general connect_failed. A "-" stands for a response header the peer did not
// send.
TEST_F(AsrPaths, FailingAnswersGiveEachPathsTextAndCode) {
  struct Case {
    std::string id;
    Json extra;
    Reply reply;
    std::string want_prefix;
  };
  Reply unauthorized = json_reply(R"({"error":"bad key"})");
  unauthorized.status = 401;
  Reply payment = json_reply("{}");
  payment.status = 402;
  Reply not_json = json_reply("<html>oops</html>");
  const std::string b = peer.base();
  const Case cases[] = {
      {"qwen", nullptr, unauthorized, R"(vokra_error:provider_bad_key:Qwen ASR error 401 Unauthorized [http=401]: {"error":"bad key"})"},
      {"mimo", nullptr, unauthorized, R"(vokra_error:provider_bad_key:MiMo ASR error 401 Unauthorized [http=401]: )"},
      {"groq_whisper", nullptr, unauthorized, "vokra_error:provider_bad_key:Transcription error 401 Unauthorized [http=401]: "},
      {"openai_chat_audio", Json{{"baseUrl", b}}, unauthorized, "vokra_error:provider_bad_key:Transcription error 401 Unauthorized [http=401]: "},
      {"gemini_transcribe", nullptr, unauthorized, "vokra_error:provider_bad_key:Gemini transcription error 401 Unauthorized [http=401]: "},
      {"doubao", nullptr, unauthorized, R"(vokra_error:provider_bad_key:Doubao ASR request failed with HTTP 401 Unauthorized [http=401 status=- msg=-]: )"},
      {"openrouter_transcribe", nullptr, payment, "vokra_error:provider_insufficient_balance:OpenRouter transcription error 402 Payment Required [http=402] gen=-: "},
      {"openai_transcribe", nullptr, not_json, "vokra_error:connect_failed:Failed to parse response: "},
      {"qwen", nullptr, not_json, "vokra_error:connect_failed:Failed to parse response: "},
  };
  // Only the start of the error is compared, since the rest may repeat the body or the parser's
  // own message.
  for (const auto& c : cases) {
    peer.script([r = c.reply](const FakePeer::Seen&) { return r; });
    auto r = registry_transcribe(request(c.id, kPcm, c.extra), env);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << c.id << "\n" << r.error();
  }
  // A 2xx answer that holds only an error object is an empty transcript.
  peer.script([](const FakePeer::Seen&) { return json_reply(R"({"code":"InvalidParameter","message":"x"})"); });
  auto empty = registry_transcribe(request("qwen", kPcm), env);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->text, "");
  // The caller sees just an empty text, so the log must hold the clue: the names of the top-level
  // keys in the answer, without their values.
  EXPECT_TRUE(logged("[provider] qwen/asr-flash EMPTY_RESULT Response contained no transcript audio_sec=0.0 elapsed="));
  EXPECT_TRUE(logged("keys=[code,message]"));
}

// Only a body that is not JSON at all may be a plain-text transcript. JSON
// nested past the reader's bound, or an object it could not read, is a
// broken answer on every path: it is refused, never pasted.
TEST_F(AsrPaths, JsonThatCannotBeReadIsNeverTheTranscript) {
  // The brackets are balanced, so this is well-formed JSON that fails only because of its depth of
  // 100000. Inside the first body a usable "text" comes before it, which must not be picked out of
  // an answer that could not be read in full.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string broken[] = {
      R"({"text":"x","error":)" + deep + "}",
      deep,
      R"({"text":"x","error":{"message":"cut off here)",
      // Behind a byte-order mark and white space, still JSON that does not parse.
      "\xEF\xBB\xBF{\"text\":\"hello\"",
      " \xEF\xBB\xBF\n{\"text\":\"hello\",}",
  };
  const std::string b = peer.base();
  for (const auto& body : broken) {
    // The status header marks the answer as a success for doubao, so that path goes on to the body
    // instead of stopping at a service error. The same answer is used for the other paths.
    peer.script([body](const FakePeer::Seen&) { return json_reply(body, {{"X-Api-Status-Code", "20000000"}}); });
    for (auto id : kSpeechProviderIds) {
      if (id == "doubao_v2" || id == "qwen_realtime" || id == "qwen_audio_stream" || id == "qwen_omni") continue;  // sockets
      SCOPED_TRACE(std::string(id) + " " + body.substr(0, 30));
      auto r = registry_transcribe(request(std::string(id), kPcm, Json{{"baseUrl", b}}), env);
      // On failure only the first bytes are printed, because a body here can be 200000 characters
      // long.
      ASSERT_FALSE(r.ok()) << "answered " << r->text.size() << " bytes: " << r->text.substr(0, 40);
      EXPECT_NE(r.error().find("Failed to parse response: "), std::string::npos) << r.error().substr(0, 300);
    }
  }
  // A byte-order mark and white space before the JSON are no part of it.
  for (const std::string bom : {"\xEF\xBB\xBF{\"text\":\"hello\"}", " \xEF\xBB\xBF{\"text\":\"hello\"}\n",
                                "\r\n\xEF\xBB\xBF {\"text\":\"hello\"}"}) {
    // The result must be the same under both content types: a body that is JSON is read as JSON
    // even when it is labelled text/plain, so its quotes and braces are never part of the
    // transcript.
    for (const std::string type : {"application/json", "text/plain"}) {
      Reply r;
      r.body = bom;
      r.headers = {{"Content-Type", type}};
      peer.script([r](const FakePeer::Seen&) { return r; });
      auto got = registry_transcribe(request("openai_compat_transcribe", kPcm, Json{{"baseUrl", b}}), env);
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->text, "hello") << type;
    }
  }
  // Text that is not JSON stays the transcript of an OpenAI-compatible endpoint.
  for (const std::string plain : {"hello", "[Music] hello", "  [BLANK_AUDIO]\n", "\xEF\xBB\xBFhello"}) {
    Reply r;
    r.body = plain;
    r.headers = {{"Content-Type", "text/plain"}};
    peer.script([r](const FakePeer::Seen&) { return r; });
    auto got = registry_transcribe(request("openai_compat_transcribe", kPcm, Json{{"baseUrl", b}}), env);
    ASSERT_TRUE(got.ok()) << got.error();
    // The byte-order mark is three bytes in UTF-8, and it is dropped before trimming. So "
    // [BLANK_AUDIO]\n" gives "[BLANK_AUDIO]"; a leading bracket alone does not make a text count
    // as broken JSON.
    EXPECT_EQ(got->text, text::trim(plain.starts_with("\xEF") ? plain.substr(3) : plain));
  }
}

// Takes the failures one by one: no answer in time, an answer cut short, an answer too large, and
// no connection. The text tells the phase, as "Request failed" comes before an answer and "Failed
// to read response" during it.
TEST_F(AsrPaths, TransportFailuresAreUnreachableOrTimeouts) {
  // The limit of 300 ms lies well under the peer's delay of 1500 ms, so the timeout is reached
  // with room to spare on a slow machine.
  env.timings.mimo = std::chrono::milliseconds(300);
  Reply slow = json_reply("{}");
  slow.delay = std::chrono::milliseconds(1500);
  peer.script([slow](const FakePeer::Seen&) { return slow; });
  auto timeout = registry_transcribe(request("mimo", kPcm), env);
  ASSERT_FALSE(timeout.ok());
  EXPECT_TRUE(timeout.error().starts_with("vokra_error:provider_timeout:Request failed: ")) << timeout.error();

  // The connection ends in the middle of the body. What did arrive must be reported as a failed
  // read and not used as a shorter transcript.
  Reply cut = json_reply(R"({"text":"a long transcript that never arrives whole"})");
  cut.cut_body = true;
  peer.script([cut](const FakePeer::Seen&) { return cut; });
  auto closed = registry_transcribe(request("openai_transcribe", kPcm), env);
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().starts_with("vokra_error:connect_failed:Failed to read response: ")) << closed.error();

  Reply endless;
  // This is 209715200 bytes against a cap of 16777216. The error must name the cap, which shows
  // that reading was stopped by the size check and not by the time limit.
  endless.endless_bytes = 200u << 20;  // far past the answer cap
  peer.script([endless](const FakePeer::Seen&) { return endless; });
  auto huge = registry_transcribe(request("groq_whisper", kPcm), env);
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().find("Failed to read response: the answer is larger than 16777216 bytes"), std::string::npos)
      << huge.error();

  // This redirects the fixture's endpoints for the rest of the test, so it has to come after the
  // steps that still need the peer.
  point_at(FakePeer::refused_base());
  auto refused = registry_transcribe(request("doubao", kPcm), env);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("vokra_error:provider_unreachable:HTTP request failed: ")) << refused.error();
  EXPECT_TRUE(logged("[provider] doubao/flash http_send FAILED"));
}

// These requests carry real audio, so it is the setting that stops them and not the shortcut for
// empty input. The checks must run before anything is sent, which the empty list of seen requests
// proves at the end.
TEST_F(AsrPaths, UnsafeSettingsSendNothing) {
  struct Case {
    CloudTranscribeRequest req;
    std::string want_prefix;
  };
  const std::string base = peer.base();
  // A line break inside a header value would end that header and start another, so it is refused
  // in the key and in the app id, even at the very end as in "k\n". Plain spaces are trimmed
  // instead, and a key of nothing but spaces counts as missing. A baseUrl of slashes only is
  // unreachable, while an absent one is reported as not configured.
  const Case cases[] = {
      {request("openai_transcribe", kPcm, nullptr, {}, "sk-abc\r\nX-Evil: 1"), "vokra_error:provider_bad_key:The key contains a line break"},
      {request("doubao", kPcm, nullptr, {}, "key", "12\n3"), "vokra_error:provider_bad_key:The key contains a line break"},
      {request("mimo", kPcm, nullptr, {}, "k\n"), "vokra_error:provider_bad_key:"},
      {request("gemini_transcribe", kPcm, nullptr, {}, "  "), "vokra_error:provider_bad_key:Gemini transcription is missing the API Key; complete it in Settings"},
      {request("openrouter_transcribe", kPcm, nullptr, {}, ""), "vokra_error:provider_bad_key:OpenRouter is missing the API Key; complete it in Settings"},
      {request("doubao", kPcm, nullptr, {}, " ", "123"), "vokra_error:provider_bad_key:Doubao ASR is missing Access Token; complete it in Settings"},
      {request("openai_compat_transcribe", kPcm, Json{{"baseUrl", "///"}}), "vokra_error:provider_unreachable:Request failed: "},
      {request("openai_compat_transcribe", kPcm), "vokra_error:connect_failed:No endpoint address configured for this service"},
  };
  for (const auto& c : cases) {
    auto r = registry_transcribe(c.req, env);
    ASSERT_FALSE(r.ok()) << c.req.asr_config.provider;
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
  }
  EXPECT_TRUE(peer.seen().empty());
  // The key was refused, yet its beginning must not show up in a log line about the refusal
  // either.
  EXPECT_EQ(log().find("sk-abc"), std::string::npos);
}

TEST_F(AsrPaths, SampleRateZeroIsNoDivisionByZero) {
  peer.reply(json_reply(R"({"text":"x"})"));
  auto req = request("openrouter_transcribe", std::string(32000, '\0'));
  // A rate of 0 counts as 1 when the duration is worked out: 32000 bytes are 16000 samples, logged
  // as 16000.0 seconds. The rate itself is still logged and written as 0.
  req.sample_rate = 0;
  ASSERT_TRUE(registry_transcribe(req, env).ok());
  EXPECT_TRUE(logged("start model=openai/gpt-transcribe wav_bytes=32044 audio_sec=16000.0 rate=0 language=auto(omitted)"));
  const Json body = Json::parse(peer.seen().back().body);
  const std::string wav = *base64::decode_to_string(body["input_audio"]["data"].get<std::string>());
  // Bytes 24 to 27 of a WAV header hold the sample rate and 28 to 31 the byte rate. Both are 0
  // here, so the value used for the duration did not slip into the file.
  EXPECT_EQ(wav.substr(24, 8), std::string(8, '\0'));
}

// Replies given with peer.reply are used up in order, so the first request meets the 400 and the
// second gets the transcript. The retry depends on the rejection, and the second body must be the
// same kind of upload without its prompt part.
TEST_F(AsrPaths, TranscriptionsRetryWithoutPromptOnlyForCompatEndpoints) {
  Reply rejects = json_reply(R"({"error":{"message":"Unknown parameter: 'prompt'."}})");
  rejects.status = 400;
  peer.reply(rejects);
  peer.reply(json_reply(R"({"text":"second"})"));
  auto r = registry_transcribe(request("openai_compat_transcribe", kPcm, Json{{"baseUrl", peer.base()}}), env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "second");
  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find("name=\"prompt\""), std::string::npos);
  EXPECT_EQ(seen[1].body.find("name=\"prompt\""), std::string::npos);
  EXPECT_TRUE(logged("retry_without_prompt The endpoint rejected the prompt field; retrying without it"));

  peer.script([rejects](const FakePeer::Seen&) { return rejects; });
  auto twice = registry_transcribe(request("openai_compat_transcribe", kPcm, Json{{"baseUrl", peer.base()}}), env);
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(twice.error().starts_with("vokra_error:connect_failed:Transcription error 400 Bad Request")) << twice.error();
  // The peer now rejects whatever it gets: two requests from the first call and two from this one
  // make four, so there is one retry and no loop. The groq call below adds a single request, since
  // that path does not retry.
  EXPECT_EQ(peer.seen().size(), 4u);
  auto groq = registry_transcribe(request("groq_whisper", kPcm), env);
  ASSERT_FALSE(groq.ok());
  EXPECT_EQ(peer.seen().size(), 5u);
}

// The service's own status header outranks the HTTP status, which is 200 in these rows. The body
// is read for a result only when that header reports success or silence, or is missing.
TEST_F(AsrPaths, DoubaoStatusHeaderMatrix) {
  struct Case {
    FakePeer::Headers headers;
    std::string body;
    bool ok;
    std::string want;  // text, or error prefix
    std::string log;
  };
  // A code without a known explanation, such as 12345678, is shown bare, and an absent message
  // leaves two spaces before the bracket. A header value with non-ASCII bytes is treated as
  // missing, and the body is still used. A success code with no result object is an error, unlike
  // an empty text in a result that is there.
  const Case cases[] = {
      {{{"X-Api-Status-Code", "20000000"}, {"X-Tt-Logid", "abc401def"}}, R"({"result":{"text":"好"}})", true, "好",
       "response logid=abc401def"},
      // Silence is an empty transcript, not an error.
      {{{"X-Api-Status-Code", "20000003"}}, R"({"result":{"text":""}})", true, "",
       "EMPTY_RESULT The audio was classified as silence; no speech was detected audio_sec=0.0"},
      {{{"X-Api-Status-Code", "45000030"}, {"X-Api-Message", "quota"}}, "{}", false,
       "vokra_error:provider_rate_limit:Doubao ASR error 45000030（This account has not enabled the requested resource or has exhausted its quota; check the Volcengine console）: quota [http=200]",
       "doubao/flash api_status FAILED"},
      {{{"X-Api-Status-Code", "12345678"}}, "{}", false, "vokra_error:connect_failed:Doubao ASR error 12345678:  [http=200]", ""},
      {{}, R"({"result":{"text":""}})", true, "", "EMPTY_RESULT Result contained an empty transcript audio_sec=0.0 elapsed="},
      {{{"X-Api-Status-Code", "2000000\xC3\xA9"}}, R"({"result":{"text":"x"}})", true, "x", "doubao/flash missing_status_header http=200"},
      {{{"X-Api-Status-Code", "20000000"}}, R"({"nothing":1})", false,
       "vokra_error:connect_failed:Doubao response contained no recognition result [http=200 status=20000000] body_bytes=13 keys=[nothing]", ""},
  };
  for (const auto& c : cases) {
    Reply r = json_reply(c.body, c.headers);
    peer.script([r](const FakePeer::Seen&) { return r; });
    auto got = registry_transcribe(request("doubao", kPcm), env);
    ASSERT_EQ(got.ok(), c.ok) << c.body << (got.ok() ? "" : got.error());
    if (c.ok) {
      EXPECT_EQ(got->text, c.want);
    } else {
      EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
    }
    // An empty log field means that the row makes no demand on the log, so nothing is searched
    // for.
    if (!c.log.empty()) { EXPECT_TRUE(logged(c.log)) << c.log; }
  }
  // A log id holding "401" is a trace, not a refused key.
  Reply r = json_reply("{}", {{"X-Api-Status-Code", "55000031"}, {"X-Tt-Logid", "ab401cd"}});
  peer.script([r](const FakePeer::Seen&) { return r; });
  auto got = registry_transcribe(request("doubao", kPcm), env);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("vokra_error:connect_failed:Doubao ASR error 55000031")) << got.error();
}

// The call succeeds with an empty text whatever the reason, and only the log tells the cases
// apart: a content block, parts with unknown fields, no candidates, or a finish reason. A missing
// finish reason is shown as "?". Since the log grows over the loop, each detail must be a text
// that earlier rows do not produce.
TEST_F(AsrPaths, GeminiEmptyAnswerDetails) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"promptFeedback":{"blockReason":"OTHER"}})", "blocked by content filter: OTHER"},
      {R"({"candidates":[{"content":{"parts":[{"thought":true}]}}]})",
       "response had 1 part(s) but no field we recognize (keys: thought) finishReason=? -- this is our parsing bug, not an audio problem"},
      {R"({})", "no candidates in response"},
      {R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", "finishReason=MAX_TOKENS"},
  };
  for (const auto& [body, detail] : cases) {
    peer.script([r = json_reply(body)](const FakePeer::Seen&) { return r; });
    auto got = registry_transcribe(request("gemini_transcribe", kPcm), env);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->text, "");
    EXPECT_TRUE(logged(detail)) << detail;
  }
}

// There are two levels of success. The outer one says that the test was carried out, and the inner
// ok flag says whether the provider accepted it. A refused key is thus a normal result with its
// error text in the message.
TEST_F(AsrPaths, ConnectionTestsReportSuccessAndFailure) {
  struct Case {
    std::string id;
    Json extra;
    std::string target;
    std::string ok_message_prefix;
    std::string detail;
    std::string fail_prefix;  // for a 401 answer
  };
  const std::string b = peer.base();
  // The model shows up in different places: the chat paths put it in the success message, gemini
  // and openrouter in the detail field, and the others leave it out. Any change in wording has to
  // keep the prefix before the elapsed time.
  const Case cases[] = {
      {"groq_whisper", nullptr, "/openai/v1/audio/transcriptions", "Connection successful (", "",
       "vokra_error:provider_bad_key:API error 401 Unauthorized [http=401]: "},
      {"qwen", nullptr, "/api/v1/services/aigc/multimodal-generation/generation", "Connection successful (", "",
       "vokra_error:provider_bad_key:API error 401 Unauthorized [http=401]: "},
      {"qwen_chat_audio", nullptr, "/compatible-mode/v1/chat/completions", "Connection successful, model: qwen3.8-omni-flash (", "",
       "vokra_error:provider_bad_key:Connection failed 401 Unauthorized [http=401]: "},
      {"mimo", nullptr, "/v1/chat/completions", "Connection successful (", "",
       "vokra_error:provider_bad_key:API error 401 Unauthorized [http=401]: "},
      {"gemini_transcribe", nullptr, "/v1beta/models/gemini-3.5-transcribe:generateContent", "Connection successful (",
       "model: gemini-3.5-transcribe", "vokra_error:provider_bad_key:API error 401 Unauthorized [http=401]: "},
      {"openrouter_transcribe", nullptr, "/api/v1/audio/transcriptions", "Connection successful (",
       "model: openai/gpt-transcribe", "vokra_error:provider_bad_key:API error 401 Unauthorized [http=401] gen=-: "},
      {"doubao", nullptr, "/api/v3/auc/bigmodel/recognize/flash", "Connection successful (", "",
       "vokra_error:provider_bad_key:API error 401 Unauthorized: "},
      {"openai_compat", Json{{"baseUrl", b}, {"protocol", "chat"}}, "/chat/completions",
       "Connection successful, model: qwen3-asr-flash (", "", "vokra_error:provider_bad_key:Connection failed 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // An answer with no transcript is enough for success, because silence is sent and only access
    // to the service is being tested.
    peer.script([](const FakePeer::Seen&) { return json_reply("{}"); });
    auto ok = registry_test_asr(AsrProviderConfig{c.id, "k-123456789", "", c.extra}, env);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_TRUE(ok->ok) << ok->message;
    EXPECT_TRUE(ok->message.starts_with(c.ok_message_prefix)) << ok->message;
    EXPECT_EQ(ok->detail, c.detail);
    EXPECT_EQ(peer.seen().back().target, c.target);
    Reply denied = json_reply(R"({"error":"denied"})");
    denied.status = 401;
    peer.script([denied](const FakePeer::Seen&) { return denied; });
    auto bad = registry_test_asr(AsrProviderConfig{c.id, "k-123456789", "", c.extra}, env);
    ASSERT_TRUE(bad.ok()) << bad.error();
    EXPECT_FALSE(bad->ok);
    EXPECT_TRUE(bad->message.starts_with(c.fail_prefix)) << bad->message;
    // The detail is empty after a failure, also for the two providers that name their model there
    // on success.
    EXPECT_EQ(bad->detail, "");
  }
  // The test sends half a second of silence as a WAV file.
  peer.script([](const FakePeer::Seen&) { return json_reply("{}"); });
  // The configured language is given on purpose: the connection test must leave it out, although a
  // recognition through the same path sends it.
  ASSERT_TRUE(registry_test_asr(AsrProviderConfig{"openrouter_transcribe", "k", "", Json{{"language", "en"}}}, env).ok());
  const Json body = Json::parse(peer.seen().back().body);
  EXPECT_FALSE(body.contains("language"));
  // Half a second at 16000 samples of two bytes is 16000 bytes, and the WAV header adds 44.
  EXPECT_EQ(base64::decode_to_string(body["input_audio"]["data"].get<std::string>())->size(), 16044u);
}

// A key left empty still travels, as an empty header the service refuses
// with its own answer, not as a request without the header.
TEST_F(AsrPaths, AnEmptyKeyIsSentAsAnEmptyHeader) {
  struct Case {
    std::string name, id, header;
    bool test;  // the connection test rather than a recognition
  };
  // Gemini appears only as a connection test, because its recognition path refuses a blank key
  // before sending. For mimo both ways send the request.
  const Case cases[] = {{"mimo recognition", "mimo", "api-key", false},
                        {"mimo test", "mimo", "api-key", true},
                        {"gemini test", "gemini_transcribe", "x-goog-api-key", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.script([](const FakePeer::Seen&) { return json_reply("{}"); });
    const std::size_t before = peer.seen().size();
    if (c.test) {
      // The key of two spaces is trimmed, so the header value compared below is empty here as
      // well.
      ASSERT_TRUE(registry_test_asr(AsrProviderConfig{c.id, "  ", "", nullptr}, env).ok());
    } else {
      ASSERT_TRUE(registry_transcribe(request(c.id, kPcm, nullptr, {}, ""), env).ok());
    }
    ASSERT_EQ(peer.seen().size(), before + 1);
    const auto names = own_headers(peer.seen().back());
    EXPECT_EQ(names, (std::vector<std::string>{c.header, "Content-Type"}));
    // The lookup returns an optional, so this comparison also fails if the header is absent; only
    // a header that is present with an empty value passes.
    EXPECT_EQ(peer.seen().back().header(c.header), "");
  }
}

// As in recognition, the service's status header decides and not the HTTP status: a 500 with code
// 20000000 passes, while a 200 with 45000030 fails. Silence passes too, since the test itself
// sends silence. The code 30000000 also passes, but is added to the message so that the user can
// see it.
TEST_F(AsrPaths, DoubaoFlashTestReadsTheStatusHeader) {
  struct Case {
    int status;
    std::string code;
    bool ok;
    std::string message_prefix;
  };
  const Case cases[] = {
      {200, "20000003", true, "Connection successful ("},
      {500, "20000000", true, "Connection successful ("},
      {200, "30000000", true, "Connection successful ("},
      {200, "45000030", false, "vokra_error:provider_rate_limit:Doubao ASR error 45000030（This account has not enabled"},
      {200, "55000031", false, "vokra_error:connect_failed:Doubao ASR error 55000031（Volcengine is overloaded; try again later）"},
  };
  for (const auto& c : cases) {
    Reply r = json_reply("{}", {{"X-Api-Status-Code", c.code}});
    r.status = c.status;
    peer.script([r](const FakePeer::Seen&) { return r; });
    auto got = registry_test_asr(AsrProviderConfig{"doubao", "k", "", nullptr}, env);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->ok, c.ok) << c.code;
    EXPECT_TRUE(got->message.starts_with(c.message_prefix)) << got->message;
    if (c.code == "30000000") { EXPECT_TRUE(got->message.ends_with("ms), status code: 30000000")) << got->message; }
  }
  // With an app id but no token the result is made without a call, so the elapsed time is 0 and
  // the message is plain text without the error marker and code.
  auto missing = registry_test_asr(AsrProviderConfig{"doubao", "", "12", nullptr}, env);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->message, "Access Token has not been configured");
  EXPECT_EQ(missing->elapsed_ms, 0u);
}

// The same server is called twice, and only the client's list of accepted authorities differs. The
// first call shows that the server works, so the second can fail only because its certificate is
// not accepted.
TEST_F(AsrPaths, TlsPeerIsVerifiedAgainstItsCa) {
  testing::TestCa ca;
  testing::FakeLlmServer tls(&ca);
  tls.reply({200, R"({"text":"over tls"})"});
  http::ClientOptions options;
  options.extra_ca_file = ca.ca_cert_path();
  auto trusting = http::Client::create(http::shared_user_agent(), options);
  ASSERT_TRUE(trusting.ok());
  // env keeps only a raw pointer, so the client object has to stay alive until the calls that use
  // it are done; both clients are locals of this test for that reason.
  env.client = trusting->get();
  point_at(tls.base());
  auto r = registry_transcribe(request("openai_transcribe", kPcm), env);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "over tls");
  auto plain = http::Client::create(http::shared_user_agent());
  env.client = plain->get();
  auto refused = registry_transcribe(request("openai_transcribe", kPcm), env);
  ASSERT_FALSE(refused.ok());
  // A failed certificate check is reported as unreachable, the same code as for a refused
  // connection, because no HTTP answer was ever received.
  EXPECT_TRUE(refused.error().starts_with("vokra_error:provider_unreachable:Request failed: ")) << refused.error();
}

}  // namespace
}  // namespace vokra::providers
