#include "verifier/P25_TestFramework.h"

#include <algorithm>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "features/MFCC.h"

TestingConsoleStruct::TestingConsoleStruct() {
  // Clears the nested parts and their pointers too, so defaults other than 0 have to be set after
  // it.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  recognizedKeywordId = -1;
  sceneDetection = -1;
  sleeper.sleepSeconds = 1800;
}

// One console per process, constructed at the first call. Construction does not build the
// extractor, so TestingConsole_init still has to run on it.
TestingConsoleStruct* tc() {
  static TestingConsoleStruct console;
  return &console;
}

int TestingConsole_init(TestingConsoleStruct* console) {
  // A second init gives back the front end the first one built, unless the
  // tracker that held it was stopped since (its release freed them).
  if (console->tracker_generation == kiv::mem::TrackingGeneration() && kiv::mem::IsTracking()) {
    RegMfccExtractor_release(&console->extractor);
  }
  *console = TestingConsoleStruct();
  console->tracker_generation = kiv::mem::TrackingGeneration();
  console->sceneDetection = -1;
  console->sleeper.lastWakeTime = 0;
  console->sleeper.isSleeping = 0;
  console->sleeper.sleepSeconds = 1800;
  if (!RegFeature_init(&console->feature)) return 0;
  if (!RegMfccExtractor_v2_init(&console->extractor)) return 0;
  return TestingConsole_reset(console);
}

// Starts a new segment but keeps the sleep state, sceneDetection and the started handlers. The
// first part that fails ends the reset with 0 and leaves the parts after it as they were.
int TestingConsole_reset(TestingConsoleStruct* console) {
  console->print = 0;
  console->disabled = 0;
  console->is_recognized = 0;
  console->recognizedKeywordId = -1;
  if (!RegFeature_reset(&console->feature)) return 0;
  if (!RegMfccExtractor_v2_reset(&console->extractor)) return 0;
  for (int i = 0; i < console->keywordNum; ++i)
    if (!RegHandler_reset(console->handlers[i])) return 0;
  return 1;
}

// Stores pointers and copies no handler, so the handlers must stay valid until
// TestingConsole_stop. They are later used without a null test.
int TestingConsole_start(TestingConsoleStruct* console, RegHandler** handlers, int keywordNum) {
  CHECK((keywordNum >= 0 && keywordNum <= kConsoleMaxKeywords));
  console->keywordNum = keywordNum;
  for (int i = 0; i < keywordNum; ++i) console->handlers[i] = handlers[i];
  return 1;
}

int TestingConsole_stop(TestingConsoleStruct* console) {
  for (int i = 0; i < console->keywordNum; ++i) console->handlers[i] = nullptr;
  console->keywordNum = 0;
  return 1;
}

int TestingConsole_holds(const TestingConsoleStruct* console, const RegHandler* handler) {
  for (int i = 0; i < console->keywordNum; ++i)
    if (console->handlers[i] == handler) return 1;
  return 0;
}

int TestingConsole_release(TestingConsoleStruct* console) {
  // Both results are taken before they are combined, so a failure of the first release does not
  // skip the second.
  const int feature = RegFeature_release(&console->feature);
  const int extractor = RegMfccExtractor_release(&console->extractor);
  return feature && extractor ? 1 : 0;
}

int TestingConsole_extractFeature(TestingConsoleStruct* console, const short* pcm, int n,
                                  int* firstVoiced) {
  // The local copy leaves the caller's samples unchanged and pads a short block with zeros, since
  // the networks receive the buffer without a length.
  short buffer[kConsoleBlockSamples] = {};
  // Longer blocks are cut to the frame in the copy and in the apply alike.
  const int used = std::clamp(n, 0, kConsoleBlockSamples);
  // With n of 0 or less nothing is copied and pcm is not read.
  if (used > 0) std::memcpy(buffer, pcm, static_cast<size_t>(used) * sizeof(short));
  // Comes before the extractor, which tests these same samples for nonzero values when it sets
  // *firstVoiced.
  DitherSilentBlock(buffer, used);
  RegMfccExtractor_v2_apply(&console->extractor, buffer, used, &console->feature, firstVoiced);
  // One extraction serves all keywords. The networks run on the priming call too, when logMel has
  // not been updated.
  for (int i = 0; i < console->keywordNum; ++i)
    compute_keras_net_raw(&console->handlers[i]->kernel.keras, &console->feature, buffer);
  return 1;
}

