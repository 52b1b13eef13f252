// A temporary data folder with a models folder, models written on the spot
// (scripted ones, or the pocketsphinx descriptor), the engine reset between
// tests and the log of the test at hand.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/gguf.h"
#include "local/engine_cache.h"
#include "local/models_dir.h"
#include "temp_env.h"

namespace vokra::testing {

using gguf::Value;
using gguf::Writer;

// Returns the writer by value, so a test can add further keys, such as a load delay or a session
// status, before it installs the file.
inline Writer scripted_model(std::vector<std::string> texts, std::vector<std::int32_t> statuses = {},
                             std::uint64_t max_audio_ms = 30000) {
  Writer w;
  w.set("general.architecture", Value::str("scripted"));
  w.set("scripted.texts", Value::strings(texts));
  if (!statuses.empty()) w.set("scripted.statuses", Value::i32s(statuses));
  w.set("transcribe.languages", Value::strings({"en", "zh-CN"}));
  // With 0 the audio is never split and goes through in one run.
  w.set("transcribe.max_audio_ms", Value::u64(max_audio_ms));
  return w;
}

// Audio at 16 kHz: loud noise where `speech` is true, near-silence elsewhere.
struct Stretch {
  double seconds;
  bool speech;
};
// The fixed seed repeats the same noise from run to run. A stretch of 1.5 s with speech gives
// 24000 samples within 0.3 of zero, and one without stays within 0.0005.
inline std::vector<float> make_audio(std::initializer_list<Stretch> stretches, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> out;
  for (const auto& s : stretches) {
    // Rounded, because a product that falls just below a whole number would lose a sample if it
    // were cut off.
    const auto n = static_cast<std::size_t>(std::llround(s.seconds * 16000));
    for (std::size_t i = 0; i < n; ++i) out.push_back(u(rng) * (s.speech ? 0.3f : 0.0005f));
  }
  return out;
}

// The same, with real speech (pocketsphinx's test recording, looped) where
// `speech` is true, for the neural detector.
inline std::vector<float> spoken_audio(std::initializer_list<Stretch> stretches) {
  const std::string raw = read_file("/usr/share/pocketsphinx/test/data/goforward.raw");
  std::vector<float> speech(raw.size() / 2);
  for (std::size_t i = 0; i < speech.size(); ++i) {
    speech[i] = static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                                             (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8))) /
                32768.0f;
  }
  std::vector<float> out;
  // Kept across the stretches, so each one with speech goes on where the last stopped and the
  // modulo wraps at the end. The recording must not be empty, or the modulo would divide by zero.
  std::size_t at = 0;
  for (const auto& s : stretches) {
    const auto n = static_cast<std::size_t>(std::llround(s.seconds * 16000));
    for (std::size_t i = 0; i < n; ++i) out.push_back(s.speech ? speech[at++ % speech.size()] : 0.0f);
  }
  return out;
}

class LocalTest : public ::testing::Test {
 protected:
  // The engine, the models folder and the clock are shared by the whole process, so they are put
  // back both before and after each test.
  void SetUp() override {
    local::reset_engine_for_tests();
    local::set_models_dir_override(std::nullopt);
    local::set_unix_ms_source(nullptr);
    std::filesystem::create_directories(models());
  }
  void TearDown() override {
    local::reset_engine_for_tests();
    local::set_unix_ms_source(nullptr);
    local::set_models_dir_override(std::nullopt);
  }

  std::filesystem::path models() const { return local::default_models_dir(); }
  std::filesystem::path install(const std::string& id, const Writer& w, const std::string& name = "model.gguf") {
    const auto dir = models() / id;
    std::filesystem::create_directories(dir);
    // An EXPECT, since ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(w.write((dir / name).string()));
    return dir / name;
  }
  std::filesystem::path install_sphinx(const std::string& id, const std::string& name = "model.gguf") {
    const auto dir = models() / id;
    std::filesystem::create_directories(dir);
    // Without this option copy_file would report an error when the file is already there.
    std::filesystem::copy_file(VOKRA_SPHINX_GGUF, dir / name, std::filesystem::copy_options::overwrite_existing);
    return dir / name;
  }
  std::string log() const { return read_file(home_.logs() / "vokra.log"); }
  // Searches the whole log of the test so far, so counts add up over the cases of one test.
  std::size_t count(const std::string& needle) const {
    const std::string l = log();
    std::size_t n = 0;
    for (auto at = l.find(needle); at != std::string::npos; at = l.find(needle, at + 1)) ++n;
    return n;
  }
  // Takes the cache lock, so it waits for a load in progress. The slot is null when nothing is
  // loaded and is tested before it is read.
  bool loaded(const std::string& id) {
    local::CacheHold hold;
    return hold.slot() && hold.slot()->model_id == id;
  }
  bool empty_slot() {
    local::CacheHold hold;
    return !hold.slot();
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the engine is reset
  // while the folder still exists.
  TempDataHome home_;
};

}  // namespace vokra::testing
