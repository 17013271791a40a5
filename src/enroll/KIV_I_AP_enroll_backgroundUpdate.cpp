// The service-level offline update: every block also passes the keyword check.
#include "enroll/KIV_I_AP_enroll.h"
#include "enroll/OfflineUpdate.h"

// Hands a recorded file to the shared EnrollFromPcm together with this service's own entry points,
// so that recorded blocks meet the same listening and keyword checks as live ones.
int KIV_I_AP_enroll_backgroundUpdate(const P23_enroll_init_parameters* parameters, const char* pcmPath,
                                     int* confidence, int outputFd, bool replay, int tailFrames,
                                     const char* cfgPath) {
  // The entries are positional and must keep the field order of EnrollFamily.
  static const kiv::enroll::EnrollFamily family = {
      KIV_I_AP_enroll_pushToTalk,         KIV_I_AP_enroll_inputMic, KIV_I_AP_enroll_diagnose,
      KIV_I_AP_enroll_constructEnrollData, KIV_I_AP_enroll_enroll,   KIV_I_AP_enroll_getCurUtterance,
      "(KIV_I_AP_enroll_enroll(outputFd))"};
  return kiv::enroll::EnrollFromPcm(family, parameters, pcmPath, confidence, outputFd, replay, tailFrames,
                                    cfgPath);
}
