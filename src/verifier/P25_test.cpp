#include "verifier/P25_test.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "common/Printer.h"

namespace {

// Starts zeroed, so the first P25_test_init finds a null fifo pointer and has nothing to free.
P25TestState g_state{};

// Rounds down to a multiple of 8 and adds 8, so the block is larger than the record even when no
// rounding is needed: 100 bytes give 104, and so do 96.
constexpr int BlockSize() { return static_cast<int>((sizeof(RegHandler) / 8 + 1) * 8); }

// Fails when the fifo could not take the whole block. Two first blocks of 160 without a recognize
// call between them show it: padding and the first block fill all 240 places, so the second push
// takes 0.
void check_inputMic_pushedNumber(int pushedNumber, int sampleNumber) {
  CHECK_TAG(::kiv::kTagP25Testing, (pushedNumber==sampleNumber));
}

void check_inputMic_sampleNumber_and_push(const short* pcm, int sampleNumber) {
  P25TestState& e = g_state;
  bool legal = false;
  int pushedNumber = 0;
  // A block of 240 is legal only as the first one after init or reset.
  if (e.pushedCount == 0 && sampleNumber == kP25FifoSamples) {
    legal = true;
    pushedNumber = SampleChannelBuffer_push(&e.fifo, pcm, sampleNumber);
  } else if (sampleNumber == kP25FrameShift) {
    legal = true;
    // The padding goes in ahead of the audio: 80 zeros + 160 samples = 240, the amount the first
    // recognize call takes.
    if (e.pushedCount == 0) SampleChannelBuffer_push(&e.fifo, e.zeroPad, kP25ZeroPad);
    pushedNumber = SampleChannelBuffer_push(&e.fifo, pcm, sampleNumber);
  }
  if (!legal) {
    // The mark stays until init or reset, so the check at the end fails for later legal blocks
    // too. The refused block is not queued but still counts as pushed, so a 240-sample block is no
    // longer legal after it.
    e.has_illegal_inputMic_sampleNumber = true;
    ++e.pushedCount;
  } else {
    check_inputMic_pushedNumber(pushedNumber, sampleNumber);
    ++e.pushedCount;
  }
  CHECK_TAG(::kiv::kTagP25Testing, (e.has_illegal_inputMic_sampleNumber == false));
}

// The block's bytes seen as the record built in them.
RegHandler* HandlerOf(const ByteDataSection* block) {
  CHECK((block->beginPtr) != NULL);
  CHECK((reinterpret_cast<uintptr_t>(block->beginPtr) % alignof(RegHandler) == 0));
  return reinterpret_cast<RegHandler*>(block->beginPtr);
}

}  // namespace

P25TestState* P25_test_state() { return &g_state; }

int ProcessSampleNumberHandler_firstSampleNumber(ProcessSampleNumberHandler* handler) {
  // Replaces itself, so 400 - 160 = 240 is returned once and later calls give 160 until init or
  // reset puts this callback back.
  handler->callback = &ProcessSampleNumberHandler_restSampleNumber;
  return handler->data.frameLength - handler->data.frameShift;
}

int ProcessSampleNumberHandler_restSampleNumber(ProcessSampleNumberHandler* handler) {
  return handler->data.frameShift;
}

// ---- sample buffer ----

int SampleChannelBuffer_push(SampleChannelBuffer* buffer, const short* src, int n) {
  const int room = buffer->samples.length - buffer->count;
  // Takes what fits and reports it: with 160 of 240 places used, a push of 160 takes 80. A
  // negative n takes nothing, and the inner max keeps the upper bound from falling below 0, which
  // std::clamp requires.
  const int take = std::clamp(n, 0, std::max(room, 0));
  if (take > 0)
    std::memcpy(buffer->samples.data + buffer->count, src, static_cast<size_t>(take) * sizeof(short));
  buffer->count += take;
  return take;
}

int SampleChannelBuffer_drop(SampleChannelBuffer* buffer, int n) {
  const int gone = std::clamp(n, 0, buffer->count);
  // The remainder moves to the front, so the oldest sample is at index 0 again: dropping 160 of
  // 240 moves 80. The two ranges can overlap, hence memmove.
  const int rest = buffer->count - gone;
  if (rest > 0)
    std::memmove(buffer->samples.data, buffer->samples.data + gone,
                 static_cast<size_t>(rest) * sizeof(short));
  buffer->count = rest;
  return gone;
}

