// The pure rules of the speech providers: WAV bytes, URLs and models, the
// request bodies, hotword texts, the echo rule, usage figures, the status
// texts and the hotword capability table.
#include <gtest/gtest.h>

#include "providers/asr_builders.h"
#include "providers/asr_clients.h"
#include "providers/asr_frame.h"
#include "providers/doubao_common.h"
#include "providers/hotword_capability.h"
#include "providers/protocol_cache.h"

namespace vokra::providers {
namespace {

// Builds a config with the fixed key "k" and an empty third field. Leaving out extra passes JSON
// null, so the rules below must read null as no options at all, just like an object without the
// wanted member.
AsrProviderConfig cfg(std::string provider, Json extra = nullptr) {
  return AsrProviderConfig{std::move(provider), "k", "", std::move(extra)};
}

// Reads a little-endian 32-bit field, starting at the highest byte. The caller must make sure that
// at + 3 is inside the string, because operator[] does not check. The cast to unsigned char
// matters where char is signed: 16000 is stored as 80 3E 00 00, and a sign-extended 80 would set
// the upper bits of the result.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

TEST(PcmToWav, HeaderFieldsAroundUnchangedPcm) {
  const std::string pcm(1600, '\x5A');
  const std::string wav = pcm_to_wav(pcm, 16000);
  // The header takes 44 bytes, so 1600 bytes of PCM give 1644. The RIFF size at offset 4 leaves
  // out its own tag and size field: 1644 - 8 = 1636.
  ASSERT_EQ(wav.size(), 1644u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), 1636u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  // Format tag 1 (PCM) and one channel, as two 16-bit values. The explicit length 4 is needed
  // because the literal holds zero bytes; without it the string would end after the first byte.
  EXPECT_EQ(wav.substr(20, 4), std::string("\x01\x00\x01\x00", 4));
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  // Bytes per second: 16000 samples of 2 bytes on one channel make 32000. The next check reads the
  // matching 2-byte frame and 16 bits (hex 10) per sample.
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(wav.substr(32, 4), std::string("\x02\x00\x10\x00", 4));
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), 1600u);
  EXPECT_EQ(wav.substr(44), pcm);
  // Odd input still gets a full header. No PCM leaves the bare 44 bytes, and a rate of 0 is
  // written as it is, even with 3 bytes of PCM, which is no whole number of samples.
  EXPECT_EQ(pcm_to_wav("", 0).size(), 44u);
  EXPECT_EQ(u32_at(pcm_to_wav("abc", 0), 24), 0u);
}

