// The fixed-point log-mel path: the float front end's steps in 32-bit integers
// (Q31 signal, window and FFT coefficients, Q30 mel weights), leaving 40 values
// of about half the natural log of the float path's mel sums, in units of 2^-22.
//
// Scale: samples enter as 2^11 times their value, the frame is doubled before the
// FFT, the FFT divides by 512 and the square root multiplies by 8, so magnitudes
// are about 64 times the float path's; halving the mel sums and taking the log of
// v / 32 brings the result back to the float path's mel value.
#include <algorithm>
#include <cstring>

#include "common/Check.h"
#include "verifier/P25_FixedPoint.h"
#include "verifier/P25_FixedTables.h"
#include "verifier/P25_RegMfccExtractor.h"

namespace {

using kiv::AddWrap;
using kiv::MulQ31;
using kiv::ShlWrap;
using kiv::SubWrap;

constexpr int32_t kDcPoleQ31 = 2145336164;       // 0.999
constexpr int32_t kPreEmphasisQ31 = 2083059139;  // 0.97
constexpr int32_t kLn2Q30 = 744261118;
constexpr int32_t kLogOfZero = -1638400;  // -0.390625
constexpr int kHop = 160;
// The first call primes the filter with 80 zeros of its own and the block's first
// 160 samples.
constexpr int kPrimingZeros = 80;
constexpr int kSigLength = 402;
// Beyond this cursor the next hop would not fit: the buffer is compacted first.
constexpr int kCompactAbove = 242;
constexpr int kCompactKeep = 242;

// The window product saturates where the plain one would wrap to -1.
int32_t MulQ31Sat(int32_t a, int32_t b) {
  const int64_t p = static_cast<int64_t>(a) * b;
  return p == (int64_t{1} << 62) ? INT32_MAX : MulQ31(a, b);
}

int32_t AbsSat(int32_t v) {
  if (v == INT32_MIN) return INT32_MAX;
  return v < 0 ? -v : v;
}

// Number of redundant leading bits, 32 for 0 and -1.
int Norm(int32_t v) {
  const auto u = static_cast<uint32_t>(v ^ (v >> 31));
  return u == 0 ? 32 : __builtin_clz(u);
}

// 32-bit shifts whose count the normalisation may drive below zero on inputs the
// front end cannot produce: a negative count shifts the other way.
int32_t ShiftLeft(int32_t v, int n) {
  if (n >= 32) return 0;
  if (n >= 0) return ShlWrap(v, n);
  return n <= -32 ? (v < 0 ? -1 : 0) : v >> -n;
}
int64_t ShiftRight(int64_t v, int n) {
  if (n >= 0) return n >= 64 ? (v < 0 ? -1 : 0) : v >> n;
  return n <= -64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(v) << -n);
}

int32_t Saturate32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// |bin k| of the FFT output: about 8 sqrt(re^2 + im^2). Powers of 2^30 and more
// go through the root of P / 2^28 times 2^14, which overestimates up to 1.8x
// below 2^33; kept because trained networks saw exactly these values.
int32_t Magnitude(int32_t re, int32_t im) {
  const uint64_t p = static_cast<uint64_t>(static_cast<int64_t>(re) * re) +
                     static_cast<uint64_t>(static_cast<int64_t>(im) * im);
  const auto top = static_cast<uint32_t>(p >> 30);
  if (top == 0 || top == UINT32_MAX) return txpSqrt_p25(static_cast<int32_t>(p), 64);
  return ShlWrap(txpSqrt_p25(static_cast<int32_t>(p >> 28), 64), 14);
}

}  // namespace

void fixed_DC_Removal_v2(int** cursor, int n) {
  int* r = *cursor;
  for (int j = 1; j <= n; ++j)
    r[j] = AddWrap(SubWrap(r[j + 1], r[j]), MulQ31(r[j - 1], kDcPoleQ31));
  if (n > 0) *cursor += n;
}

int txpSqrt_p25(int value, int base) {
  // The reduction below ends only for a positive base.
  CHECK((base > 0));
  int32_t a = value;
  const int32_t b = base;
  const int c = Norm(a);
  const int d = Norm(b);
  int e = 0;
  while (static_cast<int64_t>(a) > 2 * static_cast<int64_t>(b)) {
    a >>= 2;
    e += 1;
  }
  const int f = (std::min(c, d) & ~1) - 2;
  const int g = f + 2 * e;
  const int32_t B = ShiftLeft(b, g);
  const int32_t A = ShiftLeft(a, g);
  const int32_t h = Saturate32(static_cast<int64_t>(A) - B);
  // Successive squares of h, each scaled back by B = b * 2^g = 2^(g + 6).
  const int s = g + 6;
  const auto square = [s](uint64_t v) { return s >= 64 ? 0 : (v * v) >> s; };
  const uint64_t l = square(static_cast<uint64_t>(static_cast<int64_t>(h)));
  const uint64_t m = square(l);
  const uint64_t o = square(m);
  const uint64_t p = square(o);
  const int64_t r = static_cast<int64_t>(B) + (h >> 1) - static_cast<int64_t>(l >> 3) +
                    static_cast<int64_t>(m >> 4) -
                    5 * static_cast<int64_t>(static_cast<int32_t>(o >> 7)) +
                    7 * static_cast<int64_t>(static_cast<int32_t>(p >> 8));
  return static_cast<int32_t>(ShiftRight(r, g - e));
}

