// Fixtures of the layer suites: layers set up the way a loader leaves them
// (dimensions, parameter and gradient blocks and per-sample caches from the
// tracker, pointers into the blocks), float and label features that release
// themselves, and the tracker switched on for a test's lifetime.
// Header-only so that the suites need no extra library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/MemoryChecker.h"
#include "features/Feature.h"
#include "kiv_memcheck.h"
#include "nnet/FastNet.h"
#include "nnet/NnetForward.h"
#include "nnet/NnetLayers.h"

namespace kiv::test {

// Every block a test takes it gives back.
class TrackedTest : public ::testing::Test {
 protected:
  // The assertion is fatal, so a test whose tracker does not start fails here and its body is
  // skipped.
  void SetUp() override { ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1); }
  // Runs after the test body has returned, so local features and Owned layers have already given
  // their blocks back. A fixture member is still alive at this point and must be released before
  // this call.
  void TearDown() override {
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1)
        << "a block stayed registered with the tracker";
  }
};

// The tracker and the convolution engine, both up for the test.
class FastnetTrackedTest : public TrackedTest {
 protected:
  // The engine starts after the tracker and stops before it, so anything it holds from the tracker
  // can be returned before the leftover check.
  void SetUp() override {
    TrackedTest::SetUp();
    fastnet_init();
  }
  void TearDown() override {
    fastnet_deinit();
    TrackedTest::TearDown();
  }
};

// An owned float feature of batch x 1 x dim (capacity batch samples); set_batch
// reshapes it within that capacity.
class FloatFeature {
 public:
  FloatFeature(uint32_t batch, uint32_t dim) { InitFloat32Feature(&f_, batch, 1, dim); }
  // Delegates to the first constructor, so the block exists before the copy and the destructor
  // owns it from then on. Values are laid out sample by sample, batch * dim of them.
  FloatFeature(uint32_t batch, uint32_t dim, const std::vector<float>& values)
      : FloatFeature(batch, dim) {
    EXPECT_EQ(values.size(), static_cast<size_t>(batch) * dim);
    std::copy(values.begin(), values.end(), f_.data.float32);
  }
  ~FloatFeature() { ReleaseFloat32Feature(&f_); }
  FloatFeature(const FloatFeature&) = delete;
  FloatFeature& operator=(const FloatFeature&) = delete;

  Feature* get() { return &f_; }
  const Feature* get() const { return &f_; }
  float* data() { return f_.data.float32; }
  // Computed from the feature's current header on each call, so values() and fill() follow a
  // batch_size changed through get(). A batch of 3 with dim 4 gives 3 * 1 * 4 = 12.
  size_t size() const { return static_cast<size_t>(f_.batch_size) * f_.frame_num * f_.dim; }
  std::vector<float> values() const { return {f_.data.float32, f_.data.float32 + size()}; }
  void fill(float v) { std::fill(f_.data.float32, f_.data.float32 + size(), v); }

 private:
  Feature f_{};
};

// One int16 class label per sample.
class LabelFeature {
 public:
  explicit LabelFeature(const std::vector<int16_t>& labels) {
    // The batch size is the number of labels, so the vector must have as many entries as the batch
    // it is used with.
    InitInt16Feature(&f_, static_cast<uint32_t>(labels.size()), 1, 1);
    std::copy(labels.begin(), labels.end(), f_.data.int16);
  }
  ~LabelFeature() { ReleaseInt16Feature(&f_); }
  LabelFeature(const LabelFeature&) = delete;
  LabelFeature& operator=(const LabelFeature&) = delete;
  const Feature* get() const { return &f_; }

 private:
  Feature f_{};
};

// Each value within tol * max(1, |expected|) of its expected value.
inline void ExpectValuesNear(const std::vector<float>& actual, const std::vector<double>& expected,
                             double tol) {
  // Fatal, to keep the loop from indexing past the shorter vector; it leaves only this helper, and
  // the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    // With tol 0.001, an expected 50 allows a difference of 0.05, while an expected 0.2 still
    // allows 0.001, so values near zero do not demand an impossible precision.
    EXPECT_NEAR(actual[i], expected[i], tol * std::max(1.0, std::fabs(expected[i]))) << "at " << i;
  }
}

// A block of n floats from the tracker, as the loaders allocate it.
inline void AllocSection(FloatDataSection* section, int32_t n) {
  section->length = n;
  section->data = nullptr;
  // Asks for at least one float, so a section of length 0 still requests a block of nonzero size;
  // length itself stays 0.
  MEM_MALLOC(section->data, static_cast<size_t>(std::max(n, 1)) * sizeof(float));
  std::fill(section->data, section->data + n, 0.0f);
}