int TestingConsole_updateSleep(TestingConsoleStruct* console) {
  Sleeper* s = &console->sleeper;
  // A lastWakeTime of 0 means no wake so far and keeps the device awake. With the default 1800 and
  // a wake at 1000, time 2800 is still awake and 2801 is asleep.
  s->isSleeping = s->lastWakeTime >= 1 && RegClock_now() - s->lastWakeTime > s->sleepSeconds;
  return 1;
}

// firstStage needs keywordNum entries in handler order. The loop goes on after a detection, so
// every handler's score is in its pack when the keyword is chosen.
int TestingConsole_recognize(TestingConsoleStruct* console, const RecognitionResults* firstStage,
                             int bargeIn, int firstVoiced) {
  int wakeFlags[kConsoleMaxKeywords] = {};
  DecisionMakingInput input;
  DecisionMaking_init(&input, console->keywordNum);
  if (console->keywordNum < 1) return kRegNoDetection;
  int status = kRegNoDetection;
  // Kept apart from status, which a later handler can replace; the choice of the keyword depends
  // on this flag.
  bool woke = false;
  for (int i = 0; i < console->keywordNum; ++i) {
    RegHandler* h = console->handlers[i];
    const int s = RegHandler_recognize_segmentBased(
        h, &console->feature, &console->extractor, &firstStage[i], &console->sleeper,
        console->sceneDetection, bargeIn, firstVoiced, console->print);
    input.packs[i].threshold = h->thPair[0];
    input.packs[i].score = h->result.thOrScore;
    if (s == 0) {
      status = 0;
    } else if (s == kRegNoDetection) {
    } else if (s == kRegDetected) {
      console->is_recognized = 1;
      wakeFlags[i] = 1;
      woke = true;
      status = kRegDetected;
    } else if (s >= kRegStatus20003 && s <= kRegWindowOverFirstStage) {
      // These codes give way: the first one replaces kRegNoDetection, while a 0 or kRegDetected
      // already stored stays.
      if (status == kRegNoDetection) status = s;
    } else {
      KIV_LOG(::kiv::kTagDefault,
              "%s: %s [Error] %s: unsupported status(%d) is returned by recognizer %d\n\n",
              ::kiv::kStageP25, __func__, s, i);
      CHECK((false));
    }
  }
  if (woke) {
    // Gives a handler position, which the next line maps to the keyword's id. Without a wake
    // recognizedKeywordId keeps its earlier value.
    const int index = StartDecisionMakingWakeupKeywordId(&input, wakeFlags);
    console->recognizedKeywordId = TestingConsole_getKeywordId(console, index);
    DecisionMaking_release(&input);
  }
  return status;
}

int TestingConsole_getKeywordId(const TestingConsoleStruct* tc, int keywordIndex) {
  CHECK((keywordIndex >= 0 && keywordIndex < tc->keywordNum));
  const int keywordId = tc->handlers[keywordIndex]->kernel.kwId;
  // kive_null cannot serve as an id, since FindIndex returns the same value for not found.
  CHECK((keywordId != kive_null));
  return keywordId;
}

namespace {
// When two handlers share an id, the one started first is found.
int FindIndex(const TestingConsoleStruct* console, int keywordId) {
  for (int i = 0; i < console->keywordNum; ++i)
    if (console->handlers[i]->kernel.kwId == keywordId) return i;
  return kive_null;
}
}  // namespace

