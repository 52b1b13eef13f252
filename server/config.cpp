/*
 * Builds the server's settings from a JSON file, command-line flags and environment variables.
 * parse_server_args splits the arguments into name and value pairs, applies the files, then the
 * other flags, and last checks the options that need each other. File and flags both go through
 * apply, which finds the name in one table of setters that take strings, so an option keeps the
 * same name, range and messages in both. A setter returns an empty string on success and the error
 * text otherwise; the first error ends the parsing.
 */
#include "config.h"

#include <cstdlib>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client_json.h"
#include "common/paths.h"
#include "origins.h"

namespace vokra::server {
namespace {

// Far above any set of options; a bound on what a wrong path can cost.
constexpr std::size_t kConfigFileLimit = 1 << 20;

using Setter = std::function<std::string(ServerConfig&, const std::string&)>;

// Accepts plain decimal digits only, so a sign, a space or an empty value is refused. out is
// already written when the value turns out larger than max, so callers must store it only after an
// empty error.
std::string parse_uint(const std::string& value, std::uint64_t max, std::uint64_t& out) {
  // The cap of 12 digits keeps std::stoull below from overflowing and throwing.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 12) {
    return fmt::format("'{}' is not a whole number", value);
  }
  out = std::stoull(value);
  if (out > max) return fmt::format("{} is larger than {}", value, max);
  return {};
}

// Makes a setter for a numeric field of ServerConfig where 0 is a valid value: for max_decoders
// and worker_threads it stands for the automatic choice. On an error the field keeps what it had.
template <class T>
Setter number(T ServerConfig::*field, std::uint64_t max = 1ull << 40) {
  return [field, max](ServerConfig& c, const std::string& v) {
    std::uint64_t n = 0;
    auto e = parse_uint(v, max, n);
    if (e.empty()) c.*field = static_cast<T>(n);
    return e;
  };
}

// Like number(), but for a field of Limits, where 0 is refused.
template <class T>
Setter limit(T Limits::*field, std::uint64_t max = 1ull << 40) {
  return [field, max](ServerConfig& c, const std::string& v) {
    std::uint64_t n = 0;
    auto e = parse_uint(v, max, n);
    if (e.empty()) {
      if (n == 0) return std::string("must be above 0");
      c.limits.*field = static_cast<T>(n);
    }
    return e;
  };
}

// Stores the value unchecked, and an empty one is accepted.
Setter text(std::string ServerConfig::*field) {
  return [field](ServerConfig& c, const std::string& v) {
    c.*field = v;
    return std::string();
  };
}

// An empty value means true, because a bare flag such as --script-tones arrives here with no text.
// "false" and "0" let a command line switch off what the file switched on.
Setter flag(bool ScriptConfig::*field) {
  return [field](ServerConfig& c, const std::string& v) {
    if (v == "true" || v == "1" || v.empty()) c.script.*field = true;
    else if (v == "false" || v == "0") c.script.*field = false;
    else return fmt::format("'{}' is not true or false", v);
    return std::string();
  };
}

// Splits at the last colon so that an IPv6 host can hold others: "[::1]:8787" splits at 5 into
// "[::1]" and 8787, and the host is stored without brackets as "::1". Port 0 passes, while a
// missing host or port is an error. Host and port are assigned only once the port has parsed, so a
// bad value changes neither.
std::string set_listen(ServerConfig& c, const std::string& v) {
  auto colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0) return "expected host:port";
  std::uint64_t port = 0;
  auto e = parse_uint(v.substr(colon + 1), 65535, port);
  if (!e.empty()) return e;
  c.host = v.substr(0, colon);
  if (c.host.size() > 2 && c.host.front() == '[' && c.host.back() == ']') c.host = c.host.substr(1, c.host.size() - 2);
  c.port = static_cast<std::uint16_t>(port);
  return {};
}

