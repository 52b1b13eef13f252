// The bridge against a real C++ WebSocket client on 127.0.0.1: calls,
// raw bodies, events, emits, upgrade checks, capabilities, malformed and
// oversized frames, and the thread rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bridge_test_client.h"
#include "shell/shell.h"
#include "temp_env.h"
#include "wait_until.h"

namespace vokra::shell {
namespace {

using testing::BridgeTestClient;
using testing::ConnectOptions;
using testing::peak_kib;
using testing::reset_peak;
using namespace std::chrono_literals;


// Runs a real Shell and checks it from both sides: WebSocket clients speak as pages, while
// handlers and hooks registered on the shell act as the program behind it. In the fixture, start()
// brings up the shell, adds an overlay window and runs the UI loop on its own thread; connect()
// then joins as a window by its label and token. Calls sent by a client end in handle(), whose
// command names each provoke one behaviour, and the answers are compared frame by frame. The tests
// after the fixture build their own Shell, because they examine starting, setup, exit, page
// serving and printed window lines.
Json ok_value(const Json& result) {
  EXPECT_EQ(result.value("ok", false), true) << result.dump();
  return result.value("value", Json());
}

std::string error_of(const Json& result) {
  // The default is true, so an answer with no "ok" field at all fails here too, just as ok_value()
  // defaults to false for the same reason.
  EXPECT_EQ(result.value("ok", true), false) << result.dump();
  return result.value("error", std::string());
}

class BridgeTest : public ::testing::Test {
 protected:
  // Each test calls this itself, so it can set options first, as the oversized-frame test does
  // with max_frame_bytes. An ASSERT that fails in here leaves only this function; the calling test
  // goes on.
  void start(ShellOptions options = {}) {
    options.print_window_lines = false;
    shell_ = std::make_unique<Shell>(options);
    // The handler captures the fixture, so the shell must be gone before the fixture's members
    // are. TearDown sees to that.
    shell_->set_command_handler([this](App& app, CommandCall& call) { return handle(app, call); });
    ASSERT_TRUE(shell_->start().ok());
    // Only the overlay is made here. The main window already exists once start() has returned, so
    // tests can connect to it straight away.
    ASSERT_TRUE(shell_->windows().create("overlay", "overlay.html", Size{400, 120}, false).ok());
    ui_ = std::thread([this] { shell_->run(); });
  }

  void TearDown() override {
    if (!shell_) return;
    // The order matters: exit() makes run() return, join() waits for that, and only then may the
    // shell be destroyed. Resetting it earlier would take the object away under the running loop,
    // and destroying a thread that is still joinable ends the whole process.
    shell_->exit(0);
    if (ui_.joinable()) ui_.join();
    shell_.reset();
  }

  std::unique_ptr<BridgeTestClient> connect(const std::string& label) {
    auto client = std::make_unique<BridgeTestClient>();
    // Origin and host are left empty here, which the first row of the upgrade test shows to be
    // accepted. A refused upgrade is reported but the client is still returned, so later calls on
    // it fail as well.
    EXPECT_EQ(client->connect(shell_->port(), ConnectOptions{label, shell_->token_of(label), "", ""}), 101);
    return client;
  }

  // A frame sent to `client` before this call would arrive before the
  // answer, so getting the answer first proves nothing else was sent.
  static void expect_nothing_pending(BridgeTestClient& client) {
    std::uint32_t id = client.next_id();
    client.send_text(compact_dump(Json{{"t", "invoke"}, {"id", id}, {"cmd", "echo"}, {"args", Json::object()}}));
    auto frame = client.next();
    ASSERT_TRUE(frame.has_value());
    Json j = frame->json();
    // Only the kind and the id are compared, not "ok". The overlay may not call echo, and its
    // refusal proves just as well that no event was waiting ahead of it.
    EXPECT_EQ(j["t"], "result") << frame->data;
    EXPECT_EQ(j["id"], id);
  }

  // Returning false means the name is unknown, which the page sees as "command ... not found".
  // Returning true only says the command was taken; the answer goes through call.respond, at once,
  // later or not at all.
  bool handle(App& app, CommandCall& call) {
    // This is null when the call carried a raw body. The branches that dereference it must
    // therefore be invoked with JSON arguments; reverse_raw is the one that expects bytes.
    const Json* args = std::get_if<Json>(&call.payload);
    if (call.name == "echo") {
      call.respond(Json{{"window", call.window}, {"args", *args}});
    } else if (call.name == "sleep_then") {
      // The sleep holds the thread that runs commands, which lets the call-order test see whether
      // later calls overtake this one.
      std::this_thread::sleep_for(std::chrono::milliseconds((*args)["ms"].get<int>()));
      call.respond((*args)["n"]);
    } else if (call.name == "reverse_raw") {
      Bytes body = std::get<Bytes>(call.payload);
      std::reverse(body.begin(), body.end());
      call.respond(body);
    } else if (call.name == "flood") {
      // A live session's running text: every piece sends the whole text so far.
      std::string text;
      // Piece i adds 200 copies of one letter and sends the whole text again. With 3000 pieces the
      // text ends at 600000 bytes, but the events together carry 200 * (1 + 2 + ... + 3000), about
      // 900 million bytes, which could not all wait in memory unnoticed.
      for (int i = 0; i < (*args)["pieces"].get<int>(); ++i) {
        text.append(200, static_cast<char>('a' + i % 26));
        app.emit_all("asr-partial", Json{{"provider", "p"}, {"text", text}});
      }
      call.respond(text.size());
      // Set after respond(), so a test that sees the flag knows the answer and every event before
      // it have been handed to the shell.
      flood_done_ = true;
    } else if (call.name == "clogged_then_mixed") {
      // Enough large events that the socket's buffers are full and the rest
      // wait in the shell, then events of several names and two sessions.
      const std::string filler(1u << 20, 'f');
      // 64 events of 1 MiB each make 64 MiB of padding. The small events that follow then have to
      // wait in the shell, where the replacement rule can act on them.
      for (int i = 0; i < 64; ++i) app.emit_all("filler", Json{{"i", i}, {"pad", filler}});
      const auto step = [&](int n) { app.emit_all("step", Json{{"n", n}}); };
      const auto partial = [&](const char* provider, const char* text) {
        app.emit_all("asr-partial", Json{{"provider", provider}, {"text", text}});
      };
      // Steps and partials are interleaved so that a replaced partial always has other events
      // around it: p1 and p2 are outdated by the time p3 comes, while q1 belongs to another
      // provider and step events never replace each other.
      step(0);
      partial("p", "p1");
      step(1);
      partial("q", "q1");
      partial("p", "p2");
      step(2);
      step(3);
      partial("p", "p3");
      step(4);
      call.respond(true);
      flood_done_ = true;
    } else if (call.name == "fails") {
      // An Error given to respond() reaches the page with its text unchanged, "disk full". An
      // exception, as in the next branch, is wrapped instead: "command throws failed: boom".
      call.respond(Error{"disk full"});
    } else if (call.name == "throws") {
      throw std::runtime_error("boom");
    } else if (call.name == "held") {
      // Busy until the test lets it go (bounded, so a fault fails rather than hangs).
      std::unique_lock lock(held_mu_);
      // The answer is the flag itself, so a wait that ran out after 10 seconds answers false and
      // fails the test that expects true.
      held_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return held_released_; });
      call.respond(held_released_);
    } else if (call.name == "silent") {
      // Answers nothing, like a call whose responder is dropped.
    } else if (call.name == "on_ui") {
      // A local captured by reference is enough because on_ui() returns only after the function
      // has run, or after it is clear that it will not run. A version that returned early would
      // leave the lambda writing to a dead variable.
      bool on_ui_thread = false;
      app.on_ui([&] { on_ui_thread = app.is_ui_thread(); });
      call.respond(Json{{"ranOnUi", on_ui_thread}, {"callerOnUi", app.is_ui_thread()}});
    } else if (call.name == "async") {
      // The responder is copied into the lambda because the posted work may run after handle() has
      // returned, when the call it came from can no longer be relied on.
      app.post_async([respond = call.respond, &app] { respond(Json{{"onUi", app.is_ui_thread()}}); });
    } else {
      return false;
    }
    return true;
  }

