// The convolution engine against a double-precision direct convolution over a
// table of geometries (both its workspace and its workspace-free paths), its
// argument checks with their statuses and order, and the workspace protocol.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/nnpack.h"

namespace kiv::test {
namespace {

// Checks nnp_convolution_inference by running it on seeded random tensors and comparing its output
// with a slow reference summed in double. A Geometry drives the path: MakeTensors fills input,
// kernel and bias, Convolve derives the expected values with an error scale, and FirstMismatch
// compares them with what the engine wrote. Calls to the convolution pass through CallEngine,
// where null or non-null workspace and size pointers select a size query, a computation in the
// caller's buffer or one without a workspace. The engine's initialised state is shared by the
// whole process, so the fixture initialises it before each test and the test that shuts it down
// starts it again.
constexpr double kRelativeTolerance = 1e-4;
// Prefill for output buffers. It lies far outside what inputs in [-1, 1) can sum to in these
// geometries, so an element the engine skipped fails the comparison, and an unchanged buffer shows
// that a refused call wrote nothing.
constexpr float kUntouched = -12345.0f;

// Filled by position throughout, so the field order matters: width comes before height in each
// pair, while the pads run top, right, bottom, left.
struct Geometry {
  size_t in_ch, out_ch;
  size_t in_w, in_h;
  size_t k_w, k_h;
  size_t stride_w, stride_h;
  nnp_padding pad;  // top, right, bottom, left

  // Rounds down, so columns that do not fill a last stride are dropped: 11 wide, kernel 5, stride
  // 2, no pads gives (11 - 5) / 2 + 1 = 4. The arithmetic is unsigned: the stride must not be zero
  // and the padded width must reach the kernel width, or the subtraction wraps. The invalid
  // geometries of StatusTable must therefore not be passed here.
  size_t out_w() const { return (pad.left + in_w + pad.right - k_w) / stride_w + 1; }
  size_t out_h() const { return (pad.top + in_h + pad.bottom - k_h) / stride_h + 1; }
  size_t outputs() const { return out_ch * out_w() * out_h(); }
};

// Lets GoogleTest print a geometry readably in failure messages and through PrintToString.
std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.in_ch << "->" << g.out_ch << " in " << g.in_w << "x" << g.in_h << " kernel "
            << g.k_w << "x" << g.k_h << " stride " << g.stride_w << "x" << g.stride_h << " pad t"
            << g.pad.top << " r" << g.pad.right << " b" << g.pad.bottom << " l" << g.pad.left;
}

// A linear congruential generator whose unsigned overflow is the intended modulus, so a seed gives
// the same values on each run.
std::vector<float> Values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly, so nothing is rounded: 0 maps to -1, 8388608 to 0 and
    // 16777215 to just below 1.
    x = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;  // [-1, 1)
  }
  return v;
}

struct Tensors {
  std::vector<float> input, kernel, bias;
};

// Three consecutive seeds keep input, kernel and bias from repeating one sequence. The sizes
// follow the layouts Convolve indexes: input by channel, row, column; kernel by output channel,
// input channel, row, column; one bias per output channel.
Tensors MakeTensors(const Geometry& g, uint32_t seed) {
  return Tensors{Values(g.in_ch * g.in_h * g.in_w, seed),
                 Values(g.out_ch * g.in_ch * g.k_h * g.k_w, seed + 1), Values(g.out_ch, seed + 2)};
}

// Cross-correlation summed in double; scale is the sum of the magnitudes of the
// terms, which bounds the rounding error of any summation order.
struct Reference {
  // Both vectors share the index of the engine's output: channel, then row, then column.
  std::vector<double> value, scale;
};

