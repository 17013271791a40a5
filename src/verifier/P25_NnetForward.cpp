/*
 * Runs the networks' layers one after another and frees their records again.
 * Keras_NnKernel_forward copies the input into the first scratch buffer, then lets ExecuteLayer
 * compute layer by layer while the two buffers swap roles, and reads the score from the buffer
 * written last. The type code decides which record a layer's void pointer stands for, so
 * ReleaseLayer and ExecuteLayer must both know a new type. The scratch buffers and the convolution
 * workspaces are written even through a const kernel, so two passes over one kernel must not
 * overlap. The computations take their sizes from the records without checking them.
 */
#include "verifier/P25_NnetForward.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "common/Tensor.h"

namespace {

using kiv::kTagDefault;
using p25_nnet::ReleaseLayer;
using p25_nnet::SamePadding;

// The start of the maximum searches in softmax and pooling. NaN and minus infinity never compare
// greater, so a pool window holding nothing else gives this value.
constexpr float kLowestFloat = -3.4028235e38f;

// Takes the pointer by reference and nulls it, so that a second release of the same record finds
// nothing to free.
template <class T>
void FreeIfHeld(T*& p) {
  if (p != nullptr) MEM_FREE(p);
  p = nullptr;
}

}  // namespace

namespace p25_nnet {

// Same-size zero border of one axis: what the kernel overhangs the last stride.
void SamePadding(int64_t size, int64_t kernel, int64_t stride, uint64_t* before, uint64_t* after) {
  // The part of the axis the last stride covers. Size 10 at stride 3 leaves 1, so a kernel of 5
  // overhangs by 4, split 2 and 2; a kernel of 4 overhangs by 3, split 1 before and 2 after.
  int64_t r = size % stride;
  // An exact multiple means a full last stride, not an empty one: size 8, stride 2, kernel 3 gives
  // an overhang of 1, which goes behind.
  if (r == 0) r = stride;
  // Signed on purpose of the next two lines: a kernel shorter than r makes this negative, which
  // must become 0 before the cast to unsigned.
  const int64_t total = kernel - r;
  *before = total > 0 ? static_cast<uint64_t>(total / 2) : 0;
  *after = total > 0 ? static_cast<uint64_t>(total - total / 2) : 0;
}

void UnsupportedLayer(int32_t type, int layerIdx) {
  KIV_LOG(kTagDefault, "%s: [Error] not supported layerType (=%d) for layer %d\n\n", type,
          layerIdx);
  CHECK((0));
}

// Frees the record's arrays and the record itself.
void ReleaseLayer(int32_t type, void*& layer, int layerIdx) {
  switch (type) {
    case kNnLayerActivation:
      NN_Activation_release(static_cast<NN_Activation*>(layer));
      break;
    case kNnLayerAffine:
      NN_AffineTransform_release(static_cast<NN_AffineTransform*>(layer));
      break;
    // Both convolution codes hold the same NN_Conv record; the zero border matters to the
    // execution alone.
    case kNnLayerConv:
    case kNnLayerConvPad:
      NN_Conv_release(static_cast<NN_Conv*>(layer));
      break;
    case kNnLayerMaxPool:
      NN_MaxPool_release(static_cast<NN_MaxPool*>(layer));
      break;
    case kNnLayerFeatureTransform:
      NN_FeatureTransform_release(static_cast<NN_FeatureTransform*>(layer));
      break;
    case kNnLayerSplice:
      NN_Splice_release(static_cast<NN_Splice*>(layer));
      break;
    case kNnLayerBatchNorm:
      NN_BatchNorm_release(static_cast<NN_BatchNorm*>(layer));
      break;
    default:
      UnsupportedLayer(type, layerIdx);
  }
  // The record goes after its arrays, whose pointers it holds. The slot in the kernel becomes
  // null, since layer is a reference to it.
  FreeIfHeld(layer);
}

}  // namespace p25_nnet

// ---- model ----

int Keras_NnModel_forward(const Keras_NnModel* model, FeatureStruct* input, float* out,
                          int unused) {
  return Keras_NnKernel_forward(&model->kernel, input, out, unused);
}

// ---- kernel ----

int NnKernel_init(NnKernel* nnKernel) {
  *nnKernel = NnKernel{};
  return 1;
}

