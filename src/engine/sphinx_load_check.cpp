// Loads a pocketsphinx model once and ends. The engine runs it before it
// loads a model it has not loaded before: pocketsphinx ends the whole
// process on some corrupt files (its fatal-error path calls exit()), and
// here that ends only this process, which the engine sees in the status.
//   transcribe-sphinx-check <hmm folder> <lm> <dict> [cmninit]
// Exit status: 0 loaded, 10 settings refused, 11 model not loaded; anything
// else is pocketsphinx's own end. Its log goes to stderr for the engine.
#include <pocketsphinx.h>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  cmd_ln_t* config = argc == 4 ? cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", argv[1], "-lm", argv[2], "-dict",
                                             argv[3], nullptr)
                               : cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", argv[1], "-lm", argv[2], "-dict",
                                             argv[3], "-cmninit", argv[4], nullptr);
  if (config == nullptr) return 10;
  ps_decoder_t* d = ps_init(config);
  cmd_ln_free_r(config);
  if (d == nullptr) return 11;
  ps_free(d);
  return 0;
}