// A zeroed block from the tracker, owned by whoever stores the pointer. Elements are assigned into
// raw memory without being constructed, so T has to be a plain type such as float or int32_t.
template <class T>
T* AllocArray(size_t n) {
  T* p = nullptr;
  MEM_MALLOC(p, std::max<size_t>(n, 1) * sizeof(T));
  std::fill(p, p + n, T{});
  return p;
}

// params, or zeros when empty.
inline void AllocParams(FloatDataSection* params, FloatDataSection* deltas, int32_t n,
                        const std::vector<float>& values) {
  // Both sections get the same length, so one offset finds a parameter and its gradient. The
  // gradients stay zero.
  AllocSection(params, n);
  AllocSection(deltas, n);
  if (!values.empty()) {
    EXPECT_EQ(values.size(), static_cast<size_t>(n));
    // The copy is capped at n because the size check above is not fatal: 7 values for n = 6 fail
    // the test but write only 6.
    std::copy(values.begin(), values.begin() + std::min<size_t>(values.size(), n), params->data);
  }
}

// Init comes first, as in the other Load functions here, so that the fields set afterwards stand.
// None of them releases what the layer held before, so load a layer once.
inline void LoadActivation(Activation* act, int32_t kind, int32_t dim, float neg_slope = 0.0f) {
  activation_init(act);
  act->activation_kind = kind;
  act->dim = dim;
  act->neg_slope = neg_slope;
}

// params: output_dim rows of input_dim weights, then the bias.
inline void LoadAffine(AffineTransform* affine, int32_t output_dim, int32_t input_dim,
                       bool use_bias, bool normalize_weight, const std::vector<float>& params) {
  affineTransform_init(affine);
  affine->output_dim = output_dim;
  affine->input_dim = input_dim;
  affine->use_bias = use_bias;
  // Only sets the flag; the weights are stored as given. A caller that needs them normalised does
  // that itself, as LoadLossWithAffine does.
  affine->normalize_weight = normalize_weight;
  // The bias starts where the weights end. With 3 outputs and 2 inputs there are 6 weights, so the
  // bias is at offset 6 and num_params is 9; without a bias it is 6 and both bias pointers are
  // null.
  const int32_t weights = output_dim * input_dim;
  affine->num_params = weights + (use_bias ? output_dim : 0);
  AllocParams(&affine->params, &affine->deltas, affine->num_params, params);
  affine->weight = affine->params.data;
  affine->weight_grad = affine->deltas.data;
  affine->bias = use_bias ? affine->params.data + weights : nullptr;
  affine->bias_grad = use_bias ? affine->deltas.data + weights : nullptr;
}

// Filled by aggregate initialisation in field order; strides and dilations may be left out. There
// is no padding, so the dilated kernel has to fit inside the input.
struct ConvGeometry {
  int32_t x, y, channels, filters;
  int32_t kernel_x, kernel_y;
  int32_t stride_x = 1, stride_y = 1;
  int32_t dilation_x = 1, dilation_y = 1;

  // A kernel spans dilation * (kernel - 1) + 1 columns, and the division drops a last partial
  // stride. For x = 40, kernel 3 and stride 2 this is 37 / 2 + 1 = 19; dilation 2 widens the span
  // to 5 and gives 35 / 2 + 1 = 18.
  int32_t out_x() const { return (x - dilation_x * (kernel_x - 1) - 1) / stride_x + 1; }
  int32_t out_y() const { return (y - dilation_y * (kernel_y - 1) - 1) / stride_y + 1; }
  int32_t input_dim() const { return x * y * channels; }
  int32_t output_dim() const { return filters * out_x() * out_y(); }
  int32_t num_weights() const { return filters * channels * kernel_x * kernel_y; }
};

// The input grid and the two sizes of a convolution or pool geometry.
template <class Layer, class Geometry>
void SetGridDims(Layer* layer, const Geometry& g) {
  // Serves both layer kinds because the two geometry structs share these member names.
  layer->input_dim_x = g.x;
  layer->input_dim_y = g.y;
  layer->input_dim_channel = g.channels;
  layer->input_dim = g.input_dim();
  layer->output_dim = g.output_dim();
}

