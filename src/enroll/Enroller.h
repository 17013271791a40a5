// The P2.3 side of an enrollment: detector, front end, training data and model,
// one static instance behind the P23_enroll_* family.
#pragma once

#include <cstdint>

#include "enroll/Model.h"
#include "enroll/P23_enroll_types.h"
#include "enroll/TrainData.h"
#include "enroll/Vad.h"
#include "features/MFCC.h"

struct Enroller {
  Vad vad;
  FeatureExtractor fe;
  TrainData train_data;
  Model model;
  uint8_t print;
  uint8_t push_to_talk;  // 1 while listening
};

int Enroller_Init(Enroller* e, const P23_enroll_init_parameters* parameters);
int Enroller_SetPushToTalkAndResetVad(Enroller* e, int value);
int Enroller_ComputeVad(Enroller* e, int channel, const short* pcm, int sampleNumber);
int Enroller_Diagnose(Enroller* e, P23_enroll_diagnosis_result* result);
int Enroller_ConstructEnrollData(Enroller* e, int* confidence, const P23_enroll_diagnosis_result* result);
int Enroller_GetConfidence(Enroller* e, int* confidence);
int Enroller_GetCurUtterance(Enroller* e, short** pcm, int* n);
int Enroller_Enroll(Enroller* e, int fd);
int Enroller_Release(Enroller* e);
VadInitParameters* Enroller_GetVadParam(Enroller* e);
