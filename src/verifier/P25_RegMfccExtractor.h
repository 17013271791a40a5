// The keyword verifier's own log-mel front end: per hop, the newest 400 samples
// after DC removal (pole 0.999), pre-emphasised (0.97) with the sample before them,
// a symmetric Hamming window, 512-point FFT magnitudes of bins 0..256, 40 mel sums
// (20 Hz to 8000 Hz) and the natural log, -50 below 1.9287e-22. The first call
// after a reset only primes the buffers; every later call yields one feature.
// Reverberation statistics of the magnitudes accumulate from the 22nd call.
#pragma once

#include <cstdint>

#include "features/MFCC.h"

inline constexpr int kRegMelBands = 40;
inline constexpr int kRegFrameLength = 400;
inline constexpr int kRegFftOrder = 9;
inline constexpr int kRegFftSize = 1 << kRegFftOrder;
// Calls before the reverberation statistics and the first-voiced hop start.
inline constexpr int kRegWarmupCalls = 21;

// fixedMode: where logMel comes from.
inline constexpr int32_t kRegFloatMel = 0;  // the float path with mel windows
inline constexpr int32_t kRegFixedMel = 1;  // the fixed-point path
// Any other value: the log of the magnitudes of bins 0..39, no mel windows.

// The front end's output per hop; the recognizer handler owns it.
struct RegFeature {
  int64_t frameCount;  // calls since the reset, the priming one included
  float logMel[kRegMelBands];
};

// mem[0..size-2] hold the newest DC-filtered samples oldest first, mem[size-1] the
// newest raw sample.
struct DcRemovalSigBuffer {
  float* mem;
  int32_t size;  // frame length + 2
};

using MelWindow = MelWindowStruct;

struct MfccHamming {
  float* win;    // the first half of the symmetric window
  int32_t half;  // n / 2
};

struct AmplitudeComputer {
  float* buff;    // size floats
  int32_t order;  // FFT of 2^order points
  int32_t size;   // 2^order + 1
};

// frames slots of bins floats; cur, nxt and last are float offsets into data.
struct BinCircularBuffer {
  float* data;
  int32_t size;  // bins * frames
  int32_t cur;
  int32_t nxt;
  int32_t last;
  int32_t bins;
  int32_t frames;  // at least 3
};

struct ReverbDetector {
  float reverbWeight;  // 0.06
  float smoothing;     // 0.9487
  int32_t startBin;    // 2
  int32_t endBin;      // FFT size / 2 + 1
  float directFrames;  // hops judged direct
  float directRatio;
  float magSum;
  float magMean;
  BinCircularBuffer ring;  // smoothed power per hop
  int32_t hopCount;
};

struct RegMfccExtractor {
  DcRemovalSigBuffer dcBuf;
  MelWindow mel;  // head of the 40-window chain
  MfccHamming hammingWin;
  ReverbDetector reverb;
  AmplitudeComputer amp;
  int32_t applyCount;            // calls since the reset
  float frame[kRegFftSize + 1];  // windowed frame, then magnitudes, then mel sums
  // Fixed-point path state.
  int32_t fxSig[402];
  int32_t fxFrame[kRegFftSize + 1];
  int32_t fxSpec[2 * kRegFftSize];
  int32_t* fxSigCur;
  int32_t* fxCopyCur;
  int32_t fixedMode;
};

int RegMfccExtractor_v2_init(RegMfccExtractor* extractor);
// Starts a segment; fixedMode and the tables stay.
int RegMfccExtractor_v2_reset(RegMfccExtractor* extractor);
// One hop of n samples (0..400). Sets *firstVoiced to the call's index when it is
// still 0, the call is the 22nd or later and a sample is nonzero.
int RegMfccExtractor_v2_apply(RegMfccExtractor* extractor, const short* pcm, int n,
                              RegFeature* feature, int* firstVoiced);
int RegMfccExtractor_release(RegMfccExtractor* extractor);
// The first version: the float path only.
int RegMfccExtractor_init(RegMfccExtractor* extractor);
int RegMfccExtractor_reset(RegMfccExtractor* extractor);
int RegMfccExtractor_apply(RegMfccExtractor* extractor, const short* pcm, int n,
                           RegFeature* feature, int* firstVoiced);
// 1 right after the priming call of a segment.
int RegMfccExtractor_isFirstWorkingApply(const RegMfccExtractor* extractor);

// The fixed-point path of one call, run before the float path when fixedMode is
// 1; leaves its 40 values in fxFrame[0..39] in units of 2^-22.
void RegMfccExtractor_fixedPointStep(RegMfccExtractor* extractor, const short* pcm,
                                     const RegFeature* feature);

int DcRemovalSigBuffer_init(DcRemovalSigBuffer* buff, int frameLength);
int DcRemovalSigBuffer_reset(DcRemovalSigBuffer* buff);
float* DcRemovalSigBuffer_ptr(DcRemovalSigBuffer* buff);
int DcRemovalSigBuffer_push(DcRemovalSigBuffer* buff, const short* pcm, int n);
int DcRemovalSigBuffer_release(DcRemovalSigBuffer* buff);

int MfccHamming_init(MfccHamming* hamming, int n);
// 0 and out untouched when n is not 2 * half; in place allowed.
int MfccHamming_apply(const MfccHamming* hamming, const float* in, int n, float* out);
int MfccHamming_release(MfccHamming* hamming);

int AmplitudeComputer_init(AmplitudeComputer* cpt, int order);
int AmplitudeComputer_reset(AmplitudeComputer* cpt);
// Magnitudes of bins 0..2^order/2 of the zero-padded input into out (may be in).
int AmplitudeComputer_apply(AmplitudeComputer* cpt, const float* in, int inLen, float* out);
int AmplitudeComputer_release(AmplitudeComputer* cpt);

// windowCount triangular windows from lowHz to 8000 Hz over fftSize-point bins;
// the second argument is not read.
int MelWindow_init(MelWindow* mel, int unused, int fftSize, int windowCount, float lowHz);
// Window i's weighted sum into spectrum[i], in chain order.
int MelWindow_apply(MelWindow* mel, float* spectrum);
int MelWindow_release(MelWindow* mel);
void _MelWindow_apply(MelWindowStruct* mel, float* spectrum);
int _MelWindow_release(MelWindowStruct* mel);

// 0 and no storage with fewer than 3 frames.
int BinCircularBuffer_init(BinCircularBuffer* ring, int bins, int frames);
int BinCircularBuffer_reset(BinCircularBuffer* ring);
int BinCircularBuffer_release(BinCircularBuffer* ring);
float* BinCircularBuffer_curBins(BinCircularBuffer* ring);
float* BinCircularBuffer_nxtBins(BinCircularBuffer* ring);
float* BinCircularBuffer_lastBins(BinCircularBuffer* ring);
// A slot written through nxtBins comes back through lastBins frames - 1 shifts later.
void BinCircularBuffer_shift(BinCircularBuffer* ring);

int ReverbDetector_init(ReverbDetector* detector, int frames, int fftSize);
int ReverbDetector_reset(ReverbDetector* detector);
int ReverbDetector_release(ReverbDetector* detector);
// One hop of endBin magnitudes.
void ReverbDetector_apply(ReverbDetector* detector, float* mag);