// Zeroes the kernel without freeing: on a loaded one the layers and buffers would be lost, so the
// release calls this last.
int NnKernel_reset(NnKernel* nnKernel) {
  *nnKernel = NnKernel{};
  return 1;
}

int Keras_NnKernel_release(NnKernel* nnKernel) {
  CHECK((nnKernel->numLayer >= 0));
  // The count is held to the length of the layer arrays before it is used as an index. A zeroed
  // kernel has no layers and null buffers, so releasing it again does nothing.
  const int held = std::min<int>(nnKernel->numLayer, kNnMaxLayers);
  for (int i = 0; i < held; ++i) ReleaseLayer(nnKernel->layerType[i], nnKernel->layers[i], i);
  for (float*& buffer : nnKernel->scratch) FreeIfHeld(buffer);
  NnKernel_reset(nnKernel);
  return 1;
}

int Keras_NnKernel_forward(const NnKernel* nnKernel, const FeatureStruct* input, float* out, int) {
  CHECK((nnKernel->numLayer >= 0));
  // Also refuses a kernel that holds no network: its buffers do not exist.
  CHECK((nnKernel->output_dim >= 2));
  // The copy below takes its length from the input, so that length must match the size the buffers
  // were made for.
  CHECK((input->dim == nnKernel->input_dim));
  std::memcpy(nnKernel->scratch[0], input->data, static_cast<size_t>(input->dim) * sizeof(float));
  int cur = 0;
  // A leading splice is the caller's window itself.
  const int first = nnKernel->numLayer > 0 && nnKernel->layerType[0] == kNnLayerSplice ? 1 : 0;
  // With three layers to run, cur goes 0, 1, 0, 1 and the score comes from scratch[1].
  for (int i = first; i < nnKernel->numLayer; ++i) {
    p25_nnet::ExecuteLayer(nnKernel, i, nnKernel->scratch[cur], nnKernel->scratch[1 - cur],
                           &Keras_NN_MaxPool_execute, kNnLayerConvPad);
    cur = 1 - cur;
  }
  *out = nnKernel->scratch[cur][1];
  return 1;
}

// ---- setup, release ----

int NN_AffineTransform_setup(NN_AffineTransform* affine) {
  // The views share the arrays and own nothing. Setup must run again if an array is replaced, and
  // the release frees the arrays alone.
  affine->weightsView = affine->weights;
  affine->biasView = affine->bias;
  return 1;
}

int NN_Conv_setup(NN_Conv* conv) {
  conv->filtersView = conv->filters;
  conv->biasView = conv->bias;
  return 1;
}

// The view the mode does not use becomes null, whatever the record's array pointer holds.
int NN_FeatureTransform_setup(NN_FeatureTransform* ft, int mode) {
  ft->shiftView = mode == kNnAddShift ? ft->shift : nullptr;
  ft->scaleView = mode == kNnRescale ? ft->scale : nullptr;
  return 1;
}

int NN_Activation_release(NN_Activation* act) {
  *act = NN_Activation{};
  return 1;
}

int NN_AffineTransform_release(NN_AffineTransform* affine) {
  FreeIfHeld(affine->weights);
  FreeIfHeld(affine->bias);
  *affine = NN_AffineTransform{};
  return 1;
}

int NN_Conv_release(NN_Conv* conv) {
  FreeIfHeld(conv->filters);
  FreeIfHeld(conv->bias);
  fastnet_release_conv_workspace(&conv->workspace);
  *conv = NN_Conv{};
  // This must follow the assignment above, which overwrites the workspace too and would undo an
  // earlier reset.
  fastnet_reset_conv_workspace(&conv->workspace);
  return 1;
}

int NN_MaxPool_release(NN_MaxPool* pool) {
  *pool = NN_MaxPool{};
  return 1;
}

int NN_FeatureTransform_release(NN_FeatureTransform* ft) {
  FreeIfHeld(ft->shift);
  FreeIfHeld(ft->scale);
  *ft = NN_FeatureTransform{};
  return 1;
}

int NN_BatchNorm_release(NN_BatchNorm* bn) {
  FreeIfHeld(bn->mean);
  FreeIfHeld(bn->denom);
  FreeIfHeld(bn->gamma);
  FreeIfHeld(bn->beta);
  *bn = NN_BatchNorm{};
  return 1;
}

