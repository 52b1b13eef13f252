// The frame every live provider shares: one session per provider in the
// whole process, carried between the open, send, finish and close commands
// by four objects (the session slot with the writing side of the socket, the
// transcript state, the reader handle and the session-open flag), the open
// sequence, the teardown and the reader task that fills the transcript.
//
// Invariants, kept by the order of the steps rather than by a lock order:
// - no step ever holds two of the three guarded objects at once;
// - the open flag is set last by a successful open and cleared first by the
//   teardown, so a command that reads it without a lock sees either no
//   session or a whole one;
// - the transcript is reset after the handshake, so everything in it comes
//   from the current session's reader.
// Opens of one provider are serialised, so two overlapping opens cannot
// both store a connection and leak one of them with its reader.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/ws_client.h"
#include "providers/asr_config.h"
#include "streaming/fifo_mutex.h"
#include "streaming/live_env.h"
#include "streaming/live_transcripts.h"
#include "streaming/open_turns.h"

namespace vokra::streaming {

using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// The answer of an open given up for a newer one.
Status replaced_open(std::string_view tag);

// The reader's error once a session's transcript grew past its bound.
std::string collected_too_long(std::size_t bound);

// Called by a reader with each thing it received, before it acts on it
// (tests hold a reader there to order it against a teardown).
using ReceivedHook = std::function<void(const ws::Received&)>;

// The provider environment of one open: its socket waits read `cancel`.
providers::AsrEnv cancellable(const providers::AsrEnv& env, CancelFlag cancel);

// The `asr-partial` payload: the whole running text and the provider value.
Json partial_payload(std::string_view text, std::string_view provider);
// Emits `asr-partial`; a sink that throws is ignored.
void emit_partial(const EventSink& sink, std::string_view text, std::string_view provider);

// The arguments every open command shares, as the command table read them.
struct OpenArgs {
  providers::AsrProviderConfig config;
  std::vector<std::string> hotwords;  // absent: none
  bool realtime = false;              // absent or null: no live text
  std::string workspace_id;           // DashScope only; absent: empty
};
OpenArgs read_open_args(const Json& args);

// The handle of one reader task: a thread that runs the provider's reader
// body until it returns or is aborted. Releasing the handle joins the thread
// (an aborted reader returns at its next wait), so no reader outlives its
// teardown.
class ReaderTask {
 public:
  ReaderTask(std::string name, std::function<void(const std::atomic<bool>& aborted)> body,
             std::shared_ptr<ws::Duplex> conn);
  ~ReaderTask();
  ReaderTask(const ReaderTask&) = delete;
  ReaderTask& operator=(const ReaderTask&) = delete;

  // A request: a reader applying a message completes that step first.
  // Aborting an ended reader does nothing.
  void abort();
  bool finished() const { return finished_->load(); }

  // Reader threads alive in the process (tests count leaks with it).
  static std::size_t running();

 private:
  std::shared_ptr<std::atomic<bool>> aborted_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::shared_ptr<ws::Duplex> conn_;  // to wake a reader waiting on the socket
  std::thread thread_;
};

// What a reader body sees: the reading side of the connection, the
// transcript it writes, and the partial-text event when the session was
// opened with live text.
//
// The transcript is bounded here for every provider: once an update leaves
// more than `collected_max` bytes of text in it (`Transcript::collected()`),
// the texts are dropped, `error` says why, no further partial is reported,
// and the next message the reader asks for is a failed read with that error,
// so the reader stops as it would on a dropped connection.
template <class Transcript>
class ReaderScope {
 public:
  ReaderScope(std::shared_ptr<ws::Duplex> conn, SharedGuarded<Transcript> transcript, EventSink sink,
              std::string_view provider, bool realtime, const std::atomic<bool>& aborted, std::size_t collected_max,
              ReceivedHook hook = {})
      : conn_(std::move(conn)),
        transcript_(std::move(transcript)),
        sink_(std::move(sink)),
        provider_(provider),
        realtime_(realtime),
        aborted_(aborted),
        collected_max_(collected_max),
        hook_(std::move(hook)) {}

