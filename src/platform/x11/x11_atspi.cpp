// UI Automation on the X11 desktop through AT-SPI2: the focused element of
// the foreground application, its role and states as control type and
// flags, and its text interface as text patterns and ranges.
//
// libatspi keeps one process-wide connection and is not thread-safe, so every
// call runs on one "x11-atspi" thread with a main context of its own. Callers
// wait a bounded time: an application that stops answering costs one D-Bus
// time-out, after which the element's further reads fail at once.
#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "platform/utf16.h"
#include "platform/x11/x11_state.h"

namespace vokra::platform::x11 {

namespace {

using namespace std::chrono_literals;

// One D-Bus call to an application; the caller's own wait covers a few.
// A busy desktop can keep a healthy application from answering for several
// hundred milliseconds, which must not read as a hang.
constexpr int kCallTimeoutMs = 1000;
constexpr auto kCallWait = 2500ms;
// Finding the focus walks a tree: a bigger budget, and a cap on the walk
// where the application has no collection interface.
constexpr auto kFocusWait = 2500ms;
constexpr int kMaxVisited = 4000;
// UI Automation hands out the whole value; the text phase keeps its tail.
constexpr int kMaxValueChars = 20000;
// Windows whose activation is remembered, across all applications.
constexpr std::size_t kMaxActivations = 64;

using Steady = std::chrono::steady_clock;

struct Session;

// The thread every libatspi call runs on.
class Worker {
 public:
  // Connects to the accessibility bus once per process, in the background:
  // a desktop starts without waiting for the registry. The worker, or none
  // (with the reason logged) when there is no bus or it does not answer;
  // no future at all when there is plainly no bus.
  static std::shared_future<std::shared_ptr<Worker>> get(const std::string& display);

  // Runs `fn` on the worker and answers its result, or none when it did not
  // finish within `limit` (it still runs to its end on the worker).
  template <class R>
  std::optional<R> run(std::function<R()> fn, std::chrono::milliseconds limit) {
    struct Job {
      std::function<R()> fn;
      std::mutex mu;
      std::condition_variable cv;
      std::optional<R> out;
    };
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    post([job] {
      R r = job->fn();
      std::lock_guard l(job->mu);
      job->out = std::move(r);
      job->cv.notify_all();
    });
    std::unique_lock l(job->mu);
    if (!job->cv.wait_for(l, limit, [&] { return job->out.has_value(); })) return std::nullopt;
    return std::move(job->out);
  }

  // Runs `fn` on the worker without waiting for it.
  void post(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // Drops a reference on the worker, where libatspi's tables live.
  void release(AtspiAccessible* obj) {
    if (obj != nullptr) post([obj] { g_object_unref(obj); });
  }

  // The element that gained the keyboard focus last, as its application
  // reported it or a search found it. On the worker only.
  void remember_focus(AtspiAccessible* obj) {
    if (obj == last_focus_) return;
    if (obj != nullptr) g_object_ref(obj);
    if (last_focus_ != nullptr) g_object_unref(last_focus_);
    last_focus_ = obj;
  }
  // That element, when it is still shown in the window `front`: a reference
  // the caller owns, or null. On the worker only.
  AtspiAccessible* remembered_focus(const FrontWindow& front, Session& s);

  // A window that its application calls active, now or by its event: the
  // latest of them, per application, stands for the window in front while
  // our grab keeps every window of it inactive. On the worker only.
  void remember_active(AtspiAccessible* win) {
    if (!activated_.empty() && activated_.back() == win) return;
    g_object_ref(win);
    if (auto at = std::find(activated_.begin(), activated_.end(), win); at != activated_.end()) {
      g_object_unref(*at);
      activated_.erase(at);
    }
    if (activated_.size() == kMaxActivations) {
      g_object_unref(activated_.front());
      activated_.erase(activated_.begin());
    }
    activated_.push_back(win);
  }
  // The window of `app` that is the X window `front` (a reference the caller
  // owns), or null. On the worker only.
  AtspiAccessible* front_window_of(AtspiAccessible* app, const FrontWindow& front, Session& s);
  // The focused element of the foreground application (a reference the
  // caller owns), or null. On the worker only.
  AtspiAccessible* find_focus(const FrontWindow& front, Session& session);

 private:
  // The connection itself, on a thread of its own (see get).
  static std::shared_ptr<Worker> connect();
  // Follows the focus of every application from the moment of connection.
  void listen_for_focus();

  GMainContext* ctx_ = nullptr;
  AtspiAccessible* last_focus_ = nullptr;
  std::vector<AtspiAccessible*> activated_;  // oldest first, each held
};

// Whether a session bus or the X root's accessibility bus address exists,
// so that connecting cannot start a bus of its own; the reason when not.
std::optional<std::string> no_bus_reason(const std::string& display) {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // "disabled:" is how a desktop without a bus is told apart, so that no
  // library starts one.
  if (session != nullptr && *session != '\0' && std::string_view(session) != "disabled:") return std::nullopt;
  if (paths::session_bus_socket()) return std::nullopt;
  if (Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str())) {
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "AT_SPI_BUS", False), 0, 1024, False, AnyPropertyType,
                       &type, &format, &count, &after, &data);
    if (data != nullptr) XFree(data);
    XCloseDisplay(d);
    if (count > 0) return std::nullopt;
  }
  return std::string("no session bus and no AT_SPI_BUS on the X root window");
}

