#include "common/secrets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include "common/text.h"

namespace vokra::secrets {
namespace {

constexpr std::size_t kMaxRemembered = 64;
constexpr std::size_t kMaxPerSetting = 16;
constexpr std::size_t kMinSecret = 4;
// From this length on a key is found anywhere and by its pieces.
constexpr std::size_t kLongSecret = 8;
constexpr std::size_t kMinPiece = 4;
// From this length on "-" and "_" beside a key end it like any separator
// ("-k7x9Q2z-", "k7x9Q2z-invalid"): keys that long are not words a text
// would hyphenate, while a shorter one ("none") may well be.
constexpr std::size_t kSeparatedSecret = 7;

struct Registry {
  std::mutex mu;
  // Keys handed to a service or given by a caller, the newest last.
  std::vector<std::string> used;
  // Per setting, the secrets its last stored value holds, the setting
  // written most recently last: a field stored at each keystroke leaves only
  // what the user ended with, not every prefix of it.
  std::vector<std::pair<std::string, std::vector<std::string>>> saved;
  // Both of the above, as `redact` reads them.
  std::shared_ptr<const std::vector<std::string>> secrets = std::make_shared<const std::vector<std::string>>();

  void publish() {
    auto next = std::make_shared<std::vector<std::string>>(used);
    for (const auto& [name, values] : saved) {
      for (const auto& v : values) {
        if (std::find(next->begin(), next->end(), v) == next->end()) next->push_back(v);
      }
    }
    secrets = std::move(next);
  }
};

Registry& registry() {
  // Never destroyed: log lines may still come from other threads during exit.
  static Registry* r = new Registry;
  return *r;
}

// Only ASCII characters join a key into a longer word: services put keys
// right beside Chinese or Cyrillic text, or inside guillemets.
constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  }
  return t;
}();
// Read for every byte of every log line, once per key: a table.
bool is_word(char c) { return kWordBytes[static_cast<unsigned char>(c)]; }

constexpr std::string_view kEllipsis = "\u2026";