TEST(EndpointUrls, BaseUrlRulesPerProfile) {
  AsrEndpoints ep;
  struct Case {
    std::string provider;
    Json extra;
    std::string want;  // empty: missing_base_url
  };
  // Blanks around the address and slashes at its end go, then the path is added unless the address
  // already ends with it. Blankness is judged before the slashes go, so "///" becomes an empty
  // base and yields just the path, while "   " and the number 5 count as missing. groq_whisper
  // falls back to its own host on a blank address, and openai_live_transcribe ignores the address
  // given.
  const Case cases[] = {
      {"openai_compat_transcribe", Json{{"baseUrl", " http://h/v1/ "}}, "http://h/v1/audio/transcriptions"},
      {"openai_compat_transcribe", Json{{"baseUrl", "http://h/v1///"}}, "http://h/v1/audio/transcriptions"},
      {"openai_compat_transcribe", Json{{"baseUrl", "http://h/audio/transcriptions/"}}, "http://h/audio/transcriptions"},
      {"openai_compat_transcribe", Json{{"baseUrl", "///"}}, "/audio/transcriptions"},
      {"openai_compat_transcribe", Json{{"baseUrl", "   "}}, ""},
      {"openai_compat_transcribe", Json{{"baseUrl", 5}}, ""},
      {"groq_whisper", Json{{"baseUrl", "  "}}, ep.groq + "/openai/v1/audio/transcriptions"},
      {"openai_transcribe", nullptr, ep.openai + "/v1/audio/transcriptions"},
      {"openai_live_transcribe", Json{{"baseUrl", "http://other/v1"}}, ep.openai + "/v1/audio/transcriptions"},
  };
  for (const auto& c : cases) {
    auto url = transcriptions_url(cfg(c.provider, c.extra), transcriptions_profile(c.provider, ep));
    if (c.want.empty()) {
      ASSERT_FALSE(url.ok()) << c.provider;
      // Only the start of the message is checked: the error code and the first words of its text.
      EXPECT_TRUE(url.error().starts_with("vokra_error:connect_failed:No endpoint address")) << url.error();
    } else {
      ASSERT_TRUE(url.ok()) << c.provider << " " << url.error();
      EXPECT_EQ(*url, c.want) << c.extra.dump();
    }
  }
  // openai_chat_audio has no default host, so it fails without an address, whereas qwen_chat_audio
  // falls back to one. The plain and the standard form share the same path.
  const Case chat[] = {
      {"openai_chat_audio", nullptr, ""},
      {"qwen_chat_audio", nullptr, ep.dashscope + "/compatible-mode/v1/chat/completions"},
      {"openai_chat_audio", Json{{"baseUrl", "http://h/chat/completions/"}}, "http://h/chat/completions"},
      {"openai_chat_audio_standard", Json{{"baseUrl", "http://h/v1///"}}, "http://h/v1/chat/completions"},
  };
  for (const auto& c : chat) {
    auto url = chat_audio_url(cfg(c.provider, c.extra), chat_audio_profile(c.provider, ep));
    if (c.want.empty()) {
      EXPECT_FALSE(url.ok());
    } else {
      ASSERT_TRUE(url.ok()) << url.error();
      EXPECT_EQ(*url, c.want);
    }
  }
}

// A relay address takes the host's place; the provider's own path follows it
// whether the user stopped at the version or at the host.
TEST(EndpointUrls, RelayAddressOfGeminiAndOpenRouter) {
  AsrEndpoints ep;
  struct Case {
    std::string provider;
    Json extra;
    std::string want;
  };
  // The slash in the model id "m/1" must come out as %2F, or it would open a new path segment. A
  // base ending in the segment v1beta or v1 keeps it; otherwise /v1beta is added. Only a whole
  // last path segment counts: the host v1.relay.test and the path /vault, which merely starts with
  // v, both still get /v1beta.
  const Case gemini[] = {
      {"gemini_transcribe", nullptr, ep.gemini + "/v1beta/models/m%2F1:generateContent"},
      {"gemini_transcribe", Json{{"baseUrl", "  "}}, ep.gemini + "/v1beta/models/m%2F1:generateContent"},
      {"gemini_transcribe", Json{{"baseUrl", " https://relay.test/v1beta/ "}}, "https://relay.test/v1beta/models/m%2F1:generateContent"},
      {"gemini_transcribe", Json{{"baseUrl", "https://relay.test/gemini/v1"}}, "https://relay.test/gemini/v1/models/m%2F1:generateContent"},
      {"gemini_transcribe", Json{{"baseUrl", "https://relay.test//"}}, "https://relay.test/v1beta/models/m%2F1:generateContent"},
      {"gemini_transcribe", Json{{"baseUrl", "https://v1.relay.test"}}, "https://v1.relay.test/v1beta/models/m%2F1:generateContent"},
      {"gemini_transcribe", Json{{"baseUrl", "https://relay.test/vault"}}, "https://relay.test/vault/v1beta/models/m%2F1:generateContent"},
      // The live id's buffered path has no address in the catalogue.
      {"gemini_live_transcribe", Json{{"baseUrl", "https://relay.test/v1beta"}}, ep.gemini + "/v1beta/models/m%2F1:generateContent"},
  };
  for (const auto& c : gemini) EXPECT_EQ(gemini_url(cfg(c.provider, c.extra), ep, "m/1"), c.want) << c.extra.dump();
  // A value that is no string, here 7, falls back to the default host just as null does. An
  // address that already holds the full path is kept, so the path is not added twice.
  const Case openrouter[] = {
      {"openrouter_transcribe", nullptr, ep.openrouter + "/api/v1/audio/transcriptions"},
      {"openrouter_transcribe", Json{{"baseUrl", 7}}, ep.openrouter + "/api/v1/audio/transcriptions"},
      {"openrouter_transcribe", Json{{"baseUrl", " https://relay.test/api/v1/ "}}, "https://relay.test/api/v1/audio/transcriptions"},
      {"openrouter_transcribe", Json{{"baseUrl", "https://relay.test/api/v1/audio/transcriptions"}}, "https://relay.test/api/v1/audio/transcriptions"},
  };
  for (const auto& c : openrouter) EXPECT_EQ(openrouter_url(cfg(c.provider, c.extra), ep), c.want) << c.extra.dump();
}

