// The desktop seam: every operating-system service that hooks, context
// capture, the clipboard and text insertion need, in Win32 vocabulary.
//
// Subsystem code holds a std::shared_ptr<Desktop> and never includes a
// backend. Backends: sim/ (a scriptable in-memory desktop for tests and
// `--platform=sim`) and x11/ (a real X11 session, `--platform=x11`).
//
// Threads: every call is safe from any thread. Low-level hook procedures run
// only on the thread that installed them, from inside that thread's
// GetMessage, exactly as Windows calls them; a thread's message queue exists
// from its first GetMessage or SetWindowsHookEx and is closed (its hooks
// removed) when the thread ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/win_types.h"

namespace vokra::platform {

using namespace vokra::win;  // NOLINT: the seam speaks Win32 names

// dwExtraInfo of every input event this program synthesises. Our own hook
// passes such events on untouched, so the program's keystrokes can never
// start, end or toggle anything (a user may bind F13..F24).
inline constexpr std::uintptr_t kOwnInputTag = 0x564F4B52;  // "VOKR"

// Hooks, thread messages, key state and synthetic input.
class Input {
 public:
  virtual ~Input() = default;

  // Installs a low-level hook (WH_KEYBOARD_LL or WH_MOUSE_LL) for the calling
  // thread; 0 on failure (GetLastError tells why).
  virtual HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc) = 0;
  virtual bool UnhookWindowsHookEx(HHOOK hook) = 0;
  // What the next hook in the chain answers; the system runs the rest of the
  // chain itself, so this only says "not swallowed".
  virtual LRESULT CallNextHookEx(HHOOK hook, int nCode, WPARAM wParam, LPARAM lParam) = 0;

  // Waits for the next message of the calling thread, running hook
  // procedures while it waits. >0: a message; 0: WM_QUIT; -1: error.
  virtual int GetMessageW(MSG* msg) = 0;
  virtual bool TranslateMessage(const MSG& msg) = 0;
  virtual LRESULT DispatchMessageW(const MSG& msg) = 0;
  // Fails (false, ERROR_INVALID_THREAD_ID) when the thread has no queue.
  virtual bool PostThreadMessageW(DWORD thread_id, UINT msg, WPARAM wParam, LPARAM lParam) = 0;
  virtual DWORD GetCurrentThreadId() = 0;
  // Last error of the calling thread, set by failing calls of this seam.
  virtual DWORD GetLastError() = 0;

  // Bit 15 set: the key or button is down now.
  virtual std::int16_t GetAsyncKeyState(int vk) = 0;
  // Tick count (Clock::tick_count) of the latest user input, physical or synthetic.
  virtual bool GetLastInputInfo(DWORD* tick) = 0;
  // Number of events accepted; 0 with GetLastError when input is blocked.
  virtual UINT SendInput(std::span<const INPUT> inputs) = 0;

  // The combinations the hooks swallow, each a set of virtual keys held
  // together; replaces the previous set. Where hooks can only observe (X11),
  // the backend keeps exactly these from the focused application itself.
  virtual void swallow_combinations(const std::vector<std::vector<std::uint32_t>>&) {}
  // A key armed for a while (Escape, the result card's Ctrl+C), which the
  // hooks swallow while the arming holds. Where hooks can only observe, the
  // backend keeps `combination` from the application with the focus in
  // `window` (0: any window) until `until_unix_ms` (Clock::unix_ms), then
  // lets it through again by itself. Each arming replaces what its slot
  // held; an empty combination lets it through at once.
  enum class ArmedSlot { Escape, Card };
  virtual void swallow_armed(ArmedSlot, const std::vector<std::uint32_t>& /*combination*/, HWND /*window*/,
                             std::int64_t /*until_unix_ms*/) {}
};

