// The pocketsphinx architecture: the GGUF file carries no weights, only the
// paths of a pocketsphinx acoustic model folder, language model and
// dictionary (keys pocketsphinx.hmm, pocketsphinx.lm, pocketsphinx.dict) and
// optionally the cepstral mean every utterance starts from
// (pocketsphinx.cmninit).
//
// A decoder adapts to what it hears and keeps that between utterances; each
// run starts from the state the decoder had when loaded, so the same audio
// gives the same text whatever ran before it.
//
// pocketsphinx ends the process (exit()) on some corrupt model files. A
// model whose files this process has not loaded before is therefore loaded
// first by transcribe-sphinx-check, beside this library, and only a model
// that loads there is loaded here.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include "engine/arch.h"

#include "common/os_error.h"

namespace vokra::engine {
namespace {

// pocketsphinx keeps one process-wide log handle and touches global state
// in ps_init: loads are serialised and its own log is switched off once.
std::mutex& load_mutex() {
  static std::mutex m;
  return m;
}

class SphinxRunner final : public Runner {
 public:
  SphinxRunner(ps_decoder_t* d, std::vector<mfcc_t> cmn) : d_(d), cmn_(std::move(cmn)) {}
  ~SphinxRunner() override { ps_free(d_); }

  Failure run(const float* samples, std::size_t n, const char* language, std::string& text) override {
    text.clear();
    if (language != nullptr && std::string_view(language) != "en") {
      return {11, std::string("pocketsphinx models here speak en, not ") + language};
    }
    std::vector<std::int16_t> pcm(n);
    for (std::size_t k = 0; k < n; ++k) {
      const float v = std::clamp(samples[k] * 32768.0f, -32768.0f, 32767.0f);
      pcm[k] = static_cast<std::int16_t>(v);
    }
    ps_start_stream(d_);
    if (cmn_t* cmn = ps_get_feat(d_)->cmn_struct; cmn != nullptr && !cmn_.empty()) cmn_live_set(cmn, cmn_.data());
    if (ps_start_utt(d_) < 0) return {8, "pocketsphinx could not start an utterance"};
    if (n > 0 && ps_process_raw(d_, pcm.data(), pcm.size(), FALSE, TRUE) < 0) {
      ps_end_utt(d_);
      return {8, "pocketsphinx rejected the audio"};
    }
    ps_end_utt(d_);
    std::int32_t score = 0;
    const char* hyp = ps_get_hyp(d_, &score);
    if (hyp != nullptr) text = hyp;
    return {};
  }

 private:
  ps_decoder_t* d_;
  std::vector<mfcc_t> cmn_;
};

class SphinxModel final : public ArchModel {
 public:
  std::string hmm, lm, dict, cmninit;
  // The decoder made at load: the first session takes it, so a load pays
  // for one decoder and the session that follows costs nothing.
  ps_decoder_t* first = nullptr;
  std::vector<mfcc_t> cmn;

  ~SphinxModel() override {
    if (first != nullptr) ps_free(first);
  }

  Failure make(ps_decoder_t*& out) {
    std::lock_guard lock(load_mutex());
    static std::once_flag quiet;
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    cmd_ln_t* config = cmninit.empty()
                           ? cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                         dict.c_str(), nullptr)
                           : cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                         dict.c_str(), "-cmninit", cmninit.c_str(), nullptr);
    if (config == nullptr) return {6, "pocketsphinx refused the model's settings"};
    out = ps_init(config);
    cmd_ln_free_r(config);
    if (out == nullptr) return {4, "pocketsphinx could not load the model from " + hmm};
    if (cmn.empty()) {
      if (cmn_t* c = ps_get_feat(out)->cmn_struct; c != nullptr) {
        cmn.resize(static_cast<std::size_t>(c->veclen));
        cmn_live_get(c, cmn.data());
      }
    }
    return {};
  }

  Failure open_runner(std::unique_ptr<Runner>& out) override {
    ps_decoder_t* d = nullptr;
    {
      std::lock_guard lock(load_mutex());
      std::swap(d, first);
    }
    if (d == nullptr) {
      if (Failure f = make(d); f.status != 0) return f;
    }
    out = std::make_unique<SphinxRunner>(d, cmn);
    return {};
  }
};

