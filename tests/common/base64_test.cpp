/*
 * Pins a base64 encoder and decoder to fixed pairs and to each other, then lists near misses the
 * decoder must refuse, each with its reason. The first test decodes what it encodes; the second
 * only decodes.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace vokra::base64 {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(encode(raw), text);
    auto back = decode_to_string(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    EXPECT_EQ(*back, raw);
  }
  // Holds each byte value once. 256 is 85 groups of three plus one byte, so this text also ends in
  // padding.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto back = decode(encode(all));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, all);
}

TEST(Base64, DecoderIsStrict) {
  // In "Zh==" the h is 33, binary 100001: the byte takes its top two bits and 0001 is left over,
  // where "Zg==" leaves 0000.
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "Invalid input length."},             // padding missing
      {"Zm8", "Invalid input length."},
      {"Zm9v\n", "Invalid input length."},
      {"Zm 9", "Invalid symbol 32, offset 2."},
      {"Zm9-", "Invalid symbol 45, offset 3."},      // URL-safe alphabet
      {"Zg==Zg==", "Invalid padding"},              // padding in the middle
      {"Z===", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zg=A", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // non-zero unused bits
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, reason] : cases) {
    auto r = decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().find(reason), std::string::npos) << text << ": " << r.error();
  }
}

}  // namespace
}  // namespace vokra::base64
