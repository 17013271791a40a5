#include "enroll/Model_P23.h"

#include <pthread.h>

#include <atomic>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "enroll/FolderUtils.h"
#include "nnet/FastNet.h"
#include "nnet/NnetForward.h"

// Init clears the sub-model records bytewise.
static_assert(std::is_trivially_copyable<SubModelStates_P23>::value, "plain records only");

namespace {

constexpr int32_t kStatusNotAccepted = 20001;
// The lowest finite float held as a double, the same value as the -FLT_MAX that max_score starts
// from.
constexpr double kLowestScore = -3.4028234663852886e38;

// The open file of the loader being read, for the corrupted-file line.
struct ConfigRead {
  const char* path;
  const char* loader;
};

// Copies src into a 1024-byte folder buffer, refusing a text that would be cut.
void CopyFolder(char (&dst)[1024], const char* src) {
  // At most 1023 characters fit, as the copy includes the terminator.
  const size_t len = std::strlen(src);
  CHECK((len < sizeof(dst)));
  std::memcpy(dst, src, len + 1);
}

// Opens a network file and checks it is there and not empty.
FILE* OpenNetworkFile(const char* path, const char* func) {
  FILE* model_file = std::fopen(path, "rb");
  if (model_file == NULL) KIV_LOG(kiv::kTagDefault, "%s: [Error] Cannot open file: %s\n\n", path);
  CHECK_TAG_FUNC(kiv::kTagDefault, func, ((model_file) != NULL));
  // The size is found by seeking to the end; the rewind is needed so that the loader starts at the
  // first byte.
  std::fseek(model_file, 0, SEEK_END);
  const long fileSize = std::ftell(model_file);
  std::rewind(model_file);
  // Also catches the -1 that ftell returns on failure. The file is closed here because no guard
  // owns it yet when the check below throws.
  if (!(fileSize > 0)) {
    KIV_LOG(kiv::kTagDefault, "%s: [Error] Empty file: %s\n\n", path);
    std::fclose(model_file);
  }
  CHECK_TAG_FUNC(kiv::kTagDefault, func, fileSize > 0);
  return model_file;
}

// Callers pass the stream released from its guard, so it is closed exactly once even when the
// failure throws.
void CloseNetworkFile(FILE* model_file, const char* path, const char* func) {
  if ((fclose(model_file)) == EOF) {
    KIV_LOG(kiv::kTagDefault, "%s: [Error] Cannot close file: %s\n\n", path);
    ::kiv::CheckFailed(kiv::kTagDefault, "((fclose(model_file)) != EOF)",
                       KIV_EXPANDED_TEXT_(((fclose(model_file)) != EOF)), __FILE__, __LINE__,
                       func);
  }
}

// Reads the file p1 in a fixed order: version, number of sub-models, decode range, flag. The
// version has to be 100 here, whereas the per-sub-model files read by LoadVersion need 2.
int LoadTestCommonConfigs(TestCommonConfigs* cfg, const char* dir) {
  std::memset(cfg, 0, sizeof(*cfg));
  cfg->version = 100;
  cfg->num_sub_model = 1;
  char path[kPathCapacity];
  JoinFolderPath(path, sizeof(path), dir, "p1");
  FileGuard config_file(OpenConfigFile(path, __func__));
  FILE* f = config_file.Get();
  if (std::fscanf(f, "%d", &cfg->version) == EOF) FailCorruptedConfigFile(path, __func__);
  CHECK((cfg->version == 100));
  if (std::fscanf(f, "%d", &cfg->num_sub_model) == EOF) FailCorruptedConfigFile(path, __func__);
  CHECK((cfg->num_sub_model >= 1));
  LoadDecodeRange(&cfg->decode_range, f);
  LoadBool(&cfg->flag, f);
  CloseConfigFile(config_file.Release(), path, __func__);
  return 1;
}

// The history settings must be read before the threshold sets, as their count says how many sets
// follow. With 3 history sizes each group holds 3 + 3 sets, so the file carries 12 for both
// groups.
int LoadTestConfigs(TestConfigs* cfg, const char* path) {
  FileGuard config_file(OpenConfigFile(path, __func__));
  FILE* f = config_file.Get();
  LoadVersion(&cfg->version, f);
  LoadIarModeConfigs(&cfg->iar, f);
  LoadIarModeThresholdSet(&cfg->sets[0], &cfg->iar, f);
  LoadIarModeThresholdSet(&cfg->sets[1], &cfg->iar, f);
  CloseConfigFile(config_file.Release(), path, __func__);
  return 1;
}

// The final affine's rows; null when the copy has no final layer.
AffineTransform* FinalAffine(const nnet_EnrollModelStruct* model) {
  return nnet_get_final_affine(model);
}

// Part 0 works on the main network and part t on extra slot t - 1, so n parts need only n - 1
// further copies.
nnet_EnrollModelStruct* Copy(SubModelStates_P23* s, int t) {
  return t == 0 ? &s->enroll_model : &s->extra_enroll_models[t - 1];
}

// Gives back the further copies, also those a failed enrollment left behind.
// Every copy is released even when one fails; the first failure is reported
// after the array is freed.
int ReleaseExtraCopies(SubModelStates_P23* s) {
  bool released = true;
  kiv::TeardownSteps steps;
  for (int k = 0; k + 1 < s->num_enroll_models; ++k) {
    steps.Run([&] { released = nnet_release_enrollModel(&s->extra_enroll_models[k]) != 0 && released; });
  }
  if (s->extra_enroll_models != nullptr) steps.Run([&] { MEM_FREE(s->extra_enroll_models); });
  if (s->num_enroll_models > 1) s->num_enroll_models = 1;
  steps.Finish();
  return released ? 1 : 0;
}

// Copy 0's dimensions, taken before the parts start: part 0 works on copy 0
// while the others check theirs against it.
struct FinalShape {
  int32_t output_dim;
  int32_t input_dim;
};
struct CopyShape {
  int32_t input_dim;
  int32_t embed_dim;
  bool has_final;
  FinalShape final_layer;
  // The rows the parts replace; every copy's are merged by copy 0's.
  bool user_row;
  bool background_row;
};

// Refuses a deployed copy 0: only a training-format final layer is enrolled.
CopyShape ShapeOf(const nnet_EnrollModelStruct* model) {
  CopyShape shape = {model->input_dim, model->embed_dim, false, {0, 0}, false, false};
  if (const AffineTransform* final_layer = FinalAffine(model)) {
    shape.has_final = true;
    shape.final_layer = {final_layer->output_dim, final_layer->input_dim};
  }
  nnet_enroll_replaced_rows(model, &shape.user_row, &shape.background_row);
  return shape;
}

void ShapesOf(const Model_P23* p, CopyShape (&shapes)[kMaxSubModels]) {
  for (int i = 0; i < p->test_cfg_common.num_sub_model; ++i) {
    shapes[i] = ShapeOf(&p->sub_model_states[i].enroll_model);
  }
}

// Loads part t's copy of every sub-model through its own open of the network file,
// on the part's thread. The slot is counted already: a failed load leaves in it
// only what the release of the copies gives back.
void LoadPartCopies(Model_P23* p, int t, const CopyShape* shapes) {
  if (t == 0) return;
  for (int i = 0; i < p->test_cfg_common.num_sub_model; ++i) {
    SubModelStates_P23* s = &p->sub_model_states[i];
    nnet_EnrollModelStruct* copy = Copy(s, t);
    FileGuard model_file(OpenNetworkFile(s->model_path, "EnrollModelInit_Sub"));
    nnet_init_enrollModel(copy);
    const int loaded = nnet_load_enrollModel(copy, model_file.Get(), true, false);
    CHECK_TAG_FUNC(kiv::kTagDefault, "EnrollModelInit_Sub", (loaded != 0));
    const CopyShape* first = &shapes[i];
    const FinalShape* first_final = first->has_final ? &first->final_layer : nullptr;
    const AffineTransform* final_layer = FinalAffine(copy);
    CHECK_TAG_FUNC(kiv::kTagDefault, "EnrollModelInit_Sub",
                   (copy->input_dim == first->input_dim && copy->embed_dim == first->embed_dim &&
                    final_layer != nullptr && first_final != nullptr &&
                    final_layer->output_dim == first_final->output_dim &&
                    final_layer->input_dim == first_final->input_dim));
    bool user_row = false;
    bool background_row = false;
    nnet_enroll_replaced_rows(copy, &user_row, &background_row);
    CHECK_TAG_FUNC(kiv::kTagDefault, "EnrollModelInit_Sub",
                   (user_row == first->user_row && background_row == first->background_row));
    CloseNetworkFile(model_file.Release(), s->model_path, "EnrollModelInit_Sub");
  }
}

struct EnrollStepArgs;

// The embeddings of one enrollment, shared by its parts. An item is one utterance
// for one sub-model. Items are numbered part by part in the order that the part
// alone takes them (sub-model by sub-model, the user part before the background
// part), and every part's thread takes the next free one in the taking order below
// with its own copies: an utterance is not bound to its part's thread, so a slow
// thread holds up no part.
// Each part's rows are then the mean of its embeddings added in that order, the
// same bits whichever thread took an utterance.
struct EmbedQueue {
  Model_P23* model = nullptr;
  const FeatureArk* user = nullptr;
  const FeatureArk* background = nullptr;
  const CopyShape* shapes = nullptr;  // copy 0's, per sub-model
  const EnrollStepArgs* parts = nullptr;
  int num_parts = 0;
  uint32_t first_item[kEnrollThreads + 1] = {};
  // Per sub-model: a row per user utterance, then one per background utterance.
  float* embeds[kMaxSubModels] = {};
  // Items are taken sub-model by sub-model, and part by part within each: a thread
  // is done with its copy of a sub-model once it takes an item of the next one, and
  // frees it while the others still compute, rather than every thread freeing all
  // its copies at once after the last item.
  struct Run {
    uint32_t first_taken;
    uint32_t first_item;
    int part;
    int sub_model;
  };
  // An item as taken: its number, its part and sub-model, and its place among that
  // part's items of the sub-model.
  struct Taken {
    uint32_t item;
    int part;
    int sub_model;
    uint32_t place;
  };
  Run runs[kMaxSubModels * kEnrollThreads] = {};
  int num_runs = 0;
  std::atomic<uint32_t> next{0};
  // Failures rank in the order that one thread running the parts in turn meets
  // them (part t's load before its items); no item ranked past the lowest is taken.
  std::atomic<uint64_t> lowest_failure{UINT64_MAX};

