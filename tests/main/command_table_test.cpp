#include "main/command_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fake_app.h"
#include "main/managed_state.h"
#include "storage/database.h"

namespace vokra {
namespace {

using commands::Mode;
using testing::Call;
using testing::FakeApp;

void manage_all(FakeApp& app) {
  app.registry.manage<storage::Storage>(storage::open_storage_with_recovery(":memory:", {}));
  app.registry.manage<WindowState>(std::make_shared<WindowState>());
  app.registry.manage<KeyboardHookManager>(std::make_shared<KeyboardHookManager>());
  app.registry.manage<ContextDetector>(std::make_shared<ContextDetector>());
  app.registry.manage<UpdateNotificationState>(std::make_shared<UpdateNotificationState>());
}

bool is_argument_error(const std::string& text) {
  return text.starts_with("invalid args ") || text.starts_with("state not managed ") ||
         (text.starts_with("command ") && text.find(" missing required key ") != std::string::npos) ||
         text.starts_with("Expected a binary request body") || text.starts_with("Binary request body") ||
         text.starts_with("Invalid request parameters");
}

TEST(CommandTable, HoldsEveryCommandOnceWithItsMode) {
  auto rows = commands::command_table();
  ASSERT_EQ(rows.size(), 128u);
  std::set<std::string_view> names;
  int sync = 0;
  std::map<std::string_view, int> per_owner;
  for (const auto& r : rows) {
    EXPECT_TRUE(names.insert(r.name).second) << "duplicate " << r.name;
    EXPECT_GE(r.name.size(), 9u) << r.name;
    EXPECT_LE(r.name.size(), 32u) << r.name;
    for (char c : r.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << r.name;
    sync += r.mode == Mode::Sync ? 1 : 0;
    per_owner[r.owner]++;
    // Only the `_raw` commands read a framed body, and they read nothing else.
    bool framed = false;
    for (const auto& p : r.params) framed = framed || p.kind == commands::Param::Kind::FramedBody;
    EXPECT_EQ(framed, r.name.ends_with("_raw")) << r.name;
    if (framed) {
      EXPECT_EQ(r.params.size(), 1u) << r.name;
    }
    EXPECT_EQ(commands::find_command(r.name), &r);
  }
  EXPECT_EQ(sync, 77);
  EXPECT_EQ(128 - sync, 51);
  const std::map<std::string_view, int> expected_owners{
      {"storage", 21}, {"context", 4},  {"keyboard", 8}, {"window", 10},      {"providers", 7},
      {"streaming", 20}, {"models", 17}, {"system", 21}, {"backup", 10}, {"diagnostics", 10}};
  EXPECT_EQ(per_owner, expected_owners);
}

TEST(CommandTable, NamesMatchExactly) {
  FakeApp app;
  manage_all(app);
  for (const char* name : {"Store_get", "store_get ", "store-get", "STORE_GET", " store_get", "store_ge"}) {
    Call c(name, Json{{"key", "a"}});
    EXPECT_FALSE(commands::dispatch_command(app, c.call)) << name;
    EXPECT_FALSE(c.answer->has_value()) << name;
  }
  Call exact("store_get", Json{{"key", "a"}});
  EXPECT_TRUE(commands::dispatch_command(app, exact.call));
  EXPECT_TRUE(exact.answer->has_value());
}

struct ArgCase {
  const char* command;
  shell::Payload payload;
  // Empty: the arguments are accepted (whatever the body then answers).
  std::string error;
  bool prefix = false;  // error is a prefix of the answer
};

TEST(CommandTable, ReadsArgumentsByTheTableRules) {
  const std::vector<ArgCase> cases = {
      {"get_recording_context", Json::object(), ""},
      {"get_recording_context", Json{{"includeTextContext", nullptr}}, ""},
      {"get_recording_context", Json{{"includeTextContext", true}}, ""},
      {"get_recording_context", Json{{"includeTextContext", "yes"}},
       "invalid args `includeTextContext` for command `get_recording_context`: invalid type: string \"yes\"", true},
      {"set_card_hotkeys", Json{{"actions", {"copy"}}, {"token", 5}}, ""},
      {"set_card_hotkeys", Json::parse(R"({"actions":["copy"],"token":5.0})"),
       "invalid args `token` for command `set_card_hotkeys`: invalid type: floating point `5.0`, expected u64"},
      {"set_card_hotkeys", Json{{"actions", {"copy"}}, {"token", -1}},
       "invalid args `token` for command `set_card_hotkeys`: invalid value: integer `-1`, expected u64"},
      {"set_card_hotkeys", Json{{"actions", {"copy", 1}}, {"token", 5}}, "invalid args `actions` for command", true},
      {"history_set_favorite", Json{{"id", "r1"}}, "command history_set_favorite missing required key favorite"},
      // Table order decides: the bad `id` is reported before the missing `favorite`.
      {"history_set_favorite", Json{{"id", 7}}, "invalid args `id` for command `history_set_favorite`: ", true},
      {"store_set", Json{{"key", "k"}, {"value", nullptr}}, ""},
      {"store_set", Json{{"key", "k"}}, "command store_set missing required key value"},
      {"store_get", Json{{"key", "k"}, {"unknown", 1}}, ""},
      {"store_get", shell::Bytes{1, 2, 3},
       "invalid args `key` for command `store_get`: expected a value for key key but the IPC call used a bytes "
       "payload"},
      {"save_pcm_as_wav_raw", Json{{"id", "a"}, {"sampleRate", 16000}}, "Expected a binary request body"},
      {"overlay_pong", Json{{"seq", 18446744073709551615ULL}}, ""},
      {"overlay_pong", Json{{"seq", -3}}, "invalid args `seq` for command `overlay_pong`: invalid value", true},
      {"save_pcm_as_wav", Json{{"id", "a"}, {"pcmBase64", ""}, {"sampleRate", 4294967296ULL}},
       "invalid args `sampleRate` for command `save_pcm_as_wav`: invalid value", true},
      {"get_overlay_health", Json{{"showId", "1"}}, "invalid args `showId` for command `get_overlay_health`", true},
      {"install_downloaded_update", Json{{"filePath", "/x"}}, "command install_downloaded_update missing required key relaunch"},
      {"paste_text", Json{{"text", "hi"}, {"hwnd", nullptr}, {"restoreClipboard", nullptr}}, ""},
      {"asr_hotword_capability", Json{{"provider", "x"}, {"extra", nullptr}}, ""},
  };
  for (const auto& tc : cases) {
    FakeApp app;
    manage_all(app);
    Call c(tc.command, tc.payload);
    ASSERT_TRUE(commands::dispatch_command(app, c.call)) << tc.command;
    ASSERT_TRUE(c.answer->has_value()) << tc.command;
    const auto* e = std::get_if<Error>(&**c.answer);
    if (tc.error.empty()) {
      if (e != nullptr) {
        EXPECT_FALSE(is_argument_error(e->message)) << tc.command << ": " << e->message;
      }
    } else {
      ASSERT_NE(e, nullptr) << tc.command;
      if (tc.prefix) {
        EXPECT_TRUE(e->message.starts_with(tc.error)) << tc.command << ": " << e->message;
      } else {
        EXPECT_EQ(e->message, tc.error) << tc.command;
      }
    }
  }
}

TEST(CommandTable, RecordArgumentErrorsNameTheRecord) {
  FakeApp app;
  manage_all(app);
  Call c("cloud_transcribe", Json{{"request", "not a record"}});
  ASSERT_TRUE(commands::dispatch_command(app, c.call));
  app.run_pending();
  ASSERT_TRUE(c.answer->has_value());
  const auto& e = std::get<Error>(**c.answer);
  EXPECT_TRUE(e.message.starts_with("invalid args `request` for command `cloud_transcribe`: ")) << e.message;
  EXPECT_NE(e.message.find("struct CloudTranscribeRequest"), std::string::npos) << e.message;
}

TEST(CommandTable, MissingStateIsReportedByKeyAndCommandInDeclarationOrder) {
  FakeApp app;  // nothing managed
  Call get("store_get", Json{{"key", "a"}});
  ASSERT_TRUE(commands::dispatch_command(app, get.call));
  EXPECT_EQ(std::get<Error>(**get.answer).message, "state not managed for field `storage` on command `store_get`");

  // A bad argument before the state object wins over the missing state.
  Call bad("store_get", Json{{"key", 1}});
  ASSERT_TRUE(commands::dispatch_command(app, bad.call));
  EXPECT_TRUE(std::get<Error>(**bad.answer).message.starts_with("invalid args `key`"));

  app.registry.manage<storage::Storage>(storage::open_storage_with_recovery(":memory:", {}));
  Call hook("shortcuts_changed", Json::object());
  ASSERT_TRUE(commands::dispatch_command(app, hook.call));
  EXPECT_EQ(std::get<Error>(**hook.answer).message, "state not managed for field `hook` on command `shortcuts_changed`");
}

TEST(CommandTable, AsyncCommandsAnswerFromTheirTask) {
  FakeApp app;
  manage_all(app);
  Call c("cloud_polish", Json::object());
  ASSERT_TRUE(commands::dispatch_command(app, c.call));
  EXPECT_FALSE(c.answer->has_value()) << "an async command must not answer inside dispatch";
  ASSERT_EQ(app.pending.size(), 1u);
  app.run_pending();
  ASSERT_TRUE(c.answer->has_value());
  EXPECT_EQ(std::get<Error>(**c.answer).message, "command cloud_polish missing required key request");

  // Integers are accepted where a number is declared.
  Call fit("fit_update_notification",
           Json{{"revision", 1}, {"width", 300}, {"height", 120}, {"devicePixelRatio", 1.5}});
  ASSERT_TRUE(commands::dispatch_command(app, fit.call));
  app.run_pending();
  ASSERT_TRUE(fit.answer->has_value());
  if (const auto* e = std::get_if<Error>(&**fit.answer)) {
    EXPECT_FALSE(is_argument_error(e->message)) << e->message;
  }
}

TEST(CommandTable, RowsWithoutABodyAnswerNotImplementedAfterReadingArguments) {
  const commands::Row* unbuilt = nullptr;
  for (const auto& r : commands::command_table()) {
    if (!r.body && r.mode == Mode::Sync) {
      unbuilt = &r;
      break;
    }
  }
  if (unbuilt == nullptr) GTEST_SKIP() << "every command has a body";
  FakeApp app;
  manage_all(app);
  // Arguments still come first: a bytes payload is refused for a named-args row.
  if (!unbuilt->params.empty() && unbuilt->params[0].kind == commands::Param::Kind::Value) {
    Call bytes(std::string(unbuilt->name), shell::Bytes{0});
    commands::dispatch_command(app, bytes.call);
    EXPECT_TRUE(is_argument_error(std::get<Error>(**bytes.answer).message));
  }
  Json args = Json::object();
  for (const auto& p : unbuilt->params) {
    if (p.kind != commands::Param::Kind::Value) continue;
    switch (p.type) {
      case args::Type::Text: args[p.key] = "x"; break;
      case args::Type::Bool: args[p.key] = true; break;
      case args::Type::U32:
      case args::Type::U64:
      case args::Type::Number: args[p.key] = 1; break;
      case args::Type::TextList: args[p.key] = Json::array(); break;
      case args::Type::Value: args[p.key] = nullptr; break;
      default: break;
    }
  }
  Call c(std::string(unbuilt->name), args);
  ASSERT_TRUE(commands::dispatch_command(app, c.call));
  EXPECT_EQ(std::get<Error>(**c.answer).message, "vokra_error:not_implemented:" + std::string(unbuilt->name));
}

TEST(CommandTable, FixedSystemAnswers) {
  FakeApp app;
  manage_all(app);
  Call privacy("open_privacy_settings", Json{{"pane", "microphone"}});
  commands::dispatch_command(app, privacy.call);
  EXPECT_EQ(std::get<Error>(**privacy.answer).message, "Privacy settings are only needed on macOS");

  Call access("request_accessibility_permission", Json::object());
  commands::dispatch_command(app, access.call);
  EXPECT_EQ(std::get<Json>(**access.answer), Json(true));

  Call perms("get_platform_permissions", Json::object());
  commands::dispatch_command(app, perms.call);
  EXPECT_EQ(compact_dump(std::get<Json>(**perms.answer)),
            R"({"accessibility":true,"bundlePath":"","hotkeyActive":true,"microphone":"authorized",)"
            R"("platform":"windows","secureInput":false,"translocated":false})");

  Call pong("overlay_pong", Json{{"seq", 3}});
  commands::dispatch_command(app, pong.call);
  EXPECT_EQ(std::get<Json>(**pong.answer), Json(nullptr));
}

}  // namespace
}  // namespace vokra
