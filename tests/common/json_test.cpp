#include "common/json.h"
#include "common/answer_body.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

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

// One reading of the Content-Type gives both what the body is and its
// charset: text under a JSON type is refused as misread, text under any
// other is the transcript, and a header whose type breaks HTTP's grammar
// is believed in nothing, neither its type nor its charset.
TEST(AnswerJudge, TheContentTypeIsReadAsHttpWritesIt) {
  constexpr const char* kNotJson = "names JSON, but the body is not JSON";
  struct Row {
    const char* content_type;
    bool json;  // the body is refused as text under a JSON label
  };
  const Row rows[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"  application/json\t", true},
      {"application/json ; charset=utf-8", true},
      {"application/json;charset=utf-8;foo=\"a b\"", true},
      {"application/problem+json", true},
      {"application/vnd.api+JSON; charset=utf-8", true},
      {"text/json", true},
      {"TEXT/Json;charset=UTF-8", true},
      {"text/plain; charset=utf-8", false},
      {"application/jsonl", false},
      {"application/json-seq", false},
      {"application/json+xml", false},
      {"text/html; note=\"application/json\"", false},
      // Malformed: not a JSON type whatever words it holds.
      {"json", false},
      {"application/", false},
      {"/json", false},
      {"application /json", false},
      {"application/ json", false},
      {"application/json charset=utf-8", false},
      {"application/json, text/plain", false},
      {"\"application/json\"", false},
      {"; charset=utf-8", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content_type);
    auto read = read_answer_body("hello there", row.content_type);
    auto parsed = parse_answer_json("hello there", row.content_type);
    ASSERT_FALSE(parsed.ok());
    if (row.json) {
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.error().find(kNotJson), std::string::npos) << read.error();
      EXPECT_NE(parsed.error().find(kNotJson), std::string::npos) << parsed.error();
    } else {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->text, "hello there");
      EXPECT_FALSE(read->json.has_value());
      EXPECT_EQ(parsed.error().find(kNotJson), std::string::npos) << parsed.error();
    }
  }

  // The charset is read behind a type of any case and spacing, and only
  // behind one that is well-formed.
  const std::string gbk = "{\"text\":\"\xC4\xE3\xBA\xC3\"}";  // 你好
  for (const char* header : {"Application/JSON ;charset=GBK", " text/json; CHARSET=\"gbk\" ", "text/plain;charset=gbk"}) {
    auto read = parse_answer_json(gbk, header);
    ASSERT_TRUE(read.ok()) << header << ": " << read.error();
    EXPECT_EQ((*read)["text"], "\u4F60\u597D") << header;
  }
  for (const char* header : {"application /json; charset=gbk", "application/json charset=gbk", "json; charset=gbk"}) {
    auto read = parse_answer_json(gbk, header);
    ASSERT_FALSE(read.ok()) << header;
    EXPECT_NE(read.error().find("names no charset"), std::string::npos) << header << ": " << read.error();
  }

  // A refusal names the charset as the header gave it, but only its start:
  // a peer's header may name anything at any length.
  const std::string long_name(60000, 'a');
  for (const std::string& name : {long_name, "x\xC3\xA9" + std::string(20000, 'b')}) {
    for (const std::string& header :
         {"application/json; charset=" + name, "text/plain; charset=gbk; charset=" + name}) {
      auto read = parse_answer_json(gbk + "\xFF", header);
      ASSERT_FALSE(read.ok());
      EXPECT_LT(read.error().size(), 300u) << read.error().substr(0, 300);
      EXPECT_TRUE(is_valid_utf8(read.error()));
    }
  }
}

}  // namespace
}  // namespace vokra
