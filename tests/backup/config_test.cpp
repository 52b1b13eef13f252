// Configuration files: the export's bytes, the inspection and its token, the
// import into a second store, and the merge of selected items.
#include <fmt/format.h>

#include "backup/backup_commands.h"
#include "backup/backup_files.h"
#include "backup/config_export.h"
#include "backup/config_file.h"
#include "backup/config_merge.h"
#include "backup_fixture.h"

namespace vokra::backup::testing {
namespace {

class ConfigTest : public BackupTest {
 protected:
  std::string export_ok(const Json& selection) {
    auto r = export_config(store(), selection);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::string();
  }
  fs::path write_config(const std::string& name, const std::string& text) {
    const fs::path p = root() / name;
    write_bytes(p, text);
    return p;
  }
  static Json selection(const Json& extra) {
    Json s{{"mode", "selected"}, {"hotwordGroupIds", nullptr}, {"includeTextReplacements", nullptr},
           {"textReplacements", nullptr}, {"promptPresetIds", nullptr}};
    for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
    return s;
  }
};

TEST_F(ConfigTest, FullExportInspectAndImportIntoASecondStore) {
  set("activePresetId", "mine");
  set("hotwords", Json::array({"b", "a"}));
  set("deviceId", "dev-a");
  set("webdav.lastResult", Json{{"ok", true}});
  set("stats", Json{{"totalChars", 3}});
  set("promptPresets", Json::array({Json{{"id", "p1"}, {"name", "N"}, {"systemPrompt", "S"}, {"zz", 1}, {"aa", 2}}}));
  const std::string path = export_ok(Json{{"mode", "full"}});
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("vokra-config-"));
  EXPECT_EQ(fs::path(path).parent_path(), root() / "a" / "Downloads" / "Vokra Backups");
  const std::string text = read_bytes(path);
  EXPECT_TRUE(text.starts_with("{\n  \"appPromptRules\": [],\n  \"appSettings\": {\n    \"activePresetId\": \"mine\",")) << text;
  EXPECT_NE(text.find("{\n      \"aa\": 2,\n      \"id\": \"p1\","), std::string::npos) << text;
  EXPECT_EQ(text.find("deviceId"), std::string::npos);
  EXPECT_EQ(text.find("lastResult"), std::string::npos);
  EXPECT_EQ(text.find("\"stats\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  auto inspected = inspect_config_import(store(), path);
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ((*inspected)["scope"], "full");
  EXPECT_EQ((*inspected)["formatVersion"], 1);
  EXPECT_EQ((*inspected)["importToken"], fnv1a_hex(text));
  EXPECT_EQ((*inspected)["warnings"].dump(), R"([{"code":"fullOverwrite","current":null,"limit":null}])");
  EXPECT_EQ((*inspected)["sections"][1].dump(),
            R"({"kind":"promptPresets","total":1,"added":0,"updated":1,"skipped":0})");

  use_home("b");
  set("deviceId", "dev-b");
  set("backendBaseUrl", "https://local");
  set("promptPresets", Json::array({Json{{"id", "old"}, {"name", "O"}, {"systemPrompt", "S"}}}));
  const std::string token = (*inspected)["importToken"];
  // Upper case is another token.
  std::string upper = token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto refused = import_config(store(), path, upper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The configuration file changed; select it again and reconfirm");

  auto done = import_config(store(), path, token);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->dump(), R"({"changedSections":["fullConfig"],"added":0,"updated":1,"skipped":0,"requiresRestart":true})");
  EXPECT_EQ(get("activePresetId"), "mine");
  EXPECT_EQ(get("deviceId"), "dev-b");
  EXPECT_EQ(get("backendBaseUrl"), "https://local");
  ASSERT_EQ(get("promptPresets").size(), 1u);
  EXPECT_EQ(get("promptPresets")[0]["id"], "p1");

  // One changed byte (a space) after the inspection invalidates the token.
  write_bytes(path, text + " ");
  auto changed = import_config(store(), path, token);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "The configuration file changed; select it again and reconfirm");
}

TEST_F(ConfigTest, SelectedExportCarriesOnlyTheTickedItemsWithoutIds) {
  set("customHotwordThemes", Json::array({Json{{"id", "g1"}, {"name", " Words "}, {"words", Json::array({"a", " a ", "", 5, "b", "a"})}},
                                          Json{{"id", "g2"}, {"name", "   "}, {"words", Json::array({"x"})}}}));
  set("customThemeActive", Json{{"g1", true}});
  set("textReplacements", Json::array({Json{{"from", " hi "}, {"to", " there "}}, Json{{"from", 3}}}));
  set("promptPresets", Json::array({Json{{"id", "intent"}, {"name", "B"}, {"systemPrompt", "S"}},
                                    Json{{"id", "c1"}, {"name", " Mine "}, {"systemPrompt", " Do "}},
                                    Json{{"id", "c2"}, {"name", "Blank"}, {"systemPrompt", " "}}}));
  const std::string path = export_ok(selection(Json{{"hotwordGroupIds", Json::array({"g1", "g1", "g2"})},
                                                    {"includeTextReplacements", true},
                                                    {"promptPresetIds", Json::array({"intent", "c1", "c2"})}}));
  const Json doc = Json::parse(read_bytes(path));
  EXPECT_EQ(doc["items"]["hotwordGroups"].dump(), R"([{"enabled":true,"name":"Words","words":["a","b"]}])");
  EXPECT_EQ(doc["items"]["textReplacements"].dump(), R"([{"enabled":true,"from":"hi","to":" there "}])");
  EXPECT_EQ(doc["items"]["promptPresets"].dump(), R"([{"name":"Mine","systemPrompt":"Do"}])");
  EXPECT_EQ(doc["scope"], "selected");
  EXPECT_EQ(doc["formatVersion"], 2);

  // An empty list given by the page wins over the stored one.
  const Json only_empty = Json::parse(read_bytes(export_ok(selection(Json{{"includeTextReplacements", true}, {"textReplacements", Json::array()}}))));
  EXPECT_EQ(only_empty["items"].dump(), R"({"textReplacements":[]})");

  for (const auto& [sel, error] : std::vector<std::pair<Json, std::string>>{
           {Json{{"mode", "Full"}}, "Unsupported configuration export mode"},
           {Json{{"mode", " full"}}, "Unsupported configuration export mode"},
           {selection({}), "Select at least one configuration item to export"}}) {
    auto r = export_config(store(), sel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_TRUE(fs::is_directory(default_backup_directory()));
}

TEST_F(ConfigTest, ScopeVersionAndShapeRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"kind":"config","formatVersion":2,"appSettings":{"a":1}})", "Unsupported configuration scope or version"},
      {R"({"kind":"config","formatVersion":1,"scope":"selected","items":{"textReplacements":[]}})", "Unsupported configuration scope or version"},
      {R"({"kind":"config","formatVersion":2.0,"scope":"selected","items":{"textReplacements":[]}})", "Unsupported configuration scope or version"},
      {R"({"kind":"config","formatVersion":1,"scope":"full","appSettings":{"a":1}})", "Unsupported configuration scope or version"},
      {R"({"kind":"config","formatVersion":3})", "The backup version (3) is newer than this app supports (2). Update Vokra before importing it."},
      {R"({"kind":"full","formatVersion":1})", "This is not a valid Vokra configuration file"},
      {"\xEF\xBB\xBF{}", "Failed to parse the file; it may be damaged or have an invalid format: "},
      {"{\"kind\":\"config\",\"x\":\"\xff\"}", "Failed to read file: stream did not contain valid UTF-8"},
      {R"({"kind":"config","appSettings":{}})", "The file contains no complete configuration to import"},
      {R"({"kind":"config","appSettings":[]})", "appSettings has an invalid format"},
      {R"({"kind":"config","promptPresets":[{"id":"intent","name":"a","systemPrompt":"b"},{"id":"intent","name":"a","systemPrompt":"b"}]})",
       "promptPresets contains a duplicate id: intent"},
      {R"({"kind":"config","promptPresets":[{"id":" p ","name":"a","systemPrompt":"b"},{"id":"p","name":"a","systemPrompt":"b"}]})",
       "promptPresets contains a duplicate id: p"},
      {R"({"kind":"config","promptPresets":[{"id":"intent","builtinPromptLanguage":"EN","name":"a","systemPrompt":"b"}]})",
       "Item 1 in promptPresets has an invalid language"},
      {R"({"kind":"config","appPromptRules":[{"id":"1","appId":"a","name":"n"},{"id":"2","appId":"a","name":"n"},{"id":"3","name":"n"}]})",
       "Item 3 in appPromptRules is missing appId"},
      {R"({"kind":"config","formatVersion":2,"scope":"selected","items":{}})", "The configuration file contains nothing that can be imported"},
      {R"({"kind":"config","formatVersion":2,"scope":"selected"})", "The configuration file is missing items and may be damaged"},
      {R"({"kind":"config","formatVersion":2,"scope":"selected","items":{"hotwordGroups":{}}})", "Invalid hotword group format"},
  };
  for (const auto& [text, error] : cases) {
    const fs::path p = write_config("case.json", text);
    auto r = inspect_config_import(store(), p);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with(error)) << text << " -> " << r.error();
  }
  // Accepted shapes: no version is a full file of version 0; both languages of a built-in preset.
  auto ok = inspect_config_import(store(), write_config("ok.json", R"({"kind":"config","promptPresets":[
      {"id":"intent","name":"a","systemPrompt":"b"},{"id":"intent","builtinPromptLanguage":"en","name":"a","systemPrompt":"b"}]})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["formatVersion"], 0);
}

