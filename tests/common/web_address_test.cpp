#include "common/web_address.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/http_client.h"
#include "common/ws_client.h"
#include "silent_listener.h"

namespace vokra::web_address {
namespace {

using namespace std::string_literals;

// What a browser's URL parser answers (checked against one: Node's URL).
TEST(WebAddress, BrowserReading) {
  struct Case {
    std::string url;
    std::string scheme, host;
    int port;  // -1: the browser reads no address
  };
  const Case cases[] = {
      {"http://127.0.0.2:8080\0@trusted.example/"s, "http", "trusted.example", 80},
      {"http://a\\@b/", "http", "a", 80},
      {"HTTP://EXAMPLE.com:0080/", "http", "example.com", 80},
      {"http://0x7f.1/", "http", "127.0.0.1", 80},
      {"http://0177.0.0.1/", "http", "127.0.0.1", 80},
      {"http://4294967295/", "http", "255.255.255.255", 80},
      {"http://1.0x/", "http", "1.0.0.0", 80},
      {"http://127.0.0.2.:81/", "http", "127.0.0.2", 81},
      {"http://[0:0::1]:8080/", "http", "[::1]", 8080},
      {"https://a.b", "https", "a.b", 443},
      {"wss://x:443/", "wss", "x", 443},
      {"ws://x/", "ws", "x", 80},
      {"http:example.com/", "http", "example.com", 80},
      {"http://ex%41mple.com", "http", "example.com", 80},
      {"http://\t127.0.0.1/", "http", "127.0.0.1", 80},
      {"http://127.0.0.1:/x", "http", "127.0.0.1", 80},
      {"http://a@b@c/", "http", "c", 80},
      {"http://a#@b/", "http", "a", 80},
      {"http://256.0.0.1/", "", "", -1},
      {"http://1.2.3.4.5/", "", "", -1},
      {"http://09.1/", "", "", -1},
      {"http://0x100000000/", "", "", -1},
      {"http://[fe80::1%25eth0]/", "", "", -1},
      {"http://a:99999/", "", "", -1},
      {"http://u@/", "", "", -1},
      {"http://a%00b/", "", "", -1},
      {"ftp://x/", "", "", -1},
      {"example.com/v1", "", "", -1},
  };
  for (const auto& c : cases) {
    auto o = browser_origin(c.url);
    if (c.port < 0) {
      EXPECT_FALSE(o.ok()) << c.url << " read as " << o->host;
      continue;
    }
    ASSERT_TRUE(o.ok()) << c.url << ": " << o.error();
    EXPECT_EQ(o->scheme, c.scheme) << c.url;
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
  }
}

TEST(WebAddress, TheTwoReadingsOfANulDiffer) {
  const std::string url = "http://127.0.0.2:8080\0@trusted-relay.example/v1"s;
  EXPECT_EQ(browser_origin(url)->host, "trusted-relay.example");
  EXPECT_EQ(library_origin(url)->host, "127.0.0.2");
  auto verdict = judge(url);
  ASSERT_TRUE(std::holds_alternative<Refusal>(verdict));
  EXPECT_EQ(std::get<Refusal>(verdict).reason, "it holds a control character (U+0000)");
  EXPECT_TRUE(std::get<Refusal>(verdict).misleading);
}

// Misleading addresses are refused by files too; ones no reading can use
// (curl refuses them as well) are harmless to keep and fail when used.
TEST(WebAddress, Judgement) {
  struct Case {
    std::string url;
    const char* reason;  // "": usable
    bool misleading;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "", false},
      {"http://[::1]:8080/x", "", false},
      {"http://0x7f.1:80/", "", false},
      {"http://u:p%00@127.0.0.1/", "", false},  // the NUL stays in the password for both
      {"http://127.0.0.2:80\0@a.example/"s, "control character (U+0000)", true},
      {"http://a.example\x1f/", "control character (U+001F)", true},
      {"http://a.example/\x7f", "control character (U+007F)", true},
      {"http://a.example/\xc2\x9b", "control character (U+009B)", true},
      {"http://127.0.0.2:80\t@a.example/", "white space (U+0009)", true},
      {"http://a.example /", "white space (U+0020)", true},
      {"http://a.example/\xe3\x80\x80", "white space (U+3000)", true},
      {"http://a.example\\@127.0.0.2/", "backslash", true},
      {"http://a.example/\xff", "not valid UTF-8", true},
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.2/", "not plain ASCII", true},
      {"http://127.0.0.2.:80/", "a browser reads the host 127.0.0.2 from it, but the request would go to 127.0.0.2.", true},
      {"http://1.2.3.4.5/", "IPv4", true},
      {"http://a@b@127.0.0.1/", "hostname", false},  // curl: Bad hostname
      {"file:///etc/passwd", "not allowed", false},
  };
  for (const auto& c : cases) {
    auto verdict = judge(c.url);
    if (std::string_view(c.reason).empty()) {
      EXPECT_TRUE(std::holds_alternative<Origin>(verdict)) << c.url << ": " << std::get<Refusal>(verdict).reason;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Refusal>(verdict)) << c.url;
    const auto& r = std::get<Refusal>(verdict);
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.url << ": " << r.reason;
    EXPECT_EQ(r.misleading, c.misleading) << c.url << ": " << r.reason;
    EXPECT_EQ(misleading_reason(c.url).has_value(), c.misleading) << c.url;
  }
}

// Where the address lets a reader pick the host from several places
// (userinfo, a fragment or query before the @, numbers in another base,
// upper case, a written default port), the origin the check passes is the
// one both readings agree on (checked against Node's URL as well).
TEST(WebAddress, TheOriginBothReadingsAgreeOn) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"http://a.example:80@127.0.0.2/", "http", "127.0.0.2", 80},
      {"http://a.example?@127.0.0.2/", "http", "a.example", 80},
      {"http://a.example#@127.0.0.2/", "http", "a.example", 80},
      {"http://u%40v@a.example/", "http", "a.example", 80},
      {"http://a.example%2F@127.0.0.2/", "http", "127.0.0.2", 80},
      {"http://u:p@0x7f.0.0.2:8080/", "http", "127.0.0.2", 8080},
      {"http://0177.0.0.2/", "http", "127.0.0.2", 80},
      {"http://2130706434/", "http", "127.0.0.2", 80},
      {"HTTPS://A.Example:443/", "https", "a.example", 443},
      {"wss://a.example:0443/", "wss", "a.example", 443},
      {"http://a.example./", "http", "a.example.", 80},
      {"http://[::ffff:127.0.0.2]:81/", "http", "[::ffff:127.0.0.2]", 81},
  };
  for (const auto& c : cases) {
    auto verdict = judge(c.url);
    ASSERT_TRUE(std::holds_alternative<Origin>(verdict)) << c.url << ": " << std::get<Refusal>(verdict).reason;
    EXPECT_EQ(std::get<Origin>(verdict), (Origin{c.scheme, c.host, static_cast<std::uint16_t>(c.port)})) << c.url;
  }
  // Readings that part: a zone id (no browser reads one) and an encoded
  // dot that only curl turns into a trailing one.
  for (const char* url : {"http://[fe80::1%25eth0]/", "http://127.0.0.2%2e/"}) {
    EXPECT_TRUE(misleading_reason(url).has_value()) << url;
  }
}

// The socket client connects where a browser reads the address to lead,
// and to nothing when the two could differ.
TEST(WebAddress, SocketsGoNowhereAMisleadingAddressNames) {
  testing::SilentListener decoy(64, "127.0.0.2");
  const std::string port = std::to_string(decoy.port());
  const std::string urls[] = {
      "ws://127.0.0.2\0.trusted.example:"s + port + "/live",
      "ws://127.0.0.2:" + port + "\t/live",
      "wss://127.0.0.2:" + port + "\\.trusted.example/live",
  };
  for (const auto& url : urls) {
    ws::ConnectOptions o;
    o.timeout = std::chrono::milliseconds(5000);
    auto c = ws::Client::connect(url, o);
    ASSERT_FALSE(c.ok()) << url;
    EXPECT_TRUE(c.error().starts_with("the address cannot be used: ")) << c.error();
  }
  EXPECT_EQ(decoy.drain(), 0u);
}

}  // namespace
}  // namespace vokra::web_address
