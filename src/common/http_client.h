// HTTP over libcurl. `shared_client()` is the one client of the process: user
// agent "Vokra/0.2.5", no time-outs of its own (each request brings its own),
// TLS with peer and host verification against the system's trusted
// certificates, and one connection cache shared by every user and thread.
// Components that need another user agent build a Client of their own.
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

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;                          // raw bytes; ignored when `form` is set
  std::vector<FormPart> form;                // non-empty: multipart/form-data
  std::optional<std::chrono::milliseconds> timeout;          // whole request
  std::optional<std::chrono::milliseconds> connect_timeout;
  bool follow_redirects = true;              // up to 10
  // When set, the body is streamed to it instead of kept in Response::body;
  // returning false aborts the transfer.
  std::function<bool(std::string_view chunk)> on_body;
};

struct Response {
  long status = 0;
  Headers headers;                           // of the final response
  std::string body;
  // First header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

enum class FailureKind { Timeout, Connect, Tls, Aborted, Other };

struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string message;  // curl's own description of what went wrong
};

class Client {
 public:
  // Empty user agent: none is sent. Fails when curl cannot set up its
  // shared connection cache.
  static Result<std::unique_ptr<Client>> create(std::string user_agent);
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
  Client(std::string user_agent, std::unique_ptr<Shared> shared);
  std::string user_agent_;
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
