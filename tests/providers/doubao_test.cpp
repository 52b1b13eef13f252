// Doubao's binary frames (golden bytes, every decoding rule and error) and
// the one-shot recognition and connection test against a fake Doubao
// service that decodes what it receives.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "asr_fixture.h"
#include "fake_doubao_peer.h"
#include "providers/asr_doubao_realtime.h"
#include "providers/asr_doubao_stream.h"
#include "providers/doubao_protocol.h"
#include "providers/registry.h"
#include "silent_listener.h"

namespace vokra::providers {
namespace {

using testing::FakeDoubaoPeer;
using testing::be32;
using testing::doubao_error;
using testing::doubao_response;
using testing::doubao_result;
using Peer = FakeDoubaoPeer;

// Takes ints because values such as 0xff would be a narrowing error in a list of signed chars.
// Appending one by one also keeps zero bytes, which a C string literal would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// ---- codec ----

TEST(DoubaoCodec, ClientFramesHaveTheGoldenHeaderSizeAndGzipMember) {
  // The empty last packet the live finish sends: a gzip member of nothing,
  // level 6, mtime 0, OS byte 255.
  const std::string empty_member = bytes({0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});
  // The size field is the big-endian length of the compressed payload, not of the audio. Here no
  // audio still gives 20 bytes: a 10-byte gzip header, 2 bytes of deflate data and an 8-byte
  // trailer.
  EXPECT_EQ(encode_doubao_audio("", true), bytes({0x11, 0x22, 0x01, 0x00, 0, 0, 0, 20}) + empty_member);
  EXPECT_EQ(testing::zlib_gunzip(gzip_compress("")), "");

  const std::string pcm = "\x01\x02\x03\x04\xff\xfe";
  const std::string audio = encode_doubao_audio(pcm, false);
  // The high half of the second byte is the message type and the low half its flags: 0x20 is audio
  // with more to come, 0x22 above is the last audio packet.
  EXPECT_EQ(audio.substr(0, 4), bytes({0x11, 0x20, 0x01, 0x00}));
  // The 8 bytes taken off are the 4-byte header and the size field itself.
  EXPECT_EQ(audio.substr(4, 4), be32(static_cast<std::uint32_t>(audio.size() - 8)));
  EXPECT_EQ(testing::zlib_gunzip(audio.substr(8)), pcm);
  EXPECT_EQ(audio.substr(8, 10), bytes({0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff}));

  const std::string full = encode_doubao_full_request(R"({"a":1})");
  // Type 1 is the full request. The third byte is 0x11 instead of 0x01 because this payload is
  // JSON as well as gzip, while audio is gzip only.
  EXPECT_EQ(full.substr(0, 4), bytes({0x11, 0x10, 0x11, 0x00}));
  EXPECT_EQ(full.substr(4, 4), be32(static_cast<std::uint32_t>(full.size() - 8)));
  EXPECT_EQ(testing::zlib_gunzip(full.substr(8)), R"({"a":1})");
}

TEST(DoubaoCodec, DecodesServerFramesByTheirTypeFlagsAndCompression) {
  const std::string plain = R"({"result":{"text":"hi"}})";
  struct Case {
    const char* name;
    std::string frame;
    std::string text;
    bool is_last;
  };
  // The flags argument of doubao_response decides both whether a sequence number precedes the size
  // and whether the frame is last. 0x6 shares the bit 0x2 with both last cases and still is not
  // last, so testing that bit alone would fail here. In the final row the literal is split because
  // "\xffb" would be read as one longer hex escape.
  const Case cases[] = {
      {"sequence and last skip the sequence", doubao_response(plain, 0x3), plain, true},
      {"sequence, not last", doubao_response(plain, 0x1), plain, false},
      {"flags 0110 are not last", doubao_response(plain, 0x6), plain, false},
      {"last without sequence", doubao_response(plain, 0x2), plain, true},
      {"uncompressed, unserialized", bytes({0x11, 0x90, 0x00, 0x00}) + be32(2) + "ok", "ok", false},
      {"bytes after the payload are ignored", bytes({0x11, 0x90, 0x00, 0x00}) + be32(2) + "okEXTRA", "ok", false},
      {"bytes are kept as sent for the answer judge", bytes({0x11, 0x90, 0x00, 0x00}) + be32(3) + "a\xff" "b", "a\xff" "b", false},
  };
  for (const auto& c : cases) {
    auto f = decode_doubao_frame(c.frame);
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error();
    EXPECT_EQ(f->text, c.text) << c.name;
    EXPECT_EQ(f->is_last, c.is_last) << c.name;
    EXPECT_FALSE(f->is_error) << c.name;
    EXPECT_EQ(f->code, 0u) << c.name;
  }

  // An error frame carries its code and then a sized text, and decoding it succeeds: is_error
  // tells it from a result, and is_last is set because nothing useful follows it.
  const std::string message(30, 'm');
  auto e = decode_doubao_frame(doubao_error(45000081, message));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->text, message);
  EXPECT_EQ(e->code, 45000081u);
  EXPECT_TRUE(e->is_last && e->is_error);
  // A declared text longer than the frame still gives the error, by code.
  auto cut = decode_doubao_frame(bytes({0x11, 0xF0, 0x11, 0x00}) + be32(45000081) + be32(500) + message);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->text, "error code: 45000081");
  EXPECT_TRUE(cut->is_error);
}

