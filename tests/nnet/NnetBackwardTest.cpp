// Backward passes against central differences of the forward passes, for every
// layer kind and configuration that trains; the AM-softmax loss and gradient at
// the scales networks train with, and layer normalisation far from zero, against
// double references; accumulation and clearing of the parameter gradients; the
// kinks where a difference quotient cannot judge; the SGD step, the parameter
// counts and the training flags; and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "nnet/FastNet.h"
#include "nnet/NnetBackward.h"
#include "nnet/NnetForward.h"
#include "nnet/NnetLayers.h"
#include "support/LogCapture.h"
#include "support/NnetFixtures.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// PoolOfUnknownTypeFails hands this tag to IsCheckLine; the other expected log lines spell the
// same text out in full.
constexpr char kTag[] = "kivwordspot[---]";

// Fills from a seeded mt19937, whose sequence the standard fixes, so a seed gives the same inputs
// with every library. The default range yields values from -1 up to, but not including, 1.
std::vector<float> Uniform(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::vector<float> v(n);
  // The shift keeps 24 random bits and the factor is 2^-24, so the fraction lies in [0, 1) and
  // fits a float's significand without rounding. A fraction of 0.75 in the default range gives -1
  // + 2 * 0.75 = 0.5.
  for (float& x : v) x = lo + (hi - lo) * static_cast<float>((gen() >> 8) * (1.0 / 16777216.0));
  return v;
}

// Magnitudes of at least 0.1: no value sits on the kink of a rectifier.
std::vector<float> AwayFromZero(size_t n, uint32_t seed) {
  std::vector<float> v = Uniform(n, seed);
  // Maps |x| from [0, 1] onto [0.1, 1] and keeps the sign: -0.5 becomes -0.55. The difference step
  // of 1e-3 therefore cannot carry a value across zero.
  for (float& x : v) x = std::copysign(0.1f + 0.9f * std::fabs(x), x);
  return v;
}

// Distinct values 0.05 apart, shuffled: every pooling window has one clear winner.
std::vector<float> DistinctShuffled(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  // Centres the values near zero: n = 4 gives -0.1, -0.05, 0 and 0.05 before the shuffle. The gap
  // is far wider than the difference step, so moving one value does not change which input wins a
  // window.
  for (size_t i = 0; i < n; ++i) v[i] = 0.05f * (static_cast<float>(i) - n / 2.0f);
  std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  return v;
}

// ---------------------------------------------------------------------------
// A layer under the gradient check

struct Subject {
  // Widths of one sample; the tests multiply them by kBatch to size their features.
  int32_t in_dim = 0, out_dim = 0;
  // The functions of the builders below capture raw pointers into the layer, so they are valid
  // only while keep, or a copy of it, holds that layer.
  std::function<void(const Feature* in, Feature* out)> forward;
  // Writes in_grad and adds to deltas. The arguments out_grad, in and out must belong to the same
  // batch, with the forward run first, since a layer such as the max pool reads what that forward
  // cached.
  std::function<void(Feature* in_grad, const Feature* out_grad, const Feature* in,
                     const Feature* out)>
      backward;
  // The tests call this before the first backward, because parameter gradients add up from call to
  // call.
  std::function<void()> zero_grad;
  FloatDataSection* params = nullptr;  // the block it trains; null for none
  // Runs parallel to params: entry k is the gradient of parameter k. Null together with params.
  FloatDataSection* deltas = nullptr;
  // Leading unit_rows rows of unit_cols parameters that the forward keeps at unit
  // length.
  int32_t unit_rows = 0, unit_cols = 0;
  // A loss sums its outputs and takes no output gradient.
  bool loss = false;
  // Draws the input batch. Layers with kinks or ties replace the default, since a difference taken
  // across a kink matches neither side's slope.
  std::function<std::vector<float>(size_t n, uint32_t seed)> inputs = [](size_t n, uint32_t s) {
    return Uniform(n, s);
  };
  std::shared_ptr<void> keep;  // owns the layer and whatever else the calls need
};

// The pointer is later stored in Subject::keep as shared_ptr<void>. The deleter made here survives
// that conversion, so the Owned<Layer> is still destroyed with its real type.
template <class Layer>
std::shared_ptr<Owned<Layer>> Make() {
  return std::make_shared<Owned<Layer>>();
}

// Builds a five-wide activation without parameters; params and deltas stay null, so the gradient
// test checks the inputs alone.
Subject ActivationSubject(int32_t kind, float neg_slope = 0.0f) {
  auto act = Make<Activation>();
  LoadActivation(act->get(), kind, 5, neg_slope);
  Subject s;
  s.in_dim = s.out_dim = 5;
  Activation* a = act->get();
  s.forward = [a](const Feature* in, Feature* out) { activation_forward(a, in, out, true); };
  s.backward = [a](Feature* dx, const Feature* dy, const Feature* in, const Feature* out) {
    activation_backward(a, dx, dy, in, out, true);
  };
  s.zero_grad = [a] { zero_grad_activation(a); };
  // At zero these two have a different slope on each side. RectifiersPassNothingOrTheSlopeAtZero
  // covers that point with fixed numbers instead.
  if (kind == ReLU || kind == LeakyReLU) s.inputs = AwayFromZero;
  s.keep = act;
  return s;
}

// Three outputs of four inputs: 3 * 4 = 12 weights, followed by 3 biases when use_bias is set,
// hence 15 or 12 values.
Subject AffineSubject(bool use_bias, bool normalize_weight) {
  auto owned = Make<AffineTransform>();
  AffineTransform* a = owned->get();
  LoadAffine(a, 3, 4, use_bias, normalize_weight, Uniform(use_bias ? 15 : 12, 11));
  // The gradient test copies the parameters before its first forward and projects with those
  // copies as unit vectors. Rows left at another length would be rewritten by the forward, and the
  // projection would then use the wrong vectors.
  if (normalize_weight) affineTransform_normalize_weight(a);
  Subject s;
  s.in_dim = 4;
  s.out_dim = 3;
  s.forward = [a](const Feature* in, Feature* out) { affineTransform_forward(a, in, out, true); };
  s.backward = [a](Feature* dx, const Feature* dy, const Feature* in, const Feature* out) {
    affineTransform_backward(a, dx, dy, in, out, true);
  };
  s.zero_grad = [a] { zero_grad_affineTransform(a); };
  s.params = &a->params;
  s.deltas = &a->deltas;
  if (normalize_weight) {
    // Covers the twelve weights only; the biases after them are not normalised and keep their full
    // gradient.
    s.unit_rows = 3;
    s.unit_cols = 4;
  }
  s.keep = owned;
  return s;
}

// The flag selects which of two forwards is differenced. Both are held against the same
// convolution_backward, so that backward has to agree with either of them.
Subject ConvolutionSubject(const ConvGeometry& g, bool engine) {
  auto owned = Make<ConvolutionLayer>();
  ConvolutionLayer* c = owned->get();
  // One block holds the weights and then one bias for each filter.
  LoadConvolution(c, g, Uniform(g.num_weights() + g.filters, 12));
  Subject s;
  s.in_dim = g.input_dim();
  s.out_dim = g.output_dim();
  s.forward = [c, engine](const Feature* in, Feature* out) {
    engine ? convolution_forward_nnpack(c, in, out, true) : convolution_forward(c, in, out, true);
  };
  s.backward = [c](Feature* dx, const Feature* dy, const Feature* in, const Feature* out) {
    convolution_backward(c, dx, dy, in, out, true);
  };
  s.zero_grad = [c] { zero_grad_convolution(c); };
  s.params = &c->params;
  s.deltas = &c->deltas;
  s.keep = owned;
  return s;
}

Subject PoolSubject(int32_t type, const PoolGeometry& g) {
  auto owned = Make<Pool>();
  Pool* p = owned->get();
  LoadPool(p, type, g);
  Subject s;
  s.in_dim = g.input_dim();
  s.out_dim = g.output_dim();
  s.forward = [p](const Feature* in, Feature* out) { pool_forward(p, in, out, true); };
  s.backward = [p](Feature* dx, const Feature* dy, const Feature* in, const Feature* out) {
    pool_backward(p, dx, dy, in, out, true);
  };
  s.zero_grad = [p] { zero_grad_pool(p); };
  // With equal inputs in a window the winner could switch under the step, and the quotient would
  // mix two branches.
  if (type == MaxPool) s.inputs = DistinctShuffled;
  s.keep = owned;
  return s;
}

