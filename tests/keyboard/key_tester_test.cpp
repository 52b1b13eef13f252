// The key tester's own hook: the tested key is taken and reported, other
// keys pass, and switching keys however fast never leaves a second hook.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/paths.h"
#include "keyboard/key_tester.h"
#include "scenario_fixture.h"

namespace vokra::testing {
namespace {

using namespace vokra::win;

// The tests drive the tester through lab(), then press simulated keys and check three things:
// whether key_down and key_up let the key through, which ptt-lab-event entries the fake app holds,
// and how many low-level keyboard hooks are live. The fixture's hook manager is never started
// here, so a live hook count of 0 or 1 is about the tester alone. The virtual clock is never
// moved, which lets timestamps be compared exactly.
class KeyTester : public KeyboardScenario {
 protected:
  // The tester is reached through free functions and not owned by the fixture, so a test that ends
  // early would leave it on for the next one. It goes off while app and sim still exist.
  void TearDown() override {
    (void)keyboard::set_ptt_lab_config(app, Json{{"enabled", false}}, sim);
    KeyboardScenario::TearDown();
  }
  Result<Json> lab(const Json& data) { return keyboard::set_ptt_lab_config(app, data, sim); }
};

TEST_F(KeyTester, TestedKeyIsTakenAndReportedOnceDownOnceUp) {
  ASSERT_TRUE(lab(Json{{"enabled", true}}).ok());  // no vkCode: Right Ctrl
  EXPECT_TRUE(keyboard::lab_hook_running());
  EXPECT_NE(keyboard::lab_thread_id(), 0u);
  EXPECT_FALSE(sim->key_down(VK_RCONTROL));
  EXPECT_FALSE(sim->key_down(VK_RCONTROL));
  EXPECT_FALSE(sim->key_up(VK_RCONTROL));
  EXPECT_FALSE(sim->key_up(VK_RCONTROL));  // a stray key-up is taken silently
  EXPECT_TRUE(sim->key_down('A'));
  EXPECT_TRUE(sim->key_up('A'));
  auto heard = app.named("ptt-lab-event");
  // Four calls for Right Ctrl give two events: the repeated key-down and the second key-up are
  // swallowed without a report.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].payload.dump(), fmt::format(R"({{"phase":"down","vk":163,"timestamp":{}}})", clock->unix_ms()));
  EXPECT_EQ(heard[1].payload["phase"], "up");
  // These two are the down and up of A, the only keys that reached the editor window.
  EXPECT_EQ(received().size(), 2u);

  ASSERT_TRUE(lab(Json{{"enabled", false}}).ok());
  EXPECT_FALSE(keyboard::lab_hook_running());
  EXPECT_EQ(keyboard::lab_thread_id(), 0u);
  EXPECT_EQ(sim->live_hooks(WH_KEYBOARD_LL), 0);
  EXPECT_TRUE(sim->key_down(VK_RCONTROL));
}

TEST_F(KeyTester, SwitchingKeysQuicklyNeverLeavesTwoHooks) {
  std::ifstream f0(paths::logs_dir() / "vokra.log");
  std::stringstream before;
  before << f0.rdbuf();
  // D stands last because the checks after the loop expect it to be the key left under test.
  const DWORD keys[] = {'A', 'B', VK_F8, 'C', VK_RCONTROL, 'D'};
  for (int round = 0; round < 5; ++round) {
    for (DWORD vk : keys) {
      ASSERT_TRUE(lab(Json{{"enabled", true}, {"vkCode", vk}}).ok());
      // Checked after every switch, so the old hook must be gone by the time lab() returns.
      ASSERT_EQ(sim->live_hooks(WH_KEYBOARD_LL), 1);
    }
  }
  // Only the last key is tested now.
  EXPECT_FALSE(sim->key_down('D'));
  EXPECT_FALSE(sim->key_up('D'));
  for (DWORD vk : {DWORD{'A'}, DWORD{'B'}, DWORD{'C'}, VK_F8, VK_RCONTROL}) {
    EXPECT_TRUE(sim->key_down(vk)) << vk;
    EXPECT_TRUE(sim->key_up(vk)) << vk;
  }
  auto heard = app.named("ptt-lab-event");
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].payload["vk"], 'D');

  std::ifstream f1(paths::logs_dir() / "vokra.log");
  std::stringstream after;
  after << f1.rdbuf();
  // The log may already hold lines from earlier tests; cutting at the old length keeps only what
  // this test added.
  const auto added = after.str().substr(before.str().size());
  EXPECT_NE(added.find("[ptt-lab] stopped lab hook"), std::string::npos);
  // 0x44 is D, and the thread id must be that of the tester still running.
  EXPECT_NE(added.find(fmt::format("[ptt-lab] hook thread started, tid={}, vk=0x44", keyboard::lab_thread_id())),
            std::string::npos);
  EXPECT_NE(added.find("vk=0xA3"), std::string::npos);
}

TEST_F(KeyTester, ATesterThatCannotStartAnswersAnErrorAndIsOff) {
  // Only one install fails, so the second start further down gets its hook.
  sim->fail_hook_installs(WH_KEYBOARD_LL, 1);
  auto r = lab(Json{{"enabled", true}, {"vkCode", 65}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Key tester could not start: SetWindowsHookExW failed: os error 5");
  EXPECT_FALSE(keyboard::lab_hook_running());
  EXPECT_EQ(keyboard::lab_thread_id(), 0u);
  EXPECT_TRUE(sim->key_down('A'));
  // The next start works.
  ASSERT_TRUE(lab(Json{{"enabled", true}, {"vkCode", 66}}).ok());
  EXPECT_FALSE(sim->key_down('B'));
}

TEST_F(KeyTester, MalformedDataTurnsTheTesterOff) {
  ASSERT_TRUE(lab(Json{{"enabled", true}, {"vkCode", 65}}).ok());
  // The null turns the running tester off; the other two must not turn it on again. The text
  // "true" is not a boolean and does not count as enabled.
  for (const Json& data : {Json(nullptr), Json("yes"), Json{{"enabled", "true"}}}) {
    ASSERT_TRUE(lab(data).ok());
    EXPECT_FALSE(keyboard::lab_hook_running());
  }
  // A vkCode that is not a whole non-negative number tests Right Ctrl.
  ASSERT_TRUE(lab(Json{{"enabled", true}, {"vkCode", -5}}).ok());
  EXPECT_FALSE(sim->key_down(VK_RCONTROL));
  EXPECT_TRUE(sim->key_down('A'));
}

}  // namespace
}  // namespace vokra::testing