TEST(DoubaoCodec, MalformedFramesGiveTheirErrorTexts) {
  // One byte over the 16 MiB bound: 16777216 + 1 zeros. They compress to a small frame, so the
  // limit has to act on the output while inflating, not on the size received.
  std::string bomb = doubao_response(std::string((16u << 20) + 1, '\0'), 0x0);
  // Each row fails at a different point. Three bytes are less than the header, and four leave no
  // room for a size. With 0x91 the first be32 is taken as the sequence, leaving "abc", one byte
  // short of a size. An error frame needs 8 bytes for code and size and gets 7. The type in the
  // message is the high half only, so 0xB3 is reported as 0xB0, and 0x20, which is valid from a
  // client, is unknown from a server.
  const std::pair<std::string, std::string> cases[] = {
      {bytes({0x11, 0x90, 0x11}), "Frame is too short"},
      {bytes({0x11, 0x90, 0x11, 0x00}), "Response frame is too short"},
      {bytes({0x11, 0x91, 0x11, 0x00}) + be32(1) + "abc", "Response frame is too short"},
      {bytes({0x11, 0xF0, 0x00, 0x00}) + "1234567", "Error frame is too short"},
      {bytes({0x11, 0x90, 0x00, 0x00}) + be32(100) + std::string(20, 'x'), "Incomplete payload: expected 100 bytes, received 20"},
      {bytes({0x11, 0xB3, 0x00, 0x00}) + be32(0), "Unknown message type: 0xB0"},
      {bytes({0x11, 0x20, 0x00, 0x00}) + be32(0), "Unknown message type: 0x20"},
      {bomb, "Failed to decompress gzip payload: the output is larger than 16777216 bytes"},
  };
  for (const auto& [frame, text] : cases) {
    auto f = decode_doubao_frame(frame);
    ASSERT_FALSE(f.ok()) << text;
    EXPECT_EQ(f.error(), text);
  }
  // Corrupt and truncated gzip: the decompressor's own words after the lead.
  std::string member = gzip_compress("hello hello hello");
  // Byte 12 lies past the 10-byte gzip header, so the damage is in the deflate data. Cutting 6
  // bytes below leaves 2 of the 8 trailer bytes, so the stream lacks its complete checksum and
  // length.
  std::string corrupt = member;
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0x55);
  for (const std::string& payload : {corrupt, member.substr(0, member.size() - 6), std::string("not gzip at all")}) {
    auto f = decode_doubao_frame(bytes({0x11, 0x90, 0x01, 0x00}) + be32(static_cast<std::uint32_t>(payload.size())) + payload);
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(f.error().starts_with("Failed to decompress gzip payload: ")) << f.error();
    // The message must be longer than the fixed lead, so the decompressor's detail cannot be lost
    // unnoticed.
    EXPECT_GT(f.error().size(), std::string_view("Failed to decompress gzip payload: ").size());
  }
}

TEST(DoubaoCodec, HotwordContextEscapesInsideTheRequest) {
  // Words are trimmed before duplicates are removed, so " alpha " and "alpha" become one entry.
  // Empty words are dropped and the first-seen order is kept.
  EXPECT_EQ(doubao_hotword_context({" alpha ", "alpha", "", "beta"}), R"({"hotwords":[{"word":"alpha"},{"word":"beta"}]})");
  EXPECT_EQ(doubao_hotword_context({}), std::nullopt);
  // The quote is escaped once here. In the full request below this whole object becomes a JSON
  // string value, so the same quote is escaped a second time and appears as three backslashes and
  // a quote.
  EXPECT_EQ(doubao_hotword_context({"say \"hi\""}), R"({"hotwords":[{"word":"say \"hi\""}]})");
  // Legacy console: the uid is the app id; the context is a string in corpus.
  EXPECT_EQ(doubao_full_request(16000, "app", {"a\"b"}),
            R"({"audio":{"bits":16,"channel":1,"format":"pcm","rate":16000},"request":{"corpus":{"context":"{\"hotwords\":[{\"word\":\"a\\\"b\"}]}"},)"
            R"("enable_itn":true,"enable_punc":true,"model_name":"bigmodel","result_type":"full","show_utterances":true},"user":{"uid":"app"}})");
  // Hotwords that are all blank after trimming count as none, so corpus is left out entirely
  // instead of being sent empty.
  EXPECT_EQ(doubao_full_request(0, "vokra", {" ", ""}).find("corpus"), std::string::npos);
}

