#include "common/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "common/log.h"
#include "escaped_forms.h"
#include "temp_env.h"

namespace vokra::secrets {
namespace {

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override { forget_all(); }
  void TearDown() override { forget_all(); }
};

TEST_F(Secrets, EveryEchoedShapeOfAKeyIsRemoved) {
  remember("ASRKx5hTq2Lm9Pz7Wv3nD6fG");
  remember(" k7x9Q2z\n");  // trimmed; a short key
  remember("sk-Zq81/cd34ef56\"gh78");
  remember("abc");  // too short to be told from words: never searched
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Incorrect API key provided: ASRKx5hTq2Lm9Pz7Wv3nD6fG.", "Incorrect API key provided: ***."},
      {"Incorrect API key provided: ASRKx5hT****D6fG", "Incorrect API key provided: ***"},
      {"key ASRK...D6fG and ASRKx5hT\u2026", "key *** and ***\u2026"},
      {"tail only: ****Wv3nD6fG; head only: ASRKx5h#####", "tail only: *******; head only: ***#####"},
      {"cut: ASRK\u2026D6fG ASRK..D6fG", "cut: *** ***"},
      {"prefixASRKx5hTq2Lm9Pz7Wv3nD6fGsuffix", "prefix***suffix"},  // a long key anywhere
      {"invalid key k7x9Q2z, refused", "invalid key ***, refused"},
      {"{\"key\":\"k7x9Q2z\"} key=k7x9Q2z", "{\"key\":\"***\"} key=***"},
      {"k7x9Q2zz and xk7x9Q2z and k7x9-Q2z", "k7x9Q2zz and xk7x9Q2z and k7x9-Q2z"},  // not the word
      {R"({"message":"key sk-Zq81\/cd34ef56\"gh78 refused"})", R"({"message":"key *** refused"})"},
      {R"(masked sk-Zq81\/c****\"gh78)", "masked ***"},
      {"abc abcd", "abc abcd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.want) << c.text;
  // Keys given for one call only count for that call.
  EXPECT_EQ(redact("pw hunter2-long-password", {"hunter2-long-password"}), "pw ***");
  EXPECT_EQ(redact("pw hunter2-long-password"), "pw hunter2-long-password");
}

// Only ASCII letters, digits, "_" and "-" join a short key into a longer
// word; its masked shape, whose two ends together are the whole key, goes
// whole.
TEST_F(Secrets, AShortKeyBesideOtherScriptsOrMaskedIsRemoved) {
  remember("k7x9Q2z");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"密钥k7x9Q2z无效", "密钥***无效"},
      {"key «k7x9Q2z» invalid", "key «***» invalid"},
      {"ключk7x9Q2z", "ключ***"},
      {"u=k7x9Q2z…", "u=***…"},
      {"masked k7x9****9Q2z.", "masked ***."},
      {"masked k7x9…9Q2z", "masked ***"},
      {"ak7x9Q2z 9k7x9Q2z k7x9Q2zz", "ak7x9Q2z 9k7x9Q2z k7x9Q2zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.want) << c.text;
}

// An escape ends the word before a key, though its last characters are
// letters or digits; separators around a mask keep the two ends one shape.
TEST_F(Secrets, AShortKeyBetweenEscapesAndSeparatorsIsRemoved) {
  remember("k7x9Q2z");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"%22k7x9Q2z%22", "%22***%22"},
      {"%2522k7x9Q2z%2522 \\042k7x9Q2z\\042", "%2522***%2522 \\042***\\042"},
      {"key=%3Dk7x9Q2z&x=1", "key=%3D***&x=1"},
      {R"({"m":""k7x9Q2z""})", R"({"m":""***""})"},
      {R"(line
k7x9Q2z	end "k7x9Q2z)", R"(line
***	end "***)"},
      {"%22k7x9****9Q2z%22", "%22***%22"},
      {"k7x9-****-9Q2z", "***"},
      {"k7x9_###_9Q2z and k7x9-…-9Q2z", "*** and ***"},
      {"head k7x9-**** tail ****-9Q2z", "head ***-**** tail ****-***"},
      // Not escapes, or no mask between: still other words.
      {"%2k7x9Q2z %zzk7x9Q2z \\qk7x9Q2z", "%2k7x9Q2z %zzk7x9Q2z \\qk7x9Q2z"},
      {"k7x9-Q2z k7x9--9Q2z", "k7x9-Q2z k7x9--9Q2z"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.want) << c.text;
}