Reference Convolve(const Geometry& g, const Tensors& t) {
  Reference r{std::vector<double>(g.outputs()), std::vector<double>(g.outputs())};
  const size_t out_w = g.out_w(), out_h = g.out_h();
  for (size_t oc = 0; oc < g.out_ch; ++oc)
    for (size_t oy = 0; oy < out_h; ++oy)
      for (size_t ox = 0; ox < out_w; ++ox) {
        // The bias counts towards the scale too, since adding it also rounds.
        double sum = t.bias[oc], scale = std::fabs(t.bias[oc]);
        for (size_t ic = 0; ic < g.in_ch; ++ic)
          for (size_t ky = 0; ky < g.k_h; ++ky)
            for (size_t kx = 0; kx < g.k_w; ++kx) {
              // Signed on purpose: with a top pad of 1, the first output row and first kernel row
              // give 0 - 1 = -1, which unsigned arithmetic would turn into a huge index.
              const long iy =
                  static_cast<long>(oy * g.stride_h + ky) - static_cast<long>(g.pad.top);
              const long ix =
                  static_cast<long>(ox * g.stride_w + kx) - static_cast<long>(g.pad.left);
              // Positions in the padding read as zero, so skipping them changes neither the sum
              // nor the scale.
              if (iy < 0 || ix < 0 || iy >= static_cast<long>(g.in_h) ||
                  ix >= static_cast<long>(g.in_w))
                continue;
              // The cast comes before the multiplication, so the product of two floats is exact in
              // double and only the additions round.
              const double term =
                  static_cast<double>(t.kernel[((oc * g.in_ch + ic) * g.k_h + ky) * g.k_w + kx]) *
                  t.input[(ic * g.in_h + static_cast<size_t>(iy)) * g.in_w +
                          static_cast<size_t>(ix)];
              sum += term;
              scale += std::fabs(term);
            }
        // For 7 rows of 11 columns, channel 1, row 2, column 3 lands at (1 * 7 + 2) * 11 + 3 =
        // 102.
        const size_t at = (oc * out_h + oy) * out_w + ox;
        r.value[at] = sum;
        r.scale[at] = scale;
      }
  return r;
}

// The defaults describe a plain valid call, so a test sets only the field it is about.
struct Options {
  nnp_convolution_algorithm algorithm = nnp_convolution_algorithm_auto;
  nnp_convolution_transform_strategy strategy = nnp_convolution_transform_strategy_compute;
  nnp_activation activation = nnp_activation_identity;
  const void* activation_parameters = nullptr;
  nnp_profile* profile = nullptr;
};

// Returns the status unchecked, so callers can expect failures as well as success. The literal
// null before the profile is the thread pool in NNPACK's signature; no test here passes one.
nnp_status CallEngine(const Geometry& g, const float* input, const float* kernel, const float* bias,
                      float* output, void* workspace, size_t* workspace_size,
                      const Options& o = {}) {
  return nnp_convolution_inference(
      o.algorithm, o.strategy, g.in_ch, g.out_ch, nnp_size{g.in_w, g.in_h}, g.pad,
      nnp_size{g.k_w, g.k_h}, nnp_size{g.stride_w, g.stride_h}, input, kernel, bias, output,
      workspace, workspace_size, o.activation, o.activation_parameters, nullptr, o.profile);
}

// A null workspace with a non-null size pointer makes the call a size query, which needs no tensor
// data. A failed expectation does not stop the caller, which then goes on with whatever size was
// stored, initially 0.
size_t QuerySize(const Geometry& g) {
  size_t size = 0;
  EXPECT_EQ(CallEngine(g, nullptr, nullptr, nullptr, nullptr, nullptr, &size), nnp_status_success);
  return size;
}

// Computes with a heap block of exactly the bytes the engine asked for, so that the
// sanitizers see any access past it.
std::vector<float> ComputeWithWorkspace(const Geometry& g, const Tensors& t,
                                        const Options& o = {}) {
  // The query uses the default options even when the computation below uses others. The tests thus
  // also require that the size does not depend on the algorithm or activation, and that a profile
  // in the options is touched by the computation alone.
  size_t size = QuerySize(g);
  std::vector<unsigned char> workspace(size);
  std::vector<float> out(g.outputs(), kUntouched);
  EXPECT_EQ(CallEngine(g, t.input.data(), t.kernel.data(), t.bias.data(), out.data(),
                       workspace.data(), &size, o),
            nnp_status_success);
  return out;
}