// Without an override the socket is wss on the public host. An http base becomes ws with its host
// and port kept, which is how the tests below reach a local peer without TLS.
TEST(DoubaoSockets, LiveOnTheFlashHostOverTls) {
  AsrEnv env;
  EXPECT_EQ(doubao_socket_url(env, kDoubaoNostreamPath), "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_nostream");
  env.endpoints.doubao = "http://127.0.0.1:1";
  EXPECT_EQ(doubao_socket_url(env, "/p"), "ws://127.0.0.1:1/p");
}

// ---- one-shot and connection test ----

class DoubaoNostream : public testing::AsrTest {
 protected:
  // The waits are shortened because the silent cases below sit them out in full. The
  // acknowledgement timeout is reported in whole seconds, so 1500 ms appears as "after 1s" in the
  // expected messages.
  DoubaoNostream() {
    env.endpoints.doubao = fake.base();
    env.timings.task_started = std::chrono::milliseconds(1500);
    env.timings.result_base = std::chrono::milliseconds(1500);
  }
  // Goes through the provider registry, so provider selection and credential checks are covered
  // too. An empty app_id selects the single API key of the new console; a non-empty one selects
  // app id plus access key.
  Result<TranscribeResult> run(std::string pcm_bytes = pcm(6400), std::string app_id = "", std::string key = "sk-test-key-1234",
                               std::vector<std::string> hotwords = {}) {
    return registry_transcribe(request("doubao_v2", std::move(pcm_bytes), nullptr, std::move(hotwords), std::move(key),
                                       std::move(app_id)),
                               env);
  }
  Peer fake;
};

TEST_F(DoubaoNostream, RefusedResourceFallsBackAndTheFinalTextIsReturned) {
  // Only the first upgrade is refused, so the second resource id gets through and the test sees
  // exactly two connections.
  fake.refuse(1, 403, R"({"error":"resource not granted"})");
  // Each result holds the whole text so far, so a later one replaces the earlier and nothing is
  // appended. The text message between them is skipped. The last frame is an empty object with no
  // text, and the answer is then the text of the frame before it.
  fake.script(Peer::answering({Peer::binary(doubao_result("你好", false)), Peer::text("ignored"),
                               Peer::binary(doubao_result("你好，世界", false)), Peer::binary(doubao_response("{}", 0x3))}));
  // One second of audio: 32000 bytes / (16000 samples * 2 bytes) = 1.0, the audio_sec expected in
  // the log.
  const std::string audio = pcm(32000);
  // The spaces around the app id and key must be gone in the headers. The two hotwords are one
  // after trimming; the log counts the list as given, hotwords=2, while the request carries a
  // single "Vokra".
  auto r = run(audio, " app1 ", " sk-legacy ", {"Vokra", " Vokra "});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "你好，世界");

  const auto conns = fake.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_TRUE(conns[0].refused);
  EXPECT_EQ(conns[0].header("X-Api-Resource-Id"), "volc.seedasr.sauc.duration");
  const auto& c = conns[1];
  EXPECT_EQ(c.target, "/api/v3/sauc/bigmodel_nostream");
  EXPECT_EQ(c.header("X-Api-Resource-Id"), "volc.seedasr.sauc.concurrent");
  EXPECT_EQ(c.header("X-Api-App-Key"), "app1");
  EXPECT_EQ(c.header("X-Api-Access-Key"), "sk-legacy");
  // The two credential styles exclude each other: with an app id, the single-key header is not
  // sent.
  EXPECT_EQ(c.header("X-Api-Key"), "");
  EXPECT_EQ(c.header("X-Api-Connect-Id").size(), 36u);
  std::vector<std::string> names;
  for (const auto& [name, value] : c.headers) names.push_back(name);
  // The order of the headers is compared as well as their names, so adding or moving one fails
  // here.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Api-Resource-Id", "X-Api-Connect-Id", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Connection", "Upgrade", "X-Api-App-Key",
                                             "X-Api-Access-Key"}));
  // The connect id is drawn anew for each attempt. Its 36 characters are the text length of a
  // UUID.
  EXPECT_NE(c.header("X-Api-Connect-Id"), conns[0].header("X-Api-Connect-Id"));
  // One request and one audio frame: the one-shot path sends this whole recording as a packet
  // already flagged last (0x2), with no empty closing packet after it.
  ASSERT_EQ(c.frames.size(), 2u);
  EXPECT_EQ(c.frames[0].type, 1u);
  EXPECT_TRUE(c.frames[0].gzip_ok);
  EXPECT_EQ(c.frames[0].payload, doubao_full_request(16000, "app1", {"Vokra"}));
  EXPECT_NE(c.frames[0].payload.find(R"("uid":"app1")"), std::string::npos);
  EXPECT_EQ(c.frames[1].type, 2u);
  EXPECT_EQ(c.frames[1].flags, 0x2u);
  EXPECT_TRUE(c.frames[1].gzip_ok);
  EXPECT_EQ(c.frames[1].payload, audio);

  EXPECT_TRUE(logged("[provider] doubao/nostream start pcm_bytes=32000 audio_sec=1.0 rate=16000 hotwords=2 "
                     "auth=app_id+access_key(legacy-console)"));
  EXPECT_TRUE(logged("[provider] doubao/nostream connect_attempt_failed resourceId=volc.seedasr.sauc.duration "
                     "auth=app_id+access_key(legacy-console) err=HTTP error: 403 Forbidden"));
  EXPECT_TRUE(logged("[doubao] doubao/nostream resourceId=volc.seedasr.sauc.concurrent auth=app_id+access_key(legacy-console) "
                     "handshake ok logid=20261214fake0001"));
  EXPECT_TRUE(logged("[provider] doubao/nostream ok elapsed="));
  // The access key must not reach the log, although the lines above name the kind of credential
  // used.
  EXPECT_FALSE(logged("sk-legacy"));
}