  uint32_t Items() const { return first_item[num_parts]; }
  uint64_t LoadRank(int t) const { return static_cast<uint64_t>(first_item[t]) + t; }
  uint64_t ItemRank(const Taken& taken) const {
    return static_cast<uint64_t>(taken.item) + taken.part + 1;
  }
  // The item taken j-th.
  Taken TakenAt(uint32_t j) const {
    int r = 0;
    while (r + 1 < num_runs && runs[r + 1].first_taken <= j) ++r;
    const uint32_t place = j - runs[r].first_taken;
    return {runs[r].first_item + place, runs[r].part, runs[r].sub_model, place};
  }
  void Lower(uint64_t rank) {
    uint64_t seen = lowest_failure.load();
    while (rank < seen && !lowest_failure.compare_exchange_weak(seen, rank)) {
    }
  }
};

struct EnrollStepArgs {
  Model_P23* model;
  int32_t thread_idx;
  FeatureArk pos_ark;
  FeatureArk neg_ark;
  EmbedQueue* queue;
  // The lowest-ranked failure that this part's thread met, for the caller.
  uint64_t failure_rank = UINT64_MAX;
  std::exception_ptr failure;

  void Fail(uint64_t rank) {
    if (rank < failure_rank) {
      failure_rank = rank;
      failure = std::current_exception();
    }
    queue->Lower(rank);
  }
};

// Part t's items of sub-model i: its user utterances when row 0 is replaced, then
// its background ones when row 1 is.
uint32_t UserItems(const EmbedQueue* q, int t, int i) {
  return q->shapes[i].user_row ? q->parts[t].pos_ark.utt_num : 0;
}
uint32_t PartItems(const EmbedQueue* q, int t, int i) {
  return UserItems(q, t, i) + (q->shapes[i].background_row ? q->parts[t].neg_ark.utt_num : 0);
}

// The runs of the taking order; first_item must be set.
void PlanTaking(EmbedQueue* q, int num_sub_model) {
  uint32_t taken = 0;
  q->num_runs = 0;
  for (int i = 0; i < num_sub_model; ++i) {
    for (int t = 0; t < q->num_parts; ++t) {
      uint32_t item = q->first_item[t];
      for (int before = 0; before < i; ++before) item += PartItems(q, t, before);
      const uint32_t count = PartItems(q, t, i);
      if (count == 0) continue;
      q->runs[q->num_runs++] = {taken, item, t, i};
      taken += count;
    }
  }
}

// Embeds the item with the copies of part t into its row of the store.
void EmbedItem(EmbedQueue* q, const EmbedQueue::Taken& taken, int t) {
  const EnrollStepArgs* owner = &q->parts[taken.part];
  const int i = taken.sub_model;
  const uint32_t j = taken.place;
  const bool from_user = j < UserItems(q, taken.part, i);
  const Feature* utt = from_user ? &owner->pos_ark.utt_feature[j]
                                 : &owner->neg_ark.utt_feature[j - UserItems(q, taken.part, i)];
  const size_t row = from_user ? static_cast<size_t>(utt - q->user->utt_feature)
                               : q->user->utt_num + static_cast<size_t>(utt - q->background->utt_feature);
  // Each utterance is one flat input row: a view, as the other sub-models may
  // read the same utterance at the same time.
  Feature flat = *utt;
  SetSizeFloat32Feature(&flat, 1, 1, utt->frame_num * utt->dim * utt->batch_size);
  const uint32_t dim = static_cast<uint32_t>(q->shapes[i].embed_dim);
  Feature embed;
  InitNullFloat32Feature(&embed);
  SetSizeFloat32Feature(&embed, 1, 1, dim);
  embed.data.float32 = q->embeds[i] + row * dim;
  // The row is still zero: the store is cleared when taken, and each item is taken once.
  nnet_add_utt_embed(Copy(&q->model->sub_model_states[i], t), &flat, &embed);
}

int StartWorker(pthread_t* thread, void* (*entry)(void*), void* args) {
  return pthread_create(thread, nullptr, entry, args);
}

// Set on the host's thread only, while no enrollment runs.
EnrollThreadStarter g_start_worker = &StartWorker;

// The embedding rows of every sub-model, freed with the guard.
struct EmbedStore {
  float* block = nullptr;
  ~EmbedStore() {
    if (block != nullptr) MEM_FREE(block);
  }
};

}  // namespace