  // The next message; Interrupted once the reader is aborted. Without a
  // deadline the reader waits as long as the session lasts.
  ws::Received next(ws::Clock::time_point deadline = ws::Clock::time_point::max()) {
    if (aborted_.load()) return ws::Received{ws::Received::Kind::Interrupted, {}, {}};
    if (over_bound_) return ws::Received{ws::Received::Kind::Failed, {}, collected_too_long(collected_max_)};
    ws::Received got = conn_->recv(deadline);
    if (hook_) hook_(got);
    return got;
  }
  bool aborted() const { return aborted_.load(); }
  // Whether `got` ends the stream because we closed the connection: the
  // peer's answer to our close, or a read the close cut short. That is the
  // user's own end of the session, no drop by the peer.
  bool ended_by_our_close(const ws::Received& got) const { return ws::ends_stream(got) && conn_->closing(); }
  bool realtime() const { return realtime_; }
  // The transcript grew past its bound and the reader is to stop.
  bool over_bound() const { return over_bound_; }

  // Applies one server message to the transcript under its lock.
  template <class F>
  auto update(F&& f) {
    auto lock = transcript_->lock();
    if constexpr (std::is_void_v<decltype(f(*lock))>) {
      f(*lock);
      bound(*lock);
    } else {
      auto result = f(*lock);
      bound(*lock);
      return result;
    }
  }
  // Reports the running text, only for sessions opened with live text.
  void partial(std::string_view text) const {
    if (realtime_ && !over_bound_) emit_partial(sink_, text, provider_);
  }
  ws::Duplex& connection() const { return *conn_; }

 private:
  void bound(Transcript& t) {
    if (over_bound_ || t.collected() <= collected_max_) return;
    t = Transcript{};
    t.error = collected_too_long(collected_max_);
    over_bound_ = true;
  }

  std::shared_ptr<ws::Duplex> conn_;
  SharedGuarded<Transcript> transcript_;
  EventSink sink_;
  std::string_view provider_;
  bool realtime_;
  const std::atomic<bool>& aborted_;
  std::size_t collected_max_;
  ReceivedHook hook_;
  bool over_bound_ = false;
};

// The process-wide objects of one provider and the steps that use them. A
// provider module keeps its one instance, built on first use and never freed
// (a reader may still be ending while the process exits):
//   LiveSession<QwenTranscript>& session() {
//     static auto* s = new LiveSession<QwenTranscript>("qwen/realtime", "qwen");
//     return *s;
//   }
// `Transcript` is the provider's record: default-constructed is its reset
// form, and it has `std::optional<std::string> error`, `bool done` and
// `std::size_t collected() const`, the bytes of text it holds.
template <class Transcript>
class LiveSession {
 public:
  using ReaderBody = std::function<void(ReaderScope<Transcript>&)>;
  // Gets the open's cancel flag: its socket waits end once it is set.
  using Connect = std::function<Result<std::shared_ptr<ws::Duplex>>(const CancelFlag&)>;

  // tag: the provider's log and error tag ("qwen/realtime"); provider: the
  // `asr-partial` provider value ("qwen"). Both must outlive the session
  // (string literals).
  LiveSession(std::string_view tag, std::string_view provider) : tag_(tag), provider_(provider) {}

  std::string_view tag() const { return tag_; }
  std::string_view provider() const { return provider_; }

  // Steps run inside the open sequence and the teardown by providers with
  // objects of their own (a task id, send statistics): `on_stored` between
  // the transcript reset and storing the writing side, `on_teardown` last.
  void set_hooks(std::function<void()> on_stored, std::function<void()> on_teardown) {
    on_stored_ = std::move(on_stored);
    on_teardown_ = std::move(on_teardown);
  }

