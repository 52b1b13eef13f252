// Full backup and restore of 10,000 history records and 500 MB of
// recordings (VOKRA_BENCH_AUDIO_MB to change it), each phase in a child
// process so its peak memory is its own, beside `zip -r -0` and `unzip` of
// the same files; then the WebDAV upload to a loopback Apache against
// `curl -T` of the same archive; and the memory it takes to refuse hostile
// archives and configuration files.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "backup/config_file.h"
#include "backup/full_archive.h"
#include "common/paths.h"
#include "storage/settings.h"
#include "storage/zip_archive.h"
#include "webdav/webdav_backup.h"
#include "child_figure.h"
#include "small.h"
#include "webdav_peers.h"

namespace fs = std::filesystem;
using namespace vokra;

namespace {

using bench::Figure;

// Lives in the parent. The child gets only a copy at the fork, so measure adds to this after the
// child has ended. The reference commands go through shell, which leaves it alone, so a machine
// without zip or curl can still exit with 0.
int failed_phases = 0;

// A failed phase says so, and fails the run once every figure is printed.
Figure measure(const std::function<int()>& body) {
  // The bench:: prefix matters: this wrapper has the same name and signature, and an unqualified
  // call would call itself without end.
  const Figure f = bench::measure(body);
  if (!f.ok) std::fprintf(stderr, "phase failed\n");
  failed_phases += f.ok ? 0 : 1;
  return f;
}

// The tools we are read against; one missing here leaves its row empty.
Figure shell(const std::string& cmd) {
  // The comma expression yields 127 only if execl returns, which it does only when the shell could
  // not be started. Otherwise the shell replaces the child, and the command's exit status decides
  // f.ok.
  const Figure f = bench::measure([&] { return ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr), 127; });
  if (!f.ok) std::fprintf(stderr, "reference command failed: %s\n", cmd.c_str());
  return f;
}

// Changes the parent's environment, which each child copies at its fork, so it must run before the
// phase that is meant to use that home.
void use_home(const fs::path& home) {
  fs::create_directories(home / "Downloads");
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
}

// Phases call this inside their child, so opening the store counts in their time and peak.
std::shared_ptr<storage::Storage> open_store() {
  storage::OpenError e;
  return storage::storage_open(paths::database_path(), &e);
}

void print(const char* what, const Figure& f, double mb) {
  std::printf("%-34s %8.2f s  %8.1f MB/s  peak %7.1f MB\n", what, f.seconds, mb / f.seconds, f.peak_kib / 1024.0);
}

}  // namespace