std::shared_future<std::shared_ptr<Worker>> Worker::get(const std::string& display) {
  static std::mutex mu;
  static bool tried = false;
  static std::shared_future<std::shared_ptr<Worker>> worker;
  std::lock_guard lock(mu);
  if (tried) return worker;
  tried = true;
  if (auto why = no_bus_reason(display)) {
    log::line("[x11] no accessibility bus ({}); the text around the caret is not read", *why);
    return worker;
  }
  auto connected = std::make_shared<std::promise<std::shared_ptr<Worker>>>();
  worker = connected->get_future().share();
  std::thread([connected] { connected->set_value(connect()); }).detach();
  return worker;
}

std::shared_ptr<Worker> Worker::connect() {
  auto fail = [](const std::string& why) {
    log::line("[x11] no accessibility bus ({}); the text around the caret is not read", why);
    return nullptr;
  };
  // The worker lives as long as the process: libatspi's connection is
  // process-wide and cannot be opened twice.
  auto w = std::shared_ptr<Worker>(new Worker());
  w->ctx_ = g_main_context_new();
  // Shared: a registry that answers late finds the waiter gone.
  auto started = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = started->get_future();
  std::thread([self = w.get(), ctx = w->ctx_, started] {
    g_main_context_push_thread_default(ctx);
    if (atspi_init() > 1) {
      started->set_value("cannot connect to it");
      return;
    }
    atspi_set_main_context(ctx);
    // No start-up grace: a hung application costs one time-out from the
    // first call on.
    atspi_set_timeout(kCallTimeoutMs, -1);
    // libatspi may keep roles and states from the applications' caches,
    // kept current by their events on this thread's loop; text and caret
    // are asked of the application on every read.
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) {  // the registry gave no desktop to ask
      started->set_value("the registry has no desktop");
      return;
    }
    GError* err = nullptr;
    atspi_accessible_get_child_count(desktop, &err);
    g_object_unref(desktop);
    if (err != nullptr) {
      started->set_value(std::string(err->message));
      g_error_free(err);
      return;
    }
    started->set_value(std::nullopt);
    self->listen_for_focus();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    g_main_loop_run(loop);
  }).detach();
  if (result.wait_for(std::chrono::milliseconds(kFocusWait)) != std::future_status::ready)
    return fail("the registry does not answer");
  if (auto why = result.get()) return fail(*why);
  log::line("[x11] accessibility bus connected: the focused element is read through AT-SPI");
  return w;
}

// What the reads of one focused element share: whether its application
// stopped answering.
struct Session {
  std::atomic<bool> hung{false};
};

// Whether a call begun at `t0` took the whole time-out, which counts as a
// hang. Said once per read: it is why a field the user sees can read as no
// field.
bool timed_out(Steady::time_point t0, Session& s) {
  if (Steady::now() - t0 < std::chrono::milliseconds(kCallTimeoutMs * 9 / 10)) return false;
  if (!s.hung.exchange(true))
    log::line("[x11] an application did not answer within {} ms; what it shows is not read", kCallTimeoutMs);
  return true;
}

// One call's error: taken, freed, and counted as a hang when it took the
// whole time-out.
bool failed(GError*& err, Steady::time_point t0, Session& s) {
  if (err == nullptr) return false;
  timed_out(t0, s);
  g_error_free(err);
  err = nullptr;
  return true;
}

