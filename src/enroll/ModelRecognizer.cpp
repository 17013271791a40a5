/*
 * Loads an enrolled speaker into a caller's byte block, scores features against that speaker and
 * accepts or rejects them. Loading comes first: it unpacks the container, sets up the base models
 * and applies one patch per sub-model. Each evaluation then turns features into an embedding,
 * compares it with the speaker's and picks a threshold from the noise level and earlier peak
 * scores. The peak score and timestamp in each sub-model's state link evaluation to the ODT
 * update, which queues the peak and restarts the timeout. A separate path packs the optional p1.5
 * and p2 base models into a container of their own.
 */
#include "enroll/ModelRecognizer.h"

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <type_traits>

#include "common/Check.h"
#include "common/Logger.h"
#include "common/MemoryChecker.h"
#include "common/ModelVersion.h"
#include "enroll/FolderUtils.h"

namespace {

constexpr int32_t kStatusNotAccepted = 20001;
constexpr int32_t kStatusAccepted = 20002;
constexpr size_t kSubModelAlign = 128;

// The model is built in a caller's block of raw bytes.
static_assert(std::is_trivially_copyable_v<Model>, "Model must live in a byte block");

// The raw monotonic clock is unaffected by changes to the system time, so setting the date can
// neither end a scene nor prolong it.
timespec MonotonicRawNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &t);
  return t;
}

// One clock shared by all models and read without a lock, so it has to be swapped while no
// evaluation or update runs.
ModelClock g_clock = MonotonicRawNow;

double Seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

// 1 and 128 both give 128, and 300 gives 384.
size_t RoundUp128(size_t n) { return (n + 127) / 128 * 128; }

// threshold[j] for the first breakpoint above the noise, the last one beyond all.
float LookupThreshold(const ThresholdSet& set, float noise) {
  // The clamp keeps a bad count from the configuration inside the arrays. With breakpoints 10 and
  // 20, noise 5 gives threshold[0], noise 10 gives threshold[1] because the comparison is strict,
  // and noise 25 gives threshold[2]; there is always one more threshold than breakpoints.
  const int32_t n = std::min<int32_t>(std::max<int32_t>(set.num_lne, 0), kMaxLne);
  for (int32_t j = 0; j < n; ++j) {
    if (noise < set.lne[j]) return set.threshold[j];
  }
  return set.threshold[n];
}

// The median of the values of a linear ring, sorted in place.
float SortedMedian(FeatureBuffer* work) {
  // The number pushed may exceed the capacity, so it is capped at what the ring holds. At least
  // one value must be present; EvalModel_Sub pushes the peak score just before calling.
  const uint32_t n = std::min(work->pushed_frame_num, work->size_in_frame_num);
  float* v = work->data;
  std::sort(v, v + n);
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2.0f;
}

// Picks the thresholds by how much history there is. Too little history, or the mode switched off,
// gives the fallback set; otherwise the median is compared with a noise-dependent limit to choose
// the high or low set.
const ThresholdSet& ChooseThresholdSet(const SubModelStates_P23* s, const IarModeThresholdSets& g,
                                       uint32_t count, float median, float noise) {
  const IarModeConfigs& iar = s->test_cfg.iar;
  const int32_t sizes = std::min<int32_t>(std::max<int32_t>(iar.num_history_size, 0), kMaxHistorySize);
  if (!iar.enabled || sizes == 0 || count < static_cast<uint32_t>(iar.utt_score_history_size[0])) return g.fallback;
  int32_t b = 0;
  for (int32_t i = 0; i < sizes; ++i) {
    // The last size not above the count wins, so sizes belong in ascending order: with 5, 10 and
    // 20 and a count of 12, b is 1.
    if (static_cast<uint32_t>(iar.utt_score_history_size[i]) <= count) b = i;
  }
  const float h = LookupThreshold(g.by_history[b], noise);
  return median > h ? g.high_median : g.low_median;
}

