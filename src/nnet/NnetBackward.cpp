/*
 * Turns the gradient at a layer's output into the gradient at its input, collects parameter
 * gradients on the way and applies plain SGD with them. The passes run in reverse layer order on
 * the batch the forward has just processed, since they read state kept in the layers: the max
 * pool's index mapping, the norm layers' statistics, the final layer's scores. Parameter gradients
 * are added, not assigned, so zero_grad must come before a new batch and the SGD step after its
 * backward. They are sums over the batch, not divided by its size.
 */
#include "nnet/NnetBackward.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/Check.h"
#include "nnet/LayerPass.h"
#include "nnet/NnetForward.h"

namespace {

using layer_pass::Sample;

// The output gradient must cover what the forward of this batch wrote.
void CheckOutGrad(const Feature* out_grad, const Feature* in, int32_t layer_output_dim) {
  const int64_t output_grad_dim = out_grad->dim;
  CHECK((output_grad_dim == layer_output_dim));
  CHECK((out_grad->batch_size == in->batch_size));
}

// The affine, convolution and pool passes add into in_grad with +=, so their rows must start at
// zero. The clearing happens before the output gradient is read, so in_grad must not share memory
// with out_grad there. Passes that assign each element only set the size.
void ShapeZeroed(Feature* in_grad, uint32_t batch_size, int32_t input_dim) {
  SetSizeFloat32Feature(in_grad, batch_size, 1, input_dim);
  for (uint32_t b = 0; b < batch_size; ++b) {
    float* dx = Sample(in_grad, b);
    std::fill(dx, dx + input_dim, 0.0f);
  }
}

float Dot(const float* a, const float* b, int32_t n) {
  float acc = 0.0f;
  for (int32_t i = 0; i < n; ++i) acc += a[i] * b[i];
  return acc;
}

// Multiplies dy by the activation's derivative for one sample. Sigmoid and the softmax kinds need
// only the forward's output y; the ReLU kinds look at the sign of x, and L2Normalize needs both.
void ActivationGradSample(const Activation* act, const float* x, const float* y, const float* dy,
                          float* dx) {
  const int32_t n = act->dim;
  switch (act->activation_kind) {
    case Sigmoid:
      for (int32_t i = 0; i < n; ++i) {
        // The derivative of the sigmoid in terms of its output is y - y * y: y = 0.5 gives 0.25.
        const double yi = y[i];
        dx[i] = dy[i] * static_cast<float>(yi - yi * yi);
      }
      break;
    case ReLU:
      // An input of exactly 0 counts as not positive: ReLU passes nothing back there, and
      // LeakyReLU below uses neg_slope.
      for (int32_t i = 0; i < n; ++i) dx[i] = x[i] > 0.0f ? dy[i] : 0.0f;
      break;
    case LeakyReLU:
      for (int32_t i = 0; i < n; ++i) dx[i] = x[i] > 0.0f ? dy[i] : dy[i] * act->neg_slope;
      break;
    case Softmax: {
      // Each softmax output depends on all inputs; the shared sum t stands in for the full n x n
      // matrix. With y = (0.25, 0.75) and dy = (1, 0), t is 0.25 and dx is (0.1875, -0.1875).
      const float t = Dot(y, dy, n);
      for (int32_t i = 0; i < n; ++i) dx[i] = y[i] * dy[i] - y[i] * t;
      break;
    }
    case L2Normalize: {
      // Removes the part of dy along y, because stretching x does not change the normalized
      // output. For x = (3, 4), y = (0.6, 0.8) and dy = (1, 0): t = 0.6, the norm is 5 and dx =
      // (0.128, -0.096), which is orthogonal to x.
      const float t = Dot(y, dy, n);
      const float norm = std::sqrt(Dot(x, x, n));
      // The forward holds a zero vector at zero; so does its gradient.
      if (norm == 0.0f) {
        std::fill(dx, dx + n, 0.0f);
      } else {
        for (int32_t i = 0; i < n; ++i) dx[i] = (dy[i] - y[i] * t) / norm;
      }
      break;
    }
    case LogSoftmax: {
      float t = 0.0f;
      for (int32_t i = 0; i < n; ++i) t += dy[i];
      // y holds log-probabilities here, so exp recovers the probability that weights the sum of
      // dy.
      for (int32_t i = 0; i < n; ++i) dx[i] = dy[i] - std::exp(y[i]) * t;
      break;
    }
    default:
      break;
  }
}

// Stores the flag on this one layer. In this code only batchNorm_backward reads it; the training
// argument of the backward passes has no effect on their results.
template <class Layer>
int SetTrainingMode(Layer* layer, bool training) {
  layer->training_mode = training;
  return 1;
}

// A layer with no parameters counts as cleared and its deltas are not looked at.
template <class Layer>
int ZeroGradIfParams(Layer* layer) {
  return layer->num_params > 0 ? zero_grad(&layer->deltas) : 1;
}

}  // namespace