// A reference to an accessible object, dropped on the worker.
struct Node {
  Node(std::shared_ptr<Worker> w, std::shared_ptr<Session> s, AtspiAccessible* o)
      : worker(std::move(w)), session(std::move(s)), obj(o) {}
  ~Node() { worker->release(obj); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Runs `fn(obj, session)` on the worker; none once the application hung
  // or when the call does not come back in time.
  template <class R>
  std::optional<R> read(std::function<std::optional<R>(AtspiAccessible*, Session&)> fn) {
    if (session->hung) return std::nullopt;
    // The task holds its own reference: a caller that stops waiting may
    // drop the node before the task has run.
    g_object_ref(obj);
    auto got = worker->run<std::optional<R>>(
        [fn = std::move(fn), o = obj, s = session] {
          auto out = s->hung ? std::nullopt : fn(o, *s);
          g_object_unref(o);
          return out;
        },
        kCallWait);
    if (!got) {
      if (!session->hung.exchange(true))
        log::line("[x11] the focused element was not read within {} ms; its application is taken as not answering",
                  std::chrono::duration_cast<std::chrono::milliseconds>(kCallWait).count());
      return std::nullopt;
    }
    return *got;
  }

  std::shared_ptr<Worker> worker;
  std::shared_ptr<Session> session;
  AtspiAccessible* obj;
};

std::optional<std::string> text_of(AtspiAccessible* obj, long start, long end, Session& s) {
  GError* err = nullptr;
  const auto t0 = Steady::now();
  gchar* text = atspi_text_get_text(ATSPI_TEXT(obj), static_cast<gint>(start), static_cast<gint>(end), &err);
  if (failed(err, t0, s) || text == nullptr) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

std::optional<long> char_count(AtspiAccessible* obj, Session& s) {
  GError* err = nullptr;
  const auto t0 = Steady::now();
  const gint n = atspi_text_get_character_count(ATSPI_TEXT(obj), &err);
  if (failed(err, t0, s)) return std::nullopt;
  return n;
}

std::optional<long> caret_of(AtspiAccessible* obj, Session& s) {
  GError* err = nullptr;
  const auto t0 = Steady::now();
  const gint caret = atspi_text_get_caret_offset(ATSPI_TEXT(obj), &err);
  if (failed(err, t0, s) || caret < 0) return std::nullopt;
  return caret;
}

bool is_text(AtspiAccessible* obj) {
  AtspiText* text = atspi_accessible_get_text_iface(obj);
  if (text == nullptr) return false;
  g_object_unref(text);
  return true;
}

// The element's states, or none. libatspi answers a read that timed out
// with no error and a set holding only DEFUNCT, as it does for an element
// that went away; the time it took tells the two apart.
AtspiStateSet* states_of(AtspiAccessible* obj, Session& s) {
  const auto t0 = Steady::now();
  AtspiStateSet* set = atspi_accessible_get_state_set(obj);
  if (set != nullptr && atspi_state_set_contains(set, ATSPI_STATE_DEFUNCT) && timed_out(t0, s)) {
    g_object_unref(set);
    return nullptr;
  }
  return set;
}

bool has_state(AtspiAccessible* obj, AtspiStateType state, Session& s) {
  AtspiStateSet* set = states_of(obj, s);
  if (set == nullptr) return false;
  const bool on = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return on;
}

// A range of character offsets of an element's text. Offsets count
// characters, as AT-SPI does; GetText's limit counts UTF-16 units.
class AtspiTextRange final : public UiaTextRange {
 public:
  AtspiTextRange(std::shared_ptr<Node> n, long s, long e) : n_(std::move(n)), s_(s), e_(e) {}
  std::shared_ptr<UiaTextRange> Clone() override { return std::make_shared<AtspiTextRange>(n_, s_, e_); }
  void MoveEndpointByRange(Endpoint which, const UiaTextRange& target, Endpoint te) override {
    auto& t = static_cast<const AtspiTextRange&>(target);
    const long v = te == Endpoint::Start ? t.s_ : t.e_;
    if (which == Endpoint::Start) {
      s_ = v;
      e_ = std::max(e_, v);
    } else {
      e_ = v;
      s_ = std::min(s_, v);
    }
  }
  // Characters count UTF-16 units, as UI Automation's do, though offsets
  // count code points: a move of n takes as many code points as fit in n
  // units, never half a surrogate pair. The whole document too; the text
  // interface offers no other unit as a move, so they move nothing.
  int MoveEndpointByUnit(Endpoint which, TextUnit unit, int count) override {
    if (unit != TextUnit::Character && unit != TextUnit::Document) return 0;
    long& p = which == Endpoint::Start ? s_ : e_;
    using Span = std::pair<long, std::string>;  // text length, text crossed
    auto got = n_->read<Span>([p, unit, count](AtspiAccessible* o, Session& s) -> std::optional<Span> {
      auto len = char_count(o, s);
      if (!len || unit == TextUnit::Document) return len ? std::optional<Span>(Span{*len, {}}) : std::nullopt;
      const long from = std::clamp(count < 0 ? p + count : p, 0L, *len);
      const long to = std::clamp(count < 0 ? p : p + count, 0L, *len);
      auto text = text_of(o, from, to, s);
      if (!text) return std::nullopt;
      return Span{*len, std::move(*text)};
    });
    if (!got) return 0;
    int moved = 0;
    if (unit == TextUnit::Document) {
      const long target = count < 0 ? 0 : got->first;
      moved = target != p;
      p = target;
    } else {
      const std::u16string crossed = utf8_to_utf16(got->second);
      const int want = std::abs(count);
      long points = 0;
      int units = 0;
      auto is_pair = [&](std::size_t hi) {
        return hi + 1 < crossed.size() && crossed[hi] >= 0xD800 && crossed[hi] < 0xDC00 && crossed[hi + 1] >= 0xDC00 &&
               crossed[hi + 1] < 0xE000;
      };
      if (count < 0) {
        for (std::size_t i = crossed.size(); i > 0;) {
          const int w = i >= 2 && is_pair(i - 2) ? 2 : 1;
          if (units + w > want) break;
          units += w;
          i -= static_cast<std::size_t>(w);
          ++points;
        }
        p -= points;
        moved = -units;
      } else {
        for (std::size_t i = 0; i < crossed.size();) {
          const int w = is_pair(i) ? 2 : 1;
          if (units + w > want) break;
          units += w;
          i += static_cast<std::size_t>(w);
          ++points;
        }
        p += points;
        moved = units;
      }
    }
    if (s_ > e_) (which == Endpoint::Start ? e_ : s_) = p;
    return moved;
  }
  std::optional<std::u16string> GetText(int max_length) override {
    // A code point is at least one UTF-16 unit, so max_length code points
    // always cover max_length units.
    const long end = max_length >= 0 ? std::min(e_, s_ + max_length) : e_;
    auto text = n_->read<std::string>([s = s_, end](AtspiAccessible* o, Session& ss) { return text_of(o, s, end, ss); });
    if (!text) return std::nullopt;
    std::u16string out = utf8_to_utf16(*text);
    if (max_length >= 0 && out.size() > static_cast<std::size_t>(max_length)) {
      std::size_t keep = static_cast<std::size_t>(max_length);
      if (keep > 0 && out[keep - 1] >= 0xD800 && out[keep - 1] < 0xDC00) --keep;  // no half pair
      out.resize(keep);
    }
    return out;
  }

 private:
  std::shared_ptr<Node> n_;
  long s_, e_;
};

class AtspiTextPattern final : public UiaTextPattern {
 public:
  explicit AtspiTextPattern(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  // The first selection; without one, the caret as an empty range, as
  // UI Automation's edit controls answer.
  std::optional<std::vector<std::shared_ptr<UiaTextRange>>> GetSelection() override {
    using Span = std::pair<long, long>;
    auto span = n_->read<std::optional<Span>>([](AtspiAccessible* o, Session& s) -> std::optional<std::optional<Span>> {
      GError* err = nullptr;
      auto t0 = Steady::now();
      const gint n = atspi_text_get_n_selections(ATSPI_TEXT(o), &err);
      if (failed(err, t0, s)) return std::nullopt;
      if (n > 0) {
        t0 = Steady::now();
        AtspiRange* r = atspi_text_get_selection(ATSPI_TEXT(o), 0, &err);
        if (failed(err, t0, s) || r == nullptr) return std::nullopt;
        Span out{std::min(r->start_offset, r->end_offset), std::max(r->start_offset, r->end_offset)};
        g_free(r);
        return std::optional<Span>(out);
      }
      if (auto caret = caret_of(o, s)) return std::optional<Span>(Span{*caret, *caret});
      return std::optional<Span>();
    });
    if (!span) return std::nullopt;
    std::vector<std::shared_ptr<UiaTextRange>> out;
    if (*span) out.push_back(std::make_shared<AtspiTextRange>(n_, (*span)->first, (*span)->second));
    return out;
  }
  bool has_caret_range() const override { return true; }
  // Active while the element holds the keyboard focus.
  std::optional<std::pair<bool, std::shared_ptr<UiaTextRange>>> GetCaretRange() override {
    using Caret = std::pair<bool, long>;
    auto caret = n_->read<Caret>([](AtspiAccessible* o, Session& s) -> std::optional<Caret> {
      auto at = caret_of(o, s);
      if (!at) return std::nullopt;
      return Caret{has_state(o, ATSPI_STATE_FOCUSED, s), *at};
    });
    if (!caret) return std::nullopt;
    return std::make_pair(caret->first,
                          std::static_pointer_cast<UiaTextRange>(std::make_shared<AtspiTextRange>(n_, caret->second, caret->second)));
  }

 private:
  std::shared_ptr<Node> n_;
};

std::int32_t control_type_of(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return 50000;  // Button
    case ATSPI_ROLE_CALENDAR: return 50001;
    case ATSPI_ROLE_CHECK_BOX: return 50002;
    case ATSPI_ROLE_COMBO_BOX: return 50003;
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_EDITBAR: return 50004;  // Edit
    case ATSPI_ROLE_LINK: return 50005;
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return 50006;
    case ATSPI_ROLE_LIST_ITEM: return 50007;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return 50008;
    case ATSPI_ROLE_MENU: return 50009;
    case ATSPI_ROLE_MENU_BAR: return 50010;
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return 50011;
    case ATSPI_ROLE_PROGRESS_BAR: return 50012;
    case ATSPI_ROLE_RADIO_BUTTON: return 50013;
    case ATSPI_ROLE_SCROLL_BAR: return 50014;
    case ATSPI_ROLE_SLIDER: return 50015;
    case ATSPI_ROLE_SPIN_BUTTON: return 50016;
    case ATSPI_ROLE_STATUS_BAR: return 50017;
    case ATSPI_ROLE_PAGE_TAB_LIST: return 50018;
    case ATSPI_ROLE_PAGE_TAB: return 50019;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_PARAGRAPH: return 50020;  // Text
    case ATSPI_ROLE_TOOL_BAR: return 50021;
    case ATSPI_ROLE_TOOL_TIP: return 50022;
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE: return 50023;
    case ATSPI_ROLE_TREE_ITEM: return 50024;
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_ARTICLE:
    case ATSPI_ROLE_BLOCK_QUOTE: return 50026;  // Group
    case ATSPI_ROLE_TABLE_CELL: return 50029;   // DataItem
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET: return 50030;  // Document
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER: return 50032;  // Window
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_APPLICATION: return 50033;  // Pane
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER: return 50035;  // HeaderItem
    case ATSPI_ROLE_TABLE: return 50036;
    case ATSPI_ROLE_SEPARATOR: return 50038;
    default: return 50025;  // Custom
  }
}

class AtspiElement final : public UiaElement {
 public:
  explicit AtspiElement(std::shared_ptr<Node> n) : n_(std::move(n)) {}

  UiaElementFacts facts() override {
    auto got = n_->read<UiaElementFacts>([](AtspiAccessible* o, Session& s) -> std::optional<UiaElementFacts> {
      UiaElementFacts f;
      GError* err = nullptr;
      auto t0 = Steady::now();
      const AtspiRole role = atspi_accessible_get_role(o, &err);
      const bool role_read = !failed(err, t0, s);
      if (role_read) {
        f.control_type = control_type_of(role);
        f.is_password = role == ATSPI_ROLE_PASSWORD_TEXT;
      }
      if (s.hung) return f;
      t0 = Steady::now();
      gchar* id = atspi_accessible_get_accessible_id(o, &err);
      if (!failed(err, t0, s)) f.automation_id = id != nullptr ? id : "";
      g_free(id);
      if (s.hung) return f;
      AtspiStateSet* states = states_of(o, s);
      const bool text = is_text(o);
      f.is_text_pattern_available = text;
      f.is_text_pattern2_available = text;
      if (states == nullptr) return f;
      auto on = [&](AtspiStateType st) { return static_cast<bool>(atspi_state_set_contains(states, st)); };
      const bool editable = on(ATSPI_STATE_EDITABLE);
      // Text that can be typed into, or a text field, holds a value.
      const bool value = text && (editable || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT ||
                                  role == ATSPI_ROLE_TEXT);
      f.is_value_pattern_available = value;
      f.is_keyboard_focusable = on(ATSPI_STATE_FOCUSABLE);
      f.is_enabled = on(ATSPI_STATE_ENABLED) || on(ATSPI_STATE_SENSITIVE);
      if (value) f.value_is_read_only = !editable || on(ATSPI_STATE_READ_ONLY);
      g_object_unref(states);
      return f;
    });
    return got.value_or(UiaElementFacts{});
  }

  bool has_value_pattern() override { return facts().is_value_pattern_available.value_or(false); }

  // The text of a text field (its last characters when it is long); a
  // password field's is never read.
  std::optional<std::u16string> value() override {
    auto text = n_->read<std::string>([](AtspiAccessible* o, Session& s) -> std::optional<std::string> {
      if (!is_text(o) || is_password(o, s)) return std::nullopt;
      auto len = char_count(o, s);
      if (!len) return std::nullopt;
      return text_of(o, std::max(0L, *len - kMaxValueChars), *len, s);
    });
    if (!text) return std::nullopt;
    return utf8_to_utf16(*text);
  }

  std::shared_ptr<UiaTextPattern> text_pattern2() override { return pattern(); }
  std::shared_ptr<UiaTextPattern> text_pattern() override { return pattern(); }

  // Up to the application's own object: the bus's desktop is no element of
  // the window.
  std::shared_ptr<UiaElement> parent() override {
    // Wrapped on the worker, so that a caller that stopped waiting still
    // lets the reference go.
    auto up = n_->read<std::shared_ptr<Node>>(
        [w = n_->worker, session = n_->session](AtspiAccessible* o, Session& s) -> std::optional<std::shared_ptr<Node>> {
          GError* err = nullptr;
          const auto t0 = Steady::now();
          AtspiAccessible* p = atspi_accessible_get_parent(o, &err);
          if (failed(err, t0, s) || p == nullptr) return std::nullopt;
          auto node = std::make_shared<Node>(w, session, p);
          const AtspiRole role = atspi_accessible_get_role(p, &err);
          if (failed(err, t0, s) || role == ATSPI_ROLE_DESKTOP_FRAME) return std::nullopt;
          return node;
        });
    if (!up) return nullptr;
    return std::make_shared<AtspiElement>(*up);
  }

 private:
  static bool is_password(AtspiAccessible* o, Session& s) {
    GError* err = nullptr;
    const auto t0 = Steady::now();
    const AtspiRole role = atspi_accessible_get_role(o, &err);
    return failed(err, t0, s) || role == ATSPI_ROLE_PASSWORD_TEXT;
  }

  std::shared_ptr<UiaTextPattern> pattern() {
    auto ok = n_->read<bool>([](AtspiAccessible* o, Session& s) -> std::optional<bool> {
      return is_text(o) && !is_password(o, s);
    });
    if (!ok.value_or(false)) return nullptr;
    return std::make_shared<AtspiTextPattern>(n_);
  }

  std::shared_ptr<Node> n_;
};

// Whether `win`, a window of an application, lies where the X window
// `front` does: each one's centre inside the other's rectangle (AT-SPI may
// count the window manager's frame, or leave out a client-side shadow).
bool lies_at(AtspiAccessible* win, const FrontWindow& front, Session& s) {
  if (!front.rect) return false;
  AtspiComponent* component = atspi_accessible_get_component_iface(win);
  if (component == nullptr) return false;
  GError* err = nullptr;
  const auto t0 = Steady::now();
  AtspiRect* at = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &err);
  g_object_unref(component);
  if (failed(err, t0, s) || at == nullptr) return false;
  const RECT theirs{at->x, at->y, at->x + at->width, at->y + at->height};
  g_free(at);
  const RECT& ours = *front.rect;
  auto inside = [](const RECT& r, std::int64_t x2, std::int64_t y2) {  // doubled coordinates: no rounding
    return x2 >= 2LL * r.left && x2 < 2LL * r.right && y2 >= 2LL * r.top && y2 < 2LL * r.bottom;
  };
  const auto cx = [](const RECT& r) { return std::int64_t{r.left} + r.right; };
  const auto cy = [](const RECT& r) { return std::int64_t{r.top} + r.bottom; };
  return theirs.right > theirs.left && theirs.bottom > theirs.top && inside(ours, cx(theirs), cy(theirs)) &&
         inside(theirs, cx(ours), cy(ours));
}

// Told by what the application says of its windows, never by their titles,
// which several windows of one program share ("Untitled"): the window it
// calls active; else, as while our grab holds the keyboard, the one it
// called active last, when that one lies where the X window does; else,
// for an application that never called a window active, the one window
// that lies there.
AtspiAccessible* Worker::front_window_of(AtspiAccessible* app, const FrontWindow& front, Session& s) {
  GError* err = nullptr;
  auto t0 = Steady::now();
  const gint windows = atspi_accessible_get_child_count(app, &err);
  if (failed(err, t0, s)) return nullptr;
  std::vector<AtspiAccessible*> all;
  for (gint i = 0; i < windows && !s.hung; ++i) {
    t0 = Steady::now();
    AtspiAccessible* win = atspi_accessible_get_child_at_index(app, i, &err);
    if (failed(err, t0, s) || win == nullptr) continue;
    all.push_back(win);
  }
  AtspiAccessible* found = nullptr;
  for (AtspiAccessible* win : all) {
    if (s.hung) break;
    if (has_state(win, ATSPI_STATE_ACTIVE, s)) {
      remember_active(win);
      found = win;
      break;
    }
  }
  if (found == nullptr && !s.hung) {
    AtspiAccessible* latest = nullptr;
    for (auto at = activated_.rbegin(); at != activated_.rend() && latest == nullptr; ++at)
      if (std::find(all.begin(), all.end(), *at) != all.end()) latest = *at;
    if (latest != nullptr) {
      if (lies_at(latest, front, s)) found = latest;
    } else {
      for (AtspiAccessible* win : all) {
        if (s.hung || !lies_at(win, front, s)) continue;
        if (found != nullptr) {  // two lie there: which one is cannot be told
          found = nullptr;
          break;
        }
        found = win;
      }
    }
  }
  if (found != nullptr) g_object_ref(found);
  for (AtspiAccessible* win : all) g_object_unref(win);
  return found;
}

// Searching for the focus, on the worker.
struct FocusSearch {
  Session& session;
  Steady::time_point deadline;
  int visited = 0;

