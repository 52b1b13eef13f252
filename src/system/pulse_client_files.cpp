#include "system/pulse_client_files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "common/text.h"

namespace vokra::audio {

namespace {

namespace fs = std::filesystem;

// A client.conf is a few lines; anything far larger is not one, and the
// library would parse all of it on every connection.
constexpr std::size_t kConfLimit = 64 * 1024;
// The .conf files the library would read from a client.conf.d folder.
constexpr std::size_t kDropInLimit = 256;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// As the library finds it: $HOME, else the password database.
fs::path home_dir() {
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

enum class Kind { Absent, Regular, Other };

Kind kind_of(const fs::path& p, off_t* size = nullptr) {
  struct stat st{};
  // stat follows links, as the library's open does, and never waits on a
  // FIFO. A path it cannot reach the library cannot open either.
  if (::stat(p.c_str(), &st) != 0) return Kind::Absent;
  if (!S_ISREG(st.st_mode)) return Kind::Other;
  if (size != nullptr) *size = st.st_size;
  return Kind::Regular;
}

std::string not_regular(const fs::path& p) { return "the sound library's file " + paths::to_text(p) + " is not a regular file"; }

// The cookie file a client.conf names, if any; later lines win, as in the library.
void read_cookie_setting(std::string_view conf, std::optional<std::string>& cookie_file) {
  while (!conf.empty()) {
    const auto nl = conf.find('\n');
    std::string_view line = text::trim(conf.substr(0, nl));
    conf.remove_prefix(nl == std::string_view::npos ? conf.size() : nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || text::trim(line.substr(0, eq)) != "cookie-file") continue;
    cookie_file = std::string(text::trim(line.substr(eq + 1)));
  }
}

// Checks one configuration file the library would parse and takes its cookie setting.
std::optional<std::string> check_conf(const fs::path& p, std::optional<std::string>& cookie_file) {
  off_t size = 0;
  const Kind k = kind_of(p, &size);
  if (k == Kind::Absent) return std::nullopt;
  if (k == Kind::Other) return not_regular(p);
  if (static_cast<std::size_t>(size) > kConfLimit) {
    return "the sound library's file " + paths::to_text(p) + " is larger than " + std::to_string(kConfLimit) + " bytes";
  }
  auto bytes = paths::read_regular_file(p, kConfLimit, paths::Links::Follow);
  // Unreadable: the library cannot read it either.
  if (!bytes) return bytes.error() == paths::kNotRegularFile ? std::optional(not_regular(p)) : std::nullopt;
  read_cookie_setting(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), cookie_file);
  return std::nullopt;
}

// The client.conf the library would open: $PULSE_CLIENTCONFIG alone when
// set, else $PULSE_CONFIG_PATH/client.conf or ~/.pulse/client.conf and
// ~/.config/pulse/client.conf, then the system's.
std::vector<fs::path> conf_candidates(const fs::path& home) {
  if (auto e = env("PULSE_CLIENTCONFIG")) {
    if (e->empty()) return {};
    return {*e};
  }
  std::vector<fs::path> out;
  if (auto e = env("PULSE_CONFIG_PATH")) {
    out.push_back(fs::path(*e) / "client.conf");
  } else if (!home.empty()) {
    out.push_back(home / ".pulse" / "client.conf");
    out.push_back(home / ".config" / "pulse" / "client.conf");
  }
  out.emplace_back("/etc/pulse/client.conf");
  return out;
}

}  // namespace

std::optional<std::string> unsafe_pulse_client_file() {
  const fs::path home = home_dir();
  std::optional<std::string> cookie_file;
  for (const fs::path& conf : conf_candidates(home)) {
    if (kind_of(conf) == Kind::Absent) continue;
    if (auto bad = check_conf(conf, cookie_file)) return bad;
    // The first file found is the one read, with the drop-ins beside it.
    const fs::path drop_ins = conf.string() + ".d";
    std::error_code ec;
    std::size_t seen = 0;
    for (fs::directory_iterator it(drop_ins, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      if (p.extension() != ".conf") continue;
      if (++seen > kDropInLimit) return "the sound library's folder " + paths::to_text(drop_ins) + " holds too many files";
      if (auto bad = check_conf(p, cookie_file)) return bad;
    }
    break;
  }

  // The cookie: $PULSE_COOKIE, the client.conf's, the user's, the old one.
  // The library falls through to the next one when one fails, so all count.
  std::vector<fs::path> cookies;
  if (auto e = env("PULSE_COOKIE"); e && !e->empty()) cookies.emplace_back(*e);
  if (cookie_file && !cookie_file->empty()) cookies.emplace_back(*cookie_file);
  const auto xdg = env("XDG_CONFIG_HOME");
  const fs::path config_home = xdg && !xdg->empty() ? fs::path(*xdg) : home / ".config";
  cookies.push_back(config_home / "pulse" / "cookie");
  if (!home.empty()) cookies.push_back(home / ".pulse-cookie");
  for (const fs::path& c : cookies) {
    if (kind_of(c) == Kind::Other) return not_regular(c);
  }
  return std::nullopt;
}

}  // namespace vokra::audio
