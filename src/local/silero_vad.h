// The Silero VAD network's 16 kHz branch, computed by hand: a learned STFT,
// four convolutions, an LSTM cell and a sigmoid, one 512-sample frame at a
// time with 64 samples of context from the frame before. The weights are
// built into the program from the model's ONNX file.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "local/vad.h"

namespace vokra::local {

// Whether this build carries the weights.
bool silero_available();

class SileroModel {
 public:
  static constexpr std::size_t kContext = 64;
  static constexpr std::size_t kInput = kContext + kFrame;  // 576

  SileroModel();
  void reset();
  // The speech probability of one model input of 576 samples; the LSTM
  // state moves on to the next frame.
  float step(std::span<const float, kInput> input);

 private:
  std::array<float, 128> h_{};
  std::array<float, 128> c_{};
};

// The program's detector: Silero when the weights are built in.
DetectorFactory silero_detector_factory();

}  // namespace vokra::local