// Takes both in and out of the same forward, because some kinds differentiate through the input
// and others through the output.
int activation_backward(Activation* act, Feature* in_grad, const Feature* out_grad,
                        const Feature* in, const Feature* out, bool /*training*/) {
  const int64_t input_dim = in->dim;
  const int64_t output_dim = out->dim;
  CHECK((input_dim == act->dim));
  CHECK((output_dim == act->dim));
  CHECK((out->batch_size == in->batch_size));
  CheckOutGrad(out_grad, in, act->dim);
  SetSizeFloat32Feature(in_grad, in->batch_size, 1, act->dim);
  if (!layer_pass::ActivationKindSupported(act)) CHECK((false));
  for (uint32_t b = 0; b < in->batch_size; ++b) {
    ActivationGradSample(act, Sample(in, b), Sample(out, b), Sample(out_grad, b),
                         Sample(in_grad, b));
  }
  return 1;
}

// Weights are stored one row of input_dim values per output. For each output j with gradient g,
// the input receives g times the row and the row's gradient receives g times the input: g = 2, w =
// (1, -1), x = (3, 4) adds (2, -2) to dx and (6, 8) to w_grad.
int affineTransform_backward(AffineTransform* affine, Feature* in_grad, const Feature* out_grad,
                             const Feature* in, const Feature* /*out*/, bool /*training*/) {
  check_affineTransform_shape(affine, in);
  CheckOutGrad(out_grad, in, affine->output_dim);
  ShapeZeroed(in_grad, in->batch_size, affine->input_dim);
  const int32_t n_in = affine->input_dim;
  for (uint32_t b = 0; b < in->batch_size; ++b) {
    const float* x = Sample(in, b);
    const float* dy = Sample(out_grad, b);
    float* dx = Sample(in_grad, b);
    for (int32_t j = 0; j < affine->output_dim; ++j) {
      const float g = dy[j];
      if (affine->use_bias) affine->bias_grad[j] += g;
      const float* w = affine->weight + static_cast<int64_t>(j) * n_in;
      float* w_grad = affine->weight_grad + static_cast<int64_t>(j) * n_in;
      for (int32_t k = 0; k < n_in; ++k) {
        dx[k] += g * w[k];
        w_grad[k] += g * x[k];
      }
    }
  }
  return 1;
}

int convolution_backward(ConvolutionLayer* conv, Feature* in_grad, const Feature* out_grad,
                         const Feature* in, const Feature* /*out*/, bool /*training*/) {
  // An unloaded layer reports success before any shape check and leaves in_grad as it was.
  if (conv->loaded == 0) return 1;
  check_convolution_shape(conv, in);
  CheckOutGrad(out_grad, in, conv->output_dim);
  ShapeZeroed(in_grad, in->batch_size, conv->input_dim);

  // The names bind by position, so their order must follow the members of
  // layer_pass::ConvGeometry; all are int32_t, and a swap would still compile.
  const auto [X, Y, C, KX, KY, sx, sy, ax, ay, OX, OY] = layer_pass::GeometryOf(conv);
  for (uint32_t b = 0; b < in->batch_size; ++b) {
    const float* x = Sample(in, b);
    const float* dy = Sample(out_grad, b);
    float* dx = Sample(in_grad, b);
    for (int32_t oy = 0; oy < OY; ++oy) {
      for (int32_t ox = 0; ox < OX; ++ox) {
        // Replays each output position and spreads its gradient over the input values and weights
        // that produced it. Overlapping windows reach the same input value more than once, hence
        // the additions.
        for (int32_t f = 0; f < conv->num_filter; ++f) {
          const float g = dy[(static_cast<int64_t>(f) * OY + oy) * OX + ox];
          conv->bias_grad[f] += g;
          for (int32_t c = 0; c < C; ++c) {
            for (int32_t ky = 0; ky < KY; ++ky) {
              // Index of the window's first value in channel c on kernel row ky. With X = 5, Y =
              // 4, c = 1, oy = 1, sy = 2, ky = 1, ay = 1, ox = 2 and sx = 1 it is (4 + 2 + 1) * 5
              // + 2 = 37. No padding term appears, so windows must lie wholly inside the input.
              const int64_t row = (static_cast<int64_t>(c) * Y + oy * sy + ky * ay) * X + ox * sx;
              const int64_t tap = ((static_cast<int64_t>(f) * C + c) * KY + ky) * KX;
              for (int32_t kx = 0; kx < KX; ++kx) {
                const int64_t i = row + static_cast<int64_t>(kx) * ax;
                dx[i] += g * conv->weight[tap + kx];
                conv->weight_grad[tap + kx] += g * x[i];
              }
            }
          }
        }
      }
    }
  }
  return 1;
}