// The starter is used as given, without a default for null, and has to answer 0 when the thread
// runs, as pthread_create does.
EnrollThreadStarter SetEnrollThreadStarter(EnrollThreadStarter starter) {
  const EnrollThreadStarter previous = g_start_worker;
  g_start_worker = starter;
  return previous;
}

// Reads start, end and step. The end must lie above the start, so an empty range is refused: 0 to
// 1 passes, 5 to 5 does not.
int LoadDecodeRange(DecodeRange* range, FILE* f) {
  int rtn_val = std::fscanf(f, "%d", &range->start);
  CHECK((rtn_val != EOF && range->start >= 0 && range->start <= (2147483647)));
  rtn_val = std::fscanf(f, "%d", &range->end);
  CHECK((rtn_val != EOF && range->end >= 0 && range->end <= (2147483647)));
  CHECK((range->end > range->start));
  rtn_val = std::fscanf(f, "%d", &range->step);
  CHECK((rtn_val != EOF && range->step >= 0 && range->step <= (2147483647)));
  return 1;
}

int LoadBool(bool* value, FILE* f) {
  // Read through an int because %d cannot write to a bool; a number other than 0 or 1 is refused.
  int tmp_int = *value ? 1 : 0;
  const int rtn_val = std::fscanf(f, "%d", &tmp_int);
  CHECK((rtn_val != EOF && (tmp_int == 0 || tmp_int == 1)));
  *value = tmp_int == 1;
  return 1;
}

