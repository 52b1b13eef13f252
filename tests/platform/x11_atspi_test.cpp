// Accessibility on the X11 desktop against real applications: Xvfb with
// openbox, a private session bus with the accessibility bus launcher, and a
// GTK 3 window or a Chromium page focused and typed into through XTest. The
// program's own context capture reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "context/editability.h"
#include "context/snapshot.h"
#include "platform/x11/x11_desktop.h"

// Last: Xlib defines names (Status) that the program's headers use.
#include "x_server.h"

namespace vokra {
namespace {

namespace fs = std::filesystem;
using context::AppContextSnapshot;

void stop(pid_t& pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Runs an X tool on the test's display to its end.
void run(const std::vector<std::string>& args) {
  pid_t pid = XServer::spawn(args, -1);
  ASSERT_GT(pid, 0) << args[0];
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << " " << args[1];
}
void type(const std::string& text) { run({"xdotool", "type", "--delay", "30", text}); }
void keys(const std::string& key, int times) {
  std::vector<std::string> args{"xdotool", "key", "--delay", "30"};
  for (int i = 0; i < times; ++i) args.push_back(key);
  run(args);
}

// The desktop of every test in this file: libatspi connects once per
// process, so the bus lives as long as the process's tests.
struct Session {
  std::unique_ptr<XServer> x;
  pid_t bus = -1;
  pid_t launcher = -1;
  std::shared_ptr<platform::Desktop> desktop;
  fs::path dir;
};
Session* g = nullptr;

bool root_has(Display* dpy, const char* property) {
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, property, False), 0, 1024, False, AnyPropertyType,
                     &type, &format, &count, &after, &data);
  if (data != nullptr) XFree(data);
  return count > 0;
}

class X11Atspi : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    g = new Session();
    g->dir = fs::temp_directory_path() / ("vokra-atspi-" + std::to_string(::getpid()));
    fs::create_directories(g->dir);
    g->x = std::make_unique<XServer>(true);
    int fds[2];
    if (::pipe(fds) != 0) return;
    g->bus = XServer::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, fds[1]);
    ::close(fds[1]);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(fds[0]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("NO_AT_BRIDGE");
    g->launcher = XServer::spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, -1);
    testing::wait_until([] { return root_has(g->x->dpy(), "AT_SPI_BUS"); }, 10s);
    std::string why;
    g->desktop = platform::x11::make_x11_desktop(g->x->display(), &why);
  }
  static void TearDownTestSuite() {
    g->desktop.reset();
    stop(g->launcher);
    stop(g->bus);
    g->x.reset();
    fs::remove_all(g->dir);
    delete g;
    g = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_NE(g->desktop, nullptr);
    ASSERT_TRUE(root_has(g->x->dpy(), "AT_SPI_BUS")) << "the accessibility bus did not start";
    commands_ = g->dir / "commands";
  }
  void TearDown() override {
    stop(gtk_, SIGKILL);
    stop(chromium_);
  }

  AppContextSnapshot capture() { return context::capture_app_context(*g->desktop, "test", true); }
  // The capture once `ready` accepts it (the last one otherwise).
  AppContextSnapshot capture_until(const std::function<bool(const AppContextSnapshot&)>& ready,
                                   std::chrono::milliseconds limit = 15s) {
    AppContextSnapshot s;
    testing::wait_until([&] { return ready(s = capture()); }, limit);
    return s;
  }
  static bool focused_in(const AppContextSnapshot& s, const std::string& title, const char* control_type) {
    return s.window_title.find(title) != std::string::npos && s.control_type == control_type;
  }

  // The GTK window with its entry focused.
  void start_gtk() {
    gtk_ = XServer::spawn({"/usr/bin/python3", VOKRA_TEST_FIXTURES "/gtk_fields.py", commands_.string()}, -1);
    ASSERT_GT(gtk_, 0);
    ASSERT_TRUE(focused_in(capture_until([](const auto& s) { return focused_in(s, "vokra-fields", "Edit"); }),
                           "vokra-fields", "Edit"))
        << "the GTK entry never had the focus";
    until_keys_arrive();
  }
  void command(const std::string& what) {
    std::ofstream(commands_.string() + ".new") << what;
    fs::rename(commands_.string() + ".new", commands_);
    testing::wait_until([&] { return !fs::exists(commands_); });
  }
  static std::string text_before(const AppContextSnapshot& s) {
    return s.text_context ? s.text_context->text_before : std::string("<none>");
  }
  // The focused field can be read before the window has the keyboard, and
  // a key typed then is lost: probe with dots until one arrives, then empty
  // the field. A slow round only leaves more dots to clear.
  void until_keys_arrive() {
    std::string dots;
    for (int round = 0; round < 20 && dots.empty(); ++round) {
      type(".");
      dots = text_before(capture_until([](const auto& s) { return text_before(s).ends_with("."); }, 3s));
      if (!dots.ends_with(".")) dots.clear();
    }
    ASSERT_FALSE(dots.empty()) << "no key typed reached the focused field";
    // Late dots of a slow round may still come: each is taken back once seen.
    testing::wait_until([&] {
      const std::string now = text_before(capture());
      if (now == "" || now == "<none>") return true;
      if (now.find_first_not_of('.') == std::string::npos) keys("BackSpace", static_cast<int>(now.size()));
      return false;
    }, 15s);
    const auto s = capture();
    ASSERT_TRUE(text_before(s) == "" || text_before(s) == "<none>") << "the probe's dots were not cleared";
  }
  static void expect_text(const AppContextSnapshot& s, const std::string& before, const std::string& selected,
                          const std::string& after) {
    ASSERT_TRUE(s.text_context.has_value()) << (s.text_context_diag ? s.text_context_diag->result : "no diag");
    EXPECT_EQ(s.text_context->source, "text_pattern2");
    EXPECT_EQ(s.text_context->text_before, before);
    EXPECT_EQ(s.text_context->selected_text, selected);
    EXPECT_EQ(s.text_context->text_after, after);
    EXPECT_FALSE(s.text_context->selection_truncated);
    ASSERT_TRUE(s.text_context_diag.has_value());
    EXPECT_EQ(s.text_context_diag->result, "captured");
    EXPECT_EQ(s.text_context_diag->depth, 0);
  }

  fs::path commands_;
  pid_t gtk_ = -1;
  pid_t chromium_ = -1;
};

