#include "insertion/injector.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "context/snapshot.h"
#include "platform/terminals.h"
#include "platform/utf16.h"

namespace vokra::insertion {

using namespace platform;
using std::chrono::milliseconds;

namespace {

constexpr UINT kQueryTimeoutMs = 150;
constexpr UINT kMessageTimeoutMs = 2000;
constexpr WPARAM kConsolePasteCommand = 0xFFF1;
constexpr int kPasteAttempts = 3;
constexpr std::array<milliseconds, kPasteAttempts> kAttemptWaits = {milliseconds(0), milliseconds(40),
                                                                    milliseconds(120)};
constexpr milliseconds kVerifyPoll{25};
constexpr std::int64_t kVerifyWindowMs = 149;
constexpr LRESULT kSelectionPositionsLimit = 0xFFFF;
constexpr int kWriteAttempts = 5;
constexpr milliseconds kWriteDelay{30};

constexpr std::array<std::string_view, 17> kSecurityProducts = {
    "avp.exe",     "360sd.exe",    "360rp.exe",    "360tray.exe",  "360safe.exe",   "qqpcmgr.exe",
    "qqpcrtp.exe", "kxetray.exe",  "kislive.exe",  "hipstray.exe", "usysdiag.exe",  "qqpctray.exe",
    "lavasoft.exe", "wsctrlsvc.exe", "baidusdtray.exe", "kwsprotect64.exe", "zhudongfangyu.exe"};

std::string class_of(Desktop& d, HWND h) {
  auto c = d.windows().GetClassNameW(h, 256);
  return c ? utf16_to_utf8(*c) : std::string();
}

// Values computed once per desktop (once per process in the program, where
// the desktop lives as long as the process).
class PerDesktop {
 public:
  template <class F>
  std::string get(const std::shared_ptr<Desktop>& d, F compute) {
    std::lock_guard lock(mu_);
    std::erase_if(values_, [](const auto& v) { return v.first.expired(); });
    for (const auto& [w, value] : values_)
      if (w.lock() == d) return value;
    values_.emplace_back(d, compute());
    return values_.back().second;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::weak_ptr<Desktop>, std::string>> values_;
};

std::string yes_no_unknown(std::optional<bool> v) { return v ? (*v ? "true" : "false") : "?"; }

void send_keys(Desktop& d, std::initializer_list<std::pair<DWORD, bool>> keys, UINT* sent, DWORD* error) {
  std::vector<INPUT> inputs;
  for (auto [vk, down] : keys) {
    INPUT in;
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = static_cast<std::uint16_t>(vk);
    in.ki.dwFlags = down ? 0u : KEYEVENTF_KEYUP;
    in.ki.dwExtraInfo = kOwnInputTag;
    inputs.push_back(in);
  }
  UINT n = d.input().SendInput(inputs);
  if (sent) *sent = n;
  if (error) *error = d.input().GetLastError();
}

struct Message {
  bool delivered = false;
  LRESULT value = 0;
};

Message send(Desktop& d, HWND h, UINT msg, WPARAM wp, UINT timeout, const std::u16string* text = nullptr,
             LPARAM lp = 0) {
  Message m;
  m.delivered = d.windows().SendMessageTimeoutW(h, msg, wp, lp, text, timeout, &m.value);
  return m;
}

// The text as a classic edit control takes it through EM_REPLACESEL: "\r\n"
// first becomes "\n", then every "\n" a "\r\n" in a multi-line control and a
// space in a single-line one, which would otherwise keep only the first line.
std::string edit_line_breaks(const std::string& text, bool multiline) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') out += multiline ? "\r\n" : " ";
    else out += text[i];
  }
  return out;
}

std::size_t count_crlf(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++n;
  return n;
}

std::string maybe(const std::optional<LRESULT>& v) { return v ? std::to_string(*v) : std::string("?"); }

}  // namespace