int TestingConsole_getKeywordIndex(const TestingConsoleStruct* console, int keywordId) {
  const int keywordIndex = FindIndex(console, keywordId);
  CHECK((keywordIndex != kive_null));
  return keywordIndex;
}

// Copies what the handler's result holds at the moment; nothing is recomputed.
int TestingConsole_getRecognitionDetails(TestingConsoleStruct* console, int keywordId,
                                         RecognitionResults* out) {
  const int keywordIndex = FindIndex(console, keywordId);
  // The check receives the name of TestingConsole_getKeywordIndex, so a failure is reported under
  // that name although the lookup is done here.
  CHECK_TAG_FUNC(::kiv::kTagDefault, "TestingConsole_getKeywordIndex",
                 (keywordIndex != kive_null));
  const RegResult& r = console->handlers[keywordIndex]->result;
  out->status = r.status;
  out->score = r.score;
  out->extra[0] = r.extra[0];
  out->extra[1] = r.extra[1];
  return 1;
}

int TestingConsole_setPrint(TestingConsoleStruct* console, int print) {
  console->print = print;
  return 1;
}

int TestingConsole_getPrint(TestingConsoleStruct* console, int* print) {
  *print = console->print;
  return 1;
}

// ---- decision ----

int DecisionMakingInputPack_init(DecisionMakingInputPack* pack) {
  *pack = DecisionMakingInputPack{};
  return 1;
}
int DecisionMakingInputPack_reset(DecisionMakingInputPack* pack) {
  return DecisionMakingInputPack_init(pack);
}
int DecisionMakingInputPack_release(DecisionMakingInputPack*) { return 1; }

int DecisionMaking_init(DecisionMakingInput* input, int count) {
  // The count is stored as given and clamped where the packs are walked. Packs past it stay
  // uninitialised and must not be read.
  input->count = count;
  const int n = std::clamp(count, 0, kConsoleMaxKeywords);
  for (int i = 0; i < n; ++i) DecisionMakingInputPack_init(&input->packs[i]);
  return 1;
}
int DecisionMaking_reset(DecisionMakingInput* input, int count) {
  return DecisionMaking_init(input, count);
}
int DecisionMaking_release(DecisionMakingInput*) { return 1; }

namespace {
// The earliest pack of the largest score, when that score is above 0.5; else 0.
int BestScoreIndex(const DecisionMakingInput* input) {
  const int n = std::min<int>(input->count, kConsoleMaxKeywords);
  // A NaN score fails the comparison and cannot win. Scores 0.6, 0.9 and 0.9 give index 1; 0.2 and
  // 0.4 give 0 because neither passes 0.5.
  float best = -10000000.0f;
  int index = 0;
  for (int i = 0; i < n; ++i) {
    if (input->packs[i].score > best) {
      best = input->packs[i].score;
      index = i;
    }
  }
  return best > 0.5f ? index : 0;
}
}  // namespace

// A single wake decides by itself, whatever its score: flags 0, 1, 0 give 1. With none or several,
// the scores of all packs are compared, flagged or not.
int StartDecisionMakingWakeupKeywordId(const DecisionMakingInput* input, const int* wakeFlags) {
  if (input->count < 1) return 0;
  const int n = std::min<int>(input->count, kConsoleMaxKeywords);
  int sum = 0;
  int OnlyOneWakeupId = -1;
  for (int i = 0; i < n; ++i) {
    sum += wakeFlags[i];
    if (wakeFlags[i] == 1) OnlyOneWakeupId = i;
  }
  if (sum == 1) {
    // Flags such as 2 and -1 would also add up to 1 without any entry equal to 1; the check
    // rejects them.
    CHECK((OnlyOneWakeupId != -1));
    return OnlyOneWakeupId;
  }
  return BestScoreIndex(input);
}

int DecisionMaking(const DecisionMakingInput* input) {
  if (input->count <= 0) return 0;
  return BestScoreIndex(input);
}
