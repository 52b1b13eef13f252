// How transport failures reach the user: the hint for each cause of a failed
// send, the two time-out stages, TLS with a CA made for the test (trusted only
// when given), and redirects that are answered, never followed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "polish/connection_test.h"
#include "polish/polish_dispatch.h"
#include "polish_fixture.h"
#include "test_ca.h"

namespace vokra::polish {
namespace {

using testing::chat_reply;
using testing::FakeLlmServer;
using testing::TestCa;

// A loopback port that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the system to pick a free one.
  // getsockname then reads back which it was, and as listen is never called, a connection to it is
  // refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order; callers put it into URLs as a decimal number, so it
  // is converted first.
  return ntohs(addr.sin_port);
}

class Transport : public testing::PolishTest {};

TEST_F(Transport, HintsForFailedSends) {
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
  auto refused = registry_polish(request("openai_compat", refused_url, "x"), env);
  EXPECT_EQ(refused.error(), "vokra_error:provider_unreachable:HTTP request failed: Connection refused; the service may "
                             "not be running: error sending request for url (" + refused_url + "/chat/completions)");

  // The .invalid top-level domain is reserved never to exist, so the lookup fails whatever network
  // the test runs on.
  auto dns = registry_polish(request("openai_compat", "http://polish-test.invalid/v1", "x"), env);
  EXPECT_EQ(dns.error(), "vokra_error:provider_unreachable:HTTP request failed: DNS lookup failed; the host may not "
                         "exist or the network may be unavailable: error sending request for url "
                         "(http://polish-test.invalid/v1/chat/completions)");

  // The connection test words it as "Connection failed" with the same hint.
  auto test = registry_test_ai({"openai_compat", refused_url, "k", "m", nullptr}, env);
  // Two levels of success: the outer one says that the test ran and gave an answer, the inner ok
  // carries the verdict. An unreachable service is therefore an answer with ok false, not an
  // error.
  ASSERT_TRUE(test.ok());
  EXPECT_FALSE(test->ok);
  EXPECT_TRUE(test->message.starts_with("vokra_error:provider_unreachable:Connection failed: Connection refused; "))
      << test->message;
  // Ollama quotes the transport's description without a hint.
  auto ollama = registry_polish(request("ollama", refused_url, "x"), env);
  EXPECT_EQ(ollama.error(), "vokra_error:provider_unreachable:Ollama request failed: error sending request for url (" +
                                refused_url + "/api/generate)");
}

TEST_F(Transport, UserInfoAndQueryNeverReachLinesOrMessages) {
  // Nothing listens on this port, so the request is bound to fail and its URL passes through the
  // code that words errors and log lines.
  const std::string port = std::to_string(closed_port());
  // The URL carries a secret in two places, the password before the "@" and the key in the query,
  // and the checks below look for each.
  auto r = registry_polish(request("openai_compat", "http://user:pw@127.0.0.1:" + port + "/v1?key=sk-q", "x"), env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("pw@"), std::string::npos) << r.error();
  EXPECT_EQ(log().find("pw@"), std::string::npos);
  EXPECT_EQ(log().find("sk-q"), std::string::npos);
  // The query swallowed the appended path; the line shows what is left.
  EXPECT_NE(log().find("url=http://127.0.0.1:" + port + "/v1\n"), std::string::npos) << log();
}

TEST_F(Transport, TlsWithTheTestCaAndWithout) {
  // Declared before the server that is given its address, so it is destroyed after it and the PEM
  // files exist for as long as the server does.
  TestCa ca;
  FakeLlmServer fake(&ca);
  fake.reply({200, chat_reply(R"("secure")")});

  // The test CA has not been handed over yet, so the client has no reason to accept the server's
  // certificate.
  auto untrusted = registry_polish(request("openai_compat", fake.base("/v1"), "x"), env);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().starts_with("vokra_error:provider_unreachable:HTTP request failed: TLS/SSL handshake "
                                            "failed; check the certificate: error sending request for url (https://"))
      << untrusted.error();

