/*
 * Answers the server's HTTP routes from files under the data folder and stores there what clients
 * send. The connection code asks body_limit() and is_upload() before it reads a body, then passes
 * the received request to handle(), which picks a route by method and decoded path. Read routes
 * return JSON or HTML built from files, or just a file path for the connection to stream.
 * Submissions are parsed and checked first and written to disk last. A correction appears under
 * its id through one folder rename, and clean_incomplete_corrections() clears what an interrupted
 * store left behind.
 */
#include "http_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client_json.h"
#include "log.h"
#include "mapped_file.h"
#include "multipart.h"
#include "common/paths.h"

namespace vokra::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Bounds the audio part alone, while max_correction_upload bounds the whole form. A recording of
// exactly 10485760 bytes passes; one byte more gets 413.
constexpr std::size_t kCorrectionAudioLimit = 10 * 1024 * 1024;
constexpr std::size_t kCorrectionIdMax = 64;

HttpResponse json_answer(int status, const json& body) {
  HttpResponse r;
  r.status = status;
  // With the default error handler dump() throws on invalid UTF-8; replace puts U+FFFD there
  // instead, so odd bytes in a stored file or a message still give an answer.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

HttpResponse error_answer(int status, const std::string& error, const std::string& message = {}) {
  json body = {{"error", error}};
  if (!message.empty()) body["message"] = message;
  return json_answer(status, body);
}

// Cuts the query, splits at slashes and drops empty segments, so "/api//notice/?x=1" gives "api"
// and "notice". Decoding comes after splitting: "%2F" ends up as a slash inside one segment and
// never adds a segment, which is why handlers must check a segment before using it in a path.
std::vector<std::string> split_path(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (next > pos) out.push_back(percent_decode(path.substr(pos, next - pos)));
    // Steps past the slash; after the last segment this makes pos greater than the size, which
    // ends the loop.
    pos = next + 1;
  }
  return out;
}

// The data folder is the operator's to edit: a FIFO or a huge file there
// must not hold or swamp the worker that serves a request.
constexpr std::size_t kDataFileLimit = 16u << 20;

// Callers get the same nullopt whatever kept the bytes from being read, so they treat it as a
// missing file.
std::optional<std::string> read_file(const fs::path& p) {
  auto bytes = vokra::paths::read_regular_file(p, kDataFileLimit, vokra::paths::Links::Follow);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// What users send (recordings, their texts, diagnostics) is readable by the
// server's own user only, as the program keeps its own data.
bool make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  // Ends the recursion: an existing folder is accepted as it is and keeps its mode, so only
  // folders made here become 0700.
  if (dir.empty() || fs::is_directory(dir, ec)) return true;
  if (!make_private_dirs(dir.parent_path())) return false;
  // EEXIST is accepted because another request may create the same folder between the check above
  // and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  ::chmod(dir.c_str(), 0700);  // whatever the umask
  return true;
}

// Written under a ".part" name and moved into place, so a reader never sees half a file.
bool write_file(const fs::path& p, std::string_view data) {
  return make_private_dirs(p.parent_path()) && vokra::paths::replace_file(p, data, 0600).ok();
}

// An object written with 2-space indents whose last member is JSON text kept
// exactly as received: re-indenting a nested value would grow it by its depth.
std::string with_raw_member(const json& object, const std::string& key, const std::string& raw) {
  // The raw text is spliced in unchecked, so it must already be one valid JSON value, and the
  // object must not hold the same key. {"id":"x"} is dumped as an open brace, an indented line and
  // a closing brace on its own line; the brace and the newline before it are removed, then a comma
  // and the new member follow.
  std::string out = object.dump(2, ' ', false, json::error_handler_t::replace);
  out.pop_back();  // the closing brace
  // An empty object is dumped as "{}" on one line: there is no newline to remove, and a comma
  // would make the result invalid.
  if (!object.empty()) {
    out.pop_back();  // the newline before it
    out += ",\n";
  }
  out += "  " + json(key).dump() + ": " + raw + "\n}\n";
  return out;
}