  // The open sequence after reading the arguments: teardown, connect (the
  // provider's connect, configure and handshake; a failure answers its
  // error string and stores nothing), reset, store, spawn the reader, set
  // the flag. Opens of this provider take turns; one that a newer open
  // replaces gives up (see OpenTurns).
  // `on_stored`, when given, runs right after `set_hooks`' own (a value of
  // this open, such as its task id, stored before the writing side).
  // `env` gives the teardown's close bound and the transcript's bound.
  Status open(const Connect& connect, ReaderBody reader, EventSink sink, bool realtime, const LiveEnv& env,
              const std::function<void()>& on_stored = {}) {
    auto turn = turns_.take();
    if (!turn.current()) return replaced_open(tag_);
    teardown(env.timings.close);
    auto conn = connect(turn.cancel());
    if (!conn) return err(conn.error());
    std::shared_ptr<ws::Duplex> duplex = std::move(conn).value();
    { *transcript_->lock() = Transcript{}; }
    gauge_ = SpeechGauge{};
    timeline_->lock()->clear();
    if (on_stored_) on_stored_();
    if (on_stored) on_stored();
    { *slot_->lock() = duplex; }
    auto task = std::make_shared<ReaderTask>(
        "live-reader",
        [duplex, transcript = transcript_, sink = std::move(sink), provider = provider_, realtime,
         reader = std::move(reader), bound = env.limits.collected_text,
         hook = reader_hook_](const std::atomic<bool>& aborted) {
          ReaderScope<Transcript> scope(duplex, transcript, sink, provider, realtime, aborted, bound, hook);
          reader(scope);
          // A reader that stops by itself marks the session ended, so a
          // finish waiting on `done` takes texts and error together.
          if (!aborted.load()) transcript->lock()->done = true;
        },
        duplex);
    { *reader_->lock() = std::move(task); }
    open_.store(true);
    return ok_status();
  }

  // Ends the session, whatever state it is in; never fails, makes no
  // traffic when nothing is open, harmless when repeated.
  void teardown(std::chrono::milliseconds close_bound) {
    open_.exchange(false);
    std::shared_ptr<ws::Duplex> writer;
    {
      auto slot = slot_->lock();
      writer = std::move(*slot);
      slot->reset();
      if (writer) writer->close(close_bound);
    }
    writer.reset();
    if (teardown_hook_) teardown_hook_();
    std::shared_ptr<ReaderTask> task;
    {
      auto handle = reader_->lock();
      task = std::move(*handle);
      handle->reset();
    }
    if (task) task->abort();
    task.reset();  // joins the reader
    { *transcript_->lock() = Transcript{}; }
    { lost_->lock()->reset(); }
    if (on_teardown_) on_teardown_();
  }

  bool is_open() const { return open_.load(); }

  // Readers of sessions opened from now on call `hook` (tests only).
  void set_reader_hook_for_test(ReceivedHook hook) { reader_hook_ = std::move(hook); }
  // Teardowns call `hook` between closing the connection and aborting the
  // reader, with no lock held (tests only: a scheduler may pause there too).
  void set_teardown_hook_for_test(std::function<void()> hook) { teardown_hook_ = std::move(hook); }

  // Runs `f` on the writing side under the slot's lock (one message at a
  // time, in call order); "Session is not open" when the slot is empty.
  Status with_writer(const std::function<Status(ws::Duplex&)>& f) {
    auto slot = slot_->lock();
    if (!*slot) return err("Session is not open");
    return f(**slot);
  }

  // `with_writer` for a message that carries audio: a failed write is kept
  // until the teardown, since the audio it carried never reached the service
  // and the session can no longer answer the whole dictation.
  Status write_audio(const std::function<Status(ws::Duplex&)>& f) {
    auto slot = slot_->lock();
    if (!*slot) return err("Session is not open");
    Status st = f(**slot);
    if (!st) note_audio_lost(st.error());
    return st;
  }
  // Audio of this session failed before it reached the writer (it could not
  // be read); only the first reason is kept.
  void note_audio_lost(std::string why) {
    auto lost = lost_->lock();
    if (!*lost) *lost = std::move(why);
  }
  // Why audio of the open session was lost, if it was.
  std::optional<std::string> audio_lost() { return *lost_->lock(); }

