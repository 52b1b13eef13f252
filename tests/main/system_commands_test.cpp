#include "main/system_commands.h"

#include <gtest/gtest.h>

#include <regex>

#include "storage/database.h"

namespace vokra {
namespace {

TEST(DebugLog, BuildsOneLinePerKind) {
  struct Case {
    const char* payload;
    const char* text;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"runtime","level":"warn","source":"recorder","message":"mic busy"})", "[WARN] [recorder] mic busy"},
      {R"({"kind":"runtime","level":"straße","source":"s","message":"m","detail":{"b":1,"a":"x\ny"}})",
       "[STRASSE] [s] m {\"a\":\"x\\ny\",\"b\":1}"},
      {R"({"kind":"runtime","detail":null})", "[INFO] []  null"},
      {R"({"kind":"runtime","level":5,"message":"line1\nline2"})", "[INFO] [] line1\nline2"},
      {R"({"kind":"ws_message","direction":"out","type":"start","data":[1,2]})", "[WS] out start [1,2]"},
      {R"({"kind":"ws_message"})", "[WS] ? ?"},
      {R"({"kind":"session_start","sessionId":"s1"})", "[SESSION] start id=s1"},
      {R"({"kind":"session_end","sessionId":"s1","durationMs":-12,"messageCount":3})",
       "[SESSION] end id=s1 duration=-12ms messages=3"},
      {R"({"kind":"session_end","durationMs":1.5,"messageCount":18446744073709551615})",
       "[SESSION] end id=? duration=0ms messages=0"},
      {R"({"kind":"Runtime","z":1,"a":2})", R"({"a":2,"kind":"Runtime","z":1})"},
      {R"("just text")", R"("just text")"},
      {R"(null)", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::debug_log_text(Json::parse(c.payload)), c.text) << c.payload;
  }
}

TEST(RuntimeInfo, AnswersEveryKeyInOrderAndKeepsTheDeviceId) {
  auto storage = storage::open_storage_with_recovery(":memory:", {});
  Json first = commands::client_runtime_info(*storage);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"userId", "userName", "deviceId", "hostname", "clientVersion", "platform",
                                            "arch", "osVersion", "localIp", "systemLocale", "cpuCores", "memoryMb"}));
  EXPECT_EQ(first["userId"], first["userName"]);
  EXPECT_EQ(first["clientVersion"], "0.2.5");
  EXPECT_GE(first["cpuCores"].get<int>(), 1);
  const std::regex id_form("vokra-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string id = first["deviceId"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, id_form)) << id;
  EXPECT_EQ(storage::storage_get(*storage, "deviceId"), Json(id));

  EXPECT_EQ(commands::client_runtime_info(*storage)["deviceId"], Json(id));

  // An unusable stored value is replaced by a new id.
  for (const Json& unusable : {Json(""), Json(42), Json(nullptr)}) {
    ASSERT_TRUE(storage::storage_set(*storage, "deviceId", unusable).ok());
    const std::string fresh = commands::client_runtime_info(*storage)["deviceId"].get<std::string>();
    EXPECT_TRUE(std::regex_match(fresh, id_form)) << fresh;
    EXPECT_NE(fresh, id);
    EXPECT_EQ(storage::storage_get(*storage, "deviceId"), Json(fresh));
  }
}

}  // namespace
}  // namespace vokra