// Both resource ids share one connect bound: a host that never answers the
// upgrade is tried once, and the test says so just as fast.
TEST_F(DoubaoNostream, ASilentHostCostsOneConnectBound) {
  env.timings.socket_connect = std::chrono::milliseconds(300);
  for (bool test : {false, true}) {
    SCOPED_TRACE(test);
    testing::SilentListener silent;
    env.endpoints.doubao = silent.url("http");
    std::string error;
    // The two calls report the same failure differently. The connection test returns an ok Result
    // whose value has ok=false and the message, while recognition returns the error itself.
    if (test) {
      auto r = registry_test_asr(AsrProviderConfig{"doubao_v2", "sk-test-key-1234", "", nullptr}, env);
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r->ok);
      error = r->message;
    } else {
      auto r = run();
      ASSERT_FALSE(r.ok());
      error = r.error();
    }
    EXPECT_TRUE(error.ends_with(":WebSocket connection failed: timed out while connecting")) << error;
    // A second accepted connection would mean that the other resource id had been tried after the
    // bound ran out.
    EXPECT_EQ(silent.drain(), 1u);
  }
}

TEST_F(DoubaoNostream, EmptyFinalResultIsAnEmptyTextWithItsSummary) {
  // A final result with an empty transcript is a success, not an error. The log line is what tells
  // silence from a fault: 31 is the length of this JSON before compression, its keys are listed in
  // sorted order, and audio_sec is 6400 / 32000 = 0.2.
  fake.script(Peer::answering({Peer::binary(doubao_response(R"({"result":{"text":""},"code":7})", 0x3))}));
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "");
  EXPECT_TRUE(logged("EMPTY_RESULT Server returned a final result with an empty transcript "
                     "resourceId=volc.seedasr.sauc.duration audio_sec=0.2 elapsed="));
  EXPECT_TRUE(logged("body_bytes=31 keys=[code,result] code=7"));
  // Without an app id the request's uid falls back to "vokra".
  EXPECT_EQ(fake.connections()[0].frames[0].payload.find("\"uid\":\"vokra\"") != std::string::npos, true);
}

TEST_F(DoubaoNostream, EveryWayTheExchangeFailsHasItsStepAndMessage) {
  struct Case {
    const char* name;
    std::vector<Peer::Action> at_audio;
    std::string error_prefix;
  };
  // The actions run when the audio arrives, so the request was already accepted. Two partials "ab"
  // and "abc" give received_chars=3, the length of the latest text and not the sum 5. Messages are
  // matched by prefix because elapsed times and the decompressor's words vary.
  const Case cases[] = {
      {"error frame explained", {Peer::binary(doubao_error(45000081, R"({"code":45000081,"message":"stalled"})"))},
       "vokra_error:connect_failed:Recognition error: {\"code\":45000081,\"message\":\"stalled\"}（Volcengine stopped waiting "
       "for the next audio packet; the connection stalled while uploading）"},
      {"close with a frame", {Peer::close(1000, "done")},
       "vokra_error:connect_failed:Doubao closed the connection before recognition completed (code=1000 reason=done)"},
      {"close without a frame", {Peer::close_without_frame()},
       "vokra_error:connect_failed:Doubao closed the connection before recognition completed (No details)"},
      {"end after two partials", {Peer::binary(doubao_result("ab", false)), Peer::binary(doubao_result("abc", false)), Peer::drop()},
       "vokra_error:connect_failed:Doubao connection ended without a final result (received_chars=3 elapsed="},
      {"truncated result", {Peer::binary(bytes({0x11, 0x91, 0x11, 0x00, 0, 0}))},
       "vokra_error:connect_failed:Response frame is too short"},
      {"corrupt gzip", {Peer::binary(bytes({0x11, 0x93, 0x11, 0x00}) + be32(1) + be32(4) + "zzzz")},
       "vokra_error:connect_failed:Failed to decompress gzip payload: "},
      {"silent service", {},
       "vokra_error:provider_timeout:Timed out waiting for the final result (received_chars=0 elapsed="},
  };
  for (const auto& c : cases) {
    fake.script(Peer::answering(c.at_audio));
    const auto start = std::chrono::steady_clock::now();
    auto r = run();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
    // Four seconds leaves room for the silent case's timeout but catches an exchange that hangs
    // after a close or an error.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << c.name;
  }
  EXPECT_TRUE(logged("[provider] doubao/nostream server_error FAILED"));
  EXPECT_TRUE(logged("[provider] doubao/nostream parse_result FAILED Failed to decompress gzip payload"));
  EXPECT_TRUE(logged("[provider] doubao/nostream result_timeout FAILED"));
}