int EvalModel_Sub(Model_P23* p, SubModelStates_P23* s, FeatureExtractionResults* fe_results, Feature* feat,
                  bool mode_flag) {
  const IarModeThresholdSets& g = s->test_cfg.sets[mode_flag ? 1 : 0];
  CHECK((feat->batch_size == 1));
  CHECK((feat->type == FLOAT32_FEATURE));
  Feature x;
  InitNullFloat32Feature(&x);
  // All frames are laid end to end as a single long frame: 80 frames of 40 values become one of
  // 3200. The view borrows the caller's samples and copies nothing.
  SetSizeFloat32Feature(&x, 1, 1, feat->frame_num * feat->dim);
  x.data.float32 = feat->data.float32;
  nnet_set_training_mode_enrollModel(&s->enroll_model, false);
  if (nnet_get_utt_embed(&s->enroll_model, &x, &s->utt_embed) == 0) return 0;
  if (nnet_get_inner_product(s->spk_embed, &s->utt_embed, &s->score_feat) == 0) return 0;
  const float score = s->score_feat.data.float32[0];
  // Must run before max_score is raised, or the peak of an expired scene would carry over into
  // this one.
  if (s->test_cfg.iar.enabled && ODT_CheckAndChangeScene_Sub(s) == 0) return 0;

  s->results.score = score;
  const float noise = fe_results->noise_level;
  s->max_score = std::max(s->max_score, score);
  // Counted before the current peak is added, so the choice of thresholds depends on stored
  // history alone, while the median below includes the current peak.
  const uint32_t count = std::min(s->score_history.pushed_frame_num, s->score_history.size_in_frame_num);
  // Works on a linear copy because the median sorts in place, which would destroy the order of the
  // real history.
  ToLinearFeatureBuffer(&s->score_history_work, &s->score_history);
  PushFeatureBuffer1frame2(&s->score_history_work, &s->max_score, 1);
  const float median = SortedMedian(&s->score_history_work);

  const float threshold = LookupThreshold(ChooseThresholdSet(s, g, count, median, noise), noise);
  if (score > threshold) {
    s->results.status = kStatusAccepted;
    s->accepted = true;
  } else {
    s->results.status = kStatusNotAccepted;
    s->accepted = false;
    // The shared status is lowered here and never raised, so one rejecting sub-model rejects the
    // whole evaluation.
    p->results.status = kStatusNotAccepted;
  }
  return 1;
}

// One optional pre-trained model file of the sub-model container.
void AttachBaseModel(const char* dir, const char* name, uint64_t (*version_of)(const char*), bool* has,
                     char** ptr, uint32_t* size, uint64_t* version) {
  char path[kPathCapacity];
  const int path_len = std::snprintf(path, sizeof(path), "%s/%s", dir, name);
  CHECK((path_len >= 0 && (size_t)path_len < sizeof(path)));
  // A base model that is absent is no error: the flag stays false and no segment is written for
  // it.
  if (access(path, F_OK) != 0) return;
  const int file_size = getFileSize(path);
  CHECK_NOT_EMPTY(file_size, path);
  // The limit is itself a multiple of 128, so rounding up cannot push the size past the signed
  // 32-bit range.
  CHECK((file_size <= 0x7FFFFF80));
  *has = true;
  *version = version_of(dir);
  *size = static_cast<uint32_t>(RoundUp128(static_cast<size_t>(file_size)));
  ::kiv::mem::Calloc(__FILE__, __LINE__, "_write_p2_model", *ptr, *size, 1);
  CHECK((loadFile(*ptr, *size, path)));
}

}  // namespace

// A null clock restores the default. The returned clock lets the caller put the former one back.
ModelClock SetModelClock(ModelClock clock) {
  const ModelClock previous = g_clock;
  g_clock = clock != nullptr ? clock : MonotonicRawNow;
  return previous;
}

