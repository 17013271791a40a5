// TrainData: everything an enrollment learns from. The cyclic input of the current
// attempt; per accepted utterance its raw recording, voice-activity segment and
// padded form; the augmented copies of every padded utterance with their features;
// the noise recordings; the fixed background set with its features. Every buffer
// is allocated once at init at its largest size.
//
// Utterance selectors: -2 the next free slot, -1 the last pushed one, 0.. a slot.
// Augmented group of utterance slot u (g = num_aug_per_raw + 1 slots from u * g):
// the clean copy, then noise j at SNR k at 1 + j * num_snr + k, then one copy per
// speed.
#pragma once

#include <cstdint>

#include "enroll/EnrollerConfig.h"
#include "enroll/FolderUtils.h"
#include "enroll/PcmUtils.h"
#include "features/Feature.h"
#include "features/MFCC.h"

inline constexpr uint32_t kUttSamples = 96000;    // 6 s: every utterance buffer
inline constexpr uint32_t kPadLead = 32000;       // 2 s up to the end of speech
inline constexpr uint32_t kPadTrail = 16000;      // 1 s after it
inline constexpr int kMaxRawPcm = 10;             // utterances required at most
inline constexpr int kRawSlots = kMaxRawPcm + 1;  // one more for the attempt
inline constexpr int kMaxRecordings = 100;        // per list
inline constexpr int kMaxAugmentedUtt = 11 * (100 + 1);
inline constexpr int kMaxGrid = 20;         // SNRs or speeds
inline constexpr int kFeatureFrames = 600;  // allocated per block
inline constexpr int kFeatureDim = 40;
inline constexpr int kSegmentStartFrame = 80;  // frames kept of a padded utterance
inline constexpr int kSegmentEndFrame = 200;
// A noise or background recording longer than this is refused before it is read.
inline constexpr uint32_t kMaxRecordingSamples = 16000 * 300;

struct TrainData {
  uint32_t num_raw_pcm;
  uint32_t num_aug_per_raw;
  uint32_t num_augmented_utt;
  uint32_t num_failed_vad;
  uint32_t num_valid_vad;
  uint32_t num_snr;
  int32_t* snrs;  // kMaxGrid entries, process-wide
  uint32_t num_speed;
  float* speeds;  // kMaxGrid entries, process-wide
  uint32_t pushed_raw_pcm_num;
  uint32_t pushed_vad_pcm_num;
  uint32_t pushed_pad_pcm_num;
  uint32_t pushed_augmented_pcm_num;
  uint32_t pushed_feature_num;
  uint32_t vad_start_sample[kRawSlots];
  uint32_t vad_end_sample[kRawSlots];
  PcmBuffer stretch_pcm;
  PcmBuffer input_pcm;
  PcmBuffer raw_pcm[kRawSlots];
  PcmBuffer vad_pcm[kRawSlots];
  PcmBuffer pad_pcm[kRawSlots];
  PcmBuffer aug_pcm[kMaxAugmentedUtt];
  Feature feat[kMaxAugmentedUtt];
  char list_path[kPathCapacity];
  uint32_t num_noise;
  char noise_pcm_path[kMaxRecordings][kPathCapacity];
  PcmBuffer noise_pcm[kMaxRecordings];
  uint32_t num_bkd;
  uint32_t num_bkd_augmented;
  char bkd_pcm_path[kMaxRecordings][kPathCapacity];
  PcmBuffer bkd_pcm[kMaxRecordings];
  PcmBuffer bkd_pad[kMaxRecordings];
  Feature bkd_feat[kMaxRecordings];
};

// p23Dir holds the lists nl and bkd; the recordings they name are in supplementDir.
int InitTrainData(TrainData* train_data, const EnrollCommonConfigs* cfg, uint32_t num_raw_pcm,
                  const char* p23Dir, const char* supplementDir, FeatureExtractor* fe);
// Safe after a failed init: entries never initialised are skipped.
int ReleaseTrainData(TrainData* train_data);

int SetNumRawPcmInTrainData(TrainData* train_data, int num_raw_pcm);
int GetNumRawPcmInTrainData(TrainData* train_data, int* num_raw_pcm);
int GetNumPushedRawPcmInTrainData(TrainData* train_data, int* num);
bool IsReadyToEnroll(const TrainData* train_data);

// Slot numbers of a selector.
int GetRawPcmIdx(const TrainData* train_data, int utt_idx);
int GetVadPcmIdx(const TrainData* train_data, int utt_idx);
int GetPadPcmIdx(const TrainData* train_data, int utt_idx);
int GetDiagnoseUttIdx(const TrainData* train_data, int utt_idx);

PcmBuffer* GetInputPcm(TrainData* train_data);
PcmBuffer* GetRawPcm(TrainData* train_data, int utt_idx);
PcmBuffer* GetVadPcm(TrainData* train_data, int utt_idx);
PcmBuffer* GetPadPcm(TrainData* train_data, int utt_idx);
PcmBuffer* GetAugPcm(TrainData* train_data, int utt_idx);
Feature* GetFeat(TrainData* train_data, int utt_idx);

// Every raw recording passes: 10004.
int DiagnoseRawPcmBuffer(TrainData* train_data, int utt_idx);

int PushToCyclicPcmBuffer(TrainData* train_data, const short* pcm, uint32_t n);
int ResetCyclicPcmBuffer(TrainData* train_data);
int CyclicToRawPcmBuffer(TrainData* train_data, int utt_idx);
// Maps two absolute input indices onto the raw recording of the slot and keeps them.
int SaveCyclicToRawVad(TrainData* train_data, int utt_idx, uint32_t* start, uint32_t* end,
                       uint32_t startSample, uint32_t endSample);
int ClearRawPcmBuffer(TrainData* train_data, int utt_idx);
int NextRawPcmBuffer(TrainData* train_data);
int PrevRawPcmBuffer(TrainData* train_data);
int NextValidVad(TrainData* train_data);
int NextFailedVad(TrainData* train_data);

int RawToVadPcmBuffer(TrainData* train_data, int utt_idx, uint32_t s, uint32_t e);
int RawToPadPcmBuffer(TrainData* train_data, int utt_idx, uint32_t s, uint32_t e, uint32_t lead,
                      uint32_t trail);
int VadToPadPcmBuffer(TrainData* train_data, int utt_idx, uint32_t lead, uint32_t trail);

// The augmented group of one utterance: clean, noisy and stretched copies.
int PadToAugmentPcmBuffer(TrainData* train_data, int utt_idx);
// The speed copies of an augmented group whose first slot is first, from the
// voice-activity slot vad_idx: one padded copy per speed after the noisy copies.
int AppendSpeedCopies(TrainData* train_data, uint32_t first, int vad_idx);
// Features of one utterance's augmented group.
int ExtractFeature(TrainData* train_data, int utt_idx, FeatureExtractor* fe);

int PadPcmBufferBkd(TrainData* train_data, uint32_t lead, uint32_t trail);
int AugmentPcmBufferBkd(TrainData* train_data);
int ExtractFeatureBkd(TrainData* train_data, FeatureExtractor* fe);

// Reads a list file (a count of at most max_num_pcm, then that many names) and the
// recordings it names in pcm_dir, taking the scramble mask off every sample.
int LoadPcmBufferArray(PcmBuffer* bufs, char (*paths)[kPathCapacity], uint32_t* num_pcm,
                       uint32_t max_num_pcm, const char* pcm_dir, const char* list_path);

// srand(0): every augmentation of the process repeats.
int SetRandSeed();