// Joins the prefix, the UTC day and 32 random bits as eight hex digits: prefix "F" gives 19
// characters. Each thread has its own generator, so no lock is needed.
std::string new_id(const char* prefix) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto now = std::chrono::system_clock::now();
  return fmt::format("{}-{:%Y%m%d}-{:08x}", prefix, fmt::gmtime(std::chrono::system_clock::to_time_t(now)),
                     static_cast<std::uint32_t>(rng()));
}

// UTC, as the trailing Z says. The fields have fixed widths and run from year to second, so
// comparing these strings orders them by time; feedback_page() sorts on that.
std::string now_iso() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

// Turns CRLF and lone CR into LF, then trims white space at both ends: " a\r\nb\r" becomes "a\nb".
// Text of nothing but white space becomes empty, which the handlers then refuse.
std::string normalize_text(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  auto b = out.find_first_not_of(" \t\n\v\f");
  if (b == std::string::npos) return {};
  return out.substr(b, out.find_last_not_of(" \t\n\v\f") - b + 1);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count
// as one character. It does not check that the text is valid UTF-8.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The id becomes a folder name under corrections/, so neither a dot nor a slash may pass: "..",
// "a/b" and the empty id are all refused.
bool is_correction_id(const std::string& id) {
  if (id.empty() || id.size() > kCorrectionIdMax) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

// Each input character is replaced once, so an ampersand that an escape adds is not escaped again.
// Both quote characters are covered too, which lets the result stand in an attribute value.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The request body, wherever it was received.
class Body {
 public:
  // Keeps a view and not a copy: the request must outlive this object, and this object must
  // outlive whatever still points into view(). An upload arrives with body_file set and is mapped;
  // an upload route called without a body has no file and sees the empty string.
  explicit Body(const HttpRequest& req) {
    if (req.body_file.empty()) {
      view_ = req.body;
      return;
    }
    mapped_.emplace(req.body_file);
    if (mapped_->ok()) view_ = mapped_->view();
    else ok_ = false;
  }
  bool ok() const { return ok_; }
  std::string_view view() const { return view_; }

 private:
  std::optional<MappedFile> mapped_;
  std::string_view view_;
  bool ok_ = true;
};

}  // namespace

// Decodes in one pass, so "%2541" becomes "%41" and not "A". A percent sign without two hex digits
// after it stays as it is, and a plus sign is not turned into a space.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // The hex digit checks above guarantee that stoi finds a number here and does not throw.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Serves in two ways: to clean a name that is merely recorded, and, by comparing the result with
// the input, to test whether a path segment may be used unchanged. "dir\.my file.zip" becomes
// "myfile.zip", and ".." becomes empty.
std::string sanitize_name(const std::string& name) {
  // Only the last path element counts, whichever separator the sender used.
  auto slash = name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string out;
  for (unsigned char c : base) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') out += static_cast<char>(c);
  }
  while (!out.empty() && out.front() == '.') out.erase(0, 1);
  // A name over 100 characters is shortened, so it also fails the comparison that manifest() and
  // package() make.
  if (out.size() > 100) out.resize(100);
  return out;
}

HttpRoutes::HttpRoutes(const ServerConfig& config, const Recognizer& recognizer, const Cleaner* cleaner)
    : config_(config), recognizer_(recognizer), cleaner_(cleaner) {}

// Asked before the body is read. With 0 for anything but POST, a GET that announces even one byte
// is refused with 413. An unknown POST path gets the JSON limit here and its 404 later from
// handle().
std::size_t HttpRoutes::body_limit(const std::string& method, const std::string& target) const {
  if (method != "POST") return 0;
  auto parts = split_path(target);
  if (parts.size() == 2 && parts[0] == "api" && parts[1] == "asr-corrections") return config_.limits.max_correction_upload;
  if (parts.size() == 2 && parts[0] == "api" && parts[1] == "diagnostics") return config_.limits.max_diagnostics_upload;
  return config_.limits.max_json_body;
}