TEST_F(X11Atspi, TheTextAroundTheCaretAndTheSelectionOfAGtkEntryIsWhatWasTyped) {
  start_gtk();
  type("hello brave new world");
  auto s = capture_until([](const auto& s) { return text_before(s) == "hello brave new world"; });
  expect_text(s, "hello brave new world", "", "");
  EXPECT_FALSE(s.is_password);
  EXPECT_TRUE(s.is_enabled);
  EXPECT_TRUE(s.is_keyboard_focusable);
  EXPECT_TRUE(s.is_text_pattern2_available);
  EXPECT_EQ(s.is_read_only, std::optional<bool>(false));
  EXPECT_EQ(context::classify_editability(s), context::EditabilityGate::UiaEditableControl);
  // Its ancestors lead up through the window to the application, and end.
  std::vector<std::int32_t> above;
  auto focused = g->desktop->uia().GetFocusedElement();
  ASSERT_NE(focused, nullptr);
  for (auto up = focused->parent(); up && above.size() < 20; up = up->parent())
    above.push_back(up->facts().control_type.value_or(0));
  EXPECT_EQ(above, (std::vector<std::int32_t>{50033, 50032, 50033}));  // box, window, application

  keys("Left", 6);
  s = capture_until([](const auto& s) { return text_before(s) == "hello brave new"; });
  expect_text(s, "hello brave new", "", " world");

  keys("shift+Left", 3);
  s = capture_until([](const auto& s) { return s.text_context && s.text_context->selected_text == "new"; });
  expect_text(s, "hello brave ", "new", " world");
}

