// The scripted architecture: a model whose answers are written in its own
// metadata, so tests reach every path of the loader and the runs without a
// real network. Keys (all optional):
//   scripted.texts          array of texts, one per run (the last repeats);
//                           "{n}" is replaced by the run's sample count
//   scripted.statuses       array of statuses, one per run call of a session,
//                           the warm-up run included (the last repeats)
//   scripted.load_delay_ms  the load sleeps this long
//   scripted.load_status    the load fails with this status
//   scripted.session_status the session fails to open with this status
//   scripted.limits_status  the session limits cannot be read
//   scripted.gpu_fail_at    "load" (default) or "run": where a model placed
//                           on the fake GPU fails with status 8
#include <chrono>
#include <thread>

#include "engine/arch.h"

namespace vokra::engine {
namespace {

class ScriptedRunner final : public Runner {
 public:
  ScriptedRunner(std::vector<std::string> texts, std::vector<int> statuses, bool gpu_fails)
      : texts_(std::move(texts)), statuses_(std::move(statuses)), gpu_fails_(gpu_fails) {}

  Failure run(const float*, std::size_t n, const char*, std::string& text) override {
    const std::size_t call = calls_++;
    if (gpu_fails_) return {8, "the fake GPU failed the run"};
    int status = 0;
    if (!statuses_.empty()) status = statuses_[std::min(call, statuses_.size() - 1)];
    text.clear();
    if (!texts_.empty()) {
      text = texts_[std::min(runs_, texts_.size() - 1)];
      for (std::size_t at; (at = text.find("{n}")) != std::string::npos;) text.replace(at, 3, std::to_string(n));
    }
    if (status == 0 || status == 13 || status == 18) ++runs_;
    if (status != 0) return {status, "scripted status"};
    return {};
  }

 private:
  std::vector<std::string> texts_;
  std::vector<int> statuses_;
  bool gpu_fails_;
  std::size_t calls_ = 0;
  std::size_t runs_ = 0;
};

class ScriptedModel final : public ArchModel {
 public:
  std::vector<std::string> texts;
  std::vector<int> statuses;
  int session_status = 0;
  int limits_status_ = 0;
  bool gpu_fails_runs = false;

  Failure open_runner(std::unique_ptr<Runner>& out) override {
    if (session_status != 0) return {session_status, "scripted session status"};
    out = std::make_unique<ScriptedRunner>(texts, statuses, gpu_fails_runs);
    return {};
  }
  Failure limits_status() const override {
    if (limits_status_ != 0) return {limits_status_, "scripted limits status"};
    return {};
  }
};

int int_of(const gguf::File& f, const char* key) {
  const gguf::Value* v = f.find(key);
  return v != nullptr && v->is_integer() ? static_cast<int>(v->as_int()) : 0;
}

}  // namespace

Failure load_scripted(const gguf::File& file, const LoadContext& ctx, std::unique_ptr<ArchModel>& out) {
  if (int delay = int_of(file, "scripted.load_delay_ms"); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  if (int status = int_of(file, "scripted.load_status"); status != 0) return {status, "scripted load status"};
  const bool fail_at_run = file.text("scripted.gpu_fail_at", "load") == "run";
  if (ctx.on_gpu && !fail_at_run) return {8, "the fake GPU failed to take the model"};
  auto m = std::make_unique<ScriptedModel>();
  if (const gguf::Value* v = file.find("scripted.texts"); v != nullptr && v->type == gguf::Type::Array) {
    for (const auto& item : v->items) m->texts.push_back(item.s);
  }
  if (const gguf::Value* v = file.find("scripted.statuses"); v != nullptr && v->type == gguf::Type::Array) {
    for (const auto& item : v->items) m->statuses.push_back(static_cast<int>(item.as_int()));
  }
  m->session_status = int_of(file, "scripted.session_status");
  m->limits_status_ = int_of(file, "scripted.limits_status");
  m->gpu_fails_runs = ctx.on_gpu && fail_at_run;
  emit_log(1, "scripted model ready");
  out = std::move(m);
  return {};
}

}  // namespace vokra::engine
