/*
 * Turns a batch of input samples into layer outputs for convolution, pooling, activations, affine
 * maps, normalisation and the margin softmax loss. A pass checks the input against the layer,
 * sizes the output Feature, then works through the batch sample by sample, or channel by channel
 * for batch normalisation. The helpers at the top do the inner arithmetic on raw float pointers
 * and check nothing, so the passes have to validate first. Pooling and the two normalisations also
 * leave per-batch caches behind the constant record, which the next batch overwrites, so a
 * backward pass must run before another forward on the same layer. The combined loss layer chains
 * the affine pass into the loss through its own scores Feature.
 */
#include "nnet/NnetForward.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/Check.h"
#include "common/Lanes.h"
#include "nnet/FastNet.h"
#include "nnet/LayerPass.h"

namespace {

// Start of every running maximum: the most negative finite single.
constexpr float kMostNegativeFloat = -3.4028235e38f;
// Keeps the reciprocal finite for a row of zeros: 1 / 1e-20 is 1e20, and zero times that is still
// zero, so such a row stays zero instead of turning NaN.
constexpr float kRowNormFloor = 1e-20f;

using kiv::lanes::F8;
using kiv::lanes::kWidth;
using layer_pass::Sample;

// Four rows of W·x side by side, each in the lane order of lanes::Dot and so with
// its bits; a block of x is loaded once for the four rows.
void DotFourRows(const float* w, int64_t stride, const float* x, int32_t n, float* out) {
  const float* w0 = w;
  const float* w1 = w + stride;
  const float* w2 = w + 2 * stride;
  const float* w3 = w + 3 * stride;
  // One accumulator per row. Changing how these are filled or summed changes the rounding, and
  // rows computed here would then differ from rows computed by lanes::Dot.
  F8 a0 = kiv::lanes::Splat(0.0f), a1 = a0, a2 = a0, a3 = a0;
  int32_t k = 0;
  for (; k + kWidth <= n; k += kWidth) {
    kiv::lanes::MulAdd(&a0, w0 + k, x + k);
    kiv::lanes::MulAdd(&a1, w1 + k, x + k);
    kiv::lanes::MulAdd(&a2, w2 + k, x + k);
    kiv::lanes::MulAdd(&a3, w3 + k, x + k);
  }
  float s0 = kiv::lanes::Sum(a0), s1 = kiv::lanes::Sum(a1);
  float s2 = kiv::lanes::Sum(a2), s3 = kiv::lanes::Sum(a3);
  // The values left over after the whole blocks are added one by one to the reduced sums. With
  // blocks of 8 and n = 19, two blocks cover 0 to 15 and this loop adds 16 to 18.
  for (; k < n; ++k) {
    s0 += w0[k] * x[k];
    s1 += w1[k] * x[k];
    s2 += w2[k] * x[k];
    s3 += w3[k] * x[k];
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// kLanes neighbouring windows of one row at once, lane l the window that starts at
// first + l * sx. Each lane scans rows, then columns, and only a strictly greater
// value replaces: of equal values the first scanned wins and a NaN never does, the
// values and places of one window at a time, without a branch per value.
template <int kLanes>
void MaxWindows(const float* x, int32_t first, int32_t sx, int32_t X, int32_t px, int32_t py,
                float* best, int32_t* arg) {
  // Local lanes stay in registers; the caller's arrays are written once.
  float m[kLanes];
  // The place of each lane's maximum, relative to the start of the sample. It stays -1 when no
  // value beats the start, as in a window holding nothing but NaN, and pool_forward's check then
  // fails.
  int32_t at[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    m[l] = kMostNegativeFloat;
    at[l] = -1;
  }
  for (int32_t ky = 0; ky < py; ++ky) {
    for (int32_t kx = 0; kx < px; ++kx) {
      // Place of this value in lane 0. With X = 5 and first = 2, the value at ky = 1, kx = 1 sits
      // at 2 + 5 + 1 = 8, and lane l reads l * sx further on.
      const int32_t i = first + ky * X + kx;
      for (int l = 0; l < kLanes; ++l) {
        const float v = x[i + l * sx];
        // All ones where v replaces; a blend, not a branch or a masked store.
        const int32_t take = -static_cast<int32_t>(v > m[l]);
        // The argument order matters: std::max returns its first argument when the comparison is
        // false, so a NaN in v leaves m as it was and agrees with the mask, which is 0 then.
        m[l] = std::max(m[l], v);
        // With a candidate place 7 and a held place 3, a mask of -1 keeps all bits of 7 and none
        // of 3, while a mask of 0 does the reverse.
        at[l] = ((i + l * sx) & take) | (at[l] & ~take);
      }
    }
  }
  for (int l = 0; l < kLanes; ++l) {
    best[l] = m[l];
    arg[l] = at[l];
  }
}

// The window sums of kLanes neighbouring windows, each lane adding its window's
// values rows, then columns, from zero: the order of one window at a time.
template <int kLanes>
void SumWindows(const float* x, int32_t first, int32_t sx, int32_t X, int32_t px, int32_t py,
                float* sum) {
  for (int l = 0; l < kLanes; ++l) sum[l] = 0.0f;
  for (int32_t ky = 0; ky < py; ++ky) {
    for (int32_t kx = 0; kx < px; ++kx) {
      const int32_t i = first + ky * X + kx;
      // Unlike the maximum, a sum takes in a NaN, so one NaN in a window makes that window's
      // average NaN.
      for (int l = 0; l < kLanes; ++l) sum[l] += x[i + l * sx];
    }
  }
}

// Works in place. A row (3, 4) has the squared sum 25 and the factor 0.2, and becomes (0.6, 0.8).
void NormalizeRows(float* weight, int32_t rows, int32_t cols) {
  for (int32_t r = 0; r < rows; ++r) {
    float* row = weight + static_cast<int64_t>(r) * cols;
    float sum_sq = 0.0f;
    for (int32_t k = 0; k < cols; ++k) sum_sq += row[k] * row[k];
    const float inv_norm = 1.0f / std::max(std::sqrt(sum_sq), kRowNormFloor);
    for (int32_t k = 0; k < cols; ++k) row[k] *= inv_norm;
  }
}

// NaN values lose the comparison and are skipped. An empty range returns the start value.
float MaxOf(const float* x, int32_t n) {
  float m = kMostNegativeFloat;
  for (int32_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

// Writes n values of y from n values of x for one sample. A kind without a case leaves y
// unwritten, which is why activation_forward checks the kind before its loop.
void ActivateSample(int32_t kind, float neg_slope, const float* x, float* y, int32_t n) {
  switch (kind) {
    case Sigmoid:
      // Large negative inputs end at 0 rather than NaN: for x = -100 the exponential overflows to
      // infinity and its reciprocal is 0.
      for (int32_t i = 0; i < n; ++i) y[i] = 1.0f / (std::exp(-x[i]) + 1.0f);
      break;
    case ReLU:
      // With x first, a NaN input comes out as NaN; swapping the arguments would turn it into 0.
      for (int32_t i = 0; i < n; ++i) y[i] = std::max(x[i], 0.0f);
      break;
    case LeakyReLU:
      for (int32_t i = 0; i < n; ++i) y[i] = x[i] > 0.0f ? x[i] : neg_slope * x[i];
      break;
    case Softmax: {
      // Taking the maximum off first keeps the exponentials from overflowing and leaves the ratios
      // alone. Scores 1000 and 1001 become e^-1 and 1, giving about 0.269 and 0.731.
      const float m = MaxOf(x, n);
      float sum = 0.0f;
      for (int32_t i = 0; i < n; ++i) {
        y[i] = std::exp(x[i] - m);
        sum += y[i];
      }
      const float inv_sum = 1.0f / sum;
      for (int32_t i = 0; i < n; ++i) y[i] *= inv_sum;
      break;
    }
    case L2Normalize: {
      float sum_sq = 0.0f;
      for (int32_t i = 0; i < n; ++i) sum_sq += x[i] * x[i];
      // The squares are summed in single precision, so a vector of tiny values such as 1e-30
      // underflows to norm 0 and takes the zero branch too.
      const float norm = std::sqrt(sum_sq);
      // A zero vector has no direction: it stays zero rather than turning NaN.
      if (norm == 0.0f) {
        std::fill(y, y + n, 0.0f);
      } else {
        for (int32_t i = 0; i < n; ++i) y[i] = x[i] / norm;
      }
      break;
    }
    case LogSoftmax: {
      const float m = MaxOf(x, n);
      float sum = 0.0f;
      for (int32_t i = 0; i < n; ++i) sum += std::exp(x[i] - m);
      // The maximum removed before the exponentials is added back here. For two scores of 1000,
      // sum is 2, log_sum is about 1000.693 and both outputs are about -0.693.
      const float log_sum = m + std::log(sum);
      for (int32_t i = 0; i < n; ++i) y[i] = x[i] - log_sum;
      break;
    }
    default:
      break;
  }
}

}  // namespace

int convolution_forward_nnpack(const ConvolutionLayer* conv, const Feature* in, Feature* out,
                               bool /*training*/) {
  // A layer that is not loaded reports success and leaves out untouched, neither sized nor
  // written.
  if (conv->loaded == 0) return 1;
  const int32_t patch_dilation_x = conv->patch_dilation_x;
  const int32_t patch_dilation_y = conv->patch_dilation_y;
  if (patch_dilation_x != 1) KIV_LOG(kiv::kTagDefault, "%s: NNPACK only support dilation = 1\n\n");
  CHECK((patch_dilation_x == 1));
  if (patch_dilation_y != 1) KIV_LOG(kiv::kTagDefault, "%s: NNPACK only support dilation = 1\n\n");
  CHECK((patch_dilation_y == 1));
  check_convolution_shape(conv, in);
  SetSizeFloat32Feature(out, in->batch_size, 1, conv->output_dim);

  const uint64_t in_x = conv->input_dim_x, in_y = conv->input_dim_y;
  const uint64_t kx = conv->patch_size_x, ky = conv->patch_size_y;
  const uint64_t sx = conv->patch_stride_x, sy = conv->patch_stride_y;
  // The workspace is the layer's cache like the arrays it points to: written
  // through a constant record.
  Fastnet_conv_workspace* workspace = const_cast<Fastnet_conv_workspace*>(&conv->conv_workspace);
  for (uint32_t b = 0; b < in->batch_size; ++b) {
    // The output extents count whole strides: an input 28 wide with patch 5 and stride 2 gives 23
    // / 2 + 1 = 12. The subtraction is unsigned, so the patch must not exceed the input.
    fastnet_conv_inference(in_x, in_y, conv->input_dim_channel, (in_x - kx) / sx + 1,
                           (in_y - ky) / sy + 1, conv->num_filter, kx, ky, sx, sy, 0, 0, 0, 0,
                           Sample(in, b), conv->weight, conv->bias, workspace, Sample(out, b));
  }
  return 1;
}

int convolution_forward(const ConvolutionLayer* conv, const Feature* in, Feature* out,
                        bool /*training*/) {
  if (conv->loaded == 0) return 1;
  check_convolution_shape(conv, in);
  SetSizeFloat32Feature(out, in->batch_size, 1, conv->output_dim);

  // The same geometry drives input, weight and output indexing below. Strides move the patch over
  // the input, while ax and ay spread the values within one patch.
  const auto [X, Y, C, KX, KY, sx, sy, ax, ay, OX, OY] = layer_pass::GeometryOf(conv);
  for (uint32_t b = 0; b < in->batch_size; ++b) {
    const float* x = Sample(in, b);
    float* y = Sample(out, b);
    for (int32_t f = 0; f < conv->num_filter; ++f) {
      for (int32_t oy = 0; oy < OY; ++oy) {
        for (int32_t ox = 0; ox < OX; ++ox) {
          float acc = conv->bias[f];
          for (int32_t c = 0; c < C; ++c) {
            for (int32_t ky = 0; ky < KY; ++ky) {
              // Start of one patch row within channel plane c. With X = 10, Y = 8, c = 1, oy = 2,
              // sy = 1, ky = 1, ay = 2, ox = 3 and sx = 1 this is (8 + 2 + 2) * 10 + 3 = 123.
              const float* row =
                  x + (static_cast<int64_t>(c) * Y + oy * sy + ky * ay) * X + ox * sx;
              // Weights lie by filter, then channel, then patch row, then patch column. They are
              // stored densely: dilation spaces the input reads, not the weights.
              const float* w = conv->weight + ((static_cast<int64_t>(f) * C + c) * KY + ky) * KX;
              for (int32_t kx = 0; kx < KX; ++kx) acc += w[kx] * row[kx * ax];
            }
          }
          // Outputs lie filter by filter, each a plane of OY rows. With OY = 3 and OX = 4, filter
          // 1, row 2, column 1 lands at (3 + 2) * 4 + 1 = 21.
          y[(static_cast<int64_t>(f) * OY + oy) * OX + ox] = acc;
        }
      }
    }
  }
  return 1;
}

int pool_forward(const Pool* pool, const Feature* in, Feature* out, bool /*training*/) {
  layer_pass::LogPoolTypeBeyond(pool, AvgPool, "pool_forward");
  // The type is checked before the loaded flag, so an unsupported type fails even on a pool that
  // was not loaded.
  CHECK((pool->type == MaxPool || pool->type == AvgPool));
  if (pool->loaded == 0) return 1;
  check_pool_shape(pool, in);
  SetSizeFloat32Feature(out, in->batch_size, 1, pool->output_dim);

  const int32_t X = pool->input_dim_x;
  const int32_t px = pool->pool_size_x, py = pool->pool_size_y, sx = pool->pool_stride_x;
  // Averages divide by the full window size: a 3 x 2 window gives r = 1/6.
  const float r = 1.0f / static_cast<float>(px * py);
  float value[kWidth];
  int32_t place[kWidth];
  for (uint32_t b = 0; b < in->batch_size; ++b) {
    const float* x = Sample(in, b);
    float* y = Sample(out, b);
    if (pool->type == MaxPool) {
      // In output order up to a failing window: the entries behind it are left as
      // a scan of one window at a time leaves them.
      const auto emit = [&](int32_t p, int32_t lanes) {
        for (int32_t l = 0; l < lanes; ++l) {
          // The cache holds output_dim entries per sample, one sample after another. With
          // output_dim = 6, b = 2, p = 3 and l = 1 the entry is 12 + 4 = 16. It must have room for
          // the whole batch.
          const int64_t index_mapping_idx = static_cast<int64_t>(pool->output_dim) * b + p + l;
          // Stored before the check, so a failing window leaves its -1 in the cache.
          pool->index_mapping[index_mapping_idx] = place[l];
          CHECK_TAG_FUNC(kiv::kTagDefault, "pool_forward",
                         (pool->index_mapping[index_mapping_idx] >= 0));
          y[p + l] = value[l];
        }
      };
      // The callback gets one row of windows: p is the output index of its first window, first the
      // input index where that window starts, and count the number of windows.
      pool_for_each_window_row(pool, [&](int32_t p, int32_t first, int32_t count) {
        if (count < kWidth) {
          for (int32_t j = 0; j < count; ++j) {
            MaxWindows<1>(x, first + j * sx, sx, X, px, py, value, place);
            emit(p + j, 1);
          }
          return;
        }
        // The last block ends with the row; windows it shares with the block before
        // come out the same again.
        for (int32_t j = 0; j < count; j += kWidth) {
          // With 11 windows and blocks of 8, the second step moves back from 8 to 3 and covers
          // windows 3 to 10. Stepping to 8 would read and write past the row.
          const int32_t at = std::min(j, count - kWidth);
          MaxWindows<kWidth>(x, first + at * sx, sx, X, px, py, value, place);
          emit(p + at, kWidth);
        }
      });
    } else {
      pool_for_each_window_row(pool, [&](int32_t p, int32_t first, int32_t count) {
        if (count < kWidth) {
          for (int32_t j = 0; j < count; ++j) {
            SumWindows<1>(x, first + j * sx, sx, X, px, py, value);
            y[p + j] = value[0] * r;
          }
          return;
        }
        // The same overlapping last block as for the maximum. It is harmless because outputs are
        // assigned, not accumulated.
        for (int32_t j = 0; j < count; j += kWidth) {
          const int32_t at = std::min(j, count - kWidth);
          SumWindows<kWidth>(x, first + at * sx, sx, X, px, py, value);
          for (int32_t l = 0; l < kWidth; ++l) y[p + at + l] = value[l] * r;
        }
      });
    }
  }
  return 1;
}

int activation_forward(const Activation* act, const Feature* in, Feature* out, bool /*training*/) {
  const int64_t input_dim = in->dim;
  CHECK((input_dim == act->dim));
  SetSizeFloat32Feature(out, in->batch_size, 1, act->dim);
  if (!layer_pass::ActivationKindSupported(act)) CHECK((false));
  for (uint32_t b = 0; b < in->batch_size; ++b) {
    ActivateSample(act->activation_kind, act->neg_slope, Sample(in, b), Sample(out, b), act->dim);
  }
  return 1;
}

int affineTransform_normalize_weight(AffineTransform* affine) {
  if (affine->output_dim <= 0) return 1;
  NormalizeRows(affine->weight, affine->output_dim, affine->input_dim);
  return 1;
}

int affineTransform_forward(const AffineTransform* affine, const Feature* in, Feature* out,
                            bool /*training*/) {
  check_affineTransform_shape(affine, in);
  SetSizeFloat32Feature(out, in->batch_size, 1, affine->output_dim);
  // The stored weights themselves are rescaled on each call, before any product is taken, so later
  // readers of the weights see the unit rows too.
  if (affine->normalize_weight && affine->output_dim > 0) {
    NormalizeRows(affine->weight, affine->output_dim, affine->input_dim);
  }
  const int32_t n_in = affine->input_dim;
  for (uint32_t b = 0; b < in->batch_size; ++b) {
    const float* x = Sample(in, b);
    float* y = Sample(out, b);
    int32_t o = 0;
    // Rows go in fours, the rest singly: 10 outputs take two calls for rows 0 to 7, then
    // lanes::Dot for rows 8 and 9. Both give the same bits, so a row's result does not depend on
    // its position.
    for (; o + 4 <= affine->output_dim; o += 4) {
      DotFourRows(affine->weight + static_cast<int64_t>(o) * n_in, n_in, x, n_in, y + o);
    }
    for (; o < affine->output_dim; ++o) {
      y[o] = kiv::lanes::Dot(affine->weight + static_cast<int64_t>(o) * n_in, x, n_in);
    }
    if (affine->use_bias) {
      for (o = 0; o < affine->output_dim; ++o) y[o] += affine->bias[o];
    }
  }
  return 1;
}

int layerNorm_forward(const LayerNorm* layer, const Feature* in, Feature* out, bool /*training*/) {
  check_layerNorm_shape(layer, in);
  SetSizeFloat32Feature(out, in->batch_size, 1, layer->output_dim);
  const int32_t N = layer->norm_dim;
  // A sample splits into G groups of N values that are normalised separately but share one gain
  // and bias vector of length N. With 12 inputs and N = 4 there are 3 groups.
  const int32_t G = layer->input_dim / N;
  for (uint32_t b = 0; b < in->batch_size; ++b) {
    const float* x = Sample(in, b);
    float* y = Sample(out, b);
    for (int32_t j = 0; j < G; ++j) {
      const float* xg = x + static_cast<int64_t>(j) * N;
      float* yg = y + static_cast<int64_t>(j) * N;
      // Mean, then the mean of squared deviations from it: never negative. Both
      // sums run in double; in float their rounding grows with the group length
      // and, at an offset large against the spread, shifts every output.
      double sum = 0.0;
      for (int32_t k = 0; k < N; ++k) sum += xg[k];
      const float mean = static_cast<float>(sum / N);
      double sum_sq = 0.0;
      for (int32_t k = 0; k < N; ++k) {
        const double dev = static_cast<double>(xg[k]) - mean;
        sum_sq += dev * dev;
      }
      const float var = static_cast<float>(sum_sq / N);  // biased
      // The epsilon goes in under the root, not onto the deviation. In a constant group var is 0
      // and the epsilon is what remains to divide by.
      const float std_dev =
          static_cast<float>(std::sqrt(static_cast<double>(var) + kNormVarianceEpsilon));
      for (int32_t k = 0; k < N; ++k) {
        yg[k] = layer->gain[k] * ((xg[k] - mean) / std_dev) + layer->bias[k];
      }
      // Statistics are cached by sample, then group: with G = 3, group 1 of sample 2 goes to entry
      // 7. The stored deviation already includes the epsilon.
      const int32_t cache_idx = G * static_cast<int32_t>(b) + j;
      layer->group_mean[cache_idx] = mean;
      layer->group_std[cache_idx] = std_dev;
    }
  }
  return 1;
}

int batchNorm_forward(const BatchNorm* layer, const Feature* in, Feature* out, bool /*training*/) {
  const int32_t C = layer->input_dim_channel;
  // Without channels the output is still sized, but the shape check is skipped and nothing is
  // normalised.
  if (C <= 0) {
    SetSizeFloat32Feature(out, in->batch_size, 1, layer->output_dim);
    return 1;
  }
  check_batchNorm_shape(layer, in);
  SetSizeFloat32Feature(out, in->batch_size, 1, layer->output_dim);
  const int32_t L = layer->input_dim_len;
  const uint32_t n = in->batch_size;
  // The statistics of a channel run over all samples and all positions, so 4 samples of length 10
  // give N = 40.
  const int64_t N = static_cast<int64_t>(n) * L;
  // An empty batch has no statistics; the running ones must not turn NaN.
  if (layer->training_mode && N == 0) return 1;

  for (int32_t c = 0; c < C; ++c) {
    const int64_t offset = static_cast<int64_t>(c) * L;
    float mean, invstd;
    if (layer->training_mode) {
      const float inv_n = 1.0f / static_cast<float>(N);
      float sum = 0.0f;
      for (uint32_t b = 0; b < n; ++b) {
        const float* x = Sample(in, b) + offset;
        for (int32_t k = 0; k < L; ++k) sum += x[k];
      }
      mean = sum * inv_n;
      float m2 = 0.0f;
      for (uint32_t b = 0; b < n; ++b) {
        const float* x = Sample(in, b) + offset;
        for (int32_t k = 0; k < L; ++k) {
          const float d = x[k] - mean;
          m2 += d * d;
        }
      }
      const float momentum = layer->momentum;
      // The momentum is the weight of the new batch: with 0.1, a running mean of 2 and a batch
      // mean of 4 give 1.8 + 0.4 = 2.2.
      layer->running_mean[c] = layer->running_mean[c] * (1.0f - momentum) + mean * momentum;
      // One value has no unbiased variance: the running variance keeps its value.
      if (N > 1) {
        const float inv_n1 = 1.0f / static_cast<float>(N - 1);
        // The running variance takes the unbiased estimate, while the batch itself is normalised
        // with the biased one. For the values 1 and 3, m2 is 2, so 2 is blended in here but
        // batch_var becomes 1.
        layer->running_var[c] = layer->running_var[c] * (1.0f - momentum) + momentum * m2 * inv_n1;
      }
      layer->batch_mean[c] = mean;
      layer->batch_var[c] = m2 * inv_n;
      invstd = batchNorm_invstd(layer->batch_var[c]);
    } else {
      mean = layer->running_mean[c];
      // The batch caches are filled with the running statistics as well, so they hold what this
      // pass normalised with in either mode.
      layer->batch_mean[c] = mean;
      layer->batch_var[c] = layer->running_var[c];
      invstd = batchNorm_invstd(layer->running_var[c]);
    }
    const float scale = invstd * layer->gain[c];
    const float shift = layer->bias[c];
    for (uint32_t b = 0; b < n; ++b) {
      const float* x = Sample(in, b) + offset;
      float* y = Sample(out, b) + offset;
      for (int32_t k = 0; k < L; ++k) y[k] = (x[k] - mean) * scale + shift;
    }
  }
  return 1;
}

// The label must lie within the classes, since it is used as an index unchecked;
// amSoftmaxLoss_forward tests it first. For scores 0.8 and 0.5, label 0, s = 10 and m = 0.2 the
// logits are 6 and 5, so shift is 6, target is 1 and others is e^-1, about 0.368.
AMSoftmaxTerms amSoftmaxLoss_terms(const float* z, int32_t classes, int32_t label, float s, float m,
                                   float* terms) {
  AMSoftmaxTerms t;
  t.margin_logit = (z[label] - m) * s;
  t.shift = t.margin_logit;
  for (int32_t j = 0; j < classes; ++j) {
    const float logit = z[j] * s;
    // The label is left out because its logit without the margin plays no part; the search starts
    // from the one with the margin.
    if (j != label && logit > t.shift) t.shift = logit;
  }
  t.target = std::exp(t.margin_logit - t.shift);
  t.others = 0.0f;
  for (int32_t j = 0; j < classes; ++j) {
    if (j == label) continue;
    const float e = std::exp(z[j] * s - t.shift);
    t.others += e;
    if (terms != nullptr) terms[j] = e;
  }
  if (terms != nullptr) terms[label] = t.target;
  return t;
}

int amSoftmaxLoss_forward(const AMSoftmaxLoss* loss, const Feature* scores, const Feature* target,
                          Feature* loss_out, bool /*training*/) {
  CHECK((target->type == INT16_FEATURE));
  const int64_t input_dim = scores->dim;
  CHECK((input_dim == loss->input_dim));
  SetSizeFloat32Feature(loss_out, scores->batch_size, 1, loss->output_dim);
  const int32_t classes = loss->input_dim;
  const float s = loss->s, m = loss->m;
  for (uint32_t b = 0; b < scores->batch_size; ++b) {
    float* out = Sample(loss_out, b);
    // With no classes no label could be in range, so the loss is set to 0 before the label is
    // read.
    if (classes == 0) {
      out[0] = 0.0f;
      continue;
    }
    // The label indexes the scores.
    const int32_t label = GetDataFromInt16Feature(target, b, 0)[0];
    CHECK((label >= 0 && label < loss->input_dim));
    const AMSoftmaxTerms t = amSoftmaxLoss_terms(Sample(scores, b), classes, label, s, m, nullptr);
    // A leading target has the term 1: ln(1 + others) keeps a small loss exact.
    out[0] = t.shift == t.margin_logit ? std::log1p(t.others)
                                       : std::log(t.target + t.others) + (t.shift - t.margin_logit);
  }
  return 1;
}

int lossWithAffine_forward(LossWithAffine* layer, const Feature* in, const Feature* target,
                           Feature* loss_out, bool training) {
  CHECK((target->type == INT16_FEATURE));
  SetSizeFloat32Feature(loss_out, in->batch_size, 1, layer->output_dim);
  // The scores stay in the layer after the call, so they can be read even when no loss follows.
  affineTransform_forward(&layer->affineTransform, in, &layer->scores, training);
  // On this return loss_out has its size but no computed values; the 0 tells the caller so.
  if (layer->loss_kind != AMSoftmaxLossKind) return 0;
  CHECK((layer->loss) != NULL);
  amSoftmaxLoss_forward(layer->loss, &layer->scores, target, loss_out, training);
  return 1;
}
