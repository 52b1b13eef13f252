#include "platform/sim/sim_desktop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <stdexcept>
#include <variant>

#include "platform/sim/virtual_clock.h"

namespace vokra::platform::sim {

namespace {

std::u16string to_u16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    int len = 1;
    if (c < 0x80) { cp = c; }
    else if ((c >> 5) == 6 && i + 1 < s.size()) { cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); len = 2; }
    else if ((c >> 4) == 14 && i + 2 < s.size()) { cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F); len = 3; }
    else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string to_u8(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18)); out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::vector<std::uint8_t> u16_bytes(const std::u16string& s) {  // NUL-terminated, little-endian
  std::vector<std::uint8_t> b;
  for (char16_t c : s) { b.push_back(static_cast<std::uint8_t>(c & 0xFF)); b.push_back(static_cast<std::uint8_t>(c >> 8)); }
  b.push_back(0); b.push_back(0);
  return b;
}

std::u16string bytes_u16(const std::vector<std::uint8_t>& b) {
  std::u16string s;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    char16_t c = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

std::atomic<DWORD> g_next_thread_id{1000};
thread_local DWORD t_thread_id = 0;
thread_local DWORD t_last_error = 0;

DWORD this_thread_id() {
  if (t_thread_id == 0) t_thread_id = g_next_thread_id.fetch_add(1);
  return t_thread_id;
}

std::atomic<std::uint64_t> g_next_hook{1};

}  // namespace

struct HookCall {
  HOOKPROC proc;
  WPARAM wparam;
  KBDLLHOOKSTRUCT kb;
  MSLLHOOKSTRUCT ms;
  bool keyboard;
  LRESULT result = 0;
  bool done = false;
};

struct SimDesktop::Impl {
  struct Hook {
    HHOOK id;
    int kind;
    HOOKPROC proc;
    DWORD tid;
    bool alive = true;
  };
  struct Queue {
    std::deque<std::variant<MSG, std::shared_ptr<HookCall>>> items;
    bool closed = false;
  };
  struct App {
    HWND hwnd = 0;
    HWND focus = 0;  // focused child; == hwnd when the window itself has the focus
    DWORD pid = 0;
    DWORD tid = 0;
    AppSpec spec;
    std::u16string text;
    std::size_t sel_start = 0, sel_end = 0;  // UTF-16 units; caret = sel_end
    std::vector<KeyRecord> keys;
  };

  std::shared_ptr<Clock> clock;
  std::mutex mu;
  std::condition_variable cv;
  std::array<bool, 256> down{};
  DWORD last_input_tick = 0;
  std::vector<Hook> hooks;  // install order
  std::map<DWORD, Queue> queues;
  std::map<int, int> failing_installs;
  bool input_blocked = false;
  std::chrono::milliseconds hook_timeout{1000};
  std::map<HWND, App> apps;
  HWND foreground = 0;
  HWND next_hwnd = 0x10010;
  DWORD next_pid = 4100;
  DWORD own_pid = 4000;
  // Clipboard.
  std::vector<std::pair<UINT, std::vector<std::uint8_t>>> clip;
  DWORD clip_seq = 1;
  DWORD clip_open_by = 0;   // thread id
  HWND clip_holder = 0;     // a simulated window keeping it open
  std::map<std::string, UINT> formats;
  UINT next_format = 0xC000;
  // System hotkeys: the program's (owner 0) and other applications' (owner
  // = their window), one registrant per combination.
  struct HotkeyReg {
    int id = 0;
    UINT mods = 0;
    UINT vk = 0;
    HWND owner = 0;
    Hotkeys::Handler handler;
  };
  std::vector<HotkeyReg> hotkey_regs;
  std::map<DWORD, int> hotkey_held;  // main key -> id of the program's hotkey it fired

  // Caller holds mu.
  UINT modifier_state() const {
    UINT m = 0;
    if (down[VK_LMENU] || down[VK_RMENU]) m |= MOD_ALT;
    if (down[VK_LCONTROL] || down[VK_RCONTROL]) m |= MOD_CONTROL;
    if (down[VK_LSHIFT] || down[VK_RSHIFT]) m |= MOD_SHIFT;
    if (down[VK_LWIN] || down[VK_RWIN]) m |= MOD_WIN;
    return m;
  }
  bool combination_taken(UINT mods, UINT vk) const {
    for (const auto& r : hotkey_regs)
      if (r.mods == mods && r.vk == vk) return true;
    return false;
  }
  // Whether a key event that no hook swallowed is a hotkey; sets the handler
  // call to make once the lock is released. Caller holds mu.
  bool take_hotkey(DWORD vk, bool is_down, std::function<void()>& call);

