/*
 * Sets up, frees and checks the layer records of the network. An init overwrites the whole record
 * without looking at it, so it suits raw memory but loses whatever pointers the record held. A
 * release therefore frees the owned blocks first and then ends in the same init, which leaves the
 * record ready to be loaded again. The shape checks recompute the input, output and parameter
 * counts from the basic dimensions and compare them with the stored ones, so that the passes can
 * index their buffers by those dimensions.
 */
#include "nnet/NnetLayers.h"

#include <cmath>
#include <cstdint>

#include "common/Check.h"
#include "common/MemoryChecker.h"

namespace {

// Every record starts zeroed with its type code; the callers add what differs.
template <class Layer>
int InitRecord(Layer* layer, LayerType type) {
  *layer = Layer{};
  layer->layer_type = type;
  return 1;
}

// The parameter and gradient blocks of a record with parameters.
template <class Layer>
void ReleaseBlocks(Layer* layer) {
  // The weight, bias and gain pointers point into these blocks and dangle from here on, until the
  // init that each caller runs afterwards clears them.
  parameter_release(&layer->params);
  parameterDelta_release(&layer->deltas);
}

}  // namespace

int activation_init(Activation* layer) {
  InitRecord(layer, ActivationLayerType);
  // Zero is the code of Sigmoid, so the zeroed record would already name a real activation without
  // this.
  layer->activation_kind = ActivationKindNotSet;
  return 1;
}

int affineTransform_init(AffineTransform* layer) {
  InitRecord(layer, AffineTransformLayerType);
  layer->use_bias = true;
  return 1;
}

int convolution_init(ConvolutionLayer* layer) {
  InitRecord(layer, ConvolutionLayerType);
  // Strides are divisors in convolution_output_x and convolution_output_y, so the zeros left by
  // InitRecord would not do as defaults.
  layer->patch_stride_x = 1;
  layer->patch_stride_y = 1;
  layer->patch_dilation_x = 1;
  layer->patch_dilation_y = 1;
  fastnet_reset_conv_workspace(&layer->conv_workspace);
  return 1;
}

int pool_init(Pool* layer) {
  InitRecord(layer, PoolLayerType);
  // Zero means MaxPool, so the unset state needs its own value, -1.
  layer->type = PoolTypeNotSet;
  return 1;
}

int layerNorm_init(LayerNorm* layer) { return InitRecord(layer, LayerNormLayerType); }

int batchNorm_init(BatchNorm* layer) { return InitRecord(layer, BatchNormLayerType); }

int amSoftmaxLoss_init(AMSoftmaxLoss* layer) {
  InitRecord(layer, AMSoftmaxLossLayerType);
  layer->loss_kind = AMSoftmaxLossKind;
  return 1;
}

int lossWithAffine_init(LossWithAffine* layer) {
  InitRecord(layer, LossWithAffineLayerType);
  layer->loss_kind = NoLossKind;
  // Until a block says otherwise, the enroll model replaces no row.
  layer->affine_reinit = AffineReInitNone;
  // The embedded affine is a full record with its own type code and bias default, which zeroing
  // the outer record does not give it.
  affineTransform_init(&layer->affineTransform);
  InitNullFloat32Feature(&layer->scores);
  InitNullFloat32Feature(&layer->scores_grad);
  return 1;
}

// The code this record has always carried; it never stands in a network.
int nllLoss_init(NllLoss* layer) { return InitRecord(layer, AffineTransformLayerType); }

int activation_reset(Activation* layer) { return activation_init(layer); }
int affineTransform_reset(AffineTransform* layer) { return affineTransform_init(layer); }
int convolution_reset(ConvolutionLayer* layer) { return convolution_init(layer); }
int pool_reset(Pool* layer) { return pool_init(layer); }
int layerNorm_reset(LayerNorm* layer) { return layerNorm_init(layer); }
int batchNorm_reset(BatchNorm* layer) { return batchNorm_init(layer); }
int amSoftmaxLoss_reset(AMSoftmaxLoss* layer) { return amSoftmaxLoss_init(layer); }
int lossWithAffine_reset(LossWithAffine* layer) { return lossWithAffine_init(layer); }
int nllLoss_reset(NllLoss* layer) { return nllLoss_init(layer); }

int parameter_reset(FloatDataSection* section) {
  *section = FloatDataSection{0, nullptr};
  return 1;
}

int parameterDelta_reset(FloatDataSection* section) { return parameter_reset(section); }

// Only data is cleared; length keeps its old value until the init of the owning record zeroes it.
int parameter_release(FloatDataSection* section) {
  MEM_FREE(section->data);
  // A stopped tracker leaves the slot as it was.
  section->data = nullptr;
  return 1;
}

