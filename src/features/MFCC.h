// The log-mel front end: 16 kHz PCM in hops of 160 samples to 40 log-mel frames
// (400-sample frames, 512-point FFT magnitudes, 40 triangular mel windows, natural
// log), kept in a 600-frame ring and normalised per utterance by sliding CMVN.
//
// Frame k covers samples 160k - 80 .. 160k + 319 of the stream (80 priming zeros);
// the first hop after a reset emits no frame.
#pragma once

#include <cstdint>

#include "features/Feature.h"
#include "features/FeatureBuffer.h"

// One triangular window of a filter bank; a bank is a chain of them.
struct MelWindowStruct {
  int32_t start;  // first FFT bin covered
  int32_t len;    // bins covered
  float* coef;    // len weights, from the tracker
  MelWindowStruct* next;
};

struct FeatureExtractionResults {
  uint8_t has_feature;  // the last hop emitted a frame
  int64_t frame_num;    // hops since the reset; frames emitted is one less
  float noise_level;    // 10th percentile of recent band energies (natural log)
  Feature feature;      // FLOAT32 1 x 1 x 40, the newest frame
  FeatureBuffer raw_feat_buf;   // 600 x 40, every emitted frame
  FeatureBuffer cmvn_feat_buf;  // 600 x 40, linearised and normalised by the wrappers
};

struct FeatureExtractionStates {
  MelWindowStruct mel_window;  // head of the 40-window chain
  float hamming_half[200];
  int32_t ring_pos;            // the DC blocker's position in dc_ring
  FeatureBuffer energy_hist;   // 600 x 1, log band energies of non-silent hops
  FeatureBuffer energy_sorted; // 600 x 1, the retained energies in ascending order
  float dc_ring[402];
};

struct FeatureExtractor {
  FeatureExtractionResults results;
  FeatureExtractionStates states;
};

inline constexpr int kMfccHop = 160;
inline constexpr int kMfccFrameLength = 400;
inline constexpr int kMfccDim = 40;
inline constexpr int kMfccRingFrames = 600;

int init_MFCC_FE(FeatureExtractor* fe);
int release_MFCC_FE(FeatureExtractor* fe);
int reset_MFCC_FE(FeatureExtractor* fe);
void ResetUtt(FeatureExtractionResults* results, FeatureExtractionStates* states);

// One hop of exactly 160 samples.
int compute_MFCC_FE(FeatureExtractor* fe, const int16_t* pcm, int sampleNum);
// CMVN over the retained frames, or over frames [seg_start_frame, seg_end_frame),
// into cmvn_feat_buf.
int compute_CMVN_MFCC(FeatureExtractor* fe);
int compute_segment_CMVN_MFCC_internal(FeatureExtractor* fe, int seg_start_frame,
                                       int seg_end_frame);
// The normalised segment into out (FLOAT32, dim 40, capacity for the segment).
int compute_segment_CMVN_MFCC(FeatureExtractor* fe, Feature* out, int seg_start_frame,
                              int seg_end_frame);
// Reset, every hop of pcm (a whole number of hops), then the normalised segment.
int compute_whole_utt_CMVN_MFCC(FeatureExtractor* fe, Feature* out, const int16_t* pcm,
                                int sampleNum, int seg_start_frame, int seg_end_frame);
// compute_whole_utt_CMVN_MFCC for count utterances of sampleNum samples each:
// outs[i] gets what it gives for pcms[i], bit for bit, computing only what out
// holds (the spectra of the segment's frames) and running the utterances' DC
// blockers side by side. The extractor is left holding the last utterance's
// segment frames, zeros before them, and no noise level.
int compute_segment_utts_CMVN_MFCC(FeatureExtractor* fe, Feature* const* outs,
                                   const int16_t* const* pcms, int count, int sampleNum,
                                   int seg_start_frame, int seg_end_frame);

// DC blocker z[t] = x[t] - x[t-1] + 0.999 z[t-1] over n new samples stored at
// pos + 2 .. pos + n + 1 of the ring; ring[pos] is the last output, ring[pos + 1]
// the last input.
void RemoveDC(float* ring, int ring_size, int* pos, int n);
// In-place real FFT of n = 2^m values in half-complex order: buffer[k] = Re X[k]
// for k <= n/2, buffer[n - k] = Im X[k] for 0 < k < n/2.
void ToSpectrum(float* buffer, int n, int m);
// The n / 2 + 1 magnitudes |X[k]| of a half-complex spectrum of n values.
void SpectrumMagnitudes(const float* spectrum, float* mag, int n);
// Writes the weighted sum of each window of the chain to spectrum[0], [1], ...
void ApplyMelFilter(float* spectrum, const MelWindowStruct* bank);

// Replaces an all-zero block by the dither s[k] = (int)(2 sin k - 1); true when it
// did (the block was silent).
bool DitherSilentBlock(int16_t* block, int n);
