// A temporary data folder, a fake hub and the progress events a download
// sends, for the download tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "downloads/client.h"
#include "downloads/errors.h"
#include "downloads/job.h"
#include "fake_hub.h"
#include "local/models_dir.h"
#include "temp_env.h"

namespace vokra::testing {

namespace fs = std::filesystem;

struct Events {
  std::mutex m;
  std::vector<Json> list;
  std::vector<Json> all() {
    std::lock_guard l(m);
    return list;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(e["status"].get<std::string>());
    return out;
  }
};

inline std::string sha256_hex(const std::string& bytes) {
  const auto p = fs::temp_directory_path() / fmt::format("vokra-sha-{}", ::getpid());
  { std::ofstream(p, std::ios::binary) << bytes; }
  auto r = downloads::sha256_of_file(p);
  fs::remove(p);
  return r.value();
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The answer of `call`, run on a thread of its own, or nothing when none came
// within `bound`, far above what the call takes on a busy machine. A call
// blocked on a file for good is left behind, so its test fails, not hangs.
inline std::optional<Status> answer_within(std::function<Status()> call,
                                           std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto answer = std::make_shared<std::promise<Status>>();
  auto got = answer->get_future();
  std::thread([answer, call = std::move(call)] { answer->set_value(call()); }).detach();
  if (got.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return got.get();
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local::set_models_dir_override(std::nullopt);
    dir_ = home_.root() / "work";
    fs::create_directories(dir_);
  }

  downloads::DownloadEnv env() {
    downloads::DownloadEnv e;
    e.emit = [this](const Json& j) {
      std::lock_guard l(events_.m);
      events_.list.push_back(j);
    };
    // Far above what any answer of the hub takes on a busy machine: a case
    // that needs an answer never meets them. A test of a silent peer sets a
    // short one of its own, and its peer stays silent for good.
    e.timings.connect = std::chrono::seconds(60);
    e.timings.read = std::chrono::seconds(60);
    e.timings.retry_pause = std::chrono::milliseconds(20);
    e.timings.tick = std::chrono::milliseconds(20);
    e.timings.progress_interval = std::chrono::milliseconds(200);
    return e;
  }

  // A job for `path` on the hub, its final file in the work folder.
  downloads::FileJob job(const std::string& path, const std::string& body, const char* partial_suffix = ".part") {
    downloads::FileJob j;
    j.model_id = "m";
    j.file_name = "model.gguf";
    j.url = hub_.url(path);
    j.final_path = dir_ / "model.gguf";
    j.partial_path = dir_ / (std::string("model.gguf") + partial_suffix);
    j.expected_size = body.size();
    j.sha256 = sha256_hex(body);
    return j;
  }

  std::string log_text() { return read_file(home_.logs() / "vokra.log"); }

  TempDataHome home_;
  fs::path dir_;
  FakeHub hub_;
  Events events_;
};

}  // namespace vokra::testing