TEST(Models, OverridesDefaultsAndFixedIds) {
  AsrEndpoints ep;
  EXPECT_EQ(transcriptions_model(cfg("groq_whisper", Json{{"model", " whisper-large-v3 "}}),
                                 transcriptions_profile("groq_whisper", ep)),
            "whisper-large-v3");
  // The buffered path of the live id has a fixed model: the "x" given here is ignored.
  EXPECT_EQ(transcriptions_model(cfg("openai_live_transcribe", Json{{"model", "x"}}),
                                 transcriptions_profile("openai_live_transcribe", ep)),
            "gpt-transcribe");
  // An empty model counts as none and gives the default, as do the blank string and the number
  // further down.
  EXPECT_EQ(transcriptions_model(cfg("openai_compat_transcribe", Json{{"model", ""}}),
                                 transcriptions_profile("openai_compat_transcribe", ep)),
            "whisper-1");
  // For the same live id, the buffered model ignores the setting while the live model on the next
  // line takes it, trimmed. A change to one function must not leak into the other.
  EXPECT_EQ(gemini_model(cfg("gemini_live_transcribe", Json{{"model", "m"}})), "gemini-3.5-transcribe");
  EXPECT_EQ(gemini_live_model(cfg("gemini_live_transcribe", Json{{"model", " m "}})), "m");
  EXPECT_EQ(gemini_model(cfg("gemini_transcribe", Json{{"model", "  "}})), "gemini-3.5-transcribe");
  EXPECT_EQ(openrouter_model(cfg("openrouter_transcribe", Json{{"model", 5}})), "openai/gpt-transcribe");
  EXPECT_EQ(openai_live_model(cfg("openai_live_transcribe")), "gpt-live-transcribe");
}

TEST(RequestBodies, MembersInByteOrderAndShapes) {
  const std::string wav = "V0FW";  // the base64 of "WAV"
  // The dumped text is compared, so the order of members counts as well as their values:
  // asr_options, messages, model. This form carries the language in asr_options and the audio as a
  // data URL.
  EXPECT_EQ(build_chat_audio_request("m", wav, std::nullopt, std::string("zh"), false).dump(),
            R"({"asr_options":{"language":"zh"},"messages":[{"content":[{"input_audio":"data:audio/wav;base64,V0FW","type":"input_audio"}],"role":"user"}],"model":"m"})");
  // The last argument picks the standard form. The language then moves from asr_options into a
  // sentence after the default instruction, in a message of its own, and the audio becomes bare
  // base64 with a format member.
  const Json standard = build_chat_audio_request("m", wav, std::nullopt, std::string("zh"), true);
  EXPECT_FALSE(standard.contains("asr_options"));
  EXPECT_EQ(standard["messages"][0]["content"][0]["text"],
            std::string(kDefaultInstruction) + "\n\n音频的语言代码是 zh，按这个语言转写。");
  EXPECT_EQ(standard["messages"][1]["content"][0]["input_audio"].dump(), R"({"data":"V0FW","format":"wav"})");
  // With neither of the two optional texts there is nothing to instruct, so the instruction
  // message is left out and the audio message stands alone.
  EXPECT_EQ(build_chat_audio_request("m", wav, std::nullopt, std::nullopt, true)["messages"].size(), 1u);
  EXPECT_EQ(build_mimo_request("data:x", "auto").dump(),
            R"({"asr_options":{"language":"auto"},"messages":[{"content":[{"input_audio":{"data":"data:x"},"type":"input_audio"}],"role":"user"}],"model":"mimo-v2.5-asr"})");
  EXPECT_EQ(openrouter_request_body("m", "QQ==", std::string("en")).dump(),
            R"({"input_audio":{"data":"QQ==","format":"wav"},"language":"en","model":"m","response_format":"json","temperature":0})");
  EXPECT_EQ(gemini_request_body("", "QQ==").dump(),
            R"({"contents":[{"parts":[{"text":""},{"inline_data":{"data":"QQ==","mime_type":"audio/wav"}}],"role":"user"}],"generationConfig":{"temperature":0}})");
  // size() counts bytes, not characters. A new wording of either text must update its number here,
  // unless it happens to keep the length.
  EXPECT_EQ(kPunctuationHint.size(), 190u);
  EXPECT_EQ(kDefaultInstruction.size(), 213u);
}

