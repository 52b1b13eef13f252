// vokra-server: serves until SIGINT or SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include <pthread.h>

#include "config.h"
#include "descriptors.h"
#include "log.h"
#include "server.h"

int main(int argc, char** argv) {
  using namespace vokra::server;
  auto parsed = parse_server_args(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::cout << server_help_text();
    return 0;
  }
  if (!parsed.config) {
    std::cerr << "vokra-server: " << parsed.error << "\n(see --help)\n";
    return 2;
  }
  // Signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // Every socket is a descriptor: the server fits its connection cap to
  // the limit, so it takes all that it may.
  raise_open_file_limit();
  auto server = std::make_unique<Server>(*parsed.config);
  if (auto error = server->start(); !error.empty()) {
    std::cerr << "vokra-server: " << error << "\n";
    return 1;
  }
  std::string host = server->host();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::cout << "listening on " << host << ":" << server->port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  log_info("[server] stopping on signal {}", sig);
  // A graceful stop waits for running handlers, decodes, clean-up calls and
  // decoder loads, which may take long; whoever asked the server to stop
  // should not wait.
  // Stored files are written aside and moved into place, so ending here
  // leaves no half-written record.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread([&server, stopped] {
    server.reset();
    stopped->set_value();
  }).detach();
  if (done.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) {
    log_warn("[server] work still running after the stop signal; exiting without waiting for it");
    std::_Exit(0);
  }
  return 0;
}