// An echo may have passed through several escapers on its way back (a
// gateway quoting an upstream's JSON body, a URL encoded again, a page
// escaping the "&" of a reference), in any order, so every escape is read
// with its own characters escaped again by any escaper: "%252B" (the "%" of
// "%2B" written "%25"), "\\u002b", "&amp;#43;", "%5Cu002b", "&#37;2B",
// "\u0026#43;", "%26%2343%3B", its digits and letters as well
// ("%&#50;&#66;", "\u0025\u0032\u0042", "\%78%32%62"). Two bounds, the
// same for every escaper, keep each reading short, so that a text made of
// nothing but one layer ("\\\\...", "%2525...", "&amp;amp;...") costs each
// of its bytes a bounded number of steps:
//
// escapes nested in one another's characters ("%252525" is three layers
// around the "%" of "%2B", "%%%3333" three around a digit of "%33"), at
// most this many;
constexpr int kMaxLayers = 32;
// and no echoed form of one character longer than this, so a key of n
// characters spans at most n times as many bytes.
constexpr std::size_t kMaxForm = 255;
// Digits of a number in a reference or a braced escape, padded with zeros
// or not ("&#00000043;", "&#x00002b;", "\u{00002b}").
constexpr std::size_t kMaxReferenceDigits = 16;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Where a percent escape that ends at s[end] starts ("%2B", "%252B", each
// "25" one more encoding of the "%"), or npos.
std::size_t percent_start(std::string_view s, std::size_t end) {
  if (end < 3 || !is_hex(s[end - 1]) || !is_hex(s[end - 2])) return std::string_view::npos;
  std::size_t p = end - 2;
  for (int layers = 0; layers < kMaxLayers && p >= 2 && s[p - 2] == '2' && s[p - 1] == '5'; ++layers) p -= 2;
  return p >= 1 && s[p - 1] == '%' ? p - 1 : std::string_view::npos;
}

// The escapes a key stands behind in URLs, JSON and C-like strings ("%22",
// "\u0022", "\x22", "\042", "\n"): their last characters are letters or
// digits, yet they end the word before the key.
bool ends_with_escape(std::string_view s, std::size_t i) {
  auto hex = [&](std::size_t from, std::size_t count) {
    for (std::size_t k = from; k < from + count; ++k) {
      if (!is_hex(s[k])) return false;
    }
    return true;
  };
  auto octal = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
  if (percent_start(s, i) != std::string_view::npos) return true;
  if (i >= 6 && s[i - 6] == '\\' && s[i - 5] == 'u' && hex(i - 4, 4)) return true;
  if (i >= 10 && s[i - 10] == '\\' && s[i - 9] == 'U' && hex(i - 8, 8)) return true;
  if (i >= 4 && s[i - 4] == '\\' && s[i - 3] == 'x' && hex(i - 2, 2)) return true;
  if (i >= 4 && s[i - 4] == '\\' && octal(i - 3) && octal(i - 2) && octal(i - 1)) return true;
  return i >= 2 && s[i - 2] == '\\' && std::string_view("nrtbf0").find(s[i - 1]) != std::string_view::npos;
}

bool word_starts_at(std::string_view s, std::size_t i) {
  return i == 0 || !is_word(s[i - 1]) || ends_with_escape(s, i);
}

// A masking run ("****", "###", "…", two or more dots), with the "-" or "_"
// services put around it ("k7x9-****-9Q2z"). One dot is a full stop, not a
// mask. Stars and hashes are never prose; dots and "…" are, so a piece
// beside them must show more than a word would (below).
struct Mask {
  std::size_t length = 0;  // 0: none
  bool strong = false;     // stars or hashes
};

bool is_joiner(char c) { return c == '-' || c == '_'; }

Mask mask_run(std::string_view s, std::size_t pos, bool forward) {
  auto at = [&](std::size_t k) { return forward ? s[pos + k] : s[pos - 1 - k]; };
  const std::size_t room = forward ? s.size() - pos : pos;
  std::size_t k = 0;
  if (k < room && is_joiner(at(k))) ++k;
  std::size_t dots = 0;
  bool strong = false;
  bool ellipsis = false;
  const std::size_t run_from = k;
  while (k < room) {
    const char c = at(k);
    if (c == '*' || c == '#') {
      strong = true;
      ++k;
    } else if (c == '.') {
      ++dots;
      ++k;
    } else if (room - k >= kEllipsis.size() &&
               (forward ? s.substr(pos + k, kEllipsis.size()) : s.substr(pos - k - kEllipsis.size(), kEllipsis.size())) ==
                   kEllipsis) {
      ellipsis = true;
      k += kEllipsis.size();
    } else {
      break;
    }
  }
  if (k == run_from || !(strong || ellipsis || dots >= 2)) return {};
  if (k < room && is_joiner(at(k))) ++k;
  return {k, strong};
}

Mask mask_after(std::string_view s, std::size_t pos) { return mask_run(s, pos, true); }
Mask mask_before(std::string_view s, std::size_t end) { return mask_run(s, end, false); }

// A piece that could be a word of the program's own text ("shell", "2026"):
// letters only or digits only, and shorter than a key we would find bare.
bool reads_as_word(std::string_view piece) {
  if (piece.size() >= kLongSecret) return false;
  auto all = [&](auto pred) {
    return std::all_of(piece.begin(), piece.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
  };
  return all([](unsigned char c) { return std::isalpha(c); }) || all([](unsigned char c) { return std::isdigit(c); });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr long kNoBreakSpace = 0xA0;

// The HTML character references of the characters keys hold, named as
// HTML spells them (letter case included: "&AMP;" is one, "&PLUS;" is not).
struct NamedRef {
  std::string_view name;
  long c;
};
constexpr NamedRef kNamedRefs[] = {
    {"plus", '+'},     {"sol", '/'},       {"equals", '='},   {"amp", '&'},      {"AMP", '&'},
    {"quot", '"'},     {"QUOT", '"'},      {"apos", '\''},    {"lt", '<'},       {"LT", '<'},
    {"gt", '>'},       {"GT", '>'},        {"num", '#'},      {"percnt", '%'},   {"lowbar", '_'},
    {"UnderBar", '_'}, {"period", '.'},    {"colon", ':'},    {"comma", ','},    {"excl", '!'},
    {"quest", '?'},    {"commat", '@'},    {"dollar", '$'},   {"ast", '*'},      {"midast", '*'},
    {"Hat", '^'},      {"grave", '`'},     {"DiacriticalGrave", '`'},            {"verbar", '|'},
    {"vert", '|'},     {"VerticalLine", '|'},                 {"bsol", '\\'},    {"semi", ';'},
    {"lpar", '('},     {"rpar", ')'},      {"lsqb", '['},     {"lbrack", '['},   {"rsqb", ']'},
    {"rbrack", ']'},   {"lcub", '{'},      {"lbrace", '{'},   {"rcub", '}'},     {"rbrace", '}'},
    {"nbsp", kNoBreakSpace},               {"NonBreakingSpace", kNoBreakSpace},
};

// The character a form reads `c` as besides itself ("+" and a blank).
char swapped(char c) { return c == '+' ? ' ' : c == ' ' ? '+' : c; }
// A blank written as "+" or "+" read as one: in a page, the blank may be a
// no-break space ("&nbsp;").
bool blank_like(char c) { return c == '+' || c == ' '; }

bool is_alnum(char c) { return c != '_' && c != '-' && is_word(c); }

// What a backslash may stand before for the character itself: JSON's "\/",
// and any punctuation, as regular expressions, Markdown, shells and C-like
// strings quote it ("\+", "\=", "\_", "\-").
bool escapable(char c) { return c > ' ' && c < '\x7f' && !is_alnum(c); }

// What a form is wanted to read as: a character (ASCII, or the no-break
// space), which every escaper names; or a byte of a key's UTF-8, which only
// byte escapes ("%C3", "\xc3", "\303") and the byte itself stand for.
struct Unit {
  long value;
  bool character;
};

// The characters an escape starts with. Each escape's first character may
// itself be escaped by a later layer, and so on.
constexpr std::array<char, 3> kIntroducers = {'\\', '%', '&'};
// The other punctuation escapes are built of, which a later layer may have
// escaped too ("%26%2343%3B", "\u%7B2b%7D", "%5C%2F").
constexpr std::array<char, 6> kParts = {'#', ';', '{', '}', '/', '"'};

template <std::size_t N>
int index_of(const std::array<char, N>& set, long c) {
  for (std::size_t k = 0; k < N; ++k) {
    if (set[k] == c) return static_cast<int>(k);
  }
  return -1;
}

// Reads a text's characters in any of their echoed forms. What an escape's
// own characters read as is worked out once per text, from its end to its
// start (every escape's parts stand after its first character), so reading
// a key at every position costs each a few steps, however deep the layers.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {
    base_ = s.find_first_of("\\%&");
    if (base_ == std::string_view::npos) return;
    cells_.resize(s.size() - base_);
    for (std::size_t p = s.size(); p-- > base_;) build(p);
  }

  std::string_view text() const { return s_; }

  // The length of the longest echoed form of the key character `c` at
  // s[at], 0 when none is there. Services echo a key as they read or wrote
  // it: escaped in JSON, C or Python ("\/", "\u002b" or "\u002B", "\u{2b}",
  // "\x2b", "\U0000002b", "\053"), percent-encoded ("%2B"), as an HTML
  // character reference ("&#43;", "&#x2b", "&plus;", "&plus"), each escaped
  // again by the layers above, or from a form that reads "+" as a blank and
  // writes a blank as "+".
  std::size_t form_at(std::size_t at, char c) const {
    if (at >= s_.size()) return 0;
    const auto b = static_cast<long>(static_cast<unsigned char>(c));
    std::size_t best = read(at, {b, b < 0x80});
    if (blank_like(c)) {
      best = std::max(best, read(at, {static_cast<long>(swapped(c)), true}));
      best = std::max(best, read(at, {kNoBreakSpace, true}));
      // The no-break space as its two bytes of UTF-8, each escaped or not.
      if (const std::size_t lead = read(at, {0xC2, false}); lead > 0) {
        const std::size_t trail = read(at + lead, {kNoBreakSpace, false});
        if (trail > 0 && lead + trail <= kMaxForm) best = std::max(best, lead + trail);
      }
    }
    return best;
  }

  // Whether some form of `c` could start with the byte `t`: a cheap filter
  // run at every byte before matching.
  static bool may_start(char t, char c) {
    if (t == c || t == swapped(c) || index_of(kIntroducers, t) >= 0) return true;
    return blank_like(c) && (t == '\xC2' || t == '\xA0');
  }

 private:
  // Per position, the longest reading of each introducer and part that
  // starts there (0: none), and how many layers each introducer's has.
  struct Cell {
    std::array<std::uint8_t, kIntroducers.size()> intro{};
    std::array<std::uint8_t, kIntroducers.size()> layers{};
    std::array<std::uint8_t, kParts.size()> part{};
    // The letter or digit an escape here reads as, its length and layers.
    char glyph = 0;
    std::uint8_t glyph_length = 0;
    std::uint8_t glyph_layers = 0;
  };

  // A letter or digit read at some position, written as itself or escaped.
  struct Glyph {
    char c = 0;
    std::size_t length = 0;  // 0: none
    int layers = 0;
  };

  // The letters and digits an escape could read as, each with the most
  // layers among its digits: a few at most.
  struct Candidates {
    std::array<Glyph, 8> at{};
    std::size_t n = 0;
    void add(long v, int layers) {
      if (v < 0 || v >= 0x80 || !is_alnum(static_cast<char>(v)) || n == at.size()) return;
      at[n++] = {static_cast<char>(v), 0, layers};
    }
  };

  const Cell* cell(std::size_t at) const {
    return base_ == std::string_view::npos || at < base_ || at >= s_.size() ? nullptr : &cells_[at - base_];
  }
  std::size_t intro(std::size_t at, int k) const {
    const Cell* c = cell(at);
    return c == nullptr ? 0 : c->intro[k];
  }
  // The escapes' own letters and digits ("u", "x", "2B", "43") may be
  // escaped by any escaper in turn ("&#37;&#50;&#66;", "\\u0025\\u0032\\u0042").
  Glyph glyph(std::size_t at) const {
    if (at >= s_.size()) return {};
    const char t = s_[at];
    if (is_alnum(t)) return {t, 1, 0};
    if (t != '%' && t != '\\' && t != '&') return {};
    const Cell* c = cell(at);
    if (c == nullptr || c->glyph_length == 0) return {};
    return {c->glyph, c->glyph_length, c->glyph_layers};
  }
  static int digit(const Glyph& g, int base) {
    if (g.length == 0) return -1;
    if (base == 16) return hex_digit(g.c);
    return g.c >= '0' && g.c < '0' + base ? g.c - '0' : -1;
  }
  // The value of `count` hex digits from s[at], each perhaps escaped, and
  // where they end; -1 when there are not so many.
  std::pair<long, std::size_t> hex_digits(std::size_t at, std::size_t count) const {
    long v = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const Glyph g = glyph(at);
      const int d = digit(g, 16);
      if (d < 0) return {-1, at};
      v = v * 16 + d;
      at += g.length;
    }
    return {v, at};
  }
  // The length of the digits from s[at] (up to kMaxReferenceDigits, in
  // `base`) whose number is `want`, the fewest that are: a reference that
  // lost its ";" may be followed by a key character that is itself a digit
  // ("&#431" for "+1"). 0 when no run of them is.
  std::size_t number_form(std::size_t at, int base, long want) const {
    long v = 0;
    std::size_t end = at;
    for (std::size_t n = 0; n < kMaxReferenceDigits; ++n) {
      const Glyph g = glyph(end);
      const int d = digit(g, base);
      if (d < 0) return 0;
      v = v * base + d;
      end += g.length;
      if (v == want) return end - at;
      // More digits only make it larger (zeros in front aside).
      if (v > want) return 0;
    }
    return 0;
  }

  std::size_t part(std::size_t at, int k) const {
    if (at >= s_.size()) return 0;
    if (s_[at] == kParts[k]) return 1;
    const Cell* c = cell(at);
    return c == nullptr ? 0 : c->part[k];
  }

  // The longest form of `u` at s[at]: the character itself, or an escape
  // whose first character is the longest reading of an introducer there.
  std::size_t read(std::size_t at, Unit u) const {
    if (at >= s_.size()) return 0;
    if (u.character) {
      if (const int k = index_of(kIntroducers, u.value); k >= 0) return intro(at, k);
      if (const int k = index_of(kParts, u.value); k >= 0) return part(at, k);
    }
    return escaped(at, u, static_cast<unsigned char>(s_[at]) == u.value ? 1 : 0);
  }

  // The longest of `best` and the escapes of `u` at s[at].
  std::size_t escaped(std::size_t at, Unit u, std::size_t best) const {
    const Cell* c = cell(at);
    if (c == nullptr) return best;
    for (int j = 0; j < static_cast<int>(kIntroducers.size()); ++j) {
      if (c->intro[j] == 0 || c->layers[j] >= kMaxLayers) continue;
      const std::size_t b = body(j, at + c->intro[j], u);
      if (b > 0 && c->intro[j] + b <= kMaxForm) best = std::max<std::size_t>(best, c->intro[j] + b);
    }
    return best;
  }

  // The length of what follows the introducer `j` at s[at] in an escape of
  // `u`: "u002b", "u{2b}", "x2b", "U0000002b", "053", "/" after a "\"; "2B"
  // after a "%"; "#43;", "#x2b", "plus;" after a "&". 0 when none does.
  std::size_t body(int j, std::size_t at, Unit u) const {
    if (at >= s_.size()) return 0;
    const long v = u.value;
    if (kIntroducers[j] == '%') {
      const auto [h, end] = hex_digits(at, 2);
      return h == v ? end - at : 0;
    }
    if (kIntroducers[j] == '\\') {
      const Glyph e = glyph(at);
      const std::size_t r = at + e.length;
      if (u.character && (e.c == 'u' || e.c == 'U')) {
        if (const auto [h, end] = hex_digits(r, e.c == 'u' ? 4 : 8); h == v) return end - at;
      }
      if (u.character && e.c == 'u') {
        if (const std::size_t open = part(r, index_of(kParts, '{')); open > 0) {
          const std::size_t from = r + open;
          if (const std::size_t digits = number_form(from, 16, v); digits > 0) {
            if (const std::size_t close = part(from + digits, index_of(kParts, '}')); close > 0) {
              return from + digits + close - at;
            }
          }
        }
      }
      if (e.c == 'x') {
        if (const auto [h, end] = hex_digits(r, 2); h == v) return end - at;
      }
      if (digit(e, 8) >= 0) {
        // As C reads it: up to three digits, as many as there are.
        if (const Octal o = octal(at); o.value == v) return o.end - at;
      }
      // "\/", "\+", "\\": the character itself, which may be escaped too.
      return u.character && escapable(static_cast<char>(v)) ? read(at, u) : 0;
    }
    if (!u.character) return 0;
    // A "#" or a name, either perhaps escaped.
    const char e = s_[at];
    if (e != '#' && index_of(kIntroducers, e) < 0 && std::isalpha(static_cast<unsigned char>(e)) == 0) return 0;
    const int semi = index_of(kParts, ';');
    std::size_t best = 0;
    if (const std::size_t hash = part(at, index_of(kParts, '#')); hash > 0) {
      const std::size_t r = at + hash;
      const Glyph x = glyph(r);
      const bool hex = x.c == 'x' || x.c == 'X';
      const std::size_t from = r + (hex ? x.length : 0);
      // A number may lack its ";" ("&#43").
      if (const std::size_t digits = number_form(from, hex ? 16 : 10, v); digits > 0) {
        best = from + digits - at + part(from + digits, semi);
      }
    }
    // So may a name: a reader sees the key in "&plus" as well as in
    // "&plus;", though HTML reads only a few names without it.
    for (const auto& r : kNamedRefs) {
      if (r.c != v) continue;
      std::size_t end = at;
      for (std::size_t k = 0; k < r.name.size() && end != std::string_view::npos; ++k) {
        const Glyph g = glyph(end);
        end = g.c == r.name[k] ? end + g.length : std::string_view::npos;
      }
      if (end != std::string_view::npos) best = std::max(best, end - at + part(end, semi));
    }
    return best;
  }

  // A C octal escape's digits from s[at], up to three, as many as there
  // are: their value, where they end and the most layers among them.
  struct Octal {
    long value = 0;
    std::size_t end = 0;
    int layers = 0;
  };
  Octal octal(std::size_t at) const {
    Octal o{0, at, 0};
    for (int n = 0; n < 3; ++n) {
      const Glyph g = glyph(o.end);
      const int d = digit(g, 8);
      if (d < 0) break;
      o.value = o.value * 8 + d;
      o.end += g.length;
      o.layers = std::max(o.layers, g.layers);
    }
    return o;
  }

  // The letters and digits the escape introduced by `j` may read as, its
  // body from s[at]; body() then gives each one's length.
  void glyph_candidates(int j, std::size_t at, Candidates& out) const {
    // The digits of a number, read as far as each prefix reads as one.
    auto walk = [&](std::size_t from, int base, std::size_t count, bool prefixes, int layers) {
      long v = 0;
      for (std::size_t n = 0; n < count; ++n) {
        const Glyph g = glyph(from);
        const int d = digit(g, base);
        if (d < 0) return;
        v = v * base + d;
        layers = std::max(layers, g.layers);
        from += g.length;
        if (prefixes) out.add(v, layers);
        if (prefixes && v >= 0x80) return;
      }
      if (!prefixes) out.add(v, layers);
    };
    if (kIntroducers[j] == '%') return walk(at, 16, 2, false, 0);
    if (kIntroducers[j] == '\\') {
      const Glyph e = glyph(at);
      const std::size_t r = at + e.length;
      if (e.c == 'u' || e.c == 'U') walk(r, 16, e.c == 'u' ? 4 : 8, false, e.layers);
      if (e.c == 'u') {
        if (const std::size_t open = part(r, index_of(kParts, '{')); open > 0) {
          walk(r + open, 16, kMaxReferenceDigits, true, e.layers);
        }
      }
      if (e.c == 'x') walk(r, 16, 2, false, e.layers);
      if (digit(e, 8) >= 0) {
        const Octal o = octal(at);
        out.add(o.value, o.layers);
      }
      return;
    }
    if (const std::size_t hash = part(at, index_of(kParts, '#')); hash > 0) {
      const Glyph x = glyph(at + hash);
      const bool hex = x.c == 'x' || x.c == 'X';
      walk(at + hash + (hex ? x.length : 0), hex ? 16 : 10, kMaxReferenceDigits, true, hex ? x.layers : 0);
    }
  }

  // Fills the cell of s[p] from those after it.
  void build(std::size_t p) {
    const int own = index_of(kIntroducers, s_[p]);
    if (own < 0) return;
    Cell& c = cells_[p - base_];
    c.intro[own] = 1;
    // Each round wraps the readings found so far in one more layer, as far
    // as another escape follows them.
    for (int round = 0; round < kMaxLayers; ++round) {
      bool grew = false;
      for (int k = 0; k < static_cast<int>(kIntroducers.size()); ++k) {
        for (int j = 0; j < static_cast<int>(kIntroducers.size()); ++j) {
          if (c.intro[j] == 0 || c.layers[j] >= kMaxLayers) continue;
          const std::size_t b = body(j, p + c.intro[j], {kIntroducers[k], true});
          const std::size_t span = c.intro[j] + b;
          if (b > 0 && span <= kMaxForm && span > c.intro[k]) {
            c.intro[k] = static_cast<std::uint8_t>(span);
            c.layers[k] = static_cast<std::uint8_t>(c.layers[j] + 1);
            grew = true;
          }
        }
      }
      if (!grew) break;
    }
    for (int j = 0; j < static_cast<int>(kIntroducers.size()); ++j) {
      if (c.intro[j] == 0 || c.layers[j] >= kMaxLayers) continue;
      Candidates found;
      glyph_candidates(j, p + c.intro[j], found);
      for (std::size_t k = 0; k < found.n; ++k) {
        const Glyph& g = found.at[k];
        const int layers = std::max<int>(c.layers[j], g.layers) + 1;
        if (layers > kMaxLayers) continue;
        const std::size_t b = body(j, p + c.intro[j], {g.c, true});
        const std::size_t span = c.intro[j] + b;
        if (b > 0 && span <= kMaxForm && span > c.glyph_length) {
          c.glyph = g.c;
          c.glyph_length = static_cast<std::uint8_t>(span);
          c.glyph_layers = static_cast<std::uint8_t>(layers);
        }
      }
    }
    for (std::size_t k = 0; k < kParts.size(); ++k) {
      c.part[k] = static_cast<std::uint8_t>(escaped(p, {kParts[k], true}, 0));
    }
  }

  std::string_view s_;
  std::size_t base_ = std::string_view::npos;  // the first introducer; cells_ start there
  std::vector<Cell> cells_;
};

