// The C surface of the engine: records, statuses, devices, models kept alive
// by their sessions, and the log hook.
//
// Devices: the CPU is always device 0. Setting VOKRA_ENGINE_FAKE_GPU to a
// name before the backends are initialised adds a GPU device with that name
// (and makes the GPU backend id 5 available) that fails whatever is placed
// on it with status 8, so a program's GPU fallback can be exercised on a
// machine without a GPU.
#include "engine/transcribe.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/arch.h"
#include "engine/gguf.h"

namespace vokra::engine {
namespace {

// Implements the C entry points over C++ objects: a load call picks a device, reads the GGUF
// metadata and hands it to the loader for its architecture, and sessions opened from that model
// turn samples into text. Most calls that return a status run their body inside guarded, and
// failures go through fail, which leaves a detail text for the calling thread. The device list and
// the log hook are process-wide, each behind its own mutex; a model is shared by reference count
// between its owner and its sessions. Parameter records must go through their init function before
// use, because the calls compare struct_size.
constexpr const char* kVersion = "0.1.3";

// Guards the hook and its user pointer together, so a log line can't pair a new function with an
// old pointer.
std::mutex g_log_mu;
transcribe_log_fn g_log_fn = nullptr;
void* g_log_user = nullptr;

// Per thread, so a failure on one thread can't overwrite the detail another is about to read. A
// successful call doesn't clear it, so it means something only after a failing status.
thread_local std::string t_detail;

// Owns the strings that transcribe_get_backend_device hands out as raw pointers, so an entry must
// not be moved or edited once callers can see it.
struct Device {
  std::string name, description, kind, id;
  bool has_id = false;
  std::uint64_t memory = 0;
  int type = TRANSCRIBE_DEVICE_CPU;
};

// Guards the list and its ready flag. It is not recursive: a function that needs the list calls
// ensure_devices first, lets it release the lock, and then takes the lock itself.
std::mutex g_devices_mu;
std::vector<Device> g_devices;
bool g_devices_ready = false;

// The processor's own name, as a compute library describes its CPU device: a
// name reads the same in every interface language, where a phrase of ours
// ("N threads") would be English in all of them. Empty when unknown.
std::string processor_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // The line cap bounds the work if no line matches. A file that can't be opened fails the first
  // getline and gives the empty name.
  for (int lines = 0; lines < 4096 && std::getline(in, line); ++lines) {
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) return {};
    // For "model name<tab>: Foo 3000" the search starts after the colon, skips the blank and
    // yields "Foo 3000". A value of blanks only leaves first at npos, which becomes an empty
    // string, and a long name is cut to 128 bytes.
    const auto first = line.find_first_not_of(" \t", colon + 1);
    const auto last = line.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : line.substr(first, std::min<std::size_t>(last - first + 1, 128));
  }
  return {};
}

// Fills the list on the first call and does nothing later, so the environment variable is read
// once per process. The CPU has to be pushed first: has_gpu and the model loader rely on index 0
// being the CPU and index 1 the GPU.
void ensure_devices() {
  std::lock_guard lock(g_devices_mu);
  if (g_devices_ready) return;
  g_devices_ready = true;
  Device cpu;
  cpu.name = "CPU";
  cpu.description = processor_name();
  cpu.kind = "cpu";
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  // sysconf answers -1 when it can't tell, so both factors are checked before the casts. For
  // example, 2097152 pages of 4096 bytes give 8589934592 bytes; an unknown size is reported as 0.
  cpu.memory = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
  g_devices.push_back(cpu);
  // A variable that is set but empty counts as unset, so no GPU is added.
  if (const char* fake = std::getenv("VOKRA_ENGINE_FAKE_GPU"); fake != nullptr && *fake != '\0') {
    Device gpu;
    gpu.name = "FakeGPU0";
    gpu.description = fake;
    gpu.kind = "gpu";
    gpu.id = "fakegpu:0";
    gpu.has_id = true;
    gpu.memory = 8ull << 30;
    gpu.type = TRANSCRIBE_DEVICE_GPU;
    g_devices.push_back(gpu);
  }
}

// The CPU is always in the list, so a second entry can only be the GPU.
bool has_gpu() {
  ensure_devices();
  std::lock_guard lock(g_devices_mu);
  return g_devices.size() > 1;
}

// Returns the status it was given, so a body can record the detail and leave in one return
// statement.
int fail(int status, std::string detail) {
  t_detail = std::move(detail);
  return status;
}

