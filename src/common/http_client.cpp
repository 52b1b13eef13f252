// libcurl behind Client. Every request gets its own easy handle; the handles
// of one Client share a CURLSH (connections, DNS, TLS sessions), so the pool
// is common to all users, and curl's share locks make that thread-safe.
#include "common/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/os_error.h"
#include "common/version.h"
#include "common/web_address.h"

namespace vokra::http {
namespace {

// The casts matter: std::tolower is undefined for negative values, which a plain char above 0x7F
// can be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Line ends are cut only at the back, because curl hands header lines over with their CR LF still
// attached.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The static runs curl_global_init once, even when several threads create clients together, and
// keeps the outcome: after a failure every later Client::create fails too.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// The state of one request, shared by its curl callbacks. It lives on perform's stack for the
// length of the transfer. A callback can only tell curl to stop, so it records the reason in a
// flag or text here, and perform turns that into the Failure.
struct Transfer {
  const Request* req;
  Response resp;
  bool aborted_by_caller = false;
  bool too_large = false;  // the kept body would pass the request's cap
  // Never reset between heads, unlike the headers and body_bytes.
  std::size_t head_bytes = 0;  // every header line so far, interim and redirect heads included
  bool head_too_large = false;
  bool head_done = false;  // the final response's head has arrived
  std::string source_error;  // why the body source ended the upload
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_data = started;
  bool silent_too_long = false;
  std::uint64_t body_bytes = 0;  // of the final response, since its head
  // The span of the body the slowest rate is judged over: from `at`, when
  // `bytes` had come.
  struct RateSpan {
    std::chrono::steady_clock::time_point at;
    std::uint64_t bytes = 0;
  } rate_span;
  bool too_slow = false;
  CURL* handle = nullptr;
  std::string refused_url;  // an address url_allowed refused
};

// Each span of `grace` must bring its own share, so bytes sent fast early
// buy no time for a trickle later.
bool below_min_rate(Transfer::RateSpan& span, const Request::MinRate& rate, std::chrono::steady_clock::time_point now,
                    std::uint64_t bytes) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - span.at);
  if (ms < rate.grace || ms.count() <= 0) return false;
  // In whole bytes over whole milliseconds, so no rounding lets a trickle through.
  if ((bytes - span.bytes) * 1000 < rate.bytes_per_second * static_cast<std::uint64_t>(ms.count())) return true;
  span = {now, bytes};
  return false;
}

// Ends a transfer whose peer stays silent, or trickles, past the request's limits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (t->req->cancelled && t->req->cancelled()) {
    t->aborted_by_caller = true;
    return 1;
  }
  if (!t->head_done) {
    if (t->req->head_timeout && now - t->started >= *t->req->head_timeout) t->silent_too_long = true;
  } else if (t->req->stall_timeout && now - t->last_data >= *t->req->stall_timeout) {
    t->silent_too_long = true;
  } else if (t->req->min_rate && below_min_rate(t->rate_span, *t->req->min_rate, now, t->body_bytes)) {
    t->too_slow = true;
  }
  return t->silent_too_long || t->too_slow ? 1 : 0;
}

// Reads the three digits after the first space, so "HTTP/1.1 200 OK" and "HTTP/2 200" both give
// 200. A line too short or with another character there gives 0.
long parse_status(std::string_view status_line) {
  const auto sp = status_line.find(' ');
  if (sp == std::string_view::npos || sp + 4 > status_line.size()) return 0;
  long v = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Runs before each request goes out, redirects included.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  char* url = nullptr;
  curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &url);
  const std::string_view target = url != nullptr ? std::string_view(url) : std::string_view();
  if (t->req->url_allowed(target)) return CURL_PREREQFUNC_OK;
  t->refused_url = loggable_url(target);
  return CURL_PREREQFUNC_ABORT;
}

// Hands the chunk to on_body, or collects it in resp.body when there is none. The cap holds only
// for the collected body; a receiver of chunks must set its own limit by returning false.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  t->last_data = std::chrono::steady_clock::now();
  t->body_bytes += len;
  if (t->req->on_body) {
    if (!t->req->on_body(std::string_view(data, len))) {
      t->aborted_by_caller = true;
      return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
  } else {
    // Compares with the room left instead of adding, so the sum cannot overflow. With a cap of 10
    // and 8 bytes held, a chunk of 3 exceeds the 2 left and is refused whole.
    if (len > t->req->max_body_bytes - std::min(t->resp.body.size(), t->req->max_body_bytes)) {
      t->too_large = true;
      return 0;
    }
    t->resp.body.append(data, len);
  }
  return len;
}

// Fills curl's upload buffer from the body source. A count of 0 tells curl the body has ended, and
// the result is clamped so that a source reporting too much cannot make curl read past the buffer.
size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->req->body_source(buffer, size * n);
  if (!got) {
    t->source_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, size * n);
}

