/*
 * Describes the speech models that can be downloaded and reports which of them are on disk. A
 * fixed table is turned into catalogue entries on each request, with download addresses, sizes and
 * digests adjusted by environment variables. Those entries feed the lookup by id, the JSON list of
 * available models and the scan of the models folder. Nothing built from the environment is
 * cached, so a changed variable takes effect on the next call.
 */
#include "local/catalog.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/paths.h"
#include "local/models_dir.h"

namespace vokra::local {
namespace {

namespace fs = std::filesystem;

// A model as literals, one file per model. The id also names the model's folder under
// models_dir(), and file is the key into the file checks, so changing either one detaches files
// already downloaded or checks already written.
struct Row {
  const char* id;
  const char* name;
  const char* description;
  const char* model_type;
  const char* quant;
  const char* file;
  std::uint64_t size;
  // The published file's SHA-256, 64 lowercase hex characters. None could
  // be taken here (no file could be fetched), so every entry is null, and a
  // download refuses a file it cannot verify: fill these in before release.
  const char* sha256;
  std::vector<std::string> languages;
  const char* languages_label;
  float speed;
  float accuracy;
  std::uint64_t memory_mb;
  bool recommended;
  bool featured;
};

const std::vector<Row>& rows() {
  // The order here is the order of both JSON lists, since the later loops keep it.
  static const std::vector<Row> r = {
      {"parakeet-unified-en-0.6b-gguf", "Parakeet Unified EN", "英文最快也最准，仅支持英文", "parakeet-gguf", "Q4_K_M", "parakeet-unified-en-0.6b-Q4_K_M.gguf", 477274496ULL, nullptr,
       {"en"}, "英语", 9.0f, 9.0f, 900, false, false},
      {"sensevoice-small-gguf", "SenseVoice Small", "速度极快，日常首选", "sensevoice-gguf", "Q8_0", "SenseVoiceSmall-Q8_0.gguf", 252684608ULL, nullptr,
       {"zh", "en", "ja", "ko", "yue"}, "中英日韩粤", 8.5f, 7.0f, 350, true, true},
      {"nemotron-asr-streaming-0.6b-gguf", "Nemotron 3.5 ASR", "语种最全，适合多语言混用", "parakeet-gguf", "Q4_K_M", "nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf", 495831520ULL, nullptr,
       {"en", "es", "fr", "de", "it", "pt", "ru", "zh", "ja", "ko"}, "32 语种", 8.0f, 7.5f, 1050, false, false},
      {"funasr-nano-2512-gguf", "Fun-ASR Nano", "又快又准，中文口述的性价比之选", "funasr-nano-gguf", "Q8_0", "Fun-ASR-Nano-2512-Q8_0.gguf", 891270912ULL, nullptr,
       {"zh", "en", "ja"}, "中英日", 7.5f, 8.8f, 1400, false, true},
      {"qwen3-asr-0.6b-gguf", "Qwen3-ASR 0.6B", "较快，多语种的轻量之选", "qwen3-asr-gguf", "Q8_0", "Qwen3-ASR-0.6B-Q8_0.gguf", 850423456ULL, nullptr,
       {"zh", "en", "yue", "ja", "ko"}, "30+ 语种", 7.0f, 8.5f, 1500, false, false},
      {"qwen3-asr-1.7b-q4-gguf", "Qwen3-ASR 1.7B", "很准，高精度档的提速版", "qwen3-asr-gguf", "Q4_K_M", "Qwen3-ASR-1.7B-Q4_K_M.gguf", 1319830496ULL, nullptr,
       {"zh", "en", "yue", "ja", "ko"}, "30+ 语种", 4.5f, 8.8f, 2300, false, false},
      {"qwen3-asr-1.7b-gguf", "Qwen3-ASR 1.7B 高精度", "最准，但明显更慢", "qwen3-asr-gguf", "Q5_K_M", "Qwen3-ASR-1.7B-Q5_K_M.gguf", 1517290464ULL, nullptr,
       {"zh", "en", "yue", "ja", "ko"}, "30+ 语种", 4.0f, 9.0f, 2600, false, true},
  };
  return r;
}

// The shortest decimal that reads back as the same float (8.8, not
// 8.800000190734863), as a JSON number.
Json short_float(float v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // Starts as the plainly widened float, which remains the result if formatting fails. Otherwise
  // the short text is parsed again as a double: 8.8f prints as "8.8" and is read back as the
  // double nearest to 8.8.
  double d = v;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return Json(d);
}

}  // namespace

HubEndpoints hub_endpoints() {
  HubEndpoints e;
  // A variable that is set but empty counts as unset, so it cannot wipe out the base that
  // HubEndpoints starts with.
  if (const char* v = std::getenv("VOKRA_MODEL_MIRROR_BASE"); v != nullptr && *v != '\0') e.mirror = v;
  if (const char* v = std::getenv("VOKRA_MODEL_HUB_BASE"); v != nullptr && *v != '\0') e.hub = v;
  return e;
}

std::vector<ModelSource> model_source_urls(const std::string& repository, const std::string& file_name,
                                           const std::optional<std::string>& sha256, std::uint64_t size) {
  const HubEndpoints ends = hub_endpoints();
  auto file = [&](const std::string& base) {
    return ModelFile{file_name, base + "/" + repository + "/resolve/main/" + file_name, size, sha256};
  };
  // The mirror comes first and the hub second. Both offer the same file name, size and digest and
  // differ only in the base of the URL, which is why list_downloaded_models can look at the first
  // source alone.
  return {ModelSource{"HuggingFace Mirror", {file(ends.mirror)}}, ModelSource{"HuggingFace", {file(ends.hub)}}};
}

namespace {

// "<sha256> <size> <file name>" lines from VOKRA_MODEL_FILE_CHECKS, by name.
std::map<std::string, std::pair<std::string, std::uint64_t>> file_checks() {
  std::map<std::string, std::pair<std::string, std::uint64_t>> out;
  const char* path = std::getenv("VOKRA_MODEL_FILE_CHECKS");
  if (path == nullptr || *path == '\0') return out;
  // A file that cannot be opened leaves the stream failed, so the loop reads nothing and the map
  // stays empty. Fields are split at whitespace, so a file name cannot contain spaces; reading
  // stops at the first entry that does not fit, and a repeated name keeps its last values.
  std::ifstream in(path);
  std::string digest, name;
  std::uint64_t size = 0;
  while (in >> digest >> size >> name) out[name] = {digest, size};
  return out;
}

}  // namespace

std::vector<ModelCatalogEntry> builtin_model_catalog() {
  std::vector<ModelCatalogEntry> out;
  const auto checks = file_checks();
  for (const auto& r : rows()) {
    ModelCatalogEntry e;
    e.id = r.id;
    e.name = r.name;
    e.description = r.description;
    e.model_type = r.model_type;
    e.total_size_bytes = r.size;
    e.languages = r.languages;
    std::optional<std::string> sha256;
    if (r.sha256 != nullptr) sha256 = r.sha256;
    std::uint64_t size = r.size;
    // A check for this file name replaces digest and size together, so the two always describe the
    // same file. The entry's total follows, because a model has just this one file.
    if (auto it = checks.find(r.file); it != checks.end()) {
      sha256 = it->second.first;
      size = it->second.second;
      e.total_size_bytes = size;
    }
    e.sources = model_source_urls(kModelRepository, r.file, sha256, size);
    e.speed = r.speed;
    e.accuracy = r.accuracy;
    e.recommended = r.recommended;
    e.memory_mb = r.memory_mb;
    e.languages_label = r.languages_label;
    e.quant = r.quant;
    e.featured = r.featured;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<ModelCatalogEntry> find_catalog_entry(const std::string& id) {
  for (auto& e : builtin_model_catalog()) {
    // Returns a copy, because the catalogue being searched is a temporary that ends with the loop.
    if (e.id == id) return e;
  }
  return std::nullopt;
}

Json to_json(const ModelCatalogEntry& e) {
  Json sources = Json::array();
  for (const auto& s : e.sources) {
    Json files = Json::array();
    for (const auto& f : s.files) {
      Json jf = Json::object();
      jf["name"] = f.name;
      jf["url"] = f.url;
      jf["size_bytes"] = f.size_bytes;
      // The key is written even without a digest, as null, so readers can tell an unknown digest
      // from a missing field.
      jf["sha256"] = f.sha256 ? Json(*f.sha256) : Json(nullptr);
      files.push_back(std::move(jf));
    }
    Json js = Json::object();
    js["source"] = s.source;
    js["files"] = std::move(files);
    sources.push_back(std::move(js));
  }
  Json j = Json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["description"] = e.description;
  j["model_type"] = e.model_type;
  j["total_size_bytes"] = e.total_size_bytes;
  j["languages"] = e.languages;
  j["sources"] = std::move(sources);
  j["speed"] = short_float(e.speed);
  j["accuracy"] = short_float(e.accuracy);
  j["recommended"] = e.recommended;
  j["memory_mb"] = e.memory_mb;
  j["languages_label"] = e.languages_label;
  j["quant"] = e.quant;
  j["featured"] = e.featured;
  return j;
}

Json list_available_models() {
  Json out = Json::array();
  for (const auto& e : builtin_model_catalog()) out.push_back(to_json(e));
  return out;
}

Json list_downloaded_models() {
  Json out = Json::array();
  if (!has_metadata(models_dir())) return out;
  for (const auto& e : builtin_model_catalog()) {
    const fs::path dir = models_dir() / e.id;
    if (!has_metadata(dir) || e.sources.empty()) continue;
    bool complete = true;
    std::uint64_t total = 0;
    // The names are the same in every source, so checking the first one covers a download from
    // either.
    for (const auto& f : e.sources.front().files) {
      if (!has_metadata(dir / f.name)) {
        complete = false;
        // Goes on to the remaining files, so that total still counts what is present.
        continue;
      }
      std::error_code fec;
      const auto size = fs::file_size(dir / f.name, fec);
      // On an error file_size returns the largest possible value, which would ruin the sum, so a
      // file that cannot be measured adds 0.
      total += fec ? 0 : size;
    }
    // A folder with no measurable bytes is not listed at all. With one file per model, a missing
    // or empty file ends here rather than appearing as an incomplete entry.
    if (total == 0) continue;
    // A download ends by writing meta.json; something else at its name (a
    // FIFO, a folder) means that end was never reached.
    if (struct stat st {}; ::lstat((dir / "meta.json").c_str(), &st) == 0 && !S_ISREG(st.st_mode)) complete = false;
    Json j = Json::object();
    j["id"] = e.id;
    j["name"] = e.name;
    j["model_type"] = e.model_type;
    // This is the size measured on disk, which can differ from the catalogue's figure under the
    // same key.
    j["total_size_bytes"] = total;
    j["path"] = paths::to_text(dir);
    j["complete"] = complete;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace vokra::local
