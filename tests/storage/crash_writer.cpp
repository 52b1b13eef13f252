// Helper for the crash test: adds history records and settings in a loop
// and prints each acknowledged write on stdout, until it is killed.
#include <unistd.h>

#include <string>

#include "common/paths.h"
#include "storage/database.h"
#include "storage/history.h"

int main(int argc, char** argv) {
  using namespace vokra;
  const std::string prefix = argc > 1 ? argv[1] : "run";
  storage::OpenError e;
  auto s = storage::storage_open(paths::database_path(), &e);
  if (!s) return 2;
  for (long i = 0;; ++i) {
    const std::string id = prefix + "-" + std::to_string(i);
    if (!storage::history_add(*s, Json{{"id", id}, {"charCount", 1}, {"text", std::string(200, 'x')}})) return 3;
    std::string line = "h " + id + "\n";
    if (::write(1, line.data(), line.size()) < 0) return 4;
    if (!storage::storage_set(*s, "crash." + id, i)) return 5;
    line = "s crash." + id + "\n";
    if (::write(1, line.data(), line.size()) < 0) return 4;
  }
}
