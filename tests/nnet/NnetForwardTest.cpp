// Forward passes of the layers against hand-computed values, the convolution
// against a direct double-precision reference, the caches each forward leaves for
// its backward, and the refusals: unknown kinds, missing maxima, batches beyond
// the caches and geometry that does not match the buffers a pass writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "nnet/FastNet.h"
#include "nnet/FastNetSeam.h"
#include "nnet/NnetForward.h"
#include "nnet/NnetLayers.h"
#include "support/LogCapture.h"
#include "support/NnetFixtures.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// The prefix LoggedCheck hands to IsCheckLine. Expected messages further down spell the same
// prefix out in their literals, so a changed tag has to be changed there as well.
constexpr char kTag[] = "kivwordspot[---]";
// Neighbouring floats just above 1 are 2^-23, about 1.2e-7, apart, so this leaves a result near 1
// room for several roundings. Tests that demand equal bits do not use it.
constexpr double kTol = 2e-6;

// Draws n floats in [-1, 1). The top 24 bits of a draw, times 2 / 2^24, minus 1, give a multiple
// of 2^-23, which a float holds exactly: a raw 0x80000000 shifts to 8388608 and yields 1 - 1 = 0.
// The output of std::mt19937 is fixed by the standard, so one seed gives the same values under any
// standard library.
std::vector<float> Uniform(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>((gen() >> 8) * (2.0 / 16777216.0) - 1.0);
  return v;
}

// Works on its own copy, so a case's vectors can be passed straight in and stay as they are for
// the comparison that follows.
template <class T>
std::vector<T> Reversed(std::vector<T> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// Two samples side by side.
template <class T>
std::vector<T> Concat(std::vector<T> a, const std::vector<T>& b) {
  // The target is a by-value copy, never the same object as b, so Concat(v, v) is well defined:
  // growing it cannot invalidate the iterators into b.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// Activations

struct ActivationCase {
  const char* name;
  int32_t kind;
  // Non-zero only in the LeakyReLU case, where it multiplies the negative input: -2 * 0.1 = -0.2.
  float neg_slope;
  // Its length becomes the layer's dimension, so out needs exactly as many entries.
  std::vector<float> in;
  std::vector<double> out;
};

// Cases print as their names.
void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.name; }

class ActivationForwardTest : public TrackedTest,
                              public ::testing::WithParamInterface<ActivationCase> {};

// Every kind treats the values of a sample alike, so the second sample, the first
// reversed, must come out reversed: a mixed-up sample offset shows.
TEST_P(ActivationForwardTest, MatchesHandComputedValues) {
  const ActivationCase& c = GetParam();
  const uint32_t dim = static_cast<uint32_t>(c.in.size());
  Owned<Activation> act;
  LoadActivation(act.get(), c.kind, static_cast<int32_t>(dim), c.neg_slope);
  // For the Sigmoid case the input is {0, ln 3, -ln 3, -ln 3, ln 3, 0} and the expected output
  // {0.5, 0.75, 0.25, 0.25, 0.75, 0.5}.
  FloatFeature in(2, dim, Concat(c.in, Reversed(c.in)));
  // Built for three samples while the input has two: the batch size of 2 read back below can only
  // come from the forward itself shaping the output.
  FloatFeature out(3, dim);
  EXPECT_EQ(activation_forward(act.get(), in.get(), out.get(), false), 1);
  EXPECT_EQ(out.get()->batch_size, 2u);
  EXPECT_EQ(out.get()->frame_num, 1u);
  EXPECT_EQ(out.get()->dim, dim);
  ExpectValuesNear(out.values(), Concat(c.out, Reversed(c.out)), kTol);
}

// Since e^(ln 3) = 3, the expected values are plain fractions: the sigmoid of ln 3 is 3 / (3 + 1)
// = 0.75 and of -ln 3 it is 0.25, and the softmax of {0, ln 3} is {1/4, 3/4}.
const float kLn3 = std::log(3.0f);

// The L2Normalize case divides by sqrt(9 + 0 + 16) = 5, and the zero vector must come out as
// zeros, not as the NaN of 0 / 0. The names feed the generated test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ActivationForwardTest,
    ::testing::Values(
        ActivationCase{"Sigmoid", Sigmoid, 0.0f, {0.0f, kLn3, -kLn3}, {0.5, 0.75, 0.25}},
        ActivationCase{"ReLU", ReLU, 0.0f, {-1.0f, 0.0f, 2.5f}, {0.0, 0.0, 2.5}},
        ActivationCase{"LeakyReLU", LeakyReLU, 0.1f, {-2.0f, 0.0f, 3.0f}, {-0.2, 0.0, 3.0}},
        ActivationCase{"Softmax", Softmax, 0.0f, {0.0f, kLn3}, {0.25, 0.75}},
        // Without the maximum taken out first, e^1000 would overflow.
        ActivationCase{"SoftmaxOfEqualInputs",
                       Softmax,
                       0.0f,
                       {1000.0f, 1000.0f, 1000.0f, 1000.0f},
                       {0.25, 0.25, 0.25, 0.25}},
        ActivationCase{
            "LogSoftmax", LogSoftmax, 0.0f, {0.0f, kLn3}, {std::log(0.25), std::log(0.75)}},
        ActivationCase{"LogSoftmaxOfEqualInputs",
                       LogSoftmax,
                       0.0f,
                       {-3.0f, -3.0f, -3.0f, -3.0f},
                       {-std::log(4.0), -std::log(4.0), -std::log(4.0), -std::log(4.0)}},
        ActivationCase{"L2Normalize", L2Normalize, 0.0f, {3.0f, 0.0f, -4.0f}, {0.6, 0.0, -0.8}},
        ActivationCase{
            "L2NormalizeOfZeroVector", L2Normalize, 0.0f, {0.0f, 0.0f, 0.0f}, {0.0, 0.0, 0.0}}),
    [](const ::testing::TestParamInfo<ActivationCase>& info) { return info.param.name; });

// Shared by the tests that take no parameter. Log lines gather in log_ while a test runs, and the
// helpers look at the newest one, where a failed check reports itself.
class NnetForwardTest : public TrackedTest {
 protected:
  // Gives an empty string when nothing was logged, since back() on an empty vector is undefined. A
  // missing line then shows as a failed comparison, not as a crash.
  std::string LastLine() const {
    const std::vector<std::string> texts = log_.texts();
    return texts.empty() ? std::string() : texts.back();
  }
  // Tells whether the newest log line reports the failed condition cond from the given source path
  // and function. It looks at that line alone, so call it before anything else can log.
  bool LoggedCheck(const std::string& cond, const std::string& source,
                   const std::string& func) const {
    return IsCheckLine(LastLine(), kTag, cond, source, func);
  }
  // Collects over the whole test, so a loop over several cases has to clear it at the start of
  // each turn or the line counts would include earlier turns.
  LogCapture log_;
};

// The output begins as 2 samples of 3 values and must end as 1 of 2: the forward sets the shape
// first and looks at the kind afterwards, so a refusal here does not leave the output as it was.
TEST_F(NnetForwardTest, UnknownActivationKindFailsAfterShapingTheOutput) {
  Owned<Activation> act;
  LoadActivation(act.get(), ActivationKindNotSet, 2);
  FloatFeature in(1, 2, {1.0f, 2.0f});
  FloatFeature out(2, 3);
  // LogicErrorText runs the call and returns the text of the logic error it raised. Cases further
  // down that expect no refusal compare the result with an empty string.
  EXPECT_EQ(LogicErrorText([&] { activation_forward(act.get(), in.get(), out.get(), false); }),
            "(false)");
  // A refused kind leaves two lines, the message with the kind's number and then the failed check.
  // This is an ASSERT because the next line indexes into the list.
  ASSERT_EQ(log_.texts().size(), 2u);
  EXPECT_EQ(log_.texts()[0], "kivwordspot[---]: [Error] not supported activationType (=6)\n\n");
  EXPECT_TRUE(LoggedCheck("(false)", "src/nnet/NnetForward.cpp", "activation_forward"));
  EXPECT_EQ(out.get()->batch_size, 1u);
  EXPECT_EQ(out.get()->dim, 2u);
}

// ---------------------------------------------------------------------------
// Affine

struct AffineCase {
  const char* name;
  int32_t output_dim, input_dim;
  bool use_bias, normalize_weight;
  // The weights row by row, output_dim rows of input_dim values, followed by output_dim biases
  // when use_bias is set: 3 * 2 + 3 = 9 values in the WithBias case.
  std::vector<float> params;
  std::vector<float> in;
  std::vector<double> out;
  // The parameter block as the forward must leave it. It differs from params only with
  // normalize_weight, where the rows are rescaled in place.
  std::vector<double> params_after;
};

void PrintTo(const AffineCase& c, std::ostream* os) { *os << c.name; }

class AffineForwardTest : public TrackedTest, public ::testing::WithParamInterface<AffineCase> {};

TEST_P(AffineForwardTest, MatchesHandComputedValues) {
  const AffineCase& c = GetParam();
  Owned<AffineTransform> affine;
  LoadAffine(affine.get(), c.output_dim, c.input_dim, c.use_bias, c.normalize_weight, c.params);
  // The batch is derived from the data, so in must hold a whole number of samples: 4 values at 2
  // inputs make a batch of 2.
  const uint32_t batch = static_cast<uint32_t>(c.in.size() / c.input_dim);
  FloatFeature in(batch, c.input_dim, c.in);
  FloatFeature out(batch, c.output_dim);
  EXPECT_EQ(affineTransform_forward(affine.get(), in.get(), out.get(), false), 1);
  ExpectValuesNear(out.values(), c.out, kTol);
  // Read back from the layer after the pass, to show that normalised rows are stored in the layer
  // and that the biases and unnormalised weights are not touched.
  const FloatDataSection& p = affine->params;
  ExpectValuesNear(std::vector<float>(p.data, p.data + p.length), c.params_after, kTol);
}