// A key of 7 characters or more ends at "-" and "_" as at any separator;
// a longer key travelled in a URL or form comes back percent-encoded. Both
// go whole, wherever the text is headed.
TEST_F(Secrets, KeysBesideJoinersOrPercentEncodedAreRemoved) {
  remember("k7x9Q2z");
  remember("six6ix");  // shorter: "-" and "_" still make it part of a word
  remember("AbCdEf12+GhIj/KlMn34=OpQr");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"key -k7x9Q2z- refused", "key -***- refused"},
      {"k7x9Q2z-invalid", "***-invalid"},
      {"id_k7x9Q2z_x k7x9Q2z_ k7x9Q2z-1", "id_***_x ***_ ***-1"},
      {"six6ix-1 a_six6ix", "six6ix-1 a_six6ix"},
      {"key=AbCdEf12%2BGhIj%2FKlMn34%3DOpQr&x=1", "key=***&x=1"},
      {"key=AbCdEf12%2bGhIj%2fKlMn34%3dOpQr", "key=***"},
      {"masked AbCdEf12%2B****%3DOpQr", "masked ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.want) << c.text;
}

// The forms a service echoes a key's characters in: each shape of a key is
// found with its characters written in any of them, its last characters read
// backwards from the end, and a cut of the text keeps nothing the whole text
// would have masked.
TEST_F(Secrets, EveryEscapedFormOfAKeyIsFoundInEveryShape) {
  const std::string key = "Qx7+Lm9vT4kZ/r8WnB3y+H=Pd";
  remember(key);
  const std::string phrase = "correct horse 42 staple";  // blanks travel as "+" in forms
  remember(phrase);
  using testing::escaped;
  using testing::spelled;
  auto named = [](char c) -> std::string {
    switch (c) {
      case '+': return "&plus;";
      case '/': return "&sol;";
      case '=': return "&equals;";
      default: return std::string(1, c);
    }
  };
  const testing::EscapedForm forms[] = {
      {"every character \\u, lower case", escaped("\\u{:04x}", true)},
      {"every character \\u, upper case", escaped("\\u{:04X}", true)},
      {"\\u002b", escaped("\\u{:04x}", false)},
      {"JSON \\/", [](char c) { return c == '/' ? std::string("\\/") : std::string(1, c); }},
      {"+ read as a blank", [](char c) { return std::string(1, c == '+' ? ' ' : c); }},
      {"&#43;", escaped("&#{};", false)},
      {"&#x2b;", escaped("&#x{:x};", false)},
      {"&#X2B;", escaped("&#X{:X};", false)},
      {"every character &#..;", escaped("&#{};", true)},
      {"&plus; &sol; &equals;", named},
      {"%2b", escaped("%{:02x}", false)},
      {"%252B", escaped("%25{:02X}", false)},
      {"every character %25..", escaped("%25{:02X}", true)},
      {"%25252B", escaped("%2525{:02X}", false)},
      {"every character \\x", escaped("\\x{:02x}", true)},
      {"every character \\U", escaped("\\U{:08X}", true)},
      {"&#00000043;", escaped("&#{:08};", false)},
      {"every character &#x0000002b;", escaped("&#x{:08x};", true)},
      // Escaped again on the way back: by a gateway quoting the body, a URL
      // encoded over and over, a page escaping the "&".
      {"JSON escaped twice, \\\\\\/ and \\\\u002b",
       [](char c) { return c == '/' ? std::string("\\\\\\/") : c == '+' || c == '=' ? fmt::format("\\\\u{:04x}", static_cast<int>(c)) : std::string(1, c); }},
      {"every character \\u behind sixteen backslashes", escaped(R"(\\\\\\\\\\\\\\\\u{:04x})", true)},
      {"%2525252B", escaped("%252525{:02X}", false)},
      {"every character %25 sixteen times over", escaped("%25252525252525252525252525252525{:02X}", true)},
      {"&#43 without its ;", escaped("&#{}", false)},
      {"every character &#x2b without its ;", escaped("&#x{:x}", true)},
      {"&amp;#43;", escaped("&amp;#{};", false)},
      {"every character &amp;amp;#x2b", escaped("&amp;amp;#x{:x}", true)},
      {"&amp;plus;", [](char c) { return c == '+' ? std::string("&amp;plus;") : std::string(1, c); }},
      {"octal \\053", escaped("\\{:03o}", false)},
      // Punctuation behind a backslash, as regular expressions and Markdown
      // quote it, and that backslash JSON-escaped.
      {"\\+ \\= \\/", escaped("\\{:c}", false)},
      {"\\\\+ \\\\= \\\\/", escaped(R"(\\{:c})", false)},
      {"every character octal", escaped("\\{:o}", true)},
      {"\\u{2b}", escaped("\\u{{{:x}}}", false)},
      {"every character \\u{00002B}", escaped("\\u{{{:06X}}}", true)},
      // Two escapers in turn: the first character of one escape, or its
      // other punctuation, written in another escaper's form.
      {"\\u0026#43;", escaped("\\u0026#{};", false)},
      {"&#92;u002b", escaped("&#92;u{:04x}", false)},
      {"%5Cu002b", escaped("%5Cu{:04x}", false)},
      {"&#37;2B", escaped("&#37;{:02X}", false)},
      {"%26%2343%3B", escaped("%26%23{}%3B", false)},
      {"%5C%2F, JSON's \\/ percent-encoded",
       [](char c) { return c == '/' ? std::string("%5C%2F") : std::isalnum(static_cast<unsigned char>(c)) != 0 ? std::string(1, c) : fmt::format("%{:02X}", static_cast<int>(c)); }},
      {"\\u%7B2b%7D", escaped("\\u%7B{:x}%7D", false)},
      {"&#x2b; percent-encoded twice", escaped("%2526%2523x{:x}%253B", false)},
      {"&AMP;#43;", escaped("&AMP;#{};", false)},
      {"&amp#43;, the & of a reference without its ;", escaped("&amp#{};", false)},
      {"&plus &sol &equals without their ;", [&](char c) {
         const std::string n = named(c);
         return n.size() > 1 ? n.substr(0, n.size() - 1) : n;
       }},
      // The digits, letters and punctuation of an escape written in another
      // escaper's form, the escape's first character with them or not.
      {"&#37;&#50;&#66;", spelled("%{:02X}", "&#{};", true)},
      {"\\u0025\\u0032\\u0042", spelled("%{:02X}", "\\u{:04x}", true)},
      {"%&#50;&#66;", spelled("%{:02X}", "&#{};", false)},
      {"&#x25;&#x32;&#x42;", spelled("%{:02X}", "&#x{:x};", true)},
      {"%%5Cu0032B, the first digit a JSON escape percent-encoded", testing::percent_first_digit_as_json_escape},
      {"every character \\u over every character percent-encoded", testing::json_escapes_over_percent},
      {"&&#35;&#52;&#51;&#59;, a reference's digits escaped", spelled("&#{};", "&#{};", false)},
      {"\\%75%30%30%32%62, a JSON escape's u and digits percent-encoded", spelled("\\u{:04x}", "%{:02x}", false)},
      {"\\x%32%62", [](char c) {
         return std::isalnum(static_cast<unsigned char>(c)) != 0 ? std::string(1, c) : "\\x" + spelled("{:02x}", "%{:02X}", true)(c);
       }},
      {"\\&#48;&#53;&#51;, octal digits as references", spelled("\\{:03o}", "&#{};", false)},
      {"\\&#117;&#123;&#50;&#98;&#125;, \\u{2b} spelled in references", spelled("\\u{{{:x}}}", "&#{};", false)},
      {"&p&#108;us;, a name's letter escaped",
       [&](char c) {
         const std::string n = named(c);
         return n.size() > 1 ? n.substr(0, 2) + fmt::format("&#{};", static_cast<int>(n[2])) + n.substr(3) : n;
       }},
      {"%%2532B, a digit escaped twice",
       [](char c) {
         if (std::isalnum(static_cast<unsigned char>(c)) != 0) return std::string(1, c);
         const std::string hex = fmt::format("{:02X}", static_cast<int>(c));
         return fmt::format("%%25{:02X}{}", static_cast<int>(hex[0]), hex[1]);
       }},
      {"%%%3332B, a digit escaped 32 layers deep, as deep as any escape is read",
       [](char c) {
         if (std::isalnum(static_cast<unsigned char>(c)) != 0) return std::string(1, c);
         std::function<std::string(char, int)> nested = [&](char d, int layers) {
           if (layers == 0) return std::string(1, d);
           const std::string hex = fmt::format("{:02X}", static_cast<int>(d));
           return "%" + nested(hex[0], layers - 1) + hex[1];
         };
         const std::string hex = fmt::format("{:02X}", static_cast<int>(c));
         return "%" + nested(hex[0], 32) + hex[1];
       }},
      // "+" echoed as a blank in other forms than the blank itself.
      {"+ as %20", [](char c) { return c == '+' ? std::string("%20") : std::string(1, c); }},
      {"+ as &#32;", [](char c) { return c == '+' ? std::string("&#32;") : std::string(1, c); }},
      {"+ as \\u0020", [](char c) { return c == '+' ? std::string("\\u0020") : std::string(1, c); }},
      {"+ as &nbsp;", [](char c) { return c == '+' ? std::string("&nbsp;") : std::string(1, c); }},
      {"+ as &#160;", [](char c) { return c == '+' ? std::string("&#160;") : std::string(1, c); }},
      {"+ as a no-break space", [](char c) { return c == '+' ? std::string("\u00a0") : std::string(1, c); }},
      {"+ as %C2%A0", [](char c) { return c == '+' ? std::string("%C2%A0") : std::string(1, c); }},
      // Deeper than any one escaper used to be read.
      {"%25 seventeen times over", escaped("%2525252525252525252525252525252525{:02X}", false)},
      {"&amp; nine times over", escaped("&amp;amp;amp;amp;amp;amp;amp;amp;amp;#{};", false)},
      {"33 backslashes", escaped(R"(\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\u{:04x})", false)},
  };
  using testing::encode;
  auto check = [](const std::string& text, const std::string& want, const char* form) {
    EXPECT_EQ(redact(text), want) << form << ": " << text;
    // Cut anywhere, the text keeps no more of the key than the whole text.
    const std::string whole = redact(text);
    for (std::size_t n = 0; n <= text.size(); ++n) {
      std::string cut = excerpt(text, n);
      if (cut.ends_with("\u2026")) cut.resize(cut.size() - std::string_view("\u2026").size());
      EXPECT_TRUE(whole.starts_with(cut)) << form << " cut at " << n << ": " << cut;
    }
  };
  const std::string head = key.substr(0, 6);
  const std::string tail = key.substr(key.size() - 6);
  for (const auto& f : forms) {
    check("Incorrect API key provided: " + encode(f, key) + ". (401)", "Incorrect API key provided: ***. (401)", f.name);
    check("key " + encode(f, head) + "****" + encode(f, tail) + " refused", "key *** refused", f.name);
    check("head " + encode(f, head) + "#####", "head ***#####", f.name);
    check("tail ****" + encode(f, tail), "tail *******", f.name);
  }
  // A reference that lost its ";" before a digit of the key.
  remember("Wv3nT7q+7Tq/5Ls=2Kp");
  check("key Wv3nT7q&#437Tq&#x2f5Ls&#612Kp refused", "key *** refused", "&#43 before a digit");
  // Read backwards, an escape escaped again starts at its first backslash.
  check("tail ****\\\\\\/5Ls=2Kp", "tail *******", "a tail behind \\\\\\/");
  check("pw=correct+horse+42+staple&x=1", "pw=***&x=1", "a blank written as +");
  check("pw=correct%20horse+42%2520staple", "pw=***", "a blank encoded once or twice");
}