TEST(TranscriptionsForm, PartsInOrder) {
  // Joins the part names with a comma after each one, so a single comparison checks their order,
  // their number and that no extra part slipped in.
  auto names = [](const std::vector<http::FormPart>& parts) {
    std::string out;
    for (const auto& p : parts) out += p.name + ",";
    return out;
  };
  // The flag adds the prompt, which goes before the language. Without a language the part is left
  // out, not sent empty.
  EXPECT_EQ(names(build_transcriptions_form("w", "m", std::string("zh"), true)), "file,model,response_format,prompt,language,");
  EXPECT_EQ(names(build_transcriptions_form("w", "m", std::nullopt, false)), "file,model,response_format,");
  // front() also demands that the audio comes first. The part is copied because the vector is a
  // temporary that ends with this statement; a reference to its element would dangle.
  const auto file = build_transcriptions_form("w", "m", std::nullopt, false).front();
  EXPECT_EQ(file.filename, "audio.wav");
  EXPECT_EQ(file.content_type, "audio/wav");
}

TEST(Hotwords, JoinKeepsFirstExactSpelling) {
  // Words are trimmed before they are compared, and the comparison respects case. " alpha "
  // becomes "alpha" and stays beside "Alpha", the second "Alpha" is dropped, and so is the empty
  // word.
  EXPECT_EQ(join_hotwords({"Alpha", " alpha ", "Alpha", "", "Beta"}), "Alpha alpha Beta");
  // If no word is left the result is no value, not an empty string, so a caller can leave the
  // field out.
  EXPECT_EQ(join_hotwords({" ", ""}), std::nullopt);
  EXPECT_EQ(doubao_hotword_context({" a ", "b", "a", "  "}), R"({"hotwords":[{"word":"a"},{"word":"b"}]})");
  EXPECT_EQ(doubao_hotword_context({" "}), std::nullopt);
  // Case is folded, and the blank, the full-width comma and the slash disappear, but the hyphen
  // and the colon stay. The next line shows that letters outside ASCII are folded too and that the
  // ideographic space counts as a blank.
  EXPECT_EQ(normalize_for_echo("Open AI，Whisper/GPT-4: X"), "openaiwhispergpt-4:x");
  EXPECT_EQ(normalize_for_echo("ÄB\u3000C"), "äbc");
}