// Sample [1, -1] with the bias gives 1 - 2 + 0.5 = -0.5, 3 - 4 - 1 = -2 and 0 + 1 + 2 = 3. In the
// normalised case, input [1, 2] gives 0.6 + 1.6 + 1 = 3.2 for the first row, and the zero row
// gives just its bias, -1.
INSTANTIATE_TEST_SUITE_P(
    Layers, AffineForwardTest,
    ::testing::Values(
        // W = [[1, 2], [3, 4], [0, -1]], b = [0.5, -1, 2]; samples [1, -1] and [2, 0.5].
        AffineCase{"WithBias",
                   3,
                   2,
                   true,
                   false,
                   {1, 2, 3, 4, 0, -1, 0.5f, -1, 2},
                   {1, -1, 2, 0.5f},
                   {-0.5, -2, 3, 3.5, 7, 1.5},
                   {1, 2, 3, 4, 0, -1, 0.5, -1, 2}},
        AffineCase{"WithoutBias",
                   3,
                   2,
                   false,
                   false,
                   {1, 2, 3, 4, 0, -1},
                   {1, -1, 2, 0.5f},
                   {-1, -1, 1, 3, 8, -0.5},
                   {1, 2, 3, 4, 0, -1}},
        // Rows [3, 4] -> [0.6, 0.8] and [0, 0], which stays zero; the bias is kept.
        AffineCase{"NormalisedRows",
                   2,
                   2,
                   true,
                   true,
                   {3, 4, 0, 0, 1, -1},
                   {1, 2},
                   {3.2, -1},
                   {0.6, 0.8, 0, 0, 1, -1}}),
    [](const ::testing::TestParamInfo<AffineCase>& info) { return info.param.name; });

TEST_F(NnetForwardTest, AffineWithNormalisedRowsRescalesThemEvenForAnEmptyBatch) {
  Owned<AffineTransform> affine;
  // Rows [0, 2] and [-5, 0] have lengths 2 and 5 and must become [0, 1] and [-1, 0]: the sign
  // survives.
  LoadAffine(affine.get(), 2, 2, false, true, {0, 2, -5, 0});
  FloatFeature in(1, 2);
  // The buffer is made for one sample and then declared to hold none, so the forward sees a batch
  // of zero with a valid dimension. The rescaling must not hang on the loop over samples.
  SetSizeFloat32Feature(in.get(), 0, 1, 2);
  FloatFeature out(1, 2);
  EXPECT_EQ(affineTransform_forward(affine.get(), in.get(), out.get(), false), 1);
  EXPECT_EQ(out.get()->batch_size, 0u);
  ExpectValuesNear({affine->weight, affine->weight + 4}, {0, 1, -1, 0}, kTol);
}

// The sum of eight lanes, lane l taking k = l (mod 8) over the whole blocks of
// eight, the lanes added ((0+4)+(2+6)) + ((1+5)+(3+7)), then the last n mod 8
// products in order: the one order of every build, written out here one value at
// a time.
float LaneOrderDot(const float* w, const float* x, int32_t n) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // For n = 9 this is 8, leaving one product for the tail. For n = 7 it is 0: the lanes stay zero
  // and the tail does the whole sum.
  const int32_t whole = n / 8 * 8;
  for (int32_t k = 0; k < whole; ++k) lane[k % 8] += w[k] * x[k];
  // Float addition is not associative, so these parentheses are part of the expected result.
  // Regrouping them can change the last bit, and the comparison in EachRowIsItsLaneOrderSum allows
  // no difference.
  float sum =
      ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
  // The tail goes onto the finished lane sum one product at a time. Feeding it into the lanes
  // instead would round differently.
  for (int32_t k = whole; k < n; ++k) sum += w[k] * x[k];
  return sum;
}

struct AffineLaneCase {
  int32_t input_dim, output_dim;
};

// gtest uses this when it reports a failing parameter; for a plain struct without it, the report
// would show raw bytes.
void PrintTo(const AffineLaneCase& c, std::ostream* os) {
  *os << c.input_dim << " inputs, " << c.output_dim << " outputs";
}

class AffineLaneOrderTest : public TrackedTest,
                            public ::testing::WithParamInterface<AffineLaneCase> {};

// Rows are run several at a time; each output must still be the lane-order sum of
// its own row, bit for bit, plus its bias, and within the rounding bound of the
// exact value. A product passes through at most m = n/8 lane additions, 3 of the
// lane tree, n mod 8 of the tail, its own rounding and the bias's: the error is at
// most gamma_m * (sum |w x| + |b|), gamma_m = m u / (1 - m u), u = 2^-24. The double
// reference adds products that are exact in double, its own error below n 2^-53.
TEST_P(AffineLaneOrderTest, EachRowIsItsLaneOrderSum) {
  const int32_t n = GetParam().input_dim, rows = GetParam().output_dim;
  // Both signs, scaled by 2^-7 .. 2^7: a sum in another order rounds apart.
  std::vector<float> params = Uniform(static_cast<size_t>(rows) * n + rows, 11);
  const std::vector<float> scale = Uniform(params.size(), 12);
  // The cast truncates towards zero, so a scale of 0.99 gives 8 * 0.99 = 7.92 and the exponent 7,
  // while -0.1 gives 0. The biases at the end of the block are scaled too. Multiplying by a power
  // of two is exact here, so params holds precisely what the layer computes with.
  for (size_t i = 0; i < params.size(); ++i)
    params[i] = std::ldexp(params[i], static_cast<int>(8 * scale[i]));
  // Two samples from different seeds, so that a row run against the wrong sample gives a different
  // sum.
  const std::vector<float> x = Concat(Uniform(n, 13), Uniform(n, 14));
  Owned<AffineTransform> affine;
  LoadAffine(affine.get(), rows, n, true, false, params);
  FloatFeature in(2, n, x);
  FloatFeature out(2, rows);
  ASSERT_EQ(affineTransform_forward(affine.get(), in.get(), out.get(), false), 1);
  const std::vector<float> y = out.values();
  const double u = std::ldexp(1.0, -24);
  // The terms are whole blocks, lane tree, tail, and one each for the product's own rounding and
  // the bias. For n = 257 that is 32 + 3 + 1 + 2 = 38, making gamma about 2.3e-6.
  const double m = n / 8 + 3 + n % 8 + 2;
  const double gamma = m * u / (1 - m * u);
  for (int32_t b = 0; b < 2; ++b) {
    // The index is widened before the multiplication, so the product is not formed in 32 bits.
    const float* xb = x.data() + static_cast<size_t>(b) * n;
    for (int32_t o = 0; o < rows; ++o) {
      SCOPED_TRACE(testing::Message() << "sample " << b << ", row " << o);
      const float* w = params.data() + static_cast<size_t>(o) * n;
      // The biases lie behind all rows of weights, one for each output.
      const float bias = params[static_cast<size_t>(rows) * n + o];
      const float got = y[static_cast<size_t>(b) * rows + o];
      // The bias is added once, after the whole sum. A pass that starts its accumulator from the
      // bias would round differently and fail here.
      EXPECT_EQ(got, LaneOrderDot(w, xb, n) + bias);
      // magnitude adds up the absolute values of the same terms. Opposite signs may cancel so that
      // exact is close to zero, but the rounding error still grows with the size of the terms, so
      // the bound must too.
      double exact = bias, magnitude = std::fabs(bias);
      for (int32_t k = 0; k < n; ++k) {
        const double product = static_cast<double>(w[k]) * xb[k];
        exact += product;
        magnitude += std::fabs(product);
      }
      // The second term allows for the rounding of the double reference itself, which adds n
      // products at a relative error of 2^-53 each.
      EXPECT_LE(std::fabs(got - exact), (gamma + n * std::ldexp(1.0, -53)) * magnitude);
    }
  }
}

// Lengths around the lane count and rows around the blocks of rows.
INSTANTIATE_TEST_SUITE_P(Lengths, AffineLaneOrderTest,
                         ::testing::Values(AffineLaneCase{1, 1}, AffineLaneCase{7, 3},
                                           AffineLaneCase{8, 4}, AffineLaneCase{9, 5},
                                           AffineLaneCase{255, 7}, AffineLaneCase{257, 9}),
                         [](const ::testing::TestParamInfo<AffineLaneCase>& info) {
                           // Gives names such as In255Out7. The pair of sizes must be unique,
                           // since gtest refuses duplicate test names.
                           return "In" + std::to_string(info.param.input_dim) + "Out" +
                                  std::to_string(info.param.output_dim);
                         });

// ---------------------------------------------------------------------------
// Convolution

