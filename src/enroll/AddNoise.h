// Noise augmentation: the SNR grid and the mixing of one noise recording into one
// padded utterance at a target SNR, the noise piece placed by rand().
#pragma once

#include <cstdint>

#include "enroll/EnrollerConfig.h"
#include "enroll/PcmUtils.h"

// The grid from snr_start to snr_end (inclusive) by snr_step into snrs (20 entries),
// its length into *num_snr; each value truncated to whole dB. Non-finite bounds or
// steps are refused.
int SetSNRs(int32_t* snrs, uint32_t* num_snr, const EnrollCommonConfigs* cfg);

// The shortest noise recording from which every draw of AddNoise reads a piece of n
// samples: the piece starts at most at len / 2, rounded down, and may end at index
// len (the write position). Exact while len is below 2^24.
constexpr uint32_t MinNoiseSamples(uint32_t n) { return n < 2 ? 1 : 2 * n - 3; }

// Root mean square of n samples from absolute index start on, wrapping at the
// buffer's pushed count; NaN for n < 1 or an empty buffer.
float GetSegmentAvgMag(const PcmBuffer* buf, int start, int n);

// out = clean + a piece of noise from a random start in its first half, scaled to
// (speech_avg_mag / noise level) * 10^(-targetSnr / 10); each sum keeps its low 16
// bits. Draws exactly one rand() value, before any check.
int AddNoise(PcmBuffer* out, const PcmBuffer* clean, const PcmBuffer* noise, float speech_avg_mag,
             float targetSnr);

// The gain AddNoise applies, before its conversion to float.
double GetNoiseGain(double speech, double snr, double noise);
