// Download figures against Debian's nginx on loopback: throughput of a
// 40 MiB model file as one stream and as four parallel ranges, against the
// curl tool fetching the same file, and our CPU time per MiB with the
// SHA-256 check included. Best of three runs each.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "downloads/errors.h"
#include "downloads/parallel.h"
#include "downloads/single_stream.h"
#include "fake_hub.h"
#include "nginx_peer.h"
#include "small.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vokra;

namespace {

// Writes a generated model file, has a local nginx serve it, and times three ways of fetching it:
// a single stream, parallel ranges and the curl tool. Both of our downloaders share one job, whose
// size and hash come from the served file, and each run goes through the same timing helper. The
// file left by the last ranged run is then hashed once more, to show how much CPU time the check
// takes.
const auto kSize = static_cast<std::size_t>(vokra::bench::sized(40 << 20, 1 << 20));

// User plus system time of this process across its threads. Child processes are left out, so
// curl's own work never shows here and its row prints no CPU figure.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The huge starting values lose to the first real measurement in std::min.
struct Figure {
  double wall_s = 1e9;
  double cpu_s = 1e9;
};

// The two minima are kept apart and may come from different runs: (0.30 s wall, 0.20 s CPU) then
// (0.25, 0.22) gives 0.25 and 0.20.
Figure best_of_three(const std::function<bool()>& run) {
  Figure f;
  for (int i = 0; i < 3; ++i) {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    if (!run()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    f.wall_s = std::min(f.wall_s, std::chrono::duration<double>(Clock::now() - t0).count());
    f.cpu_s = std::min(f.cpu_s, cpu_seconds() - c0);
  }
  return f;
}

}  // namespace

int main() {
  if (!testing::NginxPeer::available()) {
    std::puts("skipped: nginx is not installed (scripts/bootstrap installs it)");
    return 77;
  }
  char tmpl[] = "/tmp/vokra-bench-downloads-XXXXXX";
  // mkdtemp fills in the X's in place, so the template must be a writable array.
  const fs::path root = ::mkdtemp(tmpl);
  // The program's log goes to this run's folder, not the user's.
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  const std::string body = testing::hub_bytes(kSize, 3);
  fs::create_directories(root / "www");
  { std::ofstream(root / "www" / "model.bin", std::ios::binary) << body; }
  // The stream that wrote model.bin was closed at the end of its block, so the whole file is there
  // to serve and hash.
  testing::NginxPeer peer(root / "www", root / "nginx");
  if (!peer.started()) {
    std::puts("nginx did not start");
    return 1;
  }
  const std::string sha = downloads::sha256_of_file(root / "www" / "model.bin").value();
  const fs::path out = root / "out";
  fs::create_directories(out);

  downloads::DownloadEnv env;
  downloads::FileJob job;
  job.model_id = "bench";
  job.file_name = "model.bin";
  job.url = peer.url("/model.bin");
  job.final_path = out / "model.bin";
  job.expected_size = kSize;
  job.sha256 = sha;

  const Figure one = best_of_three([&] {
    // Removing the last result makes each run fetch anew; on the first run there is none, which
    // fs::remove accepts.
    fs::remove(job.final_path);
    job.partial_path = out / "model.bin.part";
    return downloads::single_stream_download(env, job).ok();
  });
  const Figure four = best_of_three([&] {
    fs::remove(job.final_path);
    job.partial_path = out / "model.bin.par.part";
    return downloads::parallel_download(env, job).ok();
  });
  const std::string cmd = "curl -s -o " + (out / "curl.bin").string() + " " + job.url;
  const Figure curl = best_of_three([&] { return std::system(cmd.c_str()) == 0; });

  // With 40 MiB, 0.1 s of wall time prints as 400 MiB/s, and 0.08 s of CPU as 2 ms/MiB.
  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("download of %.0f MiB from nginx on 127.0.0.1, best of 3 (SHA-256 check included for ours)\n", mib);
  std::printf("  one stream        %7.1f MiB/s  (%.3f s)  CPU %.1f ms/MiB\n", mib / one.wall_s, one.wall_s,
              one.cpu_s * 1000 / mib);
  std::printf("  four ranges       %7.1f MiB/s  (%.3f s)  CPU %.1f ms/MiB\n", mib / four.wall_s, four.wall_s,
              four.cpu_s * 1000 / mib);
  std::printf("  curl tool         %7.1f MiB/s  (%.3f s)\n", mib / curl.wall_s, curl.wall_s);
  const double c0 = cpu_seconds();
  (void)downloads::sha256_of_file(job.final_path);
  std::printf("  SHA-256 alone     CPU %.1f ms/MiB\n", (cpu_seconds() - c0) * 1000 / mib);
  std::fflush(stdout);
  // The server's folders lie under root, so it stops before they are deleted.
  peer.stop();
  fs::remove_all(root);
  return 0;
}
