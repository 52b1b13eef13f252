#include "window/webview_handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "common/log.h"
#include "common/text.h"
#include "common/web_address.h"
#include "storage/database.h"

namespace vokra::window {

namespace {

constexpr std::string_view kTarget = "vokra";

std::string kind_text(shell::PermissionKind kind) {
  return fmt::format("COREWEBVIEW2_PERMISSION_KIND({})", static_cast<int>(kind));
}

bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

shell::PermissionDecision on_permission_requested(const shell::PermissionRequest& request, std::string_view own_origin) {
  using shell::PermissionKind;
  if (request.kind != PermissionKind::Microphone && request.kind != PermissionKind::Camera) {
    return shell::PermissionDecision::Default;
  }
  // A page of another origin inside the main web view (a link followed by
  // mistake) must never hear the user; no page of ours uses the camera.
  if (request.kind == PermissionKind::Microphone && !own_origin.empty() && request.origin == own_origin) {
    log::info(kTarget, "WebView2 permission allowed: kind={}", kind_text(request.kind));
    return shell::PermissionDecision::Allow;
  }
  log::warn(kTarget, "WebView2 permission denied: kind={} origin={}", kind_text(request.kind), request.origin);
  return shell::PermissionDecision::Deny;
}

bool RendererReloadLimiter::admit(std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  // Stamps from the future (a clock set back) stay and keep counting.
  std::erase_if(reloads_, [now_ms](std::int64_t t) { return now_ms - t >= kWindowMs; });
  if (reloads_.size() >= kMaxReloads) return false;
  reloads_.push_back(now_ms);
  return true;
}

RendererReloadLimiter& renderer_reload_limiter() {
  static RendererReloadLimiter limiter;
  return limiter;
}

void on_process_failed(shell::Windows& windows, const std::string& label, int kind, std::int64_t now_ms,
                       RendererReloadLimiter& limiter) {
  if (kind == shell::kRenderProcessUnresponsive) {
    log::write_log_line("[main-webview] renderer process is unresponsive");
    return;
  }
  if (kind != shell::kRenderProcessExited) {
    log::line("[main-webview] process failed kind=COREWEBVIEW2_PROCESS_FAILED_KIND({})", kind);
    return;
  }
  const bool reload = limiter.admit(now_ms);
  log::line("[main-webview] renderer process exited; reload={}", reload);
  if (reload) (void)windows.reload(label);
}

std::optional<HostPort> url_host_port(std::string_view url) {
  auto verdict = web_address::judge(url);
  const auto* origin = std::get_if<web_address::Origin>(&verdict);
  if (origin == nullptr) return std::nullopt;
  return HostPort{origin->host, origin->port};
}

bool is_product_site_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  const std::string h = text::ascii_lower(host);
  return h == kProductSiteDomain || h.ends_with(fmt::format(".{}", kProductSiteDomain));
}

shell::CertificateDecision on_server_certificate_error(storage::Storage& storage, const shell::CertificateError& error) {
  Json configured = storage::storage_get(storage, "backendBaseUrl");
  const std::string base = configured.is_string() ? configured.get<std::string>() : std::string();

  // Logged as the request went out, even where it cannot be accepted.
  std::string shown;
  if (auto o = web_address::library_origin(error.request_uri); o && !o->host.empty()) {
    shown = fmt::format("{}:{}", o->host, o->port);
  }

  // Compared as both readings agree, so an address that could name two
  // machines matches none.
  auto request = web_address::judge(text::trim(error.request_uri));
  auto server = web_address::judge(text::trim(base));
  const auto* request_o = std::get_if<web_address::Origin>(&request);
  const auto* server_o = std::get_if<web_address::Origin>(&server);
  Json pin = storage::storage_get(storage, kBackendCertificatePinKey);
  const std::string pinned = pin.is_string() ? text::ascii_lower(pin.get<std::string>()) : std::string();

  const bool accepted = request_o != nullptr && server_o != nullptr && server_o->scheme == "https" &&
                        (request_o->scheme == "wss" || request_o->scheme == "https") &&
                        !is_product_site_host(server_o->host) && request_o->host == server_o->host &&
                        request_o->port == server_o->port &&
                        // Any certificate for the right host is not enough: an attacker on the
                        // path can make one. Only the key the user accepted passes.
                        is_hex_digest(pinned) && text::ascii_lower(error.spki_sha256) == pinned;
  if (accepted) {
    log::info(kTarget, "[cert] certificate error allowed for the configured server host={}", shown);
    return shell::CertificateDecision::AlwaysAllow;
  }
  log::warn(kTarget, "[cert] certificate error rejected host={}", shown);
  return shell::CertificateDecision::Reject;
}

}  // namespace vokra::window
