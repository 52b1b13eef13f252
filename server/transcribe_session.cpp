/*
 * Speaks the server's side of a dictation socket: JSON commands and raw 16-bit audio come in, JSON
 * messages go out. A start creates a speech job, binary frames are turned into samples and pushed
 * to it, and a stop asks it for the final result. The job reports from worker threads, so its
 * events are posted through the link before they touch the session. Each event and idle check
 * carries the generation it was made for, and one from a job since dropped or finished is ignored.
 * A bad message ends the session but leaves the socket open for another start, while an oversized
 * frame closes it too.
 */
#include "transcribe_session.h"

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client_json.h"
#include "log.h"

namespace vokra::server {

using nlohmann::json;

struct StartCommand {
  std::string source;
  bool disable_ai = false;
  JobSpec spec;
};

namespace {

// With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
// default handler would throw here instead.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json error_message(const std::string& message) { return {{"type", "error"}, {"message", message}}; }

// Answers an error text when a field has the wrong type.
std::string read_start(const json& j, StartCommand& out) {
  // A missing or null field leaves the default in place and counts as no error. On an error the
  // fields read earlier stay in `out`, so the caller must drop it.
  auto text = [&](const char* key, std::string& dst) -> std::string {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_string()) return fmt::format("start: {} must be a string", key);
    dst = j[key].get<std::string>();
    return {};
  };
  std::string e;
  if (!(e = text("source", out.source)).empty()) return e;
  if (!(e = text("system_prompt", out.spec.cleanup.system_prompt)).empty()) return e;
  if (!(e = text("language", out.spec.recognition.language)).empty()) return e;
  // From here on "auto" is the same as sending no language.
  if (out.spec.recognition.language == "auto") out.spec.recognition.language.clear();
  if (j.contains("disable_ai") && !j["disable_ai"].is_null()) {
    if (!j["disable_ai"].is_boolean()) return "start: disable_ai must be a boolean";
    out.disable_ai = j["disable_ai"].get<bool>();
  }
  if (j.contains("hotwords") && !j["hotwords"].is_null()) {
    if (!j["hotwords"].is_array()) return "start: hotwords must be a list of strings";
    for (const auto& w : j["hotwords"]) {
      if (!w.is_string()) return "start: hotwords must be a list of strings";
      out.spec.recognition.hotwords.push_back(w.get<std::string>());
    }
  }
  if (j.contains("text_context") && !j["text_context"].is_null()) {
    const auto& c = j["text_context"];
    if (!c.is_object()) return "start: text_context must be an object";
    TextContext tc;
    auto field = [&](const char* key, std::string& dst) -> bool {
      if (!c.contains(key) || c[key].is_null()) return true;
      if (!c[key].is_string()) return false;
      dst = c[key].get<std::string>();
      return true;
    };
    if (!field("source", tc.source) || !field("text_before", tc.text_before) ||
        !field("selected_text", tc.selected_text) || !field("text_after", tc.text_after)) {
      return "start: text_context fields must be strings";
    }
    // A selection the client could not read whole is not one to edit.
    if (c.contains("selection_truncated") && c["selection_truncated"].is_boolean() &&
        c["selection_truncated"].get<bool>()) {
      tc.selected_text.clear();
    }
    // A source alone does not make a context, nor does a truncated selection with no text around
    // it. The context then stays unset, and the final message has no context_applied.
    if (!tc.text_before.empty() || !tc.selected_text.empty() || !tc.text_after.empty()) {
      out.spec.cleanup.context = std::move(tc);
    }
  }
  return {};
}

}  // namespace

