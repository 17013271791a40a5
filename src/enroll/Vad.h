// Voice activity detector: finds, block by block, where a spoken utterance ends.
// It learns the noise spectrum from the first spectra after a reset, compares a
// 17-spectrum mean with it band by band, and reports the end of a segment once
// enough silence follows enough speech, or a time-out.
//
// Blocks are 160 samples counted from the reset; the first only primes the DC
// blocker, so spectrum b belongs to block b + 1.
#pragma once

#include <cstdint>

#include "enroll/EnrollerConfig.h"

inline constexpr uint32_t kVadContinue = 10002;
inline constexpr uint32_t kVadTimeOut = 10003;
inline constexpr uint32_t kVadSegmentEnd = 990009;

inline constexpr int kVadBlock = 160;
inline constexpr int kVadRing = 402;
inline constexpr int kVadBands = 129;
inline constexpr int kVadHistory = 17;
inline constexpr int kVadRecords = 600;
inline constexpr int kVadMaxWarmUp = 200;

struct VadInitParameters {
  float snr_threshold;                  // dB on the band-SNR sum
  int32_t start_bin;                    // first band compared and learned
  int32_t end_bin;                      // end band, exclusive
  float alpha_init;                     // noise smoothing before any speech
  float alpha_after_speech_start;       // noise smoothing once speech was seen
  int32_t update_noise_wait_frame_num;  // non-speech decisions before the noise adapts again
  int32_t init_garbage_length;          // spectra not used to learn the noise
  int32_t init_silence_length;          // spectra up to this one learn the noise
  int32_t silence_count_th;             // consecutive non-speech decisions that end a segment
  int32_t speech_count_th;              // a segment needs more speech decisions than this
  int32_t no_speech_count_th;           // time-out in blocks
  int32_t warm_up_count_th;             // no segment ends before this block count
};

struct VadResults {
  uint32_t status;            // kVadContinue, kVadTimeOut or kVadSegmentEnd
  int32_t frame_count;        // blocks since the reset, the current one included
  int32_t start_frame;        // segment: first block (end_frame - speech decisions)
  int32_t end_frame;          // segment: block at which the speech ended (exclusive)
  int32_t segment_frame_num;  // end_frame - start_frame
  int32_t speech_flag;        // the latest decision was speech
  float noise_level;          // mean log energy of the noise
  float speech_snr_db;        // segment: 10 log10 of the mean band-SNR sum of speech
};

struct Vad {
  VadResults results;
  VadInitParameters params;
  int32_t ring_index;  // newest DC-free output in sample_ring
  int32_t frame_count;
  int32_t spectra_count;  // 0 before the priming block, then 1 + spectra computed
  float log_energy;
  float smoothed_energy;
  float sample_ring[kVadRing];
  int16_t frame[kVadBlock];
  float hamming[400];
  int32_t speech_count;
  int32_t silence_count;
  int32_t nonspeech_total;
  int32_t flag_ring[kVadRecords + 1];
  int32_t flag_linear[kVadRecords + 1];
  float snr_ring[kVadRecords + 1];
  float snr_linear[kVadRecords + 1];
  float noise_level;
  float speech_snr_db;
  float snr_acc;
  float spec_hist[kVadHistory][kVadBands];  // spectrum b in row (b - 1) mod 17
  float noise_spec[kVadBands];
};

int InitVadParameters(VadInitParameters* params);
// The eleven values of pv0; the warm-up starts at 0.
int LoadVadParameters(VadInitParameters* out, const VadConfigs* cfg);
int InitVadResults(VadResults* results);
int InitVad(Vad* vad, const VadInitParameters* params);
// Back to the state after InitVad; parameters and window stay.
int ResetVad(Vad* vad);
int ReleaseVad(Vad* vad);
// The checks that ApplyVad makes of a block, run on a copy: 1, or a failed check
// with nothing changed.
int CheckVadBlock(const Vad* vad, const short* pcm, int sampleNumber);
// One block of exactly 160 samples; returns the new results.status.
int ApplyVad(Vad* vad, const short* pcm, int sampleNumber);

// The longest time-out taken: a day, far beyond any attempt, and small enough that
// its block count and the milliseconds read back stay exact.
inline constexpr int kVadMaxTimeOutMs = 86400000;

// Whole seconds only: 2999 ms give 200 blocks. Negative values and values above
// kVadMaxTimeOutMs are refused and change nothing.
int SetVadTimeOut(Vad* vad, int milliseconds);
int GetVadTimeOut(Vad* vad, float* milliseconds);
int SetWarmUpFrameNum(Vad* vad, int warm_up_count_th);
int GetWarmUpFrameNum(Vad* vad, int* warm_up_count_th);
