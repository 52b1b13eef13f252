// The `download_model` command: every file of a catalogue model from the
// chosen source into its model folder, one file after the other, each by
// the parallel ranged path or the single stream as a one-byte range probe
// decides, then `meta.json`. The model folder is held in the busy set for
// the whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "downloads/client.h"
#include "local/catalog.h"

namespace vokra::downloads {

struct RangeProbe {
  std::optional<std::string> strong_etag;
  std::uint64_t total_size = 0;  // 0: no size told
  bool accepts_ranges = false;
};
RangeProbe probe_range(const std::string& url, const http::Client& client, const DownloadTimings& timings);

// A file name from the catalogue that stays inside the model folder.
bool safe_model_file_name(const std::string& name);

// `catalog` stands for the built-in one in tests.
Status download_model(const DownloadEnv& env, const std::string& model_id, const std::string& source,
                      const std::vector<local::ModelCatalogEntry>& catalog);
Status download_model(const DownloadEnv& env, const std::string& model_id, const std::string& source);

}  // namespace vokra::downloads