  void release_held() {
    {
      // The flag changes under the mutex, so the waiting command cannot check it, miss the change
      // and then sleep through the notification.
      std::lock_guard lock(held_mu_);
      held_released_ = true;
    }
    held_cv_.notify_all();
  }

  // Members are destroyed in reverse order, so the mutex, the condition variable and the flags
  // below would go before the shell whose commands use them. TearDown therefore resets the shell
  // explicitly instead of leaving it to the destructor.
  std::unique_ptr<Shell> shell_;
  std::thread ui_;
  std::mutex held_mu_;
  std::condition_variable held_cv_;
  bool held_released_ = false;
  // Atomic because the command sets it while the test thread polls it.
  std::atomic<bool> flood_done_{false};
};

TEST_F(BridgeTest, CommandCallsAreAnsweredWithValueOrError) {
  start();
  auto main = connect("main");
  Json r = main->invoke("echo", Json{{"key", "shortcutPTT"}});
  // The window name in the answer comes from the label the client connected under; the frame
  // itself carries none.
  EXPECT_EQ(ok_value(r), (Json{{"window", "main"}, {"args", {{"key", "shortcutPTT"}}}}));

  // args absent or null: the handler sees an empty object.
  main->send_text(R"({"t":"invoke","id":7,"cmd":"echo"})");
  Json absent = main->next_json();
  EXPECT_EQ(absent["id"], 7);
  EXPECT_EQ(absent["value"]["args"], Json::object());

  EXPECT_EQ(error_of(main->invoke("fails")), "disk full");
  // handle() returned false for this name. The shell turns that into an answer, so the page is not
  // left waiting.
  EXPECT_EQ(error_of(main->invoke("no_such_command")), "command no_such_command not found");
  EXPECT_EQ(error_of(main->invoke("throws")), "command throws failed: boom");

  // An unanswered call stays pending; the bridge goes on serving.
  std::uint32_t silent_id = main->next_id();
  main->send_text(compact_dump(Json{{"t", "invoke"}, {"id", silent_id}, {"cmd", "silent"}, {"args", Json::object()}}));
  EXPECT_EQ(ok_value(main->invoke("echo"))["window"], "main");

  auto async = main->invoke("async");
  // Work given to post_async() runs away from the UI thread and can still answer the call it came
  // from.
  EXPECT_EQ(ok_value(async)["onUi"], false);
}

TEST_F(BridgeTest, SyncCommandsAreAnsweredInCallOrder) {
  start();
  auto main = connect("main");
  // The first call sleeps; later ones must still wait their turn.
  for (int n = 1; n <= 4; ++n) {
    // All four calls are sent before any answer is read. The first takes 150 ms and the others
    // nothing, so if they ran side by side, answers 2 to 4 would arrive before answer 1.
    main->send_text(compact_dump(
        Json{{"t", "invoke"}, {"id", n}, {"cmd", "sleep_then"}, {"args", {{"ms", n == 1 ? 150 : 0}, {"n", n}}}}));
  }
  for (int n = 1; n <= 4; ++n) {
    auto frame = main->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->json()["id"], n);
    EXPECT_EQ(frame->json()["value"], n);
  }
}

TEST_F(BridgeTest, RawBodyInvokeGetsRawAnswer) {
  start();
  auto main = connect("main");
  // The length is given explicitly because the body starts with a zero byte; built from the
  // literal alone, the string would be empty.
  std::string body("\x00\x01\x02\xff", 4);
  main->send_binary(testing::raw_invoke_frame(42, "reverse_raw", body));
  auto frame = main->next();
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->binary);
  // The answer starts with the call's id as four bytes, lowest first: 42 is 2a 00 00 00. The body
  // follows, 00 01 02 ff turned round to ff 02 01 00.
  EXPECT_EQ(frame->data, std::string("\x2a\x00\x00\x00\xff\x02\x01\x00", 8));

  // A raw body to a command that does not exist is answered like any other call.
  main->send_binary(testing::raw_invoke_frame(43, "nope_raw", "xyz"));
  // A raw call that fails is answered with a JSON result, not with a binary frame, so a page must
  // be ready for either kind.
  Json j = main->next_json();
  EXPECT_EQ(j["id"], 43);
  EXPECT_EQ(j["error"], "command nope_raw not found");
}

