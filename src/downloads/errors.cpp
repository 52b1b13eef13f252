/*
 * Turns system failures into coded error texts and supplies the downloader's file helpers and
 * header parsers. A failed POSIX call leaves its number in errno, from which io_download_error
 * picks the code; callers read the code back with has_code and branch on it, so the form of the
 * text is a contract and not just wording. The digest functions build on one another: compute,
 * compare, then delete on a mismatch. The parsers give nullopt for malformed text, never a partial
 * value.
 */
#include "downloads/errors.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/errors.h"
#include "common/paths.h"

namespace vokra::downloads {

std::string download_error(std::string_view code, std::string_view message) { return vokra_error(code, message); }

std::string io_download_error(std::string_view context, const std::error_code& ec) {
  const int n = ec.value();
  const char* code = "download_failed";
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    code = "download_permission";
  } else if (n == ENOSPC || n == 112) {
    code = "download_no_space";
  }
  return download_error(code, fmt::format("{}: {}", context, os_error_text(ec)));
}

std::string open_download_error(std::string_view context, const std::string& opened_error) {
  constexpr std::string_view kOsError = " (os error ";
  // The last match counts, since the text before it may hold the same words.
  const auto at = opened_error.rfind(kOsError);
  if (at != std::string::npos && opened_error.ends_with(')')) {
    const auto first = at + kOsError.size();
    // "... (os error 13)" yields 13, and on Linux that number leads to download_permission. A
    // number above INT_MAX would not survive the cast, so such a text falls through to
    // download_failed.
    const auto n = parse_u64(std::string_view(opened_error).substr(first, opened_error.size() - 1 - first));
    if (n && *n <= INT_MAX) return io_download_error(context, {static_cast<int>(*n), std::generic_category()});
  }
  return download_error("download_failed", fmt::format("{}: {}", context, opened_error));
}

bool has_code(const std::string& error_text, std::string_view code) {
  // The closing colon is part of the match, so a code that merely begins a longer one is not
  // mistaken for it.
  return error_text.starts_with(fmt::format("vokra_error:{}:", code));
}

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

Status remove_download_file(const fs::path& path) {
  // unlink removes the name itself: a link goes and its target stays, while a folder is refused
  // with an error.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok_status();
  return err(io_download_error("Failed to remove temporary/corrupted file", last_error()));
}

Result<std::string> sha256_of_file(const fs::path& path) {
  // Links are followed, as the length checks before it follow them.
  auto opened = paths::open_regular_file(path, paths::Links::Follow);
  if (!opened) return err(open_download_error("Failed to open file for SHA-256 verification", opened.error()));
  const int fd = *opened;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal broke in before any data was read, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const auto ec = last_error();
      ::close(fd);
      return err(io_download_error("Failed to read file during SHA-256 verification", ec));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  // Two digits for each byte, so 0x0a adds "0a" and a SHA-256 digest has 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Status verify_sha256(const fs::path& path, const std::string& expected) {
  auto got = sha256_of_file(path);
  if (!got) return err(got.error());
  std::string want = expected;
  for (char& c : want) {
    // The computed digest is already lowercase, so only the expected one is converted. Nothing is
    // trimmed: a stray blank counts as a mismatch.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (want == *got) return ok_status();
  return err(download_error("download_checksum",
                            fmt::format("SHA-256 verification failed: expected {}, got {}", want, *got)));
}

Status verify_sha256_or_remove(const fs::path& path, const std::string& expected) {
  auto r = verify_sha256(path, expected);
  // Only a mismatch condemns the file; one that could not be read is kept. If the deletion fails,
  // its error is returned in place of the mismatch.
  if (r || !has_code(r.error(), "download_checksum")) return r;
  if (auto rm = remove_download_file(path); !rm) return rm;
  return r;
}

Result<std::optional<std::uint64_t>> file_length(const fs::path& path, std::string_view context) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
  // A link whose target is gone also reports ENOENT and so counts as absent.
  if (errno == ENOENT) return std::optional<std::uint64_t>();
  return err(io_download_error(context, last_error()));
}

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool visible_ascii(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests whether v * 10 + d still fits without computing it: with v at 1844674407370955161 a
    // digit 5 gives the largest 64-bit value and is taken, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim_blanks(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = value.substr(0, slash);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_u64(range.substr(0, dash));
  auto last = parse_u64(range.substr(dash + 1));
  auto total = parse_u64(value.substr(slash + 1));
  // "bytes 100-199/1000" gives 100, 199 and 1000, while a total of "*" gives nullopt. The three
  // numbers are not compared with one another, so order and bounds are for the caller to check.
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

Result<OutFile> OutFile::open(const fs::path& path, Mode mode, std::string_view context) {
  // Keep adds no flag: an existing file is neither cut nor are its writes forced to the end.
  int flags = O_CREAT;
  if (mode == Mode::Append) flags |= O_APPEND;
  if (mode == Mode::Truncate) flags |= O_TRUNC;
  // The models folder is the user's: never through a link, never a FIFO
  // (whose open would wait for a reader, and every write on it).
  auto fd = paths::open_regular_file_for_writing(path, flags, 0644);
  if (!fd) return err(open_download_error(context, fd.error()));
  return OutFile(*fd);
}

OutFile::~OutFile() {
  // A moved-from object holds -1, so the descriptor is closed only by its last owner.
  if (fd_ >= 0) ::close(fd_);
}

Status OutFile::write_all(std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(io_download_error(context, last_error()));
    // write may take fewer bytes than offered; the rest goes out in the next round. After an
    // error, the pieces already written stay in the file.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Status OutFile::sync(std::string_view context) {
  if (::fdatasync(fd_) == 0 || errno == EINVAL) return ok_status();  // EINVAL: a device that cannot sync
  return err(io_download_error(context, last_error()));
}

}  // namespace vokra::downloads