  App* app_of(HWND h) {
    for (auto& [hwnd, app] : apps)
      if (hwnd == h || app.focus == h) return &app;
    return nullptr;
  }

  LRESULT call_hook(const Hook& h, const std::shared_ptr<HookCall>& call);
  bool deliver_key(DWORD vk, bool down, DWORD flags, DWORD scan, std::uintptr_t extra, bool injected);
  bool deliver_mouse(DWORD button, bool down, std::uintptr_t extra, bool injected);
  void app_receives(DWORD vk, bool down, bool injected, DWORD flags);
  void paste_into(App& app);
  void thread_ended(DWORD tid);
};

namespace {
// Closes the queues of a thread that ends, on every desktop it touched, and
// removes its hooks, as Windows does.
struct ThreadExit {
  std::vector<std::weak_ptr<SimDesktop::Impl>> desktops;
  ~ThreadExit() {
    for (auto& w : desktops)
      if (auto d = w.lock()) d->thread_ended(t_thread_id);
  }
};
thread_local ThreadExit t_exit;
}  // namespace

void SimDesktop::Impl::thread_ended(DWORD tid) {
  std::lock_guard lock(mu);
  auto it = queues.find(tid);
  if (it != queues.end()) {
    it->second.closed = true;
    for (auto& item : it->second.items)
      if (auto* c = std::get_if<std::shared_ptr<HookCall>>(&item)) (*c)->done = true;
    it->second.items.clear();
  }
  std::erase_if(hooks, [&](const Hook& h) { return h.tid == tid; });
  cv.notify_all();
}

LRESULT SimDesktop::Impl::call_hook(const Hook& h, const std::shared_ptr<HookCall>& call) {
  if (h.tid == this_thread_id()) {  // input sent from the hook thread itself
    return h.proc(HC_ACTION, call->wparam,
                  call->keyboard ? reinterpret_cast<LPARAM>(&call->kb) : reinterpret_cast<LPARAM>(&call->ms));
  }
  std::unique_lock lock(mu);
  auto q = queues.find(h.tid);
  if (q == queues.end() || q->second.closed) return 0;
  q->second.items.emplace_back(call);
  cv.notify_all();
  if (!cv.wait_for(lock, hook_timeout, [&] { return call->done; })) {
    // Like Windows: a procedure slower than the time-out is skipped and its
    // hook silently removed from the chain.
    for (auto& hk : hooks)
      if (hk.id == h.id) hk.alive = false;
    return 0;
  }
  return call->result;
}

bool SimDesktop::Impl::take_hotkey(DWORD vk, bool is_down, std::function<void()>& call) {
  if (!is_down) {
    // The release of a fired hotkey is reported; the key-up itself goes on
    // to the application, as with system hotkeys.
    auto held = hotkey_held.find(vk);
    if (held == hotkey_held.end()) return false;
    for (const auto& r : hotkey_regs)
      if (r.owner == 0 && r.id == held->second && r.handler) call = [h = r.handler] { h(false); };
    hotkey_held.erase(held);
    return false;
  }
  const UINT mods = modifier_state();
  for (const auto& r : hotkey_regs) {
    if (r.vk != vk || r.mods != mods) continue;
    if (r.owner != 0) {
      if (App* holder = app_of(r.owner)) holder->keys.push_back({vk, true, false, 0});
    } else if (!hotkey_held.count(vk)) {  // auto-repeat fires once
      hotkey_held[vk] = r.id;
      if (r.handler) call = [h = r.handler] { h(true); };
    }
    return true;
  }
  return false;
}

void SimDesktop::Impl::app_receives(DWORD vk, bool is_down, bool injected, DWORD flags) {
  App* app = app_of(foreground);
  if (!app) return;
  app->keys.push_back({vk, is_down, injected, flags});
  bool ctrl = down[VK_LCONTROL] || down[VK_RCONTROL];
  if (is_down && vk == 'V' && ctrl) paste_into(*app);
}

void SimDesktop::Impl::paste_into(App& app) {
  for (auto& [fmt, bytes] : clip) {
    if (fmt != CF_UNICODETEXT) continue;
    std::u16string t = bytes_u16(bytes);
    std::size_t a = std::min(app.sel_start, app.text.size()), b = std::min(app.sel_end, app.text.size());
    if (a > b) std::swap(a, b);
    app.text.replace(a, b - a, t);
    app.sel_start = app.sel_end = a + t.size();
    return;
  }
}