  bool out_of_time() const { return session.hung || Steady::now() > deadline || visited > kMaxVisited; }

  // The focused descendant of `root` (a reference the caller owns), asked of
  // the application in one call where it offers the collection interface.
  AtspiAccessible* in(AtspiAccessible* root) {
    if (AtspiCollection* coll = atspi_accessible_get_collection_iface(root)) {
      AtspiStateSet* want = atspi_state_set_new(nullptr);
      atspi_state_set_add(want, ATSPI_STATE_FOCUSED);
      AtspiMatchRule* rule = atspi_match_rule_new(want, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                  nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                                                  ATSPI_Collection_MATCH_ALL, FALSE);
      GError* err = nullptr;
      const auto t0 = Steady::now();
      GArray* found = atspi_collection_get_matches(coll, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &err);
      g_object_unref(rule);
      g_object_unref(want);
      g_object_unref(coll);
      if (!failed(err, t0, session) && found != nullptr) {
        AtspiAccessible* hit = found->len > 0 ? g_array_index(found, AtspiAccessible*, 0) : nullptr;
        for (guint i = 1; i < found->len; ++i) g_object_unref(g_array_index(found, AtspiAccessible*, i));
        g_array_free(found, TRUE);
        if (hit != nullptr) return hit;
      }
      if (session.hung) return nullptr;
    }
    return walk(root);
  }

