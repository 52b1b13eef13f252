// A failure that passes on the system's words carries their number too, so
// the pages can tell it in the user's language: each place below is driven
// into a real refusal of the system.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/ws_client.h"
#include "engine/gguf.h"
#include "local/models_folder.h"
#include "loopback_ports.h"
#include "test_temp.h"

namespace vokra::testing {
namespace {

namespace fs = std::filesystem;

using vokra::testing::RefusingPort;

// Drives file, folder and socket calls into real refusals and checks that each message ends with
// the system's words and their error number. Each row holds a function that causes one failure and
// the ending it must produce. This helper returns the detail of a failed model read, or "read" if
// the read succeeds, which matches no row.
std::string gguf_failure(const fs::path& p) {
  auto read = gguf::read_file(p.string());
  auto* e = std::get_if<gguf::ReadError>(&read);
  return e ? e->detail : "read";
}

TEST(SystemWords, EveryPlaceThatPassesThemOnGivesTheirNumber) {
  const fs::path dir = new_temp_folder("vokra-system-words");
  // A plain file used as if it were a folder: a path below it fails with error 20, not with error
  // 2 for a missing file.
  const fs::path file = dir / "plain";
  std::ofstream(file) << "x";
  RefusingPort refusing;

  struct Row {
    const char* place;
    // Called later, in the loop. The functions capture by reference, so the folder, the file path
    // and the refusing port must live until the loop ends.
    std::function<std::string()> failure;
    std::string want;
  };
  const std::vector<Row> rows{
      {"a model file that is not there", [&] { return gguf_failure(dir / "missing.gguf"); },
       "cannot open " + (dir / "missing.gguf").string() + ": No such file or directory (os error 2)"},
      {"a model file under a file", [&] { return gguf_failure(file / "m.gguf"); },
       "cannot open " + (file / "m.gguf").string() + ": Not a directory (os error 20)"},
      {"a models folder moved under a file",
       [&] { return local::migrate_models_dir(file / "models", dir, false).error(); },
       "Failed to create directory: Not a directory (os error 20)"},
      {"a live socket refused",
       [&] {
         auto c = ws::Client::connect(fmt::format("ws://127.0.0.1:{}/", refusing.port), {});
         return c ? std::string("connected") : c.error();
       },
       "Connection refused (os error 111)"},
  };
  for (const Row& row : rows) {
    const std::string got = row.failure();
    // Only the ending is compared, because a caller may put its own words in front of the
    // system's.
    EXPECT_TRUE(got.ends_with(row.want)) << row.place << ": " << got;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vokra::testing