bool SimDesktop::Impl::deliver_key(DWORD vk, bool is_down, DWORD flags, DWORD scan, std::uintptr_t extra,
                                   bool injected) {
  vk &= 0xFF;
  std::vector<Hook> chain;
  auto call = std::make_shared<HookCall>();
  {
    std::lock_guard lock(mu);
    last_input_tick = clock->tick_count();
    if (!injected) down[vk] = is_down;  // the hardware state changes before any hook runs
    bool alt = down[VK_LMENU] || down[VK_RMENU];
    bool ctrl = down[VK_LCONTROL] || down[VK_RCONTROL];
    if (alt) flags |= LLKHF_ALTDOWN;
    if (!is_down) flags |= LLKHF_UP;
    bool sys = alt && !ctrl;
    call->wparam = is_down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
    call->kb = KBDLLHOOKSTRUCT{vk, scan, flags, static_cast<DWORD>(last_input_tick), extra};
    call->keyboard = true;
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
      if (it->kind == WH_KEYBOARD_LL && it->alive) chain.push_back(*it);
  }
  bool swallowed = false;
  for (auto& h : chain) {
    auto one = std::make_shared<HookCall>(*call);
    one->proc = h.proc;
    if (call_hook(h, one) != 0) { swallowed = true; break; }
  }
  std::function<void()> hotkey_call;
  bool delivered = false;
  {
    std::lock_guard lock(mu);
    if (swallowed) return false;
    if (injected) down[vk] = is_down;
    if (!take_hotkey(vk, is_down, hotkey_call)) {
      app_receives(vk, is_down, injected, call->kb.flags);
      delivered = true;
    }
  }
  if (hotkey_call) hotkey_call();
  return delivered;
}

bool SimDesktop::Impl::deliver_mouse(DWORD button, bool is_down, std::uintptr_t extra, bool injected) {
  std::vector<Hook> chain;
  auto call = std::make_shared<HookCall>();
  {
    std::lock_guard lock(mu);
    last_input_tick = clock->tick_count();
    if (!injected) down[button] = is_down;
    DWORD xb = button == VK_XBUTTON1 ? XBUTTON1 : button == VK_XBUTTON2 ? XBUTTON2 : 0;
    if (button == VK_MBUTTON) call->wparam = is_down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    else call->wparam = is_down ? WM_XBUTTONDOWN : WM_XBUTTONUP;
    call->ms = MSLLHOOKSTRUCT{{}, xb << 16, injected ? LLMHF_INJECTED : 0u, static_cast<DWORD>(last_input_tick), extra};
    call->keyboard = false;
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
      if (it->kind == WH_MOUSE_LL && it->alive) chain.push_back(*it);
  }
  bool swallowed = false;
  for (auto& h : chain) {
    auto one = std::make_shared<HookCall>(*call);
    one->proc = h.proc;
    if (call_hook(h, one) != 0) { swallowed = true; break; }
  }
  std::lock_guard lock(mu);
  if (swallowed) return false;
  if (injected) down[button] = is_down;
  app_receives(button, is_down, injected, 0);
  return true;
}

// ---------------------------------------------------------------------------
namespace {

class SimInput final : public Input {
 public:
  explicit SimInput(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}

  HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc) override {
    std::lock_guard lock(d_->mu);
    if (idHook != WH_KEYBOARD_LL && idHook != WH_MOUSE_LL) return fail(ERROR_HOOK_NEEDS_HMOD);
    if (auto& n = d_->failing_installs[idHook]; n > 0) {
      --n;
      return fail(ERROR_ACCESS_DENIED);
    }
    ensure_queue();
    HHOOK id = g_next_hook.fetch_add(1);
    d_->hooks.push_back({id, idHook, proc, this_thread_id(), true});
    return id;
  }

  bool UnhookWindowsHookEx(HHOOK hook) override {
    std::lock_guard lock(d_->mu);
    auto n = std::erase_if(d_->hooks, [&](const auto& h) { return h.id == hook; });
    if (n == 0) t_last_error = 1404;  // ERROR_INVALID_HOOK_HANDLE
    return n > 0;
  }

  LRESULT CallNextHookEx(HHOOK, int, WPARAM, LPARAM) override { return 0; }

