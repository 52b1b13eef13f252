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
// escaping the "&" of a reference), so every escape is read at any depth of
// these layers, up to a bound that keeps each reading short: a text made of
// nothing but one layer ("\\\\...", "%2525...", "&amp;amp;...", zeros) costs
// each of its bytes a bounded number of steps.
//
// Backslashes before one escape ("\/", "\\\/", "\\u002b"): five layers of
// JSON escaping put 31 before a "/".
constexpr std::size_t kMaxBackslashes = 32;
// "25"s after a "%" before the escaped byte ("%2B", "%252B", "%2525252B").
constexpr std::size_t kMaxPercentLayers = 16;
// "amp;"s after the "&" of a reference ("&#43;", "&amp;#43;", "&amp;amp;#43;").
constexpr std::size_t kMaxAmpLayers = 8;
// Digits of a number in a reference or a braced escape, padded with zeros
// or not ("&#00000043;", "&#x00002b;", "\u{00002b}").
constexpr std::size_t kMaxReferenceDigits = 16;

// No echoed form of one character is longer than this: a key of n
// characters spans at most n times as many bytes.
constexpr std::size_t kMaxForm = std::max({
    kMaxBackslashes + 3 + kMaxReferenceDigits,  // "\" run, "u{", digits, "}"
    1 + 2 * kMaxPercentLayers + 2,              // "%", "25"s, two digits
    1 + 4 * kMaxAmpLayers + 2 + kMaxReferenceDigits + 1,  // "&", "amp;"s, "#x", digits, ";"
});

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Where a percent escape that ends at s[end] starts ("%2B", "%252B", each
// "25" one more encoding of the "%"), or npos.
std::size_t percent_start(std::string_view s, std::size_t end) {
  if (end < 3 || !is_hex(s[end - 1]) || !is_hex(s[end - 2])) return std::string_view::npos;
  std::size_t p = end - 2;
  for (std::size_t layers = 0; layers < kMaxPercentLayers && p >= 2 && s[p - 2] == '2' && s[p - 1] == '5'; ++layers) p -= 2;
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

bool escapable(char c) { return c == '/' || c == '"' || c == '\\'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `count` hex digits at s[at], or -1.
long hex_value(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return -1;
  long v = 0;
  for (std::size_t k = at; k < at + count; ++k) {
    const int d = hex_digit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Names of the HTML character references of the ASCII characters keys hold.
struct NamedRef {
  std::string_view name;
  char c;
};
constexpr NamedRef kNamedRefs[] = {
    {"plus", '+'},   {"sol", '/'},    {"equals", '='}, {"amp", '&'},    {"quot", '"'},    {"apos", '\''},
    {"lt", '<'},     {"gt", '>'},     {"num", '#'},    {"percnt", '%'}, {"lowbar", '_'},  {"period", '.'},
    {"colon", ':'},  {"comma", ','},  {"excl", '!'},   {"quest", '?'},  {"commat", '@'},  {"dollar", '$'},
    {"ast", '*'},    {"Hat", '^'},    {"grave", '`'},  {"verbar", '|'}, {"vert", '|'},    {"bsol", '\\'},
    {"semi", ';'},   {"lpar", '('},   {"rpar", ')'},   {"lsqb", '['},   {"rsqb", ']'},    {"lcub", '{'},
    {"rcub", '}'},
};
constexpr std::size_t kLongestRefName = 6;

// The character a form reads `c` as besides itself ("+" and a blank).
char swapped(char c) { return c == '+' ? ' ' : c == ' ' ? '+' : c; }

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The length of the digits at s[at] (up to kMaxReferenceDigits, in `base`)
// whose number is `want`, the fewest that are: a reference that lost its ";"
// may be followed by a key character that is itself a digit ("&#431" for
// "+1"). 0 when no run of them is.
std::size_t number_form(std::string_view s, std::size_t at, int base, long want) {
  long v = 0;
  for (std::size_t k = at; k < s.size() && k - at < kMaxReferenceDigits; ++k) {
    const int d = base == 16 ? hex_digit(s[k]) : (s[k] >= '0' && s[k] <= '9' ? s[k] - '0' : -1);
    if (d < 0) return 0;
    v = v * base + d;
    if (v == want) return k + 1 - at;
    // More digits only make it larger (zeros in front aside).
    if (v > want) return 0;
  }
  return 0;
}

// The escape of `c` that follows a run of backslashes, from its letter or
// first digit at s[p]: "/" (of "\/"), "u002b" or "u002B", "u{2b}", "x2b",
// "U0000002b", the octal "053". Its length, or 0.
std::size_t escape_body(std::string_view s, std::size_t p, char c) {
  const char e = s[p];
  const auto want = static_cast<long>(static_cast<unsigned char>(c));
  if (want < 0x80) {
    if (e == 'u' && hex_value(s, p + 1, 4) == want) return 5;
    if (e == 'u' && p + 1 < s.size() && s[p + 1] == '{') {
      const std::size_t digits = number_form(s, p + 2, 16, want);
      if (digits > 0 && p + 2 + digits < s.size() && s[p + 2 + digits] == '}') return 3 + digits;
    }
    if (e == 'x' && hex_value(s, p + 1, 2) == want) return 3;
    if (e == 'U' && hex_value(s, p + 1, 8) == want) return 9;
  }
  if (is_octal(e)) {
    // As C reads it: up to three digits, as many as there are.
    std::size_t n = 1;
    long v = e - '0';
    while (n < 3 && p + n < s.size() && is_octal(s[p + n])) v = v * 8 + (s[p + n++] - '0');
    return v == want ? n : 0;
  }
  return escapable(c) && e == c ? 1 : 0;
}

// A backslash escape of `c` at s[at], behind one backslash or the run of
// them that escaping it again leaves ("\\\/", "\\u002b"). Its length, or 0.
std::size_t backslash_form(std::string_view s, std::size_t at, char c) {
  std::size_t run = 0;
  while (at + run < s.size() && s[at + run] == '\\' && run <= kMaxBackslashes) ++run;
  if (run <= kMaxBackslashes && at + run < s.size()) {
    if (const std::size_t body = escape_body(s, at + run, c); body > 0) return run + body;
  }
  // A backslash of the key, escaped: "\\".
  if (c == '\\' && at + 1 < s.size() && s[at + 1] == '\\') return 2;
  return 0;
}

// The length of a percent escape of `want` at s[at] ("%2B", "%252B",
// "%2525252B"), the deepest first, or 0.
std::size_t percent_form(std::string_view s, std::size_t at, long want) {
  std::size_t layers = 0;
  while (layers < kMaxPercentLayers && hex_value(s, at + 1 + 2 * layers, 2) == 0x25) ++layers;
  for (;; --layers) {
    if (hex_value(s, at + 1 + 2 * layers, 2) == want) return 3 + 2 * layers;
    if (layers == 0) return 0;
  }
}

// The length of the body of an HTML character reference of `want` at s[at],
// after its "&": "#43;", "#x2b;", "#x00002B;", "plus;"; a number may lack
// its ";" ("&#43"), a name may not. 0 when none is there.
std::size_t reference_body(std::string_view s, std::size_t at, long want) {
  if (at >= s.size()) return 0;
  if (s[at] == '#') {
    const bool hex = at + 1 < s.size() && (s[at + 1] == 'x' || s[at + 1] == 'X');
    const std::size_t from = at + (hex ? 2 : 1);
    const std::size_t digits = number_form(s, from, hex ? 16 : 10, want);
    if (digits == 0) return 0;
    const std::size_t end = from + digits;
    return end - at + (end < s.size() && s[end] == ';' ? 1 : 0);
  }
  const std::size_t semi = s.substr(at, kLongestRefName + 1).find(';');
  if (semi == std::string_view::npos) return 0;
  const std::string_view name = s.substr(at, semi);
  for (const auto& r : kNamedRefs) {
    if (r.name == name) return static_cast<unsigned char>(r.c) == want ? semi + 1 : 0;
  }
  return 0;
}

// The length of an HTML character reference of `want` at s[at], its "&"
// escaped again any number of times ("&amp;#43;"), the deepest first, or 0.
std::size_t reference_form(std::string_view s, std::size_t at, long want) {
  std::size_t layers = 0;
  while (layers < kMaxAmpLayers && s.substr(at + 1 + 4 * layers, 4) == "amp;") ++layers;
  for (;; --layers) {
    if (const std::size_t body = reference_body(s, at + 1 + 4 * layers, want); body > 0) return 1 + 4 * layers + body;
    if (layers == 0) return 0;
  }
}

// The length of an echoed form of the key character `c` at s[at], 0 when
// none is there. Services echo a key as they read or wrote it: escaped in
// JSON, C or Python ("\/", "\u002b" or "\u002B", "\u{2b}", "\x2b",
// "\U0000002b", "\053"), percent-encoded ("%2B", "%252B"), as an HTML
// character reference ("&#43;", "&#x2b", "&plus;"), each escaped again by
// the layers above, or from a form that reads "+" as a blank and writes a
// blank as "+".
std::size_t form_at(std::string_view s, std::size_t at, char c) {
  if (at >= s.size()) return 0;
  const char t = s[at];
  const bool plain = t == c || t == swapped(c);
  if (t != '\\' && t != '%' && t != '&') return plain ? 1 : 0;
  const auto want = static_cast<long>(static_cast<unsigned char>(c));
  std::size_t len = 0;
  if (t == '\\') {
    len = backslash_form(s, at, c);
  } else if (t == '%') {
    len = percent_form(s, at, want);
  } else if (want < 0x80) {
    len = reference_form(s, at, want);
  }
  return len > 0 ? len : plain ? 1 : 0;
}

// The first of the run of backslashes (at most kMaxBackslashes) that ends
// at s[last].
std::size_t backslash_run_start(std::string_view s, std::size_t last) {
  std::size_t p = last;
  while (p > 0 && s[p - 1] == '\\' && last - p + 1 < kMaxBackslashes) --p;
  return p;
}

// The length of an echoed form of `c` that ends at s[end], 0 when none does:
// each escape that could end there is found by its own first characters and
// read forwards, so both directions read one text alike; the longest wins.
std::size_t form_before(std::string_view s, std::size_t end, char c) {
  if (end == 0) return 0;
  const char t = s[end - 1];
  std::size_t best = 0;
  auto consider = [&](std::size_t start) {
    if (end - start > best && form_at(s, start, c) == end - start) best = end - start;
  };
  // A backslash escape whose letter or first digit is at s[q].
  auto escaped_at = [&](std::size_t q) {
    if (q >= 1 && q < end && s[q - 1] == '\\') consider(backslash_run_start(s, q - 1));
  };
  const bool digit = hex_digit(t) >= 0;
  if (digit || t == ';') {
    const std::size_t from = end >= kMaxForm ? end - kMaxForm : 0;
    if (const std::size_t amp = s.substr(from, end - from).rfind('&'); amp != std::string_view::npos) consider(from + amp);
  }
  if (digit) {
    if (const std::size_t percent = percent_start(s, end); percent != std::string_view::npos) consider(percent);
    if (end >= 5 && s[end - 5] == 'u') escaped_at(end - 5);
    if (end >= 3 && s[end - 3] == 'x') escaped_at(end - 3);
    if (end >= 9 && s[end - 9] == 'U') escaped_at(end - 9);
    for (std::size_t n = 1; n <= 3 && n < end && is_octal(s[end - n]); ++n) escaped_at(end - n);
  }
  if (t == '}') {
    const std::size_t from = end >= kMaxReferenceDigits + 4 ? end - kMaxReferenceDigits - 4 : 0;
    if (const std::size_t brace = s.substr(from, end - from).rfind("u{"); brace != std::string_view::npos) {
      escaped_at(from + brace);
    }
  }
  if (t == c && escapable(c)) escaped_at(end - 1);
  if (c == '\\' && end >= 2 && s[end - 2] == '\\') consider(end - 2);
  if (best > 0) return best;
  return form_at(s, end - 1, c) == 1 ? 1 : 0;
}

// Whether some form of a key character `c` (`alt`: swapped(c)) could start
// at s[i] (forward scans) or end at s[end - 1] (backward ones): a cheap
// filter before matching, run at every byte. `escape` is where the last
// "\", "%" or "&" before `end` stands (npos: none).
bool may_start_form(char t, char c, char alt) { return t == c || t == alt || t == '\\' || t == '%' || t == '&'; }
bool may_end_form(std::string_view s, std::size_t end, char c, char alt, std::size_t escape) {
  const char t = s[end - 1];
  if (t == c || t == alt) return true;
  if (escape == std::string_view::npos || end - escape > kMaxForm) return false;
  return t == ';' || t == '}' || hex_digit(t) >= 0;
}

// Matches key[from..] at s[pos..], each character in any of its echoed
// forms; gives the number of key characters matched and the end in `s`.
std::pair<std::size_t, std::size_t> match_forward(std::string_view s, std::size_t pos, std::string_view key) {
  std::size_t n = 0;
  while (n < key.size()) {
    const std::size_t len = form_at(s, pos, key[n]);
    if (len == 0) break;
    pos += len;
    ++n;
  }
  return {n, pos};
}

// The same backwards: the key's last characters ending at s[end].
std::pair<std::size_t, std::size_t> match_backward(std::string_view s, std::size_t end, std::string_view key) {
  std::size_t n = 0;
  while (n < key.size()) {
    const std::size_t len = form_before(s, end, key[key.size() - 1 - n]);
    if (len == 0) break;
    end -= len;
    ++n;
  }
  return {n, end};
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
void find_ranges(std::string_view s, std::string_view key, std::vector<Range>& out) {
  const bool long_key = key.size() >= kLongSecret;
  // What joins the whole key into a longer word.
  const bool separated = key.size() >= kSeparatedSecret;
  auto joins = [&](char c) { return separated ? is_word(c) && !is_joiner(c) : is_word(c); };
  std::vector<Piece> heads;
  std::vector<Piece> tails;
  const char front = key.front();
  const char front_alt = swapped(front);
  const char back = key.back();
  const char back_alt = swapped(back);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!may_start_form(s[i], front, front_alt)) continue;
    const bool word_start = word_starts_at(s, i);
    const bool whole_start = word_start || !joins(s[i - 1]);
    if (!long_key && !whole_start) continue;
    const auto [n, end] = match_forward(s, i, key);
    if (n == key.size()) {
      if (long_key || end == s.size() || !joins(s[end])) out.emplace_back(i, end);
    } else if (word_start && n >= kMinPiece) {
      if (const Mask m = mask_after(s, end); m.length > 0) heads.push_back({{i, end}, m});
    }
  }
  std::size_t escape = std::string_view::npos;
  for (std::size_t end = 1; end <= s.size(); ++end) {
    if (const char t = s[end - 1]; t == '\\' || t == '%' || t == '&') escape = end - 1;
    if (end < kMinPiece || (end < s.size() && is_word(s[end]))) continue;
    if (!may_end_form(s, end, back, back_alt, escape)) continue;
    const auto [n, start] = match_backward(s, end, key);
    if (n < kMinPiece || n == key.size()) continue;
    if (const Mask m = mask_before(s, start); m.length > 0) tails.push_back({{start, end}, m});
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
  for (const std::string* k : keys) find_ranges(text, *k, ranges);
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
std::pair<std::string, bool> masked_cut(std::string_view text, std::size_t limit, bool bytes, const Keys& keys) {
  const std::size_t cut = cut_point(text, limit, bytes);
  // Whatever key starts before the cut ends inside this window, in any of
  // its forms; nothing past it can change what is kept.
  std::size_t window = cut == text.size() ? cut : std::min(text.size(), cut + longest(keys.all) * kMaxForm);
  while (window < text.size() && continuation(text[window])) ++window;
  const std::string_view seen = text.substr(0, window);
  std::string masked = keys.all.empty() ? std::string(seen) : redact_with(seen, keys.all);
  const std::size_t kept = cut_point(masked, limit, bytes);
  const bool more = kept < masked.size() || window < text.size();
  masked.resize(kept);
  return {std::move(masked), more};
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t limit, const std::vector<std::string>& extra) {
  auto [kept, more] = masked_cut(text, limit, false, Keys(extra));
  if (more) kept += kEllipsis;
  return std::move(kept);
}

std::string excerpt_bytes(std::string_view text, std::size_t limit) {
  return masked_cut(text, limit, true, Keys(kNoExtra)).first;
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
