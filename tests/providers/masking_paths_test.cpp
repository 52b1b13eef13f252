// A key that a service echoes in an escaped form reaches no answer of a
// command, no log line, no diagnostics zip and no connection test excerpt;
// every place that cuts a peer's text masks it before it cuts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "asr_fixture.h"
#include "escaped_forms.h"
#include "common/secrets.h"
#include "diagnostics/debug_log.h"
#include "diagnostics/timeline.h"
#include "fake_app.h"
#include "main/command_table.h"
#include "overlay/presentation.h"
#include "overlay/window_state.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::providers {
namespace {

using testing::Call;
using testing::FakeApp;
using testing::FakePeer;

// 29 characters; its first escaped character comes after 16 plain ones.
const std::string kKey = "Lm9vT4kZr8WnB3yH+Qx7/Pd5Wx+Jc";

using testing::EscapedForm;
using testing::encode;
using testing::escaped;
using testing::spelled;

const EscapedForm kForms[] = {
    {"+ read as a blank", [](char c) { return std::string(1, c == '+' ? ' ' : c); }},
    {"&#43;", escaped("&#{};", false)},
    {"&#x2b;", escaped("&#x{:x};", false)},
    {"&plus; &sol;", [](char c) { return c == '+' ? std::string("&plus;") : c == '/' ? std::string("&sol;") : std::string(1, c); }},
    {"%252B", escaped("%25{:02X}", false)},
    {"every character \\u", escaped("\\u{:04x}", true)},
    {"\\u002b", escaped("\\u{:04x}", false)},
    {"every character \\U", escaped("\\U{:08x}", true)},
    {"%25252B", escaped("%2525{:02X}", false)},
    {"JSON escaped twice, \\\\u002b", escaped("\\\\u{:04x}", false)},
    {"%2525252B", escaped("%252525{:02X}", false)},
    {"&#43 without its ;", escaped("&#{}", false)},
    {"&amp;#43;", escaped("&amp;#{};", false)},
    {"octal \\053", escaped("\\{:03o}", false)},
    {"\\u{2b}", escaped("\\u{{{:x}}}", false)},
    {"\\u0026#43;", escaped("\\u0026#{};", false)},
    {"%26%2343%3B", escaped("%26%23{}%3B", false)},
    {"&#37;2B", escaped("&#37;{:02X}", false)},
    {"&AMP;#43;", escaped("&AMP;#{};", false)},
    {"&plus &sol without their ;", [](char c) { return c == '+' ? std::string("&plus") : c == '/' ? std::string("&sol") : std::string(1, c); }},
    {"+ as &nbsp;", [](char c) { return c == '+' ? std::string("&nbsp;") : std::string(1, c); }},
    {"+ as %20", [](char c) { return c == '+' ? std::string("%20") : std::string(1, c); }},
    {"%25 seventeen times over", escaped("%2525252525252525252525252525252525{:02X}", false)},
    {"&#37;&#50;&#66;", spelled("%{:02X}", "&#{};", true)},
    {"\\u0025\\u0032\\u0042", spelled("%{:02X}", "\\u{:04x}", true)},
    {"%&#50;&#66;", spelled("%{:02X}", "&#{};", false)},
    {"&#x25;&#x32;&#x42;", spelled("%{:02X}", "&#x{:x};", true)},
    {"%%5Cu0032B", testing::percent_first_digit_as_json_escape},
    // The last: the longest form, cut at every place below.
    {"every character \\u over every character percent-encoded", testing::json_escapes_over_percent},
};

// Any four characters of the key in a row, in the form given.
std::string leak(const EscapedForm& f, std::string_view text) {
  for (std::size_t i = 0; i + 4 <= kKey.size(); ++i) {
    const std::string piece = encode(f, std::string_view(kKey).substr(i, 4));
    if (text.find(piece) != std::string_view::npos) return piece;
  }
  return {};
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

shell::Bytes frame(std::string_view header, std::string_view payload) {
  const auto len = static_cast<std::uint32_t>(header.size());
  shell::Bytes b{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                 static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  b.insert(b.end(), header.begin(), header.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

class MaskingPaths : public testing::AsrTest {
 protected:
  void SetUp() override { secrets::forget_all(); }
  void TearDown() override { secrets::forget_all(); }

  shell::Answer call(const std::string& name, shell::Payload payload) {
    Call c(name, std::move(payload));
    EXPECT_TRUE(commands::dispatch_command(app, c.call));
    app.run_pending();
    EXPECT_TRUE(c.answer->has_value()) << name << " gave no answer";
    return c.answer->value_or(Json(nullptr));
  }
  // An error's text, or the message of an answered object.
  static std::string text_of(const shell::Answer& a) {
    if (const auto* e = std::get_if<Error>(&a)) return e->message;
    const Json& j = std::get<Json>(a);
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : j.dump();
  }
  FakeApp app;
};

// Each form through each path: a speech command's answer, the connection
// test's 100-character excerpt cut inside the key's first escape and in its
// middle, the log, and the log and timeline of a diagnostics zip.
TEST_F(MaskingPaths, AnEscapedEchoOfTheKeyIsMaskedOnEveryPath) {
  // The excerpt's cut: a few bytes into the key's first escape, and halfway.
  auto cuts = [](const std::string& enc) {
    const std::size_t first = static_cast<std::size_t>(std::mismatch(enc.begin(), enc.end(), kKey.begin()).first - enc.begin());
    // The excerpt keeps 100 characters: a long form is cut within them.
    return std::vector<std::size_t>{first + 3, std::min<std::size_t>(enc.size() / 2, 98)};
  };
  std::string body;
  peer.script([&body](const FakePeer::Seen&) { return FakePeer::Reply{401, body, {{"Content-Type", "text/plain"}}}; });
  const Json asr{{"provider", "openai_compat_transcribe"}, {"api_key", kKey}, {"extra", {{"baseUrl", peer.base() + "/v1"}}}};
  const Json header{{"sample_rate", 16000}, {"asr_config", asr}, {"hotwords", Json::array()}};
  const Json ai{{"provider", "openai_compat"}, {"api_url", peer.base() + "/v1"}, {"api_key", kKey}, {"model", "m"}};

  for (const auto& f : kForms) {
    const std::string enc = encode(f, kKey);
    SCOPED_TRACE(f.name);
    body = R"({"error":{"message":"Incorrect API key provided: )" + enc + R"(. You can find your key at https://h/keys"}})";
    const std::string answer = text_of(call("cloud_transcribe_raw", frame(header.dump(), pcm(640))));
    EXPECT_TRUE(answer.starts_with("vokra_error:provider_bad_key:")) << answer;
    EXPECT_NE(answer.find("Incorrect API key provided: ***."), std::string::npos) << answer;
    EXPECT_EQ(leak(f, answer), "") << answer;

    for (const std::size_t cut : cuts(enc)) {
      const std::string pad = "x" + std::string(99 - cut, '.');
      body = pad + enc + " is not a valid key";
      const std::string test = text_of(call("test_ai_connection", Json{{"config", ai}}));
      EXPECT_TRUE(test.starts_with("vokra_error:provider_bad_key:API returned 401")) << test;
      EXPECT_NE(test.find("[http=401]: " + pad + "***"), std::string::npos) << cut << ": " << test;
      EXPECT_EQ(leak(f, test), "") << cut << ": " << test;
    }
  }

  const std::string lines = log();
  const std::string zip_header =
      Json{{"description", "d"}, {"settings", Json::object()}, {"issueOccurrence", "today"}, {"images", Json::array()}}.dump();
  const Json zip = std::get<Json>(call("create_diagnostics_zip_raw", frame(zip_header, "")));
  std::string zipped = run(fmt::format("unzip -p '{}' logs/vokra.log", zip.get<std::string>()));
  ASSERT_NE(zipped.find("Incorrect API key provided: ***."), std::string::npos) << zipped;
  const Json timeline = Json::parse(run(fmt::format("unzip -p '{}' timeline.json", zip.get<std::string>())));
  ASSERT_FALSE(timeline.empty());
  for (const auto& e : timeline) zipped += "\n" + e["title"].get<std::string>() + " " + e.value("detail", std::string());
  for (const auto& f : kForms) {
    EXPECT_EQ(leak(f, lines), "") << f.name << "\n" << lines;
    EXPECT_EQ(leak(f, zipped), "") << f.name << "\n" << zipped;
  }
}

// Every place that cuts a text which may hold a peer's echo of a key: a key
// whose escaped form the limit falls inside leaves none of itself behind,
// wherever the cut falls.
TEST_F(MaskingPaths, EveryCutOfAPeersTextMasksFirst) {
  secrets::remember(kKey);
  struct Place {
    const char* name;
    std::size_t limit;  // characters of `text` the place keeps
    std::function<std::string(const std::string& text)> cut;
  };
  overlay::WindowState overlay_state;
  const Place places[] = {
      {"log_excerpt (connection test, error and log excerpts)", 100,
       [](const std::string& text) { return log_excerpt(text, 100); }},
      {"response summary", 120,
       [](const std::string& text) { return summarize_body(Json{{"message", text}}.dump()); }},
      {"client's debug-log line", diagnostics::kMaxDebugLineChars - 11,
       [](const std::string& text) {
         return diagnostics::debug_log_text(Json{{"kind", "runtime"}, {"level", "info"}, {"source", "s"}, {"message", text}});
       }},
      {"log file line of the timeline and the zip", 300,
       [this](const std::string& text) {
         std::filesystem::create_directories(home.logs());
         const auto path = home.logs() / "cut.log";
         std::ofstream(path, std::ios::binary) << text << "\n";
         const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
         std::string out;
         diagnostics::read_lines(fd, 300, UINT64_MAX, [&out](std::string_view line) { out = line; });
         ::close(fd);
         return out;
       }},
      {"overlay text", 298,
       [&](const std::string& text) {
         overlay::set_overlay_state(overlay_state, app, Json{{"state", "error"}, {"errorMessage", text}});
         return overlay_state.payload.get().value_or(Json::object()).value("errorMessage", std::string());
       }},
  };
  for (const auto& place : places) {
    std::string first_leak;
    for (const auto& f : {kForms[5], kForms[6], std::end(kForms)[-1]}) {
      const std::string enc = encode(f, kKey);
      // Cuts from just before the key to just past its end.
      for (std::size_t before = place.limit > enc.size() ? place.limit - enc.size() : 0;
           before <= place.limit && first_leak.empty(); ++before) {
        const std::string out = place.cut(std::string(before, '.') + enc + " refused");
        // Something came out: the padding before the key at least.
        if (!leak(f, out).empty() || out.find(std::string(std::min<std::size_t>(before, 10), '.')) == std::string::npos) {
          first_leak = fmt::format("{}, key at {}: {}", f.name, before, out);
        }
      }
    }
    EXPECT_EQ(first_leak, "") << place.name;
  }
}

// A line longer than the log reader keeps is cut by the reader before it is
// masked: where its masked keys shrink it, what is kept must not run to the
// reader's own cut and show a key cut there.
TEST_F(MaskingPaths, ALogLineOfManyEchoesShowsNoKeyTheReaderCut) {
  secrets::remember(kKey);
  const EscapedForm& f = kForms[5];  // every character \u: masked to a fiftieth of its length
  const std::string echo = encode(f, kKey) + " ";
  std::filesystem::create_directories(home.logs());
  const auto path = home.logs() / "echoes.log";
  const auto read = [&](const std::string& line) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << line << "\n";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    diagnostics::read_lines(fd, 300, UINT64_MAX, [&out](std::string_view l) { out = l; });
    ::close(fd);
    return out;
  };
  for (std::size_t shift = 0; shift < echo.size(); shift += 7) {  // the reader's cut at each place of an echo
    std::string line(shift, '.');
    while (line.size() < 300 + 2 * secrets::reach()) line += echo;
    const std::string out = read(line);
    ASSERT_EQ(leak(f, out), "") << shift << ": " << out.substr(out.size() > 80 ? out.size() - 80 : 0);
  }
  // A long line without keys keeps all the reader may keep of it.
  EXPECT_EQ(read(std::string(300 + 2 * secrets::reach(), 'x')), std::string(300, 'x'));
}

}  // namespace
}  // namespace vokra::providers
