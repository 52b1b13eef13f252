// Where to cut a long recording so that its pieces can be decoded apart and
// at once: in its pauses, never inside a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vokra::server {

// Offsets (ascending, each in the middle of a pause) that divide `audio` into
// pieces of about `target` samples and none under `min_piece`. Speech with no
// pause long enough stays in one piece, however long.
std::vector<std::size_t> pause_cuts(std::span<const std::int16_t> audio, std::size_t target, std::size_t min_piece);

}  // namespace vokra::server

namespace vokra::server {

// Cuts a stream in its pauses as the audio arrives, so that where a
// recording is cut depends on the audio alone, never on how fast it came.
// A piece is cut at the first pause (150 ms of quiet) once it is `target`
// samples long, in that pause's first part; quiet is judged against the
// levels of the piece's first `target` samples.
class PauseCutter {
 public:
  explicit PauseCutter(std::size_t target);
  void push(std::span<const std::int16_t> samples);
  void finish();  // no more audio: no further cuts
  // Ascending positions, in samples from the stream's start.
  const std::vector<std::size_t>& cuts() const { return cuts_; }
  // The first cut after `pos`, or SIZE_MAX.
  std::size_t next_cut_after(std::size_t pos) const;
  // Every cut before this position is known.
  std::size_t settled() const;

 private:
  void frame(long level);

  std::size_t target_frames_;
  std::vector<long> levels_;  // frames of the current piece
  std::size_t piece_frame_ = 0;
  std::size_t frames_ = 0;
  long threshold_ = -1;  // unknown until the piece is `target` long
  std::size_t run_ = 0;
  long sum_ = 0;
  std::size_t in_frame_ = 0;
  std::size_t received_ = 0;
  bool finished_ = false;
  std::vector<std::size_t> cuts_;
};

}  // namespace vokra::server
