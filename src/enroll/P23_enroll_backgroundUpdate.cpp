// The Enroller-level offline update: no keyword check.
#include "enroll/OfflineUpdate.h"
#include "enroll/P23_enroll.h"

// Binds the P23_enroll calls into one table and runs the shared offline loop with it. The table's
// entries are positional, so they must follow the field order of EnrollFamily; the last is the
// text reported when enrolling fails.
int P23_enroll_backgroundUpdate(const P23_enroll_init_parameters* parameters, const char* pcmPath,
                                int* confidence, int outputFd, bool replay, int tailFrames,
                                const char* cfgPath) {
  static const kiv::enroll::EnrollFamily family = {
      P23_enroll_pushToTalk,         P23_enroll_inputMic, P23_enroll_diagnose,
      P23_enroll_constructEnrollData, P23_enroll_enroll,   P23_enroll_getCurUtterance,
      "(P23_enroll_enroll(outputFd))"};
  return kiv::enroll::EnrollFromPcm(family, parameters, pcmPath, confidence, outputFd, replay, tailFrames,
                                    cfgPath);
}