// Max pooling sends each output gradient to the one input that won; average pooling shares it
// equally over the window. The type is checked before the loaded flag, so an unknown type fails
// even on an unloaded pool.
int pool_backward(Pool* pool, Feature* in_grad, const Feature* out_grad, const Feature* in,
                  const Feature* /*out*/, bool /*training*/) {
  layer_pass::LogPoolTypeBeyond(pool, AvgStdPool, "pool_backward");
  CHECK((pool->type == MaxPool || pool->type == AvgPool || pool->type == StdPool ||
         pool->type == AvgStdPool));
  if (pool->loaded == 0) return 1;
  check_pool_shape(pool, in);
  CheckOutGrad(out_grad, in, pool->output_dim);
  ShapeZeroed(in_grad, in->batch_size, pool->input_dim);

  if (pool->type == MaxPool) {
    for (uint32_t b = 0; b < in->batch_size; ++b) {
      const float* dy = Sample(out_grad, b);
      float* dx = Sample(in_grad, b);
      // The mapping holds output_dim entries per sample, and its values count from the start of
      // that sample's row.
      const int32_t* mapping = pool->index_mapping + static_cast<int64_t>(pool->output_dim) * b;
      for (int32_t p = 0; p < pool->output_dim; ++p) {
        // Written by the forward of this batch; anything else must not index dx.
        const int32_t in_idx = mapping[p];
        CHECK((in_idx >= 0 && in_idx < pool->input_dim));
        // Overlapping windows can pick the same input, so the gradients add up.
        dx[in_idx] += dy[p];
      }
    }
  } else if (pool->type == AvgPool) {
    const int32_t X = pool->input_dim_x;
    const int32_t px = pool->pool_size_x, py = pool->pool_size_y;
    // Each input in a window gets an equal share: with a 2 x 2 window, an output gradient of 1
    // adds 0.25 to four inputs.
    const float r = 1.0f / static_cast<float>(px * py);
    for (uint32_t b = 0; b < in->batch_size; ++b) {
      const float* dy = Sample(out_grad, b);
      float* dx = Sample(in_grad, b);
      pool_for_each_window(pool, [&](int32_t p, int32_t window) {
        const float g = dy[p] * r;
        for (int32_t ky = 0; ky < py; ++ky) {
          for (int32_t kx = 0; kx < px; ++kx) dx[window + ky * X + kx] += g;
        }
      });
    }
  }
  // No forward computes the two deviation kinds; their gradient stays zero.
  return 1;
}

// Differentiates gain * (x - mean) / std + bias over groups of norm_dim values, counting the
// dependence of mean and std on x. gain and bias have norm_dim entries shared by all groups, so
// their gradients collect over groups and samples.
int layerNorm_backward(LayerNorm* layer, Feature* in_grad, const Feature* out_grad,
                       const Feature* in, const Feature* /*out*/, bool /*training*/) {
  check_layerNorm_shape(layer, in);
  CheckOutGrad(out_grad, in, layer->output_dim);
  SetSizeFloat32Feature(in_grad, in->batch_size, 1, layer->input_dim);
  const int32_t N = layer->norm_dim;
  const int32_t G = layer->input_dim / N;
  const float n_f = static_cast<float>(N);
  for (uint32_t b = 0; b < in->batch_size; ++b) {
    const float* x = Sample(in, b);
    const float* dy = Sample(out_grad, b);
    float* dx = Sample(in_grad, b);
    for (int32_t j = 0; j < G; ++j) {
      // The cached statistics lie G per sample: with G = 4, group 1 of sample 2 is entry 9.
      const int32_t cache_idx = G * static_cast<int32_t>(b) + j;
      const float mean = layer->group_mean[cache_idx];
      const float std_dev = layer->group_std[cache_idx];
      const int64_t g0 = static_cast<int64_t>(j) * N;
      // A carries the gradient through the deviation and B through the mean; both need the whole
      // group before any dx can be written. For x = (1, 3), mean 2, std 1, gain 1 and dy = (1, 0):
      // A = 0.5, B = -0.5 and dx = (0, 0), as two values always normalize to -1 and 1.
      float A = 0.0f, B = 0.0f;
      for (int32_t k = 0; k < N; ++k) {
        const float x_hat = (x[g0 + k] - mean) / std_dev;
        layer->gain_grad[k] += dy[g0 + k] * x_hat;
        layer->bias_grad[k] += dy[g0 + k];
        const float t = -(dy[g0 + k] * layer->gain[k]) / (std_dev * n_f);
        A += t * x_hat;
        B += t;
      }
      for (int32_t k = 0; k < N; ++k) {
        dx[g0 + k] = (x[g0 + k] - mean) * A / std_dev + B + layer->gain[k] * dy[g0 + k] / std_dev;
      }
    }
  }
  return 1;
}