Json serialize_paste_result(const PasteResult& r) {
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json j = Json::object();
  j["ok"] = r.ok;
  j["strategy"] = opt(r.strategy);
  j["reason"] = opt(r.reason);
  j["detail"] = opt(r.detail);
  j["uncertain"] = r.uncertain;
  return j;
}

std::string input_guards(const std::shared_ptr<Desktop>& d) {
  static PerDesktop cache;
  return cache.get(d, [&] {
    auto ids = d->processes().EnumProcesses(1024);
    if (!ids) return std::string("<enum_failed>");
    std::vector<std::string> found;
    for (DWORD pid : *ids) {
      if (pid == 0) continue;
      std::string name = text::ascii_lower(context::process_name_for_pid(*d, pid));
      if (std::find(kSecurityProducts.begin(), kSecurityProducts.end(), name) != kSecurityProducts.end() &&
          std::find(found.begin(), found.end(), name) == found.end())
        found.push_back(name);
    }
    return found.empty() ? std::string("<none>") : fmt::format("{}", fmt::join(found, ","));
  });
}

std::string describe_elevation(const std::shared_ptr<Desktop>& d, HWND target) {
  static PerDesktop own;
  std::string self = own.get(d, [&] {
    return yes_no_unknown(d->processes().token_elevation(d->processes().GetCurrentProcessId()));
  });
  DWORD pid = 0;
  d->windows().GetWindowThreadProcessId(target, &pid);
  std::optional<bool> target_elevated;
  if (pid != 0) target_elevated = d->processes().token_elevation(pid);
  return fmt::format("selfElevated={} targetElevated={}", self, yes_no_unknown(target_elevated));
}

std::string describe_focus_target(Desktop& d, HWND target, HWND focus) {
  auto& w = d.windows();
  const std::int32_t style = w.GetWindowLongW(focus, GWL_STYLE);
  const HWND parent = w.GetParent(focus);
  HWND focus_now = 0;
  GUITHREADINFO gui;
  if (DWORD tid = w.GetWindowThreadProcessId(target, nullptr); tid != 0 && w.GetGUIThreadInfo(tid, &gui))
    focus_now = gui.hwndFocus;
  return fmt::format(
      "visible={} enabled={} readOnly={} multiline={} ctrlId={} parent={}/{} inTarget={} fgIsTarget={} focusNow={} "
      "focusUnchanged={}",
      w.IsWindowVisible(focus), w.IsWindowEnabled(focus), (style & ES_READONLY) != 0, (style & ES_MULTILINE) != 0,
      w.GetDlgCtrlID(focus), parent, parent ? class_of(d, parent) : std::string(),
      focus == target || w.IsChild(target, focus), w.GetForegroundWindow() == target, focus_now, focus_now == focus);
}

// The Windows keys too: a Win key still held turns our Ctrl+V into
// Win+Ctrl+V, which the shell takes and the target never sees.
void release_modifier_keys(Desktop& d) {
  send_keys(d,
            {{VK_LMENU, false}, {VK_RMENU, false}, {VK_LSHIFT, false}, {VK_RSHIFT, false}, {VK_LCONTROL, false},
             {VK_RCONTROL, false}, {VK_LWIN, false}, {VK_RWIN, false}},
            nullptr, nullptr);
}

bool force_foreground(Desktop& d, HWND window) {
  auto& w = d.windows();
  const DWORD me = d.input().GetCurrentThreadId();
  const DWORD theirs = w.GetWindowThreadProcessId(window, nullptr);
  bool attached = theirs != 0 && theirs != me && w.AttachThreadInput(me, theirs, true);
  send_keys(d, {{VK_F24, true}, {VK_F24, false}}, nullptr, nullptr);
  w.ShowWindow(window, 5 /* SW_SHOW */);
  w.BringWindowToTop(window);
  w.SetForegroundWindow(window);
  d.clock().sleep_for(milliseconds(50));
  if (w.GetForegroundWindow() != window) {
    w.SetForegroundWindow(window);
    d.clock().sleep_for(milliseconds(30));
  }
  if (attached) w.AttachThreadInput(me, theirs, false);
  return w.GetForegroundWindow() == window;
}

