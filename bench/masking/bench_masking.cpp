// Masking a peer's whole text (an error body, a reply quoted by a connection
// test, a log line) on a network worker: texts of 256 KiB and 1 MiB built to
// make a matcher slow, masked with the remembered keys and with a provider's
// own key. Each must cost about linear time: 1 MiB in well under a second,
// and the 1 MiB figure about four times the 256 KiB one. A failure built from
// a service's error event of 1 or 16 MiB masks only the words it keeps: a few
// milliseconds at both sizes (most of it the event's copy), not seconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "benchmark_main.h"
#include "common/secrets.h"
#include "providers/provider_log.h"
#include "providers/redaction.h"

namespace {

using namespace vokra;

// Letters only at both ends, so a piece beside dots counts only with the
// other end across the same run: every head is paired against every tail.
const std::string kKey = "abcdQ7x9+Lm2/Zr8ghij";

std::string repeated(std::string_view unit, long bytes) {
  std::string text;
  text.reserve(static_cast<std::size_t>(bytes) + unit.size());
  while (text.size() < static_cast<std::size_t>(bytes)) text += unit;
  return text;
}

// Each text, and what the masked text must hold (a run of "***" or none).
struct Hostile {
  const char* name;
  std::string unit;
  bool masks;
};

const Hostile kTexts[] = {
    // The key's weak ends, never across one run, then once across it.
    {"weak ends", "abcd.. ..ghij ", false},
    {"weak ends and pairs", "abcd.. ..ghij abcd..ghij ", true},
    // Zero-padded references and escapes that run on without an end.
    {"runs of zeros", "abcdQ7x9&#0000000000000000000000000000000000043; \\U00000000000000002b %25252525252525252B ", false},
    // The key in escaped forms, whole, many times over.
    {"escaped keys", "abcdQ7x9&#00000043;Lm2&#x00002f;Zr8ghij \\x61bcdQ7x9%25252BLm2\\U0000002FZr8ghij ", true},
    // Nothing but one layer of escaping, without an end: every byte could
    // start or end a form that is never finished.
    {"a run of backslashes", "\\", false},
    {"a run of %25", "%25", false},
    {"a run of &amp;", "&amp;", false},
    {"a run of zeros after escapes", "\\u{" + std::string(4096, '0') + "&#" + std::string(4096, '0') + "\\" + std::string(4096, '0'), false},
    // The key's start, then a layer that runs on.
    {"the key's start before runs", "abcdQ7x9" + std::string(512, '\\') + "abcdQ7x9%" + repeated("25", 512) + "abcdQ7x9" + repeated("&amp;", 128) + "#43;", false},
    // The key escaped again on the way back, in each layer.
    {"escaped keys, escaped again",
     "abcdQ7x9\\\\u002bLm2\\\\\\/Zr8ghij abcdQ7x9%2525252BLm2&amp;amp;#47Zr8ghij abcdQ7x9\\053Lm2\\u{2f}Zr8ghij ", true},
    // Escapers nested in one another, whose layers run on without an end:
    // every byte an escape of the escape before it.
    {"a run of &#38;", "&" + repeated("#38;", 4096), false},
    {"a run of \\u005c", repeated("\\u005c", 4096), false},
    {"a run of %26%23", repeated("%26%2338%3B", 4096), false},
    {"the key's start before nested runs", "abcdQ7x9" + repeated("%5Cu0026", 512) + "abcdQ7x9&" + repeated("#38;", 512), false},
    // The key with each escape's characters escaped by another escaper.
    {"keys through two escapers",
     "abcdQ7x9%26%2343%3BLm2%5Cu002fZr8ghij abcdQ7x9\\u0026#43;Lm2&#37;2FZr8ghij abcdQ7x9&AMP;#43;Lm2&sol;Zr8ghij ", true},
    // The digits of escapes escaped in turn, whole or without an end.
    {"keys with escaped digits",
     "abcdQ7x9&#37;&#50;&#66;Lm2\\u0025\\u0032\\u0046Zr8ghij abcdQ7x9%&#x32;&#x42;Lm2%%5Cu0032FZr8ghij ", true},
    {"a run of %2 with its digit escaped", repeated("&#37;&#50;", 4096), false},
    {"a run of \\u0025\\u0032", repeated("\\u0025\\u0032", 4096), false},
    // Each escape's first digit the escape after it, deeper than any bound.
    {"digits nested past every bound", std::string(300, '%') + std::string(301, '3') + "&#" + repeated("&#52;", 300), false},
};

long size_of(const benchmark::State& state) { return static_cast<long>(state.range(1)); }

void BM_RedactRemembered(benchmark::State& state) {
  const Hostile& h = kTexts[state.range(0)];
  state.SetLabel(h.name);
  secrets::forget_all();
  secrets::remember(kKey);
  const std::string text = repeated(h.unit, size_of(state));
  for (auto _ : state) {
    const std::string out = secrets::redact(text);
    if ((out.find("***") != std::string::npos) != h.masks) state.SkipWithError("masked other than it should");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A provider's text with its own key: cut short before "…" mid-word, and
// "sk-" tokens, many times over.
void BM_RedactProviderText(benchmark::State& state) {
  static const char* const kUnits[] = {"xabcdQ7x9\u2026 ", "sk-abcd "};
  state.SetLabel(state.range(0) == 0 ? "cut keys" : "sk- tokens");
  secrets::forget_all();
  const std::string text = repeated(kUnits[state.range(0)], size_of(state));
  for (auto _ : state) {
    const std::string out = providers::redact_secrets(text, kKey);
    if (out.find("***") == std::string::npos) state.SkipWithError("nothing masked");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A live service's error event, the key echoed in it at its start and past
// what the failure keeps, built into a failure with its log line.
void BM_ProviderErrorOfAnEvent(benchmark::State& state) {
  char home[] = "/tmp/vokra-bench-XXXXXX";
  ::setenv("XDG_DATA_HOME", ::mkdtemp(home), 1);  // the failure's log line goes here
  secrets::forget_all();
  const std::string message = "Recognition error: " + kKey + " " + repeated("abcdQ7x9 Lm2/Zr8 \\u002b %2B ", state.range(0));
  for (auto _ : state) {
    const std::string error = providers::provider_error("live/dashscope", "task_failed", message, kKey);
    if (error.find(kKey) != std::string::npos || !error.ends_with("\u2026")) state.SkipWithError("kept the key or all");
    benchmark::DoNotOptimize(error);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

const long kSmall = bench::sized(256 << 10, 16 << 10);
const long kLarge = bench::sized(1 << 20, 64 << 10);

BENCHMARK(BM_RedactRemembered)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, {kSmall, kLarge}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactProviderText)->ArgsProduct({{0, 1}, {kSmall, kLarge}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderErrorOfAnEvent)
    ->Arg(bench::sized(1 << 20, 64 << 10))
    ->Arg(bench::sized(16 << 20, 256 << 10))
    ->Unit(benchmark::kMillisecond);

}  // namespace

VOKRA_BENCHMARK_MAIN()
