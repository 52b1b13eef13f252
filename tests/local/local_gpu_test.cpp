// The GPU-to-CPU fallback and GPU device choice, with the engine's fake GPU
// (which fails whatever is placed on it with a backend error).
#include "local/engine_cache.h"
#include "local/inference.h"
#include "local/lifecycle.h"
#include "local_fixture.h"

namespace vokra::testing {
namespace {

using namespace local;

// Loads and runs scripted models against the engine's fake GPU and checks when the work moves to
// the CPU. Each test installs a model file, asks for it by accelerator and device, then reads the
// CPU-only flag, the cached slot and the log lines that count() finds. A backend error on the GPU
// sets the flag, while the same kind of error on the CPU is simply returned. The fake GPU exists
// because main sets its variable before the tests run.
TEST_F(LocalTest, AGpuLoadFailureSwitchesToTheCpuForGood) {
  install("a-gguf", scripted_model({"a"}));
  ASSERT_TRUE(ensure_model_loaded("a-gguf", "auto", ""));
  EXPECT_TRUE(cpu_only());
  {
    // The hold lives only in this block, so it is gone before the model is asked for again below.
    CacheHold hold;
    EXPECT_EQ(hold.slot()->accelerator, "cpu");
    EXPECT_EQ(hold.slot()->backend, "CPU");
  }
  EXPECT_EQ(count("GPU backend failed; local ASR switches to CPU until Vokra restarts model=a-gguf gpu_device= "
                  "error=Failed to load model (a-gguf): backend error: load "),
            1u);
  // Every later load and run uses the CPU; the switch is told once.
  ASSERT_TRUE(ensure_model_loaded("a-gguf", "gpu", ""));
  auto r = run_local_inference_with_fallback("a-gguf", "auto", "auto", "", std::vector<float>(10, 0.0f));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count("GPU backend failed"), 1u);
  // Three calls ask for this model but only two load lines appear, so at least one call was
  // answered without a new load.
  EXPECT_EQ(count("Loading GGUF ASR model: a-gguf"), 2u);
}

TEST_F(LocalTest, ABackendErrorOnTheCpuDoesNotFallBack) {
  Writer w = scripted_model({"a"});
  // Status 8 gives a backend error, the kind that triggers the fallback on a GPU. With "cpu"
  // requested there is nothing to fall back to, so the error must come back and the flag must stay
  // unset.
  w.set("scripted.load_status", Value::i32(8));
  install("cpu-fail-gguf", w);
  auto r = ensure_model_loaded("cpu-fail-gguf", "cpu", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("backend error"), std::string::npos);
  EXPECT_FALSE(cpu_only());
  EXPECT_EQ(count("GPU backend failed"), 0u);
}

TEST_F(LocalTest, ARunThatFailsOnTheGpuIsRetriedOnTheCpu) {
  Writer w = scripted_model({"warm", "recognised"});
  // Failing at "run" lets the load itself succeed on the GPU, so the switch has to happen later,
  // when the audio is run.
  w.set("scripted.gpu_fail_at", Value::str("run"));
  install("late-gguf", w);
  auto r = run_local_inference_with_fallback("late-gguf", "auto", "gpu", "", std::vector<float>(10, 0.0f));
  ASSERT_TRUE(r) << r.error();
  // The warm-up takes the first scripted text, so "recognised" is what the retried run itself gets
  // on the CPU.
  EXPECT_EQ(*r, "recognised");
  EXPECT_TRUE(cpu_only());
  EXPECT_EQ(count("error=Inference failed: backend error: run: backend failure (status 8)"), 1u);
  EXPECT_EQ(count("backend=FakeGPU"), 1u);  // the warm-up failure only warned
}

TEST_F(LocalTest, GpuDeviceChoice) {
  Writer w = scripted_model({"x"});
  // The load must succeed on the GPU here. A load failure would switch to the CPU and hide which
  // device was chosen.
  w.set("scripted.gpu_fail_at", Value::str("run"));
  install("dev-gguf", w);
  const auto devices = list_compute_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].id, "fakegpu:0");
  EXPECT_EQ(devices[1].name, "Local Fake GPU");
  EXPECT_EQ(devices[1].memory_mb, 8192u);
  EXPECT_TRUE(devices[1].is_gpu);
  const std::string cpu_id = devices[0].id;

  ASSERT_TRUE(load_gguf_model("dev-gguf", "gpu", "fakegpu:0"));
  EXPECT_EQ(count("Requesting GPU device 1 (Local Fake GPU)"), 1u);
  EXPECT_EQ(read_current_device(), "Local Fake GPU");
  // The CPU's id is a listed device but not a GPU, whereas "cuda:7" below is not listed. Both
  // loads still succeed with automatic selection, and each logs its own reason.
  ASSERT_TRUE(load_gguf_model("dev-gguf", "gpu", cpu_id));
  EXPECT_EQ(count("The selected compute device (" + devices[0].name + ") is not a GPU; falling back to automatic selection"), 1u);
  ASSERT_TRUE(load_gguf_model("dev-gguf", "gpu", "cuda:7"));
  EXPECT_EQ(count("The selected GPU (cuda:7) is not among the registered compute devices; falling back to automatic "
                  "selection"),
            1u);
}

}  // namespace
}  // namespace vokra::testing

// The variable has to be set before RUN_ALL_TESTS, since the test bodies use the engine. The last
// argument, 1, replaces a value inherited from the environment.
int main(int argc, char** argv) {
  ::setenv("VOKRA_ENGINE_FAKE_GPU", "Local Fake GPU", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
