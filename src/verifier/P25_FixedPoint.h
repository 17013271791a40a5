// Integer building blocks of the fixed-point log-mel path. Every 32-bit sum,
// difference and left shift wraps (done in unsigned arithmetic), as the target's
// integer unit does.
#pragma once

#include <cstdint>

namespace kiv {

// The Q31 product with its lowest bit cleared: (a * b >> 32) * 2.
inline int32_t MulQ31(int32_t a, int32_t b) {
  const auto high = static_cast<uint32_t>((static_cast<int64_t>(a) * b) >> 32);
  return static_cast<int32_t>(high << 1);
}
inline int32_t AddWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t SubWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t ShlWrap(int32_t a, int n) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) << n);
}

}  // namespace kiv

// 512-point forward real FFT of 512 Q31 samples, scaled by 1/512: output[2k] and
// output[2k + 1] hold bin k (k = 0..511; bins 257..511 are the conjugates, the
// imaginary parts of bins 0 and 256 are 0). input is the working buffer and is
// destroyed.
void my_rfft_q31_p25(int* input, int* output);

// Filters n new raw samples in place behind *cursor and advances it by n: with r
// the cursor, r[0] is the last output, r[1] the last raw sample, r[2..n+1] the new
// ones; r[1..n] become outputs and r[n+1] keeps the newest raw sample.
void fixed_DC_Removal_v2(int** cursor, int n);
// About 8 * sqrt(value) for base 64 (the only base the front end uses): a
// normalised five-term series, within 2% from 32 up; below 32 it lies above.
// base must be positive.
int txpSqrt_p25(int value, int base);
// log2(x / 2^q) in fixed point with (q + 31) / 2 fraction bits, n of them
// computed; saturates to the plain integer 30 - q from x = 2^(31 - q) up and gives
// -2^30 for x <= 0. q must lie in 0..30.
int fiLog2_p25(int x, int q, int n);
// The 40 mel sums of the magnitudes, in place over mag[0..39]; weights in Q30.
void fixed_Mel_Filter_v2(int* mag, const int* startBins, const int* widths, const int* weights);