std::string new_connection_id() {
  // Each thread seeds its own generator, so no lock is needed. The number is padded to 16 hex
  // digits: 255 would give 00000000000000ff.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

TranscribeSession::TranscribeSession(SessionServices services, std::weak_ptr<SessionLink> link,
                                     std::string connection_id)
    : services_(services), link_(std::move(link)), connection_id_(std::move(connection_id)) {}

TranscribeSession::~TranscribeSession() {
  // Handlers waiting on the job's strand keep it alive, so letting go of the pointer would not
  // stop it.
  if (job_) job_->cancel();
}

void TranscribeSession::send(const std::string& text) {
  if (auto l = link_.lock()) l->send_text(text);
}

void TranscribeSession::on_open() {
  json ready = {
      {"type", "ready"},
      {"connection_id", connection_id_},
      {"asr", services_.recognizer.ready()},
      {"llm", services_.cleaner != nullptr},
      {"asr_engine", services_.recognizer.engine()},
      {"capabilities", {{"text_context", services_.recognizer.quirks().reads_text_context}}},
  };
  send(dump(ready));
}

void TranscribeSession::on_closed() {
  // A socket closed mid-session is dropped quietly.
  end_session();
}

void TranscribeSession::drop_job() {
  // Cancel comes before reset because the job can outlive this pointer. Raising the generation
  // then disarms events already posted: a partial made under generation 4 finds 5 and is ignored.
  if (job_) job_->cancel();
  job_.reset();
  ++generation_;
}

// Between sessions the socket holds no session place, so a client that keeps
// it open for its next dictation costs the server nothing it could run out of.
void TranscribeSession::become_idle() {
  // Gives the place back once per claim, even when end_session runs again, as when a failed
  // session's socket closes later.
  if (state_ == State::idle) return;
  state_ = State::idle;
  if (auto l = link_.lock()) l->release_session_place();
}

void TranscribeSession::end_session() {
  drop_job();
  become_idle();
}

void TranscribeSession::fail(const std::string& message) {
  // The session is ended before the error goes out, so the place is already free when the client
  // reads it.
  end_session();
  send(dump(error_message(message)));
}

void TranscribeSession::on_text(std::string_view frame) {
  if (frame.size() > services_.limits.max_text_frame) {
    send(dump(error_message(fmt::format("text frame of {} bytes exceeds the limit of {} bytes", frame.size(),
                                        services_.limits.max_text_frame))));
    end_session();
    if (auto l = link_.lock()) l->close(1009, "text frame too large");
    return;
  }
  // From here on, a message that cannot be used ends an open session too, not just the frame it
  // came in.
  auto received = read_client_json(frame);
  if (!received.error.empty()) {
    fail("invalid message: " + received.error);
    return;
  }
  const json& j = received.value;
  if (!j.is_object()) {
    fail("invalid message: expected a JSON object");
    return;
  }
  if (!j.contains("cmd") || !j["cmd"].is_string()) {
    fail("invalid message: missing cmd");
    return;
  }
  const auto cmd = j["cmd"].get<std::string>();
  // A ping keeps the socket, not a session, alive: a client that started and
  // went quiet must not hold a decoder by its heartbeat alone.
  if (cmd != "ping") last_heard_ = std::chrono::steady_clock::now();
  if (cmd == "ping") {
    if (services_.recognizer.quirks().answer_ping) send(R"({"type":"pong"})");
    return;
  }
  if (cmd == "start") {
    StartCommand start;
    if (auto e = read_start(j, start); !e.empty()) {
      fail(e);
      return;
    }
    handle_start(start);
    return;
  }
  if (cmd == "stop") {
    // Unlike in start, a value of the wrong type is taken as false rather than refused.
    bool disable_ai = j.contains("disable_ai") && j["disable_ai"].is_boolean() && j["disable_ai"].get<bool>();
    handle_stop(disable_ai);
    return;
  }
  // The cut counts bytes and may split a character; dump replaces the broken part.
  fail(fmt::format("unknown command: {}", cmd.substr(0, 64)));
}

void TranscribeSession::handle_start(const StartCommand& cmd) {
  if (services_.recognizer.quirks().close_1013_on_start) {
    end_session();
    if (auto l = link_.lock()) l->close(1013, "try again later");
    return;
  }
  if (state_ == State::idle) {
    auto l = link_.lock();
    // Without a place the state stays idle and nothing is sent from here; audio that follows is
    // handled as audio before start.
    if (!l || !l->claim_session_place()) return;
  } else {
    // A start while a session is open abandons that session silently (see
    // --help); the new one keeps its place. Said once a connection, and
    // seldom across them: a peer sending start after start would otherwise
    // write a line for each frame.
    if (!replacement_logged_ && warning_due(services_.lines.start_replaced))
      log_info("[ws] {} start replaces an open session", connection_id_);
    replacement_logged_ = true;
    if (auto l = link_.lock()) l->mark_stopped(false);
  }
  drop_job();
  // Must be read after drop_job, which raises it; a number taken earlier would make all of the new
  // job's events look stale.
  const std::uint64_t gen = generation_;
  std::weak_ptr<TranscribeSession> weak = weak_from_this();
  auto link = link_;
  // Holds only weak pointers: the session owns the job and the job owns these callbacks, so a
  // strong one would keep all of them alive in a circle. An event that outlives the session or the
  // link does nothing.
  auto relay = [weak, link](std::function<void(TranscribeSession&)> fn) {
    auto l = link.lock();
    if (!l) return;
    l->post([weak, fn = std::move(fn)] {
      if (auto s = weak.lock()) fn(*s);
    });
  };
  JobEvents events;
  events.partial = [relay, gen](std::string text, long long asr_ms, double sec) {
    relay([gen, text = std::move(text), asr_ms, sec](TranscribeSession& s) { s.on_partial(gen, text, asr_ms, sec); });
  };
  events.final = [relay, gen](FinalReport r) {
    relay([gen, r = std::move(r)](TranscribeSession& s) { s.on_final(gen, r); });
  };
  JobSpec spec = cmd.spec;
  if (!services_.recognizer.quirks().reads_text_context) spec.cleanup.context.reset();
  spec.decoder_wait = services_.timings.decoder_wait;
  // With the link gone the share stays empty, and the job then neither counts its decoder nor asks
  // for another session's.
  if (auto l = link_.lock()) spec.decoders = l->decoder_share();
  // No decoder is taken yet; the job opens one at its first step, after audio or a stop has
  // reached it.
  job_ = start_speech_job(services_.workers, services_.recognizer, services_.cleaner, std::move(spec), std::move(events));
  state_ = State::streaming;
  last_heard_ = std::chrono::steady_clock::now();
  watch_idle(gen, services_.timings.session_idle);
  disable_ai_ = cmd.disable_ai;
  audio_bytes_ = 0;
  // A byte left over from the last session would shift every sample of this one.
  has_odd_byte_ = false;
  early_audio_reported_ = false;
}

void TranscribeSession::handle_stop(bool disable_ai) {
  if (state_ == State::idle) {
    fail("stop received without start");
    return;
  }
  // A second stop cancels the job, so the result still being worked out is lost.
  if (state_ == State::finishing) {
    fail("stop received twice in one session");
    return;
  }
  state_ = State::finishing;
  if (auto l = link_.lock()) l->mark_stopped(true);
  // Either the start or the stop can turn clean-up off; neither can turn it back on for the other.
  bool clean = services_.cleaner && !disable_ai_ && !disable_ai;
  job_->finish(clean);
}

void TranscribeSession::on_binary(std::string_view bytes) {
  const auto& limits = services_.limits;
  if (bytes.size() > limits.max_binary_frame) {
    send(dump(error_message(
        fmt::format("audio frame of {} bytes exceeds the limit of {} bytes", bytes.size(), limits.max_binary_frame))));
    end_session();
    if (auto l = link_.lock()) l->close(1009, "audio frame too large");
    return;
  }
  if (state_ == State::idle) {
    // Reported once until the next start, so a client streaming without one does not get an error
    // for each frame.
    if (!early_audio_reported_) {
      early_audio_reported_ = true;
      send(dump(error_message("audio received before start")));
    }
    return;
  }
  if (state_ == State::finishing) return;  // audio after stop cannot join the result
  last_heard_ = std::chrono::steady_clock::now();
  // 16000 samples a second of two bytes each: a limit of 60 seconds allows 1920000 bytes. The
  // frame that would pass the cap is not pushed at all.
  const std::size_t cap = static_cast<std::size_t>(limits.max_session_audio_sec) * 32000;
  if (audio_bytes_ + bytes.size() > cap) {
    fail(fmt::format("audio exceeds the limit of {} seconds per session", limits.max_session_audio_sec));
    return;
  }
  audio_bytes_ += bytes.size();
  // Frames may split a sample; the odd byte waits for the next frame.
  std::vector<std::int16_t> samples;
  // Rounded up for a held byte: 3 new bytes and 1 held make 2 samples.
  samples.reserve((bytes.size() + 1) / 2);
  std::size_t i = 0;
  if (has_odd_byte_ && !bytes.empty()) {
    // The held byte is the low half: 0x34 held and 0x12 arriving give 0x1234.
    samples.push_back(static_cast<std::int16_t>(odd_byte_ | (static_cast<std::uint8_t>(bytes[0]) << 8)));
    has_odd_byte_ = false;
    i = 1;
  }
  // Written as i + 1 < size because size - 1 would wrap around on an empty frame. The casts to
  // uint8_t keep a low byte such as 0x80 from being sign-extended over the high half.
  for (; i + 1 < bytes.size(); i += 2) {
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
  }
  if (i < bytes.size()) {
    has_odd_byte_ = true;
    odd_byte_ = static_cast<std::uint8_t>(bytes[i]);
  }
  if (!samples.empty()) job_->push_audio(std::move(samples));
}

// A started session that sends nothing holds a decoder others are waiting
// for; after the idle limit it is ended with an error.
void TranscribeSession::watch_idle(std::uint64_t gen, std::chrono::milliseconds after) {
  auto l = link_.lock();
  if (!l) return;
  std::weak_ptr<TranscribeSession> weak = weak_from_this();
  l->post_after(after, [weak, gen] {
    auto s = weak.lock();
    // The chain of checks ends here after a stop or once the generation has moved on; a new start
    // begins its own.
    if (!s || s->generation_ != gen || s->state_ != State::streaming) return;
    const auto limit = s->services_.timings.session_idle;
    // Audio still waiting to be decoded restarts the full limit, so a slow machine is not mistaken
    // for a silent client.
    if (s->job_ && s->job_->has_undecoded_audio()) s->last_heard_ = std::chrono::steady_clock::now();
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             s->last_heard_);
    // Checks again only when the limit could next be reached: with a limit of 30000 ms and 12000
    // ms of quiet, in 18000 ms.
    if (quiet < limit) {
      s->watch_idle(gen, limit - quiet);
      return;
    }
    if (warning_due(s->services_.lines.silent_session)) {
      log_info("[ws] {} session ended after {} ms without audio", s->connection_id_, quiet.count());
    }
    s->fail(fmt::format("session ended: no audio for {:g} s", static_cast<double>(limit.count()) / 1000.0));
  });
}

