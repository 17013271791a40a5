#include "nnet/EnrollModelTrain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "nnet/NnetBackward.h"
#include "nnet/SequentialNN.h"

namespace {

// What training allocates, given back however it ends.
struct TrainingBuffers {
  Feature input, embedding, loss_values, labels;
  FeatureArk list;  // the utterances in the order an epoch feeds them
  int* user_perm = nullptr;
  int* background_perm = nullptr;

  // Everything starts null so that the destructor can run after a failure at any point of the
  // allocations.
  TrainingBuffers() {
    InitNullFloat32Feature(&input);
    InitNullFloat32Feature(&embedding);
    InitNullFloat32Feature(&loss_values);
    InitNullInt16Feature(&labels);
    InitNullFloat32FeatureArk(&list);
  }
  ~TrainingBuffers() {
    MEM_FREE(user_perm);
    MEM_FREE(background_perm);
    ReleaseFloat32Feature(&input);
    ReleaseFloat32Feature(&embedding);
    ReleaseFloat32Feature(&loss_values);
    ReleaseInt16Feature(&labels);
    // The list stays unallocated when there are no background utterances. Otherwise its features
    // are released first, then the array that holds them.
    if (list.utt_feature != nullptr) ReleaseFloat32FeatureArk(&list);
    MEM_FREE(list.utt_feature);
  }
  // A copy would free the same buffers twice.
  TrainingBuffers(const TrainingBuffers&) = delete;
  TrainingBuffers& operator=(const TrainingBuffers&) = delete;
};

int* IdentityPermutation(uint32_t n) {
  int* perm = nullptr;
  // At least one element is requested, so an empty set does not ask for zero bytes.
  MEM_MALLOC(perm, std::max<size_t>(n, 1) * sizeof(int));
  for (uint32_t i = 0; i < n; ++i) perm[i] = static_cast<int>(i);
  return perm;
}

// Distinct values in 0..count-1; checked with seen-marks from the tracker.
bool IsPermutation(const int* array, int count) {
  if (count == 0) return true;
  uint8_t* seen = nullptr;
  MEM_CALLOC(seen, static_cast<size_t>(count), 1);
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const int v = array[i];
    // The range tests must come before seen[v] is read. As count values are tested, no repeats
    // means none is missing: {0, 2, 2} fails at its third entry.
    ok = v >= 0 && v < count && seen[v] == 0;
    if (ok) seen[v] = 1;
  }
  MEM_FREE(seen);
  return ok;
}

bool AllFinite(const Feature* f) {
  const size_t n = static_cast<size_t>(f->batch_size) * f->frame_num * f->dim;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(f->data.float32[i])) return false;
  }
  return true;
}

// The running statistics that a training-mode forward of batch normalisation
// moves, kept (in one block from the tracker) so that a refused step puts them back.
class RunningStatistics {
 public:
  // Only a training-mode forward moves them: otherwise nothing is kept.
  RunningStatistics(const SequentialNN* net, bool training) {
    if (!training) return;
    size_t total = 0;
    for (int32_t i = 0; i < net->numLayer; ++i) {
      if (net->layer_type[i] != BatchNormLayerType) continue;
      BatchNorm* bn = static_cast<BatchNorm*>(net->layer[i]);
      layers_[count_++] = bn;
      total += Channels(bn);
    }
    if (total == 0) return;
    MEM_MALLOC(kept_, 2 * total * sizeof(float));
    ForEach([](float* kept, float* stats, size_t c) { std::copy(stats, stats + c, kept); });
  }
  ~RunningStatistics() { MEM_FREE(kept_); }
  RunningStatistics(const RunningStatistics&) = delete;
  RunningStatistics& operator=(const RunningStatistics&) = delete;

  void Restore() const {
    ForEach([](float* kept, float* stats, size_t c) { std::copy(kept, kept + c, stats); });
  }

 private:
  static size_t Channels(const BatchNorm* bn) {
    return bn->input_dim_channel > 0 ? static_cast<size_t>(bn->input_dim_channel) : 0;
  }
  template <class Fn>
  void ForEach(Fn fn) const {
    if (kept_ == nullptr) return;
    float* at = kept_;
    for (int32_t i = 0; i < count_; ++i) {
      const size_t c = Channels(layers_[i]);
      fn(at, layers_[i]->running_mean, c);
      fn(at + c, layers_[i]->running_var, c);
      at += 2 * c;
    }
  }

  BatchNorm* layers_[kMaxSequentialLayers] = {};
  int32_t count_ = 0;
  float* kept_ = nullptr;
};

// Every entry of a set: one sample of the network's input size.
void CheckEntries(const FeatureArk* set, int32_t feat_dim) {
  for (uint32_t u = 0; u < set->utt_num; ++u) {
    const Feature* entry = &set->utt_feature[u];
    CHECK((entry->batch_size == 1 && entry->frame_num == 1 && (int32_t)entry->dim == feat_dim));
  }
}

}  // namespace

