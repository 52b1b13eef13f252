// The model cache: which file is loaded, the same-triple path, failures
// that leave nothing behind, warm-up, status and diagnostics.
#include <fstream>
#include <thread>

#include "local/diagnostics.h"
#include "local/engine_cache.h"
#include "local_fixture.h"

namespace vokra::testing {
namespace {

using namespace local;

// Walks a load through its successive points of failure: the id, the folder, the choice of file,
// the library's reading of it and the architecture. After each one the slot, the loading name and
// the backend must all be empty, or the status would speak of a model that is not there.
TEST_F(LocalTest, LoadErrorsNameTheFailedStepAndLoadNothing) {
  std::filesystem::create_directories(models() / "empty-gguf");
  std::ofstream(models() / "empty-gguf" / "notes.txt") << "no model here";
  std::filesystem::create_directories(models() / "text-gguf");
  std::ofstream(models() / "text-gguf" / "m.gguf") << "plain text, not a model";
  // A well-formed file with an architecture this build cannot run, so the refusal is status 10 and
  // not the status 4 of a file that cannot be read.
  Writer sv;
  sv.set("general.architecture", Value::str("sensevoice"));
  const auto sv_path = install("sensevoice-small-gguf", sv, "SenseVoiceSmall-Q8_0.gguf");
  // The first half of a valid file still begins with the right magic, so it fails as truncated
  // (status 5), while the plain text fails at the magic (status 4).
  const std::string cut = scripted_model({"x"}).bytes();
  std::filesystem::create_directories(models() / "cut-gguf");
  std::ofstream(models() / "cut-gguf" / "m.gguf", std::ios::binary) << cut.substr(0, cut.size() / 2);
  const std::string text_path = (models() / "text-gguf" / "m.gguf").string();
  const std::string cut_path = (models() / "cut-gguf" / "m.gguf").string();

  // The answer keeps the documented form; the library's detail goes to the log.
  struct Case {
    std::string id;
    std::string error;
    // Empty where no log line is looked for. The others must be found once in the whole log of the
    // test, so each needle has to be peculiar to its case.
    std::string logged;
  } cases[] = {
      {"../escape", "Invalid model id: ../escape", ""},
      {"missing-gguf", "The model has not been downloaded", ""},
      {"empty-gguf", "The model directory contains no .gguf file", ""},
      {"text-gguf", "Failed to load model (text-gguf): model load failed: load " + text_path +
                        ": bad model file (status 4)",
       "transcribe load " + text_path + " failed: not a GGUF file (bad magic)"},
      {"cut-gguf", "Failed to load model (cut-gguf): model load failed: load " + cut_path +
                       ": model file truncated (status 5)",
       "transcribe load " + cut_path + " failed: "},
      {"sensevoice-small-gguf", "Failed to load model (sensevoice-small-gguf): unsupported request: load " +
                                    sv_path.string() + ": unsupported architecture (status 10)",
       "failed: architecture 'sensevoice' cannot run in this build"},
  };
  for (const auto& c : cases) {
    auto r = load_gguf_model(c.id, "auto", "");
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
    if (!c.logged.empty()) {
      EXPECT_EQ(count(c.logged), 1u) << c.id;
    }
    EXPECT_TRUE(empty_slot()) << c.id;
    EXPECT_FALSE(read_loading_model()) << c.id;
    EXPECT_FALSE(read_current_backend()) << c.id;
  }
}

// pocketsphinx ends the process on an acoustic model whose means file is
// garbled (its fatal-error path calls exit()); the load must answer a
// status instead, and the same folder loads once it is mended.
TEST_F(LocalTest, AGarbledPocketsphinxModelFailsTheLoadAndTheProcessGoesOn) {
  namespace fs = std::filesystem;
  const fs::path debian = "/usr/share/pocketsphinx/model/en-us";
  const fs::path hmm = home_.root() / "en-us-copy";
  // A copy, so that the garbling below never touches the installed model.
  fs::copy(debian / "en-us", hmm);
  const std::string means = read_file(hmm / "means");
  std::string garbled = means;
  // Each byte b becomes 7b + 13 modulo 256: 's' (115) gives 818, which is 50. The difference 6b +
  // 13 is odd, so no byte can map to itself and all 40 change. The file must hold at least 40
  // bytes.
  for (std::size_t i = 0; i < 40; ++i) garbled[i] = static_cast<char>(garbled[i] * 7 + 13);
  std::ofstream(hmm / "means", std::ios::binary | std::ios::trunc) << garbled;
  Writer w;
  w.set("general.architecture", Value::str("pocketsphinx"));
  // The GGUF carries paths, not weights. Mending the means file in this folder therefore mends the
  // model, with no need to write the GGUF again.
  w.set("pocketsphinx.hmm", Value::str(hmm.string()));
  w.set("pocketsphinx.lm", Value::str((debian / "en-us.lm.bin").string()));
  w.set("pocketsphinx.dict", Value::str((debian / "cmudict-en-us.dict").string()));
  w.set("transcribe.languages", Value::strings({"en"}));
  const auto path = install("garbled-gguf", w);

  auto r = load_gguf_model("garbled-gguf", "auto", "");
  // Reaching this line is part of the test, since an exit() in this process would have ended the
  // test program.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to load model (garbled-gguf): model load failed: load " + path.string() + ": bad model file (status 4)");
  EXPECT_EQ(count("failed: pocketsphinx ended while loading the model from " + hmm.string() + " (exit status 1): FATAL"),
            1u)
      << log();
  EXPECT_TRUE(empty_slot());
  // Still garbled: refused again, not loaded in this process.
  EXPECT_FALSE(load_gguf_model("garbled-gguf", "cpu", ""));

  // Puts the saved bytes back. The next call repeats the first triple exactly, so it also shows
  // that a failed load is not remembered as the answer for that triple.
  std::ofstream(hmm / "means", std::ios::binary | std::ios::trunc) << means;
  ASSERT_TRUE(load_gguf_model("garbled-gguf", "auto", ""));
  EXPECT_TRUE(loaded("garbled-gguf"));
}

// The second id is not even installed, so a load that fails before any file is opened still costs
// the model that was cached. Backend and device must go with it.
TEST_F(LocalTest, AFailedLoadOfAnotherModelEmptiesTheCache) {
  install("a-gguf", scripted_model({"a"}));
  ASSERT_TRUE(load_gguf_model("a-gguf", "auto", ""));
  EXPECT_EQ(read_current_backend(), "CPU");
  EXPECT_FALSE(load_gguf_model("absent-gguf", "auto", ""));
  EXPECT_TRUE(empty_slot());
  EXPECT_FALSE(read_current_backend());
  EXPECT_FALSE(read_current_device());
}

// The triple is the model id, the backend and the device. The number of "Loading" lines tells a
// cache hit from a reload: still one after two equal calls, two once the backend and device
// differ.
TEST_F(LocalTest, TheSameTripleLoadsOnceAndAnyChangeReloads) {
  install("a-gguf", scripted_model({"a"}));
  std::uint64_t clock = 1'000'000;
  // The source reads the local by reference, so adding to it moves the time the cache sees without
  // any sleeping.
  set_unix_ms_source([&clock] { return clock; });
  ASSERT_TRUE(load_gguf_model("a-gguf", "auto", ""));
  // Without this step the time of the load and the time of the second call would be equal, and the
  // check of last_use_ms() could not show a renewal.
  clock += 5000;
  ASSERT_TRUE(load_gguf_model("a-gguf", "auto", ""));
  EXPECT_EQ(count("Loading GGUF ASR model: a-gguf"), 1u);
  EXPECT_EQ(last_use_ms(), clock);  // renewed by the same-triple path
  // Another device value reloads even on the CPU, and says it ignores it.
  ASSERT_TRUE(load_gguf_model("a-gguf", "cpu", "cuda:0"));
  EXPECT_EQ(count("Loading GGUF ASR model: a-gguf"), 2u);
  EXPECT_EQ(count("A specific GPU (cuda:0) is selected but the compute backend is set to CPU; ignoring the GPU "
                  "selection"),
            1u);
  // "GPU" in capitals is not "gpu": automatic, with no GPU warning.
  ASSERT_TRUE(load_gguf_model("a-gguf", "GPU", ""));
  // Has to come before the "gpu" load: the log is searched from the start of the test, so
  // afterwards the count would be one.
  EXPECT_EQ(count("GPU was requested but no GPU backend is available"), 0u);
  ASSERT_TRUE(load_gguf_model("a-gguf", "gpu", ""));
  EXPECT_EQ(count("GPU was requested but no GPU backend is available; falling back to Auto"), 1u);
}

TEST_F(LocalTest, TheLargestGgufIsChosenAndEqualSizesTakeTheOneListedLater) {
  // The capitals in b.GGUF also check that the extension is matched whatever its case.
  install("many-gguf", scripted_model({"small"}), "a.gguf");
  // Larger by more than the file's alignment, which would otherwise pad both
  // to one size and leave the choice to the folder's listing order.
  install("many-gguf", scripted_model({std::string(256, 'l')}), "b.GGUF");
  install("many-gguf", scripted_model({"lower"}), ".gguf");  // no extension: never a candidate
  ASSERT_TRUE(load_gguf_model("many-gguf", "cpu", ""));
  EXPECT_EQ(count("selected the largest: " + (models() / "many-gguf" / "b.GGUF").string()), 1u);

  // "left" and "rite" have the same length, which makes the two files equal in size.
  install("twins-gguf", scripted_model({"left"}), "l.gguf");
  install("twins-gguf", scripted_model({"rite"}), "r.gguf");
  std::string last;
  // The order of a directory iterator is unspecified, so the test notes which file comes last here
  // instead of assuming r.gguf. It relies on the unchanged folder being listed in the same order
  // by the load.
  for (const auto& e : std::filesystem::directory_iterator(models() / "twins-gguf")) last = e.path().string();
  ASSERT_TRUE(load_gguf_model("twins-gguf", "cpu", ""));
  EXPECT_EQ(count("selected the largest: " + last), 1u);
}

TEST_F(LocalTest, AWarmUpFailureStillLeavesTheModelLoadedAndReady) {
  // The statuses are used up run by run: the warm-up takes the 5 and fails, and a later run would
  // take the 0.
  install("warm-gguf", scripted_model({"x"}, {5, 0}));
  ASSERT_TRUE(load_gguf_model("warm-gguf", "auto", ""));
  EXPECT_TRUE(loaded("warm-gguf"));
  EXPECT_EQ(count("Warm-up inference failed; functionality is unaffected, but the first run will be slower: model "
                  "load failed: run: model file truncated (status 5)"),
            1u);
  // The device name differs from machine to machine, so it is taken from the device list and not
  // written out.
  EXPECT_EQ(count("warm-gguf arch=scripted backend=CPU device=" + list_compute_devices().front().name + " langs="), 1u);
  // Both numbers come from scripted_model: two languages, "en" and "zh-CN", and the default limit
  // of 30000 ms.
  EXPECT_EQ(count("langs=2 max_audio_ms=30000 itn=false pnc=false"), 1u);
}

TEST_F(LocalTest, SessionFailuresAndLimitsFallBack) {
  Writer no_session = scripted_model({"x"});
  // The file itself loads and only the session fails, hence "Failed to create session" in the
  // error. The loaded model must not stay behind without a session.
  no_session.set("scripted.session_status", Value::i32(7));
  install("nosession-gguf", no_session);
  auto r = load_gguf_model("nosession-gguf", "auto", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create session (nosession-gguf): out of memory: session init: out of memory (status 7)");
  EXPECT_EQ(count("transcribe session init failed: scripted session status"), 1u);
  EXPECT_TRUE(empty_slot());

  // 12345 differs from the fixture's default of 30000. With the limits query made to fail, finding
  // it in the slot shows that the file's own value was used.
  Writer no_limits = scripted_model({"x"}, {}, 12345);
  no_limits.set("scripted.limits_status", Value::i32(2));
  install("nolimits-gguf", no_limits);
  ASSERT_TRUE(load_gguf_model("nolimits-gguf", "auto", ""));
  // The slot is read only while the hold is alive, as another caller could replace the model
  // otherwise.
  CacheHold hold;
  EXPECT_EQ(hold.slot()->max_audio_ms, 12345u);  // from the capabilities
}

TEST_F(LocalTest, DiagnosticsFollowTheLoadWithoutTheCacheLock) {
  Json before = gguf_asr_diagnostics();
  EXPECT_EQ(before["current_backend"], nullptr);
  EXPECT_EQ(before["loading_model"], nullptr);
  EXPECT_EQ(before["native_version"], "0.1.3");
  ASSERT_EQ(before["devices"].size(), 1u);
  EXPECT_EQ(before["devices"][0]["kind"], "cpu");
  EXPECT_EQ(before["devices"][0]["is_gpu"], false);
  // The CPU is named by the processor's own name, never by a phrase of ours.
  EXPECT_EQ(before["devices"][0]["id"], "cpu:" + before["devices"][0]["name"].get<std::string>());
  EXPECT_EQ(before["devices"][0]["name"].get<std::string>().find("threads"), std::string::npos);
  std::vector<std::string> keys;
  for (auto it = before.begin(); it != before.end(); ++it) keys.push_back(it.key());
  // The keys are compared in iteration order and are not alphabetical, so this also requires Json
  // to keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"devices", "current_backend", "current_device", "loading_model",
                                            "native_version", "process_memory_mb"}));
  EXPECT_GT(before["process_memory_mb"].get<std::uint64_t>(), 0u);

