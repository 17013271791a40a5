// The convolution engine on the 3x3 layers of a 120 x 40 input, against the plain
// Eigen GEMM of the same shape (what unrolling plus GEMM can reach at best) and a
// naive direct convolution. Everything runs on one thread; the counter "flops"
// is 2 * out_ch * out_h * out_w * in_ch * k_h * k_w per call.
#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/nnpack.h"

namespace {

// Times the same 3x3 layer three ways: through the nnp_ inference call, as one Eigen matrix
// product, and with six nested loops. Each benchmark turns its two arguments into a Layer, whose
// sizes determine the buffers and the work figure handed to Report. The inputs come from fixed
// seeds and are built before the timed loop, so generating them is not measured. Tensors are laid
// out by channel, then row, then column.
constexpr size_t kWidth = 40;
constexpr size_t kHeight = 120;
constexpr size_t kKernel = 3;
constexpr size_t kPad = 1;

struct Layer {
  size_t in_ch, out_ch;
  // With stride 1 this is 40 + 2 - 3 + 1 = 40, so the padding keeps the input's width. The
  // arithmetic is unsigned: the padded width must not be smaller than the kernel.
  size_t out_w() const { return kWidth + 2 * kPad - kKernel + 1; }
  size_t out_h() const { return kHeight + 2 * kPad - kKernel + 1; }
  // Inputs that feed one output value, 8 * 3 * 3 = 72 for 8 input channels. It is also the inner
  // dimension of the matrix product.
  size_t depth() const { return in_ch * kKernel * kKernel; }
  size_t positions() const { return out_w() * out_h(); }
  // The leading 2.0 keeps the whole product in double. For 8 channels in and 16 out it is 2 * 16 *
  // 4800 * 72 = 11,059,200.
  double flops() const { return 2.0 * out_ch * positions() * depth(); }
};

Layer LayerOf(const benchmark::State& state) {
  return Layer{static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1))};
}

std::vector<float> Values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly; dividing by 2^24 and subtracting 0.5
    // gives values from -0.5 up to, but not including, 0.5.
    x = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
  }
  return v;
}

struct Tensors {
  explicit Tensors(const Layer& layer)
      : input(Values(layer.in_ch * kWidth * kHeight, 1)),
        kernel(Values(layer.out_ch * layer.depth(), 2)),
        bias(Values(layer.out_ch, 3)) {}
  std::vector<float> input, kernel, bias;
};

void Report(benchmark::State& state, const Layer& layer) {
  // The value is the work of one call; the flag makes the library multiply it by the iteration
  // count and divide by the elapsed time.
  state.counters["flops"] =
      benchmark::Counter(layer.flops(), benchmark::Counter::kIsIterationInvariantRate,
                         benchmark::Counter::OneK::kIs1000);
}

