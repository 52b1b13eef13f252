#include "window/foreground_watcher.h"

#include <thread>

#include "common/threads.h"

namespace vokra::window {

namespace {

// The hook procedure is a plain function pointer; it finds its watcher
// through the thread it runs on, which is the one that installed it.
thread_local const ForegroundWatcher* t_watcher = nullptr;

void on_foreground_changed(platform::HWINEVENTHOOK, platform::DWORD, platform::HWND, platform::LONG, platform::LONG,
                           platform::DWORD, platform::DWORD) {
  const ForegroundWatcher* w = t_watcher;
  if (w == nullptr || w->active_show_id == nullptr || !w->raise_overlay) return;
  // The show id belongs to the application's state: it is read only while
  // the lifeline holds, as the state goes once the line is cut.
  const auto show_current = [w] {
    bool current = false;
    const auto read = [&] { current = w->active_show_id->load() != 0; };
    if (w->lifeline) (void)w->lifeline->use(read);
    else read();
    return current;
  };
  if (!show_current()) return;
  // Let the new foreground window finish coming up before going above it.
  w->desktop->clock().sleep_for(w->delay);
  // Any show will do: a new one also wants to be on top.
  const auto raise_if_current = [w] {
    if (w->active_show_id->load() != 0) w->raise_overlay();
  };
  if (w->lifeline) (void)w->lifeline->use(raise_if_current);
  else raise_if_current();
}

}  // namespace

void watch_foreground_window(const ForegroundWatcher& watcher) {
  t_watcher = &watcher;
  auto& input = watcher.desktop->input();
  // Without the hook the loop waits for nothing, which is harmless.
  (void)watcher.desktop->windows().SetWinEventHook(platform::EVENT_SYSTEM_FOREGROUND, platform::EVENT_SYSTEM_FOREGROUND,
                                                   &on_foreground_changed);
  platform::MSG msg;
  for (;;) {
    int r = input.GetMessageW(&msg);
    if (r == 0 || r == -1) break;
    input.TranslateMessage(msg);
    input.DispatchMessageW(msg);
  }
  t_watcher = nullptr;
}

void start_foreground_watcher(ForegroundWatcher watcher) {
  try {
    std::thread([w = std::move(watcher)] { run_guarded([&] { watch_foreground_window(w); }); }).detach();
  } catch (const std::system_error& e) {
    panic(std::string("failed to start the foreground watcher thread: ") + e.what());
  }
}

}  // namespace vokra::window