TEST(HotwordEcho, DropsOnlyAWholeEchoOfThreeOrMore) {
  struct Case {
    std::string transcript;
    std::vector<std::string> hotwords;
    bool dropped;
  };
  // A transcript is dropped when at least three different hotwords match and only separators or
  // joining words remain. "Alpha、beta and GAMMA。" has three matches and a leftover "and", so it
  // goes. "Delta" is real speech and keeps its transcript. "Alpha" and "alpha" fold into one word,
  // which leaves two matches. A transcript of punctuation alone has no match and stays.
  const Case cases[] = {
      {"Alpha、beta and GAMMA。", {"Alpha", "Beta", "Gamma"}, true},
      {"Alpha、Beta", {"Alpha", "Beta"}, false},
      {"Alpha Beta Gamma Delta", {"Alpha", "Beta", "Gamma"}, false},
      {"Alpha, alpha, Beta", {"Alpha", "alpha", "Beta"}, false},
      {"。 。", {"a", "b", "c"}, false},
      {"北京和上海与深圳", {"北京", "上海", "深圳"}, true},
      {"北京和上海以及深圳", {"北京", "上海", "深圳"}, false},  // "及" goes before "以及": "以" stays
      {"New York York", {"York", "New York", "x"}, false},  // longest first: one match each, two in all
  };
  for (const auto& c : cases) {
    // A dropped transcript comes back as an empty string, so emptiness is the whole verdict here.
    EXPECT_EQ(strip_hotword_echo(c.transcript, c.hotwords).empty(), c.dropped) << c.transcript;
  }
}

TEST(Usage, ShortestDecimalsWithoutExponent) {
  // The output has its own order, seconds, total_tokens, cost, whatever the order in the JSON.
  EXPECT_EQ(parse_usage(Json::parse(R"({"usage":{"cost":0.0004,"seconds":3.5,"total_tokens":120}})")),
            "seconds=3.5 total_tokens=120 cost=0.0004");
  EXPECT_EQ(parse_usage(Json::parse(R"({"usage":{}})")), "usage=empty");
  // A number in quotes is not taken as a number. Since no usable figure is left the result is
  // "empty", as it is when usage itself is a plain 7. "absent" is kept for a response without the
  // member, including one that is no object.
  EXPECT_EQ(parse_usage(Json::parse(R"({"usage":{"seconds":"3"}})")), "usage=empty");
  EXPECT_EQ(parse_usage(Json::parse(R"({"usage":7})")), "usage=empty");
  EXPECT_EQ(parse_usage(Json::parse(R"({"text":"x"})")), "usage=absent");
  EXPECT_EQ(parse_usage(Json::parse(R"([1])")), "usage=absent");
  EXPECT_EQ(parse_usage(Json::parse(R"({"usage":{"cost":0.5}})")), "cost=0.5");
  EXPECT_EQ(shortest_decimal(12.0), "12");
  EXPECT_EQ(shortest_decimal(1500), "1500");
  EXPECT_EQ(shortest_decimal(0.00042), "0.00042");
  // The value is written out in full, where common number formatting would switch to 1e-07. Whole
  // numbers get no decimal point: 12.0 gives "12".
  EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
  EXPECT_EQ(shortest_decimal(123456.789), "123456.789");
}

TEST(Volcengine, StatusTextsAndParentheses) {
  EXPECT_EQ(volcengine_status_text("45000081").value_or(""),
            "Volcengine stopped waiting for the next audio packet; the connection stalled while uploading");
  EXPECT_EQ(volcengine_status_text("45000099").value_or(""),
            "The request was rejected; check parameters, audio format, and quota in the Volcengine console");
  // A code need not have eight digits to get a text: seven digits do, and so does "55" below. The
  // single digit "5" and the code 20000000 give none.
  EXPECT_TRUE(volcengine_status_text("4500008").has_value());
  EXPECT_EQ(volcengine_status_text("55").value_or(""), "Volcengine failed to process the request; try again later");
  EXPECT_FALSE(volcengine_status_text("5").has_value());
  EXPECT_FALSE(volcengine_status_text("20000000").has_value());
  EXPECT_EQ(fullwidth_parenthesize(std::string("x")), "\uFF08x\uFF09");
  // An empty string is still a value and gets its brackets; only a missing value stays missing.
  EXPECT_EQ(fullwidth_parenthesize(std::string()), "\uFF08\uFF09");
  EXPECT_EQ(fullwidth_parenthesize(std::nullopt), std::nullopt);
}

