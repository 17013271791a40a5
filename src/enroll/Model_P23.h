// The P2.3 part of the model: the configuration of the p2.3/ folder, one
// pre-trained network per sub-model, and the enrollment that turns the user's
// utterances into the final layers' rows 0 and 1.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "enroll/EnrollerConfig.h"
#include "kiv_byte_data.h"
#include "features/Feature.h"
#include "features/FeatureBuffer.h"
#include "nnet/EnrollModel.h"

inline constexpr int kMaxHistorySize = 10;
inline constexpr int kMaxLne = 10;
// Parts of an enrollment that run at once.
inline constexpr int kEnrollThreads = 8;


struct DecodeRange {
  int32_t start;
  int32_t end;
  int32_t step;
};

struct TestCommonConfigs {
  int32_t version;
  int32_t num_sub_model;
  DecodeRange decode_range;
  bool flag;
};

struct ThresholdSet {
  int32_t num_lne;
  float lne[kMaxLne];
  float threshold[kMaxLne + 1];
};

struct IarModeConfigs {
  bool enabled;
  float timeout;  // seconds
  int32_t num_history_size;
  int32_t utt_score_history_size[kMaxHistorySize];
};

struct IarModeThresholdSets {
  ThresholdSet by_history[kMaxHistorySize];
  ThresholdSet high_median;
  ThresholdSet low_median;
  ThresholdSet fallback;
};

struct TestConfigs {
  int32_t version;
  IarModeConfigs iar;
  IarModeThresholdSets sets[2];  // mode flag off, mode flag on
};

struct P23Result {
  int32_t status;  // 20001 or 20002
  double score;
};

struct SubModelStates_P23 {
  char model_path[1024];
  int32_t num_enroll_models;
  nnet_EnrollModelStruct enroll_model;
  nnet_EnrollModelStruct* extra_enroll_models;
  P23Result results;
  float* spk_embed;
  Feature spk_embed_feat;
  Feature score_feat;
  Feature utt_embed;
  bool accepted;
  bool odt_updated;
  timespec last_update_time;
  float max_score;
  FeatureBuffer score_history;
  FeatureBuffer score_history_pending;
  FeatureBuffer score_history_work;
  TestConfigs test_cfg;
};

struct Model_P23 {
  int32_t caller_int;
  P23Result results;
  char si_dir[1024];
  char debug_dir[1024];
  ByteDataSection enrolled_data;
  EnrollCommonConfigs enroll_cfg_common;
  TestCommonConfigs test_cfg_common;
  DiagnosisConfigs diagnosis_cfg;
  VadConfigs vad_cfg;
  SubModelStates_P23 sub_model_states[kMaxSubModels];
  bool engine_held;  // the convolution engine's reference taken at init, until release
};

// The record of the patch block attached to the container.
struct p23_buffer_t {
  bool has_p23;
  char* p23_ptr;
  uint32_t p23_size;  // a multiple of 128
  uint64_t p23_version;
};

// 1 on success, 0 when a network cannot be set up; throws on a configuration error.
int Model_P23_InitAndLoadSi(Model_P23* p, int caller_int, const char* si_dir_p23,
                            const char* debug_dir);
int InitModelStates_Sub(Model_P23* p, int i);

// Loaders of the p1 and p1_<i> files; each throws on a bad value.
int LoadDecodeRange(DecodeRange* range, FILE* f);
int LoadBool(bool* value, FILE* f);
int LoadVersion(int* version, FILE* f);
int LoadIarModeConfigs(IarModeConfigs* cfg, FILE* f);
int LoadIarModeThresholdSet(IarModeThresholdSets* sets, const IarModeConfigs* cfg, FILE* f);
int LoadThresholdSet(ThresholdSet* set, FILE* f);

// Whether enrolling replaces row 1 of the network's final layer with the background
// set's mean (AffineReInit All), so that it needs a background set.
bool ReplacesBackgroundRow(const nnet_EnrollModelStruct* m);
// The threaded computation; patches go to f. Throws on every failure.
int Model_P23_Enroll(Model_P23* p, FILE* f, const FeatureArk* user, const FeatureArk* background,
                     int num_threads);
// Gives back the copies an earlier call left, then makes zeroed slots for those of
// parts 1..n-1 of every sub-model, counted so that a release gives back whatever a
// part loads into them. Loads nothing.
void EnrollModelInit(Model_P23* p, int n);
// Loads part t's copies (1 <= t < n of the last EnrollModelInit) from the network
// files on the calling thread and checks them against copy 0; each part of an
// enrollment does this first. Parts may load at once. Throws on a failure.
void EnrollModelLoadPart(Model_P23* p, int t);
// The body of one part (thread entry): loads the part's copies, then embeds
// utterances of every part until none is left. Never throws: a failure is kept in
// the part's record for the caller.
void* EnrollModelStep_parallel(void* args);
void EnrollModelFinal(Model_P23* p, FILE* f);

// Starts one worker; 0 on success as pthread_create answers. Replaceable so that
// tests can refuse workers; returns the one replaced.
using EnrollThreadStarter = int (*)(pthread_t* thread, void* (*entry)(void*), void* args);
EnrollThreadStarter SetEnrollThreadStarter(EnrollThreadStarter starter);

int Model_P23_Reset(Model_P23* p);
int Model_P23_Release(Model_P23* p);