// Null for both workspace and size asks for a computation without a caller's buffer; a size
// pointer alone would turn it into a query.
std::vector<float> ComputeWithoutWorkspace(const Geometry& g, const Tensors& t) {
  std::vector<float> out(g.outputs(), kUntouched);
  EXPECT_EQ(
      CallEngine(g, t.input.data(), t.kernel.data(), t.bias.data(), out.data(), nullptr, nullptr),
      nnp_status_success);
  return out;
}

// Index of the first output outside the tolerance, or -1.
long FirstMismatch(const std::vector<float>& got, const Reference& want) {
  // A wrong element count is reported as a mismatch at index 0 rather than compared partially.
  if (got.size() != want.value.size()) return 0;
  // The allowance grows with the scale, not the result, so sums that cancel to nearly zero are not
  // judged too strictly: a scale of 50 permits an error of 0.005. Negating the comparison makes a
  // NaN fail, because any comparison with NaN is false. The tiny constant leaves some room where
  // the scale is zero.
  for (size_t i = 0; i < got.size(); ++i)
    if (!(std::fabs(got[i] - want.value[i]) <= kRelativeTolerance * want.scale[i] + 1e-30))
      return static_cast<long>(i);
  return -1;
}

class Engine : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running on an engine that did not start. There
  // is no matching shutdown, so repeated initialisation has to succeed.
  void SetUp() override { ASSERT_EQ(nnp_initialize(), nnp_status_success); }
};

// --- Results -------------------------------------------------------------------

std::vector<Geometry> GeometryTable() {
  struct Kernel {
    size_t w, h;
  };
  // The loops give 120 geometries: 12 channel pairs, each with 4 variants of the 3x3 kernel, 4 of
  // the 5x2 and 2 of the 1x1. The special list adds 12 more.
  std::vector<Geometry> table;
  for (size_t in_ch : {1, 3, 8, 32})
    for (size_t out_ch : {1, 8, 32})
      for (Kernel k : {Kernel{3, 3}, Kernel{5, 2}, Kernel{1, 1}})
        for (size_t stride : {1, 2})
          for (size_t pad : {0, 1}) {
            // The engine refuses a pad that reaches the kernel side, so 1x1 kernels appear only
            // unpadded, while 5x2 still allows a pad of 1.
            if (pad >= k.w || pad >= k.h) continue;
            table.push_back(Geometry{in_ch, out_ch, 11, 7, k.w, k.h, stride, stride,
                                     nnp_padding{pad, pad, pad, pad}});
          }
  // The pads in braces are top, right, bottom, left. The second row, for example, has 4 + 12 + 3 =
  // 19 padded columns and 1 + 6 + 0 = 7 padded rows, giving (19 - 5) / 2 + 1 = 8 by (7 - 2) / 1 +
  // 1 = 6 outputs.
  const std::vector<Geometry> special = {
      // Asymmetric pads and strides.
      {3, 8, 9, 13, 3, 3, 1, 1, {2, 0, 1, 1}},
      {8, 8, 12, 6, 5, 2, 2, 1, {1, 3, 0, 4}},
      {3, 8, 10, 10, 3, 3, 1, 3, {0, 2, 2, 0}},
      {1, 1, 17, 5, 1, 1, 3, 2, {0, 0, 0, 0}},
      // The input no larger than the kernel, with and without pads.
      {8, 8, 3, 3, 3, 3, 1, 1, {0, 0, 0, 0}},
      {8, 8, 2, 1, 3, 3, 1, 1, {1, 1, 1, 1}},
      {3, 1, 5, 2, 5, 2, 2, 2, {0, 0, 0, 0}},
      // One row and one column.
      {8, 32, 40, 1, 3, 1, 1, 1, {0, 1, 0, 1}},
      {8, 8, 1, 30, 1, 3, 1, 2, {0, 0, 0, 0}},
      // Deep, wide and long enough to be split in every dimension, with ragged ends.
      {64, 160, 37, 23, 3, 3, 1, 1, {1, 1, 1, 1}},
      {43, 40, 41, 29, 3, 3, 2, 2, {1, 0, 0, 1}},
      {400, 130, 37, 23, 1, 1, 1, 1, {0, 0, 0, 0}},
  };
  table.insert(table.end(), special.begin(), special.end());
  return table;
}

