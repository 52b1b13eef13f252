/*
 * Decides whether an origin is acceptable. It is first brought to lower case or rejected as
 * malformed, then its host alone is compared with the loopback forms, whatever the scheme or port.
 * Failing that, the whole string is looked up in the configured list, where scheme, host and port
 * must all match exactly.
 */
#include "origins.h"

#include <algorithm>
#include <cctype>

namespace vokra::server {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// 127.0.0.0/8 written as a dotted quad.
bool is_loopback_v4(std::string_view host) {
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  std::size_t pos = 0;
  // With `<=` a trailing dot yields one more, empty part, so `127.0.0.1.` is refused.
  while (pos <= host.size()) {
    auto dot = host.find('.', pos);
    if (dot == std::string_view::npos) dot = host.size();
    auto part = host.substr(pos, dot - pos);
    // The length test comes before stoi, which therefore sees at most three digits and cannot
    // overflow.
    if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    pos = dot + 1;
  }
  return parts == 4;
}

std::string_view host_of(std::string_view origin) {
  auto rest = origin.substr(origin.find("://") + 3);
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

std::optional<std::string> normalize_origin(std::string_view origin) {
  std::string o(origin);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
  auto sep = o.find("://");
  if (sep == std::string::npos) return std::nullopt;
  const std::string scheme = o.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(o).substr(sep + 3);
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (!all_digits(port)) return std::nullopt;
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!all_digits(port)) return std::nullopt;
  }
  if (host.empty() || port.size() > 5) return std::nullopt;
  for (unsigned char c : host) {
    // A path or user info ends up here as part of the host, where `/` and `@` are refused.
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '[' && c != ']' && c != ':') return std::nullopt;
  }
  return o;
}

bool OriginPolicy::allows(std::string_view origin) const {
  auto o = normalize_origin(origin);
  if (!o) return false;
  auto host = host_of(*o);
  if (host == "localhost" || host == "[::1]" || is_loopback_v4(host)) return true;
  return std::find(extra_.begin(), extra_.end(), *o) != extra_.end();
}

}  // namespace vokra::server