int NN_Splice_release(NN_Splice* splice) {
  FreeIfHeld(splice->spliceIdxes);
  *splice = NN_Splice{};
  return 1;
}

// ---- computations ----

int NN_Activation_execute(const NN_Activation* act, const float* in, float* out) {
  const int n = act->output_dim;
  switch (act->kind) {
    case kNnSigmoid:
      // For a large negative input the exponential becomes infinite and the result is 0; an input
      // of 0 gives 0.5.
      for (int i = 0; i < n; ++i) out[i] = 1.0f / (std::exp(-in[i]) + 1.0f);
      return 1;
    case kNnReLU:
    case kNnParametricRelu:
      // A NaN compares false and gives 0.
      for (int i = 0; i < n; ++i) out[i] = in[i] > 0.0f ? in[i] : 0.0f;
      return 1;
    case kNnSoftmax: {
      // Subtracting the maximum keeps each exponent at or below 0. Two inputs of 1000 give 0.5
      // each, where exp(1000) itself would overflow to infinity.
      float m = kLowestFloat;
      for (int i = 0; i < n; ++i) m = in[i] > m ? in[i] : m;
      float sum = 0.0f;
      for (int i = 0; i < n; ++i) {
        out[i] = std::exp(in[i] - m);
        sum += out[i];
      }
      const float inv = 1.0f / sum;
      for (int i = 0; i < n; ++i) out[i] *= inv;
      return 1;
    }
    case kNnL2Normalize: {
      float sum = 0.0f;
      for (int i = 0; i < n; ++i) sum += in[i] * in[i];
      // Scales the vector to length 1: {3, 4} has norm 5 and becomes {0.6, 0.8}.
      const float norm = std::sqrt(sum);
      for (int i = 0; i < n; ++i) out[i] = in[i] / norm;
      return 1;
    }
    default:
      return 0;
  }
}

int NN_AffineTransform_execute(const NN_AffineTransform* affine, const float* in, float* out) {
  // Views over the layer's arrays; the kernel only reads x.
  const F32Tensor x{const_cast<float*>(in), 1, {affine->input_dim}};
  // The tensor points at out, so the result lands in the caller's buffer without a copy.
  F32Tensor y{out, 1, {affine->output_dim}};
  const F32Tensor W{affine->weightsView, 2, {affine->output_dim, affine->input_dim}};
  const F32Tensor bias{affine->biasView, 1, {affine->output_dim}};
  exec_ten_linear(&x, &y, &W, &bias);
  return 1;
}

int NN_Conv_execute(const NN_Conv* conv, const float* in, float* out, int samePadding) {
  uint64_t pad_left = 0;
  uint64_t pad_right = 0;
  uint64_t pad_top = 0;
  uint64_t pad_bottom = 0;
  // Without the flag the four borders stay 0 and the kernel covers real input only.
  if (samePadding) {
    SamePadding(conv->input_dim_x, conv->patch_size_x, conv->patch_stride_x, &pad_left, &pad_right);
    SamePadding(conv->input_dim_y, conv->patch_size_y, conv->patch_stride_y, &pad_top, &pad_bottom);
  }
  // The caller's statement of the output size; the engine derives its own.
  const auto out_w = static_cast<uint64_t>(
      std::ceil(static_cast<float>(conv->input_dim_x) / static_cast<float>(conv->patch_stride_x)));
  // The rounded-up quotient holds for the same-size border: 10 at stride 3 gives 4. Without a
  // border a kernel of 5 has just 2 positions there.
  const auto out_h = static_cast<uint64_t>(
      std::ceil(static_cast<float>(conv->input_dim_y) / static_cast<float>(conv->patch_stride_y)));
  // The workspace is mutable, so this call may change a const layer.
  fastnet_conv_inference(conv->input_dim_x, conv->input_dim_y, conv->input_dim_channel, out_w,
                         out_h, conv->num_filter, conv->patch_size_x, conv->patch_size_y,
                         conv->patch_stride_x, conv->patch_stride_y, pad_left, pad_right, pad_top,
                         pad_bottom, in, conv->filtersView, conv->biasView, &conv->workspace, out);
  return 1;
}