// AT-SPI counts code points, the text context UTF-16 units: the 500 units
// before the caret are the ones nearest it, and no pair is split.
TEST_F(X11Atspi, TextBeyondTheBasicPlaneIsCutAtTheFarEndInWholeCharacters) {
  start_gtk();
  std::string emoji, expected;
  for (int i = 0; i < 300; ++i) emoji += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  for (int i = 0; i < 248; ++i) expected += "\xF0\x9F\x98\x80";
  command("text " + emoji + "end");
  auto s = capture_until([](const auto& s) { return text_before(s).ends_with("end"); });
  expect_text(s, expected + "end", "", "");
}

TEST_F(X11Atspi, AGtkPasswordEntryGivesNothingAndCountsAsAPasswordField) {
  start_gtk();
  keys("Tab", 1);
  type("hunter2");
  auto s = capture_until([](const auto& s) { return s.is_password; });
  EXPECT_TRUE(s.is_password);
  EXPECT_EQ(s.control_type, "Edit");
  EXPECT_FALSE(s.text_context.has_value());
  ASSERT_TRUE(s.text_context_diag.has_value());
  EXPECT_EQ(s.text_context_diag->result, "password");
  // Nor does the element itself hand out its text to any other caller.
  auto focused = g->desktop->uia().GetFocusedElement();
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->value(), std::nullopt);
  EXPECT_EQ(focused->text_pattern2(), nullptr);
  EXPECT_EQ(focused->text_pattern(), nullptr);
}

TEST_F(X11Atspi, AnotherApplicationsFocusedEntryIsNotTheForegroundWindows) {
  start_gtk();
  type("not for the terminal");
  capture_until([](const auto& s) { return text_before(s) == "not for the terminal"; });
  // A terminal without accessibility comes to the front.
  pid_t term = XServer::spawn({"xterm", "-title", "vokra-term"}, -1);
  auto s = capture_until([](const auto& s) { return s.window_title == "vokra-term"; });
  stop(term);
  EXPECT_EQ(s.window_title, "vokra-term");
  EXPECT_EQ(s.control_type, "");
  EXPECT_FALSE(s.text_context.has_value());
}

TEST_F(X11Atspi, AnApplicationThatStopsAnsweringCostsABoundedWait) {
  start_gtk();
  type("abc");
  capture_until([](const auto& s) { return text_before(s) == "abc"; });
  auto focused = g->desktop->uia().GetFocusedElement();
  ASSERT_NE(focused, nullptr);

  command("hang");  // for 60 s
  const auto t0 = std::chrono::steady_clock::now();
  auto s = capture();
  const auto facts = focused->facts();
  auto pattern = focused->text_pattern2();
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, 20s) << "the capture waited for the hung application";
  EXPECT_FALSE(s.text_context.has_value());
  EXPECT_EQ(facts.control_type, std::nullopt);
  EXPECT_EQ(pattern, nullptr);

  // The next application is read as usual.
  stop(gtk_, SIGKILL);
  start_gtk();
  type("again");
  EXPECT_EQ(text_before(capture_until([](const auto& s) { return text_before(s) == "again"; })), "again");
}

TEST_F(X11Atspi, AFocusedElementThatGoesAwayAnswersNothing) {
  start_gtk();
  type("abc");
  capture_until([](const auto& s) { return text_before(s) == "abc"; });
  auto focused = g->desktop->uia().GetFocusedElement();
  ASSERT_NE(focused, nullptr);
  auto pattern = focused->text_pattern2();
  ASSERT_NE(pattern, nullptr);
  auto caret = pattern->GetCaretRange();
  ASSERT_TRUE(caret && caret->second);

  stop(gtk_, SIGKILL);
  // What libatspi keeps of the element (its role, its states) may outlive
  // it; its text is asked of the application every time, and nothing comes.
  EXPECT_EQ(focused->value().value_or(u""), u"");
  EXPECT_EQ(caret->second->GetText(-1).value_or(u""), u"");
  auto selection = pattern->GetSelection();
  EXPECT_TRUE(!selection || selection->empty() || selection->front()->GetText(-1).value_or(u"").empty());
  auto s = capture();
  EXPECT_FALSE(s.text_context.has_value());
}

