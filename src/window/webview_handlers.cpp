#include "window/webview_handlers.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/log.h"
#include "common/text.h"
#include "storage/database.h"

namespace vokra::window {

namespace {

constexpr std::string_view kTarget = "vokra";

// An absolute URL as curl's parser reads it, for any scheme.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // explicit or the scheme's default
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return std::nullopt;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  if (text.empty() || text.find("://") == std::string_view::npos) return std::nullopt;
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<ParsedUrl> out;
  const std::string url(text);
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    ParsedUrl p;
    p.scheme = text::ascii_lower(url_part(u, CURLUPART_SCHEME).value_or(""));
    p.host = url_part(u, CURLUPART_HOST).value_or("");
    if (auto explicit_port = url_part(u, CURLUPART_PORT)) {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(explicit_port->data(), explicit_port->data() + explicit_port->size(), v);
      if (ec == std::errc() && end == explicit_port->data() + explicit_port->size() && v <= 65535) {
        p.port = static_cast<std::uint16_t>(v);
      }
    } else {
      p.port = default_port(p.scheme);
    }
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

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
  auto p = parse_url(url);
  if (!p || p->host.empty() || !p->port) return std::nullopt;
  return HostPort{text::ascii_lower(p->host), *p->port};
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

  std::string shown;
  if (auto p = parse_url(error.request_uri); p && !p->host.empty()) {
    shown = fmt::format("{}:{}", text::ascii_lower(p->host), p->port.value_or(0));
  }

  const std::string request_text = std::string(text::trim(error.request_uri));
  const std::string base_text = std::string(text::trim(base));
  auto request = parse_url(request_text);
  auto server = parse_url(base_text);
  auto request_hp = url_host_port(request_text);
  auto server_hp = url_host_port(base_text);
  Json pin = storage::storage_get(storage, kBackendCertificatePinKey);
  const std::string pinned = pin.is_string() ? text::ascii_lower(pin.get<std::string>()) : std::string();

  const bool accepted = request && server && server->scheme == "https" &&
                        (request->scheme == "wss" || request->scheme == "https") && request_hp && server_hp &&
                        !is_product_site_host(server_hp->host) && *request_hp == *server_hp &&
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
