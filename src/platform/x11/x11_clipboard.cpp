// The CLIPBOARD selection as the Win32 clipboard: its targets are the
// ordered formats (UTF8_STRING is CF_UNICODETEXT, every other target a
// registered format named after it), XFixes owner changes advance the
// sequence number, and while we own it the event thread serves what we
// wrote. Reads and writes run on the event thread, which keeps handling
// keys while it waits for another owner's answer. PRIMARY is taken only to
// hand a text to a terminal whose paste key pastes it.
#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

#include "common/log.h"
#include "platform/utf16.h"
#include "platform/x11/x11_state.h"

namespace vokra::platform::x11 {

namespace {

// Limits one wait for the owner, not a whole read: convert() starts it afresh for each chunk of an
// incremental transfer.
constexpr auto kOwnerAnswer = std::chrono::milliseconds(1000);
constexpr auto kReadPoll = std::chrono::milliseconds(5);
// Registered formats are numbered from 0xC000 by their index in names_, so the third name
// registered is 0xC002.
constexpr UINT kFirstRegistered = 0xC000;

Atom intern(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Targets that describe the selection rather than hold its contents.
bool meta_target(Display* d, Atom a) {
  // The plain text names are skipped as well as the descriptive ones, so a text offered under
  // several of them is not listed again beside UTF8_STRING.
  for (const char* name : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION",
                           "INSERT_PROPERTY", "TEXT", "STRING", "COMPOUND_TEXT", "text/plain"})
    if (a == intern(d, name)) return true;
  return false;
}

// The pointer goes into the vector itself: it is valid only until an entry is added or the vector
// is moved or cleared.
std::vector<std::uint8_t>* find_target(Shared::Targets& targets, Atom a) {
  for (auto& [target, bytes] : targets)
    if (target == a) return &bytes;
  return nullptr;
}

// Reads the whole property and deletes it in the same call. The deletion is also the signal an
// INCR sender waits for before it writes the next chunk. A property that does not exist gives
// empty bytes and type None.
std::vector<std::uint8_t> read_property(Display* d, Window w, Atom prop, Atom* type) {
  std::vector<std::uint8_t> out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 0x7fffffff / 4, True, AnyPropertyType, &actual, &format, &count, &after, &data) ==
          Success && data != nullptr) {
    // Xlib hands out format 32 items as C longs, not as 4-byte values. Where long has 8 bytes,
    // three atoms take 24 bytes, and callers must step through them as Atom.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    out.assign(data, data + count * unit);
    XFree(data);
  }
  if (type) *type = actual;
  return out;
}

}  // namespace

void init_clipboard(Shared& s) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  // convert() waits for PropertyNotify on this window during INCR transfers; without this mask
  // those events would not arrive.
  a.event_mask = PropertyChangeMask;
  s.clip_window = XCreateWindow(s.ev, DefaultRootWindow(s.ev), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                CWOverrideRedirect | CWEventMask, &a);
  int error_base = 0;
  s.fixes = XFixesQueryExtension(s.ev, &s.fixes_event_base, &error_base) != 0;
  if (s.fixes) {
    XFixesSelectSelectionInput(s.ev, DefaultRootWindow(s.ev), intern(s.ev, "CLIPBOARD"),
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  } else {
    log::line("[x11] no XFixes on this display: clipboard changes by other programs are not noticed");
  }
}