// Works channel by channel, with statistics taken over the L positions of all samples. A first
// sweep over the batch gathers the sums A and B, a second one writes dx from them.
int batchNorm_backward(BatchNorm* layer, Feature* in_grad, const Feature* out_grad,
                       const Feature* in, const Feature* /*out*/, bool /*training*/) {
  const int32_t C = layer->input_dim_channel;
  // Without channels there is nothing to differentiate; in_grad is only sized and the shape checks
  // are skipped.
  if (C <= 0) {
    SetSizeFloat32Feature(in_grad, in->batch_size, 1, layer->input_dim);
    return 1;
  }
  check_batchNorm_shape(layer, in);
  CheckOutGrad(out_grad, in, layer->output_dim);
  SetSizeFloat32Feature(in_grad, in->batch_size, 1, layer->input_dim);
  const int32_t L = layer->input_dim_len;
  const uint32_t n = in->batch_size;
  const float r = 1.0f / static_cast<float>(static_cast<int64_t>(L) * n);
  for (int32_t c = 0; c < C; ++c) {
    const int64_t offset = static_cast<int64_t>(c) * L;
    const float invstd = batchNorm_invstd(layer->batch_var[c]);
    const float mean = layer->batch_mean[c];
    float A = 0.0f, B = 0.0f;
    for (uint32_t b = 0; b < n; ++b) {
      const float* x = Sample(in, b) + offset;
      const float* dy = Sample(out_grad, b) + offset;
      for (int32_t k = 0; k < L; ++k) {
        A += (x[k] - mean) * dy[k];
        B += dy[k];
      }
    }
    const float d = invstd * invstd * A * r;
    const float scale = invstd * layer->gain[c];
    for (uint32_t b = 0; b < n; ++b) {
      const float* x = Sample(in, b) + offset;
      const float* dy = Sample(out_grad, b) + offset;
      float* dx = Sample(in_grad, b) + offset;
      // In training mode the mean and variance depend on the inputs, so their share is taken out;
      // otherwise they count as constants. With x = (1, 3), mean 2, invstd 1, gain 1 and dy = (1,
      // 0), training gives dx = (0, 0) and the other branch (1, 0).
      if (layer->training_mode) {
        for (int32_t k = 0; k < L; ++k) dx[k] = (dy[k] - (B * r + d * (x[k] - mean))) * scale;
      } else {
        for (int32_t k = 0; k < L; ++k) dx[k] = dy[k] * invstd * layer->gain[c];
      }
    }
    // A * invstd is the sum of dy times the normalized input. Both modes add to the parameter
    // gradients.
    layer->gain_grad[c] += A * invstd;
    layer->bias_grad[c] += B;
  }
  return 1;
}

