// The recognizer's side of the model: rebuild a model from a speaker-model
// container, score utterances against the enrolled speaker with noise- and
// history-dependent thresholds, and pack the pre-trained P1.5/P2 models into a
// sub-model container.
#pragma once

#include <cstdint>
#include <ctime>

#include "enroll/Model.h"
#include "features/MFCC.h"

struct P23_test_load_recognizer_parameters {
  int32_t caller_int;
  const char* si_dir;  // null or empty: the folder stored in the container
  const char* debug_dir;
  ByteDataSection bindingModelData;  // the container's bytes
};

// The P1.5 and P2 blocks attached to a sub-model container.
struct p2_buffer_t {
  bool has_p15;
  bool has_p2;
  char* p15_ptr;
  char* p2_ptr;
  uint32_t p15_size;
  uint32_t p2_size;
  uint64_t p15_version;
  uint64_t p2_version;
};

// Builds a Model inside the caller's block from a container; 1, or throws.
int Model_LoadSpkModel(ByteDataSection* rtnRecognizerData, const P23_test_load_recognizer_parameters* parameters);
// The second half; answers the base model's version.
uint64_t Model_LoadSpkModel_internal(ByteDataSection* rtnRecognizerData,
                                     const P23_test_load_recognizer_parameters* parameters,
                                     uint64_t ver_in_spk_mdl);
int Model_LoadEnrolled(Model* model, ByteDataSection patch);
int Model_P23_LoadEnrolled(Model_P23* p, ByteDataSection patch);
int UpdateSpkEmbed(SubModelStates_P23* s);

// Scores one utterance; mode_flag picks the second group of threshold sets.
int Model_Eval(Model* model, FeatureExtractionResults* fe_results, Feature* feat, bool mode_flag);
int Model_P23_Eval(Model_P23* p, FeatureExtractionResults* fe_results, Feature* feat, bool mode_flag);
int Model_ODT_Update(Model* model);
int Model_P23_ODT_Update(Model_P23* p);
int ODT_CheckAndChangeScene_Sub(SubModelStates_P23* s);

// The sub-model container; the model owns it until Model_Release or the next
// extraction, which frees it (a copy of the record held by the caller then dangles).
int Model_ExtractSub(Model* model, KIVE_AP_SubModel* rtnSubModel);
void _write_p2_model(Model* model, spk_model_t* out_model, p2_buffer_t* b);
void _release_p2_buffer(p2_buffer_t* b);

// The monotonic clock of the score history; replaceable so that tests control
// elapsed time. Returns the one replaced.
using ModelClock = timespec (*)();
ModelClock SetModelClock(ModelClock clock);
