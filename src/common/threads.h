// Named threads and the panic line.
//
// Every thread the program starts goes through `spawn_named` (or calls
// `run_guarded` at the top of its body), so an exception that escapes a
// thread body is written to the log as "[PANIC] thread=... at=... msg=..."
// before the process ends, exactly like an uncaught failure on the main thread.
#pragma once

#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

namespace vokra {

// Our own record of the current thread's name; Linux cuts kernel names at 15
// bytes, so the log and panic lines read this one. "main" on the main thread.
void set_current_thread_name(std::string name);
std::string current_thread_name();  // "<unnamed>" when never set

// An exception that remembers where it was raised, so the panic line can say
// at=file:line:column.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& msg, std::source_location where = std::source_location::current());
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Throws Panic with the caller's location.
[[noreturn]] void panic(const std::string& msg, std::source_location where = std::source_location::current());

// Writes the panic line for the exception currently being handled.
void log_current_exception_as_panic();

// Installs the terminate handler that writes the panic line and then hands
// over to the handler it replaced. init_logging calls it.
void install_panic_hook();

// Runs body; an escaping exception is written as a panic line and the process
// is ended with std::abort (a thread that dies silently would hide faults).
void run_guarded(const std::function<void()>& body);

// A std::thread that names itself and runs its body guarded.
std::thread spawn_named(std::string name, std::function<void()> body);

// Same, with an explicit stack size in bytes (pthread attribute).
void spawn_named_detached(std::string name, std::function<void()> body, std::size_t stack_bytes = 0);

}  // namespace vokra
