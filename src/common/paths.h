// Known folders. Paths are built afresh at each use from the environment, so
// tests isolate themselves by pointing XDG_DATA_HOME and friends at a
// temporary folder.
//
//   local application data  $XDG_DATA_HOME   (default ~/.local/share)
//   roaming application data $XDG_CONFIG_HOME (default ~/.config)
//   Documents, Downloads     XDG user folders (default ~/Documents, ~/Downloads)
//   temporary folder         $TMPDIR or /tmp
//
// When the local folder cannot be had, "." stands in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vokra::paths {

namespace fs = std::filesystem;

inline constexpr const char* kAppIdentifier = "com.vokra.app";

std::optional<fs::path> local_app_data();    // known folder, if it can be had
std::optional<fs::path> roaming_app_data();
std::optional<fs::path> documents_dir();
std::optional<fs::path> downloads_dir();
fs::path temp_dir();
// $XDG_RUNTIME_DIR when it names a folder; unset, empty or anything else is none.
std::optional<fs::path> runtime_dir();
// The user's session bus socket in the runtime folder, when there is one.
std::optional<fs::path> session_bus_socket();

fs::path app_data_dir();  // <local or ".">/com.vokra.app; creates nothing
fs::path logs_dir();      // app_data_dir()/logs; creates nothing
fs::path database_path(); // app_data_dir()/vokra.db
fs::path audio_dir();     // app_data_dir()/audio
fs::path diagnostics_dir();
fs::path webview_data_dir();  // app_data_dir()/EBWebView

// A path as text for answers and records: invalid UTF-8 becomes U+FFFD.
std::string to_text(const fs::path& p);

// A path or file name from a page, checked before anything else looks at it.
// The file system stops at a NUL, so "evil.desktop\0.txt" would pass an
// extension check on the whole text and then create evil.desktop; other
// control characters (C0, DEL, C1) have no place in a name either.
bool has_control_char(std::string_view text);
Status check_path_text(std::string_view text);  // "Invalid path: it contains a control character"

// Opens a file for reading that must be a regular file, never through a
// symbolic link and never waiting: a FIFO or device put where a file is
// expected is refused instead of blocking the thread. The descriptor is
// blocking again when returned; the caller closes it. Errors: the system's
// text "... (os error N)" (a link gives ELOOP, a folder EISDIR), or "Not a
// regular file". A path the user chose may be a link (`Links::Follow`);
// files the program finds in its own folders may not.
enum class Links { Refuse, Follow };
inline constexpr std::string_view kNotRegularFile = "Not a regular file";
Result<int> open_regular_file(const fs::path& path, Links links = Links::Refuse);

// Opens a file for writing (`flags`: O_CREAT, O_TRUNC, O_APPEND, O_EXCL as
// needed) on the same terms: a FIFO put where we write would otherwise hold
// the thread until some reader came, and a device would take our bytes.
Result<int> open_regular_file_for_writing(const fs::path& path, int flags, unsigned mode,
                                          Links links = Links::Refuse);

// Writes `bytes` to `target` through a fresh "<target>.part" (given `mode`),
// renamed at the end; the system's text when it fails, no partial file left.
// Unsynced suits state rewritten many times a second that a crash may lose.
enum class Sync { Yes, No };
Status replace_file(const fs::path& target, std::string_view bytes, unsigned mode, Sync sync = Sync::Yes);

// The whole of a file opened as above, refused once it passes `limit` bytes
// ("the file is larger than N bytes"), however large the file claims to be.
Result<std::vector<std::uint8_t>> read_regular_file(const fs::path& path, std::size_t limit,
                                                    Links links = Links::Refuse);

// Removes the regular files of `dir` (not below it) that `ours` names and
// this user owns: what a crash left of our own partial files, never a link
// or another user's file of the same name. Answers how many went.
std::size_t remove_own_files(const fs::path& dir, const std::function<bool(std::string_view)>& ours);

}  // namespace vokra::paths