int LoadVersion(int* version, FILE* f) {
  const int rtn_val = std::fscanf(f, "%d", version);
  CHECK((rtn_val != EOF));
  CHECK((*version == 2));
  return 1;
}

// The history sizes must be listed in ascending order. ChooseThresholdSet takes the first as the
// minimum, and InitModelStates_Sub sizes the rings by the last.
int LoadIarModeConfigs(IarModeConfigs* cfg, FILE* f) {
  LoadBool(&cfg->enabled, f);
  int rtn_val = std::fscanf(f, "%f", &cfg->timeout);
  // The timeout is in seconds, above zero and at most one day.
  CHECK((rtn_val != EOF && cfg->timeout > 0 && cfg->timeout <= (3600*24)));
  rtn_val = std::fscanf(f, "%d", &cfg->num_history_size);
  CHECK((rtn_val != EOF && cfg->num_history_size > 0 && cfg->num_history_size <= 10));
  for (int i = 0; i < cfg->num_history_size; ++i) {
    rtn_val = std::fscanf(f, "%d", &cfg->utt_score_history_size[i]);
    CHECK((rtn_val != EOF && cfg->utt_score_history_size[i] > 0 && cfg->utt_score_history_size[i] <= 100));
  }
  return 1;
}

// Breakpoints cut the noise scale into one more range than their number, so 2 breakpoints are
// followed by 3 thresholds. The last threshold is for noise at or above the last breakpoint.
int LoadThresholdSet(ThresholdSet* set, FILE* f) {
  int rtn_val = std::fscanf(f, "%d", &set->num_lne);
  CHECK((rtn_val != EOF && set->num_lne >= 0 && set->num_lne <= 10));
  for (int i = 0; i < set->num_lne; ++i) {
    rtn_val = std::fscanf(f, "%f", &set->lne[i]);
    CHECK((rtn_val != EOF));
  }
  for (int i = 0; i <= set->num_lne; ++i) {
    rtn_val = std::fscanf(f, "%f", &set->threshold[i]);
    CHECK((rtn_val != EOF));
  }
  return 1;
}

