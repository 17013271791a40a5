/*
 * Runs an enrollment model, a speech embedding network plus one final affine layer whose row 0
 * serves as the speaker's embedding, from loading through patching, enrolling and scoring to
 * dumping and release. The final layer is an untyped pointer, and is_train_format tells which of
 * two record kinds it points to, so the two must change together. nnet_init_enrollModel has to
 * come before the first load. A patch is read whole into staged records before it touches the
 * model. Enrollment averages utterance embeddings straight into the final weights, which scoring
 * then reads.
 */
#include "nnet/EnrollModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "nnet/NnetBackward.h"
#include "nnet/NnetForward.h"
#include "nnet/NnetIO.h"

using i32 = int32_t;

namespace {

// These casts check nothing. The caller must know the kind of the record, from the model's
// is_train_format or from the flag kept with a staged block.
LossWithAffine* AsLossWithAffine(void* layer) { return static_cast<LossWithAffine*>(layer); }
AffineTransform* AsAffine(void* layer) { return static_cast<AffineTransform*>(layer); }

// Releases what the record holds but not the record's own memory. Callers follow with MEM_FREE,
// or, as ApplyFinal does, fill the same record again.
void ReleaseFinal(void* layer, bool is_train_format) {
  if (is_train_format) {
    lossWithAffine_release(AsLossWithAffine(layer));
  } else {
    affineTransform_release(AsAffine(layer));
  }
}

// A final record of the kind, initialised and loaded; released and freed when
// its load fails.
void* LoadFinal(bool is_train_format, FILE* file, bool binary, const char* tag) {
  void* record = nullptr;
  if (is_train_format) {
    LossWithAffine* layer = nullptr;
    MEM_MALLOC(layer, sizeof(LossWithAffine));
    lossWithAffine_init(layer);
    record = layer;
  } else {
    AffineTransform* layer = nullptr;
    MEM_MALLOC(layer, sizeof(AffineTransform));
    affineTransform_init(layer);
    record = layer;
  }
  // The record has no owner but this function until it returns, so a failed load has to be undone
  // here before the exception goes on. Initialising it first lets ReleaseFinal work on a
  // half-loaded record.
  try {
    if (is_train_format) {
      lossWithAffine_load_from_text_file(AsLossWithAffine(record), file, binary, tag);
    } else {
      affineTransform_load_from_text_file(AsAffine(record), file, binary, tag);
    }
  } catch (...) {
    ReleaseFinal(record, is_train_format);
    MEM_FREE(record);
    throw;
  }
  return record;
}

// The result points into the record given, so it lasts only as long as that record does.
const AffineTransform* FinalAffineOf(void* layer, bool is_train_format) {
  return is_train_format ? &AsLossWithAffine(layer)->affineTransform : AsAffine(layer);
}

// Row 1 is replaced only with AffineReInit All, so only then must it exist.
i32 MinFinalRows(void* layer, bool is_train_format) {
  const bool replaces_row_1 =
      is_train_format && AsLossWithAffine(layer)->affine_reinit == AffineReInitAll;
  return replaces_row_1 ? 2 : 1;
}

}  // namespace

// A patch read whole before any of it is applied: one record per block, in the
// order of the file, each checked against the model as the blocks before it would
// leave it. Records that are not applied are freed with the staging.
struct nnet_EnrollModelPatch {
 public:
  // The patch keeps the model's pointer and its current final affine. The model must therefore
  // outlive the patch and keep its network and final layer unchanged between reading and applying.
  explicit nnet_EnrollModelPatch(nnet_EnrollModelStruct* model)
      : model_(model), final_affine_(nnet_get_final_affine(model)) {}
  ~nnet_EnrollModelPatch() {
    for (int32_t b = 0; b < num_blocks_; ++b) {
      Block& block = blocks_[b];
      if (block.record == nullptr) continue;
      // The kind comes from the block and not from the model, whose final layer may be of the
      // other kind. Layer records need the model's network to be freed, so the patch has to go
      // before the network does.
      if (block.is_final) {
        ReleaseFinal(block.record, block.is_train_format);
        MEM_FREE(block.record);
      } else {
        free_layer_patch(model_->speech_embedder, block.layer_idx, block.record);
      }
    }
  }
  nnet_EnrollModelPatch(const nnet_EnrollModelPatch&) = delete;
  nnet_EnrollModelPatch& operator=(const nnet_EnrollModelPatch&) = delete;

