// Single instance: flock on a file in the application data folder, plus a
// Unix socket on which the first process hears later starts.
//
// Only processes of the same user may talk over the socket: the first
// process checks the caller's credentials, and a second start checks who
// owns the socket before sending its arguments, because the socket may live
// in a shared folder such as /tmp.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/os_error.h"
#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/threads.h"
#include "shell/shell.h"

namespace vokra::shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kSunPathMax = sizeof(sockaddr_un{}.sun_path);  // 108 on Linux, NUL included

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Beside the lock when the path fits a socket address; otherwise in the
// runtime folder (or /tmp) under a name derived from the data folder.
fs::path socket_path_for(const fs::path& data_dir) {
  fs::path beside = data_dir / "vokra.sock";
  if (beside.native().size() < kSunPathMax) return beside;
  std::error_code ec;
  fs::path abs = fs::absolute(data_dir, ec);
  std::string key = ec ? data_dir.native() : abs.lexically_normal().native();
  return paths::runtime_dir().value_or("/tmp") / fmt::format("vokra-{:016x}.sock", fnv1a(key));
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= kSunPathMax) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One line, without its newline; nothing on time-out, close or overflow.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char buf[4096];
  while (line.size() <= kMaxLine) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
  return std::nullopt;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return ok_status();
  fs::create_directories(dir, ec);
  if (ec) return err(fmt::format("single instance: cannot create {}: {}", dir.string(), os_error_text(ec)));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return ok_status();
}

Status forward_to_primary(const fs::path& sock, const std::vector<std::string>& args) {
  sockaddr_un addr;
  if (!fill_address(sock, addr)) return err(fmt::format("single instance: socket path too long: {}", sock.string()));
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  Json msg = Json::object();
  msg["args"] = args;
  msg["cwd"] = cwd;
  std::string line = compact_dump(msg) + "\n";

  // The first process may hold the lock a moment before it listens.
  std::string last_error = "no answer";
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    struct stat st {};
    if (::lstat(sock.c_str(), &st) != 0) {
      last_error = os_error_text(errno);
      continue;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
      return err(fmt::format("single instance: {} is not a socket of this user", sock.string()));
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(fmt::format("single instance: socket: {}", os_error_text(errno)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      last_error = os_error_text(errno);
      ::close(fd);
      continue;
    }
    set_timeouts(fd, 5);
    bool sent = write_all(fd, line);
    auto reply = sent ? read_line(fd) : std::nullopt;
    ::close(fd);
    if (!sent) return err("single instance: the running instance did not take the arguments");
    if (!reply) return err("single instance: the running instance did not answer");
    return ok_status();
  }
  return err(fmt::format("single instance: cannot reach the running instance at {}: {}", sock.string(), last_error));
}

}  // namespace

struct SingleInstance::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  fs::path sock;
  std::thread listener;
  std::mutex mu;
  std::function<void(const SecondStart&)> callback;
  std::vector<SecondStart> pending;  // starts heard before a callback was set

  // The callback runs under the lock, so once on_second_start has replaced
  // it the old one is neither running nor about to run: its owner may go.
  void deliver(SecondStart start) {
    std::lock_guard lock(mu);
    if (!callback) {
      pending.push_back(std::move(start));
      return;
    }
    callback(start);
  }

  void serve_one(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      log::line("[shell] single instance: refused a caller of another user");
      return;
    }
    set_timeouts(fd, 2);
    auto line = read_line(fd);
    if (!line) return;
    auto msg = parse_json_strict(*line);
    if (!msg || !msg->is_object()) return;
    SecondStart start;
    if (auto a = msg->find("args"); a != msg->end() && a->is_array()) {
      for (const auto& v : *a) {
        if (v.is_string()) start.args.push_back(v.get<std::string>());
      }
    }
    if (auto c = msg->find("cwd"); c != msg->end() && c->is_string()) start.cwd = c->get<std::string>();
    write_all(fd, "{\"exit\":true}\n");
    deliver(std::move(start));
  }

  void listen_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_one(fd);
      ::close(fd);
    }
  }
};