int LoadIarModeThresholdSet(IarModeThresholdSets* sets, const IarModeConfigs* cfg, FILE* f) {
  // The count was checked by LoadIarModeConfigs; checked again as it sizes an index.
  CHECK((cfg->num_history_size > 0 && cfg->num_history_size <= 10));
  // One set per history size comes first, followed by the high, low and fallback sets; the order
  // must match the file, which carries no labels.
  for (int i = 0; i < cfg->num_history_size; ++i) LoadThresholdSet(&sets->by_history[i], f);
  LoadThresholdSet(&sets->high_median, f);
  LoadThresholdSet(&sets->low_median, f);
  LoadThresholdSet(&sets->fallback, f);
  return 1;
}

int Model_P23_InitAndLoadSi(Model_P23* p, int caller_int, const char* dir, const char* debug) {
  // A release after a failure here finds only what this init set up, not what an
  // earlier enrollment left in the record.
  p->test_cfg_common.num_sub_model = 0;
  std::memset(static_cast<void*>(p->sub_model_states), 0, sizeof(p->sub_model_states));
  p->engine_held = false;
  fastnet_init();
  p->engine_held = true;
  p->caller_int = caller_int;
  p->enrolled_data = {0, nullptr};
  CopyFolder(p->si_dir, dir);
  p->debug_dir[0] = '\0';
  if (debug != nullptr && debug[0] != '\0') CopyFolder(p->debug_dir, debug);

  LoadEnrollCommonConfigs(&p->enroll_cfg_common, dir);
  LoadTestCommonConfigs(&p->test_cfg_common, dir);
  LoadDiagnosisConfigs(&p->diagnosis_cfg, dir);
  LoadVadConfigs(&p->vad_cfg, dir);
  const EnrollCommonConfigs* enroll_cfg_common = &p->enroll_cfg_common;
  const TestCommonConfigs* test_cfg_common = &p->test_cfg_common;
  CHECK((enroll_cfg_common->num_sub_model == test_cfg_common->num_sub_model));
  // Sizes the loop over the sub-model slots.
  CHECK((test_cfg_common->num_sub_model <= kMaxSubModels));

  for (int i = 0; i < test_cfg_common->num_sub_model; ++i) {
    if (InitModelStates_Sub(p, i) == 0) return 0;
  }
  Model_P23_Reset(p);
  return 1;
}

// Sets up one slot from two files named by its index; slot 0 reads p1_0 and model_0.bin. A return
// of 0 can leave the slot half filled, which Model_P23_Release allows for.
int InitModelStates_Sub(Model_P23* p, int i) {
  CHECK((i >= 0 && i < kMaxSubModels));
  SubModelStates_P23* s = &p->sub_model_states[i];
  std::memset(&s->test_cfg, 0, sizeof(s->test_cfg));
  s->test_cfg.version = 2;
  const std::string index = std::to_string(i);
  char path[kPathCapacity];
  JoinFolderPath(path, sizeof(path), p->si_dir, ("p1_" + index).c_str());
  LoadTestConfigs(&s->test_cfg, path);

  s->num_enroll_models = 1;
  // The path is kept in the state because EnrollModelInit loads the further copies from the same
  // file.
  JoinFolderPath(s->model_path, sizeof(s->model_path), p->si_dir, ("model_" + index + ".bin").c_str());
  FileGuard model_file(OpenNetworkFile(s->model_path, "InitAndLoadNnetModel"));
  if (nnet_init_enrollModel(&s->enroll_model) == 0) return 0;
  if (nnet_load_enrollModel(&s->enroll_model, model_file.Get(), true, false) == 0) return 0;
  CloseNetworkFile(model_file.Release(), s->model_path, "InitAndLoadNnetModel");

  const uint32_t embed_dim = static_cast<uint32_t>(s->enroll_model.embed_dim);
  if (InitFloat32Feature(&s->score_feat, 1, 1, 1) == 0) return 0;
  if (InitFloat32Feature(&s->utt_embed, 1, 1, embed_dim) == 0) return 0;
  s->accepted = false;
  if (nnet_get_enrolled_speaker_embed(&s->enroll_model, &s->spk_embed) == 0) return 0;
  InitNullFloat32Feature(&s->spk_embed_feat);
  SetSizeFloat32Feature(&s->spk_embed_feat, 1, 1, embed_dim);
  // Borrows the embedding, so this feature has nothing of its own to release.
  s->spk_embed_feat.data.float32 = s->spk_embed;

  const IarModeConfigs* cfg = &s->test_cfg.iar;
  // The rings hold as many scores as the largest history size. The work buffer has one place more
  // for the current maximum: a size of 20 gives 20, 20 and 21.
  const uint32_t frames = static_cast<uint32_t>(cfg->utt_score_history_size[cfg->num_history_size - 1]);
  if (InitFeatureBuffer(&s->score_history, frames, 1) == 0) return 0;
  if (InitFeatureBuffer(&s->score_history_pending, frames, 1) == 0) return 0;
  if (InitFeatureBuffer(&s->score_history_work, frames + 1, 1) == 0) return 0;
  return 1;
}

