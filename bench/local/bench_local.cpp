// Local recognition figures: model load and warm-up, real-time factor of
// recognition through the command body against the pocketsphinx command-line
// tool on the same files, trimming time per minute of audio, and memory with
// the model loaded and after it is released.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/base64.h"
#include "local/diagnostics.h"
#include "local/engine_cache.h"
#include "local/lifecycle.h"
#include "local/models_dir.h"
#include "local/local_transcription.h"
#include "local/vad.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Wall time of the pocketsphinx command-line tool on one raw file.
double cli_ms(const fs::path& raw) {
  const std::string m = "/usr/share/pocketsphinx/model/en-us";
  const std::string cmd = "pocketsphinx_continuous -infile '" + raw.string() + "' -hmm " + m + "/en-us -lm " + m +
                          "/en-us.lm.bin -dict " + m + "/cmudict-en-us.dict -logfn /dev/null > /dev/null 2>&1";
  const auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return ms_since(t);
}

}  // namespace

int main() {
  const fs::path home = fs::temp_directory_path() / ("vokra-bench-local-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  ::setenv("VOKRA_LOG", "warn", 1);
  const std::string id = "bench-gguf";
  fs::create_directories(vokra::local::models_dir() / id);
  fs::copy_file(VOKRA_SPHINX_GGUF, vokra::local::models_dir() / id / "model.gguf");

  const std::uint64_t rss_before = vokra::local::process_memory_mb();
  auto t = Clock::now();
  if (auto r = vokra::local::ensure_model_loaded(id, "auto", ""); !r) {
    std::fprintf(stderr, "load failed: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("load + warm-up: %.0f ms\n", ms_since(t));
  std::printf("memory: %llu MiB before load, %llu MiB loaded\n", static_cast<unsigned long long>(rss_before),
              static_cast<unsigned long long>(vokra::local::process_memory_mb()));

  // The pocketsphinx test recordings and a 45 s stretch made of them.
  const fs::path data = "/usr/share/pocketsphinx/test/data";
  std::vector<fs::path> files = {data / "goforward.raw", data / "numbers.raw", data / "something.raw"};
  std::string long_pcm;
  while (long_pcm.size() < 45u * 32000u) long_pcm += read(data / "goforward.raw") + read(data / "numbers.raw");
  long_pcm.resize(45u * 32000u);
  const fs::path long_file = home / "long45.raw";
  std::ofstream(long_file, std::ios::binary) << long_pcm;
  files.push_back(long_file);

  const double cli_load = cli_ms(data / "goforward.raw");  // first run warms the page cache
  std::printf("%-16s %8s %10s %8s %12s %12s\n", "file", "audio s", "ours ms", "ours rtf", "cli wall ms", "cli rtf");
  for (const auto& f : files) {
    const std::string pcm = read(f);
    const double sec = static_cast<double>(pcm.size()) / 32000.0;
    vokra::Json args = {{"audioB64", vokra::base64::encode(pcm)}, {"modelId", id}, {"language", "en"}};
    double best = 1e18;
    for (int k = 0; k < 3; ++k) {
      t = Clock::now();
      auto r = vokra::local::local_transcribe(args);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
      }
      best = std::min(best, ms_since(t));
    }
    double cli = 1e18;
    for (int k = 0; k < 3; ++k) cli = std::min(cli, cli_ms(f));
    std::printf("%-16s %8.2f %10.0f %8.3f %12.0f %12.3f\n", f.filename().c_str(), sec, best, best / 1000.0 / sec, cli,
                cli / 1000.0 / sec);
  }
  std::printf("(the command-line tool's wall time includes loading its model each run; ~%.0f ms for one short file)\n",
              cli_load);

  // Trimming alone, on a minute of mixed audio.
  std::vector<float> minute;
  {
    const auto pcm = read(data / "goforward.raw");
    const auto samples = vokra::local::pcm_to_samples(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()));
    while (minute.size() < 60u * 16000u) minute.insert(minute.end(), samples.begin(), samples.end());
    minute.resize(60u * 16000u);
  }
  t = Clock::now();
  const int reps = 50;
  for (int k = 0; k < reps; ++k) (void)vokra::local::detect_speech_segments(minute);
  std::printf("voice-activity trimming: %.2f ms per minute of audio\n", ms_since(t) / reps);

  vokra::local::unload_local_model();
  std::printf("memory after unload: %llu MiB\n", static_cast<unsigned long long>(vokra::local::process_memory_mb()));
  fs::remove_all(home);
  return 0;
}
