#include "audio_split.h"

#include <algorithm>
#include <cstdlib>

namespace vokra::server {
namespace {

constexpr std::size_t kFrame = 160;      // 10 ms at 16 kHz
constexpr std::size_t kMinPauseFrames = 15;  // 150 ms: longer than the gaps inside a word

long quiet_threshold(std::vector<long> sorted) {
  auto nth = [&](std::size_t n) {
    auto it = sorted.begin() + static_cast<std::ptrdiff_t>(n);
    std::nth_element(sorted.begin(), it, sorted.end());
    return *it;
  };
  const long floor = nth(sorted.size() / 10);
  const long median = nth(sorted.size() / 2);
  return std::min(floor * 2 + 30, median / 4);
}

struct Pause {
  std::size_t first;  // frame
  std::size_t frames;
  std::size_t middle() const { return (first + frames / 2) * kFrame; }
};

std::vector<Pause> find_pauses(std::span<const std::int16_t> audio) {
  const std::size_t frames = audio.size() / kFrame;
  std::vector<long> level(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    long sum = 0;
    for (std::size_t i = 0; i < kFrame; ++i) sum += std::labs(audio[f * kFrame + i]);
    level[f] = sum / static_cast<long>(kFrame);
  }
  if (level.empty()) return {};
  // Quiet is measured against the recording's own noise floor, so a noisy
  // room's pauses count; and well under its typical level, so a recording
  // with no pause at all has none.
  const long threshold = quiet_threshold(level);
  std::vector<Pause> pauses;
  for (std::size_t f = 0; f < frames;) {
    if (level[f] > threshold) {
      ++f;
      continue;
    }
    std::size_t end = f;
    while (end < frames && level[end] <= threshold) ++end;
    if (end - f >= kMinPauseFrames) pauses.push_back({f, end - f});
    f = end;
  }
  return pauses;
}

}  // namespace

std::vector<std::size_t> pause_cuts(std::span<const std::int16_t> audio, std::size_t target, std::size_t min_piece) {
  std::vector<std::size_t> cuts;
  if (target == 0) return cuts;
  const auto pauses = find_pauses(audio);
  const std::size_t size = audio.size();
  std::size_t pos = 0;
  while (size - pos >= target + min_piece) {
    // The pause nearest the ideal cut; failing that, the first one after it.
    const std::size_t ideal = pos + target;
    const std::size_t lo = pos + std::max(min_piece, target / 2);
    const std::size_t hi = std::min(pos + target + target / 2, size - min_piece);
    const Pause* best = nullptr;
    auto distance = [ideal](const Pause& p) { return p.middle() > ideal ? p.middle() - ideal : ideal - p.middle(); };
    for (const auto& p : pauses) {
      const std::size_t m = p.middle();
      if (m < lo || m >= hi) continue;
      if (!best || distance(p) < distance(*best)) best = &p;
    }
    if (!best) {
      for (const auto& p : pauses) {
        const std::size_t m = p.middle();
        if (m >= std::max(lo, hi) && m <= size - min_piece) {
          best = &p;
          break;
        }
      }
    }
    if (!best) break;
    cuts.push_back(best->middle());
    pos = best->middle();
  }
  return cuts;
}

PauseCutter::PauseCutter(std::size_t target) : target_frames_(std::max<std::size_t>(1, target / kFrame)) {}

void PauseCutter::push(std::span<const std::int16_t> samples) {
  received_ += samples.size();
  for (std::int16_t v : samples) {
    sum_ += std::labs(v);
    if (++in_frame_ == kFrame) {
      frame(sum_ / static_cast<long>(kFrame));
      sum_ = 0;
      in_frame_ = 0;
    }
  }
}

void PauseCutter::frame(long level) {
  const std::size_t index = frames_ - piece_frame_;
  ++frames_;
  levels_.push_back(level);
  if (levels_.size() == target_frames_) threshold_ = quiet_threshold(levels_);
  if (threshold_ < 0 || index < target_frames_) return;
  run_ = level <= threshold_ ? run_ + 1 : 0;
  if (run_ < kMinPauseFrames) return;
  // Cut in the middle of the pause's first 150 ms: known as soon as they
  // are, so a decoder following the stream waits for nothing longer.
  const std::size_t cut = frames_ - kMinPauseFrames + kMinPauseFrames / 2;
  cuts_.push_back(cut * kFrame);
  levels_.erase(levels_.begin(), levels_.begin() + static_cast<std::ptrdiff_t>(cut - piece_frame_));
  piece_frame_ = cut;
  threshold_ = -1;
  run_ = 0;
}

void PauseCutter::finish() { finished_ = true; }

std::size_t PauseCutter::next_cut_after(std::size_t pos) const {
  auto it = std::upper_bound(cuts_.begin(), cuts_.end(), pos);
  return it == cuts_.end() ? SIZE_MAX : *it;
}

std::size_t PauseCutter::settled() const {
  if (finished_) return received_;
  // A cut still to come lies at least this far into the frames seen.
  return frames_ > kMinPauseFrames ? (frames_ - kMinPauseFrames) * kFrame : 0;
}

}  // namespace vokra::server
