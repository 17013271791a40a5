/*
 * Runs one enrollment over a recorded file by driving a table of calls block by block until the
 * model is written or the samples run out. EnrollFromPcm holds the files and the loop. Each block
 * goes to inputMic and then to SimDiagnoseConstructEnroll, which passes the record of a finished
 * utterance to SimConstructEnroll for construction and, once enough is collected, enrollment. In
 * replay a script pair takes the place of the diagnosis. The enrollment state lives behind the
 * table's calls and must be initialised before the run.
 */
#include "enroll/OfflineUpdate.h"

#include <cstdio>

#include "common/Check.h"
#include "common/Logger.h"
#include "enroll/FolderUtils.h"
#include "kive_trainer.h"

namespace kiv::enroll {
namespace {

constexpr int kBlock = 160;
constexpr int kNotRecording = 10011;

// The check "(false)" at the caller's line, named after the step.
#define FAIL_STEP(func) ::kiv::CheckFailed(::kiv::kTagDefault, "(false)", "(false)", __FILE__, __LINE__, func)

// The line is chosen by one code and prints another.
void LogBadOrUnknown(int frame, int chosen_by, int code) {
  if (chosen_by == kive_bad) {
    KIV_LOG(::kiv::kTagDefault, "%s: %s [Error] frame=%d, diagnosis_ret = kive_bad(%d)\n\n", ::kiv::kStageP23,
            frame, code);
  } else {
    KIV_LOG(::kiv::kTagDefault, "%s: %s [Error] not implemented error: frame=%d, diagnosis_ret=%d\n\n",
            ::kiv::kStageP23, frame, code);
  }
}

// Returns just two codes and throws for the rest. kive_ready_to_enroll comes back after the enroll
// step succeeded, so the caller may take it as "the model went to outputFd".
int SimConstructEnroll(const EnrollFamily& family, int frame, const P23_enroll_diagnosis_result* r,
                       int* confidence, int outputFd) {
  const int c = family.constructEnrollData(confidence, r);
  if (c == kive_ready_to_enroll) {
    if (!family.enroll(outputFd)) {
      ::kiv::CheckFailed(::kiv::kTagDefault, family.enroll_check, family.enroll_check, __FILE__, __LINE__,
                         "SimConstructEnroll");
    }
    short* pcm = nullptr;
    int n = 0;
    family.getCurUtterance(&pcm, &n);
    return kive_ready_to_enroll;
  }
  if (c == kive_utterance_accepted) return kive_utterance_accepted;
  // The line follows the construction's answer but prints the record's status.
  LogBadOrUnknown(frame, c, static_cast<int>(r->status));
  FAIL_STEP("SimConstructEnroll");
}

int SimDiagnoseConstructEnroll(const EnrollFamily& family, int frame, int* confidence, bool replay,
                               const P23_enroll_diagnosis_result& replayed, int outputFd) {
  P23_enroll_diagnosis_result r{};
  // Always diagnosed, so that the detector sees every block.
  int code = family.diagnose(&r);
  // The whole record is replaced, not just its status, so construction works with the script's
  // segment length and the caller's tail length.
  if (replay) {
    r = replayed;
    code = static_cast<int>(replayed.status);
  }
  if (code == kive_continue || code == kive_timeout || (code >= 10005 && code <= kive_mismatched)) return code;
  // Push-to-talk comes after construction, to open the next utterance; c is kept first because the
  // construction's answer decides whether the loop stops.
  if (code == kive_utterance_accepted) {
    const int c = SimConstructEnroll(family, frame, &r, confidence, outputFd);
    family.pushToTalk();
    return c;
  }
  if (code == kive_ready_to_enroll) return SimConstructEnroll(family, frame, &r, confidence, outputFd);
  // Reached only without replay: the script reader drops pairs with this status, and in replay the
  // live code has been overwritten.
  if (code == kNotRecording) {
    KIV_LOG(::kiv::kTagDefault,
            "%s: %s [Error] frame=%d, diagnosis_ret = kive_not_recording(%d)\n"
            "  You should use ..._setIntValueArg() to set PushToTalk to be true before inputMic()\n\n",
            ::kiv::kStageP23, frame, kNotRecording);
    FAIL_STEP("SimDiagnoseConstructEnroll");
  }
  LogBadOrUnknown(frame, code, code);
  FAIL_STEP("SimDiagnoseConstructEnroll");
}

// The next pair of the script for this block; pairs of 10011 are skipped, and an
// exhausted script answers status 0.
void NextScriptPair(FILE* p25_cfg_file, int* status, int* segment) {
  *status = 0;
  *segment = -1;
  int s = 0;
  int g = 0;
  // Text that is not a number stops the reading just as the end of the file does, and stays
  // unread, so later blocks get status 0 and segment -1 too.
  while (std::fscanf(p25_cfg_file, " %d %d", &s, &g) == 2) {
    // A skipped pair uses up no block: with "10011 5" followed by "0 12", this block gets status 0
    // and segment 12.
    if (s == kNotRecording) continue;
    *status = s;
    *segment = g;
    return;
  }
}

}  // namespace

// Neither initialises nor releases the enrollment; that is left to the caller. parameters is read
// only to find the default script, so it may be null without replay or when cfgPath is given.
int EnrollFromPcm(const EnrollFamily& family, const P23_enroll_init_parameters* parameters, const char* pcmPath,
                  int* confidence, int outputFd, bool replay, int tailFrames, const char* cfgPath) {
  // Shared by all calls, and cfgPath may point into it until the script is closed, so replays that
  // use the default path must not overlap.
  static char default_cfg_path[kPathCapacity];
  if (replay && cfgPath == nullptr) {
    const char* trainConfigFolder = parameters != nullptr ? parameters->debugFolder : nullptr;
    CHECK((trainConfigFolder != NULL));
    CHECK((CheckDirNotNullAndEndWithSeparator(trainConfigFolder)));
    JoinFolderPath(default_cfg_path, sizeof(default_cfg_path), trainConfigFolder, "diagnosisP25.cfg");
    cfgPath = default_cfg_path;
  }
  FILE* in_pcm_file = std::fopen(pcmPath, "rb");
  CHECK_OPEN(in_pcm_file, pcmPath);
  // A failed step closes both files on its way out.
  FileGuard pcm_guard(in_pcm_file);
  FILE* p25_cfg_file = nullptr;
  if (replay) {
    p25_cfg_file = std::fopen(cfgPath, "rt");
    CHECK_OPEN(p25_cfg_file, cfgPath);
  }
  FileGuard cfg_guard(p25_cfg_file);

  // Must precede the first inputMic, or the diagnosis can answer that nothing is being recorded.
  family.pushToTalk();
  int result = 0;
  short block[kBlock];
  if (readPCM(in_pcm_file, kBlock, block)) {
    for (int frame = 1;; ++frame) {
      family.inputMic(0, block, kBlock);
      // Fields in order: status, tail, segment, frame number. The segment's -1 becomes 4294967295,
      // the same value an exhausted script yields below.
      P23_enroll_diagnosis_result replayed{0, tailFrames, static_cast<uint32_t>(-1), 0};
      if (replay) {
        int status = 0;
        int segment = -1;
        NextScriptPair(p25_cfg_file, &status, &segment);
        replayed.status = static_cast<uint32_t>(status);
        replayed.segment_frame_num = static_cast<uint32_t>(segment);
      }
      const int s = SimDiagnoseConstructEnroll(family, frame, confidence, replay, replayed, outputFd);
      // Other codes that return here, such as a timeout or a mismatch, just let the next block
      // follow.
      if (s == kive_ready_to_enroll) {
        result = 1;
        break;
      }
      if (!readPCM(in_pcm_file, kBlock, block)) break;
    }
  }
  // Each file is taken back from its guard before the checked close, so that it is not closed a
  // second time on leaving.
  if (replay) {
    p25_cfg_file = cfg_guard.Release();
    CHECK_CLOSE(p25_cfg_file, cfgPath);
  }
  in_pcm_file = pcm_guard.Release();
  CHECK_CLOSE(in_pcm_file, pcmPath);
  return result;
}

}  // namespace kiv::enroll
