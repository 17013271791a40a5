// The enrollment service: the Enroller cuts utterances, the keyword verifier
// confirms each one before it is kept. Every block goes to the verifier as it
// arrives (round 1); the last 100 blocks and their verdicts stay in a ring that
// is replayed (round 2) when no block of the utterance was accepted.
#include "enroll/KIV_I_AP_enroll.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "enroll/FolderUtils.h"
#include "enroll/P23_enroll.h"
#include "features/Splice.h"
#include "kiv_p25_test.h"
#include "kive_trainer.h"

namespace {

// Init brings up the Enroller, then the verifier, opens diagnosis.txt and starts the first
// attempt. While the Enroller's push-to-talk flag is set, each block passes through the verifier
// and into the ring before the Enroller gets it. In diagnose the Enroller decides first, and its
// acceptance is turned into a mismatch when the verifier found no keyword. One static record holds
// all of this, so only one enrollment can exist at a time, while g_progress notes how far init has
// come so that a failure can be unwound.
constexpr int kRingSlots = 100;
constexpr int kBlock = 160;
constexpr int kPrimingHops = 200;
constexpr int kDiagnosisPathCapacity = 1024;

// segment_num counts the blocks pushed since the last clearing and is not itself a slot: with 250
// already pushed, the next goes to slot 250 % 100 = 50. The filled slots number the smaller of
// segment_num and 100.
struct SegmentInfo {
  uint64_t segment_num;
  bool segment_accepted[kRingSlots];
  int16_t segment_pcm[kRingSlots][kBlock];
};

// p25_frame_count runs on across attempts, while segment_info is cleared at each pushToTalk. The
// block behind data_p25 is owned here and freed by _Release_P25 or UndoInit.
struct EnrollService {
  uint64_t p25_frame_count;
  SegmentInfo segment_info;
  ByteDataSection data_p25;
  char diagnosis_path[kDiagnosisPathCapacity];
  FILE* diagnosis_file;
};

// What init has set up, so that release (also after a failed init) takes down
// exactly that and nothing that never existed.
struct ServiceSetUp {
  bool tracker_started = false;
  bool enroller_entered = false;
  bool p25_inited = false;
  bool p25_block_allocated = false;
  bool p25_loaded = false;
  bool p25_started = false;
};

// The keyword check's verdict on the utterance that the last diagnose ended. Its
// line goes to diagnosis.txt together with the construction of the utterance;
// a construction that failed leaves the verdict for its retry, which must not
// replay the ring through the verifier a second time.
struct PendingVerdict {
  bool set;
  bool valid;
  uint64_t frame_count;
  bool constructing;  // a construction was tried: the line belongs to it
};

EnrollService g_service;
ServiceSetUp g_progress;
PendingVerdict g_verdict;

// The first stage always reports a detection, so the verifier decides alone.
const RecognitionResults accepted = {20002, 1.0, {-1, -1}};

bool IsAcceptance(int r) { return r == 20002 || r == 20004; }
bool IsListening() { return P23_enroll_getPushToTalk() != 0; }

int _Init_P25(EnrollService* s, const char* baseFolder, const char* debugFolder) {
  CHECK((P25_test_init ()));
  g_progress.p25_inited = true;
  CHECK((P25_test_getRecognizerDataSize (&s->data_p25.length)));
  // Zeroed: a block at an address that once held a loaded recognizer must not
  // look loaded to the verifier.
  MEM_CALLOC(s->data_p25.beginPtr, static_cast<size_t>(s->data_p25.length), 1);
  g_progress.p25_block_allocated = true;
  P25_test_load_recognizer_parameters p_load_p25{};
  p_load_p25.keywordId = 1;
  p_load_p25.baseFolder = baseFolder;
  p_load_p25.debugFolder = debugFolder;
  p_load_p25.minBufferFrameNum = 200;
  p_load_p25.minDecodeFrameNum = 200;
  p_load_p25.maxDecodeFrameNum = 2147483647;
  p_load_p25.segmentBasedDecodeInterval = 5;
  p_load_p25.useAuxiliary = 0;
  CHECK((P25_test_loadRecognizer (&(s->data_p25), &p_load_p25)));
  g_progress.p25_loaded = true;
  P25_test_start_recognition_parameters p_start_p25{};
  p_start_p25.keywordNumber = 1;
  p_start_p25.recognizerData = &s->data_p25;
  CHECK((P25_test_startRecognition (&p_start_p25)));
  g_progress.p25_started = true;
  return 1;
}

// Resets the verifier and feeds it 200 blocks of 160 synthetic samples, 32000 in all. The ring is
// not touched here, so callers clear it themselves.
int _Reset_P25() {
  CHECK((P25_test_reset ()));
  // Each sample is -2, -1 or 0: enough to keep the front end out of digital silence.
  short signal_random[kBlock];
  for (int i = 0; i < kBlock; ++i) {
    // The cast truncates toward zero: i = 0 gives -1, i = 2 gives 0.82 and so 0, i = 5 gives -2.92
    // and so -2.
    signal_random[i] = static_cast<short>(static_cast<int>(2.0 * std::sin(static_cast<double>(i)) - 1.0));
  }
  const int channelIndex = 0;
  for (int hop = 0; hop < kPrimingHops; ++hop) {
    CHECK((P25_test_inputMic (channelIndex, signal_random, 160)));
    CHECK((P25_test_recognize (&accepted)));
  }
  return 1;
}

void _PushToSegmentInfo(EnrollService* s, bool is_accepted, const short* signal, int sampleNumber) {
  // The copy below takes 160 samples whatever sampleNumber says, so a shorter block would be read
  // past its end. Samples beyond 160 are not kept for the replay.
  CHECK((sampleNumber >= 160));
  SegmentInfo* info = &s->segment_info;
  const size_t slot = static_cast<size_t>(info->segment_num % kRingSlots);
  info->segment_accepted[slot] = is_accepted;
  std::memcpy(info->segment_pcm[slot], signal, sizeof(info->segment_pcm[slot]));
  info->segment_num += 1;
}

void _Recognize_P25_round1(EnrollService* s, int channelIndex, const short* signal, int sampleNumber) {
  CHECK((P25_test_inputMic (channelIndex, signal, sampleNumber)));
  const int r = P25_test_recognize(&accepted);
  // The verdict is only stored; diagnose consults it once the Enroller has accepted an utterance.
  _PushToSegmentInfo(s, IsAcceptance(r), signal, sampleNumber);
  s->p25_frame_count += 1;
}

// Replays the ring in slot order; true at the first accepted block.
bool _Recognize_P25_round2(EnrollService* s, uint64_t n) {
  // The replay goes on from the state the live blocks left in the verifier, with no reset in
  // between; the next pushToTalk resets it.
  const int channelIndex = 0;
  const int sampleNumber = kBlock;
  for (uint64_t slot = 0; slot < n; ++slot) {
    const short* signal = s->segment_info.segment_pcm[slot];
    CHECK_TAG_FUNC(::kiv::kTagDefault, "_Recognize_P25_round2", (P25_test_inputMic (channelIndex, signal, sampleNumber)));
    if (IsAcceptance(P25_test_recognize(&accepted))) return true;
  }
  return false;
}

// Takes diagnosis.txt back to `at` bytes: the lines of a step that failed.
void TakeBackDiagnosisLines(EnrollService& s, long at) noexcept {
  FILE* f = s.diagnosis_file;
  if (f == nullptr || at < 0) return;
  std::clearerr(f);
  if (ftruncate(fileno(f), at) == 0) std::fseek(f, at, SEEK_SET);
}

// Appends one line and flushes it, so that a failing close later loses none.
// A line that cannot be written is taken off again and fails the call. Returns
// the file's length before the line.
long AppendDiagnosisLine(EnrollService& s, bool valid, uint64_t frame_count) {
  FILE* f = s.diagnosis_file;
  CHECK(((s.diagnosis_file) != NULL));
  const long at = std::ftell(f);
  const bool line_written = std::fprintf(f, valid ? "%lu, valid\n" : "%lu, mismatched\n",
                                         static_cast<unsigned long>(frame_count)) > 0 &&
                            std::fflush(f) == 0 && std::ferror(f) == 0;
  if (!line_written) {
    TakeBackDiagnosisLines(s, at);
    KIV_LOG(::kiv::kTagDefault, "%s: [Error] Cannot write file: %s\n\n", s.diagnosis_path);
  }
  CHECK((line_written));
  return at;
}

// A verdict that no construction followed (a caller that replays its own
// records) still gets its line, before the next block or the release.
void WritePendingVerdict(EnrollService& s) {
  const PendingVerdict v = g_verdict;
  g_verdict = PendingVerdict{};
  if (v.set && !v.constructing) AppendDiagnosisLine(s, v.valid, v.frame_count);
}

// Closes diagnosis.txt once; the handle is gone before a failed close throws.
void CloseDiagnosisFile(EnrollService& s) {
  FILE* f = s.diagnosis_file;
  s.diagnosis_file = nullptr;
  if (f == nullptr) return;
  if (std::fclose(f) == EOF) {
    KIV_LOG(::kiv::kTagDefault, "%s: [Error] Cannot close file: %s\n\n", s.diagnosis_path);
    ::kiv::CheckFailed(::kiv::kTagDefault, "((fclose(s.diagnosis_file)) != EOF)",
                       KIV_EXPANDED_TEXT_(((fclose(s.diagnosis_file)) != EOF)), __FILE__, __LINE__,
                       "KIV_I_AP_enroll_release");
  }
}

// The verifier's part of a teardown: what of it was set up.
void _Release_P25(EnrollService* s, const ServiceSetUp& up, ::kiv::TeardownSteps* steps) {
  if (up.p25_started) steps->Run([] { CHECK_TAG_FUNC(::kiv::kTagDefault, "_Release_P25", (P25_test_stopRecognition ())); });
  if (up.p25_loaded) steps->Run([&] { CHECK_TAG_FUNC(::kiv::kTagDefault, "_Release_P25", (P25_test_unloadRecognizer (&(s->data_p25)))); });
  if (up.p25_block_allocated) steps->Run([&] { MEM_FREE(s->data_p25.beginPtr); });
  s->data_p25.beginPtr = nullptr;
  s->data_p25.length = 0;
  if (up.p25_inited) steps->Run([] { CHECK_TAG_FUNC(::kiv::kTagDefault, "_Release_P25", (P25_test_release ())); });
}

// Takes down what init set up, in the order of a release; every step runs even
// when one before it failed.
void TearDown(EnrollService& s, ::kiv::TeardownSteps* steps) {
  const ServiceSetUp up = g_progress;
  g_progress = ServiceSetUp{};
  if (up.enroller_entered) {
    steps->Run([] { CHECK_TAG_FUNC(::kiv::kTagDefault, "KIV_I_AP_enroll_release", (P23_enroll_release ())); });
  }
  _Release_P25(&s, up, steps);
  s.p25_frame_count = 0;
  std::memset(&s.segment_info, 0, sizeof(s.segment_info));
  g_verdict = PendingVerdict{};
  steps->Run([&] { CloseDiagnosisFile(s); });
  std::memset(s.diagnosis_path, 0, sizeof(s.diagnosis_path));
}

// Takes down what a failed init set up, so that a retried init strands nothing.
// Failures here are secondary to the one being reported: each logs its line.
void UndoInit(EnrollService& s) {
  const bool tracker_started = g_progress.tracker_started;
  ::kiv::TeardownSteps steps;
  TearDown(s, &steps);
  if (tracker_started) steps.Run([] { memcheck_release_impl(KIV_SITE); });
}

}  // namespace

