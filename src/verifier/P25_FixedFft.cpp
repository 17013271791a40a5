// The fixed-point real FFT of the verifier's integer front end, for 512 points:
// the 512 samples are taken as 256 complex values, transformed by four radix-4
// decimation-in-frequency stages with built-in scaling (1/256 in all), put into
// bit-reversed order, and split into the real transform (a further 1/2). The
// arithmetic is fixed to the bit: networks were trained on its output.
#include <cstdint>

#include "kiv_fft_q31.h"
#include "verifier/P25_FixedPoint.h"

namespace {

using kiv::AddWrap;
using kiv::ShlWrap;
using kiv::SubWrap;

constexpr int kComplexPoints = 256;

// High word of the 64-bit product.
inline int32_t MulHi(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 32);
}

// Rounded high word of acc * 2^32 +- x * y, the split step's accumulation.
inline int32_t RoundHi(uint64_t sum) {
  return static_cast<int32_t>(static_cast<int64_t>(sum + 0x80000000u) >> 32);
}
inline int32_t MulR(int32_t x, int32_t y) {
  return RoundHi(static_cast<uint64_t>(static_cast<int64_t>(x) * y));
}
inline int32_t MulAccR(int32_t acc, int32_t x, int32_t y) {
  return RoundHi((static_cast<uint64_t>(static_cast<uint32_t>(acc)) << 32) +
                 static_cast<uint64_t>(static_cast<int64_t>(x) * y));
}
inline int32_t MulSubR(int32_t acc, int32_t x, int32_t y) {
  return RoundHi((static_cast<uint64_t>(static_cast<uint32_t>(acc)) << 32) -
                 static_cast<uint64_t>(static_cast<int64_t>(x) * y));
}

enum class Stage { kFirst, kMiddle };

// One butterfly over the complex values i0, i0 + q, i0 + 2q, i0 + 3q with the
// twiddles of index tw, 2 tw and 3 tw. The first stage scales its inputs by 1/16
// and doubles the rotated outputs; the middle stages quarter the plain output and
// halve the rotated ones. Outputs 1 and 2 trade places, so that the last stage
// leaves the values in bit-reversed rather than digit-reversed order.
template <Stage kStage>
void Butterfly(int32_t* x, int i0, int q, int tw) {
  const int i1 = i0 + q;
  const int i2 = i1 + q;
  const int i3 = i2 + q;
  const auto in = [x](int index) { return kStage == Stage::kFirst ? x[index] >> 4 : x[index]; };
  const int32_t xa = in(2 * i0), ya = in(2 * i0 + 1);
  const int32_t xb = in(2 * i1), yb = in(2 * i1 + 1);
  const int32_t xc = in(2 * i2), yc = in(2 * i2 + 1);
  const int32_t xd = in(2 * i3), yd = in(2 * i3 + 1);

  const int32_t r1 = AddWrap(xa, xc), r2 = SubWrap(xa, xc);
  const int32_t s1 = AddWrap(ya, yc), s2 = SubWrap(ya, yc);
  const int32_t t1 = AddWrap(xb, xd), t2 = AddWrap(yb, yd);
  const int32_t u1 = SubWrap(yb, yd), u2 = SubWrap(xb, xd);

  const int32_t sum_re = AddWrap(r1, t1), sum_im = AddWrap(s1, t2);
  x[2 * i0] = kStage == Stage::kFirst ? sum_re : sum_re >> 2;
  x[2 * i0 + 1] = kStage == Stage::kFirst ? sum_im : sum_im >> 2;

  // (re + j im) rotated by the twiddle (co, si).
  const auto rotate = [x](int index, int32_t re, int32_t im, int tw_index) {
    const int32_t co = my_twiddleCoef_256_q31[2 * tw_index];
    const int32_t si = my_twiddleCoef_256_q31[2 * tw_index + 1];
    const int32_t out_re = AddWrap(MulHi(re, co), MulHi(im, si));
    const int32_t out_im = SubWrap(MulHi(im, co), MulHi(re, si));
    x[2 * index] = kStage == Stage::kFirst ? ShlWrap(out_re, 1) : out_re >> 1;
    x[2 * index + 1] = kStage == Stage::kFirst ? ShlWrap(out_im, 1) : out_im >> 1;
  };
  rotate(i1, SubWrap(r1, t1), SubWrap(s1, t2), 2 * tw);
  rotate(i2, AddWrap(r2, u1), SubWrap(s2, u2), tw);
  rotate(i3, SubWrap(r2, u1), AddWrap(s2, u2), 3 * tw);
}