void BM_Engine(benchmark::State& state) {
  const Layer layer = LayerOf(state);
  const Tensors t(layer);
  std::vector<float> output(layer.out_ch * layer.positions());
  const nnp_size input_size{kWidth, kHeight};
  const nnp_padding padding{kPad, kPad, kPad, kPad};
  const nnp_size kernel_size{kKernel, kKernel};
  const nnp_size stride{1, 1};
  nnp_initialize();
  // The call below passes null buffers and only asks for the scratch size. The allocation then
  // rounds it up to a multiple of 64, as 100 would become 128, and the timed calls reuse that one
  // block.
  size_t workspace_size = 0;
  nnp_convolution_inference(
      nnp_convolution_algorithm_auto, nnp_convolution_transform_strategy_compute, layer.in_ch,
      layer.out_ch, input_size, padding, kernel_size, stride, nullptr, nullptr, nullptr, nullptr,
      nullptr, &workspace_size, nnp_activation_identity, nullptr, nullptr, nullptr);
  // As the wrapper allocates it: 64-byte aligned.
  void* workspace = std::aligned_alloc(64, (workspace_size + 63) / 64 * 64);
  for (auto _ : state) {
    const nnp_status status = nnp_convolution_inference(
        nnp_convolution_algorithm_auto, nnp_convolution_transform_strategy_compute, layer.in_ch,
        layer.out_ch, input_size, padding, kernel_size, stride, t.input.data(), t.kernel.data(),
        t.bias.data(), output.data(), workspace, &workspace_size, nnp_activation_identity, nullptr,
        nullptr, nullptr);
    if (status != nnp_status_success) state.SkipWithError("convolution failed");
    // Together these two make the compiler treat the output as read, so the stores to it cannot be
    // dropped.
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  std::free(workspace);
  nnp_deinitialize();
  Report(state, layer);
}

void BM_GemmCeiling(benchmark::State& state) {
  using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Layer layer = LayerOf(state);
  const auto m = static_cast<Eigen::Index>(layer.out_ch);
  const auto k = static_cast<Eigen::Index>(layer.depth());
  const auto n = static_cast<Eigen::Index>(layer.positions());
  // Same length and seed as the kernel in Tensors, so the left factor holds the same weights, one
  // row per output channel.
  const std::vector<float> a_values = Values(layer.out_ch * layer.depth(), 2);
  // Filled directly with generated values rather than unrolled from an input, so the cost of
  // unrolling stays out of the figure.
  const std::vector<float> b_values = Values(layer.depth() * layer.positions(), 4);
  std::vector<float> c_values(layer.out_ch * layer.positions());
  const Eigen::Map<const RowMatrix> a(a_values.data(), m, k);
  const Eigen::Map<const RowMatrix> b(b_values.data(), k, n);
  Eigen::Map<RowMatrix> c(c_values.data(), m, n);
  for (auto _ : state) {
    // Without noalias Eigen would evaluate the product into a temporary and copy it on every
    // iteration. It requires that c overlap neither a nor b.
    c.noalias() = a * b;
    benchmark::DoNotOptimize(c_values.data());
    benchmark::ClobberMemory();
  }
  Report(state, layer);
}

void BM_NaiveDirect(benchmark::State& state) {
  const Layer layer = LayerOf(state);
  const Tensors t(layer);
  std::vector<float> output(layer.out_ch * layer.positions());
  const size_t out_w = layer.out_w();
  const size_t out_h = layer.out_h();
  for (auto _ : state) {
    for (size_t oc = 0; oc < layer.out_ch; ++oc)
      for (size_t oy = 0; oy < out_h; ++oy)
        for (size_t ox = 0; ox < out_w; ++ox) {
          float sum = t.bias[oc];
          for (size_t ic = 0; ic < layer.in_ch; ++ic)
            for (size_t ky = 0; ky < kKernel; ++ky)
              for (size_t kx = 0; kx < kKernel; ++kx) {
                const size_t iy = oy + ky, ix = ox + kx;  // padded coordinates
                // Taps on the border count as zero and are skipped. Output (0, 0) keeps 4 of its 9
                // taps per input channel, yet the work figure counts all 9.
                if (iy < kPad || iy >= kHeight + kPad || ix < kPad || ix >= kWidth + kPad) continue;
                // The kernel is indexed by output channel, input channel, row and column, and is
                // not flipped. The check above guarantees iy and ix are at least kPad, so the
                // unsigned subtractions cannot wrap.
                sum += t.kernel[((oc * layer.in_ch + ic) * kKernel + ky) * kKernel + kx] *
                       t.input[(ic * kHeight + iy - kPad) * kWidth + ix - kPad];
              }
          output[(oc * out_h + oy) * out_w + ox] = sum;
        }
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  Report(state, layer);
}

void Layers(benchmark::internal::Benchmark* b) {
  // The order matters: LayerOf reads the first argument as input channels and the second as output
  // channels.
  b->ArgNames({"in", "out"})->Args({1, 8})->Args({8, 16})->Args({32, 32});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Engine)->Apply(Layers);
BENCHMARK(BM_GemmCeiling)->Apply(Layers);
BENCHMARK(BM_NaiveDirect)->Apply(Layers);

}  // namespace

BENCHMARK_MAIN();