  // Depth first, into shown objects only; a focused object is always shown.
  AtspiAccessible* walk(AtspiAccessible* node) {
    if (out_of_time()) return nullptr;
    ++visited;
    GError* err = nullptr;
    const auto t0 = Steady::now();
    const gint n = atspi_accessible_get_child_count(node, &err);
    if (failed(err, t0, session)) return nullptr;
    for (gint i = 0; i < n && !out_of_time(); ++i) {
      const auto t1 = Steady::now();
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &err);
      if (failed(err, t1, session) || child == nullptr) continue;
      AtspiStateSet* st = states_of(child, session);
      const bool focused = st != nullptr && atspi_state_set_contains(st, ATSPI_STATE_FOCUSED);
      const bool shown = st != nullptr && atspi_state_set_contains(st, ATSPI_STATE_SHOWING);
      if (st != nullptr) g_object_unref(st);
      if (focused) return child;
      AtspiAccessible* deeper = shown ? walk(child) : nullptr;
      g_object_unref(child);
      if (deeper != nullptr) return deeper;
    }
    return nullptr;
  }
};

// The focused element of the foreground application, in its active window,
// else in the window that is the X window in front (while our grab holds
// the keyboard no window of it is active). Only when no application is the
// foreground window's process (its pid may name another process than the
// one that answers for it) are the others asked, and only in a window they
// call active: another application's or another window's text must not pass
// for the foreground window's.
AtspiAccessible* Worker::find_focus(const FrontWindow& front, Session& session) {
  const DWORD pid = front.pid;
  FocusSearch search{session, Steady::now() + kFocusWait - 500ms};
  AtspiAccessible* desktop = atspi_get_desktop(0);
  GError* err = nullptr;
  auto t0 = Steady::now();
  const gint apps = atspi_accessible_get_child_count(desktop, &err);
  if (failed(err, t0, session)) {
    g_object_unref(desktop);
    return nullptr;
  }
  std::vector<std::pair<AtspiAccessible*, bool>> order;  // application, is the foreground's
  for (gint i = 0; i < apps; ++i) {
    t0 = Steady::now();
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
    if (failed(err, t0, session) || app == nullptr) continue;
    t0 = Steady::now();
    const guint app_pid = atspi_accessible_get_process_id(app, &err);
    const bool fg = !failed(err, t0, session) && pid != 0 && app_pid == pid;
    if (fg) order.insert(order.begin(), {app, true});
    else order.emplace_back(app, false);
  }
  g_object_unref(desktop);

  AtspiAccessible* hit = nullptr;
  const bool foreground_known = !order.empty() && order.front().second;
  for (auto [app, fg] : order) {
    if (hit != nullptr || search.out_of_time() || (foreground_known && !fg)) break;
    // A hung application is skipped; the next one gets its own chance.
    Session own;
    FocusSearch per_app{own, search.deadline};
    t0 = Steady::now();
    const gint windows = atspi_accessible_get_child_count(app, &err);
    if (failed(err, t0, own)) continue;
    for (gint i = 0; i < windows && hit == nullptr && !per_app.out_of_time(); ++i) {
      t0 = Steady::now();
      AtspiAccessible* win = atspi_accessible_get_child_at_index(app, i, &err);
      if (failed(err, t0, own) || win == nullptr) continue;
      if (has_state(win, ATSPI_STATE_ACTIVE, own)) {
        remember_active(win);
        hit = per_app.in(win);
      }
      g_object_unref(win);
    }
    if (hit == nullptr && fg && !per_app.out_of_time()) {
      if (AtspiAccessible* win = front_window_of(app, front, own)) {
        hit = per_app.in(win);
        g_object_unref(win);
      }
    }
  }
  // Each answer in time, but too many of them slow (a starved desktop): said
  // as for an application that does not answer, not taken as no field.
  if (hit == nullptr && Steady::now() > search.deadline)
    log::line("[x11] the focused element was not read within {} ms: the applications answered too slowly",
              std::chrono::duration_cast<std::chrono::milliseconds>(kFocusWait - 500ms).count());
  for (auto [app, fg] : order) g_object_unref(app);
  return hit;
}