  void StageLayer(FILE* patchFile, int32_t layer_idx, bool binary, const char* tag) {
    Block& block = NewBlock(Block{layer_idx, false, false, nullptr});
    block.record =
        read_layer_patch_from_text_file(model_->speech_embedder, patchFile, layer_idx, binary, tag);
  }

  // Index numLayer: the final layer, replaced by a block of either kind that keeps
  // its dimensions.
  void StageFinal(FILE* patchFile, bool binary, const char* tag) {
    const bool isAffine = strcmp(tag, "<AffineTransform>") == 0;
    const bool isLossWithAffine = strcmp(tag, "<LossWithAffine>") == 0;
    if (!isAffine && !isLossWithAffine) {
      KIV_LOG(::kiv::kTagDefault, "%s: Final layer should be %s or %s but got %s\n\n",
              "<AffineTransform>", "<LossWithAffine>", tag);
      CHECK((false));
    }
    // So named for the check lines below.
    const nnet_EnrollModelStruct* model = model_;
    Block& block = NewBlock(Block{model->speech_embedder->numLayer, true, isLossWithAffine, nullptr});
    // If this load throws, the block is already counted but its record is still null, and the
    // destructor skips it.
    void* patched = LoadFinal(isLossWithAffine, patchFile, binary, tag);
    const AffineTransform* patched_affine = FinalAffineOf(patched, isLossWithAffine);
    const i32 patched_input_dim = patched_affine->input_dim;
    const i32 patched_rows = patched_affine->output_dim;
    const i32 min_rows = MinFinalRows(patched, isLossWithAffine);
    // Without a final layer so far there is nothing to match, and the patch's own row count makes
    // the last check below hold trivially.
    const i32 rows = final_affine_ != nullptr ? final_affine_->output_dim : patched_rows;
    // block.record is not set yet, so the destructor would not free this record if a check below
    // failed. That is why it is released first, and why the dimensions were copied out beforehand:
    // the checks may no longer read patched_affine.
    if (patched_input_dim != model->embed_dim || patched_rows < min_rows || patched_rows != rows) {
      ReleaseFinal(patched, isLossWithAffine);
      MEM_FREE(patched);
    }
    CHECK((patched_input_dim == model->embed_dim));
    CHECK((patched_rows >= min_rows));
    CHECK((patched_rows == rows));
    block.record = patched;
    // A second final block in the same patch is measured against this one. If the model has 2
    // rows, the first block must have 2, and so must the next.
    final_affine_ = patched_affine;
  }

  // Every block in the order read; nothing here can fail.
  void Apply() {
    for (int32_t b = 0; b < num_blocks_; ++b) {
      Block& block = blocks_[b];
      if (block.is_final) {
        ApplyFinal(block.record, block.is_train_format);
      } else {
        apply_layer_patch(model_->speech_embedder, block.layer_idx, block.record);
      }
      // The model owns the record now, or it has been used up. Clearing the pointer keeps the
      // destructor from freeing it again.
      block.record = nullptr;
    }
  }

 private:
  struct Block {
    int32_t layer_idx;
    bool is_final;
    bool is_train_format;  // of a final block
    void* record;          // owned until applied
  };

  void ApplyFinal(void* patched, bool isLossWithAffine) {
    if (model_->final_layer != nullptr) {
      // The old contents are released by the model's flag, which still describes the old record;
      // it is updated only at the end.
      ReleaseFinal(model_->final_layer, model_->is_train_format);
      if (model_->is_train_format == isLossWithAffine) {
        // The same kind is reloaded in place.
        if (isLossWithAffine) {
          *AsLossWithAffine(model_->final_layer) = *AsLossWithAffine(patched);
        } else {
          *AsAffine(model_->final_layer) = *AsAffine(patched);
        }
        // Only the shell is freed. The struct copy above handed its contents to the model's
        // record, so ReleaseFinal here would free what the model now uses. The model's final_layer
        // keeps its address on this path.
        MEM_FREE(patched);
        return;
      }
      MEM_FREE(model_->final_layer);
    }
    // Reached when the kinds differ or when the model had no final layer: the staged record itself
    // becomes the model's, and the flag follows it.
    model_->final_layer = patched;
    model_->is_train_format = isLossWithAffine;
  }

