/*
 * Finds addresses that a browser and libcurl would read differently, so that the text shown and
 * the place contacted cannot part ways. An address first passes checks on its characters, then is
 * parsed once by each set of rules, and host, port and scheme are compared. Both sides bring hosts
 * to lower case and IPv6 to one spelling, so comparing text is enough. A refusal carries a flag
 * that tells a misleading address from one curl cannot use at all. The settings check applies this
 * to strings within a JSON value whose name ends in "url".
 */
#include "common/web_address.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <memory>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"

namespace vokra::web_address {
namespace {

// Compares exactly, so the scheme must already be in lower case.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

std::uint16_t default_port(std::string_view scheme) {
  // Any other scheme gets 80 as well. library_origin relies on this only until judge refuses
  // schemes that are not special.
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The compressed text of an IPv6 address in brackets, none when `inner`
// (without brackets) is not one.
std::optional<std::string> ipv6_text(const std::string& inner) {
  in6_addr a{};
  // Going to binary and back gives every spelling one text: "0:0:0:0:0:0:0:1" and "::1" both
  // become "[::1]".
  if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (inet_ntop(AF_INET6, &a, buf.data(), buf.size()) == nullptr) return std::nullopt;
  return fmt::format("[{}]", buf.data());
}

// The last label, ignoring one trailing empty label, is a number in the
// browser's sense: then the whole host must be an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  // Just one dot is dropped: "1.2.3.4." is judged by its "4", whereas "1.2.3.4.." has an empty
  // last label and is no number.
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && ascii_digit(c);
  // Digits alone decide, even if they are no valid octal: "a.09" goes on to ipv4_text and is
  // refused there, not treated as a name.
  if (digits) return true;
  if (!(last.starts_with("0x") || last.starts_with("0X"))) return false;
  // A bare "0x" passes too, and ipv4_number reads it as 0.
  for (char c : last.substr(2)) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int radix = 10;
  // The prefix chooses the base: "0x7f" and "0177" are both 127, and "08" is refused because 8 is
  // no octal digit. A lone "0" stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    // Testing after each digit also keeps the 64-bit value from wrapping, however long the part
    // is.
    if (v > 0xFFFFFFFFull) return std::nullopt;  // too large whatever its place
  }
  return v;
}

Result<std::string> ipv4_text(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const auto dot = host.find('.', from);
    parts.push_back(host.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  // Forgives one trailing dot. An empty part anywhere else, as in "1..2", stays in the list and is
  // refused below.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err("its host looks like an IPv4 address with too many parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = p.empty() ? std::nullopt : ipv4_number(p);
    if (!n) return err("its host looks like an IPv4 address but is not one");
    numbers.push_back(*n);
  }
  // Every number but the last stands for exactly one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return err("its host looks like an IPv4 address but is not one");
  }
  // The last number fills all the bytes that remain. "10.258" has two numbers, so spare is 3 and
  // the limit 2^24; 258 is spread over three bytes and the result is 10.0.1.2.
  const unsigned spare = static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (1ull << (8 * spare))) return err("its host looks like an IPv4 address but is not one");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  static constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The order matters: percent-decoding comes first, so the ASCII, forbidden-character and IPv4
// tests see the characters a browser would end up with.
Result<std::string> browser_host(std::string_view host) {
  if (host.empty()) return err("it names no host");
  if (host.front() == '[') {
    if (!host.ends_with(']')) return err("its IPv6 host is not closed by ]");
    auto text = ipv6_text(std::string(host.substr(1, host.size() - 2)));
    if (!text) return err("its host is not a valid IPv6 address");
    return *text;
  }
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    // An escape that is incomplete keeps its percent sign, which forbidden_in_domain then refuses.
    // Decoding happens once: "%2541" becomes "%41" and is refused too.
    if (host[i] == '%' && i + 2 < host.size() && hex_value(host[i + 1]) >= 0 && hex_value(host[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(host[i + 1]) * 16 + hex_value(host[i + 2]));
      i += 2;
    } else {
      decoded += host[i];
    }
  }
  // A browser maps other characters through IDNA, which libcurl need not
  // do alike; the ASCII form leaves nothing to map.
  for (char c : decoded) {
    if (static_cast<unsigned char>(c) >= 0x80) return err("its host is not plain ASCII (write it in its xn-- form)");
  }
  // Catches delimiters that were hidden by an escape, such as the slash from "a%2Fb".
  for (char c : decoded) {
    if (forbidden_in_domain(static_cast<unsigned char>(c))) {
      return err(fmt::format("its host holds a character a host name cannot hold (U+{:04X})", static_cast<unsigned char>(c)));
    }
  }
  std::string lower = text::ascii_lower(decoded);
  // Tested on the decoded text, since digits can be written as escapes: "%31" is "1".
  if (ends_in_a_number(lower)) return ipv4_text(lower);
  return lower;
}

}  // namespace