// Returns true when the event was a selection matter and is dealt with, false when the caller
// should go on handling it. It touches the served data without a lock, so it belongs on the event
// thread.
bool Shared::clipboard_event(XEvent& e) {
  const bool fixes_notice = fixes && e.type == fixes_event_base + XFixesSelectionNotify;
  if (!fixes_notice && e.type != SelectionClear && e.type != SelectionRequest) return false;
  Display* d = ev;
  const Atom clipboard = intern(d, "CLIPBOARD");
  if (fixes_notice) {
    const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
    // Our own takeover is left out because CloseClipboard has already advanced clip_seq for it;
    // counting the notice too would make one write look like two changes.
    if (n.selection == clipboard && n.owner != clip_window) {
      clip_seq.fetch_add(1);
      clip_owner = false;
      clip_served.clear();
      // Our clipboard will not be given back over another program's, and
      // neither will PRIMARY.
      primary_return_due = false;
    }
    return true;
  }
  if (e.type == SelectionClear && e.xselectionclear.window == clip_window) {
    if (e.xselectionclear.selection == XA_PRIMARY) {
      primary_owner = false;
      primary_served.clear();
      primary_text_seq = 0;
      primary_return_due = false;
    } else {
      // The sequence number is not advanced here, since the XFixes notice of the same change does
      // that.
      clip_owner = false;
      clip_served.clear();
    }
    return true;
  }
  if (e.type != SelectionRequest || e.xselectionrequest.owner != clip_window) return false;
  const XSelectionRequestEvent& r = e.xselectionrequest;
  XSelectionEvent answer{};
  answer.type = SelectionNotify;
  answer.display = d;
  answer.requestor = r.requestor;
  answer.selection = r.selection;
  answer.target = r.target;
  answer.time = r.time;
  // None tells the requestor it was refused. It stays so unless a branch below has really written
  // the property.
  answer.property = None;
  // Old clients may send None as the property; the ICCCM convention is to answer them on a
  // property named after the target.
  const Atom property = r.property != None ? r.property : r.target;
  const Atom utf8 = intern(d, "UTF8_STRING");
  Targets* served = nullptr;
  if (clip_owner && r.selection == clipboard) served = &clip_served;
  else if (primary_owner && r.selection == XA_PRIMARY) served = &primary_served;
  // Any request counts, even one for TARGETS or for a target we lack, because terminal_paste only
  // looks for a sign that somebody asked.
  if (served != nullptr) {
    (r.selection == XA_PRIMARY ? primary_requests : clipboard_requests).fetch_add(1);
    if (r.target == intern(d, "TARGETS")) {
      std::vector<Atom> targets{intern(d, "TARGETS")};
      for (const auto& [target, bytes] : *served) {
        targets.push_back(target);
        // A stored UTF8_STRING is also offered under its other text names. With only a text held,
        // the list is TARGETS, UTF8_STRING, STRING, TEXT and text/plain;charset=utf-8.
        if (target == utf8)
          for (const char* alias : {"STRING", "TEXT", "text/plain;charset=utf-8"}) targets.push_back(intern(d, alias));
      }
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
      answer.property = property;
    } else {
      Atom wanted = r.target;
      // An alias falls back to the UTF-8 text only when nothing was stored under that very name.
      if (!find_target(*served, wanted) && (wanted == XA_STRING || wanted == intern(d, "TEXT") ||
                                            wanted == intern(d, "text/plain;charset=utf-8")))
        wanted = utf8;
      if (const auto* bytes = find_target(*served, wanted)) {
        // One property, however large: BIG-REQUESTS carries it.
        XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace, bytes->data(),
                        static_cast<int>(bytes->size()));
        answer.property = property;
        // Only a read of the text sets the mark wait_text_read looks for. A read through PRIMARY
        // counts for the clipboard write its text was copied from; 0 means the text came from
        // another program's clipboard, or that write has been superseded.
        if (wanted == utf8) {
          if (served == &clip_served) clip_read_seq.store(clip_seq.load());
          else if (primary_text_seq != 0) clip_read_seq.store(primary_text_seq);
        }
      }
    }
  }
  // Sent on refusal too, so that the requestor need not wait for its own timeout.
  XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
  XFlush(d);
  return true;
}

