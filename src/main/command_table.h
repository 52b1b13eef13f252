// The command table: every command the pages may call, in one place.
//
// A row names the command, whether it runs synchronously (one at a time on
// the command thread) or asynchronously (a task on the async runtime), its
// parameters in the order they are read, the subsystem that owns it and its
// body. `dispatch_command` reads every parameter first (the first failure
// decides the answer and the body never runs), then runs the body.
//
// Where an asynchronous row runs is declared beside it, never in its body:
// a body that waits on the network or the disk runs on the blocking pool,
// so a peer that never answers cannot take the workers quick commands need;
// commands that change one managed state (the overlay window) run one at a
// time in the order their caller sent them.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/args.h"
#include "shell/app.h"
#include "shell/bridge/command.h"

namespace vokra::commands {

enum class Mode { Sync, Async };

// Managed state objects a command can declare, by their argument key.
enum class StateKey { Storage, WindowState, Hook, Detector, UpdateState };
std::string_view state_key_name(StateKey k);  // "storage", "windowState", "hook", "detector", "state"

struct Param {
  enum class Kind { Value, State, FramedBody };
  Kind kind = Kind::Value;
  std::string key;                       // Value: argument key
  args::Type type = args::Type::Value;   // Value
  const args::RecordDef* record = nullptr;  // Value of a record type, or FramedBody header
  StateKey state = StateKey::Storage;    // State
};

Param arg(std::string key, args::Type type, const args::RecordDef* record = nullptr);
Param state(StateKey key);
Param framed(const args::RecordDef& header);

// What a body sees: the read arguments, the calling window and the app.
class Context {
 public:
  Context(shell::App& app, std::string window, Json args, shell::Bytes payload);

  shell::App& app() const { return app_; }
  const std::string& window() const { return window_; }

  // Normalised argument values by key (absent optionals are null). For a
  // framed-body command, the header record sits under "header".
  const Json& args() const { return args_; }
  const Json& operator[](std::string_view key) const;
  // The payload bytes after a framed body's header.
  const shell::Bytes& payload() const { return payload_; }

  // The managed object; dispatch has checked it exists before the body runs.
  template <class T>
  T& state() const { return *app_.state().try_get<T>(); }

 private:
  shell::App& app_;
  std::string window_;
  Json args_;
  shell::Bytes payload_;
};

using Body = std::function<shell::Answer(Context&)>;

struct Row {
  std::string_view name;
  Mode mode;
  std::vector<Param> params;
  std::string_view owner;  // "storage", "keyboard", ...
  Body body;               // empty: the owning subsystem is not built yet
  // Async only: the body waits on the network or the disk, on the pool of
  // its kind of work.
  bool blocking = false;
  shell::Pool pool = shell::Pool::Disk;
  // Async only: calls run one at a time, in call order, with the other
  // commands ordered by the same state.
  std::optional<StateKey> ordered_by;
};

// All commands, in table order.
std::span<const Row> command_table();
const Row* find_command(std::string_view name);

// Handles one call: false when the name is unknown (the bridge answers its
// own not-found error); otherwise the call is answered now (sync) or by a
// task (async).
bool dispatch_command(shell::App& app, shell::CommandCall& call);
// The same for a given row, which must outlive an asynchronous call.
void dispatch_row(shell::App& app, const Row& row, shell::CommandCall& call);

}  // namespace vokra::commands
