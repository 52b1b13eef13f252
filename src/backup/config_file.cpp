/*
 * Reads a configuration file, checks it and hands it to storage. read_config_file gives the parsed
 * document and a token of its bytes, check_backup_kind the version that classify_config_scope then
 * needs, and validate_full_config the sections of a full configuration. apply_config_settings
 * passes the document on without repeating those checks. compute_import_token ties a selected
 * import to the data stored at that moment. The exporter also uses is_builtin_preset_id and
 * normalize_hotword_words, so changing them alters what is exported.
 */
#include "backup/config_file.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "backup/backup_files.h"
#include "backup/json_weight.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/web_address.h"
#include "storage/recordings.h"
#include "storage/settings.h"

namespace vokra::backup {

namespace {

// A value that is no string counts as blank, so an id of 7 is reported as missing.
bool blank(const Json& v) { return !v.is_string() || text::trim(v.get_ref<const std::string&>()).empty(); }

std::string trimmed(const Json& v) { return std::string(text::trim(v.get_ref<const std::string&>())); }

// A missing key is no error and adds no section, while an empty list adds one of zero items. `n`
// counts from 1 for the messages, and the first bad item ends the check.
Status check_items(const Json& doc, const char* key, bool presets, std::vector<ImportSection>& out) {
  if (!doc.contains(key)) return ok_status();
  const Json& arr = doc.at(key);
  if (!arr.is_array()) return err(fmt::format("{} has an invalid format", key));
  std::set<std::string> seen;
  std::size_t n = 0;
  for (const Json& item : arr) {
    ++n;
    if (!item.is_object()) return err(fmt::format("Item {} in {} has an invalid format", n, key));
    if (!item.contains("id") || blank(item["id"])) return err(fmt::format("Item {} in {} is missing id", n, key));
    const std::string id = trimmed(item["id"]);
    std::string set_key = id;
    // A built-in preset may occur once per language: "casual" in "en" is remembered as
    // "casual:en", apart from "casual:zh-CN". Without a language it counts as zh-CN, and so
    // clashes with an explicit zh-CN entry.
    if (presets && is_builtin_preset_id(id)) {
      std::string lang = "zh-CN";
      if (item.contains("builtinPromptLanguage") && item["builtinPromptLanguage"].is_string())
        lang = item["builtinPromptLanguage"].get<std::string>();
      if (lang != "zh-CN" && lang != "en") return err(fmt::format("Item {} in {} has an invalid language", n, key));
      set_key = id + ":" + lang;
    }
    // Trimmed ids are compared, so " a " and "a" are duplicates.
    if (!seen.insert(set_key).second) return err(fmt::format("{} contains a duplicate id: {}", key, id));
    const std::vector<const char*> fields =
        presets ? std::vector<const char*>{"name", "systemPrompt"} : std::vector<const char*>{"appId", "name"};
    for (const char* f : fields) {
      if (!item.contains(f) || blank(item[f])) return err(fmt::format("Item {} in {} is missing {}", n, key, f));
    }
  }
  out.push_back({key, arr.size(), 0, arr.size(), 0});
  return ok_status();
}

}  // namespace

std::optional<std::string> misleading_address(const Json& settings, const std::vector<std::string>& excluded) {
  if (!settings.is_object()) return std::nullopt;
  for (const auto& [key, value] : settings.items()) {
    // An excluded key is skipped before its value is looked at, so an address there raises no
    // complaint.
    if (std::find(excluded.begin(), excluded.end(), key) != excluded.end()) continue;
    if (auto found = web_address::misleading_setting(key, value)) return "appSettings." + *found;
  }
  return std::nullopt;
}

bool is_builtin_preset_id(std::string_view id) {
  return id == "faithful" || id == "intent" || id == "casual" || id == "zh2en";
}

Result<ConfigFile> read_config_file(const std::filesystem::path& path, std::uint64_t limit) {
  // A page hands the path over: a FIFO or a device must neither block nor
  // stream for ever, so only a regular file is read, and never past the cap.
  auto read = paths::read_regular_file(path, limit, paths::Links::Follow);
  if (!read) return err(fmt::format("Failed to read file: {}", read.error()));
  const std::string_view bytes(reinterpret_cast<const char*>(read->data()), read->size());
  if (!is_valid_utf8(bytes)) return err("Failed to read file: stream did not contain valid UTF-8");
  // A byte-order mark is not JSON; the reader would skip it silently.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return err("Failed to parse the file; it may be damaged or have an invalid format: expected value at line 1 column 1");
  }
  // A configuration is a few settings and lists; one of millions of tiny
  // values would take many times its size once parsed.
  if (!json_tree_fits(bytes)) {
    return err("Failed to read file: it holds far more values for its size than a configuration file does");
  }
  auto doc = parse_json_lenient(bytes);
  if (!doc) return err(fmt::format("Failed to parse the file; it may be damaged or have an invalid format: {}", doc.error()));
  // The token hashes the raw bytes, not the parsed document, so a change of spacing alone gives
  // another token.
  return ConfigFile{std::move(*doc), fnv1a_hex(bytes)};
}