// Matches key[from..] at s[pos..], each character in any of its echoed
// forms; gives the number of key characters matched and the end in `s`.
std::pair<std::size_t, std::size_t> match_forward(const Reader& r, std::size_t pos, std::string_view key) {
  std::size_t n = 0;
  while (n < key.size()) {
    const std::size_t len = r.form_at(pos, key[n]);
    if (len == 0) break;
    pos += len;
    ++n;
  }
  return {n, pos};
}

using Range = std::pair<std::size_t, std::size_t>;

// A key's first or last characters beside a masking run, with the run.
struct Piece {
  Range at;
  Mask mask;
};

// A key of 8 characters or more is found wherever it stands; a shorter one
// only as a whole word. Pieces of a key (its first or last 4 or more
// characters) count only in the shapes services echo masked keys in: the
// start followed by a masking run, the end behind one. Bare, such pieces are
// ordinary words as often as not ("shell" of "shellfish-2026"), and so they
// are beside dots or "…" ("Loading shell... done") unless they are no word,
// or the key's other end stands across the same run.
// Whether a character of a masking run ends at s[k], or starts there.
bool mask_char_ends_at(std::string_view s, std::size_t k) {
  const char c = s[k];
  return c == '*' || c == '#' || c == '.' || (k + 1 >= kEllipsis.size() && s.substr(k + 1 - kEllipsis.size(), kEllipsis.size()) == kEllipsis);
}
bool mask_char_starts_at(std::string_view s, std::size_t k) {
  const char c = s[k];
  return c == '*' || c == '#' || c == '.' || s.substr(k, kEllipsis.size()) == kEllipsis;
}

