// The built-in catalogue as the pages read it, and which models count as
// downloaded.
#include <sys/stat.h>

#include <fstream>

#include "local/catalog.h"
#include "local_fixture.h"

namespace vokra::testing {
namespace {

using namespace local;
namespace fs = std::filesystem;

// Fixes the order of the ids, which later tests rely on when they pick entries by index, such as 1
// for sensevoice-small-gguf and 3 for funasr-nano-2512-gguf.
TEST(Catalog, SevenModelsInOrderWithTwoSourcesEach) {
  const Json list = list_available_models();
  ASSERT_EQ(list.size(), 7u);
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"parakeet-unified-en-0.6b-gguf", "sensevoice-small-gguf",
                                           "nemotron-asr-streaming-0.6b-gguf", "funasr-nano-2512-gguf",
                                           "qwen3-asr-0.6b-gguf", "qwen3-asr-1.7b-q4-gguf", "qwen3-asr-1.7b-gguf"}));
  int recommended = 0;
  int featured = 0;
  for (const auto& e : list) {
    // A bool adds 0 or 1, so the sums count the flagged entries: one recommended, three featured.
    recommended += e["recommended"].get<bool>();
    featured += e["featured"].get<bool>();
    ASSERT_EQ(e["sources"].size(), 2u);
    EXPECT_EQ(e["sources"][0]["source"], "HuggingFace Mirror");
    EXPECT_EQ(e["sources"][1]["source"], "HuggingFace");
    const auto& f0 = e["sources"][0]["files"][0];
    const auto& f1 = e["sources"][1]["files"][0];
    EXPECT_EQ(f0["size_bytes"], e["total_size_bytes"]);
    // No published digest is known yet: downloads refuse such files.
    EXPECT_TRUE(f0["sha256"].is_null());
    // Both sources must agree on the digest, since they offer the same file under two hosts.
    EXPECT_EQ(f0["sha256"], f1["sha256"]);
    EXPECT_EQ(f0["url"].get<std::string>(),
              "https://hf-mirror.com/dorvel/vokra-asr-gguf/resolve/main/" + f0["name"].get<std::string>());
    EXPECT_EQ(f1["url"].get<std::string>(),
              "https://huggingface.co/dorvel/vokra-asr-gguf/resolve/main/" + f1["name"].get<std::string>());
  }
  EXPECT_EQ(recommended, 1);
  EXPECT_EQ(featured, 3);
  // A second call must give an equal list, so building it leaves nothing behind that changes the
  // next one.
  EXPECT_EQ(list, list_available_models());
}

// The two base variables replace only the scheme and host, and the repository path stays as it is.
// The checks file supplies a digest and size by file name.
TEST(Catalog, PeersAndFileChecksForTests) {
  TempDataHome home;
  const auto checks = home.root() / "checks";
  // One line holds digest, size and file name. The temporary stream closes at the end of this
  // statement, so the line is on disk before the catalogue is read.
  std::ofstream(checks) << std::string(64, 'a') << " 1234 SenseVoiceSmall-Q8_0.gguf\n";
  ScopedEnv mirror("VOKRA_MODEL_MIRROR_BASE", "http://127.0.0.1:9/m");
  ScopedEnv hub("VOKRA_MODEL_HUB_BASE", "http://127.0.0.1:9/h");
  ScopedEnv file_checks("VOKRA_MODEL_FILE_CHECKS", checks.c_str());
  const auto sv = find_catalog_entry("sensevoice-small-gguf").value();
  // The 1234 from the checks file reaches the model's total as well as the file entry.
  EXPECT_EQ(sv.total_size_bytes, 1234u);
  EXPECT_EQ(sv.sources[0].files[0].url, "http://127.0.0.1:9/m/dorvel/vokra-asr-gguf/resolve/main/SenseVoiceSmall-Q8_0.gguf");
  EXPECT_EQ(sv.sources[1].files[0].url, "http://127.0.0.1:9/h/dorvel/vokra-asr-gguf/resolve/main/SenseVoiceSmall-Q8_0.gguf");
  EXPECT_EQ(sv.sources[1].files[0].sha256, std::string(64, 'a'));
  EXPECT_EQ(sv.sources[1].files[0].size_bytes, 1234u);
  // A model whose file has no line in the checks file keeps an empty digest.
  EXPECT_FALSE(find_catalog_entry("qwen3-asr-1.7b-gguf")->sources[0].files[0].sha256);
}

