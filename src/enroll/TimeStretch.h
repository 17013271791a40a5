// Time stretch by waveform-similarity overlap-add: 160-sample frames taken at a
// hop of 80 x speed, each moved within a tolerance to where it best continues the
// previous one, overlap-added at a hop of 80. A speed above 1 shortens.
#pragma once

#include "enroll/EnrollerConfig.h"
#include "enroll/PcmUtils.h"

struct TrainData;

// The grid from speed_start to speed_end (inclusive) by speed_step, at most 20
// factors. Non-finite bounds or steps and factors that are not positive are refused.
int SetSpeed(TrainData* train_data, const EnrollCommonConfigs* cfg);

// The lag, -maxLag .. maxLag - 1, at which ref best matches window, from the
// band-limited FFT cross-correlation; 0 when nothing correlates positively.
int getXcorrelationDelaySample4TimeStrech(const float* window, const float* ref, int windowLen,
                                          int refLen, int maxLag);

// Stretches the linear segment x into out (reset first); returns the output length.
// A length that does not fit out is refused before anything is written.
uint32_t TimeStretchPcm(PcmBuffer* out, const PcmBuffer* x, float speed);

// The speed copies of an augmented group whose first slot is first, from the
// voice-activity slot vad_idx: one padded copy per speed after the noisy copies.
int AppendSpeedCopies(TrainData* train_data, uint32_t first, int vad_idx);
