// Radix-2 FFT: every entry bit for bit against its recipe, both directions against
// a double-precision DFT, the sign convention, round trips, the real-input entry and
// the orders that do nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "kiv_fft.h"

namespace kiv::test {
namespace {

using Signal = std::vector<Cmplx32>;
using Spectrum = std::vector<std::complex<double>>;

constexpr double kTwoPi = 6.283185307179586;

// The same seed always yields the same signal, so a failing case can be repeated exactly. Unsigned
// arithmetic makes the state wrap modulo 2^32.
Signal Noise(int n, uint32_t seed) {
  Signal x(static_cast<size_t>(n));
  uint32_t state = seed;
  auto uniform = [&state]() {
    state = state * 1664525u + 1013904223u;
    // Dropping 8 bits leaves a 24-bit integer v, and v / 2^23 - 1 fits a float's significand, so
    // the narrowing is exact. The largest v, 2^24 - 1, gives 1 - 2^-23 and is not rounded up to 1.
    return static_cast<float>(static_cast<double>(state >> 8) / 8388608.0 - 1.0);  // [-1, 1)
  };
  for (Cmplx32& c : x) {
    c.re = uniform();
    c.im = uniform();
  }
  return x;
}

// X[k] = sum_n x[n] e^(sign 2 pi i nk / N), in double.
Spectrum Dft(const Signal& x, int sign) {
  // This direct sum costs N^2 complex products, about 16.8 million per direction at order 12,
  // which keeps it to moderate orders.
  const size_t n = x.size();
  // One turn of N roots is enough because the exponent repeats with period N. Taking i * k modulo
  // N, as with 3 * 5 = 15 -> 7 for N = 8, also keeps large angles away from the trigonometric
  // functions.
  std::vector<std::complex<double>> root(n);
  for (size_t j = 0; j < n; ++j)
    root[j] = std::polar(1.0, sign * kTwoPi * static_cast<double>(j) / static_cast<double>(n));
  Spectrum out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0.0;
    for (size_t i = 0; i < n; ++i)
      acc += std::complex<double>(x[i].re, x[i].im) * root[(i * k) % n];
    out[k] = acc;
  }
  return out;
}

// The largest bin magnitude is the scale that turns a relative tolerance into an absolute one; an
// empty spectrum gives 0.
double MaxAbs(const Spectrum& s) {
  double m = 0.0;
  for (const auto& c : s) m = std::max(m, std::abs(c));
  return m;
}

// The result is an absolute distance in the complex plane. The loop follows got, so want needs at
// least as many entries.
double MaxError(const Signal& got, const Spectrum& want) {
  double e = 0.0;
  for (size_t k = 0; k < got.size(); ++k)
    e = std::max(e, std::abs(std::complex<double>(got[k].re, got[k].im) - want[k]));
  return e;
}

// Comparing bytes is stricter than ==, since +0 and -0 count as different. The size test comes
// first, so memcmp cannot run past the shorter array.
bool SameBits(const Signal& a, const Signal& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Cmplx32)) == 0;
}