Fixed16Array* realize_Fixed16Array(Fixed16Array* array) {
  array->data = nullptr;
  array->length = 0;
  return array;
}

int alloc_Fixed16Array(Fixed16Array* array, int n) {
  // Overwrites data without freeing it, so an array that already has storage must go through
  // dealloc_Fixed16Array first.
  CHECK((n > 0 && n <= kP25FrameLength));
  MEM_CALLOC(array->data, static_cast<size_t>(n), sizeof(int16_t));
  array->length = n;
  return 1;
}

int16_t* headPtr_Fixed16Array(Fixed16Array* array) { return array->data; }

int dealloc_Fixed16Array(Fixed16Array* array) {
  if (array->data != nullptr) MEM_FREE(array->data);
  // Null and length 0 let a repeated call pass without freeing anything.
  realize_Fixed16Array(array);
  return 1;
}

// ---- framework ----

int TestingGetRecognizerDataSize(int* rtnSize) {
  CHECK((rtnSize) != NULL);
  *rtnSize = BlockSize();
  return 1;
}

int TestingLoadModel(ByteDataSection* rtnRecognizerData,
                     const P25_test_load_recognizer_parameters* parameters) {
  CHECK((rtnRecognizerData) != NULL);
  CHECK((parameters) != NULL);
  // The block must hold the record built in it, as at unload.
  CHECK((rtnRecognizerData->length >= 0 &&
         static_cast<size_t>(rtnRecognizerData->length) >= sizeof(RegHandler)));
  CHECK((rtnRecognizerData->beginPtr) != NULL);
  RegHandler* h = HandlerOf(rtnRecognizerData);
  RegHandler_init(h, parameters->baseFolder, parameters->debugFolder, parameters->keywordId,
                  parameters->minBufferFrameNum, parameters->minDecodeFrameNum,
                  parameters->maxDecodeFrameNum, parameters->segmentBasedDecodeInterval,
                  parameters->useAuxiliary);
  // The console has one extractor, so the recognizer loaded last decides its mode.
  tc()->extractor.fixedMode = h->useP2Feat;
  return 1;
}

int TestingUnloadRecognizer(ByteDataSection* recognizerData) {
  CHECK((recognizerData) != NULL);
  CHECK((recognizerData->length >= 0 &&
         static_cast<size_t>(recognizerData->length) >= sizeof(RegHandler)));
  RegHandler* handler = HandlerOf(recognizerData);
  // The console would run its next hop on the released record: stop first.
  CHECK((!TestingConsole_holds(tc(), handler)));
  // Releasing bytes that hold no recognizer would give back engine references
  // that were never taken.
  CHECK((RegHandler_isBuilt(handler)));
  RegHandler_release(handler);
  return 1;
}

int TestingInit() {
  TestingConsole_init(tc());
  return 1;
}
int TestingReset() {
  TestingConsole_reset(tc());
  return 1;
}
int TestingStopRecognition() {
  TestingConsole_stop(tc());
  return 1;
}
int TestingRelease() {
  TestingConsole_release(tc());
  return 1;
}

int TestingStartRecognition(const P25_test_start_recognition_parameters* parameters) {
  CHECK((parameters->keywordNumber > 0 && parameters->keywordNumber <= 32));
  CHECK((parameters->recognizerData) != NULL);
  RegHandler* handlers[kConsoleMaxKeywords] = {};
  for (int i = 0; i < parameters->keywordNumber; ++i) {
    handlers[i] = HandlerOf(&parameters->recognizerData[i]);
    // A block never loaded has no network to run.
    CHECK((RegHandler_isBuilt(handlers[i])));
  }
  TestingConsole_start(tc(), handlers, parameters->keywordNumber);
  return 1;
}

int TestingFeatureExtraction(const short* pcm, int n, int* firstVoiced) {
  TestingConsoleStruct* console = tc();
  // The 0 also makes P25_test_recognize return before the decision step.
  if (console->disabled) return 0;
  TestingConsole_extractFeature(console, pcm, n, firstVoiced);
  // The sleep update runs only when frameCount is 1 after extraction; with another count the call
  // still returns 1.
  if (console->feature.frameCount == 1) TestingConsole_updateSleep(console);
  return 1;
}

