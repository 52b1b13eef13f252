// Loading a model into the cache: file choice, backend and device choice,
// session, limits, warm-up, and the GPU-to-CPU fallback.
#include "local/engine_cache.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/log.h"
#include "common/text.h"
#include "local/inference.h"
#include "local/models_dir.h"

namespace vokra::local {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Has its own mutex, apart from the cache's, so the status can be read while a load holds the
// cache lock.
struct EngineStatus {
  std::mutex mu;
  bool poisoned = false;
  EngineStatusSnapshot values;
};
EngineStatus& engine_status() {
  static EngineStatus s;
  return s;
}

// Runs f under the status mutex, so f must not call the status readers or with_status again. When
// poisoned is set f is skipped: readers then return nullopt and writers change nothing.
template <class F>
void with_status(F&& f) {
  auto& s = engine_status();
  std::lock_guard lock(s.mu);
  if (!s.poisoned) f(s.values);
}

// Set by ensure_model_loaded after a GPU failure; from then on it asks for "cpu" whatever
// accelerator the caller names.
std::atomic<bool> g_cpu_only{false};
std::atomic<std::uint64_t> g_last_use_ms{0};
std::mutex g_clock_mu;
std::function<std::uint64_t()> g_clock;

// Measured on the steady clock, so a change of the system time does not distort the logged
// durations.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void log_hook(int level, const char* text, void*) {
  // A string_view must not be built from a null pointer. Levels outside 1 to 5 are dropped below.
  if (text == nullptr) return;
  std::string_view t(text);
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  constexpr const char* target = "vokra::models::gguf_asr::native";
  switch (level) {
    case 1: case 5: log::info(target, "{}", t); break;
    case 2: log::warn(target, "{}", t); break;
    case 3: log::error(target, "{}", t); break;
    case 4: log::debug(target, "{}", t); break;
    default: break;
  }
}

std::once_flag g_init_once;

// The whole text of a failed library call: the kind of failure, the
// operation, the library's word for the status and its code. Each status
// has its own text, so a page can tell each in the user's language.
std::string status_text(const std::string& op, int status) {
  switch (status) {
    case 1: return fmt::format("invalid argument: {}: invalid argument (status 1)", op);
    case 2: return fmt::format("not implemented by this model: {}: not implemented (status 2)", op);
    case 3: return fmt::format("model file not found: {}: file not found (status 3)", op);
    case 4: return fmt::format("model load failed: {}: bad model file (status 4)", op);
    case 5: return fmt::format("model load failed: {}: model file truncated (status 5)", op);
    case 6: return fmt::format("model load failed: {}: malformed model metadata (status 6)", op);
    case 7: return fmt::format("out of memory: {}: out of memory (status 7)", op);
    // should_fall_back searches the error for "backend error", so rewording this text would switch
    // off the fallback to the CPU.
    case 8: return fmt::format("backend error: {}: backend failure (status 8)", op);
    case 9: return fmt::format("invalid argument: {}: null handle (status 9)", op);
    case 10: return fmt::format("unsupported request: {}: unsupported architecture (status 10)", op);
    case 11: return fmt::format("unsupported request: {}: unsupported language (status 11)", op);
    case 12: return fmt::format("unsupported request: {}: unsupported feature (status 12)", op);
    case 13: return fmt::format("operation aborted: {}: aborted (status 13)", op);
    case 14: return fmt::format("ABI struct-size mismatch: {}: struct size mismatch (status 14)", op);
    case 15: return fmt::format("unsupported request: {}: unsupported backend (status 15)", op);
    case 16: return fmt::format("unsupported request: {}: unsupported device (status 16)", op);
    case 17: return fmt::format("input too long: {}: input too long (status 17)", op);
    case 18: return fmt::format("output truncated before end-of-stream: {}: output truncated (status 18)", op);
    default: break;
  }
  // The library names no other status: the code alone.
  return fmt::format("{}: status {} (status {})", op, status, status);
}

