// Noise and background recordings of the input folder are stored with every
// sample combined by exclusive-or with this mask; the loader takes it off again.
// The folder generator applies the same constant.
#pragma once

#include <cstdint>

inline constexpr uint16_t kPcmScrambleMask = 0xA55A;

// Its own inverse: scrambles a clean sample and unscrambles a stored one.
inline int16_t ScramblePcmSample(int16_t sample) {
  return static_cast<int16_t>(static_cast<uint16_t>(sample) ^ kPcmScrambleMask);
}