int parameterDelta_release(FloatDataSection* section) { return parameter_release(section); }

int activation_release(Activation* layer) { return activation_init(layer); }

int affineTransform_release(AffineTransform* layer) {
  // A record still at its defaults has dimension 0 and null blocks, so it goes straight to the
  // init.
  if (layer->input_dim != 0) {
    ReleaseBlocks(layer);
  }
  return affineTransform_init(layer);
}

int convolution_release(ConvolutionLayer* layer) {
  if (layer->input_dim_x != 0 && layer->input_dim_y != 0) {
    ReleaseBlocks(layer);
  }
  // Runs whatever the dimensions are, and before convolution_init, which overwrites the workspace
  // along with the rest of the record.
  fastnet_release_conv_workspace(&layer->conv_workspace);
  return convolution_init(layer);
}

int pool_release(Pool* layer) {
  MEM_FREE(layer->index_mapping);
  return pool_init(layer);
}

int layerNorm_release(LayerNorm* layer) {
  MEM_FREE(layer->group_mean);
  MEM_FREE(layer->group_std);
  ReleaseBlocks(layer);
  return layerNorm_init(layer);
}

int batchNorm_release(BatchNorm* layer) {
  MEM_FREE(layer->batch_mean);
  MEM_FREE(layer->batch_var);
  MEM_FREE(layer->running_mean);
  MEM_FREE(layer->running_var);
  ReleaseBlocks(layer);
  return batchNorm_init(layer);
}

int amSoftmaxLoss_release(AMSoftmaxLoss* layer) { return amSoftmaxLoss_init(layer); }

int lossWithAffine_release(LossWithAffine* layer) {
  // Noted here because lossWithAffine_init clears loss and loss_kind, after which nobody could
  // tell whether a loss was freed.
  int freed_loss = 0;
  if (layer->loss_kind == AMSoftmaxLossKind && layer->loss != nullptr) {
    // The loss record holds plain numbers and owns no memory, so resetting it is enough before it
    // is freed itself.
    amSoftmaxLoss_init(layer->loss);
    MEM_FREE(layer->loss);
    freed_loss = 1;
  }
  ReleaseFloat32Feature(&layer->scores);
  ReleaseFloat32Feature(&layer->scores_grad);
  // Has to come before lossWithAffine_init, which would overwrite the block pointers of the
  // embedded affine.
  affineTransform_release(&layer->affineTransform);
  lossWithAffine_init(layer);
  return freed_loss;
}

int nllLoss_release(NllLoss* layer) { return nllLoss_init(layer); }

float batchNorm_invstd(float var) {
  // Epsilon bounds the result: a variance of 0 gives 1 / sqrt(1e-5), about 316.2, and not
  // infinity.
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(var) + kNormVarianceEpsilon));
}

// The dimensions below come from model files: products are formed in 64 bits so
// that no wrapped product can pass a comparison.

void check_affineTransform_shape(const AffineTransform* affine, const Feature* in) {
  const int64_t input_dim = in->dim;
  CHECK((input_dim == affine->input_dim));
  // Two negative dimensions would multiply to a believable positive count, so the signs are tested
  // separately.
  CHECK((affine->input_dim >= 0 && affine->output_dim >= 0));
  // One weight per input and output pair plus an optional bias per output: 3 inputs and 2 outputs
  // need 2 * 3 + 2 = 8 floats, or 6 without bias.
  const int64_t num_params = static_cast<int64_t>(affine->output_dim) * affine->input_dim +
                             (affine->use_bias ? affine->output_dim : 0);
  CHECK((affine->params.length == num_params));
  CHECK((affine->deltas.length == num_params));
}

