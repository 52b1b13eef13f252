/*
 * Builds the diagnostics answer from the device list, the engine status and the VmRSS line of
 * /proc/self/status. The status fields are read one by one under separate locks, so an answer
 * given during a load can mix values from before and after a change.
 */
#include "local/diagnostics.h"

#include <fstream>
#include <string>

#include "common/utf8.h"
#include "local/engine_cache.h"

namespace vokra::local {

std::uint64_t process_memory_mb() {
  // VmRSS is the working set's counterpart: the pages resident now.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    // stoull skips the leading blanks and stops at the unit, so "VmRSS:  204800 kB" gives 204800,
    // and 204800 * 1024 >> 20 is 200.
    const std::uint64_t kib = std::stoull(line.substr(6));
    return (kib * 1024) >> 20;
  }
  return 0;
}

Json gguf_asr_diagnostics() {
  Json devices = Json::array();
  for (const auto& d : list_compute_devices()) {
    Json j = Json::object();
    j["kind"] = d.kind;
    j["name"] = d.name;
    j["memory_mb"] = d.memory_mb;
    j["id"] = d.id;
    j["index"] = d.index;
    j["is_gpu"] = d.is_gpu;
    devices.push_back(std::move(j));
  }
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["devices"] = std::move(devices);
  out["current_backend"] = opt(read_current_backend());
  out["current_device"] = opt(read_current_device());
  out["loading_model"] = opt(read_loading_model());
  const char* version = transcribe_version();
  out["native_version"] = version ? utf8_lossy(version) : std::string();
  out["process_memory_mb"] = process_memory_mb();
  return out;
}

}  // namespace vokra::local
