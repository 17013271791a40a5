/*
 * Decides, frame by frame, whether a keyword was spoken by joining a first stage's verdict with
 * the score of one or two networks. RegHandler_init reads the settings, loads the networks and
 * allocates a sliding window; compute_keras_net_raw then shifts frames into that window, and
 * RegHandler_recognize_segmentBased scores it at fixed intervals. A score includes the current
 * frame only if the window was updated first. Two latches, sAc for the first stage and kAc for the
 * networks, carry over between frames, and a detection needs both. The window record points at
 * networks inside the same handler, so a built handler must stay at its address.
 */
#include "verifier/P25_Recognizer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "common/ParamDict.h"

namespace {

constexpr char kSection[] = "P25";
// Upper bound on Num_SID_Th: it sizes a tracked allocation.
constexpr int kRegMaxNumSidTh = 64;

int64_t SystemClock() { return static_cast<int64_t>(std::time(nullptr)); }
RegClock g_clock = &SystemClock;

// A check whose text names no expression of this file (it is given literally).
#define REG_CHECK_TEXT(text, ...)                                                        \
  do {                                                                                   \
    if (!(__VA_ARGS__))                                                                  \
      ::kiv::CheckFailed(::kiv::kTagDefault, text, text, __FILE__, __LINE__, __func__);  \
  } while (0)

// snprintf returns the length it needed without the terminator, so the length must be strictly
// smaller than the buffer: 8 characters do not fit in 8 bytes. A negative return is an error and
// fails too.
int PathFits(int written, size_t size) { return written >= 0 && static_cast<size_t>(written) < size; }

int Key(const char* key, int def) { return PD_find_sk_default_int(kSection, key, def); }
float KeyF(const char* key, float def) { return PD_find_sk_default_float(kSection, key, def); }

// The dictionary path; failures are reported for this name.
void loadConfig(const char* baseFolder) {
  // Folder and name are joined without a separator, so baseFolder must end with one: "models/"
  // gives "models/pn1".
  char configPath[kRegPathSize];
  REG_CHECK_TEXT(
      "snprintf(configPath, sizeof(configPath), \"%s%s\", baseFolder, \"pn1\") < "
      "sizeof(configPath)",
      PathFits(std::snprintf(configPath, sizeof(configPath), "%s%s", baseFolder, "pn1"),
               sizeof(configPath)));
  PD_realize();
  PD_open(configPath);
}

// Opens, measures and loads one network; a failure closes what is open.
void LoadNet(Keras_NnModel* net, const char* formatPath, const char* binPath) {
  // Both start as null so that the handler below can tell which files were opened before the
  // failure.
  FILE* ModelFormatFile = nullptr;
  FILE* ModelBinFile = nullptr;
  try {
    ModelFormatFile = std::fopen(formatPath, "r");
    CHECK_OPEN(ModelFormatFile, formatPath);
    {
      // The size is measured by seeking to the end; the rewind matters because the loader reads
      // from the current position.
      std::fseek(ModelFormatFile, 0, SEEK_END);
      const long fileSize = std::ftell(ModelFormatFile);
      std::rewind(ModelFormatFile);
      CHECK_NOT_EMPTY(fileSize, formatPath);
    }
    ModelBinFile = std::fopen(binPath, "r");
    CHECK_OPEN(ModelBinFile, binPath);
    {
      std::fseek(ModelBinFile, 0, SEEK_END);
      const long fileSize = std::ftell(ModelBinFile);
      std::rewind(ModelBinFile);
      CHECK_NOT_EMPTY(fileSize, binPath);
    }
    Keras_NnModel_init(net, ModelFormatFile, ModelBinFile, 0);
  } catch (...) {
    if (ModelFormatFile != nullptr) std::fclose(ModelFormatFile);
    if (ModelBinFile != nullptr) std::fclose(ModelBinFile);
    throw;
  }
  // The network is loaded from here on and stays loaded if a close fails; RegKernel_init releases
  // it then. The format file is not closed a second time after a failed close, but the weight file
  // is still open and must be.
  FILE* format = ModelFormatFile;
  ModelFormatFile = nullptr;
  try {
    CHECK_CLOSE(format, formatPath);
  } catch (...) {
    std::fclose(ModelBinFile);
    throw;
  }
  CHECK_CLOSE(ModelBinFile, binPath);
}

// Truncation toward zero, saturated; NaN never lets a count be reached.
int32_t TruncToInt(float v) {
  if (std::isnan(v)) return std::numeric_limits<int32_t>::max();
  // As a float this constant is 2147483648, one above the largest int32, so the comparison must
  // include equality: converting such a value would be undefined. In range, 2.9 gives 2 and -2.9
  // gives -2.
  if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace

// Null selects the system clock, so g_clock can always be called. The previous clock is returned
// for the caller to put back. The setting is shared by all handlers of the process.
RegClock RegClock_set(RegClock clock) {
  const RegClock previous = g_clock;
  g_clock = clock != nullptr ? clock : &SystemClock;
  return previous;
}

int64_t RegClock_now() { return g_clock(); }

// ---- small records ----

int RegResult_init(RegResult* result) {
  result->status = kRegNoDetection;
  result->score = -1e9;
  result->extra[0] = -1;
  result->extra[1] = -1;
  result->thOrScore = -1e9f;
  result->p23Score = 0.0f;
  return 1;
}
int RegResult_reset(RegResult* result) { return RegResult_init(result); }
int RegResult_release(RegResult*) { return 1; }
int RegHistory_reset(RegHistory* history) {
  history->word = 0;
  return 1;
}
int RegFeature_init(RegFeature* feature) {
  *feature = RegFeature{};
  return 1;
}
int RegFeature_reset(RegFeature* feature) { return RegFeature_init(feature); }
int RegFeature_release(RegFeature*) { return 1; }

// Reads the settings once; the dictionary must be open by then, which RegHandler_init sees to by
// calling loadConfig first. The relaxations default to 0, so without these keys
// ThCompensater_apply computes 0 for both.
int ThCompensater_init(ThCompensater* comp) {
  comp->reverbTh = KeyF("reverb_TH", 0.8f);
  comp->maxRelaxP25 = KeyF("maxRelaxP25Th", 0.0f);
  comp->maxRelaxP23 = KeyF("maxRelaxP23Th", 0.0f);
  comp->detectBargeIn = Key("detectBargeIn", 0);
  comp->bargeInCompP25 = KeyF("bargeInCompensateP25Th", 0.0f);
  comp->bargeInCompP23 = KeyF("bargeInCompensateP23Th", 0.0f);
  comp->compP23 = 0.0f;
  comp->compP25 = 2.0f;
  return 1;
}
// Puts back the two computed values alone; the settings read at init survive a reset.
int ThCompensater_reset(ThCompensater* comp) {
  comp->compP23 = 0.0f;
  comp->compP25 = 2.0f;
  return 1;
}
int ThCompensater_release(ThCompensater*) { return 1; }
int ThCompensater_apply(ThCompensater* comp, int hop, int suppressBargeIn,
                        const ReverbDetector* reverb, int bargeIn) {
  float p25 = 0.0f, p23 = 0.0f;
  // Reverberation counts only after frame hop 300, with the mean magnitude strictly between the
  // two bounds and the ratio above its threshold. With maxRelaxP25 0.1 and a ratio of 0.9 the
  // result is 0.09.
  if (hop > 300 && reverb->magMean > 100000.0f && reverb->magMean < 500000.0f &&
      reverb->directRatio > comp->reverbTh) {
    p25 = comp->maxRelaxP25 * reverb->directRatio;
    p23 = comp->maxRelaxP23 * reverb->directRatio;
  }
  // Barge-in adds to the reverberation part instead of replacing it: 0.09 and a compensation of
  // 0.05 give 0.14. It needs the setting, the event and no suppression.
  if (suppressBargeIn == 0 && bargeIn != 0 && comp->detectBargeIn != 0) {
    p25 += comp->bargeInCompP25;
    p23 += comp->bargeInCompP23;
  }
  // The sums replace the last call's values, so nothing builds up over the frames.
  comp->compP23 = p23;
  comp->compP25 = p25;
  return 1;
}

int ValueArray_init(ValueArray* array, int count) {
  CHECK((count >= 0 && count <= kNnMaxSize));
  // An array already held would be lost here, so a used record must be released first. A count of
  // 0 leaves the pointer null, which the reset and the release accept.
  array->values = nullptr;
  array->count = count;
  if (count > 0) MEM_CALLOC(array->values, static_cast<size_t>(count), sizeof(float));
  return 1;
}
int ValueArray_reset(ValueArray* array) {
  if (array->values != nullptr)
    std::memset(array->values, 0, static_cast<size_t>(array->count) * sizeof(float));
  return 1;
}
int ValueArray_release(ValueArray* array) {
  if (array->values != nullptr) MEM_FREE(array->values);
  array->values = nullptr;
  array->count = 0;
  return 1;
}
int RegUtt_init(RegUtt* utt) {
  *utt = RegUtt{};
  return 1;
}
int RegUtt_reset(RegUtt* utt) { return RegUtt_init(utt); }
int RegUtt_release(RegUtt*) { return 1; }

// ---- classifier ----

int RegClassifier_put_model_nn_keras_mul(RegClassifier* classifier, const char* baseFolder,
                                         int netCount) {
  // Below 1 nothing is loaded and the call still succeeds. If the second network fails to load,
  // the first stays loaded for the caller to release.
  if (netCount < 1) return 1;
  {
    char ModelFormatPath[kRegPathSize];
    char ModelBinPath[kRegPathSize];
    REG_CHECK_TEXT(
        "snprintf(ModelFormatPath, sizeof(ModelFormatPath), \"%s%s\", baseFolder, "
        "\"format.txt\") < sizeof(ModelFormatPath)",
        PathFits(std::snprintf(ModelFormatPath, sizeof(ModelFormatPath), "%s%s", baseFolder,
                               "format.txt"),
                 sizeof(ModelFormatPath)));
    REG_CHECK_TEXT(
        "snprintf(ModelBinPath, sizeof(ModelBinPath), \"%s%s\", baseFolder, \"KerasModel\") < "
        "sizeof(ModelBinPath)",
        PathFits(
            std::snprintf(ModelBinPath, sizeof(ModelBinPath), "%s%s", baseFolder, "KerasModel"),
            sizeof(ModelBinPath)));
    LoadNet(&classifier->primaryNet, ModelFormatPath, ModelBinPath);
  }
  // Exactly 2 loads the auxiliary network; a larger count loads the primary one alone.
  if (netCount == 2) {
    char ModelFormatPath[kRegPathSize];
    char ModelBinPath[kRegPathSize];
    REG_CHECK_TEXT(
        "snprintf(ModelFormatPath, sizeof(ModelFormatPath), \"%s%s\", baseFolder, "
        "\"format_aux.txt\") < sizeof(ModelFormatPath)",
        PathFits(std::snprintf(ModelFormatPath, sizeof(ModelFormatPath), "%s%s", baseFolder,
                               "format_aux.txt"),
                 sizeof(ModelFormatPath)));
    REG_CHECK_TEXT(
        "snprintf(ModelBinPath, sizeof(ModelBinPath), \"%s%s\", baseFolder, "
        "\"KerasModel_aux\") < sizeof(ModelBinPath)",
        PathFits(std::snprintf(ModelBinPath, sizeof(ModelBinPath), "%s%s", baseFolder,
                               "KerasModel_aux"),
                 sizeof(ModelBinPath)));
    LoadNet(&classifier->auxNet, ModelFormatPath, ModelBinPath);
  }
  return 1;
}

int RegClassifier_put_model_nn_keras(RegClassifier* classifier, const char* formatPath,
                                     const char* weightPath) {
  LoadNet(&classifier->primaryNet, formatPath, weightPath);
  return 1;
}

int RegClassifier_init(RegClassifier* classifier, const int*, const int*) {
  // The decision reads thArr[4].
  const int numSidTh = Key("Num_SID_Th", 4);
  CHECK((numSidTh >= kRegMinNumSidTh && numSidTh <= kRegMaxNumSidTh));
  classifier->numSidTh = numSidTh;
  // One more than the setting, since the indices run from 0 to numSidTh. The default of 4 gives
  // five values, of which the decision reads [0] as the awake threshold, [1] as the sleeping one,
  // [2] as the auxiliary one and [4] as the number of passes in a row.
  classifier->thCount = numSidTh + 1;
  // Null before the allocation, so that a failure there leaves nothing for the cleanup to free.
  classifier->thArr = nullptr;
  MEM_CALLOC(classifier->thArr, static_cast<size_t>(classifier->thCount), sizeof(float));
  for (int i = 0; i <= numSidTh; ++i)
    classifier->thArr[i] = KeyF(PD_ickey("Th_Main_Arr", i), -100.0f);
  classifier->acceptCount = 0;
  return 1;
}

int RegClassifier_reset(RegClassifier* classifier) {
  classifier->acceptCount = 0;
  return 1;
}

int RegClassifier_release(RegClassifier* classifier) {
  Keras_NnModel_release(&classifier->primaryNet);
  if (classifier->useAux) Keras_NnModel_release(&classifier->auxNet);
  if (classifier->thArr != nullptr) MEM_FREE(classifier->thArr);
  classifier->thArr = nullptr;
  return 1;
}

int RegClassifierFlags_reset(RegClassifierFlags* flags) {
  flags->word = 0;
  return 1;
}

int calculate_keras_output_frame_based(float* out, const Keras_NnModel* model,
                                       const float* window, int) {
  // The length is the network's whole input, so window must hold that many floats. The pass gets a
  // copy because FeatureStruct carries a non-const pointer while the window is const.
  const int size = model->input_dim;
  float* tmp_spliced_feature = nullptr;
  MEM_MALLOC(tmp_spliced_feature, static_cast<size_t>(size) * sizeof(float));
  if (tmp_spliced_feature == nullptr)
    KIV_LOG(::kiv::kTagDefault, "%s: %s [Error] %s: malloc fails.\n\n", ::kiv::kStageP25,
            __func__);
  CHECK(((tmp_spliced_feature) != NULL));
  std::memcpy(tmp_spliced_feature, window, static_cast<size_t>(size) * sizeof(float));
  FeatureStruct input{1, size, tmp_spliced_feature};
  try {
    Keras_NnModel_forward(model, &input, out, 0);
  } catch (...) {
    MEM_FREE(tmp_spliced_feature);
    throw;
  }
  MEM_FREE(tmp_spliced_feature);
  return 1;
}

// Scores the window and reports a detection once enough passes came in a row. kTh, kThAux and kCth
// must be set beforehand, as the decision does before each call. With kCth 3, the results pass,
// pass, miss, pass, pass, pass count 1, 2, 0, 1, 2, 3 and detect on the sixth.
int RegClassifier_apply_keras(RegClassifier* classifier, long, int, RegKeras* keras, RegResult*) {
  keras->score = -1.0f;
  calculate_keras_output_frame_based(&keras->score, keras->primaryNet,
                                     keras->wakeupSplicedFeature, 0);
  // The comparison is strict: a score equal to the threshold, or NaN, does not pass.
  bool pass = keras->score > classifier->kTh;
  if (classifier->useAux) {
    keras->scoreAux = -1.0f;
    calculate_keras_output_frame_based(&keras->scoreAux, keras->auxNet,
                                       keras->wakeupSplicedFeature, 0);
    // Both networks must pass. The auxiliary one runs even when the primary has missed, so its
    // score is current in the log.
    pass = pass && keras->scoreAux > classifier->kThAux;
  }
  if (pass) {
    // A detection does not clear the count, so it stops at the largest int32 instead of
    // overflowing.
    if (classifier->acceptCount < std::numeric_limits<int32_t>::max()) ++classifier->acceptCount;
  } else {
    classifier->acceptCount = 0;
  }
  return classifier->acceptCount >= classifier->kCth ? kRegDetected : kRegNoDetection;
}

// ---- window ----

int RegKeras_init(RegKeras* regKeras, const RegModels* models) {
  // Pointers into the caller's record, not copies: the networks must outlive this record and stay
  // in place.
  regKeras->primaryNet = &models->primaryNet;
  regKeras->auxNet = regKeras->useAux ? &models->auxNet : nullptr;
  // Null before the checks below, so that RegKeras_release can follow a failure at either of them.
  regKeras->wakeupSplicedFeature = nullptr;
  // The window takes its size from the loaded network, so loading has to come first.
  const int size = regKeras->primaryNet->input_dim;
  CHECK((size > 0 && size <= kNnMaxSize));
  MEM_CALLOC(regKeras->wakeupSplicedFeature, static_cast<size_t>(size), sizeof(float));
  CHECK((regKeras->wakeupSplicedFeature) != NULL);
  regKeras->score = -1.0f;
  if (regKeras->useAux) regKeras->scoreAux = -1.0f;
  return 1;
}

int RegKeras_release(RegKeras* keras) {
  if (keras->wakeupSplicedFeature != nullptr) MEM_FREE(keras->wakeupSplicedFeature);
  keras->wakeupSplicedFeature = nullptr;
  return 1;
}

int compute_keras_net_raw(RegKeras* keras, RegFeature* feature, const short*) {
  // The first frame of an utterance is not put into the window.
  if (feature->frameCount <= 1) return 1;
  const int size = keras->primaryNet->input_dim;
  const int d = keras->primaryNet->input_dim_wo_splice;
  float* w = keras->wakeupSplicedFeature;
  // Source and target overlap, which memmove allows and memcpy does not. With 40 floats a frame
  // and a window of 400, the newest 360 move to the front, the oldest frame drops out and the new
  // one goes to 360..399.
  std::memmove(w, w + d, static_cast<size_t>(size - d) * sizeof(float));
  std::memcpy(w + size - d, feature->logMel, static_cast<size_t>(d) * sizeof(float));
  return 1;
}

// ---- kernel ----

int RegKernel_init(RegKernel* kernel, const char* baseFolder, const char*, int keywordId,
                   const int* minDecode, const int* maxDecode, const int* useAux) {
  kernel->useAuxFlag = *useAux != 0 ? 1 : 0;
  kernel->classifier.useAux = *useAux;
  // Set before the loading, because RegKeras_init chooses the auxiliary pointer by this flag.
  kernel->keras.useAux = *useAux;
  kernel->kwId = keywordId;
  RegClassifier* c = &kernel->classifier;
  // A refused load gives back what it took.
  try {
    // Its settings are refused before any network is read.
    RegClassifier_init(c, minDecode, maxDecode);
    RegClassifier_put_model_nn_keras_mul(c, baseFolder, *useAux ? 2 : 1);
    // The window holds frames of at most 40 floats, the front end's width.
    CHECK((c->primaryNet.input_dim_wo_splice > 0 &&
           c->primaryNet.input_dim_wo_splice <= kRegMelBands));
    // The window moves by one frame at a time, so it must hold a whole number of them: 400 floats
    // are ten frames of 40.
    CHECK((c->primaryNet.input_dim_wo_splice <= c->primaryNet.input_dim &&
           c->primaryNet.input_dim % c->primaryNet.input_dim_wo_splice == 0));
    // The auxiliary network reads the same window.
    if (*useAux) CHECK((c->auxNet.input_dim == c->primaryNet.input_dim));
    RegKeras_init(&kernel->keras, c);
  } catch (...) {
    // A failure can come at any step above, so everything is released whether it was reached or
    // not. That works because RegHandler_init zeroed the record: what was not reached is still
    // null or an empty network.
    RegKeras_release(&kernel->keras);
    Keras_NnModel_release(&c->primaryNet);
    Keras_NnModel_release(&c->auxNet);
    if (c->thArr != nullptr) MEM_FREE(c->thArr);
    c->thArr = nullptr;
    throw;
  }
  ThCompensater_init(&kernel->thComp);
  kernel->lastFrame = 0;
  kernel->sAc = 0;
  kernel->kAc = 0;
  return 1;
}

// Clears the streak of passes and the compensation. The latches, the last-frame mark and the
// window contents stay; the latches are cleared at frame 1.
int RegKernel_reset(RegKernel* kernel) {
  RegClassifier_reset(&kernel->classifier);
  ThCompensater_reset(&kernel->thComp);
  return 1;
}

int RegKernel_release(RegKernel* kernel) {
  RegKeras_release(&kernel->keras);
  RegClassifier_release(&kernel->classifier);
  ThCompensater_release(&kernel->thComp);
  return 1;
}

int RegKernel_signal_sim_start(RegKernel* kernel) {
  kernel->lastFrame = 0;
  return 1;
}
// Marks the input's end, which makes the decision score the window even between two regular
// intervals.
int RegKernel_signal_sim_end(RegKernel* kernel) {
  kernel->lastFrame = 1;
  return 1;
}
int RegKernel_isLastFrame(const RegKernel* kernel) { return kernel->lastFrame; }

// ---- handler ----

int RegHandler_init(RegHandler* handler, const char* baseFolder, const char* debugFolder,
                    int keywordId, int minBuffer, int minDecode, int maxDecode, int interval,
                    int useAux) {
  // Building over a built handler would drop its networks and engine references.
  CHECK((!RegHandler_isBuilt(handler)));
  // The zeroes come before any loading because the cleanup after a failure frees whatever pointers
  // it finds. The built mark was read just above, so the caller's memory needs a defined value
  // there even before the first init.
  std::memset(static_cast<void*>(handler), 0, sizeof(*handler));
  loadConfig(baseFolder);
  // A negative argument stands for "not given" and takes the dictionary's value; 0 is a real value
  // and is kept.
  handler->minBuffer = minBuffer >= 0 ? minBuffer : Key("MIN_BUFFER_FRAMENUM", 200);
  handler->minDecode = minDecode >= 0 ? minDecode : Key("MIN_DECODE_FRAMENUM", 232);
  if (handler->minDecode < handler->minBuffer) handler->minDecode = handler->minBuffer;
  handler->maxDecode = maxDecode >= 0 ? maxDecode : Key("MAX_DECODE_FRAMENUM", 310);
  handler->interval = interval >= 0 ? interval : Key("SEGMENT_BASED_DECODE_INTERVAL", 8);
  // Refused before anything is loaded: the decision divides by it.
  CHECK((handler->interval >= 1));
  // An end before the start is moved to one interval after it: start 232 and interval 8 give 240.
  // The sum is formed in 64 bits and capped, since both terms may be large.
  if (handler->maxDecode < handler->minDecode) {
    const int64_t end = static_cast<int64_t>(handler->minDecode) + handler->interval;
    handler->maxDecode = end > std::numeric_limits<int32_t>::max()
                             ? std::numeric_limits<int32_t>::max()
                             : static_cast<int32_t>(end);
  }
  handler->useP2Feat = Key("USE_P2_FEAT", 0);
  handler->useAux = useAux >= 0 ? useAux : Key("USE_P25_AUXILIARY", 0);
  RegResult_init(&handler->result);
  RegKernel_init(&handler->kernel, baseFolder, debugFolder, keywordId, &handler->minDecode,
                 &handler->maxDecode, &handler->useAux);
  // Set last, so a failed init leaves the handler unbuilt and init may be tried again.
  handler->built = handler;
  return 1;
}

// The mark is the handler's own address, so a bytewise copy at another address does not count as
// built.
int RegHandler_isBuilt(const RegHandler* handler) { return handler->built == handler ? 1 : 0; }

int RegHandler_reset(RegHandler* handler) {
  RegResult_reset(&handler->result);
  RegHistory_reset(&handler->history);
  RegKernel_reset(&handler->kernel);
  return 1;
}

int RegHandler_release(RegHandler* handler) {
  RegResult_release(&handler->result);
  RegKernel_release(&handler->kernel);
  // Allows a new init; without it the check there would refuse this handler.
  handler->built = nullptr;
  return 1;
}

int RegHandler_signal_sim_start(RegHandler* handler) {
  return RegKernel_signal_sim_start(&handler->kernel);
}
int RegHandler_signal_sim_end(RegHandler* handler) {
  return RegKernel_signal_sim_end(&handler->kernel);
}

int RegHandler_recognize_segmentBased(RegHandler* handler, RegFeature* feature,
                                      const RegMfccExtractor*,
                                      const RecognitionResults* firstStage, Sleeper* sleeper,
                                      int, int bargeIn, int, int) {
  RegKernel* k = &handler->kernel;
  RegClassifier* c = &k->classifier;
  const int32_t fi = static_cast<int32_t>(static_cast<uint32_t>(feature->frameCount));
  // Frame 1 starts a new utterance and drops both latches.
  if (fi == 1) {
    k->sAc = 0;
    k->kAc = 0;
  }
  // The first stage may fire on a single frame; the latch keeps that until the networks agree.
  if (firstStage->status == kRegDetected) k->sAc = 1;
  handler->result.p23Score = static_cast<float>(firstStage->score);
  if (fi < handler->minDecode) return kRegNoDetection;

  // Not negative here, as earlier frames have returned already.
  const int64_t offset = static_cast<int64_t>(fi) - handler->minDecode;
  // With start 232, interval 8 and end 310, the regular steps fall on 232, 240 and so on up to
  // 304. The last frame of the input is a step too, if it lies within the range.
  if (fi <= handler->maxDecode && (offset % handler->interval == 0 || k->lastFrame)) {
    if (fi == handler->minDecode) k->kAc = 0;
    // The thresholds are chosen anew at each step because the sleeping state can change between
    // steps.
    c->kTh = sleeper->isSleeping ? c->thArr[1] : c->thArr[0];
    c->kCth = TruncToInt(c->thArr[4]);
    c->kThAux = c->useAux ? c->thArr[2] : -100.0f;
    handler->result.thOrScore = c->kTh;
    handler->thPair[0] = c->kTh;
    handler->thPair[1] = -100.0f;
    int status;
    // The first step runs no network and repeats the stored status, so with start 232 and interval
    // 8 the first regular score comes at frame 240.
    if (fi == handler->minDecode) {
      status = handler->result.status;
    } else if (k->kAc) {
      // The networks have already agreed, so they are not run again; the last score is reported in
      // place of the threshold.
      handler->result.thOrScore = k->keras.score;
      status = kRegDetected;
    } else {
      status = RegClassifier_apply_keras(c, static_cast<long>(feature->frameCount), k->kwId,
                                         &k->keras, &handler->result);
      if (status == kRegDetected) k->kAc = 1;
    }
    // The first step leaves the stored status as it was.
    if (fi > handler->minDecode) handler->result.status = status;
    const int b = bargeIn != 0 && k->thComp.detectBargeIn != 0 && sleeper->isSleeping == 0;
    std::snprintf(handler->decodeLog, sizeof(handler->decodeLog),
                  "[P2.5] =D>[fi:%d] kwId=%d, aux=%d, b=%d, s=%d, K-th=%.4f, K-th-aux=%.4f, "
                  "K-cth=%d, K-scr=%.4f,K-scr-aux=%.4f, K-ac=%d,S-ac=%d, ret=%d\n",
                  fi, k->kwId, handler->useAux, b, sleeper->isSleeping,
                  static_cast<double>(c->kTh), static_cast<double>(c->kThAux), c->kCth,
                  static_cast<double>(k->keras.score), static_cast<double>(k->keras.scoreAux),
                  k->kAc, k->sAc, status);
  }
  // Tested on each frame from the start on, not just on steps, and before the end of the range: a
  // first stage that fires late still completes a detection the networks have latched. Later
  // frames report it again while both latches hold.
  if (k->sAc && k->kAc) {
    sleeper->lastWakeTime = RegClock_now();
    // Awake from now on, so the next step uses thArr[0] instead of thArr[1].
    sleeper->isSleeping = 0;
    return kRegDetected;
  }
  // Up to the last allowed frame another step may still detect. Behind it the result is final and
  // tells whether the first stage alone had fired.
  if (fi <= handler->maxDecode) return kRegNoDetection;
  return k->sAc ? kRegWindowOverFirstStage : kRegWindowOver;
}
