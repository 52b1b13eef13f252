/*
 * Builds a configuration document, renders it, holds the text against the import's limits and
 * writes it to the backup folder. export_config drives these steps and takes the document from
 * selected_items or full_document, by the selection's mode. The two documents differ in
 * formatVersion and scope, which is how classify_config_scope tells them apart on import. The file
 * is written last, so an error in an earlier step leaves no file behind.
 */
#include "backup/config_export.h"

#include <set>

#include <fmt/format.h>

#include "backup/backup_files.h"
#include "backup/config_file.h"
#include "backup/json_weight.h"
#include "common/disk_room.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/text.h"
#include "storage/recordings.h"
#include "storage/settings.h"

namespace vokra::backup {

namespace {

const Json kNull = nullptr;

// Answers null for a missing key and for a value that is no object, so lookups need no checks of
// their own. The reference points into `obj`, which must outlive it.
const Json& member(const Json& obj, const char* key) {
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

bool nonblank(const Json& v) { return v.is_string() && !text::trim(v.get_ref<const std::string&>()).empty(); }
// Needs a string, since get_ref throws on another type; callers test nonblank first.
std::string trimmed(const Json& v) { return std::string(text::trim(v.get_ref<const std::string&>())); }

// A missing list arrives as null and gives an empty set, which selected_items takes as a section
// not ticked. Entries must be strings: get throws on others.
std::set<std::string> id_set(const Json& ids) {
  std::set<std::string> out;
  if (ids.is_array()) {
    for (const Json& id : ids) out.insert(id.get<std::string>());
  }
  return out;
}

// Items are written without their ids, and those lacking a required text are dropped silently. A
// ticked section whose ids match nothing is still written, as an empty list, and is enough to pass
// the check for an empty selection.
Result<Json> selected_items(storage::Storage& storage, const Json& selection) {
  const std::set<std::string> groups = id_set(member(selection, "hotwordGroupIds"));
  const std::set<std::string> presets = id_set(member(selection, "promptPresetIds"));
  Json items = Json::object();
  if (!groups.empty()) {
    const Json themes = storage::storage_get(storage, "customHotwordThemes");
    const Json active = storage::storage_get(storage, "customThemeActive");
    Json out = Json::array();
    if (themes.is_array()) {
      for (const Json& g : themes) {
        const Json& id = member(g, "id");
        if (!id.is_string() || !groups.contains(id.get<std::string>()) || !nonblank(member(g, "name"))) continue;
        // The switch is looked up by the group's id; a missing or non-boolean entry means off. A
        // text replacement without `enabled` counts as on instead.
        const Json& on = member(active, id.get_ref<const std::string&>().c_str());
        const Json& words = member(g, "words");
        out.push_back(Json{{"enabled", on.is_boolean() && on.get<bool>()},
                           {"name", trimmed(member(g, "name"))},
                           {"words", normalize_hotword_words(g.contains("words") ? &words : nullptr)}});
      }
    }
    items["hotwordGroups"] = std::move(out);
  }
  if (member(selection, "includeTextReplacements") == true) {
    Json source = member(selection, "textReplacements");
    // A list in the selection wins even when it is empty; storage is the fallback when the
    // selection holds no array.
    if (!source.is_array()) source = storage::storage_get(storage, "textReplacements");
    Json out = Json::array();
    if (source.is_array()) {
      for (const Json& r : source) {
        if (!nonblank(member(r, "from"))) continue;
        // `from` is trimmed, but `to` keeps its spaces; one that is no string becomes empty text.
        const Json& to = member(r, "to");
        const Json& enabled = member(r, "enabled");
        out.push_back(Json{{"enabled", enabled.is_boolean() ? enabled.get<bool>() : true},
                           {"from", trimmed(member(r, "from"))},
                           {"to", to.is_string() ? to.get<std::string>() : std::string()}});
      }
    }
    items["textReplacements"] = std::move(out);
  }
  if (!presets.empty()) {
    auto stored = storage::read_collection(storage, "promptPresets");
    if (!stored) return err(fmt::format("Failed to read promptPresets: {}", stored.error()));
    Json out = Json::array();
    for (const Json& p : *stored) {
      const Json& id = member(p, "id");
      // Built-in presets are left out even when their id is ticked.
      if (!id.is_string() || !presets.contains(id.get<std::string>()) || is_builtin_preset_id(id.get<std::string>()))
        continue;
      if (!nonblank(member(p, "name")) || !nonblank(member(p, "systemPrompt"))) continue;
      out.push_back(Json{{"name", trimmed(member(p, "name"))}, {"systemPrompt", trimmed(member(p, "systemPrompt"))}});
    }
    items["promptPresets"] = std::move(out);
  }
  if (items.empty()) return err("Select at least one configuration item to export");
  // classify_config_scope accepts scope "selected" with formatVersion 2 and no other pair, so a
  // change here needs one there.
  return Json{{"appVersion", kAppVersion}, {"exportedAt", exported_at_now()}, {"formatVersion", 2},
              {"items", std::move(items)}, {"kind", "config"}, {"scope", "selected"}};
}

Result<Json> full_document(storage::Storage& storage) {
  Json doc = Json::object();
  // An unreadable collection fails the export instead of writing it empty.
  for (const char* key : {"appPromptRules", "promptPresets"}) {
    auto items = storage::read_collection(storage, key);
    if (!items) return err(fmt::format("Failed to read {}: {}", key, items.error()));
    doc[key] = std::move(*items);
  }
  auto settings = storage::all_settings(storage, config_excluded_keys());
  if (!settings) return err(fmt::format("Failed to read appSettings: {}", settings.error()));
  doc["appSettings"] = std::move(*settings);
  doc["appVersion"] = kAppVersion;
  doc["exportedAt"] = exported_at_now();
  doc["formatVersion"] = 1;
  doc["kind"] = "config";
  return doc;
}

}  // namespace

Result<std::string> export_config(storage::Storage& storage, const Json& selection, std::uint64_t limit) {
  const fs::path target = timestamped_file_name("vokra-config", "json");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(fmt::format("Failed to create backup directory: {}", os_error_text(ec)));
  const Json& mode = member(selection, "mode");
  // Starts out as the error, so a missing or unknown mode falls through to the failure below.
  Result<Json> doc = Error{"Unsupported configuration export mode"};
  if (mode == "selected") {
    doc = selected_items(storage, selection);
  } else if (mode == "full") {
    doc = full_document(storage);
  }
  if (!doc) return err(doc.error());
  const std::string text = render_document(*doc);
  // A file the import would refuse is not written: the user would only learn
  // of it on the other machine.
  if (text.size() > limit) {
    // The size is rounded up and the limit down, so a text one byte too large does not show as
    // equal to the limit.
    return err(fmt::format("The configuration was not saved: it would take {} and an import accepts at most {}",
                           paths::size_text(text.size(), paths::Rounding::Up),
                           paths::size_text(limit, paths::Rounding::Down)));
  }
  if (!json_tree_fits(text)) {
    return err("The configuration was not saved: it holds far more values for its size than an import accepts");
  }
  if (auto s = write_private_file(target, text); !s) {
    return err(fmt::format("Failed to write file: {}", s.error()));
  }
  const std::string path = paths::to_text(target);
  log::info("vokra::commands::backup", "Config backup exported to {}", path);
  return path;
}

}  // namespace vokra::backup
