// Reading a PROPFIND answer of the 16 MiB the client accepts, for shapes a
// hostile or merely large server can send: seconds and entries found.
#include <chrono>
#include <cstdio>
#include <string>

#include "small.h"
#include "webdav/webdav_listing.h"

namespace {

// Adds whole pieces only, so the result can pass bytes by up to one piece less a byte; the reserve
// covers that and the text is never moved while it grows.
std::string repeat(const std::string& piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

// The head counts toward bytes, while the closing tag comes on top.
std::string valid_listing(const std::string& head, std::size_t bytes) {
  std::string out = head;
  // Starting at 1000000 gives each name seven digits, so the entries are all different and equally
  // long.
  for (unsigned n = 1000000; out.size() < bytes; ++n) {
    out += "<D:response><D:href>/dav/b/vokra-backup-" + std::to_string(n) +
           ".zip</D:href><D:getcontentlength>100</D:getcontentlength></D:response>";
  }
  return out + "</D:multistatus>";
}

}  // namespace

int main() {
  const auto kCap = static_cast<std::size_t>(vokra::bench::sized(16 << 20, 64 << 10));
  const std::string head = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
  // The bodies are built before any clock starts. The last shape keeps its 81,920 bytes of repeats
  // in small mode too, while the others follow kCap.
  struct Shape {
    const char* name;
    std::string body;
  } shapes[] = {
      {"'<' only", std::string(kCap, '<')},
      {"open tags never closed", head + repeat("<D:response><D:href>", kCap)},
      {"tags of other names", head + repeat("<D:responses><D:hrefs>x</D:hrefs></D:responses>", kCap)},
      {"valid listing, names all different", valid_listing(head, kCap)},
      {"80 KB of the old worst case", head + repeat("<D:response><", 80 * 1024)},
  };
  std::printf("%-32s %10s %10s %8s\n", "listing", "MiB", "seconds", "entries");
  for (const auto& s : shapes) {
    const auto t0 = std::chrono::steady_clock::now();
    // entries lives to the end of the turn, so freeing it is not part of the time.
    const auto entries = vokra::webdav::parse_webdav_listing(s.body);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-32s %10.1f %10.3f %8zu\n", s.name, s.body.size() / 1048576.0, secs, entries.size());
  }
  return 0;
}