  // The request that follows is the same as the refused one; only the CA file given here makes the
  // difference.
  resolve_to_fake({}, fake.port(), ca.ca_cert_path());
  auto trusted = registry_polish(request("openai_compat", fake.base("/v1"), "x"), env);
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_EQ(trusted->text, "secure");

  // The certificate names 127.0.0.1 and localhost only: another name is refused.
  resolve_to_fake({"api.example.com"}, fake.port(), ca.ca_cert_path());
  // The CA is still trusted and the connection goes to the same port, so the host name is the one
  // thing left that can fail the handshake.
  auto wrong_name = registry_polish(
      request("openai_compat", "https://api.example.com:" + std::to_string(fake.port()) + "/v1", "x"), env);
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_NE(wrong_name.error().find("TLS/SSL handshake failed"), std::string::npos) << wrong_name.error();
  // Three attempts but one request seen: both refused handshakes ended before any HTTP was sent,
  // so neither the text nor the key left the client.
  EXPECT_EQ(fake.seen().size(), 1u);
}

TEST_F(Transport, StallBeforeTheHeadIsATimeOut) {
  FakeLlmServer fake;
  fake.handle_with([&](const httplib::Request&, httplib::Response& res) {
    // Stalling before the response is filled in means that not even the status line goes out, so
    // the client is still waiting for the head when its limit ends.
    fake.stall();
    res.set_content(chat_reply(R"("late")"), "application/json");
  });
  // Polishing and the connection test have separate limits, so both are shortened; otherwise the
  // second call would wait for its normal limit.
  env.timings.chat_polish = std::chrono::milliseconds(300);
  env.timings.connection_test = std::chrono::milliseconds(300);
  auto r = registry_polish(request("deepseek", fake.base("/v1"), "x"), env);
  // The whole message is compared: a time-out at this stage names no URL, unlike the refused
  // connection and the failed lookup.
  EXPECT_EQ(r.error(), "vokra_error:provider_timeout:HTTP request failed: Request timed out; check the network "
                       "connection and API URL");
  auto t = registry_test_ai({"deepseek", fake.base("/v1"), "k", "m", nullptr}, env);
  EXPECT_EQ(t->message, "vokra_error:provider_timeout:Connection failed: Request timed out; check the network "
                        "connection and API URL");
  // Whole milliseconds, cut down, against curl's own timer: the full limit less rounding.
  EXPECT_GE(t->elapsed_ms, 299u);
  EXPECT_NE(log().find("ai/openai-compat http_send FAILED HTTP request failed: Request timed out"), std::string::npos);

  // Ollama quotes the transport's description, which says nothing of time:
  // the time-out is named so a stalled server is not "unreachable".
  env.timings.ollama_polish = std::chrono::milliseconds(300);
  const std::string sent_to = "error sending request for url (" + fake.base("/api/generate") + ")";
  // Ollama polishing uses its own limit, set just above, while the connection test after it still
  // runs under the 300 ms set earlier.
  auto o = registry_polish(request("ollama", fake.base(), "x"), env);
  EXPECT_EQ(o.error(), "vokra_error:provider_timeout:Ollama request failed: request timed out: " + sent_to);
  auto ot = registry_test_ai({"ollama", fake.base(), "", "m", nullptr}, env);
  EXPECT_EQ(ot->message, "vokra_error:provider_timeout:Connection failed: request timed out: " + sent_to);
  EXPECT_NE(log().find("ai/ollama http_send FAILED Ollama request failed: request timed out: "), std::string::npos);
}

