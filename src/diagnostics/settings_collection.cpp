/*
 * Reads a fixed list of keys from the store into one object and sorts its members by name.
 */
#include "diagnostics/settings_collection.h"

#include <array>
#include <string_view>

#include "storage/database.h"

namespace vokra::diagnostics {

Json collect_settings(storage::Storage& storage) {
  // Only the keys listed here are read, so a new setting must be added to this array, and its size
  // raised, before a report carries it.
  static constexpr std::array<std::string_view, 15> kKeys = {
      "shortcutPTT",    "shortcutPTTCombo", "shortcutHandsFree", "shortcutToggleAi", "aiEnabled",
      "aiMinDurationSec", "autoLaunch",     "selectedMic",       "hotwords",         "builtinHotwordSets",
      "stats",          "activePresetId",   "audioRetentionDays", "serverUrl",       "language"};
  Json out = Json::object();
  for (auto key : kKeys) out[std::string(key)] = storage::storage_get(storage, key);
  return sorted_keys(out);
}

}  // namespace vokra::diagnostics
