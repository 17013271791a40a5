#include "features/RealFFT.h"

#include <cmath>
#include <utility>

namespace kiv::features {
namespace {

constexpr int kMaxN = 1 << kRealFftMaxOrder;

// Twiddles w^p = exp(-2 pi i p / len), contiguous per span len so that every stage
// reads its own run: w1 for p < len / 2 at index len / 2 + p; w2 = w^2p and
// w3 = w^3p for p < len / 4 at index len / 4 + p (radix-4 stages).
struct Twiddles {
  float w1r[kMaxN], w1i[kMaxN];
  float w2r[kMaxN / 2], w2i[kMaxN / 2];
  float w3r[kMaxN / 2], w3i[kMaxN / 2];
  Twiddles() {
    for (int len = 2; len <= kMaxN; len *= 2) {
      for (int p = 0; p < len / 2; ++p) {
        const double a = 2.0 * M_PI * p / len;
        w1r[len / 2 + p] = static_cast<float>(std::cos(a));
        w1i[len / 2 + p] = static_cast<float>(-std::sin(a));
      }
      for (int p = 0; p < len / 4; ++p) {
        const double a = 2.0 * M_PI * p / len;
        w2r[len / 4 + p] = static_cast<float>(std::cos(2 * a));
        w2i[len / 4 + p] = static_cast<float>(-std::sin(2 * a));
        w3r[len / 4 + p] = static_cast<float>(std::cos(3 * a));
        w3i[len / 4 + p] = static_cast<float>(-std::sin(3 * a));
      }
    }
  }
};

const Twiddles& Table() {
  static const Twiddles table;
  return table;
}

// One radix-4 Stockham stage of span len and stride S (S fixed when short, so that
// the vectoriser works across p; otherwise across the contiguous q):
// with a, b, c, d = x[q + s(p + k len/4)], k = 0..3,
// y[q + s 4p] = a + b + c + d, y[q + s(4p+1)] = w^p (a - c - i(b - d)),
// y[q + s(4p+2)] = w^2p (a - b + c - d), y[q + s(4p+3)] = w^3p (a - c + i(b - d)).
template <int S>
inline void Radix4(const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                   float* __restrict yi, int len, int s, const Twiddles& tw) {
  const int stride = S > 0 ? S : s;
  const int m = len / 4;
  for (int p = 0; p < m; ++p) {
    const float w1r = tw.w1r[len / 2 + p], w1i = tw.w1i[len / 2 + p];
    const float w2r = tw.w2r[m + p], w2i = tw.w2i[m + p];
    const float w3r = tw.w3r[m + p], w3i = tw.w3i[m + p];
    const int in0 = stride * p;
    const int in1 = stride * (p + m);
    const int in2 = stride * (p + 2 * m);
    const int in3 = stride * (p + 3 * m);
    const int out0 = stride * 4 * p;
    for (int q = 0; q < stride; ++q) {
      const float ar = xr[in0 + q], ai = xi[in0 + q];
      const float br = xr[in1 + q], bi = xi[in1 + q];
      const float cr = xr[in2 + q], ci = xi[in2 + q];
      const float dr = xr[in3 + q], di = xi[in3 + q];
      const float apcr = ar + cr, apci = ai + ci;
      const float amcr = ar - cr, amci = ai - ci;
      const float bpdr = br + dr, bpdi = bi + di;
      // i (b - d)
      const float jr = di - bi, ji = br - dr;
      yr[out0 + q] = apcr + bpdr;
      yi[out0 + q] = apci + bpdi;
      const float t1r = amcr - jr, t1i = amci - ji;
      yr[out0 + stride + q] = t1r * w1r - t1i * w1i;
      yi[out0 + stride + q] = t1r * w1i + t1i * w1r;
      const float t2r = apcr - bpdr, t2i = apci - bpdi;
      yr[out0 + 2 * stride + q] = t2r * w2r - t2i * w2i;
      yi[out0 + 2 * stride + q] = t2r * w2i + t2i * w2r;
      const float t3r = amcr + jr, t3i = amci + ji;
      yr[out0 + 3 * stride + q] = t3r * w3r - t3i * w3i;
      yi[out0 + 3 * stride + q] = t3r * w3i + t3i * w3r;
    }
  }
}

// The last stage when the length is an odd power of two: span 2, so no twiddles.
void Radix2Last(const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                float* __restrict yi, int s) {
  for (int q = 0; q < s; ++q) {
    const float ar = xr[q], ai = xi[q];
    const float br = xr[s + q], bi = xi[s + q];
    yr[q] = ar + br;
    yi[q] = ai + bi;
    yr[s + q] = ar - br;
    yi[s + q] = ai - bi;
  }
}

// Forward complex DFT of n points held as split arrays (xr, xi), with (yr, yi) as
// work space. Stockham autosort: natural order in and out, no bit reversal. Returns
// true when the result ended in (yr, yi).
bool ComplexFft(float* xr, float* xi, float* yr, float* yi, int n, const Twiddles& tw) {
  bool in_y = false;
  int len = n;
  int s = 1;
  for (; len >= 4; len /= 4, s *= 4) {
    switch (s) {
      case 1:
        Radix4<1>(xr, xi, yr, yi, len, s, tw);
        break;
      case 4:
        Radix4<4>(xr, xi, yr, yi, len, s, tw);
        break;
      default:
        Radix4<0>(xr, xi, yr, yi, len, s, tw);
        break;
    }
    std::swap(xr, yr);
    std::swap(xi, yi);
    in_y = !in_y;
  }
  if (len == 2) {
    Radix2Last(xr, xi, yr, yi, s);
    in_y = !in_y;
  }
  return in_y;
}

// 256 points, the front end's case, as 16 x 16 (four-step): 16-point transforms down
// the columns, twiddles, a transpose, 16-point transforms down the columns again.
// Every pass runs over whole rows of 16, so all of it vectorises.
constexpr int kSide = 16;
constexpr int kFourStepN = kSide * kSide;

struct FourStepTwiddles {
  // exp(-2 pi i r c / 256) at r * 16 + c.
  float re[kFourStepN];
  float im[kFourStepN];
  FourStepTwiddles() {
    for (int r = 0; r < kSide; ++r) {
      for (int c = 0; c < kSide; ++c) {
        const double a = 2.0 * M_PI * r * c / kFourStepN;
        re[r * kSide + c] = static_cast<float>(std::cos(a));
        im[r * kSide + c] = static_cast<float>(-std::sin(a));
      }
    }
  }
};

const FourStepTwiddles& FourStepTable() {
  static const FourStepTwiddles table;
  return table;
}

// 16-point transforms of the 16 columns of (xr, xi); the result lands in (xr, xi),
// (yr, yi) being work space.
void ColumnFfts(float* xr, float* xi, float* yr, float* yi, const Twiddles& tw) {
  Radix4<0>(xr, xi, yr, yi, kSide, kSide, tw);
  Radix4<0>(yr, yi, xr, xi, 4, 4 * kSide, tw);
}

void Transpose16(const float* __restrict in, float* __restrict out) {
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) out[c * kSide + r] = in[r * kSide + c];
  }
}

