// The enroll model: a SequentialNN speech embedder and a final layer whose weight
// rows are class embeddings, row 0 the enrolled speaker's and row 1 the
// background's. The final layer is a LossWithAffine in the training form and a
// plain AffineTransform in the deployed form; its input size is the embedding size.
//
// The patch "<NnetPatch>" replaces chosen layers: "<LayerIndex> i" and a block per
// layer, i = the embedder's numLayer naming the final layer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "features/Feature.h"
#include "nnet/NnetLayers.h"
#include "nnet/SequentialNN.h"

struct nnet_EnrollModelStruct {
  int32_t num_pos_utt;  // user utterances whose mean row 0 holds
  int32_t num_neg_utt;  // background utterances whose mean row 1 holds
  int32_t input_dim;    // the embedder's input
  int32_t embed_dim;    // the embedder's output
  SequentialNN* speech_embedder;  // owned, from the tracker
  void* final_layer;              // owned: LossWithAffine when is_train_format, else AffineTransform
  bool is_train_format;
};

// The weight of an embedding update, in [0, 1].
struct UpdateEmbedParam {
  float w;
};

int nnet_init_enrollModel(nnet_EnrollModelStruct* model);
// The "<Nnet>" block and the final block behind it. 0 when the final block is of
// neither kind: the network is loaded and there is no final layer. The fourth
// argument, passed by the model configuration, is not used.
int nnet_load_enrollModel(nnet_EnrollModelStruct* model, FILE* modelFile, bool binary,
                          bool unused = false);
// Applies one "<NnetPatch>" whole or not at all: every block is read and checked
// through the end tag before any layer changes, and a refused patch leaves the
// model as it was. A patched layer keeps its kind's dimensions. The blocks are held
// until then: a patch of every layer briefly needs a second copy of the network.
int nnet_load_enrollModel_patch(nnet_EnrollModelStruct* model, FILE* patchFile, bool binary);
// The same in two steps, so that several models can take their patches together:
// read and check one patch for model, changing nothing (throws when refused); then
// apply it to that model, which cannot fail, or release it. Both take null.
struct nnet_EnrollModelPatch;
nnet_EnrollModelPatch* nnet_read_enrollModel_patch(nnet_EnrollModelStruct* model, FILE* patchFile,
                                                   bool binary);
void nnet_apply_enrollModel_patch(nnet_EnrollModelPatch* patch);
void nnet_release_enrollModel_patch(nnet_EnrollModelPatch* patch);
int nnet_set_training_mode_enrollModel(nnet_EnrollModelStruct* model, bool training);
// The final affine: the one inside the LossWithAffine or the AffineTransform
// itself; null without a final layer.
AffineTransform* nnet_get_final_affine(const nnet_EnrollModelStruct* model);

// Rows 0 (user) and 1 (background, with AffineReInit All) of the final affine
// become the mean embeddings of the sets; each utterance is one sample of
// 1 x 1 x input_dim. Leaves the model in training mode unless AffineReInit is None.
int nnet_init_enroll_process(const FeatureArk* user_set, const FeatureArk* background_set,
                             nnet_EnrollModelStruct* model);
// The mean of the network's outputs over the set into a 1 x 1 x output_dim
// feature; zeros for an empty set.
int get_speech_embedding_centroid(const FeatureArk* set, SequentialNN* net, Feature* centroid);
// Which rows an enrollment replaces: row 0 (user) unless AffineReInit is None,
// row 1 (background) with AffineReInit All. Refuses a deployed model.
int nnet_enroll_replaced_rows(const nnet_EnrollModelStruct* model, bool* user_row,
                              bool* background_row);
// As nnet_init_enroll_process, from embeddings taken beforehand (nnet_add_utt_embed
// of each utterance into a zeroed row of embed_dim values, in the sets' order): the
// same rows, bit for bit. A set whose row is not replaced is not read. Touches
// nothing else: the embedder may be released already, and the training mode is
// the caller's.
int nnet_init_enroll_process_from_embeds(const float* user_embeds, uint32_t user_num,
                                         const float* background_embeds, uint32_t background_num,
                                         nnet_EnrollModelStruct* model);

// The final affine's weight, row 0 first.
int nnet_get_enrolled_speaker_embed(const nnet_EnrollModelStruct* model, float** speaker_embed);
int nnet_get_utt_embed(nnet_EnrollModelStruct* model, const Feature* features, Feature* embed);
// Adds the embedding to sum: into zeros, the embedding bit for bit, as a
// +0 in place of a -0 changes no sum it is added to later.
int nnet_add_utt_embed(nnet_EnrollModelStruct* model, const Feature* features, Feature* sum);
// Sample b of similarity = embedding b . speaker_embed.
int nnet_get_inner_product(const float* speaker_embed, const Feature* embeds, Feature* similarity);
// Embeds the features, then inner products with row 0.
int nnet_get_speaker_similarity(nnet_EnrollModelStruct* model, const Feature* features,
                                Feature* similarity);
// dst = old + w * (utterance - old).
int nnet_get_new_speaker_embed(const UpdateEmbedParam* param, const float* old_speaker_embed,
                               const Feature* utt_embed, Feature* speaker_embed_dst);

// Writers: the number of characters written. The training form needs a model that
// holds one.
int nnet_dump_final_affine(const nnet_EnrollModelStruct* model, FILE* modelFile,
                           bool as_train_format, bool binary);
int nnet_dump_enrollModel(const nnet_EnrollModelStruct* model, FILE* modelFile,
                          bool as_train_format, bool binary);
// One "<NnetPatch>" of the given layers, which must be distinct and within
// 0..numLayer; sorts layer_indices in place.
int nnet_dump_enrollModel_patch(const nnet_EnrollModelStruct* model, FILE* patchFile,
                                int* layer_indices, int num_dump_layers, bool as_train_format,
                                bool binary);
int CompareInt(const void* a, const void* b);

// Gives back the embedding network alone; the final layer stays.
int nnet_release_speech_embedder(nnet_EnrollModelStruct* model);
// Releases and frees the embedder and the final layer (either may be missing);
// the model is cleared afterwards.
int nnet_release_enrollModel(nnet_EnrollModelStruct* model);

// SGD training of the model: nnet/EnrollModelTrain.h.
