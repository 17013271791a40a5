#include "enroll/TRB_Trainer_Formal.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/Check.h"
#include "enroll/CyclicPcmReader.h"
#include "enroll/FolderUtils.h"
#include "enroll/KIV_I_AP_enroll.h"

namespace {

using kiv::kStageP23;
using kiv::kTagFormal;

constexpr uint32_t kFrameLength = 400;
constexpr uint32_t kFrameShift = 160;

char g_version[512];
// Blocks fed since init; printed as frame= in the diagnose error lines.
uint32_t g_block_counter = 0;

// Codes handed back without construction. kive_mismatched is left out of the range on purpose of
// the split: EndsUtterance claims it, so a mismatch still goes through construction.
bool PassesThrough(uint32_t status) {
  return status == kive_continue || status == kive_timeout ||
         (status >= 10005 && status < kive_mismatched) || status == kive_not_recording;
}

// Serves twice: it picks the diagnoses that need construction and then accepts the construction's
// own answer.
bool EndsUtterance(uint32_t status) {
  return status == kive_ready_to_enroll || status == kive_utterance_accepted ||
         status == kive_mismatched;
}

int SimDiagnoseConstruct(int* confidence) {
  P23_enroll_diagnosis_result diagnosis_result = {};
  const uint32_t diagnosis_ret = static_cast<uint32_t>(KIV_I_AP_enroll_diagnose(&diagnosis_result));
  // Read before the branches so that the caller gets the current confidence on blocks that end no
  // utterance as well; construction receives the same pointer afterwards.
  KIV_I_AP_enroll_getConfidenceToEnroll(confidence);
  // The branches go by the returned code while construction goes by the record, so the two have to
  // agree.
  CHECK_TAG(kTagFormal, (diagnosis_ret == diagnosis_result.status));
  if (PassesThrough(diagnosis_ret)) return static_cast<int>(diagnosis_ret);
  if (EndsUtterance(diagnosis_ret)) {
    return SimConstruct(static_cast<int>(g_block_counter), &diagnosis_result, confidence);
  }
  if (diagnosis_ret == kive_bad) {
    KIV_LOG(kTagFormal, "%s: %s [Error] frame=%d, diagnosis_ret = kive_bad(%d)\n\n", kStageP23,
            static_cast<int>(g_block_counter), kive_bad);
  } else {
    KIV_LOG(kTagFormal, "%s: %s [Error] not implemented error: frame=%d, diagnosis_ret=%d\n\n",
            kStageP23, static_cast<int>(g_block_counter), static_cast<int>(diagnosis_ret));
  }
  CHECK_TAG(kTagFormal, (false));
  return kive_bad;
}

void LogUnknownArg(const char* func, int line, const char* message, int id) {
  KIV_LOG(kTagFormal, "%s: [%s](%d)[%s] %s=%d\n", func, line, message, "id", id);
}

// Feeds the recording until an enrollment completes (1, confidence in *confidence)
// or a whole pass of the file brings no accepted utterance (0).
// The descriptor passes to the enrollment when it is reached.
int PlayRecording(CyclicPcmReader* reader, DescriptorGuard* output, int* confidence) {
  TRB_Trainer_Formal_pushToTalk();
  int c = 0;
  int p = 0;
  bool progress = false;
  int w = 0;
  for (;;) {
    if (!CyclicPcmReader_read(reader)) return 0;
    if (reader->wrap_count > w) {
      if (!progress) return 0;
      progress = false;
      w = reader->wrap_count;
    }
    TRB_Trainer_Formal_inputSignal(0, reader->buffer, kCyclicPcmBlockSamples);
    const int s = TRB_Trainer_Formal_diagnose(&c);
    if (s == kive_ready_to_enroll) {
      const int outputFd = output->Release();
      CHECK_TAG_FUNC(kTagFormal, "TRB_Trainer_Formal_backgroundUpdate",
                     (KIV_I_AP_enroll_enroll(outputFd)));
      *confidence = c;
      return 1;
    }
    if (s == kive_timeout || (s >= 10005 && s <= kive_mismatched)) {
      TRB_Trainer_Formal_pushToTalk();
    } else if (s == kive_utterance_accepted) {
      progress = c > p;
      p = c;
      if (c < 100) TRB_Trainer_Formal_pushToTalk();
    }
  }
}

}  // namespace

