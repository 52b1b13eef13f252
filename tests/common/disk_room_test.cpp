// What a write refused for want of room tells the user: sizes a person
// reads, and the reserve named as the reason when the bytes themselves are
// free. One function says it for every place that refuses.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/disk_room.h"

namespace vokra::paths {
namespace {

constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;

TEST(SizeText, ReadsAsAPersonReadsIt) {
  struct Case {
    std::uint64_t bytes;
    Rounding rounding;
    const char* text;
  };
  const std::vector<Case> cases{
      {0, Rounding::Nearest, "0 B"},
      {1, Rounding::Nearest, "1 B"},
      {1023, Rounding::Up, "1023 B"},
      {1024, Rounding::Nearest, "1.0 KiB"},
      {1536, Rounding::Nearest, "1.5 KiB"},
      {519476772, Rounding::Nearest, "495.4 MiB"},
      {MiB + 1, Rounding::Up, "1.1 MiB"},
      {MiB + 1, Rounding::Down, "1.0 MiB"},
      {2 * MiB - 1, Rounding::Down, "1.9 MiB"},
      {GiB - 1, Rounding::Nearest, "1.0 GiB"},  // never "1024.0 MiB"
      {GiB - 1, Rounding::Down, "1023.9 MiB"},
      {5 * GiB, Rounding::Nearest, "5.0 GiB"},
      {UINT64_MAX, Rounding::Down, "16383.9 PiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes, c.rounding), c.text) << c.bytes;
}

// Every place that refuses a write for want of room, as it calls the one
// function: short of the bytes themselves, and short only of the reserve.
TEST(RoomRefusal, EveryPlaceSaysWhatItTakesAndWhyInOneShape) {
  struct Place {
    const char* action;
    const char* place;
    const char* outcome;
    std::uint64_t copies;
  };
  const std::vector<Place> places{
      {"save this backup", "", "nothing was written", 1},
      {"restore this backup", "", "nothing was changed", 1},
      {"download this backup", ", and as much again to unpack it", "nothing was changed", 2},
      {"download this backup", " in the temporary folder", "nothing was changed", 1},
      {"download this backup", " to unpack it in the data folder", "nothing was changed", 1},
      {"download this update", " in the temporary folder", "nothing was written", 1},
  };
  const Room room{430 * MiB, 366 * MiB, 64 * MiB};
  for (const auto& p : places) {
    SCOPED_TRACE(p.action + std::string(p.place));
    const std::string head = fmt::format("Not enough free disk space to {}: it takes ", p.action);
    // More than is free at all.
    EXPECT_EQ(room_refusal(p.action, 519476772, p.place, room, p.outcome, p.copies),
              fmt::format("{}495.5 MiB{}, with 430.0 MiB free; {}", head, p.place, p.outcome));
    // Free, but not with the reserve kept.
    const std::uint64_t within = 400 * MiB / p.copies;
    EXPECT_EQ(room_refusal(p.action, within, p.place, room, p.outcome, p.copies),
              fmt::format("{}{}{}, with 430.0 MiB free, and 64.0 MiB must stay free so the disk never fills up; {}",
                          head, size_text(within, Rounding::Up), p.place, p.outcome));
  }
  // Twice a size that fits once is past what is free.
  EXPECT_TRUE(room_refusal("download this backup", 300 * MiB, ", and as much again to unpack it", room,
                           "nothing was changed", 2)
                  .ends_with(", with 430.0 MiB free; nothing was changed"));
  // The reserve is named as it is, whether more or less than is free, and
  // rounded as what is free is: never "of the 9.4 MiB free 9.5 MiB are kept".
  struct Reserve {
    std::uint64_t free, reserve;
    const char* says;
  };
  for (const auto& r : std::vector<Reserve>{
           {9 * MiB + 460 * KiB, 64 * MiB, "with 9.4 MiB free, and 64.0 MiB must stay free"},
           {9 * MiB + 460 * KiB, 9 * MiB + 500 * KiB, "with 9.4 MiB free, and 9.4 MiB must stay free"},
           {9 * MiB + 460 * KiB, 9 * MiB + 459 * KiB, "with 9.4 MiB free, and 9.4 MiB must stay free"},
           {1000, 4096, "with 1000 B free, and 4.0 KiB must stay free"},
       }) {
    const Room tight{r.free, r.free > r.reserve ? r.free - r.reserve : 0, r.reserve};
    EXPECT_EQ(room_refusal("restore this backup", 512, "", tight, "nothing was changed"),
              fmt::format("Not enough free disk space to restore this backup: it takes 512 B, {} so the disk never "
                          "fills up; nothing was changed",
                          r.says))
        << r.free << " " << r.reserve;
  }
  EXPECT_EQ(room_outgrown("download this update", 37 * MiB + 5, "the temporary folder", "the partial download was removed"),
            "Not enough free disk space to download this update: it took more than the 37.0 MiB the temporary folder "
            "has room for; the partial download was removed");
}

}  // namespace
}  // namespace vokra::paths
