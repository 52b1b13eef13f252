/*
 * Saves, replaces and gives back the clipboard around a paste. A caller captures the old contents,
 * writes its text, then hands both over as a job to a detached thread, which waits, checks that
 * the clipboard still holds that text and puts the old contents back. Two pieces of process-wide
 * state tie pastes together: a counter, whose newest number decides which restore may act, and one
 * mutex-guarded pending job, from which a newer paste can take the saved contents. A paste has to
 * take its number before asking for that job, so that the older restore stands down.
 */
#include "insertion/clipboard.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "context/snapshot.h"
#include "platform/utf16.h"

namespace vokra::insertion {

using namespace platform;
using std::chrono::milliseconds;

namespace {

// Shared by the real read and by clipboard_text_as_read, so that both cut a long text at the same
// place and still compare equal.
constexpr std::size_t kMaxTextUnits = 10'000'001;
constexpr const char* kMarkerFormats[] = {"CanIncludeInClipboardHistory", "CanUploadToCloudClipboard",
                                          "ExcludeClipboardContentFromMonitorProcessing", "Clipboard Viewer Ignore"};

// Formats that are handles to GDI objects or private data, not memory.
bool never_saved(UINT f) {
  return f == 2 || f == 3 || f == 9 || f == 14 || (f >= 0x0080 && f <= 0x008F) || (f >= 0x0200 && f <= 0x03FF);
}

// Drops the fraction: 150.9 ms counts as 150, which is not yet over a 150 ms budget.
std::int64_t ms_between(std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// Reads every savable format of the clipboard the caller holds open; none
// when over a budget. `over` tells which.
std::optional<ClipboardSnapshot> read_formats(Desktop& d, std::chrono::nanoseconds start, std::string* over) {
  auto& clip = d.clipboard();
  ClipboardSnapshot out;
  std::size_t total = 0;
  for (UINT f = clip.EnumClipboardFormats(0); f != 0; f = clip.EnumClipboardFormats(f)) {
    // Checked before each format, so a read already under way is not cut short; the overrun shows
    // at the next format.
    if (ms_between(start, d.clock().monotonic()) > kTimings.snapshot_time_budget.count()) {
      if (over) *over = "over_time_budget";
      return std::nullopt;
    }
    if (never_saved(f)) continue;
    auto bytes = clip.GetClipboardData(f);
    if (!bytes || bytes->empty()) continue;
    total += bytes->size();
    // The sum counts, not the single format: 40 MiB and 24 MiB together just fit the 64 MiB
    // budget, and one more byte gives up the whole snapshot, never a part of it.
    if (total > kTimings.snapshot_size_budget) {
      if (over) *over = "over_size_budget";
      return std::nullopt;
    }
    out.push_back({f, std::move(*bytes)});
  }
  return out;
}

// The caller holds the clipboard open and has emptied it. A refused format does not stop the rest;
// the result counts those accepted.
int put_formats(Desktop& d, const ClipboardSnapshot& entries) {
  int set = 0;
  for (const auto& e : entries)
    if (d.clipboard().SetClipboardData(e.format, e.bytes)) ++set;
  return set;
}

struct Pending {
  // Compared as an address only, never dereferenced, so it need not keep the desktop alive.
  const Desktop* desktop = nullptr;
  ClipboardRestoreJob job;
  std::chrono::nanoseconds due{};  // the latest its restore decides
};
std::mutex g_pending_mu;
std::optional<Pending> g_pending;

// The id check matters because there is one slot: an older restore that ends late must not erase
// the entry a newer paste has put there.
void forget_pending(const Desktop& d, std::uint64_t paste_id) {
  std::lock_guard lock(g_pending_mu);
  if (g_pending && g_pending->desktop == &d && g_pending->job.paste_id == paste_id) g_pending.reset();
}

}  // namespace

std::atomic<std::uint64_t>& paste_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::size_t utf16_length(const std::string& utf8) { return utf8_to_utf16(utf8).size(); }

std::string clipboard_text_as_read(const std::string& text) {
  return utf16_to_utf8(bytes_u16(u16_bytes(utf8_to_utf16(text)), kMaxTextUnits));
}

std::optional<std::string> read_clipboard_text(Desktop& d) {
  auto& clip = d.clipboard();
  if (!clip.OpenClipboard()) return std::nullopt;
  auto bytes = clip.GetClipboardData(CF_UNICODETEXT);
  clip.CloseClipboard();
  if (!bytes) return std::nullopt;
  return utf16_to_utf8(bytes_u16(*bytes, kMaxTextUnits));
}

SnapshotOutcome capture_clipboard_snapshot(Desktop& d) {
  SnapshotOutcome out;
  const auto start = d.clock().monotonic();
  // A failed open leaves both the snapshot and the refusal empty, which callers can tell from a
  // budget refusal; the restore then falls back to the saved text.
  if (!d.clipboard().OpenClipboard()) return out;
  out.snapshot = read_formats(d, start, &out.refusal);
  d.clipboard().CloseClipboard();
  out.elapsed_ms = ms_between(start, d.clock().monotonic());
  return out;
}

// Call it with the clipboard open, after the contents are set: emptying the clipboard later would
// remove the markers too. A marker that fails is passed over.
void mark_clipboard_exclusions(Desktop& d) {
  auto& clip = d.clipboard();
  for (const char* name : kMarkerFormats) {
    UINT f = clip.RegisterClipboardFormatW(name);
    if (f != 0) clip.SetClipboardData(f, {0, 0, 0, 0});
  }
}

std::string describe_clipboard_holder(Desktop& d) {
  HWND holder = d.clipboard().GetOpenClipboardWindow();
  if (holder == 0) return "holder=<none>";
  DWORD pid = 0;
  d.windows().GetWindowThreadProcessId(holder, &pid);
  std::string process = context::process_name_for_pid(d, pid);
  auto cls = d.windows().GetClassNameW(holder, 256);
  return fmt::format("holder_hwnd={} holder_pid={} holder_process={} holder_class={}", holder, pid,
                     process.empty() ? "<unknown>" : process, cls ? utf16_to_utf8(*cls) : std::string());
}

bool clear_clipboard(Desktop& d) {
  auto& clip = d.clipboard();
  if (!clip.OpenClipboard()) return false;
  bool emptied = clip.EmptyClipboard();
  clip.CloseClipboard();
  return emptied;
}

// Waits only between attempts: 3 attempts with a 20 ms delay sleep at most 40 ms. Zero attempts
// return false with the clipboard untouched.
bool write_clipboard_text(Desktop& d, const std::string& text, int attempts, milliseconds delay) {
  auto& clip = d.clipboard();
  const std::u16string units = utf8_to_utf16(text);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    std::string step;
    if (!clip.OpenClipboard()) {
      step = fmt::format("step=OpenClipboard err={} {}", d.input().GetLastError(), describe_clipboard_holder(d));
    } else {
      // What the clipboard held, so a failed set does not leave it empty.
      auto previous = read_formats(d, d.clock().monotonic(), nullptr);
      bool emptied = clip.EmptyClipboard();
      if (clip.SetClipboardData(CF_UNICODETEXT, u16_bytes(units))) {
        mark_clipboard_exclusions(d);
        clip.CloseClipboard();
        return true;
      }
      // Read before the old contents are put back, since those calls may replace the error code.
      DWORD e = d.input().GetLastError();
      step = fmt::format("step=SetClipboardData err={} detail=the clipboard refused the text", e);
      // If emptying failed there is nothing to put back, and contents over a budget were not read,
      // so they cannot be.
      if (emptied && previous && !previous->empty()) {
        int back = put_formats(d, *previous);
        log_line("[inject] clipboard contents put back after a failed write formats={}/{}", back, previous->size());
      }
      clip.CloseClipboard();
    }
    log_line("[inject] clipboard set attempt {}/{} failed {}", attempt, attempts, step);
    if (attempt < attempts) d.clock().sleep_for(delay);
  }
  return false;
}

std::optional<ClipboardRestoreJob> inherit_pending_restore(Desktop& d,
                                                           const std::optional<std::string>& clipboard_now) {
  const auto now = d.clock().monotonic();
  const DWORD seq = d.clipboard().GetClipboardSequenceNumber();
  std::lock_guard lock(g_pending_mu);
  if (!g_pending || g_pending->desktop != &d || !clipboard_now || *clipboard_now != g_pending->job.text)
    return std::nullopt;
  // A sequence number of 0 means unknown, and then the matching text alone has to do.
  if (now > g_pending->due || (g_pending->job.clip_seq != 0 && seq != g_pending->job.clip_seq)) return std::nullopt;
  return g_pending->job;
}

void start_clipboard_restore(std::shared_ptr<Desktop> d, ClipboardRestoreJob job) {
  {
    std::lock_guard lock(g_pending_mu);
    // Still due while it waits for the application to read the text.
    const auto now = d->clock().monotonic();
    // With a 400 ms delay and a 5000 ms limit, a job handed over 200 ms after its start is due at
    // 5000 ms, one handed over at 4800 ms at 5200 ms. The entry is stored before the thread
    // exists, so the thread cannot try to drop it too early.
    g_pending = Pending{d.get(), job, std::max(now + kTimings.restore_delay, job.start + kTimings.restore_read_limit)};
  }
  // The thread owns the desktop pointer and the job, as nobody joins it and the caller's copies
  // may be gone.
  std::thread([d = std::move(d), job = std::move(job)] { run_clipboard_restore(*d, job); }).detach();
}

void run_clipboard_restore(Desktop& d, const ClipboardRestoreJob& job) {
  d.clock().sleep_for(kTimings.restore_delay);
  // Giving the clipboard back before the application has asked for it
  // would paste the user's old contents in place of the dictation.
  bool read = true;
  if (job.clip_seq != 0 && paste_counter().load() == job.paste_id) {
    const auto waited = std::chrono::duration_cast<milliseconds>(d.clock().monotonic() - job.start);
    // The limit runs from the job's start: 600 ms in, 4400 ms remain; past 5000 ms the wait is 0,
    // not negative.
    read = d.clipboard().wait_text_read(job.clip_seq, std::max(milliseconds(0), kTimings.restore_read_limit - waited));
  }
  const std::int64_t elapsed = ms_between(job.start, d.clock().monotonic());
  // Loaded again because a newer paste may have begun during the wait.
  const std::uint64_t current = paste_counter().load();
  if (current != job.paste_id) {
    // A newer paste that wanted this saved clipboard has taken it already.
    forget_pending(d, job.paste_id);
    log_line("[inject] clipboard restore skipped pasteId={} reason=superseded currentGeneration={} elapsedMs={}",
             job.paste_id, current, elapsed);
    return;
  }
  auto now = read_clipboard_text(d);
  // Catches someone copying the very same text again, which the text comparison cannot see.
  const bool rewritten = job.clip_seq != 0 && d.clipboard().GetClipboardSequenceNumber() != job.clip_seq;
  if (!now || *now != job.text || rewritten) {
    forget_pending(d, job.paste_id);
    log_line("[inject] clipboard restore skipped pasteId={} reason=clipboard_changed currentUtf16Len={} elapsedMs={}",
             job.paste_id, now ? utf16_length(*now) : 0, elapsed);
    return;
  }
  if (!read)
    log_line("[inject] clipboard restore pasteId={} pasted text not read by any application within {} ms; "
             "the previous clipboard is given back anyway elapsedMs={}",
             job.paste_id, kTimings.restore_read_limit.count(), elapsed);
  bool restored = false;
  std::string mode;
  std::size_t formats = 0;
  if (job.snapshot && !job.snapshot->empty()) {
    mode = "all_formats";
    formats = job.snapshot->size();
    bool open = false;
    // Up to 4 tries with 20 ms between them, so at most 60 ms of sleep; if none opens the
    // clipboard, the pasted text stays on it.
    for (int i = 0; i < kTimings.restore_open_attempts && !open; ++i) {
      if (i > 0) d.clock().sleep_for(kTimings.restore_open_retry);
      open = d.clipboard().OpenClipboard();
    }
    if (open) {
      d.clipboard().EmptyClipboard();
      int set = put_formats(d, *job.snapshot);
      mark_clipboard_exclusions(d);
      d.clipboard().CloseClipboard();
      // One accepted format is enough to count as restored.
      restored = set > 0;
    }
  } else if (job.snapshot) {
    mode = "was_empty";
    restored = clear_clipboard(d);
  } else if (job.saved_text) {
    // Reached when no snapshot could be taken but the text had been read; other formats are not
    // brought back.
    mode = "text_only";
    formats = 1;
    restored = write_clipboard_text(d, *job.saved_text, 3, milliseconds(20));
  } else {
    mode = "text_only_empty";
    restored = clear_clipboard(d);
  }
  forget_pending(d, job.paste_id);
  log_line(
      "[inject] clipboard restore finished pasteId={} restored={} mode={} formats={} previousUtf16Len={} elapsedMs={}",
      job.paste_id, restored, mode, formats, job.saved_text ? utf16_length(*job.saved_text) : 0, elapsed);
}

}  // namespace vokra::insertion