TEST(DoubaoCredentials, FormsAndMissingNames) {
  auto auth = [](std::string key, std::string app) {
    return resolve_doubao_auth(AsrProviderConfig{"doubao", std::move(key), std::move(app), nullptr});
  };
  // The app id decides the form, and with it the name reported for a missing key: without an app
  // id it is "API Key", with one it is "Access Token". A key of blanks counts as missing.
  EXPECT_EQ(auth("", "").error(), "API Key");
  EXPECT_EQ(auth("  ", "123").error(), "Access Token");
  // An app id of blanks counts as none, so this takes the single-key form. The key is sent
  // trimmed.
  auto api = auth(" k ", "  ");
  ASSERT_TRUE(api.ok());
  EXPECT_EQ(doubao_auth_headers(*api), (http::Headers{{"X-Api-Key", "k"}}));
  auto legacy = auth("k", " 42 ");
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(doubao_auth_headers(*legacy), (http::Headers{{"X-Api-App-Key", "42"}, {"X-Api-Access-Key", "k"}}));
  EXPECT_EQ(legacy->label(), "app_id+access_key(legacy-console)");
}

TEST(ProtocolChoice, ManualKeyAndClassifiers) {
  EXPECT_EQ(manual_protocol(Json{{"protocol", "chat"}}), kProtoChat);
  EXPECT_EQ(manual_protocol(Json{{"protocol", "chat_standard"}}), kProtoChatStandard);
  EXPECT_EQ(manual_protocol(Json{{"protocol", "transcriptions"}}), kProtoTranscribe);
  // The choice must match exactly: another case, a leading blank, a number or a null config all
  // mean that no manual choice was made.
  for (const Json& no : {Json{{"protocol", "Chat"}}, Json{{"protocol", " chat"}}, Json{{"protocol", 1}}, Json(nullptr)}) {
    EXPECT_EQ(manual_protocol(no), std::nullopt) << no.dump();
  }
  // The key is the trimmed address, a bar and the trimmed model. A config that is no object gives
  // two empty halves, hence "|".
  EXPECT_EQ(protocol_cache_key(Json{{"baseUrl", " http://h/v1 "}, {"model", "m "}}), "http://h/v1|m");
  EXPECT_EQ(protocol_cache_key(Json::array()), "|");
  // 404 is found even inside a longer number: 14045 contains it. The words are matched without
  // regard to case.
  EXPECT_TRUE(is_not_found_error("code 14045"));
  EXPECT_TRUE(is_not_found_error("Model NOT FOUND"));
  EXPECT_FALSE(is_not_found_error(""));
  EXPECT_TRUE(is_auth_error("UNAUTHORIZED"));
  EXPECT_TRUE(is_auth_error("got 403 here"));
  // The auth check is stricter about its numbers: 403 between blanks counts, but 401 followed by a
  // colon does not.
  EXPECT_FALSE(is_auth_error("status 401:"));
  auto r = decorate_compat_test_message(ConnectionTestResult{true, "ok", 1, ""}, kProtoChatStandard);
  EXPECT_EQ(r.message, "ok [/chat/completions (standard input_audio) \u00B7 hotwords: sent as context]");
  // A protocol name that is not known gets the label of the transcriptions path. A failed test, as
  // in the last check, keeps its message unchanged.
  EXPECT_EQ(decorate_compat_test_message(ConnectionTestResult{true, "ok", 1, ""}, "x").message,
            "ok [/audio/transcriptions \u00B7 hotwords: not sent on this protocol]");
  EXPECT_EQ(decorate_compat_test_message(ConnectionTestResult{false, "bad", 1, ""}, kProtoChat).message, "bad");
}