// A text of many weak pieces, the key's ends beside dots: each stays but
// where its other end stands across the same run.
TEST_F(Secrets, OfManyWeakPiecesOnlyThosePairedAcrossARunGo) {
  remember("abcdQ7x9+Lm2/Zr8ghij");
  std::string text;
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    text += "abcd.. ..ghij abcd..ghij ";
    want += "abcd.. ..ghij *** ";
  }
  EXPECT_EQ(redact(text), want);
}

// A key's first or last characters count only in the masked shapes services
// echo: a password's own words, written bare, stay.
TEST_F(Secrets, PiecesOfAKeyCountOnlyWhereMasked) {
  remember_in("webdav.password", Json("shellfish-2026"));
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[shell] bridge: window main connected", "[shell] bridge: window main connected"},
      {"backup of 2026 done; shellfish and fish-2026", "backup of 2026 done; shellfish and fish-2026"},
      {"password shellfish-2026 refused", "password *** refused"},
      {"password shel****2026 refused", "password *** refused"},
      {"password shellfis… refused", "password ***… refused"},
      {"password ...h-2026 refused", "password ...*** refused"},
      {"password shel...2026 refused", "password *** refused"},
      // The program's own words beside dots or an ellipsis stay.
      {"Loading shell... done", "Loading shell... done"},
      {"year..2026", "year..2026"},
      {"Loading shell\u2026 done, the 2026\u2026 of it", "Loading shell\u2026 done, the 2026\u2026 of it"},
      {"shellf... and ...2026 or shel-...", "shellf... and ...2026 or shel-..."},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.want) << c.text;
}