// Top-level windows, focus and window messages.
struct RECT {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct GUITHREADINFO {
  DWORD flags = 0;
  HWND hwndActive = 0;
  HWND hwndFocus = 0;
  HWND hwndCapture = 0;
  HWND hwndMenuOwner = 0;
  HWND hwndMoveSize = 0;
  HWND hwndCaret = 0;
  RECT rcCaret;
};

class Windows {
 public:
  virtual ~Windows() = default;
  virtual HWND GetForegroundWindow() = 0;
  virtual bool SetForegroundWindow(HWND hwnd) = 0;
  virtual bool BringWindowToTop(HWND hwnd) = 0;
  virtual bool ShowWindow(HWND hwnd, int cmd) = 0;
  // Thread id, 0 for a window that does not exist; *pid when given.
  virtual DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* pid) = 0;
  // Buffer semantics of Win32: at most max_units - 1 UTF-16 units are
  // copied, so a long title can end in half a surrogate pair. None on failure.
  virtual std::optional<std::u16string> GetWindowTextW(HWND hwnd, int max_units) = 0;
  virtual std::optional<std::u16string> GetClassNameW(HWND hwnd, int max_units) = 0;
  virtual bool GetGUIThreadInfo(DWORD thread_id, GUITHREADINFO* info) = 0;
  virtual bool IsWindowVisible(HWND hwnd) = 0;
  virtual bool IsWindowEnabled(HWND hwnd) = 0;
  virtual bool IsChild(HWND parent, HWND child) = 0;
  virtual HWND GetParent(HWND hwnd) = 0;
  virtual std::int32_t GetWindowLongW(HWND hwnd, int index) = 0;
  virtual int GetDlgCtrlID(HWND hwnd) = 0;
  virtual HWND SetFocus(HWND hwnd) = 0;
  virtual bool AttachThreadInput(DWORD attach, DWORD to, bool on) = 0;
  // SendMessageTimeoutW with SMTO_ABORTIFHUNG: false when not delivered.
  // `text` stands for an lParam that points at a NUL-terminated string.
  virtual bool SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                   const std::u16string* text, UINT timeout_ms, LRESULT* result) = 0;
  // Events eventMin..eventMax of every process and thread, out of context
  // (no module, WINEVENT_OUTOFCONTEXT): `proc` runs on the calling thread
  // inside its GetMessageW. The hook goes when that thread ends. 0 on failure.
  virtual HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, WINEVENTPROC proc) = 0;
  // The window's outer rectangle on the virtual screen; false when unknown.
  virtual bool GetWindowRect(HWND, RECT*) { return false; }
};

// Processes and their tokens.
class Processes {
 public:
  virtual ~Processes() = default;
  virtual DWORD GetCurrentProcessId() = 0;
  // Full image path of a process in Win32 form (OpenProcess with limited
  // query rights, QueryFullProcessImageNameW, CloseHandle); none when it
  // cannot be opened or queried. Each call opens the process afresh.
  virtual std::optional<std::string> image_path(DWORD pid) = 0;
  // TokenElevation of the process's token; none when it cannot be read.
  virtual std::optional<bool> token_elevation(DWORD pid) = 0;
  // K32EnumProcesses: at most `max` ids; none when the list cannot be read.
  virtual std::optional<std::vector<DWORD>> EnumProcesses(std::size_t max) = 0;
};

// The clipboard with its ordered formats.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual bool OpenClipboard() = 0;  // no owner window
  virtual bool CloseClipboard() = 0;
  virtual bool EmptyClipboard() = 0;
  // Next format after `format` in enumeration order; 0 at the end.
  virtual UINT EnumClipboardFormats(UINT format) = 0;
  // The whole memory block of a format (GetClipboardData + GlobalSize + GlobalLock).
  virtual std::optional<std::vector<std::uint8_t>> GetClipboardData(UINT format) = 0;
  virtual bool SetClipboardData(UINT format, std::vector<std::uint8_t> bytes) = 0;
  virtual UINT RegisterClipboardFormatW(const std::string& name) = 0;
  virtual DWORD GetClipboardSequenceNumber() = 0;
  virtual HWND GetOpenClipboardWindow() = 0;
  // Waits until another program has read the text of the contents we wrote
  // as sequence number `seq`, until they are replaced, or until `limit`
  // passes; true once they were read. Where the system serves the clipboard
  // itself (Windows, the simulated desktop) nothing can be seen: true.
  virtual bool wait_text_read(DWORD /*seq*/, std::chrono::milliseconds /*limit*/) { return true; }
};

// UI Automation: the focused element, its properties and text patterns.
enum class TextUnit { Character, Format, Word, Line, Paragraph, Page, Document };
enum class Endpoint { Start, End };

