// The user's interface language, as the system's locale settings give it.
#pragma once

#include <string>

namespace vokra::locale {

// "zh-CN" when the user's interface language is Chinese (any form), else
// "en". Read from the locale environment the way message catalogues are:
// LC_ALL, LC_MESSAGES, then LANG name the locale; LANGUAGE's first entry
// names the messages language, unless the locale itself is C or POSIX.
std::string system_ui_language();

}  // namespace vokra::locale