  // The entry comes before its block is read, so that a failed read cannot lose a
  // record. The count comes from the file: a patch holds at most one block per
  // layer of the largest network and its final layer.
  Block& NewBlock(const Block& block) {
    const int32_t num_blocks = num_blocks_;
    // The limit counts blocks, not distinct layers, so a repeated final block takes an entry of
    // its own. Without the check a long file would write past blocks_.
    CHECK((num_blocks < kMaxPatchBlocks));
    blocks_[num_blocks_] = block;
    return blocks_[num_blocks_++];
  }

  static constexpr int32_t kMaxPatchBlocks = kMaxSequentialLayers + 1;
  nnet_EnrollModelStruct* model_;
  // The final affine that the blocks staged so far leave; what the next final
  // block's rows must match.
  const AffineTransform* final_affine_;
  Block blocks_[kMaxPatchBlocks] = {};
  int32_t num_blocks_ = 0;
};

// Sets the fields without freeing anything, so calling it on a loaded model would lose its
// records; nnet_release_enrollModel is the call for that. The null pointers are what
// nnet_load_enrollModel checks for.
int nnet_init_enrollModel(nnet_EnrollModelStruct* model) {
  model->num_pos_utt = 0;
  model->num_neg_utt = 0;
  model->input_dim = 0;
  model->embed_dim = 0;
  model->speech_embedder = nullptr;
  model->final_layer = nullptr;
  model->is_train_format = false;
  return 1;
}

// The pointer is borrowed from the model and goes stale once the final layer is replaced or
// released. For a LossWithAffine it points at the affine inside that record, so it must not be
// freed on its own.
AffineTransform* nnet_get_final_affine(const nnet_EnrollModelStruct* model) {
  if (model->final_layer == nullptr) return nullptr;
  return const_cast<AffineTransform*>(FinalAffineOf(model->final_layer, model->is_train_format));
}

int nnet_load_enrollModel(nnet_EnrollModelStruct* model, FILE* modelFile, bool binary,
                          bool /*unused*/) {
  // Loading over a loaded model would lose its records.
  CHECK((model->speech_embedder) == NULL);
  CHECK((model->final_layer) == NULL);
  SequentialNN* net = nullptr;
  MEM_MALLOC(net, sizeof(SequentialNN));
  init_sequentialNN(net);
  // Held by the model from here on, so that its release frees what a failed load
  // left.
  model->speech_embedder = net;
  load_sequentialNN_from_text_file(net, modelFile, binary);
  model->input_dim = net->input_dim;
  model->embed_dim = net->output_dim;

  char tag[kNnetTagSize];
  NNET_CHECK_READ("(fscanf(modelFile, \" %s\", tag) == 1)", fscanf(modelFile, " %127s", tag) == 1);
  CHECK((nnet_token_fits(tag, sizeof(tag))));
  if (strcmp(tag, "<LossWithAffine>") == 0) {
    // The flag is set before the final layer is read because LoadFinal chooses the record kind by
    // it. If that load throws, final_layer is still null and the release never consults the flag.
    model->is_train_format = true;
  } else if (strcmp(tag, "<AffineTransform>") == 0) {
    model->is_train_format = false;
  } else {
    // On an unknown tag the network stays in the model without a final layer. The caller still has
    // to release the model, and a second load would stop at the checks at the top.
    return 0;
  }
  model->final_layer = LoadFinal(model->is_train_format, modelFile, binary, tag);

  // The rows are read as embeddings and replaced by them.
  const AffineTransform* final_affine = nnet_get_final_affine(model);
  // A train-format layer with AffineReInitAll needs 2 rows, one for the user and one for the
  // background; other layers need 1. A failure here leaves both parts held by the model for its
  // release.
  const i32 min_rows = MinFinalRows(model->final_layer, model->is_train_format);
  CHECK((final_affine->input_dim == model->embed_dim));
  CHECK((final_affine->output_dim >= min_rows));
  return 1;
}