Subject LayerNormSubject() {
  auto owned = Make<LayerNorm>();
  LayerNorm* l = owned->get();
  // Four parameters from each list, stored one list after the other. The first list is drawn
  // between 0.5 and 1.5, clear of zero.
  LoadLayerNorm(l, 8, 4, Uniform(4, 13, 0.5f, 1.5f), Uniform(4, 14));
  Subject s;
  s.in_dim = s.out_dim = 8;
  s.forward = [l](const Feature* in, Feature* out) { layerNorm_forward(l, in, out, true); };
  s.backward = [l](Feature* dx, const Feature* dy, const Feature* in, const Feature* out) {
    layerNorm_backward(l, dx, dy, in, out, true);
  };
  s.zero_grad = [l] { zero_grad_layerNorm(l); };
  s.params = &l->params;
  s.deltas = &l->deltas;
  s.keep = owned;
  return s;
}

// Two channels of length 3 give six values per sample but four parameters, a gain and an offset
// for each channel. The last two lists are the running means and variances.
Subject BatchNormSubject(bool training) {
  auto owned = Make<BatchNorm>();
  BatchNorm* l = owned->get();
  LoadBatchNorm(l,
                {2, 3, 0.1f, training, {1.5f, 0.7f}, {0.2f, -0.3f}, {0.1f, -0.2f}, {0.8f, 1.3f}});
  Subject s;
  s.in_dim = s.out_dim = 6;
  // The final argument is false in the training case too: the flag stored in the layer by
  // LoadBatchNorm decides the mode. BatchNormBackwardFollowsTheLayersOwnFlag tests the opposite
  // mismatch.
  s.forward = [l](const Feature* in, Feature* out) { batchNorm_forward(l, in, out, false); };
  s.backward = [l](Feature* dx, const Feature* dy, const Feature* in, const Feature* out) {
    batchNorm_backward(l, dx, dy, in, out, false);
  };
  s.zero_grad = [l] { zero_grad_batchNorm(l); };
  s.params = &l->params;
  s.deltas = &l->deltas;
  s.keep = owned;
  return s;
}

// The scale and margin the networks train with.
constexpr float kScale = 30.0f, kMargin = 0.2f;
const std::vector<int16_t> kLossLabels = {2, 0, 3};

struct LossState {
  Owned<AMSoftmaxLoss> loss;
  Owned<LossWithAffine> with_affine;
  LabelFeature target{kLossLabels};
};

// Cosines near 0 with the target ahead by the margin, as early in training: at
// s = 30 the probabilities then spread between 0 and 1 instead of sitting at the
// ends, where any gradient formula gives about 0 or s.
std::vector<float> EarlyTrainingScores(size_t n, uint32_t seed) {
  std::vector<float> z = Uniform(n, seed, -0.15f, 0.15f);
  const size_t classes = n / kLossLabels.size();
  for (size_t b = 0; b < kLossLabels.size(); ++b) z[b * classes + kLossLabels[b]] += kMargin;
  return z;
}

Subject AMSoftmaxSubject() {
  auto state = std::make_shared<LossState>();
  AMSoftmaxLoss* l = state->loss.get();
  LoadAMSoftmaxLoss(l, 4, kScale, kMargin);
  const Feature* target = state->target.get();
  Subject s;
  s.in_dim = 4;
  s.out_dim = 1;
  s.loss = true;
  s.inputs = EarlyTrainingScores;
  s.forward = [l, target](const Feature* in, Feature* out) {
    amSoftmaxLoss_forward(l, in, target, out, true);
  };
  s.backward = [l, target](Feature* dx, const Feature*, const Feature* in, const Feature* out) {
    amSoftmaxLoss_backward(l, dx, target, in, out, true);
  };
  s.zero_grad = [l] { zero_grad_amSoftmaxLoss(l); };
  s.keep = state;
  return s;
}

Subject LossWithAffineSubject() {
  auto state = std::make_shared<LossState>();
  LossWithAffine* l = state->with_affine.get();
  LoadLossWithAffine(l, 4, 5, Uniform(20, 15), true, kScale, kMargin);
  const Feature* target = state->target.get();
  Subject s;
  s.in_dim = 5;
  s.out_dim = 1;
  s.loss = true;
  s.forward = [l, target](const Feature* in, Feature* out) {
    lossWithAffine_forward(l, in, target, out, true);
  };
  s.backward = [l, target](Feature* dx, const Feature*, const Feature* in, const Feature* out) {
    lossWithAffine_backward(l, dx, target, in, out, true);
  };
  s.zero_grad = [l] { zero_grad_lossWithAffine(l); };
  s.params = &l->affineTransform.params;
  s.deltas = &l->affineTransform.deltas;
  s.unit_rows = 4;
  s.unit_cols = 5;
  s.keep = state;
  return s;
}

// Holds a builder instead of a finished subject, so each test gets a new layer and no gradients or
// caches carry over from another.
struct GradCase {
  const char* name;
  std::function<Subject()> make;
};

// Cases print as their names.
void PrintTo(const GradCase& c, std::ostream* os) { *os << c.name; }

// Tied to the three labels in LossState, and it must stay at 8 or below, the most samples that the
// caching layers accept.
constexpr uint32_t kBatch = 3;

// Steps of 1e-3 (relative above 1) against the float rounding of the forwards: a
// difference quotient then errs by at most a few 1e-4 here, under a third of
// the tolerance below, while a dropped term, a wrong sign or a gradient off by 1 %
// exceeds it.
constexpr float kStep = 1e-3f;
constexpr double kRelTol = 5e-3;
// Carries the comparison when both gradients are near zero, where a purely relative limit would
// shrink below the rounding noise.
constexpr double kAbsTol = 5e-4;

::testing::AssertionResult Agree(const char* what, size_t index, double analytic, double numeric) {
  // For 1 against 1.01 the limit is 0.0005 + 0.005 * 1.01 = 0.00555, so the gap of 0.01 fails.
  const double limit = kAbsTol + kRelTol * std::max(std::fabs(analytic), std::fabs(numeric));
  // A NaN on either side makes this comparison false and so counts as a disagreement.
  if (std::fabs(analytic - numeric) <= limit) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << what << " " << index << ": backward " << analytic << ", central difference " << numeric;
}

// Derivative along one float value; eval gives the objective with the value
// replaced. Divides by the step that the float values actually took.
double CentralDifference(float value, const std::function<double(float)>& eval) {
  // A value of 2.5 moves by 0.0025; values up to 1 in magnitude move by 0.001.
  const float h = kStep * std::max(1.0f, std::fabs(value));
  const float up = value + h, down = value - h;
  return (eval(up) - eval(down)) / (static_cast<double>(up) - static_cast<double>(down));
}

// Reduces a layer to one number, J = sum of w[i] * y[i]. The derivative of J by output i is w[i],
// so a backward given w as output gradient must return the derivatives of J by the inputs and
// parameters, which central differences of Objective measure independently.
class GradientTest : public FastnetTrackedTest, public ::testing::WithParamInterface<GradCase> {
 protected:
  // The sum of the outputs weighted by w, in double over the float outputs. Each
  // evaluation starts from the given parameters: a forward may rewrite them.
  static double Objective(Subject& s, const Feature* in, const std::vector<float>& w,
                          const std::vector<float>& params) {
    // Without this a forward that renormalises its rows would leave changed parameters behind, and
    // the two evaluations of one quotient would start from different points.
    if (s.params != nullptr) std::copy(params.begin(), params.end(), s.params->data);
    FloatFeature out(kBatch, s.out_dim);
    s.forward(in, out.get());
    const std::vector<float> y = out.values();
    double j = 0.0;
    // The difference of two nearly equal sums is divided by about 0.002, which magnifies any
    // rounding 500 times; summing in double keeps this step from adding to that of the forward.
    for (size_t i = 0; i < y.size(); ++i) j += static_cast<double>(w[i]) * y[i];
    return j;
  }

  // Returns a copy, so later forwards cannot change it. A layer without parameters gives an empty
  // vector, and the parameter loop then does nothing.
  static std::vector<float> Params(const Subject& s) {
    if (s.params == nullptr) return {};
    return {s.params->data, s.params->data + s.params->length};
  }
  static std::vector<float> Deltas(const Subject& s) {
    if (s.deltas == nullptr) return {};
    return {s.deltas->data, s.deltas->data + s.deltas->length};
  }

