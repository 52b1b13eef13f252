// Reading JSON from outside: objects of 25,000 to 100,000 members (a bridge
// frame's arguments, an imported configuration, a provider's answer) with
// both readers and the record reader of framed headers, and refusing a value
// nested 100,000 deep. Each must cost about linear time: 100,000 members in
// well under a second.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "benchmark_main.h"
#include "common/args.h"
#include "common/json.h"

namespace {

using namespace vokra;

std::string wide_object(long members) {
  std::string text = "{";
  for (long i = 0; i < members; ++i) text += fmt::format(R"({}"key-{}":{{"v":[{},"x"]}})", i ? "," : "", i, i);
  return text + "}";
}

void BM_StrictManyMembers(benchmark::State& state) {
  const std::string text = wide_object(state.range(0));
  for (auto _ : state) {
    auto v = parse_json_strict(text);
    if (!v || v->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("not read whole");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictManyMembers)->Arg(25'000)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_LenientManyMembers(benchmark::State& state) {
  const std::string text = wide_object(state.range(0));
  for (auto _ : state) {
    auto v = parse_json_lenient(text);
    if (!v || v->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("not read whole");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LenientManyMembers)->Arg(25'000)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A framed header whose record knows two of its members.
void BM_RecordTextManyUnknownMembers(benchmark::State& state) {
  static const args::RecordDef kImage{"DiagImage", {{"name", args::Type::Text}, {"size", args::Type::U64}}};
  std::string text = wide_object(state.range(0));
  text.pop_back();
  text += R"(,"name":"a","size":3})";
  for (auto _ : state) {
    auto v = args::read_record_text(kImage, text);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RecordTextManyUnknownMembers)->Arg(25'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_RefuseDeepNesting(benchmark::State& state) {
  const std::string text = std::string(100'000, '[') + std::string(100'000, ']');
  for (auto _ : state) {
    auto v = parse_json_lenient(text);
    if (v) state.SkipWithError("deep nesting was read");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RefuseDeepNesting)->Unit(benchmark::kMicrosecond);

}  // namespace

VOKRA_BENCHMARK_MAIN()
