#include "speech_job.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "audio_split.h"
#include "log.h"

namespace vokra::server {

namespace asio = boost::asio;

struct Workers::Impl {
  Impl(std::size_t r, std::size_t c) : recognition(r), cleanup(c) {}
  asio::thread_pool recognition;
  asio::thread_pool cleanup;
};

Workers::Workers(std::size_t recognition_threads, std::size_t cleanup_threads)
    : impl_(std::make_unique<Impl>(recognition_threads, cleanup_threads)), recognition_threads_(recognition_threads) {}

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

constexpr std::size_t kRate = 16000;
// Decoded per step, so that audio and stop arriving meanwhile are seen soon.
constexpr std::size_t kStep = kRate / 2;
// Audio this far ahead of the wall clock was not spoken just now: it is a
// recording sent whole, kept until stop and then decoded in pieces.
constexpr std::size_t kAheadLimit = 5 * kRate;
// A backlog at stop longer than this is decoded in pieces.
constexpr std::size_t kSplitBacklog = 20 * kRate;
// Pieces are cut at the first pause after this much audio.
constexpr std::size_t kPieceTarget = 10 * kRate;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The pieces of one backlog and what became of them. Piece 0 continues the
// job's own utterance on its own decoder; the rest go to whichever decoder
// is free first.
struct Pieces {
  std::vector<std::int16_t> audio;
  std::vector<std::size_t> bounds;  // piece i is [bounds[i], bounds[i + 1])
  std::vector<std::string> texts;
  std::atomic<std::size_t> next{1};
  std::atomic<std::size_t> running{0};
  std::mutex mu;
  FinalOutcome first;  // what piece 0's decoder said at its end
  std::string error;
  std::size_t count() const { return bounds.size() - 1; }
};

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
    asio::post(strand_, [self = shared_from_this(), s = std::move(samples)] {
      if (self->received_ == 0) self->first_audio_ = Clock::now();
      self->cutter_.push(s);
      self->backlog_.insert(self->backlog_.end(), s.begin(), s.end());
      self->received_ += s.size();
      self->undecoded_ = self->received_ - self->decoded_;
      self->schedule();
    });
  }

  void finish(bool clean_up) override {
    asio::post(strand_, [self = shared_from_this(), clean_up] {
      self->finishing_ = true;
      self->cutter_.finish();
      self->clean_up_ = clean_up;
      self->schedule();
    });
  }

  bool has_undecoded_audio() const override { return undecoded_.load() > 0; }

  void cancel() override {
    cancelled_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->backlog_.clear();
      self->give_back_decoder();
      if (self->wait_timer_) self->wait_timer_->cancel();
      if (self->reclaim_timer_) self->reclaim_timer_->cancel();
    });
  }

 private:
  // One step at a time, each queued behind whatever already waits on the
  // strand: audio arriving in a burst is all taken in before it is decoded,
  // so the backlog at stop shows how far recognition is behind.
  void schedule() {
    if (step_queued_) return;
    step_queued_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->step_queued_ = false;
      self->step();
    });
  }

  void step() {
    if (cancelled_ || done_) return;
    if (!session_ && !acquire()) return;
    if (!finishing_ && ahead_of_real_time()) {
      undecoded_ = 0;  // held for the client's next audio or stop, so its silence counts as idle
      return;  // the next audio or the stop looks again
    }
    const std::size_t left = backlog_.size() - head_;
    try {
      if (finishing_ && left >= kSplitBacklog) {
        decode_in_pieces();
        return;
      }
      // Never past the next cut, nor where a cut may still come: each piece
      // is one utterance, whatever the pace of the audio.
      const std::size_t cut = cutter_.next_cut_after(decoded_);
      const std::size_t until = std::min({decoded_ + left, cutter_.settled(), cut});
      if (until > decoded_) {
        const std::size_t n = std::min(until - decoded_, kStep);
        auto t = Clock::now();
        auto text = session_->feed(std::span(backlog_).subspan(head_, n));
        decode_ms_ += ms_since(t);
        head_ += n;
        decoded_ += n;
        undecoded_ = received_ - decoded_;
        if (head_ * 2 > backlog_.size()) {
          backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(head_));
          head_ = 0;
        }
        std::optional<std::string> running;
        if (text && !text->empty()) running = joined(*text);
        if (decoded_ == cut) {
          auto t2 = Clock::now();
          texts_.push_back(session_->finish().text);  // the next feed starts the next piece afresh
          decode_ms_ += ms_since(t2);
        }
        if (running && events_.partial) events_.partial(*running, decode_ms_, seconds(decoded_));
        schedule();
        return;
      }
      if (left > 0) {
        undecoded_ = 0;  // a moment of audio that waits for the next frame to settle its cut
        return;
      }
      if (!finishing_) return;
      done_ = true;
      auto t = Clock::now();
      FinalOutcome outcome = session_->finish();
      outcome.text = joined(outcome.text);
      decode_ms_ += ms_since(t);
      give_back_decoder();  // before any clean-up
      deliver(std::move(outcome));
    } catch (const std::exception& e) {
      give_back_decoder();
      fail(e.what());
    }
  }

  bool ahead_of_real_time() const {
    const auto spoken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_audio_).count();
    return received_ > kAheadLimit + static_cast<std::size_t>(spoken) * (kRate / 1000);
  }

  // Takes a decoder, or queues once for one; false while there is none.
  bool acquire() {
    // One place in the decoder queue per job: every frame that arrives while
    // waiting would otherwise add a waiter, and each returned decoder would
    // wake them all.
    if (waiting_) return false;
    std::weak_ptr<Job> weak = shared_from_this();
    try {
      session_ = recognizer_.try_open(spec_.recognition, [weak] {
        if (auto self = weak.lock()) {
          asio::post(self->strand_, [self] {
            self->waiting_ = false;
            self->reclaimed_ = false;  // a decoder came back, if not to this job
            self->schedule();
          });
        }
      });
    } catch (const std::exception& e) {
      fail(e.what());
      return false;
    }
    if (session_) {
      if (spec_.decoders.held) ++*spec_.decoders.held;
      if (wait_timer_) wait_timer_->cancel();
      if (reclaim_timer_) reclaim_timer_->cancel();
      return true;
    }
    waiting_ = true;  // the audio waits here until a decoder is free
    reclaim();
    if (!wait_timer_) {
      wait_timer_ = std::make_shared<asio::steady_timer>(strand_, spec_.decoder_wait);
      wait_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->session_ || self->done_ || self->cancelled_) return;
        log_warn("[asr] no decoder became free within {} ms", self->spec_.decoder_wait.count());
        self->fail(fmt::format("server busy: no speech recognizer became free within {:g} s, try again shortly",
                               static_cast<double>(self->spec_.decoder_wait.count()) / 1000.0));
      });
    }
    return false;
  }

  // Every decoder is taken: a session that trickles audio may be holding one
  // a dictation needs. One such session gives way for each decoder this job
  // missed; while none may, the job asks again now and then, as sessions age
  // past their grace.
  void reclaim() {
    const auto& share = spec_.decoders;
    if (!share.reclaim || reclaimed_) return;
    reclaimed_ = share.reclaim();
    if (reclaimed_) return;
    if (!reclaim_timer_) reclaim_timer_ = std::make_shared<asio::steady_timer>(strand_);
    reclaim_timer_->expires_after(share.retry);
    reclaim_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->session_ || self->done_ || self->cancelled_ || !self->waiting_) return;
      self->reclaim();
    });
  }

  void give_back_decoder() {
    if (!session_) return;
    session_.reset();
    if (spec_.decoders.held) --*spec_.decoders.held;
  }

  void decode_in_pieces() {
    done_ = true;
    auto pieces = std::make_shared<Pieces>();
    pieces->audio.assign(backlog_.begin() + static_cast<std::ptrdiff_t>(head_), backlog_.end());
    backlog_.clear();
    head_ = 0;
    // At most half the recognition threads, so that live sessions starting
    // meanwhile still find decoders; more gained nothing on a busy machine,
    // where decoders mostly wait for memory.
    const std::size_t parallel = std::max<std::size_t>(2, workers_.recognition_threads() / 2);
    pieces->bounds.push_back(0);
    for (std::size_t cut : cutter_.cuts()) {
      if (cut > decoded_ && cut < received_) pieces->bounds.push_back(cut - decoded_);
    }
    pieces->bounds.push_back(pieces->audio.size());
    pieces->texts.resize(pieces->count());
    // Only decoders free now: waiting for more would only add delay.
    std::vector<std::unique_ptr<RecognizerSession>> decoders;
    decoders.push_back(std::move(session_));
    if (spec_.decoders.held) --*spec_.decoders.held;  // past its stop, the session never gives it up
    while (decoders.size() < std::min(parallel, pieces->count())) {
      auto extra = recognizer_.try_open(spec_.recognition, nullptr);
      if (!extra) break;
      decoders.push_back(std::move(extra));
    }
    log_info("[asr] {:.1f} s of audio behind at stop: {} pieces on {} decoders",
             static_cast<double>(pieces->audio.size()) / kRate, pieces->count(), decoders.size());
    pieces->running = decoders.size();
    const auto started = Clock::now();
    for (std::size_t i = 0; i < decoders.size(); ++i) {
      std::shared_ptr<RecognizerSession> decoder = std::move(decoders[i]);
      workers_.run_recognition([self = shared_from_this(), pieces, decoder, first = i == 0, started]() mutable {
        self->decode_pieces(*pieces, *decoder, first);
        decoder.reset();  // back to the pool before the others are waited for
        if (--pieces->running == 0) {
          asio::post(self->strand_, [self, pieces, started] { self->join_pieces(*pieces, started); });
        }
      });
    }
  }

  // Runs on a worker thread of its own, with its own decoder.
  void decode_pieces(Pieces& pieces, RecognizerSession& session, bool first) {
    auto decode = [&](std::size_t i) {
      const auto audio = std::span(pieces.audio).subspan(pieces.bounds[i], pieces.bounds[i + 1] - pieces.bounds[i]);
      for (std::size_t off = 0; off < audio.size() && !cancelled_; off += kRate) {
        session.feed(audio.subspan(off, std::min(kRate, audio.size() - off)));
      }
      return session.finish();
    };
    try {
      if (first) {
        pieces.first = decode(0);
        pieces.texts[0] = pieces.first.text;
      }
      for (std::size_t i = pieces.next++; i < pieces.count() && !cancelled_; i = pieces.next++) {
        FinalOutcome out = decode(i);
        pieces.texts[i] = std::move(out.text);
        if (!out.error.empty()) {
          std::lock_guard lock(pieces.mu);
          pieces.error = out.error;
        }
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(pieces.mu);
      pieces.error = e.what();
    }
  }

  void join_pieces(Pieces& pieces, Clock::time_point started) {
    decode_ms_ += ms_since(started);
    decoded_ += pieces.audio.size();
    if (cancelled_) return;
    FinalOutcome outcome = pieces.first;
    if (!pieces.error.empty()) outcome.error = pieces.error;
    texts_.insert(texts_.end(), pieces.texts.begin(), pieces.texts.end() - 1);
    outcome.text = joined(pieces.texts.back());
    deliver(std::move(outcome));
  }

  void deliver(FinalOutcome outcome) {
    if (outcome.delay.count() > 0) {
      auto timer = std::make_shared<asio::steady_timer>(strand_, outcome.delay);
      timer->async_wait([self = shared_from_this(), timer, outcome](const boost::system::error_code&) {
        self->complete(outcome);
      });
    } else {
      complete(outcome);
    }
  }

  void fail(const std::string& message) {
    done_ = true;
    if (cancelled_) return;
    FinalReport r;
    r.error = message;
    events_.final(std::move(r));
  }

  // The texts of the finished pieces and then `last`, in order.
  std::string joined(const std::string& last) const {
    std::string out;
    auto add = [&out](const std::string& t) {
      if (!t.empty()) out += (out.empty() ? "" : " ") + t;
    };
    for (const auto& t : texts_) add(t);
    add(last);
    return out;
  }

  static double seconds(std::size_t samples) { return static_cast<double>(samples) / kRate; }

  void complete(const FinalOutcome& outcome) {
    if (cancelled_) return;
    FinalReport r;
    r.error = outcome.error;
    r.send_final = outcome.send_final;
    r.asr_text = outcome.text;
    r.llm_text = outcome.text;
    r.asr_ms = decode_ms_;
    r.duration_sec = seconds(received_);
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
  PauseCutter cutter_{kPieceTarget};
  std::vector<std::string> texts_;  // of the pieces decoded so far, in order
  Cleaner* cleaner_;
  asio::strand<asio::thread_pool::executor_type> strand_;
  JobSpec spec_;
  JobEvents events_;
  std::atomic<bool> cancelled_{false};
  // Touched only on the strand.
  std::unique_ptr<RecognizerSession> session_;
  std::vector<std::int16_t> backlog_;  // received, not yet decoded from head_ on
  std::size_t head_ = 0;
  std::shared_ptr<asio::steady_timer> wait_timer_;
  std::shared_ptr<asio::steady_timer> reclaim_timer_;
  bool finishing_ = false;
  bool clean_up_ = false;
  bool done_ = false;
  bool waiting_ = false;
  bool reclaimed_ = false;  // a session was ended for this job and its decoder is on the way
  bool step_queued_ = false;
  std::size_t received_ = 0;
  std::size_t decoded_ = 0;
  std::atomic<std::size_t> undecoded_{0};  // received_ - decoded_, read off the strand
  Clock::time_point first_audio_;
  long long decode_ms_ = 0;
};

}  // namespace

std::shared_ptr<SpeechJob> start_speech_job(Workers& workers, Recognizer& recognizer, Cleaner* cleaner, JobSpec spec,
                                            JobEvents events) {
  return std::make_shared<Job>(workers, recognizer, cleaner, std::move(spec), std::move(events));
}

}  // namespace vokra::server