// out(f, oy, ox) = bias[f] + sum of weight[f][c][ky][kx] * in(c, oy*sy + ky*ay, ox*sx + kx*ax).
std::vector<double> ReferenceConvolution(const ConvGeometry& g, const std::vector<float>& x,
                                         const std::vector<float>& params) {
  // Outputs are appended filter by filter, then row by row, then column by column, which is the
  // flat order the layer's output is compared in.
  const int32_t OX = g.out_x(), OY = g.out_y();
  std::vector<double> out;
  for (int32_t f = 0; f < g.filters; ++f) {
    for (int32_t oy = 0; oy < OY; ++oy) {
      for (int32_t ox = 0; ox < OX; ++ox) {
        // The accumulator starts from the bias of the filter, which lies behind all the weights.
        // The order of the sum hardly matters here: it runs in double and is compared with a
        // tolerance.
        double acc = params[g.num_weights() + f];
        for (int32_t c = 0; c < g.channels; ++c) {
          for (int32_t ky = 0; ky < g.kernel_y; ++ky) {
            for (int32_t kx = 0; kx < g.kernel_x; ++kx) {
              const int32_t iy = oy * g.stride_y + ky * g.dilation_y;
              const int32_t ix = ox * g.stride_x + kx * g.dilation_x;
              // Both indices flatten nested dimensions with x running fastest. With 2 channels and
              // a kernel 3 wide and 2 high, the weight at f = 1, c = 0, ky = 1, kx = 2 has the
              // index ((1 * 2 + 0) * 2 + 1) * 3 + 2 = 17.
              acc += static_cast<double>(
                         params[((f * g.channels + c) * g.kernel_y + ky) * g.kernel_x + kx]) *
                     x[(c * g.y + iy) * g.x + ix];
            }
          }
        }
        out.push_back(acc);
      }
    }
  }
  return out;
}

struct ConvCase {
  const char* name;
  // Listed as input x and y, channels, filters, kernel x and y, then stride x and y and dilation x
  // and y. Many cases stop before the strides or dilations and take the defaults of the struct.
  ConvGeometry g;
};

void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

// Takes the forward as an argument, so the engine form and the direct form are held to the same
// reference on the same weights and inputs.
class ConvolutionForwardTest : public FastnetTrackedTest,
                               public ::testing::WithParamInterface<ConvCase> {
 protected:
  // Both samples of a batch of two against the reference.
  void ExpectMatchesReference(
      const ConvGeometry& g,
      const std::function<int(const ConvolutionLayer*, const Feature*, Feature*, bool)>& forward) {
    // One block with the weights first and one bias per filter after them, the layout
    // ReferenceConvolution reads.
    const std::vector<float> params = Uniform(g.num_weights() + g.filters, 1);
    // Different seeds keep the two samples apart, so an output computed from the wrong sample
    // would not match.
    const std::vector<float> x0 = Uniform(g.input_dim(), 2), x1 = Uniform(g.input_dim(), 3);
    Owned<ConvolutionLayer> conv;
    LoadConvolution(conv.get(), g, params);
    FloatFeature in(2, g.input_dim(), Concat(x0, x1));
    FloatFeature out(2, g.output_dim());
    EXPECT_EQ(forward(conv.get(), in.get(), out.get(), false), 1);
    EXPECT_EQ(out.get()->batch_size, 2u);
    EXPECT_EQ(out.get()->dim, static_cast<uint32_t>(g.output_dim()));
    // The tolerance is wider than kTol because an output sums up to 2 * 4 * 4 = 32 float products
    // (KernelCoversInput), against a reference summed in double.
    ExpectValuesNear(
        out.values(),
        Concat(ReferenceConvolution(g, x0, params), ReferenceConvolution(g, x1, params)), 1e-5);
  }
};

TEST_P(ConvolutionForwardTest, EngineMatchesDirectReference) {
  ExpectMatchesReference(GetParam().g, convolution_forward_nnpack);
}

// Runs the same geometries as the engine form, so the two forms are also tied to each other
// through the common reference.
TEST_P(ConvolutionForwardTest, DirectFormMatchesDirectReference) {
  ExpectMatchesReference(GetParam().g, convolution_forward);
}

// In StrideLeavesColumnsUnused the input is 9 wide, the kernel 2 and the stride 3: (9 - 2) / 3 + 1
// = 3 windows start at columns 0, 3 and 6, and columns 2, 5 and 8 are never read.
// KernelCoversInput leaves a single output per filter.
INSTANTIATE_TEST_SUITE_P(
    Geometries, ConvolutionForwardTest,
    ::testing::Values(ConvCase{"Kernel3x2", {5, 4, 2, 3, 3, 2}},
                      ConvCase{"StrideAlongX", {7, 6, 3, 2, 3, 3, 2, 1}},
                      ConvCase{"StrideLeavesColumnsUnused", {9, 3, 2, 3, 2, 3, 3, 1}},
                      ConvCase{"PointwiseKernel", {6, 5, 1, 4, 1, 1}},
                      ConvCase{"KernelCoversInput", {4, 4, 2, 2, 4, 4}}),
    [](const ::testing::TestParamInfo<ConvCase>& info) { return info.param.name; });

// Inherits the reference check for tests written with TEST_F. These have no parameter, so
// GetParam() must not be called in them.
class ConvolutionEngineForwardTest : public ConvolutionForwardTest {};

TEST_F(ConvolutionEngineForwardTest, DirectFormHonoursDilation) {
  // Kernel 2 x 3 with dilation 3 along x and 2 along y spans (2 - 1) * 3 + 1 = 4 columns and (3 -
  // 1) * 2 + 1 = 5 rows. On a 7 x 8 input with strides 1 and 2 that gives 4 x 2 outputs per
  // filter. The direct form alone is run, as the engine form refuses any dilation but 1.
  ExpectMatchesReference({7, 8, 2, 2, 2, 3, 1, 2, 3, 2}, convolution_forward);
}

// One engine call as the layer made it.
struct EngineCall {
  size_t in_ch, out_ch;
  nnp_size input_size, kernel_size, subsampling;
  nnp_padding padding;
  // The addresses as passed, not copies of the data: the test compares them with the buffers of
  // the layer and the features.
  const float *input, *kernel, *bias;
  float* output;
  void* buffer;
};
// Global because the recorder is a free function installed by its address and has no object to
// keep state in. Calls pile up across tests, so clear it before recording.
std::vector<EngineCall> g_engine_calls;

nnp_status RecordingConvolve(nnp_convolution_algorithm algorithm,
                             nnp_convolution_transform_strategy strategy, size_t in_ch,
                             size_t out_ch, nnp_size input_size, nnp_padding padding,
                             nnp_size kernel_size, nnp_size subsampling, const float* input,
                             const float* kernel, const float* bias, float* output, void* buffer,
                             size_t* buffer_size, nnp_activation activation,
                             const void* activation_parameters, pthreadpool_t threadpool,
                             nnp_profile* profile) {
  // Recorded before the engine runs, so a call that fails is counted too.
  g_engine_calls.push_back({in_ch, out_ch, input_size, kernel_size, subsampling, padding, input,
                            kernel, bias, output, buffer});
  // The real engine still does the work, so the layer gets a genuine status and, on the sizing
  // call, a genuine buffer size.
  return nnp_convolution_inference(algorithm, strategy, in_ch, out_ch, input_size, padding,
                                   kernel_size, subsampling, input, kernel, bias, output, buffer,
                                   buffer_size, activation, activation_parameters, threadpool,
                                   profile);
}

TEST_F(ConvolutionEngineForwardTest, EngineRunsEachSampleWithTheLayersWorkspace) {
  // Width, height, channels, filters, kernel and strides are chosen so that swapping x with y, or
  // channels with filters, would show in the recorded values.
  const ConvGeometry g{7, 6, 3, 2, 3, 2, 2, 1};
  Owned<ConvolutionLayer> conv;
  LoadConvolution(conv.get(), g, Uniform(g.num_weights() + g.filters, 4));
  FloatFeature in(3, g.input_dim(), Uniform(3 * g.input_dim(), 5));
  FloatFeature out(3, g.output_dim());
  g_engine_calls.clear();
  // The recorder goes in after the layer is loaded and comes out before the first ASSERT. An
  // ASSERT in between could return early and leave it installed for later tests.
  const FastnetEngine previous =
      fastnet_set_engine({&nnp_initialize, &nnp_deinitialize, &RecordingConvolve});
  // Run twice on the same layer, to tell a workspace that is kept from one that is sized anew on
  // each pass.
  convolution_forward_nnpack(conv.get(), in.get(), out.get(), false);
  convolution_forward_nnpack(conv.get(), in.get(), out.get(), false);
  fastnet_set_engine(previous);

  // The first forward sizes the workspace once; every later call reuses it.
  ASSERT_EQ(g_engine_calls.size(), 1u + 3u + 3u);
  // The sizing call is recognised by its null input: it asks for the buffer size and computes
  // nothing.
  EXPECT_EQ(g_engine_calls[0].input, nullptr);
  ASSERT_NE(conv->conv_workspace.workspace, nullptr);
  for (size_t i = 1; i < g_engine_calls.size(); ++i) {
    const EngineCall& call = g_engine_calls[i];
    // Index 0 is the sizing call, so calls 1 to 3 are samples 0 to 2 of the first pass and calls 4
    // to 6 the same samples of the second.
    const uint32_t b = static_cast<uint32_t>((i - 1) % 3);
    EXPECT_EQ(call.input, GetDataFromFloat32Feature(in.get(), b, 0));
    EXPECT_EQ(call.output, GetDataFromFloat32Feature(out.get(), b, 0));
    EXPECT_EQ(call.kernel, conv->weight);
    EXPECT_EQ(call.bias, conv->bias);
    // The same address on both passes shows that the buffer was neither replaced nor supplied by
    // the engine.
    EXPECT_EQ(call.buffer, conv->conv_workspace.workspace);
    EXPECT_EQ(call.in_ch, 3u);
    EXPECT_EQ(call.out_ch, 2u);
    EXPECT_EQ(call.input_size.width, 7u);
    EXPECT_EQ(call.input_size.height, 6u);
    EXPECT_EQ(call.kernel_size.width, 3u);
    EXPECT_EQ(call.kernel_size.height, 2u);
    EXPECT_EQ(call.subsampling.width, 2u);
    EXPECT_EQ(call.subsampling.height, 1u);
    // The paddings are unsigned, so a sum of zero stands for zero on each side: the engine must
    // not widen the input.
    EXPECT_EQ(call.padding.top + call.padding.right + call.padding.bottom + call.padding.left, 0u);
  }
}

