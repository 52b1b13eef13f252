// The global-shortcut facility: accelerator texts, registration on the UI
// thread of a running shell, the first registrant winning, and handlers run
// on the UI thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "keyboard/global_shortcuts.h"
#include "shell/shell.h"

namespace vokra::shell {
namespace {

using namespace std::chrono_literals;

// `modifiers` and `vk` are compared only in accepted rows; the zeros in rejected rows are not
// checked.
struct ParseCase {
  const char* text;
  std::uint32_t modifiers;
  std::uint32_t vk;
  const char* error;  // empty: accepted
};

TEST(Accelerator, ParsesTheTextsTheClientStores) {
  // Modifiers are bits joined by OR, so their order in the text does not matter. Names ignore
  // case, and spaces around "+" are dropped. Function keys count up from 0x70: F5 is 0x70 + 4 =
  // 0x74 and F24 is 0x70 + 23 = 0x87, while F25 is refused as unknown.
  constexpr auto C = Accelerator::kControl, A = Accelerator::kAlt, S = Accelerator::kShift, W = Accelerator::kSuper;
  const ParseCase cases[] = {
      {"CommandOrControl+Alt+H", C | A, 'H', ""},
      {"CommandOrControl+Shift+K", C | S, 'K', ""},
      {"ctrl + alt + h", C | A, 'H', ""},
      {"Ctrl+1", C, '1', ""},
      {"Alt+Space", A, 0x20, ""},
      {"CommandOrControl+Up", C, 0x26, ""},
      {"Shift+Return", S, 0x0D, ""},
      {"Alt+Escape", A, 0x1B, ""},
      {"CommandOrControl+F5", C, 0x74, ""},
      {"Alt+F24", A, 0x87, ""},
      {"Super+Shift+/", W | S, 0xBF, ""},
      {"Ctrl+KeyQ", C, 'Q', ""},
      {"F5", 0, 0x74, ""},
      {"", 0, 0, "Invalid accelerator '': it is empty"},
      {"Ctrl+", 0, 0, "Invalid accelerator 'Ctrl+': empty key name"},
      {"Ctrl++A", 0, 0, "Invalid accelerator 'Ctrl++A': empty key name"},
      {"Ctrl+Alt", 0, 0, "Invalid accelerator 'Ctrl+Alt': no key after the modifiers"},
      {"Ctrl+A+B", 0, 0, "Invalid accelerator 'Ctrl+A+B': more than one key after the modifiers"},
      {"A+Ctrl", 0, 0, "Invalid accelerator 'A+Ctrl': modifier 'Ctrl' after the key"},
      {"Ctrl+Hyper", 0, 0, "Invalid accelerator 'Ctrl+Hyper': unknown key 'Hyper'"},
      {"Ctrl+F25", 0, 0, "Invalid accelerator 'Ctrl+F25': unknown key 'F25'"},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    // Wrapped in std::string to test the content; comparing the bare pointers would not.
    if (std::string(c.error).empty()) {
      // Stops the test on failure, because the next checks dereference the result.
      ASSERT_TRUE(a.ok()) << c.text << ": " << a.error();
      EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
      EXPECT_EQ(a->vk, c.vk) << c.text;
    } else {
      ASSERT_FALSE(a.ok()) << c.text;
      EXPECT_EQ(a.error(), c.error);
    }
  }
}

// A desktop where one combination is held by someone else; it records on
// which thread it was asked and keeps the callbacks so the test can press.
class RecordingBackend final : public HotkeyBackend {
 public:
  explicit RecordingBackend(App& app) : app_(app) {}
  Status register_hotkey(int id, const Accelerator& a, Callback cb) override {
    std::lock_guard l(mu);
    // Sticky: one call from another thread leaves it false for good. It is updated before the
    // refusal below, so failed attempts count too.
    all_on_ui = all_on_ui && app_.is_ui_thread();
    // Exact match on the modifiers, so only plain Ctrl+T is refused.
    if (a.modifiers == Accelerator::kControl && a.vk == 'T') return err("held by another program");
    callbacks[id] = std::move(cb);
    return ok_status();
  }
  Status unregister_hotkey(int id) override {
    std::lock_guard l(mu);
    all_on_ui = all_on_ui && app_.is_ui_thread();
    // `erase` returns the number removed, so an unknown id becomes an error instead of passing
    // silently.
    return callbacks.erase(id) ? ok_status() : Status(err("not registered"));
  }
  // Calls the callbacks on the caller's thread from a copy, with the lock released. A callback
  // that came back to register or unregister would otherwise deadlock on this non-recursive mutex.
  void press_all(bool pressed) {
    std::map<int, Callback> copy;
    {
      std::lock_guard l(mu);
      copy = callbacks;
    }
    for (auto& [id, cb] : copy) cb(pressed);
  }
  std::size_t live() {
    std::lock_guard l(mu);
    return callbacks.size();
  }
  std::mutex mu;
  std::map<int, Callback> callbacks;
  bool all_on_ui = true;