  int GetMessageW(MSG* msg) override {
    std::unique_lock lock(d_->mu);
    auto& q = ensure_queue();
    for (;;) {
      d_->cv.wait(lock, [&] { return !q.items.empty() || q.closed; });
      if (q.closed) return -1;
      auto item = std::move(q.items.front());
      q.items.pop_front();
      if (auto* call = std::get_if<std::shared_ptr<HookCall>>(&item)) {
        auto c = *call;
        lock.unlock();
        LRESULT r = c->proc(HC_ACTION, c->wparam,
                            c->keyboard ? reinterpret_cast<LPARAM>(&c->kb) : reinterpret_cast<LPARAM>(&c->ms));
        lock.lock();
        c->result = r;
        c->done = true;
        d_->cv.notify_all();
        continue;
      }
      *msg = std::get<MSG>(item);
      return msg->message == WM_QUIT ? 0 : 1;
    }
  }

  bool TranslateMessage(const MSG&) override { return false; }
  LRESULT DispatchMessageW(const MSG&) override { return 0; }

  bool PostThreadMessageW(DWORD thread_id, UINT msg, WPARAM wParam, LPARAM lParam) override {
    std::lock_guard lock(d_->mu);
    auto it = d_->queues.find(thread_id);
    if (it == d_->queues.end() || it->second.closed) {
      t_last_error = ERROR_INVALID_THREAD_ID;
      return false;
    }
    it->second.items.emplace_back(MSG{0, msg, wParam, lParam, 0});
    d_->cv.notify_all();
    return true;
  }

  DWORD GetCurrentThreadId() override { return this_thread_id(); }
  DWORD GetLastError() override { return t_last_error; }

  std::int16_t GetAsyncKeyState(int vk) override {
    std::lock_guard lock(d_->mu);
    auto is = [&](int k) { return d_->down[static_cast<std::size_t>(k) & 0xFF]; };
    bool on = false;
    switch (vk) {
      case VK_SHIFT: on = is(VK_LSHIFT) || is(VK_RSHIFT); break;
      case VK_CONTROL: on = is(VK_LCONTROL) || is(VK_RCONTROL); break;
      case VK_MENU: on = is(VK_LMENU) || is(VK_RMENU); break;
      default: on = vk >= 0 && vk < 256 && is(vk);
    }
    return on ? static_cast<std::int16_t>(0x8000) : 0;
  }

  bool GetLastInputInfo(DWORD* tick) override {
    std::lock_guard lock(d_->mu);
    *tick = d_->last_input_tick;
    return true;
  }

  UINT SendInput(std::span<const INPUT> inputs) override {
    {
      std::lock_guard lock(d_->mu);
      if (d_->input_blocked) {
        t_last_error = ERROR_ACCESS_DENIED;
        return 0;
      }
    }
    UINT n = 0;
    for (const auto& in : inputs) {
      if (in.type == INPUT_KEYBOARD) {
        DWORD flags = LLKHF_INJECTED | ((in.ki.dwFlags & KEYEVENTF_EXTENDEDKEY) ? LLKHF_EXTENDED : 0u);
        d_->deliver_key(in.ki.wVk, !(in.ki.dwFlags & KEYEVENTF_KEYUP), flags, in.ki.wScan, in.ki.dwExtraInfo, true);
      } else {
        DWORD f = in.mi.dwFlags;
        DWORD button = (f & (MOUSEEVENTF_MIDDLEDOWN | MOUSEEVENTF_MIDDLEUP)) ? VK_MBUTTON
                       : in.mi.mouseData == XBUTTON2                         ? VK_XBUTTON2
                                                                              : VK_XBUTTON1;
        bool down = f & (MOUSEEVENTF_MIDDLEDOWN | MOUSEEVENTF_XDOWN);
        d_->deliver_mouse(button, down, in.mi.dwExtraInfo, true);
      }
      ++n;
    }
    t_last_error = 0;
    return n;
  }

 private:
  HHOOK fail(DWORD err) {
    t_last_error = err;
    return 0;
  }
  // Caller holds mu.
  SimDesktop::Impl::Queue& ensure_queue() {
    DWORD tid = this_thread_id();
    auto [it, fresh] = d_->queues.try_emplace(tid);
    if (fresh) t_exit.desktops.push_back(d_);
    return it->second;
  }

  std::shared_ptr<SimDesktop::Impl> d_;
};

