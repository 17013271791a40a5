// Stands in for the enrollment service until it is built: every call fails, so the
// interface answers 0 with its exception latch set, and nothing is set up.
#include "enroll/KIV_I_AP_enroll.h"

extern "C" {

int KIV_I_AP_enroll_init(const P23_enroll_init_parameters*) { return 0; }
int KIV_I_AP_enroll_pushToTalk(void) { return 0; }
int KIV_I_AP_enroll_inputMic(int, const short*, int) { return 0; }
int KIV_I_AP_enroll_diagnose(P23_enroll_diagnosis_result*) { return 0; }
int KIV_I_AP_enroll_constructEnrollData(int*, const P23_enroll_diagnosis_result*) { return 0; }
int KIV_I_AP_enroll_getConfidenceToEnroll(int*) { return 0; }
int KIV_I_AP_enroll_getCurUtterance(short**, int*) { return 0; }
int KIV_I_AP_enroll_enroll(int) { return 0; }
int KIV_I_AP_enroll_release(void) { return 0; }
const char* KIV_I_AP_enroll_version(void) { return "5.3.NNNN"; }
int KIV_I_AP_enroll_setIntValueArg(int, int) { return 0; }
int KIV_I_AP_enroll_setFloatValueArg(int, float) { return 0; }
int KIV_I_AP_enroll_setFloatArrayArg(int, const float*, int) { return 0; }
int KIV_I_AP_enroll_getIntValueArg(int, int*) { return 0; }
int KIV_I_AP_enroll_getFloatValueArg(int, float*) { return 0; }
int KIV_I_AP_enroll_getFloatArrayArg(int, float**, int*) { return 0; }

}