 private:
  App& app_;
};

// Runs a real shell whose loop occupies its own thread, so the test body is off the UI thread and
// each registration has to cross over.
class GlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellOptions options;
    options.print_window_lines = false;
    shell_ = std::make_unique<Shell>(options);
    ASSERT_TRUE(shell_->start().ok());
    // `run()` keeps this thread until `exit`, which is why the shell is started and checked first.
    ui_ = std::thread([this] { shell_->run(); });
    backend_ = std::make_shared<RecordingBackend>(*shell_);
    facility_ = std::make_unique<GlobalShortcuts>(*shell_, backend_);
  }
  void TearDown() override {
    // The facility goes first, while the loop that carries its backend calls is still running.
    // `exit` then lets `run()` return, without which the join would wait forever.
    facility_.reset();
    shell_->exit(0);
    ui_.join();
  }
  // Dereferences without a check, so pass only texts that parse.
  Accelerator acc(const char* text) { return *parse_accelerator(text); }

  std::unique_ptr<Shell> shell_;
  std::thread ui_;
  std::shared_ptr<RecordingBackend> backend_;
  std::unique_ptr<GlobalShortcuts> facility_;
};

TEST_F(GlobalShortcutsTest, RegistersOnTheUiThreadAndHandlersRunThere) {
  std::promise<std::pair<std::string, bool>> fired;
  std::atomic<int> calls{0};
  ASSERT_TRUE(facility_->register_shortcut(acc("Ctrl+Alt+H"), [&](const Accelerator& a, bool pressed) {
    // A promise accepts one value and throws on a second, so only the first call sets it. The
    // thread is checked here, inside the handler, where it matters.
    if (calls++ == 0) fired.set_value({a.text, pressed && shell_->is_ui_thread()});
  }).ok());
  backend_->press_all(true);  // from this (non-UI) thread, like the desktop's input thread
  auto f = fired.get_future();
  // The press is made on this thread but handled on the UI thread, so the result arrives later.
  // The timeout turns a lost press into a failure instead of a hang.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::pair<std::string, bool>{"Ctrl+Alt+H", true}));
  EXPECT_TRUE(backend_->all_on_ui);
}

TEST_F(GlobalShortcutsTest, FirstRegistrantWinsAndFailuresLeaveNothingBehind) {
  ASSERT_TRUE(facility_->register_shortcut(acc("Ctrl+Alt+H"), [](const Accelerator&, bool) {}).ok());
  // Spelled differently but the same modifiers and key, so it is a duplicate: the combination is
  // compared, not the text. The error quotes the text of the second caller.
  auto dup = facility_->register_shortcut(acc("control+alt+h"), [](const Accelerator&, bool) {});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "HotKey already registered: control+alt+h");
  auto held = facility_->register_shortcut(acc("Ctrl+T"), [](const Accelerator&, bool) {});
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), "held by another program");
  ASSERT_EQ(facility_->registered().size(), 1u);
  // The backend is checked as well as the facility's list, since a refused registration could
  // leave an entry in just one of them.
  EXPECT_EQ(backend_->live(), 1u);

  ASSERT_TRUE(facility_->register_shortcut(acc("Ctrl+2"), [](const Accelerator&, bool) {}).ok());
  ASSERT_TRUE(facility_->unregister(acc("Ctrl+Alt+H")).ok());
  // A second removal is an error, not a silent success.
  EXPECT_FALSE(facility_->unregister(acc("Ctrl+Alt+H")).ok());
  ASSERT_EQ(facility_->registered().size(), 1u);
  EXPECT_EQ(facility_->registered()[0].text, "Ctrl+2");
  EXPECT_TRUE(facility_->unregister_all().ok());
  EXPECT_TRUE(facility_->registered().empty());
  EXPECT_EQ(backend_->live(), 0u);
  EXPECT_TRUE(backend_->all_on_ui);
}

TEST_F(GlobalShortcutsTest, AnUnregisteredShortcutNoLongerFires) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(facility_->register_shortcut(acc("Ctrl+Alt+H"), [&](const Accelerator&, bool) { ++calls; }).ok());
  // A copy of the callback outlives its removal from the map, which lets the test deliver a press
  // after the shortcut is gone.
  auto stale = backend_->callbacks.begin()->second;  // a press already on its way
  ASSERT_TRUE(facility_->unregister_all().ok());
  stale(true);
  std::promise<void> drained;  // the UI queue runs in order: anything posted before has run
  shell_->post_ui([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);
  // Zero means something only after the queue has drained; checked earlier, it could just mean the
  // handler had not run yet.
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace vokra::shell