class SimWindows final : public Windows {
 public:
  explicit SimWindows(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}
  HWND GetForegroundWindow() override { std::lock_guard l(d_->mu); return d_->foreground; }
  bool SetForegroundWindow(HWND h) override {
    std::lock_guard l(d_->mu);
    if (!d_->apps.count(h)) return false;
    d_->foreground = h;
    return true;
  }
  bool BringWindowToTop(HWND h) override { std::lock_guard l(d_->mu); return d_->app_of(h) != nullptr; }
  bool ShowWindow(HWND h, int) override { std::lock_guard l(d_->mu); return d_->app_of(h) != nullptr; }
  DWORD GetWindowThreadProcessId(HWND h, DWORD* pid) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    if (pid) *pid = a ? a->pid : 0;
    return a ? a->tid : 0;
  }
  std::optional<std::string> GetWindowTextW(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    if (!a) return std::nullopt;
    return h == a->hwnd ? a->spec.title : std::string();
  }
  std::optional<std::string> GetClassNameW(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    if (!a) return std::nullopt;
    return h == a->hwnd ? a->spec.class_name : a->spec.focus_class;
  }
  bool GetGUIThreadInfo(DWORD tid, GUITHREADINFO* info) override {
    std::lock_guard l(d_->mu);
    for (auto& [h, a] : d_->apps) {
      if (a.tid != tid) continue;
      *info = GUITHREADINFO{};
      info->hwndActive = a.hwnd;
      info->hwndFocus = a.focus;
      if (a.spec.has_caret) {
        info->hwndCaret = a.focus;
        info->rcCaret = RECT{10, 10, 11, 26};
      }
      return true;
    }
    return false;
  }
  bool IsWindowVisible(HWND h) override { std::lock_guard l(d_->mu); return d_->app_of(h) != nullptr; }
  bool IsWindowEnabled(HWND h) override { std::lock_guard l(d_->mu); return d_->app_of(h) != nullptr; }
  bool IsChild(HWND parent, HWND child) override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(parent);
    return it != d_->apps.end() && it->second.focus == child && child != parent;
  }
  HWND GetParent(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    return a && a->focus == h && h != a->hwnd ? a->hwnd : 0;
  }
  std::int32_t GetWindowLongW(HWND h, int index) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    return a && index == GWL_STYLE ? a->spec.style : 0;
  }
  int GetDlgCtrlID(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    return a && h != a->hwnd ? 15 : 0;
  }
  HWND SetFocus(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    if (!a) return 0;
    HWND prev = a->focus;
    a->focus = h;
    return prev;
  }
  bool AttachThreadInput(DWORD, DWORD, bool) override { return true; }
  bool SendMessageTimeoutW(HWND h, UINT msg, WPARAM wp, LPARAM, const std::u16string* text, UINT,
                           LRESULT* result) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    if (!a) return false;
    LRESULT r = 0;
    switch (msg) {
      case WM_GETTEXTLENGTH: r = static_cast<LRESULT>(a->text.size()); break;
      case EM_GETSEL: r = static_cast<LRESULT>((a->sel_start & 0xFFFF) | ((a->sel_end & 0xFFFF) << 16)); break;
      case WM_PASTE: d_->paste_into(*a); break;
      case EM_REPLACESEL:
        if (text) {
          std::size_t s = std::min(a->sel_start, a->text.size()), e = std::min(a->sel_end, a->text.size());
          a->text.replace(s, e - s, *text);
          a->sel_start = a->sel_end = s + text->size();
        }
        break;
      default: (void)wp; break;
    }
    if (result) *result = r;
    return true;
  }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
};

class SimProcesses final : public Processes {
 public:
  explicit SimProcesses(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}
  DWORD GetCurrentProcessId() override { return d_->own_pid; }
  std::optional<std::string> image_path(DWORD pid) override {
    std::lock_guard l(d_->mu);
    if (pid == d_->own_pid) return std::string("C:\\Program Files\\Vokra\\vokra.exe");
    for (auto& [h, a] : d_->apps)
      if (a.pid == pid) return "C:\\Program Files\\Sim\\" + a.spec.process;
    return std::nullopt;
  }
  std::optional<bool> token_elevation(DWORD pid) override {
    std::lock_guard l(d_->mu);
    if (pid == d_->own_pid) return false;
    for (auto& [h, a] : d_->apps)
      if (a.pid == pid) return a.spec.elevated;
    return std::nullopt;
  }
  std::optional<std::vector<DWORD>> EnumProcesses(std::size_t max) override {
    std::lock_guard l(d_->mu);
    std::vector<DWORD> ids{0, d_->own_pid};
    for (auto& [h, a] : d_->apps) ids.push_back(a.pid);
    if (ids.size() > max) ids.resize(max);
    return ids;
  }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
};