// Takes the initialisation from Engine and adds the geometry as the test parameter.
class EngineGeometry : public Engine, public ::testing::WithParamInterface<Geometry> {};

TEST_P(EngineGeometry, BothPathsMatchTheDirectReference) {
  const Geometry& g = GetParam();
  const Tensors t = MakeTensors(g, 7);
  const Reference want = Convolve(g, t);

  const std::vector<float> with = ComputeWithWorkspace(g, t);
  const long bad = FirstMismatch(with, want);
  EXPECT_EQ(bad, -1) << "workspace path: output " << bad << " is "
                     << (bad >= 0 ? with[static_cast<size_t>(bad)] : 0.0f) << ", want "
                     << (bad >= 0 ? want.value[static_cast<size_t>(bad)] : 0.0);

  // Each path is held to the reference, not to the other path, so they may round differently.
  const std::vector<float> without = ComputeWithoutWorkspace(g, t);
  const long bad_direct = FirstMismatch(without, want);
  EXPECT_EQ(bad_direct, -1) << "workspace-free path: output " << bad_direct;
}

// GoogleTest needs unique names of letters, digits and underscores, so each field that varies in
// the table goes in, as in 3to8_in11x7_k3x3_s1x1_p1111. A new row that repeats an existing
// geometry would clash.
std::string GeometryName(const ::testing::TestParamInfo<Geometry>& info) {
  const Geometry& g = info.param;
  std::ostringstream name;
  name << g.in_ch << "to" << g.out_ch << "_in" << g.in_w << "x" << g.in_h << "_k" << g.k_w << "x"
       << g.k_h << "_s" << g.stride_w << "x" << g.stride_h << "_p" << g.pad.top << g.pad.right
       << g.pad.bottom << g.pad.left;
  return name.str();
}

INSTANTIATE_TEST_SUITE_P(Table, EngineGeometry, ::testing::ValuesIn(GeometryTable()), GeometryName);

TEST_F(Engine, ReluClampsTheSumsAtZero) {
  const Geometry g{8, 8, 11, 7, 3, 3, 1, 1, {1, 1, 1, 1}};
  const Tensors t = MakeTensors(g, 11);
  const std::vector<float> identity = ComputeWithWorkspace(g, t);
  Options relu;
  relu.activation = nnp_activation_relu;
  // The same tensors again, so the two results can be compared exactly, without a tolerance: the
  // activation must act on identical sums.
  const std::vector<float> rectified = ComputeWithWorkspace(g, t, relu);
  ASSERT_EQ(identity.size(), rectified.size());
  size_t negatives = 0;
  for (size_t i = 0; i < identity.size(); ++i) {
    negatives += identity[i] < 0.0f;
    EXPECT_EQ(rectified[i], identity[i] < 0.0f ? 0.0f : identity[i]) << i;
  }
  // Without a negative sum the loop would pass even if the activation did nothing.
  EXPECT_GT(negatives, 0u);
}

TEST_F(Engine, EveryAlgorithmComputesTheSameConvolution) {
  const Geometry g{3, 8, 11, 7, 3, 3, 1, 1, {1, 1, 1, 1}};
  const Tensors t = MakeTensors(g, 5);
  const Reference want = Convolve(g, t);
  // The walk relies on the enumerators being consecutive from auto to the last one. The
  // half-precision variant is held to the same tolerance as the others.
  for (unsigned a = nnp_convolution_algorithm_auto; a <= nnp_convolution_algorithm_wt8x8_fp16;
       ++a) {
    Options o;
    o.algorithm = static_cast<nnp_convolution_algorithm>(a);
    EXPECT_EQ(FirstMismatch(ComputeWithWorkspace(g, t, o), want), -1) << "algorithm " << a;
  }
}