// Writes the gradient of the loss with respect to the scores, one row per sample. The target holds
// the class index as the first int16 value of each row, and it is range-checked before it indexes
// the row.
int amSoftmaxLoss_backward(AMSoftmaxLoss* loss, Feature* scores_grad, const Feature* target,
                           const Feature* scores, const Feature* /*loss_values*/,
                           bool /*training*/) {
  CHECK((target->type == INT16_FEATURE));
  const int64_t input_dim = scores->dim;
  CHECK((input_dim == loss->input_dim));
  SetSizeFloat32Feature(scores_grad, scores->batch_size, 1, loss->input_dim);
  const int32_t classes = loss->input_dim;
  const float s = loss->s, m = loss->m;
  for (uint32_t b = 0; b < scores->batch_size && classes > 0; ++b) {
    const int32_t label = GetDataFromInt16Feature(target, b, 0)[0];
    CHECK((label >= 0 && label < loss->input_dim));
    float* g = Sample(scores_grad, b);
    const AMSoftmaxTerms t = amSoftmaxLoss_terms(Sample(scores, b), classes, label, s, m, g);
    const float denominator = t.target + t.others;
    // amSoftmaxLoss_terms has left the per-class terms in g; here they become shares of the
    // denominator, scaled by s. The label's entry is replaced below, since its own term carries
    // the margin.
    for (int32_t j = 0; j < classes; ++j) g[j] = s * g[j] / denominator;
    // A leading target's share is 1 / (1 + others): 1 minus it is formed as
    // others / (1 + others), without the cancellation.
    g[label] = t.shift == t.margin_logit ? -s * (t.others / denominator)
                                         : s * (t.target / denominator - 1.0f);
  }
  return 1;
}

// Runs the two parts in reverse: the loss fills scores_grad from the scores stored in the layer,
// then the affine pass turns that into in_grad and its weight gradients. The result is 1 only for
// the AM-softmax kind.
int lossWithAffine_backward(LossWithAffine* layer, Feature* in_grad, const Feature* target,
                            const Feature* in, const Feature* loss_values, bool training) {
  SetSizeFloat32Feature(in_grad, in->batch_size, 1, layer->input_dim);
  const bool has_loss = layer->loss_kind == AMSoftmaxLossKind;
  if (has_loss) {
    CHECK((layer->loss) != NULL);
    amSoftmaxLoss_backward(layer->loss, &layer->scores_grad, target, &layer->scores, loss_values,
                           training);
  }
  affineTransform_backward(&layer->affineTransform, in_grad, &layer->scores_grad, in,
                           &layer->scores, training);
  return has_loss ? 1 : 0;
}

int cal_params_size_activation(const Activation* /*layer*/, int* count) {
  *count = 0;
  return 1;
}

// One weight per input and output pair, plus one bias per output if used: 128 inputs and 2 outputs
// with bias make 258.
int cal_params_size_affineTransform(const AffineTransform* layer, int* count) {
  const int64_t n = static_cast<int64_t>(layer->input_dim) * layer->output_dim +
                    (layer->use_bias ? layer->output_dim : 0);
  *count = static_cast<int>(n);
  return 1;
}

// The 1 is the filter's bias: 8 filters of 3 x 3 over one channel have 8 * (9 + 1) = 80
// parameters.
int cal_params_size_convolution(const ConvolutionLayer* layer, int* count) {
  const int64_t n =
      static_cast<int64_t>(layer->num_filter) *
      (static_cast<int64_t>(layer->patch_size_x) * layer->patch_size_y * layer->input_dim_channel +
       1);
  *count = static_cast<int>(n);
  return 1;
}

int cal_params_size_pool(const Pool* /*layer*/, int* count) {
  *count = 0;
  return 1;
}

// One gain and one bias per position in a group, however many groups the input has.
int cal_params_size_layerNorm(const LayerNorm* layer, int* count) {
  *count = 2 * layer->norm_dim;
  return 1;
}

// One gain and one bias per channel; the mean and variance are not counted.
int cal_params_size_batchNorm(const BatchNorm* layer, int* count) {
  *count = 2 * layer->input_dim_channel;
  return 1;
}

int cal_params_size_amSoftmaxLoss(const AMSoftmaxLoss* /*layer*/, int* count) {
  *count = 0;
  return 1;
}

int cal_params_size_lossWithAffine(const LossWithAffine* layer, int* count) {
  return cal_params_size_affineTransform(&layer->affineTransform, count);
}

int zero_grad(FloatDataSection* section) {
  // Returns ahead of the null check, so an empty section may have no data.
  if (section->length <= 0) return 1;
  CHECK((section->data) != NULL);
  std::fill(section->data, section->data + section->length, 0.0f);
  return 1;
}

int zero_grad_affineTransform(AffineTransform* layer) { return ZeroGradIfParams(layer); }

int zero_grad_convolution(ConvolutionLayer* layer) { return ZeroGradIfParams(layer); }

int zero_grad_layerNorm(LayerNorm* layer) { return ZeroGradIfParams(layer); }

int zero_grad_batchNorm(BatchNorm* layer) { return ZeroGradIfParams(layer); }