// params: the weights [filter][channel][row][column], then one bias per filter.
inline void LoadConvolution(ConvolutionLayer* conv, const ConvGeometry& g,
                            const std::vector<float>& params) {
  convolution_init(conv);
  SetGridDims(conv, g);
  conv->num_filter = g.filters;
  conv->patch_size_x = g.kernel_x;
  conv->patch_size_y = g.kernel_y;
  conv->patch_stride_x = g.stride_x;
  conv->patch_stride_y = g.stride_y;
  conv->patch_dilation_x = g.dilation_x;
  conv->patch_dilation_y = g.dilation_y;
  // A convolution always has a bias here. Two filters of 3 x 3 over one channel make 18 weights
  // and 2 biases, so num_params is 20 and the bias pointers start at offset 18.
  conv->num_params = g.num_weights() + g.filters;
  AllocParams(&conv->params, &conv->deltas, conv->num_params, params);
  conv->weight = conv->params.data;
  conv->weight_grad = conv->deltas.data;
  conv->bias = conv->params.data + g.num_weights();
  conv->bias_grad = conv->deltas.data + g.num_weights();
  conv->loaded = 1;
}

// Has no defaults, unlike ConvGeometry, so give the strides too: a zero stride would divide by
// zero. Channels pass through unchanged.
struct PoolGeometry {
  int32_t x, y, channels;
  int32_t size_x, size_y, stride_x, stride_y;

  // Without padding, trailing columns that do not fill a window are left out: x = 5 with size 2
  // and stride 2 gives 3 / 2 + 1 = 2.
  int32_t out_x() const { return (x - size_x) / stride_x + 1; }
  int32_t out_y() const { return (y - size_y) / stride_y + 1; }
  int32_t input_dim() const { return x * y * channels; }
  int32_t output_dim() const { return channels * out_x() * out_y(); }
};

inline void LoadPool(Pool* pool, int32_t type, const PoolGeometry& g) {
  pool_init(pool);
  pool->type = type;
  SetGridDims(pool, g);
  pool->pool_size_x = g.size_x;
  pool->pool_size_y = g.size_y;
  pool->pool_stride_x = g.stride_x;
  pool->pool_stride_y = g.stride_y;
  // Only max pooling gets this array, with one entry per output value for kLayerCacheBatch
  // samples; a test's batch must not exceed that.
  if (type == MaxPool) {
    pool->index_mapping =
        AllocArray<int32_t>(static_cast<size_t>(kLayerCacheBatch) * g.output_dim());
  }
  pool->loaded = 1;
}

inline void LoadLayerNorm(LayerNorm* layer, int32_t dim, int32_t norm_dim,
                          const std::vector<float>& gain, const std::vector<float>& bias) {
  layerNorm_init(layer);
  layer->input_dim = dim;
  layer->output_dim = dim;
  layer->norm_dim = norm_dim;
  layer->num_params = 2 * norm_dim;
  std::vector<float> params = gain;
  // Gain and bias share one block, and the bias pointer is fixed at norm_dim. Each vector must
  // therefore hold norm_dim values, as AllocParams checks only their sum. Leaving both empty gives
  // zeros for both.
  params.insert(params.end(), bias.begin(), bias.end());
  AllocParams(&layer->params, &layer->deltas, layer->num_params, params);
  layer->gain = layer->params.data;
  layer->gain_grad = layer->deltas.data;
  layer->bias = layer->params.data + norm_dim;
  layer->bias_grad = layer->deltas.data + norm_dim;
  // One mean and one deviation per group of norm_dim values: dim 12 with norm_dim 4 makes 3 groups
  // per sample. norm_dim must be nonzero and divide dim.
  const size_t groups = static_cast<size_t>(kLayerCacheBatch) * dim / norm_dim;
  layer->group_mean = AllocArray<float>(groups);
  layer->group_std = AllocArray<float>(groups);
}

// The four vectors hold one value per channel, whatever len is.
struct BatchNormSetup {
  int32_t channels, len;
  float momentum;
  bool training;
  std::vector<float> gain, bias, running_mean, running_var;
};