namespace {

// The blocks of one patch after its "<NnetPatch>" tag, through its end tag.
void StageBlocks(nnet_EnrollModelPatch* staged, const SequentialNN* net, FILE* patchFile,
                 bool binary) {
  char tag[kNnetTagSize];
  int rtn_val = 0;
  // The end tag is the only normal way out; a file that ends early fails the next read instead.
  while (true) {
    NNET_CHECK_READ("((rtn_val = fscanf(patchFile, \" %s\", tag)) == 1)",
                    (rtn_val = fscanf(patchFile, " %127s", tag)) == 1);
    CHECK((nnet_token_fits(tag, sizeof(tag))));
    if (check_end_tag(tag, "<NnetPatch>")) return;
    CHECK((strcmp(tag, "<LayerIndex>") == 0));
    int32_t layer_idx = 0;
    char number[16];
    // The index is read as a token and then parsed, since %d has undefined behaviour for a number
    // that does not fit an int. The buffer holds 15 characters and the terminator.
    NNET_CHECK_READ(
        "((rtn_val = fscanf(patchFile, \" %d\", &layer_idx)) == 1)",
        (rtn_val = fscanf(patchFile, " %15s", number)) == 1 && nnet_parse_int(number, &layer_idx));
    NNET_CHECK_READ("((rtn_val = fscanf(patchFile, \" %s\", tag)) == 1)",
                    (rtn_val = fscanf(patchFile, " %127s", tag)) == 1);
    CHECK((nnet_token_fits(tag, sizeof(tag))));
    // For a network of 5 layers, indices 0 to 4 name its own layers and 5 the final layer, which
    // sits outside the network.
    if (layer_idx != net->numLayer) {
      staged->StageLayer(patchFile, layer_idx, binary, tag);
    } else {
      staged->StageFinal(patchFile, binary, tag);
    }
  }
}

}  // namespace

// Reads a patch without changing the model. The caller owns the result and must end it exactly
// once, with nnet_apply_enrollModel_patch or nnet_release_enrollModel_patch; applying also
// releases it.
nnet_EnrollModelPatch* nnet_read_enrollModel_patch(nnet_EnrollModelStruct* model, FILE* patchFile,
                                                   bool binary) {
  CHECK((model->speech_embedder) != NULL);
  char tag[kNnetTagSize];
  int rtn_val = fscanf(patchFile, " %127s", tag);
  CHECK((rtn_val == 1));
  CHECK((nnet_token_fits(tag, sizeof(tag))));
  CHECK((strcmp(tag, "<NnetPatch>") == 0));
  // A patch applies whole or not at all: a block refused after others were read
  // leaves the model as it was.
  nnet_EnrollModelPatch* staged = nullptr;
  MEM_MALLOC(staged, sizeof(nnet_EnrollModelPatch));
  // MEM_MALLOC gives raw memory, so the object is constructed in place. Its release mirrors this
  // with an explicit destructor call before MEM_FREE; a plain delete would not match.
  new (staged) nnet_EnrollModelPatch(model);
  try {
    StageBlocks(staged, model->speech_embedder, patchFile, binary);
  } catch (...) {
    nnet_release_enrollModel_patch(staged);
    throw;
  }
  return staged;
}

void nnet_apply_enrollModel_patch(nnet_EnrollModelPatch* patch) {
  if (patch == nullptr) return;
  patch->Apply();
  // The applied blocks have null records by now, so this frees the staging alone.
  nnet_release_enrollModel_patch(patch);
}

void nnet_release_enrollModel_patch(nnet_EnrollModelPatch* patch) {
  if (patch == nullptr) return;
  patch->~nnet_EnrollModelPatch();
  MEM_FREE(patch);
}

int nnet_load_enrollModel_patch(nnet_EnrollModelStruct* model, FILE* patchFile, bool binary) {
  // If the read throws, the apply is never reached, so failure shows as an exception and not as a
  // return value.
  nnet_apply_enrollModel_patch(nnet_read_enrollModel_patch(model, patchFile, binary));
  return 1;
}

int nnet_set_training_mode_enrollModel(nnet_EnrollModelStruct* model, bool training) {
  CHECK((model->speech_embedder) != NULL);
  set_training_mode_sequentialNN(model->speech_embedder, training);
  // A model without a final layer is accepted; its network alone changes mode.
  if (model->final_layer != nullptr) {
    if (model->is_train_format) {
      set_training_mode_lossWithAffine(AsLossWithAffine(model->final_layer), training);
    } else {
      set_training_mode_affineTransform(AsAffine(model->final_layer), training);
    }
  }
  return 1;
}