// Prepares for the next utterance. Clearing odt_updated allows one new history push, and max_score
// starts from the lowest float so that any first score replaces it.
int Model_P23_Reset(Model_P23* p) {
  p->results = {kStatusNotAccepted, kLowestScore};
  for (int i = 0; i < p->test_cfg_common.num_sub_model && i < kMaxSubModels; ++i) {
    SubModelStates_P23* s = &p->sub_model_states[i];
    s->results = {kStatusNotAccepted, kLowestScore};
    s->max_score = -FLT_MAX;
    s->odt_updated = false;
    // Scores stored since the last reset become visible to the thresholds only here, so the
    // history does not change in the middle of an utterance.
    ToLinearFeatureBuffer(&s->score_history, &s->score_history_pending);
    s->accepted = false;
  }
  return 1;
}

int Model_P23_Release(Model_P23* p) {
  // Every sub-model and the engine's reference are given back even when one
  // release answers 0; the answer is then 0.
  bool released = true;
  kiv::TeardownSteps steps;
  for (int i = 0; i < p->test_cfg_common.num_sub_model && i < kMaxSubModels; ++i) {
    SubModelStates_P23* s = &p->sub_model_states[i];
    if (s->num_enroll_models > 0) {
      steps.Run([&] { released = nnet_release_enrollModel(&s->enroll_model) != 0 && released; });
    }
    steps.Run([&] { released = ReleaseExtraCopies(s) != 0 && released; });
    s->num_enroll_models = 0;
    // A sub-model that init did not reach holds none of these.
    Feature* feats[] = {&s->score_feat, &s->utt_embed};
    for (Feature* feat : feats) {
      if (feat->type == FLOAT32_FEATURE) steps.Run([&] { released = ReleaseFloat32Feature(feat) != 0 && released; });
    }
    FeatureBuffer* rings[] = {&s->score_history, &s->score_history_pending, &s->score_history_work};
    for (FeatureBuffer* ring : rings) {
      if (ring->data != nullptr) steps.Run([&] { released = ReleaseFeatureBuffer(ring) != 0 && released; });
    }
  }
  p->test_cfg_common.num_sub_model = 0;
  if (p->engine_held) {
    p->engine_held = false;
    steps.Run([] { fastnet_deinit(); });
  }
  steps.Finish();
  return released ? 1 : 0;
}

void EnrollModelInit(Model_P23* p, int n) {
  for (int i = 0; i < p->test_cfg_common.num_sub_model; ++i) {
    SubModelStates_P23* s = &p->sub_model_states[i];
    ReleaseExtraCopies(s);
    if (n > 1) {
      // Zeroed slots: a copy that no part loaded releases as nothing.
      MEM_CALLOC(s->extra_enroll_models, static_cast<size_t>(n - 1), sizeof(nnet_EnrollModelStruct));
      s->num_enroll_models = n;
    }
  }
}

void EnrollModelLoadPart(Model_P23* p, int t) {
  for (int i = 0; i < p->test_cfg_common.num_sub_model; ++i) {
    CHECK((t >= 1 && t < p->sub_model_states[i].num_enroll_models));
  }
  CopyShape shapes[kMaxSubModels];
  ShapesOf(p, shapes);
  LoadPartCopies(p, t, shapes);
}

void* EnrollModelStep_parallel(void* raw) {
  EnrollStepArgs* args = static_cast<EnrollStepArgs*>(raw);
  EmbedQueue* q = args->queue;
  Model_P23* p = args->model;
  const int t = args->thread_idx;
  try {
    LoadPartCopies(p, t, q->shapes);
    // The embeddings are taken in evaluation mode.
    for (int i = 0; i < p->test_cfg_common.num_sub_model; ++i) {
      nnet_set_training_mode_enrollModel(Copy(&p->sub_model_states[i], t), false);
    }
  } catch (...) {
    args->Fail(q->LoadRank(t));
    return nullptr;
  }
  // The embedders are freed here, beside the other parts, rather than by the caller
  // after the joins, and before the part of a worker that could not start loads its
  // own copies. Each copy's final layer stays: the part's rows go there for the merge.
  int freed = 0;
  auto free_below = [&](int sub_model) {
    for (; t > 0 && freed < sub_model; ++freed) {
      nnet_release_speech_embedder(Copy(&p->sub_model_states[freed], t));
    }
  };
  while (true) {
    const uint32_t j = q->next.fetch_add(1);
    if (j >= q->Items()) break;
    const EmbedQueue::Taken taken = q->TakenAt(j);
    free_below(taken.sub_model);
    // Not taken in rank order: an item ranked below a failure may still follow.
    const uint64_t rank = q->ItemRank(taken);
    if (rank > q->lowest_failure.load()) continue;
    try {
      EmbedItem(q, taken, t);
    } catch (...) {
      args->Fail(rank);
    }
  }
  free_below(p->test_cfg_common.num_sub_model);
  return nullptr;
}

