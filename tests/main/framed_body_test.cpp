/*
 * Checks how read_framed_body splits a binary request body into a JSON header and raw payload
 * bytes. A body starts with a four-byte little-endian length n, followed by n bytes of header, and
 * whatever remains is payload. The frame() helper builds such bodies and can state a false length.
 * The tests pass them to the reader with a record description that the header must fit, then check
 * the exact error texts, the split itself and the wording for a nested record.
 */
#include "main/framed_body.h"

#include <gtest/gtest.h>

#include "commands/records.h"

namespace vokra {
namespace {

// Without n the prefix is the header's true size: {"id":"a"} is 10 characters, so the bytes are
// 10, 0, 0, 0. Passing n changes only the prefix and not the bytes that follow, so 11 with that
// same header claims one byte more than the body holds.
shell::Bytes frame(std::string_view header, std::string_view payload = "", std::optional<std::uint32_t> n = {}) {
  std::uint32_t len = n.value_or(static_cast<std::uint32_t>(header.size()));
  // Each cast keeps the low eight bits, so the shifts lay the length out lowest byte first
  // whatever the byte order of the host.
  shell::Bytes b{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                 static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  b.insert(b.end(), header.begin(), header.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

struct FrameCase {
  const char* what;
  shell::Payload body;
  std::string error;  // empty: accepted; ends with ": " for a prefix match
};

// The texts are compared whole, including the position, so a change in the reader's wording or
// column counting fails here. Columns count from 1 within the header, not the body: in the case
// with two JSON values the first ends at column 10, a space takes 11, and the trailing character
// is reported at 12.
TEST(FramedBody, ChecksRunInOrderWithFixedTexts) {
  const std::vector<FrameCase> cases = {
      {"argument object", Json{{"id", "a"}, {"sampleRate", 16000}}, "Expected a binary request body"},
      {"0 bytes", shell::Bytes{}, "Binary request body is too short"},
      {"1 byte", shell::Bytes{1}, "Binary request body is too short"},
      {"3 bytes", shell::Bytes{0, 0, 0}, "Binary request body is too short"},
      {"n=0 exactly 4 bytes", frame(""), "Invalid request parameters: EOF while parsing a value at line 1 column 0"},
      {"n beyond the body", frame(R"({"id":"a"})", "", 11), "Binary request body has an invalid header length"},
      {"n = 2^32-1, short body", frame("{}", "", 0xFFFFFFFFu), "Binary request body has an invalid header length"},
      {"two JSON values in the header", frame(R"({"id":"a"} {"id":"b"})"),
       "Invalid request parameters: trailing characters at line 1 column 12"},
      {"missing required field", frame(R"({"sampleRate":16000})"),
       "Invalid request parameters: missing field `id` at line 1 column 20"},
      {"wrong type", frame(R"({"id":"a","sampleRate":-1})"),
       "Invalid request parameters: invalid value: integer `-1`, expected u32 at line 1 column 26"},
      {"duplicate field", frame(R"({"id":"a","id":"b"})"), "Invalid request parameters: duplicate field `id` at line 1 column 15"},
      {"invalid UTF-8", frame("{\"id\":\"\xff\"}"), "Invalid request parameters: invalid unicode code point at line 1 column 9"},
      {"white space around the value", frame(" \n{\"id\":\"a\"}\t "), ""},
      {"exactly 4+n bytes", frame(R"({"id":"a","sampleRate":null})"), ""},
      {"array form", frame(R"(["a",8000])"), ""},
  };
  for (const auto& tc : cases) {
    auto r = commands::read_framed_body(tc.body, records::save_pcm_meta());
    if (tc.error.empty()) {
      // The error is read only when the result failed, since an accepted body has none to print.
      EXPECT_TRUE(r.ok()) << tc.what << ": " << (r ? "" : r.error());
    } else if (tc.error.ends_with(": ")) {
      ASSERT_FALSE(r.ok()) << tc.what;
      EXPECT_TRUE(r.error().starts_with(tc.error)) << tc.what << ": " << r.error();
      EXPECT_GT(r.error().size(), tc.error.size()) << tc.what << ": the reader's reason is missing";
    } else {
      // A body accepted by mistake ends the whole test here, before error() is read, so the cases
      // after it do not run.
      ASSERT_FALSE(r.ok()) << tc.what;
      EXPECT_EQ(r.error(), tc.error) << tc.what;
    }
  }
}

TEST(FramedBody, SplitsHeaderAndPayloadWithoutParsingThePayload) {
  // The payload looks like JSON (and like a second header); it stays bytes.
  auto r = commands::read_framed_body(frame(R"({"id":"rec-1"})", R"({"id":"other"} garbage)"),
                                      records::save_pcm_meta());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->header["id"], "rec-1");
  // The header sent has no sampleRate; leaving it out is accepted and it reads as null, whereas a
  // missing id is an error.
  EXPECT_TRUE(r->header["sampleRate"].is_null());
  EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), R"({"id":"other"} garbage)");

  // The body ends right after its header, 4 + 10 = 14 bytes, which gives an empty payload and not
  // a length error.
  auto empty = commands::read_framed_body(frame(R"({"id":"x"})"), records::save_pcm_meta());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->payload.empty());

  // Binary payload bytes, a zero among them, arrive unchanged.
  auto bin = commands::read_framed_body(frame(R"({"id":"x"})", std::string_view("\x00\x01\xff", 3)),
                                        records::save_pcm_meta());
  ASSERT_TRUE(bin.ok());
  // The payload was passed with an explicit length of 3, because a string_view made from the bare
  // literal would stop at its leading zero and send nothing.
  EXPECT_EQ(bin->payload, (shell::Bytes{0x00, 0x01, 0xff}));
}

TEST(FramedBody, NestedRecordErrorsNameTheRecord) {
  auto r = commands::read_framed_body(frame(R"({"sample_rate":16000,"asr_config":"x"})"),
                                      records::cloud_transcribe_request());
  ASSERT_FALSE(r.ok());
  // A string stands where the nested record belongs. Only the record's name is looked for, so the
  // rest of the message may change freely.
  EXPECT_NE(r.error().find("struct AsrProviderConfig"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace vokra