// The one list of options, built on the first call and keyed by name without the dashes. An entry
// made with flag() also needs its name in is_flag_without_value, and the help text is kept in step
// by hand.
const std::map<std::string, Setter>& setters() {
  static const std::map<std::string, Setter> table = {
      {"listen", set_listen},
      {"tls-cert", text(&ServerConfig::tls_cert)},
      {"tls-key", text(&ServerConfig::tls_key)},
      {"data-dir", text(&ServerConfig::data_dir)},
      {"recognizer",
       [](ServerConfig& c, const std::string& v) {
         if (v != "pocketsphinx" && v != "scripted") return fmt::format("unknown recognizer '{}'", v);
         c.recognizer = v;
         return std::string();
       }},
      {"model-dir", text(&ServerConfig::model_dir)},
      {"max-decoders", number(&ServerConfig::max_decoders, 1024)},
      {"io-threads",
       [](ServerConfig& c, const std::string& v) {
         // Not made with number(), since 0 has no automatic meaning for this option and must be
         // refused.
         std::uint64_t n = 0;
         auto e = parse_uint(v, 64, n);
         if (e.empty() && n == 0) e = "must be above 0";
         if (e.empty()) c.io_threads = n;
         return e;
       }},
      {"worker-threads", number(&ServerConfig::worker_threads, 1024)},
      {"log-file", text(&ServerConfig::log_file)},
      {"llm-base-url", [](ServerConfig& c, const std::string& v) {
         // The clean-up client appends "/chat/completions" to this, so trailing slashes go: a URL
         // ending in "v1//" is stored ending in "v1".
         c.llm.base_url = v;
         while (!c.llm.base_url.empty() && c.llm.base_url.back() == '/') c.llm.base_url.pop_back();
         return std::string();
       }},
      {"llm-model", [](ServerConfig& c, const std::string& v) {
         c.llm.model = v;
         return std::string();
       }},
      {"llm-timeout-ms", [](ServerConfig& c, const std::string& v) {
         // Zero is refused because libcurl takes a time-out of 0 as no limit at all, and a
         // clean-up could then block without end. The largest value, 600000, is ten minutes.
         std::uint64_t n = 0;
         auto e = parse_uint(v, 600000, n);
         if (e.empty() && n == 0) e = "must be above 0";
         if (e.empty()) c.llm.timeout = std::chrono::milliseconds(n);
         return e;
       }},
      {"script-text", [](ServerConfig& c, const std::string& v) {
         c.script.text = v;
         return std::string();
       }},
      {"script-delay-ms", [](ServerConfig& c, const std::string& v) {
         // Unlike the clean-up time limit, 0 is fine here and means no wait.
         std::uint64_t n = 0;
         auto e = parse_uint(v, 600000, n);
         if (e.empty()) c.script.delay = std::chrono::milliseconds(n);
         return e;
       }},
      {"script-error", [](ServerConfig& c, const std::string& v) {
         c.script.error = v;
         return std::string();
       }},
      {"script-no-final", flag(&ScriptConfig::no_final)},
      {"script-no-pong", flag(&ScriptConfig::no_pong)},
      {"script-close-1013", flag(&ScriptConfig::close_1013)},
      {"script-tones", flag(&ScriptConfig::tones)},
      {"script-no-text-context", flag(&ScriptConfig::no_text_context)},
      {"max-frame-bytes", limit(&Limits::max_binary_frame, 64ull << 20)},
      {"max-text-frame-bytes", limit(&Limits::max_text_frame, 16ull << 20)},
      {"max-session-audio-sec", limit(&Limits::max_session_audio_sec, 24 * 3600)},
      {"max-connections", limit(&Limits::max_connections, 1000000)},
      {"max-requests", limit(&Limits::max_requests, 100000)},
      {"max-sessions", limit(&Limits::max_sessions, 100000)},
      {"allow-origin", [](ServerConfig& c, const std::string& v) {
         // Adds to the list where the other setters overwrite, so origins from the file and from
         // repeated flags add up, and a flag cannot remove one the file gave. What is stored is
         // the normalised form, not the text as typed.
         auto o = normalize_origin(v);
         if (!o) return fmt::format("'{}' is not an origin like https://app.example.com:8443", v);
         c.allowed_origins.push_back(*o);
         return std::string();
       }},
      {"max-correction-bytes", limit(&Limits::max_correction_upload, 1ull << 30)},
      {"max-diagnostics-bytes", limit(&Limits::max_diagnostics_upload, 1ull << 30)},
  };
  return table;
}

// Names the options that may stand alone, so that the parser does not take the next argument as
// their value. To give one a value it must be joined with "=": in "--script-tones false" the
// second word is refused as an unexpected argument.
bool is_flag_without_value(const std::string& name) {
  return name == "script-no-final" || name == "script-no-pong" || name == "script-close-1013" ||
         name == "script-tones" || name == "script-no-text-context";
}

// Puts the option's name in front of the setter's message, so "must be above 0" comes out as
// "--io-threads: must be above 0". There is no entry for "config", so a file cannot name a further
// file.
std::string apply(ServerConfig& c, const std::string& name, const std::string& value) {
  auto it = setters().find(name);
  if (it == setters().end()) return fmt::format("unknown option --{}", name);
  auto e = it->second(c, value);
  return e.empty() ? e : fmt::format("--{}: {}", name, e);
}