// Where a piece after a masking run could start: right after the run, or
// after the "-" or "_" behind it. Each run gives at most two.
bool after_run(std::string_view s, std::size_t t) {
  if (t == 0 || t >= s.size()) return false;
  if (mask_char_ends_at(s, t - 1)) return !mask_char_starts_at(s, t);
  return t >= 2 && is_joiner(s[t - 1]) && mask_char_ends_at(s, t - 2);
}

void find_ranges(const Reader& r, std::string_view key, std::vector<Range>& out) {
  const std::string_view s = r.text();
  const bool long_key = key.size() >= kLongSecret;
  // What joins the whole key into a longer word.
  const bool separated = key.size() >= kSeparatedSecret;
  auto joins = [&](char c) { return separated ? is_word(c) && !is_joiner(c) : is_word(c); };
  std::vector<Piece> heads;
  std::vector<Piece> tails;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!Reader::may_start(s[i], key.front())) continue;
    const bool word_start = word_starts_at(s, i);
    const bool whole_start = word_start || !joins(s[i - 1]);
    if (!long_key && !whole_start) continue;
    const auto [n, end] = match_forward(r, i, key);
    if (n == key.size()) {
      if (long_key || end == s.size() || !joins(s[end])) out.emplace_back(i, end);
    } else if (word_start && n >= kMinPiece) {
      if (const Mask m = mask_after(s, end); m.length > 0) heads.push_back({{i, end}, m});
    }
  }
  // A tail is read forwards too, from where a run ends, by the one reader of
  // every form: the longest of the key's last characters that ends a word.
  for (std::size_t t = 1; t < s.size(); ++t) {
    if (!after_run(s, t)) continue;
    const Mask m = mask_before(s, t);
    if (m.length == 0) continue;
    for (std::size_t k = 1; k + kMinPiece <= key.size(); ++k) {
      if (!Reader::may_start(s[t], key[k])) continue;
      const auto [n, end] = match_forward(r, t, key.substr(k));
      if (n == key.size() - k && (end == s.size() || !is_word(s[end]))) {
        tails.push_back({{t, end}, m});
        break;
      }
    }
  }
  auto alone = [&](const Piece& p) { return p.mask.strong || !reads_as_word(s.substr(p.at.first, p.at.second - p.at.first)); };
  // A head and a tail face each other across a run when the head's run ends
  // where the tail starts. Marked by position, not paired off: a text of
  // many weak pieces costs its length, not their number squared.
  std::vector<bool> run_ends;
  std::vector<bool> tail_starts;
  if (!heads.empty() && !tails.empty()) {
    run_ends.resize(s.size() + 1);
    tail_starts.resize(s.size() + 1);
    for (const auto& h : heads) run_ends[h.at.second + h.mask.length] = true;
    for (const auto& t : tails) tail_starts[t.at.first] = true;
  }
  const bool paired = !run_ends.empty();
  for (const auto& h : heads) {
    if (alone(h) || (paired && tail_starts[h.at.second + h.mask.length])) out.push_back(h.at);
  }
  for (const auto& t : tails) {
    if (alone(t) || (paired && run_ends[t.at.first])) out.push_back(t.at);
  }
}