TEST_F(DoubaoNostream, TheAcknowledgementDecidesWhetherAudioIsSent) {
  struct Case {
    const char* name;
    std::vector<Peer::Action> ack;
    std::string error_prefix;  // empty: the recognition goes on
  };
  // An acknowledgement need not be a binary frame: a text message is enough to go on. The code
  // inside an error text may be a number or, as here, a string, and both are explained.
  const Case cases[] = {
      {"text acknowledgement", {Peer::text("hello")}, ""},
      {"error acknowledgement", {Peer::binary(doubao_error(45000030, R"({"code":"45000030"})"))},
       "vokra_error:provider_rate_limit:Server error: {\"code\":\"45000030\"}（This account has not enabled"},
      {"3-byte acknowledgement", {Peer::binary("abc")}, "vokra_error:connect_failed:Frame is too short"},
      {"unknown type", {Peer::binary(bytes({0x11, 0xB0, 0, 0}))}, "vokra_error:connect_failed:Unknown message type: 0xB0"},
      {"silent", {}, "vokra_error:provider_timeout:Timed out waiting for the acknowledgement after 1s"},
  };
  for (const auto& c : cases) {
    const auto ack = c.ack;
    fake.script([ack](const Peer::Frame& f, const Peer::Connection&) -> std::vector<Peer::Action> {
      if (f.type == 1) return ack;
      if (f.type == 2) return {Peer::binary(doubao_result("ok", true))};
      return {};
    });
    // The peer keeps its connections across the cases, so each case is judged by the growth. It
    // must be exactly one: a failed acknowledgement is not retried with the other resource id.
    const std::size_t before = fake.connections().size();
    auto r = run();
    const auto conns = fake.connections();
    ASSERT_EQ(conns.size(), before + 1) << c.name;
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->text, "ok");
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
    // The one frame is the request.
    EXPECT_EQ(conns.back().frames.size(), 1u) << c.name << ": no audio after a failed acknowledgement";
  }
  EXPECT_TRUE(logged("[provider] doubao/nostream parse_ack FAILED Frame is too short"));
}

// Error and result texts nested past the JSON reader's bound are read as
// no JSON: the error keeps its text without an explanation, a result adds
// nothing to the transcript, and the process lives on.
TEST_F(DoubaoNostream, DeeplyNestedTextsAreNoJson) {
  // The code is buried under 100000 brackets. The frame's own code field is still 45000081, so the
  // absent explanation shows that explanations are chosen from the JSON text and not from that
  // field.
  const std::string code = R"({"code":)" + std::string(100000, '[') + "45000081" + std::string(100000, ']') + "}";
  const std::string result = R"({"result":{"text":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  struct Case {
    const char* name;
    std::vector<Peer::Action> ack, at_audio;
    std::string error;
  };
  // In the last row the nested result leaves the earlier "ab" in place, hence received_chars=2.
  // Its flags 0x1 make it a partial; a final frame with the same content is an error, as the next
  // test shows.
  const Case cases[] = {
      {"error acknowledgement", {Peer::binary(doubao_error(45000081, code))}, {},
       "vokra_error:connect_failed:Server error: " + code},
      {"error frame", {Peer::text("ack")}, {Peer::binary(doubao_error(45000081, code))},
       "vokra_error:connect_failed:Recognition error: " + code},
      {"result then the end", {Peer::text("ack")},
       {Peer::binary(doubao_result("ab", false)), Peer::binary(doubao_response(result, 0x1)), Peer::drop()},
       "vokra_error:connect_failed:Doubao connection ended without a final result (received_chars=2 elapsed="},
  };
  for (const auto& c : cases) {
    fake.script([&c](const Peer::Frame& f, const Peer::Connection&) -> std::vector<Peer::Action> {
      if (f.type == 1) return c.ack;
      if (f.type == 2) return c.at_audio;
      return {};
    });
    auto r = run();
    ASSERT_FALSE(r.ok()) << c.name;
    // A failure carries the first 2000 characters of the service's words.
    const bool cut = !c.error.ends_with("elapsed=");
    const std::size_t head = std::string_view("vokra_error:connect_failed:").size();
    const bool same = cut ? r.error() == c.error.substr(0, head + 2000) + "\u2026" : r.error().starts_with(c.error);
    // Prints just both ends of a text that may be long. Taking the larger of size and 120 first
    // keeps the unsigned subtraction from wrapping when the error is shorter than that.
    EXPECT_TRUE(same) << c.name << ": " << r.error().substr(0, 120) << " ... "
                  << r.error().substr(std::max<std::size_t>(r.error().size(), 120) - 120);
  }
}