  // The output gradient: w, or nothing that matters for a loss.
  static std::vector<float> Weights(const Subject& s) {
    // Uneven weights make the outputs distinguishable: with equal ones, a backward that swapped
    // two outputs could go unnoticed. The seed differs from that of the inputs.
    return s.loss ? std::vector<float>(kBatch * s.out_dim, 1.0f) : Uniform(kBatch * s.out_dim, 22);
  }
};

// Runs forward, clear and backward once and copies both gradients. Only then does it move the
// inputs and parameters one at a time, since each evaluation runs the forward again and overwrites
// whatever it caches.
TEST_P(GradientTest, BackwardMatchesCentralDifferencesOfTheForward) {
  Subject s = GetParam().make();
  FloatFeature in(kBatch, s.in_dim, s.inputs(kBatch * s.in_dim, 21));
  const std::vector<float> w = Weights(s);
  FloatFeature out_grad(kBatch, s.out_dim, w);
  // Taken before the first forward; every later evaluation starts from exactly these values.
  const std::vector<float> params = Params(s);

  FloatFeature out(kBatch, s.out_dim);
  s.forward(in.get(), out.get());
  // Leaves the deltas holding the gradient of one backward alone.
  s.zero_grad();
  FloatFeature in_grad(kBatch, s.in_dim);
  in_grad.fill(1e30f);  // every value must be written, none added to
  s.backward(in_grad.get(), out_grad.get(), in.get(), out.get());
  ASSERT_EQ(in_grad.get()->batch_size, kBatch);
  ASSERT_EQ(in_grad.get()->dim, static_cast<uint32_t>(s.in_dim));
  // Copied before the difference loops, which reuse the layer.
  const std::vector<float> dx = in_grad.values();
  const std::vector<float> deltas = Deltas(s);
  std::vector<double> dp(deltas.begin(), deltas.end());
  // Rows that the forward renormalises see only the part of their gradient that
  // keeps them at unit length: (I - w w^T) g.
  for (int32_t r = 0; r < s.unit_rows; ++r) {
    // The unit rows lead the block, so row r starts at r * unit_cols and the two loops never reach
    // the biases behind them.
    const float* row = params.data() + r * s.unit_cols;
    double* g = dp.data() + r * s.unit_cols;
    double along = 0.0;
    // The projection length needs the unmodified gradient, so this loop has to finish before the
    // next one changes g.
    for (int32_t k = 0; k < s.unit_cols; ++k) along += g[k] * row[k];
    // For a row (0.6, 0.8) and a gradient (1, 0), along is 0.6 and the result is (0.64, -0.48),
    // which is at right angles to the row.
    for (int32_t k = 0; k < s.unit_cols; ++k) g[k] -= along * row[k];
  }

  // Walks over the inputs of all samples, so a layer that mixes samples is checked across the
  // whole batch.
  for (size_t i = 0; i < dx.size(); ++i) {
    float* value = in.data() + i;
    const float saved = *value;
    const double numeric = CentralDifference(saved, [&](float v) {
      *value = v;
      // The input was changed in place and is put back after this call, so each quotient moves
      // exactly one value.
      const double j = Objective(s, in.get(), w, params);
      *value = saved;
      return j;
    });
    EXPECT_TRUE(Agree("input", i, dx[i], numeric));
  }
  for (size_t k = 0; k < params.size(); ++k) {
    // The move is made in a copy that Objective loads into the layer. If the forward then rescales
    // the row, the quotient sees only the turn of the row and not its change of length, which is
    // what the projected dp describes.
    const double numeric = CentralDifference(params[k], [&](float v) {
      std::vector<float> moved = params;
      moved[k] = v;
      return Objective(s, in.get(), w, moved);
    });
    EXPECT_TRUE(Agree("parameter", k, dp[k], numeric));
  }
}

// A second backward of the same batch adds the same gradients again and rewrites
// the input gradient; clearing empties them.
class ParameterGradientTest : public GradientTest {};

// Needs one forward only: both backward calls work on the same outputs and caches.
TEST_P(ParameterGradientTest, AccumulateUntilCleared) {
  Subject s = GetParam().make();
  // Only cases with parameters may be listed for this suite.
  ASSERT_NE(s.params, nullptr);
  FloatFeature in(kBatch, s.in_dim, s.inputs(kBatch * s.in_dim, 31));
  FloatFeature out_grad(kBatch, s.out_dim, Weights(s));
  FloatFeature out(kBatch, s.out_dim);
  FloatFeature in_grad(kBatch, s.in_dim);
  s.forward(in.get(), out.get());
  s.zero_grad();
  s.backward(in_grad.get(), out_grad.get(), in.get(), out.get());
  const std::vector<float> once = Deltas(s), dx_once = in_grad.values();
  s.backward(in_grad.get(), out_grad.get(), in.get(), out.get());
  std::vector<double> twice_expected;
  for (const float d : once) twice_expected.push_back(2.0 * d);
  ExpectValuesNear(Deltas(s), twice_expected, 1e-5);
  // Exact equality, since the second call repeats the same computation; an input gradient that
  // accumulated would have doubled.
  EXPECT_EQ(in_grad.values(), dx_once);
  // Zero gradients would satisfy both the doubling and the clearing check, so at least one must be
  // non-zero.
  EXPECT_TRUE(std::any_of(once.begin(), once.end(), [](float d) { return d != 0.0f; }));
  s.zero_grad();
  EXPECT_EQ(Deltas(s), std::vector<float>(once.size(), 0.0f));
}

// Instantiated for GradientTest alone, as ParameterGradientTest requires a parameter block.
const GradCase kCasesWithoutParameters[] = {
    {"Sigmoid", [] { return ActivationSubject(Sigmoid); }},
    {"ReLU", [] { return ActivationSubject(ReLU); }},
    {"LeakyReLU", [] { return ActivationSubject(LeakyReLU, 0.2f); }},
    {"Softmax", [] { return ActivationSubject(Softmax); }},
    {"L2Normalize", [] { return ActivationSubject(L2Normalize); }},
    {"LogSoftmax", [] { return ActivationSubject(LogSoftmax); }},
    {"MaxPoolOverlapping",
     [] {
       // Windows of 2 by 2 move by one, so neighbours share inputs and several output gradients
       // can meet at one input.
       return PoolSubject(MaxPool, {4, 3, 2, 2, 2, 1, 1});
     }},
    {"MaxPoolStrided",
     [] {
       // Windows of 2 by 2 move by two, so no input belongs to more than one window.
       return PoolSubject(MaxPool, {4, 4, 1, 2, 2, 2, 2});
     }},
    {"AvgPool",
     [] {
       return PoolSubject(AvgPool, {5, 3, 2, 2, 3, 2, 1});
     }},
    {"AMSoftmaxLoss", [] { return AMSoftmaxSubject(); }},
};

// Instantiated for both suites: the gradients are compared with differences and also tested for
// accumulation.
const GradCase kCasesWithParameters[] = {
    {"AffineWithBias", [] { return AffineSubject(true, false); }},
    {"AffineWithoutBias", [] { return AffineSubject(false, false); }},
    {"AffineNormalisedRows", [] { return AffineSubject(true, true); }},
    {"ConvolutionEngine",
     [] {
       return ConvolutionSubject({5, 4, 2, 3, 3, 2}, true);
     }},
    {"ConvolutionStridedDilated",
     [] {
       return ConvolutionSubject({7, 8, 2, 2, 3, 2, 2, 1, 1, 3}, false);
     }},
    {"LayerNorm", [] { return LayerNormSubject(); }},
    {"BatchNormTraining", [] { return BatchNormSubject(true); }},
    {"BatchNormEvaluation", [] { return BatchNormSubject(false); }},
    {"LossWithAffine", [] { return LossWithAffineSubject(); }},
};