// Calls with workspaces of their own share nothing and give the same bits.
TEST_F(Engine, ConcurrentCallsAreIndependentAndDeterministic) {
  const Geometry g{32, 32, 40, 30, 3, 3, 1, 1, {1, 1, 1, 1}};
  const Tensors t = MakeTensors(g, 3);
  const std::vector<float> serial = ComputeWithWorkspace(g, t);
  // Sized before the threads start, so the references they capture stay valid and each thread
  // writes an element of its own.
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results)
    threads.emplace_back([&g, &t, &result] {
      // Three rounds make overlapping calls likelier. Each round replaces the result, so the
      // comparison sees the last one.
      for (int i = 0; i < 3; ++i) result = ComputeWithWorkspace(g, t);
    });
  // Joining comes first because the results may be read only once their writers have finished.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_TRUE(result == serial);
}

// --- Argument checks -------------------------------------------------------------

const Geometry kValid{3, 4, 6, 5, 3, 3, 1, 1, {1, 1, 1, 1}};

// One row of the argument table: the full call to make and the status it must answer. The name
// labels failures.
struct StatusCase {
  const char* name;
  Geometry geometry;
  Options options;
  nnp_status want;
};

std::vector<StatusCase> StatusTable() {
  // Static, so its address stays valid in the returned rows and the lambdas can use it without a
  // capture. Only the pointer being non-null matters to these cases.
  static const int kParameters = 0;
  // Starts each row from the valid call and lets the change spoil it, so the status can come only
  // from what the lambda touched.
  auto with = [](const char* name, nnp_status want, auto change) {
    StatusCase c{name, kValid, Options{}, want};
    change(c.geometry, c.options);
    return c;
  };
  // Half the range leaves room to add the pads without wrapping, so the size checks before this
  // one still pass. A product of two such values does wrap: with 64-bit sizes, (2^63 - 1) squared
  // leaves 1, which would look like a tiny input if the overflow went unnoticed.
  const size_t kHuge = std::numeric_limits<size_t>::max() / 2;
  return {
      with("no input channels", nnp_status_invalid_input_channels,
           [](Geometry& g, Options&) { g.in_ch = 0; }),
      with("no output channels", nnp_status_invalid_output_channels,
           [](Geometry& g, Options&) { g.out_ch = 0; }),
      with("zero input width", nnp_status_invalid_input_size,
           [](Geometry& g, Options&) { g.in_w = 0; }),
      with("zero input height", nnp_status_invalid_input_size,
           [](Geometry& g, Options&) { g.in_h = 0; }),
      with("top pad of the kernel height", nnp_status_invalid_input_padding,
           [](Geometry& g, Options&) { g.pad.top = 3; }),
      with("bottom pad of the kernel height", nnp_status_invalid_input_padding,
           [](Geometry& g, Options&) { g.pad.bottom = 3; }),
      with("left pad of the kernel width", nnp_status_invalid_input_padding,
           [](Geometry& g, Options&) { g.pad.left = 3; }),
      with("right pad beyond the kernel width", nnp_status_invalid_input_padding,
           [](Geometry& g, Options&) { g.pad.right = 4; }),
      // The pads are checked first, so even unpadded a zero kernel side answers 12.
      with("zero kernel width", nnp_status_invalid_input_padding,
           [](Geometry& g, Options&) {
             g.k_w = 0;
             g.pad = {};
           }),
      with("zero kernel height", nnp_status_invalid_input_padding,
           [](Geometry& g, Options&) {
             g.k_h = 0;
             g.pad = {};
           }),
      with("zero stride width", nnp_status_invalid_output_subsampling,
           [](Geometry& g, Options&) { g.stride_w = 0; }),
      with("zero stride height", nnp_status_invalid_output_subsampling,
           [](Geometry& g, Options&) { g.stride_h = 0; }),
      with("padded input narrower than the kernel", nnp_status_invalid_input_size,
           [](Geometry& g, Options&) {
             // Without pads the width is 1 against a kernel of 3, while the height of 5 still
             // fits.
             g.in_w = 1;
             g.pad = {};
           }),
      with("padded input lower than the kernel", nnp_status_invalid_input_size,
           [](Geometry& g, Options&) {
             // Only the vertical pads go: the height is 1 against 3, while the padded width stays
             // 1 + 6 + 1 = 8, so the height alone is at fault.
             g.in_h = 1;
             g.pad = {0, 1, 0, 1};
           }),
      with("input beyond an index", nnp_status_unsupported_input_size,
           [kHuge](Geometry& g, Options&) {
             g.in_w = kHuge;
             g.in_h = kHuge;
           }),
      with("channels beyond an index", nnp_status_unsupported_input_size,
           [kHuge](Geometry& g, Options&) {
             g.in_ch = kHuge;
             g.out_ch = kHuge;
           }),
      with("unknown algorithm", nnp_status_invalid_algorithm,
           [](Geometry&, Options& o) { o.algorithm = static_cast<nnp_convolution_algorithm>(7); }),
      with("strategy 0", nnp_status_invalid_transform_strategy,
           [](Geometry&, Options& o) {
             // 0 and 4 are the values just outside the known strategies, testing both ends of the
             // range.
             o.strategy = static_cast<nnp_convolution_transform_strategy>(0);
           }),
      with("strategy 4", nnp_status_invalid_transform_strategy,
           [](Geometry&, Options& o) {
             o.strategy = static_cast<nnp_convolution_transform_strategy>(4);
           }),
      with("precomputed kernel", nnp_status_unsupported_transform_strategy,
           [](Geometry&, Options& o) {
             // A known strategy that this engine does not offer, hence unsupported rather than
             // invalid as for the values above.
             o.strategy = nnp_convolution_transform_strategy_precompute;
           }),
      with("reused kernel", nnp_status_unsupported_transform_strategy,
           [](Geometry&, Options& o) { o.strategy = nnp_convolution_transform_strategy_reuse; }),
      with("unknown activation", nnp_status_invalid_activation,
           [](Geometry&, Options& o) { o.activation = static_cast<nnp_activation>(2); }),
      with("identity with parameters", nnp_status_invalid_activation_parameters,
           [](Geometry&, Options& o) { o.activation_parameters = &kParameters; }),
      with("relu with parameters", nnp_status_unsupported_activation_parameters,
           [](Geometry&, Options& o) {
             // Relu answers unsupported where identity answers invalid for the same non-null
             // pointer.
             o.activation = nnp_activation_relu;
             o.activation_parameters = &kParameters;
           }),
      // Two faults: the earlier check answers.
      with("channels before activation", nnp_status_invalid_input_channels,
           [](Geometry& g, Options& o) {
             g.in_ch = 0;
             o.activation = static_cast<nnp_activation>(2);
           }),
      with("output channels before input size", nnp_status_invalid_output_channels,
           [](Geometry& g, Options&) {
             g.out_ch = 0;
             g.in_w = 0;
           }),
      with("pads before stride", nnp_status_invalid_input_padding,
           [](Geometry& g, Options&) {
             g.pad.left = 5;
             g.stride_w = 0;
           }),
      with("stride before algorithm", nnp_status_invalid_output_subsampling,
           [](Geometry& g, Options& o) {
             // This row links its neighbours: together they pin the order pads, stride, algorithm,
             // strategy.
             g.stride_h = 0;
             o.algorithm = static_cast<nnp_convolution_algorithm>(7);
           }),
      with("algorithm before strategy", nnp_status_invalid_algorithm,
           [](Geometry&, Options& o) {
             o.algorithm = static_cast<nnp_convolution_algorithm>(7);
             o.strategy = static_cast<nnp_convolution_transform_strategy>(0);
           }),
  };
}