// The transform's recipe, written out on its own: decimation in frequency with
// butterflies whose products are fused, twiddles that start at 1 and are rotated by
// the stage's unit step (both fused too), the bins in bit-reversed order at the end.
// A table of cos/sin per index or unfused products round differently.
struct Recipe {
  // In each part one product is rounded on its own and the other is fused with the addition.
  // Swapping which one is fused can change the last bit. Since w is a copy, both parts are
  // computed from the old value.
  static Cmplx32 Rotate(Cmplx32 w, float c, float s) {
    // w * (c + i s)
    return {std::fma(w.re, c, -(w.im * s)), std::fma(w.im, c, w.re * s)};
  }
  // Needs x.size() == 1 << m: the stages are derived from the size, while m is used only for the
  // bit reversal. For 8 points half runs 4, 2, 1 and then becomes 0, which ends the loop; a single
  // point skips the stages altogether.
  static void Run(Signal& x, int m, bool inverse) {
    const size_t n = x.size();
    for (size_t half = n / 2; half >= 1; half /= 2) {
      const double step = kTwoPi / static_cast<double>(2 * half);
      // Cosine and sine are taken in double and rounded to float once, so the rotations start from
      // rounded constants. For half = 4 the step is an eighth of a turn.
      const float c = static_cast<float>(std::cos(step));
      // The direction lives only in this sign: a negative sine gives the forward kernel e^(-2 pi i
      // nk / N), matching Dft with sign -1.
      const float s = static_cast<float>(inverse ? std::sin(step) : -std::sin(step));
      for (size_t q = 0; q < n; q += 2 * half) {
        // The twiddle restarts at 1 in each block, so rounding error builds up over at most half -
        // 1 rotations and does not carry into the next block.
        Cmplx32 w{1.0f, 0.0f};
        for (size_t j = q; j < q + half; ++j) {
          Cmplx32& top = x[j];
          Cmplx32& bottom = x[j + half];
          // The difference has to be saved before top is overwritten, because top and bottom are
          // references into x.
          const Cmplx32 d{top.re - bottom.re, top.im - bottom.im};
          top = {top.re + bottom.re, top.im + bottom.im};
          bottom = {std::fma(d.re, w.re, -(d.im * w.im)), std::fma(d.im, w.re, d.re * w.im)};
          w = Rotate(w, c, s);
        }
      }
    }
    Signal sorted(n);
    for (size_t i = 0; i < n; ++i) {
      size_t r = 0;
      // Bit b of i moves to bit m - 1 - b. With m = 3, index 1 (001) goes to 4 (100) and index 6
      // (110) goes to 3 (011).
      for (int b = 0; b < m; ++b) r |= ((i >> b) & 1u) << (m - 1 - b);
      sorted[r] = x[i];
    }
    x = sorted;
  }
};

// Every entry bit for bit against the recipe: at the orders whose last stages have
// blocks shorter than a vector, at 512 points, at the longest transform that keeps
// its twiddles and at orders past it.
TEST(Fft, EveryEntryFollowsTheRecipeBitForBit) {
  for (const int m : {1, 2, 3, 4, 5, 9, 10, 11, 13}) {
    SCOPED_TRACE(m);
    const Signal input = Noise(1 << m, 0x5EEDu);
    Signal want_forward = input;
    Recipe::Run(want_forward, m, false);
    Signal want_inverse = input;
    Recipe::Run(want_inverse, m, true);
    // Scaling starts from the recipe's inverse. The factor 1 / 2^m is a power of two and exact in
    // float, so multiplying by it gives the same bits as dividing by the length.
    Signal want_normalized = want_inverse;
    for (Cmplx32& c : want_normalized) {
      c.re *= 1.0f / static_cast<float>(1 << m);
      c.im *= 1.0f / static_cast<float>(1 << m);
    }
    std::vector<float> real_in(input.size());
    Signal want_real(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
      real_in[i] = input[i].re;
      want_real[i] = {input[i].re, 0.0f};
    }
    Recipe::Run(want_real, m, false);

    Signal x = input;
    DIF_FFT(x.data(), m);
    EXPECT_TRUE(SameBits(x, want_forward)) << "DIF_FFT";
    // The transforms work in place, so x is reloaded before each entry.
    x = input;
    fft_cmplx(x.data(), m);
    EXPECT_TRUE(SameBits(x, want_forward)) << "fft_cmplx";
    x = input;
    DIF_FFT_INV(x.data(), m);
    EXPECT_TRUE(SameBits(x, want_inverse)) << "DIF_FFT_INV";
    // This runs on what DIF_FFT_INV left in x, so a wrong inverse makes this check fail as well.
    DIF_FFT_normalize(x.data(), m);
    EXPECT_TRUE(SameBits(x, want_normalized)) << "DIF_FFT_normalize";
    // The output is prefilled with -7 so that an entry fft_real fails to write shows up as a
    // mismatch.
    Signal out(input.size(), Cmplx32{-7.0f, -7.0f});
    fft_real(real_in.data(), m, out.data());
    EXPECT_TRUE(SameBits(out, want_real)) << "fft_real";
  }
}