TEST_F(BridgeTest, NativeEventsReachOnlyWindowsThatListen) {
  start();
  auto main = connect("main");
  auto overlay = connect("overlay");
  // Waiting for the answer to listen matters: it puts the registration in place before the emits
  // below, which do not go to a window that is not listening yet.
  EXPECT_EQ(ok_value(main->listen("ptt-down")), nullptr);
  ok_value(overlay->listen("overlay-state"));

  shell_->emit_to("main", "ptt-down", Json{{"key", "ControlRight"}});
  auto ev = main->next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->json(), (Json{{"t", "event"}, {"event", "ptt-down"}, {"payload", {{"key", "ControlRight"}}}}));

  shell_->emit_to("overlay", "ptt-down", 1);     // overlay does not listen to it
  shell_->emit_all("overlay-state", "waiting");  // only overlay listens
  shell_->emit_to("nobody", "ptt-down", 1);      // unknown window: dropped
  // The overlay's first frame is the event it listens to, although "ptt-down" was sent to it
  // earlier. That shows the unwanted event was dropped and not merely delayed.
  EXPECT_EQ(overlay->next_json()["payload"], "waiting");
  expect_nothing_pending(*main);
  expect_nothing_pending(*overlay);

  // The false argument ends the listening; the event emitted next must no longer reach this page.
  ok_value(main->listen("ptt-down", false));
  shell_->emit_all("ptt-down", 2);
  expect_nothing_pending(*main);
}

TEST_F(BridgeTest, PageEmitsBroadcastIncludingSenderOrGoToOneWindow) {
  start();
  auto main = connect("main");
  auto overlay = connect("overlay");
  ok_value(main->listen("history-updated"));
  ok_value(overlay->listen("history-updated"));

  overlay->send_text(R"({"t":"emit","event":"history-updated","payload":{"id":"h1"},"target":null})");
  EXPECT_EQ(main->next_json()["payload"], (Json{{"id", "h1"}}));
  EXPECT_EQ(overlay->next_json()["payload"], (Json{{"id", "h1"}}));

  // The overlay listens to this event as well, but a named target leaves out every other window,
  // the sender included.
  overlay->send_text(R"({"t":"emit","event":"history-updated","payload":2,"target":"main"})");
  EXPECT_EQ(main->next_json()["payload"], 2);
  expect_nothing_pending(*overlay);
}

TEST_F(BridgeTest, UpgradeIsRefusedUnlessLabelTokenOriginAndHostAllMatch) {
  start();
  const auto port = shell_->port();
  const std::string p = std::to_string(port);
  const std::string main_token = shell_->token_of("main");
  const std::string overlay_token = shell_->token_of("overlay");
  ASSERT_EQ(main_token.size(), 32u);
  ASSERT_NE(main_token, overlay_token);
  std::string wrong = main_token;
  // One character is changed and the length stays at 32, so the refusal is due to the content of
  // the token and not to its size. The choice between 'a' and 'b' guarantees that the character
  // really differs.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';

  struct Row {
    const char* name;
    ConnectOptions options;
    int status;
  };
  // Each refused row departs from the accepted first row in a single field, so an unexpected
  // status points to the check for that field. A token is bound to its window: the overlay's token
  // is valid, yet not for the label main.
  const Row rows[] = {
      {"own token", {"main", main_token, "", ""}, 101},
      {"localhost origin and host", {"main", main_token, "http://localhost:" + p, "localhost:" + p}, 101},
      {"wrong token", {"main", wrong, "", ""}, 403},
      {"empty token", {"main", "", "", ""}, 403},
      {"another window's token", {"main", overlay_token, "", ""}, 403},
      {"unknown label", {"settings", main_token, "", ""}, 403},
      {"foreign origin", {"main", main_token, "http://evil.example", ""}, 403},
      {"origin on another port", {"main", main_token, "http://127.0.0.1:1", ""}, 403},
      {"https origin", {"main", main_token, "https://127.0.0.1:" + p, ""}, 403},
      {"no origin", {"main", main_token, "-", ""}, 403},
      {"foreign host", {"main", main_token, "", "evil.example:" + p}, 403},
      {"host without port", {"main", main_token, "", "127.0.0.1"}, 403},
  };
  for (const auto& row : rows) {
    BridgeTestClient client;
    EXPECT_EQ(client.connect(port, row.options), row.status) << row.name;
    // A 101 alone would not show that the connection is served, so the accepted rows also make a
    // call and check the window it is attributed to.
    if (row.status == 101) {
      EXPECT_EQ(ok_value(client.invoke("echo"))["window"], "main") << row.name;
    }
  }
}

TEST_F(BridgeTest, ANewConnectionReplacesTheWindowsOldOne) {
  start();
  auto first = connect("main");
  auto second = connect("main");
  EXPECT_TRUE(first->wait_closed());
  EXPECT_EQ(first->close_code(), 1000);
  EXPECT_EQ(ok_value(second->invoke("echo"))["window"], "main");
  // Closing the first connection must not mark the window as having no page, since the second
  // connection is already its page.
  EXPECT_TRUE(shell_->windows().get("main")->page_loaded);
}

