// Settings of the companion server: listen address, TLS, data folder,
// recogniser choice, clean-up endpoint and the limits that protect it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vokra::server {

// Behaviour of the scripted recogniser, used by tests to drive every branch
// of the protocol without real speech.
struct ScriptConfig {
  std::string text = "hello from the scripted recognizer";
  std::chrono::milliseconds delay{0};  // wait before the final result
  std::chrono::milliseconds feed_delay{0};  // each decoding step takes this long, as on a loaded machine
  std::string error;                   // non-empty: the session fails with it
  bool no_final = false;               // send done without final
  bool no_pong = false;                // ignore pings
  bool close_1013 = false;             // close the socket with 1013 on start
  bool no_text_context = false;        // behave as a server older than text_context: neither announce nor read it
  // Words are read from the audio instead: a run of equal non-zero samples of
  // value v is the word "w<v>", zeros are silence. Lets tests check which
  // audio reached which text, in which order.
  bool tones = false;
};

struct LlmConfig {
  std::string base_url;  // empty: no clean-up
  std::string model;
  std::string api_key;   // from the environment only; never logged
  std::chrono::milliseconds timeout{15000};
  bool enabled() const { return !base_url.empty() && !model.empty(); }
};

struct Limits {
  std::size_t max_binary_frame = 1 << 20;         // one PCM frame
  std::size_t max_text_frame = 256 << 10;         // one JSON command
  std::uint32_t max_session_audio_sec = 15 * 60;  // audio per session
  // Open sockets of any kind, lowered at start to what the open-file limit
  // leaves room for. When they run out, a socket that waits idle gives way;
  // when none may, the newcomer is told the server is busy.
  std::size_t max_connections = 2048;
  std::size_t max_busy_answers = 32;              // sockets past max_connections being told so; more are closed at once
  std::size_t max_requests = 256;                 // HTTP requests being read or answered; more get 503
  std::size_t max_sessions = 256;                 // sessions from start to answer; more are refused with 1013
  std::size_t max_outbound_bytes = 4 << 20;       // unsent data before a client counts as dead
  std::size_t max_correction_upload = 12 << 20;   // multipart body of a correction
  std::size_t max_diagnostics_upload = 32 << 20;  // multipart body of a diagnostics zip
  std::size_t max_json_body = 256 << 10;          // feedback, withdraw
};

// Every time limit of the server, in one place so tests can shorten them.
struct Timings {
  // A request head, and the next one on a kept-alive connection, must be
  // complete within this, so half-sent heads cannot hold sockets for long.
  std::chrono::milliseconds head{10000};
  std::chrono::milliseconds body_idle{30000};  // a body that sends nothing this long is dropped
  // However often its bytes come, a body must be whole within body_base plus
  // the time its length takes at body_min_rate (bytes a second); and when
  // room is short, a body that has fallen behind that rate gives way.
  std::chrono::milliseconds body_base{30000};
  std::uint64_t body_min_rate = 32 * 1024;
  // After refusing a body, the rest of it is read and thrown away for at most
  // this long, so the client reads the answer instead of a reset.
  std::chrono::milliseconds linger{5000};
  std::chrono::milliseconds session_idle{30000};  // a started session silent this long is ended
  // A socket that has sent nothing this long since its upgrade is no client
  // keeping it for dictation (they ping every 30 s): when sockets run out it
  // goes before those still within this time, which go newest first.
  std::chrono::milliseconds silent_grace{45000};
  // When every session place or every decoder is taken, a session past this
  // age that has sent less audio than session_min_rate (bytes a second,
  // averaged since its start) gives its place or its decoder to a new start:
  // a real dictation streams in real time (32,000 bytes a second), a trickle
  // only holds a place.
  std::chrono::milliseconds session_grace{10000};
  std::uint64_t session_min_rate = 8000;
  std::chrono::milliseconds decoder_wait{10000};  // a session with no decoder by then is told the server is busy
  // While a session waits for a decoder and no holder may give way, it looks
  // again this often: holders age past their grace meanwhile.
  std::chrono::milliseconds decoder_reclaim{1000};
  // A decoder idle this long beside another is freed: an idle server holds one.
  std::chrono::milliseconds decoder_idle{60000};
};

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;
  std::string tls_cert;  // both set: TLS for every connection
  std::string tls_key;
  std::string data_dir;
  std::string recognizer = "pocketsphinx";  // or "scripted"
  std::string model_dir = "/usr/share/pocketsphinx/model/en-us";
  std::size_t max_decoders = 0;  // 0: one per hardware thread (the scripted recogniser: no limit)
  std::size_t io_threads = 2;
  std::size_t worker_threads = 0;  // recognition pool; 0: one per hardware thread
  ScriptConfig script;
  LlmConfig llm;
  Limits limits;
  Timings timings;
  // Browser origins besides loopback ones that may call the server (CORS and
  // the WebSocket's Origin check), as "scheme://host[:port]".
  std::vector<std::string> allowed_origins;
  std::string log_file;  // empty: standard error only
};

struct ParsedArgs {
  std::optional<ServerConfig> config;  // absent with help or error
  std::string error;
  bool help = false;
};

// Reads flags (and the JSON file named by --config, applied first).
// The LLM key comes from VOKRA_SERVER_LLM_KEY.
ParsedArgs parse_server_args(const std::vector<std::string>& args);
std::string server_help_text();
std::string default_data_dir();

}  // namespace vokra::server