// Devices as the library lists them; the library is initialised first.
std::vector<GgufDeviceInfo> read_devices() {
  std::vector<GgufDeviceInfo> out;
  const std::size_t n = transcribe_backend_device_count();
  for (std::size_t i = 0; i < n; ++i) {
    transcribe_backend_device d;
    transcribe_backend_device_init(&d);
    if (transcribe_get_backend_device(i, &d) != TRANSCRIBE_OK) continue;
    GgufDeviceInfo info;
    info.kind = d.kind ? d.kind : "";
    const std::string raw_name = d.name ? d.name : "";
    const std::string description = d.description ? d.description : "";
    info.name = description.empty() ? raw_name : description;
    info.memory_mb = d.memory_bytes >> 20;
    // The id is what choose_device compares with the stored GPU choice. Without one from the
    // library it is built from kind and name, so kind "vulkan" and name "X" give "vulkan:X".
    info.id = d.id != nullptr ? std::string(d.id) : info.kind + ":" + info.name;
    // This is the library's registry index, not the position in out: entries that could not be
    // read are skipped, so the two can differ.
    info.index = i;
    info.is_gpu = d.type == 1 || d.type == 2;
    out.push_back(std::move(info));
  }
  return out;
}

// Picks the .gguf file to load, the largest one if there are several. A folder without metadata
// counts as not downloaded, even if it holds a .gguf file.
Result<fs::path> choose_model_file(const fs::path& dir) {
  if (!has_metadata(dir)) return err("The model has not been downloaded");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return err(fmt::format("Failed to read model directory: {}", os_error_text(ec)));
  std::vector<std::pair<fs::path, std::uint64_t>> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed step ends the scan, and the files found so far still count.
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // Skips names without an extension, and names whose only dot comes first, such as ".gguf".
    if (dot == std::string::npos || dot == 0) continue;
    if (text::ascii_lower(name.substr(dot + 1)) != "gguf") continue;
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    // A file whose size cannot be read stays a candidate with size 0: it is still chosen when
    // alone, but loses to a larger one.
    candidates.emplace_back(it->path(), size_ec ? 0 : size);
  }
  if (candidates.empty()) return err("The model directory contains no .gguf file");
  if (candidates.size() == 1) return candidates.front().first;
  // Ascending order puts the largest last. Among equal sizes the stable sort keeps directory
  // order, so the one listed last is taken.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const fs::path chosen = candidates.back().first;
  log::warn(kGgufTarget, "The model directory contains multiple .gguf files; selected the largest: {}", chosen.string());
  return chosen;
}

// "gpu" takes the first available backend in the order Vulkan, Metal, CUDA. Without one it ends in
// Auto instead of failing, as does a value other than "cpu" and "gpu".
int choose_backend(const std::string& accelerator) {
  if (accelerator == "cpu") return TRANSCRIBE_BACKEND_CPU;
  if (accelerator == "gpu") {
    for (int id : {TRANSCRIBE_BACKEND_VULKAN, TRANSCRIBE_BACKEND_METAL, TRANSCRIBE_BACKEND_CUDA}) {
      if (transcribe_backend_available(id)) return id;
    }
    log::warn(kGgufTarget, "GPU was requested but no GPU backend is available; falling back to Auto");
  }
  return TRANSCRIBE_BACKEND_AUTO;
}

// Turns a stored device id into a registry index. 0 means automatic choice, so a choice that
// cannot be honoured returns 0 instead of failing the load, and a GPU that sits at index 0 cannot
// be requested explicitly.
std::size_t choose_device(const std::string& accelerator, const std::string& gpu_device) {
  if (gpu_device.empty() || gpu_device == "auto") return 0;
  if (accelerator == "cpu") {
    log::warn(kGgufTarget,
              "A specific GPU ({}) is selected but the compute backend is set to CPU; ignoring the GPU selection",
              gpu_device);
    return 0;
  }
  for (const auto& d : list_compute_devices()) {
    if (d.id != gpu_device) continue;
    if (!d.is_gpu) {
      log::warn(kGgufTarget, "The selected compute device ({}) is not a GPU; falling back to automatic selection", d.name);
      return 0;
    }
    if (d.index == 0) {
      log::info(kGgufTarget,
                "The selected GPU ({}) sits at registry index 0, which is the automatic sentinel; the library will "
                "pick it by probe order",
                d.name);
      return 0;
    }
    log::info(kGgufTarget, "Requesting GPU device {} ({})", d.index, d.name);
    return d.index;
  }
  log::warn(kGgufTarget,
            "The selected GPU ({}) is not among the registered compute devices; falling back to automatic selection",
            gpu_device);
  return 0;
}