class SimClipboard final : public Clipboard {
 public:
  explicit SimClipboard(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}
  bool OpenClipboard() override {
    std::lock_guard l(d_->mu);
    DWORD me = this_thread_id();
    if (d_->clip_holder != 0 || (d_->clip_open_by != 0 && d_->clip_open_by != me)) {
      t_last_error = ERROR_ACCESS_DENIED;
      return false;
    }
    d_->clip_open_by = me;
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
    bool take = format == 0;
    for (auto& [f, b] : d_->clip) {
      if (take) return f;
      if (f == format) take = true;
    }
    return 0;
  }
  std::optional<std::vector<std::uint8_t>> GetClipboardData(UINT format) override {
    std::lock_guard l(d_->mu);
    if (d_->clip_open_by != this_thread_id()) return std::nullopt;
    for (auto& [f, b] : d_->clip)
      if (f == format) return b;
    return std::nullopt;
  }
  bool SetClipboardData(UINT format, std::vector<std::uint8_t> bytes) override {
    std::lock_guard l(d_->mu);
    if (d_->clip_open_by != this_thread_id()) return false;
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
  HWND GetOpenClipboardWindow() override { std::lock_guard l(d_->mu); return d_->clip_holder; }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
};

// UI Automation over a simulated application's text: the focused element is
// an edit control whose text pattern (with caret range) reads the app text.
class SimRange final : public UiaTextRange {
 public:
  SimRange(std::shared_ptr<SimDesktop::Impl> d, HWND h, std::size_t s, std::size_t e)
      : d_(std::move(d)), h_(h), s_(s), e_(e) {}
  std::shared_ptr<UiaTextRange> Clone() override { return std::make_shared<SimRange>(d_, h_, s_, e_); }
  void MoveEndpointByRange(Endpoint which, const UiaTextRange& target, Endpoint te) override {
    auto& t = static_cast<const SimRange&>(target);
    std::size_t v = te == Endpoint::Start ? t.s_ : t.e_;
    if (which == Endpoint::Start) { s_ = v; e_ = std::max(e_, v); }
    else { e_ = v; s_ = std::min(s_, v); }
  }
  int MoveEndpointByUnit(Endpoint which, TextUnit unit, int count) override {
    std::size_t len = length();
    std::size_t& p = which == Endpoint::Start ? s_ : e_;
    long target = unit == TextUnit::Document ? (count < 0 ? 0 : static_cast<long>(len))
                                             : static_cast<long>(p) + count;
    target = std::clamp<long>(target, 0, static_cast<long>(len));
    int moved = static_cast<int>(target - static_cast<long>(p));
    p = static_cast<std::size_t>(target);
    if (s_ > e_) (which == Endpoint::Start ? e_ : s_) = p;
    return unit == TextUnit::Document ? (moved != 0) : moved;
  }
  std::optional<std::u16string> GetText(int max_length) override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    if (it == d_->apps.end()) return std::nullopt;
    auto& t = it->second.text;
    std::size_t s = std::min(s_, t.size()), e = std::min(e_, t.size());
    std::u16string out = t.substr(s, e - s);
    if (max_length >= 0 && out.size() > static_cast<std::size_t>(max_length)) out.resize(static_cast<std::size_t>(max_length));
    return out;
  }

 private:
  std::size_t length() {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    return it == d_->apps.end() ? 0 : it->second.text.size();
  }
  std::shared_ptr<SimDesktop::Impl> d_;
  HWND h_;
  std::size_t s_, e_;
};

class SimTextPattern final : public UiaTextPattern {
 public:
  SimTextPattern(std::shared_ptr<SimDesktop::Impl> d, HWND h) : d_(std::move(d)), h_(h) {}
  std::optional<std::vector<std::shared_ptr<UiaTextRange>>> GetSelection() override {
    auto [s, e] = sel();
    return std::vector<std::shared_ptr<UiaTextRange>>{std::make_shared<SimRange>(d_, h_, s, e)};
  }
  bool has_caret_range() const override { return true; }
  std::optional<std::pair<bool, std::shared_ptr<UiaTextRange>>> GetCaretRange() override {
    auto [s, e] = sel();
    return std::make_pair(true, std::static_pointer_cast<UiaTextRange>(std::make_shared<SimRange>(d_, h_, e, e)));
  }

 private:
  std::pair<std::size_t, std::size_t> sel() {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    if (it == d_->apps.end()) return {0, 0};
    return {std::min(it->second.sel_start, it->second.sel_end), std::max(it->second.sel_start, it->second.sel_end)};
  }
  std::shared_ptr<SimDesktop::Impl> d_;
  HWND h_;
};