// A file of countless tiny values is refused before it becomes a tree many
// times its size, by the inspection and by the import alike; a large honest
// configuration is not.
TEST_F(ConfigTest, AFileOfCountlessTinyValuesIsRefusedBeforeItIsParsed) {
  const auto dense = [](const std::string& value) {
    std::string text = R"({"kind":"config","formatVersion":1,"appSettings":{"a":[)" + value;
    for (int i = 0; i < 500000; ++i) text += "," + value;
    return text + "]}}";
  };
  for (const std::string value : {"0", "[]", "{}", "\"\""}) {
    const fs::path p = write_config("dense.json", dense(value));
    auto inspected = inspect_config_import(store(), p);
    ASSERT_FALSE(inspected) << value;
    EXPECT_EQ(inspected.error(), "Failed to read file: it holds far more values for its size than a configuration file does");
    auto imported = import_config(store(), p, fnv1a_hex(read_bytes(p)));
    ASSERT_FALSE(imported) << value;
    EXPECT_EQ(imported.error(), inspected.error());
  }

  Json presets = Json::array();
  for (int i = 0; i < 5000; ++i) presets.push_back(Json{{"id", fmt::format("p{}", i)}, {"name", fmt::format("Preset {}", i)}, {"systemPrompt", "Be brief."}});
  set("promptPresets", presets);
  auto inspected = inspect_config_import(store(), export_ok(Json{{"mode", "full"}}));
  ASSERT_TRUE(inspected) << inspected.error();
}