int fiLog2_p25(int x, int q, int n) {
  CHECK((q >= 0 && q <= 30));
  if (x >= ShlWrap(2, 30 - q)) return 30 - q;
  if (x <= 0) return -1073741824;
  // e = floor(log2 x) - q, by halving or doubling a probe from 2^q.
  int e = 0;
  int64_t probe = int64_t{1} << q;
  if (x < probe) {
    while (x < probe) {
      probe >>= 1;
      e -= 1;
    }
  } else {
    while (x >= 2 * probe) {
      probe <<= 1;
      e += 1;
    }
  }
  const int s = (q + 31) >> 1;  // fraction bits of the result
  int32_t frac = 0;
  if (n >= 1) {
    // The mantissa in Q30 (1 to 2), squared bit by bit: a square of 2 or more
    // gives a one bit.
    uint64_t y = static_cast<uint64_t>(x) << (30 - (e + q));
    int32_t w = 1 << 30;
    for (int i = 0; i < n; ++i) {
      y = y * y;
      if (y >= (uint64_t{1} << 61)) {
        frac = Saturate32(static_cast<int64_t>(frac) + w);
        y >>= 31;
      } else {
        y >>= 30;
      }
      w >>= 1;
    }
  }
  return AddWrap(ShlWrap(e, s), frac >> (31 - s));
}

void fixed_Mel_Filter_v2(int* mag, const int* startBins, const int* widths, const int* weights) {
  const int* w = weights;
  for (int i = 0; i < kiv::kFxMelBands; ++i) {
    if (widths[i] <= 0) {
      mag[i] = 0;
      continue;
    }
    // 64-bit products summed with wrap-around, as the target's accumulator does.
    uint64_t sum = 0;
    for (int j = 0; j < widths[i]; ++j)
      sum += static_cast<uint64_t>(static_cast<int64_t>(mag[startBins[i] + j]) * w[j]);
    mag[i] = static_cast<int32_t>(static_cast<int64_t>(sum) >> 30);
    w += widths[i];
  }
}

void RegMfccExtractor_fixedPointStep(RegMfccExtractor* ex, const short* pcm,
                                     const RegFeature* feature) {
  int32_t* const sig = ex->fxSig;
  // The sample with its three low bits cleared, times 2^11.
  int32_t q[kHop];
  for (int i = 0; i < kHop; ++i) q[i] = ShlWrap(pcm[i] >> 3, 14);

  if (feature->frameCount == 0) {
    // Segment start: from the buffer's beginning whatever came before.
    std::fill(sig, sig + 2 + kPrimingZeros, 0);
    std::copy(q, q + kHop, sig + 2 + kPrimingZeros);
    ex->fxSigCur = sig;
    fixed_DC_Removal_v2(&ex->fxSigCur, kPrimingZeros + kHop);
    return;
  }
  if (ex->fxSigCur - sig > kCompactAbove) {
    // Every compaction writes from the buffer's start.
    ex->fxCopyCur = sig;
    for (int i = 0; i < kCompactKeep; ++i) *ex->fxCopyCur++ = sig[kHop + i];
    ex->fxSigCur -= kHop;
  }
  CHECK((ex->fxSigCur >= sig && ex->fxSigCur - sig + kHop + 2 <= kSigLength));
  std::copy(q, q + kHop, ex->fxSigCur + 2);
  fixed_DC_Removal_v2(&ex->fxSigCur, kHop);

  // Pre-emphasis of the newest 400 outputs with the one before them, then the
  // symmetric window, zero padding and the doubling.
  int32_t* const frame = ex->fxFrame;
  for (int i = 0; i < kRegFrameLength; ++i)
    frame[i] = SubWrap(sig[i + 1], MulQ31(sig[i], kPreEmphasisQ31));
  for (int i = 0; i < kRegFrameLength; ++i)
    frame[i] = MulQ31Sat(frame[i], kiv::kFxHammingQ31[i < 200 ? i : kRegFrameLength - 1 - i]);
  std::fill(frame + kRegFrameLength, frame + kRegFftSize, 0);
  for (int i = 0; i <= kRegFftSize; ++i) frame[i] = ShlWrap(frame[i], 1);

  my_rfft_q31_p25(frame, ex->fxSpec);
  const int32_t* spectrum = ex->fxSpec;
  frame[0] = AbsSat(spectrum[0]);
  frame[kRegFftSize / 2] = AbsSat(spectrum[kRegFftSize]);
  for (int k = 1; k < kRegFftSize / 2; ++k) frame[k] = Magnitude(spectrum[2 * k], spectrum[2 * k + 1]);

  fixed_Mel_Filter_v2(frame, kiv::kFxMelStartBins, kiv::kFxMelWidths, kiv::kFxMelWeightsQ30);
  for (int i = 0; i < kRegMelBands; ++i) {
    const int32_t v = frame[i] >> 1;
    // log2(v / 32) in Q18 times ln 2 in Q30, taken to 2^-22 units.
    frame[i] =
        v == 0 ? kLogOfZero
               : static_cast<int32_t>((static_cast<int64_t>(fiLog2_p25(v, 5, 10)) * kLn2Q30) >> 27);
  }
}