// A GTK application counts a keyboard grab as losing the focus: while one of
// our grabs holds the keyboard (the bound key is down), its window is not
// active and its focused widget not focused. Its focus is followed here, so
// that it can be read as it was before the grab took it.
void Worker::listen_for_focus() {
  AtspiEventListener* listener = atspi_event_listener_new(
      [](AtspiEvent* e, void* self) {
        // A window that becomes active is focused itself too: only what
        // takes the keys inside it counts.
        if (e->detail1 == 1 && e->source != nullptr) {
          GError* err = nullptr;
          const AtspiRole role = atspi_accessible_get_role(e->source, &err);
          if (err != nullptr) g_error_free(err);
          else if (role != ATSPI_ROLE_FRAME && role != ATSPI_ROLE_WINDOW && role != ATSPI_ROLE_DIALOG &&
                   role != ATSPI_ROLE_APPLICATION)
            static_cast<Worker*>(self)->remember_focus(e->source);
        }
        g_boxed_free(ATSPI_TYPE_EVENT, e);
      },
      this, nullptr);
  AtspiEventListener* activation = atspi_event_listener_new(
      [](AtspiEvent* e, void* self) {
        if (e->detail1 == 1 && e->source != nullptr) static_cast<Worker*>(self)->remember_active(e->source);
        g_boxed_free(ATSPI_TYPE_EVENT, e);
      },
      this, nullptr);
  for (auto [l, event] : {std::pair{listener, "object:state-changed:focused"},
                          std::pair{activation, "object:state-changed:active"}}) {
    GError* err = nullptr;
    if (!atspi_event_listener_register(l, event, &err)) {
      log::line("[x11] the focus of applications cannot be followed ({})", err != nullptr ? err->message : "refused");
      if (err != nullptr) g_error_free(err);
    }
  }
  // What has the focus already, in the window in front.
  Session s;
  AtspiAccessible* now = find_focus(FrontWindow{}, s);
  remember_focus(now);
  if (now != nullptr) g_object_unref(now);
}

