// Which machine an address names. The pages show an address as a browser
// reads it (the WHATWG URL rules); the requests go where libcurl's URL API
// reads it. Where the two could read different hosts, a key or a recording
// would go to a machine the user was never shown, so such an address is
// refused for every request and in every file that brings addresses in.
// This module is the one place that judges it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace vokra::web_address {

// Scheme and host lower-case; the host is a name, four dotted numbers, or an
// IPv6 address in brackets in its compressed form; the port is the
// scheme's default when none is written.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
  // The host as a resolver takes it (an IPv6 address without brackets).
  std::string bare_host() const;
};

// How a browser reads an address of the schemes http, https, ws and wss;
// the error says why it reads none (other schemes included).
Result<Origin> browser_origin(std::string_view url);

// How libcurl reads it (the text up to a NUL, as curl is handed a C
// string); the error is curl's own reason.
Result<Origin> library_origin(std::string_view url);

struct Refusal {
  // What is wrong, to follow "The address cannot be used: ".
  std::string reason;
  // True when the address could name a machine other than the one shown.
  // False when no reading gives a usable address at all (curl refuses it
  // too), so a request fails without going anywhere.
  bool misleading = false;
};

// The origin both readings agree on, or why the address cannot be used.
std::variant<Origin, Refusal> judge(std::string_view url);

// The refusal that a file bringing the address in must not get past: only
// misleading addresses (an address nothing could use is harmless to keep).
std::optional<std::string> misleading_reason(std::string_view url);

// The first address in a stored setting (a string under a member whose name
// ends in "url", at any depth; a dotted key's last part names it:
// "webdav.url") that is misleading, as where it lies and why, e.g.
// "cloudAi.profiles[0].apiUrl: it holds a backslash"; none when every address
// in it is safe to keep.
std::optional<std::string> misleading_setting(std::string_view key, const Json& value);

}  // namespace vokra::web_address