// Only mask characters between two ranges: they become one.
bool only_mask(std::string_view gap) { return !gap.empty() && mask_after(gap, 0).length == gap.size(); }

std::string apply(std::string_view text, std::vector<Range> ranges) {
  if (ranges.empty()) return std::string(text);
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < ranges.size()) {
    auto [start, end] = ranges[i++];
    while (i < ranges.size() &&
           (ranges[i].first <= end || only_mask(text.substr(end, ranges[i].first - end)))) {
      end = std::max(end, ranges[i++].second);
    }
    out.append(text.substr(copied, start - copied));
    out += kRedacted;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_with(std::string_view text, const std::vector<const std::string*>& keys) {
  std::vector<Range> ranges;
  const Reader reader(text);
  for (const std::string* k : keys) find_ranges(reader, *k, ranges);
  return apply(text, std::move(ranges));
}

}  // namespace

void remember(std::string_view secret) {
  const std::string_view s = text::trim(secret);
  if (s.size() < kMinSecret) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (std::find(r.used.begin(), r.used.end(), s) != r.used.end()) return;
  r.used.emplace_back(s);
  if (r.used.size() > kMaxRemembered) r.used.erase(r.used.begin());
  r.publish();
}

bool is_secret_name(std::string_view name) {
  // "token" covers access, refresh and session tokens; "accesskey" and
  // "secret" the key pairs of cloud consoles; "appid" the app ids some
  // speech services take as credentials; "otherkey" and "consolekey" the
  // second key a speech profile keeps.
  static constexpr std::string_view kWords[] = {"apikey",     "accesstoken", "token",     "secret",
                                                "password",   "passwd",      "credential", "appid",
                                                "accesskey",  "authorization", "otherkey", "consolekey"};
  std::string folded;
  for (char c : text::ascii_lower(name)) {
    if (c != '_' && c != '-' && c != '.' && c != ' ') folded += c;
  }
  for (auto w : kWords) {
    if (folded.find(w) != std::string::npos) return true;
  }
  return false;
}

