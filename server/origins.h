// Which browser origins may call the server. The client's pages come from
// the desktop program's own loopback origin, so loopback origins are always
// allowed; others only when the operator names them. A request without an
// Origin (the desktop program itself, curl) is not a browser page and passes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vokra::server {

// "scheme://host[:port]" in lower case, or nothing when `origin` is not one
// (a path, user info, "null", an unknown scheme).
std::optional<std::string> normalize_origin(std::string_view origin);

class OriginPolicy {
 public:
  OriginPolicy() = default;
  // Every entry must already be normalised (the option parser does it).
  explicit OriginPolicy(std::vector<std::string> extra) : extra_(std::move(extra)) {}
  bool allows(std::string_view origin) const;

 private:
  std::vector<std::string> extra_;
};

}  // namespace vokra::server