int main() {
  // Only this size can be set by name from the environment; the three below use the overload
  // without a name and follow small mode alone.
  const int audio_mb = static_cast<int>(bench::sized("VOKRA_BENCH_AUDIO_MB", 500, 50));
  const int records = static_cast<int>(bench::sized(10'000, 100));
  const std::size_t zeros_mb = static_cast<std::size_t>(bench::sized(200, 4));
  const std::size_t numbers_mb = static_cast<std::size_t>(bench::sized(60, 2));
  char tmpl[] = "/tmp/vokra-bench-backup-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl has to be a writable array.
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path a = root / "a", b = root / "b";
  use_home(a);
  {
    auto store = open_store();
    Json history = Json::array();
    for (int i = 0; i < records; ++i) {
      // Records share the 50 recordings by i % 50: record 123 points at rec_23.wav, and 10,000
      // records make 200 for each file.
      history.push_back(Json{{"id", fmt::format("h{}", i)}, {"timestamp", 1700000000000 + i},
                             {"text", std::string(200, 'x')}, {"audioFilePath", fmt::format("rec_{}.wav", i % 50)}});
    }
    (void)storage::storage_set(*store, "history", history);
    // An ofstream creates no folders, so this has to come before the recordings are written.
    fs::create_directories(paths::audio_dir());
    // The fixed seed gives the same bytes on each run, and random bytes hardly compress, so
    // neither side gains from packing them.
    std::mt19937_64 rng(1);
    std::string chunk(1 << 20, '\0');
    const int files = 50;
    for (int f = 0; f < files; ++f) {
      std::ofstream out(paths::audio_dir() / fmt::format("rec_{}.wav", f), std::ios::binary);
      // Chunks are 1 MiB: 500 / 50 writes 10 to a file. The division drops any remainder, so
      // multiples of 50 match the size that the rates use.
      for (int m = 0; m < audio_mb / files; ++m) {
        // The chunk's 1,048,576 bytes divide by 8, so the last write ends exactly at its end.
        for (std::size_t i = 0; i < chunk.size(); i += 8) *reinterpret_cast<std::uint64_t*>(&chunk[i]) = rng();
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
  }
  const fs::path archive = root / "backup.zip";
  const double mb = audio_mb;
  std::printf("%d history records, %d MB of recordings in 50 files\n", records, audio_mb);
  print("full backup (ours)", measure([&] {
          auto store = open_store();
          // The exit status is all that comes back from this child. The archive itself stays on
          // disk, where the restore and the curl upload pick it up.
          return backup::write_full_backup_archive(*store, {true, true, {}}, archive, nullptr).ok() ? 0 : 1;
        }), mb);
  // ref.zip goes into root, outside the folder being zipped, and the unzip row reads it from
  // there.
  print("zip -r -0 of the same folder", shell(fmt::format("cd '{}' && zip -q -r -0 '{}/ref.zip' com.vokra.app", (a / "data").string(), root.string())), mb);
  use_home(b);
  print("restore into a fresh folder (ours)", measure([&] {
          auto store = open_store();
          auto s = backup::restore_full_backup_archive(*store, archive);
          // The child leaves through _exit, which flushes no stdio buffer; stderr is unbuffered,
          // so the message still comes out.
          if (!s) std::fprintf(stderr, "%s\n", s.error().c_str());
          return s.ok() ? 0 : 1;
        }), mb);
  print("unzip of the same archive", shell(fmt::format("cd '{}' && unzip -q -o '{}'", root.string(), (root / "ref.zip").string())), mb);

  // Hostile files, each refused at a peak memory of its own: a document of
  // zeros beside stored padding that keeps the whole archive's ratio low, the
  // same document alone, and a configuration file of small numbers.
  {
    // Valid JSON that is almost all ",0", so it packs to very little. With mb at 200 the loop runs
    // until the text holds 209,715,200 bytes.
    const auto zeros = [](std::size_t mb) {
      std::string text = R"({"formatVersion":1,"kind":"full","history":[0)";
      while (text.size() < (mb << 20)) text += ",0";
      return text + "]}";
    };
    std::string padding(3u << 20, '\0');
    std::mt19937_64 rng(2);
    for (std::size_t i = 0; i < padding.size(); i += 8) *reinterpret_cast<std::uint64_t*>(&padding[i]) = rng();
    {
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before add_file reads it.
      std::ofstream(root / "padding.bin", std::ios::binary).write(padding.data(), static_cast<std::streamsize>(padding.size()));
    }
    const fs::path padded = root / "padded.zip", lone = root / "lone.zip", config = root / "numbers.json";
    {
      auto w = storage::ZipWriter::create(padded).value();
      (void)w->add_text("backup.json", zeros(zeros_mb));
      (void)w->add_file("audio/padding.wav", root / "padding.bin", false);
      (void)w->close(padded);
      auto l = storage::ZipWriter::create(lone).value();
      (void)l->add_text("backup.json", zeros(zeros_mb / 2));
      (void)l->close(lone);
      // Lives only in this block, as the zip writers do, so the children forked below do not start
      // out with this text in memory.
      std::string numbers = R"({"kind":"config","formatVersion":1,"appSettings":{"a":[0)";
      while (numbers.size() < (numbers_mb << 20)) numbers += ",0";
      std::ofstream(config, std::ios::binary) << numbers << "]}}";
    }
    // Success is turned round here: run returns the error text, and an empty one means the file
    // was accepted, which fails the phase.
    const auto refused = [](const char* what, const fs::path& file, const std::function<std::string()>& run) {
      const Figure f = measure([&] {
        const std::string error = run();
        std::fprintf(stderr, "%s: %s\n", what, error.c_str());
        return error.empty() ? 1 : 0;
      });
      std::printf("%-34s %8.2f s  %8.1f KB file  peak %7.1f MB\n", what, f.seconds, fs::file_size(file) / 1024.0,
                  f.peak_kib / 1024.0);
    };
    // The formatted label is a temporary that lasts until the whole call ends, so its c_str()
    // stays valid inside refused.
    refused(fmt::format("refuse {} MB of zeros + padding", zeros_mb).c_str(), padded, [&] {
      auto store = open_store();
      auto s = backup::restore_full_backup_archive(*store, padded);
      return s ? std::string() : s.error();
    });
    refused(fmt::format("refuse {} MB of zeros alone", zeros_mb / 2).c_str(), lone, [&] {
      auto store = open_store();
      auto s = backup::restore_full_backup_archive(*store, lone);
      return s ? std::string() : s.error();
    });
    refused(fmt::format("refuse {} MB config of numbers", numbers_mb).c_str(), config, [&] {
      auto r = backup::read_config_file(config);
      return r ? std::string() : r.error();
    });
  }

  // Upload: the whole WebDAV run (packaging included) and curl -T of the archive.
  use_home(a);
  vokra::testing::TestCa ca;
  webdav::testing::ApacheDav dav(ca, root / "apache", "bench", "bench-pass");
  {
    // Saved in home a's store and closed with this block; the measured child opens the store again
    // and finds the settings there.
    auto store = open_store();
    (void)storage::storage_set(*store, "webdav.url", dav.base_url() + "/bench");
    (void)storage::storage_set(*store, "webdav.username", "bench");
    (void)storage::storage_set(*store, "webdav.password", "bench-pass");
    (void)storage::storage_set(*store, "webdav.includeHistory", true);
    (void)storage::storage_set(*store, "webdav.includeAudio", true);
  }
  ::setenv("TMPDIR", root.c_str(), 1);
  const Figure run = measure([&] {
    auto store = open_store();
    http::ClientOptions o;
    // The same CA file that curl gets through --cacert below.
    o.extra_ca_file = ca.ca_cert_path();
    auto client = http::Client::create(http::shared_user_agent(), o);
    webdav::WebDavEnv env;
    // A plain pointer: client keeps ownership and must outlive the backup call.
    env.client = client->get();
    auto r = webdav::webdav_backup_now(*store, env, [](const Json&) {});
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    return r.ok() ? 0 : 1;
  });
  print("WebDAV backup run (pack + upload)", run, mb);
  // Sends backup.zip from the first phase under a name of its own, so it needs that phase to have
  // succeeded.
  const Figure curl = shell(fmt::format("curl -s -o /dev/null --cacert '{}' -u bench:bench-pass -T '{}' '{}/bench/curl.zip'",
                                        ca.ca_cert_path(), archive.string(), dav.base_url()));
  print("curl -T of the archive", curl, mb);
  std::error_code ec;
  fs::remove_all(root, ec);
  return failed_phases == 0 ? 0 : 1;
}