// All three values must match, so changing only the GPU or the accelerator forces a reload of the
// same model.
bool same_triple(const GgufEngine& e, const std::string& id, const std::string& acc, const std::string& dev) {
  return e.model_id == id && e.accelerator == acc && e.gpu_device == dev;
}

// Clears `loading_model` on every way out of a load once it was set.
struct LoadingMark {
  ~LoadingMark() { clear_loading_model(); }
};

}  // namespace

// The session was created from the model, so it goes first. The null checks matter for a load that
// failed halfway, where one or both handles were not set.
GgufEngine::~GgufEngine() {
  if (session != nullptr) transcribe_session_free(session);
  if (model != nullptr) transcribe_model_free(model);
}

ModelCache& model_cache() {
  static ModelCache c;
  return c;
}

// Remembers how many exceptions are in flight. If the destructor finds more, this hold is being
// left through a new exception, and the cache is marked poisoned because its state may be half
// changed. Comparing counts instead of testing for any exception keeps a hold taken during an
// earlier unwinding from being blamed for it.
CacheHold::CacheHold() : lock_(model_cache().mu), exceptions_(std::uncaught_exceptions()) {}
CacheHold::~CacheHold() {
  if (std::uncaught_exceptions() > exceptions_) model_cache().poisoned = true;
}

// Hands out a copy made under the status lock. It is nullopt before the first load, during a load
// and after a failed one.
std::optional<std::string> read_current_backend() {
  std::optional<std::string> out;
  with_status([&](EngineStatusSnapshot& v) { out = v.current_backend; });
  return out;
}
std::optional<std::string> read_current_device() {
  std::optional<std::string> out;
  with_status([&](EngineStatusSnapshot& v) { out = v.current_device; });
  return out;
}
std::optional<std::string> read_loading_model() {
  std::optional<std::string> out;
  with_status([&](EngineStatusSnapshot& v) { out = v.loading_model; });
  return out;
}
void clear_loading_model() {
  with_status([](EngineStatusSnapshot& v) { v.loading_model.reset(); });
}
void clear_current_backend_and_device() {
  with_status([](EngineStatusSnapshot& v) {
    v.current_backend.reset();
    v.current_device.reset();
  });
}

bool cpu_only() { return g_cpu_only.load(); }
void set_cpu_only() { g_cpu_only.store(true); }
std::uint64_t last_use_ms() { return g_last_use_ms.load(); }
void touch_last_use() { g_last_use_ms.store(now_unix_ms()); }

std::uint64_t now_unix_ms() {
  {
    std::lock_guard lock(g_clock_mu);
    // The source runs with g_clock_mu held, so it must not call now_unix_ms or set_unix_ms_source.
    if (g_clock) return g_clock();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system clock set before 1970 gives a negative count, which would wrap to a huge unsigned
  // value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// An empty function brings the system clock back.
void set_unix_ms_source(std::function<std::uint64_t()> source) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(source);
}

void init_engine_backends() {
  // Runs once per process, and concurrent callers wait until it is done. A failed registration is
  // only logged; since the lambda still returns normally, it is not tried again.
  std::call_once(g_init_once, [] {
    // Installed first, so that messages from the registration itself reach the log.
    transcribe_log_set(log_hook, nullptr);
    if (int st = transcribe_init_backends_default(); st != TRANSCRIBE_OK) {
      log::error(kGgufTarget, "transcribe backends init failed: {}", library_error("init_backends_default", st));
    } else {
      log::info(kGgufTarget, "transcribe backends registered");
    }
    std::string listed;
    // Asks the library directly: list_compute_devices would enter the same call_once again and
    // deadlock.
    const std::size_t n = transcribe_backend_device_count();
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      transcribe_backend_device d;
      transcribe_backend_device_init(&d);
      if (transcribe_get_backend_device(i, &d) != TRANSCRIBE_OK) continue;
      listed += fmt::format("{}{}:{}", count == 0 ? "" : ", ", d.kind ? d.kind : "", d.name ? d.name : "");
      ++count;
    }
    log::info(kGgufTarget, "transcribe compute devices ({}): [{}]", count, listed);
  });
}

