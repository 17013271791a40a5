// The enrollment service: owns one enrollment from init to release.
#pragma once

#include "enroll/P23_enroll_types.h"

extern "C" {

int KIV_I_AP_enroll_init(const P23_enroll_init_parameters* parameters);
int KIV_I_AP_enroll_pushToTalk(void);
int KIV_I_AP_enroll_inputMic(int channel, const short* signal, int sampleNumber);
int KIV_I_AP_enroll_diagnose(P23_enroll_diagnosis_result* result);
int KIV_I_AP_enroll_constructEnrollData(int* confidence, const P23_enroll_diagnosis_result* result);
int KIV_I_AP_enroll_getConfidenceToEnroll(int* confidence);
int KIV_I_AP_enroll_getCurUtterance(short** pcm, int* sampleNum);
int KIV_I_AP_enroll_enroll(int outputFd);
int KIV_I_AP_enroll_release(void);
const char* KIV_I_AP_enroll_version(void);
int KIV_I_AP_enroll_setIntValueArg(int id, int value);
int KIV_I_AP_enroll_setFloatValueArg(int id, float value);
int KIV_I_AP_enroll_setFloatArrayArg(int id, const float* value, int size);
int KIV_I_AP_enroll_getIntValueArg(int id, int* value);
int KIV_I_AP_enroll_getFloatValueArg(int id, float* value);
int KIV_I_AP_enroll_getFloatArrayArg(int id, float** value, int* size);

}
