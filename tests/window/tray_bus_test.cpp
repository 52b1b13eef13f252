// The tray on a real session bus: a private dbus-daemon, the program's shell
// with its StatusNotifierItem, and this test standing in for the panel (the
// StatusNotifierWatcher and the menu's host).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "common/log.h"
#include "shell/shell.h"
#include "shell/tray/tray.h"
#include "storage/database.h"
#include "temp_env.h"
#include "wait_until.h"
#include "window/main_window.h"
#include "window/tray_menu.h"

extern char** environ;

namespace vokra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A dbus-daemon of our own on a socket in a temporary folder; stopped with
// the test. No service activation: nothing else is started on it.
class PrivateBus {
 public:
  // Returns with address_ empty if the pipe or the spawn fails; the test checks for that instead
  // of catching an exception.
  explicit PrivateBus(const fs::path& dir) {
    fs::path config = dir / "bus.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon is spawned to read it. With unix:dir= the daemon picks the socket name
    // itself, which is why the address has to be read back from its output.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << dir.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    // Close-on-exec keeps both pipe ends out of the daemon. The copy that adddup2 puts on
    // descriptor 1 does not inherit the flag and stays open, so once our own write end is closed,
    // a daemon that dies gives end of file.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string config_arg = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1", nullptr};
    // posix_spawnp returns an error number and may leave the pid unspecified on failure, so it is
    // set back to -1 for the destructor's check.
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The address is the first line the daemon prints.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char c;
    // The 100 ms poll lets the deadline be checked even when the daemon prints nothing. Reading
    // one byte at a time stops exactly at the newline; end of file or a read error ends the loop
    // too.
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(out[0], &c, 1) != 1 || c == '\n') break;
      address_ += c;
    }
    ::close(out[0]);
  }
  ~PrivateBus() {
    // The guard matters: kill with pid -1 would signal every process this user may signal. Waiting
    // afterwards reaps the child, so the daemon is gone before the folder it listens in.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The panel's side: owns the watcher name once asked, records the items
// that register, and calls the item and its menu.
class Panel {
 public:
  // Opens a connection of its own to the given address instead of sharing the default session bus.
  // Being a bus client makes it say Hello to the daemon and get a unique name, without which it
  // could neither own a name nor be called.
  explicit Panel(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0;
  }
  ~Panel() { sd_bus_flush_close_unref(bus_); }
  bool connected() const { return ok_; }

  // The name is requested last, so the object and the match are already in place when the watcher
  // becomes visible. The null slots tie both to the connection's lifetime, and the match leaves
  // the sender open because the item's name is not known yet.
  bool become_watcher() {
    return sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kVtable,
                                    this) >= 0 &&
           sd_bus_match_signal(bus_, nullptr, nullptr, "/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated",
                               &Panel::on_layout_updated, this) >= 0 &&
           sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) >= 0;
  }

  // Serves the bus until `done` holds or the time is up.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // The condition is tested before the deadline, so one that already holds returns true even
    // with no time left. It may itself make bus calls, as the test does with layout().
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Each sd_bus_process call does one step of work, so it is repeated until nothing is left.
      // Messages that arrived during a blocking call were queued and are dispatched here.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      // Waits at most 20 ms (the argument is in microseconds), so a condition changed by another
      // thread is noticed without any bus traffic.
      sd_bus_wait(bus_, 20'000);
    }
    return true;
  }

  std::string item_property(const char* name) {
    char* value = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_get_property_string(bus_, registered.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", name,
                               &error, &value);
    sd_bus_error_free(&error);
    std::string out = value != nullptr ? value : "<none>";
    free(value);
    return out;
  }

  struct Entry {
    int id = -1;
    std::string type, label;
    // Stays -1 for entries whose reply carries no toggle-state, which keeps them apart from an
    // unchecked item (0) and a checked one (1).
    int toggle = -1;
  };

  // The menu as GetLayout gives it, children of the root in order.
  std::vector<Entry> layout() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::vector<Entry> out;
    // The arguments are parent 0 (the root), depth -1 (all levels) and an array of zero property
    // names, which asks for all properties.
    if (sd_bus_call_method(bus_, registered.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &error, &reply,
                           "iias", 0, -1, 0) < 0) {
      ADD_FAILURE() << "GetLayout: " << (error.message ? error.message : "failed");
      sd_bus_error_free(&error);
      return out;
    }
    std::uint32_t revision = 0;
    std::int32_t root = -1;
    sd_bus_message_read(reply, "u", &revision);
    sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    sd_bus_message_read(reply, "i", &root);
    sd_bus_message_skip(reply, "a{sv}");
    sd_bus_message_enter_container(reply, 'a', "v");
    // Each child arrives as a struct wrapped in a variant. Entering returns 0 at the end of the
    // array, which ends the loop. Fields must be read or skipped in signature order, as a
    // container cannot be left with unread content.
    while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
      Entry e;
      sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
      sd_bus_message_read(reply, "i", &e.id);
      sd_bus_message_enter_container(reply, 'a', "{sv}");
      while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(reply, "s", &key);
        std::string k = key;
        const char* text = nullptr;
        if (k == "label" || k == "type") {
          // The text points into the reply, so it is copied into the entry before the message is
          // released.
          sd_bus_message_read(reply, "v", "s", &text);
          (k == "label" ? e.label : e.type) = text;
        } else if (k == "toggle-state") {
          sd_bus_message_read(reply, "v", "i", &e.toggle);
        } else {
          sd_bus_message_skip(reply, "v");
        }
        sd_bus_message_exit_container(reply);
      }
      sd_bus_message_exit_container(reply);
      // Skips the entry's own children: a submenu would not be recorded.
      sd_bus_message_skip(reply, "av");
      sd_bus_message_exit_container(reply);
      sd_bus_message_exit_container(reply);
      out.push_back(e);
    }
    EXPECT_EQ(root, 0);
    sd_bus_message_unref(reply);
    return out;
  }

  // An item's label as GetProperty gives it, or "error: <message>".
  std::string label_property(int id) {
    // Reports an error as text instead of failing the test, because the test also compares the
    // messages for ids and properties that do not exist.
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string out;
    if (sd_bus_call_method(bus_, registered.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetProperty", &error, &reply,
                           "is", id, "label") < 0) {
      out = std::string("error: ") + (error.message ? error.message : "failed");
    } else {
      const char* text = nullptr;
      out = sd_bus_message_read(reply, "v", "s", &text) >= 0 && text != nullptr ? text : "<unreadable>";
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return out;
  }

  // "id label" of each item GetGroupProperties answers for `ids`, asking for labels only.
  std::vector<std::string> group_labels(std::vector<std::int32_t> ids) {
    sd_bus_message* request = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::vector<std::string> out;
    const char* names[] = {"label", nullptr};
    sd_bus_message_new_method_call(bus_, &request, registered.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                   "GetGroupProperties");
    // The length is given in bytes, not in elements: three ids make 12.
    sd_bus_message_append_array(request, 'i', ids.data(), ids.size() * sizeof(std::int32_t));
    sd_bus_message_append_strv(request, const_cast<char**>(names));
    if (sd_bus_call(bus_, request, 0, &error, &reply) < 0) {
      ADD_FAILURE() << "GetGroupProperties: " << (error.message ? error.message : "failed");
    } else {
      sd_bus_message_enter_container(reply, 'a', "(ia{sv})");
      while (sd_bus_message_enter_container(reply, 'r', "ia{sv}") > 0) {
        std::int32_t id = -1;
        std::string label = "<no label>";
        sd_bus_message_read(reply, "i", &id);
        sd_bus_message_enter_container(reply, 'a', "{sv}");
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
          const char* key = nullptr;
          sd_bus_message_read(reply, "s", &key);
          const char* text = nullptr;
          // A key other than "label", or a label that is not a string, falls through to the skip,
          // which consumes the variant so that the dict entry can be left.
          if (std::string_view(key) == "label" && sd_bus_message_read(reply, "v", "s", &text) >= 0) label = text;
          else sd_bus_message_skip(reply, "v");
          sd_bus_message_exit_container(reply);
        }
        sd_bus_message_exit_container(reply);
        sd_bus_message_exit_container(reply);
        out.push_back(std::to_string(id) + " " + label);
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(request);
    return out;
  }

  // The arguments go through C varargs, so their types must match the signature exactly: an int
  // for "i", an unsigned for "u". A failed call is recorded as a test failure as well as returned.
  bool call(const char* path, const char* interface, const char* member, const char* types, auto... args) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_, registered.c_str(), path, interface, member, &error, nullptr, types, args...);
    if (r < 0) ADD_FAILURE() << member << ": " << (error.message ? error.message : "failed");
    sd_bus_error_free(&error);
    return r >= 0;
  }
  bool click(int id) {
    // "isvu" takes the item id, the event name, a variant (its own type "i", then the value 0) and
    // an unsigned timestamp of 0.
    return call("/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", id, "clicked", "i", 0, 0u);
  }

  sd_bus* bus() const { return bus_; }
  std::string registered;
  int layout_updates = 0;

 private:
  static int on_register(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    // Copied, since the string belongs to the message. A later registration replaces the earlier
    // one. Returning a negative value above makes sd-bus answer the caller with an error.
    static_cast<Panel*>(self)->registered = service;
    return sd_bus_reply_method_return(m, "");
  }
  static int on_layout_updated(sd_bus_message*, void* self, sd_bus_error*) {
    ++static_cast<Panel*>(self)->layout_updates;
    return 0;
  }
  static const sd_bus_vtable kVtable[];

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
};

