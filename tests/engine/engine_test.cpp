// The engine library through its C interface only: statuses, records,
// model lifetime, log hook, devices and the two architectures it runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "engine/gguf.h"
#include "engine/transcribe.h"
#include "../common/test_temp.h"

namespace {

namespace fs = std::filesystem;
using vokra::gguf::Value;
using vokra::gguf::Writer;

// Gives each test its own folder and the helpers for one path through the library: scripted()
// builds a model file in memory, write() puts it on disk, load() opens it, session() and run() use
// it. The helpers are static where they need no folder, and the caller frees what load() and
// session() hand out.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vokra::testing::new_temp_folder("vokra-engine");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // EXPECT_TRUE reports a failed write but the path is still returned, so the load that follows
  // fails as well.
  std::string write(const std::string& name, const Writer& w) {
    const auto p = dir_ / name;
    EXPECT_TRUE(w.write(p.string()));
    return p.string();
  }
  // The temporary stream closes at the end of its statement, so the file is complete before the
  // path is returned and can be resized or loaded at once. Writing the same name again replaces
  // the old contents.
  std::string write_bytes(const std::string& name, const std::string& bytes) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Without statuses the key is left out of the file altogether. The two languages, the 30000 ms
  // limit and the punctuation flag are read back by tests below, so changing one here means
  // changing their expectations too.
  static Writer scripted(std::vector<std::string> texts, std::vector<std::int32_t> statuses = {}) {
    Writer w;
    w.set("general.architecture", Value::str("scripted"));
    w.set("scripted.texts", Value::strings(texts));
    if (!statuses.empty()) w.set("scripted.statuses", Value::i32s(statuses));
    w.set("transcribe.languages", Value::strings({"en", "zh-CN"}));
    w.set("transcribe.max_audio_ms", Value::u64(30000));
    w.set("transcribe.supports_punctuation", Value::boolean(true));
    return w;
  }
  // The CPU is the default because main() adds a fake GPU that automatic choice prefers and that
  // fails a plain scripted model at load. The init call comes first, since it fills the record
  // that the backend is then set in.
  static int load(const std::string& path, transcribe_model** m, int backend = TRANSCRIBE_BACKEND_CPU) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = backend;
    return transcribe_model_load_file(path.c_str(), &p, m);
  }
  // EXPECT is used because ASSERT needs a function returning void. After a failed init the caller
  // still gets s, which starts as null.
  static transcribe_session* session(transcribe_model* m) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    transcribe_session* s = nullptr;
    EXPECT_EQ(transcribe_session_init(m, &sp, &s), TRANSCRIBE_OK) << transcribe_last_error_detail();
    return s;
  }
  // Feeds n samples of silence. The scripted model never needs speech, but its text can show the
  // count: "{n}" becomes "7" for n = 7. The status is returned unchecked, since many callers
  // expect a failure.
  static int run(transcribe_session* s, std::size_t n) {
    std::vector<float> samples(n, 0.0f);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    return transcribe_run(s, samples.data(), samples.size(), &rp);
  }

  fs::path dir_;
};

TEST(EngineBasics, VersionAndStatusNames) {
  // Pins the version text, so a new version of the library needs this line changed with it.
  EXPECT_STREQ(transcribe_version(), "0.1.3");
  EXPECT_STREQ(transcribe_status_string(0), "ok");
  EXPECT_STREQ(transcribe_status_string(8), "backend failure");
  EXPECT_STREQ(transcribe_status_string(18), "output truncated");
  // A number without a status gives null, not an empty string, so callers must check before
  // printing it.
  EXPECT_EQ(transcribe_status_string(99), nullptr);
}

TEST(EngineBasics, InitRecordsCarryTheirSize) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  EXPECT_EQ(rp.struct_size, sizeof(rp));
  EXPECT_EQ(rp.language, nullptr);
  EXPECT_EQ(rp.best_of, 1);
  EXPECT_EQ(rp.max_tokens, -1);
  transcribe_backend_device d;
  transcribe_backend_device_init(&d);
  // Index 0 is a valid device, so the size is the only thing left for the library to refuse.
  d.struct_size = sizeof(d) - 8;  // a caller built against another layout
  EXPECT_EQ(transcribe_get_backend_device(0, &d), TRANSCRIBE_ERR_ABI);
}

