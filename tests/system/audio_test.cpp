/*
 * Checks muting and restoring of the default sound output, and the listing and matching of
 * microphones. The rules are tried on an in-memory set of endpoints that a fixture puts in place
 * of the real one, then on a PulseAudio daemon with null devices, and last on servers and files
 * that would hang the client library. The mute state saved by a mute is kept between calls until a
 * restore succeeds, so the tests follow their mutes with a restore. The daemon tests also change
 * environment variables, which they put back before a later call could meet them.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/paths.h"
#include "pulse_daemon.h"
#include "system/audio_endpoints.h"
#include "system/audio_mute.h"
#include "test_temp.h"

namespace vokra::audio {
namespace {

using testing::PulseDaemon;

// Reads the file afresh on each call. A log that cannot be opened gives an empty text, in which a
// search finds nothing.
std::string log_text() {
  std::ifstream in(paths::logs_dir() / "vokra.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One leading "Default" or its like is removed, in any case and even without a separator, along
// with the spaces, dashes and plain colon after it. A second prefix stays, as does a full-width
// colon. "默认值" has to be tried before the shorter "默认", or its last character would remain. Runs
// of spaces become one, letters outside ASCII are lowered too, and a trailing USB id is part of
// the key.
TEST(DeviceLabel, NormalisesToTheMatchingKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"Default - Microphone (USB Audio)", "microphone (usb audio)"},
      {"Communications - Microphone (USB Audio)", "microphone (usb audio)"},
      {"默认值 - Microphone (USB Audio)", "microphone (usb audio)"},
      {"通信 - Microphone (USB Audio)", "microphone (usb audio)"},
      {"  MICROPHONE   (usb   audio) ", "microphone (usb audio)"},
      {"默认值 - 麦克风", "麦克风"},
      {"默认：麦克风", "：麦克风"},
      {"Default - Communications - Headset", "communications - headset"},
      {"Defaultmic", "mic"},
      {"DEFAULT —– : Mic", "mic"},
      {"Microphone (USB Audio) (046d:0825)", "microphone (usb audio) (046d:0825)"},
      {"Default", ""},
      {"\u00a0 Äußeres\u3000Mikro ", "äußeres mikro"},
  };
  for (const auto& [label, key] : cases) EXPECT_EQ(normalize_device_label(label), key) << label;
}

// A sound server in memory, for the rules that do not need a real one.
class FakeEndpoints : public AudioEndpoints {
 public:
  std::string default_sink = "speakers";
  // A test has to enter a device here before it is asked about: reading an unknown id throws.
  std::map<std::string, bool> sink_mute{{"speakers", false}};
  std::vector<CaptureEndpoint> sources;
  std::string default_source;
  std::map<std::string, bool> source_mute;
  // Makes only the setting of a mute fail. Looking up the device and reading its state go on
  // working, as with a server that is lost between two calls.
  bool fail_set = false;
  // Failed attempts count too, since the counter goes up before the failure is decided.
  int set_calls = 0;
  int lookups = 0;

  Result<std::string> default_output() override {
    ++lookups;
    // An empty name stands for a machine without an output device.
    if (default_sink.empty()) return err("GetDefaultAudioEndpoint: no default output device");
    return default_sink;
  }
  Result<bool> output_mute(const std::string& id) override { return sink_mute.at(id); }
  Status set_output_mute(const std::string& id, bool mute) override {
    ++set_calls;
    if (fail_set) return err("server gone");
    sink_mute[id] = mute;
    return ok_status();
  }
  Result<std::vector<CaptureEndpoint>> capture_endpoints() override { return sources; }
  Result<std::string> default_capture() override {
    if (default_source.empty()) return err("GetDefaultAudioEndpoint(eCapture): no default capture device");
    return default_source;
  }
  Result<bool> capture_mute(const std::string& id) override { return source_mute.at(id); }
};

class AudioFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = std::make_unique<FakeEndpoints>();
    // The plain pointer is taken before ownership moves away, so that a test can still change the
    // fake. It is valid until TearDown replaces the endpoints.
    fake = f.get();
    set_endpoints_for_test(std::move(f));
  }
  void TearDown() override { set_endpoints_for_test(nullptr); }
  FakeEndpoints* fake = nullptr;
};

// The user's own mute is saved as it was, with no call to set it. The first restore has a state to
// give back and answers true, but that state is "muted". It also uses the state up, so the second
// restore answers false.
TEST_F(AudioFake, AlreadyMutedStaysMuted) {
  fake->sink_mute["speakers"] = true;
  ASSERT_TRUE(*mute_system_output());
  EXPECT_EQ(fake->set_calls, 0);  // already muted by the user: left alone
  EXPECT_NE(log_text().find("[vokra] [audio_mute] muted output (prev_muted=true)"), std::string::npos);
  EXPECT_TRUE(*restore_system_output());
  EXPECT_TRUE(fake->sink_mute["speakers"]);
  EXPECT_FALSE(*restore_system_output());
}

// The sound comes back after a restore that failed: at the next restore,
// even when another mute came between them.
TEST_F(AudioFake, AFailedRestoreKeepsWhatItWasToGiveBack) {
  // Saves "not muted", the state the failed restore must not lose.
  ASSERT_TRUE(*mute_system_output());
  fake->fail_set = true;
  auto r = restore_system_output();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SetMute restore: server gone");
  fake->fail_set = false;
  EXPECT_TRUE(fake->sink_mute["speakers"]);
  // The output is still muted at this point. Had this mute saved what it reads, the restore below
  // would give back "muted" and the sound would stay off.
  ASSERT_TRUE(*mute_system_output());  // the next dictation's
  EXPECT_TRUE(*restore_system_output());
  EXPECT_FALSE(fake->sink_mute["speakers"]);
  EXPECT_FALSE(*restore_system_output());
}

// The old state is saved before the attempt to mute, because a call that reports failure may still
// have changed the device. The restore therefore has something to write even though the mute
// failed.
TEST_F(AudioFake, MuteFailureAtSetKeepsTheSavedState) {
  fake->fail_set = true;
  auto r = mute_system_output();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SetMute(true): server gone");
  fake->fail_set = false;
  EXPECT_TRUE(*restore_system_output());
  EXPECT_FALSE(fake->sink_mute["speakers"]);
}

TEST_F(AudioFake, MicrophoneMatchingAndDefaults) {
  // The two headsets differ only in case, so they share one key, and a label with that key cannot
  // tell which is meant. The second entry is reported as virtual despite the spaces and the
  // capital in its enumerator.
  fake->sources = {{"usb", "Microphone (USB Audio)", "alsa"},
                   {"virt", "Virtual Mic", " Root "},
                   {"twin1", "Headset", "bluez"},
                   {"twin2", "HEADSET", "bluez"}};
  fake->default_source = "usb";
  fake->source_mute = {{"usb", true}, {"virt", false}, {"twin1", false}, {"twin2", false}};
  Json list = list_capture_endpoints();
  ASSERT_EQ(list.size(), 4u);
  // One default source fills both default flags. The comparison is on the text, so the order of
  // the members counts.
  EXPECT_EQ(list[0].dump(),
            R"j({"name":"Microphone (USB Audio)","enumerator":"alsa","isVirtual":false,"isDefault":true,)j"
            R"j("isDefaultCommunications":true})j");
  EXPECT_TRUE(list[1]["isVirtual"].get<bool>());
  EXPECT_FALSE(list[2]["isVirtual"].get<bool>());

  // No label and a blank label both ask for the default source, which is muted here. "Default" is
  // not blank, although its key is empty, so it does not fall back to the default source. The
  // label with a USB id stays unmatched, because the key keeps the id and the device's name has
  // none.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"Default - Microphone (USB Audio)", R"({"matched":true,"muted":true})"},
      {"virtual   mic", R"({"matched":true,"muted":false})"},
      {"Headset", R"({"matched":false,"muted":false})"},  // two of that name
      {"Default", R"({"matched":false,"muted":false})"},  // empty key matches nothing
      {"Microphone (USB Audio) (046d:0825)", R"({"matched":false,"muted":false})"},
      {std::nullopt, R"({"matched":true,"muted":true})"},
      {"   ", R"({"matched":true,"muted":true})"},
  };
  for (const auto& [label, answer] : cases) EXPECT_EQ(get_mic_mute_state(label).dump(), answer) << label.value_or("<none>");
}

// The real sound server: null sinks stand in for speakers and headphones.
class AudioPulse : public ::testing::Test {
 protected:
  // Null takes any fake away, so the commands reach the real server.
  void SetUp() override { set_endpoints_for_test(nullptr); }
  void TearDown() override { set_endpoints_for_test(nullptr); }
};

// Commands for the daemon's start. The devices are loaded before the lines that make them the
// defaults, since a default is given by name.
constexpr const char* kTwoOutputs =
    "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers\n"
    "load-module module-null-sink sink_name=headphones sink_properties=device.description=Headphones\n"
    "load-module module-null-source source_name=virtmic description=Virtual_Mic\n"
    "set-default-sink speakers\n"
    "set-default-source virtmic\n";

// The second mute finds the output already muted by the first. The restore must still give back
// "not muted", and only once.
TEST_F(AudioPulse, MuteMuteRestoreGivesTheSoundBack) {
  PulseDaemon pulse(kTwoOutputs);
  ASSERT_FALSE(pulse.sink_muted("speakers"));
  EXPECT_TRUE(*mute_system_output());
  EXPECT_TRUE(pulse.sink_muted("speakers"));
  EXPECT_TRUE(*mute_system_output());  // the second mute keeps the first state
  EXPECT_TRUE(*restore_system_output());
  EXPECT_FALSE(pulse.sink_muted("speakers"));
  EXPECT_FALSE(*restore_system_output());
  const std::string log = log_text();
  EXPECT_NE(log.find("[vokra] [audio_mute] restored output (mute=false)"), std::string::npos);
}

// A mute the user made by hand, with nothing saved, must survive a stray restore.
TEST_F(AudioPulse, RestoreWithoutMuteTouchesNothing) {
  PulseDaemon pulse(kTwoOutputs);
  ASSERT_EQ(pulse.pactl({"set-sink-mute", "speakers", "1"}), 0);
  EXPECT_FALSE(*restore_system_output());
  EXPECT_TRUE(pulse.sink_muted("speakers"));
}

// The saved state is not tied to a device: "not muted" was read from the speakers and is written
// to the headphones, even though those were muted separately. The speakers keep the mute they got.
TEST_F(AudioPulse, RestoreGoesToTheOutputThatIsDefaultNow) {
  PulseDaemon pulse(kTwoOutputs);
  EXPECT_TRUE(*mute_system_output());
  ASSERT_EQ(pulse.pactl({"set-default-sink", "headphones"}), 0);
  ASSERT_EQ(pulse.pactl({"set-sink-mute", "headphones", "1"}), 0);
  EXPECT_TRUE(*restore_system_output());
  EXPECT_FALSE(pulse.sink_muted("headphones"));
  EXPECT_TRUE(pulse.sink_muted("speakers"));
}

// The exit path uses up the saved state like an ordinary restore, so a restore after it has
// nothing left to do.
TEST_F(AudioPulse, ExitWhileMutedRestores) {
  PulseDaemon pulse(kTwoOutputs);
  EXPECT_TRUE(*mute_system_output());
  restore_output_on_exit();
  EXPECT_FALSE(pulse.sink_muted("speakers"));
  EXPECT_FALSE(*restore_system_output());
}

// A running server without any devices: the mute fails at the lookup, before there is a state to
// save.
TEST_F(AudioPulse, NoOutputDeviceSavesNothing) {
  PulseDaemon pulse("");
  auto r = mute_system_output();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("GetDefaultAudioEndpoint: ")) << r.error();
  EXPECT_FALSE(*restore_system_output());
  EXPECT_EQ(list_capture_endpoints().dump(), "[]");
  // The answer has no place for an error, so a failure reads like a microphone that was not found,
  // and the reason goes to the log.
  EXPECT_EQ(get_mic_mute_state(std::nullopt).dump(), R"({"matched":false,"muted":false})");
  EXPECT_NE(log_text().find("[audio_mute] get_mic_mute_state failed: GetDefaultAudioEndpoint(eCapture): "),
            std::string::npos);
}

TEST_F(AudioPulse, MicrophonesAreListedWithoutMonitors) {
  PulseDaemon pulse(kTwoOutputs);
  Json list = list_capture_endpoints();
  // PulseAudio gives every sink a monitor source, so the two null sinks add two sources beside the
  // microphone. Neither may be listed.
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "Virtual_Mic");
  EXPECT_EQ(list[0]["enumerator"], "root");
  EXPECT_TRUE(list[0]["isVirtual"].get<bool>());
  EXPECT_TRUE(list[0]["isDefault"].get<bool>());
  EXPECT_EQ(get_mic_mute_state(std::string("Default - virtual_mic")).dump(), R"({"matched":true,"muted":false})");
  ASSERT_EQ(pulse.pactl({"set-source-mute", "virtmic", "1"}), 0);
  EXPECT_EQ(get_mic_mute_state(std::nullopt).dump(), R"({"matched":true,"muted":true})");
}

TEST_F(AudioPulse, NoServerIsAFailureNotAHang) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/vokra-pulse", 1);
  // The variable is removed right after the call and before the checks, so a failed ASSERT cannot
  // leave it set for later tests.
  auto r = mute_system_output();
  ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("CoCreateInstance MMDeviceEnumerator: ")) << r.error();
}

// The sound library reads its client files with blocking calls: a FIFO with
// no writer would hold it for good, a link to /dev/zero would feed it
// without end. Such a file is refused before the library starts, the
// commands answer, and once the file is a regular one again they work.
TEST_F(AudioPulse, ClientFilesThatWouldBlockTheLibraryAreRefused) {
  namespace fs = std::filesystem;
  // Started before HOME changes below, so only the client side meets the prepared files.
  PulseDaemon pulse(kTwoOutputs);
  const fs::path home = vokra::testing::new_temp_folder("vokra-pulse-home");
  const fs::path conf_dir = home / ".config" / "pulse";
  fs::create_directories(conf_dir);
  // Copied into a string, because the pointer from getenv may not survive the setenv that follows.
  const std::optional<std::string> old_home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");

  // The ASSERT leaves only this lambda. A pipe that could not be made would then show again in the
  // checks of the case.
  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const auto zero = [](const fs::path& p) { fs::create_symlink("/dev/zero", p); };
  struct Case {
    const char* what;
    fs::path path;
    std::function<void(const fs::path&)> make;
    const char* env = nullptr;  // points this variable at the path
    bool named_in_conf = false;  // client.conf names the path as its cookie-file
  };
  const std::vector<Case> cases = {
      {"FIFO at client.conf", conf_dir / "client.conf", fifo},
      {"/dev/zero at client.conf", conf_dir / "client.conf", zero},
      {"FIFO at the old client.conf", home / ".pulse" / "client.conf", fifo},
      {"FIFO among the drop-ins", conf_dir / "client.conf.d" / "50-x.conf", fifo},
      {"FIFO at the cookie", conf_dir / "cookie", fifo},
      {"/dev/zero at the cookie", conf_dir / "cookie", zero},
      {"FIFO at the old cookie", home / ".pulse-cookie", fifo},
      {"FIFO named by PULSE_COOKIE", home / "env-cookie", fifo, "PULSE_COOKIE"},
      {"FIFO named by PULSE_CLIENTCONFIG", home / "env-client.conf", fifo, "PULSE_CLIENTCONFIG"},
      {"FIFO named by client.conf's cookie-file", home / "conf-cookie", fifo, nullptr, true},
  };
  // Each round clears what the last one left in the home folder and builds one bad file in an
  // otherwise ordinary setup, so the error can only name that file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(conf_dir, ec);
    fs::remove_all(home / ".pulse", ec);
    fs::remove(home / ".pulse-cookie", ec);
    fs::create_directories(conf_dir);
    // A client.conf that exists, so its drop-in folder is read.
    std::ofstream(conf_dir / "client.conf") << "# ours\n"
                                            << (c.named_in_conf ? "cookie-file = " + c.path.string() + "\n" : "");
    // In the client.conf cases this removes the file just written, to make room for the pipe or
    // the link.
    fs::remove(c.path, ec);
    // Some paths lie in folders not made so far, such as .pulse and client.conf.d.
    fs::create_directories(c.path.parent_path());
    c.make(c.path);
    if (c.env != nullptr) ::setenv(c.env, c.path.c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    auto r = mute_system_output();
    ASSERT_FALSE(r);
    // The full path in the message shows that the right file was found, through the variable or
    // the cookie-file line where the case uses one.
    EXPECT_EQ(r.error(), "CoCreateInstance MMDeviceEnumerator: the sound library's file " + c.path.string() +
                             " is not a regular file");
    EXPECT_EQ(list_capture_endpoints().dump(), "[]");
    // Covers both commands above. A read that blocked would not come back at all, so the bound
    // only has to be generous.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The same file as a regular one: the library reads it and the mute goes
    // through. (pactl shares this environment, so it reads back only now.)
    fs::remove(c.path);
    // Only configuration files are written anew, as a comment line is valid there but is no
    // cookie. The cookies stay missing, and the mute must work without them.
    if (c.path.filename().string().find("cookie") == std::string::npos) {
      std::ofstream(c.path) << "# a comment\n";
    }
    // Shows that the refused mute did not touch the output, and that the case before left it
    // unmuted.
    EXPECT_FALSE(pulse.sink_muted("speakers"));
    EXPECT_TRUE(mute_system_output());
    EXPECT_TRUE(pulse.sink_muted("speakers"));
    // Uses up the saved state and opens the sound again, which the next round relies on.
    EXPECT_TRUE(*restore_system_output());
    if (c.env != nullptr) ::unsetenv(c.env);
  }
  if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  std::error_code ec;
  fs::remove_all(home, ec);
}

// A unix socket that takes every connection and never says a word: the
// sound server as a hung daemon leaves it.
class SilentServer {
 public:
  SilentServer() {
    dir_ = vokra::testing::new_temp_folder("vokra-silent").string();
    path_ = dir_ + "/native";
    // The path needs room for its closing zero: a sun_path of 108 bytes, as on Linux, takes at
    // most 107 characters.
    if (path_.size() >= sizeof(sockaddr_un::sun_path)) throw std::runtime_error("the socket path is too long: " + path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies one byte less than the field holds. The address was zeroed, so the text is
    // terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("cannot listen");
    }
    thread_ = std::thread([this] {
      // Accepted connections are kept open and never read, so a client sees a connection that
      // works and no reply. The loop ends when accept fails, which the destructor brings about.
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) accepted_.push_back(c);
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes the thread out of accept. The join comes before the close and
    // before accepted_ is read, so the thread no longer uses either the descriptor or the list.
    thread_.join();
    ::close(fd_);
    for (int c : accepted_) ::close(c);
    std::filesystem::remove_all(dir_);
  }
  // The form PulseAudio expects in PULSE_SERVER for a local socket.
  std::string address() const { return "unix:" + path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::thread thread_;
  std::vector<int> accepted_;
};

// The client library waits 30 s for an answer; each command here answers
// its failure within its own short bound instead.
TEST_F(AudioPulse, AServerThatNeverAnswersCostsEachCommandOnlyItsBound) {
  SilentServer silent;
  ::setenv("PULSE_SERVER", silent.address().c_str(), 1);
  using Clock = std::chrono::steady_clock;
  // Ten seconds lies well under the library's 30 and leaves a slow machine room above the
  // commands' own limits.
  const auto within = [](auto&& call) {
    const auto start = Clock::now();
    call();
    return Clock::now() - start < std::chrono::seconds(10);
  };
  EXPECT_TRUE(within([] {
    auto r = mute_system_output();
    // Inside the lambda an ASSERT ends only the lambda; the commands after it are still tried.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "CoCreateInstance MMDeviceEnumerator: the sound server did not answer in time");
  }));
  EXPECT_TRUE(within([] { EXPECT_EQ(list_capture_endpoints().dump(), "[]"); }));
  EXPECT_TRUE(within([] {
    // A given label needs the list of devices and no label needs the default one. Both ways have
    // to give up in time.
    EXPECT_EQ(get_mic_mute_state(std::string("Microphone")).dump(), R"({"matched":false,"muted":false})");
  }));
  EXPECT_TRUE(within([] {
    EXPECT_EQ(get_mic_mute_state(std::nullopt).dump(), R"({"matched":false,"muted":false})");
  }));
  ::unsetenv("PULSE_SERVER");
  // The listing and the microphone query answer as if nothing were there, so only the log tells a
  // silent server from a machine without microphones.
  const std::string log = log_text();
  EXPECT_NE(log.find("[audio_devices] list_capture_endpoints failed: CoCreateInstance MMDeviceEnumerator: the sound "
                     "server did not answer in time"),
            std::string::npos);
  EXPECT_NE(log.find("[audio_mute] get_mic_mute_state failed: CoCreateInstance MMDeviceEnumerator: the sound server "
                     "did not answer in time"),
            std::string::npos);
}

}  // namespace
}  // namespace vokra::audio
