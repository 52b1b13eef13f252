#include "shell/bridge/bridge_protocol.h"

#include <fmt/format.h>

#include <limits>

#include "common/utf8.h"

namespace vokra::shell::wire {

namespace {

std::optional<std::uint32_t> read_id(const Json& msg) {
  auto it = msg.find("id");
  if (it == msg.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  auto v = it->get<std::int64_t>();
  if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> read_string(const Json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Index just past the string whose opening quote is at s[i], or npos.
std::size_t string_end(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// The integer written at s[i] when it is a whole JSON value there.
std::optional<std::uint32_t> integer_at(std::string_view s, std::size_t i) {
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (digits == 0 || (digits > 1 && s[i - digits] == '0')) return std::nullopt;
  i = skip_space(s, i);
  if (i < s.size() && s[i] != ',' && s[i] != '}') return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The top-level "id" of a frame the strict reader refused, found in one pass
// that builds nothing: the frame may be megabytes of nesting or not JSON at
// all. An id given twice with two values is no id.
std::optional<std::uint32_t> scan_id(std::string_view s) {
  std::size_t i = skip_space(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  std::optional<std::uint32_t> found;
  std::size_t depth = 0;
  bool at_key = true;  // the next string at depth 1 is a key
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      const std::size_t start = i + 1;
      i = string_end(s, i);
      if (i == std::string_view::npos) break;
      if (depth == 1 && at_key) {
        at_key = false;
        if (s.substr(start, i - 1 - start) == "id") {
          std::size_t j = skip_space(s, i);
          if (j < s.size() && s[j] == ':') {
            auto v = integer_at(s, skip_space(s, j + 1));
            if (found && v != found) return std::nullopt;
            found = v;
            if (!v) return std::nullopt;
          }
        }
      }
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth-- <= 1) break;
    } else if (c == ',' && depth == 1) {
      at_key = true;
    }
    ++i;
  }
  return found;
}

}  // namespace

Message parse_text(std::string_view frame) {
  // A page that cut a string inside a surrogate pair still expects its
  // answer: the lone half reads as U+FFFD, as a browser would show it.
  // (Copied only then: a frame may be tens of megabytes.)
  std::string replaced;
  std::string_view text = frame;
  if (frame.find("\\u") != std::string_view::npos) {
    replaced = replace_lone_surrogate_escapes(frame);
    text = replaced;
  }
  auto parsed = parse_json_strict(text);
  if (!parsed) {
    // A refused frame (a repeated key, NaN, nesting too deep) still names its
    // call; answer that call rather than leave it waiting for ever.
    return Malformed{scan_id(text), fmt::format("not valid JSON: {}", parsed.error())};
  }
  const Json& msg = *parsed;
  if (!msg.is_object()) return Malformed{std::nullopt, "expected a JSON object"};
  auto t = read_string(msg, "t");
  if (t && *t == "emit") {
    auto event = read_string(msg, "event");
    if (!event) return Malformed{std::nullopt, "emit needs an event name"};
    // The shell's own events (a paste into the page, ...) must be known to
    // come from the native side.
    if (event->starts_with("shell:"))
      return Malformed{std::nullopt, fmt::format("event '{}' belongs to the shell; a page cannot emit it", *event)};
    Emit e;
    e.event = *event;
    auto p = msg.find("payload");
    e.payload = p == msg.end() ? Json(nullptr) : *p;
    auto target = msg.find("target");
    if (target != msg.end() && !target->is_null()) {
      if (!target->is_string() || target->get_ref<const std::string&>().empty()) {
        return Malformed{std::nullopt, "emit target must be a window label or null"};
      }
      e.target = target->get<std::string>();
    }
    return e;
  }
  auto id = read_id(msg);
  if (!id) return Malformed{std::nullopt, "missing or invalid id"};
  if (!t) return Malformed{id, "missing message type"};
  if (*t == "invoke") {
    auto cmd = read_string(msg, "cmd");
    if (!cmd) return Malformed{id, "invoke needs a command name"};
    auto args = msg.find("args");
    Json a = Json::object();
    if (args != msg.end() && !args->is_null()) {
      if (!args->is_object()) return Malformed{id, "invoke args must be an object"};
      a = *args;
    }
    return Invoke{*id, *cmd, Payload(std::move(a))};
  }
  if (*t == "listen" || *t == "unlisten") {
    auto event = read_string(msg, "event");
    if (!event) return Malformed{id, fmt::format("{} needs an event name", *t)};
    return Listen{*id, *event, *t == "listen"};
  }
  return Malformed{id, fmt::format("unknown message type '{}'", *t)};
}

Message parse_binary(std::span<const std::uint8_t> frame) {
  if (frame.size() < 4) return Malformed{std::nullopt, "binary frame shorter than its 4-byte id"};
  std::uint32_t id = read_u32(frame.data());
  if (frame.size() < 8) return Malformed{id, "binary frame shorter than its 8-byte prefix"};
  std::uint32_t n = read_u32(frame.data() + 4);
  if (n == 0) return Malformed{id, "binary frame names no command"};
  if (n > frame.size() - 8) return Malformed{id, fmt::format("command name length {} exceeds the frame", n)};
  std::string name(reinterpret_cast<const char*>(frame.data() + 8), n);
  if (!is_valid_utf8(name)) return Malformed{id, "command name is not valid UTF-8"};
  Bytes body(frame.begin() + 8 + n, frame.end());
  return Invoke{id, std::move(name), Payload(std::move(body))};
}

std::string result_ok(std::uint32_t id, const Json& value) {
  Json j = Json::object();
  j["t"] = "result";
  j["id"] = id;
  j["ok"] = true;
  j["value"] = value;
  return compact_dump(j);
}

std::string result_error(std::optional<std::uint32_t> id, std::string_view error) {
  Json j = Json::object();
  j["t"] = "result";
  j["id"] = id ? Json(*id) : Json(nullptr);
  j["ok"] = false;
  j["error"] = std::string(error);
  return compact_dump(j);
}

std::string malformed(std::optional<std::uint32_t> id, std::string_view reason) {
  return result_error(id, fmt::format("Malformed bridge message: {}", reason));
}

std::string event_frame(std::string_view event, const Json& payload) {
  Json j = Json::object();
  j["t"] = "event";
  j["event"] = std::string(event);
  j["payload"] = payload;
  return compact_dump(j);
}

std::string raw_answer(std::uint32_t id, const Bytes& bytes) {
  std::string out;
  out.reserve(4 + bytes.size());
  put_u32(out, id);
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return out;
}

}  // namespace vokra::shell::wire
