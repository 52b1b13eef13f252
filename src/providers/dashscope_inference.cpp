/*
 * Opens a DashScope inference socket, starts a recognition task on it and turns the service's
 * events into a transcript. Connecting checks the key and the workspace, sends run-task and
 * returns only after task-started; the socket and the task id come back together, because
 * finish-task must name the same id. From then on the caller sends audio, reads messages and
 * passes each parsed one to the event parser, which gathers text in a state the caller owns. Both
 * phases read event names and error texts through the same header helpers.
 */
#include "providers/dashscope_inference.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <map>
#include <unordered_set>

#include "common/text.h"
#include "providers/asr_builders.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "providers/response_summary.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kTag = "qwen/audio3x";
constexpr std::string_view kPath = "/api-ws/v1/inference";
constexpr std::size_t kVocabularyLimit = 100;
constexpr int kHotwordWeight = 4;

std::string new_task_id() {
  uuid_t raw;
  uuid_generate_random(raw);
  // A UUID in text form has 36 characters, and the last place holds the terminating zero.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

// A workspace id becomes part of a host name: only a DNS label may, so a
// setting can never send the key to a host of its choosing.
bool dns_label(std::string_view s) {
  // 63 is the longest label DNS allows. "team-1" passes, while "a.b" fails on the dot, as would a
  // slash, a colon or an "@", each of which could change where the URL points.
  if (s.empty() || s.size() > 63) return false;
  for (char c : s) {
    // The cast is needed: isalnum is undefined for negative values, which a plain char can have
    // for bytes outside ASCII.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') return false;
  }
  return true;
}

std::string host_of(std::string_view base) {
  const auto scheme = base.find("://");
  return std::string(scheme == std::string_view::npos ? base : base.substr(scheme + 3));
}

// The pointer leads into `message`, so it is valid only as long as that object lives unchanged.
const Json* header_of(const Json& message) {
  if (!message.is_object()) return nullptr;
  auto h = message.find("header");
  return h != message.end() && h->is_object() ? &*h : nullptr;
}

// An empty name stands for everything that is not a proper event, so callers can compare names
// without checking the shape first.
std::string event_of(const Json& message) {
  const Json* h = header_of(message);
  if (h == nullptr) return {};
  auto e = h->find("event");
  return e != h->end() && e->is_string() ? e->get<std::string>() : std::string();
}

// Turns the hotwords into an object of word to weight, or nothing when no usable word is left, so
// that the caller can leave the member out.
std::optional<Json> vocabulary(const std::vector<std::string>& hotwords, const std::string& key) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& h : hotwords) {
    std::string t(text::trim(h));
    // Compares in lower case but keeps the first spelling: "Foo ", "foo" and "bar" become "Foo"
    // and "bar".
    if (t.empty() || !seen.insert(unicode_lower(t)).second) continue;
    kept.push_back(std::move(t));
  }
  if (kept.empty()) return std::nullopt;
  // Taken before the cut, so the log shows how many were dropped: 130 distinct words give
  // "vocabulary=100 of=130".
  const std::size_t of = kept.size();
  // Cut while still in the caller's order, so the first hundred of the list survive. Sorting first
  // would keep the alphabetically first ones instead.
  if (kept.size() > kVocabularyLimit) kept.resize(kVocabularyLimit);
  std::map<std::string, int> ordered;
  for (auto& w : kept) ordered.emplace(std::move(w), kHotwordWeight);
  Json v = Json::object();
  for (const auto& [w, weight] : ordered) v[w] = weight;
  provider_log(kTag, "hotwords", fmt::format("vocabulary={} of={} weight={}", v.size(), of, kHotwordWeight), key);
  return v;
}

}  // namespace

// Each half has its own default, so a message without a header gives "unknown: Unknown error", and
// one with only a code still shows that code. The detail is shortened, as it ends up in logs and
// error messages.
std::string parse_dashscope_error(const Json& message) {
  std::string code = "unknown";
  std::string detail = "Unknown error";
  if (const Json* h = header_of(message)) {
    if (auto c = h->find("error_code"); c != h->end() && c->is_string()) code = c->get<std::string>();
    if (auto m = h->find("error_message"); m != h->end() && m->is_string()) detail = m->get<std::string>();
  }
  return fmt::format("{}: {}", code, log_excerpt(detail, 200));
}

