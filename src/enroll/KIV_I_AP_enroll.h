// The enrollment service: owns one enrollment from init to release.
#pragma once

#include "enroll/P23_enroll_types.h"
#include "kive_export.h"

KIVE_EXTERN_C_BEGIN

KIVE_API int KIV_I_AP_enroll_init(const P23_enroll_init_parameters* parameters);
KIVE_API int KIV_I_AP_enroll_pushToTalk(void);
KIVE_API int KIV_I_AP_enroll_inputMic(int channelIndex, const short* signal, int sampleNumber);
KIVE_API int KIV_I_AP_enroll_diagnose(P23_enroll_diagnosis_result* result);
KIVE_API int KIV_I_AP_enroll_constructEnrollData(int* confidence, const P23_enroll_diagnosis_result* result);
KIVE_API int KIV_I_AP_enroll_getConfidenceToEnroll(int* confidence);
KIVE_API int KIV_I_AP_enroll_getCurUtterance(short** pcm, int* sampleNum);
KIVE_API int KIV_I_AP_enroll_enroll(int outputFd);
KIVE_API int KIV_I_AP_enroll_release(void);
KIVE_API const char* KIV_I_AP_enroll_version(void);
KIVE_API int KIV_I_AP_enroll_setIntValueArg(int id, int value);
KIVE_API int KIV_I_AP_enroll_setFloatValueArg(int id, float value);
KIVE_API int KIV_I_AP_enroll_setFloatArrayArg(int id, const float* value, int size);
KIVE_API int KIV_I_AP_enroll_getIntValueArg(int id, int* value);
KIVE_API int KIV_I_AP_enroll_getFloatValueArg(int id, float* value);
KIVE_API int KIV_I_AP_enroll_getFloatArrayArg(int id, float** value, int* size);
// An enrollment over a recorded file (raw 16-bit samples), optionally dictated by
// a diagnosis script; 1 when the model was written, 0 when the recording ended first.
KIVE_API int KIV_I_AP_enroll_backgroundUpdate(const P23_enroll_init_parameters* parameters, const char* pcmPath,
                                              int* confidence, int outputFd, bool replay, int tailFrames,
                                              const char* cfgPath);

KIVE_EXTERN_C_END
