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