namespace {

// What the event thread reads of the current owner, answered to callers.
struct ClipRead {
  // Tells an empty but valid content from a failed read; both have no bytes.
  bool ok = false;
  std::vector<std::uint8_t> bytes;
  Atom type = None;
};

// Asks the owner of `selection` (None: CLIPBOARD) for `target` and waits
// for it, INCR transfers included.
ClipRead convert(Shared& s, Atom target, Atom selection = None) {
  Display* d = s.ev;
  ClipRead out;
  const Atom clipboard = selection != None ? selection : intern(d, "CLIPBOARD");
  // What we own is copied straight from memory. No request goes out, so neither the request
  // counters nor the read mark move when we read ourselves.
  const bool ours = clipboard == XA_PRIMARY ? s.primary_owner : s.clip_owner;
  if (ours) {
    const auto* bytes = find_target(clipboard == XA_PRIMARY ? s.primary_served : s.clip_served, target);
    if (bytes == nullptr) return out;
    return {true, *bytes, target};
  }
  if (XGetSelectionOwner(d, clipboard) == None) return out;
  const Atom prop = intern(d, "VOKRA_CLIPBOARD");
  // Anything left from an earlier read that timed out must go before the new request, or it could
  // be taken for the new answer.
  XDeleteProperty(d, s.clip_window, prop);
  XConvertSelection(d, clipboard, target, prop, s.clip_window, CurrentTime);
  XFlush(d);
  XEvent e;
  if (!s.wait_event(&e, kOwnerAnswer, [&](const XEvent& x) {
        // The selection is compared too, so a late answer about PRIMARY does not pass for one
        // about CLIPBOARD.
        return x.type == SelectionNotify && x.xselection.requestor == s.clip_window && x.xselection.selection == clipboard;
      }))
    return out;
  // The owner answered but cannot supply this target.
  if (e.xselection.property == None) return out;
  out.bytes = read_property(d, s.clip_window, prop, &out.type);
  XFlush(d);
  if (out.type == intern(d, "INCR")) {
    // Deleting the property asked for the first chunk; an empty one ends it.
    out.bytes.clear();
    for (;;) {
      if (!s.wait_event(&e, kOwnerAnswer, [&](const XEvent& x) {
            // Our own deletion of each chunk raises PropertyNotify as well, with state
            // PropertyDelete; only a new value means there is something to read.
            return x.type == PropertyNotify && x.xproperty.window == s.clip_window && x.xproperty.atom == prop &&
                   x.xproperty.state == PropertyNewValue;
          }))
        return ClipRead{};
      auto chunk = read_property(d, s.clip_window, prop, &out.type);
      XFlush(d);
      if (chunk.empty()) break;
      out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.end());
    }
  }
  out.ok = true;
  return out;
}

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  bool OpenClipboard() override {
    std::lock_guard lock(mu_);
    // The open state belongs to this object alone, and a second open before the close is refused.
    if (open_ || s_->dead.load()) {
      set_last_error(ERROR_ACCESS_DENIED);
      return false;
    }
    open_ = true;
    staged_.reset();
    formats_.reset();
    return true;
  }

  bool CloseClipboard() override {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    open_ = false;
    formats_.reset();
    // Opened only to read: the selection and its sequence number stay as they are.
    if (!staged_) return true;
    auto served = std::move(*staged_);
    staged_.reset();
    bool owned = false;
    Shared* s = s_.get();
    // The lambda writes to locals by reference and owned is read right after, so this relies on
    // the call returning only once the lambda has run.
    s_->on_event_thread([s, &served, &owned] {
      const Atom clipboard = intern(s->ev, "CLIPBOARD");
      XSetSelectionOwner(s->ev, clipboard, s->clip_window, CurrentTime);
      // XSetSelectionOwner reports no failure, so the server is asked who owns the selection now.
      owned = XGetSelectionOwner(s->ev, clipboard) == s->clip_window;
      if (owned) {
        s->clip_owner = true;
        s->clip_served = std::move(served);
        s->clip_seq.fetch_add(1);
        s->give_primary_back();
      }
    });
    if (!owned) log::line("[x11] could not take the clipboard");
    return owned;
  }

  bool EmptyClipboard() override {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    // An engaged but empty set differs from none: closing now takes the selection with no targets,
    // which clears the clipboard.
    staged_.emplace();
    formats_ = std::vector<UINT>{};
    return true;
  }

  // Passing 0 starts the walk and 0 ends it: with formats 13 and 0xC000 the calls return 13, then
  // 0xC000, then 0. The list is read once and kept, so the owner is not asked again at each step.
  UINT EnumClipboardFormats(UINT format) override {
    std::lock_guard lock(mu_);
    if (!open_) return 0;
    if (!formats_) formats_ = read_formats();
    auto& f = *formats_;
    if (format == 0) return f.empty() ? 0 : f.front();
    auto it = std::find(f.begin(), f.end(), format);
    return it == f.end() || it + 1 == f.end() ? 0 : *(it + 1);
  }

  std::optional<std::vector<std::uint8_t>> GetClipboardData(UINT format) override {
    std::lock_guard lock(mu_);
    if (!open_) return std::nullopt;
    const std::string name = target_name(format);
    if (name.empty()) return std::nullopt;
    ClipRead r;
    Shared* s = s_.get();
    s_->on_event_thread([s, &name, &r] { r = convert(*s, intern(s->ev, name.c_str())); });
    if (!r.ok) return std::nullopt;
    if (format == CF_UNICODETEXT)
      return u16_bytes(utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size())));
    return std::move(r.bytes);
  }

  bool SetClipboardData(UINT format, std::vector<std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    const std::string name = target_name(format);
    if (name.empty()) return false;
    if (!staged_) staged_.emplace();
    if (format == CF_UNICODETEXT) {
      // Text is staged as UTF-8 because the event thread sends these bytes unchanged as
      // UTF8_STRING; GetClipboardData converts back.
      const std::string text = utf16_to_utf8(bytes_u16(bytes));
      bytes.assign(text.begin(), text.end());
    }
    std::vector<std::uint8_t>* slot = nullptr;
    Shared* s = s_.get();
    // Interning needs a round trip; the event thread owns the connection.
    Atom atom = None;
    s_->on_event_thread([s, &name, &atom] { atom = intern(s->ev, name.c_str()); });
    if (atom == None) return false;
    slot = find_target(*staged_, atom);
    // Setting a format again replaces its bytes in place; new ones go to the end, so targets are
    // offered in the order they were first set.
    if (slot == nullptr) slot = &staged_->emplace_back(atom, std::vector<std::uint8_t>{}).second;
    *slot = std::move(bytes);
    return true;
  }

  UINT RegisterClipboardFormatW(const std::string& name) override {
    if (name.empty()) return 0;
    std::lock_guard lock(names_mu_);
    auto it = std::find(names_.begin(), names_.end(), name);
    // Names are never removed, which keeps every number handed out valid. The comparison is
    // case-sensitive, as atom names are.
    if (it == names_.end()) it = names_.insert(names_.end(), name);
    return kFirstRegistered + static_cast<UINT>(it - names_.begin());
  }

  DWORD GetClipboardSequenceNumber() override { return s_->clip_seq.load(); }
  HWND GetOpenClipboardWindow() override { return 0; }

  // Requests are answered on the event thread, which sets the read mark;
  // the caller only watches it, as a terminal paste does.
  bool wait_text_read(DWORD seq, std::chrono::milliseconds limit) override {
    const auto deadline = s_->clock->monotonic() + limit;
    for (;;) {
      // The read is tested before the change, so a text that was read and then replaced at once
      // still counts, as long as the mark has not moved on.
      if (s_->clip_read_seq.load() == seq) return true;
      if (s_->clip_seq.load() != seq || s_->dead.load() || s_->clock->monotonic() >= deadline) return false;
      s_->clock->sleep_for(kReadPoll);
    }
  }

 private:
  std::string target_name(UINT format) {
    if (format == CF_UNICODETEXT) return "UTF8_STRING";
    std::lock_guard lock(names_mu_);
    // Other standard formats, such as CF_TEXT, lie below 0xC000 and give an empty name, which
    // callers take as unsupported. Testing that first also keeps the unsigned subtraction from
    // wrapping.
    if (format < kFirstRegistered || format - kFirstRegistered >= names_.size()) return {};
    return names_[format - kFirstRegistered];
  }

  // The owner's targets in its order, less the ones that only describe it.
  std::vector<UINT> read_formats() {
    std::vector<std::string> names;
    Shared* s = s_.get();
    s_->on_event_thread([s, &names] {
      Display* d = s->ev;
      std::vector<Atom> atoms;
      if (s->clip_owner) {
        for (const auto& [target, bytes] : s->clip_served) atoms.push_back(target);
      } else {
        ClipRead r = convert(*s, intern(d, "TARGETS"));
        // The bytes are read as atoms only if the owner typed them so.
        if (r.ok && r.type == XA_ATOM)
          atoms.assign(reinterpret_cast<const Atom*>(r.bytes.data()),
                       reinterpret_cast<const Atom*>(r.bytes.data()) + r.bytes.size() / sizeof(Atom));
      }
      for (Atom a : atoms) {
        if (a == None || meta_target(d, a)) continue;
        char* n = XGetAtomName(d, a);
        if (n == nullptr) continue;
        names.emplace_back(n);
        XFree(n);
      }
    });
    std::vector<UINT> out;
    for (const auto& n : names) {
      const UINT f = n == "UTF8_STRING" ? CF_UNICODETEXT : RegisterClipboardFormatW(n);
      // A duplicate would trap EnumClipboardFormats in a loop: in A, B, A the step after B gives
      // A, whose first position leads to B again.
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    }
    return out;
  }

  std::shared_ptr<Shared> s_;
  // Guards open_, staged_ and formats_, and is held while the event thread works for a call.
  std::mutex mu_;
  bool open_ = false;
  std::optional<Shared::Targets> staged_;  // set by Empty or Set
  std::optional<std::vector<UINT>> formats_;
  // Separate from mu_ because read_formats registers names while mu_ is held; where both are
  // needed, mu_ is taken first.
  std::mutex names_mu_;
  std::vector<std::string> names_;
};

}  // namespace

