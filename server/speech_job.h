// One session's recognition and clean-up, run off the network threads.
//
// Audio and the finish request are queued to the job's own strand on the
// recognition pool, so one decoder is driven by one thread at a time; the
// clean-up call runs on a separate pool so that a slow language model never
// holds up decoding. Results leave through JobEvents, from worker threads.
//
// Audio is decoded in small steps as it arrives, cut into pieces at its
// pauses, each piece one utterance; where it is cut depends on the audio
// alone, so the same audio gives the same text at any pace. Audio sent well
// ahead of real time (a whole recording at once) is kept until stop instead;
// a long backlog then has its pieces decoded on several decoders at once,
// their texts joined in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cleanup.h"
#include "recognizer.h"

namespace vokra::server {

struct FinalReport {
  std::string error;  // non-empty: the session failed
  bool send_final = true;
  std::string asr_text;
  std::string llm_text;
  long long asr_ms = 0;
  long long llm_ms = 0;
  double duration_sec = 0;
  bool cleanup_attempted = false;
  std::string llm_error;
  std::optional<bool> context_applied;  // set when the session carried a text context
};

struct JobEvents {
  std::function<void(std::string text, long long asr_ms, double duration_sec)> partial;
  std::function<void(FinalReport)> final;
};

// How a job shares the decoders with other sessions' jobs.
struct DecoderShare {
  // Counts the decoder the job holds, so that only a holder is asked for one.
  std::shared_ptr<std::atomic<int>> held;
  // Every decoder is taken: ends a slow session holding one, whose decoder
  // then comes back; false when no session may give way.
  std::function<bool()> reclaim;
  std::chrono::milliseconds retry{1000};  // while the job waits, how often it asks again
};

struct JobSpec {
  RecognitionOptions recognition;
  CleanupRequest cleanup;  // text filled in after recognition
  std::chrono::milliseconds decoder_wait{10000};  // no decoder by then: the session fails as busy
  DecoderShare decoders;
};

// Owns the worker threads; jobs must not outlive it.
class Workers {
 public:
  Workers(std::size_t recognition_threads, std::size_t cleanup_threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  void run_recognition(std::function<void()> fn);
  std::size_t recognition_threads() const { return recognition_threads_; }
  void stop();
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
  std::size_t recognition_threads_;
};

class SpeechJob {
 public:
  virtual ~SpeechJob() = default;
  virtual void push_audio(std::vector<std::int16_t> samples) = 0;
  virtual void finish(bool clean_up) = 0;
  // Stops the job quietly: no further events, the decoder goes back at once.
  virtual void cancel() = 0;
  // Audio received and not yet decoded: the session is busy, not idle, while
  // a loaded machine works through it.
  virtual bool has_undecoded_audio() const = 0;
};

std::shared_ptr<SpeechJob> start_speech_job(Workers& workers, Recognizer& recognizer, Cleaner* cleaner, JobSpec spec,
                                            JobEvents events);

}  // namespace vokra::server
