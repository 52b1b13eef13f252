/*
 * Builds the parameter descriptions that rows of the command table carry, and gives a command body
 * keyed access to its arguments. A state parameter takes its key from the state it names.
 */
#include "commands/row.h"

namespace vokra::commands {

std::string_view state_key_name(StateKey k) {
  switch (k) {
    case StateKey::Storage: return "storage";
    case StateKey::WindowState: return "windowState";
    case StateKey::Hook: return "hook";
    case StateKey::Detector: return "detector";
    case StateKey::UpdateState: return "state";
    case StateKey::SoundServer: return "soundServer";
  }
  // Reached only by a value outside the enum.
  return "state";
}

Param arg(std::string key, args::Type type, const args::RecordDef* record) {
  Param p;
  p.kind = Param::Kind::Value;
  p.key = std::move(key);
  p.type = type;
  p.record = record;
  return p;
}

Param state(StateKey key) {
  Param p;
  p.kind = Param::Kind::State;
  p.key = std::string(state_key_name(key));
  p.state = key;
  return p;
}

Param framed(const args::RecordDef& header) {
  Param p;
  p.kind = Param::Kind::FramedBody;
  p.key = "header";
  // Keeps the address alone, so the definition must outlive the parameter.
  p.record = &header;
  return p;
}

Context::Context(shell::App& app, std::string window, Json args, shell::Bytes payload)
    : app_(app), window_(std::move(window)), args_(std::move(args)), payload_(std::move(payload)) {}

const Json& Context::operator[](std::string_view key) const {
  // Static, so the reference returned for a missing key stays valid after the call.
  static const Json null_value = nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? null_value : *it;
}

}  // namespace vokra::commands
