// Internals of the verifier's test interface: the framework layer over the console
// and the process-wide push state, visible to the tests.
#pragma once

#include <cstdint>

#include "kiv_p25_test.h"
#include "features/Splice.h"
#include "verifier/P25_Recognizer.h"
#include "verifier/P25_TestFramework.h"

// Equals kP25FrameLength - kP25FrameShift, the first recognize call's intake, and is also the
// fifo's capacity.
inline constexpr int kP25FifoSamples = 240;
inline constexpr int kP25FrameLength = 400;
inline constexpr int kP25FrameShift = 160;
// 400 - 160 - 160 = 80, what a 160-sample first block lacks to reach 240.
inline constexpr int kP25ZeroPad = kP25FrameLength - kP25FrameShift - kP25FrameShift;
inline constexpr int kArgPrint = 10001;
inline constexpr int kArgBargeIn = 10002;

// Owns its storage; data is null and length 0 while nothing is allocated.
struct Fixed16Array {
  int16_t* data;
  int32_t length;
};

struct SampleChannelBuffer {
  Fixed16Array samples;
  // Samples queued from index 0, within 0..samples.length.
  int32_t count;
};

struct ProcessSampleNumberHandler;
using SampleNumberCallback = int (*)(ProcessSampleNumberHandler*);

struct ProcessSampleNumberHandler_Data {
  // Must point to the enclosing handler: the callback works on this address, so a copied handler
  // would still switch the original.
  ProcessSampleNumberHandler* self;
  int32_t frameLength;
  int32_t frameShift;
};

struct ProcessSampleNumberHandler {
  ProcessSampleNumberHandler_Data data;
  // Gives the sample count for the next recognize call and may replace itself; null after release.
  SampleNumberCallback callback;
};

int ProcessSampleNumberHandler_firstSampleNumber(ProcessSampleNumberHandler* handler);
int ProcessSampleNumberHandler_restSampleNumber(ProcessSampleNumberHandler* handler);

struct P25TestState {
  SampleChannelBuffer fifo;
  ProcessSampleNumberHandler sampleNumberHandler;
  P25_test_start_recognition_parameters startCopy;
  // Blocks offered since init or reset, refused ones included; 0 selects the first-block rules.
  int64_t pushedCount;
  int64_t inputMicCalls;
  // Should equal inputMicCalls once a recognize call has counted itself.
  int64_t recognizeCalls;
  bool has_illegal_inputMic_sampleNumber;
  bool callOrderFlag;
  // Extraction receives its address, and recognition then gets the value; it keeps its value
  // between hops and reset clears it.
  int32_t firstVoiced;
  int16_t zeroPad[kP25ZeroPad];
};

P25TestState* P25_test_state();

// Returns the samples taken, which may be fewer than n.
int SampleChannelBuffer_push(SampleChannelBuffer* buffer, const short* src, int n);
int SampleChannelBuffer_drop(SampleChannelBuffer* buffer, int n);
Fixed16Array* realize_Fixed16Array(Fixed16Array* array);
// n must be 1..kP25FrameLength; the samples start as zeros.
int alloc_Fixed16Array(Fixed16Array* array, int n);
int16_t* headPtr_Fixed16Array(Fixed16Array* array);
int dealloc_Fixed16Array(Fixed16Array* array);

int TestingGetRecognizerDataSize(int* rtnSize);
int TestingLoadModel(ByteDataSection* rtnRecognizerData,
                     const P25_test_load_recognizer_parameters* parameters);
int TestingUnloadRecognizer(ByteDataSection* recognizerData);
int TestingInit();
int TestingReset();
int TestingStopRecognition();
int TestingRelease();
int TestingStartRecognition(const P25_test_start_recognition_parameters* parameters);
int TestingFeatureExtraction(const short* pcm, int n, int* firstVoiced);
int TestingRecognize(const RecognitionResults* firstStage, int firstVoiced);
int TestingGetRecognizedId(int* keywordId);
int TestingGetRecognitionDetails(int keywordId, RecognitionResults* results);
int getKeywordIndex(int keywordId);
int getKeywordId(int keywordIndex);
int TestingSetPrint(int print);
int TestingGetPrint(int* print);
int TestingGetBargeInOn(int* on);
int TestingSetLastFrame();
int TestingUnsetLastFrame();
