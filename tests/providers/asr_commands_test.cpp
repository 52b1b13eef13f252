// The cloud transcription commands through the real command table: the
// framed body's audio reaches the provider byte for byte, arguments are
// refused before anything is sent, and the capability commands answer.
#include <gtest/gtest.h>

#include <functional>

#include "asr_fixture.h"
#include "common/text.h"
#include "common/web_address.h"
#include "fake_app.h"
#include "main/command_table.h"
#include "silent_listener.h"
#include "providers/asr_frame.h"
#include "streaming/live_env.h"

namespace vokra::providers {
namespace {

using testing::Call;
using testing::FakeApp;
using testing::FakePeer;

shell::Bytes frame(std::string_view header, std::string_view payload) {
  const auto len = static_cast<std::uint32_t>(header.size());
  shell::Bytes b{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                 static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  b.insert(b.end(), header.begin(), header.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

class AsrCommands : public testing::AsrTest {
 protected:
  shell::Answer call(const std::string& name, shell::Payload payload) {
    Call c(name, std::move(payload));
    EXPECT_TRUE(commands::dispatch_command(app, c.call));
    app.run_pending();
    EXPECT_TRUE(c.answer->has_value()) << name << " gave no answer";
    return c.answer->value_or(Json(nullptr));
  }
  static std::string error_of(const shell::Answer& a) {
    const auto* e = std::get_if<Error>(&a);
    return e != nullptr ? e->message : "(no error: " + std::get<Json>(a).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  }
  Json config() const {
    return Json{{"provider", "openai_compat_transcribe"}, {"api_key", "k-cmd"}, {"extra", {{"baseUrl", peer.base() + "/v1"}}}};
  }
  // The commands send the providers with fixed hosts to the fixture's peer
  // until the returned guard ends.
  struct PublicHostsAtPeer {
    explicit PublicHostsAtPeer(const providers::AsrEnv& env) {
      streaming::LiveEnv live;
      live.asr.endpoints = env.endpoints;
      live.asr.timings = env.timings;
      streaming::set_live_env(live);
    }
    ~PublicHostsAtPeer() { streaming::set_live_env(streaming::LiveEnv{}); }
  };
  FakeApp app;
};

TEST_F(AsrCommands, RawBodyAudioReachesTheProviderUnchanged) {
  peer.reply({200, R"({"text":"raw ok"})"});
  const std::string audio = pcm(3201);  // not a whole number of samples: passed on as it is
  const Json header{{"sample_rate", 16000}, {"asr_config", config()}, {"hotwords", Json::array()},
                    {"audio_b64", "ignored"}, {"model", "unknown keys are ignored"}};
  const auto answer = call("cloud_transcribe_raw", frame(header.dump(), audio));
  ASSERT_TRUE(std::holds_alternative<Json>(answer)) << error_of(answer);
  const Json& j = std::get<Json>(answer);
  EXPECT_EQ(j["text"], "raw ok");
  EXPECT_TRUE(j["elapsed_ms"].is_number_unsigned());
  EXPECT_EQ(j.dump().substr(0, 17), R"({"text":"raw ok",)");
  ASSERT_EQ(peer.seen().size(), 1u);
  EXPECT_NE(peer.seen()[0].body.find(pcm_to_wav(audio, 16000)), std::string::npos);
}

// An endpoint that puts a byte-order mark (and white space) before its JSON
// answers the transcript, not the body; one whose JSON breaks off answers an
// error, never the body as text.
TEST_F(AsrCommands, AByteOrderMarkBeforeTheAnswerIsNoPartOfTheTranscript) {
  const Json header{{"sample_rate", 16000}, {"asr_config", config()}, {"hotwords", Json::array()}};
  for (const std::string body : {"\xEF\xBB\xBF{\"text\":\"hello\"}", "\n\xEF\xBB\xBF {\"text\":\"hello\"}"}) {
    peer.script([body](const FakePeer::Seen&) { return FakePeer::Reply{200, body, {{"Content-Type", "text/plain; charset=utf-8"}}}; });
    const auto answer = call("cloud_transcribe_raw", frame(header.dump(), pcm(640)));
    ASSERT_TRUE(std::holds_alternative<Json>(answer)) << error_of(answer);
    EXPECT_EQ(std::get<Json>(answer)["text"], "hello");
  }
  peer.script([](const FakePeer::Seen&) { return FakePeer::Reply{200, "\xEF\xBB\xBF{\"text\":\"hel"}; });
  const std::string e = error_of(call("cloud_transcribe_raw", frame(header.dump(), pcm(640))));
  EXPECT_NE(e.find("Failed to parse response: "), std::string::npos) << e;
}

// UTF-16 in either byte order, as an endpoint that ignores the charset sends it.
std::string utf16(std::string_view ascii, bool little, bool mark) {
  std::string out = mark ? (little ? std::string("\xFF\xFE") : std::string("\xFE\xFF")) : std::string();
  for (char c : ascii) {
    out += little ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

// `utf8` in UTF-16, every character past U+FFFF as its two halves.
std::string to_utf16(std::string_view utf8, bool little, bool mark) {
  std::string out = mark ? (little ? std::string("\xFF\xFE") : std::string("\xFE\xFF")) : std::string();
  auto put = [&](char32_t unit) {
    const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
    out += little ? std::string{lo, hi} : std::string{hi, lo};
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = text::next_char(utf8, i);
    if (c < 0x10000) {
      put(c);
    } else {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string replaced(std::string s, std::string_view what, std::string_view with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) s.replace(at, what.size(), with);
  return s;
}

// A 200 answer is the transcript only when it is one: JSON read whatever
// stands before it or however it is encoded, plain text as it is; a page
// (a proxy's error or a login page) and JSON that breaks off are errors,
// never pasted.
TEST_F(AsrCommands, AnAnswerThatIsNoTranscriptIsAnErrorAndOneInDisguiseIsRead) {
  struct Case {
    const char* label;
    std::string body;
    std::string text;   // the transcript; empty: an error
    std::string error;  // what the error says
  };
  const Case cases[] = {
      {"JSON", R"({"text":"hello"})", "hello", ""},
      {"JSON behind U+00A0", "\xC2\xA0{\"text\":\"hello\"}", "hello", ""},
      {"JSON behind U+3000 and a mark", "\xE3\x80\x80\xEF\xBB\xBF{\"text\":\"hello\"}", "hello", ""},
      {"UTF-16LE with its mark", utf16(R"({"text":"hello"})", true, true), "hello", ""},
      {"UTF-16BE without one", utf16(R"({"text":"hello"})", false, false), "hello", ""},
      {"UTF-16LE, a character past U+FFFF", to_utf16("{\"text\":\"hi \xF0\x9F\x98\x80\"}", true, true), "hi \xF0\x9F\x98\x80", ""},
      {"JSON with a character cut in half", R"({"text":"hi \ud83d there"})", "hi \xEF\xBF\xBD there", ""},
      {"JSON with a stray low half", R"({"text":"\udc00hi"})", "\xEF\xBF\xBDhi", ""},
      {"plain text", "hello there\n", "hello there", ""},
      {"a transcript in brackets", "[Music] hello", "[Music] hello", ""},
      {"an HTML page", "<!DOCTYPE html>\n<html><body><h1>502 Bad Gateway</h1></body></html>", "", "markup page"},
      {"a login page", "  <html><head><title>Sign in</title></head></html>", "", "markup page"},
      {"an XML error", "<?xml version=\"1.0\"?><Error>denied</Error>", "", "markup page"},
      {"a cut JSON array", R"([{"text":"hel)", "", "Failed to parse response: "},
      {"a cut array of strings", R"(["hel)", "", "Failed to parse response: "},
      {"binary data", std::string("\x01\x02\0\x03", 4), "", "binary data"},
      {"text in GBK", "\xC4\xE3\xBA\xC3", "", "not UTF-8 text"},
      // A bare JSON value is no document: words or a number are the text, null says nothing.
      {"a bare string", "\"hello there\"", "hello there", ""},
      {"a bare number", "42", "42", ""},
      {"JSON null", " null\n", "", "bare JSON null"},
      // A transcript member that is not a string is no empty transcript.
      {"a text member that is an array", R"({"text":["hello"]})", "", "\"text\" is a JSON array, not text"},
      {"a text member that is a number", R"({"text":5})", "", "\"text\" is a JSON number, not text"},
      {"a text member that is null", R"({"text":null})", "", "\"text\" is a JSON null, not text"},
  };
  const Json header{{"sample_rate", 16000}, {"asr_config", config()}, {"hotwords", Json::array()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    peer.script([body = c.body](const FakePeer::Seen&) {
      return FakePeer::Reply{200, body, {{"Content-Type", "text/plain"}}};
    });
    const auto answer = call("cloud_transcribe_raw", frame(header.dump(), pcm(640)));
    if (!c.text.empty()) {
      ASSERT_TRUE(std::holds_alternative<Json>(answer)) << error_of(answer);
      EXPECT_EQ(std::get<Json>(answer)["text"], c.text);
    } else {
      const std::string e = error_of(answer);
      EXPECT_TRUE(e.starts_with("vokra_error:")) << e;
      EXPECT_NE(e.find(c.error), std::string::npos) << e;
    }
  }
}

// A key that a service echoes with its "+" written as \u002b is masked
// whole in the answer and in the log.
TEST_F(AsrCommands, AKeyEchoedWithAnEscapedPlusIsMaskedWhole) {
  const std::string key = "sk-proj7Qx2+Lm9vT4kZr8WnB3yH";
  ASSERT_EQ(key.size(), 28u);
  Json cfg = config();
  cfg["api_key"] = key;
  const Json header{{"sample_rate", 16000}, {"asr_config", cfg}, {"hotwords", Json::array()}};
  peer.script([](const FakePeer::Seen&) {
    return FakePeer::Reply{401, R"({"error":{"message":"Incorrect API key provided: sk-proj7Qx2\u002bLm9vT4kZr8WnB3yH"}})",
                           {{"Content-Type", "application/json"}}};
  });
  const std::string e = error_of(call("cloud_transcribe_raw", frame(header.dump(), pcm(640))));
  EXPECT_TRUE(e.starts_with("vokra_error:provider_bad_key:")) << e;
  const std::string lines = log();
  for (const std::string piece : {"sk-proj7Qx2", "Lm9vT4kZr8WnB3yH", "\\u002b"}) {
    EXPECT_EQ(e.find(piece), std::string::npos) << e;
    EXPECT_EQ(lines.find(piece), std::string::npos) << lines;
  }
  EXPECT_NE(e.find("Incorrect API key provided: ***"), std::string::npos) << e;
}

TEST_F(AsrCommands, EmptyAudioAndMissingArgumentsSendNothing) {
  const Json header{{"sample_rate", 16000}, {"asr_config", config()}};
  const auto empty = call("cloud_transcribe_raw", frame(header.dump(), ""));
  ASSERT_TRUE(std::holds_alternative<Json>(empty)) << error_of(empty);
  EXPECT_EQ(std::get<Json>(empty).dump(), R"({"text":"","elapsed_ms":0})");
  const auto no_audio = call("cloud_transcribe", Json{{"request", header}});
  ASSERT_TRUE(std::holds_alternative<Json>(no_audio)) << error_of(no_audio);
  EXPECT_EQ(std::get<Json>(no_audio)["text"], "");

  struct Case {
    std::string name;
    shell::Payload payload;
    std::string error;
  };
  const Case cases[] = {
      {"cloud_transcribe", Json::object(), "command cloud_transcribe missing required key request"},
      {"cloud_transcribe", Json{{"request", {{"asr_config", config()}}}},
       "invalid args `request` for command `cloud_transcribe`: missing field `sample_rate`"},
      {"cloud_transcribe", Json{{"request", {{"sample_rate", -1}, {"asr_config", config()}}}},
       "invalid args `request` for command `cloud_transcribe`: invalid value: integer `-1`, expected u32"},
      {"cloud_transcribe", Json{{"request", {{"sample_rate", 16000.0}, {"asr_config", config()}}}},
       "invalid args `request` for command `cloud_transcribe`: invalid type: floating point `16000.0`, expected u32"},
      {"cloud_transcribe", shell::Bytes{1, 2, 3},
       "command cloud_transcribe expected a value for key request but the IPC call used a bytes payload"},
      {"test_asr_connection", shell::Bytes{},
       "command test_asr_connection expected a value for key config but the IPC call used a bytes payload"},
      {"test_asr_connection", Json{{"config", {{"api_key", "k"}}}},
       "invalid args `config` for command `test_asr_connection`: missing field `provider`"},
      {"test_asr_connection", Json{{"config", {{"provider", nullptr}}}},
       "invalid args `config` for command `test_asr_connection`: invalid type: null, expected a string"},
      {"cloud_transcribe_raw", Json{{"request", header}}, "Expected a binary request body"},
      {"cloud_transcribe_raw", shell::Bytes{1, 0, 0}, "Binary request body is too short"},
      {"cloud_transcribe_raw", frame(R"({"sample_rate":16000,"asr_config":{"provider":"x"},"hotwords":[],"hotwords":[]})", ""),
       "Invalid request parameters: duplicate field `hotwords` at line 1 column 76"},
      {"cloud_transcribe_raw", frame(R"({"asr_config":{"provider":"x"}})", "\x01\x02"),
       "Invalid request parameters: missing field `sample_rate` at line 1 column 31"},
      {"cloud_transcribe_raw", frame(R"({"sample_rate":16000,"asr_config":{"provider":"x"}} {"x":1})", ""),
       "Invalid request parameters: trailing characters at line 1 column 53"},
      // A configuration given as an array: up to its four members.
      {"cloud_transcribe", Json{{"request", {{"sample_rate", 16000}, {"asr_config", Json::parse(R"(["x","k","",{},1])")}}}},
       "invalid args `request` for command `cloud_transcribe`: invalid length 5, expected fewer elements in array"},
      {"cloud_transcribe", Json{{"request", {{"sample_rate", 16000}, {"asr_config", Json::array()}}}},
       "invalid args `request` for command `cloud_transcribe`: invalid length 0, expected struct AsrProviderConfig with 4 "
       "elements"},
      {"cloud_transcribe_raw", frame(R"({"sample_rate":16000,"asr_config":["x","k","",{},1]})", ""),
       "Invalid request parameters: invalid length 5, expected fewer elements in array at line 1 column 52"},
      {"cloud_transcribe_raw", frame("{\"sample_rate\":16000,\n\"asr_config\":{\"provider\":\"x\",\"provider\":\"y\"}}", ""),
       "Invalid request parameters: duplicate field `provider` at line 2 column 40"},
  };
  for (const auto& c : cases) {
    const std::string e = error_of(call(c.name, c.payload));
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(e.starts_with(c.error)) << e;
    } else {
      EXPECT_EQ(e, c.error);
    }
  }
  EXPECT_TRUE(peer.seen().empty());
}

TEST_F(AsrCommands, ConfigArrayFormAndUnknownProvider) {
  const auto one = call("test_asr_connection", Json{{"config", Json::array({"nope"})}});
  EXPECT_EQ(error_of(one), "vokra_error:connect_failed:ASR provider \"nope\" is not implemented");
  // The array form is provider, api_key, app_id, extra: the key is second.
  peer.reply({200, "{}"});
  const auto two = call("test_asr_connection",
                        Json{{"config", Json::array({"openai_compat_transcribe", "k-second", "", {{"baseUrl", peer.base()}}})}});
  ASSERT_TRUE(std::holds_alternative<Json>(two)) << error_of(two);
  EXPECT_EQ(peer.seen().back().header("Authorization"), "Bearer k-second");
  const auto bad = call("test_asr_connection", Json{{"config", Json::array()}});
  EXPECT_NE(error_of(bad).find("invalid length 0"), std::string::npos) << error_of(bad);
  peer.script([](const FakePeer::Seen&) { return FakePeer::Reply{401, R"({"error":"no"})"}; });
  const auto failed = call("test_asr_connection", Json{{"config", config()}});
  ASSERT_TRUE(std::holds_alternative<Json>(failed)) << error_of(failed);
  const Json& r = std::get<Json>(failed);
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("vokra_error:provider_bad_key:API error 401 Unauthorized"));
  EXPECT_EQ(r["detail"], "");
}

// Every model the speech catalogue lets the user give an address ("Endpoint
// address (optional)") is dictated and tested through that address with the
// provider's own path after it: the key goes to the relay and nowhere else.
TEST_F(AsrCommands, ASavedRelayAddressGetsTheDictationAndTheTestWithTheKey) {
  streaming::LiveEnv live;
  live.asr.endpoints = env.endpoints;  // the "public" hosts are the fixture's peer
  live.asr.timings = env.timings;
  streaming::set_live_env(live);
  struct Restore {
    ~Restore() { streaming::set_live_env(streaming::LiveEnv{}); }
  } restore;

  FakePeer relay;
  relay.script([](const FakePeer::Seen& s) {
    FakePeer::Reply r;
    if (s.target.ends_with(":generateContent")) r.body = R"({"candidates":[{"content":{"parts":[{"text":"via relay"}]}}]})";
    else if (s.target.ends_with("/chat/completions")) r.body = R"({"choices":[{"message":{"content":"via relay"}}]})";
    else r.body = R"({"text":"via relay"})";
    return r;
  });
  struct Case {
    std::string provider;  // as the catalogue's models marked for a custom address send it
    std::string path;      // what the user typed after the relay's origin
    std::string target;    // where the request must land
    std::string key_header;
    std::string key_value;
  };
  const Case cases[] = {
      {"gemini_transcribe", "/v1beta/", "/v1beta/models/gemini-3.5-transcribe:generateContent", "x-goog-api-key", "k-relay"},
      {"openrouter_transcribe", "/api/v1", "/api/v1/audio/transcriptions", "Authorization", "Bearer k-relay"},
      {"groq_whisper", "/openai/v1", "/openai/v1/audio/transcriptions", "Authorization", "Bearer k-relay"},
      {"openai_transcribe", "/v1", "/v1/audio/transcriptions", "Authorization", "Bearer k-relay"},
      {"qwen_chat_audio", "/compatible-mode/v1", "/compatible-mode/v1/chat/completions", "Authorization", "Bearer k-relay"},
      {"openai_compat", "/v1", "/v1/audio/transcriptions", "Authorization", "Bearer k-relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    const Json config{{"provider", c.provider}, {"api_key", "k-relay"}, {"extra", {{"baseUrl", relay.base() + c.path}}}};
    const std::size_t before = relay.seen().size();
    const auto dictated = call("cloud_transcribe", Json{{"request", {{"audio_b64", base64::encode(pcm(640))},
                                                                     {"sample_rate", 16000},
                                                                     {"asr_config", config},
                                                                     {"hotwords", Json::array()}}}});
    ASSERT_TRUE(std::holds_alternative<Json>(dictated)) << error_of(dictated);
    EXPECT_EQ(std::get<Json>(dictated)["text"], "via relay");
    const auto tested = call("test_asr_connection", Json{{"config", config}});
    ASSERT_TRUE(std::holds_alternative<Json>(tested)) << error_of(tested);
    EXPECT_EQ(std::get<Json>(tested)["ok"], true) << std::get<Json>(tested).dump();
    const auto seen = relay.seen();
    ASSERT_EQ(seen.size(), before + 2);
    for (std::size_t i = before; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].target, c.target);
      EXPECT_EQ(seen[i].header(c.key_header), c.key_value);
    }
  }
  EXPECT_TRUE(peer.seen().empty()) << "a public host was sent " << peer.seen().front().target;
}

// A relay address whose NUL hides another host: the card shows the relay,
// curl would have read the decoy. Neither the dictation nor the test sends
// the key or the audio anywhere, and both say why.
TEST_F(AsrCommands, ARelayAddressThatCouldReachAnotherHostSendsNothing) {
  using namespace std::string_literals;
  FakePeer relay;
  ::vokra::testing::SilentListener decoy(64, "127.0.0.2");
  const std::string shown = relay.base().substr(7);  // "127.0.0.1:<port>"
  const std::string hidden = "http://127.0.0.2:"s + std::to_string(decoy.port()) + "\0@"s + shown;
  for (const char* provider : {"openai_compat", "openai_transcribe", "groq_whisper", "gemini_transcribe",
                               "openrouter_transcribe", "qwen_chat_audio"}) {
    SCOPED_TRACE(provider);
    const Json config{{"provider", provider}, {"api_key", "k-relay"}, {"extra", {{"baseUrl", hidden + "/v1"}}}};
    const auto dictated = call("cloud_transcribe", Json{{"request", {{"audio_b64", base64::encode(pcm(640))},
                                                                     {"sample_rate", 16000},
                                                                     {"asr_config", config},
                                                                     {"hotwords", Json::array()}}}});
    EXPECT_NE(error_of(dictated).find("the address cannot be used: it holds a control character (U+0000)"),
              std::string::npos)
        << error_of(dictated);
    const auto tested = call("test_asr_connection", Json{{"config", config}});
    ASSERT_TRUE(std::holds_alternative<Json>(tested)) << error_of(tested);
    EXPECT_EQ(std::get<Json>(tested)["ok"], false);
    EXPECT_NE(std::get<Json>(tested)["message"].get<std::string>().find("the address cannot be used"), std::string::npos)
        << std::get<Json>(tested).dump();
  }
  EXPECT_EQ(decoy.drain(), 0u) << "the key went to a host the card never showed";
  EXPECT_TRUE(relay.seen().empty());
  EXPECT_TRUE(peer.seen().empty());
}

// Where only JSON is an answer, a bare value (null, a number, a string) or
// an array is a broken one, never an empty transcript reported as a success,
// in a dictation and in its connection test alike.
TEST_F(AsrCommands, ABareJsonValueIsNoAnswerWhereJsonIsExpected) {
  const PublicHostsAtPeer hosts(env);
  const std::string base = peer.base() + "/v1";
  for (const char* provider : {"groq_whisper", "openai_transcribe", "openai_chat_audio", "openai_chat_audio_standard", "qwen",
                               "mimo", "gemini_transcribe", "openrouter_transcribe", "doubao"}) {
    for (const std::string body : {"null", "42", "\"hello\"", "true", "[]", R"([{"text":"hello"}])"}) {
      SCOPED_TRACE(std::string(provider) + " / " + body);
      peer.script([body](const FakePeer::Seen&) { return FakePeer::Reply{200, body}; });
      const Json cfg{{"provider", provider}, {"api_key", "k"}, {"extra", {{"baseUrl", base}, {"model", "bare"}}}};
      const Json header{{"sample_rate", 16000}, {"asr_config", cfg}, {"hotwords", Json::array()}};
      const std::string e = error_of(call("cloud_transcribe_raw", frame(header.dump(), pcm(640))));
      EXPECT_TRUE(e.starts_with("vokra_error:")) << e;
      EXPECT_NE(e.find(", not an object"), std::string::npos) << e;
      const auto tested = call("test_asr_connection", Json{{"config", cfg}});
      ASSERT_TRUE(std::holds_alternative<Json>(tested)) << error_of(tested);
      EXPECT_EQ(std::get<Json>(tested)["ok"], false) << std::get<Json>(tested).dump();
      EXPECT_NE(std::get<Json>(tested)["message"].get<std::string>().find(", not an object"), std::string::npos)
          << std::get<Json>(tested).dump();
    }
  }
}

// A transcript of another type than text, where each provider's answer
// carries its words, is a broken answer, never an empty transcript
// reported as a success.
TEST_F(AsrCommands, ATranscriptOfAnotherTypeIsNoAnswerForAnyProvider) {
  const PublicHostsAtPeer hosts(env);
  const std::string base = peer.base() + "/v1";
  const std::string chat_number = R"({"choices":[{"message":{"content":12}}]})";
  const std::string chat_part = R"({"choices":[{"message":{"content":[{"text":["hello"]}]}}]})";
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"groq_whisper", {R"({"text":12})"}},
      {"openai_transcribe", {R"({"text":{"value":"hello"}})"}},
      {"openrouter_transcribe", {R"({"text":12})", R"({"text":null})"}},
      {"openai_chat_audio", {chat_number, chat_part}},
      {"openai_chat_audio_standard", {chat_number}},
      {"mimo", {chat_number, chat_part}},
      {"qwen", {R"({"output":{"choices":[{"message":{"content":[{"text":12}]}}]}})"}},
      {"gemini_transcribe", {R"({"candidates":[{"content":{"parts":[{"text":true}]}}]})"}},
      {"doubao", {R"({"result":{"text":12}})", R"({"result":[{"text":"hello"}]})"}},
      // So is a step on the way to the words of another type than the way needs.
      {"openai_chat_audio", {R"({"choices":{"message":{"content":"hello"}}})", R"({"choices":["hello"]})"}},
      {"mimo", {R"({"choices":[{"message":"hello"}]})", R"({"choices":[{"message":{"content":["hello ",["world"]]}}]})"}},
      {"qwen",
       {R"({"output":"hello"})", R"({"output":{"choices":{"message":{"content":[{"text":"hello"}]}}}})",
        R"({"output":{"choices":[{"message":{"content":{"text":"hello"}}}]}})"}},
      {"gemini_transcribe",
       {R"({"candidates":[{"content":{"parts":{"text":"hello"}}}]})", R"({"candidates":{"content":{"parts":[]}}})",
        R"({"candidates":[{"content":{"parts":[{"audioTranscription":{"text":7}}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"audioTranscription":"hello"}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"text":"hello "},"world"]}}]})"}},
  };
  for (const auto& [provider, bodies] : cases) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(std::string(provider) + " / " + body);
      peer.script([body](const FakePeer::Seen&) { return FakePeer::Reply{200, body}; });
      const Json cfg{{"provider", provider}, {"api_key", "k"}, {"extra", {{"baseUrl", base}, {"model", "typed"}}}};
      const Json header{{"sample_rate", 16000}, {"asr_config", cfg}, {"hotwords", Json::array()}};
      const std::string e = error_of(call("cloud_transcribe_raw", frame(header.dump(), pcm(640))));
      EXPECT_TRUE(e.starts_with("vokra_error:")) << e;
      EXPECT_NE(e.find("Failed to parse response: the answer's \""), std::string::npos) << e;
    }
  }
}

// Every chat-style answer reads its message's content one way: text, or
// each of its parts in turn. Qwen flash read the first part alone, and a
// content of text as no words.
TEST_F(AsrCommands, AChatContentIsReadWholeByEveryChatStyleProvider) {
  const PublicHostsAtPeer hosts(env);
  const std::string base = peer.base() + "/v1";
  const std::string parts = R"([{"text":"hello "},{"text":"world"}])";
  const std::string text = R"("hello world")";
  for (const char* provider : {"qwen", "mimo", "openai_chat_audio"}) {
    for (const std::string& content : {parts, text}) {
      const std::string message = R"({"choices":[{"message":{"content":)" + content + "}}]}";
      const std::string body = std::string(provider) == "qwen" ? R"({"output":)" + message + "}" : message;
      SCOPED_TRACE(std::string(provider) + " / " + body);
      peer.script([body](const FakePeer::Seen&) { return FakePeer::Reply{200, body}; });
      const Json cfg{{"provider", provider}, {"api_key", "k"}, {"extra", {{"baseUrl", base}, {"model", "typed"}}}};
      const Json header{{"sample_rate", 16000}, {"asr_config", cfg}, {"hotwords", Json::array()}};
      const auto answer = call("cloud_transcribe_raw", frame(header.dump(), pcm(640)));
      ASSERT_TRUE(std::holds_alternative<Json>(answer)) << error_of(answer);
      EXPECT_EQ(std::get<Json>(answer)["text"], "hello world");
    }
  }
}

// A web app that answers every path with its page, and whose chat endpoint
// works: the connection test judges the transcriptions answer as a
// dictation would, so it reports and remembers chat, and the dictations
// after it are recognised instead of failing on the page until a restart.
TEST_F(AsrCommands, AConnectionTestNeverSettlesOnAPathThatAnswersAPage) {
  peer.script([](const FakePeer::Seen& s) {
    if (s.target.ends_with("/audio/transcriptions")) {
      return FakePeer::Reply{200, "<!DOCTYPE html><html><body>My app</body></html>", {{"Content-Type", "text/html"}}};
    }
    return FakePeer::Reply{200, R"({"choices":[{"message":{"content":"from chat"}}]})"};
  });
  const Json cfg{{"provider", "openai_compat"},
                 {"api_key", "k"},
                 {"extra", {{"baseUrl", peer.base() + "/v1"}, {"model", "catch-all-app"}}}};
  const auto tested = call("test_asr_connection", Json{{"config", cfg}});
  ASSERT_TRUE(std::holds_alternative<Json>(tested)) << error_of(tested);
  const Json& r = std::get<Json>(tested);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_NE(r["message"].get<std::string>().find("[/chat/completions \u00B7 hotwords: sent as context]"), std::string::npos)
      << r.dump();
  const std::size_t probed = peer.seen().size();
  EXPECT_EQ(probed, 2u);

  const Json header{{"sample_rate", 16000}, {"asr_config", cfg}, {"hotwords", Json::array()}};
  const auto dictated = call("cloud_transcribe_raw", frame(header.dump(), pcm(640)));
  ASSERT_TRUE(std::holds_alternative<Json>(dictated)) << error_of(dictated);
  EXPECT_EQ(std::get<Json>(dictated)["text"], "from chat");
  ASSERT_EQ(peer.seen().size(), probed + 1);
  EXPECT_TRUE(peer.seen().back().target.ends_with("/chat/completions")) << peer.seen().back().target;
}

// An address no request can use is refused with its reason on every path,
// speech and clean-up alike, never with a bare "builder error".
TEST_F(AsrCommands, AnUnusableAddressIsRefusedWithItsReasonEverywhere) {
  for (const std::string address : {"127.0.0.1:9/v1", "http://127.0.0.1:99999/v1"}) {
    SCOPED_TRACE(address);
    const auto verdict = web_address::judge(address);
    ASSERT_TRUE(std::holds_alternative<web_address::Refusal>(verdict));
    const std::string reason = std::get<web_address::Refusal>(verdict).reason;
    const Json speech{{"provider", "openai_compat_transcribe"}, {"api_key", "k"}, {"extra", {{"baseUrl", address}}}};
    const Json header{{"sample_rate", 16000}, {"asr_config", speech}, {"hotwords", Json::array()}};
    std::vector<std::string> said{error_of(call("cloud_transcribe_raw", frame(header.dump(), pcm(640)))),
                                  std::get<Json>(call("test_asr_connection", Json{{"config", speech}}))["message"]};
    for (const char* provider : {"deepseek", "ollama"}) {
      const Json cfg{{"provider", provider}, {"api_url", address}, {"api_key", "k"}, {"model", "m"}};
      said.push_back(error_of(call("cloud_polish", Json{{"request", {{"text", "hi"}, {"ai_config", cfg}, {"system_prompt", nullptr}}}})));
      said.push_back(std::get<Json>(call("test_ai_connection", Json{{"config", cfg}}))["message"]);
    }
    for (const std::string& s : said) EXPECT_NE(s.find("builder error: " + reason), std::string::npos) << s;
  }
  EXPECT_TRUE(peer.seen().empty());
}

// Every reader of a service's reply, for speech and for clean-up, reads one
// body alike: the answer judge decodes what its mark or charset names and
// refuses what it cannot read as text, so no place pastes U+FFFD marks as a
// result and none takes a page for a working endpoint.
TEST_F(AsrCommands, EveryPlaceThatReadsAReplyJudgesItAlike) {
  const PublicHostsAtPeer hosts(env);
  struct Body {
    const char* label;
    std::string text;          // what the service means to say
    std::string content_type;
    std::function<std::string(const std::string&)> encode;  // the JSON body as sent
    std::string refused;       // empty: every place reads `text`
  };
  auto same = [](const std::string& b) { return b; };
  const Body bodies[] = {
      {"UTF-8", "你好 there", "application/json", same, ""},
      {"UTF-16LE with its mark", "hello 你好", "application/json", [](const std::string& b) { return to_utf16(b, true, true); }, ""},
      {"UTF-16BE with its mark, a character past U+FFFF", "hi \xF0\x9F\x98\x80", "application/json",
       [](const std::string& b) { return to_utf16(b, false, true); }, ""},
      {"UTF-16LE declared, no mark", "hello", "application/json; charset=utf-16le",
       [](const std::string& b) { return to_utf16(b, true, false); }, ""},
      {"GBK declared", "你好", "application/json; charset=GBK",
       [](const std::string& b) { return replaced(b, "你好", "\xC4\xE3\xBA\xC3"); }, ""},
      {"GBK undeclared", "你好", "application/json", [](const std::string& b) { return replaced(b, "你好", "\xC4\xE3\xBA\xC3"); },
       "not UTF-8 text"},
      {"GBK declared, a byte that is not GBK", "你好", "application/json; charset=gbk",
       [](const std::string& b) { return replaced(b, "你好", "\xC4\xE3\x81\x7F"); }, "not the GBK text its charset names"},
      {"GBK named twice alike", "你好", "application/json; charset=GBK; charset=\"gbk\"",
       [](const std::string& b) { return replaced(b, "你好", "\xC4\xE3\xBA\xC3"); }, ""},
      {"two different charsets named", "你好", "application/json; charset=utf-8; charset=gbk",
       [](const std::string& b) { return replaced(b, "你好", "\xC4\xE3\xBA\xC3"); }, "names two charsets, UTF-8 and GBK"},
      {"UTF-8 declared, bytes that are not UTF-8", "你好", "application/json; charset=utf-8",
       [](const std::string& b) { return replaced(b, "你好", "\xC4\xE3\xBA\xC3"); }, "not the UTF-8 text its charset names"},
      // A label copied onto a body it does not describe: read as UTF-16, the
      // ASCII JSON would be CJK text (or, odd in length, no UTF-16 at all).
      {"UTF-16 declared on an ASCII body", "hello there", "application/json; charset=utf-16", same, ""},
      {"UTF-16 declared on an ASCII body one byte longer", "hello there!", "application/json; charset=utf-16", same, ""},
      // An unpaired surrogate is no character: never read as U+FFFD.
      {"UTF-16LE with its mark, an unpaired high surrogate", "hi #", "application/json",
       [](const std::string& b) { return replaced(to_utf16(b, true, true), std::string("#\0", 2), std::string("\0\xD8", 2)); },
       "not the UTF-16 text its byte-order mark names: an unpaired surrogate"},
      {"UTF-16BE by its zero bytes, an unpaired low surrogate", "hi #", "application/json",
       [](const std::string& b) { return replaced(to_utf16(b, false, false), std::string("\0#", 2), std::string("\xDC\0", 2)); },
       "not well-formed UTF-16 text: an unpaired surrogate"},
      {"UTF-16LE declared, an unpaired surrogate", "hi #", "application/json; charset=UTF-16LE",
       [](const std::string& b) { return replaced(to_utf16(b, true, false), std::string("#\0", 2), std::string("\0\xD8", 2)); },
       "not the UTF-16LE text its charset names: an unpaired surrogate"},
      // Converters that hand on a lone surrogate: refused, or the bytes read
      // as the UTF-8 they also are, never U+FFFD.
      {"CESU-8 declared, an unpaired surrogate", "go #", "application/json; charset=CESU-8",
       [](const std::string& b) { return replaced(b, "#", "\xED\xA0\x80"); }, "not the CESU-8 text its charset names: an unpaired surrogate"},
      {"UTF-7 declared, an unpaired surrogate", "go +2AA- on", "application/json; charset=utf-7", same, ""},
      {"UTF-8 named twice by two of its names", "你好", "application/json; charset=utf-8; charset=utf_8", same, ""},
      {"Latin-1 named twice by two of its names", "caf\xC3\xA9", "application/json; charset=latin1; charset=ISO-8859-1",
       [](const std::string& b) { return replaced(b, "\xC3\xA9", "\xE9"); }, ""},
      // JSON is UTF-8 whatever a one-byte charset's label says: read by it,
      // UTF-8 text is other text that is still JSON. GBK keeps its label,
      // as its pairs are often well-formed UTF-8 too.
      {"UTF-8 labelled ISO-8859-1", "caf\xC3\xA9 你好", "application/json; charset=ISO-8859-1", same, ""},
      {"UTF-8 labelled windows-1252", "caf\xC3\xA9 你好", "application/json; charset=windows-1252", same, ""},
      {"GBK declared, bytes that are UTF-8 too", "谢谢", "application/json; charset=gbk",
       [](const std::string& b) { return replaced(b, "谢谢", "\xD0\xBB\xD0\xBB"); }, ""},
      // Parameters read as HTTP writes them: quoted values hold ";" and
      // escape with a backslash, names go by any case.
      {"a quoted parameter holding ;charset=", "你好", "application/json; foo=\"a;charset=gbk\"; charset=utf-8", same, ""},
      {"an escaped quote inside a quoted parameter", "你好",
       "application/json; foo=\"x\\\";charset=utf-8\"; CharSet=\"G\\BK\"",
       [](const std::string& b) { return replaced(b, "你好", "\xC4\xE3\xBA\xC3"); }, ""},
      // Named wrongly, a charset can still decode: the words it gives are
      // not JSON, as the label says the body is.
      {"UTF-16LE labelled UTF-16BE", "hello", "application/json; charset=utf-16be",
       [](const std::string& b) { return to_utf16(b, true, false); }, "names JSON, but the body is not JSON"},
      {"a web app's page", "x", "text/html", [](const std::string&) { return std::string("<!DOCTYPE html><html>app</html>"); },
       "markup page"},
      // One reading of the header gives the type and the charset alike.
      {"a type in odd case and spacing", "你好", "  Application/JSON ;CharSet=GBK ",
       [](const std::string& b) { return replaced(b, "你好", "\xC4\xE3\xBA\xC3"); }, ""},
      {"a JSON suffix type, named wrongly", "hello", "application/problem+json; charset=utf-16be",
       [](const std::string& b) { return to_utf16(b, true, false); }, "names JSON, but the body is not JSON"},
      {"the older JSON type, named wrongly", "hello", "TEXT/JSON; charset=utf-16be",
       [](const std::string& b) { return to_utf16(b, true, false); }, "names JSON, but the body is not JSON"},
      {"a malformed type, whose charset is not believed", "你好", "application /json; charset=gbk",
       [](const std::string& b) { return replaced(b, "你好", "\xC4\xE3\xBA\xC3"); }, "names no charset"},
  };

  const std::string base = peer.base() + "/v1";
  auto speech = [&](std::string provider) {
    return Json{{"provider", provider}, {"api_key", "k"}, {"extra", {{"baseUrl", base}, {"model", "judge-" + provider}}}};
  };
  auto llm = [&](std::string provider) {
    return Json{{"provider", provider}, {"api_url", provider == "ollama" ? peer.base() : base}, {"api_key", "k"}, {"model", "m"}};
  };
  auto transcription = [](const std::string& t) { return Json{{"text", t}}.dump(); };
  auto chat = [](const std::string& t) { return Json{{"choices", {{{"message", {{"content", t}}}}}}}.dump(); };
  auto ollama = [](const std::string& t) { return Json{{"response", t}, {"done", true}}.dump(); };
  auto qwen = [](const std::string& t) {
    return Json{{"output", {{"choices", {{{"message", {{"content", {{{"text", t}}}}}}}}}}}}.dump();
  };
  auto gemini = [](const std::string& t) {
    return Json{{"candidates", {{{"content", {{"parts", {{{"text", t}}}}}}, {"finishReason", "STOP"}}}}}.dump();
  };
  auto doubao = [](const std::string& t) { return Json{{"result", {{"text", t}}}}.dump(); };
  enum class Kind { Dictation, SpeechTest, CleanUp, ModelTest };
  struct Place {
    std::string label;
    Kind kind;
    Json config;
    std::function<std::string(const std::string&)> wrap;
  };
  const Place places[] = {
      {"compat transcriptions dictation", Kind::Dictation, speech("openai_compat_transcribe"), transcription},
      {"groq dictation", Kind::Dictation, speech("groq_whisper"), transcription},
      {"chat audio dictation", Kind::Dictation, speech("openai_chat_audio"), chat},
      {"qwen flash dictation", Kind::Dictation, speech("qwen"), qwen},
      {"mimo dictation", Kind::Dictation, speech("mimo"), chat},
      {"gemini dictation", Kind::Dictation, speech("gemini_transcribe"), gemini},
      {"openrouter dictation", Kind::Dictation, speech("openrouter_transcribe"), transcription},
      {"doubao flash dictation", Kind::Dictation, speech("doubao"), doubao},
      {"compat transcriptions test", Kind::SpeechTest, speech("openai_compat_transcribe"), transcription},
      {"groq test", Kind::SpeechTest, speech("groq_whisper"), transcription},
      {"chat audio test", Kind::SpeechTest, speech("openai_chat_audio"), chat},
      {"qwen flash test", Kind::SpeechTest, speech("qwen"), qwen},
      {"mimo test", Kind::SpeechTest, speech("mimo"), chat},
      {"gemini test", Kind::SpeechTest, speech("gemini_transcribe"), gemini},
      {"openrouter test", Kind::SpeechTest, speech("openrouter_transcribe"), transcription},
      {"doubao flash test", Kind::SpeechTest, speech("doubao"), doubao},
      {"OpenAI-compatible clean-up", Kind::CleanUp, llm("deepseek"), chat},
      {"Ollama clean-up", Kind::CleanUp, llm("ollama"), ollama},
      {"OpenAI-compatible test", Kind::ModelTest, llm("openai_compat"), chat},
      {"Ollama test", Kind::ModelTest, llm("ollama"), ollama},
  };
  for (const auto& b : bodies) {
    for (const auto& p : places) {
      SCOPED_TRACE(std::string(b.label) + " / " + p.label);
      const std::string sent = b.encode(p.wrap(b.text));
      peer.script([sent, ct = b.content_type](const FakePeer::Seen&) { return FakePeer::Reply{200, sent, {{"Content-Type", ct}}}; });
      shell::Answer answer;
      switch (p.kind) {
        case Kind::Dictation: {
          const Json header{{"sample_rate", 16000}, {"asr_config", p.config}, {"hotwords", Json::array()}};
          answer = call("cloud_transcribe_raw", frame(header.dump(), pcm(640)));
          break;
        }
        case Kind::SpeechTest: answer = call("test_asr_connection", Json{{"config", p.config}}); break;
        case Kind::CleanUp:
          answer = call("cloud_polish", Json{{"request", {{"text", "hi"}, {"ai_config", p.config}, {"system_prompt", nullptr}}}});
          break;
        case Kind::ModelTest: answer = call("test_ai_connection", Json{{"config", p.config}}); break;
      }
      if (p.kind == Kind::Dictation || p.kind == Kind::CleanUp) {
        if (b.refused.empty()) {
          ASSERT_TRUE(std::holds_alternative<Json>(answer)) << error_of(answer);
          EXPECT_EQ(std::get<Json>(answer)["text"], b.text);
        } else {
          EXPECT_NE(error_of(answer).find(b.refused), std::string::npos) << error_of(answer);
        }
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<Json>(answer)) << error_of(answer);
      const Json& r = std::get<Json>(answer);
      // A test passes only on what a dictation or clean-up could read, and
      // says why not as that would.
      EXPECT_EQ(r["ok"], b.refused.empty()) << r.dump();
      if (!b.refused.empty()) {
        EXPECT_NE(r["message"].get<std::string>().find(b.refused), std::string::npos) << r.dump();
      } else if (p.kind == Kind::ModelTest) {
        // The model's test shows the reply clean-up would read.
        EXPECT_TRUE(r["detail"].get<std::string>().ends_with("\nReply: " + b.text)) << r.dump();
      }
    }
  }
}

TEST_F(AsrCommands, HotwordCapabilityCommands) {
  const auto one = call("asr_hotword_capability", Json{{"provider", "gemini_live_transcribe"}});
  ASSERT_TRUE(std::holds_alternative<Json>(one)) << error_of(one);
  EXPECT_EQ(std::get<Json>(one).dump(),
            R"({"streaming":"protocol_has_no_slot","buffered":"instruction","hasStreamingPath":true,"streamingClientCap":null,"bufferedClientCap":100})");
  const auto chat = call("asr_hotword_capability", Json{{"provider", "openai_compat"}, {"extra", {{"protocol", "chat"}}}});
  EXPECT_EQ(std::get<Json>(chat)["buffered"], "instruction");
  EXPECT_EQ(error_of(call("asr_hotword_capability", Json::object())),
            "command asr_hotword_capability missing required key provider");
  const auto matrix = call("asr_hotword_capability_matrix", Json::object());
  ASSERT_TRUE(std::holds_alternative<Json>(matrix));
  EXPECT_EQ(std::get<Json>(matrix).size(), 19u);
}

}  // namespace
}  // namespace vokra::providers
