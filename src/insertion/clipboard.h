// Every clipboard operation of text insertion: reading the text, saving the
// whole clipboard within a time and size budget, writing text with the
// marker formats that keep it out of clipboard history and monitors, and
// the restore thread that gives the user's clipboard back after a paste.
//
// Invariants: a restore never overwrites a clipboard that someone wrote
// after our paste (its text or its sequence number changed); only the latest
// paste's restore acts, and where the desktop can tell, only once the
// application has read the pasted text (or a few seconds have passed); a
// saved clipboard is handed to a newer paste only while its own restore is
// still due; a write that fails after emptying the clipboard puts the
// previous contents back at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/desktop.h"

namespace vokra::insertion {

using platform::Desktop;
using platform::DWORD;
using platform::HWND;
using platform::UINT;

// The native layer's origin tag on direct log lines.
inline constexpr std::string_view kOriginTag = vokra::log::kOriginTag;

// One direct log line after the origin tag. Lines carry lengths, handles
// and strategies, never dictated or clipboard text.
template <class... A>
void log_line(fmt::format_string<A...> f, A&&... a) {
  log::write_log_line(fmt::format("{} {}", kOriginTag, fmt::format(f, std::forward<A>(a)...)));
}

// The waits and budgets of insertion, in one place.
struct Timings {
  std::chrono::milliseconds restore_delay{400};
  // From the paste, how long a restore waits for the application to read
  // the pasted text where the desktop can tell: one busy for a few seconds
  // still pastes the dictation, and the user's clipboard is back long
  // before they would reach for it.
  std::chrono::milliseconds restore_read_limit{5000};
  std::chrono::milliseconds snapshot_time_budget{150};
  std::size_t snapshot_size_budget = 64u * 1024 * 1024;
  std::chrono::milliseconds restore_open_retry{20};
  int restore_open_attempts = 4;
};
inline constexpr Timings kTimings{};

struct ClipboardEntry {
  UINT format = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const ClipboardEntry&) const = default;
};
using ClipboardSnapshot = std::vector<ClipboardEntry>;  // enumeration order; empty: was empty

struct SnapshotOutcome {
  std::optional<ClipboardSnapshot> snapshot;  // none: refused or could not open
  std::string refusal;                        // "over_time_budget" / "over_size_budget"
  std::int64_t elapsed_ms = 0;
};

struct ClipboardRestoreJob {
  std::string text;                         // what was pasted
  std::optional<std::string> saved_text;    // the clipboard text before the write
  std::optional<ClipboardSnapshot> snapshot;
  std::uint64_t paste_id = 0;
  std::chrono::nanoseconds start{};         // desktop monotonic time
  DWORD clip_seq = 0;                       // sequence number after our last write; 0: unknown
};

// The process-wide paste counter: a restore stands down once a newer paste
// has taken a number.
std::atomic<std::uint64_t>& paste_counter();

std::optional<std::string> read_clipboard_text(Desktop& d);
SnapshotOutcome capture_clipboard_snapshot(Desktop& d);
bool write_clipboard_text(Desktop& d, const std::string& text, int attempts, std::chrono::milliseconds delay);
void mark_clipboard_exclusions(Desktop& d);
std::string describe_clipboard_holder(Desktop& d);
bool clear_clipboard(Desktop& d);

// The saved clipboard of a restore that is still due, taken over by a newer
// paste when the clipboard still holds the older paste's own write (same
// text, same sequence number); so the user's own clipboard comes back after
// both. A restore that has decided, or whose time has passed, is never
// inherited: the clipboard may hold what the user copied since.
std::optional<ClipboardRestoreJob> inherit_pending_restore(Desktop& d, const std::optional<std::string>& clipboard_now);

// Starts the (unnamed) restore thread; the caller does not wait.
void start_clipboard_restore(std::shared_ptr<Desktop> d, ClipboardRestoreJob job);
// The restore itself, on the calling thread.
void run_clipboard_restore(Desktop& d, const ClipboardRestoreJob& job);

std::size_t utf16_length(const std::string& utf8);
// What reading the clipboard gives back after `text` was written: the text
// up to its first NUL and at most 10,000,001 UTF-16 units.
std::string clipboard_text_as_read(const std::string& text);

}  // namespace vokra::insertion