extern "C" {

int KIV_I_AP_enroll_init(const P23_enroll_init_parameters* parameters) {
  EnrollService& s = g_service;
  g_progress = ServiceSetUp{};
  g_verdict = PendingVerdict{};
  try {
    g_progress.tracker_started = !::kiv::mem::IsTracking();
    memcheck_init_impl(KIV_SITE);
    // An absent or empty folder fails too: the service writes diagnosis.txt there.
    if (!(parameters->debugFolder != nullptr && CheckDirNotNullAndEndWithSeparator(parameters->debugFolder))) {
      ::kiv::CheckFailed(::kiv::kTagDefault, "(CheckDirNotNullAndEndWithSeparator(parameters->debugFolder))",
                         "(CheckDirNotNullAndEndWithSeparator(parameters->debugFolder))", __FILE__, __LINE__,
                         __func__);
    }
    g_progress.enroller_entered = true;
    CHECK((P23_enroll_init (parameters)));
    _Init_P25(&s, P23_enroll_getSiDirP25(), parameters->debugFolder);
    _Reset_P25();
    CHECK((P23_enroll_getVadSilenceCountTh() + 40 <= 100));
    s.p25_frame_count = 0;
    std::memset(&s.segment_info, 0, sizeof(s.segment_info));
    CHECK((strlen(parameters->debugFolder) < sizeof(s.diagnosis_path) - 32));
    // The folder ends with a separator already; the doubled one is kept as it always was.
    std::snprintf(s.diagnosis_path, sizeof(s.diagnosis_path), "%s/diagnosis.txt", parameters->debugFolder);
    s.diagnosis_file = std::fopen(s.diagnosis_path, "wt");
    CHECK_OPEN(s.diagnosis_file, s.diagnosis_path);
    _Reset_P25();
    std::memset(&s.segment_info, 0, sizeof(s.segment_info));
    P23_enroll_pushToTalk();
  } catch (...) {
    UndoInit(s);
    throw;
  }
  return 1;
}

int KIV_I_AP_enroll_pushToTalk(void) {
  WritePendingVerdict(g_service);
  _Reset_P25();
  std::memset(&g_service.segment_info, 0, sizeof(g_service.segment_info));
  return P23_enroll_pushToTalk();
}

int KIV_I_AP_enroll_inputMic(int channelIndex, const short* signal, int sampleNumber) {
  CHECK((channelIndex == 0));
  if (!IsListening()) return 1;
  // Every refusal comes before the verifier, the ring or the detector keeps the
  // block: the verifier takes only 160 samples here and stays refusing after one
  // other count, and the detector refuses a block that its dither silences.
  CHECK((sampleNumber == 160));
  P23_enroll_checkInputMic(signal, sampleNumber);
  WritePendingVerdict(g_service);
  _Recognize_P25_round1(&g_service, channelIndex, signal, sampleNumber);
  return P23_enroll_inputMic(0, signal, sampleNumber);
}

int KIV_I_AP_enroll_diagnose(P23_enroll_diagnosis_result* result) {
  EnrollService& s = g_service;
  if (!IsListening()) {
    result->status = kive_not_recording;
    return kive_not_recording;
  }
  const int a = P23_enroll_diagnose(result);
  if (a != kive_utterance_accepted && a != kive_ready_to_enroll) return a;
  bool valid = false;
  if (g_verdict.set) {
    // The same utterance again, after its construction failed: no block came since.
    valid = g_verdict.valid;
  } else {
    const uint64_t segment_num = s.segment_info.segment_num;
    const uint64_t n = segment_num < kRingSlots ? segment_num : kRingSlots;
    if (segment_num != 0) {
      for (uint64_t slot = 0; slot < n && !valid; ++slot) valid = s.segment_info.segment_accepted[slot];
      if (!valid) valid = _Recognize_P25_round2(&s, n);
    }
    g_verdict = PendingVerdict{true, valid, s.p25_frame_count, false};
  }
  if (!valid) {
    result->status = kive_mismatched;
    return kive_mismatched;
  }
  return a;
}

int KIV_I_AP_enroll_constructEnrollData(int* confidence, const P23_enroll_diagnosis_result* result) {
  if (!IsListening()) return kive_not_recording;
  const uint32_t status = result->status;
  const bool ends = status == kive_ready_to_enroll || status == kive_utterance_accepted || status == kive_mismatched;
  if (!ends || !g_verdict.set) return P23_enroll_constructEnrollData(confidence, result);
  // The line and the utterance go in together: a failed construction takes its
  // line off again.
  EnrollService& s = g_service;
  g_verdict.constructing = true;
  const long at = AppendDiagnosisLine(s, g_verdict.valid, g_verdict.frame_count);
  int constructed = 0;
  try {
    constructed = P23_enroll_constructEnrollData(confidence, result);
  } catch (...) {
    TakeBackDiagnosisLines(s, at);
    throw;
  }
  g_verdict = PendingVerdict{};
  return constructed;
}

int KIV_I_AP_enroll_getConfidenceToEnroll(int* confidence) { return P23_enroll_getConfidenceToEnroll(confidence); }

int KIV_I_AP_enroll_getCurUtterance(short** pcm, int* sampleNum) { return P23_enroll_getCurUtterance(pcm, sampleNum); }

int KIV_I_AP_enroll_enroll(int outputFd) { return P23_enroll_enroll(outputFd); }

int KIV_I_AP_enroll_release(void) {
  EnrollService& s = g_service;
  ::kiv::TeardownSteps steps;
  if (s.diagnosis_file != nullptr) steps.Run([&] { WritePendingVerdict(s); });
  TearDown(s, &steps);
  // Stopped even when a step failed: it frees whatever is still registered.
  steps.Run([] { memcheck_release_impl(KIV_SITE); });
  steps.Finish();
  return 1;
}

const char* KIV_I_AP_enroll_version(void) { return "5.3.NNNN"; }

// The argument calls go straight to the Enroller, whether or not it is listening.
int KIV_I_AP_enroll_setIntValueArg(int id, int value) { return P23_enroll_setIntValueArg(id, value); }
int KIV_I_AP_enroll_setFloatValueArg(int id, float value) { return P23_enroll_setFloatValueArg(id, value); }
int KIV_I_AP_enroll_setFloatArrayArg(int id, const float* value, int size) {
  return P23_enroll_setFloatArrayArg(id, value, size);
}
int KIV_I_AP_enroll_getIntValueArg(int id, int* value) { return P23_enroll_getIntValueArg(id, value); }
int KIV_I_AP_enroll_getFloatValueArg(int id, float* value) { return P23_enroll_getFloatValueArg(id, value); }
int KIV_I_AP_enroll_getFloatArrayArg(int id, float** value, int* size) {
  return P23_enroll_getFloatArrayArg(id, value, size);
}

}  // extern "C"