class UiaTextRange {
 public:
  virtual ~UiaTextRange() = default;
  virtual std::shared_ptr<UiaTextRange> Clone() = 0;
  virtual void MoveEndpointByRange(Endpoint which, const UiaTextRange& target, Endpoint target_endpoint) = 0;
  // Units actually moved.
  virtual int MoveEndpointByUnit(Endpoint which, TextUnit unit, int count) = 0;
  // At most max_length UTF-16 units; -1 for all.
  virtual std::optional<std::u16string> GetText(int max_length) = 0;
};

class UiaTextPattern {
 public:
  virtual ~UiaTextPattern() = default;
  virtual std::optional<std::vector<std::shared_ptr<UiaTextRange>>> GetSelection() = 0;
  // TextPattern2 only: the caret range and whether the caret is active.
  virtual bool has_caret_range() const = 0;
  virtual std::optional<std::pair<bool, std::shared_ptr<UiaTextRange>>> GetCaretRange() = 0;
};

// The focused element's properties, one read each; none where the read
// (or its variant conversion) failed.
struct UiaElementFacts {
  std::optional<std::int32_t> control_type;  // UIA_*ControlTypeId
  std::optional<std::string> automation_id;
  std::optional<bool> is_value_pattern_available;
  std::optional<bool> is_text_pattern_available;
  std::optional<bool> is_text_pattern2_available;
  std::optional<bool> is_password;
  std::optional<bool> is_keyboard_focusable;
  std::optional<bool> is_enabled;
  std::optional<bool> value_is_read_only;
};

class UiaElement {
 public:
  virtual ~UiaElement() = default;
  virtual UiaElementFacts facts() = 0;
  // GetCurrentPatternAs(ValuePattern) gave an object.
  virtual bool has_value_pattern() = 0;
  // The value pattern's CurrentValue; none when the read fails.
  virtual std::optional<std::u16string> value() = 0;
  // The element's TextPattern2 (its TextPattern interface, with the caret
  // range) and TextPattern; none when the element has no such pattern.
  virtual std::shared_ptr<UiaTextPattern> text_pattern2() = 0;
  virtual std::shared_ptr<UiaTextPattern> text_pattern() = 0;
  virtual std::shared_ptr<UiaElement> parent() = 0;  // raw-view walker; none at the top
};

class UiAutomation {
 public:
  virtual ~UiAutomation() = default;
  // Why the automation object cannot be created (the system's description);
  // none when it can.
  virtual std::optional<std::string> creation_error() { return std::nullopt; }
  // None when nothing has the focus.
  virtual std::shared_ptr<UiaElement> GetFocusedElement() = 0;
};

// System-wide hotkeys (RegisterHotKey / UnregisterHotKey). One combination
// belongs to one registrant on the whole desktop, so a registration can fail
// because another application holds it. The handler runs on the thread that
// delivered the input, with true when the combination went down and false
// when its key went up; it must not block.
inline constexpr UINT MOD_ALT = 0x0001;
inline constexpr UINT MOD_CONTROL = 0x0002;
inline constexpr UINT MOD_SHIFT = 0x0004;
inline constexpr UINT MOD_WIN = 0x0008;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_HOTKEY_ALREADY_REGISTERED = 1409;
inline constexpr DWORD ERROR_HOTKEY_NOT_REGISTERED = 1419;

class Hotkeys {
 public:
  using Handler = std::function<void(bool pressed)>;
  virtual ~Hotkeys() = default;
  // ERROR_SUCCESS, or why the system refused (ERROR_HOTKEY_ALREADY_REGISTERED).
  virtual DWORD RegisterHotKey(int id, UINT modifiers, UINT vk, Handler handler) = 0;
  virtual DWORD UnregisterHotKey(int id) = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Clock& clock() = 0;
  virtual Input& input() = 0;
  virtual Windows& windows() = 0;
  virtual Processes& processes() = 0;
  virtual Clipboard& clipboard() = 0;
  virtual UiAutomation& uia() = 0;
  // A desktop without system hotkeys refuses every registration.
  virtual Hotkeys& hotkeys();
};

// The process-wide desktop, chosen once at start-up (`--platform=sim`).
// Until one is installed, a simulated desktop on the system clock serves.
std::shared_ptr<Desktop> desktop();
void install_desktop(std::shared_ptr<Desktop> d);

}  // namespace vokra::platform