int Model_LoadSpkModel(ByteDataSection* rtnRecognizerData, const P23_test_load_recognizer_parameters* parameters) {
  CHECK((parameters->bindingModelData.length >= 0));
  spk_model_t m;
  CHECK((spk_model_init (&m)));
  CHECK((spk_model_mload(&m, parameters->bindingModelData.beginPtr, parameters->bindingModelData.length)));
  const char* baseFolder = nullptr;
  uint32_t baseFolderLength = 0;
  uint64_t baseFolderVersion = 0;
  CHECK((spk_model_readSegment(&m, smid_quarn_info_model_path, &baseFolder, &baseFolderLength, &baseFolderVersion)));
  // A folder of a multiple of 128 characters is stored without its terminator.
  char baseFolderText[1024];
  // Looks for the terminator within the segment only, since the stored text may lack one.
  const void* zero = std::memchr(baseFolder, '\0', baseFolderLength);
  const size_t baseFolderTextLength =
      zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - baseFolder) : baseFolderLength;
  CHECK((baseFolderTextLength < sizeof(baseFolderText)));
  std::memcpy(baseFolderText, baseFolder, baseFolderTextLength);
  baseFolderText[baseFolderTextLength] = '\0';

  const char* p23_mdl = nullptr;
  uint32_t p23_mdl_size = 0;
  uint64_t p23_mdl_version = 0;
  CHECK((spk_model_readSegment(&m, smid_quarn_info_phase_23, &p23_mdl, &p23_mdl_size, &p23_mdl_version)));
  // The size becomes a signed 32-bit length below.
  CHECK((p23_mdl_size <= 2147483647u));

  P23_test_load_recognizer_parameters copy = *parameters;
  // A folder given by the caller wins; the one stored at enrollment is used when that is null or
  // empty.
  if (copy.si_dir == nullptr || copy.si_dir[0] == '\0') copy.si_dir = baseFolderText;
  copy.bindingModelData = {static_cast<int32_t>(p23_mdl_size), const_cast<char*>(p23_mdl)};
  CHECK((spk_model_release (&m)));
  Model_LoadSpkModel_internal(rtnRecognizerData, &copy, p23_mdl_version);
  return 1;
}

uint64_t Model_LoadSpkModel_internal(ByteDataSection* rtnRecognizerData,
                                     const P23_test_load_recognizer_parameters* parameters,
                                     uint64_t ver_in_spk_mdl) {
  // A negative length would pass the unsigned comparison below.
  CHECK((rtnRecognizerData->length >= 0));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  // The block must be strictly larger than Model: if sizeof(Model) were 96, 104 bytes would be
  // required.
  CHECK((rtnRecognizerData->length >= ((sizeof(Model) / 8 + 1) * 8)));
#pragma GCC diagnostic pop
  CHECK((reinterpret_cast<uintptr_t>(rtnRecognizerData->beginPtr) % alignof(Model) == 0));
  Model* model = reinterpret_cast<Model*>(rtnRecognizerData->beginPtr);
  std::memset(static_cast<void*>(model), 0, sizeof(Model));
  model->p23.results = {kStatusNotAccepted, -1e9};
  CHECK((Model_InitAndLoadSi(model, parameters->caller_int, parameters->si_dir, parameters->debug_dir)));
  CHECK((Model_LoadEnrolled(model, parameters->bindingModelData)));
  const uint64_t ver_in_ubm = get_P23_base_model_version(model->si_dir_p23);
  // A patch belongs to the base model it was trained on, so the version stored with it must equal
  // the one in the folder. The check comes after loading, so the block must not be used if it
  // fails.
  CHECK((ver_in_spk_mdl == ver_in_ubm));
  return ver_in_ubm;
}

int Model_LoadEnrolled(Model* model, ByteDataSection patch) {
  // Keeps the pointer and length, not a copy of the bytes; Model_ExtractSub later requires both to
  // be set.
  model->enrolled_model_data = patch;
  return Model_P23_LoadEnrolled(&model->p23, patch);
}

