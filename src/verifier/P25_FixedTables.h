// Constant tables of the fixed-point log-mel path (data written by
// tools/reference/fixed_tables.py); the FFT's own tables are in kiv_fft_q31.h.
#pragma once

#include <cstdint>

namespace kiv {

inline constexpr int kFxMelBands = 40;
inline constexpr int kFxMelWeightCount = 533;

// trunc(w * (2^31 - 1)) of the float Hamming window's first half (400 points).
extern const int32_t kFxHammingQ31[200];
// The float mel bank's windows: first bin, width and weights (Q30, window after
// window, each weight taken to 5 decimals before scaling).
extern const int32_t kFxMelStartBins[kFxMelBands];
extern const int32_t kFxMelWidths[kFxMelBands];
extern const int32_t kFxMelWeightsQ30[kFxMelWeightCount];

}  // namespace kiv
