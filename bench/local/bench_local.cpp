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
#include "small.h"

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

// Peak resident memory in KiB since the last reset_peak.
std::uint64_t peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A GGUF of `size` bytes (sparse past its header) whose one key is an array
// of `count` values of `element`; with `empty_arrays` the body holds that
// many real empty arrays, so the file is honest.
void hostile_file(const fs::path& p, std::uint32_t element, std::uint64_t count, std::uint64_t size,
                  bool empty_arrays = false) {
  std::string b = "GGUF";
  auto put = [&b](std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) b.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  put(3, 4);
  put(0, 8);
  put(1, 8);
  put(1, 8);
  b += "k";
  put(9, 4);
  put(element, 4);
  put(count, 8);
  if (empty_arrays) {
    for (std::uint64_t k = 0; k < count; ++k) {
      put(0, 4);
      put(0, 8);
    }
  }
  std::ofstream(p, std::ios::binary) << b;
  fs::resize_file(p, size);
}

// Time and peak memory of loading each hostile file through the model cache.
void hostile_files() {
  struct Case {
    const char* what;
    std::uint32_t element;
    std::uint64_t count;
    std::uint64_t size;
    bool honest;
  };
  constexpr std::uint64_t MB = 1 << 20;
  const Case cases[] = {
      {"10 MB, array of arrays, count = bytes left", 9, 10 * MB - 64, 10 * MB, false},
      {"40 MB, array of arrays, count = bytes left", 9, 40 * MB - 64, 40 * MB, false},
      {"256 MB, array of arrays, count = bytes left", 9, 256 * MB - 64, 256 * MB, false},
      {"256 MB, array of bytes, count = bytes left", 0, 256 * MB - 64, 256 * MB, false},
      {"10 MB of real empty arrays", 9, (10 * MB - 64) / 12, 10 * MB, true},
      {"40 MB of real empty arrays", 9, (40 * MB - 64) / 12, 40 * MB, true},
  };
  std::printf("%-46s %10s %14s  %s\n", "hostile model file", "time ms", "peak +MiB", "answer");
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "hostile-" + std::to_string(n++);
    fs::create_directories(vokra::local::models_dir() / id);
    hostile_file(vokra::local::models_dir() / id / "model.gguf", c.element, c.count, c.size, c.honest);
    reset_peak();
    const std::uint64_t before = peak_kib();
    const auto t = Clock::now();
    auto r = vokra::local::ensure_model_loaded(id, "auto", "");
    const double ms = ms_since(t);
    const double grew = static_cast<double>(peak_kib() - before) / 1024.0;
    // The status part of the answer: "model file truncated (status 5)".
    std::string answer = r ? "loaded" : r.error();
    if (const auto at = answer.rfind(": "); at != std::string::npos) answer = answer.substr(at + 2);
    std::printf("%-46s %10.1f %14.1f  %s\n", c.what, ms, grew, answer.c_str());
    fs::remove_all(vokra::local::models_dir() / id);
  }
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

  hostile_files();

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
  const std::size_t stretch = static_cast<std::size_t>(vokra::bench::sized(45, 3)) * 32000u;
  const int runs = static_cast<int>(vokra::bench::sized(3, 1));
  const fs::path data = "/usr/share/pocketsphinx/test/data";
  std::vector<fs::path> files = {data / "goforward.raw", data / "numbers.raw", data / "something.raw"};
  std::string long_pcm;
  while (long_pcm.size() < stretch) long_pcm += read(data / "goforward.raw") + read(data / "numbers.raw");
  long_pcm.resize(stretch);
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
    for (int k = 0; k < runs; ++k) {
      t = Clock::now();
      auto r = vokra::local::local_transcribe(args);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
      }
      best = std::min(best, ms_since(t));
    }
    double cli = 1e18;
    for (int k = 0; k < runs; ++k) cli = std::min(cli, cli_ms(f));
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
  const int reps = static_cast<int>(vokra::bench::sized(50, 1));
  for (int k = 0; k < reps; ++k) (void)vokra::local::detect_speech_segments(minute);
  std::printf("voice-activity trimming: %.2f ms per minute of audio\n", ms_since(t) / reps);

  vokra::local::unload_local_model();
  std::printf("memory after unload: %llu MiB\n", static_cast<unsigned long long>(vokra::local::process_memory_mb()));
  fs::remove_all(home);
  return 0;
}