void check_convolution_shape(const ConvolutionLayer* conv, const Feature* in) {
  const int64_t input_dim = in->dim;
  CHECK((input_dim == conv->input_dim));
  CHECK((conv->input_dim_x > 0 && conv->input_dim_y > 0 && conv->input_dim_channel > 0));
  CHECK((conv->num_filter > 0 && conv->patch_size_x > 0 && conv->patch_size_y > 0));
  // Must hold before the output sizes are computed below, since both divide by a stride.
  CHECK((conv->patch_stride_x > 0 && conv->patch_stride_y > 0));
  CHECK((conv->patch_dilation_x > 0 && conv->patch_dilation_y > 0));
  const int64_t calculated_input_dim =
      static_cast<int64_t>(conv->input_dim_x) * conv->input_dim_y * conv->input_dim_channel;
  CHECK((conv->input_dim == calculated_input_dim));
  // Dilation spreads the patch over more inputs: size 3 with dilation 2 spans 2 * (3 - 1) + 1 = 5.
  const int64_t effective_patch_size_x =
      static_cast<int64_t>(conv->patch_dilation_x) * (conv->patch_size_x - 1) + 1;
  const int64_t effective_patch_size_y =
      static_cast<int64_t>(conv->patch_dilation_y) * (conv->patch_size_y - 1) + 1;
  // Once the span fits into the input, the 32-bit arithmetic of the output-size helpers can
  // neither wrap nor go negative.
  CHECK((effective_patch_size_x <= conv->input_dim_x));
  CHECK((effective_patch_size_y <= conv->input_dim_y));
  const int64_t calculated_output_dim = static_cast<int64_t>(conv->num_filter) *
                                        convolution_output_y(conv) * convolution_output_x(conv);
  CHECK((conv->output_dim == calculated_output_dim));
  // A filter has one weight per patch cell and channel plus one bias: 4 filters of 3 x 3 over 2
  // channels need 4 * (18 + 1) = 76 floats.
  const int64_t calculated_num_params =
      static_cast<int64_t>(conv->num_filter) *
      (static_cast<int64_t>(conv->patch_size_x) * conv->patch_size_y * conv->input_dim_channel + 1);
  CHECK((conv->params.length == calculated_num_params));
  CHECK((conv->deltas.length == calculated_num_params));
}

void check_pool_shape(const Pool* pool, const Feature* in) {
  const int64_t input_dim = in->dim;
  CHECK((input_dim == pool->input_dim));
  CHECK((pool->input_dim_x > 0 && pool->input_dim_y > 0 && pool->input_dim_channel > 0));
  CHECK((pool->pool_size_x > 0 && pool->pool_size_y > 0));
  CHECK((pool->pool_stride_x > 0 && pool->pool_stride_y > 0));
  // Windows do not hang over the edge: width 5 with size 2 and stride 2 gives (5 - 2) / 2 + 1 = 2
  // positions, and the fifth column lies in no window.
  CHECK((pool->pool_size_x <= pool->input_dim_x && pool->pool_size_y <= pool->input_dim_y));
  const int64_t calculated_input_dim =
      static_cast<int64_t>(pool->input_dim_x) * pool->input_dim_y * pool->input_dim_channel;
  CHECK((pool->input_dim == calculated_input_dim));
  // Every output position gets a window, and a window is all the output holds.
  const int64_t calculated_output_dim =
      static_cast<int64_t>(pool->input_dim_channel) * pool_output_y(pool) * pool_output_x(pool);
  CHECK((pool->output_dim == calculated_output_dim));
  // Only max pooling records winners per sample, so only it needs the mapping and is held to the 8
  // samples the mapping is sized for.
  if (pool->type == MaxPool) {
    CHECK((pool->index_mapping) != NULL);
    CHECK((in->batch_size <= 8));
  }
}

void check_layerNorm_shape(const LayerNorm* layer, const Feature* in) {
  const int64_t input_dim = in->dim;
  CHECK((input_dim == layer->input_dim));
  // Tested first because the next check takes a remainder by norm_dim.
  CHECK((layer->norm_dim > 0));
  // A trailing partial group would leave outputs unwritten.
  CHECK((layer->input_dim % layer->norm_dim == 0));
  CHECK((layer->output_dim == layer->input_dim));
  const int64_t num_params = 2 * static_cast<int64_t>(layer->norm_dim);
  CHECK((layer->params.length == num_params));
  CHECK((layer->deltas.length == num_params));
  CHECK((layer->group_mean) != NULL);
  CHECK((layer->group_std) != NULL);
  // The group statistics have room for 8 samples, and a larger batch would run past them.
  CHECK((in->batch_size <= 8));
}

void check_batchNorm_shape(const BatchNorm* layer, const Feature* in) {
  const int64_t input_dim = in->dim;
  CHECK((input_dim == layer->input_dim));
  CHECK((layer->input_dim_channel > 0 && layer->input_dim_len > 0));
  const int64_t calculated_input_dim =
      static_cast<int64_t>(layer->input_dim_len) * layer->input_dim_channel;
  CHECK((layer->input_dim == calculated_input_dim));
  CHECK((layer->output_dim == layer->input_dim));
  // Gain and bias are per channel, whatever the length: 16 channels of length 50 make an input of
  // 800 but only 32 parameters.
  const int64_t num_params = 2 * static_cast<int64_t>(layer->input_dim_channel);
  CHECK((layer->params.length == num_params));
  CHECK((layer->deltas.length == num_params));
  // These arrays are sized by channel and not by sample, which is why this check sets no batch
  // limit.
  CHECK((layer->batch_mean) != NULL);
  CHECK((layer->batch_var) != NULL);
  CHECK((layer->running_mean) != NULL);
  CHECK((layer->running_var) != NULL);
}
