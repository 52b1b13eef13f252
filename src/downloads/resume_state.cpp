/*
 * Turns the resume record of a parallel download into JSON and back, and decides whether a record
 * fits the present job. Loading separates four outcomes, because the caller reacts differently to
 * them: no file, content that is no valid record, a file that could not be read, and a record.
 * Parsing checks only form and number ranges; whether the values make sense for the job is left to
 * state_is_resumable, which must be asked before a loaded record is used to continue.
 */
#include "downloads/resume_state.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "common/json.h"
#include "common/paths.h"
#include "downloads/errors.h"

namespace vokra::downloads {
namespace {

// Dumping through Json adds the quotes and escapes the text, so a quote or backslash in it cannot
// break the record.
std::string text_or_null(const std::optional<std::string>& s) { return s ? Json(*s).dump() : "null"; }

std::error_code last_error() { return {errno, std::generic_category()}; }

// Far above any record written here (sixteen chunks and a URL), so a larger
// file is not one and is never held whole in memory.
constexpr std::size_t kMaxStateBytes = 1 << 20;

// A JSON value as an unsigned number within `max`.
std::optional<std::uint64_t> number(const Json& j, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  // Refuses negative and fractional numbers as well as other types, instead of converting them.
  if (!j.is_number_unsigned()) return std::nullopt;
  const auto v = j.get<std::uint64_t>();
  if (v > max) return std::nullopt;
  return v;
}

// Absent or null means none; any other non-text makes the record invalid.
bool optional_text(const Json* j, std::optional<std::string>& out) {
  if (j == nullptr || j->is_null()) return true;
  if (!j->is_string()) return false;
  out = j->get<std::string>();
  return true;
}

// Takes a chunk either as an object or as the array [index, start, end]. It does not check that
// start lies before end; the later comparison with the plan settles that.
std::optional<ChunkSpec> chunk_of(const Json& j) {
  const Json *i = nullptr, *s = nullptr, *e = nullptr;
  if (j.is_object()) {
    if (!j.contains("index") || !j.contains("start") || !j.contains("end")) return std::nullopt;
    i = &j["index"];
    s = &j["start"];
    e = &j["end"];
  } else if (j.is_array() && j.size() == 3) {
    i = &j[0];
    s = &j[1];
    e = &j[2];
  } else {
    return std::nullopt;
  }
  auto a = number(*i), b = number(*s), c = number(*e);
  if (!a || !b || !c) return std::nullopt;
  return ChunkSpec{*a, *b, *c};
}

// Takes the name as plain text or as the only key of an object with a null value, so "assembling"
// and {"assembling":null} mean the same. An unknown name makes the record invalid.
std::optional<DownloadPhase> phase_of(const Json& j) {
  std::string name;
  if (j.is_string()) {
    name = j.get<std::string>();
  } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    name = j.begin().key();
  } else {
    return std::nullopt;
  }
  if (name == "downloading") return DownloadPhase::Downloading;
  if (name == "assembling") return DownloadPhase::Assembling;
  return std::nullopt;
}

}  // namespace

// Writes the object form only. The member names and the two phase names must match what
// parse_download_state and phase_of look for, or the next call discards the download.
std::string serialize_download_state(const ParallelDownloadState& s) {
  std::string chunks;
  for (const auto& c : s.chunks) {
    if (!chunks.empty()) chunks += ',';
    chunks += fmt::format(R"({{"index":{},"start":{},"end":{}}})", c.index, c.start, c.end);
  }
  return fmt::format(
      R"({{"version":{},"total_size":{},"expected_sha256":{},"source_url":{},"strong_etag":{},"chunks":[{}],"phase":"{}","assembled_chunks":{}}})",
      s.version, s.total_size, text_or_null(s.expected_sha256), Json(s.source_url).dump(), text_or_null(s.strong_etag),
      chunks, s.phase == DownloadPhase::Assembling ? "assembling" : "downloading", s.assembled_chunks);
}

// Callers stop on a failure here, so during the assembly a chunk file is deleted only after its
// record was written.
Status persist_download_state(const std::filesystem::path& path, const ParallelDownloadState& state) {
  const std::string bytes = serialize_download_state(state);
  auto f = OutFile::open(path, OutFile::Mode::Truncate, "Failed to persist parallel download state");
  if (!f) return err(f.error());
  return f->write_all(bytes, "Failed to persist parallel download state");
}

