// JSON received from clients, read so that a small body can never cost much:
// nesting beyond a small depth is refused before the parser sees it, and
// lone UTF-16 surrogate escapes become U+FFFD instead of failing the parse.
// Browsers produce such escapes whenever text is cut inside a surrogate pair
// (JSON.stringify writes the lone half as "\udXXX").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vokra::server {

// Deeper than any message or record a client sends, far below where work
// or output could grow out of proportion to the body.
inline constexpr std::size_t kMaxClientJsonDepth = 32;
// Files of the data folder, the configuration file and the clean-up
// service's replies: written by other hands, so bounded too, but more freely.
inline constexpr std::size_t kMaxPeerJsonDepth = 128;

struct ClientJson {
  nlohmann::json value;  // discarded when the text was refused or is not JSON
  std::string text;      // the text as parsed: what was received, lone surrogates replaced
  std::string error;     // set when the text was refused before parsing
};

ClientJson read_client_json(std::string_view text, std::size_t max_depth = kMaxClientJsonDepth);

}  // namespace vokra::server