// A missing or non-integer formatVersion is answered as 0 and not as an error: with `highest` at
// 1, 0 passes and 2 is refused.
Result<std::int64_t> check_backup_kind(const Json& doc, std::string_view kind, std::int64_t highest) {
  if (!doc.is_object() || !doc.contains("kind") || !doc["kind"].is_string() ||
      doc["kind"].get_ref<const std::string&>() != kind) {
    return err(fmt::format("This is not a valid Vokra {} file", kind == "full" ? "full-data backup" : "configuration"));
  }
  std::int64_t version = 0;
  if (doc.contains("formatVersion")) {
    const Json& v = doc["formatVersion"];
    if (v.is_number_integer() && v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      version = u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
    } else if (v.is_number_integer()) {
      version = v.get<std::int64_t>();
    }
  }
  if (version > highest) {
    return err(fmt::format(
        "The backup version ({}) is newer than this app supports ({}). Update Vokra before importing it.", version,
        highest));
  }
  return version;
}

// A scope member decides first: "selected" with formatVersion 2 is accepted, and another scope,
// even "full" or null, is refused. Without one, versions up to 1 are full, a missing version (0)
// included, and 2 is refused.
Result<ConfigScope> classify_config_scope(const Json& doc, std::int64_t version) {
  if (doc.contains("scope")) {
    const auto v = doc.find("formatVersion");
    if (doc["scope"] == "selected" && v != doc.end() && v->is_number_integer() && v->get<std::int64_t>() == 2)
      return ConfigScope::Selected;
    return err("Unsupported configuration scope or version");
  }
  if (version <= 1) return ConfigScope::Full;
  return err("Unsupported configuration scope or version");
}

Json ImportSection::to_json() const {
  return Json{{"kind", kind}, {"total", total}, {"added", added}, {"updated", updated}, {"skipped", skipped}};
}

Result<std::vector<ImportSection>> validate_full_config(const Json& doc) {
  std::vector<ImportSection> out;
  if (doc.is_object()) {
    if (doc.contains("appSettings")) {
      const Json& s = doc["appSettings"];
      if (!s.is_object()) return err("appSettings has an invalid format");
      // An empty object adds no section, unlike an empty list, so a file with nothing but
      // `"appSettings": {}` ends in the error below.
      if (!s.empty()) out.push_back({"appSettings", s.size(), 0, s.size(), 0});
    }
    if (auto s = check_items(doc, "promptPresets", true, out); !s) return err(s.error());
    if (auto s = check_items(doc, "appPromptRules", false, out); !s) return err(s.error());
  }
  if (out.empty()) return err("The file contains no complete configuration to import");
  return out;
}

// A section of the wrong type is treated as absent here; validate_full_config is what reports it.
// Settings, presets and rules go to storage in a single import_settings call.
Status apply_config_settings(storage::Storage& storage, const Json& doc, const std::vector<std::string>& excluded) {
  const Json none = Json::object();
  const Json* settings = &none;
  // nullopt keeps a missing list apart from an empty one: `"promptPresets": []` is passed on as a
  // present, empty list.
  std::optional<Json> presets, rules;
  if (doc.is_object()) {
    if (doc.contains("appSettings") && doc["appSettings"].is_object()) settings = &doc["appSettings"];
    if (doc.contains("promptPresets") && doc["promptPresets"].is_array()) presets = doc["promptPresets"];
    if (doc.contains("appPromptRules") && doc["appPromptRules"].is_array()) rules = doc["appPromptRules"];
  }
  if (auto s = storage::import_settings(storage, *settings, excluded, presets, rules); !s) {
    return err(fmt::format("Failed to write configuration: {}", s.error()));
  }
  return ok_status();
}

// For a selected import the hash covers the file token and the stored groups, switches, presets
// and replacements, so a change to one of them between two calls gives another token. Otherwise
// the file token is the answer.
Result<std::string> compute_import_token(storage::Storage& storage, const Json& doc, std::string_view file_token) {
  // The pair that classify_config_scope takes as selected, tested again because the scope is not
  // passed in.
  const bool selected = doc.is_object() && doc.contains("scope") && doc["scope"] == "selected" &&
                        doc.contains("formatVersion") && doc["formatVersion"].is_number_integer() &&
                        doc["formatVersion"].get<std::int64_t>() == 2;
  if (!selected) return std::string(file_token);
  auto presets = storage::read_collection(storage, "promptPresets");
  // Hashing an empty list in place of a failed read would pass for a storage without presets.
  if (!presets) return err(fmt::format("Failed to prepare import validation data: {}", presets.error()));
  Json state = Json::object();
  state["customHotwordThemes"] = storage::storage_get(storage, "customHotwordThemes");
  state["customThemeActive"] = storage::storage_get(storage, "customThemeActive");
  state["file"] = std::string(file_token);
  state["promptPresets"] = std::move(*presets);
  state["textReplacements"] = storage::storage_get(storage, "textReplacements");
  return fnv1a_hex(canonical_dump(state));
}

// Keeps the order of first appearance: [" a ", "a", "", 5, "b"] gives ["a", "b"]. A null pointer
// or a value that is no list gives no words.
std::vector<std::string> normalize_hotword_words(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  std::set<std::string> seen;
  for (const Json& w : *value) {
    if (!w.is_string()) continue;
    std::string t(text::trim(w.get_ref<const std::string&>()));
    // insert copies `t` into `seen`, which leaves it free to be moved into `out`.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace vokra::backup