TEST_F(NnetForwardTest, EngineFormRefusesDilationXThenY) {
  struct Case {
    int32_t dilation_x, dilation_y;
    const char* cond;
  };
  // The middle case breaks both dilations and still expects the condition on x, which pins down
  // the order of the two checks.
  for (const Case& c :
       {Case{2, 1, "(patch_dilation_x == 1)"}, Case{2, 2, "(patch_dilation_x == 1)"},
        Case{1, 3, "(patch_dilation_y == 1)"}}) {
    SCOPED_TRACE(c.cond);
    log_.clear();
    Owned<ConvolutionLayer> conv;
    // The dilation is part of the loaded geometry, so the layer's dimensions agree with it and the
    // dilation check is the one that fires. No weights are given, as the pass stops before it
    // needs them.
    LoadConvolution(conv.get(), {7, 8, 1, 1, 2, 2, 1, 1, c.dilation_x, c.dilation_y}, {});
    FloatFeature in(1, conv->input_dim);
    FloatFeature out(1, conv->output_dim);
    EXPECT_EQ(
        LogicErrorText([&] { convolution_forward_nnpack(conv.get(), in.get(), out.get(), false); }),
        c.cond);
    ASSERT_EQ(log_.texts().size(), 2u);
    EXPECT_EQ(log_.texts()[0], "kivwordspot[---]: NNPACK only support dilation = 1\n\n");
    EXPECT_TRUE(LoggedCheck(c.cond, "src/nnet/NnetForward.cpp", "convolution_forward_nnpack"));
  }
}

// A layer that was never loaded is no error: both forms return 1, keep the shape and the values of
// the output and allocate no workspace. The output differs in shape from the input, so any
// reshaping would show.
TEST_F(NnetForwardTest, UnloadedConvolutionLeavesTheOutputAsItWas) {
  Owned<ConvolutionLayer> conv;
  FloatFeature in(1, 4, {1, 2, 3, 4});
  FloatFeature out(2, 3, {9, 9, 9, 9, 9, 9});
  EXPECT_EQ(convolution_forward_nnpack(conv.get(), in.get(), out.get(), false), 1);
  EXPECT_EQ(convolution_forward(conv.get(), in.get(), out.get(), false), 1);
  EXPECT_EQ(out.get()->batch_size, 2u);
  EXPECT_EQ(out.get()->dim, 3u);
  EXPECT_EQ(out.values(), std::vector<float>(6, 9.0f));
  EXPECT_EQ(conv->conv_workspace.workspace, nullptr);
}

// ---------------------------------------------------------------------------
// Pooling

struct PoolCase {
  const char* name;
  int32_t type;
  // Listed as input x and y, channels, window x and y, stride x and y.
  PoolGeometry g;
  std::vector<float> in;
  std::vector<double> out;
  // For each output, the flat index of its winner within one sample's input, counted across
  // channels.
  std::vector<int32_t> mapping;  // max pooling only
};

void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

class PoolForwardTest : public TrackedTest, public ::testing::WithParamInterface<PoolCase> {};

// The second sample is the first plus 100: same winners, outputs up by 100, and
// its mapping entries behind the first sample's.
TEST_P(PoolForwardTest, MatchesHandComputedValues) {
  const PoolCase& c = GetParam();
  Owned<Pool> pool;
  LoadPool(pool.get(), c.type, c.g);
  // Maximum and average both move by exactly the constant added to their inputs, so the second
  // sample needs no values of its own in the case table.
  std::vector<float> shifted = c.in;
  for (float& v : shifted) v += 100.0f;
  std::vector<double> shifted_out = c.out;
  for (double& v : shifted_out) v += 100.0;
  FloatFeature in(2, c.g.input_dim(), Concat(c.in, shifted));
  FloatFeature out(2, c.g.output_dim());
  EXPECT_EQ(pool_forward(pool.get(), in.get(), out.get(), false), 1);
  EXPECT_EQ(out.get()->dim, static_cast<uint32_t>(c.g.output_dim()));
  ExpectValuesNear(out.values(), Concat(c.out, shifted_out), kTol);
  // Average pooling picks no winner, so its cases leave mapping empty and the check is skipped.
  if (c.type == MaxPool) {
    const size_t n = 2 * static_cast<size_t>(c.g.output_dim());
    // The indices count from the start of each sample. The second half therefore repeats the first
    // and is not shifted by the input dimension.
    EXPECT_EQ(std::vector<int32_t>(pool->index_mapping, pool->index_mapping + n),
              Concat(c.mapping, c.mapping));
  }
}

// In MaxTwoChannelsStrideTwo, rows {1, 2, 3, 4} and {5, 6, 0, -1} give 6 at index 5 and 4 at index
// 3. Channel 1 starts at index 8, so its winners -1 and -3 sit at 8 and 10. All of its values are
// negative, so a maximum that started from zero would find nothing.
INSTANTIATE_TEST_SUITE_P(
    Windows, PoolForwardTest,
    ::testing::Values(
        // 7 at (0, 1) and at (1, 0): rows are scanned first, so (0, 1) wins.
        PoolCase{"MaxTieGoesToFirstInRowMajorScan",
                 MaxPool,
                 {2, 2, 1, 2, 2, 1, 1},
                 {1, 7, 7, 1},
                 {7},
                 {1}},
        PoolCase{"MaxAllEqualGoesToFirst", MaxPool, {2, 2, 1, 2, 2, 1, 1}, {5, 5, 5, 5}, {5}, {0}},
        PoolCase{"MaxOverlappingWindowsShareWinner",
                 MaxPool,
                 {3, 1, 1, 2, 1, 1, 1},
                 {1, 3, 2},
                 {3, 3},
                 {1, 1}},
        PoolCase{"MaxTwoChannelsStrideTwo",
                 MaxPool,
                 {4, 2, 2, 2, 2, 2, 2},
                 {1, 2, 3, 4, 5, 6, 0, -1, -1, -2, -3, -4, -5, -6, -7, -8},
                 {6, 4, -1, -3},
                 {5, 3, 8, 10}},
        PoolCase{"AvgTwoByTwo", AvgPool, {2, 2, 1, 2, 2, 1, 1}, {1, 2, 3, 4}, {2.5}, {}},
        // Window 2 x 1, stride 1 along x and 2 along y: row 1 of each channel is unused.
        PoolCase{"AvgTwoChannelsStrided",
                 AvgPool,
                 {3, 2, 2, 2, 1, 1, 2},
                 {1, 2, 3, 9, 9, 9, 10, 20, 40, 9, 9, 9},
                 {1.5, 2.5, 15, 30},
                 {}}),
    [](const ::testing::TestParamInfo<PoolCase>& info) { return info.param.name; });

// A window's maximum starts from the lowest finite float and is replaced only by something
// strictly greater. Minus infinity is below it, the lowest float merely equals it, and comparisons
// with NaN are false, so none of the three yields a winner.
TEST_F(NnetForwardTest, MaxPoolWindowWithoutAnyValueAboveTheStartFails) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const float v : {-inf, -3.4028235e38f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(v);
    log_.clear();
    Owned<Pool> pool;
    // A window of 1 x 1 over two columns: the first output takes 4 and succeeds, the second sees v
    // alone and fails.
    LoadPool(pool.get(), MaxPool, {2, 1, 1, 1, 1, 1, 1});
    FloatFeature in(1, 2, {4.0f, v});
    FloatFeature out(1, 2);
    EXPECT_EQ(LogicErrorText([&] { pool_forward(pool.get(), in.get(), out.get(), false); }),
              "(pool->index_mapping[index_mapping_idx] >= 0)");
    // Unlike a refused kind or type, this failure logs no message of its own, just the check line.
    EXPECT_EQ(log_.texts().size(), 1u);
    EXPECT_TRUE(LoggedCheck("(pool->index_mapping[index_mapping_idx] >= 0)",
                            "src/nnet/NnetForward.cpp", "pool_forward"));
    EXPECT_EQ(pool->index_mapping[0], 0);  // the position before the failing one stays
  }
}

TEST_F(NnetForwardTest, PoolOfUnknownTypeFailsEvenWhenNotLoaded) {
  struct Case {
    int32_t type;
    bool loaded;
  };
  // The first case never loads the pool and relies on the type a fresh one carries. It must still
  // be refused, so the type is checked before the pass looks at whether anything was loaded.
  for (const Case& c : {Case{PoolTypeNotSet, false}, Case{StdPool, true}, Case{AvgStdPool, true}}) {
    SCOPED_TRACE(c.type);
    log_.clear();
    Owned<Pool> pool;
    if (c.loaded) LoadPool(pool.get(), c.type, {2, 2, 1, 2, 2, 1, 1});
    FloatFeature in(1, 4);
    FloatFeature out(1, 1);
    EXPECT_EQ(LogicErrorText([&] { pool_forward(pool.get(), in.get(), out.get(), false); }),
              "(pool->type == MaxPool || pool->type == AvgPool)");
    ASSERT_EQ(log_.texts().size(), 2u);
    EXPECT_EQ(log_.texts()[0],
              "kivwordspot[---]: [P2.3 enroll] [Error] pool_forward: unknown pool type = " +
                  std::to_string(c.type) + "\n\n");
  }
}

