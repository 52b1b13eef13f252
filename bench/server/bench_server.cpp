// Companion-server figures: recognition real-time factor on one core,
// stop-to-final time with and without clean-up, sessions per core.
#include <httplib.h>

#include <cstdio>
#include <numeric>
#include <thread>

#include "recognizer.h"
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string pcm = read_file(kRecording);
  if (pcm.empty()) {
    std::fprintf(stderr, "missing %s\n", kRecording);
    return 1;
  }
  const double clip_sec = pcm.size() / 32000.0;
  auto recognizer = make_pocketsphinx_recognizer("/usr/share/pocketsphinx/model/en-us", 1);
  if (auto e = recognizer->load(); !e.empty()) { std::fprintf(stderr, "%s\n", e.c_str()); return 1; }
  auto clip = samples_of(pcm);
  std::string text;
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(decode_seconds(*recognizer, clip, &text));
  double rtf_clip = median(runs) / clip_sec;
  std::printf("RTF goforward.raw (%.2f s, one thread): %.3f  [%s]\n", clip_sec, rtf_clip, text.c_str());

  std::vector<std::int16_t> minute;
  while (minute.size() < 60 * 16000) minute.insert(minute.end(), clip.begin(), clip.end());
  minute.resize(60 * 16000);
  double minute_sec = decode_seconds(*recognizer, minute, &text);
  double rtf_minute = minute_sec / 60.0;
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
    for (int i = 0; i < 5; ++i) {
      plain.push_back(stop_to_final_ms(server.port(), pcm, false));
      cleaned.push_back(stop_to_final_ms(server.port(), pcm, true));
    }
    std::printf("stop -> final without clean-up: median %.1f ms\n", median(plain));
    std::printf("stop -> final with clean-up (local fake model): median %.1f ms\n", median(cleaned));
  }
  fake.stop();
  fake_thread.join();
  return 0;
}