void TranscribeSession::on_partial(std::uint64_t gen, const std::string& text, long long asr_ms, double sec) {
  // Partials are still passed on after stop, while the job works off its backlog. Their duration
  // is the audio decoded so far; the final one covers all audio received.
  if (gen != generation_ || state_ == State::idle) return;
  send(dump({{"type", "asr"}, {"text", text}, {"asr_ms", asr_ms}, {"duration_sec", sec}}));
}

void TranscribeSession::on_final(std::uint64_t gen, const FinalReport& r) {
  if (gen != generation_ || state_ == State::idle) return;
  // The job has given its last report, so it is released without a cancel. The place is given back
  // before the result is sent, so a client may start again as soon as it reads it.
  job_.reset();
  ++generation_;
  become_idle();
  if (!r.error.empty()) {
    send(dump(error_message(r.error)));
    return;
  }
  if (r.send_final) {
    // The closing recognition text first: an empty one tells the client at
    // once that nothing was said.
    send(dump({{"type", "asr"}, {"text", r.asr_text}, {"asr_ms", r.asr_ms}, {"duration_sec", r.duration_sec}}));
    json fin = {
        {"type", "final"},         {"asr_text", r.asr_text},
        {"llm_text", r.llm_text},  {"asr_ms", r.asr_ms},
        {"llm_ms", r.llm_ms},      {"duration_sec", r.duration_sec},
        {"asr_engine", services_.recognizer.engine()}, {"asr_model", services_.recognizer.model()},
    };
    if (r.context_applied) fin["context_applied"] = *r.context_applied;
    // When clean-up was not run or failed, llm_text is the recognized text unchanged; a failure
    // shows only as the error in llm_debug.
    if (r.cleanup_attempted && services_.cleaner) {
      json debug = {{"provider", services_.cleaner->provider()}, {"model", services_.cleaner->model()}};
      if (!r.llm_error.empty()) debug["error"] = r.llm_error;
      fin["llm_debug"] = debug;
    }
    send(dump(fin));
  }
  // Sent even when the final text is held back, but not after an error, which stands as the last
  // message itself.
  send(R"({"type":"done"})");
}

}  // namespace vokra::server