TEST_F(NnetForwardTest, UnloadedPoolLeavesTheOutputAsItWas) {
  Owned<Pool> pool;
  // Set by hand, because a pool of unset type would be refused before the unloaded case is
  // reached.
  pool->type = MaxPool;
  FloatFeature in(1, 4, {1, 2, 3, 4});
  FloatFeature out(1, 2, {9, 9});
  // With a valid type but nothing loaded the pass reports success and changes nothing, like the
  // unloaded convolution.
  EXPECT_EQ(pool_forward(pool.get(), in.get(), out.get(), false), 1);
  EXPECT_EQ(out.values(), (std::vector<float>{9, 9}));
}

// One window at a time, rows then columns: the maximum that a strictly greater
// value replaces, its flat input index (-1 when nothing exceeds the start), or the
// sum times 1 / (px py).
struct PoolResult {
  // One entry per output in the order channel, row, column; both vectors are filled for either
  // kind, and callers ignore mapping for averages.
  std::vector<float> out;
  std::vector<int32_t> mapping;
};

PoolResult ReferencePool(int32_t type, const PoolGeometry& g, const float* x) {
  PoolResult r;
  // The sum is multiplied by this rounded inverse, not divided by the window size. For a size such
  // as 9 the two can differ in the last bit, and the results are compared bit for bit.
  const float inv = 1.0f / static_cast<float>(g.size_x * g.size_y);
  for (int32_t c = 0; c < g.channels; ++c) {
    for (int32_t oy = 0; oy < g.out_y(); ++oy) {
      for (int32_t ox = 0; ox < g.out_x(); ++ox) {
        // Flat index of the window's top left value. For a 4 x 2 input with 2 channels and stride
        // 2, channel 1, row 0, window 1 gives (1 * 2 + 0) * 4 + 2 = 10.
        const int32_t first = (c * g.y + oy * g.stride_y) * g.x + ox * g.stride_x;
        float best = -3.4028235e38f, sum = 0.0f;
        int32_t at = -1;
        for (int32_t ky = 0; ky < g.size_y; ++ky) {
          for (int32_t kx = 0; kx < g.size_x; ++kx) {
            const int32_t i = first + ky * g.x + kx;
            // The strict comparison keeps the first of equal values in the scan and passes over
            // NaN, for which it is false.
            if (x[i] > best) {
              best = x[i];
              at = i;
            }
            // Values are added row by row from zero. That order is part of the expected bits.
            sum += x[i];
          }
        }
        // When nothing exceeded the start, out receives the start value and mapping -1. The test
        // of empty windows relies on that -1.
        r.out.push_back(type == MaxPool ? best : sum * inv);
        r.mapping.push_back(at);
      }
    }
  }
  return r;
}

// Comparing bits tells +0 from -0, which == calls equal, and lets a NaN match an identical NaN.
// Copying the bytes avoids reading a float through an integer pointer, which the language leaves
// undefined.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Maxima: few levels, so that ties are common, and -inf or NaN in even columns
// only, so that every window two or more columns wide still holds a finite value.
std::vector<float> MaxPoolInput(const PoolGeometry& g, uint32_t seed) {
  std::vector<float> v = Uniform(g.input_dim(), seed);
  const std::vector<float> pick = Uniform(g.input_dim(), seed + 1);
  for (int32_t i = 0; i < g.input_dim(); ++i) {
    // Leaves seven levels, -1.5 to 1.5 in steps of 0.5. Small negative values round to -0, which
    // ties with +0 in a comparison but has other bits, so a bitwise check also shows which zero
    // won.
    v[i] = std::round(v[i] * 3.0f) * 0.5f;
    // i % g.x is the column. About a tenth of the even columns are replaced, half of them by minus
    // infinity and half by NaN. Odd columns stay finite, so a window one column wide would not be
    // covered by the guarantee.
    if (i % g.x % 2 == 0 && pick[i] > 0.8f) {
      v[i] = pick[i] > 0.9f ? -std::numeric_limits<float>::infinity()
                            : std::numeric_limits<float>::quiet_NaN();
    }
  }
  return v;
}

// Sums: values scaled by 2^-11 .. 2^11, where another order rounds apart.
std::vector<float> AvgPoolInput(const PoolGeometry& g, uint32_t seed) {
  std::vector<float> v = Uniform(g.input_dim(), seed);
  const std::vector<float> scale = Uniform(g.input_dim(), seed + 1);
  // The exponent is truncated towards zero, so 12 * 0.95 = 11.4 becomes 11. The wide spread of
  // sizes is what makes a changed order of addition visible.
  for (int32_t i = 0; i < g.input_dim(); ++i)
    v[i] = std::ldexp(v[i], static_cast<int>(12 * scale[i]));
  return v;
}

struct PoolWidthCase {
  int32_t out_x;  // neighbouring windows of a row, the lanes of the pass
  int32_t size_x, size_y, stride_x, stride_y;
  int32_t out_y, channels;

  // Works back from the wanted number of windows to the smallest input that holds them. Eight
  // windows of width 3 at stride 1 need (8 - 1) * 1 + 3 = 10 columns, with none left over.
  PoolGeometry geometry() const {
    return {(out_x - 1) * stride_x + size_x,
            (out_y - 1) * stride_y + size_y,
            channels,
            size_x,
            size_y,
            stride_x,
            stride_y};
  }
};

void PrintTo(const PoolWidthCase& c, std::ostream* os) { *os << c.out_x << " windows a row"; }

class PoolLanesTest : public TrackedTest, public ::testing::WithParamInterface<PoolWidthCase> {};

// Both kinds over a batch of two against one window at a time: the same bits, the
// same winners of ties, no NaN or -inf ever chosen while a finite value is there.
TEST_P(PoolLanesTest, EqualsOneWindowAtATime) {
  const PoolGeometry g = GetParam().geometry();
  for (const int32_t type : {MaxPool, AvgPool}) {
    SCOPED_TRACE(type == MaxPool ? "max" : "average");
    // Both generators have the same signature, so either can be picked as a function pointer.
    const auto input = type == MaxPool ? MaxPoolInput : AvgPoolInput;
    // Each generator uses its seed and the one after it, so 21 and 23 share no random stream.
    const std::vector<float> x0 = input(g, 21), x1 = input(g, 23);
    Owned<Pool> pool;
    LoadPool(pool.get(), type, g);
    FloatFeature in(2, g.input_dim(), Concat(x0, x1));
    FloatFeature out(2, g.output_dim());
    ASSERT_EQ(pool_forward(pool.get(), in.get(), out.get(), false), 1);
    const PoolResult r0 = ReferencePool(type, g, x0.data()), r1 = ReferencePool(type, g, x1.data());
    const std::vector<float> expected = Concat(r0.out, r1.out), got = out.values();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t p = 0; p < got.size(); ++p) {
      // Stops at the first difference: with hundreds of outputs, one wrong lane would otherwise
      // flood the report.
      ASSERT_EQ(Bits(got[p]), Bits(expected[p]))
          << "output " << p << ": " << got[p] << " vs " << expected[p];
    }
    if (type == MaxPool) {
      const size_t n = 2 * static_cast<size_t>(g.output_dim());
      EXPECT_EQ(std::vector<int32_t>(pool->index_mapping, pool->index_mapping + n),
                Concat(r0.mapping, r1.mapping));
    }
  }
}

// Window widths are all at least 2, which MaxPoolInput needs to keep a finite value in each
// window.
INSTANTIATE_TEST_SUITE_P(
    Widths, PoolLanesTest,
    ::testing::Values(PoolWidthCase{1, 2, 2, 2, 2, 3, 2}, PoolWidthCase{7, 2, 2, 2, 2, 3, 2},
                      PoolWidthCase{8, 3, 2, 1, 2, 2, 3}, PoolWidthCase{9, 2, 2, 2, 2, 2, 2},
                      PoolWidthCase{255, 3, 3, 1, 1, 2, 1}, PoolWidthCase{257, 2, 3, 3, 2, 2, 2}),
    [](const ::testing::TestParamInfo<PoolWidthCase>& info) {
      // Built from out_x alone, so a new case must bring a width not yet in the list.
      return "Width" + std::to_string(info.param.out_x);
    });