namespace {

// One call of inject_text: its inputs and what the steps learn on the way.
class Injection {
 public:
  Injection(const std::shared_ptr<Desktop>& d, HWND target, HWND focus, const std::string& text, bool restore)
      : dp_(d), d_(*d), target_(target), focus_arg_(focus), text_(text), restore_(restore) {}

  PasteResult run();

 private:
  std::optional<PasteResult> refuse_before_start();
  PasteResult finish(PasteResult r);
  std::optional<PasteResult> save_clipboard();
  void note_our_write() { job_.clip_seq = d_.clipboard().GetClipboardSequenceNumber(); }
  std::optional<PasteResult> console_paste();
  void resolve_focus();
  PasteResult paste_message();
  Message wait_for_length_change(LRESULT before);
  bool arrived_whole(LRESULT len_after) const;
  PasteResult cut_paste(LRESULT len_after);
  std::optional<PasteResult> replace_selection(const char* verify);
  PasteResult no_effect();
  PasteResult send_input();
  bool send_wm_paste(int attempt);
  std::string base_detail() const { return fmt::format("hwnd={} class={} textLen={}", focus_, focus_class_, text_.size()); }
  std::string selection_text() const {
    return sel_ ? fmt::format("{}-{}", sel_->first, sel_->second) : std::string("?");
  }
  PasteResult message_success(const char* strategy, const char* verify);