// Each fault answers its status, to a size query and to a computation alike, and
// neither stores a size nor writes the output.
TEST_F(Engine, EachInvalidArgumentAnswersItsStatus) {
  // Built from the valid geometry, not from each case, because the huge cases could not be
  // allocated. The calls must be refused before they read the data.
  const Tensors t = MakeTensors(kValid, 1);
  std::vector<unsigned char> workspace(1 << 20);
  for (const StatusCase& c : StatusTable()) {
    SCOPED_TRACE(c.name);
    // An arbitrary marker that shows whether a refused query stored anything.
    size_t size = 777;
    EXPECT_EQ(CallEngine(c.geometry, nullptr, nullptr, nullptr, nullptr, nullptr, &size, c.options),
              c.want);
    EXPECT_EQ(size, 777u);
    // A fixed length, since outputs() would divide by zero or wrap for several of these
    // geometries.
    std::vector<float> out(16, kUntouched);
    // The variable held the marker for the query; the computation needs the real buffer size, so
    // that the buffer is not what gets refused.
    size = workspace.size();
    EXPECT_EQ(CallEngine(c.geometry, t.input.data(), t.kernel.data(), t.bias.data(), out.data(),
                         workspace.data(), &size, c.options),
              c.want);
    EXPECT_EQ(out, std::vector<float>(16, kUntouched));
  }
}

