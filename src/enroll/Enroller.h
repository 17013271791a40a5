// The P2.3 side of an enrollment: detector, front end, training data and model,
// one static instance behind the P23_enroll_* family.
#pragma once

#include <cstdint>

#include "enroll/Model.h"
#include "enroll/P23_enroll_types.h"
#include "enroll/TrainData.h"
#include "enroll/Vad.h"
#include "features/MFCC.h"

// What an init has set up, so that a release (also after a failed init) gives
// back exactly that.
struct EnrollerSetUp {
  bool model;
  bool vad;
  bool fe;
  bool train_data;
};

struct Enroller {
  Vad vad;
  FeatureExtractor fe;
  TrainData train_data;
  Model model;
  uint8_t print;
  uint8_t push_to_talk;  // 1 while listening
  EnrollerSetUp set_up;
};

int Enroller_Init(Enroller* e, const P23_enroll_init_parameters* parameters);
int Enroller_SetPushToTalkAndResetVad(Enroller* e, int value);
// The checks that Enroller_ComputeVad makes of a block, with nothing changed.
int Enroller_CheckBlock(const Enroller* e, const short* pcm, int sampleNumber);
int Enroller_ComputeVad(Enroller* e, int channel, const short* pcm, int sampleNumber);
int Enroller_Diagnose(Enroller* e, P23_enroll_diagnosis_result* result);
// All or nothing: when it fails, the store, its counts, the detector and the
// dump files are as they were before the call, so that it can be retried.
int Enroller_ConstructEnrollData(Enroller* e, int* confidence, const P23_enroll_diagnosis_result* result);
int Enroller_GetConfidence(Enroller* e, int* confidence);
int Enroller_GetCurUtterance(Enroller* e, short** pcm, int* n);
int Enroller_Enroll(Enroller* e, int fd);
// Runs every step, also when one fails; a second call finds nothing to release.
int Enroller_Release(Enroller* e);
VadInitParameters* Enroller_GetVadParam(Enroller* e);