std::vector<GgufDeviceInfo> list_compute_devices() {
  init_engine_backends();
  return read_devices();
}

std::string library_error(const std::string& operation, int status) {
  // A backend failure with no device registered gets an added hint about the cause. It starts with
  // "backend error" like the plain text, so should_fall_back treats both alike.
  const std::string out =
      status == TRANSCRIBE_ERR_BACKEND && transcribe_backend_device_count() == 0
          ? fmt::format("backend error: {}: backend failure (status 8). Backend modules must be registered before a "
                        "model is loaded",
                        operation)
          : status_text(operation, status);
  // The library's detail can hold paths and inner wording: it goes to the
  // log, and the answer keeps the documented form.
  const char* detail = transcribe_last_error_detail();
  if (detail != nullptr && *detail != '\0') log::warn(kGgufTarget, "transcribe {} failed: {}", operation, detail);
  return out;
}

// Compares only the leading digits and dots: "0.1.3-dev" passes, "0.1.30" and "v0.1.3" do not. A
// null version becomes empty and is reported as unknown.
Status check_engine_version(const char* version) {
  const std::string v = version ? version : "";
  std::size_t end = 0;
  while (end < v.size() && ((v[end] >= '0' && v[end] <= '9') || v[end] == '.')) ++end;
  if (v.substr(0, end) == "0.1.3") return ok_status();
  return err(fmt::format("native library version mismatch: the loaded engine library is version {}, this program "
                         "needs 0.1.3",
                         v.empty() ? "unknown" : v));
}

const std::vector<float>& warmup_clip() {
  // Two seconds of a voiced sound with a slow pitch glide and syllable-like
  // loudness: enough for the engine to touch every stage once.
  static const std::vector<float> clip = [] {
    // 32000 samples at 16000 per second are the two seconds.
    std::vector<float> s(32000);
    constexpr double kPi = 3.14159265358979323846;
    double phase = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      // Summing the phase step by step keeps the wave free of jumps while the pitch moves between
      // 90 and 150 Hz (120 plus or minus 30).
      phase += 2 * kPi * (120.0 + 30.0 * std::sin(2 * kPi * 0.7 * t)) / 16000.0;
      const double env = 0.5 + 0.5 * std::sin(2 * kPi * 3.0 * t);
      double v = 0;
      // Eight harmonics weighted 1/h sum to at most about 2.718, so the value below stays within
      // 4000 * 2.718, about 10872, and fits 16 bits.
      for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
      const std::int16_t pcm = static_cast<std::int16_t>(std::lround(4000.0 * env * v));
      // Dividing by 32768 maps 16-bit samples to the range -1 to 1; this clip stays within about
      // 0.33.
      s[i] = static_cast<float>(pcm) / 32768.0f;
    }
    return s;
  }();
  return clip;
}