// Returns true when the result ended in (yr, yi), like ComplexFft.
bool ComplexFft256(float* xr, float* xi, float* yr, float* yi, const Twiddles& tw) {
  const FourStepTwiddles& t4 = FourStepTable();
  ColumnFfts(xr, xi, yr, yi, tw);
  for (int k = 0; k < kFourStepN; ++k) {
    const float r = xr[k];
    const float i = xi[k];
    xr[k] = r * t4.re[k] - i * t4.im[k];
    xi[k] = r * t4.im[k] + i * t4.re[k];
  }
  Transpose16(xr, yr);
  Transpose16(xi, yi);
  ColumnFfts(yr, yi, xr, xi, tw);
  return true;
}

// X[k] = E[k] + W^k O[k], with E and O the transforms of the even and odd samples
// recovered from the half-length transform Z; X[half - k] follows from the same E, O
// by symmetry. The mirrored reads and writes go through reversed copies so that
// every loop runs forward and vectorises.
void SplitToReal(const float* __restrict zr, const float* __restrict zi,
                 float* __restrict buffer, int n, const Twiddles& tw) {
  const int half = n / 2;
  const int quarter = half / 2;
  alignas(32) float mr[kMaxN / 4 + 1], mi[kMaxN / 4 + 1];    // Z[half - k]
  alignas(32) float xr[kMaxN / 4 + 1], xi[kMaxN / 4 + 1];    // X[k]
  alignas(32) float yr[kMaxN / 4 + 1], yi[kMaxN / 4 + 1];    // X[half - k]
  for (int k = 1; k <= quarter; ++k) {
    mr[k] = zr[half - k];
    mi[k] = zi[half - k];
  }
  const float* __restrict wr = tw.w1r + half;
  const float* __restrict wi = tw.w1i + half;
  for (int k = 1; k <= quarter; ++k) {
    const float er = 0.5f * (zr[k] + mr[k]);
    const float ei = 0.5f * (zi[k] - mi[k]);
    const float orr = 0.5f * (zi[k] + mi[k]);
    const float oi = -0.5f * (zr[k] - mr[k]);
    const float pr = wr[k] * orr - wi[k] * oi;
    const float pi = wr[k] * oi + wi[k] * orr;
    xr[k] = er + pr;
    xi[k] = ei + pi;
    yr[k] = er - pr;
    yi[k] = pi - ei;
  }
  buffer[0] = zr[0] + zi[0];
  buffer[half] = zr[0] - zi[0];
  // Re X[k] at k, Im X[k] at n - k; X[half - k] likewise, so Im lands at half + k.
  for (int k = 1; k <= quarter; ++k) {
    buffer[k] = xr[k];
    buffer[half + k] = yi[k];
  }
  for (int k = 1; k <= quarter; ++k) {
    buffer[n - k] = xi[k];
    buffer[half - k] = yr[k];
  }
}

}  // namespace

void RealFftHalfComplex(float* buffer, int m) {
  const int n = 1 << m;
  if (m == 1) {
    const float x0 = buffer[0];
    const float x1 = buffer[1];
    buffer[0] = x0 + x1;
    buffer[1] = x0 - x1;
    return;
  }
  const Twiddles& tw = Table();
  const int half = n / 2;
  alignas(32) float ar[kMaxN / 2];
  alignas(32) float ai[kMaxN / 2];
  alignas(32) float br[kMaxN / 2];
  alignas(32) float bi[kMaxN / 2];
  // Even samples as real parts, odd ones as imaginary parts.
  for (int j = 0; j < half; ++j) {
    ar[j] = buffer[2 * j];
    ai[j] = buffer[2 * j + 1];
  }
  const bool in_b = half == kFourStepN ? ComplexFft256(ar, ai, br, bi, tw)
                                       : ComplexFft(ar, ai, br, bi, half, tw);
  SplitToReal(in_b ? br : ar, in_b ? bi : ai, buffer, n, tw);
}

}  // namespace kiv::features