TEST(EngineBasics, DevicesListTheCpuFirstAndTheFakeGpuWhenAsked) {
  // main() set VOKRA_ENGINE_FAKE_GPU before the library first looked.
  ASSERT_EQ(transcribe_backend_device_count(), 2u);
  transcribe_backend_device d;
  transcribe_backend_device_init(&d);
  ASSERT_EQ(transcribe_get_backend_device(0, &d), TRANSCRIBE_OK);
  EXPECT_STREQ(d.kind, "cpu");
  EXPECT_EQ(d.id, nullptr);
  EXPECT_EQ(d.type, TRANSCRIBE_DEVICE_CPU);
  ASSERT_EQ(transcribe_get_backend_device(1, &d), TRANSCRIBE_OK);
  EXPECT_STREQ(d.id, "fakegpu:0");
  EXPECT_STREQ(d.description, "Test GPU");
  // 8 shifted by 30 is 8 GiB, or 8589934592 bytes; the ull suffix keeps the shift from overflowing
  // a 32-bit int.
  EXPECT_EQ(d.memory_bytes, 8ull << 30);
  EXPECT_EQ(d.type, TRANSCRIBE_DEVICE_GPU);
  // Indexes run from 0 to count - 1, so with two devices index 2 is the first one refused.
  EXPECT_EQ(transcribe_get_backend_device(2, &d), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The fake GPU counts as a Vulkan device, and no device stands for CUDA. The GPU test below
  // relies on both.
  EXPECT_TRUE(transcribe_backend_available(TRANSCRIBE_BACKEND_VULKAN));
  EXPECT_FALSE(transcribe_backend_available(TRANSCRIBE_BACKEND_CUDA));
}

TEST_F(Files, BadFilesAnswerTheirOwnStatus) {
  Writer sensevoice;
  sensevoice.set("general.architecture", Value::str("sensevoice"));
  // 64 floats take 256 bytes, so taking 16 off the end of the file cuts into this tensor's data
  // and leaves the metadata whole. The cut copy answers 5 and the whole one 10, so missing tensor
  // data is reported ahead of the architecture.
  sensevoice.add_f32_tensor("encoder.w", std::vector<float>(64, 0.5f));
  const std::string good = sensevoice.bytes();
  Writer no_arch;
  no_arch.set("general.name", Value::str("x"));
  // The plain status numbers pin the values callers see: renumbering the constants fails here. The
  // detail is only a fragment of the message, so the text around it may change.
  struct Case {
    const char* what;
    std::string path;
    int status;
    const char* detail;
  } cases[] = {
      {"missing file", (dir_ / "nope.gguf").string(), 3, "cannot open"},
      {"not GGUF", write_bytes("text.gguf", "hello, this is not a model"), 4, "bad magic"},
      {"empty", write_bytes("empty.gguf", ""), 4, "bad magic"},
      {"cut in the metadata", write_bytes("cut1.gguf", good.substr(0, 40)), 5, "past the end"},
      {"cut in the tensor data", write_bytes("cut2.gguf", good.substr(0, good.size() - 16)), 5, "tensor encoder.w"},
      {"no architecture", write("noarch.gguf", no_arch), 6, "general.architecture"},
      {"a network this build cannot run", write("sv.gguf", sensevoice), 10, "'sensevoice' cannot run"},
  };
  for (const auto& c : cases) {
    // Starts from a pointer that is not null, so the check below proves that a failed load itself
    // writes null. The value is never dereferenced or freed.
    transcribe_model* m = reinterpret_cast<transcribe_model*>(0x1);
    EXPECT_EQ(load(c.path, &m), c.status) << c.what;
    EXPECT_EQ(m, nullptr) << c.what;
    EXPECT_NE(std::string(transcribe_last_error_detail()).find(c.detail), std::string::npos)
        << c.what << ": " << transcribe_last_error_detail();
  }
}

// A header with one metadata key holding an array of `element` whose count
// is `count`; the cases pad the file sparsely, so a file of hundreds of
// megabytes costs nothing on disk.
std::string array_file(std::uint32_t element, std::uint64_t count) {
  // The header's own key count of 0 follows these 16 bytes; it is cut off so that a count of one
  // can be written in its place.
  std::string b = Writer().bytes().substr(0, 16);  // magic, version, 0 tensors
  // Writes the low byte first whatever the host's byte order: 9 becomes 09 00 00 00.
  auto put32 = [&b](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  auto put64 = [&b](std::uint64_t v) {
    for (int k = 0; k < 8; ++k) b.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  put64(1);  // one key
  // The length of the key's name, which is the single byte "k" that follows.
  put64(1);
  b += "k";
  put32(9);  // an array
  put32(element);
  // The result ends with the count, after 16 + 8 + 8 + 1 + 4 + 4 + 8 = 49 bytes, and holds no
  // elements. A file lengthened to kBig has kBig - 49 bytes left for them, so kBig - 64 one-byte
  // values really fit, while as many texts or arrays cannot.
  put64(count);
  return b;
}

TEST_F(Files, HostileCountsAreRefusedBeforeAnythingIsReserved) {
  constexpr std::uint64_t kBig = 256ull << 20;
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t size;  // sparse length of the file
    int status;
    const char* detail;
  } cases[] = {
      {"a count beyond any file", array_file(8, ~0ull >> 4), 0, TRANSCRIBE_ERR_TRUNCATED, "array runs past the end"},
      // Each array needs 12 bytes at least: a count of one per byte left lies.
      {"arrays of arrays, one per byte of a large file", array_file(9, kBig - 64), kBig, TRANSCRIBE_ERR_TRUNCATED,
       "array runs past the end"},
      {"texts, one per byte", array_file(8, kBig - 64), kBig, TRANSCRIBE_ERR_TRUNCATED, "array runs past the end"},
      // Honest bytes, but more values than the reader keeps in memory.
      {"a large array of bytes", array_file(0, kBig - 64), kBig, TRANSCRIBE_ERR_OUT_OF_MEMORY,
       "larger than this reader accepts"},
      {"many keys", Writer().bytes().substr(0, 16) + std::string("\xff\xff\xff\x0f\0\0\0\0", 8), kBig,
       TRANSCRIBE_ERR_TRUNCATED, "counts run past"},
  };
  for (const auto& c : cases) {
    const std::string path = write_bytes("hostile.gguf", c.bytes);
    // Lengthening fills the file with zeros, which the reader meets as the array's contents. A
    // size of 0 leaves the file as written, with nothing after the count.
    if (c.size != 0) fs::resize_file(path, c.size);
    transcribe_model* m = nullptr;
    EXPECT_EQ(load(path, &m), c.status) << c.what;
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(std::string(transcribe_last_error_detail()).find(c.detail), std::string::npos)
        << c.what << ": " << transcribe_last_error_detail();
  }
  // Nested arrays that honestly fill a small file still load.
  Writer nested = scripted({"ok"});
  Value outer;
  outer.type = vokra::gguf::Type::Array;
  outer.element = vokra::gguf::Type::Array;
  // Each inner array takes 4 + 8 bytes for its type and count and 2 * (8 + 1) for its texts, 30 in
  // all. The 1000 of them fill 30000 bytes, well above the 12 bytes each that the count check asks
  // for.
  outer.items.assign(1000, Value::strings({"a", "b"}));
  nested.set("nested", outer);
  transcribe_model* m = nullptr;
  ASSERT_EQ(load(write("nested.gguf", nested), &m), TRANSCRIBE_OK) << transcribe_last_error_detail();
  transcribe_model_free(m);
}

TEST_F(Files, AFifoOrADeviceNamedLikeAModelIsRefusedWithoutWaiting) {
  const auto fifo = dir_ / "pipe.gguf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer comes, and /dev/zero never ends, so
  // the kind of file has to be checked before any reading. A folder gets the same answer.
  for (const std::string& path : {fifo.string(), std::string("/dev/zero"), dir_.string()}) {
    transcribe_model* m = nullptr;
    EXPECT_EQ(load(path, &m), TRANSCRIBE_ERR_BAD_MAGIC) << path;
    EXPECT_NE(std::string(transcribe_last_error_detail()).find("is not a regular file"), std::string::npos)
        << path << ": " << transcribe_last_error_detail();
  }
}

TEST_F(Files, ScriptedModelReportsItsRecordsAndRunsItsScript) {
  transcribe_model* m = nullptr;
  // Each run takes the next status and the next text: 0 with "first {n}", then 13 with "second".
  // There is no third text, so the run with 18 gives "second" again, and the last run answers 2.
  ASSERT_EQ(load(write("s.gguf", scripted({"first {n}", "second"}, {0, 13, 18, 2})), &m), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_arch_string(m), "scripted");
  EXPECT_STREQ(transcribe_model_backend(m), "CPU");
  EXPECT_TRUE(transcribe_model_supports(m, TRANSCRIBE_FEATURE_PUNCTUATION));
  // The file sets only the punctuation key, and a feature it does not mention is reported as
  // absent.
  EXPECT_FALSE(transcribe_model_supports(m, TRANSCRIBE_FEATURE_ITN));
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(m, &caps), TRANSCRIBE_OK);
  ASSERT_EQ(caps.n_languages, 2u);
  EXPECT_STREQ(caps.languages[1], "zh-CN");
  EXPECT_EQ(caps.max_audio_ms, 30000u);

  transcribe_session* s = session(m);
  EXPECT_EQ(run(s, 7), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(s), "first 7");
  // Aborted and truncated runs still leave their text.
  EXPECT_EQ(run(s, 1), TRANSCRIBE_ERR_ABORTED);
  EXPECT_STREQ(transcribe_full_text(s), "second");
  EXPECT_EQ(run(s, 1), TRANSCRIBE_ERR_TRUNCATED_OUTPUT);
  EXPECT_STREQ(transcribe_full_text(s), "second");
  EXPECT_EQ(run(s, 1), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  // Past the model's limit, and past what one run can take.
  EXPECT_EQ(run(s, 30000 * 16 + 1), TRANSCRIBE_ERR_INPUT_TOO_LONG);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  float one = 0;
  // Only one float stands behind the claimed 2^31 samples, so the count must be refused before any
  // sample is read.
  EXPECT_EQ(transcribe_run(s, &one, std::size_t{1} << 31, &rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  transcribe_session_free(s);
  transcribe_model_free(m);
}

TEST_F(Files, ASessionKeepsItsModelAlive) {
  transcribe_model* m = nullptr;
  ASSERT_EQ(load(write("s.gguf", scripted({"still here"})), &m), TRANSCRIBE_OK);
  transcribe_session* s = session(m);
  transcribe_model_free(m);  // the owner lets go first
  EXPECT_EQ(run(s, 10), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(s), "still here");
  transcribe_session_limits lim;
  transcribe_session_limits_init(&lim);
  EXPECT_EQ(transcribe_session_get_limits(s, &lim), TRANSCRIBE_OK);
  // The limit comes from the model's file, so reading it here shows that the model's data outlives
  // the handle freed above.
  EXPECT_EQ(lim.max_audio_ms, 30000u);
  transcribe_session_free(s);  // the model goes with it (ASan/valgrind would see a leak or a double free)
}

TEST_F(Files, TheFakeGpuFailsWithABackendError) {
  const std::string path = write("s.gguf", scripted({"x"}));
  transcribe_model* m = nullptr;
  EXPECT_EQ(load(path, &m, TRANSCRIBE_BACKEND_VULKAN), TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(load(path, &m, TRANSCRIBE_BACKEND_AUTO), TRANSCRIBE_ERR_BACKEND);  // auto prefers the GPU
  // With no CUDA device there is nothing to try, so the status differs from that of a GPU that was
  // chosen and then failed.
  EXPECT_EQ(load(path, &m, TRANSCRIBE_BACKEND_CUDA), TRANSCRIBE_ERR_UNSUPPORTED_BACKEND);
  // Placed on the GPU but failing only when it runs.
  Writer late = scripted({"x"});
  // Moves the scripted failure from loading to running, so the load and the session succeed first
  // and both handles must be freed even though the run fails.
  late.set("scripted.gpu_fail_at", Value::str("run"));
  ASSERT_EQ(load(write("late.gguf", late), &m, TRANSCRIBE_BACKEND_VULKAN), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_backend(m), "FakeGPU");
  transcribe_session* s = session(m);
  EXPECT_EQ(run(s, 10), TRANSCRIBE_ERR_BACKEND);
  transcribe_session_free(s);
  transcribe_model_free(m);
}

// Collects what the log hook receives; mu guards lines both in the hook and where the test reads
// them.
struct Captured {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;
};

void capture(int level, const char* text, void* user) {
  auto* c = static_cast<Captured*>(user);
  std::lock_guard lock(c->mu);
  // A null text is stored as an empty one, because building a std::string from null is undefined.
  c->lines.emplace_back(level, text ? text : "");
}

TEST_F(Files, PocketsphinxRecognisesRealSpeechAndLogsThroughTheHook) {
  Captured got;
  // The hook goes in before the backends are initialised, so their line is the first one captured.
  transcribe_log_set(capture, &got);
  EXPECT_EQ(transcribe_init_backends_default(), TRANSCRIBE_OK);
  transcribe_model* m = nullptr;
  ASSERT_EQ(load(VOKRA_SPHINX_GGUF, &m), TRANSCRIBE_OK) << transcribe_last_error_detail();
  // Nothing more reaches got from here on, so the last line checked below comes from the load.
  transcribe_log_set(nullptr, nullptr);
  {
    std::lock_guard lock(got.mu);
    ASSERT_GE(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[0].first, TRANSCRIBE_LOG_INFO);
    EXPECT_EQ(got.lines[0].second, "backends: CPU, FakeGPU\n");
    EXPECT_NE(got.lines.back().second.find("pocketsphinx model loaded from"), std::string::npos);
  }
  EXPECT_STREQ(transcribe_model_arch_string(m), "pocketsphinx");
  std::ifstream in("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing recording reads as no bytes and stops the test here. 32000 bytes are 16000 samples,
  // one second of sound.
  ASSERT_GT(raw.size(), 32000u);
  std::vector<float> samples(raw.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The bytes are low first. Each goes through uint8_t because a signed char of 0xFF would widen
    // to -1 and overwrite the other half. Bytes 00 80 give 0x8000, which is -32768 and becomes
    // -1.0 below.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                             (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8));
    samples[i] = static_cast<float>(v) / 32768.0f;
  }
  transcribe_session* s = session(m);
  // The session holds the model from here on, so both runs work without the handle.
  transcribe_model_free(m);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  // Twice: the second run starts from the same state as the first.
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(transcribe_run(s, samples.data(), samples.size(), &rp), TRANSCRIBE_OK) << transcribe_last_error_detail();
    EXPECT_STREQ(transcribe_full_text(s), "go forward ten meters");
  }
  // The same session and samples have just succeeded, so only the language can cause the refusal.
  rp.language = "de";
  EXPECT_EQ(transcribe_run(s, samples.data(), samples.size(), &rp), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  transcribe_session_free(s);
}

TEST_F(Files, PocketsphinxNamesAMissingModelFile) {
  Writer w;
  w.set("general.architecture", Value::str("pocketsphinx"));
  // The folder is fresh and nothing creates this name. The model file itself exists, so the status
  // and the detail speak of the path inside it.
  w.set("pocketsphinx.hmm", Value::str((dir_ / "absent").string()));
  w.set("pocketsphinx.lm", Value::str("/usr/share/pocketsphinx/model/en-us/en-us.lm.bin"));
  w.set("pocketsphinx.dict", Value::str("/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict"));
  transcribe_model* m = nullptr;
  EXPECT_EQ(load(write("p.gguf", w), &m), TRANSCRIBE_ERR_FILE_NOT_FOUND);
  EXPECT_NE(std::string(transcribe_last_error_detail()).find("absent is missing"), std::string::npos);
}

}  // namespace

// The variable must be set before any test calls the library. Its value becomes the fake device's
// description, and the last argument of 1 replaces a value inherited from the shell.
int main(int argc, char** argv) {
  ::setenv("VOKRA_ENGINE_FAKE_GPU", "Test GPU", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