// Both folders are required here. The counter restarts before the service is initialised, so it is
// zero even if that step throws.
int TRB_Trainer_Formal_init(const KIVE_Trainer_init_parameters* params) {
  CHECK_TAG(kTagFormal, (params) != NULL);
  CHECK_TAG(kTagFormal, (params->inputFolder) != NULL);
  CHECK_TAG(kTagFormal, (params->debugFolder) != NULL);
  g_block_counter = 0;
  // Positional, so the order must follow the fields of P23_enroll_init_parameters; frame length
  // and shift are fixed here, not taken from the caller.
  const P23_enroll_init_parameters p = {static_cast<uint32_t>(params->mode),
                                        static_cast<uint32_t>(params->micNumber),
                                        kFrameLength,
                                        kFrameShift,
                                        params->inputFolder,
                                        params->debugFolder};
  CHECK_TAG(kTagFormal, (KIV_I_AP_enroll_init(&p)));
  return 1;
}

int TRB_Trainer_Formal_release() {
  g_block_counter = 0;
  CHECK_TAG(kTagFormal, (KIV_I_AP_enroll_release()));
  return 1;
}

int TRB_Trainer_Formal_pushToTalk() {
  CHECK_TAG(kTagFormal, (KIV_I_AP_enroll_pushToTalk()));
  return 1;
}

int TRB_Trainer_Formal_inputSignal(int index, const short* signal, int sampleNum) {
  CHECK_TAG(kTagFormal, (signal) != NULL);
  // Counted before the block is fed, so the first block after init is frame 1 and a block that
  // fails is counted too.
  ++g_block_counter;
  CHECK_TAG(kTagFormal, (KIV_I_AP_enroll_inputMic(index, signal, sampleNum)));
  return 1;
}

int TRB_Trainer_Formal_diagnose(int* confidence) {
  CHECK_TAG(kTagFormal, (confidence) != NULL);
  return SimDiagnoseConstruct(confidence);
}

// Gives back the construction's answer, which may differ from the diagnosed status, and throws on
// anything that does not end an utterance. frame is used only in the log lines, which print the
// record's status and not the construction's answer.
int SimConstruct(int frame, const P23_enroll_diagnosis_result* diagnosis_result, int* confidence) {
  const int status = KIV_I_AP_enroll_constructEnrollData(confidence, diagnosis_result);
  if (EndsUtterance(static_cast<uint32_t>(status))) return status;
  if (status == kive_bad) {
    KIV_LOG(kTagFormal, "%s: %s [Error] frame=%d, diagnosis_result->status = kive_bad(%d)\n\n",
            kStageP23, frame, static_cast<int>(diagnosis_result->status));
  } else {
    KIV_LOG(kTagFormal,
            "%s: %s [Error] not implemented error: frame=%d, diagnosis_result->status=%d\n\n",
            kStageP23, frame, static_cast<int>(diagnosis_result->status));
  }
  CHECK_TAG(kTagFormal, (false));
  return kive_bad;
}

int TRB_Trainer_Formal_getCurUtterance(short** rtnSignalPtr, int* rtnSampleNum) {
  CHECK_TAG(kTagFormal, (rtnSignalPtr) != NULL);
  CHECK_TAG(kTagFormal, (rtnSampleNum) != NULL);
  CHECK_TAG(kTagFormal, (KIV_I_AP_enroll_getCurUtterance(rtnSignalPtr, rtnSampleNum)));
  return 1;
}

int TRB_Trainer_Formal_enroll(int outputFd) {
  CHECK_TAG(kTagFormal, (KIV_I_AP_enroll_enroll(outputFd)));
  return 1;
}

const char* TRB_Trainer_Formal_version() {
  // Longer text is cut to 511 characters. The returned pointer is to a static buffer that the next
  // call rewrites.
  std::snprintf(g_version, sizeof g_version, "%s", KIV_I_AP_enroll_version());
  return g_version;
}

