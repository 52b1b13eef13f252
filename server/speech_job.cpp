#include "speech_job.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vokra::server {

namespace asio = boost::asio;

struct Workers::Impl {
  Impl(std::size_t r, std::size_t c) : recognition(r), cleanup(c) {}
  asio::thread_pool recognition;
  asio::thread_pool cleanup;
};

Workers::Workers(std::size_t recognition_threads, std::size_t cleanup_threads)
    : impl_(std::make_unique<Impl>(recognition_threads, cleanup_threads)) {}

Workers::~Workers() { stop(); }

void Workers::run_recognition(std::function<void()> fn) { asio::post(impl_->recognition, std::move(fn)); }

void Workers::stop() {
  impl_->recognition.stop();
  impl_->cleanup.stop();
  impl_->recognition.join();
  impl_->cleanup.join();
}

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class Job final : public SpeechJob, public std::enable_shared_from_this<Job> {
 public:
  Job(Workers& w, Recognizer& r, Cleaner* c, JobSpec spec, JobEvents events)
      : workers_(w),
        recognizer_(r),
        cleaner_(c),
        strand_(asio::make_strand(w.impl().recognition)),
        spec_(std::move(spec)),
        events_(std::move(events)) {}

  void push_audio(std::vector<std::int16_t> samples) override {
    asio::post(strand_, [self = shared_from_this(), s = std::move(samples)]() mutable {
      self->pending_.push_back(std::move(s));
      self->pump();
    });
  }

  void finish(bool clean_up) override {
    asio::post(strand_, [self = shared_from_this(), clean_up] {
      self->finishing_ = true;
      self->clean_up_ = clean_up;
      self->pump();
    });
  }

  void cancel() override {
    cancelled_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->pending_.clear();
      self->session_.reset();
    });
  }

 private:
  void pump() {
    if (cancelled_ || done_) return;
    if (!session_) {
      // One place in the decoder queue per job: every frame that arrives
      // while waiting would otherwise add a waiter, and each returned decoder
      // would wake them all.
      if (waiting_) return;
      std::weak_ptr<Job> weak = shared_from_this();
      try {
        session_ = recognizer_.try_open(spec_.recognition, [weak] {
          if (auto self = weak.lock()) {
            asio::post(self->strand_, [self] {
              self->waiting_ = false;
              self->pump();
            });
          }
        });
      } catch (const std::exception& e) {
        fail(e.what());
        return;
      }
      if (!session_) {
        waiting_ = true;  // the audio waits here until a decoder is free
        return;
      }
    }
    try {
      while (!pending_.empty() && !cancelled_) {
        auto chunk = std::move(pending_.front());
        pending_.pop_front();
        samples_ += chunk.size();
        auto t = Clock::now();
        auto text = session_->feed(chunk);
        decode_ms_ += ms_since(t);
        if (text && !text->empty() && events_.partial) events_.partial(*text, decode_ms_, seconds());
      }
      if (!finishing_ || cancelled_) return;
      done_ = true;
      auto t = Clock::now();
      FinalOutcome outcome = session_->finish();
      decode_ms_ += ms_since(t);
      session_.reset();  // the decoder goes back before any clean-up
      if (outcome.delay.count() > 0) {
        auto timer = std::make_shared<asio::steady_timer>(strand_, outcome.delay);
        timer->async_wait([self = shared_from_this(), timer, outcome](const boost::system::error_code&) {
          self->complete(outcome);
        });
      } else {
        complete(outcome);
      }
    } catch (const std::exception& e) {
      session_.reset();
      fail(e.what());
    }
  }

  void fail(const std::string& message) {
    done_ = true;
    if (cancelled_) return;
    FinalReport r;
    r.error = message;
    events_.final(std::move(r));
  }

  double seconds() const { return static_cast<double>(samples_) / 16000.0; }

  void complete(const FinalOutcome& outcome) {
    if (cancelled_) return;
    FinalReport r;
    r.error = outcome.error;
    r.send_final = outcome.send_final;
    r.asr_text = outcome.text;
    r.llm_text = outcome.text;
    r.asr_ms = decode_ms_;
    r.duration_sec = seconds();
    if (spec_.cleanup.context) r.context_applied = false;
    bool call = clean_up_ && cleaner_ && r.error.empty() && r.send_final && !r.asr_text.empty();
    if (!call) {
      events_.final(std::move(r));
      return;
    }
    asio::post(workers_.impl().cleanup, [self = shared_from_this(), r = std::move(r)]() mutable {
      if (self->cancelled_) return;
      CleanupRequest req = self->spec_.cleanup;
      req.text = r.asr_text;
      CleanupResult c = self->cleaner_->clean(req);
      r.cleanup_attempted = true;
      r.llm_ms = c.elapsed_ms;
      if (c.error.empty()) {
        r.llm_text = c.text;
        if (r.context_applied) r.context_applied = true;
      } else {
        r.llm_error = c.error;
      }
      if (!self->cancelled_) self->events_.final(std::move(r));
    });
  }

  Workers& workers_;
  Recognizer& recognizer_;
  Cleaner* cleaner_;
  asio::strand<asio::thread_pool::executor_type> strand_;
  JobSpec spec_;
  JobEvents events_;
  std::atomic<bool> cancelled_{false};
  // Touched only on the strand.
  std::unique_ptr<RecognizerSession> session_;
  std::deque<std::vector<std::int16_t>> pending_;
  bool finishing_ = false;
  bool clean_up_ = false;
  bool done_ = false;
  bool waiting_ = false;
  std::size_t samples_ = 0;
  long long decode_ms_ = 0;
};

}  // namespace

std::shared_ptr<SpeechJob> start_speech_job(Workers& workers, Recognizer& recognizer, Cleaner* cleaner, JobSpec spec,
                                            JobEvents events) {
  return std::make_shared<Job>(workers, recognizer, cleaner, std::move(spec), std::move(events));
}

}  // namespace vokra::server