TEST_F(Engine, UninitialisedAnswers50BeforeAnyOtherCheck) {
  // Switches the engine off for the whole process, so it has to be started again before the test
  // ends.
  ASSERT_EQ(nnp_deinitialize(), nnp_status_success);
  size_t size = 777;
  EXPECT_EQ(CallEngine(kValid, nullptr, nullptr, nullptr, nullptr, nullptr, &size),
            nnp_status_uninitialized);
  // A second fault shows the precedence: an engine that is not running must answer before it looks
  // at the channels.
  Geometry invalid = kValid;
  invalid.in_ch = 0;
  EXPECT_EQ(CallEngine(invalid, nullptr, nullptr, nullptr, nullptr, nullptr, &size),
            nnp_status_uninitialized);
  EXPECT_EQ(size, 777u);

  // Starting again is allowed, also twice.
  ASSERT_EQ(nnp_initialize(), nnp_status_success);
  ASSERT_EQ(nnp_initialize(), nnp_status_success);
  // A working query shows that the engine is usable again, beyond the success statuses.
  EXPECT_GT(QuerySize(kValid), 0u);
}

// --- Workspace protocol ------------------------------------------------------------

TEST_F(Engine, SizeQueryStoresANonZeroSizeAndComputesNothing) {
  // A padded 3x3 and an unpadded 1x1 kernel; the simpler one must not answer 0 either.
  const Geometry geometries[] = {kValid, {8, 8, 6, 5, 1, 1, 1, 1, {0, 0, 0, 0}}};
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(::testing::PrintToString(g));
    const Tensors t = MakeTensors(g, 2);
    std::vector<float> out(g.outputs(), kUntouched);
    // The call below has complete tensor data, yet the null workspace with a size pointer still
    // makes it a query.
    size_t size = 0;
    EXPECT_EQ(
        CallEngine(g, t.input.data(), t.kernel.data(), t.bias.data(), out.data(), nullptr, &size),
        nnp_status_success);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(out, std::vector<float>(g.outputs(), kUntouched));
    // Without data, as callers size a layer before they have any.
    size_t again = 0;
    EXPECT_EQ(CallEngine(g, nullptr, nullptr, nullptr, nullptr, nullptr, &again),
              nnp_status_success);
    // The size must follow from the geometry alone, or a buffer sized before the data exists could
    // be too small.
    EXPECT_EQ(again, size);
  }
}