// Must name exactly the routes whose handlers read through Body. For these the connection fills
// body_file and leaves body empty, so a handler that reads req.body directly, as feedback() and
// withdraw() do, would find nothing.
bool HttpRoutes::is_upload(const std::string& method, const std::string& target) const {
  if (method != "POST") return false;
  auto parts = split_path(target);
  return parts.size() == 2 && parts[0] == "api" && (parts[1] == "asr-corrections" || parts[1] == "diagnostics");
}

// Called in place of handle(), either when the announced length is over the limit or when the body
// passes it while being read. A withdraw path has four segments and so gets the general answer.
HttpResponse HttpRoutes::too_large(const std::string& target) const {
  auto parts = split_path(target);
  if (parts.size() == 2 && parts[1] == "asr-corrections") {
    return error_answer(413, "audio_too_large",
                        fmt::format("the upload exceeds {} bytes", config_.limits.max_correction_upload));
  }
  return error_answer(413, "payload_too_large", "the request body exceeds this endpoint's limit");
}

// Runs on the request pool, so file work here does not block the connection's own executor. The
// size test comes first in each condition because it guards the indexing after it. No two
// conditions match the same request, so their order is free. Other methods, HEAD among them, fall
// through to 404.
HttpResponse HttpRoutes::handle(const HttpRequest& req) const {
  auto p = split_path(req.target);
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (get && p.size() == 1 && p[0] == "healthz") return health();
  if (get && p.size() == 2 && p[0] == "api" && p[1] == "hotwords") return json_file("hotwords.json", false, "[]");
  if (get && p.size() == 2 && p[0] == "api" && p[1] == "notice") return json_file("notice.json", true, nullptr);
  if (get && p.size() == 5 && p[0] == "api" && p[1] == "desktop-updates" && p[4] == "manifest") return manifest(p[2], p[3]);
  if (get && p.size() == 6 && p[0] == "api" && p[1] == "desktop-updates" && p[4] == "files") return package(p[2], p[3], p[5]);
  if (post && p.size() == 2 && p[0] == "api" && p[1] == "asr-corrections") return correction(req);
  if (post && p.size() == 4 && p[0] == "api" && p[1] == "asr-corrections" && p[3] == "withdraw") return withdraw(p[2], req);
  if (post && p.size() == 2 && p[0] == "api" && p[1] == "diagnostics") return diagnostics(req);
  if (post && p.size() == 2 && p[0] == "api" && p[1] == "feedback") return feedback(req);
  if (get && p.size() == 1 && p[0] == "feedback.html") return feedback_page();
  return error_answer(404, "not_found");
}

// Answers 200 even while the recognizer is not ready; a caller has to look at "asr". "llm" tells
// only that a cleaner was configured, not that it responds.
HttpResponse HttpRoutes::health() const {
  return json_answer(200, {{"status", "ok"},
                           {"asr", recognizer_.ready()},
                           {"llm", cleaner_ != nullptr},
                           {"asr_engine", recognizer_.engine()}});
}

// The file is read anew for each request, so an edit shows without a restart. The fallback is used
// only when missing_is_404 is false and must then not be null; callers that ask for 404 pass
// nullptr.
HttpResponse HttpRoutes::json_file(const std::string& relative, bool missing_is_404, const char* fallback) const {
  auto data = read_file(fs::path(config_.data_dir) / relative);
  if (!data) {
    if (missing_is_404) return error_answer(404, "not_found");
    HttpResponse r;
    r.body = fallback;
    return r;
  }
  auto j = read_client_json(*data, kMaxPeerJsonDepth).value;
  if (j.is_discarded()) {
    if (warning_due(bad_json_logged_)) log_warn("[http] {} is not valid JSON", relative);
    return error_answer(500, "invalid_file", relative + " is not valid JSON");
  }
  return json_answer(200, j);
}

HttpResponse HttpRoutes::manifest(const std::string& os, const std::string& arch) const {
  // The segments are already decoded, so "%2E%2E" arrives as ".." and is caught by this
  // comparison. The empty string equals its own sanitized form and needs a test of its own.
  if (sanitize_name(os) != os || sanitize_name(arch) != arch || os.empty() || arch.empty()) {
    return error_answer(404, "not_found");
  }
  return json_file((fs::path("updates") / os / arch / "manifest.json").string(), true, nullptr);
}

