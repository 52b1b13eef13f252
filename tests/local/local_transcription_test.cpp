// The local transcription commands end to end below the bridge: decoding,
// trimming, pieces, joining, the provider lines and the error strings.
#include "common/base64.h"
#include "local/local_transcription.h"
#include "main/framed_body.h"
#include "commands/records.h"
#include "local_fixture.h"

namespace vokra::testing {
namespace {

using namespace local;

// Turns generated audio into 16-bit PCM, sends it through the two transcription commands and
// checks both the answer and the provider log lines. One command takes base64 inside JSON, the
// other takes raw bytes that follow a framed header. Audio is decoded, then searched for speech,
// and only then is a model loaded, so empty or silent input must leave the cache slot empty. In
// the scripted models the first text goes to the warm-up run and the later ones to the pieces of
// audio.
std::string pcm_b64(const std::vector<float>& samples) {
  std::string bytes;
  for (float f : samples) {
    // The samples must lie between -1 and 1, or the product does not fit 16 bits. The cast cuts
    // towards zero: 0.5 gives 16383.5, then 16383, which is stored low byte first as FF 3F.
    const auto v = static_cast<std::int16_t>(f * 32767.0f);
    bytes.push_back(static_cast<char>(v & 0xFF));
    bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return base64::encode(bytes);
}

// The null settings are sent on purpose: the command must read them as its defaults, which the log
// shows as accel=auto and lang=auto.
Json args(const std::string& b64, const std::string& model = "script-gguf") {
  return Json{{"audioB64", b64}, {"modelId", model}, {"language", nullptr}, {"accelerator", nullptr}, {"gpuDevice", nullptr}};
}

TEST_F(LocalTest, EmptyAudioAndSilenceAnswerEmptyTextWithoutLoadingAModel) {
  install("script-gguf", scripted_model({"never"}));
  auto empty = local_transcribe(args(""));
  ASSERT_TRUE(empty) << empty.error();
  // Comparing the dumped text also fixes the order of the keys and an elapsed time of exactly 0.
  EXPECT_EQ(empty->dump(), R"({"text":"","elapsed_ms":0})");
  EXPECT_EQ(count("[provider] local/asr EMPTY_RESULT Input audio was empty; model inference was skipped"), 1u);
  auto raw_empty = local_transcribe_raw(Json{{"modelId", "script-gguf"}}, {});
  ASSERT_TRUE(raw_empty);
  EXPECT_EQ((*raw_empty)["text"], "");

  // Ten seconds of silence is not empty input, so it gets as far as the start line and the speech
  // search. It then stops there, before a model is loaded.
  auto silent = local_transcribe(args(pcm_b64(make_audio({{10.0, false}}))));
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_EQ((*silent)["text"], "");
  EXPECT_EQ(count("[provider] local/asr start model=script-gguf accel=auto lang=auto audio_sec=10.0"), 1u);
  EXPECT_EQ(count("[provider] local/asr EMPTY_RESULT VAD detected no speech; model inference was skipped audio_sec=10.0"), 1u);
  EXPECT_EQ(count("Loading GGUF ASR model"), 0u);
  EXPECT_TRUE(empty_slot());
}

TEST_F(LocalTest, SpeechIsRecognisedAndJoinedInPieces) {
  // "warm" is used up by the warm-up run, which leaves one text for each of the two pieces.
  install("script-gguf", scripted_model({"warm", "first piece", "second piece"}));
  // 45 s of continuous "speech": two pieces, each recognised by itself.
  auto r = local_transcribe(args(pcm_b64(spoken_audio({{45.0, true}}))));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "first piece second piece");
  EXPECT_EQ(count("[provider] local/asr chunked audio_sec=45.0 chunks=2 longest_sec="), 1u);
  EXPECT_EQ(count("[provider] local/asr ok elapsed="), 1u);
  // The count covers the joined text: 11 characters, one space and 12 characters make 24.
  EXPECT_EQ(count("ms chars=24"), 1u);
}

TEST_F(LocalTest, BlankPiecesAreNoTextAndNotAnError) {
  install("blank-gguf", scripted_model({"   "}));
  // The silence, speech and silence add up to 0.5 + 2.8 + 0.5 = 3.8 seconds, the length in the log
  // line below. It is the length of the whole input, not of the trimmed speech.
  auto r = local_transcribe(args(pcm_b64(spoken_audio({{0.5, false}, {2.8, true}, {0.5, false}})), "blank-gguf"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "");
  EXPECT_EQ(count("EMPTY_RESULT VAD detected speech but the model produced no output model=blank-gguf accel=auto "
                  "audio_sec=3.8 elapsed="),
            1u);
}

TEST_F(LocalTest, AFailedSecondPieceAnswersTheErrorAndNoText) {
  // The second list gives a status for each run: 0 for the warm-up, 0 for the first piece and 2
  // for the second. The text of the first piece is dropped, because a partial answer would look
  // complete to the client.
  install("half-gguf", scripted_model({"fine"}, {0, 0, 2}));
  auto r = local_transcribe(args(pcm_b64(spoken_audio({{45.0, true}})), "half-gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "vokra_error:connect_failed:Inference failed: not implemented by this model: run: not implemented (status 2)");
  EXPECT_EQ(count("transcribe run failed: scripted status"), 1u);
  EXPECT_EQ(count("[provider] local/asr transcribe FAILED Inference failed: not implemented by this model"), 1u);
}

TEST_F(LocalTest, LoadErrorsReachTheClientAsProviderErrors) {
  // The audio must contain speech. Silence would be answered with empty text before the model is
  // looked for, and the load error would never show.
  auto r = local_transcribe(args(pcm_b64(spoken_audio({{2.8, true}})), "absent-gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vokra_error:connect_failed:The model has not been downloaded");
  auto bad_id = local_transcribe(args(pcm_b64(spoken_audio({{2.8, true}})), "../../etc"));
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), "vokra_error:connect_failed:Invalid model id: ../../etc");
}

TEST_F(LocalTest, BadBase64AndOddByteCountsAreDecodeErrors) {
  // The first input has 9 characters, which is no valid length. The second has 8, so its newline
  // is found instead, as byte 10 at offset 3. In "AA=A" a symbol follows the padding. In "AAB="
  // three symbols carry 18 bits for two bytes, and the two spare bits, 01, are not zero; 66 is the
  // letter B. "AAAA" decodes well, but to 3 bytes, which is half a sample too many.
  struct Case {
    std::string b64;
    std::string message;
  } cases[] = {
      {"AAAA\nAAAA", "Failed to decode base64 audio: Invalid input length."},
      {"AAA\nAAAA", "Failed to decode base64 audio: Invalid symbol 10, offset 3."},
      {"AA=A", "Failed to decode base64 audio: Invalid padding at offset 2."},
      {"AAB=", "Failed to decode base64 audio: Invalid last symbol 66, offset 2."},
      {"AAAA", "PCM data length must be a multiple of a 16-bit sample; received 3 bytes"},
  };
  for (const auto& c : cases) {
    auto r = local_transcribe(args(c.b64));
    ASSERT_FALSE(r) << c.b64;
    EXPECT_EQ(r.error(), "vokra_error:connect_failed:" + c.message);
    // The log grows over the whole loop, so a count of 1 works only because each case has its own
    // message.
    EXPECT_EQ(count("[provider] local/asr decode_pcm FAILED " + c.message), 1u) << c.message;
  }
}

TEST_F(LocalTest, RawBodiesDropAnOddLastByteAndDefaultTheirOptionals) {
  // Bytes 00 80 are -32768 in low-byte-first order, and divided by 32768 that is exactly -1. The
  // third byte has no partner and is dropped.
  EXPECT_EQ(pcm_to_samples(std::vector<std::uint8_t>{0x00, 0x80, 0x7f}), (std::vector<float>{-1.0f}));
  EXPECT_EQ(pcm_to_samples(std::vector<std::uint8_t>{0xff, 0x7f}), (std::vector<float>{32767.0f / 32768.0f}));

  // Builds a framed body: the header's length in four bytes, low byte first, then the JSON header,
  // then the PCM. The 17-character header used first below starts with 11 00 00 00.
  auto frame = [](const std::string& header) {
    shell::Bytes b(4);
    const auto n = static_cast<std::uint32_t>(header.size());
    for (int k = 0; k < 4; ++k) b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n >> (8 * k));
    b.insert(b.end(), header.begin(), header.end());
    b.push_back(0x01);  // one odd byte of PCM
    return shell::Payload(b);
  };
  // modelId is the one field left out here that has no default, so the error has to name it.
  auto missing = commands::read_framed_body(frame(R"({"language":"en"})"), records::local_transcribe_meta());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Invalid request parameters: ")) << missing.error();
  EXPECT_NE(missing.error().find("modelId"), std::string::npos) << missing.error();

  install("script-gguf", scripted_model({"x"}));
  auto body = commands::read_framed_body(frame(R"({"modelId":"script-gguf","language":null})"),
                                         records::local_transcribe_meta());
  ASSERT_TRUE(body) << body.error();
  auto r = local_transcribe_raw(body->header, body->payload);
  ASSERT_TRUE(r) << r.error();
  // A single PCM byte makes no whole sample, so the request counts as empty audio. Unlike the
  // base64 command, this one does not report the odd length as an error.
  EXPECT_EQ(r->dump(), R"({"text":"","elapsed_ms":0})");
  EXPECT_EQ(count("EMPTY_RESULT Input audio was empty; model inference was skipped"), 1u);
  EXPECT_TRUE(empty_slot());
}

TEST_F(LocalTest, AHeaderWithNullsRecognisesWithTheDefaultsAndTrimmingIsLoggedAtDebug) {
  // Held in an optional so that the variable can be put back before the end of the test. The
  // filter is reloaded after each change because setting the variable alone does not promise that
  // the logger reads it again.
  std::optional<ScopedEnv> debug(std::in_place, "VOKRA_LOG", "debug");
  log::reload_filter();
  install("script-gguf", scripted_model({"warm", "words"}));
  const auto audio = spoken_audio({{0.5, false}, {2.8, true}, {0.5, false}});
  std::vector<std::uint8_t> pcm;
  for (float f : audio) {
    const auto v = static_cast<std::int16_t>(f * 32767.0f);
    pcm.push_back(static_cast<std::uint8_t>(v & 0xFF));
    pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  }
  auto r = local_transcribe_raw(Json{{"modelId", "script-gguf"}, {"language", nullptr}}, pcm);
  // The old variable must be back before the filter is reloaded. Both happen ahead of the first
  // ASSERT, since a failed one leaves the test at once and would keep debug logging on for later
  // tests.
  debug.reset();
  log::reload_filter();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "words");
  EXPECT_EQ(count("[provider] local/asr start model=script-gguf accel=auto lang=auto audio_sec=3.8"), 1u);
  EXPECT_EQ(count("level=DEBUG target=vokra::models::local_vad Silero VAD: 3.80s -> "), 1u);
  EXPECT_EQ(count(", speech_segments=1"), 1u);
}

}  // namespace
}  // namespace vokra::testing