TEST_F(Transport, StallAfterTheHeadFailsReadingTheBody) {
  FakeLlmServer fake;
  fake.handle_with([&](const httplib::Request&, httplib::Response& res) {
    // The handler returns at once and the library calls this provider while it writes the body, so
    // the status and headers are already on their way when the stall begins.
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      // The first call has offset 0 and sends the 11 bytes of an unfinished JSON object. Returning
      // true asks for more, so the next call comes with offset 11 and stalls.
      if (offset == 0) {
        sink.write(R"({"choices":)", 11);
        return true;
      }
      // Far longer than the 5 second limits below, so the client gives up first.
      fake.stall(std::chrono::seconds(60));  // released when the test ends
      sink.done();
      return true;
    });
  });
  // The limit covers the whole exchange: it must leave a busy machine time
  // to deliver the head, or the stall is never reached in the body.
  env.timings.chat_polish = std::chrono::seconds(5);
  env.timings.ollama_polish = std::chrono::seconds(5);
  auto r = registry_polish(request("deepseek", fake.base("/v1"), "x"), env);
  ASSERT_FALSE(r.ok());
  // Only the start is compared, since the text after the colon is the transport's own detail. The
  // code is still provider_timeout, but the message names the reading of the body instead of the
  // sending.
  EXPECT_TRUE(r.error().starts_with("vokra_error:provider_timeout:Failed to read response: error reading response body "
                                    "for url (" + fake.base("/v1/chat/completions") + "): "))
      << r.error();
  // The log names the stage as read_body, where a stall before the head is logged as http_send.
  EXPECT_NE(log().find("ai/openai-compat read_body FAILED"), std::string::npos);

  auto o = registry_polish(request("ollama", fake.base(), "x"), env);
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error().starts_with("vokra_error:provider_timeout:Failed to read response: error reading response body"))
      << o.error();
  EXPECT_NE(log().find("ai/ollama read_body FAILED"), std::string::npos);
}

TEST_F(Transport, AnErrorStatusWhoseBodyNeverComesStillReportsTheStatus) {
  FakeLlmServer fake;
  fake.handle_with([&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      // These seven bytes do reach the wire, yet the messages expected below end right after the
      // colon: a body that was not read to its end is not quoted.
      sink.write("partial", 7);
      fake.stall();
      sink.done();
      return true;
    });
  });
  // Short limits are enough here because the body never ends; each of the two calls below waits
  // under its own one.
  env.timings.ollama_polish = std::chrono::milliseconds(300);
  env.timings.connection_test = std::chrono::milliseconds(300);
  auto r = registry_polish(request("ollama", fake.base(), "x"), env);
  // The status arrived before the stall, so it decides the code: connect_failed with 500, not
  // provider_timeout as for a successful status whose body stalls.
  EXPECT_EQ(r.error(), "vokra_error:connect_failed:Ollama returned error 500 Internal Server Error [http=500]: ");
  auto t = registry_test_ai({"ollama", fake.base(), "", "m", nullptr}, env);
  EXPECT_EQ(t->message, "vokra_error:connect_failed:Ollama returned 500 Internal Server Error: ");
}

TEST_F(Transport, RedirectsAreAnsweredNotFollowed) {
  FakeLlmServer elsewhere;
  // A perfectly good reply waits at the target, so a client that followed the redirect would
  // succeed with "stolen" and fail the checks below.
  elsewhere.reply({200, chat_reply(R"("stolen")")});
  FakeLlmServer fake;
  // 307 tells a client to repeat the same method and body at the new address, so following it
  // would hand the user's text to another server.
  fake.reply({307, "", "text/plain", {{"Location", elsewhere.base("/v1/chat/completions")}}});
  auto r = registry_polish(request("openai_compat", fake.base("/v1"), "x", "m", "sk-secret"), env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "vokra_error:connect_failed:API returned error 307 Temporary Redirect [http=307]: ");
  auto o = registry_polish(request("ollama", fake.base(), "x"), env);
  EXPECT_TRUE(o.error().starts_with("vokra_error:connect_failed:Ollama returned error 307 Temporary Redirect")) << o.error();
  // This is the actual proof for both calls: the error texts show how the redirect was reported,
  // the empty list shows that no request reached its target.
  EXPECT_TRUE(elsewhere.seen().empty());
}

}  // namespace
}  // namespace vokra::polish