HttpResponse HttpRoutes::package(const std::string& os, const std::string& arch, const std::string& name) const {
  for (const auto* s : {&os, &arch, &name})
    if (s->empty() || sanitize_name(*s) != *s) return error_answer(404, "not_found");
  fs::path file = fs::path(config_.data_dir) / "updates" / os / arch / "files" / name;
  std::error_code ec;
  // An error while looking at the file also gives false, and so 404.
  if (!fs::is_regular_file(file, ec)) return error_answer(404, "not_found");
  HttpResponse r;
  r.content_type = "application/octet-stream";
  // Only the path is handed over; the connection opens the file when it writes the answer, and
  // sends 404 if it can no longer be opened.
  r.file_path = file.string();
  return r;
}

// The checks run before anything is stored, so a refused form leaves nothing under corrections/ or
// in staging.
HttpResponse HttpRoutes::correction(const HttpRequest& req) const {
  Body body(req);
  if (!body.ok()) return error_answer(500, "server", "the upload could not be read back");
  auto form = parse_multipart(req.content_type, body.view());
  if (!form.error.empty()) return error_answer(400, "bad_request", form.error);
  const FormPart* audio = form.find("audio");
  if (!audio || audio->data.empty()) return error_answer(400, "audio_missing", "the form has no audio part");
  if (audio->data.size() > kCorrectionAudioLimit) {
    return error_answer(413, "audio_too_large", fmt::format("the recording exceeds {} bytes", kCorrectionAudioLimit));
  }
  // A missing field and an empty one look the same to the code below.
  auto field = [&](const char* name) {
    const FormPart* p = form.find(name);
    return p ? std::string(p->data) : std::string();
  };
  std::string id = field("correction_id");
  if (id.empty()) id = new_id("c");
  // Must come before the id is used in a path. A generated id passes as well: "c", two dashes and
  // sixteen hex or decimal digits.
  if (!is_correction_id(id)) return error_answer(400, "bad_request", "correction_id must be 1-64 of A-Z a-z 0-9 _ -");
  std::string original = normalize_text(field("original_asr_text"));
  std::string corrected = normalize_text(field("corrected_text"));
  // Compared after normalizing, so "hello\r\n" corrected to "hello" counts as no change.
  if (corrected.empty() || original == corrected) return error_answer(400, "no_change");
  fs::path dir = fs::path(config_.data_dir) / "corrections" / id;
  std::error_code ec;
  // Spares the writes for a plain repeat. It does not settle a race between two requests; the
  // rename below does.
  if (fs::exists(dir, ec)) return error_answer(409, "already_submitted");
  auto hotwords = read_client_json(field("hotwords"));
  if (!hotwords.error.empty()) return error_answer(400, "bad_request", "hotwords: " + hotwords.error);
  // Valid JSON of another kind, such as an object, is stored as an empty list. The text itself is
  // what goes into the file, so it has to be replaced here and not the parsed value.
  if (!hotwords.value.is_array()) hotwords.text = "[]";
  json meta = {
      {"correction_id", id},
      {"received_at", now_iso()},
      {"machine_id", field("machine_id")},
      {"original_asr_text", original},
      {"corrected_text", corrected},
      {"work_mode", field("work_mode")},
      {"app_version", field("app_version")},
      {"client_record_id", field("client_record_id")},
      {"asr_provider", field("asr_provider")},
      {"consent_version", field("consent_version")},
      {"uploaded_name", sanitize_name(audio->filename)},
  };
  // Both files are written into a folder of their own under incoming/ and the
  // folder is renamed into place: an id exists under corrections/ only once
  // it is complete, whenever the process dies, and of two requests with one
  // id exactly one wins the rename.
  const fs::path staging = fs::path(config_.data_dir) / "incoming" / (new_id(id.c_str()) + kStagedCorrection);
  // Stops at the first failure. The parent of the final folder is made as well, since rename()
  // needs it, but the final folder itself must not be created here.
  const bool written = write_file(staging / "recording.wav", audio->data) &&
                       write_file(staging / "correction.json", with_raw_member(meta, "hotwords", hotwords.text)) &&
                       make_private_dirs(dir.parent_path());
  if (written && ::rename(staging.c_str(), dir.c_str()) != 0) {
    // Saved at once, because remove_all() may change errno. A filled folder already at the target
    // makes rename() fail with EEXIST or ENOTEMPTY, which means that the other request with this
    // id came first.
    const int err = errno;
    fs::remove_all(staging, ec);
    if (err == EEXIST || err == ENOTEMPTY) return error_answer(409, "already_submitted");
    return error_answer(507, "storage_full", "the correction could not be stored");
  }
  if (!written) {
    fs::remove_all(staging, ec);
    return error_answer(507, "storage_full", "the correction could not be stored");
  }
  log_info("[http] correction {} stored", id);
  return json_answer(200, {{"correction_id", id}});
}

