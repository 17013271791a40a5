// SequentialNN: up to 64 layers, each feeding the next, with one output buffer per
// layer and two gradient buffers that the backward pass alternates between. Read
// from and written to the "<Nnet>" block of the tagged model format.
//
// Buffers are sized at load for 10 samples and only reshaped by each pass; a
// network holding max pooling or layer normalisation takes at most 8 (their
// caches). A network is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "features/Feature.h"
#include "nnet/NnetLayers.h"

inline constexpr int32_t kMaxSequentialLayers = 64;
inline constexpr uint32_t kSequentialBatchCapacity = 10;

struct SequentialNN {
  int32_t numLayer;
  int32_t input_dim;   // of layer 0
  int32_t output_dim;  // of the last layer
  int32_t max_dim;     // largest input or output of any layer; sizes the gradient buffers
  int32_t input_dim_wo_splice;
  LayerType layer_type[kMaxSequentialLayers];
  void* layer[kMaxSequentialLayers];  // records owned by the network
  // numLayer + 1 features: entry 0 a copy of the input, entry i + 1 the output of
  // layer i.
  Feature* layer_output;
  Feature grad_buffer_a;
  Feature grad_buffer_b;  // receives the gradient of the network output
  int32_t params_size;
};

// Empty network: no layers, no buffers. The reset form is the same.
int init_sequentialNN(SequentialNN* net);
int reset_sequentialNN(SequentialNN* net);

// Reads one "<Nnet>" block and builds the buffers. A failure leaves the layers read
// so far counted, for release_sequentialNN.
int load_sequentialNN_from_text_file(SequentialNN* net, FILE* modelFile, bool binary);
// One layer from the block whose tag the caller read. A layer whose load fails is
// released and not appended.
int append_layer_from_text_file(SequentialNN* net, FILE* modelFile, bool binary, const char* tag);
// Replaces layer layer_idx with the block that follows, which must be of the same
// kind and dimensions; the layer stays as it was when the block is refused.
int patch_layer_from_text_file(SequentialNN* net, FILE* modelFile, int layer_idx, bool binary,
                               const char* tag);
// The two halves of a patch, for a reader that checks every block before it changes
// any layer. The read gives the block's record, checked as patch_layer_from_text_file
// checks it, and leaves the network as it is; the record then goes either to
// apply_layer_patch, which cannot fail and takes it, or to free_layer_patch.
void* read_layer_patch_from_text_file(const SequentialNN* net, FILE* modelFile, int layer_idx,
                                      bool binary, const char* tag);
int apply_layer_patch(SequentialNN* net, int layer_idx, void* patched);
int free_layer_patch(const SequentialNN* net, int layer_idx, void* patched);

// The dimensions of layer layer_idx; 0 (with result 0) for a type a network
// cannot hold.
int get_input_dim(int* dim, const SequentialNN* net, int layer_idx);
int get_output_dim(int* dim, const SequentialNN* net, int layer_idx);
int cal_params_size_sequentialNN(const SequentialNN* net, int* params_size);

// Writers: the number of characters written.
int dump_sequentialNN_text_file(const SequentialNN* net, FILE* modelFile, bool binary);
// One block with the tag of the layer's type and kind; 0 when the kind has none.
int dump_layer_text_file(const void* layer, LayerType layer_type, FILE* modelFile, bool binary);
// A checked formatted write; the running total plus the characters written.
int nnet_fprintf(int num_chars_total, FILE* file, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

int set_training_mode_sequentialNN(SequentialNN* net, bool training);

// Forward pass of a batch of up to 10 samples, each one vector of input_dim values
// (batch x 1 x input_dim); the output is copied or added into output_feature.
int forward_sequentialNN_copy(SequentialNN* net, const Feature* input, Feature* output_feature,
                              int training);
int forward_sequentialNN_accumulate(SequentialNN* net, const Feature* input,
                                    Feature* output_feature, int training);
// Forward copy into embedding, then the loss layer on it.
int forward_sequentialNN_and_lossWithAffine(SequentialNN* net, LossWithAffine* loss,
                                            const Feature* input, const Feature* labels,
                                            Feature* embedding, Feature* loss_values,
                                            int training);

// Backward pass of the last forward from the gradient of the network output. The
// gradient of the input ends in grad_buffer_a when numLayer is odd, in
// grad_buffer_b when it is even.
int backward_sequentialNN(SequentialNN* net, const Feature* output_grad, int training);
// The loss layer's backward into grad_buffer_b, then the network's.
int backward_sequentialNN_and_lossWithAffine(SequentialNN* net, LossWithAffine* loss,
                                             const Feature* labels, const Feature* loss_values,
                                             int training);
int zero_grad_sequentialNN(SequentialNN* net);
int step_SGD_sequentialNN(SequentialNN* net, float learning_rate);
// True when that step would leave every gradient and parameter finite.
bool step_SGD_is_finite_sequentialNN(const SequentialNN* net, float learning_rate);
// The parameters (or the gradients) of all layers back to back in layer order;
// params_size floats.
int get_params_sequentialNN(const SequentialNN* net, float* dst, bool gradients);

// Releases and frees every layer and buffer; the network is empty afterwards.
int release_sequentialNN(SequentialNN* net);