AtspiAccessible* Worker::remembered_focus(const FrontWindow& front, Session& s) {
  if (last_focus_ == nullptr || front.pid == 0) return nullptr;
  GError* err = nullptr;
  auto t0 = Steady::now();
  const guint owner = atspi_accessible_get_process_id(last_focus_, &err);
  if (failed(err, t0, s) || owner != front.pid) return nullptr;
  AtspiStateSet* states = states_of(last_focus_, s);
  if (states == nullptr) return nullptr;
  const bool shown =
      atspi_state_set_contains(states, ATSPI_STATE_SHOWING) && !atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
  g_object_unref(states);
  if (!shown) return nullptr;
  // Up to the element's window, the child of its application: the element
  // counts only inside the window in front, not in another window of the
  // same program that is still shown.
  AtspiAccessible* win = static_cast<AtspiAccessible*>(g_object_ref(last_focus_));
  AtspiAccessible* app = nullptr;
  for (int depth = 0; depth < 256 && !s.hung; ++depth) {
    t0 = Steady::now();
    AtspiAccessible* up = atspi_accessible_get_parent(win, &err);
    if (failed(err, t0, s) || up == nullptr) break;
    t0 = Steady::now();
    const AtspiRole role = atspi_accessible_get_role(up, &err);
    if (failed(err, t0, s)) {
      g_object_unref(up);
      break;
    }
    if (role == ATSPI_ROLE_APPLICATION) {
      app = up;
      break;
    }
    g_object_unref(win);
    win = up;
  }
  AtspiAccessible* in_front = app != nullptr ? front_window_of(app, front, s) : nullptr;
  const bool same = in_front != nullptr && in_front == win;
  if (in_front != nullptr) g_object_unref(in_front);
  if (app != nullptr) g_object_unref(app);
  g_object_unref(win);
  return same ? static_cast<AtspiAccessible*>(g_object_ref(last_focus_)) : nullptr;
}