// GoogleTest requires these names to be unique within an instantiation and made of letters, digits
// and underscores.
std::string CaseName(const ::testing::TestParamInfo<GradCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(WithoutParameters, GradientTest,
                         ::testing::ValuesIn(kCasesWithoutParameters), CaseName);
INSTANTIATE_TEST_SUITE_P(WithParameters, GradientTest, ::testing::ValuesIn(kCasesWithParameters),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(WithParameters, ParameterGradientTest,
                         ::testing::ValuesIn(kCasesWithParameters), CaseName);

// ---------------------------------------------------------------------------
// The loss and its gradient at the scales networks train with, against double

// From the same float scores and parameters: the loss as ln(1 + sum over j != y of
// e^(l_j - l_y)) (the logits differ by far less than the 709 that would overflow),
// the probabilities with the largest logit taken out, and the target's gradient as
// minus the sum of the others'.
struct AMSoftmaxReference {
  double loss;
  std::vector<double> grad;
};

AMSoftmaxReference ReferenceAMSoftmax(const std::vector<float>& z, size_t label, double s,
                                      double m) {
  std::vector<double> logit(z.size());
  for (size_t j = 0; j < z.size(); ++j) logit[j] = (z[j] - (j == label ? m : 0.0)) * s;
  const double top = *std::max_element(logit.begin(), logit.end());
  double denominator = 0.0, ahead = 0.0;
  for (size_t j = 0; j < z.size(); ++j) {
    denominator += std::exp(logit[j] - top);
    if (j != label) ahead += std::exp(logit[j] - logit[label]);
  }
  AMSoftmaxReference r{std::log1p(ahead), std::vector<double>(z.size())};
  double others = 0.0;
  for (size_t j = 0; j < z.size(); ++j) {
    if (j == label) continue;
    r.grad[j] = s * std::exp(logit[j] - top) / denominator;
    others += r.grad[j];
  }
  r.grad[label] = -others;
  return r;
}

// Relative to the value, or to 1e-30 below it: such terms are far beneath anything
// a training step sees, and near the bottom of float's range.
double RelativeError(double got, double want) {
  return std::fabs(got - want) / std::max(std::fabs(want), 1e-30);
}

// The worst relative errors measured over the cases below: 1.9e-6 for the loss,
// 3.4e-6 for the gradient, both at s = 64. They come from the float logits, whose
// rounding (64 * 2^-24 = 4e-6 at most) moves their exponentials as much.
constexpr double kLossRelBound = 2.5e-6;
constexpr double kGradRelBound = 4e-6;

struct AMSoftmaxAccuracyCase {
  const char* name;
  float s, m;
  std::vector<float> scores;
  int16_t label;
};

void PrintTo(const AMSoftmaxAccuracyCase& c, std::ostream* os) { *os << c.name; }

class AMSoftmaxAccuracyTest : public TrackedTest,
                              public ::testing::WithParamInterface<AMSoftmaxAccuracyCase> {};

// The second sample holds the classes in reverse: the same loss, the gradient
// reversed, and a mixed-up sample offset shows.
TEST_P(AMSoftmaxAccuracyTest, LossAndGradientMatchTheDoubleReference) {
  const AMSoftmaxAccuracyCase& c = GetParam();
  const int32_t classes = static_cast<int32_t>(c.scores.size());
  std::vector<float> reversed = c.scores;
  std::reverse(reversed.begin(), reversed.end());
  std::vector<float> both = c.scores;
  both.insert(both.end(), reversed.begin(), reversed.end());
  Owned<AMSoftmaxLoss> loss;
  LoadAMSoftmaxLoss(loss.get(), classes, c.s, c.m);
  FloatFeature scores(2, classes, both);
  LabelFeature target({c.label, static_cast<int16_t>(classes - 1 - c.label)});
  FloatFeature out(2, 1);
  FloatFeature grad(2, classes);
  EXPECT_EQ(amSoftmaxLoss_forward(loss.get(), scores.get(), target.get(), out.get(), true), 1);
  EXPECT_EQ(
      amSoftmaxLoss_backward(loss.get(), grad.get(), target.get(), scores.get(), out.get(), true),
      1);

  const AMSoftmaxReference r = ReferenceAMSoftmax(c.scores, c.label, c.s, c.m);
  double loss_error = 0.0, grad_error = 0.0;
  for (const float v : out.values()) {
    ASSERT_TRUE(std::isfinite(v));
    loss_error = std::max(loss_error, RelativeError(v, r.loss));
  }
  const std::vector<float> g = grad.values();
  for (size_t i = 0; i < g.size(); ++i) {
    ASSERT_TRUE(std::isfinite(g[i])) << "at " << i;
    const size_t j = i < c.scores.size() ? i : 2 * c.scores.size() - 1 - i;
    grad_error = std::max(grad_error, RelativeError(g[i], r.grad[j]));
  }
  EXPECT_LE(loss_error, kLossRelBound);
  EXPECT_LE(grad_error, kGradRelBound);
}

// Cosine-like scores with the target at +1 or -1 among others in [-1, 1].
const std::vector<float> kTargetAtPlusOne = {0.42f, -0.77f, 1.0f, -0.15f, 0.63f, -0.98f};
const std::vector<float> kTargetAtMinusOne = {0.42f, -0.77f, -1.0f, -0.15f, 0.63f, -0.98f};
// The others all well behind: a loss of 3e-7 at s = 30, 2e-10 at s = 64.
const std::vector<float> kTargetFarAhead = {0.3f, -0.2f, 1.0f, -0.9f, 0.1f, -1.0f};

INSTANTIATE_TEST_SUITE_P(
    Cases, AMSoftmaxAccuracyTest,
    ::testing::Values(
        AMSoftmaxAccuracyCase{"Scale4TargetAtPlusOne", 4, 0.2f, kTargetAtPlusOne, 2},
        AMSoftmaxAccuracyCase{"Scale4TargetAtMinusOne", 4, 0.2f, kTargetAtMinusOne, 2},
        AMSoftmaxAccuracyCase{"Scale30TargetAtPlusOne", 30, 0.2f, kTargetAtPlusOne, 2},
        AMSoftmaxAccuracyCase{"Scale30TargetAtMinusOne", 30, 0.2f, kTargetAtMinusOne, 2},
        AMSoftmaxAccuracyCase{"Scale30TargetFarAhead", 30, 0.2f, kTargetFarAhead, 2},
        // d = 22.5 and 0.75 * 30: the target shares the lead.
        AMSoftmaxAccuracyCase{"Scale30TargetTiesAnother", 30, 0.25f, {0.75f, 1, -0.5f}, 1},
        AMSoftmaxAccuracyCase{"Scale30WideMarginTargetAtPlusOne", 30, 0.6f, kTargetAtPlusOne, 2},
        AMSoftmaxAccuracyCase{"Scale30WideMarginTargetAtMinusOne", 30, 0.6f, kTargetAtMinusOne, 2},
        AMSoftmaxAccuracyCase{"Scale30WideMarginTargetAhead", 30, 0.6f, kTargetFarAhead, 2},
        AMSoftmaxAccuracyCase{"Scale64TargetAtPlusOne", 64, 0.35f, kTargetAtPlusOne, 2},
        AMSoftmaxAccuracyCase{"Scale64TargetAtMinusOne", 64, 0.35f, kTargetAtMinusOne, 2},
        AMSoftmaxAccuracyCase{"Scale64TargetFarAhead", 64, 0.35f, kTargetFarAhead, 2},
        AMSoftmaxAccuracyCase{
            "Scale64ScoresCrowdedNearOne", 64, 0.35f, {0.9f, -1, 0.95f, 0.99f, 0.2f}, 3},
        // The margin evens the odds: [-32, 32], where e^64 + e^41.6 - e^64 left
        // [0, 64.0002].
        AMSoftmaxAccuracyCase{"Scale64MarginEvensTwoClasses", 64, 0.35f, {1, 0.65f}, 0},
        // Scaled scores up to 120 and 179, beyond e^88.
        AMSoftmaxAccuracyCase{"Scale30BeyondOverflow", 30, 0.2f, {4, 3.5f, -2, 3.9f}, 1},
        AMSoftmaxAccuracyCase{"Scale64BeyondOverflow", 64, 0.35f, {2.5f, -1.5f, 2.8f}, 0},
        AMSoftmaxAccuracyCase{"OneClass", 30, 0.2f, {0.4f}, 0}),
    [](const ::testing::TestParamInfo<AMSoftmaxAccuracyCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Layer normalisation of values far from zero against double

// Groups of 20 values offset + spread * u, u in [-1, 1): 4 samples of 2 groups.
struct LayerNormSpread {
  const char* name;
  float offset, spread;
};

void PrintTo(const LayerNormSpread& c, std::ostream* os) { *os << c.name; }

constexpr int32_t kNormGroup = 20, kNormDim = 2 * kNormGroup;
constexpr uint32_t kNormSamples = 4;

// A group in double over its float values. The float mean is up to one rounding
// of a value the size of the inputs from the exact one, which moves every
// normalised value by `unit`.
struct GroupStats {
  double mean, var;  // biased
  double std_dev;    // sqrt(var + 1e-5)
  double unit;       // 2^-24 max|x| / std_dev
};

GroupStats StatsOf(const float* x) {
  GroupStats g{0.0, 0.0, 0.0, 0.0};
  double largest = 0.0;
  for (int32_t k = 0; k < kNormGroup; ++k) {
    g.mean += x[k];
    largest = std::max(largest, std::fabs(double{x[k]}));
  }
  g.mean /= kNormGroup;
  for (int32_t k = 0; k < kNormGroup; ++k) g.var += (x[k] - g.mean) * (x[k] - g.mean);
  g.var /= kNormGroup;
  g.std_dev = std::sqrt(g.var + 1e-5);
  g.unit = 0x1p-24 * largest / g.std_dev;
  return g;
}

class LayerNormSpreadTest : public TrackedTest,
                            public ::testing::WithParamInterface<LayerNormSpread> {
 protected:
  LayerNormSpreadTest() {
    for (float& v : x_) v = static_cast<float>(GetParam().offset + double{GetParam().spread} * v);
  }
  void Load(LayerNorm* layer) const {
    LoadLayerNorm(layer, kNormDim, kNormGroup, gain_, Uniform(kNormGroup, 52, -0.5f, 0.5f));
  }
  const std::vector<float> gain_ = Uniform(kNormGroup, 51, 0.5f, 1.5f);
  std::vector<float> x_ = Uniform(kNormSamples * kNormDim, 53);
};

// The worst measured over the cases below: 2.9 units for the outputs (offset 0,
// where the rounding of the outputs themselves is of that size). The mean of
// squares minus the squared mean gave NaN at offsets 10 and 1000 with the small
// spread, and 7.6e3 units at 1000 with the unit one.
constexpr double kLayerNormOutputUnits = 4;
// The input gradient errs by unit times the largest gain * dy / std, each term of
// the gain gradient by unit * |dy|: 1.0 at most here, for both.
constexpr double kLayerNormGradUnits = 1.5;

TEST_P(LayerNormSpreadTest, ForwardStaysWithinRoundingOfTheDoubleReference) {
  Owned<LayerNorm> layer;
  Load(layer.get());
  FloatFeature in(kNormSamples, kNormDim, x_);
  FloatFeature out(kNormSamples, kNormDim);
  EXPECT_EQ(layerNorm_forward(layer.get(), in.get(), out.get(), true), 1);
  const std::vector<float> y = out.values();
  double worst = 0.0;
  for (size_t group = 0; group < x_.size() / kNormGroup; ++group) {
    const size_t g0 = group * kNormGroup;
    const GroupStats g = StatsOf(x_.data() + g0);
    for (int32_t k = 0; k < kNormGroup; ++k) {
      ASSERT_TRUE(std::isfinite(y[g0 + k])) << "at " << g0 + k;
      const double want = gain_[k] * (x_[g0 + k] - g.mean) / g.std_dev + layer->bias[k];
      worst = std::max(worst, std::fabs(y[g0 + k] - want) / g.unit);
    }
    // The cached deviation is about the cached mean, as the backward takes it.
    const double mean = layer->group_mean[group];
    EXPECT_NEAR(mean, g.mean, g.unit * g.std_dev) << "group " << group;
    const double about_mean = std::sqrt(g.var + (mean - g.mean) * (mean - g.mean) + 1e-5);
    EXPECT_NEAR(layer->group_std[group], about_mean, 4 * 0x1p-24 * about_mean) << "group " << group;
  }
  EXPECT_LE(worst, kLayerNormOutputUnits);
}

TEST_P(LayerNormSpreadTest, BackwardStaysWithinRoundingOfTheDoubleReference) {
  Owned<LayerNorm> layer;
  Load(layer.get());
  const std::vector<float> dy = Uniform(kNormSamples * kNormDim, 54);
  FloatFeature in(kNormSamples, kNormDim, x_);
  FloatFeature out(kNormSamples, kNormDim);
  FloatFeature out_grad(kNormSamples, kNormDim, dy);
  FloatFeature in_grad(kNormSamples, kNormDim);
  layerNorm_forward(layer.get(), in.get(), out.get(), true);
  zero_grad_layerNorm(layer.get());
  EXPECT_EQ(
      layerNorm_backward(layer.get(), in_grad.get(), out_grad.get(), in.get(), out.get(), true), 1);
  const std::vector<float> dx = in_grad.values();

  // dx = (gain dy - mean(gain dy) - x_hat mean(gain dy x_hat)) / std, group by group.
  double dx_worst = 0.0;
  std::vector<double> gain_grad(kNormGroup, 0.0), gain_grad_unit(kNormGroup, 0.0);
  for (size_t g0 = 0; g0 < x_.size(); g0 += kNormGroup) {
    const GroupStats g = StatsOf(x_.data() + g0);
    std::vector<double> x_hat(kNormGroup);
    double mean_gdy = 0.0, mean_gdy_x_hat = 0.0, largest_gdy = 0.0;
    for (int32_t k = 0; k < kNormGroup; ++k) {
      const double gdy = double{gain_[k]} * dy[g0 + k];
      x_hat[k] = (x_[g0 + k] - g.mean) / g.std_dev;
      mean_gdy += gdy / kNormGroup;
      mean_gdy_x_hat += gdy * x_hat[k] / kNormGroup;
      largest_gdy = std::max(largest_gdy, std::fabs(gdy));
      gain_grad[k] += dy[g0 + k] * x_hat[k];
      gain_grad_unit[k] += std::fabs(double{dy[g0 + k]}) * g.unit;
    }
    for (int32_t k = 0; k < kNormGroup; ++k) {
      ASSERT_TRUE(std::isfinite(dx[g0 + k])) << "at " << g0 + k;
      const double want =
          (gain_[k] * dy[g0 + k] - mean_gdy - x_hat[k] * mean_gdy_x_hat) / g.std_dev;
      dx_worst =
          std::max(dx_worst, std::fabs(dx[g0 + k] - want) * g.std_dev / (g.unit * largest_gdy));
    }
  }
  double gain_worst = 0.0;
  for (int32_t k = 0; k < kNormGroup; ++k) {
    ASSERT_TRUE(std::isfinite(layer->gain_grad[k])) << "at " << k;
    gain_worst =
        std::max(gain_worst, std::fabs(layer->gain_grad[k] - gain_grad[k]) / gain_grad_unit[k]);
  }
  EXPECT_LE(dx_worst, kLayerNormGradUnits);
  EXPECT_LE(gain_worst, kLayerNormGradUnits);
}

INSTANTIATE_TEST_SUITE_P(OffsetsAndSpreads, LayerNormSpreadTest,
                         ::testing::Values(LayerNormSpread{"Offset0SmallSpread", 0, 0.01f},
                                           LayerNormSpread{"Offset0UnitSpread", 0, 1},
                                           LayerNormSpread{"Offset10SmallSpread", 10, 0.01f},
                                           LayerNormSpread{"Offset10UnitSpread", 10, 1},
                                           LayerNormSpread{"Offset1000SmallSpread", 1000, 0.01f},
                                           LayerNormSpread{"Offset1000UnitSpread", 1000, 1}),
                         [](const ::testing::TestParamInfo<LayerNormSpread>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------
// Where a difference quotient cannot judge: kinks and ties

class NnetBackwardTest : public TrackedTest {
 protected:
  // Gives an empty string when nothing was logged, so the caller's check fails instead of reading
  // the back of an empty vector.
  std::string LastLine() const {
    const std::vector<std::string> texts = log_.texts();
    return texts.empty() ? std::string() : texts.back();
  }
  // GoogleTest builds a new fixture for each test, so the captured lines start empty; a loop
  // inside one test has to clear them itself.
  LogCapture log_;
};

TEST_F(NnetBackwardTest, RectifiersPassNothingOrTheSlopeAtZero) {
  Owned<Activation> relu, leaky;
  LoadActivation(relu.get(), ReLU, 3);
  LoadActivation(leaky.get(), LeakyReLU, 3, 0.25f);
  // The three values cover the kink, the negative side and the positive side.
  FloatFeature in(1, 3, {0.0f, -1.0f, 2.0f});
  FloatFeature out(1, 3);
  FloatFeature dy(1, 3, {4.0f, 4.0f, 4.0f});
  FloatFeature dx(1, 3);
  activation_forward(relu.get(), in.get(), out.get(), false);
  activation_backward(relu.get(), dx.get(), dy.get(), in.get(), out.get(), false);
  EXPECT_EQ(dx.values(), (std::vector<float>{0.0f, 0.0f, 4.0f}));
  activation_forward(leaky.get(), in.get(), out.get(), false);
  activation_backward(leaky.get(), dx.get(), dy.get(), in.get(), out.get(), false);
  // The leaky slope applies at zero as well: 4 * 0.25 = 1 for both 0 and -1, while 2 passes the
  // full 4.
  EXPECT_EQ(dx.values(), (std::vector<float>{1.0f, 1.0f, 4.0f}));
}

TEST_F(NnetBackwardTest, MaxPoolSendsTheGradientsOfOverlappingWindowsToTheirCommonWinner) {
  Owned<Pool> pool;
  // Three inputs in a row and windows of two moving by one: the windows cover inputs 0 and 1, then
  // 1 and 2.
  LoadPool(pool.get(), MaxPool, {3, 1, 1, 2, 1, 1, 1});
  FloatFeature in(2, 3, {1, 3, 2, 5, 4, 5});  // the second sample has two winners
  FloatFeature out(2, 2);
  FloatFeature dy(2, 2, {0.5f, 0.25f, 1, 2});
  FloatFeature dx(2, 3);
  // Must come first, because it records the winner of each window that the backward reads.
  pool_forward(pool.get(), in.get(), out.get(), false);
  EXPECT_EQ(pool_backward(pool.get(), dx.get(), dy.get(), in.get(), out.get(), false), 1);
  // In the first sample input 1 wins both windows and receives 0.5 + 0.25 = 0.75. In the second,
  // inputs 0 and 2 win one window each and receive 1 and 2.
  EXPECT_EQ(dx.values(), (std::vector<float>{0, 0.75f, 0, 1, 0, 2}));
}

TEST_F(NnetBackwardTest, AvgPoolPassesAQuarterOfEachGradientToEachOfFourInputs) {
  Owned<Pool> pool;
  LoadPool(pool.get(), AvgPool, {3, 2, 1, 2, 2, 1, 1});
  FloatFeature in(1, 6);
  in.fill(1.0f);
  FloatFeature out(1, 2);
  FloatFeature dy(1, 2, {4, 8});
  FloatFeature dx(1, 6);
  pool_forward(pool.get(), in.get(), out.get(), false);
  pool_backward(pool.get(), dx.get(), dy.get(), in.get(), out.get(), false);
  // The windows pass 4 / 4 = 1 and 8 / 4 = 2 to each of their inputs. The middle column lies in
  // both and gets 3, in each of the two rows.
  EXPECT_EQ(dx.values(), (std::vector<float>{1, 3, 2, 1, 3, 2}));
}

TEST_F(NnetBackwardTest, DeviationPoolsPassNoGradient) {
  for (const int32_t type : {int32_t{StdPool}, int32_t{AvgStdPool}}) {
    Owned<Pool> pool;
    LoadPool(pool.get(), type, {2, 2, 1, 2, 2, 1, 1});
    FloatFeature in(1, 4, {1, 2, 3, 4});
    FloatFeature out(1, 1);
    FloatFeature dy(1, 1, {1});
    FloatFeature dx(1, 4);
    // A non-zero start shows that the zeros are written by the call, which still returns 1.
    dx.fill(7.0f);
    EXPECT_EQ(pool_backward(pool.get(), dx.get(), dy.get(), in.get(), out.get(), false), 1);
    EXPECT_EQ(dx.values(), std::vector<float>(4, 0.0f));
  }
}

TEST_F(NnetBackwardTest, L2NormalizeOfTheZeroVectorPassesZero) {
  Owned<Activation> act;
  LoadActivation(act.get(), L2Normalize, 3);
  // The norm is zero here, so a plain division by it would give NaN, which the exact comparison at
  // the end would reject.
  FloatFeature in(1, 3, {0, 0, 0});
  FloatFeature out(1, 3);
  FloatFeature dy(1, 3, {1, -2, 3});
  FloatFeature dx(1, 3);
  activation_forward(act.get(), in.get(), out.get(), false);
  activation_backward(act.get(), dx.get(), dy.get(), in.get(), out.get(), false);
  EXPECT_EQ(dx.values(), std::vector<float>(3, 0.0f));
}

TEST_F(NnetBackwardTest, UnloadedLayersWriteNothing) {
  Owned<ConvolutionLayer> conv;
  Owned<Pool> pool;
  // The type has to be set even for an empty pool, since an unset one is refused; see
  // PoolOfUnknownTypeFails.
  pool->type = AvgPool;
  FloatFeature in(1, 2, {1, 2});
  FloatFeature dy(1, 2, {1, 2});
  // Three wide although the input has two values, so the width check below also shows that the
  // gradient was not reshaped.
  FloatFeature dx(1, 3, {9, 9, 9});
  EXPECT_EQ(convolution_backward(conv.get(), dx.get(), dy.get(), in.get(), dy.get(), false), 1);
  EXPECT_EQ(pool_backward(pool.get(), dx.get(), dy.get(), in.get(), dy.get(), false), 1);
  EXPECT_EQ(dx.get()->dim, 3u);
  EXPECT_EQ(dx.values(), std::vector<float>(3, 9.0f));
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(NnetBackwardTest, UnknownActivationKindFailsAfterShapingTheInputGradient) {
  Owned<Activation> act;
  LoadActivation(act.get(), 7, 2);
  FloatFeature in(1, 2);
  // Starts as 2 by 3 so that the width of 2 checked at the end can only come from reshaping to the
  // input.
  FloatFeature dx(2, 3);
  EXPECT_EQ(LogicErrorText([&] {
              activation_backward(act.get(), dx.get(), in.get(), in.get(), in.get(), false);
            }),
            "(false)");
  // The layer's own message comes first, followed by the line of the failed check.
  ASSERT_EQ(log_.texts().size(), 2u);
  EXPECT_EQ(log_.texts()[0], "kivwordspot[---]: [Error] not supported activationType (=7)\n\n");
  EXPECT_EQ(dx.get()->dim, 2u);
}

TEST_F(NnetBackwardTest, PoolOfUnknownTypeFails) {
  // The check reports its condition as source text in parentheses, so this string has to follow
  // the wording in pool_backward.
  const char* cond =
      "(pool->type == MaxPool || pool->type == AvgPool || pool->type == StdPool || pool->type == "
      "AvgStdPool)";
  for (const int32_t type : {int32_t{PoolTypeNotSet}, int32_t{4}}) {
    SCOPED_TRACE(type);
    // Each round logs two lines; without clearing, the second round would count four.
    log_.clear();
    Owned<Pool> pool;
    pool->type = type;
    FloatFeature f(1, 1);
    EXPECT_EQ(LogicErrorText(
                  [&] { pool_backward(pool.get(), f.get(), f.get(), f.get(), f.get(), false); }),
              cond);
    ASSERT_EQ(log_.texts().size(), 2u);
    EXPECT_EQ(log_.texts()[0],
              "kivwordspot[---]: [P2.3 enroll] [Error] pool_backward: unknown pool type = " +
                  std::to_string(type) + "\n\n");
    EXPECT_TRUE(IsCheckLine(LastLine(), kTag, cond, "src/nnet/NnetBackward.cpp", "pool_backward"));
  }
}

// An index mapping that no forward of this batch wrote must not index the gradient.
TEST_F(NnetBackwardTest, MaxPoolRefusesAnIndexOutsideTheSample) {
  Owned<Pool> pool;
  LoadPool(pool.get(), MaxPool, {2, 1, 1, 1, 1, 1, 1});
  pool->index_mapping[0] = 0;
  // A sample has two inputs, so 0 and 1 are valid and 2 is the first index past the end.
  pool->index_mapping[1] = 2;
  FloatFeature f(1, 2, {1, 1});
  FloatFeature dx(1, 2);
  EXPECT_EQ(LogicErrorText(
                [&] { pool_backward(pool.get(), dx.get(), f.get(), f.get(), f.get(), false); }),
            "(in_idx >= 0 && in_idx < pool->input_dim)");
}

TEST_F(NnetBackwardTest, CachingLayersRefuseMoreThanEightSamples) {
  Owned<Pool> pool;
  LoadPool(pool.get(), MaxPool, {2, 1, 1, 1, 1, 1, 1});
  Owned<LayerNorm> norm;
  LoadLayerNorm(norm.get(), 2, 2, {1, 1}, {0, 0});
  // Nine samples is one more than the limit. No forward runs here, so the refusal comes from the
  // backward itself.
  FloatFeature f(9, 2);
  f.fill(1.0f);
  FloatFeature dx(9, 2);
  EXPECT_EQ(LogicErrorText(
                [&] { pool_backward(pool.get(), dx.get(), f.get(), f.get(), f.get(), false); }),
            "(in->batch_size <= 8)");
  EXPECT_EQ(LogicErrorText([&] {
              layerNorm_backward(norm.get(), dx.get(), f.get(), f.get(), f.get(), false);
            }),
            "(in->batch_size <= 8)");
}

// The output gradient must match the layer's output, sample for sample.
TEST_F(NnetBackwardTest, OutputGradientOfAnotherShapeIsRefusedBeforeWriting) {
  Owned<AffineTransform> affine;
  // Three outputs of two inputs with a bias: 6 weights and 3 biases, the nine deltas compared at
  // the end.
  LoadAffine(affine.get(), 3, 2, true, false, {});
  FloatFeature in(2, 2, {1, 2, 3, 4});
  // Right number of samples but two values wide instead of three; one_sample below has the right
  // width but one sample too few.
  FloatFeature short_grad(2, 2);
  FloatFeature one_sample(1, 3);
  FloatFeature dx(2, 2, {9, 9, 9, 9});
  EXPECT_EQ(LogicErrorText([&] {
              affineTransform_backward(affine.get(), dx.get(), short_grad.get(), in.get(), nullptr,
                                       false);
            }),
            "(output_grad_dim == layer_output_dim)");
  EXPECT_EQ(LogicErrorText([&] {
              affineTransform_backward(affine.get(), dx.get(), one_sample.get(), in.get(), nullptr,
                                       false);
            }),
            "(out_grad->batch_size == in->batch_size)");
  // The nines in the input gradient and the zeros in the deltas show that both refusals came
  // before any write.
  EXPECT_EQ(dx.values(), std::vector<float>(4, 9.0f));
  EXPECT_EQ(std::vector<float>(affine->deltas.data, affine->deltas.data + 9),
            std::vector<float>(9, 0.0f));
}

TEST_F(NnetBackwardTest, AMSoftmaxRefusesTargetsThatAreNotLabelsOfItsClasses) {
  Owned<AMSoftmaxLoss> loss;
  LoadAMSoftmaxLoss(loss.get(), 2, 1, 0);
  FloatFeature scores(1, 2, {0, 1});
  FloatFeature grad(1, 2);
  // Two classes allow the labels 0 and 1, so 2 is the first one out of range.
  LabelFeature outside({2});
  EXPECT_EQ(LogicErrorText([&] {
              amSoftmaxLoss_backward(loss.get(), grad.get(), scores.get(), scores.get(), nullptr,
                                     false);
            }),
            "(target->type == INT16_FEATURE)");
  EXPECT_EQ(LogicErrorText([&] {
              amSoftmaxLoss_backward(loss.get(), grad.get(), outside.get(), scores.get(), nullptr,
                                     false);
            }),
            "(label >= 0 && label < loss->input_dim)");
}

TEST_F(NnetBackwardTest, LossWithAffineWithoutALossStillRunsItsAffine) {
  Owned<LossWithAffine> layer;
  // Identity weights make the expected gradients easy to read; the false leaves out the loss.
  LoadLossWithAffine(layer.get(), 2, 2, {1, 0, 0, 1}, false, 0, 0);
  FloatFeature in(1, 2, {3, 5});
  LabelFeature target({0});
  FloatFeature loss(1, 1);
  FloatFeature dx(1, 2);
  lossWithAffine_forward(layer.get(), in.get(), target.get(), loss.get(), false);
  // Without a loss nobody writes the score gradient: give it one.
  SetSizeFloat32Feature(&layer->scores_grad, 1, 1, 2);
  layer->scores_grad.data.float32[0] = 1;
  layer->scores_grad.data.float32[1] = -1;
  // The deltas checked below must come from this one backward.
  zero_grad_lossWithAffine(layer.get());
  // Returns 0 because there is no loss, yet the gradients below show that the affine backward has
  // run.
  EXPECT_EQ(
      lossWithAffine_backward(layer.get(), dx.get(), target.get(), in.get(), loss.get(), false), 0);
  // With identity weights the score gradient (1, -1) passes straight through to the input.
  EXPECT_EQ(dx.values(), (std::vector<float>{1, -1}));
  const float* wg = layer->affineTransform.deltas.data;
  // Each weight gradient is a score gradient times an input: 1 * (3, 5) for the first row and -1 *
  // (3, 5) for the second.
  EXPECT_EQ(std::vector<float>(wg, wg + 4), (std::vector<float>{3, 5, -3, -5}));
}

// ---------------------------------------------------------------------------
// Parameter counts, the SGD step and the training flags

TEST(NnetParameterCountTest, CountsFollowTheDimensions) {
  // The records get dimensions but no parameter memory, so the counts must be derived from the
  // dimensions and flags.
  AffineTransform affine;
  affineTransform_init(&affine);
  affine.input_dim = 40;
  affine.output_dim = 10;
  ConvolutionLayer conv;
  convolution_init(&conv);
  conv.num_filter = 8;
  conv.patch_size_x = 3;
  conv.patch_size_y = 3;
  conv.input_dim_channel = 2;
  LayerNorm norm;
  layerNorm_init(&norm);
  norm.norm_dim = 5;
  BatchNorm bn;
  batchNorm_init(&bn);
  bn.input_dim_channel = 3;
  bn.input_dim_len = 7;
  LossWithAffine with_affine;
  lossWithAffine_init(&with_affine);
  with_affine.affineTransform.input_dim = 6;
  with_affine.affineTransform.output_dim = 2;
  with_affine.affineTransform.use_bias = false;
  Activation act;
  activation_init(&act);
  act.dim = 9;
  Pool pool;
  pool_init(&pool);
  pool.output_dim = 4;
  AMSoftmaxLoss am;
  amSoftmaxLoss_init(&am);
  am.input_dim = 5;

  int count = -1;
  // The counting call is the argument and so finishes before this body runs; count already holds
  // the new value when it is returned.
  const auto counted = [&count](int result) {
    EXPECT_EQ(result, 1);
    return count;
  };
  // 40 * 10 weights and 10 biases make 410; without the bias 400 remain.
  EXPECT_EQ(counted(cal_params_size_affineTransform(&affine, &count)), 410);
  affine.use_bias = false;
  EXPECT_EQ(counted(cal_params_size_affineTransform(&affine, &count)), 400);
  // Eight filters of 3 * 3 * 2 = 18 weights give 144, and one bias each brings it to 152.
  EXPECT_EQ(counted(cal_params_size_convolution(&conv, &count)), 152);
  EXPECT_EQ(counted(cal_params_size_layerNorm(&norm, &count)), 10);
  // Two parameters for each of the three channels; the length of 7 does not count.
  EXPECT_EQ(counted(cal_params_size_batchNorm(&bn, &count)), 6);
  EXPECT_EQ(counted(cal_params_size_lossWithAffine(&with_affine, &count)), 12);
  EXPECT_EQ(counted(cal_params_size_activation(&act, &count)), 0);
  EXPECT_EQ(counted(cal_params_size_pool(&pool, &count)), 0);
  EXPECT_EQ(counted(cal_params_size_amSoftmaxLoss(&am, &count)), 0);
}

TEST_F(NnetBackwardTest, SgdStepSubtractsTheScaledGradientInOneRounding) {
  // 1 - (1 + 2^-23)(1 - 2^-23) is 2^-46; rounding the product first would give 0.
  float p[2] = {1.0f, 3.0f};
  float d[2] = {1.0f + 0x1p-23f, 2.0f};
  FloatDataSection params{2, p}, deltas{2, d};
  EXPECT_EQ(step_SGD(&params, &deltas, 1.0f - 0x1p-23f), 1);
  EXPECT_EQ(p[0], 0x1p-46f);
  // Here the fused result is 3 - 2 * (1 - 2^-23) = 1 + 2^-22.
  EXPECT_EQ(p[1], std::fma(-2.0f, 1.0f - 0x1p-23f, 3.0f));
  EXPECT_EQ(d[0], 1.0f + 0x1p-23f);  // the gradients stay
}

TEST_F(NnetBackwardTest, SgdStepRefusesSectionsOfDifferentLengths) {
  float p[2] = {1, 2};
  float d[3] = {1, 1, 1};
  FloatDataSection params{2, p}, deltas{3, d};
  EXPECT_EQ(LogicErrorText([&] { step_SGD(&params, &deltas, 0.5f); }),
            "(params->length == deltas->length)");
  // The step was refused before the first parameter was written.
  EXPECT_EQ(p[0], 1.0f);
  EXPECT_EQ(p[1], 2.0f);
}

TEST_F(NnetBackwardTest, LayerSgdStepsUpdateEveryParameterAndKeepUnitRows) {
  Owned<AffineTransform> plain, unit;
  LoadAffine(plain.get(), 1, 2, true, false, {1, 2, 3});
  LoadAffine(unit.get(), 2, 2, false, true, {0.6f, 0.8f, 1, 0});
  Owned<BatchNorm> bn;
  LoadBatchNorm(bn.get(), {1, 1, 0.5f, true, {1}, {0}, {5}, {6}});
  Owned<LossWithAffine> with_affine;
  LoadLossWithAffine(with_affine.get(), 1, 2, {0, 1}, true, 1, 0);
  // The temporary vector lives until the end of the statement, long enough for the copy.
  std::copy_n(std::vector<float>{1, 1, 1}.begin(), 3, plain->deltas.data);
  std::copy_n(std::vector<float>{0.6f, 0.8f, 0, 0}.begin(), 4, unit->deltas.data);
  std::copy_n(std::vector<float>{1, -1}.begin(), 2, bn->deltas.data);
  std::copy_n(std::vector<float>{-1, 0}.begin(), 2, with_affine->affineTransform.deltas.data);

  step_SGD_affineTransform(plain.get(), 0.5f);
  // (1, 2, 3) less 0.5 * (1, 1, 1); the bias in the last place is stepped like the weights.
  ExpectValuesNear({plain->params.data, plain->params.data + 3}, {0.5, 1.5, 2.5}, 0);
  // Row 0 moves along itself to half its length and is scaled back to unit length.
  step_SGD_affineTransform(unit.get(), 0.5f);
  ExpectValuesNear({unit->params.data, unit->params.data + 4}, {0.6, 0.8, 1, 0}, 1e-7);
  step_SGD_batchNorm(bn.get(), 0.25f);
  // 1 - 0.25 * 1 = 0.75 for the first parameter and 0 - 0.25 * -1 = 0.25 for the second.
  ExpectValuesNear({bn->params.data, bn->params.data + 2}, {0.75, 0.25}, 0);
  // The running statistics lie outside the parameter block, so the step leaves them as loaded.
  EXPECT_EQ(bn->running_mean[0], 5.0f);
  EXPECT_EQ(bn->running_var[0], 6.0f);
  step_SGD_lossWithAffine(with_affine.get(), 1.0f);
  const float* w = with_affine->affineTransform.params.data;
  // The row (0, 1) less (-1, 0) is (1, 1), which is then scaled to unit length.
  ExpectValuesNear({w, w + 2}, {1 / std::sqrt(2.0), 1 / std::sqrt(2.0)}, 1e-7);
}

TEST_F(NnetBackwardTest, LearningRateZeroOnlyRenormalisesUnitRows) {
  Owned<AffineTransform> unit;
  LoadAffine(unit.get(), 1, 2, true, true, {3, 4, 7});
  unit->deltas.data[0] = 100;
  step_SGD_affineTransform(unit.get(), 0.0f);
  // The gradient of 100 is multiplied by zero. The row (3, 4) has length 5 and becomes (0.6, 0.8),
  // while the bias 7 is not part of the row and stays.
  ExpectValuesNear({unit->params.data, unit->params.data + 3}, {0.6, 0.8, 7}, 1e-7);
  Owned<LayerNorm> norm;
  LoadLayerNorm(norm.get(), 2, 2, {1.5f, 2}, {3, 4});
  norm->deltas.data[1] = 100;
  // This layer has no unit rows, so its four parameters must come out exactly as loaded.
  step_SGD_layerNorm(norm.get(), 0.0f);
  EXPECT_EQ(std::vector<float>(norm->params.data, norm->params.data + 4),
            (std::vector<float>{1.5f, 2, 3, 4}));
}

TEST_F(NnetBackwardTest, ClearingGradientsTouchesOnlyLayersWithParameters) {
  Owned<LossWithAffine> with_affine;
  LoadLossWithAffine(with_affine.get(), 2, 2, {1, 0, 0, 1}, true, 1, 0);
  std::fill_n(with_affine->affineTransform.deltas.data, 4, 3.0f);
  EXPECT_EQ(zero_grad_lossWithAffine(with_affine.get()), 1);
  EXPECT_EQ(std::vector<float>(with_affine->affineTransform.deltas.data,
                               with_affine->affineTransform.deltas.data + 4),
            std::vector<float>(4, 0.0f));
  // A record whose count says it has none is left alone.
  Owned<AffineTransform> affine;
  LoadAffine(affine.get(), 1, 1, false, false, {2});
  affine->deltas.data[0] = 5;
  // The count, not the presence of a deltas block, decides whether there is anything to clear.
  affine->num_params = 0;
  zero_grad_affineTransform(affine.get());
  EXPECT_EQ(affine->deltas.data[0], 5.0f);
}

TEST(NnetTrainingFlagTest, SettersStoreTheFlagOfTheirOwnRecordOnly) {
  LossWithAffine with_affine;
  lossWithAffine_init(&with_affine);
  AMSoftmaxLoss loss;
  amSoftmaxLoss_init(&loss);
  // Links the loss so the test can show that the setter does not reach through the pointer. The
  // inner affine and the loss each need their own call.
  with_affine.loss = &loss;
  EXPECT_EQ(set_training_mode_lossWithAffine(&with_affine, true), 1);
  EXPECT_TRUE(with_affine.training_mode);
  EXPECT_FALSE(with_affine.affineTransform.training_mode);
  EXPECT_FALSE(loss.training_mode);
  BatchNorm bn;
  batchNorm_init(&bn);
  set_training_mode_batchNorm(&bn, true);
  EXPECT_TRUE(bn.training_mode);
  set_training_mode_batchNorm(&bn, false);
  EXPECT_FALSE(bn.training_mode);
  NllLoss nll;
  nllLoss_init(&nll);
  set_training_mode_nllLoss(&nll, true);
  EXPECT_TRUE(nll.training_mode);
}

// Evaluation mode: dy * gain / sqrt(var + 1e-5), and the parameter gradients still
// add up.
TEST_F(NnetBackwardTest, BatchNormBackwardFollowsTheLayersOwnFlag) {
  Owned<BatchNorm> bn;
  // One channel of length 2 with gain 2, offset 0, running mean 1 and running variance 3; the flag
  // is off.
  LoadBatchNorm(bn.get(), {1, 2, 0.0f, false, {2}, {0}, {1}, {3}});
  FloatFeature in(1, 2, {2, 4});
  FloatFeature out(1, 2);
  FloatFeature dy(1, 2, {1, -0.5f});
  FloatFeature dx(1, 2);
  // The argument says true while the layer's flag is false. The expected values use the running
  // mean and variance, so they hold only if the layer's flag decides.
  batchNorm_forward(bn.get(), in.get(), out.get(), true);
  zero_grad_batchNorm(bn.get());
  batchNorm_backward(bn.get(), dx.get(), dy.get(), in.get(), out.get(), true);
  const double invstd = 1 / std::sqrt(3 + 1e-5);
  // 1 * 2 * invstd for the first value and -0.5 * 2 * invstd = -invstd for the second.
  ExpectValuesNear(dx.values(), {2 * invstd, -invstd}, 1e-6);
  // A = (2 - 1) * 1 + (4 - 1) * -0.5 = -0.5; B = 0.5.
  ExpectValuesNear({bn->deltas.data, bn->deltas.data + 2}, {-0.5 * invstd, 0.5}, 1e-6);
}

}  // namespace
}  // namespace kiv::test
