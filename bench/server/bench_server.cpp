// Companion-server figures: recognition real-time factor on one core,
// stop-to-final time with and without clean-up, sessions per core.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <numeric>
#include <thread>

#include "recognizer.h"
#include "small.h"
#include "test_support.h"

using namespace vokra::server;
using namespace vokra::server::test;

namespace {

const char* kRecording = "/usr/share/pocketsphinx/test/data/goforward.raw";

std::vector<std::int16_t> samples_of(const std::string& pcm) {
  std::vector<std::int16_t> out(pcm.size() / 2);
  std::memcpy(out.data(), pcm.data(), out.size() * 2);
  return out;
}

// Decodes in 200 ms chunks, as the server does; answers seconds of CPU work.
double decode_seconds(Recognizer& r, const std::vector<std::int16_t>& s, std::string* text) {
  auto session = r.try_open({}, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t off = 0; off < s.size(); off += 3200) {
    session->feed(std::span(s).subspan(off, std::min<std::size_t>(3200, s.size() - off)));
  }
  *text = session->finish().text;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double stop_to_final_ms(std::uint16_t port, const std::string& pcm, bool clean) {
  WsClient c(port);
  c.next(30s);
  c.send_json({{"cmd", "start"}, {"disable_ai", !clean}});
  for (std::size_t off = 0; off < pcm.size(); off += 6400) c.send_binary(pcm.substr(off, 6400));
  std::this_thread::sleep_for(1s);  // as after real-time streaming: the decoder has caught up
  auto t0 = std::chrono::steady_clock::now();
  c.send_json({{"cmd", "stop"}});
  c.until("final", 60s);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A re-transcription as the history page sends it: the whole recording in
// 32,000-byte frames, then stop; answers milliseconds from open to final.
double retranscribe_ms(std::uint16_t port, const std::string& pcm, std::string* text) {
  auto t0 = std::chrono::steady_clock::now();
  WsClient c(port);
  c.next(30s);
  c.send_json({{"cmd", "start"}, {"source", "history_reprocess"}, {"disable_ai", true}});
  for (std::size_t off = 0; off < pcm.size(); off += 32000) c.send_binary(pcm.substr(off, 32000));
  c.send_json({{"cmd", "stop"}});
  for (const auto& m : c.until("final", 300s))
    if (m["type"] == "final") *text = m["asr_text"];
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Streams the clip at real time until `stop` is set.
void live_speaker(std::uint16_t port, const std::string& pcm, const std::atomic<bool>& stop) {
  while (!stop) {
    WsClient c(port);
    c.next(30s);
    c.send_json({{"cmd", "start"}, {"disable_ai", true}});
    for (std::size_t off = 0; off < pcm.size() && !stop; off += 6400) {
      c.send_binary(pcm.substr(off, 6400));
      std::this_thread::sleep_for(200ms);
    }
    c.send_json({{"cmd", "stop"}});
    c.until("done", 60s);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Resident memory of a process, in MiB (from /proc).
double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// The server as users run it (its own process, decoders as it chooses):
// resident memory once idle after start, and the first dictation's
// stop -> final time, which must not wait for a decoder to load.
// Measured on 8 hardware threads beside other builds: idle after start
// 105 MiB (eight decoders loaded at start held about 750 MiB); first
// dictation 108-182 ms stop -> final, the next 106-195 ms; 149 MiB a
// minute after two dictations without returning freed memory to the system,
// 107 MiB with it.
void idle_and_first_dictation(const std::string& pcm) {
  const std::string dir = temp_dir("bench-idle");
  int out[2];
  if (pipe(out) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(VOKRA_SERVER_BINARY, VOKRA_SERVER_BINARY, "--listen", "127.0.0.1:0", "--data-dir", dir.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  unsigned port = 0;
  pollfd readable{out[0], POLLIN, 0};
  if (poll(&readable, 1, 60000) == 1 && fgets(line, sizeof line, f)) std::sscanf(line, "listening on 127.0.0.1:%u", &port);
  if (port) {
    std::this_thread::sleep_for(15s);  // whatever the server loads in the background after start
    std::printf("vokra-server idle after start: %.0f MiB resident (%u hardware threads)\n", rss_mib(pid),
                std::thread::hardware_concurrency());
    const double first = stop_to_final_ms(static_cast<std::uint16_t>(port), pcm, false);
    const double second = stop_to_final_ms(static_cast<std::uint16_t>(port), pcm, false);
    std::printf("first dictation after start: stop -> final %.1f ms (the next one %.1f ms)\n", first, second);
    std::this_thread::sleep_for(3s);
    std::printf("vokra-server after two dictations: %.0f MiB resident\n", rss_mib(pid));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string pcm = read_file(kRecording);
  if (pcm.empty()) {
    std::fprintf(stderr, "missing %s\n", kRecording);
    return 1;
  }
  idle_and_first_dictation(pcm);
  if (argc > 1 && std::string(argv[1]) == "--idle-only") return 0;
  const double clip_sec = pcm.size() / 32000.0;
  const int repeats = static_cast<int>(vokra::bench::sized(5, 1));
  const int minute_sec_of_audio = static_cast<int>(vokra::bench::sized(60, 5));
  const int long_sec = static_cast<int>(vokra::bench::sized(300, 10));
  auto recognizer = make_pocketsphinx_recognizer("/usr/share/pocketsphinx/model/en-us", 1, std::chrono::minutes(1));
  if (auto e = recognizer->load(); !e.empty()) { std::fprintf(stderr, "%s\n", e.c_str()); return 1; }
  auto clip = samples_of(pcm);
  std::string text;
  std::vector<double> runs;
  for (int i = 0; i < repeats; ++i) runs.push_back(decode_seconds(*recognizer, clip, &text));
  double rtf_clip = median(runs) / clip_sec;
  std::printf("RTF goforward.raw (%.2f s, one thread): %.3f  [%s]\n", clip_sec, rtf_clip, text.c_str());

  std::vector<std::int16_t> minute;
  const std::size_t minute_samples = static_cast<std::size_t>(minute_sec_of_audio) * 16000;
  while (minute.size() < minute_samples) minute.insert(minute.end(), clip.begin(), clip.end());
  minute.resize(minute_samples);
  double minute_sec = decode_seconds(*recognizer, minute, &text);
  double rtf_minute = minute_sec / minute_sec_of_audio;
  std::printf("RTF one minute (looped clip, one thread): %.3f\n", rtf_minute);
  std::printf("sessions per core at real-time speed: %.1f (1 / RTF of the minute)\n", 1.0 / rtf_minute);

  httplib::Server fake;
  fake.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"choices":[{"message":{"role":"assistant","content":"Go forward ten meters."}}]})",
                    "application/json");
  });
  int fake_port = fake.bind_to_any_port("127.0.0.1");
  std::thread fake_thread([&] { fake.listen_after_bind(); });

  ServerConfig cfg;
  cfg.port = 0;
  cfg.data_dir = temp_dir("bench");
  cfg.llm.base_url = "http://127.0.0.1:" + std::to_string(fake_port) + "/v1";
  cfg.llm.model = "fake";
  {
    RunningServer server(cfg);
    std::vector<double> plain, cleaned;
    for (int i = 0; i < repeats; ++i) {
      plain.push_back(stop_to_final_ms(server.port(), pcm, false));
      cleaned.push_back(stop_to_final_ms(server.port(), pcm, true));
    }
    std::printf("stop -> final without clean-up: median %.1f ms\n", median(plain));
    std::printf("stop -> final with clean-up (local fake model): median %.1f ms\n", median(cleaned));
  }
  fake.stop();
  fake_thread.join();

  // 300 s of speech with pauses, the longest a hands-free recording gets;
  // the client gives a re-transcription 30 s from open to final.
  std::string long_pcm;
  const std::size_t long_bytes = static_cast<std::size_t>(long_sec) * 32000;
  while (long_pcm.size() < long_bytes) long_pcm += pcm + std::string(16000, '\0');
  long_pcm.resize(long_bytes);
  std::printf("%d s one decoder alone (estimate from the minute's RTF): %.1f s\n", long_sec, rtf_minute * long_sec);
  {
    // The same request on a server with one decoder: the pieces run one after another.
    ServerConfig one;
    one.port = 0;
    one.data_dir = temp_dir("bench-one");
    one.max_decoders = 1;
    RunningServer server(one);
    std::string text;
    std::printf("%d s re-transcription on a one-decoder server, open to final: %.1f s\n", long_sec,
                retranscribe_ms(server.port(), long_pcm, &text) / 1000);
  }
  {
    ServerConfig lc;
    lc.port = 0;
    lc.data_dir = temp_dir("bench-long");
    RunningServer server(lc);
    // The pool finishes loading in the background.
    std::this_thread::sleep_for(std::chrono::seconds(vokra::bench::sized(10, 1)));
    std::string long_text;
    double alone = retranscribe_ms(server.port(), long_pcm, &long_text);
    std::size_t words = long_text.empty() ? 0 : std::count(long_text.begin(), long_text.end(), ' ') + 1;
    std::printf("%d s re-transcription, open to final: %.1f s (%zu words; %u hardware threads)\n", long_sec, alone / 1000,
                words, std::thread::hardware_concurrency());
    std::atomic<bool> stop{false};
    std::vector<std::thread> speakers;
    for (std::int64_t i = 0, n = vokra::bench::sized(4, 1); i < n; ++i) speakers.emplace_back([&] { live_speaker(server.port(), pcm, stop); });
    std::this_thread::sleep_for(1s);
    double loaded = retranscribe_ms(server.port(), long_pcm, &long_text);
    stop = true;
    for (auto& t : speakers) t.join();
    std::printf("%d s re-transcription beside %d live speakers, open to final: %.1f s\n", long_sec,
                static_cast<int>(speakers.size()), loaded / 1000);
  }
  {
    // Sessions right after start, before the pool could have loaded on demand.
    ServerConfig cc;
    cc.port = 0;
    cc.data_dir = temp_dir("bench-cold");
    RunningServer server(cc);
    const std::size_t n = static_cast<std::size_t>(vokra::bench::sized(std::max(1u, std::thread::hardware_concurrency()), 2));
    std::vector<double> ms(n);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < n; ++i) clients.emplace_back([&, i] { ms[i] = stop_to_final_ms(server.port(), pcm, false); });
    for (auto& t : clients) t.join();
    std::printf("%zu sessions at once just after start: stop -> final median %.0f ms\n", n, median(ms));
  }
  return 0;
}
