/*
 * Answers questions about the machine, the user and the permissions as JSON objects. The runtime
 * report is put together from small probes of the system, which return a fixed substitute when the
 * system gives no usable answer, so one failed probe does not cost the whole report. The device id
 * is the one value kept between calls: it is read from storage, or made and handed to storage when
 * none is there. The permission report and the platform and architecture fields are constants and
 * probe nothing.
 */
#include "main/system_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"
#include "common/version.h"
#include "storage/database.h"
#include "storage/settings.h"

namespace vokra::commands {

namespace {

// Both ends are found as indexes of kept characters, hence the plus one: " ab " gives 1 and 2, a
// length of 2. Text of blanks alone returns early as empty.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The account entry of the effective user comes before the USER variable, which the environment
// can set freely. The strings in pw point into buf, so the name must be copied out before buf
// goes.
std::optional<std::string> user_name() {
  std::string buf(16384, '\0');
  passwd pw{};
  passwd* out = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; only a null out tells that case apart.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr && out->pw_name != nullptr &&
      out->pw_name[0] != '\0') {
    return std::string(out->pw_name);
  }
  if (const char* u = std::getenv("USER"); u != nullptr && u[0] != '\0') return std::string(u);
  return std::nullopt;
}

std::string host_name() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the last zero stays in place even if a long name
  // is cut without a terminator.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

// One value of an os-release line: shell-style quoting, where a backslash
// escapes the next character.
std::string os_release_value(std::string_view raw) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      // Only the quote that opened a section closes it; the other kind inside it is kept as text,
      // so "it's" in double quotes keeps its apostrophe.
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
      // Within single quotes a backslash is an ordinary character. One at the very end of the
      // value has nothing to escape and is kept too.
      out += raw[++i];
    } else {
      out += c;
    }
  }
  return out;
}

// Connecting a UDP socket sends nothing; it only makes the system pick the
// local address it would route through.
std::string local_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "unknown";
  // Stays in force unless all the calls below succeed; without a route, for instance, connect
  // fails. No path returns between here and the close, so the socket is not leaked.
  std::string out = "unknown";
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      out = text;
    }
  }
  ::close(fd);
  return out;
}

// "zh_CN.UTF-8" -> "zh-CN", as the Windows locale name reads.
std::string system_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // An empty variable counts as unset. The first one with a value decides alone: LC_ALL=C gives
    // "unknown" even when LANG names a language.
    if (v == nullptr || v[0] == '\0') continue;
    std::string s(v);
    // Drops the encoding and the modifier, so "de_DE@euro" becomes "de_DE" and then "de-DE". A
    // value with neither is kept whole.
    s = s.substr(0, s.find_first_of(".@"));
    if (s.empty() || s == "C" || s == "POSIX") return "unknown";
    for (char& c : s) {
      if (c == '_') c = '-';
    }
    return s;
  }
  return "unknown";
}

std::uint64_t memory_mb() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  // Widened before multiplying, so the product does not overflow where long has 32 bits. The shift
  // turns bytes into MiB: 4194304 pages of 4096 bytes give 16384.
  return (static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)) >> 20;
}

}  // namespace

// The distribution's own name for itself stands in for the Windows "ver" line.
std::string os_version(const std::vector<std::filesystem::path>& candidates) {
  // The first file that opens settles the answer, even if it has no PRETTY_NAME line; later
  // candidates serve only when earlier ones cannot be opened.
  for (const auto& path : candidates) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    std::string pretty;
    bool found = false;
    while (std::getline(in, line)) {
      // Reading goes on after a match, so the last such line wins, as it would if a shell ran the
      // file.
      if (line.starts_with("PRETTY_NAME=")) {
        pretty = os_release_value(std::string_view(line).substr(12));
        found = true;
      }
    }
    if (!found) return "Linux";  // the format's own default
    if (!is_valid_utf8(pretty)) return "Windows";
    return trim(pretty);
  }
  return "Windows";
}

namespace {

std::string device_id(storage::Storage& storage) {
  Json stored = storage::storage_get(storage, "deviceId");
  // A stored value of another type, or an empty string, counts as no id and leads to a new one.
  if (stored.is_string() && !stored.get_ref<const std::string&>().empty()) return stored.get<std::string>();
  std::string id = new_device_id();
  // Read as written from now on; a write that fails only means a later
  // start makes another id.
  (void)storage::set_setting_later(storage, "deviceId", Json(id));
  return id;
}

}  // namespace

Json platform_permissions() {
  Json j = Json::object();
  j["accessibility"] = true;
  j["bundlePath"] = "";
  j["hotkeyActive"] = true;
  j["microphone"] = "authorized";
  j["platform"] = "windows";
  j["secureInput"] = false;
  j["translocated"] = false;
  return j;
}

std::string new_device_id() {
  uuid_t raw;
  uuid_generate_random(raw);
  // The text form of a UUID has 36 characters, plus the terminating zero.
  char text[37] = {};
  uuid_unparse_lower(raw, text);
  return std::string("vokra-") + text;
}

Json client_runtime_info(storage::Storage& storage) {
  std::string host = host_name();
  std::string user = user_name().value_or("Unknown");
  std::string device = device_id(storage);
  Json j = Json::object();
  j["userId"] = user;
  j["userName"] = user;
  j["deviceId"] = device;
  j["hostname"] = host;
  j["clientVersion"] = std::string(kVersion);
  j["platform"] = "windows";
  j["arch"] = "x86_64";
  j["osVersion"] = os_version({"/etc/os-release", "/usr/lib/os-release"});
  j["localIp"] = local_ip();
  j["systemLocale"] = system_locale();
  unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when it cannot tell; the report then says one core.
  j["cpuCores"] = cores == 0 ? 1u : cores;
  j["memoryMb"] = memory_mb();
  return j;
}

}  // namespace vokra::commands
