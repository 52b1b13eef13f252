/*
 * Tests a reader that checks JSON against tables of typed fields and hands back a normalised value
 * or an error text. One route takes values already parsed: parse feeds read_value and read_record.
 * The other, read_record_text, works straight from text, so its errors also carry a line and
 * column. The record definitions in the middle are shared by the tests below them, so a change to
 * a field's order, type or name shifts expected dumps, error texts and columns in several tables.
 */
#include "common/args.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace vokra::args {
namespace {

// Invalid JSON marks the test failed but still returns a null value, so the caller runs on. EXPECT
// is used because gtest's ASSERT macros need a function returning void.
Json parse(const char* text) {
  auto r = parse_json_strict(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}

// Each row sets want or reason and leaves the other null; want decides which branch of the loop
// checks it. Integer types refuse any number written as a float, even a whole one such as 5.0,
// while Number takes integers and dumps them as floats, 300 becoming 300.0. An error quotes the
// parsed number, not its spelling, so 1e2 is reported as `100.0`.
TEST(ReadValue, TypesByTable) {
  struct Case {
    Type type;
    const char* json;
    const char* want;    // normalised value, or nullptr when refused
    const char* reason;  // part of the reason when refused
  };
  const Case cases[] = {
      {Type::Text, R"("x")", R"("x")", nullptr},
      {Type::Text, "1", nullptr, "invalid type: integer `1`, expected a string"},
      {Type::Text, "null", nullptr, "invalid type: null, expected a string"},
      {Type::OptText, "null", "null", nullptr},
      {Type::OptText, "true", nullptr, "invalid type: boolean `true`, expected a string"},
      {Type::Bool, "false", "false", nullptr},
      {Type::Bool, R"("true")", nullptr, R"(invalid type: string "true", expected a boolean)"},
      {Type::OptBool, "null", "null", nullptr},
      {Type::U64, "5", "5", nullptr},
      {Type::U64, "18446744073709551615", "18446744073709551615", nullptr},
      {Type::U64, "5.0", nullptr, "invalid type: floating point `5.0`, expected u64"},
      {Type::U64, "1e2", nullptr, "invalid type: floating point `100.0`, expected u64"},
      {Type::U64, "-1", nullptr, "invalid value: integer `-1`, expected u64"},
      {Type::U64, "18446744073709551616", nullptr, "expected u64"},
      {Type::U64, R"("5")", nullptr, R"(invalid type: string "5", expected u64)"},
      {Type::OptU64, "null", "null", nullptr},
      {Type::OptU64, "5.0", nullptr, "expected u64"},
      {Type::U32, "4294967295", "4294967295", nullptr},
      {Type::U32, "4294967296", nullptr, "invalid value: integer `4294967296`, expected u32"},
      {Type::U32, "16000.0", nullptr, "expected u32"},
      {Type::Number, "300", "300.0", nullptr},
      {Type::Number, "-2.5e1", "-25.0", nullptr},
      {Type::Number, R"("3")", nullptr, "expected f64"},
      {Type::OptNumber, "null", "null", nullptr},
      {Type::TextList, R"(["a","b"])", R"(["a","b"])", nullptr},
      {Type::TextList, "[]", "[]", nullptr},
      {Type::TextList, R"(["a",2])", nullptr, "invalid type: integer `2`, expected a string"},
      {Type::TextList, R"("a")", nullptr, "expected a sequence"},
      {Type::OptTextList, "null", "null", nullptr},
      {Type::Value, "null", "null", nullptr},
      {Type::Value, R"({"b":1,"a":2})", R"({"b":1,"a":2})", nullptr},
      {Type::OptValue, "null", "null", nullptr},
      {Type::OptValue, "[1]", "[1]", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_value(c.type, parse(c.json));
    if (c.want) {
      // The assertion has to be fatal, since the next line dereferences the result. A failing row
      // therefore ends the test and later rows are not run.
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_EQ(compact_dump(*r), c.want) << c.json;
    } else {
      ASSERT_FALSE(r.ok()) << c.json << " accepted as " << compact_dump(*r);
      // Looks for the reason as a substring, which lets a row give just the part that matters,
      // such as "expected u64" for the number one above the u64 maximum.
      EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.json << ": " << r.error();
    }
  }
}

// Both lists are written by hand, so a new Type is not covered until it is added to one of them.
TEST(ReadValue, OptionalTypesAreTheOnesThatAllowAbsence) {
  for (Type t : {Type::OptText, Type::OptBool, Type::OptU32, Type::OptU64, Type::OptNumber, Type::OptTextList,
                 Type::OptValue, Type::OptRecord}) {
    EXPECT_TRUE(is_optional(t));
  }
  for (Type t : {Type::Text, Type::Bool, Type::U32, Type::U64, Type::Number, Type::TextList, Type::Value,
                 Type::Record, Type::RecordList}) {
    EXPECT_FALSE(is_optional(t));
  }
}

// Field order matters in these definitions: it is the order of normalised output and the order in
// which array elements are matched. The record name appears in error texts. A nested definition is
// passed by address, so it is declared before the record that uses it.
const RecordDef kConfig{"AsrProviderConfig",
                        {{"provider", Type::Text}, {"app_id", Type::OptText}, {"api_key", Type::OptText},
                         {"extra", Type::OptValue}}};
const RecordDef kRequest{"CloudTranscribeRequest",
                         {{"audio_b64", Type::Text},
                          {"sample_rate", Type::OptU32},
                          {"asr_config", Type::Record, &kConfig},
                          {"hotwords", Type::OptTextList}}};
const RecordDef kImage{"DiagImage", {{"name", Type::Text}, {"size", Type::U64}}};
const RecordDef kZip{"DiagnosticsZipRequest", {{"description", Type::Text}, {"images", Type::RecordList, &kImage}}};

// Members the definition lacks are dropped at both levels, and absent optional fields come out as
// null. The dump is compared as text so that member order is checked too.
TEST(ReadRecord, FromObjectNormalisesToDeclaredOrder) {
  auto r = read_record(kRequest, parse(R"({"unknown":1,"asr_config":{"provider":"groq","zzz":true},
                                           "audio_b64":"AAAA"})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(compact_dump(*r),
            R"({"audio_b64":"AAAA","sample_rate":null,"asr_config":{"provider":"groq","app_id":null,)"
            R"("api_key":null,"extra":null},"hotwords":null})");
}

// Elements are matched by position, in the nested record as well: "k" is third in the inner array
// and so lands in api_key.
TEST(ReadRecord, FromArrayInFieldOrder) {
  auto r = read_record(kRequest, parse(R"(["AAAA",16000,["groq",null,"k",{}],["w"]])"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["sample_rate"], 16000);
  EXPECT_EQ((*r)["asr_config"]["api_key"], "k");
  EXPECT_EQ((*r)["hotwords"][0], "w");
}

// Arrays have two length errors: too few elements names the record and its field count, too many
// says fewer were expected. Faults inside a nested record or list element surface as the error of
// the whole read.
TEST(ReadRecord, Refusals) {
  struct Case {
    const RecordDef* def;
    const char* json;
    const char* reason;
  };
  const Case cases[] = {
      {&kRequest, R"("x")", R"(invalid type: string "x", expected struct CloudTranscribeRequest)"},
      {&kRequest, "null", "invalid type: null, expected struct CloudTranscribeRequest"},
      {&kRequest, R"({"asr_config":{"provider":"p"}})", "missing field `audio_b64`"},
      {&kRequest, R"({"audio_b64":"A","asr_config":{}})", "missing field `provider`"},
      {&kRequest, R"({"audio_b64":"A","sample_rate":1.5,"asr_config":{"provider":"p"}})", "expected u32"},
      {&kRequest, R"({"audio_b64":"A","asr_config":3})", "expected struct AsrProviderConfig"},
      {&kRequest, R"(["A",16000])", "invalid length 2, expected struct CloudTranscribeRequest with 4 elements"},
      {&kRequest, R"(["A",1,["p",null,null,null],null,5])",
       "invalid length 5, expected fewer elements in array"},
      {&kZip, R"({"description":"d","images":[{"name":"a","size":1},{"name":"b","size":-3}]})",
       "invalid value: integer `-3`, expected u64"},
      {&kZip, R"({"description":"d","images":{}})", "expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = read_record(*c.def, parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.json << ": " << r.error();
  }
}

// Every fault of a record's text names where it was found: the column of
// the character the reader was about to take.
TEST(ReadRecordText, FaultsCarryTheirPosition) {
  // Whitespace around the record is accepted, unlike the second object that a row below puts after
  // it.
  EXPECT_TRUE(read_record_text(kImage, "  {\"name\":\"a\",\"size\":3}\n").ok());
  struct Case {
    const RecordDef* def;
    std::string text;
    std::string error;
  };
  // Columns count from 1. In the first row the second "name" fills columns 22 to 27, so the repeat
  // is reported at the colon, 28. A missing field is reported at the closing brace, once no more
  // members can come. When the text has run out, the column is that of the last character read, or
  // 0 on an empty line. Repeats are refused among unknown members and inside free-form values too.
  const Case cases[] = {
      {&kImage, R"({"name":"a","size":3,"name":"b"})", "duplicate field `name` at line 1 column 28"},
      {&kImage, R"({"name":"a","size":3,"x":1,"x":2})", "duplicate field `x` at line 1 column 31"},
      {&kImage, R"({"name":"a","size":3}{"x":1})", "trailing characters at line 1 column 22"},
      {&kImage, R"({"name":"a","size":3.0})", "invalid type: floating point `3.0`, expected u64 at line 1 column 23"},
      {&kImage, R"({"name":"a","size":"3"})", R"(invalid type: string "3", expected u64 at line 1 column 23)"},
      {&kImage, "{\"name\":\"a\",\n \"size\":-1}", "invalid value: integer `-1`, expected u64 at line 2 column 11"},
      {&kImage, R"({"name":"a"})", "missing field `size` at line 1 column 12"},
      {&kImage, R"({"name":"a","size":3,})", "trailing comma at line 1 column 22"},
      {&kImage, R"({"name":"a" "size":3})", "expected `,` or `}` at line 1 column 13"},
      {&kImage, R"({"name":"a","size":NaN})", "expected value at line 1 column 20"},
      {&kImage, R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {&kRequest, R"({"audio_b64":"","asr_config":{"provider":"p","extra":{"a":1,"a":2}}})", "duplicate field `a` at line 1 column 67"},
      {&kImage, R"(["a"])", "invalid length 1, expected struct DiagImage with 2 elements at line 1 column 5"},
      {&kImage, R"(["a",1,[2,3],{"x":[]}])", "invalid length 4, expected fewer elements in array at line 1 column 22"},
      {&kImage, R"("a")", R"(invalid type: string "a", expected struct DiagImage at line 1 column 3)"},
      {&kImage, "", "EOF while parsing a value at line 1 column 0"},
      {&kImage, "\n", "EOF while parsing a value at line 2 column 0"},
      {&kZip, R"({"description":"d","images":[{"name":"a","size":1},{"name":"b","size":-3}]})",
       "invalid value: integer `-3`, expected u64 at line 1 column 73"},
      {&kZip, R"({"description":"d","images":{}})", "invalid type: map, expected a sequence at line 1 column 29"},
      {&kRequest, R"({"audio_b64":"","hotwords":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 34"},
      {&kRequest, R"({"audio_b64":""})", "missing field `asr_config` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto r = read_record_text(*c.def, c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Compares the whole message, unlike the substring checks above, because the position at its
    // end is what is being tested.
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(ReadRecordText, ReadsAsTheValueReaderAndBoundsNesting) {
  // Mixes an unknown member, fields out of declared order and a nested record given as an array,
  // so that both readers must normalise the same way.
  const std::string text = R"({"x":[1],"hotwords":["w"],"asr_config":["groq",null,"k",{"a":[true]}],"audio_b64":"AA"})";
  auto from_text = read_record_text(kRequest, text);
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(compact_dump(*from_text), compact_dump(*read_record(kRequest, parse(text.c_str()))));

  // The record and its config are two levels; 125 more reach the limit of 127.
  auto nested = [](int n) {
    return R"({"audio_b64":"","asr_config":{"provider":"p","extra":)" + std::string(n, '[') + std::string(n, ']') + "}}";
  };
  EXPECT_TRUE(read_record_text(kRequest, nested(125)).ok());
  // The text before the brackets is 53 characters long, so the 126th opening bracket, which would
  // be level 128, stands at column 53 + 126 = 179.
  EXPECT_EQ(read_record_text(kRequest, nested(126)).error(), "recursion limit exceeded at line 1 column 179");
}

// A header of a hundred thousand members the record does not know is read
// whole, and one of them given again is still found, however late.
TEST(ReadRecordText, ManyUnknownMembersAndARepeatAmongThem) {
  // The object is left open here so that two endings can be added: one valid, one repeating a key.
  std::string text = R"({"name":"a")";
  for (int i = 0; i < 100000; ++i) text += fmt::format(R"(,"k{}":{{"v":{}}})", i, i);
  auto r = read_record_text(kImage, text + R"(,"size":3})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(compact_dump(*r), R"({"name":"a","size":3})");
  // Repeats k0, the first unknown member, so the reader must still remember it after all the
  // others.
  const std::string repeated = text + R"(,"k0":1,"size":3})";
  EXPECT_EQ(read_record_text(kImage, repeated).error(),
            fmt::format("duplicate field `k0` at line 1 column {}", repeated.size() - 11));
}

}  // namespace
}  // namespace vokra::args
