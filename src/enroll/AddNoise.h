// Noise augmentation: the SNR grid and the mixing of one noise recording into one
// padded utterance at a target SNR, the noise piece placed by rand().
#pragma once

#include "enroll/EnrollerConfig.h"
#include "enroll/PcmUtils.h"

struct TrainData;

// The grid from snr_start to snr_end (inclusive) by snr_step, each value truncated
// to whole dB; at most 20 values. Non-finite bounds or steps are refused.
int SetSNRs(TrainData* train_data, const EnrollCommonConfigs* cfg);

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
