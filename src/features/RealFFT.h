// A fast real FFT for the front end: a half-length complex FFT (Stockham radix-2
// over split real and imaginary arrays, twiddles from one table) and the split of
// its output into the real transform.
#pragma once

namespace kiv::features {

inline constexpr int kRealFftMaxOrder = 10;

// In-place forward real DFT of n = 2^m values (1 <= m <= kRealFftMaxOrder), output in
// half-complex order. Unnormalised.
void RealFftHalfComplex(float* buffer, int m);

}  // namespace kiv::features
