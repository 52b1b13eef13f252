// The downloader's error texts, file helpers and header readers.
//
// Every failure is "vokra_error:<code>:<message>" with one of the download_*
// codes; file-system failures keep the system's own text and number so the
// user can tell a full disk from a denied folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace vokra::downloads {

namespace fs = std::filesystem;

std::string download_error(std::string_view code, std::string_view message);
// "<context>: <system text> (os error N)" under download_permission,
// download_no_space or download_failed.
std::string io_download_error(std::string_view context, const std::error_code& ec);
// A failure of paths::open_regular_file under `context`: the system's
// "(os error N)" picks the code as in io_download_error; the helper's own
// refusal of a FIFO or device is download_failed.
std::string open_download_error(std::string_view context, const std::string& opened_error);
// Whether an error text carries that code.
bool has_code(const std::string& error_text, std::string_view code);

// Deletes a file; an absent one is no error.
Status remove_download_file(const fs::path& path);
Status verify_sha256(const fs::path& path, const std::string& expected);
// As verify_sha256; a mismatch also deletes the file.
Status verify_sha256_or_remove(const fs::path& path, const std::string& expected);
// The lowercase hex digest of a file, or the io error under `context`.
Result<std::string> sha256_of_file(const fs::path& path);

// Length of a file following links: nullopt when absent, the error text
// under `context` for any other failure.
Result<std::optional<std::uint64_t>> file_length(const fs::path& path, std::string_view context);

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};
// "bytes <first>-<last>/<total>", blanks around allowed.
std::optional<ContentRange> parse_content_range(std::string_view value);
// An unsigned decimal, with an optional leading "+", no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// Every byte a tab or 0x20 to 0x7E.
bool visible_ascii(std::string_view value);
std::string_view trim_blanks(std::string_view s);

// A file opened with POSIX calls, so write failures carry their errno. A FIFO
// in its place is refused as "<context>: Not a regular file", never waited on.
class OutFile {
 public:
  enum class Mode { Append, Truncate, Keep };
  static Result<OutFile> open(const fs::path& path, Mode mode, std::string_view context);
  OutFile(OutFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  OutFile& operator=(OutFile&&) = delete;
  ~OutFile();
  Status write_all(std::string_view bytes, std::string_view context);
  Status sync(std::string_view context);
  int fd() const { return fd_; }

 private:
  explicit OutFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vokra::downloads