namespace {

// The mean of n embeddings into centroid, each added in turn by add(u, centroid):
// the one order that every way of taking the embeddings keeps.
template <typename AddEmbedding>
void MeanOfEmbeddings(uint32_t n, Feature* centroid, AddEmbedding add) {
  FillFloat32Feature(centroid, 0.0f);
  // An empty set leaves a zero centroid and avoids dividing by zero. Otherwise the sum is scaled
  // once at the end: for 4 embeddings by 0.25. Adding in another order could change the last bits
  // of the result.
  if (n == 0) return;
  for (uint32_t u = 0; u < n; ++u) add(u, centroid);
  ScaleFloat32Feature(centroid, static_cast<float>(1.0 / n));
}

// Rows 0 and 1 of the final affine from the means that user(row) and
// background(row) write into a view of the row; false when the rows are kept.
template <typename UserMean, typename BackgroundMean>
bool SetEnrollRows(nnet_EnrollModelStruct* model, UserMean user, BackgroundMean background) {
  bool user_row = false;
  bool background_row = false;
  nnet_enroll_replaced_rows(model, &user_row, &background_row);
  if (!user_row) return false;

  // The cast holds because nnet_enroll_replaced_rows has checked that the final layer exists and
  // is of the train format.
  AffineTransform* affine = &AsLossWithAffine(model->final_layer)->affineTransform;
  // A view over one row of the weights: the centroid is written in place.
  Feature row;
  InitNullFloat32Feature(&row);
  SetSizeFloat32Feature(&row, 1, 1, static_cast<uint32_t>(affine->input_dim));
  // The view borrows the weights and is never released. With input_dim 128, row 0 is floats
  // 0..127, and the background row starts at float 128.
  row.data.float32 = affine->weight;
  user(&row);
  if (background_row) {
    row.data.float32 = affine->weight + affine->input_dim;
    background(&row);
  }
  return true;
}

// Row u of n embeddings of dim values each, added to centroid.
auto AddStoredEmbedding(const float* embeds, uint32_t dim) {
  return [embeds, dim](uint32_t u, Feature* centroid) {
    Feature embed;
    InitNullFloat32Feature(&embed);
    SetSizeFloat32Feature(&embed, 1, 1, dim);
    embed.data.float32 = const_cast<float*>(embeds + static_cast<size_t>(u) * dim);
    AccumulateFloat32Feature(centroid, &embed);
  };
}

}  // namespace

int get_speech_embedding_centroid(const FeatureArk* set, SequentialNN* net, Feature* centroid) {
  // The network adds each embedding straight into the centroid, so no separate embedding is stored
  // per utterance.
  MeanOfEmbeddings(set->utt_num, centroid, [&](uint32_t u, Feature* sum) {
    forward_sequentialNN_accumulate(net, &set->utt_feature[u], sum, 0);
  });
  return 1;
}

int nnet_init_enroll_process(const FeatureArk* user_set, const FeatureArk* background_set,
                             nnet_EnrollModelStruct* model) {
  // The embeddings are taken with training mode off. It is turned on again only when rows were
  // replaced; with AffineReInitNone the model is left with it off.
  nnet_set_training_mode_enrollModel(model, false);
  SequentialNN* net = model->speech_embedder;
  const bool replaced = SetEnrollRows(
      model, [&](Feature* row) { get_speech_embedding_centroid(user_set, net, row); },
      [&](Feature* row) { get_speech_embedding_centroid(background_set, net, row); });
  if (replaced) nnet_set_training_mode_enrollModel(model, true);
  return 1;
}

int nnet_enroll_replaced_rows(const nnet_EnrollModelStruct* model, bool* user_row,
                              bool* background_row) {
  CHECK((model->is_train_format));
  CHECK((model->final_layer) != NULL);
  // AffineReInitNone replaces no row and AffineReInitAll both; another value replaces the user row
  // alone.
  const int32_t reinit = static_cast<const LossWithAffine*>(model->final_layer)->affine_reinit;
  *user_row = reinit != AffineReInitNone;
  *background_row = reinit == AffineReInitAll;
  return 1;
}