// A window of only -inf and NaN anywhere in a row of 19 (blocks of eight and a last
// block overlapping the one before): the check fails there, the windows before it
// are written as one at a time writes them, and nothing behind it is.
TEST_F(NnetForwardTest, MaxPoolFailsAtTheFirstEmptyWindowOfARow) {
  const float inf = std::numeric_limits<float>::infinity();
  // 38 columns with a window and stride of 2 give (38 - 2) / 2 + 1 = 19 windows, and 2 rows give a
  // single output row.
  const PoolGeometry g{38, 2, 1, 2, 2, 2, 2};
  // Windows 0 and 5 lie in the first block of eight, 8, 9 and 12 in the second. The overlapping
  // last block covers 11 to 18, so window 12 belongs to two blocks and 18 to the last one alone.
  for (const int32_t bad : {0, 5, 8, 9, 12, 18}) {
    SCOPED_TRACE(bad);
    log_.clear();
    // Each window keeps a finite value in its odd column, so the one emptied below is the only one
    // that can fail.
    std::vector<float> x = MaxPoolInput(g, 31);
    // Window bad covers columns 2 * bad and 2 * bad + 1 in both rows. For bad = 5 the four indices
    // are 10, 11, 48 and 49.
    x[2 * bad] = -inf;
    x[2 * bad + 1] = std::numeric_limits<float>::quiet_NaN();
    x[g.x + 2 * bad] = -inf;
    x[g.x + 2 * bad + 1] = -inf;
    const PoolResult r = ReferencePool(MaxPool, g, x.data());
    Owned<Pool> pool;
    LoadPool(pool.get(), MaxPool, g);
    // A marker no pass can write: the input has 76 values, so a real index is at most 75.
    std::fill(pool->index_mapping, pool->index_mapping + g.output_dim(), 1000);
    FloatFeature in(1, g.input_dim(), x);
    FloatFeature out(1, g.output_dim());
    // Out of reach of the pass as well, since MaxPoolInput's finite values stop at 1.5.
    out.fill(9.0f);
    EXPECT_EQ(LogicErrorText([&] { pool_forward(pool.get(), in.get(), out.get(), false); }),
              "(pool->index_mapping[index_mapping_idx] >= 0)");
    EXPECT_TRUE(LoggedCheck("(pool->index_mapping[index_mapping_idx] >= 0)",
                            "src/nnet/NnetForward.cpp", "pool_forward"));
    // One entry more than the windows that succeeded: the -1 of the failing window is stored
    // before the check reads it, while the entries behind it keep the marker.
    std::vector<int32_t> mapping(r.mapping.begin(), r.mapping.begin() + bad + 1);
    mapping.resize(g.output_dim(), 1000);
    EXPECT_EQ(std::vector<int32_t>(pool->index_mapping, pool->index_mapping + g.output_dim()),
              mapping);
    // Here the failing window is left out, because its output value is not written.
    std::vector<float> y(r.out.begin(), r.out.begin() + bad);
    y.resize(g.output_dim(), 9.0f);
    EXPECT_EQ(out.values(), y);
  }
}

// ---------------------------------------------------------------------------
// Normalisation layers

TEST_F(NnetForwardTest, LayerNormNormalisesEachGroupAndCachesItsStatistics) {
  Owned<LayerNorm> layer;
  // The arguments are the input size, the group size, then one weight and one bias per position in
  // a group. Both groups of a sample share them.
  LoadLayerNorm(layer.get(), 8, 4, {1, 2, 1, 1}, {0, 0, 1, 0});
  // Group 0 of sample 0 has mean 2.5 and biased variance 1.25; constant groups
  // give the bias.
  FloatFeature in(2, 8, {1, 2, 3, 4, 2, 2, 2, 2, 4, 3, 2, 1, 5, 5, 5, 5});
  // In group 0, value 2 lies 0.5 below the mean and gives -0.5 / 1.118 * 2 = -0.894. Value 3 gives
  // 0.5 / 1.118 + 1 = 1.447 with its weight 1 and bias 1.
  FloatFeature out(2, 8);
  EXPECT_EQ(layerNorm_forward(layer.get(), in.get(), out.get(), false), 1);
  ExpectValuesNear(
      out.values(),
      {-1.3416354199689269, -0.894423613312618, 1.447211806656309, 1.3416354199689269, 0, 0, 1, 0,
       1.3416354199689269, 0.894423613312618, 0.552788193343691, -1.3416354199689269, 0, 0, 1, 0},
      kTol);
  // The cache is flat, with the groups of sample 0 before those of sample 1.
  ExpectValuesNear({layer->group_mean, layer->group_mean + 4}, {2.5, 2, 2.5, 5}, kTol);
  // The cached deviation is sqrt(variance + 1e-5). For a constant group that is sqrt(1e-5) =
  // 0.00316, so the division stays finite.
  ExpectValuesNear(
      {layer->group_std, layer->group_std + 4},
      {1.1180384608769056, 0.0031622776601683794, 1.1180384608769056, 0.0031622776601683794}, kTol);
}

TEST_F(NnetForwardTest, BatchNormInEvaluationModeUsesTheRunningStatistics) {
  Owned<BatchNorm> layer;
  // Channel 0 has weight 2, bias 0.5, running mean 1 and running variance 4, so its first input 3
  // gives (3 - 1) / 2 * 2 + 0.5 = 2.5, slightly less because 1e-5 is added to the variance.
  // Channel 1 turns 0 into (0 + 1) / 0.5 = 2 in the same way.
  LoadBatchNorm(layer.get(), {2, 2, 0.5f, false, {2, 1}, {0.5f, 0}, {1, -1}, {4, 0.25f}});
  FloatFeature in(2, 4, {3, 5, -1, 0, 1, 1, -1, -1});
  FloatFeature out(2, 4);
  EXPECT_EQ(batchNorm_forward(layer.get(), in.get(), out.get(), false), 1);
  ExpectValuesNear(out.values(),
                   {2.4999975000046875, 4.499995000009375, 0, 1.9999600011999599, 0.5, 0.5, 0, 0},
                   kTol);
  // In evaluation mode the batch caches receive the statistics in use, here the running ones, as
  // exact copies; hence the tolerance of zero.
  ExpectValuesNear({layer->batch_mean, layer->batch_mean + 2}, {1, -1}, 0);
  ExpectValuesNear({layer->batch_var, layer->batch_var + 2}, {4, 0.25}, 0);
  // A momentum of 0.5 would show at once if evaluation moved the running values.
  ExpectValuesNear({layer->running_mean, layer->running_mean + 2}, {1, -1}, 0);
  ExpectValuesNear({layer->running_var, layer->running_var + 2}, {4, 0.25}, 0);
}

TEST_F(NnetForwardTest, BatchNormInEvaluationModeWithUnitStatisticsScalesByTheEpsilon) {
  Owned<BatchNorm> layer;
  LoadBatchNorm(layer.get(), {1, 3, 0.0f, false, {1}, {0}, {0}, {1}});
  FloatFeature in(1, 3, {1, -2, 4});
  FloatFeature out(1, 3);
  batchNorm_forward(layer.get(), in.get(), out.get(), false);
  // This is 1 / sqrt(1 + 1e-5). Leaving the epsilon out would move the outputs by about 5e-6 times
  // the input, some fifty times the tolerance below.
  const double scale = 0.9999950000374997;
  ExpectValuesNear(out.values(), {scale, -2 * scale, 4 * scale}, 1e-7);
}

// Channel 0 holds 1, 3 | 5, 7 (mean 4, biased variance 5, unbiased 20/3), channel 1
// the constant 10.
TEST_F(NnetForwardTest, BatchNormInTrainingModeUsesBatchStatisticsAndMovesTheRunningOnes) {
  // The running values become (1 - momentum) * old + momentum * batch: 0 keeps the old ones, 1
  // takes the batch's, and 0.5 moves the means from 0 to 2 and 5.
  for (const float momentum : {0.0f, 0.5f, 1.0f}) {
    SCOPED_TRACE(momentum);
    Owned<BatchNorm> layer;
    LoadBatchNorm(layer.get(), {2, 2, momentum, true, {1, 2}, {0, 0.5f}, {0, 0}, {1, 1}});
    // Values are ordered by sample, then channel, then position, so a channel's statistics have to
    // be gathered across both samples.
    FloatFeature in(2, 4, {1, 3, 10, 10, 5, 7, 10, 10});
    FloatFeature out(2, 4);
    EXPECT_EQ(batchNorm_forward(layer.get(), in.get(), out.get(), false), 1);
    // Outputs divide by the biased variance: (1 - 4) / sqrt(5) = -1.3416. The constant channel
    // gives zero times its weight, plus its bias 0.5.
    ExpectValuesNear(out.values(),
                     {-1.3416394448610998, -0.4472131482870333, 0.5, 0.5, 0.4472131482870333,
                      1.3416394448610998, 0.5, 0.5},
                     kTol);
    ExpectValuesNear({layer->batch_mean, layer->batch_mean + 2}, {4, 10}, kTol);
    ExpectValuesNear({layer->batch_var, layer->batch_var + 2}, {5, 0}, kTol);
    ExpectValuesNear({layer->running_mean, layer->running_mean + 2}, {4 * momentum, 10 * momentum},
                     kTol);
    // The running variance takes the unbiased estimate 20/3, not the cached 5. At momentum 0.5
    // channel 0 moves to 0.5 + 10/3 = 3.833 and the constant channel from 1 to 0.5.
    ExpectValuesNear({layer->running_var, layer->running_var + 2},
                     {1 - momentum + momentum * 20.0 / 3.0, 1 - momentum}, kTol);
  }
}

