#include "common/json.h"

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