TEST_F(ConfigTest, SelectedMergeTable) {
  set("customHotwordThemes", Json::array({Json{{"id", "t1"}, {"name", "Tech"}, {"words", Json::array({"api"})}, {"color", "red"}}}));
  set("customThemeActive", Json{{"t1", true}});
  set("textReplacements", Json::array({Json{{"id", "r1"}, {"from", "btw"}, {"to", "by the way"}, {"enabled", false}}}));
  set("promptPresets", Json::array({Json{{"id", "p1"}, {"name", "Mail"}, {"systemPrompt", "Write mail"}},
                                    Json{{"id", "p2"}, {"name", "Mail (Imported)"}, {"systemPrompt", "x"}}}));
  const Json items{
      {"hotwordGroups", Json::array({Json{{"name", " tech "}, {"words", Json::array({"api", "sdk"})}},  // updated
                                     Json{{"name", "TECH"}, {"words", Json::array({"sdk"})}},             // nothing new
                                     Json{{"name", "New"}, {"words", Json::array({"w"})}, {"enabled", false}},
                                     Json::object(), 5, Json{{"name", "  "}}})},
      {"textReplacements", Json::array({Json{{"from", " btw "}, {"to", "BTW"}},  // to changes
                                        Json{{"from", "btw"}, {"to", "BTW"}},    // same now
                                        Json{{"from", "brb"}},                   // added, to ""
                                        Json{{"from", " "}}})},
      {"promptPresets", Json::array({Json{{"name", "MAIL"}, {"systemPrompt", "Write mail"}},  // duplicate
                                     Json{{"name", "Mail"}, {"systemPrompt", "Other"}},       // renamed twice
                                     Json{{"name", "x"}, {"systemPrompt", " "}}})}};
  const fs::path p = write_config("sel.json", Json{{"kind", "config"}, {"formatVersion", 2}, {"scope", "selected"}, {"items", items}}.dump());
  auto inspected = inspect_config_import(store(), p);
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ((*inspected)["sections"].dump(),
            R"([{"kind":"hotwords","total":6,"added":1,"updated":1,"skipped":4},)"
            R"({"kind":"textReplacements","total":4,"added":1,"updated":1,"skipped":2},)"
            R"({"kind":"promptPresets","total":3,"added":1,"updated":0,"skipped":2}])");
  const std::string token = (*inspected)["importToken"];
  auto again = inspect_config_import(store(), p);
  EXPECT_EQ((*again)["importToken"], token);

  // A local change the merge depends on invalidates the token; an unrelated one does not.
  set("ui.language", "fr");
  EXPECT_EQ((*inspect_config_import(store(), p))["importToken"], token);
  set("textReplacements", Json::array({Json{{"id", "r1"}, {"from", "btw"}, {"to", "by the way!"}, {"enabled", false}}}));
  auto stale = import_config(store(), p, token);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "The configuration file or local settings changed; select the file again and reconfirm");

  const std::string fresh = (*inspect_config_import(store(), p))["importToken"];
  auto done = import_config(store(), p, fresh);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->dump(), R"({"changedSections":["hotwords","textReplacements","promptPresets"],"added":3,"updated":2,"skipped":8,"requiresRestart":true})");
  const Json groups = get("customHotwordThemes");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["words"].dump(), R"(["api","sdk"])");
  EXPECT_EQ(groups[0]["color"], "red");
  EXPECT_TRUE(groups[1]["id"].get<std::string>().starts_with("theme_import_"));
  EXPECT_TRUE(groups[1]["id"].get<std::string>().ends_with("_0"));
  EXPECT_EQ(get("customThemeActive")[groups[1]["id"].get<std::string>()], false);
  const Json rules = get("textReplacements");
  EXPECT_EQ(rules[0]["to"], "BTW");
  EXPECT_EQ(rules[0]["enabled"], false);
  EXPECT_EQ(rules[1]["from"], "brb");
  EXPECT_EQ(rules[1]["to"], "");
  EXPECT_TRUE(rules[1]["id"].get<std::string>().ends_with("_1"));
  const Json presets = get("promptPresets");
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[2]["name"], "Mail (Imported 2)");
  EXPECT_TRUE(presets[2]["id"].get<std::string>().ends_with("_2"));
}