  Writer slow = scripted_model({"x"});
  // Keeps the load open for 600 ms, while the loop below asks every 5 ms for about a second.
  // Diagnostics that waited for the cache lock would answer only after the load, with no loading
  // name, and the loop would never see it.
  slow.set("scripted.load_delay_ms", Value::u32(600));
  install("slow-gguf", slow);
  std::thread loader([] { (void)load_gguf_model("slow-gguf", "auto", ""); });
  Json during;
  for (int i = 0; i < 200; ++i) {
    during = gguf_asr_diagnostics();
    if (during["loading_model"] == "slow-gguf") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(during["loading_model"], "slow-gguf");
  EXPECT_EQ(during["current_backend"], nullptr);
  // The final state may be read only once the load has ended.
  loader.join();
  Json after = gguf_asr_diagnostics();
  EXPECT_EQ(after["loading_model"], nullptr);
  EXPECT_EQ(after["current_backend"], "CPU");
  // Bound to the CPU, named as the device list names it: the processor's own name.
  EXPECT_EQ(after["current_device"], list_compute_devices().front().name);
}

// A suffix after the base version is allowed, but the base must match whole: "0.1.30" begins with
// "0.1.3" and is still refused, as are a leading "v", an empty string and a null pointer.
TEST(EngineVersion, OnlyTheExpectedBaseVersionPasses) {
  EXPECT_TRUE(check_engine_version("0.1.3"));
  EXPECT_TRUE(check_engine_version("0.1.3-beta+git"));
  for (const char* v : {"0.1.4", "0.1.30", "1.1.3", "", "v0.1.3"}) {
    auto r = check_engine_version(v);
    ASSERT_FALSE(r) << v;
    EXPECT_TRUE(r.error().starts_with("native library version mismatch: ")) << r.error();
  }
  EXPECT_FALSE(check_engine_version(nullptr));
}

}  // namespace
}  // namespace vokra::testing