// Runs the body of a C entry point: nothing the body throws may cross the C
// interface (a caller in another language, or one holding a lock, cannot
// recover from it), so every exception becomes a status.
template <class F>
int guarded(const char* what, F&& body) noexcept {
  // The status for any exception other than bad_alloc; the catch-all below leaves it and the kind
  // as they are.
  int status = TRANSCRIBE_ERR_BACKEND;
  const char* kind = "failed";
  try {
    return body();
  } catch (const std::bad_alloc&) {
    status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
    kind = "ran out of memory";
  } catch (...) {
  }
  // Building the message allocates and can throw again, most likely when memory has just run out.
  // The function is noexcept, so a second exception would end the process; clearing the string
  // instead needs no memory.
  try {
    t_detail = std::string(what) + " " + kind;
  } catch (...) {
    t_detail.clear();
  }
  return status;
}

}  // namespace

// The hook runs with the lock held, so once transcribe_log_set has returned the previous hook is
// no longer running. For the same reason a hook must not call transcribe_log_set or anything that
// logs, since the mutex can't be taken twice by one thread.
void emit_log(int level, const std::string& text) {
  std::lock_guard lock(g_log_mu);
  if (g_log_fn != nullptr) g_log_fn(level, text.c_str(), g_log_user);
}

}  // namespace vokra::engine

using namespace vokra::engine;

// Filled in by transcribe_model_load_file before the caller sees it; after that the functions here
// change only the reference count.
struct transcribe_model {
  std::atomic<int> refs{1};  // the owner's reference plus one per session
  std::string arch;
  std::string backend;
  // Index into the device list, 0 for the CPU or 1 for the GPU.
  std::size_t device = 0;
  std::vector<std::string> languages;
  // Points into the strings of languages, in the C array form the capabilities record needs.
  // Changing languages afterwards would leave these pointers dangling.
  std::vector<const char*> language_ptrs;
  std::uint64_t max_audio_ms = 0;
  bool itn = false;
  bool pnc = false;
  std::unique_ptr<ArchModel> impl;
};

struct transcribe_session {
  // A counted reference, taken in transcribe_session_init and given back in
  // transcribe_session_free.
  transcribe_model* model = nullptr;
  std::unique_ptr<Runner> runner;
  std::string text;
};

namespace {

// fetch_sub returns the count before the decrement, so 1 means this was the last reference. With
// an owner and one session the count is 2: freeing the model sees 2 and keeps it, then freeing the
// session sees 1 and deletes it.
void release(transcribe_model* m) {
  if (m != nullptr && m->refs.fetch_sub(1) == 1) delete m;
}

// Demands an exact match, so a larger record is refused as well as a smaller one. Only struct_size
// is read before the caller knows the layout agrees.
template <class T>
bool sized(const T* record) {
  return record != nullptr && record->struct_size == sizeof(T);
}

}  // namespace

extern "C" {

const char* transcribe_version(void) { return kVersion; }

const char* transcribe_status_string(int status) {
  // The numbers are those of transcribe_status in the header and must change together with it. An
  // unknown number gives a null pointer, not a text.
  switch (status) {
    case 0: return "ok";
    case 1: return "invalid argument";
    case 2: return "not implemented";
    case 3: return "file not found";
    case 4: return "bad model file";
    case 5: return "model file truncated";
    case 6: return "malformed model metadata";
    case 7: return "out of memory";
    case 8: return "backend failure";
    case 9: return "null handle";
    case 10: return "unsupported architecture";
    case 11: return "unsupported language";
    case 12: return "unsupported feature";
    case 13: return "aborted";
    case 14: return "struct size mismatch";
    case 15: return "unsupported backend";
    case 16: return "unsupported device";
    case 17: return "input too long";
    case 18: return "output truncated";
    default: return nullptr;
  }
}

// The pointer refers to this thread's own string, so the next failure on the thread may invalidate
// it; copy the text to keep it.
const char* transcribe_last_error_detail(void) { return t_detail.c_str(); }

void transcribe_log_set(transcribe_log_fn fn, void* user_data) {
  std::lock_guard lock(g_log_mu);
  g_log_fn = fn;
  g_log_user = user_data;
}

int transcribe_init_backends_default(void) {
  return guarded("initialising the backends", [&]() -> int {
    ensure_devices();
    // has_gpu finishes, and releases the device lock, before emit_log takes the log lock, so the
    // two are not held together here.
    emit_log(TRANSCRIBE_LOG_INFO, has_gpu() ? "backends: CPU, FakeGPU\n" : "backends: CPU\n");
    return TRANSCRIBE_OK;
  });
}

size_t transcribe_backend_device_count(void) {
  // There is no status to return, so an exception is turned into a count of 0.
  try {
    ensure_devices();
    std::lock_guard lock(g_devices_mu);
    return g_devices.size();
  } catch (...) {
    return 0;
  }
}

void transcribe_backend_device_init(transcribe_backend_device* device) {
  if (device == nullptr) return;
  *device = transcribe_backend_device{};
  device->struct_size = sizeof(*device);
}

int transcribe_get_backend_device(size_t index, transcribe_backend_device* out) {
  return guarded("reading a device", [&]() -> int {
    if (out == nullptr) return fail(TRANSCRIBE_ERR_NULL_HANDLE, "no device record");
    if (!sized(out)) return fail(TRANSCRIBE_ERR_ABI, "device record of another size");
    ensure_devices();
    std::lock_guard lock(g_devices_mu);
    if (index >= g_devices.size()) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "no device at that index");
    // The list only grows at start, so the texts stay valid.
    const Device& d = g_devices[index];
    out->name = d.name.c_str();
    out->description = d.description.c_str();
    out->kind = d.kind.c_str();
    // A device without an id gives a null pointer rather than an empty string, so callers can tell
    // the two apart.
    out->id = d.has_id ? d.id.c_str() : nullptr;
    out->memory_bytes = d.memory;
    out->type = d.type;
    return TRANSCRIBE_OK;
  });
}

