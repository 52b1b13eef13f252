// The former engine's models removed at start-up, and only those.
#include <fstream>

#include "local/legacy_cleanup.h"
#include "local_fixture.h"

namespace vokra::testing {
namespace {

using namespace local;
namespace fs = std::filesystem;

class Legacy : public LocalTest {
 protected:
  // Writes a file of an exact size below the models folder, making its parent folders as needed.
  // The sizes matter because the tests add up the bytes reclaimed.
  void put(const fs::path& rel, std::size_t bytes) {
    fs::create_directories((models() / rel).parent_path());
    std::ofstream(models() / rel, std::ios::binary) << std::string(bytes, 'x');
  }
};

TEST_F(Legacy, RemovesOnlyFormerEngineFoldersAndWeights) {
  // With the tokens file this makes 1,048,576 + 524,288 = 1,572,864 bytes, exactly 1.5 MB for the
  // log line.
  put("sensevoice-small/model.onnx", 1'048'576);
  put("sensevoice-small/tokens.txt", 524'288);
  put("whisper-base/a.onnx", 10);
  put("whisper-base/b.gguf", 10);
  put("whisper-tiny/README.txt", 10);
  put("whisper-small/sub/deep.onnx", 10);       // inside a subfolder: does not mark it
  put("whisper-medium/weights.ONNX/file", 10);  // a subfolder named *.onnx does
  put("funasr-nano/.onnx", 10);                 // the whole name: no extension
  put("paraformer-zh", 10);                     // a file, not a folder
  put("sensevoice-small-gguf/model.onnx", 10);  // a catalogue folder
  put("silero_vad.onnx", 2048);
  fs::create_directories(models() / "fire-red-asr2-ctc");  // empty
  cleanup_legacy_models();
  EXPECT_FALSE(fs::exists(models() / "sensevoice-small"));
  EXPECT_FALSE(fs::exists(models() / "whisper-medium"));
  EXPECT_FALSE(fs::exists(models() / "silero_vad.onnx"));
  for (const char* kept : {"whisper-base", "whisper-tiny", "whisper-small", "funasr-nano", "paraformer-zh",
                           "sensevoice-small-gguf", "fire-red-asr2-ctc"}) {
    EXPECT_TRUE(fs::exists(models() / kept)) << kept;
  }
  // The whole of sensevoice-small including its tokens file, the 10 bytes nested in
  // whisper-medium, and the single weights file. Sizes are thus counted through subfolders,
  // although a nested .onnx does not mark a folder for removal.
  EXPECT_EQ(legacy_models_reclaimed_bytes(), 1'572'864u + 10u + 2048u);
  EXPECT_EQ(count("Removed legacy engine model sensevoice-small (1.5 MB)"), 1u);
  EXPECT_EQ(count("Removed legacy engine model whisper-medium (0.0 MB)"), 1u);
  EXPECT_EQ(count("Removed legacy VAD weights silero_vad.onnx"), 1u);
  EXPECT_EQ(count("Removed 1.5 MB of legacy engine models"), 1u);
  // Folders that are kept leave no line in the log.
  EXPECT_EQ(count("whisper-base"), 0u);
}

TEST_F(Legacy, NoModelsFolderAndAWeightsFolderAreLeftAlone) {
  // SetUp has created the folder, so it must be taken away to test the clean-up without one.
  fs::remove_all(models());
  cleanup_legacy_models();
  EXPECT_EQ(legacy_models_reclaimed_bytes(), 0u);
  // The log may not exist yet, so that is asked first. The check fails only if there is a log and
  // it mentions a legacy model.
  EXPECT_FALSE(fs::exists(home_.logs() / "vokra.log") && count("legacy") > 0);
  // A folder that bears the name of the weights file: only a file of that name is removed.
  fs::create_directories(models() / "silero_vad.onnx");
  cleanup_legacy_models();
  EXPECT_TRUE(fs::is_directory(models() / "silero_vad.onnx"));
  EXPECT_EQ(legacy_models_reclaimed_bytes(), 0u);
}

TEST_F(Legacy, LinksAreRemovedAsLinksAndCountedWithoutFollowing) {
  fs::create_directories(home_.root() / "outside");
  std::ofstream(home_.root() / "outside" / "precious.onnx") << "keep me";
  put("qwen3-asr-0.6b/model.onnx", 100);
  fs::create_directory_symlink(home_.root() / "outside", models() / "qwen3-asr-0.6b" / "link");
  // A link back to its own parent. A walk that followed links would go round in it.
  fs::create_directory_symlink(models() / "qwen3-asr-0.6b", models() / "qwen3-asr-0.6b" / "loop");
  // Here the listed name is itself a link, to a folder with an .onnx directly inside. The file
  // behind it must survive.
  fs::create_directory_symlink(home_.root() / "outside", models() / "whisper-small");
  cleanup_legacy_models();
  EXPECT_FALSE(fs::exists(models() / "qwen3-asr-0.6b"));
  EXPECT_EQ(read_file(home_.root() / "outside" / "precious.onnx"), "keep me");
  // Only model.onnx counts. Neither the links nor the 7 bytes of the file outside add anything.
  EXPECT_EQ(legacy_models_reclaimed_bytes(), 100u);
  // A custom models folder is where the clean-up works.
  set_models_dir_override(home_.root() / "custom");
  fs::create_directories(home_.root() / "custom" / "funasr-nano-int8");
  std::ofstream(home_.root() / "custom" / "funasr-nano-int8" / "m.onnx") << "x";
  cleanup_legacy_models();
  EXPECT_FALSE(fs::exists(home_.root() / "custom" / "funasr-nano-int8"));
}

}  // namespace
}  // namespace vokra::testing
