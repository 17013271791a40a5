// One keyword's second-stage recognizer: the handler record built in a caller's
// block, its pn1 parameters, its networks and the per-hop decision with two
// latches (first stage accepted, classifier accepted inside the decoding window).
#pragma once

#include <cstdint>

#include "features/Splice.h"
#include "verifier/P25_Nnet.h"
#include "verifier/P25_RegMfccExtractor.h"

inline constexpr int kive_null = -1;

// Recognition status codes.
inline constexpr int kRegNoDetection = 20001;
// The first stage's status is compared with this same value, so both stages must share the code.
inline constexpr int kRegDetected = 20002;
inline constexpr int kRegStatus20003 = 20003;
// Returned after maxDecode when the first stage has not accepted; the next code is for when it has
// but the classifier has not.
inline constexpr int kRegWindowOver = 20004;
inline constexpr int kRegWindowOverFirstStage = 20005;

// Counts the terminator, so the longest accepted path has 1023 characters.
inline constexpr int kRegPathSize = 1024;
inline constexpr int kRegDecodeLogSize = 1024;
// Refused at load: the decision reads thArr[4].
inline constexpr int kRegMinNumSidTh = 4;

// Belongs to the caller and is both read and written by the decision: isSleeping picks the
// threshold, and a detection clears it and stamps lastWakeTime from RegClock_now.
struct Sleeper {
  int64_t lastWakeTime;  // 0: never woke
  int32_t isSleeping;
  int32_t sleepSeconds;
};

// The first three fields have the layout of RecognitionResults.
struct RegResult {
  int32_t status;
  double score;
  int32_t extra[2];
  // The threshold of the latest decoding hop, or the passing score on decoding hops after the
  // classifier has latched.
  float thOrScore;
  float p23Score;
};

struct RegHistory {
  int32_t word;
};

// Owns its networks and thArr; RegClassifier_release frees them.
struct RegClassifier {
  Keras_NnModel primaryNet;
  Keras_NnModel auxNet;
  // Consecutive passes so far; a single miss sets it back to zero.
  int32_t acceptCount;
  int32_t numSidTh;
  // thCount entries: 0 is the awake threshold, 1 the sleeping one, 2 the auxiliary one and 4 the
  // number of passes needed.
  float* thArr;
  int32_t thCount;
  // This and the next two fields are working copies, refilled from thArr on each decoding hop, so
  // setting them elsewhere has no lasting effect.
  float kTh;
  int32_t kCth;
  float kThAux;
  int32_t useAux;
};

struct RegClassifierFlags {
  int32_t word;
};

// RegKeras_init reads the classifier as its two networks.
using RegModels = RegClassifier;

// Borrows the networks and owns only the window; auxNet is null when useAux is zero.
struct RegKeras {
  const Keras_NnModel* primaryNet;
  const Keras_NnModel* auxNet;
  float* wakeupSplicedFeature;  // D x W floats, oldest frame first
  float score;
  // Written only when useAux is set; otherwise it keeps the zero from the handler's wipe.
  float scoreAux;
  int32_t useAux;
};

// The first two fields are results of ThCompensater_apply; the others are parameters read once at
// init.
struct ThCompensater {
  float compP23;
  float compP25;
  float reverbTh;
  float maxRelaxP25;
  float maxRelaxP23;
  int32_t detectBargeIn;
  float bargeInCompP25;
  float bargeInCompP23;
};

struct ValueArray {
  float* values;
  int32_t count;
};

struct RegUtt {
  int64_t a;
  int32_t b;
};

// keras points at the networks inside classifier, so an initialised kernel must not be copied or
// moved: the copy's pointers would still lead to the old record.
struct RegKernel {
  int32_t kwId;
  RegClassifier classifier;
  RegKeras keras;
  ThCompensater thComp;
  // When set, a hop inside the window is scored even if it is off the interval; it stays set until
  // RegKernel_signal_sim_start.
  uint8_t lastFrame;
  // First-stage latch, set by an accepted first-stage result.
  uint8_t sAc;
  // Classifier latch, set by a scored hop and also cleared at minDecode.
  uint8_t kAc;
  uint8_t useAuxFlag;
};

