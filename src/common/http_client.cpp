// libcurl behind Client. Every request gets its own easy handle; the handles
// of one Client share a CURLSH (connections, DNS, TLS sessions), so the pool
// is common to all users, and curl's share locks make that thread-safe.
#include "common/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/version.h"

namespace vokra::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct Transfer {
  const Request* req;
  Response resp;
  bool aborted_by_caller = false;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->req->on_body) {
    if (!t->req->on_body(std::string_view(data, len))) {
      t->aborted_by_caller = true;
      return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
  } else {
    t->resp.body.append(data, len);
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // A new status line (redirect, 100 Continue) starts a new header block.
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();
    return len;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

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
    case CURLE_SSL_CACERT_BADFILE: return FailureKind::Tls;
    default: return FailureKind::Other;
  }
}

}  // namespace

struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

Client::Client(std::string user_agent, std::unique_ptr<Shared> shared)
    : user_agent_(std::move(user_agent)), shared_(std::move(shared)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::create(std::string user_agent) {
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
  return std::unique_ptr<Client>(new Client(std::move(user_agent), std::move(shared)));
}

std::variant<Response, Failure> Client::perform(const Request& req) const {
  CURL* h = curl_easy_init();
  if (h == nullptr) return Failure{FailureKind::Other, "curl_easy_init failed"};
  Transfer t{&req, {}, false};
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
  if (!user_agent_.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
  if (req.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (req.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
  if (req.connect_timeout) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout->count()));

  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    has_content_type = has_content_type || iequals(k, "Content-Type");
    headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
  }
  // curl would add "Expect: 100-continue" to large bodies, costing a round trip.
  headers = curl_slist_append(headers, "Expect:");

  const bool has_form = !req.form.empty();
  if (has_form) {
    mime = curl_mime_init(h);
    for (const FormPart& p : req.form) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // A raw body goes out exactly as given; curl would otherwise label it
    // as a URL-encoded form.
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !has_form && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  if (mime != nullptr) curl_mime_free(mime);

  if (rc != CURLE_OK) {
    if (t.aborted_by_caller) return Failure{FailureKind::Aborted, "transfer aborted by the receiver"};
    std::string msg = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Failure{classify(rc), std::move(msg)};
  }
  t.resp.status = status;
  return std::move(t.resp);
}

Result<Response> Client::send(const Request& req) const {
  auto r = perform(req);
  if (auto* f = std::get_if<Failure>(&r)) return err(std::move(f->message));
  return std::get<Response>(std::move(r));
}

std::string shared_user_agent() { return fmt::format("{}/{}", kProductName, kVersion); }

namespace {
std::atomic<std::size_t> g_build_count{0};

const Client* build_shared_client() {
  g_build_count.fetch_add(1);
  auto first = Client::create(shared_user_agent());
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

std::size_t shared_client_build_count() { return g_build_count.load(); }

}  // namespace vokra::http
