// Offline updates: one enrollment over a recorded file, optionally dictated by a
// diagnosis script, through either the service's or the Enroller's call family.
#pragma once

#include "enroll/P23_enroll_types.h"

namespace kiv::enroll {

// The calls an offline update makes; the service and the Enroller each give theirs.
struct EnrollFamily {
  int (*pushToTalk)();
  int (*inputMic)(int channel, const short* signal, int sampleNumber);
  int (*diagnose)(P23_enroll_diagnosis_result* result);
  int (*constructEnrollData)(int* confidence, const P23_enroll_diagnosis_result* result);
  int (*enroll)(int outputFd);
  int (*getCurUtterance)(short** pcm, int* sampleNum);
  const char* enroll_check;  // the text of the enroll step's check
};

// 1 when the model was written to outputFd, 0 when the recording ended first;
// throws on every failure.
int EnrollFromPcm(const EnrollFamily& family, const P23_enroll_init_parameters* parameters, const char* pcmPath,
                  int* confidence, int outputFd, bool replay, int tailFrames, const char* cfgPath);

}  // namespace kiv::enroll