// Call it once for each message, in order of arrival, with the same state. Failed and Finished
// also set `done`; Nothing means the transcript did not change.
DashScopeEvent parse_dashscope_result_event(DashScopeTranscriptState& state, const Json& message) {
  const std::string event = event_of(message);
  if (event == "task-failed") {
    state.error = parse_dashscope_error(message);
    state.done = true;
    return DashScopeEvent::Failed;
  }
  if (event == "task-finished") {
    state.done = true;
    return DashScopeEvent::Finished;
  }
  if (event != "result-generated") return DashScopeEvent::Nothing;
  const Json* sentence = nullptr;
  if (auto p = message.find("payload"); p != message.end() && p->is_object()) {
    if (auto o = p->find("output"); o != p->end() && o->is_object()) {
      if (auto s = o->find("sentence"); s != o->end() && s->is_object()) sentence = &*s;
    }
  }
  if (sentence == nullptr) return DashScopeEvent::Nothing;
  // A sentence's words of another type are lost words: the task has failed.
  auto read = transcript_member(*sentence, "text");
  if (!read) {
    state.error = read.error();
    state.done = true;
    return DashScopeEvent::Failed;
  }
  const std::string text = std::move(*read);
  // An event without words leaves the earlier partial in place and is not counted.
  if (text.empty()) return DashScopeEvent::Nothing;
  auto e = sentence->find("sentence_end");
  // A missing sentence_end, or one that is not a boolean, counts as false, so the text stays
  // provisional.
  const bool end = e != sentence->end() && e->is_boolean() && e->get<bool>();
  // Partials replace each other, while a finished sentence is appended: "he", "hello", then
  // "hello." with the end flag leave completed "hello." and an empty partial. Clearing the partial
  // matters, because the caller joins both and would otherwise get the sentence twice. No
  // separator is added between sentences.
  if (end) {
    state.completed += text;
    state.partial.clear();
  } else {
    state.partial = text;
  }
  ++state.events;
  return DashScopeEvent::Result;
}

Result<std::string> dashscope_socket_url(const AsrEndpoints& endpoints, std::string_view workspace,
                                         std::string_view path) {
  if (workspace.empty()) return endpoints.dashscope_ws + std::string(path);
  // Comes before both workspace forms, so an invalid id is refused even when a configured
  // workspace endpoint would leave it out of the URL.
  if (!dns_label(workspace)) return err("the workspace id is not a valid host name label");
  // A configured workspace endpoint takes the place of the host name built from the id.
  if (!endpoints.dashscope_workspace_ws.empty()) return endpoints.dashscope_workspace_ws + std::string(path);
  return fmt::format("wss://{}.{}{}", workspace, endpoints.dashscope_workspace_suffix, path);
}

std::string dashscope_default_host(const AsrEndpoints& endpoints) { return host_of(endpoints.dashscope_ws); }

// The id must be the one sent with run-task. The payload keeps an empty input object, as run-task
// does.
Json dashscope_finish_task(const std::string& task_id) {
  Json header = Json::object();
  header["action"] = "finish-task";
  header["streaming"] = "duplex";
  header["task_id"] = task_id;
  Json m = Json::object();
  m["header"] = std::move(header);
  m["payload"] = Json{{"input", Json::object()}};
  return m;
}