// Called by curl once per header line, the status line and the closing blank line included. A
// status line drops the headers of the head before it, so resp ends up with those of the last one.
// Returning less than len makes curl stop.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Counted over the whole exchange, so endless interim heads are bounded too.
  t->head_bytes += len;
  if (t->head_bytes > kMaxHeadBytes) {
    t->head_too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  // A new status line (redirect, 100 Continue) starts a new header block.
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();
    t->resp.status = parse_status(line);
    t->head_done = false;
    return len;
  }
  // The blank line closes a head. An interim 1xx head, or a 3xx head while redirects are followed,
  // does not count as final: on_head is not called for it and head_timeout keeps running.
  if (line == "\r\n" || line == "\n") {
    const long st = t->resp.status;
    const bool interim = st >= 100 && st < 200;
    const bool followed = t->req->follow_redirects && st >= 300 && st < 400;
    if (!interim && !followed) {
      t->head_done = true;
      // The body clocks start here, so time spent waiting for the head counts neither as a stall
      // nor as a slow rate. body_bytes and rate_span must be reset together: below_min_rate
      // subtracts one count from the other, unsigned.
      t->body_bytes = 0;
      t->resp.head_at = std::chrono::steady_clock::now();
      t->rate_span = {t->resp.head_at, 0};
      t->last_data = t->resp.head_at;
      // The receiver sees status and headers before any body byte is taken, and can end the
      // transfer by returning false.
      if (t->req->on_head && !t->req->on_head(t->resp)) {
        t->aborted_by_caller = true;
        return 0;
      }
    }
    return len;
  }
  // Splits at the first colon, so a value may hold further ones. Repeated names stay as separate
  // entries in order of arrival, and a line without a colon is skipped.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

// Sorts curl's own errors into the kinds callers tell apart. perform comes here only when no
// callback recorded a reason, so a timeout here is one of curl's limits, not head_timeout or
// stall_timeout.
FailureKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return FailureKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return FailureKind::Tls;
    default: return FailureKind::Other;
  }
}

// Adds the client's extra certificate authorities to the system's store.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// For requests given up before curl saw them. The address passes through loggable_url, so user
// info and query stay out of the failure.
Failure build_failure(std::string url, std::string message) {
  Failure f;
  f.kind = FailureKind::Other;
  f.stage = Stage::Build;
  f.url = loggable_url(url);
  f.message = std::move(message);
  return f;
}

// Why the request must not go out: curl reads no absolute http(s) URL in it
// (curl would guess a scheme for "host/path"), or a browser, and so the page
// that shows the address, could read another machine from it than curl.
std::optional<Failure> url_refusal(const std::string& url) {
  auto verdict = web_address::judge(url);
  if (auto* refused = std::get_if<web_address::Refusal>(&verdict)) {
    if (!refused->misleading) return build_failure(url, refused->reason);
    // Unlike build_failure this leaves url empty; description() then answers the message alone.
    Failure f;
    f.kind = FailureKind::AddressRefused;
    f.stage = Stage::Build;
    f.message = fmt::format("the address cannot be used: {}; nothing was sent", refused->reason);
    return f;
  }
  const auto& scheme = std::get<web_address::Origin>(verdict).scheme;
  if (scheme != "http" && scheme != "https") return build_failure(url, fmt::format("URL scheme is not allowed: {}", scheme));
  return std::nullopt;
}

}  // namespace

// The CURLSH and the mutexes its callbacks take. curl keeps a raw pointer to this object, so it
// must stay at one address; the unique_ptr in Client sees to that.
struct Client::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own enum, so a DNS lookup does not
  // wait for the connection pool.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    // Runs before the mutexes are destroyed, which matters because the cleanup itself calls lock
    // and unlock.
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The access argument is ignored: readers lock as exclusively as writers, since unlock is not
  // told which of the two it ends.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// Refuses control characters other than tab; a CR or LF would end the header line and start
// another. Bytes from 0x80 up pass, so UTF-8 values can be sent. perform applies it to names as
// well.
bool header_value_sendable(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string_view reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "<unknown status code>";
}

// Strips user info, query and fragment, the parts that may carry credentials, so host/a?b=c
// becomes host/a. It works on plain text and needs no valid URL, so it also serves addresses that
// were refused.
std::string loggable_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t auth_begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The end of the authority is found first, so an '@' in the path or query is not taken for the
  // end of the user info. Within the authority the last '@' counts, as a password may hold one
  // itself.
  std::size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string out(url.substr(0, auth_begin));
  std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out += authority;
  std::string_view rest = url.substr(auth_end);
  if (const auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  out += rest;
  return out;
}

