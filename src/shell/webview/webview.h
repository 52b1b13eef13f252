// What a window's web view tells the program, and what the program answers.
//
// Each backend raises these on the UI thread: the headless backend when a
// test scripts a failure, a browser host when its renderer crashes, hangs,
// asks for a device or meets a bad certificate. The handlers are plain
// functions, so their rules are tested without any browser. Kind numbers
// follow the web view runtime the client was first built against, because
// log lines print them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vokra::shell {

// Why a web view's process failed.
inline constexpr int kBrowserProcessExited = 0;
inline constexpr int kRenderProcessExited = 1;
inline constexpr int kRenderProcessUnresponsive = 2;

enum class PermissionKind : int {
  Unknown = 0,
  Microphone = 1,
  Camera = 2,
  Geolocation = 3,
  Notifications = 4,
  OtherSensors = 5,
  ClipboardRead = 6,
};

// "scheme://host[:port]" of an address, as a request's origin is written; the
// host that reports a request and the rule that judges it must both use this
// one form, or the program's own page would not be recognised. Empty when
// the text has no scheme.
inline std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  return std::string(url.substr(0, url.find_first_of("/?#", scheme_end + 3)));
}

struct PermissionRequest {
  PermissionKind kind = PermissionKind::Unknown;
  // "scheme://host[:port]" of the page that asks; a host that cannot tell
  // leaves it empty, which never counts as the program's own page.
  std::string origin;
};

// Default: the browser's own handling (a prompt, or a refusal headless).
enum class PermissionDecision { Default, Allow, Deny };

struct CertificateError {
  std::string request_uri;
  // Lower-case hex SHA-256 of the server certificate's SubjectPublicKeyInfo
  // (DER); empty when the host could not read the certificate.
  std::string spki_sha256;
};

// Reject leaves the request to fail the usual way.
enum class CertificateDecision { Reject, AlwaysAllow };

struct WebViewHandlers {
  std::function<PermissionDecision(const PermissionRequest&)> permission;
  // One of the kRenderProcess* kinds, or another number the host reports.
  // The handler decides about reloading and calls Windows::reload itself.
  std::function<void(int kind)> process_failed;
  std::function<CertificateDecision(const CertificateError&)> certificate_error;
};

}  // namespace vokra::shell
