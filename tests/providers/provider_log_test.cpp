/*
 * Checks how provider failures and responses become text: cutting to an excerpt, choosing an error
 * code, masking credentials, writing log lines and summarising bodies and headers. The error
 * builders tie these together: provider_error picks a code from step and message, masks and limits
 * the text, logs a shorter excerpt and returns "vokra_error:code:text". Most tests are tables of
 * input and exact result. Tests that call the builders or log functions first create a
 * TempDataHome, under whose logs directory the lines are then read back from vokra.log.
 */
#include "providers/provider_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "providers/redaction.h"
#include "providers/response_summary.h"
#include "temp_env.h"

namespace vokra::providers {
namespace {

using testing::read_file;
using testing::TempDataHome;

// The limit counts characters, and the ellipsis comes on top of it. Each control character becomes
// one space, so blanking does not change the count: "a\r\nb\tc" has six characters, five are kept,
// and the c gives way to the mark.
TEST(LogExcerpt, CutsByCharactersAndBlanksControls) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"", 5, ""},
      {"abcde", 5, "abcde"},                     // exactly the limit: no mark
      {"abcdef", 5, "abcde\u2026"},
      {"a\r\nb\tc", 5, "a  b \u2026"},           // CR LF are two spaces
      {"  lead", 10, "  lead"},                  // nothing trimmed
      {"语音转文本的校对", 3, "语音转\u2026"},   // characters, not bytes
      {"x\u0085y\u00A0z\u007F", 10, "x y\u00A0z "},  // C1 blanked, NBSP kept
      {"\U0001F600\U0001F600", 1, "\U0001F600\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_excerpt(c.text, c.limit), c.want) << c.text;
}

// Letters and punctuation may touch the number, but another digit may not: 4010 and 1401 contain
// 401 inside a longer run and do not count.
TEST(HasStatusToken, OnlyARunOfExactlyThreeDigits) {
  for (const char* yes : {"HTTP 401", "http=401", "(401)", "status401", "401:"}) EXPECT_TRUE(has_status_token(yes, 401)) << yes;
  for (const char* no : {"code 4010", "1401", "40 1", "", "402"}) EXPECT_FALSE(has_status_token(no, 401)) << no;
}

// The order of the rules is what the mixed rows pin down. "401 and timed out" is a bad key because
// that rule comes before the timeout, and the phrase for insufficient balance must be tried before
// the bare word for balance, which only means a rate limit. Matching ignores case in messages but
// not in steps.
TEST(ClassifyFailure, FirstMatchingRuleWins) {
  struct Case {
    const char* step;
    const char* message;
    const char* code;
  };
  // The step matters last: "boom" is unreachable after send_request or recv_ack, and "error
  // sending request" is unreachable at http_send but plain connect_failed at http_status or
  // parse_json, where a response had already come.
  const Case cases[] = {
      {"http_status", "HTTP 401 Unauthorized", "provider_bad_key"},
      {"http_status", "code 4010", "connect_failed"},
      {"http_status", "Invalid API Key", "provider_bad_key"},
      {"x", "认证失败", "provider_bad_key"},
      {"x", "401 and timed out", "provider_bad_key"},
      {"x", "Insufficient_Quota", "provider_insufficient_balance"},
      {"x", "account in balance check", "provider_insufficient_balance"},
      {"x", "余额不足", "provider_insufficient_balance"},
      {"x", "Quota exceeded", "provider_rate_limit"},
      {"x", "账户欠费", "provider_rate_limit"},
      {"x", "余额", "provider_rate_limit"},
      {"x", "status 429", "provider_rate_limit"},
      {"x", "API returned error 403 Forbidden", "provider_forbidden"},
      {"x", "404 Not Found", "provider_no_model"},
      {"x", "The model does not exist", "provider_no_model"},
      {"http_send", "Request timed out", "provider_timeout"},
      {"x", "请求超时", "provider_timeout"},
      {"http_send", "error sending request", "provider_unreachable"},
      {"send_request", "boom", "provider_unreachable"},
      {"recv_ack", "boom", "provider_unreachable"},
      {"http_status", "error sending request", "connect_failed"},
      {"parse_json", "error sending request", "connect_failed"},
      {"Connect", "boom", "connect_failed"},   // steps compare exactly
      {"connect ", "boom", "connect_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_failure(c.step, c.message), c.code) << c.step << " / " << c.message;
}

TEST(ProviderError, LogsAnExcerptAndReturnsTheWholeMessage) {
  TempDataHome home;
  std::string message;
  // Each round adds ten characters: "line ", one digit, a line break and "123". A hundred rounds
  // make 1000, which is over the log excerpt's 400 but under the 2000 the returned error may
  // carry.
  for (int i = 0; i < 100; ++i) message += "line " + std::to_string(i % 10) + "\n123";
  ASSERT_EQ(message.size(), 1000u);
  const std::string error = provider_error("ai/openai-compat", "http_status", message, "");
  EXPECT_EQ(error, "vokra_error:connect_failed:" + message);

  // The text alone would be classed as a rate limit because of its 429. This builder fixes the
  // code instead, and its log line names it with code=.
  const std::string bad = provider_bad_key_error("ai/ollama", "authorization_header", "HTTP 429 somewhere", "");
  EXPECT_EQ(bad, "vokra_error:provider_bad_key:HTTP 429 somewhere");
  EXPECT_EQ(connect_failed_error("Unknown AI provider: x"), "vokra_error:connect_failed:Unknown AI provider: x");

  // An empty detail must leave no blank at the end of the line; the search for "start" directly
  // followed by the line break checks that.
  provider_log("ai/ollama", "start", "", "");
  provider_log("ai/ollama", "start", "model=m", "");
  provider_log_ok("ai/ollama", 12, 5);
  provider_log_empty_result("local/asr", "audio_ms=0", "");

  const std::string log = read_file(home.logs() / "vokra.log");
  // The expected excerpt is rebuilt by hand. The message is plain ASCII, so 400 bytes are 400
  // characters, and line breaks turn into blanks.
  std::string excerpt = message.substr(0, 400);
  for (char& c : excerpt) c = c == '\n' ? ' ' : c;
  // The search begins at the closing bracket, so whatever stands before it in the line may vary.
  EXPECT_NE(log.find("] [vokra] [provider] ai/openai-compat http_status FAILED " + excerpt + "\u2026\n"), std::string::npos);
  EXPECT_NE(log.find("] [vokra] [provider] ai/ollama authorization_header FAILED code=provider_bad_key HTTP 429 somewhere\n"),
            std::string::npos);
  EXPECT_NE(log.find("] [vokra] [provider] ai/ollama start\n"), std::string::npos);
  EXPECT_NE(log.find("] [vokra] [provider] ai/ollama start model=m\n"), std::string::npos);
  EXPECT_NE(log.find("] [vokra] [provider] ai/ollama ok elapsed=12ms chars=5\n"), std::string::npos);
  EXPECT_NE(log.find("] [vokra] [provider] local/asr EMPTY_RESULT audio_ms=0\n"), std::string::npos);
  // The connect_failed builder writes nothing: six lines in all.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6);
}

// A service's error event can be megabytes long: the failure carries a cut
// of it, masked before the cut, so a key across the cut leaves nothing.
TEST(ProviderError, APeersWholeErrorIsCutAfterItsKeyIsMasked) {
  TempDataHome home;
  const std::string key = "sk-Lm9vT4kZr8WnB3yH7Qx7Pd5Wx";
  // The prefix has 19 characters, so with 1970 more the key starts at 1989 and a cut at 2000 would
  // fall 11 characters into it. Cutting before masking would leave "sk-Lm9vT4kZ", which no longer
  // equals the key.
  const std::string message = "Recognition error: " + std::string(1970, 'x') + key + std::string(1 << 20, 'y');
  for (const std::string& error : {provider_error("live/dashscope", "task_failed", message, key),
                                   provider_bad_key_error("live/dashscope", "task_failed", message, key)}) {
    // The search starts behind "vokra_error:" and so finds the colon that ends the code. The
    // message has colons of its own, which is why the last one would not do.
    const std::string text = error.substr(error.find(':', std::string("vokra_error:").size()) + 1);
    EXPECT_TRUE(text.starts_with("Recognition error: xxx")) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with("\u2026")) << text.substr(text.size() - 40);
    // The ellipsis takes three bytes in UTF-8, so the bound in bytes must be a little above 2000.
    EXPECT_LE(text.size(), 2000u + 8u);
    EXPECT_EQ(text.find("sk-Lm9"), std::string::npos) << text.substr(text.size() - 40);
  }
}

// A credential of another source than our key, cut by the failure's cut,
// is masked as it was when the whole error was.
TEST(ProviderError, ATokenAcrossTheCutIsMasked) {
  TempDataHome home;
  for (const std::string token : {"Bearer abcdefghijklmnopqrstuvwxyzABCD1", "sk-abcdefghijklmnop"}) {
    // With n the token's length, the token starts at 2001 - n + shift, so a cut at 2000 keeps n -
    // 1 - shift characters of it. The loop thus goes from all but the last character down to none.
    for (std::size_t shift = 0; shift < token.size(); ++shift) {
      const std::string message = std::string(2000 - token.size() + shift, '.') + " " + token + " tail";
      const std::string error = provider_error("live/dashscope", "task_failed", message, "");
      // The mark is demanded even where masking makes the text shorter than 2000, because the
      // original was longer than that.
      ASSERT_TRUE(error.ends_with("\u2026")) << shift;
      // Both tokens have "abcd" at the start of their secret part, so one search serves both.
      ASSERT_EQ(error.find("abcd"), std::string::npos) << shift << ": " << error.substr(error.size() - 60);
    }
  }
}

// Only the start of a huge error is masked: where its masked keys shrink it,
// what is kept must not run to where masking stopped, and show a key cut there.
TEST(ProviderError, AKeyWhereMaskingStopsIsMasked) {
  TempDataHome home;
  const std::string key = "Lm9vT4kZr8WnB3yH7Qx7";
  std::string escaped;
  for (char c : key) escaped += fmt::format("\\u{:04x}", static_cast<int>(c));
  // Each echo takes 121 bytes with its blank, so 542 of them pass 65536 bytes. Masked, an echo is
  // only "*** ", four characters, and even this much input shrinks to little more than the 2000
  // that are kept.
  std::string echoes;
  while (echoes.size() < (1u << 16)) echoes += escaped + " ";
  // 13 is one more than two escapes of six, so successive shifts move the stopping point through
  // each position within an escape.
  for (std::size_t shift = 0; shift < escaped.size(); shift += 13) {  // each place within an escape
    const std::string error = provider_error("live/dashscope", "task_failed", std::string(shift, '.') + echoes, key);
    const std::string text = error.substr(error.find(':', std::string("vokra_error:").size()) + 1);
    ASSERT_TRUE(text.ends_with("\u2026")) << shift;
    ASSERT_LE(text.size(), 2000u + 3u) << shift;
    // The start and the middle of the key are searched for, both plain and still escaped.
    for (std::string_view piece : {"Lm9v", "\\u004c\\u006d\\u0039", "WnB3", "\\u0057\\u006e\\u0042\\u0033"}) {
      ASSERT_EQ(text.find(piece), std::string::npos) << shift << ": " << text.substr(text.size() - 80);
    }
  }
}

// The key argument is removed wherever it occurs; with an empty one, only the shapes of a Bearer
// or sk- token are masked. An ellipsis right after a piece loosens both rules, since the text may
// have been cut inside a credential: four leading characters of the key are then enough, and so is
// "sk-ab".
TEST(RedactSecrets, KeysAndTokenShapesAreRemoved) {
  struct Case {
    std::string text;
    std::string key;
    std::string want;
  };
  // The prefix sk- counts only at the start of a word, which is why desk-lamp and risk-free stay
  // whole.
  const Case cases[] = {
      {"Incorrect API key provided: abcd1234efgh5678.", "abcd1234efgh5678", "Incorrect API key provided: ***."},
      {"key abcd1234efgh5678 twice abcd1234efgh5678", " abcd1234efgh5678\n", "key *** twice ***"},  // the key trimmed
      {"quoted: abcd1234ef\u2026", "abcd1234efgh5678", "quoted: ***\u2026"},  // cut short by an excerpt
      {"msg=bad key abcd\u2026 next", "abcd1234efgh5678", "msg=bad key ***\u2026 next"},
      {"abcd1\u2026 and xabcd12\u2026 x", "abcd1234efgh5678", "***\u2026 and x***\u2026 x"},  // mid-word too
      {"abc\u2026", "abcd1234efgh5678", "abc\u2026"},                 // three characters say nothing
      {"nonesuch none-of-it", "none", "nonesuch none-of-it"},     // a short key only as a word
      {"got k7x9Q2z back", "k7x9Q2z", "got *** back"},
      {"got Authorization: Bearer eyJhbGciOi.J9x-1_y", "", "got Authorization: Bearer ***"},
      {"BEARER\tAbCdEfGhIjKlMnOpQrStUv", "", "BEARER\t***"},       // no digit, but long
      {"Bearer token required", "", "Bearer token required"},     // a word, not a credential
      {"(sk-proj-AbC***************wxyz) and 'sk-live1'", "", "(sk-***) and 'sk-***'"},
      {"desk-lamp risk-free sk-ab", "", "desk-lamp risk-free sk-ab"},
      // A token cut short by an excerpt may have been a credential of any length.
      {"got Bearer abcdefgh\u2026", "", "got Bearer ***\u2026"},
      {"key sk-ab\u2026", "", "key sk-***\u2026"},
      {"", "abcd1234efgh5678", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text, c.key), c.want) << c.text;
}

TEST(RedactSecrets, LinesAndErrorStringsLoseTheConfiguredKey) {
  TempDataHome home;
  // This key has an underscore after gsk and so does not have the sk- shape. Only the key argument
  // can mask it.
  const std::string key = "gsk_0123456789abcdef";
  const std::string error = provider_error("ai/openai-compat", "http_status",
                                           "API returned error 401 Unauthorized [http=401]: {\"error\":\"bad key " + key + "\"}", key);
  EXPECT_EQ(error, R"(vokra_error:provider_bad_key:API returned error 401 Unauthorized [http=401]: {"error":"bad key ***"})");
  EXPECT_EQ(provider_bad_key_error("ai/x", "credentials", "got " + key, key), "vokra_error:provider_bad_key:got ***");
  // This builder takes no key, so the pasted one is caught by its shape alone.
  EXPECT_EQ(connect_failed_error("Unknown AI provider: sk-pasted-key"), "vokra_error:connect_failed:Unknown AI provider: sk-***");
  provider_log("ai/x", "start", "model=" + key, key);
  // The token is short, but it contains digits, which sets it apart from a plain word after
  // Bearer.
  provider_log_empty_result("ai/x", "message=Bearer 0123abcd", "");
  const std::string log = read_file(home.logs() / "vokra.log");
  // The part behind gsk_ is searched for, so a key masked only at its front would fail too.
  EXPECT_EQ(log.find("0123456789abcdef"), std::string::npos) << log;
  EXPECT_EQ(log.find("0123abcd"), std::string::npos) << log;
  EXPECT_NE(log.find("ai/openai-compat http_status FAILED API returned error 401 Unauthorized [http=401]: {\"error\":\"bad key ***\"}\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("ai/x start model=***\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ai/x EMPTY_RESULT message=Bearer ***\n"), std::string::npos) << log;
}

TEST(ResponseTraceIds, KnownHeadersInTheirOrderVisibleAsciiOnly) {
  EXPECT_EQ(response_trace_ids(200, {}), "http=200");
  EXPECT_EQ(response_trace_ids(200, {{"X-Request-Id", "abc"}}), "http=200 x-request-id=abc");
  // The output follows a fixed order, not that of the response: x-request-id comes before req-id
  // although it arrived later. Names match in any case, and of two equal names the first value
  // wins.
  EXPECT_EQ(response_trace_ids(503, {{"req-id", "r2"}, {"X-Request-Id", "q1"}, {"x-request-id", "second"}}),
            "http=503 x-request-id=q1 req-id=r2");
  // The name is printed in the function's own spelling. A tab inside a value is accepted, while a
  // value with bytes outside ASCII drops its whole entry.
  EXPECT_EQ(response_trace_ids(500, {{"x-tt-logid", "L\t1"}, {"x-ds-trace-id", "caf\xC3\xA9"}}), "http=500 X-Tt-Logid=L\t1");
}

TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(SummarizeBody, BoundedWalkOfNotableFields) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The nesting is counted from the root at 0: the object under d is at depth 4 and is still read,
  // the one under e at depth 5 is not.
  const std::string deep4 = R"({"a":{"b":{"c":{"d":{"message":"m4"}}}}})";      // message object at depth 4
  const std::string deep5 = R"({"a":{"b":{"c":{"d":{"e":{"message":"m5"}}}}}})";
  const std::string long_value(130, 'v');
  // The size comes from the body itself, so a row can be edited without counting its bytes again.
  const auto n = [](const std::string& b) { return "body_bytes=" + std::to_string(b.size()); };
  // Keys sort by byte, so capitals come first. Names match in any case, numbers and booleans are
  // printed as they are, the empty msg is left out, and ok is listed as a key but is not a field
  // whose value is shown.
  const std::string mixed = R"({"Message":"a","MESSAGE":"b","status":401,"ok":1.5,"code":true,"msg":""})";
  // Values under text and content are not entered, whatever the case of the name, so what was
  // transcribed or generated stays out of the summary.
  const std::string hidden = R"({"text":{"code":"hidden"},"Content":{"code":"hidden"}})";
  // Only the first three elements of an array are entered, so the code in the fourth does not
  // show. An array at the root also has no keys list.
  const std::string fourth = R"([{"x":1},{"x":2},{"y":3},{"code":"fourth"}])";
  const Case cases[] = {
      {"", "body_bytes=0 (non-JSON)"},
      {"{}", "body_bytes=2 keys=[]"},
      {"[1,2]", "body_bytes=5"},
      {R"("abcd")", "body_bytes=6"},
      {"{} x", "body_bytes=4 (non-JSON)"},
      {R"({"error":{"code":"model_not_found","message":"no such model"},"request_id":"r1"})",
       "body_bytes=80 keys=[error,request_id] code=model_not_found message=no such model request_id=r1"},
      {R"({"text":"hello","finish_reason":"stop"})", "body_bytes=39 keys=[finish_reason,text] finish_reason=stop"},
      {mixed, n(mixed) + " keys=[MESSAGE,Message,code,msg,ok,status] MESSAGE=b Message=a code=true status=401"},
      {hidden, n(hidden) + " keys=[Content,text]"},
      {fourth, n(fourth)},
      {deep4, "body_bytes=" + std::to_string(deep4.size()) + " keys=[a] message=m4"},
      {deep5, "body_bytes=" + std::to_string(deep5.size()) + " keys=[a]"},
      {R"({"msg":")" + long_value + R"("})", "body_bytes=140 keys=[msg] msg=" + std::string(120, 'v') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_body(c.body), c.want) << c.body;
}

TEST(SummarizeBody, StopsEnteringValuesOnceSixItemsAreHeld) {
  // Every pair of one object is appended; the count stops only the next entry.
  const std::string body = R"({"a":{"code":1,"msg":2,"status":3,"message":4,"request_id":5},"b":{"code":6}})";
  EXPECT_EQ(summarize_body(body),
            "body_bytes=" + std::to_string(body.size()) + " keys=[a,b] code=1 message=4 msg=2 request_id=5 status=3");
}

}  // namespace
}  // namespace vokra::providers