TEST_F(NnetForwardTest, BatchNormInTrainingModeKeepsRunningStatisticsWithoutEnoughValues) {
  Owned<BatchNorm> layer;
  LoadBatchNorm(layer.get(), {1, 1, 0.5f, true, {1}, {0.25f}, {0}, {2}});
  // One value: the mean moves, the variance has no unbiased estimate and stays.
  FloatFeature in(1, 1, {3});
  FloatFeature out(1, 1);
  batchNorm_forward(layer.get(), in.get(), out.get(), false);
  // The single value is its own mean, so the normalised value is 0 and the bias is what remains.
  EXPECT_EQ(out.values(), std::vector<float>{0.25f});
  // The mean moves halfway from 0 to 3. The variance keeps its 2, because the unbiased form would
  // divide by n - 1 = 0.
  EXPECT_FLOAT_EQ(layer->running_mean[0], 1.5f);
  EXPECT_FLOAT_EQ(layer->running_var[0], 2.0f);
  // No value at all: nothing moves, nothing turns NaN.
  SetSizeFloat32Feature(in.get(), 0, 1, 1);
  batchNorm_forward(layer.get(), in.get(), out.get(), false);
  // The empty batch must still reach the output's shape, so a reader does not take the earlier
  // result for a new one.
  EXPECT_EQ(out.get()->batch_size, 0u);
  EXPECT_FLOAT_EQ(layer->running_mean[0], 1.5f);
  EXPECT_FLOAT_EQ(layer->running_var[0], 2.0f);
}

// ---------------------------------------------------------------------------
// Losses

struct AMSoftmaxCase {
  const char* name;
  float s, m;
  std::vector<float> scores;
  // The index of the true class, counted from 0. It is kept in 16 bits because the losses accept
  // no other type of target.
  int16_t label;
  double loss;
};

void PrintTo(const AMSoftmaxCase& c, std::ostream* os) { *os << c.name; }

class AMSoftmaxForwardTest : public TrackedTest,
                             public ::testing::WithParamInterface<AMSoftmaxCase> {};

TEST_P(AMSoftmaxForwardTest, MatchesHandComputedValues) {
  const AMSoftmaxCase& c = GetParam();
  // One score per class, so the length of scores sets the number of classes the layer is loaded
  // with.
  const int32_t classes = static_cast<int32_t>(c.scores.size());
  Owned<AMSoftmaxLoss> loss;
  LoadAMSoftmaxLoss(loss.get(), classes, c.s, c.m);
  FloatFeature scores(1, classes, c.scores);
  LabelFeature target({c.label});
  FloatFeature out(1, 1);
  EXPECT_EQ(amSoftmaxLoss_forward(loss.get(), scores.get(), target.get(), out.get(), false), 1);
  ExpectValuesNear(out.values(), {c.loss}, kTol);
}

// Two equal scores give each class probability 1/2, hence ln 2. In the other two cases D is about
// 3.854 and the loss is ln D - d = 1.349 - 1 = 0.349. Swapping the first two classes along with
// the label must not change it.
INSTANTIATE_TEST_SUITE_P(
    Cases, AMSoftmaxForwardTest,
    ::testing::Values(
        AMSoftmaxCase{"EqualScoresNoMargin", 1, 0, {0.3f, 0.3f}, 0, std::log(2.0)},
        // d = (1 - 0.5) * 2 = 1; D = e + 1 + e^-2.
        AMSoftmaxCase{"MarginOnTheFirstClass", 2, 0.5f, {1, 0, -1}, 0, 0.3490122167681864},
        AMSoftmaxCase{"MarginOnTheMiddleClass", 2, 0.5f, {0, 1, -1}, 1, 0.3490122167681864}),
    [](const ::testing::TestParamInfo<AMSoftmaxCase>& info) { return info.param.name; });

// The float target has a valid shape and value, so its type alone is the reason for the refusal,
// in the bare loss and in the one behind an affine layer.
TEST_F(NnetForwardTest, LossesRefuseTargetsThatAreNotLabels) {
  Owned<AMSoftmaxLoss> loss;
  LoadAMSoftmaxLoss(loss.get(), 2, 1, 0);
  Owned<LossWithAffine> with_affine;
  LoadLossWithAffine(with_affine.get(), 2, 2, {1, 0, 0, 1}, true, 1, 0);
  FloatFeature scores(1, 2, {0, 1});
  FloatFeature float_target(1, 1, {0});
  FloatFeature out(1, 1);
  EXPECT_EQ(LogicErrorText([&] {
              amSoftmaxLoss_forward(loss.get(), scores.get(), float_target.get(), out.get(), false);
            }),
            "(target->type == INT16_FEATURE)");
  EXPECT_EQ(LogicErrorText([&] {
              lossWithAffine_forward(with_affine.get(), scores.get(), float_target.get(), out.get(),
                                     false);
            }),
            "(target->type == INT16_FEATURE)");
}

TEST_F(NnetForwardTest, AMSoftmaxRefusesALabelOutsideTheClasses) {
  Owned<AMSoftmaxLoss> loss;
  LoadAMSoftmaxLoss(loss.get(), 3, 1, 0);
  FloatFeature scores(1, 3, {0, 1, 2});
  FloatFeature out(1, 1);
  // The values right outside the valid range 0 to 2, one at each end.
  for (const int16_t label : {int16_t{-1}, int16_t{3}}) {
    LabelFeature target({label});
    EXPECT_EQ(LogicErrorText([&] {
                amSoftmaxLoss_forward(loss.get(), scores.get(), target.get(), out.get(), false);
              }),
              "(label >= 0 && label < loss->input_dim)");
  }
}

TEST_F(NnetForwardTest, LossWithAffineScoresThroughNormalisedRowsThenAppliesTheLoss) {
  // Rows [3, 4] and [1, 0] become [0.6, 0.8] and [1, 0]: scores of [1, 1] are 1.4 and 1.
  Owned<LossWithAffine> layer;
  LoadLossWithAffine(layer.get(), 2, 2, {3, 4, 1, 0}, true, 1, 0);
  FloatFeature in(1, 2, {1, 1});
  LabelFeature target({0});
  FloatFeature loss(1, 1);
  // With scores 1.4 and 1 and label 0 the loss is ln(1 + e^(1 - 1.4)) = ln 1.6703 = 0.5130.
  EXPECT_EQ(lossWithAffine_forward(layer.get(), in.get(), target.get(), loss.get(), false), 1);
  ExpectValuesNear({layer->scores.data.float32, layer->scores.data.float32 + 2}, {1.4, 1}, kTol);
  ExpectValuesNear(loss.values(), {0.5130152523999527}, kTol);
}

// Without a loss the scores are still computed, but the call returns 0 and sets the dimension of
// the loss output to 0, so the 7 placed there is no longer a readable value.
TEST_F(NnetForwardTest, LossWithAffineWithoutALossWritesOnlyTheScores) {
  Owned<LossWithAffine> layer;
  LoadLossWithAffine(layer.get(), 2, 2, {3, 4, 1, 0}, false, 0, 0);
  FloatFeature in(1, 2, {1, 1});
  LabelFeature target({0});
  FloatFeature loss(1, 1, {7});
  EXPECT_EQ(lossWithAffine_forward(layer.get(), in.get(), target.get(), loss.get(), false), 0);
  ExpectValuesNear({layer->scores.data.float32, layer->scores.data.float32 + 2}, {1.4, 1}, kTol);
  EXPECT_EQ(loss.get()->dim, 0u);
}

TEST_F(NnetForwardTest, LossWithAffineRefusesMoreSamplesThanItsScoresHold) {
  Owned<LossWithAffine> layer;
  LoadLossWithAffine(layer.get(), 2, 2, {1, 0, 0, 1}, true, 1, 0);
  // The input, the targets and the loss output all have room for nine samples. What runs out is
  // the scores buffer the layer owns, which the affine step uses as its output.
  FloatFeature in(9, 2);
  in.fill(0.5f);
  LabelFeature target(std::vector<int16_t>(9, 0));
  FloatFeature loss(9, 1);
  EXPECT_EQ(LogicErrorText([&] {
              lossWithAffine_forward(layer.get(), in.get(), target.get(), loss.get(), false);
            }),
            "(out->_alloc_mem_size >= GetFloat32ArrSize(batch_size * frame_num * dim))");
}

// ---------------------------------------------------------------------------
// Batches beyond the caches and geometry that does not match the buffers

TEST_F(NnetForwardTest, CachingLayersRefuseMoreThanEightSamples) {
  Owned<Pool> max_pool, avg_pool;
  LoadPool(max_pool.get(), MaxPool, {2, 1, 1, 1, 1, 1, 1});
  LoadPool(avg_pool.get(), AvgPool, {2, 1, 1, 1, 1, 1, 1});
  Owned<LayerNorm> norm;
  LoadLayerNorm(norm.get(), 2, 2, {1, 1}, {0, 0});
  // The features hold ten samples, so the refusals at 9 and 10 come from the limit of the layer's
  // cache and not from a small buffer.
  FloatFeature in(10, 2, Uniform(20, 6));
  FloatFeature out(10, 2);
  for (const uint32_t batch : {8u, 9u, 10u}) {
    SCOPED_TRACE(batch);
    // Changes the declared batch on the same buffer. Eight is the last size that passes, and nine
    // the first that is refused.
    SetSizeFloat32Feature(in.get(), batch, 1, 2);
    // An empty text stands for a call that raised no error.
    const std::string expected = batch <= 8 ? "" : "(in->batch_size <= 8)";
    EXPECT_EQ(LogicErrorText([&] { pool_forward(max_pool.get(), in.get(), out.get(), false); }),
              expected);
    EXPECT_EQ(LogicErrorText([&] { layerNorm_forward(norm.get(), in.get(), out.get(), false); }),
              expected);
    // No cache, no limit.
    EXPECT_EQ(LogicErrorText([&] { pool_forward(avg_pool.get(), in.get(), out.get(), false); }),
              "");
  }
}

