// PulseAudio backend of the audio endpoints. Each call opens its own
// connection on a private main loop and closes it before returning, so no
// state is shared between calls or threads. Auto-spawn is off: a machine
// without a sound server answers "no device" rather than growing a daemon.
// The library's own time-out is 30 s per request; here the loop waits only
// until the call's deadline (the thread's CallBound, or kCallBound).
//
// The library also reads its client files with blocking calls no deadline
// reaches. Those files are checked before every call, and the call itself
// runs on a thread of its own that the caller waits for only until the
// deadline: a library thread held by something the check could not foresee
// holds neither the command's pool, nor the queue of mute and restore, nor
// the program's exit.
#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/threads.h"
#include "system/audio_endpoints.h"
#include "system/pulse_client_files.h"

namespace vokra::audio {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kCallBound{2000};
// How long past its deadline a library thread may take to hand back its
// answer before the caller gives up on it.
constexpr std::chrono::milliseconds kHandBack{500};
// Library threads still held past their deadline; at this many no new one
// starts, so a file that blocks forever costs a few threads, not one a call.
constexpr int kMaxOverdue = 4;
constexpr std::string_view kConnectStep = "CoCreateInstance MMDeviceEnumerator: ";
constexpr std::string_view kNoAnswer = "the sound server did not answer in time";

thread_local std::optional<Clock::time_point> t_deadline;
std::atomic<int> g_overdue{0};

// Runs one call's exchange with the library on a thread of its own, within
// the calling thread's deadline; past it, answers as a connection that never
// came up and leaves the thread to end when the library lets it.
template <class T>
Result<T> on_library_thread(std::function<Result<T>()> work) {
  if (auto bad = unsafe_pulse_client_file()) return err(std::string(kConnectStep) + *bad);
  if (g_overdue.load() >= kMaxOverdue) return err(std::string(kConnectStep) + std::string(kNoAnswer));
  struct Handoff {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> answer;
    bool abandoned = false;
  };
  auto handoff = std::make_shared<Handoff>();
  const Clock::time_point deadline = t_deadline.value_or(Clock::now() + kCallBound);
  spawn_named_detached("sound-server", [handoff, deadline, work = std::move(work)] {
    t_deadline = deadline;
    Result<T> r = work();
    std::lock_guard lock(handoff->mu);
    handoff->answer.emplace(std::move(r));
    if (handoff->abandoned) --g_overdue;
    handoff->cv.notify_all();
  });
  std::unique_lock lock(handoff->mu);
  if (handoff->cv.wait_until(lock, deadline + kHandBack, [&] { return handoff->answer.has_value(); })) {
    return std::move(*handoff->answer);
  }
  handoff->abandoned = true;
  ++g_overdue;
  return err(std::string(kConnectStep) + std::string(kNoAnswer));
}

std::string pulse_error(pa_context* ctx) {
  int code = ctx != nullptr ? pa_context_errno(ctx) : PA_ERR_UNKNOWN;
  return fmt::format("{} (pulse error {})", pa_strerror(code), code);
}

// One connection for one call.
class Session {
 public:
  Session() : deadline_(t_deadline.value_or(Clock::now() + kCallBound)) {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return;
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Vokra");
    if (ctx_ == nullptr) return;
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    for (;;) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) {
        ready_ = true;
        return;
      }
      if (!PA_CONTEXT_IS_GOOD(st)) return;
      if (!step()) return;
    }
  }
  ~Session() {
    if (ctx_ != nullptr) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Status connected() const {
    if (ready_) return ok_status();
    return err(std::string(kConnectStep) + why());
  }
  // Why the last exchange failed.
  std::string why() const {
    if (timed_out_) return std::string(kNoAnswer);
    return pulse_error(ctx_);
  }
  pa_context* ctx() const { return ctx_; }

  // Runs the operation to its end; false when the connection broke.
  bool wait(pa_operation* op) {
    if (op == nullptr) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!step()) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return false;
      }
    }
    pa_operation_unref(op);
    return true;
  }

  struct ServerNames {
    std::optional<std::string> sink, source;
  };
  std::optional<ServerNames> server_names() {
    ServerNames out;
    bool got = false;
    struct Ctx {
      ServerNames* out;
      bool* got;
    } c{&out, &got};
    auto cb = [](pa_context*, const pa_server_info* info, void* data) {
      auto* c = static_cast<Ctx*>(data);
      if (info == nullptr) return;
      *c->got = true;
      if (info->default_sink_name != nullptr && info->default_sink_name[0] != '\0') c->out->sink = info->default_sink_name;
      if (info->default_source_name != nullptr && info->default_source_name[0] != '\0')
        c->out->source = info->default_source_name;
    };
    if (!wait(pa_context_get_server_info(ctx_, cb, &c)) || !got) return std::nullopt;
    return out;
  }

 private:
  // One turn of the loop, waiting no later than the deadline; false when
  // the deadline passed or the loop failed.
  bool step() {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      return false;
    }
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(left.count(), 1'000'000))) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  Clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool ready_ = false;
  bool timed_out_ = false;
};

