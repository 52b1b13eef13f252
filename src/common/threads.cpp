// Thread names and the panic line. The kernel keeps at most 15 bytes of a
// thread name, so the full name lives in a thread_local record of ours.
#include "common/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"

namespace vokra {
namespace {

// Unset differs from empty: a thread named "" reports "", while one that never set a name gets the
// fallback in current_thread_name.
thread_local std::optional<std::string> t_name;

// On Linux the first thread's id equals the process id, so nothing has to be recorded at startup.
bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Holds what std::set_terminate returned in install_panic_hook; it stays null when there was no
// handler to hand over to.
std::terminate_handler g_previous_handler = nullptr;

void write_panic_line(std::string_view at, std::string_view msg) {
  log::write_log_line(fmt::format("[PANIC] thread={} at={} msg={}", current_thread_name(), at, msg));
}

// Describes the exception currently being handled; (location, message).
std::pair<std::string, std::string> describe_current() {
  // These defaults stay for a payload no typed clause matches: `throw 42` gives at=<unknown> and
  // the non-string text.
  std::string at = "<unknown>";
  std::string msg = "<non-string panic payload>";
  const std::exception_ptr ep = std::current_exception();
  if (!ep) return {at, msg};
  // Rethrowing lets the catch clauses sort the payload by type. Panic has to come before
  // std::exception, its base, or the location would be lost.
  try {
    std::rethrow_exception(ep);
  } catch (const Panic& p) {
    at = fmt::format("{}:{}:{}", p.where().file_name(), p.where().line(), p.where().column());
    msg = p.what();
  } catch (const std::exception& e) {
    msg = e.what();
  } catch (const std::string& s) {
    msg = s;
  } catch (const char* s) {
    // Assigning a null pointer to a std::string is undefined, so a thrown null keeps the default
    // text.
    if (s != nullptr) msg = s;
  } catch (...) {
  }
  return {at, msg};
}

[[noreturn]] void terminate_with_panic_line() {
  // std::terminate also runs with no exception in flight, for instance when a joinable std::thread
  // is destroyed.
  if (std::current_exception()) {
    log_current_exception_as_panic();
  } else {
    write_panic_line("<unknown>", "terminate called without an active exception");
  }
  if (g_previous_handler != nullptr) g_previous_handler();  // prints to stderr and aborts
  // Reached when there is no previous handler or it returned; a terminate handler must not return.
  std::abort();
}

void name_kernel_thread(const std::string& name) {
  // The copy takes at most 15 of the 16 zeroed bytes, so a NUL always ends the name.
  // pthread_setname_np rejects a longer name instead of cutting it.
  char cut[16] = {};
  std::memcpy(cut, name.data(), std::min<std::size_t>(name.size(), 15));
  (void)pthread_setname_np(pthread_self(), cut);
}

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* detached_entry(void* arg) {
  // Takes over the block allocated in spawn_named_detached and frees it when this function
  // returns, so the body outlives its own call.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  set_current_thread_name(std::move(start->name));
  run_guarded(start->body);
  return nullptr;
}

}  // namespace

void set_current_thread_name(std::string name) {
  // The kernel name is set first because the move below empties `name`.
  name_kernel_thread(name);
  t_name = std::move(name);
}

std::string current_thread_name() {
  if (t_name) return *t_name;
  return is_main_thread() ? "main" : "<unnamed>";
}

Panic::Panic(const std::string& msg, std::source_location where) : std::runtime_error(msg), where_(where) {}

void panic(const std::string& msg, std::source_location where) { throw Panic(msg, where); }

void log_current_exception_as_panic() {
  const auto [at, msg] = describe_current();
  write_panic_line(at, msg);
}

void install_panic_hook() {
  static std::once_flag once;
  // A second std::set_terminate would return our own handler as the previous one, and it would
  // then call itself without end.
  std::call_once(once, [] { g_previous_handler = std::set_terminate(terminate_with_panic_line); });
}

void run_guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // Both this call and describe_current need the exception still being handled, so they must
    // stay inside the catch block.
    log_current_exception_as_panic();
    const auto [at, msg] = describe_current();
    const std::string err = fmt::format("thread '{}' panicked at {}:\n{}\n", current_thread_name(), at, msg);
    (void)::write(STDERR_FILENO, err.data(), err.size());
    // std::abort does not go through the terminate handler, so the panic line is not logged twice;
    // the stderr text is written above for the same reason.
    std::abort();
  }
}

std::thread spawn_named(std::string name, std::function<void()> body) {
  // `mutable` is what allows the captured name to be moved out when the thread starts.
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_current_thread_name(std::move(name));
    run_guarded(body);
  });
}

void spawn_named_detached(std::string name, std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Zero leaves the default stack size of the attribute in place.
  if (stack_bytes > 0) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t size = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
    // Rounds up to whole pages: with 4096-byte pages and a minimum of 16384, a request for 20000
    // becomes 5 pages, 20480 bytes.
    size = (size + page - 1) / page * page;
    if (int rc = pthread_attr_setstacksize(&attr, size); rc != 0) {
      pthread_attr_destroy(&attr);
      throw std::system_error(rc, std::generic_category(), "pthread_attr_setstacksize");
    }
  }
  auto* start = new ThreadStart{std::move(name), std::move(body)};
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, detached_entry, start);
  pthread_attr_destroy(&attr);
  // The new thread owns `start` only once pthread_create has succeeded; on failure nobody else
  // will free it.
  if (rc != 0) {
    delete start;
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
}

}  // namespace vokra