struct ShapeCase {
  const char* name;
  // Builds and damages its own layer inside the call, so nothing is shared between cases and the
  // layer is released even when the forward throws.
  std::function<void(Feature* in, Feature* out)> run;
  // The exact text of the condition expected to fail. It shows which check fired, not just that
  // some check did.
  const char* cond;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ForwardShapeTest : public TrackedTest, public ::testing::WithParamInterface<ShapeCase> {};

// A refused geometry leaves the output untouched.
TEST_P(ForwardShapeTest, RefusesBeforeWriting) {
  FloatFeature in(2, 12, Uniform(24, 7));
  // Deliberately given 64 values a sample, a shape unlike the input's, so that an early reshaping
  // would change dim.
  FloatFeature out(2, 64);
  out.fill(9.0f);
  // The forward's return value is not looked at: without a refusal the text is empty and differs
  // from cond.
  EXPECT_EQ(LogicErrorText([&] { GetParam().run(in.get(), out.get()); }), GetParam().cond);
  EXPECT_EQ(out.get()->dim, 64u);
  EXPECT_EQ(out.values(), std::vector<float>(128, 9.0f));
}

// Each case builds a layer for an input of 12 values, then breaks one dimension.
INSTANTIATE_TEST_SUITE_P(
    Layers, ForwardShapeTest,
    ::testing::Values(
        ShapeCase{"ActivationDim",
                  [](Feature* in, Feature* out) {
                    Owned<Activation> act;
                    // Ten values declared against twelve in the input.
                    LoadActivation(act.get(), ReLU, 10);
                    activation_forward(act.get(), in, out, false);
                  },
                  "(input_dim == act->dim)"},
        ShapeCase{"AffineInputDim",
                  [](Feature* in, Feature* out) {
                    Owned<AffineTransform> affine;
                    LoadAffine(affine.get(), 2, 11, true, false, {});
                    affineTransform_forward(affine.get(), in, out, false);
                  },
                  "(input_dim == affine->input_dim)"},
        ShapeCase{"AffineParameterBlock",
                  [](Feature* in, Feature* out) {
                    Owned<AffineTransform> affine;
                    // Loaded without a bias, the block holds 2 * 12 = 24 parameters. Turning the
                    // bias on afterwards raises the required number to 26.
                    LoadAffine(affine.get(), 2, 12, false, false, {});
                    affine->use_bias = true;  // a bias the block does not hold
                    affineTransform_forward(affine.get(), in, out, false);
                  },
                  "(affine->params.length == num_params)"},
        ShapeCase{"ConvolutionInputDim",
                  [](Feature* in, Feature* out) {
                    Owned<ConvolutionLayer> conv;
                    // 3 * 3 * 1 = 9 inputs, a layer consistent in itself that does not fit the
                    // feature.
                    LoadConvolution(conv.get(), {3, 3, 1, 1, 2, 2}, {});
                    convolution_forward(conv.get(), in, out, false);
                  },
                  "(input_dim == conv->input_dim)"},
        ShapeCase{"ConvolutionInputNotItsPlanes",
                  [](Feature* in, Feature* out) {
                    Owned<ConvolutionLayer> conv;
                    LoadConvolution(conv.get(), {3, 2, 2, 1, 2, 2}, {});
                    // input_dim stays 12 and matches the feature, but the planes now multiply to 3
                    // * 2 * 3 = 18, so the comparison within the layer has to catch it.
                    conv->input_dim_channel = 3;
                    convolution_forward_nnpack(conv.get(), in, out, false);
                  },
                  "(conv->input_dim == calculated_input_dim)"},
        ShapeCase{"ConvolutionKernelBeyondInput",
                  [](Feature* in, Feature* out) {
                    Owned<ConvolutionLayer> conv;
                    LoadConvolution(conv.get(), {4, 3, 1, 1, 2, 2}, {});
                    // A kernel of 2 at dilation 4 spans (2 - 1) * 4 + 1 = 5 columns of an input 4
                    // wide.
                    conv->patch_dilation_x = 4;
                    convolution_forward(conv.get(), in, out, false);
                  },
                  "(effective_patch_size_x <= conv->input_dim_x)"},
        ShapeCase{"ConvolutionOutputDim",
                  [](Feature* in, Feature* out) {
                    Owned<ConvolutionLayer> conv;
                    LoadConvolution(conv.get(), {4, 3, 1, 2, 2, 2}, {});
                    // The geometry gives 3 * 2 positions for 2 filters, 12 outputs. Now 13 are
                    // declared.
                    conv->output_dim += 1;
                    convolution_forward_nnpack(conv.get(), in, out, false);
                  },
                  "(conv->output_dim == calculated_output_dim)"},
        ShapeCase{"ConvolutionParameterBlock",
                  [](Feature* in, Feature* out) {
                    Owned<ConvolutionLayer> conv;
                    LoadConvolution(conv.get(), {4, 3, 1, 1, 2, 2}, {});
                    // Two filters need 2 * (4 + 1) = 10 parameters where the block holds 5.
                    // output_dim is raised to 3 * 2 * 2 = 12 to go with them, so the output check
                    // passes and the parameter check is the one reached.
                    conv->num_filter = 2;
                    conv->output_dim = 12;
                    convolution_forward(conv.get(), in, out, false);
                  },
                  "(conv->params.length == calculated_num_params)"},
        ShapeCase{"ConvolutionZeroStride",
                  [](Feature* in, Feature* out) {
                    Owned<ConvolutionLayer> conv;
                    LoadConvolution(conv.get(), {4, 3, 1, 1, 2, 2}, {});
                    // The number of output rows is a division by this stride, so it has to be
                    // refused before the output size is computed.
                    conv->patch_stride_y = 0;
                    convolution_forward(conv.get(), in, out, false);
                  },
                  "(conv->patch_stride_x > 0 && conv->patch_stride_y > 0)"},
        ShapeCase{"PoolOutputDim",
                  [](Feature* in, Feature* out) {
                    Owned<Pool> pool;
                    LoadPool(pool.get(), AvgPool, {4, 3, 1, 2, 2, 2, 2});
                    // The windows give 2 * 1 = 2 outputs. The false value equals the width of the
                    // output feature, so comparing with that buffer alone would not reveal it.
                    pool->output_dim = 64;
                    pool_forward(pool.get(), in, out, false);
                  },
                  "(pool->output_dim == calculated_output_dim)"},
        ShapeCase{"PoolWindowBeyondInput",
                  [](Feature* in, Feature* out) {
                    Owned<Pool> pool;
                    LoadPool(pool.get(), MaxPool, {4, 3, 1, 2, 2, 2, 2});
                    // A window of 4 rows over an input of 3, while its 2 columns still fit: one
                    // side is enough to refuse.
                    pool->pool_size_y = 4;
                    pool_forward(pool.get(), in, out, false);
                  },
                  "(pool->pool_size_x <= pool->input_dim_x && pool->pool_size_y <= "
                  "pool->input_dim_y)"},
        ShapeCase{"PoolInputDim",
                  [](Feature* in, Feature* out) {
                    Owned<Pool> pool;
                    // 4 * 2 = 8 inputs against 12 in the feature.
                    LoadPool(pool.get(), MaxPool, {4, 2, 1, 2, 2, 2, 2});
                    pool_forward(pool.get(), in, out, false);
                  },
                  "(input_dim == pool->input_dim)"},
        ShapeCase{"LayerNormPartialGroup",
                  [](Feature* in, Feature* out) {
                    Owned<LayerNorm> norm;
                    // 12 values in groups of 5 would leave 2 without a group.
                    LoadLayerNorm(norm.get(), 12, 5, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0});
                    layerNorm_forward(norm.get(), in, out, false);
                  },
                  "(layer->input_dim % layer->norm_dim == 0)"},
        ShapeCase{"LayerNormOutputDim",
                  [](Feature* in, Feature* out) {
                    Owned<LayerNorm> norm;
                    LoadLayerNorm(norm.get(), 12, 4, {1, 1, 1, 1}, {0, 0, 0, 0});
                    // The layer writes one output per input, so a larger output dimension would
                    // promise values nobody computes.
                    norm->output_dim = 16;
                    layerNorm_forward(norm.get(), in, out, false);
                  },
                  "(layer->output_dim == layer->input_dim)"},
        ShapeCase{"BatchNormInputNotItsChannels",
                  [](Feature* in, Feature* out) {
                    Owned<BatchNorm> bn;
                    LoadBatchNorm(bn.get(), {2, 6, 0, false, {1, 1}, {0, 0}, {0, 0}, {1, 1}});
                    // Two channels of 7 need 14 values, while input_dim still says 12 and agrees
                    // with the feature.
                    bn->input_dim_len = 7;
                    batchNorm_forward(bn.get(), in, out, false);
                  },
                  "(layer->input_dim == calculated_input_dim)"},
        ShapeCase{"AMSoftmaxClasses",
                  [](Feature* in, Feature* out) {
                    Owned<AMSoftmaxLoss> loss;
                    LoadAMSoftmaxLoss(loss.get(), 11, 1, 0);
                    // Both labels are valid for 11 classes, so the mismatch with the 12 scores is
                    // what gets refused, not a label.
                    LabelFeature target({0, 0});
                    amSoftmaxLoss_forward(loss.get(), in, target.get(), out, false);
                  },
                  "(input_dim == loss->input_dim)"}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kiv::test