// The load itself, with the cache lock held by the caller.
Status load_locked(CacheHold& hold, const std::string& model_id, const std::string& accelerator,
                   const std::string& gpu_device) {
  // Once an exception has escaped a hold, every load is refused, because the slot can no longer be
  // relied on.
  if (hold.poisoned()) return err(fmt::format("Failed to acquire model cache lock: {}", kPoisoned));
  // A hit only renews the last-use time, so repeated calls for the loaded model are cheap.
  if (hold.slot() && same_triple(*hold.slot(), model_id, accelerator, gpu_device)) {
    touch_last_use();
    return ok_status();
  }
  // Published before the slow work, so diagnostics can name the model being loaded. The old
  // backend and device go too, as their engine is dropped just below.
  with_status([&](EngineStatusSnapshot& v) {
    v.loading_model = model_id;
    v.current_backend.reset();
    v.current_device.reset();
  });
  // Its destructor runs on return, while the caller still holds the cache lock, so it cannot wipe
  // the mark of a later load.
  LoadingMark mark;
  // Frees the old engine before the new one is read, so two models are not in memory together. The
  // price is that a failed load leaves the cache empty.
  hold.slot().reset();

  auto dir = model_dir(model_id);
  if (!dir) return err(dir.error());
  auto file = choose_model_file(*dir);
  if (!file) return err(file.error());
  log::info(kGgufTarget, "Loading GGUF ASR model: {} ({})", model_id, file->string());
  const auto load_start = Clock::now();

  const int backend = choose_backend(accelerator);
  const std::size_t device_index = choose_device(accelerator, gpu_device);

  if (auto v = check_engine_version(transcribe_version()); !v) {
    return err(fmt::format("Failed to load model ({}): {}", model_id, v.error()));
  }
  const std::string path = file->string();
  // c_str() would end at the first NUL, and the library would open a different, shorter path.
  if (path.find('\0') != std::string::npos) {
    return err(fmt::format("Failed to load model ({}): {}", model_id, "invalid argument: the path holds a NUL character"));
  }
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  params.backend = backend;
  params.device_index = device_index;
  // Owned from here on, so each early return below frees whatever was created, through
  // ~GgufEngine.
  auto engine = std::make_unique<GgufEngine>();
  if (int st = transcribe_model_load_file(path.c_str(), &params, &engine->model); st != TRANSCRIBE_OK) {
    return err(fmt::format("Failed to load model ({}): {}", model_id, library_error("load " + path, st)));
  }
  engine->model_id = model_id;
  engine->accelerator = accelerator;
  engine->gpu_device = gpu_device;
  if (const char* b = transcribe_model_backend(engine->model)) engine->backend = b;
  transcribe_backend_device bound;
  transcribe_backend_device_init(&bound);
  // Not being able to name the device does not fail the load: device stays unset and is logged as
  // unknown.
  if (int st = transcribe_model_get_device(engine->model, &bound); st == TRANSCRIBE_OK) {
    const std::string description = bound.description ? bound.description : "";
    engine->device = description.empty() ? std::string(bound.name ? bound.name : "") : description;
  } else {
    log::warn(kGgufTarget, "Could not read the bound compute device: {}", library_error("model_get_device", st));
  }
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  // Stays 0 when the capabilities cannot be read; the language list is then empty as well.
  std::uint64_t caps_max = 0;
  if (transcribe_model_get_capabilities(engine->model, &caps) == TRANSCRIBE_OK) {
    for (std::size_t i = 0; i < caps.n_languages; ++i) {
      if (caps.languages[i] != nullptr) engine->languages.emplace_back(caps.languages[i]);
    }
    caps_max = caps.max_audio_ms;
  }
  if (const char* a = transcribe_model_arch_string(engine->model)) engine->arch = a;
  engine->itn = transcribe_model_supports(engine->model, TRANSCRIBE_FEATURE_ITN) != 0;
  engine->pnc = transcribe_model_supports(engine->model, TRANSCRIBE_FEATURE_PUNCTUATION) != 0;

  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  if (int st = transcribe_session_init(engine->model, &sp, &engine->session); st != TRANSCRIBE_OK) {
    return err(fmt::format("Failed to create session ({}): {}", model_id, library_error("session init", st)));
  }
  transcribe_session_limits limits;
  transcribe_session_limits_init(&limits);
  // The session's own limit wins, and the model's figure serves only when that call fails: with
  // 30000 in the capabilities and no limits, the result is 30000.
  engine->max_audio_ms =
      transcribe_session_get_limits(engine->session, &limits) == TRANSCRIBE_OK ? limits.max_audio_ms : caps_max;
  const std::uint64_t load_ms = elapsed_ms(load_start);

  const auto warm_start = Clock::now();
  const RunParams rp = build_run_params("auto", engine->languages, engine->itn, engine->pnc);
  transcribe_run_params run;
  fill_run_params(rp, run);
  const auto& clip = warmup_clip();
  // The transcript is not used. A failure here is only logged, and the engine still goes into the
  // cache.
  if (int st = transcribe_run(engine->session, clip.data(), clip.size(), &run); st != TRANSCRIBE_OK) {
    log::warn(kGgufTarget, "Warm-up inference failed; functionality is unaffected, but the first run will be slower: {}",
              library_error("run", st));
  }
  const std::uint64_t warm_ms = elapsed_ms(warm_start);
  log::info(kGgufTarget,
            "GGUF ASR ready in {}ms (load {}ms + warmup {}ms): {} arch={} backend={} device={} langs={} "
            "max_audio_ms={} itn={} pnc={}",
            elapsed_ms(load_start), load_ms, warm_ms, model_id, engine->arch,
            engine->backend.empty() ? "unknown" : engine->backend, engine->device.value_or("unknown"),
            engine->languages.size(), engine->max_audio_ms, engine->itn, engine->pnc);
  // Has to come before the move into the slot, which leaves engine null.
  with_status([&](EngineStatusSnapshot& v) {
    v.current_backend = engine->backend;
    v.current_device = engine->device;
  });
  hold.slot() = std::move(engine);
  // Counts idle time from the end of the load, so a slow load does not use up part of the
  // interval.
  touch_last_use();
  return ok_status();
}