// Does the row replacement of nnet_init_enroll_process from embeddings computed earlier, so the
// network is not run and the mode stays as it is. Each array holds its count times embed_dim
// floats, row after row. The background array is not read unless row 1 is replaced.
int nnet_init_enroll_process_from_embeds(const float* user_embeds, uint32_t user_num,
                                         const float* background_embeds, uint32_t background_num,
                                         nnet_EnrollModelStruct* model) {
  const uint32_t dim = static_cast<uint32_t>(model->embed_dim);
  SetEnrollRows(
      model,
      [&](Feature* row) { MeanOfEmbeddings(user_num, row, AddStoredEmbedding(user_embeds, dim)); },
      [&](Feature* row) {
        MeanOfEmbeddings(background_num, row, AddStoredEmbedding(background_embeds, dim));
      });
  return 1;
}

// Hands out row 0 of the final weights, not a copy. Later training, enrollment or patching can
// change the values or end the pointer's life.
int nnet_get_enrolled_speaker_embed(const nnet_EnrollModelStruct* model, float** speaker_embed) {
  CHECK((model->final_layer) != NULL);
  *speaker_embed = nnet_get_final_affine(model)->weight;
  return 1;
}

int nnet_get_utt_embed(nnet_EnrollModelStruct* model, const Feature* features, Feature* embed) {
  CHECK((model->speech_embedder) != NULL);
  return forward_sequentialNN_copy(model->speech_embedder, features, embed, 0);
}

// Adds to whatever sum already holds, so the caller must zero it before the first utterance.
// nnet_get_utt_embed writes a single embedding instead.
int nnet_add_utt_embed(nnet_EnrollModelStruct* model, const Feature* features, Feature* sum) {
  CHECK((model->speech_embedder) != NULL);
  return forward_sequentialNN_accumulate(model->speech_embedder, features, sum, 0);
}

int nnet_get_inner_product(const float* speaker_embed, const Feature* embeds, Feature* similarity) {
  const uint32_t batch_size = embeds->batch_size;
  CHECK((similarity->batch_size == batch_size));
  for (uint32_t b = 0; b < batch_size; ++b) {
    const float* embed = GetDataFromFloat32Feature(embeds, b, 0);
    float sum = 0.0f;
    // A plain dot product, with no length normalisation: (1, 2) and (3, 4) give 3, then 11.
    // std::fma rounds once per step, so splitting it or reordering the dimensions can change the
    // last bits. speaker_embed must hold embeds->dim values.
    for (uint32_t d = 0; d < embeds->dim; ++d) sum = std::fma(embed[d], speaker_embed[d], sum);
    SetValueInFloat32Feature(similarity, sum, b, 0, 0);
  }
  return 1;
}

int nnet_get_speaker_similarity(nnet_EnrollModelStruct* model, const Feature* features,
                                Feature* similarity) {
  CHECK((model->final_layer) != NULL);
  const uint32_t batch_size = features->batch_size;
  CHECK((similarity->batch_size == batch_size));
  Feature embed;
  if (InitFloat32Feature(&embed, batch_size, 1, static_cast<uint32_t>(model->embed_dim)) != 1) {
    return 0;
  }
  try {
    forward_sequentialNN_copy(model->speech_embedder, features, &embed, 0);
    // Passing the start of the weights scores against row 0 alone; the other rows and the rest of
    // the final layer take no part.
    nnet_get_inner_product(nnet_get_final_affine(model)->weight, &embed, similarity);
  } catch (...) {
    ReleaseFloat32Feature(&embed);
    throw;
  }
  return ReleaseFloat32Feature(&embed) == 1 ? 1 : 0;
}

int nnet_get_new_speaker_embed(const UpdateEmbedParam* param, const float* old_speaker_embed,
                               const Feature* utt_embed, Feature* speaker_embed_dst) {
  const float w = param->w;
  // These two checks also refuse a NaN weight, for which both comparisons are false.
  CHECK((w >= 0));
  CHECK((w <= 1));
  const uint32_t batch_size = utt_embed->batch_size;
  CHECK((batch_size == 1));
  const float* utt = GetDataFromFloat32Feature(utt_embed, 0, 0);
  for (uint32_t dim = 0; dim < utt_embed->dim; ++dim) {
    // Moves from the old embedding towards the utterance by w: old 0.2, new 0.6 and w 0.25 give
    // 0.3. A w of 0 keeps the old value. The result is not normalised again.
    const float val = std::fma(utt[dim] - old_speaker_embed[dim], w, old_speaker_embed[dim]);
    CHECK((SetValueInFloat32Feature(speaker_embed_dst, val, 0, 0, dim)));
  }
  return 1;
}

