/*
 * Computes an icon's RGBA pixels from shapes laid out in a unit square, so the same proportions
 * hold at each size. A grid of sample points per pixel is tested against the rounded background,
 * then against the microphone. The two counts become the pixel's opacity and its mix of blue and
 * white.
 */
#include "window/tray_icon.h"

#include <algorithm>
#include <cmath>

namespace vokra::window {

namespace {

// Signed distances in the unit square (y down); negative inside.
double rounded_box(double x, double y, double cx, double cy, double hw, double hh, double r) {
  // Insetting the box by r here and taking r off the result rounds the corners; r must not exceed
  // hw or hh.
  double qx = std::abs(x - cx) - hw + r;
  double qy = std::abs(y - cy) - hh + r;
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - r;
}

double capsule(double x, double y, double top, double bottom, double cx, double r) {
  double cy = std::clamp(y, top, bottom);
  return std::hypot(x - cx, y - cy) - r;
}

bool in_microphone(double x, double y) {
  if (capsule(x, y, 0.30, 0.45, 0.5, 0.115) <= 0) return true;
  // The cradle: the lower half of a ring around the head.
  double ring = std::abs(std::hypot(x - 0.5, y - 0.45) - 0.205) - 0.03;
  // The ring spans radii 0.175 to 0.235, leaving a gap of 0.06 around the head's radius of 0.115.
  if (y >= 0.45 && ring <= 0) return true;
  if (rounded_box(x, y, 0.5, 0.72, 0.03, 0.06, 0.0) <= 0) return true;
  return rounded_box(x, y, 0.5, 0.78, 0.13, 0.028, 0.02) <= 0;
}

}  // namespace

shell::TrayImage draw_tray_icon(int size) {
  constexpr int kSamples = 4;  // per axis
  constexpr std::uint8_t kBlue[3] = {0x25, 0x63, 0xeb};
  shell::TrayImage image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0)};
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int badge = 0, mic = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = (px + (sx + 0.5) / kSamples) / size;
          double y = (py + (sy + 0.5) / kSamples) / size;
          if (rounded_box(x, y, 0.5, 0.5, 0.5, 0.5, 0.22) > 0) continue;
          ++badge;
          mic += in_microphone(x, y);
        }
      }
      // The pixel keeps its zeroed, transparent bytes, and the division below never meets a zero
      // badge.
      if (badge == 0) continue;
      // White over blue by the microphone's share of the covered samples.
      double white = static_cast<double>(mic) / badge;
      std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::lround(kBlue[c] + (255 - kBlue[c]) * white));
      // Coverage goes into alpha alone, not into the colour: 8 of 16 samples give 127.5, stored as
      // 128.
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * badge / (kSamples * kSamples)));
    }
  }
  return image;
}

}  // namespace vokra::window
