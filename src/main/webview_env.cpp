/*
 * Reads the browser-argument variable, keeps it or overwrites it with the defaults, then logs a
 * digest; the returned text matches what the environment holds afterwards.
 */
#include "main/webview_env.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace vokra::webview {

std::string args_fingerprint(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    // The XOR comes before the multiply, as FNV-1a requires. Empty input skips the loop and gives
    // the start value, cbf29ce484222325.
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

BrowserArgs configure_webview_environment() {
  BrowserArgs out;
  const char* present = std::getenv(kBrowserArgsVar);
  if (present != nullptr && is_valid_utf8(present)) {
    out.text = present;
    out.source = "inherited";
  } else {
    out.text = std::string(kDefaultBrowserArguments);
    out.source = "app-default";
    // The 1 means overwrite: the variable may already exist here with bytes that are not UTF-8.
    if (::setenv(kBrowserArgsVar, out.text.c_str(), 1) != 0) {
      throw std::runtime_error(fmt::format("failed to set {}", kBrowserArgsVar));
    }
  }
  if (log::enabled(log::Level::Info, "vokra")) {
    log::record(log::Level::Info, "vokra",
                fmt::format("WebView2 environment userDataDir={} argsSource={} argsLen={} argsFingerprint={}",
                            paths::to_text(paths::webview_data_dir()), out.source, out.text.size(),
                            args_fingerprint(out.text)));
  }
  return out;
}

}  // namespace vokra::webview
