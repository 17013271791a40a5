// A fast real FFT for the front end: a half-length complex FFT and the split of its
// output into the real transform. The complex FFT is Stockham radix-4 over split
// real and imaginary arrays, with one radix-2 stage last for an odd order and
// twiddles from tables; its 256 points (the front end's 512) run as a 16 x 16
// four-step pass of 16-point radix-4 transforms instead.
#pragma once

namespace kiv::features {

inline constexpr int kRealFftMaxOrder = 10;

// In-place forward real DFT of n = 2^m values (1 <= m <= kRealFftMaxOrder), output in
// half-complex order. Unnormalised.
void RealFftHalfComplex(float* buffer, int m);

}  // namespace kiv::features
