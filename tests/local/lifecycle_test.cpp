// Preload, unload and the idle unload on a virtual clock.
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "local/commands.h"
#include "local/inference.h"
#include "local/legacy_cleanup.h"
#include "local/lifecycle.h"
#include "local_fixture.h"

namespace vokra::testing {
namespace {

using namespace local;

constexpr std::uint64_t kMinute = 60'000;

class Lifecycle : public LocalTest {
 protected:
  // Zero turns the idle unload off, so an interval set in one test is not left for the next.
  void TearDown() override {
    set_idle_unload_minutes(0);
    LocalTest::TearDown();
  }
};

// The model is last used at minute 100. The check at 9:59 keeps it and the one at 10:00 releases
// it, so the interval counts as over once it is reached, not only when it is exceeded.
TEST_F(Lifecycle, IdleUnloadReleasesAtTheFirstCheckPastTheInterval) {
  install("idle-gguf", scripted_model({"x"}));
  std::uint64_t now = 100 * kMinute;
  set_unix_ms_source([&now] { return now; });
  ASSERT_TRUE(preload_local_model("idle-gguf", "auto", ""));
  set_idle_unload_minutes(10);
  struct Step {
    std::uint64_t after_ms;
    bool released;
  } steps[] = {{0, false}, {9 * kMinute + 59'000, false}, {10 * kMinute, true}};
  for (const auto& s : steps) {
    // Every step is measured from the load, not from the step before. A check that renewed the
    // last use would therefore fail here, as the model would look one second old at the third
    // step.
    now = 100 * kMinute + s.after_ms;
    EXPECT_EQ(idle_unload_check(), s.released) << s.after_ms;
  }
  EXPECT_TRUE(empty_slot());
  EXPECT_FALSE(read_current_backend());
  EXPECT_EQ(count("Local model was idle for 10 minutes; unloaded to free memory: idle-gguf"), 1u);
  // The next dictation loads it again.
  auto r = run_local_inference_with_fallback("idle-gguf", "auto", "auto", "", std::vector<float>(10, 0.0f));
  ASSERT_TRUE(r);
  // The second line proves a true reload, as the first came from the preload.
  EXPECT_EQ(count("Loading GGUF ASR model: idle-gguf"), 2u);
}

TEST_F(Lifecycle, ZeroNeverTakesTheLockAndAnEmptySlotIsNotIdle) {
  set_idle_unload_minutes(0);
  // The first promise says that the holder has the lock, and the second tells it to let go.
  // Waiting for the first makes sure the check starts with the lock already taken.
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    CacheHold hold;
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  // Runs on a thread of its own, so a check that blocks shows up as a timeout and does not hang
  // the test.
  auto check = std::async(std::launch::async, [] { return idle_unload_check(); });
  // With the lock held elsewhere, a check that took it would not return.
  EXPECT_EQ(check.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // The holder must let go before check.get(). If the check were waiting for the lock, get() would
  // otherwise never return.
  release.set_value();
  holder.join();
  EXPECT_FALSE(check.get());
  // Now the feature is on, but with nothing in the slot there is nothing to release.
  set_idle_unload_minutes(10);
  EXPECT_FALSE(idle_unload_check());
}

TEST_F(Lifecycle, TheCommandAcceptsFourIntervalsAndStartUpTakesAnyWholeNumber) {
  for (std::uint64_t ok : {0, 10, 30, 60}) EXPECT_TRUE(set_local_model_idle_unload(ok)) << ok;
  ASSERT_TRUE(set_local_model_idle_unload(30));
  // 15 is refused by the command, and a refusal must leave the 30 set before it in force.
  auto refused = set_local_model_idle_unload(15);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unsupported model idle unload interval: 15");
  EXPECT_EQ(idle_unload_minutes(), 30u);
  apply_idle_unload_setting(Json(15));
  EXPECT_EQ(idle_unload_minutes(), 15u);
  // A negative number, a string, a fraction and null all fall back to 0, which is off, instead of
  // keeping the 15.
  for (const Json& other : {Json(-5), Json("10"), Json(2.5), Json(nullptr)}) {
    apply_idle_unload_setting(other);
    EXPECT_EQ(idle_unload_minutes(), 0u) << other.dump();
  }
  // One line from the command's 0 and four from the values in the loop above.
  EXPECT_EQ(count("Local model idle unload is disabled; the model will remain in memory"), 5u);
  EXPECT_EQ(count("Local model idle unload interval set to 15 minutes"), 1u);
}

TEST_F(Lifecycle, PreloadOfTheCachedTripleAnswersAtOnceAndUnloadAlwaysClearsTheStatus) {
  install("pre-gguf", scripted_model({"x"}));
  auto first = preload_local_model("pre-gguf", "auto", "");
  ASSERT_TRUE(first);
  // The time taken varies, so only the text around it is compared.
  EXPECT_TRUE(first->starts_with("Model loaded (") && first->ends_with("ms)")) << *first;
  ASSERT_TRUE(preload_local_model("pre-gguf", "auto", ""));
  EXPECT_EQ(count("Loading GGUF ASR model"), 1u);
  // The failed load also empties the slot, which is why pre-gguf is preloaded again below before
  // the unload is tried.
  auto missing = preload_local_model("nowhere-gguf", "auto", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The model has not been downloaded");

  ASSERT_TRUE(preload_local_model("pre-gguf", "auto", ""));
  unload_local_model();
  EXPECT_TRUE(empty_slot());
  EXPECT_EQ(count("Unloading GGUF ASR model: pre-gguf"), 1u);
  unload_local_model();  // nothing loaded: no line, no error
  EXPECT_EQ(count("Unloading GGUF ASR model"), 1u);
  EXPECT_FALSE(read_current_backend());
}

TEST_F(Lifecycle, AnUnloadDuringALoadWaitsAndThenReleasesThatModel) {
  Writer slow = scripted_model({"x"});
  slow.set("scripted.load_delay_ms", Value::u32(400));
  install("slow-gguf", slow);
  std::thread loader([] { (void)preload_local_model("slow-gguf", "auto", ""); });
  while (!read_loading_model()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Called while the load is still running. An unload that found the slot empty and returned at
  // once would let the load fill it afterwards, and the model would still be there after the join.
  unload_local_model();
  loader.join();
  EXPECT_TRUE(empty_slot());
  EXPECT_EQ(count("Unloading GGUF ASR model: slow-gguf"), 1u);
}

TEST_F(Lifecycle, StartUpAppliesTheFolderWarmsTheModelAndTheInterval) {
  // Settings held in a map. A key that is not there answers a null Json.
  struct Settings final : StartupSettings {
    std::map<std::string, Json> values;
    Json get(std::string_view key) const override {
      auto it = values.find(std::string(key));
      return it == values.end() ? Json() : it->second;
    }
  } settings;
  const auto custom = home_.root() / "chosen";
  // The spaces around the path check that it is trimmed. The 15 minutes would be refused by the
  // command, but start-up takes them.
  settings.values = {{"localAsr.modelsDir", Json(" " + custom.string() + " ")},
                     {"localAsr.modelId", Json("warm-gguf")},
                     {"localAsr.unloadIdleMinutes", Json(15)}};
  std::filesystem::create_directories(custom / "warm-gguf");
  // Written by hand because install() writes to the default folder, not to the chosen one.
  ASSERT_TRUE(scripted_model({"x"}).write((custom / "warm-gguf" / "m.gguf").string()));
  std::filesystem::create_directories(custom / "whisper-tiny");
  std::ofstream(custom / "whisper-tiny" / "w.onnx") << "old";
  // Must run before the other start-up steps, since the clean-up and the preload both have to work
  // in the chosen folder.
  apply_models_dir_at_startup(settings);
  EXPECT_EQ(models_dir(), custom);
  start_local_model_steps(settings, true);
  EXPECT_EQ(idle_unload_minutes(), 15u);
  // The steps go on after the call has returned, so the test looks every 10 ms, up to 500 times,
  // until the model is loaded and the old folder is gone.
  for (int i = 0; i < 500 && !(loaded("warm-gguf") && !std::filesystem::exists(custom / "whisper-tiny")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(loaded("warm-gguf"));
  EXPECT_FALSE(std::filesystem::exists(custom / "whisper-tiny"));
  EXPECT_EQ(count("Loading GGUF ASR model: warm-gguf"), 1u);
}

}  // namespace
}  // namespace vokra::testing