class AtspiUia final : public UiAutomation {
 public:
  AtspiUia(std::shared_future<std::shared_ptr<Worker>> w, std::function<FrontWindow()> front,
           std::function<bool()> focus_held_by_grab)
      : connecting_(std::move(w)), front_(std::move(front)),
        focus_held_by_grab_(std::move(focus_held_by_grab)) {}

  std::shared_ptr<UiaElement> GetFocusedElement() override {
    // The first read waits for the connection, which gives up on its own.
    const std::shared_ptr<Worker> worker = connecting_.valid() ? connecting_.get() : nullptr;
    if (!worker) return nullptr;
    const FrontWindow front = front_();
    auto session = std::make_shared<Session>();
    const bool grabbed = focus_held_by_grab_ && focus_held_by_grab_();
    auto found = worker->run<AtspiAccessible*>(
        [front, session, grabbed, w = worker.get()] {
          AtspiAccessible* hit = w->find_focus(front, *session);
          if (hit != nullptr) {
            w->remember_focus(hit);
          } else if (grabbed) {
            Session own;
            hit = w->remembered_focus(front, own);
            log::line("[x11] nothing is focused while our key grab holds the keyboard; {}",
                      hit != nullptr ? "the element focused before it is read"
                      : own.hung     ? "the element focused before it could not be read"
                                     : "no element focused before it belongs to the window in front");
          }
          return hit;
        },
        kFocusWait);
    if (!found) {
      log::line("[x11] the focused element could not be found in time: an application does not answer");
      return nullptr;
    }
    if (*found == nullptr) return nullptr;
    return std::make_shared<AtspiElement>(std::make_shared<Node>(worker, std::make_shared<Session>(), *found));
  }

 private:
  std::shared_future<std::shared_ptr<Worker>> connecting_;
  std::function<FrontWindow()> front_;
  std::function<bool()> focus_held_by_grab_;
};

}  // namespace

std::unique_ptr<UiAutomation> make_uia(const std::string& display, std::function<FrontWindow()> front,
                                       std::function<bool()> focus_held_by_grab) {
  return std::make_unique<AtspiUia>(Worker::get(display), std::move(front), std::move(focus_held_by_grab));
}

}  // namespace vokra::platform::x11
