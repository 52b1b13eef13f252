/*
 * Locates the update folder, decides which names and paths count as packages in it, and hashes a
 * package for comparison with a recorded checksum. A path from outside goes through
 * resolve_update_installer first; the canonical path it returns is what gets hashed. Nothing is
 * kept between calls, and failures come back as error results.
 */
#include "system/update_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/private_temp.h"
#include "common/text.h"

namespace vokra::update {

namespace {

}  // namespace

fs::path update_dir_path() {
  return paths::private_temp_path() / "vokra-update";
}

Result<fs::path> private_dir() { return paths::private_temp_dir(); }

Result<fs::path> ensure_update_dir() {
  auto parent = private_dir();
  if (!parent) return parent;
  return paths::own_private_folder(*parent / "vokra-update");
}

bool package_name_acceptable(std::string_view name) {
  if (name.size() > 128 || name.empty() || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  // The name must be longer than the extension, so something stands before it: "a.RUN" has 5
  // characters against 4 and passes.
  return name.size() > kPackageExtension.size() && text::ascii_lower(name).ends_with(kPackageExtension);
}

Result<fs::path> resolve_update_installer(std::string_view path) {
  std::error_code ec;
  // Resolving links and ".." first makes the checks below judge the real file: a link in the
  // folder that points elsewhere gets its target's parent and is refused.
  fs::path installer = fs::canonical(fs::path(std::string(path)), ec);
  if (ec || path.empty()) return err("The installer file does not exist");
  // The folder is made canonical too, because the parent comparison is exact and would fail if the
  // temporary folder were reached through a link.
  fs::path dir = fs::canonical(update_dir_path(), ec);
  if (ec) return err("The update directory does not exist");
  const std::string name = installer.filename().string();
  const auto ext = installer.extension().string();
  const bool named = name.size() > kPackageExtension.size() && name.front() != '.' &&
                     text::ascii_lower(ext) == kPackageExtension;
  if (!named || !fs::is_regular_file(installer, ec) || installer.parent_path() != dir) {
    return err("The installer is not in the update directory");
  }
  return installer;
}

Result<std::string> sha512_base64_of_file(const fs::path& path) {
  auto opened = paths::open_regular_file(path);
  if (!opened) return err("Failed to open the installer file: " + opened.error());
  const int fd = *opened;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr);
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return err("Failed to read the installer file: " + os_error_text(e));
    }
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // The raw 64 digest bytes are encoded, not their hex form: 22 groups of 4 characters, 88 in all.
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace vokra::update