int nnet_enroll_step(const Feature* input, const Feature* labels, float learning_rate,
                     nnet_EnrollModelStruct* model, Feature* embedding, Feature* loss_values,
                     bool training) {
  CHECK((model->is_train_format));
  SequentialNN* net = model->speech_embedder;
  LossWithAffine* loss = static_cast<LossWithAffine*>(model->final_layer);
  // Without a loss the backward pass has no gradient to start from.
  CHECK((loss->loss_kind == AMSoftmaxLossKind));
  CHECK((std::isfinite(learning_rate)));
  zero_grad_sequentialNN(net);
  zero_grad_lossWithAffine(loss);
  // Nothing is applied unless the whole update is finite: a refused step leaves
  // every parameter, and the running statistics, as they were.
  const RunningStatistics running(net, training);
  try {
    forward_sequentialNN_and_lossWithAffine(net, loss, input, labels, embedding, loss_values,
                                            training);
    backward_sequentialNN_and_lossWithAffine(net, loss, labels, loss_values, training);
    const bool loss_is_finite = AllFinite(loss_values);
    CHECK((loss_is_finite));
    const bool update_is_finite =
        step_SGD_is_finite_sequentialNN(net, learning_rate) &&
        step_SGD_is_finite(&loss->affineTransform.params, &loss->affineTransform.deltas, learning_rate);
    CHECK((update_is_finite));
  } catch (...) {
    running.Restore();
    throw;
  }
  step_SGD_sequentialNN(net, learning_rate);
  step_SGD_lossWithAffine(loss, learning_rate);
  return 1;
}

int FisherYates_shuffle(int* array, int count, unsigned int seed) {
  CHECK((count >= 0));
  CHECK((count == 0 || array != NULL));
  // Checked before the generator is seeded: a refused call changes nothing.
  const bool perm_is_permutation = IsPermutation(array, count);
  CHECK((perm_is_permutation));
  // This reseeds the generator shared by the whole process, even when there is too little to
  // shuffle.
  srand(seed);
  if (count < 2) return 1;
  // Each round fixes position i - 1 with a pick from 0..i - 1. From {0, 1, 2}, drawing 0 gives {2,
  // 1, 0}, and drawing 0 again gives {1, 2, 0}.
  for (int i = count; i >= 2; --i) {
    const int j = rand() % i;
    std::swap(array[i - 1], array[j]);
  }
  return 1;
}

int nnet_enroll(FeatureArk* user_set, FeatureArk* background_set, int epochs, int batch_size,
                float learning_rate, bool shuffle, nnet_EnrollModelStruct* model) {
  CHECK((model->is_train_format));
  CHECK((batch_size > 1 && batch_size % 2 == 0));
  // The first user utterance gives the dimension, and the odd samples cycle
  // through the user set.
  CHECK((user_set->utt_num > 0));
  const SequentialNN* speech_embedder = model->speech_embedder;
  const int32_t feat_dim = static_cast<int32_t>(user_set->utt_feature[0].dim);
  CHECK((feat_dim == speech_embedder->input_dim));
  // Background samples carry label 1, which indexes row 1.
  const AffineTransform* final_affine = nnet_get_final_affine(model);
  CHECK((final_affine->output_dim >= 2));
  LossWithAffine* final_layer = static_cast<LossWithAffine*>(model->final_layer);
  CHECK((final_layer->loss_kind == AMSoftmaxLossKind));
  // The score features hold few samples: a larger batch is refused here, before the
  // sets are shuffled, rather than at the first step.
  const uint32_t batch = static_cast<uint32_t>(batch_size);
  SetSizeFloat32Feature(&final_layer->scores, batch, 1,
                        static_cast<uint32_t>(final_layer->affine_output_dim));

  // Every entry of both sets before the first step: one found later would stop
  // training half way.
  CheckEntries(user_set, feat_dim);
  CheckEntries(background_set, feat_dim);

  const uint32_t num_user = user_set->utt_num;
  const uint32_t num_background = background_set->utt_num;
  const uint32_t dim = static_cast<uint32_t>(feat_dim);
  TrainingBuffers buffers;
  InitFloat32Feature(&buffers.input, batch, 1, dim);
  InitFloat32Feature(&buffers.embedding, batch, 1,
                     static_cast<uint32_t>(speech_embedder->output_dim));
  InitFloat32Feature(&buffers.loss_values, batch, 1, 1);
  InitInt16Feature(&buffers.labels, batch, 1, 1);
  for (uint32_t i = 0; i < batch; ++i) {
    SetValueInInt16Feature(&buffers.labels, i % 2 == 0 ? 1 : 0, i, 0, 0);
  }
  FeatureArk* list = &buffers.list;
  if (num_background > 0) InitFloat32FeatureArk(list, 2 * num_background, 1, 1, dim);
  buffers.user_perm = IdentityPermutation(num_user);
  buffers.background_perm = IdentityPermutation(num_background);

  const uint32_t num_batches = 2 * num_background / batch;
  for (int e = 0; e < epochs; ++e) {
    if (shuffle) {
      // Each permutation goes on from where the previous epoch left it.
      FisherYates_shuffle(buffers.user_perm, static_cast<int>(num_user),
                          static_cast<unsigned>(e));
      FisherYates_shuffle(buffers.background_perm, static_cast<int>(num_background),
                          static_cast<unsigned>(epochs + e));
      ReorderFeatureArk(user_set, buffers.user_perm);
      if (num_background > 0) ReorderFeatureArk(background_set, buffers.background_perm);
    }
    if (shuffle || e == 0) {
      for (uint32_t k = 0; k < 2 * num_background; ++k) {
        const Feature* utt = k % 2 == 0 ? &background_set->utt_feature[k / 2]
                                        : &user_set->utt_feature[(k / 2) % num_user];
        CopyFeature(&list->utt_feature[k], utt);
      }
    }
    for (uint32_t b = 0; b < num_batches; ++b) {
      for (uint32_t s = 0; s < batch; ++s) {
        const Feature* entry = &list->utt_feature[b * batch + s];
        std::memcpy(GetDataFromFloat32Feature(&buffers.input, s, 0),
                    GetDataFromFloat32Feature(entry, 0, 0), dim * sizeof(float));
      }
      nnet_enroll_step(&buffers.input, &buffers.labels, learning_rate, model, &buffers.embedding,
                       &buffers.loss_values, false);
    }
  }
  return 1;
}