// The gradients live in the nested affine transform, so its deltas are cleared, while the
// parameter count tested is the wrapper's own.
int zero_grad_lossWithAffine(LossWithAffine* layer) {
  return layer->num_params > 0 ? zero_grad(&layer->affineTransform.deltas) : 1;
}

int zero_grad_pool(Pool* /*layer*/) { return 1; }
int zero_grad_activation(Activation* /*layer*/) { return 1; }
int zero_grad_amSoftmaxLoss(AMSoftmaxLoss* /*layer*/) { return 1; }

namespace {

// Computes param - gradient * learning_rate with a single rounding. step_SGD and
// step_SGD_is_finite share it, so the check sees exactly the value the step would store.
float SgdStep(float param, float gradient, float learning_rate) {
  return std::fma(-gradient, learning_rate, param);
}

}  // namespace

// Updates params in place and leaves deltas as they are: without a zero_grad, the next backward
// adds to the old gradients.
int step_SGD(FloatDataSection* params, FloatDataSection* deltas, float learning_rate) {
  CHECK((params->length == deltas->length));
  for (int32_t i = 0; i < params->length; ++i) {
    params->data[i] = SgdStep(params->data[i], deltas->data[i], learning_rate);
  }
  return 1;
}

// A dry run of step_SGD that changes nothing. A finite gradient can still fail: 1e38 at a rate of
// 10 exceeds the float range. Unequal lengths give false here, where step_SGD fails its check. The
// weight normalization that may follow an affine step is not covered.
bool step_SGD_is_finite(const FloatDataSection* params, const FloatDataSection* deltas,
                        float learning_rate) {
  if (params->length != deltas->length) return false;
  for (int32_t i = 0; i < params->length; ++i) {
    const float g = deltas->data[i];
    if (!std::isfinite(g) || !std::isfinite(SgdStep(params->data[i], g, learning_rate))) return false;
  }
  return true;
}

int step_SGD_affineTransform(AffineTransform* layer, float learning_rate) {
  step_SGD(&layer->params, &layer->deltas, learning_rate);
  // Must follow the update, because the step moves the weights off their normalized form.
  if (layer->normalize_weight) affineTransform_normalize_weight(layer);
  return 1;
}

int step_SGD_convolution(ConvolutionLayer* layer, float learning_rate) {
  return step_SGD(&layer->params, &layer->deltas, learning_rate);
}

int step_SGD_layerNorm(LayerNorm* layer, float learning_rate) {
  return step_SGD(&layer->params, &layer->deltas, learning_rate);
}

int step_SGD_batchNorm(BatchNorm* layer, float learning_rate) {
  return step_SGD(&layer->params, &layer->deltas, learning_rate);
}

// Goes through the affine step rather than plain step_SGD, so weight normalization applies to the
// final layer too.
int step_SGD_lossWithAffine(LossWithAffine* layer, float learning_rate) {
  return step_SGD_affineTransform(&layer->affineTransform, learning_rate);
}

int step_SGD_pool(Pool* /*layer*/, float /*learning_rate*/) { return 1; }
int step_SGD_activation(Activation* /*layer*/, float /*learning_rate*/) { return 1; }
int step_SGD_amSoftmaxLoss(AMSoftmaxLoss* /*layer*/, float /*learning_rate*/) { return 1; }

int set_training_mode_activation(Activation* layer, bool training) {
  return SetTrainingMode(layer, training);
}
int set_training_mode_affineTransform(AffineTransform* layer, bool training) {
  return SetTrainingMode(layer, training);
}
int set_training_mode_convolution(ConvolutionLayer* layer, bool training) {
  return SetTrainingMode(layer, training);
}
int set_training_mode_pool(Pool* layer, bool training) { return SetTrainingMode(layer, training); }
int set_training_mode_layerNorm(LayerNorm* layer, bool training) {
  return SetTrainingMode(layer, training);
}
int set_training_mode_batchNorm(BatchNorm* layer, bool training) {
  return SetTrainingMode(layer, training);
}
int set_training_mode_amSoftmaxLoss(AMSoftmaxLoss* layer, bool training) {
  return SetTrainingMode(layer, training);
}
// Sets the wrapper's flag only; the nested affine transform and the loss keep theirs.
int set_training_mode_lossWithAffine(LossWithAffine* layer, bool training) {
  return SetTrainingMode(layer, training);
}
int set_training_mode_nllLoss(NllLoss* layer, bool training) {
  return SetTrainingMode(layer, training);
}