std::string Origin::bare_host() const {
  // Turns "[::1]" into "::1" for callers that need the address without brackets; other hosts come
  // back as they are.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Result<Origin> browser_origin(std::string_view url) {
  // A browser drops leading and trailing controls and spaces, and every tab
  // and line break within.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  // Line breaks and tabs go before any parsing, so one placed inside the scheme or host does not
  // split it.
  std::string s;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  std::size_t i = 0;
  if (s.empty() || !ascii_alpha(s[0])) return err("it does not begin with a scheme such as https://");
  while (i < s.size() && (ascii_alpha(s[i]) || ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i == s.size() || s[i] != ':') return err("it does not begin with a scheme such as https://");
  Origin o;
  o.scheme = text::ascii_lower(std::string_view(s).substr(0, i));
  if (!is_special(o.scheme)) return err(fmt::format("its scheme {} is not http, https, ws or wss", o.scheme));
  ++i;
  while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
  std::string_view authority(s);
  authority = authority.substr(i);
  // The backslash ends the authority just like a slash, as browsers treat it for these schemes.
  authority = authority.substr(0, authority.find_first_of("/\\?#"));
  const auto at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  bool inside_brackets = false;
  std::size_t colon = std::string_view::npos;
  // Colons within brackets belong to the IPv6 address: for "[::1]:8080" the port's colon is the
  // one at index 5.
  for (std::size_t k = 0; k < host_port.size() && colon == std::string_view::npos; ++k) {
    if (host_port[k] == '[') inside_brackets = true;
    if (host_port[k] == ']') inside_brackets = false;
    if (host_port[k] == ':' && !inside_brackets) colon = k;
  }
  auto host = browser_host(host_port.substr(0, colon));
  if (!host) return err(host.error());
  o.host = std::move(*host);
  o.port = default_port(o.scheme);
  if (colon != std::string_view::npos && colon + 1 < host_port.size()) {
    std::uint32_t port = 0;
    for (char c : host_port.substr(colon + 1)) {
      if (!ascii_digit(c)) return err("its port is not a number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked at every digit, so a long run cannot wrap the 32-bit value; leading zeros do no
      // harm, and "00443" is 443.
      if (port > 65535) return err("its port is above 65535");
    }
    o.port = static_cast<std::uint16_t>(port);
  }
  return o;
}

Result<Origin> library_origin(std::string_view url) {
  // Frees the handle on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return err("cannot parse URLs");
  const std::string text(url);
  // The flag lets curl parse schemes it does not support, so that judge can name the scheme in its
  // own refusal.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return err(curl_url_strerror(rc));
  }
  // curl allocates the text it returns, so it is copied and released with curl_free. A part that
  // is absent becomes nullopt.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* p = nullptr;
    if (curl_url_get(u.get(), which, &p, 0) != CURLUE_OK || p == nullptr) return std::nullopt;
    std::string out(p);
    curl_free(p);
    return out;
  };
  Origin o;
  o.scheme = text::ascii_lower(part(CURLUPART_SCHEME).value_or(""));
  o.host = part(CURLUPART_HOST).value_or("");
  // Uses the same conversion as browser_host, so two spellings of one IPv6 address do not count as
  // different hosts.
  if (o.host.starts_with('[') && o.host.ends_with(']')) {
    auto v6 = ipv6_text(o.host.substr(1, o.host.size() - 2));
    if (!v6) return err("bad IPv6 host");
    o.host = *v6;
  } else {
    o.host = text::ascii_lower(o.host);
  }
  o.port = default_port(o.scheme);
  // With no flags given, curl reports only a port written in the URL; without one the default set
  // above stays.
  if (auto port = part(CURLUPART_PORT)) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), v);
    if (ec != std::errc() || end != port->data() + port->size() || v > 65535) return err("bad port");
    o.port = static_cast<std::uint16_t>(v);
  }
  return o;
}