// Turns each member of the file's object into the string a flag would have carried and passes it
// to apply(). It stops at the first error with the earlier members already applied, which does no
// harm because parse_server_args then drops the whole configuration.
std::string apply_file(ServerConfig& c, const std::string& path) {
  // The operator names this file, so a link is followed; a FIFO or a device
  // there must still not hold the start up or fill its memory.
  auto bytes = vokra::paths::read_regular_file(path, kConfigFileLimit, vokra::paths::Links::Follow);
  if (!bytes) return fmt::format("--config: cannot read {}: {}", path, bytes.error());
  const std::string text(bytes->begin(), bytes->end());
  // Only the value is kept: text nested too deeply and text that is not JSON both come back
  // discarded and get the message below.
  auto j = read_client_json(text, kMaxPeerJsonDepth).value;
  if (!j.is_object()) return fmt::format("--config: {} is not a JSON object", path);
  for (auto& [key, value] : j.items()) {
    std::string v;
    // Strings, booleans and unsigned numbers are accepted, so 8 and "8" mean the same. Negative
    // numbers, fractions, null and objects end in the error below, as does an array under any key
    // but allow-origin.
    if (value.is_string()) v = value.get<std::string>();
    else if (value.is_boolean()) v = value.get<bool>() ? "true" : "false";
    else if (value.is_number_unsigned()) v = std::to_string(value.get<std::uint64_t>());
    else if (value.is_array() && key == "allow-origin") {
      // Each item is applied like one repeated flag; an empty array adds nothing.
      for (const auto& item : value) {
        if (!item.is_string()) return "--config: allow-origin must hold strings";
        if (auto e = apply(c, key, item.get<std::string>()); !e.empty()) return e;
      }
      continue;
    } else return fmt::format("--config: {} must be a string, number or boolean", key);
    auto e = apply(c, key, v);
    if (!e.empty()) return e;
  }
  return {};
}

}  // namespace

// A variable that is set but empty counts as unset. With neither variable the result is a relative
// path, so the folder then depends on the working directory.
std::string default_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/vokra-server";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share/vokra-server";
  return "vokra-server-data";
}

// Works in two passes, since a --config at the end of the line must still be applied before the
// flags in front of it. Values are checked only in the second pass, so --help after a bad value
// still gives help. The configuration is handed over at the very end; an early return leaves it
// absent.
ParsedArgs parse_server_args(const std::vector<std::string>& args) {
  ParsedArgs out;
  ServerConfig c;
  std::vector<std::pair<std::string, std::string>> flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--help" || a == "-h") {
      out.help = true;
      return out;
    }
    if (a.rfind("--", 0) != 0) {
      out.error = fmt::format("unexpected argument '{}'", a);
      return out;
    }
    auto eq = a.find('=');
    // For "--listen=h:1" eq is 8, so the name is the 6 characters from 2, "listen". Only the first
    // "=" splits, so a value may contain others.
    std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (!is_flag_without_value(name)) {
      if (i + 1 >= args.size()) {
        out.error = fmt::format("--{} needs a value", name);
        return out;
      }
      // The next argument is taken whatever it looks like, even with leading dashes, and the loop
      // then skips it.
      value = args[++i];
    }
    flags.emplace_back(name, value);
  }
  // The file comes first so that flags given beside it win.
  for (auto& [name, value] : flags) {
    // Several files are applied in the order given, a later one overwriting single values of an
    // earlier one.
    if (name != "config") continue;
    if (auto e = apply_file(c, value); !e.empty()) {
      out.error = e;
      return out;
    }
  }
  for (auto& [name, value] : flags) {
    if (name == "config") continue;
    if (auto e = apply(c, name, value); !e.empty()) {
      out.error = e;
      return out;
    }
  }
  // Checked once everything is applied, so one half may come from the file and the other from a
  // flag. The comparison is true when exactly one of the two is empty.
  if (c.tls_cert.empty() != c.tls_key.empty()) {
    out.error = "--tls-cert and --tls-key go together";
    return out;
  }
  // With only one of them set, LlmConfig::enabled() would be false and clean-up would stay off
  // without a word, so this is reported at the start.
  if (c.llm.base_url.empty() != c.llm.model.empty()) {
    out.error = "--llm-base-url and --llm-model go together";
    return out;
  }
  // No option in the table sets the key, which keeps it off the command line and out of the file.
  // When the variable is missing the key stays empty and requests carry no Authorization header.
  if (const char* key = std::getenv("VOKRA_SERVER_LLM_KEY")) c.llm.api_key = key;
  // Comes after file and flags, so an explicitly empty --data-dir gets the default as well.
  if (c.data_dir.empty()) c.data_dir = default_data_dir();
  out.config = std::move(c);
  return out;
}

