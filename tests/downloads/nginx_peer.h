// Debian's nginx on a loopback port from a temporary configuration, serving
// one folder: a real web server's ranges, ETags and If-Match for the
// download tests and the benchmark. Runs as one process (no workers that
// would drop to another user) and is stopped or killed by its pid.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "loopback_ports.h"

extern char** environ;

namespace vokra::testing {

class NginxPeer {
 public:
  static bool available() { return std::filesystem::exists("/usr/sbin/nginx"); }

  // `root` is served at /, and at /slow/ with each answer limited to
  // `slow_rate` bytes per second.
  NginxPeer(const std::filesystem::path& root, const std::filesystem::path& work, std::size_t slow_rate = 4 << 20)
      : work_(work) {
    std::filesystem::create_directories(work / "tmp");
    port_ = free_port();
    // As root in a user namespace (an unprivileged user's loopback-only
    // run) nginx would give its temporary folders to nobody, whom the
    // namespace does not map: it keeps them as whoever started it. Without
    // root the line is ignored.
    std::ofstream(work / "nginx.conf") << fmt::format(R"(user root root;
daemon off;
master_process off;
pid {w}/nginx.pid;
error_log {w}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format ranges '$uri $status "$http_range" "$http_if_match" $body_bytes_sent';
  access_log {w}/access.log ranges;
  client_body_temp_path {w}/tmp; proxy_temp_path {w}/tmp; fastcgi_temp_path {w}/tmp;
  uwsgi_temp_path {w}/tmp; scgi_temp_path {w}/tmp;
  types {{ }}
  default_type application/octet-stream;
  sendfile on;
  server {{
    listen 127.0.0.1:{p};
    root {r};
    location /slow/ {{ alias {r}/; limit_rate {s}; }}
  }}
}}
)",
                                                     fmt::arg("w", work.string()), fmt::arg("p", port_),
                                                     fmt::arg("r", root.string()), fmt::arg("s", slow_rate));
    started_ = start();
  }
  bool started() const { return started_; }
  ~NginxPeer() { stop(); }

  // False when the server did not come up (its error log says why).
  bool start() {
    const std::string conf = (work_ / "nginx.conf").string();
    const char* argv[] = {"/usr/sbin/nginx", "-c", conf.c_str(), "-p", work_.c_str(), nullptr};
    posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ);
    // Ready when the port answers.
    for (int i = 0; i < 400; ++i) {
      if (port_open(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Cuts every transfer where it stands.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::filesystem::path access_log() const { return work_ / "access.log"; }

 private:
  std::filesystem::path work_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace vokra::testing
