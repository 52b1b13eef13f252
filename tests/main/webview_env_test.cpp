/*
 * Checks that the browser arguments variable is kept when the environment supplies a usable value
 * and is otherwise set to the defaults, and that the choice is logged. Each test changes the
 * process environment and the log filter, then reads the variable and the log file back, so the
 * tests share that state and put it back at the end.
 */
#include "main/webview_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/paths.h"

namespace vokra {
namespace {

// A log file that does not exist yet reads as an empty string.
std::string read_log() {
  std::ifstream in(paths::logs_dir() / "vokra.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WebviewEnv, FingerprintIsFnv1a64) {
  EXPECT_EQ(webview::kDefaultBrowserArguments.size(), 111u);
  EXPECT_EQ(webview::args_fingerprint(webview::kDefaultBrowserArguments), "65d528c5d5fd2796");
  // FNV-1a does one xor and one multiplication per byte, so empty input returns the starting value
  // itself.
  EXPECT_EQ(webview::args_fingerprint(""), "cbf29ce484222325");
  EXPECT_EQ(webview::args_fingerprint("a"), "af63dc4c8601ec8c");  // published test vector
}

struct EnvCase {
  const char* what;
  std::optional<std::string> value;
  std::string expected_text;
  std::string expected_record;
};

TEST(WebviewEnv, KeepsWhatTheEnvironmentSuppliesAndOtherwiseSetsDefaults) {
  const std::string defaults(webview::kDefaultBrowserArguments);
  const std::vector<EnvCase> cases = {
      {"absent", std::nullopt, defaults, "argsSource=app-default argsLen=111 argsFingerprint=65d528c5d5fd2796"},
      {"empty", std::string(""), "", "argsSource=inherited argsLen=0 argsFingerprint=cbf29ce484222325"},
      {"user switches", std::string("--foo --bar"), "--foo --bar",
       "argsSource=inherited argsLen=11 argsFingerprint=" + webview::args_fingerprint("--foo --bar")},
      {"not UTF-8", std::string("--x=\xff"), defaults, "argsSource=app-default argsLen=111"},
  };
  ::setenv("VOKRA_LOG", "info", 1);
  // The filter has to be reloaded after VOKRA_LOG changes, or the info record looked for below
  // could be missing.
  log::reload_filter();
  for (const auto& tc : cases) {
    // Unset and empty are different cases: an empty value counts as supplied and is kept, with
    // length 0.
    if (tc.value) {
      ::setenv(webview::kBrowserArgsVar, tc.value->c_str(), 1);
    } else {
      ::unsetenv(webview::kBrowserArgsVar);
    }
    auto args = webview::configure_webview_environment();
    EXPECT_EQ(args.text, tc.expected_text) << tc.what;
    const char* now = std::getenv(webview::kBrowserArgsVar);
    ASSERT_NE(now, nullptr) << tc.what;
    EXPECT_EQ(std::string(now), tc.expected_text) << tc.what;
    std::string log = read_log();
    // The log grows from case to case, so the search runs backwards to find the record this case
    // wrote.
    auto pos = log.rfind("WebView2 environment userDataDir=");
    ASSERT_NE(pos, std::string::npos) << tc.what;
    std::string line = log.substr(pos, log.find('\n', pos) - pos);
    EXPECT_NE(line.find((paths::app_data_dir() / "EBWebView").string()), std::string::npos) << line;
    EXPECT_NE(line.find(tc.expected_record), std::string::npos) << tc.what << ": " << line;
  }
  ::unsetenv(webview::kBrowserArgsVar);
}

TEST(WebviewEnv, AboveInfoTheVariableIsStillSetButNothingIsLogged) {
  ::unsetenv(webview::kBrowserArgsVar);
  ::setenv("VOKRA_LOG", "warn", 1);
  log::reload_filter();
  const std::string before = read_log();
  webview::configure_webview_environment();
  EXPECT_EQ(std::string(std::getenv(webview::kBrowserArgsVar)), std::string(webview::kDefaultBrowserArguments));
  EXPECT_EQ(read_log(), before);
  ::setenv("VOKRA_LOG", "info", 1);
  // Info logging is restored so that a later test in the same process does not inherit the warn
  // filter.
  log::reload_filter();
  ::unsetenv(webview::kBrowserArgsVar);
}

}  // namespace
}  // namespace vokra
