// The verifier's per-hop engine: one shared front end and feature, the sleep
// state, the started recognizers, and the merge of their statuses with the choice
// of the keyword that woke the device.
#pragma once

#include <cstdint>

#include "features/Splice.h"
#include "verifier/P25_Recognizer.h"
#include "verifier/P25_RegMfccExtractor.h"

inline constexpr int kConsoleMaxKeywords = 32;
inline constexpr int kConsoleBlockSamples = 400;
inline constexpr int kAecBargeInOn = 40002;

struct TestingConsoleStruct {
  int32_t keywordNum;
  int32_t disabled;
  int32_t print;
  int32_t is_recognized;
  int32_t recognizedKeywordId;
  int32_t sceneDetection;
  int32_t aecFlag;
  Sleeper sleeper;
  RegFeature feature;
  RegMfccExtractor extractor;
  RegHandler* handlers[kConsoleMaxKeywords];
  uint64_t tracker_generation;  // of the tracker that holds the front end's blocks

  TestingConsoleStruct();
};

struct DecisionMakingInputPack {
  float threshold;
  float score;
};

struct DecisionMakingInput {
  int32_t count;
  DecisionMakingInputPack packs[kConsoleMaxKeywords];
};

TestingConsoleStruct* tc();

int TestingConsole_init(TestingConsoleStruct* console);
int TestingConsole_reset(TestingConsoleStruct* console);
int TestingConsole_start(TestingConsoleStruct* console, RegHandler** handlers, int keywordNum);
int TestingConsole_stop(TestingConsoleStruct* console);
// 1 when handler is among the started recognizers.
int TestingConsole_holds(const TestingConsoleStruct* console, const RegHandler* handler);
int TestingConsole_release(TestingConsoleStruct* console);
int TestingConsole_extractFeature(TestingConsoleStruct* console, const short* pcm, int n,
                                  int* firstVoiced);
int TestingConsole_recognize(TestingConsoleStruct* console, const RecognitionResults* firstStage,
                             int bargeIn, int firstVoiced);
int TestingConsole_getKeywordId(const TestingConsoleStruct* console, int keywordIndex);
int TestingConsole_getKeywordIndex(const TestingConsoleStruct* console, int keywordId);
int TestingConsole_getRecognitionDetails(TestingConsoleStruct* console, int keywordId,
                                         RecognitionResults* out);
int TestingConsole_setPrint(TestingConsoleStruct* console, int print);
int TestingConsole_getPrint(TestingConsoleStruct* console, int* print);
// The sleep rule at a segment's first hop: asleep when the last detection lies
// more than sleepSeconds before now.
int TestingConsole_updateSleep(TestingConsoleStruct* console);

int DecisionMakingInputPack_init(DecisionMakingInputPack* pack);
int DecisionMakingInputPack_reset(DecisionMakingInputPack* pack);
int DecisionMakingInputPack_release(DecisionMakingInputPack* pack);
int DecisionMaking_init(DecisionMakingInput* input, int count);
int DecisionMaking_reset(DecisionMakingInput* input, int count);
int DecisionMaking_release(DecisionMakingInput* input);
int StartDecisionMakingWakeupKeywordId(const DecisionMakingInput* input, const int* wakeFlags);
int DecisionMaking(const DecisionMakingInput* input);