// Must not run while a correction is being stored, since it would delete that request's staging
// folder. A missing incoming/ or corrections/ folder simply gives an empty loop.
void clean_incomplete_corrections(const std::string& data_dir) {
  std::error_code ec;
  const fs::path root(data_dir);
  for (const auto& e : fs::directory_iterator(root / "incoming", ec)) {
    if (e.path().extension() == kStagedCorrection) fs::remove_all(e.path(), ec);
  }
  for (const auto& e : fs::directory_iterator(root / "corrections", ec)) {
    std::error_code fec;
    // is_directory() follows links, hence the separate link test: loose files and linked folders
    // are left alone.
    if (!e.is_directory(fec) || e.is_symlink(fec)) continue;
    const bool complete = fs::is_regular_file(e.path() / "recording.wav", fec) &&
                          fs::is_regular_file(e.path() / "correction.json", fec);
    if (complete) continue;
    fs::remove_all(e.path(), fec);
    log_warn("[http] correction {} was stored incompletely and is removed", e.path().filename().string());
  }
}

// Removes the whole folder, recording and texts together. Afterwards the same id can be submitted
// again, because correction() looks only for the folder.
HttpResponse HttpRoutes::withdraw(const std::string& id, const HttpRequest& req) const {
  if (!is_correction_id(id)) return error_answer(404, "not_found");
  // A body that yields no string machine_id is not refused here; it leaves the name empty and ends
  // in the 403 below if the correction exists.
  const json body = read_client_json(req.body).value;
  std::string machine = body.is_object() && body.contains("machine_id") && body["machine_id"].is_string()
                            ? body["machine_id"].get<std::string>()
                            : std::string();
  fs::path dir = fs::path(config_.data_dir) / "corrections" / id;
  auto meta_text = read_file(dir / "correction.json");
  if (!meta_text) return error_answer(404, "not_found");
  // The stored file holds the client's hotwords one level deeper than they were received, so the
  // depth allowed here has to leave room for that.
  auto meta = read_client_json(*meta_text, kMaxPeerJsonDepth).value;
  std::string owner = meta.is_object() && meta.contains("machine_id") && meta["machine_id"].is_string()
                          ? meta["machine_id"].get<std::string>()
                          : std::string();
  // Only the machine that sent a sample may withdraw it. Clients without a
  // device id send "unknown", which names no machine, so it proves nothing.
  if (machine.empty() || machine == "unknown" || machine != owner) return error_answer(403, "forbidden", "machine_id does not match");
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return error_answer(500, "server", "the correction could not be removed");
  log_info("[http] correction {} withdrawn", id);
  return json_answer(200, {{"ok", true}});
}

