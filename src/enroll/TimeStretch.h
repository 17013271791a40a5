// Time stretch by waveform-similarity overlap-add: 160-sample frames taken at a
// hop of 80 x speed, each moved within a tolerance to where it best continues the
// previous one, overlap-added at a hop of 80. A speed above 1 shortens.
#pragma once

#include <cstdint>

#include "enroll/EnrollerConfig.h"
#include "enroll/PcmUtils.h"

// The longest segment stretched (200 blocks of 160 samples) and the buffer that
// takes its stretched copy.
inline constexpr uint32_t kStretchMaxInput = 32000;
inline constexpr uint32_t kStretchMaxOutput = 96000;

// The grid from speed_start to speed_end (inclusive) by speed_step into speeds (20
// entries), its length into *num_speed. Non-finite bounds or steps, factors that are
// not positive and factors that stretch the longest segment past kStretchMaxOutput
// are refused.
int SetSpeed(float* speeds, uint32_t* num_speed, const EnrollCommonConfigs* cfg);

// The lag, -maxLag .. maxLag - 1, at which ref best matches window, from the
// band-limited FFT cross-correlation; 0 when nothing correlates positively.
int getXcorrelationDelaySample4TimeStrech(const float* window, const float* ref, int windowLen,
                                          int refLen, int maxLag);

// Stretches the linear segment x into out (reset first); returns the output length.
// A length that does not fit out is refused before anything is written.
uint32_t TimeStretchPcm(PcmBuffer* out, const PcmBuffer* x, float speed);
