// The P2.3 enrollment family over the one Enroller; results are 1 on success
// unless the function says otherwise, and failed checks throw.
#pragma once

#include "enroll/P23_enroll_types.h"
#include "kive_export.h"

KIVE_EXTERN_C_BEGIN

KIVE_API int P23_enroll_init(const P23_enroll_init_parameters* parameters);
KIVE_API int P23_enroll_pushToTalk(void);
KIVE_API int P23_enroll_inputMic(int channel, const short* pcm, int n);
// The checks that P23_enroll_inputMic makes of a block, with nothing changed.
int P23_enroll_checkInputMic(const short* pcm, int n);
// The status code.
KIVE_API int P23_enroll_diagnose(P23_enroll_diagnosis_result* result);
// The status code.
KIVE_API int P23_enroll_constructEnrollData(int* confidence, const P23_enroll_diagnosis_result* result);
KIVE_API int P23_enroll_getConfidenceToEnroll(int* confidence);
KIVE_API int P23_enroll_getCurUtterance(short** pcm, int* n);
KIVE_API int P23_enroll_enroll(int fd);
KIVE_API int P23_enroll_release(void);
KIVE_API const char* P23_enroll_version(void);
KIVE_API int P23_enroll_setIntValueArg(int id, int value);
KIVE_API int P23_enroll_setFloatValueArg(int id, float value);
KIVE_API int P23_enroll_setFloatArrayArg(int id, const float* values, int n);
KIVE_API int P23_enroll_getIntValueArg(int id, int* value);
KIVE_API int P23_enroll_getFloatValueArg(int id, float* value);
KIVE_API int P23_enroll_getFloatArrayArg(int id, float** values, int* n);
// The push-to-talk flag.
KIVE_API int P23_enroll_getPushToTalk(void);
KIVE_API const char* P23_enroll_getSiDir(void);
KIVE_API const char* P23_enroll_getSiDirP15(void);
KIVE_API const char* P23_enroll_getSiDirP2(void);
KIVE_API const char* P23_enroll_getSiDirP23(void);
KIVE_API const char* P23_enroll_getSiDirP25(void);
KIVE_API const char* P23_enroll_getSupplementDir(void);
// Null when no debug folder was given.
KIVE_API const char* P23_enroll_getDebugDir(void);
KIVE_API int P23_enroll_getVadSilenceCountTh(void);
// The service's offline update without the keyword check.
KIVE_API int P23_enroll_backgroundUpdate(const P23_enroll_init_parameters* parameters, const char* pcmPath,
                                         int* confidence, int outputFd, bool replay, int tailFrames,
                                         const char* cfgPath);

KIVE_EXTERN_C_END