// A setting stored at each keystroke leaves only its last value remembered;
// a key a service was given stays remembered after its setting changes.
TEST_F(Secrets, OnlyASettingsLastValueIsRemembered) {
  const std::string typed = "shellfish-2026";
  for (std::size_t n = 1; n <= typed.size(); ++n) remember_in("webdav.password", Json(typed.substr(0, n)));
  EXPECT_EQ(redact("[shell] shellf shellfish-202 shellfish-2026"), "[shell] shellf shellfish-202 ***");

  remember("used-key-123");
  remember_in("cloudAsr.apiKey", Json("used-key-123"));
  remember_in("cloudAsr.apiKey", Json("newer-key-456"));
  remember_in("", Json::parse(R"({"webdav.password": "other-pw-789", "webdav.url": "https://h"})"));
  EXPECT_EQ(redact("used-key-123 newer-key-456 other-pw-789 shellfish-2026"), "*** *** *** shellfish-2026");
  remember_in("webdav.password", Json(""));
  EXPECT_EQ(redact("other-pw-789"), "other-pw-789");
}

TEST_F(Secrets, SettingsNameTheirCredentialsAtAnyDepth) {
  const Json settings = Json::parse(R"({
    "cloudAsr.apiKey": "asr-key-1", "cloudAsr.appId": "4567890", "webdav.password": "pw-12345",
    "cloudAsr.profiles": [{"apiKey": "profile-key", "otherKey": "other-key", "model": "whisper-1"}],
    "cloudAi.apiKey": "", "shortcutPTT": "ControlRight", "aiMaxTokens": 200
  })");
  std::vector<std::string> found = secrets_in("", settings);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"4567890", "asr-key-1", "other-key", "profile-key", "pw-12345"}));
  EXPECT_EQ(secrets_in("webdav.password", Json("pw-2")), std::vector<std::string>{"pw-2"});
  EXPECT_TRUE(secrets_in("webdav.url", Json("https://h")).empty());
}

TEST_F(Secrets, TheFileLogNeverWritesARememberedKey) {
  testing::TempDataHome home;
  remember_in("cloudAsr.apiKey", Json("ASRKx5hTq2Lm9Pz7Wv3nD6fG"));
  log::write_log_line("[provider] FAILED Incorrect API key provided: ASRKx5hT****D6fG");
  log::close_log_file();
  const std::string log = testing::read_file(home.logs() / "vokra.log");
  EXPECT_NE(log.find("Incorrect API key provided: ***\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("ASRK"), std::string::npos) << log;
  EXPECT_EQ(log.find("D6fG"), std::string::npos) << log;
}

}  // namespace
}  // namespace vokra::secrets