namespace {
void collect(std::string_view name, const Json& value, std::vector<std::string>& out, int depth) {
  if (depth > 32) return;
  if (value.is_string()) {
    if (is_secret_name(name) && !value.get_ref<const std::string&>().empty()) out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& v : value) collect(name, v, out, depth + 1);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) collect(it.key(), it.value(), out, depth + 1);
  }
}
}  // namespace

std::vector<std::string> secrets_in(std::string_view name, const Json& value) {
  std::vector<std::string> out;
  collect(name, value, out, 0);
  return out;
}

void remember_in(std::string_view name, const Json& value) {
  if (name.empty() && value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) remember_in(it.key(), it.value());
    return;
  }
  std::vector<std::string> values;
  for (auto& v : secrets_in(name, value)) {
    std::string t(text::trim(v));
    if (t.size() >= kMinSecret && values.size() < kMaxPerSetting &&
        std::find(values.begin(), values.end(), t) == values.end()) {
      values.push_back(std::move(t));
    }
  }
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto& saved = r.saved;
  const auto old = std::find_if(saved.begin(), saved.end(), [&](const auto& e) { return e.first == name; });
  if (old == saved.end() && values.empty()) return;
  if (old != saved.end()) saved.erase(old);
  if (!values.empty()) saved.emplace_back(std::string(name), std::move(values));
  if (saved.size() > kMaxRemembered) saved.erase(saved.begin());
  r.publish();
}

