// The pure text rules of polishing: the user message, reply clean-up and the
// two URL rules.
#include <gtest/gtest.h>

#include <string>

#include "polish/chat_call.h"
#include "polish/ollama.h"
#include "polish/reply_cleanup.h"
#include "polish/request_text.h"

namespace vokra::polish {
namespace {

// Calls the polishing helpers directly, with no server or fixture, and compares their whole
// results, so a changed newline, entity or slash fails a test. The user message tests cover when
// context is dropped, how it is cut and how it is escaped. The reply tests cover what is removed
// from a model's answer and what the dictated text protects. The URL tests and the cache key test
// fix how addresses are normalised. The longer case tables use EXPECT with the input as the
// message, so one bad row is named and the rest still run.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(UserMessage, PlainWhenThereIsNoUsableContext) {
  const std::string plain = "<asr_text>\na &amp; b\n</asr_text>";
  EXPECT_EQ(build_polish_user_content("a & b", std::nullopt), plain);
  // Full context parts are still left out when the last flag is set. On the next line the flag is
  // clear, but a source name with three empty parts does not count as context either.
  EXPECT_EQ(build_polish_user_content("a & b", TextContext{"Notes", "before", "sel", "after", true}), plain);
  EXPECT_EQ(build_polish_user_content("a & b", TextContext{"Notes", "", "", "", false}), plain);
}

TEST(UserMessage, ContextPartsAreCutByCharactersThenEscaped) {
  // Each part is longer than its limit, ends in an escaped character and a
  // character outside the BMP, so a byte or UTF-16 count would cut elsewhere.
  TextContext c;
  // 63 + 1 = 64 characters, so the cut falls just after the "<". Escaping before cutting would
  // count "&lt;" as four characters and split the entity.
  c.source = repeat("s", 63) + "<" + "tail";                 // first 64 keep the "<"
  // This part keeps its end, not its start: 4 + 499 + 1 = 504 characters, so keeping the last 500
  // removes exactly "DROP".
  c.text_before = "DROP" + repeat("\U0001F600", 499) + "&";  // last 500
  c.selected_text = repeat("x", 5999) + "\"" + "cut";        // first 6000
  // 299 + 1 = 300 characters, though each 语 takes three bytes in UTF-8. A limit of 300 bytes would
  // keep only 100 of them.
  c.text_after = repeat("语", 299) + "'" + "cut";            // first 300
  const std::string got = build_polish_user_content("say \"hi\" <b>", c);
  EXPECT_EQ(got, "<text_context source=\"" + repeat("s", 63) + "&lt;\">\n" +
                     "<text_before>" + repeat("\U0001F600", 499) + "&amp;</text_before>\n" +
                     "<selected_text>" + repeat("x", 5999) + "&quot;</selected_text>\n" +
                     "<text_after>" + repeat("语", 299) + "&apos;</text_after>\n" +
                     "</text_context>\n<asr_text>\nsay &quot;hi&quot; &lt;b&gt;\n</asr_text>");
}

TEST(UserMessage, EmptyPartsStayAsEmptyElementsAndEntitiesAreEscapedAgain) {
  // Text that already looks like an entity is escaped once more, so a reader who unescapes once
  // gets back the literal "&amp;" that was selected. One filled part is enough to bring in the
  // whole context block, with its empty parts included.
  const std::string got = build_polish_user_content("x", TextContext{"", "", "&amp;", "", false});
  EXPECT_EQ(got,
            "<text_context source=\"\">\n<text_before></text_before>\n<selected_text>&amp;amp;</selected_text>\n"
            "<text_after></text_after>\n</text_context>\n<asr_text>\nx\n</asr_text>");
}

TEST(SystemPrompt, DefaultOnlyWhenNone) {
  CloudPolishRequest r;
  // Nothing has been set yet, so the default applies. The empty string set next is a real choice
  // and must not be replaced by it.
  EXPECT_EQ(system_prompt_for(r), "你是语音转文本的校对助手。");
  r.system_prompt = "";
  EXPECT_EQ(system_prompt_for(r), "");
}

TEST(StripReasoning, BlocksMarkerAndTrim) {
  struct Case {
    std::string reply, want;
  };
  // Tags match in any case and may carry attributes, but "<thinking>" is another word and stays.
  // Of several 最终答案 markers only the first counts: what stands before it goes, with the colons and
  // white space after it, while a later marker remains as text. Thus "x最终答案：A 最终答案：B" gives "A
  // 最终答案：B".
  const Case cases[] = {
      {"<think>plan</think>\n\nHello", "Hello"},
      {"<THINK>x</Think>Hi", "Hi"},
      {"<thin\u212A>kelvin</THIN\u212A>K", "K"},  // the Kelvin sign folds to k
      {"A<think>1</think>B<think>2</think>C", "ABC"},
      // Reasoning cut off in thought, nested, with attributes, or whose
      // opening tag the model's template wrote: none of it is the answer.
      {"  <think>never closed\nHello  ", ""},
      {"Hello.\n<think>but maybe", "Hello."},
      {"a</think>b", "b"},
      {"plan\n</THINK>\n\nHello", "Hello"},
      {"<think>a<think>b</think>c</think>d", "d"},
      {"<think reason=\"plan\">x</think >OK", "OK"},
      {"<think\nid=1>x</think>OK", "OK"},
      {"<thinking>stays</thinking>", "<thinking>stays</thinking>"},
      {"<think></think>OK", "OK"},
      {" \n<think>only reasoning</think>\u3000", ""},
      {"< think>x</think>y", "y"},  // no opening tag: the closing one ends the reasoning
      {"分析……最终答案：  你好", "你好"},
      {"最终答案 : ：\nOK", "OK"},
      {"前言最终答案：   ", ""},
      {"x最终答案：A 最终答案：B", "A 最终答案：B"},
      {"<think>最终答案：X</think>Y", "Y"},
      {"\u00A0\u3000text\u200B", "text\u200B"},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(strip_reasoning(c.reply), c.want) << c.reply;
}

TEST(StripReasoning, MarkerTheUserDictatedIsKept) {
  // The user said the phrase themselves: the reply's marker is their words.
  EXPECT_EQ(strip_reasoning("请把最终答案写在这里", "请把最终答案写在这里"), "请把最终答案写在这里");
  // The second argument is what the user dictated. Since it holds the marker, the reply keeps its
  // marker, yet the complete think block is still removed.
  EXPECT_EQ(strip_reasoning("<think>p</think>最终答案：保留", "最终答案：保留"), "最终答案：保留");
  // The dictation lacks the marker here, so the usual cut applies and 思考 goes with it.
  EXPECT_EQ(strip_reasoning("思考最终答案：好", "好"), "好");
  // The user spoke of the tags themselves: only whole blocks go.
  EXPECT_EQ(strip_reasoning("a</think>b <think>x", "a</think>b <think>x"), "a</think>b <think>x");
  // The complete block goes, but the unmatched closing tag stays because the dictation has it.
  // Without the second argument such a tag would take the "a" before it as well.
  EXPECT_EQ(strip_reasoning("<think>p</think>a</think>b", "a</think>b"), "a</think>b");
}

TEST(CollectTextParts, OnlyTypedTextParts) {
  // A part counts only if it is an object whose type is exactly "text" and whose text is a string.
  // The rest are skipped without an error, and an unknown extra member does no harm.
  const Json parts = Json::parse(R"([{"type":"text","text":"Hel"},{"type":"image_url","image_url":{}},
      "bare",{"type":"TEXT","text":"no"},{"text":"no type"},{"type":"text","text":5},{"type":"text","text":null},
      {"type":"text","text":"lo","extra":1}])");
  // The pieces come back separate and in order; the function does not join them.
  EXPECT_EQ(collect_text_parts(parts), (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_TRUE(collect_text_parts(Json::array()).empty());
  EXPECT_TRUE(collect_text_parts(Json::parse(R"(["a",{"type":"x"}])")).empty());
}

TEST(ChatBaseUrl, NormalisedUnderChatCompletions) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/v1", "https://h/v1"},
      {"https://h/v1/", "https://h/v1"},
      {"  https://h/api/paas/v4/chat/completions/ \n", "https://h/api/paas/v4"},
      {"https://h/v1/chat/completions", "https://h/v1"},
      {"https://h", "https://h/v1"},
      {"https://h/api", "https://h/api/v3"},
      {"https://h/api/", "https://h/api/v3"},
      {"https://h/compatible-mode", "https://h/compatible-mode/v1"},
      {"https://h/v1beta/openai", "https://h/v1beta/openai/v1"},
      {"https://h/V1", "https://h/V1/v1"},
      {"https://h/v", "https://h/v/v1"},
      {"https://h/Chat/Completions", "https://h/Chat/Completions/v1"},
      {"", "/v1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_chat_base_url(in), want) << in;
}

TEST(OllamaUrl, GenerateEndpointUnderTheBase) {
  // Only the missing piece is added: "/api" gains "/generate", and a full endpoint is not doubled.
  // Case matters, so "/API" gets the whole path.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434/api/generate"},
      {"http://127.0.0.1:11434///", "http://127.0.0.1:11434/api/generate"},
      {"http://h/api", "http://h/api/generate"},
      {" http://h/api/generate// ", "http://h/api/generate"},
      {"http://h/API", "http://h/API/api/generate"},
      {"", "/api/generate"},
      {"  ", "/api/generate"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ollama_generate_url(in), want) << in;
}

TEST(ThinkingCacheKey, HostWhenTheUrlHasOneElseTheTrimmedText) {
  // The host is lower-cased and loses its port and path, while the model name keeps its case.
  EXPECT_EQ(thinking_cache_key({"openai_compat", "https://API.Example.com:8443/v1", "k", "M-1", nullptr}),
            "api.example.com|M-1");
  // Without a scheme no host can be read, so the whole trimmed text, path included, becomes the
  // first half of the key.
  EXPECT_EQ(thinking_cache_key({"openai_compat", " api.example.com/v1 ", "k", "m", nullptr}), "api.example.com/v1|m");
  EXPECT_EQ(url_host_lowercase("http://[::1]:8080/v1"), "[::1]");
  EXPECT_EQ(url_host_lowercase("not a url"), std::nullopt);
}

}  // namespace
}  // namespace vokra::polish