struct RegHandler {
  RegResult result;
  float thPair[2];
  RegHistory history;
  RegKernel kernel;
  char decodeLog[kRegDecodeLogSize];
  int32_t minDecode;
  int32_t maxDecode;
  int32_t interval;
  int32_t minBuffer;
  int32_t useP2Feat;
  int32_t useAux;
  // Its own address once built, null after release: a block's bytes cannot tell
  // otherwise whether they hold networks and engine references.
  const RegHandler* built;
};

int RegHandler_init(RegHandler* handler, const char* baseFolder, const char* debugFolder,
                    int keywordId, int minBuffer, int minDecode, int maxDecode, int interval,
                    int useAux);
int RegHandler_reset(RegHandler* handler);
int RegHandler_isBuilt(const RegHandler* handler);
int RegHandler_release(RegHandler* handler);
int RegHandler_signal_sim_start(RegHandler* handler);
int RegHandler_signal_sim_end(RegHandler* handler);
int RegHandler_recognize_segmentBased(RegHandler* handler, RegFeature* feature,
                                      const RegMfccExtractor* extractor,
                                      const RecognitionResults* firstStage, Sleeper* sleeper,
                                      int sceneDetection, int bargeIn, int firstVoiced, int print);

int RegKernel_init(RegKernel* kernel, const char* baseFolder, const char* debugFolder,
                   int keywordId, const int* minDecode, const int* maxDecode, const int* useAux);
int RegKernel_reset(RegKernel* kernel);
int RegKernel_release(RegKernel* kernel);
int RegKernel_signal_sim_start(RegKernel* kernel);
int RegKernel_signal_sim_end(RegKernel* kernel);
int RegKernel_isLastFrame(const RegKernel* kernel);

int RegClassifier_put_model_nn_keras_mul(RegClassifier* classifier, const char* baseFolder,
                                         int netCount);
int RegClassifier_put_model_nn_keras(RegClassifier* classifier, const char* formatPath,
                                     const char* weightPath);
int RegClassifier_init(RegClassifier* classifier, const int* minDecode, const int* maxDecode);
int RegClassifier_reset(RegClassifier* classifier);
int RegClassifier_release(RegClassifier* classifier);
int RegClassifierFlags_reset(RegClassifierFlags* flags);
int RegClassifier_apply_keras(RegClassifier* classifier, long frameCount, int keywordId,
                              RegKeras* keras, RegResult* result);
int calculate_keras_output_frame_based(float* out, const Keras_NnModel* model,
                                       const float* window, int unused);

int RegKeras_init(RegKeras* keras, const RegModels* models);
int RegKeras_release(RegKeras* keras);
// Call before the decision for the same hop; feature->logMel must hold at least one frame of the
// network's width.
int compute_keras_net_raw(RegKeras* keras, RegFeature* feature, const short* pcm);

int RegResult_init(RegResult* result);
int RegResult_reset(RegResult* result);
int RegResult_release(RegResult* result);
int RegHistory_reset(RegHistory* history);
int RegFeature_init(RegFeature* feature);
int RegFeature_reset(RegFeature* feature);
int RegFeature_release(RegFeature* feature);

int ThCompensater_init(ThCompensater* comp);
int ThCompensater_reset(ThCompensater* comp);
int ThCompensater_release(ThCompensater* comp);
int ThCompensater_apply(ThCompensater* comp, int hop, int suppressBargeIn,
                        const ReverbDetector* reverb, int bargeIn);

int ValueArray_init(ValueArray* array, int count);
int ValueArray_reset(ValueArray* array);
int ValueArray_release(ValueArray* array);
int RegUtt_init(RegUtt* utt);
int RegUtt_reset(RegUtt* utt);
int RegUtt_release(RegUtt* utt);

// The wall clock the decision stamps a detection with and the sleep rule reads;
// null restores time(). Returns the previous one.
using RegClock = int64_t (*)();
RegClock RegClock_set(RegClock clock);
int64_t RegClock_now();