namespace {

// Floats of the store: one row per utterance of both sets, per sub-model; checked
// before anything is taken.
size_t EmbedFloats(const CopyShape* shapes, int num_sub_model, size_t rows) {
  size_t floats = 0;
  for (int i = 0; i < num_sub_model; ++i) {
    const size_t dim = static_cast<size_t>(shapes[i].embed_dim);
    CHECK((dim > 0 && rows <= (SIZE_MAX / sizeof(float) - floats) / dim));
    floats += rows * dim;
  }
  return floats;
}

// Runs every part: parts 0..n-2 each on a worker and the last on this thread, as
// is the part of a worker that cannot be started. Answers the part that holds the
// lowest-ranked failure, or null.
const EnrollStepArgs* RunParts(EnrollStepArgs* args, int n) {
  pthread_t threads[kEnrollThreads];
  bool started[kEnrollThreads] = {};
  for (int t = 0; t + 1 < n; ++t) {
    started[t] = g_start_worker(&threads[t], EnrollModelStep_parallel, &args[t]) == 0;
    if (!started[t]) EnrollModelStep_parallel(&args[t]);
  }
  EnrollModelStep_parallel(&args[n - 1]);
  const EnrollStepArgs* failed = nullptr;
  for (int t = 0; t < n; ++t) {
    if (t + 1 < n && started[t]) pthread_join(threads[t], nullptr);
    if (args[t].failure && (failed == nullptr || args[t].failure_rank < failed->failure_rank)) {
      failed = &args[t];
    }
  }
  return failed;
}

// Each part's copy gets its counts and rows from the part's embeddings; copy 0 is
// then left in the mode that one part alone leaves it.
void SetPartRows(const EmbedQueue* q, const EnrollStepArgs* args) {
  Model_P23* p = q->model;
  for (int t = 0; t < q->num_parts; ++t) {
    const FeatureArk* pos = &args[t].pos_ark;
    const FeatureArk* neg = &args[t].neg_ark;
    const size_t first_pos = static_cast<size_t>(pos->utt_feature - q->user->utt_feature);
    const size_t first_neg = q->user->utt_num + static_cast<size_t>(neg->utt_feature - q->background->utt_feature);
    for (int i = 0; i < p->test_cfg_common.num_sub_model; ++i) {
      nnet_EnrollModelStruct* copy = Copy(&p->sub_model_states[i], t);
      copy->num_pos_utt = static_cast<int32_t>(pos->utt_num);
      copy->num_neg_utt = static_cast<int32_t>(neg->utt_num);
      const size_t dim = static_cast<size_t>(q->shapes[i].embed_dim);
      CHECK((nnet_init_enroll_process_from_embeds(q->embeds[i] + first_pos * dim, pos->utt_num,
                                                  q->embeds[i] + first_neg * dim, neg->utt_num, copy)));
    }
  }
  for (int i = 0; i < p->test_cfg_common.num_sub_model; ++i) {
    if (q->shapes[i].user_row) nnet_set_training_mode_enrollModel(&p->sub_model_states[i].enroll_model, true);
  }
}

}  // namespace

