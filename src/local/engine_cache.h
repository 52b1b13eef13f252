// The local engine: at most one speech model loaded in the process, with its
// recognition session, behind the model cache lock.
//
// Lock order: the cache lock first, then (briefly) the status lock; never
// the reverse. The cache lock is held for a whole load (warm-up included),
// a whole run, an unload and an idle check, so these are serialised. A
// holder that fails part-way (an exception while holding it) poisons the
// cache lock: every later load and run answers the lock message, unloads
// and idle checks leave the slot alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/transcribe.h"

namespace vokra::local {

inline constexpr const char* kGgufTarget = "vokra::models::gguf_asr";
inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// The loaded model. Dropping it frees the session first, then the model
// (which the library keeps alive while a session still uses it).
struct GgufEngine {
  std::string model_id;
  std::string accelerator;  // after the CPU-only substitution
  std::string gpu_device;
  std::string backend;
  std::string arch;
  std::vector<std::string> languages;
  std::optional<std::string> device;
  std::uint64_t max_audio_ms = 0;
  bool itn = false;
  bool pnc = false;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;

  GgufEngine() = default;
  GgufEngine(const GgufEngine&) = delete;
  GgufEngine& operator=(const GgufEngine&) = delete;
  ~GgufEngine();
};

struct GgufDeviceInfo {
  std::string kind;
  std::string name;
  std::uint64_t memory_mb = 0;
  std::string id;
  std::uint64_t index = 0;
  bool is_gpu = false;
};

// The cache slot and its lock. Take it with CacheHold.
struct ModelCache {
  std::mutex mu;
  bool poisoned = false;
  std::unique_ptr<GgufEngine> slot;
};
ModelCache& model_cache();

// Holds the cache lock; poisons it when released while an exception unwinds.
class CacheHold {
 public:
  CacheHold();
  ~CacheHold();
  CacheHold(const CacheHold&) = delete;
  CacheHold& operator=(const CacheHold&) = delete;
  bool poisoned() const { return model_cache().poisoned; }
  std::unique_ptr<GgufEngine>& slot() { return model_cache().slot; }

 private:
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

struct EngineStatusSnapshot {
  std::optional<std::string> loading_model;
  std::optional<std::string> current_backend;
  std::optional<std::string> current_device;
};
// Each read takes the status lock once; absent when that lock is poisoned.
std::optional<std::string> read_current_backend();
std::optional<std::string> read_current_device();
std::optional<std::string> read_loading_model();
void clear_loading_model();
void clear_current_backend_and_device();

// Process-wide values.
bool cpu_only();
void set_cpu_only();
std::uint64_t last_use_ms();
void touch_last_use();

// The wall clock in milliseconds since the Unix epoch (0 before it); tests
// replace it with a virtual clock.
std::uint64_t now_unix_ms();
void set_unix_ms_source(std::function<std::uint64_t()> source);

void init_engine_backends();
std::vector<GgufDeviceInfo> list_compute_devices();

Status load_gguf_model(const std::string& model_id, const std::string& accelerator, const std::string& gpu_device);
Status ensure_model_loaded(const std::string& model_id, const std::string& accelerator, const std::string& gpu_device);
bool is_gpu_backend_failure(const std::string& accelerator);

// "<operation>: <status text> (status <code>)" behind the prefix of its
// status; the library's detail, when it gave one, is logged at WARN as
// "transcribe <operation> failed: <detail>".
std::string library_error(const std::string& operation, int status);

// "native library version mismatch: ..." unless the leading digits and dots
// of `version` are exactly 0.1.3.
Status check_engine_version(const char* version);

// The first 32,000 samples of the built-in warm-up clip.
const std::vector<float>& warmup_clip();

// For the run: the load with the cache lock already held, so that a run
// loads and recognises under one hold and never with another model.
Status load_locked(CacheHold& hold, const std::string& model_id, const std::string& accelerator,
                   const std::string& gpu_device);
// The GPU-to-CPU fallback's condition and its one log line.
bool should_fall_back(const Status& r, const std::string& accelerator);
void log_cpu_switch(const std::string& model_id, const std::string& gpu_device, const std::string& error);

// Tests only: an empty slot, a fresh lock and status, and CPU-only cleared.
void reset_engine_for_tests();

}  // namespace vokra::local
