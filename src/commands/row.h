// What a subsystem needs to declare its rows of the command table: the
// row, its parameters and the context its body runs with. The table itself
// is assembled in main/.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/args.h"
#include "shell/app.h"
#include "shell/bridge/command.h"

namespace vokra::commands {


enum class Mode { Sync, Async };

// Managed state objects a command can declare, by their argument key.
// SoundServer has no state object: it only orders the sound-server rows.
enum class StateKey { Storage, WindowState, Hook, Detector, UpdateState, SoundServer };
std::string_view state_key_name(StateKey k);  // "storage", "windowState", "hook", "detector", "state", "soundServer"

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

  // Takes the call's answer over: the body returns at once (what it returns
  // is not sent) and answers through the responder later, from any thread.
  shell::Responder defer() {
    deferred_ = true;
    return respond_;
  }
  bool deferred() const { return deferred_; }
  void bind_responder(shell::Responder respond) { respond_ = std::move(respond); }

 private:
  shell::App& app_;
  std::string window_;
  Json args_;
  shell::Bytes payload_;
  shell::Responder respond_;
  bool deferred_ = false;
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
  // commands ordered by the same state (on the row's pool when blocking).
  std::optional<StateKey> ordered_by;
};

}  // namespace vokra::commands
