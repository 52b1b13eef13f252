#include "window/webview_handlers.h"

#include <gtest/gtest.h>

#include "storage/database.h"
#include "window/main_window.h"
#include "window_fixture.h"

namespace vokra {
namespace {

using shell::CertificateDecision;
using shell::PermissionDecision;
using shell::PermissionKind;
using testing::record;

constexpr const char* kPin = "5f0c3a9be1d2c4f6a8b0c2d4e6f8a0b2c4d6e8f0a2b4c6d8e0f2a4b6c8d0e2f4";

struct MainWebView : ::testing::Test {
  testing::WindowApp& app = *new testing::WindowApp;  // handlers may outlive the test
  std::shared_ptr<storage::Storage> storage = storage::open_storage_with_recovery(":memory:", {});
  std::int64_t now = 1'800'000'000'000;
  testing::LogCapture log;

  void SetUp() override {
    app.registry.set_base_url("http://127.0.0.1:8123");
    ASSERT_TRUE(app.registry.create("main", "index.html", {1120, 768}, true).ok());
    window::attach_main_webview_handlers(app, {storage.get(), [this] { return now; }});
  }
};

TEST_F(MainWebView, MicrophoneOnlyForOwnPagesCameraForNone) {
  struct Case {
    PermissionKind kind;
    const char* origin;
    PermissionDecision decision;
    const char* line;  // empty: nothing logged
  };
  const Case cases[] = {
      {PermissionKind::Microphone, "http://127.0.0.1:8123", PermissionDecision::Allow,
       "level=INFO target=vokra WebView2 permission allowed: kind=COREWEBVIEW2_PERMISSION_KIND(1)"},
      {PermissionKind::Microphone, "http://127.0.0.1:8124", PermissionDecision::Deny,
       "level=WARN target=vokra WebView2 permission denied: kind=COREWEBVIEW2_PERMISSION_KIND(1) "
       "origin=http://127.0.0.1:8124"},
      {PermissionKind::Microphone, "https://evil.example", PermissionDecision::Deny,
       "level=WARN target=vokra WebView2 permission denied: kind=COREWEBVIEW2_PERMISSION_KIND(1) "
       "origin=https://evil.example"},
      {PermissionKind::Microphone, "", PermissionDecision::Deny,
       "level=WARN target=vokra WebView2 permission denied: kind=COREWEBVIEW2_PERMISSION_KIND(1) origin="},
      {PermissionKind::Camera, "http://127.0.0.1:8123", PermissionDecision::Deny,
       "level=WARN target=vokra WebView2 permission denied: kind=COREWEBVIEW2_PERMISSION_KIND(2) "
       "origin=http://127.0.0.1:8123"},
      {PermissionKind::Geolocation, "http://127.0.0.1:8123", PermissionDecision::Default, ""},
      {PermissionKind::Notifications, "http://127.0.0.1:8123", PermissionDecision::Default, ""},
  };
  for (const auto& c : cases) {
    testing::LogCapture fresh;
    auto decision = app.registry.simulate_permission_request("main", {c.kind, c.origin});
    ASSERT_TRUE(decision.ok());
    EXPECT_EQ(*decision, c.decision) << static_cast<int>(c.kind) << " " << c.origin;
    auto lines = fresh.lines_with("permission");
    if (c.line[0] == '\0') {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{std::string(log::kOriginTag) + " " + c.line});
    }
  }
}

TEST_F(MainWebView, ReloadsAtMostThreeTimesInFiveMinutes) {
  const std::string yes = "[main-webview] renderer process exited; reload=true";
  const std::string no = "[main-webview] renderer process exited; reload=false";
  struct Exit {
    std::int64_t at_ms;
    int reloads_after;
  };
  // Three reloads within 299 s, the fourth refused; 300 s after the first
  // its stamp has aged out and one more reload is allowed.
  const Exit exits[] = {{0, 1}, {100'000, 2}, {200'000, 3}, {299'000, 3}, {300'000, 4}, {300'500, 4}};
  const std::int64_t base = now;
  for (const auto& e : exits) {
    now = base + e.at_ms;
    ASSERT_TRUE(app.registry.simulate_process_failure("main", shell::kRenderProcessExited).ok());
    EXPECT_EQ(app.registry.reload_count("main"), e.reloads_after) << e.at_ms;
  }
  EXPECT_EQ(log.lines_with("renderer process exited"), (std::vector<std::string>{yes, yes, yes, no, yes, no}));

  ASSERT_TRUE(app.registry.simulate_process_failure("main", shell::kRenderProcessUnresponsive).ok());
  ASSERT_TRUE(app.registry.simulate_process_failure("main", 3).ok());
  EXPECT_EQ(app.registry.reload_count("main"), 4);
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[main-webview] renderer process is unresponsive");
  EXPECT_EQ(lines.back(), "[main-webview] process failed kind=COREWEBVIEW2_PROCESS_FAILED_KIND(3)");
}

TEST(ReloadLimiter, StampsFromTheFutureKeepCounting) {
  window::RendererReloadLimiter limiter;
  EXPECT_TRUE(limiter.admit(1'000'000));
  EXPECT_TRUE(limiter.admit(1'000'000));
  EXPECT_TRUE(limiter.admit(1'000'000));
  // The clock was set back by an hour: the three stay and nothing is reloaded.
  EXPECT_FALSE(limiter.admit(1'000'000 - 3'600'000));
}

TEST_F(MainWebView, CertificateErrorsOnlyForThePinnedCompanionServer) {
  using namespace std::string_literals;
  struct Case {
    Json base_url;
    std::string request;
    const char* spki;
    CertificateDecision decision;
    const char* shown;  // the host=... of the log line
  };
  const Json h8443 = Json(" https://h.lan:8443/api \t");
  const Case cases[] = {
      {h8443, "wss://h.lan:8443/ws/transcribe", kPin, CertificateDecision::AlwaysAllow, "h.lan:8443"},
      {h8443, "https://H.LAN:8443/x", kPin, CertificateDecision::AlwaysAllow, "h.lan:8443"},
      {h8443, "https://h.lan:8443/x", "5F0C3A9BE1D2C4F6A8B0C2D4E6F8A0B2C4D6E8F0A2B4C6D8E0F2A4B6C8D0E2F4",
       CertificateDecision::AlwaysAllow, "h.lan:8443"},
      // Another key for the right host: a stranger on the path.
      {h8443, "wss://h.lan:8443/ws", "00", CertificateDecision::Reject, "h.lan:8443"},
      {h8443, "wss://h.lan:8443/ws", "", CertificateDecision::Reject, "h.lan:8443"},
      {h8443, "https://h.lan/x", kPin, CertificateDecision::Reject, "h.lan:443"},
      {h8443, "https://h.lan:8444/x", kPin, CertificateDecision::Reject, "h.lan:8444"},
      {h8443, "https://other.lan:8443/x", kPin, CertificateDecision::Reject, "other.lan:8443"},
      {h8443, "http://h.lan:8443/x", kPin, CertificateDecision::Reject, "h.lan:8443"},
      {h8443, "ftp://h.lan:8443/x", kPin, CertificateDecision::Reject, "h.lan:8443"},
      {h8443, "not a url", kPin, CertificateDecision::Reject, ""},
      {Json("http://h.lan:8443"), "https://h.lan:8443/x", kPin, CertificateDecision::Reject, "h.lan:8443"},
      {Json("https://h.lan"), "https://h.lan/x", kPin, CertificateDecision::AlwaysAllow, "h.lan:443"},
      {Json(nullptr), "https://h.lan/x", kPin, CertificateDecision::Reject, "h.lan:443"},
      {Json(""), "https://h.lan/x", kPin, CertificateDecision::Reject, "h.lan:443"},
      {Json(42), "https://h.lan/x", kPin, CertificateDecision::Reject, "h.lan:443"},
      {Json("https://vokra.app"), "https://vokra.app/x", kPin, CertificateDecision::Reject, "vokra.app:443"},
      {Json("https://api.Vokra.app:8443"), "https://api.vokra.app:8443/x", kPin, CertificateDecision::Reject,
       "api.vokra.app:8443"},
      {Json("https://vokra.app.:8443"), "https://vokra.app.:8443/x", kPin, CertificateDecision::Reject,
       "vokra.app.:8443"},
      {Json("https://notvokra.app:8443"), "https://notvokra.app:8443/x", kPin, CertificateDecision::AlwaysAllow,
       "notvokra.app:8443"},
      // A server address a browser reads as another machine than a request
      // would reach matches neither: not the host before the NUL...
      {Json("https://h.lan:8443\0@other.lan:8443/"s), "wss://h.lan:8443/ws", kPin, CertificateDecision::Reject,
       "h.lan:8443"},
      // ...nor the one a browser shows.
      {Json("https://h.lan:8443\0@other.lan:8443/"s), "wss://other.lan:8443/ws", kPin, CertificateDecision::Reject,
       "other.lan:8443"},
      {Json("https://h.lan:8443\\@other.lan:8443/"), "https://h.lan:8443/x", kPin, CertificateDecision::Reject,
       "h.lan:8443"},
      {Json("https://h.lan:8443\t@other.lan:8443/"), "https://h.lan:8443/x", kPin, CertificateDecision::Reject,
       "h.lan:8443"},
      // A request whose address reads two ways is no request to the server.
      {h8443, "wss://h.lan:8443\0@other.lan/ws"s, kPin, CertificateDecision::Reject, "h.lan:8443"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(storage::storage_set(*storage, "backendBaseUrl", c.base_url).ok());
    ASSERT_TRUE(storage::storage_set(*storage, window::kBackendCertificatePinKey, Json(kPin)).ok());
    testing::LogCapture fresh;
    auto decision = app.registry.simulate_certificate_error("main", {c.request, c.spki});
    ASSERT_TRUE(decision.ok());
    EXPECT_EQ(*decision, c.decision) << c.base_url.dump() << " " << c.request << " " << c.spki;
    const std::string line = c.decision == CertificateDecision::AlwaysAllow
                                 ? record("INFO", "vokra", fmt::format("[cert] certificate error allowed for the configured server host={}", c.shown))
                                 : record("WARN", "vokra", fmt::format("[cert] certificate error rejected host={}", c.shown));
    EXPECT_EQ(fresh.lines_with("[cert]"), std::vector<std::string>{line}) << c.request;
  }

  // Without a pinned key, or with a malformed one, nothing passes.
  ASSERT_TRUE(storage::storage_set(*storage, "backendBaseUrl", h8443).ok());
  for (const Json& pin : {Json(nullptr), Json(""), Json("abc"), Json(42)}) {
    ASSERT_TRUE(storage::storage_set(*storage, window::kBackendCertificatePinKey, pin).ok());
    auto decision = app.registry.simulate_certificate_error("main", {"wss://h.lan:8443/ws", kPin});
    EXPECT_EQ(*decision, CertificateDecision::Reject) << pin.dump();
  }
}

TEST(UrlHostPort, DefaultPortsAndCase) {
  using namespace std::string_literals;
  using window::HostPort;
  EXPECT_EQ(window::url_host_port("WSS://Host.Example/x"), (HostPort{"host.example", 443}));
  EXPECT_EQ(window::url_host_port("http://[::1]:9000/"), (HostPort{"[::1]", 9000}));
  EXPECT_EQ(window::url_host_port("ws://h"), (HostPort{"h", 80}));
  EXPECT_FALSE(window::url_host_port("ftp://h/x").has_value());
  EXPECT_FALSE(window::url_host_port("h:8443").has_value());
  EXPECT_FALSE(window::url_host_port("").has_value());
  EXPECT_FALSE(window::url_host_port("https://h.lan\0@other.lan/"s).has_value());
  EXPECT_FALSE(window::url_host_port("https://h.lan\\@other.lan/").has_value());
}

}  // namespace
}  // namespace vokra