HttpResponse HttpRoutes::diagnostics(const HttpRequest& req) const {
  Body body(req);
  if (!body.ok()) return error_answer(500, "server", "the upload could not be read back");
  auto form = parse_multipart(req.content_type, body.view());
  if (!form.error.empty()) return error_answer(400, "bad_request", form.error);
  const FormPart* file = form.find("diagnostics");
  if (!file || file->data.empty()) return error_answer(400, "bad_request", "the form has no diagnostics part");
  std::string ticket = new_id("D");
  fs::path dir = fs::path(config_.data_dir) / "diagnostics";
  json meta = {{"ticket_id", ticket},
               {"received_at", now_iso()},
               {"uploaded_name", sanitize_name(file->filename)},
               {"bytes", file->data.size()}};
  // The archive goes first, so a ticket's .json file is written only once its .zip is in place.
  if (!write_file(dir / (ticket + ".zip"), file->data) ||
      !write_file(dir / (ticket + ".json"), meta.dump(2))) {
    return error_answer(507, "storage_full", "the diagnostics could not be stored");
  }
  log_info("[http] diagnostics {} stored ({} bytes)", ticket, file->data.size());
  return json_answer(200, {{"ticket_id", ticket}});
}

// The normalized text serves only the length check. What gets stored is the whole JSON body as
// received, including members that this code does not know.
HttpResponse HttpRoutes::feedback(const HttpRequest& req) const {
  auto received = read_client_json(req.body);
  if (!received.error.empty()) return error_answer(400, "bad_request", received.error);
  const json& body = received.value;
  if (!body.is_object()) return error_answer(400, "bad_request", "expected a JSON object");
  if (!body.contains("feedback_text") || !body["feedback_text"].is_string()) {
    return error_answer(400, "bad_request", "feedback_text is required");
  }
  std::string text = normalize_text(body["feedback_text"].get<std::string>());
  std::size_t n = code_points(text);
  // Counts characters and not bytes: 1000 characters of three bytes each are 3000 bytes and still
  // pass.
  if (n < 2 || n > 1000) return error_answer(400, "bad_request", "feedback_text must be 2 to 1000 characters");
  std::string id = new_id("F");
  // The client's JSON is nested under "feedback", so a "status" or "reply" it sends stays apart
  // from the top-level ones that feedback_page() reads. New feedback therefore stays off the page
  // until its file is edited.
  json record = {{"id", id}, {"received_at", now_iso()}, {"status", "pending"}};
  if (!write_file(fs::path(config_.data_dir) / "feedback" / (id + ".json"),
                  with_raw_member(record, "feedback", received.text))) {
    return error_answer(507, "storage_full", "the feedback could not be stored");
  }
  log_info("[http] feedback {} stored", id);
  return json_answer(200, {{"ok", true}, {"id", id}});
}

HttpResponse HttpRoutes::feedback_page() const {
  // Lists the feedback the author marked "approved" (or answered) in its file.
  std::vector<std::pair<std::string, json>> items;
  std::error_code ec;
  // If the folder does not exist yet, the error code keeps this from throwing and the page says
  // that there is no feedback.
  for (const auto& e : fs::directory_iterator(fs::path(config_.data_dir) / "feedback", ec)) {
    if (e.path().extension() != ".json") continue;
    auto text = read_file(e.path());
    if (!text) continue;
    auto j = read_client_json(*text, kMaxPeerJsonDepth).value;
    if (!j.is_object() || j.value("status", "") != "approved") continue;
    items.emplace_back(j.value("received_at", ""), j);
  }
  // Newest first; an entry without received_at has an empty key and goes last.
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vokra feedback</title></head><body>"
      "<h1>Feedback</h1>";
  if (items.empty()) html += "<p>No approved feedback yet.</p>";
  for (auto& [when, j] : items) {
    std::string text;
    // This is the text as the client sent it, not the normalized form, and like the other values
    // put into the page it has to go through html_escape().
    if (j.contains("feedback") && j["feedback"].is_object()) text = j["feedback"].value("feedback_text", "");
    html += fmt::format("<section><p>{}</p><p><small>{} &middot; {}</small></p>", html_escape(text),
                        html_escape(when), html_escape(j.value("status", "")));
    if (j.contains("reply") && j["reply"].is_string()) {
      html += fmt::format("<blockquote>{}</blockquote>", html_escape(j["reply"].get<std::string>()));
    }
    html += "</section>";
  }
  html += "</body></html>";
  HttpResponse r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(html);
  return r;
}

}  // namespace vokra::server
