// Real WebDAV servers on 127.0.0.1 for the tests: Apache (mod_dav, mod_ssl,
// Basic authentication from an htpasswd file) and `rclone serve webdav`, both
// over TLS with a certificate of a CA made for the test run. Each is started
// from its configuration on a free port and stopped when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_ports.h"
#include "test_ca.h"

// Gives tests two interchangeable servers behind one interface: a URL to send requests to and a
// disk folder in which to check what arrived. Each constructor prepares its root folder, picks a
// port and hands a command line to the shared process wrapper, which returns only once the port is
// open. A constructed object can therefore be used at once, and a failed start shows up as an
// exception from the constructor. The child process belongs to the wrapper, whose destructor ends
// it.
extern char** environ;

namespace vokra::webdav::testing {

namespace fs = std::filesystem;

using ::vokra::testing::free_port;
using ::vokra::testing::port_open;

class ServerProcess {
 public:
  ~ServerProcess() { stop(); }
  // Blocks until the port opens, for about 20 seconds at most, checking every 50 ms. The argument
  // pointers borrow from argv, which outlives the spawn call.
  void start(const std::vector<std::string>& argv, int port) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + argv[0]);
    }
    port_ = port;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!port_open(port)) {
      int st = 0;
      // A child that exits early is reaped here, so pid_ is cleared before the throw; otherwise
      // stop() would signal a process id that is no longer ours.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error(argv[0] + " ended before it listened");
      }
      // pid_ stays set: when a server's constructor fails this way, its process_ member is still
      // destroyed, and that stops the child.
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error(argv[0] + " never listened");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    // Up to 100 waits of 50 ms, so about 5 seconds to end on SIGTERM before SIGKILL.
    for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // If the loop already reaped the child, this call returns -1 rather than 0 and the kill is
    // skipped.
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A file that cannot be opened gives an empty string, not an error.
inline std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // expanded again: "a" to "aa" turns "a" into "aa" and ends. The pattern must not be empty.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// One served folder on a WebDAV server; `folder` is where its files lie on disk.
struct DavServer {
  // Tests own servers through this base, so deleting one must reach the derived class for its
  // process to be stopped.
  virtual ~DavServer() = default;
  virtual std::string base_url() const = 0;
  virtual fs::path folder() const = 0;
};

class ApacheDav : public DavServer {
 public:
  ApacheDav(const vokra::testing::TestCa& ca, const fs::path& root, const std::string& user, const std::string& pass)
      : root_(root) {
    for (const char* d : {"run", "lock", "dav"}) fs::create_directories(root / d);
    // Chosen before the configuration is written, because the file and the wait in start() must
    // name the same port.
    const int port = free_port();
    std::string conf = file_text(VOKRA_APACHE_CONF);
    replace_all(conf, "@ROOT@", root.string());
    replace_all(conf, "@PORT@", std::to_string(port));
    replace_all(conf, "@MODULES@", "/usr/lib/apache2/modules");
    replace_all(conf, "@CERT@", ca.server_cert_path());
    replace_all(conf, "@KEY@", ca.server_key_path());
    // As root the server's children must run as someone; they get the folders.
    replace_all(conf, "@USER@", ::geteuid() == 0 ? "User www-data\nGroup www-data" : "");
    std::ofstream(root / "httpd.conf") << conf;
    // The quotes keep a password with a space in it, like the tests' own, a single argument.
    if (std::system(("htpasswd -cbB " + (root / "htpasswd").string() + " '" + user + "' '" + pass + "' >/dev/null 2>&1")
                        .c_str()) != 0) {
      throw std::runtime_error("htpasswd failed");
    }
    if (::geteuid() == 0) {
      // The children must reach the served folder through the test's own.
      fs::permissions(root.parent_path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      std::system(("chown -R www-data:www-data " + (root / "dav").string() + " " + (root / "lock").string()).c_str());
      fs::permissions(ca.server_key_path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    // -DFOREGROUND keeps the spawned process as the server itself. If it detached, start() would
    // see its child end, and stop() would have nothing to signal.
    process_.start({"apache2", "-f", (root / "httpd.conf").string(), "-DFOREGROUND"}, port);
  }
  // Has no trailing slash; callers append a path that begins with one.
  std::string base_url() const override { return "https://127.0.0.1:" + std::to_string(process_.port()); }
  fs::path folder() const override { return root_ / "dav"; }
  std::string error_log() const { return file_text(root_ / "error.log"); }

 private:
  fs::path root_;
  ServerProcess process_;
};

class RcloneDav : public DavServer {
 public:
  RcloneDav(const vokra::testing::TestCa& ca, const fs::path& root, const std::string& user, const std::string& pass)
      : root_(root) {
    fs::create_directories(root / "dav");
    const int port = free_port();
    // The empty configuration keeps the user's own rclone settings out of the run; everything the
    // server needs is on the command line.
    process_.start({"rclone", "serve", "webdav", (root / "dav").string(), "--addr", "127.0.0.1:" + std::to_string(port),
                    "--user", user, "--pass", pass, "--cert", ca.server_cert_path(), "--key", ca.server_key_path(),
                    "--config", "/dev/null", "--log-level", "ERROR"},
                   port);
  }
  std::string base_url() const override { return "https://127.0.0.1:" + std::to_string(process_.port()); }
  fs::path folder() const override { return root_ / "dav"; }

 private:
  fs::path root_;
  ServerProcess process_;
};

}  // namespace vokra::webdav::testing
