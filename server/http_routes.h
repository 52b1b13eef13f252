// The HTTP endpoints beside /ws/transcribe, free of any network types.
// Everything received is stored under the data folder and nothing is read or
// written outside it: names taken from requests are checked or replaced.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "cleanup.h"
#include "config.h"
#include "log.h"
#include "recognizer.h"

namespace vokra::server {

struct HttpRequest {
  std::string method;
  std::string target;  // as received, with any query
  std::string content_type;
  std::string body;
  std::string body_file;  // set: the body was received into this file instead
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string file_path;  // set: stream this file as the body
  std::vector<std::pair<std::string, std::string>> headers;  // further header fields
};

class HttpRoutes {
 public:
  HttpRoutes(const ServerConfig& config, const Recognizer& recognizer, const Cleaner* cleaner);
  // The largest body accepted for this request line.
  std::size_t body_limit(const std::string& method, const std::string& target) const;
  // Whether this request's body is a file upload, received into a file.
  bool is_upload(const std::string& method, const std::string& target) const;
  // The answer for a body over its limit.
  HttpResponse too_large(const std::string& target) const;
  HttpResponse handle(const HttpRequest& request) const;

 private:
  HttpResponse health() const;
  HttpResponse json_file(const std::string& relative, bool missing_is_404, const char* fallback) const;
  HttpResponse manifest(const std::string& os, const std::string& arch) const;
  HttpResponse package(const std::string& os, const std::string& arch, const std::string& name) const;
  HttpResponse correction(const HttpRequest& request) const;
  HttpResponse withdraw(const std::string& id, const HttpRequest& request) const;
  HttpResponse diagnostics(const HttpRequest& request) const;
  HttpResponse feedback(const HttpRequest& request) const;
  HttpResponse feedback_page() const;

  const ServerConfig& config_;
  mutable LineStamp bad_json_logged_{kNeverWritten};  // asked for again by every request
  const Recognizer& recognizer_;
  const Cleaner* cleaner_;
};

// A file or folder name from outside made safe: letters, digits, '.', '_'
// and '-' only, no leading dot, at most 100 characters; empty when nothing
// usable is left.
std::string sanitize_name(const std::string& name);
std::string percent_decode(const std::string& s);

// A correction is written into a folder of incoming/ with this suffix and
// then moved into corrections/; one left over was cut short.
inline constexpr const char* kStagedCorrection = ".correction";
// Removes what a store cut short left: staged folders, and folders of
// corrections/ without both their files (older servers wrote in place), so
// their ids are accepted again. Run at start, before requests are served.
void clean_incomplete_corrections(const std::string& data_dir);

}  // namespace vokra::server
