// Layer records of the trainable network: a type code and a training flag first,
// then dimensions, the parameter and gradient blocks and the caches that a forward
// pass leaves for the backward pass.
//
// Parameters live in one block per layer (`params`), gradients in a second block of
// the same length and layout (`deltas`); the weight, bias and gain pointers point
// into `params`, the matching *_grad pointers into `deltas`. Whoever loads a record
// allocates both blocks and the caches through the tracker; release frees them.
//
// Two-dimensional data are channel-first: element (c, y, x) at (c * Y + y) * X + x.
#pragma once

#include <cstdint>

#include "features/Feature.h"
#include "nnet/FastNet.h"

enum LayerType : int32_t {
  EmptyLayerType = 0,  // skipped by every per-layer loop
  ActivationLayerType = 1,
  AffineTransformLayerType = 2,
  ConvolutionLayerType = 3,
  PoolLayerType = 4,
  LayerNormLayerType = 6,
  BatchNormLayerType = 7,
  LossWithAffineLayerType = 8,
  AMSoftmaxLossLayerType = 9,
};

enum ActivationKind : int32_t {
  Sigmoid = 0,
  ReLU = 1,
  LeakyReLU = 2,
  Softmax = 3,
  L2Normalize = 4,
  LogSoftmax = 5,
  ActivationKindNotSet = 6,
};

enum PoolType : int32_t {
  PoolTypeNotSet = -1,
  MaxPool = 0,
  AvgPool = 1,
  StdPool = 2,
  AvgStdPool = 3,
};

// Which rows of the enroll model's final layer are replaced.
enum AffineReInit : int32_t {
  AffineReInitAll = 0,
  AffineReInitNone = 1,
  AffineReInitOnlyEnrolledSpeaker = 2,
};

enum LossKind : int32_t {
  NoLossKind = 0,
  AMSoftmaxLossKind = 1,
};

// Samples that the per-sample caches (max-pool index mapping, layer-norm groups,
// affine-with-loss scores) are sized for.
inline constexpr int32_t kLayerCacheBatch = 8;

// Added to the variance before the square root by both normalisation layers.
inline constexpr double kNormVarianceEpsilon = 1e-5;

struct FloatDataSection {
  int32_t length;  // floats
  float* data;     // from the tracker, owned by the layer
};

struct Activation {
  LayerType layer_type;
  bool training_mode;
  int32_t activation_kind;  // ActivationKind
  int32_t dim;              // input and output dimension
  int32_t num_params;       // always 0
  float neg_slope;          // LeakyReLU only
};

struct AffineTransform {
  LayerType layer_type;
  bool training_mode;
  int32_t input_dim;
  int32_t output_dim;
  bool use_bias;
  bool normalize_weight;  // rows kept at unit L2 norm
  float* weight;          // [output_dim][input_dim] at params.data
  float* weight_grad;
  float* bias;  // [output_dim] behind the weights; null without bias
  float* bias_grad;
  int32_t num_params;
  FloatDataSection params;
  FloatDataSection deltas;
};

struct ConvolutionLayer {
  LayerType layer_type;
  bool training_mode;
  int32_t loaded;      // the passes do nothing while 0
  int32_t input_dim;   // input_dim_x * input_dim_y * input_dim_channel
  int32_t output_dim;  // num_filter * out_y * out_x
  int32_t num_filter;
  int32_t input_dim_x;  // fastest index
  int32_t input_dim_y;
  int32_t input_dim_channel;
  int32_t patch_size_x;
  int32_t patch_size_y;
  int32_t patch_stride_x;
  int32_t patch_stride_y;
  int32_t patch_dilation_x;
  int32_t patch_dilation_y;
  float* weight;  // [num_filter][input_dim_channel][patch_size_y][patch_size_x]
  float* weight_grad;
  float* bias;  // [num_filter]
  float* bias_grad;
  int32_t num_params;
  FloatDataSection params;
  FloatDataSection deltas;
  Fastnet_conv_workspace conv_workspace;
};

struct Pool {
  LayerType layer_type;
  bool training_mode;
  int32_t loaded;
  int32_t type;  // PoolType
  int32_t input_dim;
  int32_t output_dim;
  int32_t input_dim_x;
  int32_t input_dim_y;
  int32_t input_dim_channel;
  int32_t pool_size_x;
  int32_t pool_size_y;
  int32_t pool_stride_x;
  int32_t pool_stride_y;
  // MaxPool: kLayerCacheBatch * output_dim input indices of the winners, written by
  // the forward and read by the backward; null for AvgPool.
  int32_t* index_mapping;
  int32_t num_params;  // always 0
};

struct LayerNorm {
  LayerType layer_type;
  bool training_mode;
  int32_t input_dim;
  int32_t output_dim;
  int32_t norm_dim;  // group length
  float* gain;       // [norm_dim] at params.data
  float* gain_grad;
  float* bias;  // [norm_dim] behind the gain
  float* bias_grad;
  // Per sample and group, the statistics of the last forward:
  // kLayerCacheBatch * input_dim / norm_dim each.
  float* group_mean;
  float* group_std;
  int32_t num_params;
  FloatDataSection params;
  FloatDataSection deltas;
};

struct BatchNorm {
  LayerType layer_type;
  bool training_mode;  // batch statistics when true, running statistics when false
  int32_t input_dim;   // input_dim_len * input_dim_channel, laid out [channel][len]
  int32_t output_dim;
  int32_t input_dim_len;
  int32_t input_dim_channel;
  float momentum;
  float* gain;  // [channel] at params.data
  float* gain_grad;
  float* bias;  // [channel] behind the gain
  float* bias_grad;
  float* batch_mean;  // [channel], used by the last forward
  float* batch_var;
  float* running_mean;  // [channel], loaded and updated in training
  float* running_var;
  int32_t num_params;
  FloatDataSection params;
  FloatDataSection deltas;
};