TEST_F(Engine, ABufferBelowTheAnsweredSizeIsRefused) {
  const Tensors t = MakeTensors(kValid, 3);
  const size_t needed = QuerySize(kValid);
  std::vector<unsigned char> workspace(needed);
  std::vector<float> out(kValid.outputs(), kUntouched);
  // One byte short is the tightest case. The buffer itself has the full size; only the stated size
  // is lower.
  size_t size = needed - 1;
  EXPECT_EQ(CallEngine(kValid, t.input.data(), t.kernel.data(), t.bias.data(), out.data(),
                       workspace.data(), &size),
            nnp_status_insufficient_buffer);
  // A buffer without its size cannot be trusted either.
  EXPECT_EQ(CallEngine(kValid, t.input.data(), t.kernel.data(), t.bias.data(), out.data(),
                       workspace.data(), nullptr),
            nnp_status_insufficient_buffer);
  // One check covers both refused calls, since the buffer is not refilled between them.
  EXPECT_EQ(out, std::vector<float>(kValid.outputs(), kUntouched));
}

// The exact size suffices at any float-aligned address; a byte offset is refused.
TEST_F(Engine, ExactSizeWorksAtAnyFloatAlignment) {
  const Geometry g{8, 8, 40, 30, 3, 3, 1, 1, {1, 1, 1, 1}};
  const Tensors t = MakeTensors(g, 4);
  const Reference want = Convolve(g, t);
  const size_t needed = QuerySize(g);
  // Multiples of a float's 4 bytes. With the usual 16-byte alignment of heap blocks, 4 and 12
  // break any stronger alignment the engine might count on.
  for (size_t offset : {0, 4, 12}) {
    SCOPED_TRACE(offset);
    // The workspace ends exactly where the block ends, so a sanitizer sees a write past the needed
    // bytes at each offset.
    std::vector<unsigned char> block(needed + offset);
    std::vector<float> out(g.outputs(), kUntouched);
    size_t size = needed;
    ASSERT_EQ(CallEngine(g, t.input.data(), t.kernel.data(), t.bias.data(), out.data(),
                         block.data() + offset, &size),
              nnp_status_success);
    // A computation leaves the caller's size as it was.
    EXPECT_EQ(size, needed);
    EXPECT_EQ(FirstMismatch(out, want), -1);
  }
  // The extra byte keeps the full size available after the offset, so only the address can be the
  // reason for refusal.
  std::vector<unsigned char> block(needed + 1);
  std::vector<float> out(g.outputs(), kUntouched);
  size_t size = needed;
  EXPECT_EQ(CallEngine(g, t.input.data(), t.kernel.data(), t.bias.data(), out.data(),
                       block.data() + 1, &size),
            nnp_status_misaligned_buffer);
  EXPECT_EQ(out, std::vector<float>(g.outputs(), kUntouched));
}

TEST_F(Engine, AProfileIsZeroFilled) {
  const Tensors t = MakeTensors(kValid, 5);
  const nnp_profile zero{};
  // Nonzero in each field, so a field left alone shows up.
  nnp_profile profile{1.0, 2.0, 3.0, 4.0, 5.0};
  Options o;
  o.profile = &profile;
  size_t size = 0;
  ASSERT_EQ(CallEngine(kValid, nullptr, nullptr, nullptr, nullptr, nullptr, &size, o),
            nnp_status_success);
  // A byte comparison suits a struct of five doubles, which has no padding. The size query must
  // clear the profile too.
  EXPECT_EQ(std::memcmp(&profile, &zero, sizeof profile), 0);
  // Filled again, because the query has already zeroed it and the computation could otherwise pass
  // without touching it.
  profile = nnp_profile{1.0, 2.0, 3.0, 4.0, 5.0};
  ComputeWithWorkspace(kValid, t, o);
  EXPECT_EQ(std::memcmp(&profile, &zero, sizeof profile), 0);
}

}  // namespace
}  // namespace kiv::test
