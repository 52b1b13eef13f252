// Writes the GGUF descriptor of the pocketsphinx en-US model that Debian's
// pocketsphinx-en-us installs, so the engine can load it like any model:
//   vokra-make-sphinx-model <output.gguf> [model folder]
#include <cstdio>
#include <string>

#include "engine/gguf.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <output.gguf> [pocketsphinx model folder]\n", argv[0]);
    return 2;
  }
  const std::string dir = argc == 3 ? argv[2] : "/usr/share/pocketsphinx/model/en-us";
  vokra::gguf::Writer w;
  w.set("general.architecture", vokra::gguf::Value::str("pocketsphinx"));
  w.set("general.name", vokra::gguf::Value::str("pocketsphinx en-US"));
  w.set("pocketsphinx.hmm", vokra::gguf::Value::str(dir + "/en-us"));
  w.set("pocketsphinx.lm", vokra::gguf::Value::str(dir + "/en-us.lm.bin"));
  w.set("pocketsphinx.dict", vokra::gguf::Value::str(dir + "/cmudict-en-us.dict"));
  // The cepstral mean a decoder reaches on English speech: every utterance
  // starts there rather than from the model's default, which recognises
  // short dictations better.
  w.set("pocketsphinx.cmninit",
        vokra::gguf::Value::str("49.16,-3.11,-2.91,7.70,4.81,-2.44,-2.83,-3.10,-5.55,0.95,-6.57,-0.92,1.04"));
  w.set("transcribe.languages", vokra::gguf::Value::strings({"en"}));
  w.set("transcribe.max_audio_ms", vokra::gguf::Value::u64(30000));
  if (!w.write(argv[1])) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