// Every failure returns before a task is handed out, so a caller that gets one may send audio
// straight away.
Result<InferenceTask> qwen_audio_stream_connect(const AsrProviderConfig& config, const std::vector<std::string>& hotwords,
                                                const std::string& workspace_id, std::uint32_t sample_rate,
                                                const AsrEnv& env) {
  // The trimmed key is the one used in the header, so blanks around a pasted key do no harm.
  const std::string key(text::trim(config.api_key));
  const StepErrors fail(kTag, key, env.cancel);
  if (key.empty()) {
    return err(StepErrors(kTag, config.api_key, env.cancel)
                   .bad_key("credentials", "Qwen ASR is missing the API Key; complete it in Settings"));
  }
  const std::string workspace(text::trim(workspace_id));
  auto url = dashscope_socket_url(env.endpoints, workspace, kPath);
  if (!url) return err(fail("build_request", "Failed to build request: " + url.error()));
  const std::string bearer = "Bearer " + key;
  if (unsendable(bearer)) {
    return err(fail.bad_key("authorization_header", "Invalid Authorization header: failed to parse header value"));
  }
  ws::ConnectOptions options;
  options.headers.emplace_back("Authorization", bearer);
  // Sent only when a workspace is set. With a configured workspace endpoint this header is the
  // only place that carries the id.
  if (!workspace.empty()) options.headers.emplace_back("X-DashScope-WorkSpace", workspace);
  options.timeout = env.timings.socket_connect;
  options.extra_ca_file = env.socket_extra_ca_file;
  options.cancel = env.cancel;
  auto socket = ws::Client::connect(*url, options);
  if (!socket) return err(fail("connect", fmt::format("WebSocket connection failed: {}", socket.error())));
  // From here the task owns the socket; an early return below destroys both.
  InferenceTask task{std::move(socket).value(), new_task_id()};
  std::string model = extra_trimmed(config.extra, "model");
  if (model.empty()) model = "qwen-audio-3.0-asr-flash-streaming";
  provider_log(kTag, "connected",
               fmt::format("status={} model={} host={} rate={}", status_text(task.socket->status()), model,
                           workspace.empty() ? dashscope_default_host(env.endpoints) : "workspace", sample_rate),
               key);

  Json parameters = Json::object();
  parameters["format"] = "pcm";
  parameters["sample_rate"] = sample_rate;
  // The member is absent, not empty, when no hotword is usable.
  if (auto v = vocabulary(hotwords, key)) parameters["vocabulary"] = std::move(*v);
  Json header = Json::object();
  header["action"] = "run-task";
  header["streaming"] = "duplex";
  header["task_id"] = task.task_id;
  Json payload = Json::object();
  payload["function"] = "recognition";
  payload["input"] = Json::object();
  payload["model"] = model;
  payload["parameters"] = std::move(parameters);
  payload["task"] = "asr";
  payload["task_group"] = "audio";
  Json run = Json::object();
  run["header"] = std::move(header);
  run["payload"] = std::move(payload);
  if (auto sent = task.socket->send_text(run.dump(), Clock::now() + env.timings.socket_send); !sent) {
    return err(fail("send_run_task", fmt::format("Failed to send run-task: {}", sent.error())));
  }
  // Set after run-task has gone out and shared by all reads below, so skipped messages cannot
  // prolong the wait.
  const auto deadline = Clock::now() + env.timings.task_started;
  for (;;) {
    auto next = task.socket->read(deadline);
    if (!next) {
      return err(fail("recv_ack", fmt::format("Failed to receive acknowledgement: {}", next.error())));
    }
    if (!next->has_value()) {
      return err(fail("task_started_timeout", "Timed out waiting for the task to start"));
    }
    const ws::Message& m = **next;
    if (m.kind == ws::Message::Kind::End) {
      return err(fail("closed_before_ready", "WebSocket closed before the task started"));
    }
    if (m.kind == ws::Message::Kind::Close) {
      return err(fail("closed_before_ready", fmt::format("Server closed the session: {}", m.close_reason.value_or("No reason"))));
    }
    // Binary frames, unreadable text and other events are passed over; only task-started,
    // task-failed or the end of the connection decides.
    if (m.kind != ws::Message::Kind::Text) continue;
    auto parsed = parse_body(m.data);
    if (!parsed) continue;
    const std::string event = event_of(*parsed);
    if (event == "task-started") break;
    if (event == "task-failed") {
      return err(fail("task_failed", fmt::format("Server rejected the task: {}", parse_dashscope_error(*parsed))));
    }
  }
  provider_log(kTag, "task_started", "", key);
  return task;
}

}  // namespace vokra::providers
