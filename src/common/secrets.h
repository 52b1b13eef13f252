// The credentials this process has been given (speech and language-model
// keys, app ids, the WebDAV password), kept so that no log line, error text
// or report can carry them, whole or in part.
//
// Services echo keys in many shapes: whole, with any of its characters
// escaped as JSON, C, Python or JavaScript write it ("abc\/def",
// "abc\u002bdef", "\u0061\x62\U00000063...", "\053", "\u{2b}"),
// percent-encoded ("abc%2Bdef", "abc%252Bdef"), as an HTML character
// reference, its number padded with zeros or not and its ";" kept or lost
// ("abc&#43;def", "&#x2b", "&#00000043;", "&plus;", "&plus"), each of these
// escaped again by every layer the echo came back through, of any escaper
// in any order ("abc\\\/def", "\\u002b", "%2525252B", "&amp;#43;",
// "%5Cu002b", "\u0026#43;", an escape's digits and letters as well:
// "&#37;&#50;&#66;", "\u0025\u0032\u0042"; up to one bound of layers), with
// "+" read as a blank or a blank written as "+" ("%20", "&nbsp;"), behind
// a percent or backslash escape ("%22abc", "\u0022abc", "\042abc"), or
// "masked" with the first and last characters kept ("ASRKx5hT****D6fG",
// "k7x9-**-9Q2z", "ASRK…D6fG", an excerpt's "ASRKx5hT…"). Each of those is replaced by "***":
// a key of 8 characters or more wherever it appears, a shorter key (4 to 7
// characters) as a whole word, where only ASCII letters, digits, "_" and "-"
// make words (for a key of 7 characters, "_" and "-" do not) and an escape
// ends one. Four or more of a key's first or last
// characters count only beside a masking run ("*", "#", "…", two or more
// dots); beside dots or "…", which prose uses too, only when they are no
// plain word ("Loading shell... done" stays) or the key's other end stands
// across the run. Keys of fewer than 4 characters are not kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vokra::secrets {

inline constexpr std::string_view kRedacted = "***";

// Keeps the trimmed secret, one a service was given, for the rest of the
// process (the newest 64).
void remember(std::string_view secret);

// Whether a setting or member name names a credential: compared without
// regard to case or to "_", "-", "." and blanks between its words.
bool is_secret_name(std::string_view name);

// Every non-empty string under a secret name in `value` (a setting's value,
// or the object of all settings), at any depth. `name` is the value's own.
std::vector<std::string> secrets_in(std::string_view name, const Json& value);
// Keeps the secrets of the stored setting `name` in place of those its
// previous value held: a field stored at each keystroke leaves what the user
// ended with, not every prefix of it. An empty name with an object stands
// for all settings, each member a setting of its own.
void remember_in(std::string_view name, const Json& value);

// `text` without any remembered secret, nor any of `extra`.
std::string redact(std::string_view text);
std::string redact(std::string_view text, const std::vector<std::string>& extra);

// The first `limit` characters of `text` once redacted, and "…" when there
// was more. Every cut of a peer's text goes through here: a key cut first
// may end inside one of its escapes ("Wx\u0…") and no longer read as the key.
std::string excerpt(std::string_view text, std::size_t limit, const std::vector<std::string>& extra = {});
// The same cut at `limit` bytes (at a character's start) and without "…",
// for lines a reader bounds in bytes. `cut_short`: the reader kept only the
// start of a longer line, so a key may have been cut at the end of `text`.
std::string excerpt_bytes(std::string_view text, std::size_t limit, bool cut_short = false);
// How many bytes a remembered key may span in any echoed form: a reader that
// cuts at n bytes keeps n + reach() of a line for excerpt_bytes.
std::size_t reach();

// Forgets every remembered secret (tests).
void forget_all();

}  // namespace vokra::secrets