// Key order is part of what is tested, so the keys are walked in stored order and the numbers are
// looked for in the dumped text.
TEST(Catalog, KeyOrderAndShortFloats) {
  const Json sv = list_available_models()[1];
  std::vector<std::string> keys;
  for (auto it = sv.begin(); it != sv.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "model_type", "total_size_bytes", "languages",
                                            "sources", "speed", "accuracy", "recommended", "memory_mb",
                                            "languages_label", "quant", "featured"}));
  const std::string text = list_available_models()[3].dump();
  // A float 8.8 widened to double would print as 8.800000190734863, so the short form has to be
  // kept on purpose. Whole scores keep their decimal, 9.0 and not 9.
  EXPECT_NE(text.find(R"("speed":7.5,"accuracy":8.8,)"), std::string::npos) << text;
  EXPECT_NE(list_available_models()[0].dump().find(R"("speed":9.0,"accuracy":9.0,)"), std::string::npos);
  EXPECT_NE(sv.dump().find(R"("files":[{"name":"SenseVoiceSmall-Q8_0.gguf","url":)"), std::string::npos);
}

TEST_F(LocalTest, DownloadedModelsAreThoseWithTheirFileInPlace) {
  // Asks for models_dir() on each call, so after the override below the same helper writes into
  // the new folder.
  auto put = [](const std::string& id, const std::string& name, std::size_t bytes) {
    fs::create_directories(models_dir() / id);
    std::ofstream(models_dir() / id / name, std::ios::binary) << std::string(bytes, 'x');
  };
  put("sensevoice-small-gguf", "SenseVoiceSmall-Q8_0.gguf", 1234);  // wrong size still counts
  put("qwen3-asr-0.6b-gguf", "Qwen3-ASR-0.6B-Q8_0.gguf", 0);       // empty: not listed
  put("funasr-nano-2512-gguf", "Fun-ASR-Nano-2512-Q8_0.gguf.part", 99);  // unfinished download
  put("parakeet-unified-en-0.6b-gguf", "parakeet-unified-en-0.6b-Q4_K_M.gguf", 10);
  // A folder whose id the catalogue does not know is left out, even with a non-empty gguf file in
  // it.
  put("not-in-catalogue-gguf", "x.gguf", 10);
  const Json list = list_downloaded_models();
  // Five folders exist but two count. They come in catalogue order, so parakeet is first although
  // sensevoice was written before it.
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // The size is the 10 bytes found on disk, not the catalogue's figure, and the path names the
  // model's folder, not the file. With no meta.json at all the model still counts as complete.
  EXPECT_EQ(list[0].dump(), Json({{"id", "parakeet-unified-en-0.6b-gguf"},
                                  {"name", "Parakeet Unified EN"},
                                  {"model_type", "parakeet-gguf"},
                                  {"total_size_bytes", 10},
                                  {"path", (models() / "parakeet-unified-en-0.6b-gguf").string()},
                                  {"complete", true}})
                                .dump());
  EXPECT_EQ(list[1]["id"], "sensevoice-small-gguf");
  EXPECT_EQ(list[1]["total_size_bytes"], 1234);

  // A download ends with meta.json; something else at its name says it
  // never got there.
  const fs::path meta = models_dir() / "parakeet-unified-en-0.6b-gguf" / "meta.json";
  // A FIFO exists at the name without being a regular file. A plain blocking open for reading
  // would wait for a writer, so a listing that opened it that way would hang here.
  ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0);
  EXPECT_EQ(list_downloaded_models()[0]["complete"], false);
  // The FIFO has to go first: opening it for writing would block with no reader, and the next line
  // needs a regular file.
  fs::remove(meta);
  std::ofstream(meta) << "{}";
  EXPECT_EQ(list_downloaded_models()[0]["complete"], true);

  set_models_dir_override(home_.root() / "custom");
  // The new folder holds no models yet, and the answer is an empty array, not null. The models in
  // the old folder no longer show.
  EXPECT_EQ(list_downloaded_models(), Json::array());
  put("sensevoice-small-gguf", "SenseVoiceSmall-Q8_0.gguf", 5);
  EXPECT_TRUE(list_downloaded_models()[0]["path"].get<std::string>().starts_with((home_.root() / "custom").string()));
}

}  // namespace
}  // namespace vokra::testing