int transcribe_backend_available(int backend) {
  // Answered without building the device list, since the CPU is always there and automatic choice
  // can fall back to it.
  if (backend == TRANSCRIBE_BACKEND_CPU || backend == TRANSCRIBE_BACKEND_AUTO) return 1;
  try {
    return backend == TRANSCRIBE_BACKEND_VULKAN && has_gpu() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void transcribe_model_load_params_init(transcribe_model_load_params* params) {
  if (params == nullptr) return;
  *params = transcribe_model_load_params{};
  params->struct_size = sizeof(*params);
}

int transcribe_model_load_file(const char* path, const transcribe_model_load_params* params, transcribe_model** out) {
  return guarded("loading the model", [&]() -> int {
    if (path == nullptr || out == nullptr || params == nullptr) return fail(TRANSCRIBE_ERR_NULL_HANDLE, "missing argument");
    *out = nullptr;
    // The output was set to null just before, so every failure from here on leaves the caller with
    // a null model and nothing to free.
    if (!sized(params)) return fail(TRANSCRIBE_ERR_ABI, "load parameters of another size");
    const std::size_t count = transcribe_backend_device_count();
    bool on_gpu = false;
    std::size_t device = 0;
    // Automatic choice takes the GPU when there is one, so a caller who wants the CPU must ask for
    // it. The CUDA and Metal ids reach the default case and are refused.
    switch (params->backend) {
      case TRANSCRIBE_BACKEND_CPU: break;
      case TRANSCRIBE_BACKEND_AUTO: on_gpu = has_gpu(); break;
      case TRANSCRIBE_BACKEND_VULKAN:
        if (!has_gpu()) return fail(TRANSCRIBE_ERR_UNSUPPORTED_BACKEND, "no GPU backend is registered");
        on_gpu = true;
        break;
      default: return fail(TRANSCRIBE_ERR_UNSUPPORTED_BACKEND, "backend " + std::to_string(params->backend) + " is not built in");
    }
    // Index 0 means no explicit choice, so it does not force the CPU. With a GPU present the list
    // holds two entries, and 1 is the only other index accepted; without one, any nonzero index is
    // refused.
    if (params->device_index != 0) {
      if (params->device_index >= count) return fail(TRANSCRIBE_ERR_UNSUPPORTED_DEVICE, "no device at that index");
      if (params->backend == TRANSCRIBE_BACKEND_CPU) {
        return fail(TRANSCRIBE_ERR_UNSUPPORTED_DEVICE, "the CPU backend cannot use a GPU device");
      }
      on_gpu = true;
    }
    if (on_gpu) device = 1;

    auto read = vokra::gguf::read_file(path);
    // The reader's status numbers are the same as the library's, so they pass through unchanged: 5
    // from the reader is TRANSCRIBE_ERR_TRUNCATED here.
    if (auto* e = std::get_if<vokra::gguf::ReadError>(&read)) return fail(e->status, e->detail);
    const auto& file = std::get<vokra::gguf::File>(read);
    const std::string arch = file.text("general.architecture");
    if (arch.empty()) return fail(TRANSCRIBE_ERR_BAD_METADATA, "general.architecture is missing");

    std::unique_ptr<ArchModel> impl;
    LoadContext ctx{on_gpu};
    Failure f;
    if (arch == "pocketsphinx") {
      f = load_pocketsphinx(file, ctx, impl);
    } else if (arch == "scripted") {
      f = load_scripted(file, ctx, impl);
    } else {
      f = {TRANSCRIBE_ERR_UNSUPPORTED_ARCH,
           "architecture '" + arch + "' cannot run in this build (it runs pocketsphinx and scripted models)"};
    }
    // The model object is created only after its loader has succeeded, so a failed load has no
    // half-built model to undo.
    if (f.status != 0) return fail(f.status, f.detail);

    auto m = std::make_unique<transcribe_model>();
    m->arch = arch;
    m->backend = on_gpu ? "FakeGPU" : "CPU";
    m->device = device;
    // The transcribe.* entries are optional. One that is missing or of the wrong type leaves the
    // default in place and does not fail the load.
    if (const auto* v = file.find("transcribe.languages"); v != nullptr && v->type == vokra::gguf::Type::Array) {
      for (const auto& item : v->items) m->languages.push_back(item.s);
    }
    // A separate pass after the list is complete: adding a language can reallocate the vector and
    // move the strings, which would invalidate pointers taken earlier.
    for (const auto& l : m->languages) m->language_ptrs.push_back(l.c_str());
    // Zero and negative values are ignored, leaving 0, which means no limit. Testing the sign
    // first also keeps a negative number from becoming a huge unsigned one.
    if (const auto* v = file.find("transcribe.max_audio_ms"); v != nullptr && v->is_integer() && v->as_int() > 0) {
      m->max_audio_ms = static_cast<std::uint64_t>(v->as_int());
    }
    if (const auto* v = file.find("transcribe.supports_itn"); v != nullptr && v->is_integer()) m->itn = v->as_int() != 0;
    if (const auto* v = file.find("transcribe.supports_punctuation"); v != nullptr && v->is_integer()) {
      m->pnc = v->as_int() != 0;
    }
    m->impl = std::move(impl);
    *out = m.release();
    return TRANSCRIBE_OK;
  });
}

const char* transcribe_model_backend(const transcribe_model* model) {
  return model == nullptr ? nullptr : model->backend.c_str();
}

int transcribe_model_get_device(const transcribe_model* model, transcribe_backend_device* out) {
  return guarded("reading the model's device", [&]() -> int {
    if (model == nullptr) return fail(TRANSCRIBE_ERR_NULL_HANDLE, "no model");
    return transcribe_get_backend_device(model->device, out);
  });
}

void transcribe_capabilities_init(transcribe_capabilities* caps) {
  if (caps == nullptr) return;
  *caps = transcribe_capabilities{};
  caps->struct_size = sizeof(*caps);
}

int transcribe_model_get_capabilities(const transcribe_model* model, transcribe_capabilities* out) {
  return guarded("reading the capabilities", [&]() -> int {
    if (model == nullptr || out == nullptr) return fail(TRANSCRIBE_ERR_NULL_HANDLE, "missing argument");
    if (!sized(out)) return fail(TRANSCRIBE_ERR_ABI, "capabilities record of another size");
    // data() of an empty vector need not be null, so the null pointer is chosen explicitly.
    out->languages = model->language_ptrs.empty() ? nullptr : model->language_ptrs.data();
    out->n_languages = model->language_ptrs.size();
    out->max_audio_ms = model->max_audio_ms;
    return TRANSCRIBE_OK;
  });
}

const char* transcribe_model_arch_string(const transcribe_model* model) {
  return model == nullptr ? nullptr : model->arch.c_str();
}

int transcribe_model_supports(const transcribe_model* model, int feature) {
  if (model == nullptr) return 0;
  if (feature == TRANSCRIBE_FEATURE_ITN) return model->itn ? 1 : 0;
  if (feature == TRANSCRIBE_FEATURE_PUNCTUATION) return model->pnc ? 1 : 0;
  return 0;
}

void transcribe_model_free(transcribe_model* model) { release(model); }

void transcribe_session_params_init(transcribe_session_params* params) {
  if (params == nullptr) return;
  *params = transcribe_session_params{};
  params->struct_size = sizeof(*params);
}

int transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                            transcribe_session** out) {
  return guarded("creating the session", [&]() -> int {
    if (model == nullptr || out == nullptr) return fail(TRANSCRIBE_ERR_NULL_HANDLE, "missing argument");
    *out = nullptr;
    // The parameters may be left out altogether; only a record that is passed has its size
    // checked.
    if (params != nullptr && !sized(params)) return fail(TRANSCRIBE_ERR_ABI, "session parameters of another size");
    std::unique_ptr<Runner> runner;
    // The runner is opened before the session is allocated and before the reference is counted, so
    // a failure in either step leaves the model's count as it was.
    if (Failure f = model->impl->open_runner(runner); f.status != 0) return fail(f.status, f.detail);
    auto* s = new transcribe_session;
    model->refs.fetch_add(1);
    s->model = model;
    s->runner = std::move(runner);
    *out = s;
    return TRANSCRIBE_OK;
  });
}

void transcribe_session_limits_init(transcribe_session_limits* limits) {
  if (limits == nullptr) return;
  *limits = transcribe_session_limits{};
  limits->struct_size = sizeof(*limits);
}

int transcribe_session_get_limits(const transcribe_session* session, transcribe_session_limits* out) {
  return guarded("reading the limits", [&]() -> int {
    if (session == nullptr || out == nullptr) return fail(TRANSCRIBE_ERR_NULL_HANDLE, "missing argument");
    if (!sized(out)) return fail(TRANSCRIBE_ERR_ABI, "limits record of another size");
    // The architecture can refuse the question; its status is then passed on and the caller's
    // record is left unfilled.
    if (Failure f = session->model->impl->limits_status(); f.status != 0) return fail(f.status, f.detail);
    out->max_audio_ms = session->model->max_audio_ms;
    return TRANSCRIBE_OK;
  });
}

void transcribe_run_params_init(transcribe_run_params* params) {
  if (params == nullptr) return;
  *params = transcribe_run_params{};
  params->struct_size = sizeof(*params);
  // These two defaults are not zero, so a record that was merely zeroed and given its size would
  // differ from one set up here.
  params->best_of = 1;
  params->max_tokens = -1;
}

int transcribe_run(transcribe_session* session, const float* samples, size_t n_samples,
                   const transcribe_run_params* params) {
  return guarded("recognising", [&]() -> int {
    if (session == nullptr || params == nullptr) return fail(TRANSCRIBE_ERR_NULL_HANDLE, "missing argument");
    // Cleared before the remaining checks, so a run refused by them does not leave the previous
    // run's text to be taken for its result.
    session->text.clear();
    if (!sized(params)) return fail(TRANSCRIBE_ERR_ABI, "run parameters of another size");
    // A null pointer with a count of zero is allowed and goes on to the runner as empty audio.
    if (samples == nullptr && n_samples != 0) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "no samples");
    // Keeps the count within a signed 32-bit integer: 2147483647 samples pass this check and
    // 2147483648 do not.
    if (n_samples >= (size_t{1} << 31)) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "too many samples for one run");
    const std::uint64_t limit = session->model->max_audio_ms;
    // At 16 kHz a millisecond is 16 samples. A limit of 30000 ms allows 480000 samples, and 480001
    // are refused.
    if (limit > 0 && n_samples > limit * 16) {
      return fail(TRANSCRIBE_ERR_INPUT_TOO_LONG, "the audio is longer than the model's limit");
    }
    Failure f;
    // Running out of memory is caught here to give it its own detail text. Other exceptions,
    // including one thrown while that text is built, go on to guarded.
    try {
      f = session->runner->run(samples, n_samples, params->language, session->text);
    } catch (const std::bad_alloc&) {
      f = {TRANSCRIBE_ERR_OUT_OF_MEMORY, "out of memory while recognising"};
    }
    if (f.status != 0) return fail(f.status, f.detail);
    return TRANSCRIBE_OK;
  });
}

// The pointer refers to the session's own string, so the next run on the session invalidates it.
const char* transcribe_full_text(const transcribe_session* session) {
  return session == nullptr ? nullptr : session->text.c_str();
}

void transcribe_session_free(transcribe_session* session) {
  if (session == nullptr) return;
  // The model pointer is copied out first because the session is gone by the time it is needed.
  // The session, with its runner, is destroyed before the reference is dropped, so the model
  // outlives the runner it opened.
  transcribe_model* m = session->model;
  delete session;
  release(m);
}

}  // extern "C"