// The id decides which member of value is read, so the caller must have filled that one. An id
// outside the list is logged and still answers 1.
int TRB_Trainer_Formal_setArg(int id, KIVE_Trainer_ArgValue value, int /*size*/) {
  switch (id) {
    case KIVE_ARG_PRINT_FLAG:
    case KIVE_ARG_REQUIRED_UTTERANCES:
    case KIVE_ARG_WARMUP_FRAMES:
      return KIV_I_AP_enroll_setIntValueArg(id, value.intValue);
    case KIVE_ARG_VAD_TIMEOUT_MS:
      // The service truncates the value to int milliseconds.
      CHECK_TAG(kTagFormal, (std::isfinite(value.floatValue)));
      // The bounds allow for truncation toward zero: -2147483648.5 becomes -2147483648 and fits an
      // int, while 2147483648.0 does not.
      CHECK_TAG(kTagFormal,
                (value.floatValue > -2147483649.0 && value.floatValue < 2147483648.0));
      return KIV_I_AP_enroll_setFloatValueArg(KIVE_ARG_VAD_TIMEOUT_MS, value.floatValue);
    default:
      LogUnknownArg("TRB_Trainer_Formal_setArg", __LINE__,
                    "Simple Err: the arguement-id should not be setArg!", id);
      return 1;
  }
}

// Accepts more ids than setArg, as some values can only be read. *size is written here only for
// the fixed integer and handed on for the array; an unknown id leaves both outputs untouched and
// answers 1.
int TRB_Trainer_Formal_getArg(int id, KIVE_Trainer_ArgValue* value, int* size) {
  CHECK_TAG(kTagFormal, (value) != NULL);
  CHECK_TAG(kTagFormal, (size) != NULL);
  switch (id) {
    case KIVE_ARG_PRINT_FLAG:
    case KIVE_ARG_REQUIRED_UTTERANCES:
    case KIVE_ARG_WARMUP_FRAMES:
    case KIVE_ARG_COLLECTED_UTTERANCES:
      return KIV_I_AP_enroll_getIntValueArg(id, &value->intValue);
    case KIVE_ARG_VAD_TIMEOUT_MS:
    case KIVE_ARG_FLOAT_20004:
    case KIVE_ARG_FLOAT_20005:
      return KIV_I_AP_enroll_getFloatValueArg(id, &value->floatValue);
    case KIVE_ARG_FLOAT_ARRAY_20003:
      return KIV_I_AP_enroll_getFloatArrayArg(KIVE_ARG_FLOAT_ARRAY_20003, &value->floatArray,
                                              size);
    case KIVE_ARG_INT_32768:
      value->intValue = 32769;
      *size = 4;
      return 1;
    default:
      LogUnknownArg("TRB_Trainer_Formal_getArg", __LINE__,
                    "Simple Err: the arguement-id should not be getArg!", id);
      return 1;
  }
}

int TRB_Trainer_Formal_backgroundUpdate(const KIVE_Trainer_init_parameters* params,
                                        const char* pcmPath, int outputFd, int* confidence) {
  // Closed on every return unless the enrollment took it.
  DescriptorGuard output(outputFd);
  CHECK_TAG(kTagFormal, (pcmPath) != NULL);
  CHECK_TAG(kTagFormal, (confidence) != NULL);
  TRB_Trainer_Formal_init(params);
  CyclicPcmReader reader;
  int enrolled = 0;
  int c = 0;
  try {
    if (CyclicPcmReader_init(&reader, pcmPath)) enrolled = PlayRecording(&reader, &output, &c);
  } catch (...) {
    // Leave nothing behind: the recording, its buffer and the enrollment.
    CyclicPcmReader_release(&reader);
    try {
      TRB_Trainer_Formal_release();
    } catch (...) {
    }
    throw;
  }
  CyclicPcmReader_release(&reader);
  TRB_Trainer_Formal_release();
  if (enrolled) *confidence = c;
  return enrolled;
}