TEST_F(BridgeTest, FrameworkCallsFollowTheCapabilityTable) {
  start();
  auto main = connect("main");
  auto overlay = connect("overlay");

  EXPECT_EQ(ok_value(overlay->invoke("shell:app.getName")), "Vokra");
  EXPECT_EQ(ok_value(overlay->invoke("shell:app.getVersion")), "0.2.5");

  struct Row {
    BridgeTestClient* client;
    const char* cmd;
    Json args;
    const char* error;  // nullptr: allowed
  };
  // The rows cover several stages of refusal: an operation the window may not call, one that does
  // not exist, and arguments that do not fit. An unknown operation is named as unknown even to the
  // restricted overlay. The list of 17 regions is one above the limit of 16.
  const Row rows[] = {
      {overlay.get(), "shell:dialog.open", Json::object(), "shell: window 'overlay' is not allowed to call 'dialog.open'"},
      {overlay.get(), "shell:dialog.message", Json::object(), "shell: window 'overlay' is not allowed to call 'dialog.message'"},
      {overlay.get(), "shell:opener.open", {{"path", "https://vokra.app"}}, "shell: window 'overlay' is not allowed to call 'opener.open'"},
      {overlay.get(), "shell:window.spin", Json::object(), "shell: unknown operation 'window.spin'"},
      {main.get(), "shell:window.setSize", {{"width", "wide"}}, "shell: window.setSize needs integer width and height"},
      {main.get(), "shell:window.show", {{"label", "ghost"}}, "shell: window 'ghost' not found"},
      {main.get(), "shell:opener.open", {{"path", "javascript:alert(1)"}}, nullptr},
      // A page says where its caption is; what it says is bounded.
      {main.get(), "shell:window.setDragRegions", {{"regions", "top"}}, "shell: window.setDragRegions needs an array of regions"},
      {main.get(), "shell:window.setDragRegions", {{"regions", Json::array({Json{{"x", 0}, {"y", 0}, {"width", 9}}})}},
       "shell: a drag region needs integer x, y, width and height within the window"},
      {main.get(), "shell:window.setDragRegions", {{"regions", Json::array({Json{{"x", -1}, {"y", 0}, {"width", 9}, {"height", 9}}})}},
       "shell: a drag region needs integer x, y, width and height within the window"},
      {main.get(), "shell:window.setDragRegions", {{"regions", Json::array({Json{{"x", 32000}, {"y", 0}, {"width", 800}, {"height", 9}}})}},
       "shell: a drag region needs integer x, y, width and height within the window"},
      {main.get(), "shell:window.setDragRegions",
       {{"regions", Json(std::vector<Json>(17, Json{{"x", 0}, {"y", 0}, {"width", 9}, {"height", 9}}))}},
       "shell: window.setDragRegions takes at most 16 regions"},
      // The program's own commands go by the window's allow-list.
      {overlay.get(), "store_set", {{"key", "theme"}, {"value", "dark"}}, "window 'overlay' is not allowed to call 'store_set'"},
      {overlay.get(), "echo", Json::object(), "window 'overlay' is not allowed to call 'echo'"},
  };
  for (const auto& row : rows) {
    Json r = row.client->invoke(row.cmd, row.args);
    // For a row without an expected error the answer is not examined; its effect is checked after
    // the loop.
    if (row.error) {
      EXPECT_EQ(error_of(r), row.error) << row.cmd;
    }
  }
  // The main window may call opener.open, but the javascript: path must not be recorded as opened,
  // and neither must the path from the overlay's refused call.
  EXPECT_TRUE(shell_->facilities().opened().empty());

  // Window operations update the record of the caller, or of args.label.
  ok_value(overlay->invoke("shell:window.setPosition", {{"x", 10}, {"y", -20}}));
  ok_value(overlay->invoke("shell:window.setAlwaysOnTop", {{"value", true}}));
  ok_value(overlay->invoke("shell:window.setIgnoreCursorEvents", {{"value", true}}));
  ok_value(overlay->invoke("shell:window.show"));
  // The label argument redirects the operation: the overlay hides main and stays visible itself,
  // which the two visibility checks below tell apart.
  ok_value(overlay->invoke("shell:window.hide", {{"label", "main"}}));
  Json info = ok_value(overlay->invoke("shell:window.info"));
  EXPECT_EQ(info["position"], (Json{{"x", 10}, {"y", -20}}));
  EXPECT_EQ(info["alwaysOnTop"], true);
  EXPECT_EQ(info["ignoreCursorEvents"], true);
  EXPECT_EQ(info["visible"], true);
  EXPECT_EQ(info["pageLoaded"], true);
  EXPECT_FALSE(shell_->windows().get("main")->visible);
  // The second region has width 0. Such a region is accepted without an error but left out of the
  // record, so one region comes back from the two sent.
  ok_value(main->invoke("shell:window.setDragRegions",
                        {{"regions", Json::array({Json{{"x", 0}, {"y", 0}, {"width", 980}, {"height", 40}},
                                                  Json{{"x", 1120}, {"y", 0}, {"width", 0}, {"height", 40}}})}}));
  EXPECT_EQ(ok_value(main->invoke("shell:window.info"))["dragRegions"],
            Json::array({Json{{"x", 0}, {"y", 0}, {"width", 980}, {"height", 40}}}));
  ok_value(main->invoke("shell:window.minimize"));
  ok_value(main->invoke("shell:window.toggleMaximize"));
  auto m = shell_->windows().get("main");
  // Minimized and maximized are separate flags; toggling the second does not clear the first.
  EXPECT_TRUE(m->minimized);
  EXPECT_TRUE(m->maximized);

  // Dialogs and the opener are the main window's: headless dialogs cancel.
  EXPECT_EQ(ok_value(main->invoke("shell:dialog.open", {{"multiple", false}})), nullptr);
  EXPECT_EQ(ok_value(main->invoke("shell:dialog.confirm", {{"title", "Import"}, {"message", "Replace?"}})), false);
  // The desktop's opener: a stand-in on PATH that ends well.
  const std::filesystem::path bin = std::filesystem::temp_directory_path() / fmt::format("vokra-bridge-opener-{}", ::getpid());
  std::filesystem::create_directories(bin);
  // The temporary stream closes at the end of this statement, so the script is completely written
  // before it is made executable and run.
  std::ofstream(bin / "xdg-open", std::ios::trunc) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  {
    vokra::testing::ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    ok_value(main->invoke("shell:opener.open", {{"path", "https://vokra.app/about"}}));
  }
  std::filesystem::remove_all(bin);
  // Exactly one entry: the earlier refused paths would show up here too if they had been recorded
  // later.
  EXPECT_EQ(shell_->facilities().opened(), std::vector<std::string>{"https://vokra.app/about"});
  auto dialogs = shell_->facilities().dialog_requests();
  // Two requests, both from main. The dialog calls refused to the overlay must not have reached
  // the dialogs.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0]["kind"], "open");
  EXPECT_EQ(dialogs[1]["text"], "Replace?");
}

TEST_F(BridgeTest, CloseRequestCanBePreventedOtherwiseTheWindowGoes) {
  start();
  // Returning true prevents the close, here after hiding the window instead; returning false lets
  // the window go. The label decides, so main survives and the overlay does not.
  shell_->set_close_request_handler([](App& app, const std::string& label) {
    if (label != "main") return false;
    (void)app.windows().hide(label);
    return true;
  });
  auto main = connect("main");
  auto overlay = connect("overlay");
  ok_value(main->invoke("shell:window.close"));
  // The second request shows that preventing a close is not used up by the first: the handler is
  // asked again, and hiding a hidden window still succeeds.
  ok_value(main->invoke("shell:window.close"));
  ASSERT_TRUE(shell_->windows().get("main"));
  EXPECT_FALSE(shell_->windows().get("main")->visible);

  // A window closing itself loses its page, and the page its pending answer.
  overlay->send_text(R"({"t":"invoke","id":1,"cmd":"shell:window.close","args":{}})");
  EXPECT_TRUE(overlay->wait_closed());
  EXPECT_FALSE(shell_->windows().get("overlay"));
  EXPECT_TRUE(shell_->token_of("overlay").empty());
}