// The single butterfly has twiddle 1 and these inputs add and subtract without rounding, so exact
// equality holds: 1.5 + 0.25 = 1.75 and -2 - 4 = -6.
TEST(Fft, OrderOneIsTheSumAndTheDifference) {
  Signal x = {{1.5f, -2.0f}, {0.25f, 4.0f}};
  DIF_FFT(x.data(), 1);
  EXPECT_EQ(x[0].re, 1.75f);
  EXPECT_EQ(x[0].im, 2.0f);
  EXPECT_EQ(x[1].re, 1.25f);
  EXPECT_EQ(x[1].im, -6.0f);
}

// Only the n = 0 term survives, and its factor is e^0 = 1 whatever the sign of the exponent.
TEST(Fft, ImpulseAtZeroGivesAllOnesBothWays) {
  for (auto transform : {DIF_FFT, DIF_FFT_INV}) {
    Signal x(256, Cmplx32{0.0f, 0.0f});
    x[0].re = 1.0f;
    transform(x.data(), 8);
    for (size_t k = 0; k < x.size(); ++k) {
      EXPECT_NEAR(x[k].re, 1.0f, 1e-6) << "bin " << k;
      EXPECT_NEAR(x[k].im, 0.0f, 1e-6) << "bin " << k;
    }
  }
}