LoadedState parse_download_state(const std::string& bytes) {
  // The strict reader refuses a member given twice and nesting past its bound.
  const auto parsed = parse_json_strict(bytes);
  if (!parsed) return InvalidState{};
  const Json& j = *parsed;

  // These point into the parsed document and are used only while it lives. The hash and the tag
  // start as null because the object form may omit them; the array form must hold all eight values
  // in this order.
  const Json *version, *total, *sha = nullptr, *url, *etag = nullptr, *chunks, *phase, *assembled;
  if (j.is_object()) {
    for (const char* k : {"version", "total_size", "source_url", "chunks", "phase", "assembled_chunks"}) {
      if (!j.contains(k)) return InvalidState{};
    }
    version = &j["version"];
    total = &j["total_size"];
    if (j.contains("expected_sha256")) sha = &j["expected_sha256"];
    url = &j["source_url"];
    if (j.contains("strong_etag")) etag = &j["strong_etag"];
    chunks = &j["chunks"];
    phase = &j["phase"];
    assembled = &j["assembled_chunks"];
  } else if (j.is_array() && j.size() == 8) {
    version = &j[0];
    total = &j[1];
    sha = &j[2];
    url = &j[3];
    etag = &j[4];
    chunks = &j[5];
    phase = &j[6];
    assembled = &j[7];
  } else {
    return InvalidState{};
  }

  ParallelDownloadState s;
  // The bound keeps the cast to 32 bits below exact: without it 4294967297 would turn into 1 and
  // pass as the current version.
  auto v = number(*version, std::numeric_limits<std::uint32_t>::max());
  auto t = number(*total);
  auto a = number(*assembled);
  auto p = phase_of(*phase);
  if (!v || !t || !a || !p || !url->is_string() || !chunks->is_array()) return InvalidState{};
  if (!optional_text(sha, s.expected_sha256) || !optional_text(etag, s.strong_etag)) return InvalidState{};
  for (const auto& c : *chunks) {
    auto spec = chunk_of(c);
    if (!spec) return InvalidState{};
    s.chunks.push_back(*spec);
  }
  s.version = static_cast<std::uint32_t>(*v);
  s.total_size = *t;
  s.source_url = url->get<std::string>();
  s.phase = *p;
  s.assembled_chunks = *a;
  return s;
}

// Reads the file up to the size limit and parses it. Failures to measure, open or read it become
// StateReadError, on which the caller keeps the chunk files; InvalidState makes it delete them.
LoadedState load_download_state(const std::filesystem::path& path) {
  constexpr std::string_view kContext = "Failed to read parallel download state";
  auto len = file_length(path, kContext);
  if (!len) return StateReadError{len.error()};
  if (!*len) return NoStateFile{};
  auto opened = paths::open_regular_file(path, paths::Links::Follow);
  if (!opened) {
    // A FIFO or device under the record's name is no record: like unreadable
    // content it goes with the other parallel files.
    if (opened.error() == paths::kNotRegularFile) return InvalidState{};
    return StateReadError{open_download_error(kContext, opened.error())};
  }
  const int fd = *opened;
  std::string bytes;
  char buf[8192];
  while (bytes.size() <= kMaxStateBytes) {
    // Asks for at most one byte beyond the limit: 1048576 bytes are still parsed, while a
    // 1048577th shows that the file is too large and ends the loop.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxStateBytes + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, as ::close may change errno.
      const auto ec = last_error();
      ::close(fd);
      return StateReadError{io_download_error(kContext, ec)};
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > kMaxStateBytes) return InvalidState{};
  return parse_download_state(bytes);
}

// Demands equality in everything that identifies the download, so a hash or tag that is present on
// one side only also rules the record out. assembled_chunks may equal the number of chunks: that
// is a call that ended after the last append but before the rename.
bool state_is_resumable(const ParallelDownloadState& s, std::uint64_t expected_size,
                        const std::optional<std::string>& expected_sha256, const std::string& source_url,
                        const std::optional<std::string>& strong_etag, const std::vector<ChunkSpec>& plan) {
  return s.version == 1 && s.total_size == expected_size && s.expected_sha256 == expected_sha256 &&
         s.source_url == source_url && s.strong_etag == strong_etag && s.chunks == plan &&
         s.assembled_chunks <= s.chunks.size();
}

}  // namespace vokra::downloads
