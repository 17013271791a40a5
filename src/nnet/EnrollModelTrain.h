// SGD training of the enroll model with the additive-margin loss: the embedder and
// the final LossWithAffine learn together to tell the user's utterances (class 0,
// row 0) from the background's (class 1, row 1). Each utterance is one sample of
// 1 x 1 x input_dim. The enrollment itself never trains; this is for offline use.
//
// The shuffle uses the process-wide C generator (srand/rand): training must not run
// beside the augmentation of the training data, which draws from it too.
#pragma once

#include "features/Feature.h"
#include "nnet/EnrollModel.h"

// One step on a batch: gradients cleared, forward and backward through the loss,
// then SGD on the embedder and on the final layer.
int nnet_enroll_step(const Feature* input, const Feature* labels, float learning_rate,
                     nnet_EnrollModelStruct* model, Feature* embedding, Feature* loss_values,
                     bool training);

// Even samples of each batch are background utterances (label 1), odd ones user
// utterances (label 0, cycled when the user set is the smaller); 2B / batch_size
// whole batches per epoch for B background utterances. With shuffle the caller's
// sets are left reordered. The layers' training flags are not touched.
int nnet_enroll(FeatureArk* user_set, FeatureArk* background_set, int epochs, int batch_size,
                float learning_rate, bool shuffle, nnet_EnrollModelStruct* model);

// Seeds with srand(seed), then shuffles a permutation of 0..count-1 in place.
int FisherYates_shuffle(int* array, int count, unsigned int seed);