int TestingRecognize(const RecognitionResults* firstStage, int firstVoiced) {
  TestingConsoleStruct* console = tc();
  if (console->disabled) return 0;
  return TestingConsole_recognize(console, firstStage, console->aecFlag == kAecBargeInOn,
                                  firstVoiced);
}

int TestingGetRecognizedId(int* keywordId) {
  if (keywordId == nullptr)
    KIV_LOG(::kiv::kTagDefault, "%s: %s [Error] %s: invalid address for keywordId: %p\n\n",
            ::kiv::kStageP25, __func__, static_cast<void*>(keywordId));
  CHECK(((keywordId) != NULL));
  // An id exists only after a recognition, so calling earlier logs the message and then fails the
  // check.
  if (!tc()->is_recognized)
    KIV_LOG(::kiv::kTagDefault,
            "%s: %s [Error] %s: should be called after recognized a keyword!\n\n",
            ::kiv::kStageP25, __func__);
  CHECK(((tc()->is_recognized)));
  *keywordId = tc()->recognizedKeywordId;
  return 1;
}

int TestingGetRecognitionDetails(int keywordId, RecognitionResults* results) {
  if (results == nullptr)
    KIV_LOG(::kiv::kTagDefault, "%s: %s [Error] %s: invalid address for results: %p\n\n",
            ::kiv::kStageP25, __func__, static_cast<void*>(results));
  CHECK(((results) != NULL));
  const int index = getKeywordIndex(keywordId);
  // Read from the keyword's own handler, without the is_recognized condition that
  // TestingGetRecognizedId has.
  const RegResult& r = tc()->handlers[index]->result;
  results->status = r.status;
  results->score = r.score;
  results->extra[0] = r.extra[0];
  results->extra[1] = r.extra[1];
  return 1;
}

int getKeywordIndex(int keywordId) { return TestingConsole_getKeywordIndex(tc(), keywordId); }
int getKeywordId(int keywordIndex) { return TestingConsole_getKeywordId(tc(), keywordIndex); }
int TestingSetPrint(int print) { return TestingConsole_setPrint(tc(), print); }
int TestingGetPrint(int* print) {
  CHECK((print) != NULL);
  return TestingConsole_getPrint(tc(), print);
}

int TestingGetBargeInOn(int* on) {
  CHECK((on) != NULL);
  *on = tc()->aecFlag == kAecBargeInOn ? 1 : 0;
  return 1;
}

int TestingSetLastFrame() {
  // Signals each started keyword's handler; with none started the loop does nothing.
  for (int i = 0; i < tc()->keywordNum; ++i) RegHandler_signal_sim_end(tc()->handlers[i]);
  return 1;
}
int TestingUnsetLastFrame() {
  for (int i = 0; i < tc()->keywordNum; ++i) RegHandler_signal_sim_start(tc()->handlers[i]);
  return 1;
}

// ---- exported interface ----

namespace {
void ResetPushState(P25TestState& s) {
  // The callback and pushedCount must go back together: one makes the next recognize call take 240
  // samples, the other makes the next push supply them.
  s.sampleNumberHandler.callback = &ProcessSampleNumberHandler_firstSampleNumber;
  SampleChannelBuffer_drop(&s.fifo, s.fifo.count);
  s.firstVoiced = 0;
  s.pushedCount = 0;
  s.inputMicCalls = 0;
  s.recognizeCalls = 0;
  s.has_illegal_inputMic_sampleNumber = false;
  s.callOrderFlag = false;
}
}  // namespace