// The host as curl parses it, or nullopt when curl cannot parse the text or finds the host empty.
// CURLU_NON_SUPPORT_SCHEME lets schemes through that curl could not fetch.
std::optional<std::string> url_host(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> host;
  const std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) {
      if (*h != '\0') host = std::string(h);
      // The string belongs to curl and must be released with curl_free, after its copy into host.
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  return host;
}

// The headline of a failure. For Build and Send the curl message is left to causes(); for ReadBody
// it is already part of the text.
std::string Failure::description() const {
  // The refusal says in full why nothing was sent.
  if (kind == FailureKind::AddressRefused) return message;
  switch (stage) {
    case Stage::Build: return "builder error";
    case Stage::Send: return url.empty() ? "error sending request" : fmt::format("error sending request for url ({})", url);
    case Stage::ReadBody:
      return url.empty() ? fmt::format("error reading response body: {}", message)
                         : fmt::format("error reading response body for url ({}): {}", url, message);
  }
  return "error sending request";
}

// The details behind description(), the message first and then the system error, if there is one
// and the message does not already contain its wording.
std::vector<std::string> Failure::causes() const {
  std::vector<std::string> out;
  if (!message.empty()) out.push_back(message);
  if (os_errno != 0) {
    // curl often words the reason itself; then only its number is missing.
    const std::error_code ec(os_errno, std::generic_category());
    if (message.find(ec.message()) == std::string::npos) out.push_back(os_error_text(ec));
  }
  return out;
}

// Answers the first entry of that name, ignoring case; to see all values of a repeated header,
// walk headers itself.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

Client::Client(std::string user_agent, ClientOptions options, std::unique_ptr<Shared> shared)
    : user_agent_(std::move(user_agent)), options_(std::move(options)), shared_(std::move(shared)) {}

// Defined here because unique_ptr can only delete Shared where the type is complete.
Client::~Client() = default;

// Each option is set only if the ones before it succeeded, so rc holds the first error. The locks
// are installed before any data is shared. On an early return the unique_ptr frees the share
// handle.
Result<std::unique_ptr<Client>> Client::create(std::string user_agent, ClientOptions options) {
  if (!global_init()) return err("curl_global_init failed");
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return err("curl_share_init failed");
  CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (rc == CURLSHE_OK) rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data);
  }
  if (rc != CURLSHE_OK) return err(curl_share_strerror(rc));
  return std::unique_ptr<Client>(new Client(std::move(user_agent), std::move(options), std::move(shared)));
}