// A window closing while its page connects: whichever comes first, no page
// stays connected to a window that is gone. The race is retried many times.
TEST_F(BridgeTest, AWindowClosedWhileItsPageConnectsLeavesNoConnection) {
  start();
  for (int round = 0; round < 150; ++round) {
    // The same label is used again in every round, so the close at the end of a round must really
    // free it. The token is read anew because it belongs to the new window.
    ASSERT_TRUE(shell_->windows().create("flash", "overlay.html", Size{10, 10}, false).ok());
    const std::string token = shell_->token_of("flash");
    BridgeTestClient client;
    // The thread spins on this flag so that the time it takes to start does not decide the race.
    std::atomic<bool> go{false};
    int status = 0;
    std::thread page([&] {
      while (!go) std::this_thread::yield();
      status = client.connect(shell_->port(), ConnectOptions{"flash", token, "", ""});
    });
    go = true;
    // The delay runs through 0, 50, ... 450 microseconds, so over 150 rounds each of the ten
    // delays is tried 15 times and the close falls at different points of the upgrade.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 10 * 50));
    ASSERT_TRUE(shell_->windows().close("flash").ok());
    // The status is a plain int written by the page thread; it may be read only after this join.
    page.join();
    if (status == 101) ASSERT_TRUE(client.wait_closed()) << "round " << round << ": page kept a closed window's connection";
    else EXPECT_EQ(status, 403);
  }
}

TEST_F(BridgeTest, SimCallsComeOnlyFromMainAndNeedASimulatedDesktop) {
  start();
  auto main = connect("main");
  auto overlay = connect("overlay");
  EXPECT_EQ(error_of(main->invoke("sim:focus", {{"app", "notepad"}})), "sim: no simulated desktop is running");
  // The handler receives the name without its prefix: "sim:focus" arrives as "focus".
  shell_->set_sim_handler([](const std::string& name, const Json& args) -> Answer {
    return Json{{"name", name}, {"args", args}};
  });
  EXPECT_EQ(ok_value(main->invoke("sim:focus", {{"app", "notepad"}})), (Json{{"name", "focus"}, {"args", {{"app", "notepad"}}}}));
  // The handler is set by now, so this refusal comes from the caller's window and not from a
  // missing desktop.
  EXPECT_EQ(error_of(overlay->invoke("sim:focus")), "sim: only the main window may drive the simulated desktop");
}

TEST_F(BridgeTest, MalformedFramesAreAnsweredAndTheConnectionStays) {
  start();
  auto main = connect("main");
  struct Row {
    bool binary;
    std::string frame;
    // The id the answer must carry, or null when the frame gives no id that can be used.
    Json id;
    const char* reason_part;
  };
  // Where an id can be found, the error is sent under it, even if the frame is not valid JSON, so
  // the page can settle that call. In the row with id 14, the nested "id":1 and the id inside a
  // string must not be mistaken for it; two top-level ids give null. Binary frames start with a
  // 4-byte id and a 4-byte name length: in row 10 the length is 16 while only the 4 bytes of
  // "echo" follow.
  const Row rows[] = {
      {false, "not json", nullptr, "not valid JSON"},
      {false, "[1,2]", nullptr, "expected a JSON object"},
      {false, R"({"t":"invoke","cmd":"echo"})", nullptr, "missing or invalid id"},
      {false, R"({"t":"invoke","id":"7","cmd":"echo"})", nullptr, "missing or invalid id"},
      {false, R"({"t":"invoke","id":-1,"cmd":"echo"})", nullptr, "missing or invalid id"},
      {false, R"({"t":"invoke","id":3})", 3, "invoke needs a command name"},
      {false, R"({"t":"invoke","id":4,"cmd":"echo","args":[1]})", 4, "args must be an object"},
      {false, R"({"t":"bogus","id":5})", 5, "unknown message type 'bogus'"},
      {false, R"({"t":"listen","id":6})", 6, "listen needs an event name"},
      {false, R"({"t":"invoke","id":12,"cmd":"echo","args":{"a":1,"a":2}})", 12, "duplicate field `a`"},
      {false, R"({"t":"invoke","cmd":"echo","args":{"x":NaN},"id":13})", 13, "not valid JSON"},
      {false, R"({"t":"invoke","args":{"id":1,"s":"\"id\":2"},"cmd":"echo","id":14,"x":-Infinity})", 14, "not valid JSON"},
      {false, R"({"t":"invoke","id":15,"id":16,"cmd":"echo"})", nullptr, "duplicate field `id`"},
      {false, R"({"t":"emit","payload":1})", nullptr, "emit needs an event name"},
      {false, R"({"t":"emit","event":"x","target":5})", nullptr, "target must be a window label or null"},
      {false, R"({"t":"emit","event":"shell:paste-text","payload":{"text":"x"},"target":"main"})", nullptr,
       "belongs to the shell"},
      {true, std::string("\x01\x00", 2), nullptr, "shorter than its 4-byte id"},
      {true, std::string("\x09\x00\x00\x00\x01", 5), 9, "shorter than its 8-byte prefix"},
      {true, std::string("\x0a\x00\x00\x00\x10\x00\x00\x00" "echo", 12), 10, "exceeds the frame"},
      {true, std::string("\x0b\x00\x00\x00\x00\x00\x00\x00", 8), 11, "names no command"},
  };
  for (const auto& row : rows) {
    if (row.binary) main->send_binary(row.frame);
    else main->send_text(row.frame);
    auto frame = main->next();
    ASSERT_TRUE(frame) << row.frame;
    Json j = frame->json();
    EXPECT_EQ(j["t"], "result") << row.frame;
    EXPECT_EQ(j["id"], row.id) << row.frame;
    EXPECT_EQ(j["ok"], false) << row.frame;
    std::string error = j.value("error", "");
    EXPECT_TRUE(error.starts_with("Malformed bridge message: ")) << error;
    EXPECT_NE(error.find(row.reason_part), std::string::npos) << error;
  }
  EXPECT_FALSE(main->closed());
  EXPECT_EQ(ok_value(main->invoke("echo"))["window"], "main");
}

