/*
 * Loads the model on request and releases it, either on request or after a time without use. Both
 * release paths move the engine out of the cache slot under the cache lock, so they wait for a
 * running load or recognition to end. The idle interval is an atomic that settings write and the
 * monitor thread reads on each check; 0 turns the check off.
 */
#include "local/lifecycle.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "local/engine_cache.h"

namespace vokra::local {
namespace {

std::atomic<std::uint64_t> g_idle_minutes{0};

}  // namespace

Result<std::string> preload_local_model(const std::string& model_id, const std::string& accelerator,
                                        const std::string& gpu_device) {
  const auto start = std::chrono::steady_clock::now();
  if (auto r = ensure_model_loaded(model_id, accelerator, gpu_device); !r) return err(r.error());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return fmt::format("Model loaded ({}ms)", ms);
}

void unload_local_model() {
  {
    CacheHold hold;
    if (!hold.poisoned()) {
      // Moving the engine out empties the slot at once, so the next load finds no model there.
      if (auto engine = std::move(hold.slot())) {
        log::info(kGgufTarget, "Unloading GGUF ASR model: {}", engine->model_id);
        engine.reset();  // freed under the lock: session first, then model
      }
    }
  }
  // Runs even when the slot was empty or the lock poisoned.
  clear_current_backend_and_device();
}

std::uint64_t idle_unload_minutes() { return g_idle_minutes.load(); }

void set_idle_unload_minutes(std::uint64_t minutes) {
  g_idle_minutes.store(minutes);
  if (minutes != 0) {
    log::info(kGgufTarget, "Local model idle unload interval set to {} minutes", minutes);
  } else {
    log::info(kGgufTarget, "Local model idle unload is disabled; the model will remain in memory");
  }
}

Status set_local_model_idle_unload(std::uint64_t minutes) {
  if (minutes != 0 && minutes != 10 && minutes != 30 && minutes != 60) {
    return err(fmt::format("Unsupported model idle unload interval: {}", minutes));
  }
  set_idle_unload_minutes(minutes);
  return ok_status();
}

// The list of accepted intervals is not applied here: a stored 45 becomes 45 minutes. Negative
// numbers, fractions, text and null switch idle unloading off.
void apply_idle_unload_setting(const Json& stored) {
  if (stored.is_number_unsigned()) {
    set_idle_unload_minutes(stored.get<std::uint64_t>());
  } else if (stored.is_number_integer() && stored.get<std::int64_t>() >= 0) {
    set_idle_unload_minutes(static_cast<std::uint64_t>(stored.get<std::int64_t>()));
  } else {
    set_idle_unload_minutes(0);
  }
}

bool idle_unload_check() {
  // Answered without the cache lock, which could otherwise keep the thread waiting for a whole
  // run.
  if (g_idle_minutes.load() == 0) return false;
  CacheHold hold;
  if (hold.poisoned()) {
    log::warn(kGgufTarget, "Failed to acquire lock during local model idle check: {}", kPoisoned);
    return false;
  }
  // Read again because the setting may have changed while this thread waited for the lock.
  const std::uint64_t minutes = g_idle_minutes.load();
  if (minutes == 0) return false;
  // Minutes become milliseconds, 10 giving 600000. A product that would overflow is held at the
  // largest value instead of wrapping to a short limit.
  const std::uint64_t limit =
      minutes > std::numeric_limits<std::uint64_t>::max() / 60000 ? std::numeric_limits<std::uint64_t>::max()
                                                                   : minutes * 60000;
  const std::uint64_t last = last_use_ms();
  const std::uint64_t now = now_unix_ms();
  // A clock set back to before the last use counts as no idle time; the plain unsigned difference
  // would be huge.
  const std::uint64_t idle = now > last ? now - last : 0;
  // A last use of 0 means none is recorded, and the model stays.
  if (!hold.slot() || last == 0 || idle < limit) return false;
  auto engine = std::move(hold.slot());
  log::info(kGgufTarget, "Local model was idle for {} minutes; unloaded to free memory: {}", minutes, engine->model_id);
  // Cleared while the cache lock is still held, so no new load can come between the release and
  // the clearing.
  clear_current_backend_and_device();
  engine.reset();
  return true;
}

void start_idle_unload_monitor() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        // The sleep comes first, so an unload can follow about a minute after the limit is
        // reached.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        idle_unload_check();
      }
    }).detach();
  });
}

}  // namespace vokra::local
