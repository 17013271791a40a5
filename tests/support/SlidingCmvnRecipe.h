// The streaming sliding CMVN written out plainly: float running sums updated with
// the fused steps, and frame t normalised with the window the stream held when it
// emitted t (the first window for the frames up to the left context, the last one
// for the frames after it); the window's own moments where the running variance
// is at the floor or within a few hundred steps of the sums' rounding. Header-only so that any suite can compare against it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kiv::test {

// frames x dim row-major, normalised the way the streaming form does, bit for bit.
inline std::vector<float> SlidingCmvnRecipe(const std::vector<float>& in, int dim, int frames,
                                            int window, int left) {
  const size_t width = static_cast<size_t>(dim);
  std::vector<float> out(in.size());
  std::vector<float> sum(width, 0.0f);
  std::vector<float> sum_square(width, 0.0f);
  std::vector<float> mean(width, 0.0f);
  std::vector<float> var(width, 0.0f);
  // Frames seen when frame t is emitted.
  auto seen_at_emission = [&](int t) {
    if (frames < window) return frames;
    return std::min(std::max(t + window - left, window), frames);
  };
  int next = 0;
  for (int k = 0; k < frames; ++k) {
    const float n = static_cast<float>(std::min(k + 1, window));
    for (size_t d = 0; d < width; ++d) {
      const float x = in[static_cast<size_t>(k) * width + d];
      const float old = k >= window ? in[static_cast<size_t>(k - window) * width + d] : 0.0f;
      sum[d] += x;
      sum[d] -= old;
      sum_square[d] = std::fma(x, x, sum_square[d]);
      sum_square[d] = std::fma(-old, old, sum_square[d]);
      mean[d] = sum[d] / n;
      var[d] = std::fma(-mean[d], mean[d], sum_square[d] / n);
    }
    for (; next < frames && seen_at_emission(next) == k + 1; ++next) {
      for (size_t d = 0; d < width; ++d) {
        const size_t i = static_cast<size_t>(next) * width + d;
        double m = mean[d];
        float v = var[d];
        // Running moments that cancellation may have spoilt: the window's own, in
        // double and two passes.
        if (!(v > 0x1p-22f && v > mean[d] * mean[d] * 0x1p-16f)) {
          const int first = k + 1 - static_cast<int>(n);
          double s = 0.0;
          for (int f = first; f <= k; ++f) s += in[static_cast<size_t>(f) * width + d];
          m = s / n;
          double sq = 0.0;
          for (int f = first; f <= k; ++f) {
            const double dev = in[static_cast<size_t>(f) * width + d] - m;
            sq += dev * dev;
          }
          v = static_cast<float>(sq / n);
        }
        const double diff = static_cast<double>(in[i]) - m;
        out[i] = v > 0x1p-22f ? static_cast<float>(diff / static_cast<double>(std::sqrt(v)))
                              : static_cast<float>(diff * 2048.0);
      }
    }
  }
  return out;
}

}  // namespace kiv::test