TEST_F(ConfigTest, AStoredReplacementMatchesOnlyByItsFromAsStored) {
  // The file's `from` is trimmed, the stored one is compared as it stands.
  set("textReplacements", Json::array({Json{{"id", "r1"}, {"from", " omw "}, {"to", "x"}}}));
  const Json items{{"textReplacements", Json::array({Json{{"from", " omw "}, {"to", "on my way"}}})}};
  const fs::path p = write_config("trim.json", Json{{"kind", "config"}, {"formatVersion", 2}, {"scope", "selected"}, {"items", items}}.dump());
  auto inspected = inspect_config_import(store(), p);
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ((*inspected)["sections"].dump(), R"([{"kind":"textReplacements","total":1,"added":1,"updated":0,"skipped":0}])");
  ASSERT_TRUE(import_config(store(), p, (*inspected)["importToken"]));
  const Json rules = get("textReplacements");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["from"], " omw ");
  EXPECT_EQ(rules[0]["to"], "x");
  EXPECT_EQ(rules[1]["from"], "omw");
  EXPECT_EQ(rules[1]["to"], "on my way");
}

TEST_F(ConfigTest, HotwordLimitWarnsAboveAThousandActiveWords) {
  Json words = Json::array();
  for (int i = 0; i < 1000; ++i) words.push_back(fmt::format("w{}", i));
  set("customHotwordThemes", Json::array({Json{{"id", "t1"}, {"name", "Big"}, {"words", words}}}));
  set("customThemeActive", Json{{"t1", true}});
  const auto inspect_with = [&](const Json& groups) {
    const fs::path p = write_config("h.json", Json{{"kind", "config"}, {"formatVersion", 2}, {"scope", "selected"},
                                                   {"items", {{"hotwordGroups", groups}}}}.dump());
    return inspect_config_import(store(), p).value()["warnings"].dump();
  };
  EXPECT_EQ(inspect_with(Json::array({Json{{"name", "Big"}, {"words", Json::array({"w1"})}}})), "[]");
  EXPECT_EQ(inspect_with(Json::array({Json{{"name", "More"}, {"words", Json::array({"extra"})}}})),
            R"([{"code":"hotwordLimit","current":1001,"limit":1000}])");
  EXPECT_EQ(inspect_with(Json::array({Json{{"name", "Off"}, {"words", Json::array({"extra"})}, {"enabled", false}}})), "[]");
}