int Model_P23_Enroll(Model_P23* p, FILE* f, const FeatureArk* user, const FeatureArk* background,
                     int num_threads) {
  CHECK((num_threads >= 1));
  const int n = user->utt_num < static_cast<uint32_t>(num_threads) ? 1 : num_threads;
  // Part records live on this stack.
  CHECK((n <= kEnrollThreads));
  const int num_sub_model = p->test_cfg_common.num_sub_model;
  // Rows 0 and 1 are both written by the merge.
  for (int i = 0; i < num_sub_model; ++i) {
    const AffineTransform* final_layer = FinalAffine(&p->sub_model_states[i].enroll_model);
    CHECK((final_layer != nullptr && final_layer->output_dim >= 2));
  }
  CopyShape shapes[kMaxSubModels];
  ShapesOf(p, shapes);
  const size_t rows = static_cast<size_t>(user->utt_num) + background->utt_num;
  EmbedStore store;
  const size_t floats = EmbedFloats(shapes, num_sub_model, rows);
  if (floats > 0) MEM_CALLOC(store.block, floats, sizeof(float));

  EnrollStepArgs args[kEnrollThreads];
  EmbedQueue queue;
  queue.model = p;
  queue.user = user;
  queue.background = background;
  queue.shapes = shapes;
  queue.parts = args;
  queue.num_parts = n;
  for (size_t i = 0, offset = 0; i < static_cast<size_t>(num_sub_model); ++i) {
    queue.embeds[i] = store.block + offset;
    offset += rows * static_cast<size_t>(shapes[i].embed_dim);
  }
  for (int t = 0; t < n; ++t) {
    args[t].model = p;
    args[t].thread_idx = t;
    args[t].queue = &queue;
    GetSubFeatureArk(user, &args[t].pos_ark, t, n);
    GetSubFeatureArk(background, &args[t].neg_ark, t, n);
    queue.first_item[t + 1] = queue.first_item[t];
    for (int i = 0; i < num_sub_model; ++i) queue.first_item[t + 1] += PartItems(&queue, t, i);
  }
  PlanTaking(&queue, num_sub_model);
  try {
    EnrollModelInit(p, n);
    if (const EnrollStepArgs* failed = RunParts(args, n)) std::rethrow_exception(failed->failure);
    SetPartRows(&queue, args);
  } catch (...) {
    // The copies go back at once, loaded or not: the model is as before the call.
    for (int i = 0; i < num_sub_model; ++i) ReleaseExtraCopies(&p->sub_model_states[i]);
    throw;
  }

  EnrollModelFinal(p, f);
  return 1;
}

bool ReplacesBackgroundRow(const nnet_EnrollModelStruct* m) {
  // A deployed network replaces no row, and is refused later by the enrollment.
  if (!m->is_train_format || m->final_layer == nullptr) return false;
  bool user_row = false;
  bool background_row = false;
  nnet_enroll_replaced_rows(m, &user_row, &background_row);
  return background_row;
}

void EnrollModelFinal(Model_P23* p, FILE* f) {
  for (int i = 0; i < p->test_cfg_common.num_sub_model; ++i) {
    SubModelStates_P23* s = &p->sub_model_states[i];
    AffineTransform* w = FinalAffine(&s->enroll_model);
    const int dim = w->input_dim;
    float* r0 = w->weight;
    float* r1 = w->weight + dim;
    // Only the rows that the parts replaced are merged: a weighted mean of the
    // equal loaded rows would round them.
    bool merge_r0 = false;
    bool merge_r1 = false;
    nnet_enroll_replaced_rows(&s->enroll_model, &merge_r0, &merge_r1);
    int32_t P = s->enroll_model.num_pos_utt;
    int32_t N = s->enroll_model.num_neg_utt;
    if (merge_r0 && P > 0) for (int d = 0; d < dim; ++d) r0[d] *= static_cast<float>(P);
    if (merge_r1 && N > 0) for (int d = 0; d < dim; ++d) r1[d] *= static_cast<float>(N);
    for (int k = 0; k + 1 < s->num_enroll_models; ++k) {
      nnet_EnrollModelStruct* copy = &s->extra_enroll_models[k];
      const AffineTransform* c = FinalAffine(copy);
      const float pos = static_cast<float>(copy->num_pos_utt);
      const float neg = static_cast<float>(copy->num_neg_utt);
      for (int d = 0; d < dim && merge_r0; ++d) {
        const float add0 = c->weight[d] * pos;
        r0[d] += add0;
      }
      for (int d = 0; d < dim && merge_r1; ++d) {
        const float add1 = c->weight[dim + d] * neg;
        r1[d] += add1;
      }
      P += copy->num_pos_utt;
      N += copy->num_neg_utt;
    }
    ReleaseExtraCopies(s);
    if (merge_r0 && P > 0) {
      const float inv = static_cast<float>(1.0 / P);
      for (int d = 0; d < dim; ++d) r0[d] *= inv;
    }
    if (merge_r1 && N > 0) {
      const float inv = static_cast<float>(1.0 / N);
      for (int d = 0; d < dim; ++d) r1[d] *= inv;
    }
    affineTransform_normalize_weight(w);
  }
  for (int i = 0; i < p->test_cfg_common.num_sub_model; ++i) {
    nnet_EnrollModelStruct* model = &p->sub_model_states[i].enroll_model;
    int layer = model->speech_embedder->numLayer;
    CHECK((nnet_dump_enrollModel_patch(model, f, &layer, 1, false, true) > 0));
    CHECK((std::fputc('\n', f) != EOF));
  }
}
