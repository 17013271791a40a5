#include "enroll/Enroller.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/Check.h"
#include "enroll/FolderUtils.h"
#include "enroll/P23_enroll.h"
#include "enroll/TimeStretch.h"
#include "enroll/UttDump.h"
#include "kive_trainer.h"

namespace {

constexpr int kNext = -2;
constexpr int kLast = -1;
constexpr int kMaxSegmentFrames = 200;
// The time stretch is sized for the longest segment.
static_assert(kMaxSegmentFrames * 160 == kStretchMaxInput, "segment and stretch limits differ");

Enroller g_enroller;

// Forces a length into 1 to 200 frames: 0 becomes 1 and 350 becomes 200.
int ClampSegment(int32_t frames) { return std::min(std::max(frames, 1), kMaxSegmentFrames); }

// Percentage of the required utterances collected so far, rounded down: 3 of 5 gives 60. A
// required count of 0 returns 0 instead of dividing by it.
uint32_t Confidence(Enroller* e) {
  int collected = 0;
  int required = 0;
  GetNumPushedRawPcmInTrainData(&e->train_data, &collected);
  GetNumRawPcmInTrainData(&e->train_data, &required);
  if (required <= 0 || collected < 0) return 0;
  return static_cast<uint32_t>(collected) * 100u / static_cast<uint32_t>(required);
}

// Accepts just one audio layout. The shift of 160 samples must match the block size fed to the
// detector and the factor that turns frames into samples in Enroller_ConstructEnrollData.
void InitModules(const P23_enroll_init_parameters* parameters) {
  CHECK((parameters->mode == kive_mode_pdk_fullRecognizer));
  CHECK((parameters->micNumber == 1));
  CHECK((parameters->frameLength == 400));
  CHECK((parameters->frameShift == 160));
  CHECK((CheckDirNotNullAndEndWithSeparator(parameters->inputFolder)));
  CHECK((CheckDirNotNullAndEndWithSeparator(parameters->debugFolder)));
}

// A final layer that replaces row 1 with the background set's mean needs a
// background set: without one the row would be all zeros, not of unit length.
void CheckBackgroundSet(const Enroller* e) {
  const Model_P23* p = &e->model.p23;
  bool needs_background = false;
  for (int i = 0; i < p->test_cfg_common.num_sub_model && i < kMaxSubModels; ++i) {
    needs_background = needs_background || ReplacesBackgroundRow(&p->sub_model_states[i].enroll_model);
  }
  const uint32_t num_bkd = e->train_data.num_bkd;
  if (needs_background && num_bkd == 0) {
    KIV_LOG(kiv::kTagDefault, "%s: %s [Error] Empty background list: %s\n\n", kiv::kStageP23, e->train_data.list_path);
  }
  CHECK((! needs_background || num_bkd > 0));
}

// The counts that a construction moves, taken before it and put back when it fails.
struct StoreCounts {
  uint32_t pushed_raw_pcm_num;
  uint32_t pushed_vad_pcm_num;
  uint32_t pushed_pad_pcm_num;
  uint32_t pushed_augmented_pcm_num;
  uint32_t pushed_feature_num;
  uint32_t num_valid_vad;
  uint32_t num_failed_vad;
  uint32_t vad_start_sample;
  uint32_t vad_end_sample;
};

StoreCounts TakeCounts(const TrainData* t) {
  const uint32_t r = t->pushed_raw_pcm_num < kRawSlots ? t->pushed_raw_pcm_num : kRawSlots - 1;
  return {t->pushed_raw_pcm_num, t->pushed_vad_pcm_num, t->pushed_pad_pcm_num, t->pushed_augmented_pcm_num,
          t->pushed_feature_num, t->num_valid_vad,      t->num_failed_vad,     t->vad_start_sample[r],
          t->vad_end_sample[r]};
}

void RestoreCounts(TrainData* t, const StoreCounts& c) {
  t->pushed_raw_pcm_num = c.pushed_raw_pcm_num;
  t->pushed_vad_pcm_num = c.pushed_vad_pcm_num;
  t->pushed_pad_pcm_num = c.pushed_pad_pcm_num;
  t->pushed_augmented_pcm_num = c.pushed_augmented_pcm_num;
  t->pushed_feature_num = c.pushed_feature_num;
  t->num_valid_vad = c.num_valid_vad;
  t->num_failed_vad = c.num_failed_vad;
  const uint32_t r = t->pushed_raw_pcm_num < kRawSlots ? t->pushed_raw_pcm_num : kRawSlots - 1;
  t->vad_start_sample[r] = c.vad_start_sample;
  t->vad_end_sample[r] = c.vad_end_sample;
}

// The noise positions come from rand(), seeded at init with one draw per noisy
// copy. After a failed construction the generator is put back where the kept
// utterances left it, so that a retry draws what an untroubled run would.
void RewindNoiseDraws(const TrainData* t) {
  const uint64_t draws = static_cast<uint64_t>(t->num_valid_vad) * t->num_noise * t->num_snr;
  SetRandSeed();
  for (uint64_t i = 0; i < draws; ++i) std::rand();
}

// Dumps are written under this suffix and renamed once the utterance is kept.
constexpr char kStagedDump[] = ".part";

void SetPrint(Enroller* e, int value) {
  CHECK((value == 1 || value == 0));
  e->print = static_cast<uint8_t>(value);
}

}  // namespace