extern "C" {

int P25_test_init(void) {
  P25TestState& s = g_state;
  // A second init gives back the first one's buffer.
  dealloc_Fixed16Array(&s.fifo.samples);
  realize_Fixed16Array(&s.fifo.samples);
  alloc_Fixed16Array(&s.fifo.samples, kP25FifoSamples);
  s.fifo.count = 0;
  // The handler stores its own address, because P25_test_recognize passes data.self to the
  // callback.
  s.sampleNumberHandler.data = {&s.sampleNumberHandler, kP25FrameLength, kP25FrameShift};
  s.sampleNumberHandler.callback = &ProcessSampleNumberHandler_firstSampleNumber;
  std::fill(s.zeroPad, s.zeroPad + kP25ZeroPad, static_cast<int16_t>(0));
  ResetPushState(s);
  s.startCopy = {};
  return TestingInit();
}

int P25_test_getRecognizerDataSize(int* size) { return TestingGetRecognizerDataSize(size); }

int P25_test_loadRecognizer(ByteDataSection* block,
                            const P25_test_load_recognizer_parameters* parameters) {
  return TestingLoadModel(block, parameters);
}

int P25_test_startRecognition(const P25_test_start_recognition_parameters* parameters) {
  CHECK((parameters) != NULL);
  g_state.startCopy.keywordNumber = parameters->keywordNumber;
  // Only the pointer is copied; the array of blocks remains the caller's.
  g_state.startCopy.recognizerData = parameters->recognizerData;
  return TestingStartRecognition(&g_state.startCopy);
}

int P25_test_reset(void) {
  const int r = TestingReset();
  // Samples still queued are discarded, and the next block is treated as a first one.
  ResetPushState(g_state);
  return r;
}

int P25_test_inputMic(int channelIndex, const short* pcm, int sampleNumber) {
  CHECK_TAG(::kiv::kTagP25Testing, (channelIndex==0));
  CHECK_TAG(::kiv::kTagP25Testing, (pcm) != NULL);
  // Counted before the length check, so a refused block still pairs with its recognize call.
  ++g_state.inputMicCalls;
  check_inputMic_sampleNumber_and_push(pcm, sampleNumber);
  return 1;
}

int P25_test_recognize(const struct RecognitionResults* firstStage) {
  P25TestState& s = g_state;
  // Between init and release only: the buffer and the sample-count callback
  // exist there.
  CHECK((s.fifo.samples.data != NULL && s.sampleNumberHandler.data.self != NULL));
  CHECK((firstStage) != NULL);
  ++s.recognizeCalls;
  if (s.recognizeCalls != s.inputMicCalls) s.callOrderFlag = true;
  ProcessSampleNumberHandler* h = &s.sampleNumberHandler;
  const int n = h->callback(h->data.self);
  // Samples never pushed are silence, not what the storage last held.
  if (s.fifo.count < n)
    std::fill(s.fifo.samples.data + s.fifo.count, s.fifo.samples.data + n,
              static_cast<int16_t>(0));
  const int r = TestingFeatureExtraction(headPtr_Fixed16Array(&s.fifo.samples), n,
                                         &s.firstVoiced);
  SampleChannelBuffer_drop(&s.fifo, n);
  if (r == 0) return 0;
  return TestingRecognize(firstStage, s.firstVoiced);
}

int P25_test_getRecognizedId(int* keywordId) { return TestingGetRecognizedId(keywordId); }

int P25_test_getRecognitionDetails(int keywordId, struct RecognitionResults* out) {
  return TestingGetRecognitionDetails(keywordId, out);
}

int P25_test_stopRecognition(void) { return TestingStopRecognition(); }

int P25_test_unloadRecognizer(ByteDataSection* block) { return TestingUnloadRecognizer(block); }

int P25_test_release(void) {
  const int r = TestingRelease();
  Printer_release();
  // Clears the callback as well, so after release P25_test_init must run before another recognize
  // call.
  g_state.sampleNumberHandler = ProcessSampleNumberHandler{};
  dealloc_Fixed16Array(&g_state.fifo.samples);
  g_state.fifo.count = 0;
  return r;
}

const char* P25_test_version(void) { return "v1.3.3"; }

int P25_test_setIntegerArgument(int, int id, int value) {
  // Printing is the one setting accepted here; another id returns 0 and changes nothing.
  if (id != kArgPrint) return 0;
  TestingSetPrint(value);
  return 1;
}

int P25_test_getIntegerArgument(int, int id, int* value) {
  // Barge-in can be read but not set here; its flag arrives through P25_inform_send.
  if (id == kArgBargeIn) return TestingGetBargeInOn(value);
  if (id == kArgPrint) return TestingGetPrint(value);
  return 0;
}

// This and the next two accept nothing: they return 0 and leave their arguments untouched.
int P25_test_setFloatArrayArgument(int, int, const float*, int) { return 0; }
int P25_test_getFloatArrayArgument(int, int, float**, int*) { return 0; }
int P25_test_inputRef(int, const short*, int) { return 0; }
int P25_test_getKeywordIndex(int keywordId) { return getKeywordIndex(keywordId); }
int P25_test_getKeywordId(int keywordIndex) { return getKeywordId(keywordIndex); }

}  // extern "C"