// A final result the answer judge refuses is no result: the text of the
// frames before it is not the recording's, and nothing is answered.
TEST_F(DoubaoNostream, AFinalResultThatCannotBeReadFails) {
  // Each of these follows a readable partial "ab", which must not be returned in their place. A
  // final object with no text at all is accepted in an earlier test; here the text or its
  // container is present with the wrong type, or the JSON cannot be parsed.
  const std::pair<const char*, std::string> finals[] = {
      {"not UTF-8", "{\"result\":{\"text\":\"ab and m\xff\xfere\"}}"},
      {"cut short", "{\"result\":{\"text\":\"ab and"},
      {"nested past the bound", R"({"result":{"text":)" + std::string(100000, '[') + std::string(100000, ']') + "}}"},
      {"text a number", R"({"result":{"text":12}})"},
      {"text an array", R"({"result":{"text":["ab and more"]}})"},
      {"result an array", R"({"result":[{"text":"ab and more"}]})"},
  };
  for (const auto& [name, final_payload] : finals) {
    fake.script([&](const Peer::Frame& f, const Peer::Connection&) -> std::vector<Peer::Action> {
      if (f.type == 1) return {Peer::text("ack")};
      if (f.type == 2) return {Peer::binary(doubao_result("ab", false)), Peer::binary(doubao_response(final_payload, 0x3))};
      return {};
    });
    auto r = run();
    ASSERT_FALSE(r.ok()) << name << ": answered " << r->text;
    EXPECT_NE(r.error().find(":the final result cannot be read: "), std::string::npos) << name << ": " << r.error().substr(0, 200);
  }
}

TEST_F(DoubaoNostream, RefusedEverywhereCarriesTheLastAttemptsText) {
  // Two refusals use up both resource ids, and the peer accepts again afterwards, which the
  // connection test below relies on.
  fake.refuse(2, 401, "");
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "vokra_error:provider_bad_key:WebSocket connection failed: HTTP error: 401 Unauthorized");
  EXPECT_EQ(fake.connections().size(), 2u);

  auto t = registry_test_asr(AsrProviderConfig{"doubao_v2", "sk-test-key-1234", "", nullptr}, env);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->ok) << t->message;
  EXPECT_EQ(t->detail, "Resource: volc.seedasr.sauc.duration");
  EXPECT_TRUE(t->message.starts_with("Connection successful ("));
  // The connection test ends at the handshake: no request and no audio are sent, so success speaks
  // for the credentials and resource and not for recognition.
  EXPECT_EQ(fake.connections().back().frames.size(), 0u);
  EXPECT_TRUE(logged("[doubao] doubao/nostream-test resourceId=volc.seedasr.sauc.duration auth=api_key(new-console) handshake ok"));

  // The status decides the error code: 403 gives provider_forbidden where 401 above gave
  // provider_bad_key.
  fake.refuse(2, 403, "no");
  t = registry_test_asr(AsrProviderConfig{"doubao_v2", "sk-test-key-1234", "", nullptr}, env);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->ok);
  EXPECT_EQ(t->message, "vokra_error:provider_forbidden:WebSocket connection failed: HTTP error: 403 Forbidden");
}