struct AccuracyCase {
  int m;
  double tolerance;  // of max |X|
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the type's
// namespace.
void PrintTo(const AccuracyCase& c, std::ostream* os) { *os << "order " << c.m; }

class FftAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

// The rotated twiddles drift with the length of a stage, so long transforms get
// a looser bound.
TEST_P(FftAccuracy, BothDirectionsMatchADoubleDft) {
  const AccuracyCase& c = GetParam();
  const Signal input = Noise(1 << c.m, 0xF0F0u + static_cast<uint32_t>(c.m));

  Signal forward = input;
  DIF_FFT(forward.data(), c.m);
  const Spectrum want_forward = Dft(input, -1);
  // The error is measured against the largest bin rather than bin by bin, as rounding from strong
  // bins also reaches the weak ones.
  EXPECT_LE(MaxError(forward, want_forward), c.tolerance * MaxAbs(want_forward));

  Signal inverse = input;
  DIF_FFT_INV(inverse.data(), c.m);
  const Spectrum want_inverse = Dft(input, +1);
  EXPECT_LE(MaxError(inverse, want_inverse), c.tolerance * MaxAbs(want_inverse));
}

// Order 0 has tolerance 0 because one point must come back unchanged. Order 1 involves a single
// rounded sum or difference per part, hence its tight bound.
INSTANTIATE_TEST_SUITE_P(Orders, FftAccuracy,
                         ::testing::Values(AccuracyCase{0, 0.0}, AccuracyCase{1, 1e-7},
                                           AccuracyCase{2, 2e-5}, AccuracyCase{3, 2e-5},
                                           AccuracyCase{9, 2e-5}, AccuracyCase{12, 1e-4}),
                         [](const ::testing::TestParamInfo<AccuracyCase>& info) {
                           return "Order" + std::to_string(info.param.m);
                         });

// e^(+2 pi i k0 n / N) is a positive frequency: the forward transform puts it in
// bin k0, the inverse in bin N - k0.
TEST(Fft, PositiveFrequencyPeaksAtItsBin) {
  const int m = 6;
  const int n = 1 << m;
  // Bin 0 is left out because its mirror N - k0 would be 64, past the last bin. For k0 = 1 the
  // peaks are at 1 and 63, for k0 = 31 at 31 and 33.
  for (int k0 : {1, 5, 31, 63}) {
    SCOPED_TRACE(k0);
    Signal tone(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const double phase = kTwoPi * k0 * i / n;
      tone[static_cast<size_t>(i)] = {static_cast<float>(std::cos(phase)),
                                      static_cast<float>(std::sin(phase))};
    }
    Signal forward = tone;
    DIF_FFT(forward.data(), m);
    Signal inverse = tone;
    DIF_FFT_INV(inverse.data(), m);
    for (int k = 0; k < n; ++k) {
      const double fwd =
          std::hypot(forward[static_cast<size_t>(k)].re, forward[static_cast<size_t>(k)].im);
      const double inv =
          std::hypot(inverse[static_cast<size_t>(k)].re, inverse[static_cast<size_t>(k)].im);
      // Neither direction scales its result, so a unit tone adds up to N = 64 in its bin and
      // cancels in the others.
      EXPECT_NEAR(fwd, k == k0 ? n : 0.0, 1e-4) << "forward bin " << k;
      EXPECT_NEAR(inv, k == n - k0 ? n : 0.0, 1e-4) << "inverse bin " << k;
    }
  }
}

TEST(Fft, ForwardInverseNormaliseReturnsTheInput) {
  for (int m : {1, 5, 9, 12}) {
    SCOPED_TRACE(m);
    const Signal input = Noise(1 << m, 99u + static_cast<uint32_t>(m));
    Signal x = input;
    DIF_FFT(x.data(), m);
    DIF_FFT_INV(x.data(), m);
    // Without this step the round trip would return the input multiplied by 2^m.
    DIF_FFT_normalize(x.data(), m);
    double err = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
      err = std::max({err, std::fabs(static_cast<double>(x[i].re) - input[i].re),
                      std::fabs(static_cast<double>(x[i].im) - input[i].im)});
    EXPECT_LE(err, m <= 9 ? 1e-5 : 1e-4);
  }
}

TEST(Fft, RealInputOfOnesIsAllInBinZero) {
  const std::vector<float> ones(512, 1.0f);
  Signal out(512, Cmplx32{-7.0f, -7.0f});
  fft_real(ones.data(), 9, out.data());
  EXPECT_FLOAT_EQ(out[0].re, 512.0f);
  EXPECT_FLOAT_EQ(out[0].im, 0.0f);
  for (size_t k = 1; k < out.size(); ++k) {
    EXPECT_NEAR(out[k].re, 0.0f, 1e-4) << "bin " << k;
    EXPECT_NEAR(out[k].im, 0.0f, 1e-4) << "bin " << k;
  }
}

// Every one of the 2^m inputs is taken, also beyond the reach of a 16-bit counter.
TEST(Fft, RealInputIsTheComplexTransformWithZeroImaginaryParts) {
  // Order 15 has 32768 points, one more than a signed 16-bit maximum, and order 16 has 65536, one
  // more than the unsigned maximum. Order 0 covers the single sample.
  for (int m : {0, 4, 15, 16}) {
    SCOPED_TRACE(m);
    const size_t n = size_t{1} << m;
    const Signal noise = Noise(static_cast<int>(n), 5u);
    std::vector<float> in(n);
    Signal want(n);
    for (size_t i = 0; i < n; ++i) {
      in[i] = noise[i].re;
      want[i] = {noise[i].re, 0.0f};
    }
    // The expected values come from DIF_FFT itself, so this test shows that the two entries agree,
    // not that either is accurate.
    DIF_FFT(want.data(), m);
    Signal out(n, Cmplx32{-7.0f, -7.0f});
    fft_real(in.data(), m, out.data());
    EXPECT_TRUE(SameBits(out, want));
  }
}

TEST(Fft, NormalizeDividesByTheLengthAtEveryOrder) {
  // The samples are small integers, -3 to 3 and -5 to 5, and the scale is a power of two, so the
  // products are exact and can be compared with !=. At order 14, i = 8 gives -2 / 16384 and -3 /
  // 16384.
  for (int m : {0, 1, 14, 15, 16}) {
    SCOPED_TRACE(m);
    const size_t n = size_t{1} << m;
    Signal x(n);
    for (size_t i = 0; i < n; ++i)
      x[i] = {static_cast<float>(i % 7) - 3.0f, 5.0f - static_cast<float>(i % 11)};
    DIF_FFT_normalize(x.data(), m);
    const float scale = std::ldexp(1.0f, -m);
    // Mismatches are counted and checked once, so a broken scale gives one failure per order
    // instead of up to 65536.
    size_t wrong = 0;
    for (size_t i = 0; i < n; ++i)
      if (x[i].re != (static_cast<float>(i % 7) - 3.0f) * scale ||
          x[i].im != (5.0f - static_cast<float>(i % 11)) * scale)
        ++wrong;
    EXPECT_EQ(wrong, 0u);
  }
}

// The complex entry reads its order as 16 bits.
TEST(Fft, ComplexEntryTakesTheOrderAsSixteenBits) {
  const Signal input = Noise(8, 17u);
  Signal want = input;
  DIF_FFT(want.data(), 3);
  // All three share the low 16 bits 0x0003: 0x10003 loses its top bit, and -0xFFFD is -65533,
  // which is 3 modulo 65536.
  for (int m : {3, 0x10003, -0xFFFD}) {
    SCOPED_TRACE(m);
    Signal x = input;
    fft_cmplx(x.data(), m);
    EXPECT_TRUE(SameBits(x, want));
  }
}

struct UnusableOrder {
  const char* name;
  // A plain function pointer gives entries with different signatures one shape; the table's
  // lambdas convert to it because they capture nothing.
  void (*call)(Cmplx32* x, const float* real_in);
};
void PrintTo(const UnusableOrder& c, std::ostream* os) { *os << c.name; }

class FftUnusableOrder : public ::testing::TestWithParam<UnusableOrder> {};

TEST_P(FftUnusableOrder, LeavesTheArrayUntouched) {
  // Noise in x and ones in real_in make a stray transform, scaling or copy visible as changed
  // bits.
  const Signal input = Noise(8, 3u);
  const std::vector<float> real_in(8, 1.0f);
  Signal x = input;
  GetParam().call(x.data(), real_in.data());
  EXPECT_TRUE(SameBits(x, input));
}

// Each name becomes part of a test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FftUnusableOrder,
    ::testing::Values(
        UnusableOrder{"ForwardMinusOne", [](Cmplx32* x, const float*) { DIF_FFT(x, -1); }},
        UnusableOrder{"ForwardIntMin", [](Cmplx32* x, const float*) { DIF_FFT(x, INT_MIN); }},
        UnusableOrder{"InverseMinusOne", [](Cmplx32* x, const float*) { DIF_FFT_INV(x, -1); }},
        UnusableOrder{"NormalizeMinusOne",
                      [](Cmplx32* x, const float*) { DIF_FFT_normalize(x, -1); }},
        UnusableOrder{"RealMinusOne", [](Cmplx32* x, const float* in) { fft_real(in, -1, x); }},
        UnusableOrder{"ComplexMinusOne", [](Cmplx32* x, const float*) { fft_cmplx(x, -1); }},
        // 0x18000 reads as -32768 in 16 bits.
        UnusableOrder{"ComplexNegativeIn16Bits",
                      [](Cmplx32* x, const float*) { fft_cmplx(x, 0x18000); }},
        // A negative order passed on unchecked would arrive as a huge unsigned one.
        UnusableOrder{
            "CoreWrappedMinusOne",
            [](Cmplx32* x, const float*) { DIF_FFT_C_code(x, static_cast<unsigned>(-1)); }},
        UnusableOrder{
            "CoreInverseWrappedMinusOne",
            [](Cmplx32* x, const float*) { DIF_FFT_INV_C_code(x, static_cast<unsigned>(-1)); }}),
    [](const ::testing::TestParamInfo<UnusableOrder>& info) { return info.param.name; });

}  // namespace
}  // namespace kiv::test
