// The overlay's rows of the command table, driven through the dispatcher:
// argument errors, answers, and that bad input leaves a consistent state.
#include "main/command_table.h"
#include "main/managed_state.h"
#include "common/text.h"
#include "overlay_fixture.h"

namespace vokra::testing {
namespace {

class OverlayCommands : public OverlayFixture {
 protected:
  void SetUp() override {
    OverlayFixture::SetUp();
    app.registry.manage<WindowState>(std::shared_ptr<WindowState>(&ws, [](WindowState*) {}));
  }
  // The answer: the value, or "error: <text>".
  Json call(const std::string& name, Json args) {
    auto slot = std::make_shared<std::optional<shell::Answer>>();
    shell::CommandCall c;
    c.name = name;
    c.payload = std::move(args);
    c.window = "overlay";
    c.respond = shell::Responder([slot](shell::Answer a) { *slot = std::move(a); });
    EXPECT_TRUE(commands::dispatch_command(app, c));
    if (!slot->has_value()) return "no answer";
    if (auto* e = std::get_if<Error>(&**slot)) return "error: " + e->message;
    return std::get<Json>(**slot);
  }
};

TEST_F(OverlayCommands, BadInputIsRefusedOrAbsorbed) {
  enum Expect { Exactly, Refused, Answered };
  struct Case {
    const char* name;
    const char* args;
    Expect expect;
    Json answer;  // for Exactly
  };
  const Case cases[] = {
      {"hide_overlay", "{}", Exactly, nullptr},  // no window yet: nothing to do
      {"update_overlay_state", "{}", Exactly, "error: command update_overlay_state missing required key data"},
      {"present_overlay", "{}", Exactly, "error: command present_overlay missing required key data"},
      {"present_overlay", R"({"data":[1,2]})", Exactly, 1},
      {"present_overlay", R"({"data":{"state":"listening","baseWidth":"300","elapsedSec":-4,"bars":[]}})", Exactly, 2},
      {"update_overlay_state", R"({"data":{"state":"listening","baseWidth":600.5}})", Exactly, nullptr},
      {"update_overlay_state", R"({"data":null})", Exactly, nullptr},
      // A state the page does not draw is refused before anything is stored.
      {"present_overlay", R"({"data":{"state":"Listening"}})", Exactly,
       "error: Unknown overlay state \"Listening\": expected one of waiting, listening, thinking, fallback, failure, toast, error"},
      {"present_overlay", R"({"data":{"state":"blank"}})", Exactly,
       "error: Unknown overlay state \"blank\": expected one of waiting, listening, thinking, fallback, failure, toast, error"},
      {"update_overlay_state", R"({"data":{"state":5}})", Exactly,
       "error: Unknown overlay state 5: expected one of waiting, listening, thinking, fallback, failure, toast, error"},
      {"show_overlay", "{}", Exactly, 3},
      {"get_overlay_health", R"({"showId":-1})", Refused, nullptr},
      {"get_overlay_health", R"({"showId":"3"})", Refused, nullptr},
      {"overlay_ready", R"({"devicePixelRatio":"2"})", Refused, nullptr},
      {"overlay_ready", R"({"devicePixelRatio":null})", Exactly, nullptr},
      {"overlay_ready", R"({"devicePixelRatio":0})", Exactly, nullptr},
      {"overlay_ready", R"({"devicePixelRatio":-1.5})", Exactly, nullptr},
      {"overlay_ready", "{}", Exactly, nullptr},
      {"overlay_render_ack", "{}", Exactly, "error: command overlay_render_ack missing required key data"},
      {"overlay_render_ack", R"({"data":"fine"})", Exactly, nullptr},
      {"overlay_pong", R"({"seq":7})", Exactly, nullptr},
      {"get_overlay_health", R"({"showId":3})", Answered, nullptr},
  };
  for (const auto& c : cases) {
    Json answer = call(c.name, Json::parse(c.args));
    const bool refused = answer.is_string() && answer.get<std::string>().starts_with("error: ");
    switch (c.expect) {
      case Exactly: EXPECT_EQ(answer, c.answer) << c.name << " " << c.args; break;
      case Refused: EXPECT_TRUE(refused && answer.get<std::string>().find("invalid args") != std::string::npos) << c.name << " " << answer.dump(); break;
      case Answered: EXPECT_FALSE(refused) << c.name << " " << answer.dump(); break;
    }
  }
  // The state stayed consistent: the last show is current, the zoom untouched.
  EXPECT_EQ(ws.active_show_id.load(), 3u);
  EXPECT_EQ(ws.base_width.get(), 360);
  EXPECT_EQ(ws.css_zoom.get(), 1.0);
  EXPECT_EQ(ws.payload.get(), Json(nullptr));  // show_overlay presented the stored null again
  EXPECT_EQ(call("get_overlay_health", Json{{"showId", 3}})["activeShowId"], 3);
}

// A runaway message is cut before it is stored, so the page is sent a short
// text whether the page presents or updates; short texts are kept whole.
TEST_F(OverlayCommands, RunawayTextsAreCutBeforeTheyReachThePage) {
  const std::string huge(8 * 1024 * 1024, 'x');
  const std::string wide = std::string(400, 'a') + "\u4e2d";
  for (const char* name : {"present_overlay", "update_overlay_state"}) {
    SCOPED_TRACE(name);
    call(name, Json{{"data", {{"state", "toast"}, {"toastText", huge}, {"errorMessage", wide},
                             {"warning", huge}, {"failureTitle", "short"}}}});
    const Json stored = ws.payload.get().value_or(Json());
    for (const char* key : {"toastText", "errorMessage", "warning"}) {
      const std::string text = stored[key].get<std::string>();
      EXPECT_EQ(text::char_count(text), 299u) << key;
      EXPECT_TRUE(text.ends_with("\u2026")) << key;
    }
    EXPECT_EQ(stored["failureTitle"], "short");
  }
}

}  // namespace
}  // namespace vokra::testing