int nnet_dump_final_affine(const nnet_EnrollModelStruct* model, FILE* modelFile,
                           bool as_train_format, bool binary) {
  CHECK((model->final_layer) != NULL);
  if (as_train_format) {
    // A plain affine has no loss part to write, so it cannot be dumped in the train format. The
    // other way works: a LossWithAffine can be written as its inner affine alone.
    CHECK((model->is_train_format));
    return lossWithAffine_dump_text_file(AsLossWithAffine(model->final_layer), modelFile, binary,
                                         "<LossWithAffine>");
  }
  return affineTransform_dump_text_file(nnet_get_final_affine(model), modelFile, binary,
                                        "<AffineTransform>");
}

int nnet_dump_enrollModel(const nnet_EnrollModelStruct* model, FILE* modelFile,
                          bool as_train_format, bool binary) {
  CHECK((model->speech_embedder) != NULL);
  const int num_chars = dump_sequentialNN_text_file(model->speech_embedder, modelFile, binary);
  // The final layer follows the network, the order in which nnet_load_enrollModel reads them. A
  // check failing at this point leaves the network already written to the file.
  return num_chars + nnet_dump_final_affine(model, modelFile, as_train_format, binary);
}

int CompareInt(const void* a, const void* b) {
  const int x = *static_cast<const int*>(a);
  const int y = *static_cast<const int*>(b);
  // The sign of x - y, without its overflow.
  return (x > y) - (x < y);
}

int nnet_dump_enrollModel_patch(const nnet_EnrollModelStruct* model, FILE* patchFile,
                                int* layer_indices, int num_dump_layers, bool as_train_format,
                                bool binary) {
  if (num_dump_layers < 1) KIV_LOG(::kiv::kTagDefault, "%s: [Error] dump layers should > 0\n\n");
  CHECK((num_dump_layers > 0));
  CHECK((model->speech_embedder) != NULL);
  // Sorts the caller's array in place. Afterwards the two ends bound all indices and duplicates
  // are neighbours, which the checks below rely on: 5, 0, 2 becomes 0, 2, 5.
  qsort(layer_indices, static_cast<size_t>(num_dump_layers), sizeof(int), CompareInt);
  const SequentialNN* net = model->speech_embedder;
  // A reader applies the blocks in order; each index must name one layer, once.
  CHECK((layer_indices[0] >= 0));
  // Equality is allowed because numLayer itself names the final layer.
  CHECK((layer_indices[num_dump_layers - 1] <= net->numLayer));
  for (int i = 1; i < num_dump_layers; ++i) CHECK((layer_indices[i] != layer_indices[i - 1]));

  int num_chars = std::fprintf(patchFile, "%s\n", "<NnetPatch>");
  for (int i = 0; i < num_dump_layers; ++i) {
    const int index = layer_indices[i];
    num_chars += std::fprintf(patchFile, "%s %d\n", "<LayerIndex>", index);
    if (index == net->numLayer) {
      num_chars += nnet_dump_final_affine(model, patchFile, as_train_format, binary);
    } else {
      num_chars +=
          dump_layer_text_file(net->layer[index], net->layer_type[index], patchFile, binary);
    }
  }
  // StageBlocks reads blocks until it meets this tag, so a patch without it would not load.
  num_chars += fprintf_end_tag("<NnetPatch>", patchFile);
  return num_chars;
}

int nnet_release_speech_embedder(nnet_EnrollModelStruct* model) {
  if (model->speech_embedder != nullptr) {
    release_sequentialNN(model->speech_embedder);
    MEM_FREE(model->speech_embedder);
  }
  return 1;
}

int nnet_release_enrollModel(nnet_EnrollModelStruct* model) {
  nnet_release_speech_embedder(model);
  if (model->final_layer != nullptr) {
    // The kind must be read before nnet_init_enrollModel clears the flag.
    ReleaseFinal(model->final_layer, model->is_train_format);
    MEM_FREE(model->final_layer);
  }
  // Leaves the pointers null, so the model can be loaded again, and a second release finds nothing
  // to free.
  return nnet_init_enrollModel(model);
}
