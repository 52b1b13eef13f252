#include "webdav/webdav_listing.h"

#include <algorithm>
#include <optional>

#include "common/text.h"

namespace vokra::webdav {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Whether a tag of `name` (any prefix) starts at `p`; the position after its name.
std::optional<std::size_t> match_tag(std::string_view s, std::size_t p, std::string_view name, bool closing) {
  if (p >= s.size() || s[p] != '<') return std::nullopt;
  std::size_t i = p + 1;
  if (closing) {
    if (i >= s.size() || s[i] != '/') return std::nullopt;
    ++i;
  }
  std::size_t end = i;
  while (end < s.size()) {
    const char c = s[end];
    if (c == '/' || c == '>') break;
    std::size_t probe = end;
    if (text::is_white_space(text::next_char(s, probe))) break;
    end = probe;
  }
  std::string_view tag = s.substr(i, end - i);
  if (const auto colon = tag.rfind(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
  if (!ascii_iequal(tag, name)) return std::nullopt;
  return end;
}

std::optional<std::uint64_t> parse_size(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::vector<std::string_view> element_texts(std::string_view s, std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lt = s.find('<', pos);
    if (lt == std::string_view::npos) break;
    const auto after = match_tag(s, lt, name, false);
    if (!after) {
      pos = lt + 1;
      continue;
    }
    const std::size_t gt = s.find('>', *after);
    if (gt == std::string_view::npos) break;
    std::string_view inside = text::trim(s.substr(*after, gt - *after));
    if (inside.ends_with('/')) {
      pos = gt + 1;
      continue;
    }
    const std::size_t start = gt + 1;
    std::size_t close = start;
    bool found = false;
    while ((close = s.find('<', close)) != std::string_view::npos) {
      if (match_tag(s, close, name, true)) {
        found = true;
        break;
      }
      ++close;
    }
    if (!found) break;
    out.push_back(text::trim(s.substr(start, close - start)));
    pos = close + 1;
  }
  return out;
}

std::vector<WebDavBackupEntry> parse_webdav_listing(std::string_view body) {
  std::vector<WebDavBackupEntry> entries;
  for (std::string_view response : element_texts(body, "response")) {
    const auto hrefs = element_texts(response, "href");
    if (hrefs.empty()) continue;
    std::string_view href = hrefs.front();
    while (href.ends_with('/')) href.remove_suffix(1);
    if (const auto slash = href.rfind('/'); slash != std::string_view::npos) href.remove_prefix(slash + 1);
    if (href.size() <= 12 || !href.starts_with("vokra-backup-") || !href.ends_with(".zip")) continue;
    const auto sizes = element_texts(response, "getcontentlength");
    const std::uint64_t size = sizes.empty() ? 0 : parse_size(sizes.front()).value_or(0);
    entries.push_back({std::string(href), size});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WebDavBackupEntry& a, const WebDavBackupEntry& b) { return a.name > b.name; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const WebDavBackupEntry& a, const WebDavBackupEntry& b) { return a.name == b.name; }),
                entries.end());
  return entries;
}

}  // namespace vokra::webdav
