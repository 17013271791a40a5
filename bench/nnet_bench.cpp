// One forward pass of one utterance (40 x 120 log-mel values) through the small and
// the heavy generated network, as the enrollment embeds each utterance, on one
// thread. The counter "flops" counts 2 per multiply-add of the convolution and
// affine layers; the other layers are not counted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "features/Feature.h"
#include "gen/NetworkWriter.h"
#include "kiv_memcheck.h"
#include "nnet/FastNet.h"
#include "nnet/NnetLayers.h"
#include "nnet/SequentialNN.h"

namespace {

// Generates a network file, loads it, and times repeated forward passes over one fixed
// pseudo-random input. The tracker and fastnet_init come first and are shut down last, around the
// lifetime of the network and its feature blocks. The work figure is summed once from the loaded
// layers before timing starts. The utterance is passed as a single row of 4800 values.
constexpr uint32_t kUtterance = 40 * 120;

// The tag decides how the untyped pointer is cast, so the two must describe the same layer. An
// affine layer with 100 inputs and 10 outputs gives 2 * 10 * 100 = 2000.
double LayerFlops(LayerType type, const void* layer) {
  if (type == ConvolutionLayerType) {
    const auto* c = static_cast<const ConvolutionLayer*>(layer);
    // This is the total for the layer only if output_dim counts every output value, across
    // channels and positions. Starting from 2.0 keeps the product in double.
    return 2.0 * c->output_dim * c->input_dim_channel * c->patch_size_x * c->patch_size_y;
  }
  if (type == AffineTransformLayerType) {
    const auto* a = static_cast<const AffineTransform*>(layer);
    return 2.0 * a->output_dim * a->input_dim;
  }
  return 0.0;
}

void BM_Forward(benchmark::State& state, const char* kind) {
  memcheck_init_impl(__FILE__, __LINE__, __func__);
  fastnet_init();
  // The process id keeps simultaneous runs from sharing a file.
  const std::string path =
      "/tmp/kive_bench_" + std::string(kind) + "_" + std::to_string(getpid()) + ".bin";
  if (!kive_gen::WriteNetworkFile(path, kind, 1)) {
    state.SkipWithError("cannot write the network");
    return;
  }
  SequentialNN net;
  init_sequentialNN(&net);
  FILE* f = std::fopen(path.c_str(), "rb");
  load_sequentialNN_from_text_file(&net, f, true);
  std::fclose(f);
  std::remove(path.c_str());

  Feature input, output;
  InitFloat32Feature(&input, 1, 1, kUtterance);
  // Can only be sized after loading, because the output width comes from the network.
  InitFloat32Feature(&output, 1, 1, static_cast<uint32_t>(net.output_dim));
  uint32_t seed = 1;
  for (uint32_t i = 0; i < kUtterance; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The 24 remaining bits divided by 2^20 span 0 to just under 16, so the inputs lie from -8 up
    // to, but not including, 8.
    input.data.float32[i] = static_cast<float>(seed >> 8) / 1048576.0f - 8.0f;
  }
  double flops = 0.0;
  for (int32_t i = 0; i < net.numLayer; ++i) flops += LayerFlops(net.layer_type[i], net.layer[i]);

  for (auto _ : state) {
    forward_sequentialNN_copy(&net, &input, &output, 0);
    benchmark::DoNotOptimize(output.data.float32[0]);
  }
  state.counters["flops"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate,
                                               benchmark::Counter::OneK::kIs1000);

  // Teardown mirrors the setup: the tracker is released last, after everything created while it
  // was on.
  ReleaseFloat32Feature(&input);
  ReleaseFloat32Feature(&output);
  release_sequentialNN(&net);
  fastnet_deinit();
  memcheck_release_impl(__FILE__, __LINE__, __func__);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Forward, small, "small")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Forward, heavy, "heavy")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
