// The test recording and the benchmark.
#include <fstream>

#include "common/base64.h"
#include "local/test_audio.h"
#include "local_fixture.h"

namespace vokra::testing {
namespace {

using namespace local;
namespace fs = std::filesystem;

// Checks how the test recording is handed out and how the benchmark loads a model, runs audio
// through it and reports the speed. Audio sent with the request is used as it is; without it the
// recording file is read and its 44-byte header is skipped. The files written here are plain zero
// bytes, since only their length matters to these tests.
class Bench : public LocalTest {
 protected:
  fs::path wav(std::size_t bytes) {
    const fs::path p = home_.root() / "test.wav";
    std::ofstream(p, std::ios::binary) << std::string(bytes, '\0');
    return p;
  }
};

TEST_F(Bench, TheRecordingIsHandedOverWhole) {
  const fs::path p = home_.root() / "t.wav";
  // The length is given so that exactly these 7 bytes are written. The control bytes show that the
  // file is treated as binary, not as text.
  std::ofstream(p, std::ios::binary) << std::string("RIFF\x01\x02\x03", 7) << std::string(50, 'a');
  auto b64 = get_test_audio_b64(p);
  ASSERT_TRUE(b64);
  EXPECT_EQ(base64::decode_to_string(*b64).value(), read_file(p));
  auto missing = get_test_audio_b64(home_.root() / "absent.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read test audio: No such file or directory (os error 2)");
  EXPECT_FALSE(run_asr_benchmark("x-gguf", std::nullopt, std::nullopt, home_.root() / "absent.wav"));
}

TEST_F(Bench, ShortRecordingsAndEmptyAudio) {
  install("bench-gguf", scripted_model({"warm", "heard {n}"}));
  // 44 bytes is a header with no audio behind it, which is refused before a model is loaded.
  auto too_short = run_asr_benchmark("bench-gguf", std::nullopt, std::nullopt, wav(44));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), "The test audio file is invalid");
  EXPECT_TRUE(empty_slot());

  auto one_byte = run_asr_benchmark("bench-gguf", std::nullopt, std::nullopt, wav(45));
  ASSERT_TRUE(one_byte) << one_byte.error();
  // The length is worked out from bytes: one byte is half a sample, and 0.5 / 16000 is 0.00003125
  // seconds. The model still receives no whole sample, hence "heard 0".
  EXPECT_EQ((*one_byte)["audio_duration_sec"].get<double>(), 0.00003125);
  EXPECT_EQ((*one_byte)["text"], "heard 0");

  // An empty string is audio that was sent, so the recording, which is too short to be valid, is
  // not used. A length of 0 gives an rtf of 0 instead of a division by zero.
  auto empty = run_asr_benchmark("bench-gguf", "", std::string(), wav(0));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["audio_duration_sec"].get<double>(), 0.0);
  EXPECT_EQ((*empty)["rtf"].get<double>(), 0.0);
  auto bad = run_asr_benchmark("bench-gguf", std::nullopt, std::string("AB"), wav(0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to decode base64 audio: Invalid input length.");
}

TEST_F(Bench, TheAnswerKeepsItsKeysAndTheIdAsSent) {
  install("bench-gguf", scripted_model({"warm", "heard {n}"}));
  // A WAV sent as audio: its header counts as 22 samples of audio.
  auto r = run_asr_benchmark("bench-gguf", "en", base64::encode(std::string(44 + 32000, '\0')), wav(0));
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "elapsed_ms", "audio_duration_sec", "model_id", "rtf"}));
  // The 32044 bytes make 16022 samples, 22 of them from the header. Sent audio is taken as bare
  // PCM, so its header is not skipped.
  EXPECT_EQ((*r)["text"], "heard 16022");
  EXPECT_EQ((*r)["model_id"], "bench-gguf");
  EXPECT_DOUBLE_EQ((*r)["audio_duration_sec"].get<double>(), 32044 * 0.5 / 16000.0);
}

TEST_F(Bench, LoadingTimeIsNotPartOfTheMeasurement) {
  Writer slow = scripted_model({"warm", "x"});
  // The load alone takes at least 700 ms, so an elapsed time below that proves the clock starts
  // after loading.
  slow.set("scripted.load_delay_ms", Value::u32(700));
  install("slow-gguf", slow);
  auto r = run_asr_benchmark("slow-gguf", std::nullopt, std::nullopt, wav(44 + 32000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT((*r)["elapsed_ms"].get<std::uint64_t>(), 700u);
  // 32000 bytes after the header are 16000 samples, exactly one second, so the rtf is simply the
  // elapsed time in seconds: 50 ms would give 0.05.
  EXPECT_DOUBLE_EQ((*r)["rtf"].get<double>(), (*r)["elapsed_ms"].get<double>() / 1000.0 / 1.0);
}

TEST(TestRecording, TheBuiltRecordingIsSixteenKilohertzMonoSpeech) {
  const fs::path p = fs::path(VOKRA_TEST_WAV);
  const std::string bytes = read_file(p);
  ASSERT_GT(bytes.size(), 44u + 32000u) << p;
  // The benchmark skips a fixed 44 bytes, so the data chunk must start at byte 36, with no other
  // chunk before it.
  EXPECT_EQ(bytes.substr(36, 4), "data");
  // Reads two bytes, low byte first. The casts to unsigned char keep bytes from 0x80 up from
  // turning negative: 80 3E has to give 16000.
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8)); };
  EXPECT_EQ(u16(22), 1u);       // mono
  EXPECT_EQ(u16(24), 16000u);   // rate
  EXPECT_EQ(u16(34), 16u);      // bits
}

}  // namespace
}  // namespace vokra::testing