  std::shared_ptr<Desktop> dp_;
  Desktop& d_;
  HWND target_;
  HWND focus_arg_;
  const std::string& text_;
  bool restore_;
  std::uint64_t paste_id_ = 0;
  std::size_t utf16_len_ = 0;
  ClipboardRestoreJob job_;
  std::string target_class_;
  HWND focus_ = 0;
  std::string focus_class_;
  bool paste_message_failed_ = false;
  std::optional<LRESULT> len_before_;
  std::optional<std::pair<std::size_t, std::size_t>> sel_;
  int attempts_ = 0;
};

// Refusals that come before the paste takes a number, so they neither touch
// the clipboard nor supersede an earlier paste's restore.
std::optional<PasteResult> Injection::refuse_before_start() {
  // The clipboard's text ends at the first NUL: the rest would be lost
  // without a word.
  if (auto nul = text_.find('\0'); nul != std::string::npos) {
    const std::size_t at = utf16_length(text_.substr(0, nul));
    log_line("[inject] text refused: NUL character utf16Offset={} textLen={}", at, text_.size());
    return PasteResult{false, std::nullopt, "text_contains_nul",
                       fmt::format("the text holds a NUL character at UTF-16 offset {}; nothing was pasted", at)};
  }
  // A focus window of another window (another application's, most likely)
  // would receive the paste in place of the target. One that no longer
  // exists is left to the focus resolution, which rebinds it inside the
  // target or sends nothing there.
  auto& w = d_.windows();
  if (focus_arg_ != 0 && focus_arg_ != target_ && w.GetWindowThreadProcessId(focus_arg_, nullptr) != 0 &&
      !w.IsChild(target_, focus_arg_)) {
    log_line("[inject] focus window outside the target target={} focus={} focusClass={}", target_, focus_arg_,
             class_of(d_, focus_arg_));
    return PasteResult{false, std::nullopt, "target_lost",
                       fmt::format("target={} focus={} focusInTarget=false textLen={}", target_, focus_arg_,
                                   text_.size())};
  }
  return std::nullopt;
}

PasteResult Injection::finish(PasteResult r) {
  if (!restore_) return r;
  if (!r.ok) {
    // The text is shown on the card and stays on the clipboard, ready to
    // paste by hand; putting the old clipboard back would also hand a window
    // that pastes late the user's old contents.
    log_line("[inject] clipboard restore skipped pasteId={} reason=paste_not_done; the text stays on the clipboard",
             paste_id_);
    return r;
  }
  // The restore compares against what a read of the clipboard gives back;
  // a text over the read limit would otherwise never match and cost the
  // user's clipboard.
  job_.text = clipboard_text_as_read(text_);
  job_.paste_id = paste_id_;
  start_clipboard_restore(dp_, job_);
  return r;
}

// Saves the clipboard for the restore. A clipboard too large or too slow to
// save is not overwritten at all: the text goes to the overlay card instead.
std::optional<PasteResult> Injection::save_clipboard() {
  job_.start = d_.clock().monotonic();
  auto now = read_clipboard_text(d_);
  if (auto older = inherit_pending_restore(d_, now)) {
    log_line("[inject] clipboard restore inherited pasteId={} fromPasteId={}", paste_id_, older->paste_id);
    job_.saved_text = older->saved_text;
    job_.snapshot = older->snapshot;
    return std::nullopt;
  }
  job_.saved_text = now;
  auto snap = capture_clipboard_snapshot(d_);
  if (!snap.refusal.empty()) {
    log_line("[inject] clipboard snapshot skipped pasteId={} reason={} elapsedMs={}; clipboard left untouched",
             paste_id_, snap.refusal, snap.elapsed_ms);
    return PasteResult{false, "overlay_fallback", "clipboard_not_saved",
                       fmt::format("pasteId={} snapshot={} elapsedMs={}", paste_id_, snap.refusal, snap.elapsed_ms)};
  }
  job_.snapshot = std::move(snap.snapshot);
  return std::nullopt;
}

std::optional<PasteResult> Injection::console_paste() {
  log_line("[inject] console paste attempt hwnd={} class={} textLen={}", target_, target_class_, text_.size());
  bool fg_ok = force_foreground(d_, target_);
  if (send(d_, target_, WM_COMMAND, kConsolePasteCommand, kMessageTimeoutMs).delivered) {
    log_line("[inject] console paste ok hwnd={} fgOk={}", target_, fg_ok);
    return PasteResult{true, "console_paste", std::nullopt,
                       fmt::format("hwnd={} class={} textLen={} fgOk={}", target_, target_class_, text_.size(), fg_ok)};
  }
  if (terminal_paste_key(target_class_)) {
    // A terminal reads Ctrl+V as a control character, not a paste: the text
    // goes to the card instead.
    log_line("[inject] terminal paste failed hwnd={} fgOk={}", target_, fg_ok);
    return PasteResult{false, "console_paste", fg_ok ? "paste_no_effect" : "target_lost",
                       fmt::format("hwnd={} class={} textLen={} fgOk={}", target_, target_class_, text_.size(), fg_ok)};
  }
  log_line("[inject] console paste failed, fallback to SendInput");
  return std::nullopt;
}

void Injection::resolve_focus() {
  auto& w = d_.windows();
  focus_ = focus_arg_ != 0 ? focus_arg_ : target_;
  if (focus_ != target_ && !w.IsWindowVisible(focus_)) {
    HWND current = 0;
    GUITHREADINFO gui;
    if (DWORD tid = w.GetWindowThreadProcessId(target_, nullptr); tid != 0 && w.GetGUIThreadInfo(tid, &gui))
      current = gui.hwndFocus;
    bool rebound = current != 0 && current != focus_ && w.IsWindowVisible(current) &&
                   (current == target_ || w.IsChild(target_, current));
    log_line("[inject] probed focus invisible hwnd={} class={} currentFocus={} rebound={}", focus_,
             class_of(d_, focus_), current, rebound);
    if (rebound) focus_ = current;
  }
  focus_class_ = text::ascii_lower(class_of(d_, focus_));
}

bool Injection::send_wm_paste(int attempt) {
  if (send(d_, focus_, WM_PASTE, 0, kMessageTimeoutMs).delivered) return true;
  log_line("[inject] WM_PASTE send failed pasteId={} attempt={} err={}", paste_id_, attempt, d_.input().GetLastError());
  return false;
}

PasteResult Injection::message_success(const char* strategy, const char* verify) {
  log_line("[inject] WM_PASTE ok hwnd={} class={} pasteId={} strategy={} verify={} attempts={}", focus_, focus_class_,
           paste_id_, strategy, verify, attempts_);
  return PasteResult{true, strategy, std::nullopt, fmt::format("{} verify={} attempts={}", base_detail(), verify, attempts_)};
}

// Queries the focus window's text length from the moment a paste was
// delivered until it differs from `before` or about 150 ms have passed.
Message Injection::wait_for_length_change(LRESULT before) {
  const auto delivered_at = d_.clock().monotonic();
  auto waited = [&] {
    return std::chrono::duration_cast<milliseconds>(d_.clock().monotonic() - delivered_at).count();
  };
  Message len = send(d_, focus_, WM_GETTEXTLENGTH, 0, kQueryTimeoutMs);
  while (len.delivered && len.value == before && waited() <= kVerifyWindowMs) {
    d_.clock().sleep_for(kVerifyPoll);
    len = send(d_, focus_, WM_GETTEXTLENGTH, 0, kQueryTimeoutMs);
  }
  return len;
}

// Whether a changed length can hold the whole text. Known only with the
// selection read and positions below the 16-bit limit; a control may store a
// "\r\n" as one paragraph mark, so those count one unit less.
bool Injection::arrived_whole(LRESULT len_after) const {
  if (!sel_ || !len_before_ || *len_before_ >= kSelectionPositionsLimit) return true;
  const auto sel_len = static_cast<LRESULT>(sel_->second - sel_->first);
  const auto least =
      *len_before_ - sel_len + static_cast<LRESULT>(utf16_len_) - static_cast<LRESULT>(count_crlf(text_));
  return len_after >= least;
}

// The control took only part of the text: a single-line edit keeps the first
// line. A plain edit control gets the part it took selected and replaced by
// the whole text with its line breaks made to fit; any other control is
// reported as not pasted, so the text reaches the user on the card.
PasteResult Injection::cut_paste(LRESULT len_after) {
  const LRESULT len_before = *len_before_;
  const std::string sel_before = selection_text();
  const LRESULT inserted = len_after - (len_before - static_cast<LRESULT>(sel_->second - sel_->first));
  log_line("[inject] WM_PASTE incomplete pasteId={} lenBefore={} lenAfter={} sel={} utf16Len={}", paste_id_,
           len_before, len_after, sel_before, utf16_len_);
  if (focus_class_ == "edit" && inserted >= 0) {
    const auto start = static_cast<WPARAM>(sel_->first);
    if (send(d_, focus_, EM_SETSEL, start, kMessageTimeoutMs, nullptr, static_cast<LPARAM>(start) + inserted)
            .delivered) {
      len_before_ = len_after;
      sel_ = std::make_pair(sel_->first, sel_->first + static_cast<std::size_t>(inserted));
      if (auto whole = replace_selection("completed")) return *whole;
    }
  }
  std::string detail = fmt::format("{} verify=incomplete attempts={} lenBefore={} lenAfter={} sel={}", base_detail(),
                                   attempts_, len_before, len_after, sel_before);
  return PasteResult{false, "wm_paste", "paste_incomplete", std::move(detail)};
}

PasteResult Injection::paste_message() {
  auto& clip = d_.clipboard();
  if (auto len = send(d_, focus_, WM_GETTEXTLENGTH, 0, kQueryTimeoutMs); len.delivered) len_before_ = len.value;
  if (auto sel = send(d_, focus_, EM_GETSEL, 0, kQueryTimeoutMs); sel.delivered) {
    auto v = static_cast<std::uint32_t>(sel.value);
    sel_ = std::make_pair(std::size_t{v & 0xFFFF}, std::size_t{v >> 16});
  }
  log_line("[inject] WM_PASTE attempt pasteId={} hwnd={} class={} textLen={} utf16Len={} lenBefore={} sel={} {} {} "
           "clipSeq={} {}",
           paste_id_, focus_, focus_class_, text_.size(), utf16_len_, maybe(len_before_), selection_text(),
           describe_focus_target(d_, target_, focus_), describe_elevation(dp_, target_),
           clip.GetClipboardSequenceNumber(), describe_clipboard_holder(d_));

  if (!len_before_ || utf16_len_ == 0) {
    attempts_ = 1;
    if (send_wm_paste(1)) return message_success("wm_paste", "unavailable");
    log_line("[inject] WM_PASTE failed, fallback to SendInput");
    paste_message_failed_ = true;
    return send_input();
  }

  const bool same_length_possible = sel_ && *len_before_ < kSelectionPositionsLimit && sel_->second > sel_->first;
  for (int attempt = 1; attempt <= kPasteAttempts; ++attempt) {
    if (attempt > 1) {
      d_.clock().sleep_for(kAttemptWaits[static_cast<std::size_t>(attempt - 1)]);
      if (read_clipboard_text(d_) != text_) {
        bool rewritten = write_clipboard_text(d_, text_, 3, milliseconds(20));
        if (rewritten) note_our_write();
        log_line("[inject] clipboard changed before retry pasteId={} attempt={} rewritten={} clipSeq={} {}", paste_id_,
                 attempt, rewritten, clip.GetClipboardSequenceNumber(), describe_clipboard_holder(d_));
        if (!rewritten) break;
      }
    }
    ++attempts_;
    const DWORD seq_before = clip.GetClipboardSequenceNumber();
    if (!send_wm_paste(attempts_)) {
      if (attempt == 1) {
        log_line("[inject] WM_PASTE failed, fallback to SendInput");
        paste_message_failed_ = true;
        return send_input();
      }
      break;
    }
    const auto delivered_at = d_.clock().monotonic();
    Message len = wait_for_length_change(*len_before_);
    log_line("[inject] WM_PASTE verify pasteId={} attempt={} lenBefore={} lenAfter={} waitedMs={} clipSeqBefore={} "
             "clipSeqAfter={}",
             paste_id_, attempts_, *len_before_, len.delivered ? std::to_string(len.value) : std::string("?"),
             std::chrono::duration_cast<milliseconds>(d_.clock().monotonic() - delivered_at).count(), seq_before,
             clip.GetClipboardSequenceNumber());
    if (!len.delivered) return message_success("wm_paste", "unreadable");
    if (len.value != *len_before_) {
      if (!arrived_whole(len.value)) return cut_paste(len.value);
      return message_success("wm_paste", "changed");
    }
    if (same_length_possible && sel_->second - sel_->first == utf16_len_)
      return message_success("wm_paste", "ambiguous_same_length");
  }
  if (auto replaced = replace_selection("changed")) return *replaced;
  return no_effect();
}

// EM_REPLACESEL into a plain edit control, with its line-break rule. Success
// only when the length shows the whole text arrived.
std::optional<PasteResult> Injection::replace_selection(const char* verify) {
  if (focus_class_ != "edit") return std::nullopt;
  const bool multiline = (d_.windows().GetWindowLongW(focus_, GWL_STYLE) & ES_MULTILINE) != 0;
  const std::u16string units = utf8_to_utf16(edit_line_breaks(text_, multiline));
  Message sent = send(d_, focus_, EM_REPLACESEL, 1, kMessageTimeoutMs, &units);
  std::optional<LRESULT> len_after;
  if (sent.delivered) {
    if (auto len = send(d_, focus_, WM_GETTEXTLENGTH, 0, kQueryTimeoutMs); len.delivered) len_after = len.value;
  }
  log_line("[inject] EM_REPLACESEL fallback pasteId={} sent={} multiline={} lenBefore={} lenAfter={}", paste_id_,
           sent.delivered, multiline, maybe(len_before_), maybe(len_after));
  if (!len_after || len_after == len_before_) return std::nullopt;
  if (sel_ && len_before_ && *len_before_ < kSelectionPositionsLimit) {
    const auto whole = *len_before_ - static_cast<LRESULT>(sel_->second - sel_->first) +
                       static_cast<LRESULT>(units.size());
    if (*len_after != whole) {
      log_line("[inject] EM_REPLACESEL incomplete pasteId={} lenAfter={} expected={}", paste_id_, *len_after, whole);
      return PasteResult{false, "em_replacesel", "paste_incomplete",
                         fmt::format("{} verify=incomplete attempts={} lenBefore={} lenAfter={} expected={}",
                                     base_detail(), attempts_, *len_before_, *len_after, whole)};
    }
  }
  return message_success("em_replacesel", verify);
}

PasteResult Injection::no_effect() {
  std::string detail = fmt::format("{} verify=no_effect attempts={} lenBefore={} sel={} {}", base_detail(), attempts_,
                                   maybe(len_before_), selection_text(), describe_focus_target(d_, target_, focus_));
  log_line("[inject] WM_PASTE no effect pasteId={} {} clipSeq={} {}", paste_id_, detail,
           d_.clipboard().GetClipboardSequenceNumber(), describe_clipboard_holder(d_));
  return PasteResult{false, "wm_paste", "paste_no_effect", std::move(detail)};
}

PasteResult Injection::send_input() {
  auto& w = d_.windows();
  const bool fg_ok = force_foreground(d_, target_);
  log_line("[inject] SendInput fallback target={} fg_ok={} class={} textLen={} {}", target_, fg_ok, focus_class_,
           text_.size(), describe_elevation(dp_, target_));
  auto detail = [&](UINT sent, DWORD err) {
    return fmt::format("sent={} err={} class={} target={} focus={} textLen={} fgOk={}", sent, err, focus_class_,
                       target_, focus_arg_, text_.size(), fg_ok);
  };
  if (!fg_ok) {
    // Ctrl+V now would land in whatever window is in front.
    log_line("[inject] SendInput skipped: target not in front pasteId={} target={} foreground={}", paste_id_, target_,
             w.GetForegroundWindow());
    return PasteResult{false, "send_input", "target_lost", detail(0, 0)};
  }
  // A window that does not answer does not process keys either: they would
  // wait in its queue and paste whatever the clipboard holds when (if) it
  // wakes up. It gets none.
  if (!send(d_, target_, WM_NULL, 0, kQueryTimeoutMs).delivered) {
    log_line("[inject] SendInput skipped: target not responding pasteId={} target={} err={}", paste_id_, target_,
             d_.input().GetLastError());
    return PasteResult{false, "send_input", "target_not_responding", detail(0, 0) + " responding=false"};
  }
  release_modifier_keys(d_);
  d_.clock().sleep_for(milliseconds(15));
  if (focus_arg_ != 0 && focus_arg_ != target_) {
    const DWORD me = d_.input().GetCurrentThreadId();
    const DWORD theirs = w.GetWindowThreadProcessId(target_, nullptr);
    if (theirs == 0 || theirs == me) {
      w.SetFocus(focus_arg_);
      d_.clock().sleep_for(milliseconds(10));
    } else {
      bool attached = w.AttachThreadInput(me, theirs, true);
      w.SetFocus(focus_arg_);
      d_.clock().sleep_for(milliseconds(10));
      if (attached) w.AttachThreadInput(me, theirs, false);
    }
  }
  UINT sent = 0;
  DWORD err = 0;
  send_keys(d_, {{VK_CONTROL, true}, {'V', true}, {'V', false}, {VK_CONTROL, false}}, &sent, &err);
  d_.clock().sleep_for(milliseconds(10));
  release_modifier_keys(d_);
  if (sent == 4) return PasteResult{true, "send_input", std::nullopt, detail(sent, err)};

  const std::string guards = input_guards(dp_);
  log_line("[inject] SendInput blocked {} inputGuards={}", detail(sent, err), guards);
  std::string full = fmt::format("{} inputGuards={}", detail(sent, err), guards);
  if (!paste_message_failed_) {
    // Most windows that get here are not edit controls and ignore WM_PASTE
    // (a browser engine does): the last resort counts only when the text
    // length shows it landed.
    const Message before = send(d_, focus_, WM_GETTEXTLENGTH, 0, kQueryTimeoutMs);
    if (send(d_, focus_, WM_PASTE, 0, kMessageTimeoutMs).delivered) {
      const Message after = before.delivered ? wait_for_length_change(before.value) : Message{};
      if (before.delivered && after.delivered && after.value != before.value) {
        log_line("[inject] WM_PASTE last-resort ok hwnd={} class={}", focus_, focus_class_);
        return PasteResult{true, "wm_paste_last_resort", std::nullopt, full + " verify=changed"};
      }
      log_line("[inject] WM_PASTE last-resort had no visible effect hwnd={} class={} lenBefore={} lenAfter={}", focus_,
               focus_class_, before.delivered ? std::to_string(before.value) : std::string("?"),
               after.delivered ? std::to_string(after.value) : std::string("?"));
      full += " lastResort=no_effect";
    } else {
      log_line("[inject] WM_PASTE last-resort also failed");
    }
  }
  return PasteResult{false, "send_input",
                     sent == 0 && err == ERROR_ACCESS_DENIED ? "input_blocked_access_denied" : "send_input_short_write",
                     full};
}

PasteResult Injection::run() {
  if (auto refused = refuse_before_start()) return *refused;
  paste_id_ = paste_counter().fetch_add(1) + 1;
  utf16_len_ = utf16_length(text_);
  if (restore_) {
    if (auto refused = save_clipboard()) return *refused;
  }
  if (!write_clipboard_text(d_, text_, kWriteAttempts, kWriteDelay)) {
    const std::string guards = input_guards(dp_);
    log_line("[inject] clipboard write failed pasteId={} utf8Len={} utf16Len={} inputGuards={} {}", paste_id_,
             text_.size(), utf16_len_, guards, describe_clipboard_holder(d_));
    return PasteResult{false, "clipboard", "clipboard_blocked",
                       fmt::format("pasteId={} failed to write to the clipboard after 5 attempts inputGuards={}",
                                   paste_id_, guards)};
  }
  note_our_write();
  log_line("[inject] clipboard write ok pasteId={} utf8Len={} utf16Len={} clipboardMatches={} restoreRequested={}",
           paste_id_, text_.size(), utf16_len_, read_clipboard_text(d_) == text_, restore_);

  target_class_ = text::ascii_lower(class_of(d_, target_));
  // A terminal emulator is the console of a Linux desktop: the console's
  // paste command reaches it as its own paste key.
  if (target_class_.find("consolewindowclass") != std::string::npos || terminal_paste_key(target_class_)) {
    if (auto r = console_paste()) return finish(*r);
  }
  resolve_focus();
  const bool message_class = focus_class_.find("edit") != std::string::npos ||
                             focus_class_.find("richedit") != std::string::npos ||
                             focus_class_.find("scintilla") != std::string::npos;
  return finish(message_class ? paste_message() : send_input());
}

}  // namespace

PasteResult inject_text(const std::shared_ptr<Desktop>& d, HWND target, HWND focus, const std::string& text,
                        bool restore) {
  return Injection(d, target, focus, text, restore).run();
}

}  // namespace vokra::insertion
