/*
 * Turns 16 kHz samples into one speech probability per 512-sample frame by running a small network
 * in plain loops. The detector builds each 576-sample input and hands it to the model, whose step
 * runs the transform, the convolutions, the LSTM cell and the output layer in turn. The weights
 * are shared and read-only, while each model owns its LSTM state, so frames must be fed in order
 * and the state reset between recordings. Without usable weights the factory hands out the energy
 * detector instead.
 */
#include "local/silero_vad.h"

#include <cmath>
#include <new>
#include <vector>

namespace vokra::local {

#ifdef VOKRA_HAVE_SILERO
extern const float kSileroWeights[];
extern const std::size_t kSileroWeightCount;
#endif

namespace {

constexpr std::size_t kBins = 129;  // filter length 256 / 2 + 1
constexpr std::size_t kFrames = 4;  // (576 + 64 - 256) / 128 + 1

// Views into the weight array, in the order the extraction writes them.
struct Weights {
  const float* basis;  // [258][256]
  const float* conv_w[4];
  const float* conv_b[4];
  const float* w_ih;  // [512][128]
  const float* w_hh;
  const float* b_ih;
  const float* b_hh;
  const float* dec_w;  // [128]
  float dec_b;
  // Stays false when the weights are not compiled in, which leaves the pointers above unset;
  // silero_available reports it.
  bool ok = false;
};

constexpr std::size_t kConvIn[4] = {129, 128, 64, 64};
constexpr std::size_t kConvOut[4] = {128, 64, 64, 128};
constexpr std::size_t kConvStride[4] = {1, 2, 2, 1};

const Weights& weights() {
  // The static local is set up once, on first use, even when several threads arrive together.
  static const Weights w = [] {
    Weights x;
#ifdef VOKRA_HAVE_SILERO
    const float* p = kSileroWeights;
    auto take = [&p](std::size_t n) {
      const float* at = p;
      p += n;
      return at;
    };
    // The takes must stay in the order of the array, because the count compared at the end covers
    // only the total length.
    x.basis = take(258 * 256);
    for (int l = 0; l < 4; ++l) {
      x.conv_w[l] = take(kConvOut[l] * kConvIn[l] * 3);
      x.conv_b[l] = take(kConvOut[l]);
    }
    x.w_ih = take(512 * 128);
    x.w_hh = take(512 * 128);
    x.b_ih = take(512);
    x.b_hh = take(512);
    x.dec_w = take(128);
    x.dec_b = *take(1);
    x.ok = static_cast<std::size_t>(p - kSileroWeights) == kSileroWeightCount;
#endif
    return x;
  }();
  return w;
}

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Conv1d with kernel 3 and padding 1 over [in][len], into [out][len'].
std::size_t conv(int layer, const std::vector<float>& in, std::size_t len, std::vector<float>& out) {
  const Weights& w = weights();
  const std::size_t ci = kConvIn[layer], co = kConvOut[layer], s = kConvStride[layer];
  // The 2 is the padding and the 3 the kernel. Over the four layers a length of 4 becomes 4, 2, 1
  // and 1.
  const std::size_t out_len = (len + 2 - 3) / s + 1;
  out.assign(co * out_len, 0.0f);
  for (std::size_t o = 0; o < co; ++o) {
    for (std::size_t t = 0; t < out_len; ++t) {
      float acc = w.conv_b[layer][o];
      for (std::size_t i = 0; i < ci; ++i) {
        const float* k = w.conv_w[layer] + (o * ci + i) * 3;
        for (std::size_t j = 0; j < 3; ++j) {
          const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(t * s + j) - 1;
          // Positions -1 and len are padding; skipping them equals adding zeros.
          if (at >= 0 && at < static_cast<std::ptrdiff_t>(len)) acc += k[j] * in[i * len + static_cast<std::size_t>(at)];
        }
      }
      out[o * out_len + t] = acc > 0 ? acc : 0.0f;  // every layer is followed by ReLU
    }
  }
  return out_len;
}

class SileroDetector final : public SpeechDetector {
 public:
  int probabilities(std::span<const float> samples, std::span<float> out, std::size_t& written) override {
    // Rounds up, so 513 samples give two frames, the second filled with zeros.
    const std::size_t frames = (samples.size() + kFrame - 1) / kFrame;
    if (out.size() < frames) return 1;
    // Each call starts from a clean LSTM state, so one recording does not colour the next.
    model_.reset();
    std::array<float, SileroModel::kInput> input{};
    for (std::size_t f = 0; f < frames; ++f) {
      // The last 64 samples of the previous input lead the next one.
      std::copy(input.end() - SileroModel::kContext, input.end(), input.begin());
      for (std::size_t k = 0; k < kFrame; ++k) {
        const std::size_t at = f * kFrame + k;
        input[SileroModel::kContext + k] = at < samples.size() ? samples[at] : 0.0f;
      }
      if (f == 0) std::fill(input.begin(), input.begin() + SileroModel::kContext, 0.0f);
      out[f] = model_.step(input);
    }
    written = frames;
    return 0;
  }

 private:
  SileroModel model_;
};

}  // namespace

bool silero_available() { return weights().ok; }

SileroModel::SileroModel() { reset(); }

void SileroModel::reset() {
  h_.fill(0.0f);
  c_.fill(0.0f);
}

float SileroModel::step(std::span<const float, kInput> input) {
  const Weights& w = weights();
  // Reflection padding of 64 samples on the right, then the learned STFT.
  std::array<float, kInput + 64> x{};
  std::copy(input.begin(), input.end(), x.begin());
  // Mirrors without repeating the edge sample: x[576] is input[574] and x[639] is input[511].
  for (std::size_t k = 0; k < 64; ++k) x[kInput + k] = input[kInput - 2 - k];
  std::vector<float> mag(kBins * kFrames);
  for (std::size_t t = 0; t < kFrames; ++t) {
    // Windows start at 0, 128, 256 and 384; the last ends at 640, exactly the padded length.
    const float* seg = x.data() + t * 128;
    for (std::size_t b = 0; b < kBins; ++b) {
      float re = 0, im = 0;
      const float* kr = w.basis + b * 256;
      // The basis holds the 129 real rows first, then the 129 imaginary ones.
      const float* ki = w.basis + (b + kBins) * 256;
      for (std::size_t k = 0; k < 256; ++k) {
        re += kr[k] * seg[k];
        im += ki[k] * seg[k];
      }
      mag[b * kFrames + t] = std::sqrt(re * re + im * im);
    }
  }
  std::vector<float> a, b;
  // The buffers alternate because conv clears its output before reading its input, so the two must
  // never be the same vector.
  std::size_t len = conv(0, mag, kFrames, a);
  len = conv(1, a, len, b);
  len = conv(2, b, len, a);
  len = conv(3, a, len, b);  // [128][1]

  std::array<float, 512> gates{};
  // All 512 gate sums are finished before h_ changes, since each one reads the whole state of the
  // previous frame. They lie in blocks of 128: input, forget, candidate, output.
  for (std::size_t g = 0; g < 512; ++g) {
    float acc = w.b_ih[g] + w.b_hh[g];
    const float* wi = w.w_ih + g * 128;
    const float* wh = w.w_hh + g * 128;
    for (std::size_t k = 0; k < 128; ++k) acc += wi[k] * b[k] + wh[k] * h_[k];
    gates[g] = acc;
  }
  float out = w.dec_b;
  for (std::size_t k = 0; k < 128; ++k) {
    const float i = sigmoid(gates[k]);
    const float f = sigmoid(gates[128 + k]);
    const float g = std::tanh(gates[256 + k]);
    const float o = sigmoid(gates[384 + k]);
    c_[k] = f * c_[k] + i * g;
    h_[k] = o * std::tanh(c_[k]);
    out += w.dec_w[k] * (h_[k] > 0 ? h_[k] : 0.0f);
  }
  return sigmoid(out);
}

DetectorFactory program_detector_factory() { return silero_detector_factory(); }

DetectorFactory silero_detector_factory() {
  if (!silero_available()) return energy_detector_factory();
  // A failed allocation of the detector yields a null pointer, which detect_speech_segments
  // answers as an error.
  return [] { return std::unique_ptr<SpeechDetector>(new (std::nothrow) SileroDetector()); };
}

}  // namespace vokra::local
