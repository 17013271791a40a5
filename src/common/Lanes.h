// Eight float lanes with one fixed order of operations. Each lane is plain IEEE
// arithmetic with nothing fused (-ffp-contract=off), and a loop that keeps its
// own lanes fixes which values meet in which order, so an AVX build, two NEON
// registers on arm64 or scalar code all give the same bits. The compiler only
// chooses how many lanes it runs at once.
#ifndef KIV_COMMON_LANES_H
#define KIV_COMMON_LANES_H

namespace kiv::lanes {

constexpr int kWidth = 8;

struct F8 {
  float v[kWidth];
};

inline F8 Splat(float x) {
  F8 r;
  for (int l = 0; l < kWidth; ++l) r.v[l] = x;
  return r;
}
// acc += a·b lane by lane: a product, then a sum, each rounded.
inline void MulAdd(F8* acc, const float* a, const float* b) {
  for (int l = 0; l < kWidth; ++l) acc->v[l] += a[l] * b[l];
}
inline void Add(F8* acc, const float* a) {
  for (int l = 0; l < kWidth; ++l) acc->v[l] += a[l];
}

// The lanes added as a tree: ((0+4)+(2+6)) + ((1+5)+(3+7)).
inline float Sum(const F8& a) {
  const float s04 = a.v[0] + a.v[4], s26 = a.v[2] + a.v[6];
  const float s15 = a.v[1] + a.v[5], s37 = a.v[3] + a.v[7];
  return (s04 + s26) + (s15 + s37);
}

// Σ a[k]·b[k]: lane l takes k ≡ l (mod 8) over the whole blocks of eight, the
// lanes are added with Sum, and the last n mod 8 products follow in order.
inline float Dot(const float* a, const float* b, int n) {
  F8 acc = Splat(0.0f);
  int k = 0;
  for (; k + kWidth <= n; k += kWidth) MulAdd(&acc, a + k, b + k);
  float sum = Sum(acc);
  for (; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

// Σ a[k] in the same order as Dot.
inline float Total(const float* a, int n) {
  F8 acc = Splat(0.0f);
  int k = 0;
  for (; k + kWidth <= n; k += kWidth) Add(&acc, a + k);
  float sum = Sum(acc);
  for (; k < n; ++k) sum += a[k];
  return sum;
}

}  // namespace kiv::lanes

#endif  // KIV_COMMON_LANES_H
