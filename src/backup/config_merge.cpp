/*
 * Folds the hotword groups, text replacements and prompt presets of an imported document into
 * copies of the stored lists. validate_selected_config checks the shape of the items and hands
 * each list present to its merge function, which matches entries against the stored ones by its
 * own rule and puts the whole new list and a section of counts into the shared plan. An entry ends
 * as added, updated or skipped, so these add up to the section's total. One id counter passes
 * through the merges, and the section counts are summed at the end.
 */
#include "backup/config_merge.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <set>

#include <fmt/format.h>

#include "common/text.h"
#include "common/time_format.h"
#include "storage/settings.h"

namespace vokra::backup {

namespace {

// Lives as long as the program, so member() can return a reference to it when there is nothing to
// refer to.
const Json kNull = nullptr;

// Gives null for a missing key and for a value that is no object, so callers can probe malformed
// entries without checking first. The reference points into obj and lasts only while obj is
// unchanged.
const Json& member(const Json& obj, const char* key) {
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string trimmed_or_empty(const Json& v) {
  return v.is_string() ? std::string(text::trim(v.get_ref<const std::string&>())) : std::string();
}

// Folds ASCII letters only, so names differing in the case of an accented letter count as
// different here, though unicode_lower makes them equal.
bool ascii_iequal(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

std::set<std::string> string_ids(const Json& items) {
  std::set<std::string> ids;
  for (const Json& i : items) {
    const Json& id = member(i, "id");
    if (id.is_string()) ids.insert(id.get<std::string>());
  }
  return ids;
}

// New ids: "<prefix>_<unix ms>_<counter>"; the counter runs across kinds.
std::string new_import_id(const char* prefix, std::set<std::string>& used, std::uint64_t& counter) {
  // The insert both tests and reserves the id. The counter also advances on a clash, so if the id
  // ending in _4 is taken, the next try ends in _5.
  for (;;) {
    std::string id = fmt::format("{}_{}_{}", prefix, time::unix_ms_now(), counter++);
    if (used.insert(id).second) return id;
  }
}

bool usable_item(const Json& e) { return e.is_object() && !e.empty(); }

// Groups match by trimmed name, ignoring case; a match gains the words it lacks and keeps its own
// name and on/off state. Groups appended earlier in the loop are searched too, so a name repeated
// in the import merges into the first.
void merge_hotwords(const Json& incoming, SelectedImportPlan& plan, storage::Storage& storage, std::uint64_t& counter) {
  Json groups = storage::storage_get(storage, "customHotwordThemes");
  if (!groups.is_array()) groups = Json::array();
  Json active = storage::storage_get(storage, "customThemeActive");
  if (!active.is_object()) active = Json::object();
  std::set<std::string> ids = string_ids(groups);
  ImportSection sec{"hotwords", incoming.size(), 0, 0, 0};
  for (const Json& e : incoming) {
    const std::string name = trimmed_or_empty(member(e, "name"));
    if (!usable_item(e) || name.empty()) {
      ++sec.skipped;
      continue;
    }
    const std::vector<std::string> words = normalize_hotword_words(&member(e, "words"));
    const std::string key = unicode_lower(name);
    Json* found = nullptr;
    for (Json& g : groups) {
      const Json& gn = member(g, "name");
      if (gn.is_string() && unicode_lower(text::trim(gn.get_ref<const std::string&>())) == key) {
        found = &g;
        break;
      }
    }
    if (found != nullptr) {
      std::vector<std::string> merged = normalize_hotword_words(&member(*found, "words"));
      // Counted after normalizing, so tidying the stored words is no update by itself. Stored a, b
      // with incoming b, c gives three words against a base of 2: updated. Incoming b alone leaves
      // 2: skipped.
      const std::size_t base = merged.size();
      const std::set<std::string> have(merged.begin(), merged.end());
      for (const auto& w : words) {
        if (!have.contains(w)) merged.push_back(w);
      }
      if (merged.size() == base) {
        ++sec.skipped;
      } else {
        (*found)["words"] = merged;
        ++sec.updated;
      }
      continue;
    }
    const std::string id = new_import_id("theme_import", ids, counter);
    const Json& enabled = member(e, "enabled");
    groups.push_back(Json{{"id", id}, {"name", name}, {"words", words}});
    // The on/off state is kept apart from the group, keyed by its id; without a boolean in the
    // import the group starts switched on.
    active[id] = enabled.is_boolean() ? enabled.get<bool>() : true;
    ++sec.added;
  }
  // Counts the words of switched-on groups after the merge, a word shared by two groups once.
  // Passing the limit only adds a warning; exactly 1000 gives none.
  std::set<std::string> distinct;
  for (const Json& g : groups) {
    const Json& id = member(g, "id");
    if (!id.is_string()) continue;
    const Json& on = member(active, id.get<std::string>().c_str());
    if (!on.is_boolean() || !on.get<bool>()) continue;
    for (auto& w : normalize_hotword_words(&member(g, "words"))) distinct.insert(std::move(w));
  }
  if (distinct.size() > kHotwordLimit) plan.warnings.push_back({"hotwordLimit", distinct.size(), kHotwordLimit});
  plan.settings["customHotwordThemes"] = std::move(groups);
  plan.settings["customThemeActive"] = std::move(active);
  plan.sections.push_back(sec);
}

// Rules match by the exact "from" text, case included. A match takes over only the new "to" and
// keeps its id and enabled state.
void merge_replacements(const Json& incoming, SelectedImportPlan& plan, storage::Storage& storage,
                        std::uint64_t& counter) {
  Json rules = storage::storage_get(storage, "textReplacements");
  if (!rules.is_array()) rules = Json::array();
  std::set<std::string> ids = string_ids(rules);
  ImportSection sec{"textReplacements", incoming.size(), 0, 0, 0};
  for (const Json& e : incoming) {
    const std::string from = trimmed_or_empty(member(e, "from"));
    if (!usable_item(e) || from.empty()) {
      ++sec.skipped;
      continue;
    }
    const Json& to_v = member(e, "to");
    // Not trimmed, unlike "from", so spaces at its ends survive. A missing or non-string value
    // becomes empty text.
    const std::string to = to_v.is_string() ? to_v.get<std::string>() : std::string();
    Json* found = nullptr;
    for (Json& r : rules) {
      const Json& f = member(r, "from");
      if (f.is_string() && f.get_ref<const std::string&>() == from) {
        found = &r;
        break;
      }
    }
    if (found != nullptr) {
      const Json& cur = member(*found, "to");
      if ((cur.is_string() ? cur.get<std::string>() : std::string()) == to) {
        ++sec.skipped;
      } else {
        (*found)["to"] = to;
        ++sec.updated;
      }
      continue;
    }
    const Json& enabled = member(e, "enabled");
    rules.push_back(Json{{"id", new_import_id("replacement_import", ids, counter)},
                         {"from", from},
                         {"to", to},
                         {"enabled", enabled.is_boolean() ? enabled.get<bool>() : true}});
    ++sec.added;
  }
  plan.settings["textReplacements"] = std::move(rules);
  plan.sections.push_back(sec);
}

// Stored presets are never changed: an entry is either skipped as a duplicate or appended, under a
// new name if its own is taken.
Status merge_presets(const Json& incoming, SelectedImportPlan& plan, storage::Storage& storage,
                     std::uint64_t& counter) {
  // A list built on a failed read would drop every stored preset.
  auto stored = storage::read_collection(storage, "promptPresets");
  if (!stored) return err(fmt::format("Failed to read the stored prompt presets: {}", stored.error()));
  Json presets = std::move(*stored);
  std::set<std::string> ids = string_ids(presets);
  std::set<std::string> names;
  for (const Json& p : presets) {
    const Json& n = member(p, "name");
    if (n.is_string()) names.insert(unicode_lower(text::trim(n.get_ref<const std::string&>())));
  }
  ImportSection sec{"promptPresets", incoming.size(), 0, 0, 0};
  for (const Json& e : incoming) {
    const std::string name = trimmed_or_empty(member(e, "name"));
    const Json& sp = member(e, "systemPrompt");
    const std::string prompt = trimmed_or_empty(sp);
    if (!usable_item(e) || !sp.is_string() || name.empty() || prompt.empty()) {
      ++sec.skipped;
      continue;
    }
    // Needs both the same name and the same prompt; an equal name with another prompt goes on to
    // be renamed below.
    bool duplicate = false;
    for (const Json& p : presets) {
      const Json& pn = member(p, "name");
      const Json& pp = member(p, "systemPrompt");
      if (pn.is_string() && pp.is_string() && ascii_iequal(text::trim(pn.get_ref<const std::string&>()), name) &&
          pp.get_ref<const std::string&>() == prompt) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) {
      ++sec.skipped;
      continue;
    }
    std::string final_name = name;
    if (!names.insert(unicode_lower(name)).second) {
      // With "Summary" taken, tries "Summary (Imported)", then "Summary (Imported 2)", and so on.
      // Each insert reserves the name it finds free, so later entries cannot take it.
      for (std::uint64_t n = 1;; ++n) {
        std::string candidate = n == 1 ? fmt::format("{} (Imported)", name) : fmt::format("{} (Imported {})", name, n);
        if (names.insert(unicode_lower(candidate)).second) {
          final_name = std::move(candidate);
          break;
        }
      }
    }
    presets.push_back(
        Json{{"id", new_import_id("preset_import", ids, counter)}, {"name", final_name}, {"systemPrompt", prompt}});
    ++sec.added;
  }
  plan.prompt_presets = std::move(presets);
  plan.sections.push_back(sec);
  return ok_status();
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the system language; Turkish rules, for
  // instance, would lower "I" to a dotless letter and break name matches.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

Json ImportWarning::to_json() const {
  return Json{{"code", code},
              {"current", current ? Json(*current) : Json(nullptr)},
              {"limit", limit ? Json(*limit) : Json(nullptr)}};
}

// A member of the wrong type fails the whole import, even when an earlier list has already merged,
// because the plan is then dropped.
Result<SelectedImportPlan> validate_selected_config(storage::Storage& storage, const Json& doc) {
  const Json& items = member(doc, "items");
  if (!items.is_object()) return err("The configuration file is missing items and may be damaged");
  if (items.empty()) return err("The configuration file contains nothing that can be imported");
  SelectedImportPlan plan;
  std::uint64_t counter = 0;
  if (items.contains("hotwordGroups")) {
    if (!items["hotwordGroups"].is_array()) return err("Invalid hotword group format");
    merge_hotwords(items["hotwordGroups"], plan, storage, counter);
  }
  if (items.contains("textReplacements")) {
    if (!items["textReplacements"].is_array()) return err("Invalid text replacement format");
    merge_replacements(items["textReplacements"], plan, storage, counter);
  }
  if (items.contains("promptPresets")) {
    if (!items["promptPresets"].is_array()) return err("Invalid prompt preset format");
    if (auto s = merge_presets(items["promptPresets"], plan, storage, counter); !s) return err(s.error());
  }
  // Reached when items holds only unknown keys. An empty list still makes a section with a total
  // of 0 and passes.
  if (plan.sections.empty()) return err("The configuration file contains nothing that can be imported");
  for (const auto& s : plan.sections) {
    plan.added += s.added;
    plan.updated += s.updated;
    plan.skipped += s.skipped;
  }
  return plan;
}

}  // namespace vokra::backup