// A page that cuts a string inside a surrogate pair sends a lone half as a
// \u escape; the call is still answered under its id, the half read as U+FFFD.
TEST_F(BridgeTest, LoneSurrogateEscapesAreAnsweredUnderTheirId) {
  start();
  auto main = connect("main");
  struct Row {
    const char* escaped;  // the string's JSON text as the page sends it
    std::string read;     // what the command receives
  };
  // A half followed by a valid pair loses only itself: d800 d800 dc00 becomes U+FFFD and then
  // U+10000. An escaped backslash before ud800 is no escape of a character, so that text stays as
  // it is. The literals are split after BD because a following letter such as B would be read as
  // part of the hex escape.
  const Row rows[] = {
      {R"(A\ud800B)", "A\xEF\xBF\xBD" "B"},
      {R"(A\uDFFF)", "A\xEF\xBF\xBD"},
      {R"(\udc00\ud800)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"(\ud83d\ude00 ok)", "\xF0\x9F\x98\x80 ok"},
      {R"(\\ud800)", R"(\ud800)"},
      {R"(\ud800\u0041)", "\xEF\xBF\xBD" "A"},
  };
  for (const auto& row : rows) {
    const std::uint32_t id = main->next_id();
    // The escape is pasted into the frame as text, because building the frame from a Json value
    // would not keep it as the page wrote it. Doubled braces are how fmt writes a single one.
    main->send_text(fmt::format(R"({{"t":"invoke","id":{},"cmd":"echo","args":{{"text":"{}"}}}})", id, row.escaped));
    auto frame = main->next();
    ASSERT_TRUE(frame) << row.escaped << ": no answer";
    Json j = frame->json();
    EXPECT_EQ(j["id"], id) << frame->data;
    EXPECT_EQ(j["ok"], true) << frame->data;
    EXPECT_EQ(j["value"]["args"]["text"], row.read) << row.escaped;
  }
}

// Just under the frame limit: refused for its depth at once, under its id,
// with no copy of the frame beyond the one read.
TEST_F(BridgeTest, AHugeNestedFrameIsAnsweredUnderItsIdWithBoundedMemory) {
  start();
  auto main = connect("main");
  std::string frame = R"({"t":"invoke","cmd":"echo","args":{"a":)";
  // 30 * 2^20 opening brackets and as many closing ones make a frame of about 60 MiB. The id
  // stands after them, so it has to be found beyond the part that is refused.
  const std::size_t depth = 30u << 20;
  frame.append(depth, '[');
  frame.append(depth, ']');
  frame += R"(},"id":77})";
  // Measured from here, after the frame has been built, so the test's own string belongs to the
  // starting level and not to the growth.
  reset_peak();
  const long before = peak_kib();
  main->send_text(frame);
  frame = {};
  auto answer = main->next(120s);
  ASSERT_TRUE(answer);
  Json j = answer->json();
  EXPECT_EQ(j["id"], 77) << answer->data;
  EXPECT_NE(j.value("error", "").find("recursion limit exceeded"), std::string::npos) << answer->data;
  // The figures are in KiB, so the limit is 400 MiB. Client and shell share this process and both
  // count. Building a value for each of the 31 million levels would go well past it.
  EXPECT_LT(peak_kib() - before, 400 * 1024) << "peak grew by " << (peak_kib() - before) / 1024 << " MiB";
  EXPECT_EQ(ok_value(main->invoke("echo"))["window"], "main");
}

// A page too busy to read while a live session floods it with its running
// text: what waits for it stays small, the answer does not queue behind the
// events, and the last partial it gets is the whole text.
TEST_F(BridgeTest, ASlowPageGetsItsAnswerFirstAndTheLatestPartialWithBoundedMemory) {
  start();
  auto main = connect("main");
  ok_value(main->listen("asr-partial"));
  main->set_reading(false);
  reset_peak();
  const long before = peak_kib();
  const std::uint32_t id = main->next_id();
  // Sent by hand because invoke() would wait for an answer that this page, which has stopped
  // reading, cannot receive.
  main->send_text(compact_dump(Json{{"t", "invoke"}, {"id", id}, {"cmd", "flood"}, {"args", {{"pieces", 3000}}}}));
  // The flood is done once the shell holds its answer; the page still reads
  // nothing. Each of its pieces copies the running text, so a starved
  // machine takes minutes: the limit only ends a flood that never finishes.
  vokra::testing::wait_until([&] { return flood_done_.load(); }, 400s);
  ASSERT_TRUE(flood_done_);
  main->set_reading(true);

  // Partials the kernel's socket buffers took before the page stopped
  // reading arrive first, however many a busy machine let through; what
  // waited in the shell comes after them, the answer first.
  std::vector<std::string> order;
  std::string last_partial;
  std::size_t total = 0;
  std::size_t partials_after_result = 0;
  // Runs until both the full text of 600000 bytes and the answer have been seen, in either order.
  // If the answer came last, "result" would end the list and the check on order.back() would fail.
  while (last_partial.size() < 600000 || total == 0) {
    auto f = main->next(60s);
    ASSERT_TRUE(f) << "stalled after " << order.size() << " frames";
    Json j = f->json();
    if (j["t"] == "result" && j["id"] == id) {
      total = j["value"].get<std::size_t>();
      order.push_back("result");
    } else if (j["event"] == "asr-partial") {
      last_partial = j["payload"]["text"].get<std::string>();
      order.push_back("partial");
      // A total other than 0 means the answer has been read. From then on a single partial is
      // expected, the newest, because each waiting one gave way to its successor.
      if (total != 0) ++partials_after_result;
    }
  }
  const long grown = peak_kib() - before;
  EXPECT_EQ(total, 600000u);
  EXPECT_EQ(last_partial.size(), total);
  // The last piece has index 2999, and 2999 % 26 is 9, so the text must end in 200 times 'j'. A
  // stale partial would end in another letter or be shorter.
  EXPECT_EQ(last_partial.substr(total - 200), std::string(200, static_cast<char>('a' + 2999 % 26)));
  EXPECT_EQ(order.back(), "partial") << "the answer waited behind the last event";
  EXPECT_EQ(partials_after_result, 1u) << "waiting partials were not replaced by newer ones";
  // 100 MiB against the roughly 900 million bytes of text emitted: keeping all the partials would
  // break this limit.
  EXPECT_LT(grown, 100 * 1024) << "peak grew by " << grown / 1024 << " MiB";
}

// While a page does not read, only a waiting running text of the same
// session gives way to a newer one; every other event, and the running text
// of another session, waits its turn in order.
TEST_F(BridgeTest, OnlyTheSameSessionsRunningTextReplacesAWaitingEvent) {
  start();
  auto main = connect("main");
  for (const char* event : {"asr-partial", "step", "filler"}) ok_value(main->listen(event));
  main->set_reading(false);
  const std::uint32_t id = main->next_id();
  main->send_text(compact_dump(Json{{"t", "invoke"}, {"id", id}, {"cmd", "clogged_then_mixed"}, {"args", Json::object()}}));
  bool answered = false;
  std::vector<int> steps;
  std::vector<std::string> partials;
  // Everything is queued once the shell holds the answer; the page still reads nothing.
  vokra::testing::wait_until([&] { return flood_done_.load(); }, 120s);
  ASSERT_TRUE(flood_done_);
  main->set_reading(true);
  // Step 4 is the last event emitted, so with it and the answer in hand nothing that matters is
  // still on its way. Filler events match no branch and are skipped.
  while (!answered || steps.empty() || steps.back() != 4) {
    auto f = main->next(60s);
    ASSERT_TRUE(f) << "stalled after steps " << steps.size();
    Json j = f->json();
    if (j["t"] == "result" && j["id"] == id) {
      answered = true;
    } else if (j["event"] == "step") {
      steps.push_back(j["payload"]["n"].get<int>());
    } else if (j["event"] == "asr-partial") {
      partials.push_back(j["payload"]["text"].get<std::string>());
    }
  }
  EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 3, 4}));
  // p1 gave way to p2 and p2 to p3, while q1 stayed. That q1 comes first shows that a newer text
  // queues at the end and does not take over the place of the one it replaces.
  EXPECT_EQ(partials, (std::vector<std::string>{"q1", "p3"}));
}