const sd_bus_vtable Panel::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", Panel::on_register, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

TEST(TrayOnTheBus, RegistersWithTheWatcherAndItsMenuActsOverTheBus) {
  // Declaration order is teardown order reversed: the panel disconnects first, then the shell
  // goes, then the environment is restored and the daemon stops, and this folder with its config
  // and socket goes last.
  testing::TempDataHome home;
  PrivateBus daemon(home.root());
  ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
  testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", daemon.address().c_str());
  // The labels expected below are the English ones, so the system language is pinned. Both
  // variables are set before the loop thread exists, because changing the environment while
  // another thread reads it is a race.
  testing::ScopedEnv lc_all("LC_ALL", "en_US.UTF-8");

  shell::ShellOptions opts;
  opts.print_window_lines = false;
  opts.start_minimized = true;
  shell::Shell shell(opts);
  auto storage = storage::open_storage_with_recovery(":memory:", {});
  shell.state().manage<storage::Storage>(storage);
  ASSERT_TRUE(shell.start().ok());
  // Carries the loop's exit code, so the end of the test can wait with a time limit; joining the
  // thread alone could hang forever.
  std::promise<int> exit_code;
  std::thread loop([&] { exit_code.set_value(shell.run()); });
  auto stop_loop = [&] {
    shell.exit(1);
    loop.join();
  };

  // Starts as an error so that a task that never ran cannot pass for a built tray.
  Status built = err("not run");
  shell.on_ui([&] {
    built = window::build_tray_icon(shell, [](shell::App& app) { (void)app.windows().show("main"); });
  });
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_TRUE(shell.tray()->on_desktop());
  const fs::path log_file = home.logs() / "vokra.log";
  // No panel yet: the item waits on the bus and registers once one appears.
  ASSERT_TRUE(testing::wait_until([&] {
    return testing::read_file(log_file).find("[tray] no StatusNotifierWatcher took the icon yet") != std::string::npos;
  })) << testing::read_file(log_file);

  // Without a panel the icon cannot bring a hidden window back: a close
  // leaves the window in the taskbar, minimised.
  EXPECT_TRUE(shell.tray()->shown()) << "headless, nothing needs the icon";
  // With windows counted as on screen the icon matters: shown() turns false until a watcher takes
  // it, and the close action is Minimize. After registration the same query gives Hide.
  shell.tray()->set_windows_on_screen(true);
  EXPECT_FALSE(shell.tray()->shown());
  EXPECT_EQ(window::main_window_close_action(shell), window::MainWindowClose::Minimize) << "what the pages are told";
  shell.on_ui([&] {
    (void)shell.windows().show("main");
    EXPECT_TRUE(window::on_main_window_event(shell, "main"));
  });
  EXPECT_TRUE(shell.windows().get("main")->visible);
  EXPECT_TRUE(shell.windows().get("main")->minimized);
  // Hidden again so that the later ContextMenu and Activate checks start from a window that is not
  // visible.
  shell.on_ui([&] { (void)shell.windows().hide("main"); });

  Panel panel(daemon.address());
  ASSERT_TRUE(panel.connected());
  ASSERT_TRUE(panel.become_watcher());
  ASSERT_TRUE(panel.pump_until([&] { return !panel.registered.empty(); })) << "the item never registered";
  // The name is recorded here before the shell has necessarily handled the reply on its own
  // thread, so its state is polled.
  EXPECT_TRUE(testing::wait_until([&] { return shell.tray()->shown(); })) << "the taken icon is not counted as shown";
  EXPECT_EQ(window::main_window_close_action(shell), window::MainWindowClose::Hide);
  EXPECT_TRUE(panel.registered.starts_with("org.kde.StatusNotifierItem-")) << panel.registered;
  EXPECT_EQ(panel.item_property("Title"), "Vokra");
  EXPECT_EQ(panel.item_property("Id"), "vokra");

  auto menu = panel.layout();
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].label, "Open Vokra");
  EXPECT_EQ(menu[1].label, "AI cleanup (on)");
  EXPECT_EQ(menu[1].toggle, 1);
  EXPECT_EQ(menu[2].type, "separator");
  EXPECT_EQ(menu[3].label, "Quit");
  // Panels that redraw single entries ask for them by id; an unknown id is
  // the caller's error, and a group request passes over it.
  EXPECT_EQ(panel.label_property(menu[0].id), "Open Vokra");
  EXPECT_EQ(panel.label_property(99), "error: no such menu item");
  EXPECT_EQ(panel.label_property(0), "error: no such property");  // the root has none
  // The unknown 99 is dropped and the other two come back in the order asked, Quit before the AI
  // item.
  EXPECT_EQ(panel.group_labels({menu[3].id, 99, menu[1].id}),
            (std::vector<std::string>{std::to_string(menu[3].id) + " Quit", std::to_string(menu[1].id) + " AI cleanup (on)"}));

  // The AI item: stored, and the menu the panel reads follows.
  ASSERT_TRUE(panel.click(menu[1].id));
  // The check flips at the click, as a desktop menu does; the label follows
  // once the choice is stored, in a later update.
  ASSERT_TRUE(panel.pump_until([&] {
    // The whole layout is fetched again each round, and both values are required: the check alone
    // would already hold before the choice is stored.
    const auto now = panel.layout();
    return now[1].toggle == 0 && now[1].label == "AI cleanup (off)";
  })) << "the menu never showed the switch off";
  EXPECT_EQ(storage::storage_get(*storage, "aiEnabled"), Json(false));

  // A primary click on the icon opens the main window; a context-menu request does not.
  // The request is answered once the tray has acted on it; whatever it put
  // on the UI thread runs before a task posted there after the answer.
  ASSERT_TRUE(panel.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", "ii", 0, 0));
  // Atomic because the UI thread sets it while this thread polls it.
  std::atomic<bool> ui_caught_up{false};
  shell.post_ui([&] { ui_caught_up = true; });
  ASSERT_TRUE(testing::wait_until([&] { return ui_caught_up.load(); }));
  EXPECT_FALSE(shell.windows().get("main")->visible);
  ASSERT_TRUE(panel.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", 0, 0));
  EXPECT_TRUE(testing::wait_until([&] { return shell.windows().get("main")->visible; })) << "Activate did not show the main window";

  // The id comes from the layout read before the AI switch, so this also relies on ids surviving a
  // relabel. The click waits for a reply, so the shell must answer before it ends.
  ASSERT_TRUE(panel.click(menu[3].id));
  auto code = exit_code.get_future();
  if (code.wait_for(10s) != std::future_status::ready) {
    // The loop has to be ended and joined before FAIL returns, since destroying a joinable
    // std::thread terminates the process.
    stop_loop();
    FAIL() << "Quit over the bus did not end the program";
  }
  loop.join();
  EXPECT_EQ(code.get(), 0);
}

}  // namespace
}  // namespace vokra
