// The browser arguments every web view of the process shares.
//
// Set once at start, before any web view or thread exists: a value the
// environment supplies stays, otherwise the program's defaults are set, so
// hidden or covered windows are never throttled. The start record names the
// arguments by source, length and fingerprint, never by their text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vokra::webview {

inline constexpr const char* kBrowserArgsVar = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kDefaultBrowserArguments =
    "--disable-backgrounding-occluded-windows --disable-renderer-backgrounding "
    "--disable-background-timer-throttling";

// 64-bit FNV-1a as 16 lower-case hex digits.
std::string args_fingerprint(std::string_view bytes);

struct BrowserArgs {
  std::string text;
  std::string source;  // "inherited" or "app-default"
};

// Leaves a present, valid UTF-8 value (even an empty one) in force; sets the
// defaults otherwise. Writes the INFO record when INFO passes the filter.
BrowserArgs configure_webview_environment();

}  // namespace vokra::webview