class SimElement final : public UiaElement {
 public:
  SimElement(std::shared_ptr<SimDesktop::Impl> d, HWND h) : d_(std::move(d)), h_(h) {}
  UiaElementFacts facts() override {
    std::lock_guard l(d_->mu);
    UiaElementFacts f;
    auto it = d_->apps.find(h_);
    if (it == d_->apps.end()) return f;
    f.control_type = 50004;  // Edit
    f.class_name = it->second.spec.focus_class;
    f.is_enabled = f.is_keyboard_focusable = f.has_keyboard_focus = true;
    f.value_pattern = true;
    f.value_is_read_only = (it->second.spec.style & ES_READONLY) != 0;
    return f;
  }
  std::optional<std::string> value() override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h_);
    if (it == d_->apps.end()) return std::nullopt;
    return to_u8(it->second.text);
  }
  std::shared_ptr<UiaTextPattern> text_pattern() override { return std::make_shared<SimTextPattern>(d_, h_); }
  std::shared_ptr<UiaElement> parent() override { return nullptr; }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
  HWND h_;
};

class SimUia final : public UiAutomation {
 public:
  explicit SimUia(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}
  std::shared_ptr<UiaElement> GetFocusedElement() override {
    std::lock_guard l(d_->mu);
    if (!d_->apps.count(d_->foreground)) return nullptr;
    return std::make_shared<SimElement>(d_, d_->foreground);
  }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
};

class SimHotkeys final : public Hotkeys {
 public:
  explicit SimHotkeys(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}
  DWORD RegisterHotKey(int id, UINT modifiers, UINT vk, Handler handler) override {
    std::lock_guard l(d_->mu);
    const UINT mods = modifiers & (MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN);
    for (const auto& r : d_->hotkey_regs)
      if (r.owner == 0 && r.id == id) return ERROR_HOTKEY_ALREADY_REGISTERED;
    if (d_->combination_taken(mods, vk & 0xFF)) return ERROR_HOTKEY_ALREADY_REGISTERED;
    d_->hotkey_regs.push_back({id, mods, vk & 0xFF, 0, std::move(handler)});
    return ERROR_SUCCESS;
  }
  DWORD UnregisterHotKey(int id) override {
    std::lock_guard l(d_->mu);
    auto n = std::erase_if(d_->hotkey_regs, [&](const auto& r) { return r.owner == 0 && r.id == id; });
    std::erase_if(d_->hotkey_held, [&](const auto& h) { return h.second == id; });
    return n ? ERROR_SUCCESS : ERROR_HOTKEY_NOT_REGISTERED;
  }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
};

}  // namespace

// ---------------------------------------------------------------------------
struct SimDesktop::Parts {
  std::unique_ptr<SimInput> input;
  std::unique_ptr<SimWindows> windows;
  std::unique_ptr<SimProcesses> processes;
  std::unique_ptr<SimClipboard> clipboard;
  std::unique_ptr<SimUia> uia;
  std::unique_ptr<SimHotkeys> hotkeys;
};

std::shared_ptr<SimDesktop> SimDesktop::create(std::shared_ptr<Clock> clock) {
  return std::shared_ptr<SimDesktop>(new SimDesktop(std::move(clock)));
}

SimDesktop::SimDesktop(std::shared_ptr<Clock> clock) : impl_(std::make_shared<Impl>()) {
  impl_->clock = std::move(clock);
  impl_->last_input_tick = impl_->clock->tick_count();
  parts_.reset(new Parts{std::make_unique<SimInput>(impl_), std::make_unique<SimWindows>(impl_),
                         std::make_unique<SimProcesses>(impl_), std::make_unique<SimClipboard>(impl_),
                         std::make_unique<SimUia>(impl_), std::make_unique<SimHotkeys>(impl_)});
}

SimDesktop::~SimDesktop() = default;

Clock& SimDesktop::clock() { return *impl_->clock; }
Input& SimDesktop::input() { return *parts_->input; }
Windows& SimDesktop::windows() { return *parts_->windows; }
Processes& SimDesktop::processes() { return *parts_->processes; }
Clipboard& SimDesktop::clipboard() { return *parts_->clipboard; }
UiAutomation& SimDesktop::uia() { return *parts_->uia; }
Hotkeys& SimDesktop::hotkeys() { return *parts_->hotkeys; }

bool SimDesktop::hold_hotkey(HWND app, UINT modifiers, UINT vk) {
  std::lock_guard lock(impl_->mu);
  const UINT mods = modifiers & (MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN);
  if (app == 0 || !impl_->apps.count(app) || impl_->combination_taken(mods, vk & 0xFF)) return false;
  impl_->hotkey_regs.push_back({0, mods, vk & 0xFF, app, {}});
  return true;
}

