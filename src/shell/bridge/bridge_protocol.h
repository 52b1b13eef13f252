// The frames that cross the bridge between a page and the shell, read and
// written without any network code so both directions can be tested alone.
//
// Call ids are integers 0..2^32-1 (binary frames carry them as u32 LE); an
// id that is missing or of another form cannot be echoed, so such a frame is
// answered with id null. Events named "shell:..." belong to the shell: a
// page's emit of one is refused, so a page can trust where they came from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "shell/bridge/command.h"

namespace vokra::shell::wire {

struct Invoke {
  std::uint32_t id = 0;
  std::string cmd;
  Payload payload;  // the args object, or the raw body of a binary frame
};

struct Listen {
  std::uint32_t id = 0;
  std::string event;
  bool listen = true;  // false: unlisten
};

struct Emit {
  std::string event;
  Json payload;
  std::optional<std::string> target;  // none: every window
};

struct Malformed {
  std::optional<std::uint32_t> id;
  std::string reason;
};

using Message = std::variant<Invoke, Listen, Emit, Malformed>;

Message parse_text(std::string_view text);
// u32 LE id | u32 LE n | n bytes command name | body
Message parse_binary(std::span<const std::uint8_t> frame);

std::string result_ok(std::uint32_t id, const Json& value);
std::string result_error(std::optional<std::uint32_t> id, std::string_view error);
std::string malformed(std::optional<std::uint32_t> id, std::string_view reason);
std::string event_frame(std::string_view event, const Json& payload);
// u32 LE id | bytes
std::string raw_answer(std::uint32_t id, const Bytes& bytes);

}  // namespace vokra::shell::wire
