/*
 * Holds the parts of a live session that don't depend on the transcript type: reading the open
 * arguments, reporting partial text and running the reader thread. A ReaderTask shares two flags
 * with its thread: abort sets one and interrupts the socket, and the thread sets the other once
 * its body returns.
 */
#include "streaming/live_session.h"

#include <fmt/format.h>

#include <mutex>

#include "common/threads.h"
#include "providers/provider_log.h"

namespace vokra::streaming {

namespace {
std::atomic<std::size_t> g_readers{0};
}  // namespace

Status replaced_open(std::string_view tag) { return err(providers::open_replaced_error(tag, "")); }

std::string collected_too_long(std::size_t bound) { return fmt::format("transcript grew past {} bytes", bound); }

providers::AsrEnv cancellable(const providers::AsrEnv& env, CancelFlag cancel) {
  providers::AsrEnv copy = env;
  copy.cancel = std::move(cancel);
  return copy;
}

// A member of the wrong type counts as absent, and non-string hotwords are skipped: ["a", 3, "b"]
// gives "a" and "b".
OpenArgs read_open_args(const Json& args) {
  OpenArgs a;
  if (auto c = args.find("config"); c != args.end()) a.config = providers::asr_config_from(*c);
  if (auto h = args.find("hotwords"); h != args.end() && h->is_array()) {
    for (const auto& w : *h) {
      if (w.is_string()) a.hotwords.push_back(w.get<std::string>());
    }
  }
  if (auto r = args.find("realtime"); r != args.end() && r->is_boolean()) a.realtime = r->get<bool>();
  if (auto w = args.find("workspaceId"); w != args.end() && w->is_string()) a.workspace_id = w->get<std::string>();
  return a;
}

Json partial_payload(std::string_view text, std::string_view provider) {
  // Members in key order, as every JSON the native layer writes.
  Json p = Json::object();
  p["provider"] = std::string(provider);
  p["text"] = std::string(text);
  return p;
}

void emit_partial(const EventSink& sink, std::string_view text, std::string_view provider) {
  if (!sink) return;
  try {
    sink("asr-partial", partial_payload(text, provider));
  } catch (...) {
    // A window that cannot be told leaves the session running.
  }
}

ReaderTask::ReaderTask(std::string name, std::function<void(const std::atomic<bool>&)> body,
                       std::shared_ptr<ws::Duplex> conn)
    : aborted_(std::make_shared<std::atomic<bool>>(false)),
      finished_(std::make_shared<std::atomic<bool>>(false)),
      conn_(std::move(conn)) {
  // Counted before the thread exists, so its own decrement can't come first.
  ++g_readers;
  thread_ = spawn_named(std::move(name), [aborted = aborted_, finished = finished_, body = std::move(body)] {
    body(*aborted);
    finished->store(true);
    --g_readers;
  });
}

ReaderTask::~ReaderTask() {
  // Must precede the reset, since abort wakes the reader through `conn_`; without that the join
  // could wait on a silent socket.
  abort();
  conn_.reset();
  if (thread_.joinable()) thread_.join();
}

void ReaderTask::abort() {
  // Set before the interrupt, so a reader woken by it finds the flag at its next check.
  aborted_->store(true);
  if (conn_) conn_->interrupt();
}

std::size_t ReaderTask::running() { return g_readers.load(); }

}  // namespace vokra::streaming
