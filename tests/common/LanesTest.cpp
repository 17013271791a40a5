// The fixed-lane sums: the order they promise, bit for bit, and how close that
// order stays to the exact sum, over lengths around the lane count.
#include "common/Lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace kiv::test {
namespace {

std::vector<float> Values(int n, uint32_t seed, float scale) {
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    // Magnitudes over six decades, so that another order rounds differently.
    const float unit = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    x = unit * scale * std::exp2(static_cast<float>(seed % 20));
  }
  return v;
}

// The order written out: lane l sums k = l, l + 8, ... over the whole blocks, the
// lanes meet as ((0+4)+(2+6))+((1+5)+(3+7)), then the rest one by one.
float LaneOrder(const std::vector<float>& a, const std::vector<float>* b) {
  const int n = static_cast<int>(a.size());
  const int blocks = n / 8 * 8;
  float lane[8] = {};
  for (int k = 0; k < blocks; ++k) lane[k % 8] += b ? a[k] * (*b)[k] : a[k];
  float sum = ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
  for (int k = blocks; k < n; ++k) sum += b ? a[k] * (*b)[k] : a[k];
  return sum;
}

TEST(Lanes, DotAndTotalKeepTheirOrderAndStayNearTheExactSum) {
  for (const int n : {0, 1, 7, 8, 9, 255, 257}) {
    SCOPED_TRACE(n);
    const std::vector<float> a = Values(n, 3u + static_cast<uint32_t>(n), 1.0f);
    const std::vector<float> b = Values(n, 11u + static_cast<uint32_t>(n), 1e-3f);
    const float dot = lanes::Dot(a.data(), b.data(), n);
    const float total = lanes::Total(a.data(), n);
    EXPECT_EQ(dot, LaneOrder(a, &b));
    EXPECT_EQ(total, LaneOrder(a, nullptr));
    // Every term passes through at most n / 8 + 3 + n mod 8 additions and one
    // product, each rounding by at most 2^-24 of what it holds.
    double exact_dot = 0.0, exact_total = 0.0, mag_dot = 0.0, mag_total = 0.0;
    for (int k = 0; k < n; ++k) {
      exact_dot += static_cast<double>(a[k]) * b[k];
      mag_dot += std::fabs(static_cast<double>(a[k]) * b[k]);
      exact_total += a[k];
      mag_total += std::fabs(a[k]);
    }
    const double steps = n / 8 + 3 + n % 8 + 1;
    const double u = std::ldexp(1.0, -24);
    EXPECT_LE(std::fabs(dot - exact_dot), steps * u * mag_dot * 1.01);
    EXPECT_LE(std::fabs(total - exact_total), steps * u * mag_total * 1.01);
  }
}

}  // namespace
}  // namespace kiv::test
