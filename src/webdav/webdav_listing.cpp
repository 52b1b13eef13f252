#include "webdav/webdav_listing.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include "common/text.h"

namespace vokra::webdav {

namespace {

// The part after the last ':' in lower case: prefixes and case never matter.
std::string local_name(const XML_Char* name) {
  std::string_view n(name);
  if (const auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  std::string out(n);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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

// Collects one entry per outermost `response` element: its first non-empty
// `href` and first `getcontentlength`, wherever they sit inside it.
class ListingReader {
 public:
  explicit ListingReader(XML_Parser parser) : parser_(parser) {}

  void start(const XML_Char* name) {
    // A multistatus answer nests a handful of levels; expat slows down with
    // every unclosed level, so a document nesting deeper ends the reading.
    if (++depth_ > kMaxDepth) {
      XML_StopParser(parser_, XML_FALSE);
      return;
    }
    if (field_ != Field::none) {
      ++field_depth_;
      return;
    }
    const std::string local = local_name(name);
    if (local == "response") {
      if (response_depth_++ == 0) {
        href_.reset();
        length_.reset();
      }
      return;
    }
    if (response_depth_ == 0) return;
    if (local == "href" && !href_) field_ = Field::href;
    else if (local == "getcontentlength" && !length_) field_ = Field::length;
    else return;
    field_depth_ = 1;
    text_.clear();
  }

  void end(const XML_Char* name) {
    --depth_;
    if (field_ != Field::none) {
      if (--field_depth_ > 0) return;
      // An empty element written as one tag (<href/>) names nothing; the
      // next href of the response is taken instead.
      const bool self_closing = XML_GetCurrentByteCount(parser_) == 0;
      if (field_ == Field::href && !self_closing) href_ = std::string(text::trim(text_));
      if (field_ == Field::length) length_ = std::string(text::trim(text_));
      field_ = Field::none;
      return;
    }
    if (response_depth_ > 0 && local_name(name) == "response" && --response_depth_ == 0) finish_response();
  }

  void text(const XML_Char* s, int len) {
    if (field_ != Field::none) text_.append(s, static_cast<std::size_t>(len));
  }

  std::vector<WebDavBackupEntry> take() { return std::move(entries_); }
  XML_Parser parser() const { return parser_; }

 private:
  enum class Field { none, href, length };

  void finish_response() {
    if (!href_) return;
    std::string_view href = *href_;
    while (href.ends_with('/')) href.remove_suffix(1);
    if (const auto slash = href.rfind('/'); slash != std::string_view::npos) href.remove_prefix(slash + 1);
    if (href.size() <= 12 || !href.starts_with("vokra-backup-") || !href.ends_with(".zip")) return;
    const std::uint64_t size = length_ ? parse_size(*length_).value_or(0) : 0;
    entries_.push_back({std::string(href), size});
  }

  static constexpr int kMaxDepth = 256;

  XML_Parser parser_;
  std::vector<WebDavBackupEntry> entries_;
  int depth_ = 0;
  int response_depth_ = 0;
  Field field_ = Field::none;
  int field_depth_ = 0;
  std::string text_;
  std::optional<std::string> href_, length_;
};

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::vector<WebDavBackupEntry> parse_webdav_listing(std::string_view body) {
  // Without namespace processing: an undeclared prefix is only part of a
  // name. The document's own encoding declaration holds; UTF-8 without one.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return {};
  XML_Parser p = parser.get();
  ListingReader reader(p);
  XML_SetUserData(p, &reader);
  XML_SetElementHandler(
      p, [](void* r, const XML_Char* name, const XML_Char**) { static_cast<ListingReader*>(r)->start(name); },
      [](void* r, const XML_Char* name) { static_cast<ListingReader*>(r)->end(name); });
  XML_SetCharacterDataHandler(p, [](void* r, const XML_Char* s, int len) { static_cast<ListingReader*>(r)->text(s, len); });
  // A multistatus answer has no document type: one that brings its own
  // (entity declarations, external subsets) is not read any further.
  XML_SetStartDoctypeDeclHandler(p, [](void* r, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XML_StopParser(static_cast<ListingReader*>(r)->parser(), XML_FALSE);
  });
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(p, [](XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                        const XML_Char*) { return static_cast<int>(XML_STATUS_ERROR); });
  // Fed in pieces below INT_MAX; a parse error ends the reading, keeping
  // the entries completed before it.
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0;;) {
    const std::size_t n = std::min(kPiece, body.size() - at);
    const bool last = at + n == body.size();
    if (XML_Parse(p, body.data() + at, static_cast<int>(n), last) != XML_STATUS_OK) break;
    at += n;
    if (last) break;
  }
  auto entries = reader.take();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WebDavBackupEntry& a, const WebDavBackupEntry& b) { return a.name > b.name; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const WebDavBackupEntry& a, const WebDavBackupEntry& b) { return a.name == b.name; }),
                entries.end());
  return entries;
}

}  // namespace vokra::webdav