int Model_P23_LoadEnrolled(Model_P23* p, ByteDataSection patch) {
  CHECK((p->enroll_cfg_common.num_sub_model == p->test_cfg_common.num_sub_model));
  p->enrolled_data = patch;
  FILE* patch_file = fmemopen(patch.beginPtr, static_cast<size_t>(patch.length), "rb");
  CHECK((patch_file) != NULL);
  FileGuard guard(patch_file);
  // Every sub-model's patch is read and checked before any is applied: a refused
  // container leaves every sub-model as it was.
  struct StagedPatches {
    nnet_EnrollModelPatch* patch[kMaxSubModels] = {};
    ~StagedPatches() {
      for (nnet_EnrollModelPatch* staged : patch) nnet_release_enrollModel_patch(staged);
    }
  } staged;
  const int n = p->test_cfg_common.num_sub_model < kMaxSubModels ? p->test_cfg_common.num_sub_model : kMaxSubModels;
  for (int i = 0; i < n; ++i) {
    // All patches lie one after another in the same stream, so they must be read in sub-model
    // order.
    staged.patch[i] = nnet_read_enrollModel_patch(&p->sub_model_states[i].enroll_model, patch_file, true);
  }
  for (int i = 0; i < n; ++i) {
    SubModelStates_P23* s = &p->sub_model_states[i];
    nnet_apply_enrollModel_patch(staged.patch[i]);
    // Cleared so that the destructor does not release a patch that has already been applied.
    staged.patch[i] = nullptr;
    if (UpdateSpkEmbed(s) == 0) return 0;
  }
  std::fclose(guard.Release());
  Model_P23_Reset(p);
  return 1;
}

// Refreshes the speaker embedding that scoring compares against, so it must follow every applied
// patch. The feature is a view onto the same values and owns nothing.
int UpdateSpkEmbed(SubModelStates_P23* s) {
  if (nnet_get_enrolled_speaker_embed(&s->enroll_model, &s->spk_embed) == 0) return 0;
  InitNullFloat32Feature(&s->spk_embed_feat);
  SetSizeFloat32Feature(&s->spk_embed_feat, 1, 1, static_cast<uint32_t>(s->enroll_model.embed_dim));
  s->spk_embed_feat.data.float32 = s->spk_embed;
  return 1;
}

int Model_Eval(Model* model, FeatureExtractionResults* fe_results, Feature* feat, bool mode_flag) {
  return Model_P23_Eval(&model->p23, fe_results, feat, mode_flag);
}

// Starts from accepted and lets any sub-model turn that down, while the score comes from the first
// one alone. If the first scores 0.8 and passes but the second fails, the result is not accepted
// with 0.8. The results count only when 1 is returned.
int Model_P23_Eval(Model_P23* p, FeatureExtractionResults* fe_results, Feature* feat, bool mode_flag) {
  p->results.status = kStatusAccepted;
  for (int i = 0; i < p->test_cfg_common.num_sub_model && i < kMaxSubModels; ++i) {
    if (EvalModel_Sub(p, &p->sub_model_states[i], fe_results, feat, mode_flag) == 0) return 0;
  }
  p->results.score = p->sub_model_states[0].results.score;
  return 1;
}

int ODT_CheckAndChangeScene_Sub(SubModelStates_P23* s) {
  const double elapsed = Seconds(g_clock()) - Seconds(s->last_update_time);
  // With a timeout of 5 and an update at 100 s, an evaluation at 105 s keeps the scene and one at
  // 106 s clears it. The timestamp is left alone here, so each later evaluation clears again until
  // Model_P23_ODT_Update sets a new one.
  if (elapsed > s->test_cfg.iar.timeout) {
    s->accepted = false;
    s->odt_updated = false;
    // The lowest float, so that the next score becomes the new peak.
    s->max_score = -FLT_MAX;
    if (ResetFeatureBuffer(&s->score_history) == 0) return 0;
    if (ResetFeatureBuffer(&s->score_history_pending) == 0) return 0;
    if (ResetFeatureBuffer(&s->score_history_work) == 0) return 0;
  }
  return 1;
}

