/*
 * Reduces the locale environment to one of two interface languages by comparing only the
 * lowercased primary subtag.
 */
#include "common/locale.h"

#include <cctype>
#include <cstdlib>

namespace vokra::locale {

std::string system_ui_language() {
  std::string locale;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable set to an empty string counts as unset, so the next one is tried.
    if (v != nullptr && v[0] != '\0') {
      locale = v;
      break;
    }
  }
  if (locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C.")) return "en";
  std::string chosen = locale;
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    std::string first(list);
    first = first.substr(0, first.find(':'));
    if (!first.empty()) chosen = first;
  }
  // LANG=de_DE.UTF-8 with LANGUAGE=zh_TW:en chooses zh_TW, cut here to zh, so the answer is zh-CN;
  // a name without separators stays whole.
  std::string primary = chosen.substr(0, chosen.find_first_of("_-.@"));
  for (char& c : primary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return primary == "zh" ? "zh-CN" : "en";
}

}  // namespace vokra::locale
