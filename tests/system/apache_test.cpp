// The download against a real web server: Apache with mod_ssl on a loopback
// port, serving a package from a folder of the test, with its own byte
// ranges. The server runs in the foreground and is stopped by the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>

#include "system/update_download.h"
#include "loopback_ports.h"
#include "test_ca.h"
#include "update_fixture.h"

// POSIX leaves this declaration to the program. It hands the test's own environment to the server.
extern char** environ;

namespace vokra::update::testing {
namespace {

using ::vokra::testing::free_port;

// Runs one server for as long as the object lives. The constructor writes the configuration,
// starts the process and returns once the port takes connections, so a test can download at once;
// the destructor stops the process and waits for it.
class Apache {
 public:
  Apache(const fs::path& dir, const ::vokra::testing::TestCa& ca) : dir_(dir) {
    // Chosen first, because the port is written into the configuration and into every address the
    // test builds.
    port_ = free_port();
    fs::create_directories(dir / "www" / "packages");
    fs::create_directories(dir / "run");
    // The document root must be readable by the unprivileged user Apache
    // drops to when started as root.
    for (const fs::path& p : {dir / "www" / "packages", dir / "www", dir, dir.parent_path()}) {
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    }
    // The folder and the program name apache2 are those of Debian's packages.
    const std::string mods = "/usr/lib/apache2/modules/";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server reads it. User and Group are written only for root, since no other user
    // can switch to them. Byte ranges need no module of their own.
    std::ofstream(dir / "httpd.conf")
        << "ServerRoot " << dir.string() << "\n"
        << "ServerName 127.0.0.1\n"
        << "Listen 127.0.0.1:" << port_ << "\n"
        << "LoadModule mpm_event_module " << mods << "mod_mpm_event.so\n"
        << "LoadModule authz_core_module " << mods << "mod_authz_core.so\n"
        << "LoadModule socache_shmcb_module " << mods << "mod_socache_shmcb.so\n"
        << "LoadModule ssl_module " << mods << "mod_ssl.so\n"
        << (::getuid() == 0 ? "User nobody\nGroup nogroup\n" : "")
        << "PidFile " << (dir / "run" / "httpd.pid").string() << "\n"
        << "DefaultRuntimeDir " << (dir / "run").string() << "\n"
        << "Mutex file:" << (dir / "run").string() << " default\n"
        << "ErrorLog " << (dir / "error.log").string() << "\n"
        << "DocumentRoot " << (dir / "www").string() << "\n"
        << "<Directory />\n  Require all granted\n</Directory>\n"
        << "SSLEngine on\n"
        << "SSLCertificateFile " << ca.server_cert_path() << "\n"
        << "SSLCertificateKeyFile " << ca.server_key_path() << "\n";
    // With -X the server stays one process in the foreground, so the pid from the spawn is the
    // server itself.
    std::vector<std::string> args{"apache2", "-X", "-f", (dir / "httpd.conf").string()};
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which must stay unchanged until the spawn. The
    // list ends with a null pointer, as the call requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "apache2", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start apache2");
    }
    // Up to 200 tries 50 ms apart give the server about 10 seconds. Each try uses a new socket, as
    // one whose connect failed cannot be relied on for another.
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("apache2 did not come up: " + read_file(dir / "error.log"));
  }
  ~Apache() {
    ::kill(pid_, SIGTERM);
    // The wait collects the child, so the server is gone before the test's folder is cleared away.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  fs::path packages() const { return dir_ / "www" / "packages"; }
  std::string error_log() const { return read_file(dir_ / "error.log"); }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

using ApacheDownload = UpdateFixture;

TEST_F(ApacheDownload, ResumesAgainstARealServerWithRanges) {
  ::vokra::testing::TestCa ca;
  // Declared after the CA and therefore destroyed before it: the server stops first.
  Apache apache(root_ / "apache", ca);
  std::string package;
  // 3 MiB in a pattern that does not line up with the resume point: the byte at offset 1048576 is
  // 108, while the first is 0. A resume from the wrong place would show in the comparison. The
  // product wraps around in 32 bits, which is well defined for unsigned numbers.
  for (std::uint32_t i = 0; i < 3u * 1024 * 1024; ++i) package += static_cast<char>((i * 7919u) % 251u);
  write_file(apache.packages() / "vokra-3.0.run", package,
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read | fs::perms::group_read);
  ASSERT_TRUE(storage::storage_set(*storage, "backendBaseUrl", Json(apache.origin())));
  DownloadSettings settings;
  // The server's certificate comes from the test's own CA, which the system does not know.
  settings.extra_ca_file = ca.ca_cert_path();
  const std::string digest = sha512_of(package);
  // The signature covers the digest together with the file name, the same name that ends the
  // address.
  DownloadRequest req{apache.origin() + "/packages/vokra-3.0.run", digest, key.sign_digest(digest, "vokra-3.0.run"),
                      kNewVersion};

  ASSERT_TRUE(ensure_update_dir());
  // The first 1048576 bytes are already there under the .part name, so the download has 2 MiB left
  // to fetch.
  write_file(update_dir_path() / "vokra-3.0.run.part", package.substr(0, 1024 * 1024));
  std::vector<Json> events;
  auto r = download_update(*storage, req, [&](const Json& e) { events.push_back(e); }, settings);
  ASSERT_TRUE(r) << r.error() << "\n" << apache.error_log();
  EXPECT_EQ(read_file(*r), package);
  EXPECT_NE(log_text().find("resuming download from 1048576 bytes: server accepted the range"), std::string::npos);
  // Progress counts the whole package, including the part that was there before, not only the
  // bytes fetched now.
  EXPECT_EQ(events.back().dump(), download_progress(package.size(), package.size(), "completed", std::nullopt).dump());

  // A missing package is the server's 404, and nothing is kept.
  DownloadRequest missing{apache.origin() + "/packages/vokra-9.run", digest, key.sign_digest(digest, "vokra-9.run"),
                          kNewVersion};
  auto m = download_update(*storage, missing, [](const Json&) {}, settings);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Download failed: HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(update_dir_path() / "vokra-9.run.part"));
}

}  // namespace
}  // namespace vokra::update::testing
