// A browser child process driven over its DevTools pipe.
//
// The browser reads requests on its fd 3 and writes answers and events on its
// fd 4, each one JSON text ended by a NUL byte. Both fds are one end of a
// socket pair here, so a browser that dies turns our writes into errors
// instead of a SIGPIPE for the whole program. The child leads a process group
// of its own: closing takes the renderers and helpers with it, and the
// browser also ends by itself when our end of the pipe closes (we crashed).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vokra::shell {

class DevToolsPipe {
 public:
  // Run on the reader thread. `session` is empty for browser-level events.
  using EventHandler = std::function<void(const std::string& method, const Json& params, const std::string& session)>;
  // The browser went away without close() being called; run on the reader thread.
  using ClosedHandler = std::function<void()>;

  struct Spawn {
    std::string binary;
    std::vector<std::string> args;  // the pipe switch is added
    std::string stderr_path;        // the browser's own chatter; empty: discarded
  };

  // Starts the browser. A binary that is missing or cannot be run is an
  // error here, not a pipe that closes later.
  static Result<std::unique_ptr<DevToolsPipe>> start(const Spawn& spawn, EventHandler on_event, ClosedHandler on_closed);
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Sends one request and waits at most `timeout` for its answer; a protocol
  // error answer becomes the error text.
  Result<Json> call(std::string_view method, const Json& params, std::chrono::milliseconds timeout,
                    std::string_view session = {});
  // Sends one request without waiting for its answer; safe on the reader
  // thread (an event handler), where waiting would wait for itself.
  void send(std::string_view method, const Json& params, std::string_view session = {});
  bool is_open() const;
  pid_t pid() const;
  // Asks the browser to close, gives it `grace`, then kills its process group
  // and reaps it. Safe to call more than once.
  void close(std::chrono::milliseconds grace);

 private:
  DevToolsPipe();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vokra::shell