TEST_F(BridgeTest, OversizedFrameClosesOnlyThatConnection) {
  ShellOptions options;
  options.max_frame_bytes = 4096;
  start(options);
  auto main = connect("main");
  auto overlay = connect("overlay");

  // Exactly at the limit still goes through.
  std::string at_limit = R"({"t":"invoke","id":1,"cmd":"echo","args":{"pad":""}})";
  // Three characters from the end is the spot between the quotes of "pad". The frame has 52
  // characters before this, so 4044 are added to reach 4096.
  at_limit.insert(at_limit.size() - 3, 4096 - at_limit.size(), 'x');
  ASSERT_EQ(at_limit.size(), 4096u);
  main->send_text(at_limit);
  EXPECT_EQ(main->next_json()["id"], 1);

  main->send_binary(std::string(5000, 'x'));
  ASSERT_TRUE(main->wait_closed());
  // 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ(main->close_code(), 1009);
  EXPECT_FALSE(main->close_reason().empty());
  EXPECT_EQ(ok_value(overlay->invoke("shell:app.getName")), "Vokra");
}

TEST_F(BridgeTest, CommandWaitingForABusyUiThreadDoesNotDeadlock) {
  start();
  auto main = connect("main");
  std::atomic<bool> busy_done{false};
  // Keeps the UI thread occupied for 200 ms, so the command below has to wait for it while the
  // bridge waits for the command.
  shell_->post_ui([&] {
    std::this_thread::sleep_for(200ms);
    busy_done = true;
  });
  Json r = ok_value(main->invoke("on_ui"));
  // UI work runs in the order it was queued, so an answer from on_ui() implies that the sleeping
  // task has finished.
  EXPECT_TRUE(busy_done);
  EXPECT_EQ(r["ranOnUi"], true);
  EXPECT_EQ(r["callerOnUi"], false);

  // UI work is not queued behind a busy command: the window operation is
  // answered while the command still holds the command thread.
  main->send_text(R"({"t":"invoke","id":1,"cmd":"held","args":{}})");
  main->send_text(R"({"t":"invoke","id":2,"cmd":"shell:window.hide","args":{}})");
  auto first = main->next();
  // Released before the assertion, so a failure here does not leave the command blocking the
  // shutdown until its own time limit.
  release_held();
  ASSERT_TRUE(first) << "the window operation waited for the busy command";
  EXPECT_EQ(first->json()["id"], 2);
  // 15 seconds is longer than the 10 the held command allows itself, so its time-out would appear
  // as a wrong value and not as a missing answer.
  auto second = main->next(std::chrono::seconds(15));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->json(), (Json{{"t", "result"}, {"id", 1}, {"ok", true}, {"value", true}}));
}

TEST(ShellLifecycle, OnUiReturnsOnceTheLoopHasEnded) {
  ShellOptions options;
  options.print_window_lines = false;
  Shell shell(options);
  std::thread ui([&] { shell.run(); });
  bool ran = false;
  // The loop may not have started yet on its thread; the call must wait for it and still run the
  // function there.
  shell.on_ui([&] { ran = shell.is_ui_thread(); });
  EXPECT_TRUE(ran);
  shell.exit(3);
  ui.join();
  bool ran_after = false;
  shell.on_ui([&] { ran_after = true; });  // must not hang
  EXPECT_FALSE(ran_after);
}

TEST(ShellLifecycle, FailingSetupHookStopsRunWithItsText) {
  ShellOptions options;
  options.print_window_lines = false;
  Shell shell(options);
  shell.set_setup_hook([](App&) -> Status { return err("tray icon missing"); });
  try {
    // Called on the test's own thread: a failing hook is reported by an exception from run(), not
    // by a returned status.
    shell.run();
    FAIL() << "run() returned";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("tray icon missing"), std::string::npos);
  }
}

