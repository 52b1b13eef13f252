// The main web view's three rules: which device permissions its pages get,
// when a renderer that exited is reloaded, and which invalid certificate is
// accepted (only the companion server's, and only the one the user pinned).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace vokra::storage {
class Storage;
}

namespace vokra::window {

// The product's own web site. A companion server configured under it is
// never trusted with a bad certificate: that domain must present a valid one.
inline constexpr std::string_view kProductSiteDomain = "vokra.app";

// The settings key holding the lower-case hex SHA-256 of the companion
// server's public key (SubjectPublicKeyInfo) that the user accepted.
inline constexpr std::string_view kBackendCertificatePinKey = "backendCertificateSha256";

// The microphone goes to the program's own pages (`own_origin`, e.g.
// "http://127.0.0.1:8123") and to no other page; the camera to none; every
// other kind is left to the browser.
shell::PermissionDecision on_permission_requested(const shell::PermissionRequest& request, std::string_view own_origin);

// At most three reloads within any 300,000 ms; one process-wide instance
// serves every web view that carries the rule.
class RendererReloadLimiter {
 public:
  static constexpr std::int64_t kWindowMs = 300'000;
  static constexpr std::size_t kMaxReloads = 3;
  // Whether an exit seen at `now_ms` (Unix ms, wall clock) gets a reload.
  bool admit(std::int64_t now_ms);

 private:
  std::mutex mu_;
  std::vector<std::int64_t> reloads_;
};
RendererReloadLimiter& renderer_reload_limiter();

// Logs the failure and, for an exit the limiter admits, reloads `label`.
void on_process_failed(shell::Windows& windows, const std::string& label, int kind, std::int64_t now_ms,
                       RendererReloadLimiter& limiter = renderer_reload_limiter());

// Lower-case host and explicit or default port (443 for https and wss, 80
// for http and ws); none when the URL has no host or no known port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};
std::optional<HostPort> url_host_port(std::string_view url);

// The product site's domain or a subdomain, trailing dots and case ignored.
bool is_product_site_host(std::string_view host);

// Accepts the error only for a wss/https request to the exact host and port
// of the configured https `backendBaseUrl`, outside the product's domain,
// whose public key matches the pinned one.
shell::CertificateDecision on_server_certificate_error(storage::Storage& storage, const shell::CertificateError& error);

}  // namespace vokra::window
