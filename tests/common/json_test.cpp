#include "common/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace vokra {
namespace {

TEST(ParseJsonStrict, AcceptsOneValueWithWhiteSpaceAround) {
  auto r = parse_json_strict(" \n {\"b\":1,\"a\":[true,null,\"x\"]} \t");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(compact_dump(*r), R"({"b":1,"a":[true,null,"x"]})");  // insertion order kept
}

TEST(ParseJsonStrict, RefusesMalformedInput) {
  struct Case {
    const char* text;
    const char* reason_part;
  };
  const Case cases[] = {
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {R"({"a":{"b":[{"id":1,"x":0,"id":1}]}})", "duplicate field `id`"},
      {R"({"a":1} {"b":2})", "trailing characters"},
      {R"(1 2)", "trailing characters"},
      // The end of input is no trailing character; the reader says where it ran out.
      {"", "unexpected end of input"},
      {"", "line 1, column 1"},
      {"   ", "unexpected end of input"},
      {R"({"a":)", "unexpected end of input"},
      {"\"\xff\"", ""},  // invalid UTF-8 inside a string
      {"\xff", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.reason_part), std::string::npos) << c.text << " -> " << r.error();
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    if (std::string_view(c.reason_part) != "trailing characters") {
      EXPECT_EQ(r.error().find("trailing"), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

TEST(ParseJsonStrict, SameKeyInSiblingObjectsIsNoDuplicate) {
  auto r = parse_json_strict(R"([{"id":1},{"id":2}])");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[1]["id"], 2);
}

TEST(ParseJsonStrict, RefusesNestingBeyondTheLimit) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json_strict(ok).ok());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = parse_json_strict(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded");
}

// Objects of every size around the point where keys start to be found
// through an index, up to one far past it: members in their order, a key
// given again found wherever it stands.
TEST(ParseJson, ObjectsOfManyKeysKeepOrderAndFindRepeats) {
  for (const std::size_t n : {1u, 2u, 15u, 16u, 17u, 40u, 100000u}) {
    SCOPED_TRACE(n);
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i) text += fmt::format("{}\"k{}\":{{\"v\":[{}]}}", i ? "," : "", i, i);
    auto whole = parse_json_strict(text + "}");
    ASSERT_TRUE(whole.ok()) << whole.error();
    ASSERT_EQ(whole->size(), n);
    std::size_t i = 0;
    for (const auto& [k, v] : whole->items()) {
      ASSERT_EQ(k, fmt::format("k{}", i));
      ASSERT_EQ(v, Json({{"v", {i}}}));
      ++i;
    }
    EXPECT_EQ((*whole)[fmt::format("k{}", n - 1)]["v"][0], n - 1);

    // The first key and the last given again, after every other member.
    for (const std::size_t again : {std::size_t{0}, n - 1}) {
      const std::string repeated = text + fmt::format(",\"k{}\":\"again\"}}", again);
      auto strict = parse_json_strict(repeated);
      ASSERT_FALSE(strict.ok());
      EXPECT_EQ(strict.error(), fmt::format("duplicate field `k{}`", again));
      auto lenient = parse_json_lenient(repeated);
      ASSERT_TRUE(lenient.ok()) << lenient.error();
      ASSERT_EQ(lenient->size(), n);
      EXPECT_EQ(lenient->begin().key(), "k0");  // the last value, in the first one's place
      EXPECT_EQ((*lenient)[fmt::format("k{}", again)], "again");
    }
  }
}

TEST(ParseJson, BothReadersRefuseDeepNestingOfEitherKind) {
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100000, '}');
  const std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& deep : {arrays, objects, R"({"type":"x","code":)" + arrays + "}"}) {
    for (auto* parse : {&parse_json_strict, &parse_json_lenient}) {
      auto r = parse(deep);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "recursion limit exceeded");
    }
  }
}

TEST(CanonicalDump, SortsMembersAtEveryDepthAndKeepsArrayOrder) {
  Json v = Json::parse(R"({"z":1,"a":{"y":[3,1,{"b":0,"a":0}],"b":"é"},"M":null})");
  EXPECT_EQ(canonical_dump(v), R"({"M":null,"a":{"b":"é","y":[3,1,{"a":0,"b":0}]},"z":1})");
  EXPECT_EQ(compact_dump(v), R"({"z":1,"a":{"y":[3,1,{"b":0,"a":0}],"b":"é"},"M":null})");
}

TEST(CanonicalDump, NeverThrowsOnInvalidUtf8) {
  Json v = {{"k", std::string("a\xff")}};
  EXPECT_EQ(compact_dump(v), "{\"k\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(canonical_dump(v), "{\"k\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace vokra
