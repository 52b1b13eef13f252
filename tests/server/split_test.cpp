// Cutting a long recording into pieces: only in pauses, pieces of a useful size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "audio_split.h"

namespace vokra::server {
namespace {

struct Segment {
  std::int16_t level;  // 0 or a small value is a pause, a large one speech
  double sec;
};

std::vector<std::int16_t> build(const std::vector<Segment>& segments, int repeat = 1) {
  std::vector<std::int16_t> out;
  for (int r = 0; r < repeat; ++r)
    for (const auto& s : segments) out.insert(out.end(), static_cast<std::size_t>(s.sec * 16000), s.level);
  return out;
}

TEST(Split, CutsOnlyInPausesIntoPiecesOfAUsefulSize) {
  constexpr std::size_t kSec = 16000;
  struct Case {
    const char* name;
    std::vector<std::int16_t> audio;
    std::size_t cuts;     // expected number of cuts
    bool pauses_everywhere;  // then no piece is far longer than the target
  };
  const std::vector<Case> cases = {
      {"words with pauses", build({{9000, 0.4}, {0, 0.2}}, 100), 5, true},
      {"one long word", build({{9000, 60}}), 0, false},
      {"two long stretches and one pause", build({{9000, 30}, {0, 0.3}, {9000, 30}}), 1, false},
      {"gaps too short to be pauses", build({{9000, 0.4}, {0, 0.08}}, 130), 0, false},
      {"pauses over a noise floor", build({{9000, 0.4}, {150, 0.2}}, 100), 5, true},
      {"shorter than two pieces", build({{9000, 0.4}, {0, 0.2}}, 20), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cuts = pause_cuts(c.audio, 10 * kSec, 5 * kSec);
    EXPECT_EQ(cuts.size(), c.cuts);
    std::size_t prev = 0;
    for (std::size_t cut : cuts) {
      ASSERT_LT(cut, c.audio.size());
      EXPECT_LE(std::abs(c.audio[cut]), 150) << "cut inside speech at " << cut;
      EXPECT_GE(cut - prev, 5 * kSec) << "piece shorter than the minimum";
      if (c.pauses_everywhere) {
        EXPECT_LE(cut - prev, 12 * kSec) << "piece far from the target although pauses were there";
      }
      prev = cut;
    }
    if (!cuts.empty()) {
      EXPECT_GE(c.audio.size() - prev, 5 * kSec) << "last piece shorter than the minimum";
    }
  }
}

// The cutter follows a stream: its cuts depend on the audio alone, never on
// how it was sliced into frames, and a cut is never placed where the audio
// before it was already declared settled.
TEST(Split, StreamCutsDependOnTheAudioAloneAndComeBeforeTheirPlaceIsSettled) {
  constexpr std::size_t kSec = 16000;
  struct Case {
    const char* name;
    std::vector<std::int16_t> audio;
    std::size_t cuts;
  };
  const std::vector<Case> cases = {
      {"words with pauses", build({{9000, 0.4}, {0, 0.2}}, 100), 5},
      {"pauses over a noise floor", build({{9000, 0.4}, {150, 0.2}}, 100), 5},
      {"one long word", build({{9000, 60}}), 0},
      {"gaps too short to be pauses", build({{9000, 0.4}, {0, 0.08}}, 130), 0},
      {"one pause late", build({{9000, 30}, {0, 0.3}, {9000, 30}}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> first;
    for (std::size_t chunk : {std::size_t{1}, std::size_t{160}, std::size_t{3333}, c.audio.size()}) {
      SCOPED_TRACE(chunk);
      PauseCutter cutter(10 * kSec);
      std::vector<std::pair<std::size_t, std::size_t>> settled;  // {settled, cuts known then}
      for (std::size_t off = 0; off < c.audio.size(); off += chunk) {
        cutter.push(std::span(c.audio).subspan(off, std::min(chunk, c.audio.size() - off)));
        settled.emplace_back(cutter.settled(), cutter.cuts().size());
      }
      cutter.finish();
      EXPECT_EQ(cutter.settled(), c.audio.size());
      const auto& cuts = cutter.cuts();
      if (first.empty()) first = cuts;
      EXPECT_EQ(cuts, first) << "the same cuts whatever the frames";
      EXPECT_EQ(cuts.size(), c.cuts);
      std::size_t prev = 0;
      for (std::size_t cut : cuts) {
        EXPECT_LE(std::abs(c.audio[cut]), 150) << "cut inside speech at " << cut;
        EXPECT_GE(cut - prev, 10 * kSec) << "piece shorter than the target";
        prev = cut;
      }
      for (const auto& [pos, known] : settled) {
        const auto before = static_cast<std::size_t>(std::lower_bound(cuts.begin(), cuts.end(), pos) - cuts.begin());
        EXPECT_LE(before, known) << "a cut came before " << pos << " after that was settled";
      }
    }
  }
}

}  // namespace
}  // namespace vokra::server