TEST_F(DoubaoNostream, MissingOrUnsendableCredentialsMakeNoConnection) {
  // Which credential is named as missing depends on the app id. With one present the blank key is
  // an Access Token, without one it is an API Key. Blank means empty after trimming.
  auto r = run(pcm(100), " abc ", "  ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "vokra_error:provider_bad_key:Doubao ASR is missing Access Token; complete it in Settings");
  r = run(pcm(100), "", " ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "vokra_error:provider_bad_key:Doubao ASR is missing API Key; complete it in Settings");
  // A line break inside the key survives trimming and cannot stand in a header, so building the
  // request fails before a socket is opened.
  r = run(pcm(100), "", "sk-a\nb");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().find(":Failed to build request: ") != std::string::npos) << r.error();
  EXPECT_TRUE(fake.connections().empty());
}

// ---- live session: connect and the reader's rules ----

class DoubaoLiveConnect : public DoubaoNostream {
 protected:
  // Returns once the request has been sent and the acknowledgement dealt with; no audio is sent
  // here. The acknowledgement wait is the shortened 1500 ms.
  Result<DoubaoLiveConnection> open(bool realtime, std::vector<std::string> hotwords = {}) {
    return doubao_live_connect(AsrProviderConfig{"doubao_v2", "sk-test-key-1234", "", nullptr}, 16000, hotwords, realtime, env, env.timings.task_started);
  }
};

TEST_F(DoubaoLiveConnect, RealtimeTriesTheAttemptsInOrderAndExplainsRefusals) {
  // The white space around the refusal's body is trimmed before it is quoted in the log line
  // expected below.
  fake.refuse(1, 403, "  {\"error\":\"resource not granted\"}\n");
  fake.script(Peer::answering({}));
  auto c = open(true, {"x"});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->endpoint, fake.base().replace(0, 4, "ws") + "/api/v3/sauc/bigmodel");
  const auto conns = fake.connections();
  ASSERT_EQ(conns.size(), 2u);
  // In realtime mode the second attempt changes the path and keeps the resource id. Without
  // realtime, as a later test shows, the path stays and the resource id changes.
  EXPECT_EQ(conns[0].target, "/api/v3/sauc/bigmodel_async");
  EXPECT_EQ(conns[1].target, "/api/v3/sauc/bigmodel");
  EXPECT_EQ(conns[1].header("X-Api-Resource-Id"), "volc.seedasr.sauc.duration");
  EXPECT_EQ(conns[1].header("X-Api-Request-Id").size(), 36u);
  // The request id is separate from the connect id and is also renewed for each attempt.
  EXPECT_NE(conns[1].header("X-Api-Request-Id"), conns[1].header("X-Api-Connect-Id"));
  EXPECT_NE(conns[1].header("X-Api-Request-Id"), conns[0].header("X-Api-Request-Id"));
  EXPECT_EQ(conns[1].header("X-Api-Key"), "sk-test-key-1234");
  ASSERT_EQ(conns[1].frames.size(), 1u);
  EXPECT_EQ(conns[1].frames[0].payload, doubao_full_request(16000, "vokra", {"x"}));
  EXPECT_TRUE(logged("[doubao_stream] connect FAILED realtime=true url=ws://127.0.0.1:"));
  EXPECT_TRUE(logged("/api/v3/sauc/bigmodel_async resourceId=volc.seedasr.sauc.duration "
                     "err=HTTP 403 Forbidden body={\"error\":\"resource not granted\"}"));
  EXPECT_TRUE(logged("[doubao] stream realtime=true url=ws://127.0.0.1:"));
  EXPECT_TRUE(logged("handshake ok logid=20261214fake0001"));
}

// The body of a refused upgrade is the peer's to size: its error keeps the
// first 500 characters, masked and on one line, as every excerpt does.
TEST_F(DoubaoLiveConnect, ARefusalsBodyIsCutInItsError) {
  // The line break becomes a space, so "denied " takes 7 of the 500 characters and 493 of the x
  // remain before the ellipsis. Both attempts are refused, since one success would hide the error.
  fake.refuse(2, 403, "denied\n" + std::string(4u << 20, 'x'));
  auto c = open(false);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "vokra_error:provider_forbidden:WebSocket connection failed: HTTP 403 Forbidden body=denied " +
                           std::string(493, 'x') + "\u2026");
}

TEST_F(DoubaoLiveConnect, FailuresBeforeTheSessionHaveTheirSteps) {
  // A body of white space only is trimmed to nothing and shown as <empty body>, so the message
  // does not end in a bare "body=".
  fake.refuse(2, 429, " ");
  auto c = open(false);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "vokra_error:provider_rate_limit:WebSocket connection failed: HTTP 429 Too Many Requests body=<empty body>");
  auto conns = fake.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].target, "/api/v3/sauc/bigmodel_nostream");
  EXPECT_EQ(conns[1].header("X-Api-Resource-Id"), "volc.seedasr.sauc.concurrent");

  fake.script([](const Peer::Frame&, const Peer::Connection&) -> std::vector<Peer::Action> {
    return {Peer::binary(doubao_error(45000081, R"({"code":45000081})"))};
  });
  c = open(false);
  ASSERT_FALSE(c.ok());
  // The match is exact: the live connect passes on the service's text without the explanation that
  // the one-shot path appends.
  EXPECT_EQ(c.error(), R"(vokra_error:connect_failed:Server error: {"code":45000081})");

  fake.script([](const Peer::Frame&, const Peer::Connection&) -> std::vector<Peer::Action> { return {}; });
  c = open(false);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "vokra_error:provider_timeout:Timed out waiting for the acknowledgement after 1s");

  // The service closing right after the request still opens the session:
  // the reader reports the end.
  fake.script([](const Peer::Frame&, const Peer::Connection&) -> std::vector<Peer::Action> { return {Peer::drop()}; });
  EXPECT_TRUE(open(false).ok());

  c = doubao_live_connect(AsrProviderConfig{"doubao_v2", " ", " app ", nullptr}, 16000, {}, true, env, env.timings.task_started);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "vokra_error:provider_bad_key:Doubao ASR is missing Access Token; complete it in Settings");
  // Two refused attempts, then one connection each for the error, the silence and the drop make 5.
  // The missing token adds none.
  EXPECT_EQ(fake.connections().size(), 5u);
}