int Enroller_Init(Enroller* e, const P23_enroll_init_parameters* parameters) {
  e->print = 0;
  e->push_to_talk = 0;
  e->set_up = EnrollerSetUp{};
  InitModules(parameters);
  // Marked before the call: a model that failed part-way is given back too.
  e->set_up.model = true;
  if (Model_InitAndLoadSi(&e->model, -1, parameters->inputFolder, parameters->debugFolder) == 0) return 0;
  VadInitParameters vad_params;
  LoadVadParameters(&vad_params, &e->model.p23.vad_cfg);
  InitVad(&e->vad, &vad_params);
  e->set_up.vad = true;
  init_MFCC_FE(&e->fe);
  e->set_up.fe = true;
  e->set_up.train_data = true;
  InitTrainData(&e->train_data, &e->model.p23.enroll_cfg_common,
                static_cast<uint32_t>(e->model.p23.diagnosis_cfg.num_raw_utt), e->model.si_dir_p23,
                e->model.supplement_dir, &e->fe);
  CheckBackgroundSet(e);
  return 1;
}

// The detector and the cyclic buffer are reset together, for either value. Resetting only one
// would break the match between frame n and sample n * 160.
int Enroller_SetPushToTalkAndResetVad(Enroller* e, int value) {
  CHECK((value == 1 || value == 0));
  ResetVad(&e->vad);
  ResetCyclicPcmBuffer(&e->train_data);
  e->push_to_talk = static_cast<uint8_t>(value);
  return 1;
}

int Enroller_CheckBlock(const Enroller* e, const short* pcm, int sampleNumber) {
  CHECK((sampleNumber >= 160));
  if (e->push_to_talk == 1) CheckVadBlock(&e->vad, pcm, 160);
  return 1;
}

int Enroller_ComputeVad(Enroller* e, int, const short* pcm, int sampleNumber) {
  // The detector's refusal comes before the block is kept.
  Enroller_CheckBlock(e, pcm, sampleNumber);
  if (e->push_to_talk == 1) {
    PushToCyclicPcmBuffer(&e->train_data, pcm, 160);
    ApplyVad(&e->vad, pcm, 160);
  }
  return 1;
}

int Enroller_Diagnose(Enroller* e, P23_enroll_diagnosis_result* result) {
  const int uttIdx = GetDiagnoseUttIdx(&e->train_data, kNext);
  const VadResults* vad_results = &e->vad.results;
  result->frame_num = static_cast<uint32_t>(vad_results->frame_count);
  result->status = vad_results->status;
  if (result->status == kive_continue || result->status == kive_timeout) return static_cast<int>(result->status);
  if (result->status == kive_segment_end) {
    CHECK((vad_results->segment_frame_num == vad_results->end_frame - vad_results->start_frame));
    CyclicToRawPcmBuffer(&e->train_data, kNext);
    // The verdict on the recording goes into result->status, which Enroller_ConstructEnrollData
    // acts on. The return value only tells that a segment has ended.
    result->status = static_cast<uint32_t>(DiagnoseRawPcmBuffer(&e->train_data, kNext));
    // Measured back from the newest frame: with 130 frames seen and the segment ending at 105, the
    // tail is 25.
    result->tail_frame_num = vad_results->frame_count - vad_results->end_frame;
    result->segment_frame_num = static_cast<uint32_t>(ClampSegment(vad_results->segment_frame_num));
    return kive_utterance_accepted;
  }
  if (result->status == kive_bad) {
    KIV_LOG(kiv::kTagDefault, "%s: %s [Error] uttIdx=%d, diagnosis_ret = kive_bad(%d)\n\n", kiv::kStageP23,
            uttIdx, 0);
  } else {
    KIV_LOG(kiv::kTagDefault, "%s: %s [Error] not implemented error: uttIdx=%d, diagnosis_ret=%d\n\n",
            kiv::kStageP23, uttIdx, static_cast<int>(result->status));
  }
  CHECK((false));
  return 0;
}