void SimDesktop::release_hotkey(HWND app, UINT modifiers, UINT vk) {
  std::lock_guard lock(impl_->mu);
  const UINT mods = modifiers & (MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN);
  std::erase_if(impl_->hotkey_regs, [&](const auto& r) { return r.owner == app && r.mods == mods && r.vk == (vk & 0xFF); });
}

std::vector<std::pair<UINT, UINT>> SimDesktop::program_hotkeys() {
  std::lock_guard lock(impl_->mu);
  std::vector<std::pair<UINT, UINT>> out;
  for (const auto& r : impl_->hotkey_regs)
    if (r.owner == 0) out.emplace_back(r.mods, r.vk);
  return out;
}

bool SimDesktop::key(DWORD vk, bool down, bool extended) {
  DWORD scan = ((vk * 7) & 0x7F) | 1;  // any non-zero code: physical keys have one
  return impl_->deliver_key(vk, down, extended ? LLKHF_EXTENDED : 0u, scan, 0, false);
}

void SimDesktop::hold(DWORD vk, std::chrono::milliseconds for_ms, std::chrono::milliseconds repeat_ms) {
  auto* vc = dynamic_cast<VirtualClock*>(impl_->clock.get());
  if (!vc) throw std::logic_error("hold needs a virtual clock");
  key(vk, true);
  for (auto left = for_ms; left.count() > 0; left -= repeat_ms) {
    vc->advance(std::min(left, repeat_ms));
    if (left > repeat_ms) key(vk, true);
  }
}

void SimDesktop::lose_key_up(DWORD vk) {
  std::lock_guard lock(impl_->mu);
  impl_->down[vk & 0xFF] = false;
  impl_->last_input_tick = impl_->clock->tick_count();
}

bool SimDesktop::mouse(DWORD button_vk, bool down) { return impl_->deliver_mouse(button_vk, down, 0, false); }

void SimDesktop::drop_hooks() {
  std::lock_guard lock(impl_->mu);
  for (auto& h : impl_->hooks) h.alive = false;
}

void SimDesktop::fail_hook_installs(int idHook, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->failing_installs[idHook] = count;
}

void SimDesktop::block_synthetic_input(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->input_blocked = on;
}

void SimDesktop::set_hook_timeout(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->mu);
  impl_->hook_timeout = t;
}

int SimDesktop::live_hooks(int idHook) {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->hooks.begin(), impl_->hooks.end(),
                                        [&](const auto& h) { return h.kind == idHook && h.alive; }));
}

HWND SimDesktop::add_app(const AppSpec& spec) {
  std::lock_guard lock(impl_->mu);
  Impl::App app;
  app.hwnd = impl_->next_hwnd;
  impl_->next_hwnd += 0x10;
  app.focus = spec.focus_class.empty() ? app.hwnd : app.hwnd + 2;
  app.pid = impl_->next_pid;
  impl_->next_pid += 4;
  app.tid = g_next_thread_id.fetch_add(1);
  app.spec = spec;
  HWND h = app.hwnd;
  impl_->apps.emplace(h, std::move(app));
  return h;
}

HWND SimDesktop::find_app(const std::string& process) {
  std::lock_guard lock(impl_->mu);
  for (auto& [h, a] : impl_->apps)
    if (a.spec.process == process) return h;
  return 0;
}

void SimDesktop::set_foreground(HWND hwnd) {
  std::lock_guard lock(impl_->mu);
  impl_->foreground = hwnd;
}

std::string SimDesktop::app_text(HWND hwnd) {
  std::lock_guard lock(impl_->mu);
  auto* a = impl_->app_of(hwnd);
  return a ? to_u8(a->text) : std::string();
}

void SimDesktop::set_app_text(HWND hwnd, const std::string& utf8) {
  std::lock_guard lock(impl_->mu);
  if (auto* a = impl_->app_of(hwnd)) {
    a->text = to_u16(utf8);
    a->sel_start = a->sel_end = a->text.size();
  }
}

std::vector<KeyRecord> SimDesktop::app_keys(HWND hwnd) {
  std::lock_guard lock(impl_->mu);
  auto* a = impl_->app_of(hwnd);
  return a ? a->keys : std::vector<KeyRecord>{};
}

std::optional<std::string> SimDesktop::clipboard_text() {
  std::lock_guard lock(impl_->mu);
  for (auto& [f, b] : impl_->clip)
    if (f == CF_UNICODETEXT) return to_u8(bytes_u16(b));
  return std::nullopt;
}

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

void SimDesktop::hold_clipboard(HWND holder, bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->clip_holder = on ? holder : 0;
}

}  // namespace vokra::platform::sim
