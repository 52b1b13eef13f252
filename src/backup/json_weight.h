// What a JSON text would cost as a tree, weighed before the tree is built.
//
// A tree of many tiny values (`[0,0,0,...]`) takes many times the bytes of
// its text, so a file of moderate size could still fill memory once parsed.
// The weight comes from one pass of nlohmann's event parser that keeps
// nothing but a count per open container, and charges each value, member,
// string and container buffer at the heap blocks the tree holds for it.
#pragma once

#include <cstdint>
#include <string_view>

namespace vokra::backup {

// A tree may take at most this many times the bytes of its text: our own
// documents, indented, take three to four; records written compactly up to
// six; a list of bare zeros eight, of empty lists or strings sixteen and more.
inline constexpr std::uint64_t kTreeBytesPerTextByte = 6;

// The tree bytes of `text`, counted until they pass `stop_above` (the count
// then ends there) or until the first syntax error, which the real parser
// reports afterwards: the tree it builds up to there weighs no more.
std::uint64_t json_tree_bytes(std::string_view text, std::uint64_t stop_above);

// Whether a tree of `text` stays within kTreeBytesPerTextByte times its size
// (with a small floor, so short texts never fail it).
bool json_tree_fits(std::string_view text);

}  // namespace vokra::backup
