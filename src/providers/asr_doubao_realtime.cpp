/*
 * Opens a live Doubao recognition socket and keeps the account of the session that runs on it.
 * doubao_live_connect walks an attempt table until one path and resource pair accepts the upgrade,
 * then sends the full request and checks the reply before handing the socket over. Received
 * messages go through doubao_reader_apply, which updates a DoubaoReader and says whether to stop.
 * doubao_reader_stop_line settles that account, so it has to come after the last message or
 * receive error. DoubaoSendStats shares nothing with the reader and measures the sending side.
 */
#include "providers/asr_doubao_realtime.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"
#include "providers/asr_doubao_stream.h"
#include "providers/asr_frame.h"
#include "providers/provider_log.h"
#include "providers/redaction.h"
#include "providers/response_summary.h"

namespace vokra::providers {
namespace {

constexpr std::string_view kAsync = "/api/v3/sauc/bigmodel_async";
constexpr std::string_view kPlain = "/api/v3/sauc/bigmodel";

// The order is the preference: both paths under the duration resource come before either path
// under the concurrent one, and the first pair that connects ends the search.
constexpr std::array<DoubaoLiveAttempt, 4> kRealtime{{{kAsync, kDoubaoResourceDuration},
                                                      {kPlain, kDoubaoResourceDuration},
                                                      {kAsync, kDoubaoResourceConcurrent},
                                                      {kPlain, kDoubaoResourceConcurrent}}};
constexpr std::array<DoubaoLiveAttempt, 2> kNotRealtime{{{kDoubaoNostreamPath, kDoubaoResourceDuration},
                                                         {kDoubaoNostreamPath, kDoubaoResourceConcurrent}}};

void stream_line(std::string_view text) { log::write_log_line(fmt::format("{} [doubao_stream] {}", log::kOriginTag, text)); }

// Characters of a refusal's body its error keeps: the page shows the error
// whole, and the peer chooses the body's length.
constexpr std::size_t kRefusalBodyChars = 500;

// "HTTP 403 Forbidden body=...": a refused upgrade explains itself in its body.
std::string attempt_error(const ws::Handshake& handshake, const std::string& client_error) {
  // With status 0 or 101 there is no HTTP refusal to quote, so the client's own error is the
  // better explanation.
  if (handshake.status == 0 || handshake.status == 101) return client_error;
  std::string body(text::trim(utf8_lossy(handshake.body)));
  return fmt::format("HTTP {} body={}", status_text(handshake.status),
                     body.empty() ? "<empty body>" : log_excerpt(body, kRefusalBodyChars));
}

}  // namespace

// Both tables have static storage, so the returned span stays valid for the whole run.
std::span<const DoubaoLiveAttempt> doubao_live_attempts(bool realtime) {
  if (realtime) return kRealtime;
  return kNotRealtime;
}

Result<DoubaoLiveConnection> doubao_live_connect(const AsrProviderConfig& config, std::uint32_t sample_rate,
                                                 const std::vector<std::string>& hotwords, bool realtime,
                                                 const AsrEnv& env, std::chrono::milliseconds ack_wait) {
  const std::string_view tag = kDoubaoLiveTag;
  auto auth = resolve_doubao_auth(config);
  if (!auth) {
    // No resolved key exists yet on this path, so the configured one is passed along with the
    // error.
    return err(provider_bad_key_error(tag, "credentials", doubao_missing_credential(auth.error()), config.api_key));
  }
  const std::string& key = auth->key;
  if (!auth->sendable()) {
    return err(provider_error(tag, "build_request",
                              "Failed to build request: a credential contains a control character and cannot be sent", key));
  }
  const StepErrors fail(tag, key, env.cancel);
  std::string last = "Unknown error";
  DoubaoLiveConnection conn;
  // The connect bound holds for the attempts together, as for every other
  // provider: the client's next open waits behind this one.
  const auto deadline = Clock::now() + env.timings.socket_connect;
  for (const auto& attempt : doubao_live_attempts(realtime)) {
    // Once the deadline has passed or the connect was cancelled, this reason replaces the previous
    // attempt's error in the returned message; that earlier error is then only in the log.
    if (auto stop = doubao_attempt_refused(env, deadline)) {
      last = *stop;
      break;
    }
    const std::string url = doubao_socket_url(env, attempt.path);
    // A fresh object for each attempt, so attempt_error cannot quote the status or body of an
    // earlier refusal.
    ws::Handshake handshake;
    auto socket = ws::Client::connect(url, doubao_connect_options(env, *auth, attempt.resource_id, true, &handshake, deadline));
    if (socket) {
      log_doubao_handshake_logid(fmt::format("stream realtime={} url={} resourceId={} auth={}", realtime, url,
                                             attempt.resource_id, auth->label()),
                                 handshake);
      conn = DoubaoLiveConnection{std::move(socket).value(), url};
      break;
    }
    // Redaction comes first because the text, which may hold the peer's body, goes both to the log
    // and into the returned error.
    last = redact_secrets(attempt_error(handshake, socket.error()), key);
    if (fail.replaced()) break;  // the newer open's doing, not this host's
    stream_line(fmt::format("connect FAILED realtime={} url={} resourceId={} err={}", realtime, url, attempt.resource_id,
                            log_excerpt(last, 400)));
  }
  // A null socket covers both ways to fail: an early break and an exhausted table.
  if (!conn.socket) return err(fail("connect", fmt::format("WebSocket connection failed: {}", last)));

  ws::Client& socket = *conn.socket;
  const std::string request = encode_doubao_full_request(doubao_full_request(sample_rate, doubao_uid(*auth), hotwords));
  if (auto sent = socket.send_binary(request, Clock::now() + env.timings.socket_send); !sent) {
    return err(fail("send_request", fmt::format("Failed to send request: {}", sent.error())));
  }
  // The acknowledgement wait starts here, after the send, so time spent connecting does not
  // shorten it.
  auto ack = socket.read(Clock::now() + ack_wait);
  if (!ack) return err(fail("recv_ack", fmt::format("Failed to receive acknowledgement: {}", ack.error())));
  if (!ack->has_value()) {
    // The cast drops fractions: a wait of 1500 ms is reported as 1s.
    return err(fail("ack_timeout", fmt::format("Timed out waiting for the acknowledgement after {}s",
                                               std::chrono::duration_cast<std::chrono::seconds>(ack_wait).count())));
  }
  if ((*ack)->kind == ws::Message::Kind::Binary) {
    auto frame = decode_doubao_frame((*ack)->data);
    if (!frame) return err(fail("parse_ack", frame.error()));
    if (frame->is_error) return err(fail("server_error_on_ack", fmt::format("Server error: {}", frame->text)));
  }
  return conn;
}

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count cast to unsigned would turn into a huge timestamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The last send starts at the session start, so the first gap counts from there: reset at 1000 and
// a first send at 1400 record a gap of 400.
void DoubaoSendStats::reset(std::uint64_t now_ms) {
  session_start_ms.exchange(now_ms);
  last_send_ms.exchange(now_ms);
  max_send_gap_ms.exchange(0);
  packets.exchange(0);
}

void DoubaoSendStats::record_send(std::uint64_t now_ms) {
  // Reading the old time and storing the new one in a single step keeps two concurrent sends from
  // measuring against the same predecessor.
  const std::uint64_t previous = last_send_ms.exchange(now_ms);
  // The wall clock can step backwards; the gap is then 0 instead of an unsigned wraparound.
  const std::uint64_t gap = now_ms > previous ? now_ms - previous : 0;
  std::uint64_t seen = max_send_gap_ms.load();
  // A failed exchange reloads seen, so the loop ends once this gap is stored or a larger one is
  // there. With gap 300 and seen 120, another thread storing 350 makes seen 350 and the loop
  // stops.
  while (gap > seen && !max_send_gap_ms.compare_exchange_weak(seen, gap)) {
  }
  packets.fetch_add(1);
}

std::string DoubaoSendStats::render(std::uint64_t now_ms) const {
  const std::uint64_t last = last_send_ms.load();
  const std::uint64_t start = session_start_ms.load();
  return fmt::format("packets={} max_send_gap_ms={} since_last_send_ms={} session_ms={}", packets.load(),
                     max_send_gap_ms.load(), now_ms > last ? now_ms - last : 0, now_ms > start ? now_ms - start : 0);
}

DoubaoReaderStep doubao_reader_apply(DoubaoReader& reader, const ws::Message& m) {
  switch (m.kind) {
    case ws::Message::Kind::End:
      // Neither clean nor end_error is set here; doubao_reader_stop_line later supplies the
      // catch-all error.
      return {true, std::nullopt};
    case ws::Message::Kind::Close:
      reader.end_error = fmt::format(
          "server closed the connection before the final result ({})",
          m.close_reason ? fmt::format("code={} reason={}", m.close_code, log_excerpt(*m.close_reason, 200))
                         : std::string("no close frame"));
      return {true, std::nullopt};
    case ws::Message::Kind::Text:
      return {};
    case ws::Message::Kind::Binary:
      break;
  }
  // Counted before decoding, so frames that cannot be decoded are included.
  ++reader.frames;
  auto frame = decode_doubao_frame(m.data);
  if (!frame) return {};
  if (frame->is_error) {
    // An error saying that the last packet was already received counts as a normal end, in either
    // wording; the match is case-sensitive.
    if (frame->text.find("last packet has been received") != std::string::npos ||
        frame->text.find("last package has been received") != std::string::npos) {
      stream_line("benign end: last packet already received");
      reader.clean = true;
    } else {
      reader.end_error = fmt::format("server error: {}", frame->text);
    }
    return {true, std::nullopt};
  }
  DoubaoReaderStep step;
  auto text = doubao_result_text(frame->text);
  // An unreadable result that is not the last is passed over without text, and the session goes
  // on.
  if (text) {
    step.text = std::move(*text);
  } else if (frame->is_last) {
    // The earlier partial text is not the dictation's.
    reader.end_error = doubao_unreadable_final(text.error());
    return {true, std::nullopt};
  }
  // The last frame can carry text and stop together, so the caller has to take the text before
  // acting on stop.
  if (frame->is_last) {
    reader.clean = true;
    step.stop = true;
  }
  return step;
}

void doubao_reader_dropped(DoubaoReader& reader, std::string_view error) {
  reader.end_error = fmt::format("connection dropped before the final result: {}", error);
}

std::string doubao_reader_stop_line(DoubaoReader& reader, std::string_view stats) {
  // A more specific error recorded earlier is kept.
  if (!reader.clean && !reader.end_error) reader.end_error = "connection ended before the final result";
  return fmt::format("{} [doubao_stream] reader stopped clean={} frames={} emits={} {}{}", log::kOriginTag, reader.clean,
                     reader.frames, reader.emits, stats,
                     reader.end_error ? fmt::format(" err={}", *reader.end_error) : std::string());
}

}  // namespace vokra::providers