  // Counts one audio message written to the service and answers its number
  // (1-based). Called under the slot's lock, as `last_speech` is, so the
  // finish sees the count its end marker follows.
  std::uint64_t note_audio_written(std::string_view pcm_b64) {
    const std::uint64_t n = gauge_.add(pcm_b64);
    const auto ms = gauge_.sent_ms();
    timeline_->lock()->push_back(ms.value_or(kUnknownMs));
    return n;
  }
  // The number of the ping that follows the end marker: after every audio
  // message's.
  std::uint64_t end_ping() const { return gauge_.messages() + 1; }
  // The milliseconds of audio in messages 1 to `n` (none: audio of unknown
  // length among them). Readers call it for the pings answered before a
  // message, so without the slot's lock.
  std::optional<std::uint64_t> audio_ms_through(std::uint64_t n) {
    auto timeline = timeline_->lock();
    if (n == 0 || timeline->empty()) return 0;
    const std::uint64_t ms = (*timeline)[std::min<std::uint64_t>(n, timeline->size()) - 1];
    if (ms == kUnknownMs) return std::nullopt;
    return ms;
  }
  // The last audio message of this session that carried speech (0: none).
  std::uint64_t last_speech() const { return gauge_.last_speech(); }
  // The milliseconds of audio sent before that message, and whether the
  // speech had no pause a service could end a turn at.
  std::uint64_t last_speech_from_ms() const { return gauge_.last_speech_from_ms(); }
  bool speech_in_one_stretch() const { return gauge_.one_stretch(); }

  // Runs `f` on the transcript under its lock (taken after the slot's, when
  // both are held).
  template <class F>
  auto with_transcript(F&& f) {
    auto t = transcript_->lock();
    return f(*t);
  }

  // A consistent copy of the transcript.
  Transcript snapshot() { return *transcript_->lock(); }

  // Looks at the transcript every `poll` until the reader marked it done or
  // the deadline passed; answers the last copy (`done` false: deadline).
  Transcript wait_done(std::chrono::milliseconds poll, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      Transcript t = snapshot();
      if (t.done || std::chrono::steady_clock::now() >= deadline) return t;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          poll, deadline - std::chrono::steady_clock::now()));
    }
  }

  // Whether a reader handle is stored and its task still runs.
  bool reader_running() {
    auto handle = reader_->lock();
    return *handle && !(*handle)->finished();
  }

 private:
  std::string_view tag_;
  std::string_view provider_;
  SharedGuarded<std::shared_ptr<ws::Duplex>> slot_ = std::make_shared<Guarded<std::shared_ptr<ws::Duplex>>>();
  SharedGuarded<Transcript> transcript_ = std::make_shared<Guarded<Transcript>>();
  // Taken after the slot, never before it.
  SharedGuarded<std::optional<std::string>> lost_ = std::make_shared<Guarded<std::optional<std::string>>>();
  SharedGuarded<std::shared_ptr<ReaderTask>> reader_ = std::make_shared<Guarded<std::shared_ptr<ReaderTask>>>();
  std::atomic<bool> open_{false};
  SpeechGauge gauge_;  // under the slot's lock
  // The audio sent through each message, in milliseconds (8 bytes a
  // message: an hour is 144 KB).
  static constexpr std::uint64_t kUnknownMs = std::numeric_limits<std::uint64_t>::max();
  SharedGuarded<std::vector<std::uint64_t>> timeline_ = std::make_shared<Guarded<std::vector<std::uint64_t>>>();
  OpenTurns turns_;
  std::function<void()> on_stored_;
  std::function<void()> on_teardown_;
  ReceivedHook reader_hook_;
  std::function<void()> teardown_hook_;
};

}  // namespace vokra::streaming