// A page that connects while the setup hook still runs is served once setup
// is done: none of its calls runs before.
TEST(ShellLifecycle, PagesAreServedOnlyOnceSetupIsDone) {
  ShellOptions options;
  options.print_window_lines = false;
  Shell shell(options);
  std::atomic<bool> setup_done{false};
  std::atomic<int> ran_early{0};
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  shell.set_command_handler([&](App&, CommandCall& call) {
    // Counted and checked after the join, because the handler runs on a thread where a failed
    // check could not stop the test.
    if (!setup_done) ++ran_early;
    call.respond(Json(true));
    std::lock_guard lock(mu);
    ran = true;
    cv.notify_all();
    return true;
  });
  ASSERT_TRUE(shell.start().ok());
  const std::string token = shell.token_of("main");
  Json answer;
  std::thread page_thread;
  std::promise<void> hook_returned;
  shell.set_setup_hook([&](App&) -> Status {
    // The page needs its own thread: its call is answered only after setup, so making it inside
    // the hook would wait for the hook's own end.
    page_thread = std::thread([&] {
      BridgeTestClient page;
      if (page.connect(shell.port(), ConnectOptions{"main", token, "", ""}) == 101) answer = page.invoke("echo");
    });
    {
      // Long enough for a page let in early to have its call run.
      std::unique_lock lock(mu);
      // When all is well this wait runs out after the full 500 ms. A call that got through early
      // wakes it at once, having already been counted.
      cv.wait_for(lock, 500ms, [&] { return ran; });
    }
    // Set before the hook returns, so a call served immediately afterwards is not counted as
    // early.
    setup_done = true;
    hook_returned.set_value();
    return ok_status();
  });
  std::thread ui([&] { shell.run(); });
  // Waiting for the promise also orders the threads: page_thread is assigned inside the hook and
  // must not be joined before that has happened.
  ASSERT_EQ(hook_returned.get_future().wait_for(20s), std::future_status::ready) << "setup never returned";
  // Joined before exit(), so the page can still get its answer, and before the answer is read,
  // since the page thread writes it.
  page_thread.join();
  shell.exit(0);
  ui.join();
  EXPECT_EQ(ran_early.load(), 0) << "a page call ran before setup was done";
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
}

// At exit the state objects go first, while what they call on their way out
// (events to pages, window records, the UI loop) still exists: the hook
// manager sends its last key release from its destructor.
TEST(ShellLifecycle, StateObjectsGoBeforeTheServicesTheyUse) {
  struct CallsTheShellWhenDestroyed {
    CallsTheShellWhenDestroyed(App& a, bool* d) : app(a), done(d) {}
    // Each call uses a different service of the shell, so destroying any of them before the state
    // objects would show here. The loop has already ended, so the posted function need not run,
    // but posting it must still be possible.
    ~CallsTheShellWhenDestroyed() {
      app.emit_all("ptt-up", Json{{"reason", "manager_stop"}});
      app.emit_to("main", "ptt-up", nullptr);
      (void)app.windows().labels();
      app.post_ui([] {});
      *done = true;
    }
    App& app;
    bool* done;
  };
  // Lives outside the inner block because the destructor writes to it while the shell is being
  // destroyed.
  bool done = false;
  {
    ShellOptions options;
    options.print_window_lines = false;
    Shell shell(options);
    ASSERT_TRUE(shell.start().ok());
    // The test keeps no pointer of its own, so the shell's state decides when the object goes.
    shell.state().manage<CallsTheShellWhenDestroyed>(std::make_shared<CallsTheShellWhenDestroyed>(shell, &done));
    std::thread ui([&] { shell.run(); });
    shell.exit(0);
    ui.join();
    // The end of run() does not destroy the state objects; the end of the Shell does, which the
    // check after the block confirms.
    EXPECT_FALSE(done);
  }
  EXPECT_TRUE(done);
}

TEST(ShellPages, ServedWithPolicyAndNoStoreUnknownPathsAre404) {
  ShellOptions options;
  options.print_window_lines = false;
  Shell shell(options);
  ASSERT_TRUE(shell.start().ok());
  const std::string p = std::to_string(shell.port());

  auto page = testing::http_get(shell.port(), "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  const std::string csp = page.headers["content-security-policy"];
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' blob: data:;")) << csp;
  // The policy names the port the server actually listens on, so it has to be put together after
  // the port is known.
  EXPECT_NE(csp.find("connect-src 'self' ipc: http://127.0.0.1:" + p + " ws://127.0.0.1:" + p), std::string::npos) << csp;
  EXPECT_NE(csp.find("object-src 'none'; base-uri 'self'; frame-src 'none'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("fonts."), std::string::npos) << csp;

  EXPECT_EQ(testing::http_get(shell.port(), "/index.html?v=2").status, 200);
  EXPECT_EQ(testing::http_get(shell.port(), "/nope.js").status, 404);
  // The root is not mapped to index.html, and a plain GET on /bridge, without an upgrade, is
  // answered like an unknown path.
  EXPECT_EQ(testing::http_get(shell.port(), "/").status, 404);
  EXPECT_EQ(testing::http_get(shell.port(), "/../index.html").status, 404);
  EXPECT_EQ(testing::http_get(shell.port(), "/bridge").status, 404);

  ShellOptions same_port = options;
  // The first shell is still listening, so the second cannot have the port. start() reports that
  // as a status naming the address and does not throw.
  same_port.port = shell.port();
  Shell second(same_port);
  Status s = second.start();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("cannot listen on 127.0.0.1:" + p), std::string::npos) << s.error();
}

TEST(ShellWindows, StartPrintsOneLinePerWindowAndLaterCreatedOnes) {
  ShellOptions options;
  // The option that prints window lines is left at its default here, unlike in the other tests,
  // because the lines are what this one checks.
  options.start_minimized = true;
  Shell shell(options);
  ::testing::internal::CaptureStdout();
  // Both calls are inside the capture: start() prints the line for main, and create() prints its
  // own on a shell that has already started.
  ASSERT_TRUE(shell.start().ok());
  ASSERT_TRUE(shell.windows().create("update-notification", "update-notification.html", Size{360, 200}, false).ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string base = "http://127.0.0.1:" + std::to_string(shell.port());
  // The whole output is compared, so the order and the absence of other lines count too. Label and
  // token stand after the #, a part of the address that a browser does not send to the server with
  // the page request.
  EXPECT_EQ(out, "window main " + base + "/index.html#label=main&token=" + shell.token_of("main") + "\n" +
                     "window update-notification " + base + "/update-notification.html#label=update-notification&token=" +
                     shell.token_of("update-notification") + "\n");
  auto main = shell.windows().get("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);  // started minimized
  EXPECT_EQ(main->size.width, 1120);
  EXPECT_EQ(main->size.height, 768);
}

}  // namespace
}  // namespace vokra::shell
