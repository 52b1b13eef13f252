// The loopback bridge: the embedded pages over HTTP and one WebSocket per
// window at /bridge, on 127.0.0.1 only. This is the one part of the shell
// that includes Beast.
//
// An upgrade is allowed only with the window's label and token, our own
// Host and Origin; a window's newer connection replaces its older one.
// Everything a connection does runs on its strand on the "shell-bridge"
// thread; other threads post to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "shell/bridge/bridge_protocol.h"
#include "shell/bridge/command.h"

namespace vokra::shell {

class WindowRegistry;

class BridgeServer {
 public:
  // A page's call, on the bridge thread: the caller's label (fixed by its
  // token), the call, and where its one answer goes (from any thread).
  using InvokeHandler = std::function<void(const std::string& caller, wire::Invoke inv, Responder respond)>;

  BridgeServer(WindowRegistry& windows, std::size_t max_frame_bytes, InvokeHandler on_invoke);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and starts serving pages.
  // Bridge connections are held at the upgrade until open_to_pages().
  Status listen(std::uint16_t port);
  void open_to_pages();
  std::uint16_t port() const;

  // Events reach a page only when it listens to them.
  void emit_to(std::string_view label, std::string_view event, const Json& payload);
  void emit_all(std::string_view event, const Json& payload);
  // The window is gone: its page's connection is closed.
  void close_window(const std::string& label);
  // Closes the page's connection as a dropped network would (going away);
  // the window stays, and its page may connect again.
  void drop(const std::string& label, std::string reason);

  // Closes the listener and every connection, and joins the bridge thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vokra::shell