std::string redact(std::string_view text) { return redact(text, {}); }

namespace {

const std::vector<std::string> kNoExtra;

// The remembered keys and a call's own, as one list.
struct Keys {
  std::shared_ptr<const std::vector<std::string>> known;
  std::vector<std::string> extra;
  std::vector<const std::string*> all;

  explicit Keys(const std::vector<std::string>& given) {
    {
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      known = r.secrets;
    }
    extra.reserve(given.size());
    for (const auto& e : given) {
      const std::string_view t = text::trim(e);
      if (t.size() >= kMinSecret) extra.emplace_back(t);
    }
    for (const auto& k : *known) all.push_back(&k);
    for (const auto& k : extra) all.push_back(&k);
  }
};

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& extra) {
  const Keys keys(extra);
  if (keys.all.empty()) return std::string(text);
  return redact_with(text, keys.all);
}

namespace {

std::size_t longest(const std::vector<const std::string*>& keys) {
  std::size_t n = 0;
  for (const std::string* k : keys) n = std::max(n, k->size());
  return n;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the first `limit` characters, or at most `limit` bytes up to a
// character's start, end in `s`.
std::size_t cut_point(std::string_view s, std::size_t limit, bool bytes) {
  if (!bytes) return text::take_chars(s, limit).size();
  if (s.size() <= limit) return s.size();
  std::size_t at = limit;
  while (at > 0 && continuation(s[at])) --at;
  return at;
}

// Masks, then cuts: the one rule of every cut of a text that may hold a key.
// Gives the kept text and whether anything was left out.
//
// Only a window past the cut is masked: whatever key starts before the cut
// ends inside it, in any of its forms, so nothing further can change what is
// kept. Masked keys shrink the window's text, and what is kept may then run
// into the window's last `reach` bytes, where a key may be cut by the window
// itself; the window then grows until it ends that far past what is kept
// (masking never lengthens a text), or holds all of it. A text its reader
// already cut (`cut_short`) ends in such a window: nothing is kept within
// `reach` of its masked end.
std::pair<std::string, bool> masked_cut(std::string_view text, std::size_t limit, bool bytes, const Keys& keys,
                                        bool cut_short = false) {
  const std::size_t cut = cut_point(text, limit, bytes);
  const std::size_t reach = longest(keys.all) * kMaxForm;
  for (std::size_t past = reach;; past *= 2) {
    std::size_t window = cut == text.size() ? cut : std::min(text.size(), cut + past);
    while (window < text.size() && continuation(text[window])) ++window;
    const std::string_view seen = text.substr(0, window);
    std::string masked = keys.all.empty() ? std::string(seen) : redact_with(seen, keys.all);
    std::size_t kept = cut_point(masked, limit, bytes);
    if (window < text.size() && masked.size() - kept < reach) continue;
    if (cut_short && masked.size() - kept < reach) kept = cut_point(masked, masked.size() - std::min(masked.size(), reach), true);
    const bool more = kept < masked.size() || window < text.size() || cut_short;
    masked.resize(kept);
    return {std::move(masked), more};
  }
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t limit, const std::vector<std::string>& extra) {
  auto [kept, more] = masked_cut(text, limit, false, Keys(extra));
  if (more) kept += kEllipsis;
  return std::move(kept);
}

std::string excerpt_bytes(std::string_view text, std::size_t limit, bool cut_short) {
  return masked_cut(text, limit, true, Keys(kNoExtra), cut_short).first;
}

std::size_t reach() { return longest(Keys(kNoExtra).all) * kMaxForm; }

void forget_all() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.used.clear();
  r.saved.clear();
  r.publish();
}

}  // namespace vokra::secrets