// The character checks run before curl sees the text, so such an address is flagged as misleading
// even if curl would have refused it.
std::variant<Origin, Refusal> judge(std::string_view url) {
  // Checked over every byte: curl stops reading at a NUL, a browser does not.
  if (!is_valid_utf8(url)) return Refusal{"it is not valid UTF-8 text", true};
  // The loop header takes no step: next_char advances `i`, and the check above ensures it reads
  // valid UTF-8.
  for (std::size_t i = 0; i < url.size();) {
    const char32_t c = text::next_char(url, i);
    if (text::is_white_space(c)) {
      return Refusal{fmt::format("it holds a space or other white space (U+{:04X})", static_cast<std::uint32_t>(c)), true};
    }
    // Covers the ASCII controls, DEL and the second control block U+0080 to U+009F.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      return Refusal{fmt::format("it holds a control character (U+{:04X})", static_cast<std::uint32_t>(c)), true};
    }
    if (c == '\\') return Refusal{"it holds a backslash, which a browser reads as a slash", true};
  }
  // Nothing could go out where curl reads no address or one it must not serve.
  auto library = library_origin(url);
  // Not misleading: curl cannot parse the address, so no request would leave for an unexpected
  // host.
  if (!library) return Refusal{library.error(), false};
  if (!is_special(library->scheme)) return Refusal{fmt::format("URL scheme is not allowed: {}", library->scheme), false};
  auto browser = browser_origin(url);
  // Here curl did accept the address, so a browser's refusal is itself a difference between the
  // two and sets the flag.
  if (!browser) return Refusal{browser.error(), true};
  if (browser->host != library->host) {
    return Refusal{fmt::format("a browser reads the host {} from it, but the request would go to {}", browser->host,
                               library->host),
                   true};
  }
  if (browser->port != library->port) {
    return Refusal{fmt::format("a browser reads the port {} from it, but the request would use {}", browser->port,
                               library->port),
                   true};
  }
  if (browser->scheme != library->scheme) {
    return Refusal{fmt::format("a browser reads the scheme {} from it, but the request would use {}", browser->scheme,
                               library->scheme),
                   true};
  }
  // Either reading would do here, as scheme, host and port have been found equal.
  return *browser;
}

std::optional<std::string> misleading_reason(std::string_view url) {
  auto verdict = judge(url);
  // A refusal without the flag also ends in nullopt, so an empty answer means "not misleading" and
  // does not promise a usable address.
  if (auto* r = std::get_if<Refusal>(&verdict); r != nullptr && r->misleading) return r->reason;
  return std::nullopt;
}

namespace {

bool names_an_address(std::string_view name) {
  // Matches the ending in any case, so "url", "baseUrl" and "PROXY_URL" all count, while "urls"
  // does not.
  return name.size() >= 3 && text::ascii_lower(name.substr(name.size() - 3)) == "url";
}

// Walks the value depth first and returns the first finding, with the path that leads to it.
// Numbers, booleans and null yield nothing.
std::optional<std::string> misleading_in(const Json& value, const std::string& path, std::string_view name) {
  if (value.is_string()) {
    if (!names_an_address(name)) return std::nullopt;
    // The pages and the providers use the address trimmed.
    const std::string_view address = text::trim(value.get_ref<const std::string&>());
    if (address.empty()) return std::nullopt;
    if (auto reason = misleading_reason(address)) return fmt::format("{}: {}", path, *reason);
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      // Each member is judged by its own key, not by the name of the object around it.
      if (auto found = misleading_in(v, path + "." + k, k)) return found;
    }
  } else if (value.is_array()) {
    std::size_t i = 0;
    for (const Json& v : value) {
      // Elements have no key, so they inherit the array's name: under "url", the second string is
      // checked and reported as "url[1]".
      if (auto found = misleading_in(v, fmt::format("{}[{}]", path, i++), name)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> misleading_setting(std::string_view key, const Json& value) {
  // Only the part after the last dot decides whether a plain string is an address:
  // "server.base_url" is judged as "base_url". The full key still begins the reported path.
  const auto dot = key.rfind('.');
  const std::string_view name = dot == std::string_view::npos ? key : key.substr(dot + 1);
  return misleading_in(value, std::string(key), name);
}

}  // namespace vokra::web_address