inline void LoadBatchNorm(BatchNorm* layer, const BatchNormSetup& s) {
  batchNorm_init(layer);
  layer->input_dim_channel = s.channels;
  layer->input_dim_len = s.len;
  layer->input_dim = s.channels * s.len;
  layer->output_dim = layer->input_dim;
  layer->momentum = s.momentum;
  layer->training_mode = s.training;
  layer->num_params = 2 * s.channels;
  std::vector<float> params = s.gain;
  params.insert(params.end(), s.bias.begin(), s.bias.end());
  AllocParams(&layer->params, &layer->deltas, layer->num_params, params);
  layer->gain = layer->params.data;
  layer->gain_grad = layer->deltas.data;
  layer->bias = layer->params.data + s.channels;
  layer->bias_grad = layer->deltas.data + s.channels;
  // The statistics live in blocks of their own, outside params, so num_params counts only gain and
  // bias.
  layer->batch_mean = AllocArray<float>(s.channels);
  layer->batch_var = AllocArray<float>(s.channels);
  layer->running_mean = AllocArray<float>(s.channels);
  layer->running_var = AllocArray<float>(s.channels);
  // The arrays start at zero, so empty vectors leave zero statistics. Longer ones than channels
  // would write past the block.
  std::copy(s.running_mean.begin(), s.running_mean.end(), layer->running_mean);
  std::copy(s.running_var.begin(), s.running_var.end(), layer->running_var);
}

// Takes one score per class and yields a single value. It has no parameters, so nothing is
// allocated.
inline void LoadAMSoftmaxLoss(AMSoftmaxLoss* loss, int32_t classes, float s, float m) {
  amSoftmaxLoss_init(loss);
  loss->input_dim = classes;
  loss->output_dim = 1;
  loss->s = s;
  loss->m = m;
}

// weights: classes rows of dim values, normalised on load; no bias, as the loader
// requires with a loss.
inline void LoadLossWithAffine(LossWithAffine* layer, int32_t classes, int32_t dim,
                               const std::vector<float>& weights, bool with_loss, float s,
                               float m) {
  lossWithAffine_init(layer);
  LoadAffine(&layer->affineTransform, classes, dim, false, true, weights);
  // Has to follow LoadAffine, which has just stored the raw weights.
  affineTransform_normalize_weight(&layer->affineTransform);
  if (with_loss) {
    // The loss record is itself a tracker block, so it must be given back with the layer.
    MEM_MALLOC(layer->loss, sizeof(AMSoftmaxLoss));
    LoadAMSoftmaxLoss(layer->loss, classes, s, m);
    layer->loss_kind = AMSoftmaxLossKind;
    layer->output_dim = 1;
  }
  layer->input_dim = dim;
  layer->affine_output_dim = classes;
  // The loss adds nothing to the count: 3 classes of dim 4 give 12 with or without it.
  layer->num_params = layer->affineTransform.num_params;
  // Room for one row of class scores per sample, and the same for their gradients, up to
  // kLayerCacheBatch samples.
  InitFloat32Feature(&layer->scores, kLayerCacheBatch, 1, classes);
  InitFloat32Feature(&layer->scores_grad, kLayerCacheBatch, 1, classes);
}

// Overloads let Owned choose the right call from the layer type alone. A new layer type needs one
// here and one in ReleaseLayer before Owned can hold it.
inline void InitLayer(Activation* l) { activation_init(l); }
inline void InitLayer(AffineTransform* l) { affineTransform_init(l); }
inline void InitLayer(ConvolutionLayer* l) { convolution_init(l); }
inline void InitLayer(Pool* l) { pool_init(l); }
inline void InitLayer(LayerNorm* l) { layerNorm_init(l); }
inline void InitLayer(BatchNorm* l) { batchNorm_init(l); }
inline void InitLayer(AMSoftmaxLoss* l) { amSoftmaxLoss_init(l); }
inline void InitLayer(LossWithAffine* l) { lossWithAffine_init(l); }

inline void ReleaseLayer(Activation* l) { activation_release(l); }
inline void ReleaseLayer(AffineTransform* l) { affineTransform_release(l); }
inline void ReleaseLayer(ConvolutionLayer* l) { convolution_release(l); }
inline void ReleaseLayer(Pool* l) { pool_release(l); }
inline void ReleaseLayer(LayerNorm* l) { layerNorm_release(l); }
inline void ReleaseLayer(BatchNorm* l) { batchNorm_release(l); }
inline void ReleaseLayer(AMSoftmaxLoss* l) { amSoftmaxLoss_release(l); }
inline void ReleaseLayer(LossWithAffine* l) { lossWithAffine_release(l); }

// A layer record that releases itself; starts initialised.
template <class Layer>
class Owned {
 public:
  // Initialising here lets the destructor run on a layer the test never loaded.
  Owned() { InitLayer(&layer_); }
  ~Owned() { ReleaseLayer(&layer_); }
  // A copy would hold the same block pointers, and both destructors would release them.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Layer* get() { return &layer_; }
  Layer* operator->() { return &layer_; }

 private:
  Layer layer_;
};

}  // namespace kiv::test
