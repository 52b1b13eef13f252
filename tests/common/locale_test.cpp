/*
 * Checks how system_ui_language picks between zh-CN and en from four environment variables. Each
 * row of the table sets LANGUAGE, LC_ALL, LC_MESSAGES and LANG together, so the locale of the
 * machine running the test has no say in the answer.
 */
#include "common/locale.h"

#include <gtest/gtest.h>

#include <vector>

#include "temp_env.h"

namespace vokra {
namespace {

TEST(SystemUiLanguage, ChineseInAnyFormIsSimplifiedChineseAndEverythingElseEnglish) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* expected;
  };
  // LC_ALL outranks LC_MESSAGES, which outranks LANG: with en_GB, zh_CN and zh_CN the answer is
  // en. LANGUAGE is then read up to its first colon, so "en:zh_CN" gives en even under a Chinese
  // LANG.
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, "zh_CN.UTF-8", "zh-CN"},
      {nullptr, nullptr, nullptr, "zh_TW.UTF-8", "zh-CN"},
      {nullptr, nullptr, nullptr, "zh_HK", "zh-CN"},
      {nullptr, nullptr, nullptr, "ja_JP.UTF-8", "en"},
      {nullptr, nullptr, nullptr, "de_DE@euro", "en"},
      {nullptr, nullptr, nullptr, nullptr, "en"},
      {nullptr, nullptr, nullptr, "C.UTF-8", "en"},
      // The more specific variable wins over LANG; an empty one is no setting.
      {nullptr, nullptr, "zh_CN.UTF-8", "en_US.UTF-8", "zh-CN"},
      {nullptr, "en_GB.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", "en"},
      {nullptr, "", "", "zh_CN.UTF-8", "zh-CN"},
      // LANGUAGE's first choice names the messages language...
      {"zh_CN:en", nullptr, nullptr, "en_US.UTF-8", "zh-CN"},
      {"en:zh_CN", nullptr, nullptr, "zh_CN.UTF-8", "en"},
      {"ZH", nullptr, nullptr, "fr_FR", "zh-CN"},
      // ...but not under the C locale, and an empty one is no choice.
      {"zh_CN", "C", nullptr, "zh_CN.UTF-8", "en"},
      {"zh_CN", nullptr, nullptr, "POSIX", "en"},
      {"", nullptr, nullptr, "zh_SG.GBK", "zh-CN"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv language("LANGUAGE", c.language);
    testing::ScopedEnv lc_all("LC_ALL", c.lc_all);
    testing::ScopedEnv lc_messages("LC_MESSAGES", c.lc_messages);
    testing::ScopedEnv lang("LANG", c.lang);
    // An unset variable prints as "-" in the failure message, which tells it from one that is set
    // to nothing.
    auto shown = [](const char* v) { return v ? v : "-"; };
    EXPECT_EQ(locale::system_ui_language(), c.expected)
        << "LANGUAGE=" << shown(c.language) << " LC_ALL=" << shown(c.lc_all)
        << " LC_MESSAGES=" << shown(c.lc_messages) << " LANG=" << shown(c.lang);
  }
}

}  // namespace
}  // namespace vokra