TEST_F(ConfigTest, AFailedWriteLeavesEverythingAsItWas) {
  set("activePresetId", "keep");
  const fs::path p = write_config("full.json", R"({"kind":"config","appSettings":{"activePresetId":"new"},"appPromptRules":[{"id":"1","appId":"a","name":"n"}]})");
  const std::string token = inspect_config_import(store(), p).value()["importToken"];
  exec_sql("CREATE TRIGGER no_rules BEFORE INSERT ON app_prompt_rules BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto r = import_config(store(), p, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to write configuration: refused");
  EXPECT_EQ(get("activePresetId"), "keep");
}

// Addresses the pages would show as one machine and the requests would
// reach as another: a file holding one is refused whole, at the inspection
// and at the import, wherever among the settings it lies.
TEST_F(ConfigTest, AMisleadingAddressRefusesTheWholeFile) {
  using namespace std::string_literals;
  const Json profile{{"id", "p1"}, {"provider", "openai"}, {"apiUrl", "https://api.example.com/v1"}};
  set("activePresetId", "keep");
  set("cloudAi.profiles", Json::array({profile}));
  set("webdav.url", "https://dav.example/backups");
  struct Case {
    std::string key;
    Json value;
    std::string where;  // "": the file is imported
  };
  const std::string nul_relay = "http://127.0.0.2:8080\0@trusted-relay.example/v1"s;
  const Case cases[] = {
      {"cloudAi.profiles", Json::array({profile, Json{{"id", "p2"}, {"apiUrl", nul_relay}}}),
       "appSettings.cloudAi.profiles[1].apiUrl: it holds a control character (U+0000)"},
      {"cloudAsr.profiles", Json::array({Json{{"id", "s"}, {"apiUrl", "http://a.example\\@127.0.0.2/"}}}),
       "appSettings.cloudAsr.profiles[0].apiUrl: it holds a backslash"},
      {"cloudAsr.baseUrl", "http://127.0.0.2:80\t@a.example", "appSettings.cloudAsr.baseUrl: it holds a space or other white space (U+0009)"},
      {"cloudAi.apiUrl", "https://127.0.0.2.:443/", "appSettings.cloudAi.apiUrl: a browser reads the host 127.0.0.2"},
      {"webdav.url", "https://dav.example\x1b/", "appSettings.webdav.url: it holds a control character (U+001B)"},
      // Never written by an import, so never judged.
      {"backendBaseUrl", nul_relay, ""},
      // No reading gives an address: a request fails without going anywhere.
      {"cloudAi.apiUrl", "api.example.com/v1", ""},
      // Spaces around are trimmed by everything that uses it.
      {"cloudAsr.baseUrl", "  https://relay.example/v1  ", ""},
      // Not an address at all.
      {"aiPromptAppend", "see \\\\share\t and C:\\x", ""},
  };
  for (const auto& c : cases) {
    const Json doc{{"kind", "config"}, {"formatVersion", 1},
                   {"appSettings", Json{{"activePresetId", "new"}, {c.key, c.value}}}};
    const fs::path p = write_config("full.json", doc.dump());
    auto inspected = inspect_config_import(store(), p);
    auto imported = import_config(store(), p, fnv1a_hex(read_bytes(p)));
    if (c.where.empty()) {
      EXPECT_TRUE(inspected) << c.key << ": " << inspected.error();
      EXPECT_TRUE(imported) << c.key << ": " << imported.error();
      set("activePresetId", "keep");
      continue;
    }
    for (const auto* r : {&inspected, &imported}) {
      ASSERT_FALSE(*r) << c.key;
      EXPECT_TRUE(r->error().starts_with("The configuration file holds an address that cannot be used (" + c.where))
          << r->error();
      EXPECT_TRUE(r->error().ends_with("; nothing was imported")) << r->error();
    }
    EXPECT_EQ(get("activePresetId"), "keep");
    ASSERT_EQ(get("cloudAi.profiles").size(), 1u);
    EXPECT_EQ(get("cloudAi.profiles")[0]["apiUrl"], "https://api.example.com/v1");
    EXPECT_EQ(get("webdav.url"), "https://dav.example/backups");
  }
}

}  // namespace
}  // namespace vokra::backup::testing