TEST_F(X11Atspi, AChromiumTextareaGivesWhatWasTypedAndItsPasswordFieldNothing) {
  const fs::path page = g->dir / "page.html";
  std::ofstream(page) << "<!doctype html><title>vokra-area</title><textarea autofocus></textarea>"
                    "<input type=password>";
  // Chromium exposes its tree on the bus only when told that assistive
  // technology is in use.
  ::setenv("ACCESSIBILITY_ENABLED", "1", 1);
  chromium_ = XServer::spawn({"chromium", "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
                              "--force-renderer-accessibility", "--user-data-dir=" + (g->dir / "profile").string(),
                              "--app=file://" + page.string()},
                             -1);
  ::unsetenv("ACCESSIBILITY_ENABLED");
  ASSERT_GT(chromium_, 0);
  auto s = capture_until([](const auto& s) { return focused_in(s, "vokra-area", "Edit"); }, 40s);
  ASSERT_TRUE(focused_in(s, "vokra-area", "Edit")) << "focused: " << s.window_title << " " << s.control_type;
  until_keys_arrive();

  type("dictate into chromium");
  s = capture_until([](const auto& s) { return text_before(s) == "dictate into chromium"; });
  expect_text(s, "dictate into chromium", "", "");
  EXPECT_FALSE(s.is_password);
  EXPECT_EQ(context::classify_editability(s), context::EditabilityGate::UiaEditableControl);

  keys("Left", 8);
  keys("shift+Left", 5);
  // Each key lands on its own: the selection is whole once the last one has.
  s = capture_until([](const auto& s) { return s.text_context && s.text_context->selected_text == "into "; });
  expect_text(s, "dictate ", "into ", "chromium");

  keys("Tab", 1);
  type("hunter2");
  s = capture_until([](const auto& s) { return s.is_password; });
  EXPECT_TRUE(s.is_password);
  EXPECT_FALSE(s.text_context.has_value());
}

// Without an accessibility bus the desktop logs why and finds nothing
// focused. libatspi connects once per process, so this runs in a process of
// its own: the test starts itself again with no bus in its environment.
TEST(X11AtspiNoBus, NoAccessibilityBusIsLoggedAndNothingIsFocused) {
  if (std::getenv("VOKRA_ATSPI_NO_BUS_CHILD") == nullptr) {
    ::setenv("VOKRA_ATSPI_NO_BUS_CHILD", "1", 1);
    pid_t child = XServer::spawn({"/proc/self/exe", "--gtest_filter=X11AtspiNoBus.*"}, -1);
    ::unsetenv("VOKRA_ATSPI_NO_BUS_CHILD");
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run without a bus failed";
    return;
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  XServer x(true);
  std::string why;
  auto desktop = platform::x11::make_x11_desktop(x.display(), &why);
  ASSERT_NE(desktop, nullptr) << why;
  EXPECT_NE(read_log().find("[x11] no accessibility bus (no session bus and no AT_SPI_BUS on the X root window); "
                            "the text around the caret is not read"),
            std::string::npos);
  // The window facts are still read around a focused entry.
  const fs::path commands = fs::temp_directory_path() / ("vokra-atspi-no-bus-" + std::to_string(::getpid()));
  ::setenv("NO_AT_BRIDGE", "1", 1);  // GTK would wait for a bus that is not there
  pid_t gtk = XServer::spawn({"/usr/bin/python3", VOKRA_TEST_FIXTURES "/gtk_fields.py", commands.string()}, -1);
  AppContextSnapshot s;
  testing::wait_until([&] { return (s = context::capture_app_context(*desktop, "test", true)).window_title == "vokra-fields"; }, 15s);
  stop(gtk, SIGKILL);
  EXPECT_EQ(s.window_title, "vokra-fields");
  EXPECT_EQ(s.control_type, "");
  EXPECT_FALSE(s.text_context.has_value());
  ASSERT_TRUE(s.text_context_diag.has_value());
  EXPECT_EQ(s.text_context_diag->result, "no_focused_element");
}

}  // namespace
}  // namespace vokra
