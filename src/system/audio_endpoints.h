// The sound server as the audio commands see it: the default output's mute
// and the capture endpoints. One backend speaks to PulseAudio (or PipeWire's
// Pulse server); tests install a scripted one. Every call looks the devices
// up afresh, so a device plugged in or chosen as default is seen next call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vokra::audio {

struct CaptureEndpoint {
  std::string id;          // stable name of the source
  std::string name;        // what the user sees
  std::string enumerator;  // the bus or API behind it; "root" for software devices
};

// Failures name the step, as "GetDefaultAudioEndpoint: <cause>", so the
// commands can pass them on unchanged.
class AudioEndpoints {
 public:
  virtual ~AudioEndpoints() = default;
  // Id of the output that plays sound now.
  virtual Result<std::string> default_output() = 0;
  virtual Result<bool> output_mute(const std::string& id) = 0;
  virtual Status set_output_mute(const std::string& id, bool mute) = 0;
  // Present, enabled microphones, in the server's order.
  virtual Result<std::vector<CaptureEndpoint>> capture_endpoints() = 0;
  virtual Result<std::string> default_capture() = 0;
  virtual Result<bool> capture_mute(const std::string& id) = 0;
};

// While it lives, every exchange with the sound server made on this thread
// ends by one deadline, so a server that accepts and never answers costs a
// command `bound` in all, however many requests the command makes.
class CallBound {
 public:
  explicit CallBound(std::chrono::milliseconds bound);
  ~CallBound();
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};
// The deadline of this thread's innermost CallBound, if any.
std::optional<std::chrono::steady_clock::time_point> call_deadline();

// The PulseAudio client: one connection per call, never a spawned daemon.
std::unique_ptr<AudioEndpoints> make_pulse_endpoints();

// The backend the commands use: PulseAudio unless a test installed another.
AudioEndpoints& endpoints();
void set_endpoints_for_test(std::unique_ptr<AudioEndpoints> backend);  // null: back to PulseAudio

}  // namespace vokra::audio