int Model_ODT_Update(Model* model) { return Model_P23_ODT_Update(&model->p23); }

int Model_P23_ODT_Update(Model_P23* p) {
  for (int i = 0; i < p->test_cfg_common.num_sub_model && i < kMaxSubModels; ++i) {
    SubModelStates_P23* s = &p->sub_model_states[i];
    // At most one peak per scene is queued; the flag is cleared again when the scene times out.
    if (!s->test_cfg.iar.enabled || s->odt_updated) continue;
    // Goes to the pending buffer, not to the history that EvalModel_Sub reads.
    PushFeatureBuffer1frame2(&s->score_history_pending, &s->max_score, 1);
    s->odt_updated = true;
    s->last_update_time = g_clock();
  }
  return 1;
}

// The returned block stays owned by the model: it is valid until the next extraction or
// Model_Release, and the caller must not free it.
int Model_ExtractSub(Model* model, KIVE_AP_SubModel* rtnSubModel) {
  const ByteDataSection& enrolled_model_data = model->enrolled_model_data;
  CHECK((enrolled_model_data.beginPtr) != NULL);
  CHECK((enrolled_model_data.length > 0));
  spk_model_t m;
  CHECK((spk_model_init (&m)));
  p2_buffer_t b{};
  // The blocks go back to the tracker whichever way this ends.
  struct Guard {
    p2_buffer_t* b;
    ~Guard() { _release_p2_buffer(b); }
  } guard{&b};
  _write_p2_model(model, &m, &b);
  const bool write_header = true;
  size_t model_size = 0;
  CHECK((spk_model_getWriteSize (&m, &model_size, write_header)));
  // A second extraction replaces the first.
  if (model->sub_model.ptr != nullptr) {
    MEM_FREE(model->sub_model.ptr);
    model->sub_model.size = 0;
  }
  rtnSubModel->size = model_size;
  rtnSubModel->ptr = nullptr;
  ::kiv::mem::MallocAligned(__FILE__, __LINE__, "Model_ExtractSub", rtnSubModel->ptr, model_size, kSubModelAlign);
  // Recorded before writing, so that a failed write still leaves the block with an owner that
  // frees it.
  model->sub_model = *rtnSubModel;
  CHECK((spk_model_mwrite (&m, (char*)rtnSubModel->ptr, model_size, write_header)));
  CHECK((spk_model_release (&m)));
  return 1;
}

void _write_p2_model(Model* model, spk_model_t* out_model, p2_buffer_t* b) {
  *b = p2_buffer_t{};
  AttachBaseModel(model->si_dir_p15, "nnp15_model.bin", get_P15_base_model_version, &b->has_p15, &b->p15_ptr,
                  &b->p15_size, &b->p15_version);
  AttachBaseModel(model->si_dir_p2, "nnp2_model.bin", get_P2_base_model_version, &b->has_p2, &b->p2_ptr,
                  &b->p2_size, &b->p2_version);
  if (b->has_p15) {
    CHECK((spk_model_writeSegment(out_model, smid_quarn_info_phase_15_common, b->p15_ptr, b->p15_size, b->p15_version)));
  }
  if (b->has_p2) {
    CHECK((spk_model_writeSegment(out_model, smid_quarn_info_phase_2_common, b->p2_ptr, b->p2_size, b->p2_version)));
  }
}

void _release_p2_buffer(p2_buffer_t* b) {
  if (b->has_p15 && b->p15_ptr != nullptr) ::kiv::mem::Free(__FILE__, __LINE__, "_release_p2_buffer", b->p15_ptr);
  if (b->has_p2 && b->p2_ptr != nullptr) ::kiv::mem::Free(__FILE__, __LINE__, "_release_p2_buffer", b->p2_ptr);
  // Clearing the flags makes a second call harmless.
  b->has_p15 = false;
  b->has_p2 = false;
}