int Enroller_ConstructEnrollData(Enroller* e, int* confidence, const P23_enroll_diagnosis_result* result) {
  const uint32_t status = result->status;
  if (status != kive_ready_to_enroll && status != kive_utterance_accepted && status != kive_mismatched) return 1;
  TrainData* train_data = &e->train_data;
  CHECK((! IsReadyToEnroll(train_data)));
  // Every step below works on the free slot or moves a count; the counts are
  // put back when a step fails, and the detector, the input buffer and the
  // listening flag change only once the utterance is kept.
  const StoreCounts before = TakeCounts(train_data);
  const bool dumps = e->model.debug_dir[0] != '\0';
  bool staged = false;
  try {
    CyclicToRawPcmBuffer(train_data, kNext);
    NextRawPcmBuffer(train_data);
    // Frame positions of the detector; a tail or segment beyond them is outside input.
    const int64_t end_frame = static_cast<int64_t>(e->vad.results.frame_count) - result->tail_frame_num;
    const int64_t start_frame =
        end_frame - ClampSegment(static_cast<int32_t>(std::min<uint32_t>(result->segment_frame_num, kMaxSegmentFrames)));
    CHECK((start_frame >= 0 && end_frame <= 0x7FFFFFFF / 160));
    uint32_t start = 0;
    uint32_t end = 0;
    SaveCyclicToRawVad(train_data, kLast, &start, &end, static_cast<uint32_t>(start_frame * 160),
                       static_cast<uint32_t>(end_frame * 160));
    RawToVadPcmBuffer(train_data, kLast, start, end);
    RawToPadPcmBuffer(train_data, kLast, start, end, kPadLead, kPadTrail);
    if (status == kive_mismatched) {
      NextFailedVad(train_data);
      ClearRawPcmBuffer(train_data, kLast);
      PrevRawPcmBuffer(train_data);
      return kive_mismatched;
    }
    NextValidVad(train_data);
    // Without a debug folder the dumps would land in the working folder.
    if (dumps) {
      staged = true;
      DumpAcceptedUtterance(train_data, e->model.debug_dir, kStagedDump);
    }
    PadToAugmentPcmBuffer(train_data, kLast);
    ExtractFeature(train_data, kLast, &e->fe);
    if (dumps) PublishAcceptedUtteranceDumps(train_data, e->model.debug_dir, kStagedDump);
  } catch (...) {
    if (staged) DiscardAcceptedUtteranceDumps(train_data, e->model.debug_dir, kStagedDump);
    RestoreCounts(train_data, before);
    RewindNoiseDraws(train_data);
    throw;
  }
  *confidence = static_cast<int>(Confidence(e));
  ResetVad(&e->vad);
  ResetCyclicPcmBuffer(train_data);
  e->push_to_talk = 0;
  return IsReadyToEnroll(train_data) ? kive_ready_to_enroll : kive_utterance_accepted;
}

int Enroller_GetConfidence(Enroller* e, int* confidence) {
  *confidence = static_cast<int>(Confidence(e));
  return 1;
}

// Hands out a pointer into the training data, not a copy, so the caller must not free it or use it
// after release. The length is limited to the buffer size because the pushed count may be larger.
int Enroller_GetCurUtterance(Enroller* e, short** pcm, int* n) {
  TrainData* train_data = &e->train_data;
  CHECK((train_data->pushed_raw_pcm_num > 0));
  PcmBuffer* raw = GetRawPcm(train_data, kLast);
  *pcm = raw->data;
  *n = static_cast<int>(std::min(raw->pushed_sample_num, raw->size));
  return 1;
}

int Enroller_Enroll(Enroller* e, int fd) {
  // The descriptor is closed however the enrollment ends.
  DescriptorGuard descriptor(fd);
  const uint32_t confidence = Confidence(e);
  CHECK((confidence == 100));
  return Model_EnrollAndWriteSpkModel(&e->model, &e->train_data, descriptor.Release());
}

int Enroller_Release(Enroller* e) {
  // Nothing listens once released: a stray block or diagnose finds the flag off.
  e->push_to_talk = 0;
  const EnrollerSetUp set_up = e->set_up;
  e->set_up = EnrollerSetUp{};
  kiv::TeardownSteps steps;
  if (set_up.vad) steps.Run([&] { ReleaseVad(&e->vad); });
  if (set_up.fe) steps.Run([&] { release_MFCC_FE(&e->fe); });
  if (set_up.train_data) steps.Run([&] { ReleaseTrainData(&e->train_data); });
  if (set_up.model) steps.Run([&] { CHECK((Model_Release(&e->model))); });
  steps.Finish();
  return 1;
}