// The reader's rules are applied to hand-built messages, with no socket or thread, so each outcome
// is checked by itself.
TEST(DoubaoLiveReader, AppliesEachServerMessageByTheRules) {
  using Kind = ws::Message::Kind;
  auto bin = [](std::string data) { return ws::Message{Kind::Binary, std::move(data), std::nullopt, 0}; };
  struct Case {
    const char* name;
    ws::Message message;
    bool stop;
    std::optional<std::string> text;
    bool clean;
    std::optional<std::string> end_error;
  };
  // text is set only when there is something to emit, and clean only when the session ended as it
  // should. Frames that cannot be decoded or parsed are skipped and reading goes on, unlike in the
  // one-shot path, where an undecodable frame ends the exchange. An error frame with code 45000000
  // counts as a clean end; other endings without a final result leave end_error.
  const Case cases[] = {
      {"partial", bin(doubao_result("ab", false)), false, "ab", false, std::nullopt},
      {"last", bin(doubao_result("abc", true)), true, "abc", true, std::nullopt},
      {"empty text", bin(doubao_result("", false)), false, std::nullopt, false, std::nullopt},
      {"not json", bin(doubao_response("nope", 0x1)), false, std::nullopt, false, std::nullopt},
      {"undecodable", bin("abc"), false, std::nullopt, false, std::nullopt},
      {"benign end", bin(doubao_error(45000000, "last package has been received")), true, std::nullopt, true, std::nullopt},
      {"server error", bin(doubao_error(55000031, "busy")), true, std::nullopt, false, "server error: busy"},
      {"close", ws::Message{Kind::Close, "", std::string("bye"), 1001}, true, std::nullopt, false,
       "server closed the connection before the final result (code=1001 reason=bye)"},
      {"close, no frame", ws::Message{Kind::Close, "", std::nullopt, 0}, true, std::nullopt, false,
       "server closed the connection before the final result (no close frame)"},
      {"text message", ws::Message{Kind::Text, "{}", std::nullopt, 0}, false, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new reader for each case, because clean and end_error stay in it between messages.
    DoubaoReader r;
    auto step = doubao_reader_apply(r, c.message);
    EXPECT_EQ(step.stop, c.stop) << c.name;
    EXPECT_EQ(step.text, c.text) << c.name;
    EXPECT_EQ(r.clean, c.clean) << c.name;
    EXPECT_EQ(r.end_error, c.end_error) << c.name;
  }
  DoubaoReader ended;
  ASSERT_TRUE(doubao_reader_apply(ended, ws::Message{Kind::End, "", std::nullopt, 0}).stop);
  // The packet counts come from the caller and are placed in the line unchanged. Only its end is
  // compared.
  EXPECT_TRUE(doubao_reader_stop_line(ended, "packets=0").ends_with(
      "reader stopped clean=false frames=0 emits=0 packets=0 err=connection ended before the final result"));
  EXPECT_EQ(ended.end_error, "connection ended before the final result");
}

// Times are passed in as milliseconds, so the figures are exact and nothing sleeps.
TEST(DoubaoSendStatsTest, GapsAreMeasuredFromTheOpenAndKeepTheirMaximum) {
  DoubaoSendStats s;
  s.reset(1000);
  s.record_send(1200);
  s.record_send(1350);
  s.record_send(1300);  // a clock step back counts as no gap
  // The gaps are 1200 - 1000 = 200, then 150, then 0 for the step back. The last send still moves
  // to 1300, so 1500 - 1300 gives 200, and the session has lasted 1500 - 1000 = 500.
  EXPECT_EQ(s.render(1500), "packets=3 max_send_gap_ms=200 since_last_send_ms=200 session_ms=500");
  // A time before the open and before the last send gives zeros instead of negative or wrapped
  // values.
  EXPECT_EQ(s.render(900), "packets=3 max_send_gap_ms=200 since_last_send_ms=0 session_ms=0");
  // A reset clears the count and the largest gap as well as the start, so a new session does not
  // inherit them.
  s.reset(2000);
  EXPECT_EQ(s.render(2000), "packets=0 max_send_gap_ms=0 since_last_send_ms=0 session_ms=0");
}

}  // namespace
}  // namespace vokra::providers