// The defaults and ranges in this text are typed by hand, for example 12582912 for the 12 << 20 of
// max_correction_upload, so a change in config.h has to be repeated here. The raw string ends at
// the first closing parenthesis followed directly by a double quote, so the text must not contain
// that pair.
std::string server_help_text() {
  return R"(vokra-server: the companion transcription server of Vokra.

Usage: vokra-server [options]

  --listen HOST:PORT          address to listen on (default 127.0.0.1:8787; port 0 picks a
                              free one; the chosen address is printed as "listening on HOST:PORT")
  --tls-cert FILE, --tls-key FILE
                              serve wss:// and https:// with this PEM certificate and key
  --data-dir DIR              where uploads are stored and notices, hotwords and update
                              manifests are read (default $XDG_DATA_HOME/vokra-server)
  --config FILE               JSON object of these options without "--"; flags win over it
  --recognizer NAME           pocketsphinx (default) or scripted
  --model-dir DIR             pocketsphinx model folder (default /usr/share/pocketsphinx/model/en-us)
  --max-decoders N            recognisers loaded at most (default: one per hardware thread; the
                              scripted recogniser has no limit unless given); one is loaded at
                              start and a spare whenever sessions take the last idle one, and
                              those idle beside another for a minute are freed; further sessions
                              queue their audio until one is free, and are told the server is
                              busy after 10 s. A session holding one that after 10 s has sent
                              less than a quarter of real time's audio gives it to a waiting
                              session; one past its stop never does
  --worker-threads N          recognition threads (default: one per hardware thread)
  --io-threads N              network threads (default 2)
  --llm-base-url URL          OpenAI-compatible endpoint for clean-up (POST URL/chat/completions)
  --llm-model NAME            model for clean-up; the key is read from VOKRA_SERVER_LLM_KEY
  --llm-timeout-ms N          clean-up time limit (default 15000); on expiry the raw text is sent
  --log-file FILE             also append log lines to FILE
  --allow-origin ORIGIN       a browser origin (scheme://host[:port]) whose pages may call the
                              server, besides loopback ones; repeatable. Pages of other origins
                              get no CORS answer, and their requests and WebSockets are refused

Scripted recogniser (tests):
  --script-text TEXT          the text every session recognises ("" for no speech)
  --script-delay-ms N         wait before the final result
  --script-error MESSAGE      every session fails with this error
  --script-no-final           send done without final
  --script-no-pong            never answer ping
  --script-close-1013         close the socket with code 1013 when a session starts
  --script-tones              read words from the audio: a run of equal non-zero samples of
                              value v is the word "wv", zeros are silence
  --script-no-text-context    act as an older server: announce no text_context and ignore it

Limits:
  --max-frame-bytes N         largest binary audio frame (default 1048576)
  --max-text-frame-bytes N    largest JSON command (default 262144)
  --max-session-audio-sec N   audio accepted per session (default 900)
  --max-connections N         open sockets of any kind (default 2048, lowered to what the
                              open-file limit leaves room for, which the server raises to its
                              hard limit). When they run out, a socket idle is closed: first one
                              that never sent a message (one silent for 45 s since it opened,
                              else the newest), then the one heard from the longest ago (a
                              client's pings keep its socket); when every one is busy, a
                              newcomer is answered "server busy" (a 503, or the error and code
                              1013 on /ws/transcribe)
  --max-requests N            HTTP requests in progress; more are answered 503 (default 256,
                              lowered like --max-connections)
  --max-sessions N            sessions running at once (from a start to its answer); a start
                              beyond them gets the error "server busy" and code 1013 (default
                              256). When they are all taken, a session that after 10 s has
                              sent less than a quarter of real time's audio gives way to the
                              start; one past its stop never does. Open sockets between
                              sessions count only as connections, and when those run out an
                              idle one is closed (1013)
  --max-correction-bytes N    largest correction upload (default 12582912)
  --max-diagnostics-bytes N   largest diagnostics upload (default 33554432)

Protocol notes:
  A "start" while a session is still open abandons that session without a word (no final,
  done or error is sent for it) and begins the new one: a client that starts again has
  moved on, and a late answer for the old session would be taken for the new one's.
  Any "error" message ends the session it concerns; the socket stays open.
  A started session that sends no audio and no command for 30 s is ended with an error
  (ping does not count). Audio that arrives much faster than real time (a whole recording
  sent at once) is split at its pauses and decoded on several decoders at once.
  Frames over a limit close the socket with code 1009; audio past the session cap ends the
  session with an error.
)";
}

}  // namespace vokra::server