VadInitParameters* Enroller_GetVadParam(Enroller* e) { return &e->vad.params; }

int P23_enroll_init(const P23_enroll_init_parameters* parameters) { return Enroller_Init(&g_enroller, parameters); }
int P23_enroll_pushToTalk(void) { return Enroller_SetPushToTalkAndResetVad(&g_enroller, 1); }
int P23_enroll_inputMic(int channel, const short* pcm, int n) {
  return Enroller_ComputeVad(&g_enroller, channel, pcm, n);
}
int P23_enroll_checkInputMic(const short* pcm, int n) { return Enroller_CheckBlock(&g_enroller, pcm, n); }
int P23_enroll_diagnose(P23_enroll_diagnosis_result* result) { return Enroller_Diagnose(&g_enroller, result); }
int P23_enroll_constructEnrollData(int* confidence, const P23_enroll_diagnosis_result* result) {
  return Enroller_ConstructEnrollData(&g_enroller, confidence, result);
}
int P23_enroll_getConfidenceToEnroll(int* confidence) { return Enroller_GetConfidence(&g_enroller, confidence); }
int P23_enroll_getCurUtterance(short** pcm, int* n) { return Enroller_GetCurUtterance(&g_enroller, pcm, n); }
int P23_enroll_enroll(int fd) { return Enroller_Enroll(&g_enroller, fd); }
int P23_enroll_release(void) { return Enroller_Release(&g_enroller); }
const char* P23_enroll_version(void) { return "v1.3.2"; }

// An unknown id is accepted and ignored. Id 101 takes the same path as push to talk, so it also
// resets the detector and the cyclic buffer.
int P23_enroll_setIntValueArg(int id, int value) {
  switch (id) {
    case 101: return Enroller_SetPushToTalkAndResetVad(&g_enroller, value);
    case 10001: SetPrint(&g_enroller, value); return 1;
    case 20001: return SetNumRawPcmInTrainData(&g_enroller.train_data, value);
    case 20006: return SetWarmUpFrameNum(&g_enroller.vad, value);
    default: return 1;
  }
}

int P23_enroll_setFloatValueArg(int id, float value) {
  // The fraction is dropped: 7.9 is set as 7.
  if (id == 20002) return SetVadTimeOut(&g_enroller.vad, static_cast<int>(value));
  return 1;
}

int P23_enroll_setFloatArrayArg(int, const float*, int) { return 1; }

// An unknown id returns 1 without writing value, so the caller should initialise it beforehand.
int P23_enroll_getIntValueArg(int id, int* value) {
  switch (id) {
    case 101: *value = g_enroller.push_to_talk; return 1;
    case 10001: *value = g_enroller.print; return 1;
    case 20001: return GetNumRawPcmInTrainData(&g_enroller.train_data, value);
    case 20006: return GetWarmUpFrameNum(&g_enroller.vad, value);
    case 90001: return GetNumPushedRawPcmInTrainData(&g_enroller.train_data, value);
    default: return 1;
  }
}

int P23_enroll_getFloatValueArg(int id, float* value) {
  if (id == 20002) return GetVadTimeOut(&g_enroller.vad, value);
  if (id == 20004 || id == 20005) *value = 0.0f;
  return 1;
}

int P23_enroll_getFloatArrayArg(int id, float** values, int* n) {
  // Static storage that callers receive by pointer: it is shared between calls and must not be
  // freed.
  static float array_20003[1] = {0.0f};
  if (id == 20003) {
    *values = array_20003;
    *n = 1;
  }
  return 1;
}

int P23_enroll_getPushToTalk(void) { return g_enroller.push_to_talk; }
const char* P23_enroll_getSiDir(void) { return g_enroller.model.si_dir; }
const char* P23_enroll_getSiDirP15(void) { return g_enroller.model.si_dir_p15; }
const char* P23_enroll_getSiDirP2(void) { return g_enroller.model.si_dir_p2; }
const char* P23_enroll_getSiDirP23(void) { return g_enroller.model.si_dir_p23; }
const char* P23_enroll_getSiDirP25(void) { return g_enroller.model.si_dir_p25; }
const char* P23_enroll_getSupplementDir(void) { return g_enroller.model.supplement_dir; }
// An empty folder is reported as null, while the getters above return their buffer even when it is
// empty.
const char* P23_enroll_getDebugDir(void) {
  return g_enroller.model.debug_dir[0] == '\0' ? nullptr : g_enroller.model.debug_dir;
}
int P23_enroll_getVadSilenceCountTh(void) { return g_enroller.vad.params.silence_count_th; }