int Keras_NN_MaxPool_execute(const NN_MaxPool* pool, const float* in, float* out) {
  const int X = pool->input_dim_x;
  const int Y = pool->input_dim_y;
  const int plane = X * Y;
  // The record has no channel count; it follows from the input size, which must be a multiple of
  // the plane.
  const int channels = pool->input_dim / plane;
  float* o = out;
  for (int c = 0; c < channels; ++c) {
    const float* p = in + static_cast<size_t>(c) * static_cast<size_t>(plane);
    // Windows that would cross the edge are left out: 5 rows with size 2 and stride 2 give y0 = 0
    // and 2, and the last row is not read. The loop order keeps the output channel first.
    for (int y0 = 0; y0 <= Y - pool->pool_size_y; y0 += pool->pool_stride_y) {
      for (int x0 = 0; x0 <= X - pool->pool_size_x; x0 += pool->pool_stride_x) {
        float m = kLowestFloat;
        for (int ky = 0; ky < pool->pool_size_y; ++ky) {
          const float* row = p + (y0 + ky) * X + x0;
          for (int kx = 0; kx < pool->pool_size_x; ++kx) m = row[kx] > m ? row[kx] : m;
        }
        *o++ = m;
      }
    }
  }
  return 1;
}

int NN_FeatureTransform_execute(const NN_FeatureTransform* ft, const float* in, float* out) {
  const int n = ft->output_dim;
  switch (ft->mode) {
    case kNnAddShift:
      // The sum is formed in double and rounded to float once.
      for (int i = 0; i < n; ++i) out[i] = static_cast<float>(ft->shiftView[i] + in[i]);
      return 1;
    case kNnRescale:
      for (int i = 0; i < n; ++i) out[i] = static_cast<float>(ft->scaleView[i] * in[i]);
      return 1;
    default:
      return 0;
  }
}

int NN_BatchNorm_execute(const NN_BatchNorm* bn, const float* in, float* out) {
  // Channel first order makes each channel one run of values: 12 outputs in 3 channels give runs
  // of 4, so element 7 belongs to channel 1.
  const int per_channel = bn->output_dim / bn->channels;
  for (int i = 0; i < bn->output_dim; ++i) {
    const int c = i / per_channel;
    // denom is used as the finished divisor; no root is taken and no small constant added here.
    out[i] = ((bn->gamma[c] * (in[i] - bn->mean[c])) / bn->denom[c]) + bn->beta[c];
  }
  return 1;
}

// The forward pass skips a leading splice because swapping buffers after a call that writes
// nothing would lose the input.
int NN_Splice_execute(const NN_Splice*, const float*, float*) { return 1; }

// ---- shared with the text-format networks ----

namespace p25_nnet {

void ExecuteLayer(const NnKernel* nnKernel, int i, const float* in, float* o, PoolFn pool,
                  int32_t lastType) {
  const void* layer = nnKernel->layers[i];
  const int32_t type = nnKernel->layerType[i];
  // A type above the limit becomes 0, which has no case and so reaches the default. With lastType
  // 7, code 8 is refused, and the log still shows 8.
  switch (type > lastType ? 0 : type) {
    case kNnLayerActivation:
      NN_Activation_execute(static_cast<const NN_Activation*>(layer), in, o);
      break;
    case kNnLayerAffine:
      NN_AffineTransform_execute(static_cast<const NN_AffineTransform*>(layer), in, o);
      break;
    case kNnLayerConv:
      NN_Conv_execute(static_cast<const NN_Conv*>(layer), in, o, 0);
      break;
    case kNnLayerConvPad:
      NN_Conv_execute(static_cast<const NN_Conv*>(layer), in, o, 1);
      break;
    case kNnLayerMaxPool:
      pool(static_cast<const NN_MaxPool*>(layer), in, o);
      break;
    case kNnLayerFeatureTransform:
      NN_FeatureTransform_execute(static_cast<const NN_FeatureTransform*>(layer), in, o);
      break;
    case kNnLayerSplice:
      NN_Splice_execute(static_cast<const NN_Splice*>(layer), in, o);
      break;
    case kNnLayerBatchNorm:
      NN_BatchNorm_execute(static_cast<const NN_BatchNorm*>(layer), in, o);
      break;
    default:
      UnsupportedLayer(type, i);
  }
}

}  // namespace p25_nnet