Status load_gguf_model(const std::string& model_id, const std::string& accelerator, const std::string& gpu_device) {
  // Done before the cache lock is taken, so the registration of backends does not block other
  // users of the cache.
  init_engine_backends();
  CacheHold hold;
  return load_locked(hold, model_id, accelerator, gpu_device);
}

// A failed load leaves the current backend cleared, so the requested accelerator usually decides,
// and "auto" then counts as GPU. If a backend is recorded, its name decides instead.
bool is_gpu_backend_failure(const std::string& accelerator) {
  if (auto backend = read_current_backend()) return text::ascii_lower(*backend).find("cpu") == std::string::npos;
  return accelerator != "cpu";
}

// Only backend errors on a possible GPU run qualify. A missing file or an out-of-memory status
// returns to the caller unchanged, since its text lacks "backend error".
bool should_fall_back(const Status& r, const std::string& accelerator) {
  return !r && accelerator != "cpu" && r.error().find("backend error") != std::string::npos &&
         is_gpu_backend_failure(accelerator);
}

void log_cpu_switch(const std::string& model_id, const std::string& gpu_device, const std::string& error) {
  log::error(kGgufTarget,
             "GPU backend failed; local ASR switches to CPU until Vokra restarts model={} gpu_device={} error={}",
             model_id, gpu_device, error);
}

// Tries the request and, after a GPU failure, once more on the CPU. With "auto" and status 8, the
// CPU flag is set and the model is loaded again with "cpu", where choose_device ignores
// gpu_device. The second result is returned as it is, and later calls start with "cpu" at once.
Status ensure_model_loaded(const std::string& model_id, const std::string& accelerator, const std::string& gpu_device) {
  const std::string acc = cpu_only() ? "cpu" : accelerator;
  Status r = load_gguf_model(model_id, acc, gpu_device);
  if (!should_fall_back(r, acc)) return r;
  set_cpu_only();
  log_cpu_switch(model_id, gpu_device, r.error());
  return load_gguf_model(model_id, "cpu", gpu_device);
}

// Takes the two locks one after the other, not nested. The injected clock and the one-time backend
// registration are not reset.
void reset_engine_for_tests() {
  {
    auto& c = model_cache();
    std::lock_guard lock(c.mu);
    c.slot.reset();
    c.poisoned = false;
  }
  {
    auto& s = engine_status();
    std::lock_guard lock(s.mu);
    s.values = {};
    s.poisoned = false;
  }
  g_cpu_only.store(false);
  g_last_use_ms.store(0);
}

}  // namespace vokra::local
