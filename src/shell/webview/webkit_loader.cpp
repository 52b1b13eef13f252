// The program's side of the WebKitGTK host: which windows it shows, and the
// loading of the module that holds it (see webkit_host.h).
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/log.h"
#include "common/threads.h"
#include "shell/webview/webkit_host.h"

namespace vokra::shell {

bool is_small_window(const std::string& label) { return label == "overlay" || label == "update-notification"; }

std::optional<WebKitOptions> webkit_from_environment() {
  const char* choice = std::getenv("VOKRA_SMALL_WINDOWS");
  // The match is exact and case-sensitive: "Headless" or an empty value still yields options.
  if (choice != nullptr && std::string_view(choice) == "headless") return std::nullopt;
  WebKitOptions options;
  // Set but empty, the variable leaves x_display empty, which again means $DISPLAY.
  if (const char* display = std::getenv("VOKRA_WEBKIT_DISPLAY"); display != nullptr) options.x_display = display;
  return options;
}

Result<std::unique_ptr<WebKitHost>> WebKitHost::open(WebKitOptions options, WebKitHostEvents events) {
  // Built beside the program's executable.
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(fmt::format("the program's own file is unknown: {}", os_error_text(ec)));
  // For /opt/app/bin/prog this gives /opt/app/bin/libvokra_webkit.so. Because the path contains a
  // slash, dlopen opens exactly that file and searches no library directories.
  const std::filesystem::path module = exe.parent_path() / kWebKitModuleFile;
  // Never closed: GTK and WebKit cannot be unloaded.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes an unresolved function fail here rather than at its first call.
  if (handle == nullptr) return err(fmt::format("the WebKitGTK module cannot be loaded: {}", ::dlerror()));
  // The cast checks nothing, so the module's function must have exactly the signature of
  // WebKitModuleEntry.
  auto entry = reinterpret_cast<WebKitModuleEntry>(::dlsym(handle, kWebKitModuleEntry));
  if (entry == nullptr) return err(fmt::format("the WebKitGTK module {} has no entry point", module.string()));
  WebKitModuleServices services;
  services.interface_version = kWebKitModuleInterface;
  // Lambdas without captures convert to the plain function pointers the record holds.
  services.write_log_line = [](std::string_view text) { log::write_log_line(text); };
  services.set_thread_name = [](std::string name) { set_current_thread_name(std::move(name)); };
  // Starts as an error, so an entry that returns without writing to `out` counts as a failed open.
  Result<std::unique_ptr<WebKitHost>> out = err("the WebKitGTK module gave no answer");
  entry(services, std::move(options), std::move(events), out);
  return out;
}

}  // namespace vokra::shell
