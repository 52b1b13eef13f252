// The architectures the engine runs, behind one small interface. A model is
// made once per load from the file's metadata; each session gets a runner.
// Runners are used by one thread at a time (the caller serialises calls on a
// session), but several sessions of one model may run side by side.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "engine/gguf.h"

namespace vokra::engine {

struct Failure {
  int status = 0;
  std::string detail;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Recognises `n` samples at 16 kHz into `text`; `language` is null for
  // detection. A status of 13 or 18 still leaves a text.
  virtual Failure run(const float* samples, std::size_t n, const char* language, std::string& text) = 0;
};

class ArchModel {
 public:
  virtual ~ArchModel() = default;
  virtual Failure open_runner(std::unique_ptr<Runner>& out) = 0;
  // What a session's limits query answers; 0 status when it can.
  virtual Failure limits_status() const { return {}; }
};

// What the loader decided before the architecture sees the file.
struct LoadContext {
  bool on_gpu = false;  // the chosen device is the (fake) GPU
};

// Each answers a model, or a failure with its status.
Failure load_pocketsphinx(const gguf::File& file, const LoadContext& ctx, std::unique_ptr<ArchModel>& out);
Failure load_scripted(const gguf::File& file, const LoadContext& ctx, std::unique_ptr<ArchModel>& out);

// The library's log hook, callable from any architecture.
void emit_log(int level, const std::string& text);

}  // namespace vokra::engine
