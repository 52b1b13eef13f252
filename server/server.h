// The companion server: WebSocket /ws/transcribe and the HTTP endpoints on
// one port, with its network threads, recognition workers and clean-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config.h"

namespace vokra::server {

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving; answers an error text, empty on success.
  std::string start();
  std::string host() const;
  std::uint16_t port() const;  // the bound port (useful with port 0)
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vokra::server