// The last stage: sums and differences of four neighbours, stored in the same
// traded order.
void LastStage(int32_t* x) {
  for (int g = 0; g < kComplexPoints; g += 4) {
    int32_t* p = x + 2 * g;
    const int32_t xa = p[0], ya = p[1], xb = p[2], yb = p[3];
    const int32_t xc = p[4], yc = p[5], xd = p[6], yd = p[7];
    p[0] = AddWrap(AddWrap(xa, xb), AddWrap(xc, xd));
    p[1] = AddWrap(AddWrap(ya, yb), AddWrap(yc, yd));
    p[2] = SubWrap(AddWrap(xa, xc), AddWrap(xb, xd));
    p[3] = SubWrap(AddWrap(ya, yc), AddWrap(yb, yd));
    p[4] = SubWrap(AddWrap(xa, yb), AddWrap(xc, yd));
    p[5] = SubWrap(AddWrap(ya, xd), AddWrap(xb, yc));
    p[6] = SubWrap(AddWrap(xa, yd), AddWrap(yb, xc));
    p[7] = SubWrap(AddWrap(ya, xb), AddWrap(yc, xd));
  }
}

void Radix4(int32_t* x) {
  for (int i0 = 0; i0 < 64; ++i0) Butterfly<Stage::kFirst>(x, i0, 64, i0);
  // Butterfly spans 16 and 4; the twiddle step grows by 4 per stage.
  for (int q = 16, step = 4; q >= 4; q /= 4, step *= 4) {
    for (int j = 0; j < q; ++j) {
      for (int i0 = j; i0 < kComplexPoints; i0 += 4 * q)
        Butterfly<Stage::kMiddle>(x, i0, q, j * step);
    }
  }
  LastStage(x);
}

void BitReverse(int32_t* x) {
  for (int i = 0; i < 240; i += 2) {
    // Byte offsets of complex values: 8 bytes each, two int32 per value.
    const int a = myBitRevIndexTable_fixed_256[i] >> 2;
    const int b = myBitRevIndexTable_fixed_256[i + 1] >> 2;
    const int32_t re = x[a], im = x[a + 1];
    x[a] = x[b];
    x[a + 1] = x[b + 1];
    x[b] = re;
    x[b + 1] = im;
  }
}

// The split coefficients of bin k = 1..255: A = 0.5(1 - sin t) - j 0.5 cos t and
// B1 = 0.5(1 + sin t), t = 2 pi k / 512. Above k = 128 the sine parts repeat
// mirrored; only the cosine part is stored anew.
struct SplitCoef {
  int32_t a1, a2, b1;
};

SplitCoef Coef(int k) {
  if (k <= 128)
    return {myrealCoefAQ31[2 * (k - 1)], myrealCoefAQ31[2 * (k - 1) + 1], myrealCoefBQ31[k - 1]};
  const int m = 256 - k;
  return {myrealCoefAQ31[2 * (m - 1)], myrealCoefAQ31[256 + (k - 129)], myrealCoefBQ31[m - 1]};
}

void Split(const int32_t* z, int32_t* out) {
  for (int k = 1; k < kComplexPoints; ++k) {
    const SplitCoef c = Coef(k);
    const int32_t re = z[2 * k], im = z[2 * k + 1];
    const int32_t re2 = z[2 * (kComplexPoints - k)], im2 = z[2 * (kComplexPoints - k) + 1];
    int32_t out_re = MulR(re, c.a1);
    int32_t out_im = MulR(re, c.a2);
    out_re = MulSubR(out_re, im, c.a2);
    out_im = MulAccR(out_im, im, c.a1);
    out_re = MulSubR(out_re, im2, c.a2);
    out_im = MulSubR(out_im, im2, c.b1);
    out_re = MulAccR(out_re, re2, c.b1);
    out_im = MulSubR(out_im, re2, c.a2);
    out[2 * k] = out_re;
    out[2 * k + 1] = out_im;
    out[2 * (2 * kComplexPoints - k)] = out_re;
    out[2 * (2 * kComplexPoints - k) + 1] = SubWrap(0, out_im);
  }
  out[0] = AddWrap(z[0], z[1]) >> 1;
  out[1] = 0;
  out[2 * kComplexPoints] = SubWrap(z[0], z[1]) >> 1;
  out[2 * kComplexPoints + 1] = 0;
}

}  // namespace

void my_rfft_q31_p25(int* input, int* output) {
  Radix4(input);
  BitReverse(input);
  Split(input, output);
}
