// The /ws/transcribe protocol of one socket, free of any network types.
//
// States: idle -> streaming (after start) -> finishing (after stop) -> idle
// (after final/done or error). Every method runs in the socket's serialized
// context; the speech job reports back through SessionLink::post, and reports
// of an abandoned session are recognised by their generation and dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cleanup.h"
#include "config.h"
#include "log.h"
#include "recognizer.h"
#include "speech_job.h"

namespace vokra::server {

class SessionLink {
 public:
  virtual ~SessionLink() = default;
  virtual void send_text(std::string json) = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
  // Runs `fn` in the socket's serialized context; dropped when the socket is gone.
  virtual void post(std::function<void()> fn) = 0;
  // The same, after a delay.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // A session is about to start and needs one of the server's session
  // places. False when there is none (the link has told the client the
  // server is busy) or the socket is already giving way to a newcomer.
  virtual bool claim_session_place() = 0;
  // The session has its stop (true) and only waits for its answer, or a
  // start has begun a new one in its place (false).
  virtual void mark_stopped(bool stopped) = 0;
  // The session is over: its place is free and the socket idle again.
  virtual void release_session_place() = 0;
  // How the running session's job shares decoders with the others.
  virtual DecoderShare decoder_share() = 0;
};

struct SessionServices {
  Recognizer& recognizer;
  Cleaner* cleaner;  // null: no clean-up configured
  Workers& workers;
  const Limits& limits;
  const Timings& timings;
  PeerLines& lines;
};

class TranscribeSession : public std::enable_shared_from_this<TranscribeSession> {
 public:
  TranscribeSession(SessionServices services, std::weak_ptr<SessionLink> link, std::string connection_id);
  ~TranscribeSession();

  void on_open();
  void on_text(std::string_view frame);
  void on_binary(std::string_view bytes);
  void on_closed();

 private:
  enum class State { idle, streaming, finishing };

  void handle_start(const struct StartCommand& cmd);
  void handle_stop(bool disable_ai);
  void fail(const std::string& message);  // sends error and ends any session
  void end_session();
  void drop_job();  // the running job is abandoned; its reports are ignored from now on
  void become_idle();
  void send(const std::string& json);
  void on_partial(std::uint64_t gen, const std::string& text, long long asr_ms, double duration_sec);
  void on_final(std::uint64_t gen, const FinalReport& report);
  void watch_idle(std::uint64_t gen, std::chrono::milliseconds after);

  SessionServices services_;
  std::weak_ptr<SessionLink> link_;
  std::string connection_id_;
  State state_ = State::idle;
  std::uint64_t generation_ = 0;
  bool replacement_logged_ = false;  // the log line for a replaced session, once a connection
  std::shared_ptr<SpeechJob> job_;
  bool disable_ai_ = false;
  std::size_t audio_bytes_ = 0;
  bool has_odd_byte_ = false;
  std::uint8_t odd_byte_ = 0;
  bool early_audio_reported_ = false;
  std::chrono::steady_clock::time_point last_heard_;  // last audio or command of the session
};

std::string new_connection_id();

}  // namespace vokra::server