// The model's files as they are now: names, sizes, change times and inodes
// of the language model, dictionary, cepstral mean and every entry of the
// acoustic model folder. A file replaced since it was loaded makes a new key.
std::string files_key(const SphinxModel& m) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths{m.lm, m.dict};
  if (!m.cmninit.empty()) paths.push_back(m.cmninit);
  std::vector<std::string> inner;
  std::error_code ec;
  for (fs::directory_iterator it(m.hmm, ec), end; !ec && it != end; it.increment(ec)) inner.push_back(it->path().string());
  std::sort(inner.begin(), inner.end());
  paths.insert(paths.end(), inner.begin(), inner.end());
  std::string key = m.hmm;
  for (const auto& p : paths) {
    struct stat st {};
    key += '\n' + p;
    if (::stat(p.c_str(), &st) != 0) continue;
    key += ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec) + ' ' + std::to_string(st.st_ino);
  }
  return key;
}

std::mutex g_checked_mu;
std::set<std::string> g_checked;  // keys of models loaded in this process

constexpr auto kCheckBound = std::chrono::seconds(60);
constexpr std::size_t kLogTail = 8192;

std::string checker_path() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&load_pocketsphinx), &info) == 0 || info.dli_fname == nullptr) return {};
  return (std::filesystem::path(info.dli_fname).parent_path() / "transcribe-sphinx-check").string();
}

// The last line pocketsphinx wrote about the failure, if any.
std::string failure_line(const std::string& log) {
  std::string found;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.starts_with("FATAL") || line.starts_with("ERROR")) found = line;
    start = end + 1;
  }
  if (found.size() > 300) found.resize(300);
  return found;
}

// Loads the model in transcribe-sphinx-check and answers how that went.
Failure load_in_child(const SphinxModel& m) {
  const std::string checker = checker_path();
  const std::string where = " loading the model from " + m.hmm;
  if (checker.empty() || ::access(checker.c_str(), X_OK) != 0) {
    return {4, "cannot check the model before" + where + ": " + (checker.empty() ? "transcribe-sphinx-check" : checker) +
                   " is missing"};
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {8, "cannot start the model check: " + os_error_text(errno)};
  std::vector<std::string> args{checker, m.hmm, m.lm, m.dict};
  if (!m.cmninit.empty()) args.push_back(m.cmninit);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, checker.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {8, "cannot start the model check: " + os_error_text(rc)};
  }
  // Its log is drained as it comes, so it never waits on a full pipe; only
  // the tail is kept.
  std::string log;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + kCheckBound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    log.append(buf, static_cast<std::size_t>(got));
    if (log.size() > 2 * kLogTail) log.erase(0, log.size() - kLogTail);
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    return {4, "pocketsphinx did not finish" + where + " within " + std::to_string(kCheckBound.count()) + " s"};
  }
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 0: return {};
      case 10: return {6, "pocketsphinx refused the model's settings"};
      case 11: return {4, "pocketsphinx could not load the model from " + m.hmm};
      default: break;
    }
  }
  std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  std::string detail = "pocketsphinx ended while" + where + " (" + how + ")";
  if (const std::string line = failure_line(log); !line.empty()) detail += ": " + line;
  return {4, detail};
}

}  // namespace

Failure load_pocketsphinx(const gguf::File& file, const LoadContext& ctx, std::unique_ptr<ArchModel>& out) {
  namespace fs = std::filesystem;
  if (ctx.on_gpu) return {8, "pocketsphinx runs on the CPU only"};
  auto m = std::make_unique<SphinxModel>();
  m->hmm = file.text("pocketsphinx.hmm");
  m->lm = file.text("pocketsphinx.lm");
  m->dict = file.text("pocketsphinx.dict");
  m->cmninit = file.text("pocketsphinx.cmninit");
  if (m->hmm.empty() || m->lm.empty() || m->dict.empty()) {
    return {6, "pocketsphinx.hmm, pocketsphinx.lm and pocketsphinx.dict must all be set"};
  }
  std::error_code ec;
  if (!fs::is_directory(m->hmm, ec)) return {3, "acoustic model folder " + m->hmm + " is missing"};
  if (!fs::is_regular_file(m->lm, ec)) return {3, "language model " + m->lm + " is missing"};
  if (!fs::is_regular_file(m->dict, ec)) return {3, "dictionary " + m->dict + " is missing"};
  const std::string key = files_key(*m);
  bool checked = false;
  {
    std::lock_guard lock(g_checked_mu);
    checked = g_checked.contains(key);
  }
  if (!checked) {
    if (Failure f = load_in_child(*m); f.status != 0) return f;
  }
  if (Failure f = m->make(m->first); f.status != 0) return f;
  {
    std::lock_guard lock(g_checked_mu);
    g_checked.insert(key);
  }
  emit_log(1, "pocketsphinx model loaded from " + m->hmm + "\n");
  out = std::move(m);
  return {};
}

}  // namespace vokra::engine