struct AMSoftmaxLoss {
  LayerType layer_type;
  bool training_mode;
  int32_t loss_kind;   // LossKind
  int32_t input_dim;   // classes
  int32_t output_dim;  // one loss value per sample
  float s;             // scale
  float m;             // additive margin
};

// The training form of the final layer: class scores by the embedded affine, then
// the loss.
struct LossWithAffine {
  LayerType layer_type;
  bool training_mode;         // its own; the embedded affine keeps its own
  int32_t loss_kind;          // LossKind
  int32_t input_dim;          // embedding size
  int32_t affine_output_dim;  // classes
  int32_t output_dim;         // the loss's, 0 without a loss
  int32_t num_params;
  int32_t affine_reinit;  // AffineReInit
  AMSoftmaxLoss* loss;    // owned; null when none is attached
  AffineTransform affineTransform;
  Feature scores;       // of the last forward, capacity kLayerCacheBatch samples
  Feature scores_grad;  // same capacity
};

struct NllLoss {
  LayerType layer_type;
  bool training_mode;
};

// Defaults; nothing is freed. The reset forms are the same.
int activation_init(Activation* layer);
int affineTransform_init(AffineTransform* layer);
int convolution_init(ConvolutionLayer* layer);
int pool_init(Pool* layer);
int layerNorm_init(LayerNorm* layer);
int batchNorm_init(BatchNorm* layer);
int amSoftmaxLoss_init(AMSoftmaxLoss* layer);
int lossWithAffine_init(LossWithAffine* layer);
int nllLoss_init(NllLoss* layer);

int activation_reset(Activation* layer);
int affineTransform_reset(AffineTransform* layer);
int convolution_reset(ConvolutionLayer* layer);
int pool_reset(Pool* layer);
int layerNorm_reset(LayerNorm* layer);
int batchNorm_reset(BatchNorm* layer);
int amSoftmaxLoss_reset(AMSoftmaxLoss* layer);
int lossWithAffine_reset(LossWithAffine* layer);
int nllLoss_reset(NllLoss* layer);

// {0, null} without freeing.
int parameter_reset(FloatDataSection* section);
int parameterDelta_reset(FloatDataSection* section);
// Frees data through the tracker; data becomes null.
int parameter_release(FloatDataSection* section);
int parameterDelta_release(FloatDataSection* section);

// Free what the record owns, then restore the defaults. The record itself stays
// with its owner. lossWithAffine_release returns 1 when it freed a loss, else 0.
int activation_release(Activation* layer);
int affineTransform_release(AffineTransform* layer);
int convolution_release(ConvolutionLayer* layer);
int pool_release(Pool* layer);
int layerNorm_release(LayerNorm* layer);
int batchNorm_release(BatchNorm* layer);
int amSoftmaxLoss_release(AMSoftmaxLoss* layer);
int lossWithAffine_release(LossWithAffine* layer);
int nllLoss_release(NllLoss* layer);

// Shape checks of the forward and backward passes: the geometry a pass relies on
// must match the input and the layer's blocks before anything is written, whatever
// a loaded file said.
void check_affineTransform_shape(const AffineTransform* affine, const Feature* in);
void check_convolution_shape(const ConvolutionLayer* conv, const Feature* in);
void check_pool_shape(const Pool* pool, const Feature* in);
void check_layerNorm_shape(const LayerNorm* layer, const Feature* in);
void check_batchNorm_shape(const BatchNorm* layer, const Feature* in);

// Output sizes of the dilated kernel and of the pooling window; valid once the
// shape check has passed.
inline int32_t convolution_output_x(const ConvolutionLayer* conv) {
  return (conv->input_dim_x - conv->patch_dilation_x * (conv->patch_size_x - 1) - 1) /
             conv->patch_stride_x +
         1;
}
inline int32_t convolution_output_y(const ConvolutionLayer* conv) {
  return (conv->input_dim_y - conv->patch_dilation_y * (conv->patch_size_y - 1) - 1) /
             conv->patch_stride_y +
         1;
}
inline int32_t pool_output_x(const Pool* pool) {
  return (pool->input_dim_x - pool->pool_size_x) / pool->pool_stride_x + 1;
}
inline int32_t pool_output_y(const Pool* pool) {
  return (pool->input_dim_y - pool->pool_size_y) / pool->pool_stride_y + 1;
}

// Calls row(p, first, count) for each row of output positions of one sample, in
// the order c, oy: outputs p .. p + count - 1, the window of p + j starting at input
// index first + j * pool_stride_x. Valid once the shape check has passed.
template <class Row>
void pool_for_each_window_row(const Pool* pool, Row&& row) {
  const int32_t X = pool->input_dim_x, Y = pool->input_dim_y;
  const int32_t OX = pool_output_x(pool), OY = pool_output_y(pool);
  int32_t p = 0;
  for (int32_t c = 0; c < pool->input_dim_channel; ++c) {
    for (int32_t oy = 0; oy < OY; ++oy, p += OX) {
      row(p, (c * Y + oy * pool->pool_stride_y) * X, OX);
    }
  }
}

// Calls window(p, first) for the output positions p of one sample in the order
// c, oy, ox, first being the input index of the window's top-left value. Valid
// once the shape check has passed.
template <class Window>
void pool_for_each_window(const Pool* pool, Window&& window) {
  pool_for_each_window_row(pool, [&](int32_t p, int32_t first, int32_t count) {
    for (int32_t ox = 0; ox < count; ++ox) window(p + ox, first + ox * pool->pool_stride_x);
  });
}

// 1 / sqrt(var + epsilon) of batch normalisation, in double, rounded once.
float batchNorm_invstd(float var);
