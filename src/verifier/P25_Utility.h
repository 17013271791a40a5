// The verifier's per-hop signal estimators: late-reverberation removal from a
// magnitude spectrum, a band signal-to-noise ratio with a tracked noise floor and
// speech marks, the log level of a bin range, and an energy detector that counts
// consecutive speech hops. Each has init, reset, release and one apply per hop.
// Spectra are the magnitudes of bins 0..N/2 that AmplitudeComputer produces.
#pragma once

#include <cstdint>

#include "verifier/P25_RegMfccExtractor.h"

inline constexpr int kSnrBands = 16;
inline constexpr int kSnrHistoryRows = 17;
inline constexpr int kSnrNoiseElements = 129;
inline constexpr int kSnrMaxBins = 257;
inline constexpr int kSpeechCntHop = 160;
inline constexpr int kSpeechCntRing = 19;

struct DeReverber {
  int32_t bins;            // bins processed, from bin 1
  float lateWeight;        // 10^-1.5
  BinCircularBuffer ring;  // smoothed power, bins + 1 floats x 5 slots
};

struct NoiseLevelComputer {
  int32_t startBin;
  int32_t endBin;  // exclusive
};

// A noise spectrum in a full form (one value per element) or a partial one (one
// per band, in data[0..bands-1]). Element 0 stands apart; band b covers elements
// b * binsPerBand + 1 .. b * binsPerBand + binsPerBand.
struct NoiseBuffer {
  float* data;  // elemCount floats
  int32_t partial;
  int32_t elemCount;
  int32_t bands;
  int32_t binsPerBand;
};

// The last slotCount values pushed.
struct HistoryValueWrapper {
  float* slots;
  int32_t writePos;
  int32_t slotCount;
};

struct SnrEstimator {
  int32_t speechRun;     // consecutive hops judged not noise-like
  int32_t speechEnd;     // hop number of the last speech-to-noise change
  int32_t speechStart;   // hop number of the last noise-to-speech change
  int32_t speechLength;  // hops of the last speech stretch
  int32_t prevSpeech;
  float bandHist[kSnrHistoryRows][kSnrBands];  // row = hop mod 17
  float snrDb;
  float thrLow;                   // base + 3 dB
  float thrHigh;                  // base + 12 dB
  int32_t base;                   // the owner stores it before init
  NoiseBuffer noise;              // 129 elements, 16 bands of 8
  HistoryValueWrapper ratioHist;  // 100 ratios
  int32_t frameIndex;             // hops since reset
};

struct SpeechCntComputer {
  float vadThdInDb;            // pn1 CFG_vadThdInDb, 8 dB
  float initNoiseEstLength;    // pn1 CFG_initNoiseEstLength, 40 hops
  float frame[kSpeechCntHop];  // the hop, high-pass filtered
  float xPrev;
  float yPrev;
  int32_t frameIndex;
  int32_t nonSpeechRun;
  int32_t speechCount;  // the result
  int32_t speechFlag;
  float noiseLevel;  // mean absolute amplitude of the noise
  float thresholdDb;
  int32_t initFrames;
  float energyRing[kSpeechCntRing];  // slot = frameIndex mod 19
};

int DeReverber_init(DeReverber* dr, int bins);
int DeReverber_reset(DeReverber* dr);  // keeps the history
int DeReverber_release(DeReverber* dr);
// Rewrites mag[1..bins]: each magnitude loses the amplitude of a -15 dB copy of
// the smoothed power of four hops earlier, never more than half.
void DeReverber_apply(DeReverber* dr, float* mag);

int NoiseLevelComputer_init(NoiseLevelComputer* nl, int startBin, int endBin);
int NoiseLevelComputer_reset(NoiseLevelComputer* nl);
int NoiseLevelComputer_release(NoiseLevelComputer* nl);
// The natural log of the summed bins, -50 below 1.9287e-22.
int NoiseLevelComputer_apply(NoiseLevelComputer* nl, const float* spectrum, float* out);

// 0 and no storage when the bands do not fit the elements.
int NoiseBuffer_init(NoiseBuffer* nb, int elemCount, int bands, int binsPerBand);
int NoiseBuffer_reset(NoiseBuffer* nb);
int NoiseBuffer_release(NoiseBuffer* nb);
float* NoiseBuffer_ptr(NoiseBuffer* nb);
int NoiseBuffer_size(const NoiseBuffer* nb);
// Band means into data[0..bands-1]; 0 when already partial.
int NoiseBuffer_switch_partial(NoiseBuffer* nb);
// Every element of a band takes the band's value; 0 when already full.
int NoiseBuffer_switch_full(NoiseBuffer* nb);

int HistoryValueWrapper_init(HistoryValueWrapper* h, int slotCount);
int HistoryValueWrapper_reset(HistoryValueWrapper* h);
int HistoryValueWrapper_release(HistoryValueWrapper* h);
void HistoryValueWrapper_push(HistoryValueWrapper* h, float value);
float HistoryValueWrapper_sum(HistoryValueWrapper* h);

// base must be stored first.
int SnrEstimator_init(SnrEstimator* snr);
int SnrEstimator_reset(SnrEstimator* snr);
int SnrEstimator_release(SnrEstimator* snr);
// One hop of bins magnitudes (at most 257; only spectrum[0..bins-1] is read). The
// first 20 hops after init or reset learn the noise spectrum.
int SnrEstimator_apply(SnrEstimator* snr, const float* spectrum, int bins);

// Reads its two settings from the parameter dictionary; calling it again restarts.
int SpeechCountComputer_init(SpeechCntComputer* sc);
// One hop of exactly 160 samples; *outCount = consecutive speech hops, 0 on a
// non-speech hop.
int SpeechCountComputer_apply(SpeechCntComputer* sc, const short* pcm, int* outCount);
