// HTTP over libcurl. `shared_client()` is the one client of the process: user
// agent "Vokra/0.2.5", no time-outs of its own (each request brings its own),
// TLS with peer and host verification against the system's trusted
// certificates, and one connection cache shared by every user and thread.
// Components that need another user agent build a Client of their own.
//
// Only http and https URLs are served (curl would otherwise speak file, dict,
// smtp, ... to whatever a setting names), an address that a browser could
// read as another machine than curl does is refused, and a header name or value holding
// a control character is refused before anything is sent, so a value from a
// setting can never add a header of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace vokra::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;                          // bytes of the part
  std::optional<std::string> filename;       // makes it a file part
  std::optional<std::string> content_type;
};

struct Response;

// The most of an answer kept in Response::body unless a request says
// otherwise: far above any reply a provider or WebDAV server sends.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;
// All header lines of one exchange; curl's own limit for a single line.
inline constexpr std::size_t kMaxHeadBytes = 100u << 10;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;                          // raw bytes; ignored when `form` is set
  std::vector<FormPart> form;                // non-empty: multipart/form-data
  std::optional<std::chrono::milliseconds> timeout;          // whole request
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Limits on silence rather than on the whole transfer: no response head
  // within `head_timeout`, or no body byte for `stall_timeout` (measured
  // afresh after every piece), fails with FailureKind::Timeout.
  std::optional<std::chrono::milliseconds> head_timeout;
  std::optional<std::chrono::milliseconds> stall_timeout;
  // In every span of `grace` from the response head on, the body must come
  // at least this fast, or the read fails with FailureKind::TooSlow: a peer
  // that trickles a byte now and then never meets the stall limit.
  struct MinRate {
    std::chrono::milliseconds grace;
    std::uint64_t bytes_per_second = 0;
  };
  std::optional<MinRate> min_rate;
  // Up to 10. Requests that carry credentials turn this off: a redirect
  // would hand them to whatever host the reply names.
  bool follow_redirects = true;
  // When set, the body is streamed to it instead of kept in Response::body;
  // returning false aborts the transfer.
  std::function<bool(std::string_view chunk)> on_body;
  // A body kept in Response::body that would grow past this fails the
  // read, so a peer that streams without end cannot fill memory.
  std::size_t max_body_bytes = kMaxBodyBytes;
  // When set, the request body is pulled from it instead of `body`: each
  // call fills at most `capacity` bytes and answers how many (0 at the end),
  // or an error text that aborts the request. `body_size` is the declared
  // length, sent as Content-Length, so the body never goes out chunked.
  std::function<Result<std::size_t>(char* buffer, std::size_t capacity)> body_source;
  std::uint64_t body_size = 0;
  // Called once the final response's head (status and headers) is in, before
  // any body byte; returning false aborts the transfer.
  std::function<bool(const Response& head)> on_head;
  // Polled while the transfer runs (about once a second when the peer is
  // silent, more often while data flows); true aborts it.
  std::function<bool()> cancelled;
  // Every address the request goes to, the first and each redirect target,
  // must pass it before anything is sent there; a refused one fails with
  // FailureKind::Aborted.
  std::function<bool(std::string_view url)> url_allowed;
};

struct Response {
  long status = 0;
  Headers headers;                           // of the final response
  std::string body;
  // When the final response's head (status line and headers) had arrived.
  std::chrono::steady_clock::time_point head_at{};
  // First header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

// Timeout: the request's own time-out, in any phase. Connect and Tls: the
// failure happened while connecting (name lookup, TCP, TLS handshake).
// AddressRefused: the address could name another machine than the one a
// browser, and so the page, shows for it (web_address::judge); nothing went
// out, and the message says why in the user's words.
enum class FailureKind { Timeout, TooSlow, Connect, Tls, Aborted, AddressRefused, Other };

// How far the exchange got: the request could not be built (bad URL, bad
// header), no response head arrived, or the head arrived and the body failed.
enum class Stage { Build, Send, ReadBody };

struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string message;  // curl's own description of what went wrong
  Stage stage = Stage::Send;
  std::string url;      // the request URL as loggable_url shows it
  int os_errno = 0;     // the system error behind it, when curl saw one
  // Status and headers when the head arrived before the failure (body empty).
  std::optional<Response> head;

  // One line: the kind of failure and, when known, " for url (<url>)";
  // "builder error", "error sending request for url (...)", or
  // "error reading response body for url (...): <message>"; a refused
  // address gives the refusal itself.
  std::string description() const;
  // The texts of the errors behind it, nearest first: curl's message, then
  // the system error's text.
  std::vector<std::string> causes() const;
  bool while_connecting() const { return kind == FailureKind::Connect || kind == FailureKind::Tls; }
};

// Settings of a client beyond the user agent.
struct ClientOptions {
  // A PEM file of further certificate authorities trusted beside the
  // system's own (tests that run a TLS peer with a CA of their own).
  std::string extra_ca_file;
  // Fixed addresses for names, as "host:port:address" (tests that point a
  // real service's host name at a peer on 127.0.0.1).
  std::vector<std::string> resolve;
};

// The standard reason phrase of a status, "<unknown status code>" otherwise.
std::string_view reason_phrase(long status);

// The URL without user-info, query and fragment, for log lines and messages:
// credentials are sometimes written into either.
std::string loggable_url(std::string_view url);

// Whether a text can travel as a header value: no control character other
// than tab (a line break would start a header of its own).
bool header_value_sendable(std::string_view value);

// The host of an absolute URL as written (an IPv6 host in brackets); none
// when the text is not an absolute URL with a host.
std::optional<std::string> url_host(std::string_view url);

class Client {
 public:
  // Empty user agent: none is sent. Fails when curl cannot set up its
  // shared connection cache.
  static Result<std::unique_ptr<Client>> create(std::string user_agent, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& user_agent() const { return user_agent_; }

  // Sends one request; an HTTP error status is a Response, not a failure.
  std::variant<Response, Failure> perform(const Request& req) const;
  // Same, the failure as its message.
  Result<Response> send(const Request& req) const;

 private:
  struct Shared;
  Client(std::string user_agent, ClientOptions options, std::unique_ptr<Shared> shared);
  std::string user_agent_;
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// The process-wide client, built on first use (once, also when many threads
// ask together).
const Client& shared_client();

// How many times the shared client has been built (0 or 1).
std::size_t shared_client_build_count();

// "Vokra/<version>", the shared client's user agent.
std::string shared_user_agent();

}  // namespace vokra::http