namespace {

// How long a terminal has to ask for the text once its paste key is typed.
constexpr auto kTerminalAsks = std::chrono::milliseconds(1000);

INPUT own_key(DWORD vk, bool down) {
  INPUT in;
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = static_cast<std::uint16_t>(vk);
  in.ki.dwFlags = down ? 0u : KEYEVENTF_KEYUP;
  in.ki.dwExtraInfo = kOwnInputTag;
  return in;
}

}  // namespace

bool Shared::terminal_paste(TerminalPaste key) {
  // Shift+Insert pastes PRIMARY: the text goes there too, and stays there
  // as any selection does until another program selects something.
  bool ours = false;
  on_event_thread([this, key, &ours] {
    if (key != TerminalPaste::ShiftInsert) {
      // Ctrl+Shift+V pastes CLIPBOARD as it stands; all that matters is whether the terminal's
      // request will come to us.
      ours = clip_owner;
      return;
    }
    ClipRead text = convert(*this, intern(ev, "UTF8_STRING"));
    if (!text.ok) return;
    // The user's selection, kept for when the clipboard comes back; a paste
    // before that keeps the one saved first.
    if (!primary_return_due) {
      primary_saved.clear();
      bool known = true;
      if (primary_owner) {
        primary_saved = primary_served;
      } else if (XGetSelectionOwner(ev, XA_PRIMARY) != None) {
        ClipRead before = convert(*this, intern(ev, "UTF8_STRING"), XA_PRIMARY);
        // An owner that gives no text leaves nothing to restore. Without this flag the empty save
        // would read as "PRIMARY had no owner", and give_primary_back would release the selection.
        known = before.ok;
        if (known) primary_saved = {{intern(ev, "UTF8_STRING"), std::move(before.bytes)}};
      }
      primary_return_due = known;
    }
    XSetSelectionOwner(ev, XA_PRIMARY, clip_window, CurrentTime);
    if (XGetSelectionOwner(ev, XA_PRIMARY) != clip_window) return;
    primary_owner = true;
    primary_served = {{intern(ev, "UTF8_STRING"), std::move(text.bytes)}};
    primary_text_seq = clip_owner ? clip_seq.load() : 0;
    ours = true;
  });
  if (key == TerminalPaste::ShiftInsert && !ours) {
    log::line("[x11] terminal paste: the text could not be put on the PRIMARY selection");
    return false;
  }
  auto& asked = key == TerminalPaste::ShiftInsert ? primary_requests : clipboard_requests;
  // Taken before the keys are sent, so that a terminal answering at once is not missed.
  const unsigned asked_before = asked.load();

  // A modifier the user still holds would make the paste key another chord.
  std::vector<INPUT> keys;
  {
    std::lock_guard lock(mu);
    for (DWORD vk : {VK_LMENU, VK_RMENU, VK_LSHIFT, VK_RSHIFT, VK_LCONTROL, VK_RCONTROL, VK_LWIN, VK_RWIN})
      if (down[vk]) keys.push_back(own_key(vk, false));
  }
  const std::vector<DWORD> chord = key == TerminalPaste::ShiftInsert ? std::vector<DWORD>{VK_LSHIFT, VK_INSERT}
                                                                     : std::vector<DWORD>{VK_LCONTROL, VK_LSHIFT, 'V'};
  for (DWORD vk : chord) keys.push_back(own_key(vk, true));
  // Released in reverse order: Ctrl, Shift and V go down, then V, Shift and Ctrl come up.
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) keys.push_back(own_key(*it, false));
  if (send_input(keys) != keys.size()) return false;
  // A clipboard manager that took the CLIPBOARD over serves the terminal
  // itself; the key typed is all that can be known then.
  if (!ours) return true;
  const auto deadline = clock->monotonic() + kTerminalAsks;
  while (asked.load() == asked_before) {
    if (dead.load() || clock->monotonic() >= deadline) {
      log::line("[x11] terminal paste: the terminal did not ask for the text within {} ms", kTerminalAsks.count());
      return false;
    }
    clock->sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs on the event thread once a new clipboard write has succeeded. The link to the old write is
// cut first, so a late read of PRIMARY cannot mark it as read.
void Shared::give_primary_back() {
  primary_text_seq = 0;
  if (!primary_return_due) return;
  primary_return_due = false;
  // Another program has selected something since, and its selection is left alone.
  if (!primary_owner) return;
  if (primary_saved.empty()) {
    XSetSelectionOwner(ev, XA_PRIMARY, None, CurrentTime);
    primary_owner = false;
    primary_served.clear();
  } else {
    // We remain the owner and serve the saved contents ourselves; ownership does not go back to
    // the program that had it.
    primary_served = std::move(primary_saved);
  }
  primary_saved.clear();
  XFlush(ev);
  log::line("[x11] terminal paste: the PRIMARY selection given back");
}

std::unique_ptr<Clipboard> make_clipboard(std::shared_ptr<Shared> s) { return std::make_unique<X11Clipboard>(std::move(s)); }

}  // namespace vokra::platform::x11