// Runs one blocking request on its own easy handle. It checks address and headers, sets the
// options, transfers, frees what curl used, and only then sorts out the result. Apart from the
// shared pool it changes nothing in the client, so several threads may call it on one Client. An
// HTTP error status is still a Response; a Failure means that no complete answer came.
std::variant<Response, Failure> Client::perform(const Request& req) const {
  if (auto refused = url_refusal(req.url)) return std::move(*refused);
  for (const auto& [k, v] : req.headers) {
    // The value is not quoted: it may be a secret.
    if (!header_value_sendable(k) || !header_value_sendable(v) || k.find(':') != std::string::npos) {
      return build_failure(req.url, fmt::format("header {} cannot be sent: it holds a control character", k));
    }
  }
  CURL* h = curl_easy_init();
  if (h == nullptr) return Failure{FailureKind::Other, "curl_easy_init failed"};
  // The clock behind head_timeout starts here, before the connection is made.
  Transfer t{&req, {}, false};
  t.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // signals and threads do not mix
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so a server cannot send curl on to another
  // protocol.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (!options_.extra_ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options_.extra_ca_file);
  }
  // Entries that answer host lookups without DNS. curl does not copy the list, so it is freed only
  // after the handle is gone.
  curl_slist* resolve = nullptr;
  for (const std::string& entry : options_.resolve) resolve = curl_slist_append(resolve, entry.c_str());
  if (resolve != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  if (!user_agent_.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
  if (req.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  // Covers the whole transfer, body included, while connect_timeout ends once the connection
  // stands. The limits in on_progress work beside both.
  if (req.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
  if (req.connect_timeout) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout->count()));
  if (req.url_allowed) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  }
  // curl keeps progress calls off by default; they are turned on only when there is something to
  // check.
  if (req.head_timeout || req.stall_timeout || req.min_rate || req.cancelled) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    has_content_type = has_content_type || iequals(k, "Content-Type");
    // curl drops "Name:" with nothing after the colon; "Name;" is its way
    // of sending the header with an empty value.
    const bool blank = v.find_first_not_of(" \t") == std::string::npos;
    headers = curl_slist_append(headers, (blank ? fmt::format("{};", k) : fmt::format("{}: {}", k, v)).c_str());
  }
  // curl would add "Expect: 100-continue" to large bodies, costing a round trip.
  headers = curl_slist_append(headers, "Expect:");

  const bool has_form = !req.form.empty();
  // Only one kind of body is sent: a source wins over a form, and a form over the raw body.
  if (req.body_source) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
  } else if (has_form) {
    mime = curl_mime_init(h);
    for (const FormPart& p : req.form) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      // The explicit size lets a part hold zero bytes. curl copies the data here, whereas the raw
      // body further down is only pointed to.
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // A raw body goes out exactly as given; curl would otherwise label it
    // as a URL-encoded form.
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    // POSTFIELDS keeps the pointer, so req.body must stay unchanged until the transfer ends. The
    // size is given because the body may hold zero bytes, and an empty POST then sends length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  // NOBODY keeps curl from waiting for a body that a HEAD answer never has. A plain POST needs
  // nothing here, since its form or raw body already made it one. CUSTOMREQUEST replaces only the
  // method word, as for DELETE, or for a POST with body_source, which UPLOAD would send as PUT.
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !has_form && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method != "POST" || req.body_source) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // Set after the last append: curl keeps the pointer to the list and takes no copy.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  long os_errno = 0;
  // Both values live in the handle and must be read before it is cleaned up. Header list, resolve
  // list and form are freed after the handle, which still refers to them.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  if (mime != nullptr) curl_mime_free(mime);

  if (rc != CURLE_OK) {
    Failure f;
    f.url = loggable_url(req.url);
    // Reasons recorded by the callbacks come before curl's code, which only says that a callback
    // stopped the transfer: a body past its cap, for one, arrives here as CURLE_WRITE_ERROR.
    if (!t.refused_url.empty()) {
      f.kind = FailureKind::Aborted;
      f.message = fmt::format("refused to request {}", t.refused_url);
    } else if (t.too_large) {
      f.message = fmt::format("the answer is larger than {} bytes", req.max_body_bytes);
    } else if (t.head_too_large || (rc == CURLE_OUT_OF_MEMORY && !t.head_done)) {
      // curl refuses a single header line past the same size as out of memory.
      f.message = fmt::format("the answer's head is larger than {} bytes", kMaxHeadBytes);
    } else if (t.aborted_by_caller) {
      f.kind = FailureKind::Aborted;
      f.message = "transfer aborted by the receiver";
    } else if (!t.source_error.empty()) {
      f.kind = FailureKind::Aborted;
      f.message = t.source_error;
    } else if (t.silent_too_long) {
      f.kind = FailureKind::Timeout;
      f.message = t.head_done ? "no data from the server in time" : "no response head from the server in time";
    } else if (t.too_slow) {
      f.kind = FailureKind::TooSlow;
      f.message = fmt::format("the server sent less than {} bytes a second", req.min_rate->bytes_per_second);
    } else {
      f.kind = classify(rc);
      // The error buffer holds the detailed text but may stay empty; then curl's general wording
      // for the code is used.
      f.message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      f.os_errno = static_cast<int>(os_errno);
    }
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      f.stage = Stage::Build;
    } else if (t.head_done) {
      f.stage = Stage::ReadBody;
      // The caller still gets status and headers through f.head, but no part of the broken-off
      // body.
      t.resp.body.clear();
      f.head = std::move(t.resp);
    }
    return f;
  }
  t.resp.status = status;
  return std::move(t.resp);
}

// For callers that need only a reason text: kind, stage, address and head of the failure are lost,
// so use perform where they matter.
Result<Response> Client::send(const Request& req) const {
  auto r = perform(req);
  if (auto* f = std::get_if<Failure>(&r)) return err(std::move(f->message));
  return std::get<Response>(std::move(r));
}

std::string shared_user_agent() { return fmt::format("{}/{}", kProductName, kVersion); }

namespace {
std::atomic<std::size_t> g_build_count{0};

const Client* build_shared_client() {
  // Counted once per call, before the first attempt, so the second try without a user agent does
  // not raise it.
  g_build_count.fetch_add(1);
  auto first = Client::create(shared_user_agent());
  // release() gives up ownership on purpose: shared_client keeps the pointer for the life of the
  // process.
  if (first) return std::move(first).value().release();
  // The first error is dropped on purpose: a client without our user agent
  // still serves every caller.
  auto second = Client::create("");
  if (second) return std::move(second).value().release();
  std::fprintf(stderr, "fatal: cannot build the HTTP client: %s\n", second.error().c_str());
  std::abort();
}
}  // namespace

const Client& shared_client() {
  // A function-local static: one build, other threads wait for it, and later
  // calls take no lock. Never destroyed, so it outlives every user.
  static const Client* client = build_shared_client();
  return *client;
}

// 0 before the first call of shared_client and 1 from then on.
std::size_t shared_client_build_count() { return g_build_count.load(); }

}  // namespace vokra::http
