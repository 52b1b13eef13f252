// The clipboard: ordered formats, the open/owner rules, the sequence number
// and a foreign window that can hold it open.
#include "platform/sim/sim_state.h"

namespace vokra::platform::sim {

namespace {

// A session belongs to a thread: OpenClipboard stores the caller's thread id in clip_open_by, and
// the calls that enumerate, read, empty or write formats refuse other threads. Each method locks
// the desktop's mutex for itself, so between two calls only that id keeps the session.
class SimClipboard final : public Clipboard {
 public:
  explicit SimClipboard(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}
  bool OpenClipboard() override {
    std::lock_guard l(d_->mu);
    DWORD me = this_thread_id();
    // The same thread may open again, but nothing counts the nesting: one CloseClipboard ends the
    // session. A foreign holder refuses everyone.
    if (d_->clip_holder != 0 || (d_->clip_open_by != 0 && d_->clip_open_by != me)) {
      set_last_error(ERROR_ACCESS_DENIED);
      return false;
    }
    d_->clip_open_by = me;
    // Lets one planned failure strike again in the new session.
    d_->clip_set_failed_in_session = false;
    return true;
  }
  bool CloseClipboard() override {
    std::lock_guard l(d_->mu);
    if (d_->clip_open_by != this_thread_id()) return false;
    d_->clip_open_by = 0;
    return true;
  }
  bool EmptyClipboard() override {
    std::lock_guard l(d_->mu);
    if (d_->clip_open_by != this_thread_id()) return false;
    d_->clip.clear();
    ++d_->clip_seq;
    return true;
  }
  UINT EnumClipboardFormats(UINT format) override {
    std::lock_guard l(d_->mu);
    if (d_->clip_open_by != this_thread_id()) return 0;
    // Format 0 starts the walk. With formats 13 and 1 in that order, 0 gives 13, 13 gives 1, and 1
    // gives 0; a format not present also gives 0.
    bool take = format == 0;
    for (auto& [f, b] : d_->clip) {
      if (take) return f;
      if (f == format) take = true;
    }
    return 0;
  }
  std::optional<std::vector<std::uint8_t>> GetClipboardData(UINT format) override {
    std::chrono::milliseconds delay;
    {
      std::lock_guard l(d_->mu);
      delay = d_->clip_read_delay;
    }
    // Sleeps without the mutex, so other threads can use the desktop during a slow read.
    if (delay.count() > 0) d_->clock->sleep_for(delay);
    std::lock_guard l(d_->mu);
    if (d_->clip_open_by != this_thread_id()) return std::nullopt;
    for (auto& [f, b] : d_->clip)
      if (f == format) return b;
    return std::nullopt;
  }
  bool SetClipboardData(UINT format, std::vector<std::uint8_t> bytes) override {
    std::lock_guard l(d_->mu);
    if (d_->clip_open_by != this_thread_id()) return false;
    // At most one write fails per session. With a count of 2, the first write of each of the next
    // two sessions fails and a retry within the same session succeeds.
    if (d_->failing_clip_sets > 0 && !d_->clip_set_failed_in_session) {
      --d_->failing_clip_sets;
      d_->clip_set_failed_in_session = true;
      set_last_error(1418);  // ERROR_CLIPBOARD_NOT_OPEN, as a broken owner gives
      return false;
    }
    // A format already present keeps its place in the enumeration order; a new one goes to the
    // end.
    for (auto& [f, b] : d_->clip)
      if (f == format) { b = std::move(bytes); ++d_->clip_seq; return true; }
    d_->clip.emplace_back(format, std::move(bytes));
    ++d_->clip_seq;
    return true;
  }
  UINT RegisterClipboardFormatW(const std::string& name) override {
    std::lock_guard l(d_->mu);
    auto [it, fresh] = d_->formats.try_emplace(name, d_->next_format);
    if (fresh) ++d_->next_format;
    return it->second;
  }
  DWORD GetClipboardSequenceNumber() override { std::lock_guard l(d_->mu); return d_->clip_seq; }
  // Names only the foreign holder. A session opened through OpenClipboard has no owner window, so
  // it does not show here.
  HWND GetOpenClipboardWindow() override { std::lock_guard l(d_->mu); return d_->clip_holder; }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard(std::shared_ptr<SimDesktop::Impl> d) {
  return std::make_unique<SimClipboard>(std::move(d));
}

std::optional<std::string> SimDesktop::clipboard_text() {
  std::lock_guard lock(impl_->mu);
  for (auto& [f, b] : impl_->clip)
    if (f == CF_UNICODETEXT) return to_u8(bytes_u16(b));
  return std::nullopt;
}

// Needs no open session, and moves the sequence number once where EmptyClipboard and
// SetClipboardData would move it twice.
void SimDesktop::set_clipboard_text(const std::string& utf8) {
  std::lock_guard lock(impl_->mu);
  impl_->clip.clear();
  impl_->clip.emplace_back(CF_UNICODETEXT, u16_bytes(to_u16(utf8)));
  ++impl_->clip_seq;
}

std::vector<UINT> SimDesktop::clipboard_formats() {
  std::lock_guard lock(impl_->mu);
  std::vector<UINT> out;
  for (auto& [f, b] : impl_->clip) out.push_back(f);
  return out;
}

std::vector<std::pair<UINT, std::vector<std::uint8_t>>> SimDesktop::clipboard_data() {
  std::lock_guard lock(impl_->mu);
  return impl_->clip;
}

// The order given becomes the enumeration order, and the whole set counts as one change.
void SimDesktop::set_clipboard_data(std::vector<std::pair<UINT, std::vector<std::uint8_t>>> formats) {
  std::lock_guard lock(impl_->mu);
  impl_->clip = std::move(formats);
  ++impl_->clip_seq;
}

void SimDesktop::fail_clipboard_sets(int count) {
  std::lock_guard lock(impl_->mu);
  impl_->failing_clip_sets = count;
}

void SimDesktop::set_clipboard_read_delay(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->clip_read_delay = d;
}

// Turning it off ignores `holder`. A session already open goes on working, since only
// OpenClipboard looks at the holder.
void SimDesktop::hold_clipboard(HWND holder, bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->clip_holder = on ? holder : 0;
}

}  // namespace vokra::platform::sim
