/*
 * Starts a browser as a child process and speaks JSON messages with it, each ended by a zero byte,
 * over one socket pair. Callers write from their own threads, while a single reader thread takes
 * in the replies and matches them by id to the callers waiting in call(). Messages without an id
 * go to the event handler on that reader thread. When the stream ends, waiting calls fail at once,
 * and the closed handler runs unless close() began the ending. close() asks the browser to quit,
 * then kills its process group, and only then stops the reader.
 */
#include "shell/webview/devtools_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/threads.h"
#include "shell/webview/accessibility_env.h"

namespace vokra::shell {

namespace {

// Shared by the waiting caller and the pending map, so the caller can still read the answer after
// the map entry is erased. Both fields are touched under mu, and answer is set before done.
struct Pending {
  bool done = false;
  Result<Json> answer = Error{"no answer"};
};

// A stream socket may take only part of the bytes, say 60 of 100, so the loop goes on with the
// remaining 40. MSG_NOSIGNAL turns a write to a gone browser into an error instead of a SIGPIPE
// that would end the process.
Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fmt::format("the browser pipe refused a write: {}", os_error_text(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

}  // namespace

struct DevToolsPipe::Impl {
  int fd = -1;
  pid_t pid = -1;
  EventHandler on_event;
  ClosedHandler on_closed;

  // Lock order: write_mu, then mu.
  std::mutex write_mu;
  // Guards the pending map and its slots, next_id and the three flags below.
  std::mutex mu;
  std::condition_variable answered;
  std::map<long, std::shared_ptr<Pending>> pending;
  long next_id = 1;
  // Goes false once, when the reader sees the stream end; from then on call() fails at once and
  // send() does nothing.
  bool open = true;
  bool closing = false;
  bool reaped = false;

  std::thread reader;

  void read_loop();
  void dispatch(std::string_view text);
  void fail_pending(const std::string& why);
  bool reap(bool block);
};

void DevToolsPipe::Impl::dispatch(std::string_view text) {
  auto parsed = parse_json_lenient(text);
  if (!parsed || !parsed->is_object()) return;  // nothing a browser should send; skip it
  Json& msg = *parsed;
  std::string session = msg.contains("sessionId") && msg["sessionId"].is_string() ? msg["sessionId"].get<std::string>() : "";
  if (auto id = msg.find("id"); id != msg.end() && id->is_number_integer()) {
    std::lock_guard lock(mu);
    auto it = pending.find(id->get<long>());
    if (it == pending.end()) return;  // its caller gave up waiting
    // An error such as {"message":"No target"} yields just that text; one of another shape is
    // passed on as its whole JSON.
    if (auto e = msg.find("error"); e != msg.end()) {
      std::string message = e->is_object() && e->contains("message") && (*e)["message"].is_string()
                                ? (*e)["message"].get<std::string>()
                                : e->dump();
      it->second->answer = Error{message};
    } else {
      it->second->answer = msg.contains("result") ? msg["result"] : Json::object();
    }
    it->second->done = true;
    pending.erase(it);
    answered.notify_all();
    return;
  }
  // No lock is held here, so a handler may use send(). A call() from a handler cannot be answered
  // while the handler runs, because this thread is the one that delivers answers.
  if (auto m = msg.find("method"); m != msg.end() && m->is_string() && on_event) {
    on_event(m->get<std::string>(), msg.contains("params") ? msg["params"] : Json::object(), session);
  }
}

// Clearing open and failing the slots under one lock leaves no gap: a call either registered
// earlier and is failed here, or finds the pipe closed.
void DevToolsPipe::Impl::fail_pending(const std::string& why) {
  std::lock_guard lock(mu);
  open = false;
  for (auto& [id, p] : pending) {
    p->answer = Error{why};
    p->done = true;
  }
  pending.clear();
  answered.notify_all();
}

void DevToolsPipe::Impl::read_loop() {
  std::string buffer;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // After receiving "A\0B\0C" this dispatches A and B, and C stays in the buffer until its zero
    // byte arrives. JSON escapes control characters in strings, so a zero byte can only be a
    // separator.
    for (std::size_t end; (end = buffer.find('\0', start)) != std::string::npos; start = end + 1) {
      dispatch(std::string_view(buffer).substr(start, end - start));
    }
    buffer.erase(0, start);
  }
  fail_pending("the browser closed its DevTools pipe");
  bool expected;
  {
    std::lock_guard lock(mu);
    expected = closing;
  }
  if (!expected && on_closed) on_closed();
}

// Answers whether the child has been collected. ECHILD counts as collected too, and reaped keeps
// later calls from waiting on a process id the system may have given to another process.
bool DevToolsPipe::Impl::reap(bool block) {
  std::lock_guard lock(mu);
  if (reaped) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
  return reaped;
}

DevToolsPipe::DevToolsPipe() : impl_(std::make_shared<Impl>()) {}

DevToolsPipe::~DevToolsPipe() { close(std::chrono::milliseconds(2000)); }

Result<std::unique_ptr<DevToolsPipe>> DevToolsPipe::start(const Spawn& spawn, EventHandler on_event,
                                                          ClosedHandler on_closed) {
  if (::access(spawn.binary.c_str(), X_OK) != 0) {
    return err(fmt::format("browser {} cannot be run: {}", spawn.binary, os_error_text(errno)));
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return err(fmt::format("no socket pair for the browser pipe: {}", os_error_text(errno)));
  }
  // exec failures come back through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return err(fmt::format("no pipe to start the browser: {}", os_error_text(errno)));
  }

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_text;
  argv_text.push_back(spawn.binary);
  argv_text.insert(argv_text.end(), spawn.args.begin(), spawn.args.end());
  argv_text.emplace_back("--remote-debugging-pipe");
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here on.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_for_children();
  std::vector<char*> envp = environment_pointers(env_text);
  const bool to_null = spawn.stderr_path.empty();
  const char* err_path = to_null ? "/dev/null" : spawn.stderr_path.c_str();
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {sv[0], sv[1], report[0], report[1]}) ::close(fd);
    return err(fmt::format("could not start the browser: {}", os_error_text(e)));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // Our crash must not leave the browser behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come; a changed parent id
    // reveals that.
    if (::getppid() != parent) ::_exit(1);
    // A signal mask survives both fork and exec, so signals blocked in our thread would stay
    // blocked in the browser.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    // The browser's log sits in the user's profile folder: never through a
    // link, and only into a regular file (a FIFO there would stall it).
    int out = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (struct stat st {}; out >= 0 && !to_null && (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(out);
      out = -1;
    }
    if (out < 0) out = ::open("/dev/null", O_WRONLY);
    // Chromium reads commands from descriptor 3 and writes to 4; the socket works both ways, so
    // one end serves as both.
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::dup2(sv[1], 3) < 0 ||
        ::dup2(sv[1], 4) < 0) {
      int e = errno;
      [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    // Nothing else of ours reaches the browser, whether or not its opener
    // remembered close-on-exec: the bridge's listening socket above all.
    // The report pipe is close-on-exec, so a failed exec can still use it.
    const unsigned keep = static_cast<unsigned>(report[1]);
    // With the report pipe on 9, this closes 5 to 8 and the next call closes 10 upwards.
    if (keep > 5) ::close_range(5, keep - 1, 0);
    ::close_range(std::max(keep + 1, 5u), ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(sv[1]);
  ::close(report[1]);
  // A successful exec closes the child's end and read returns 0; a failure delivers a whole errno.
  // Our own write end had to be closed first, or the read would never end.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    ::close(sv[0]);
    int status;
    ::waitpid(pid, &status, 0);
    return err(fmt::format("browser {} did not start: {}", spawn.binary, os_error_text(child_errno)));
  }

  std::unique_ptr<DevToolsPipe> pipe(new DevToolsPipe());
  Impl& impl = *pipe->impl_;
  // The reader uses these fields without a lock, so they are set before it starts. It holds its
  // own reference to Impl, and its handlers may run before start() returns.
  impl.fd = sv[0];
  impl.pid = pid;
  impl.on_event = std::move(on_event);
  impl.on_closed = std::move(on_closed);
  impl.reader = spawn_named("devtools-reader", [keep = pipe->impl_] { keep->read_loop(); });
  return pipe;
}

Result<Json> DevToolsPipe::call(std::string_view method, const Json& params, std::chrono::milliseconds timeout,
                                std::string_view session) {
  auto slot = std::make_shared<Pending>();
  long id;
  std::string text;
  {
    std::lock_guard wlock(impl_->write_mu);
    {
      std::lock_guard lock(impl_->mu);
      if (!impl_->open) return err("the browser is not running");
      id = impl_->next_id++;
      // Registered before sending, because the answer can arrive before send_all returns.
      impl_->pending.emplace(id, slot);
    }
    Json msg = Json::object();
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = params.is_null() ? Json::object() : params;
    if (!session.empty()) msg["sessionId"] = session;
    text = msg.dump();
    text.push_back('\0');
    if (auto sent = send_all(impl_->fd, text); !sent) {
      std::lock_guard lock(impl_->mu);
      impl_->pending.erase(id);
      return Error{sent.error()};
    }
  }
  std::unique_lock lock(impl_->mu);
  // The predicate is checked before sleeping, so an answer that is already there is not missed.
  // Erasing the entry on timeout makes dispatch drop a late answer.
  if (!impl_->answered.wait_for(lock, timeout, [&] { return slot->done; })) {
    impl_->pending.erase(id);
    return err(fmt::format("the browser did not answer {} within {} ms", method, timeout.count()));
  }
  return slot->answer;
}

// Registers no slot, so dispatch finds no entry for the reply's id and drops it.
void DevToolsPipe::send(std::string_view method, const Json& params, std::string_view session) {
  std::lock_guard wlock(impl_->write_mu);
  long id;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->open) return;
    id = impl_->next_id++;
  }
  Json msg = Json::object();
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = params.is_null() ? Json::object() : params;
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = msg.dump();
  text.push_back('\0');
  (void)send_all(impl_->fd, text);
}

bool DevToolsPipe::is_open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

pid_t DevToolsPipe::pid() const { return impl_->pid; }

void DevToolsPipe::close(std::chrono::milliseconds grace) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    // Later calls, such as the destructor's after an explicit close, return here. The flag also
    // keeps the reader from reporting this ending as unexpected.
    if (impl.closing) return;
    impl.closing = true;
  }
  // With pid still -1, the group kill below would negate it and signal process 1.
  if (impl.pid <= 0) return;
  (void)call("Browser.close", Json::object(), grace);
  // The grace starts anew after the call, so 2000 ms can mean about four seconds before the kill.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!impl.reap(false) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Renderers and helpers share the group; none may outlive us.
  ::kill(-impl.pid, SIGKILL);
  impl.reap(true);
  ::shutdown(impl.fd, SHUT_RDWR);
  // The shutdown ends the reader's recv. A handler may have led here on the reader thread itself,
  // which cannot join itself and is detached instead.
  if (impl.reader.joinable()) {
    if (impl.reader.get_id() == std::this_thread::get_id()) impl.reader.detach();
    else impl.reader.join();
  }
  ::close(impl.fd);
  impl.fd = -1;
}

}  // namespace vokra::shell