struct MuteQuery {
  std::optional<bool> mute;
};

class PulseEndpoints final : public AudioEndpoints {
 public:
  Result<std::string> default_output() override {
    return on_library_thread<std::string>([] { return default_name(true); });
  }
  Result<std::string> default_capture() override {
    return on_library_thread<std::string>([] { return default_name(false); });
  }

  Result<bool> output_mute(const std::string& id) override {
    return on_library_thread<bool>([id]() -> Result<bool> {
      Session s;
      if (auto st = s.connected(); !st) return err(st.error());
      MuteQuery q;
      auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        if (eol == 0 && info != nullptr) static_cast<MuteQuery*>(data)->mute = info->mute != 0;
      };
      if (!s.wait(pa_context_get_sink_info_by_name(s.ctx(), id.c_str(), cb, &q)) || !q.mute) {
        return err("Activate IAudioEndpointVolume: " + s.why());
      }
      return *q.mute;
    });
  }

  Status set_output_mute(const std::string& id, bool mute) override {
    return on_library_thread<Unit>([id, mute]() -> Status {
      Session s;
      if (auto st = s.connected(); !st) return st;
      int success = 0;
      auto cb = [](pa_context*, int ok, void* data) { *static_cast<int*>(data) = ok; };
      if (!s.wait(pa_context_set_sink_mute_by_name(s.ctx(), id.c_str(), mute ? 1 : 0, cb, &success)) ||
          success == 0) {
        return err(s.why());
      }
      return ok_status();
    });
  }

  Result<std::vector<CaptureEndpoint>> capture_endpoints() override {
    return on_library_thread<std::vector<CaptureEndpoint>>([]() -> Result<std::vector<CaptureEndpoint>> {
      Session s;
      if (auto st = s.connected(); !st) return err(st.error());
      std::vector<CaptureEndpoint> out;
      auto cb = [](pa_context*, const pa_source_info* info, int eol, void* data) {
        if (eol != 0 || info == nullptr) return;
        // A sink's monitor plays back what the speakers play; it is no microphone.
        if (info->monitor_of_sink != PA_INVALID_INDEX) return;
        CaptureEndpoint e;
        e.id = info->name != nullptr ? info->name : "";
        e.name = info->description != nullptr ? info->description : e.id;
        const char* api = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_API);
        // Sources without hardware behind them (null sources, loopbacks,
        // network tunnels) are the software devices.
        e.enumerator = api != nullptr && api[0] != '\0' ? api : "root";
        static_cast<std::vector<CaptureEndpoint>*>(data)->push_back(std::move(e));
      };
      if (!s.wait(pa_context_get_source_info_list(s.ctx(), cb, &out))) {
        return err("EnumAudioEndpoints(eCapture): " + s.why());
      }
      return out;
    });
  }

  Result<bool> capture_mute(const std::string& id) override {
    return on_library_thread<bool>([id]() -> Result<bool> {
      Session s;
      if (auto st = s.connected(); !st) return err(st.error());
      MuteQuery q;
      auto cb = [](pa_context*, const pa_source_info* info, int eol, void* data) {
        if (eol == 0 && info != nullptr) static_cast<MuteQuery*>(data)->mute = info->mute != 0;
      };
      if (!s.wait(pa_context_get_source_info_by_name(s.ctx(), id.c_str(), cb, &q)) || !q.mute) {
        return err("Activate IAudioEndpointVolume: " + s.why());
      }
      return *q.mute;
    });
  }

 private:
  static Result<std::string> default_name(bool output) {
    Session s;
    if (auto st = s.connected(); !st) return err(st.error());
    auto names = s.server_names();
    if (!names) return err(std::string(output ? "GetDefaultAudioEndpoint: " : "GetDefaultAudioEndpoint(eCapture): ") +
                           s.why());
    const auto& name = output ? names->sink : names->source;
    if (!name) {
      return err(output ? "GetDefaultAudioEndpoint: no default output device"
                        : "GetDefaultAudioEndpoint(eCapture): no default capture device");
    }
    return *name;
  }
};

}  // namespace

CallBound::CallBound(std::chrono::milliseconds bound) : outer_(t_deadline) {
  const auto mine = Clock::now() + bound;
  t_deadline = outer_ && *outer_ < mine ? *outer_ : mine;
}
CallBound::~CallBound() { t_deadline = outer_; }

std::optional<Clock::time_point> call_deadline() { return t_deadline; }

std::unique_ptr<AudioEndpoints> make_pulse_endpoints() { return std::make_unique<PulseEndpoints>(); }

}  // namespace vokra::audio
