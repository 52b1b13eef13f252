// Which state should a pooled pocketsphinx decoder start each session from?
// Word error rate of Debian's English test recordings decoded from the state
// of a freshly loaded decoder (what the first dictation after start meets)
// against the state a decoder carries after serving the other recordings.
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "small.h"

namespace {

const std::string kData = "/usr/share/pocketsphinx/test/data/";
const std::string kModel = "/usr/share/pocketsphinx/model/en-us/";

struct Recording {
  std::string name, reference;
  std::vector<std::int16_t> samples;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::int16_t> pcm(const std::string& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// The samples of a 16-bit mono WAV file: the bytes of its "data" chunk.
std::vector<std::int16_t> wav(const std::string& path) {
  const std::string b = slurp(path);
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, b.data() + at + 4, 4);
    if (b.compare(at, 4, "data") == 0) return pcm(b.substr(at + 8, size));
    at += 8 + size + (size & 1);
  }
  return {};
}

// "<s> words </s> (id)" lines.
std::map<std::string, std::string> transcriptions(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) {
    auto open = line.rfind('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string text = line.substr(0, open);
    for (const char* tag : {"<s>", "</s>"}) {
      if (auto p = text.find(tag); p != std::string::npos) text.erase(p, std::strlen(tag));
    }
    std::istringstream words(text);
    std::string w, joined;
    while (words >> w) joined += (joined.empty() ? "" : " ") + w;
    out[line.substr(open + 1, close - open - 1)] = joined;
  }
  return out;
}

std::vector<Recording> recordings() {
  std::vector<Recording> out;
  out.push_back({"goforward", "go forward ten meters", pcm(slurp(kData + "goforward.raw"))});
  // The small mode decodes the first of the read recordings beside it.
  const auto limit = static_cast<std::size_t>(vokra::bench::sized(1 << 20, 2));
  for (const auto& [id, text] : transcriptions(kData + "librivox/transcription")) {
    if (out.size() < limit) out.push_back({id, text, wav(kData + "librivox/" + id + ".wav")});
  }
  for (const auto& [id, text] : transcriptions(kData + "cards/cards.transcription")) {
    if (out.size() < limit) out.push_back({"cards-" + id, text, wav(kData + "cards/" + id + ".wav")});
  }
  return out;
}

std::vector<std::string> words_of(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Word-level edit distance.
std::size_t errors(const std::string& ref, const std::string& hyp) {
  const auto r = words_of(ref), h = words_of(hyp);
  std::vector<std::size_t> prev(h.size() + 1), cur(h.size() + 1);
  for (std::size_t j = 0; j <= h.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= r.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= h.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  return prev[h.size()];
}

// Decoded in the server's 0.5 s steps.
std::string decode(ps_decoder_t* d, const std::vector<std::int16_t>& s) {
  ps_start_utt(d);
  for (std::size_t off = 0; off < s.size(); off += 8000) {
    ps_process_raw(d, s.data() + off, std::min<std::size_t>(8000, s.size() - off), FALSE, FALSE);
  }
  ps_end_utt(d);
  std::int32_t score = 0;
  const char* h = ps_get_hyp(d, &score);
  return h ? h : "";
}

}  // namespace

int main() {
  err_set_logfp(nullptr);
  const auto recs = recordings();
  std::size_t ref_words = 0;
  for (const auto& r : recs) ref_words += words_of(r.reference).size();
  if (recs.size() < 2 || ref_words == 0) {
    std::fprintf(stderr, "pocketsphinx-testdata is missing\n");
    return 1;
  }
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (kModel + "en-us").c_str(), "-lm",
                                 (kModel + "en-us.lm.bin").c_str(), "-dict", (kModel + "cmudict-en-us.dict").c_str(),
                                 nullptr);
  ps_decoder_t* d = ps_init(config);
  if (!d) return 1;
  cmn_t* cmn = ps_get_feat(d)->cmn_struct;
  std::vector<mfcc_t> initial(static_cast<std::size_t>(cmn->veclen));
  cmn_live_get(cmn, initial.data());
  auto fresh_state = [&] {
    ps_start_stream(d);
    cmn_live_set(cmn, initial.data());
  };

  std::size_t fresh_errors = 0, carried_errors = 0, repeat_differs = 0;
  std::vector<std::string> fresh(recs.size());
  for (std::size_t i = 0; i < recs.size(); ++i) {
    fresh_state();
    fresh[i] = decode(d, recs[i].samples);
    fresh_errors += errors(recs[i].reference, fresh[i]);
  }
  // Adapted start: the mean a decoder reaches on other speech (the test
  // recordings without transcriptions), set before each recording.
  fresh_state();
  for (const char* warm : {"numbers.raw", "something.raw"}) decode(d, pcm(slurp(kData + warm)));
  std::vector<mfcc_t> adapted(initial.size());
  cmn_live_get(cmn, adapted.data());
  std::size_t adapted_errors = 0;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    ps_start_stream(d);
    cmn_live_set(cmn, adapted.data());
    adapted_errors += errors(recs[i].reference, decode(d, recs[i].samples));
  }
  std::printf("[decoder-state] adapted mean:");
  for (std::size_t i = 0; i < adapted.size(); ++i) std::printf("%s%.2f", i ? "," : " ", static_cast<double>(adapted[i]));
  std::printf("\n");
  // Carried: each recording decoded after the decoder served all the others.
  fresh_state();
  for (const auto& r : recs) decode(d, r.samples);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const std::string hyp = decode(d, recs[i].samples);
    carried_errors += errors(recs[i].reference, hyp);
    std::printf("%-45s fresh: %s\n%-45s carried: %s\n", recs[i].name.c_str(), fresh[i].c_str(), "", hyp.c_str());
  }
  // The fresh state again, after all that: the same text for the same audio.
  for (std::size_t i = 0; i < recs.size(); ++i) {
    fresh_state();
    if (decode(d, recs[i].samples) != fresh[i]) ++repeat_differs;
  }
  std::printf("[decoder-state] %zu recordings, %zu words: WER fresh %.1f%%, adapted start %.1f%%, carried %.1f%%; "
              "fresh state repeated after other sessions differs in %zu\n",
              recs.size(), ref_words, 100.0 * fresh_errors / ref_words, 100.0 * adapted_errors / ref_words,
              100.0 * carried_errors / ref_words, repeat_differs);
  ps_free(d);
  cmd_ln_free_r(config);
  return 0;
}