TEST(HotwordCapabilityMatrix, EveryRowOfTheTable) {
  // id, streaming, buffered, hasStreamingPath, streamingCap, bufferedCap (0: null)
  struct Row {
    const char* id;
    const char* streaming;
    const char* buffered;
    bool live;
    int scap, bcap;
  };
  const Row rows[] = {
      {"doubao", "context", "context", false, 0, 0},
      {"doubao_v2", "context", "context", true, 0, 0},
      {"qwen", "context", "context", false, 0, 0},
      {"aliyun", "context", "context", false, 0, 0},
      {"qwen_realtime", "context", "context", true, 0, 0},
      {"qwen_audio_stream", "vocabulary", "vocabulary", true, 100, 100},
      {"qwen_omni", "instruction", "instruction", false, 0, 0},
      {"qwen_chat_audio", "instruction", "instruction", false, 0, 0},
      {"mimo", "not_wired_up", "not_wired_up", false, 0, 0},
      {"groq_whisper", "not_wired_up", "not_wired_up", false, 0, 0},
      {"openai_transcribe", "not_wired_up", "not_wired_up", false, 0, 0},
      {"openai_live_transcribe", "vocabulary", "not_wired_up", true, 100, 0},
      {"openai_compat", "undecided_protocol", "undecided_protocol", false, 0, 0},
      {"openai_compat_transcribe", "not_wired_up", "not_wired_up", false, 0, 0},
      {"openai_chat_audio", "instruction", "instruction", false, 0, 0},
      {"openai_chat_audio_standard", "instruction", "instruction", false, 0, 0},
      {"gemini_transcribe", "instruction", "instruction", false, 100, 100},
      {"gemini_live_transcribe", "protocol_has_no_slot", "instruction", true, 0, 100},
      {"openrouter_transcribe", "protocol_has_no_slot", "protocol_has_no_slot", false, 0, 0},
  };
  const Json matrix = hotword_capability_matrix();
  // The count catches a provider that was added to the table without a row here; at(), further
  // down, catches one that was removed or renamed.
  ASSERT_EQ(matrix.size(), 19u);
  auto cap = [](int v) { return v == 0 ? Json(nullptr) : Json(v); };
  for (const auto& r : rows) {
    const Json want{{"streaming", r.streaming}, {"buffered", r.buffered}, {"hasStreamingPath", r.live},
                    {"streamingClientCap", cap(r.scap)}, {"bufferedClientCap", cap(r.bcap)}};
    // Comparing the dumps also fixes the order of the members, which a plain comparison of values
    // might not.
    EXPECT_EQ(matrix.at(r.id).dump(), want.dump()) << r.id;
  }
  // Ids are matched exactly, with no trimming and no case folding, and an unknown id still gets a
  // complete answer.
  for (const char* unknown : {"", "Qwen", " qwen", "qwen "}) {
    const auto c = hotword_capability(unknown, nullptr);
    EXPECT_EQ(to_json(c).dump(),
              R"({"streaming":"unknown_provider","buffered":"unknown_provider","hasStreamingPath":false,"streamingClientCap":null,"bufferedClientCap":null})")
        << unknown;
  }
}

TEST(HotwordCapabilityMatrix, CompatFollowsChoiceThenProcessCache) {
  auto buffered = [](const Json& extra) { return hotword_support_name(hotword_capability("openai_compat", extra).buffered); };
  EXPECT_EQ(buffered(Json{{"protocol", "chat"}}), "instruction");
  EXPECT_EQ(buffered(Json{{"protocol", "transcriptions"}}), "not_wired_up");
  const Json extra{{"baseUrl", "  http://rules-test/v1 "}, {"model", "rules-m"}, {"protocol", "Chat"}};
  EXPECT_EQ(buffered(extra), "undecided_protocol");
  // This cache belongs to the process and keeps the entry after the test. The address and model
  // must therefore stay unique to this test, and the undecided check has to run before this line.
  process_protocol_cache().remember("http://rules-test/v1|rules-m", kProtoTranscribe);
  EXPECT_EQ(buffered(extra), "not_wired_up");
}

}  // namespace
}  // namespace vokra::providers