SingleInstance::SingleInstance() : impl_(std::make_unique<Impl>()) {}

SingleInstance::~SingleInstance() {
  if (impl_->wake[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake[1], &b, 1);
  }
  if (impl_->listener.joinable()) impl_->listener.join();
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    ::unlink(impl_->sock.c_str());
  }
  for (int fd : impl_->wake) {
    if (fd >= 0) ::close(fd);
  }
  if (impl_->lock_fd >= 0) ::close(impl_->lock_fd);
}

void SingleInstance::on_second_start(std::function<void(const SecondStart&)> callback) {
  std::lock_guard lock(impl_->mu);
  impl_->callback = std::move(callback);
  if (!impl_->callback) return;
  std::vector<SecondStart> waiting;
  waiting.swap(impl_->pending);
  for (const auto& s : waiting) impl_->callback(s);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::vector<std::string>& args, Role* role) {
  fs::path dir = paths::app_data_dir();
  fs::path lock_path = dir / "vokra.lock";
  fs::path sock = socket_path_for(dir);

  // Two instances on one database would undo each other's writes: without
  // the lock, only a running instance that answers lets this start end well.
  auto unguarded = [&](std::string why) -> Result<std::unique_ptr<SingleInstance>> {
    if (role) *role = Role::Refused;
    if (!forward_to_primary(sock, args)) return err(std::move(why));
    if (role) *role = Role::Secondary;
    return std::unique_ptr<SingleInstance>();
  };
  if (auto s = ensure_private_dir(dir); !s) return unguarded(s.error());
  // A link at the lock's name would have the file it names created or
  // locked, wherever it is; the lock is our own file in our own folder.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0 && errno == ELOOP && ::unlink(lock_path.c_str()) == 0)
    lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // In a read-only data folder an existing lock file can still be locked.
  if (lock_fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    const int denied = errno;
    lock_fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // No lock file to lock: the reason is the folder that cannot take one.
    if (lock_fd < 0 && errno == ENOENT) {
      return unguarded(fmt::format("cannot create {}: the data folder {} cannot be written: {}", lock_path.string(),
                                   dir.string(), os_error_text(denied)));
    }
  }
  if (lock_fd < 0) return unguarded(fmt::format("cannot open {}: {}", lock_path.string(), os_error_text(errno)));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lock_fd);
    if (e != EWOULDBLOCK) return unguarded(fmt::format("cannot lock {}: {}", lock_path.string(), os_error_text(e)));
    if (role) *role = Role::Secondary;
    if (auto s = forward_to_primary(sock, args); !s) return Error{s.error()};
    return std::unique_ptr<SingleInstance>();
  }

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  Impl& impl = *self->impl_;
  impl.lock_fd = lock_fd;
  impl.sock = sock;
  if (role) *role = Role::Primary;

  // We hold the lock, so a socket file left here belongs to a process that died.
  ::unlink(sock.c_str());
  sockaddr_un addr;
  int fd = -1;
  std::string problem;
  if (!fill_address(sock, addr)) {
    problem = "path too long";
  } else if ((fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) {
    problem = os_error_text(errno);
  } else {
    mode_t old = ::umask(0077);
    int b = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int e = errno;
    ::umask(old);
    if (b != 0 || ::listen(fd, 8) != 0) {
      problem = os_error_text(b != 0 ? e : errno);
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    // Still the one instance; later starts just cannot hand over their arguments.
    log::line("[shell] single instance: cannot listen on {}: {}", sock.string(), problem);
    return self;
  }
  impl.listen_fd = fd;
  if (::pipe2(impl.wake, O_CLOEXEC) != 0) {
    log::line("[shell] single instance: cannot create the wake pipe: {}", os_error_text(errno));
    return self;
  }
  impl.listener = spawn_named("single-instance", [&impl] { impl.listen_loop(); });
  return self;
}

}  // namespace vokra::shell
