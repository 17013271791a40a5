// FastNet over a counting engine: the reference count, the per-layer workspace
// (queried and allocated once, through the tracker), the error lines of every
// engine failure, and the layout transposes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/MemoryChecker.h"
#include "nnet/FastNet.h"
#include "nnet/FastNetSeam.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// The log and check lines built in ExpectFailure start from this tag and this source path, so a
// change to either in the checked code must be repeated here.
constexpr char kTag[] = "kivwordspot[---]";
constexpr char kSource[] = "src/nnet/FastNet.cpp";

// One engine call as FastNet made it.
struct EngineCall {
  nnp_convolution_algorithm algorithm;
  nnp_convolution_transform_strategy strategy;
  size_t in_ch, out_ch;
  nnp_size input_size;
  nnp_padding padding;
  nnp_size kernel_size, subsampling;
  // These are the caller's addresses, not copies of the data: tests compare them with the layer's
  // own vectors to see which buffer was passed in which position.
  const float *input, *kernel, *bias;
  float* output;
  void* buffer;
  size_t* buffer_size;
  nnp_activation activation;
  const void* activation_parameters;
  pthreadpool_t threadpool;
  nnp_profile* profile;
};

// Counts the calls and passes them on to the real engine unless a status is forced.
struct CountingEngine {
  // Counts every attempt, including those answered with a forced failure.
  int starts = 0, stops = 0;
  std::vector<EngineCall> queries, computes;
  // For these three, success means "ask the real engine"; any other value is returned in its
  // place.
  nnp_status start_status = nnp_status_success;
  nnp_status stop_status = nnp_status_success;
  nnp_status compute_status = nnp_status_success;
  bool force_query = false;  // answer query_size with query_status instead
  size_t query_size = 0;
  nnp_status query_status = nnp_status_success;
};

// The hooks handed to fastnet_set_engine are plain functions without a context argument, so their
// state has to be global. SetUp replaces it before each test, and loops replace it again per case.
CountingEngine g_engine;

// Counts before looking at the forced status, so a failed start shows in the count, although
// nnp_initialize is not called for it.
nnp_status Start() {
  ++g_engine.starts;
  return g_engine.start_status == nnp_status_success ? nnp_initialize() : g_engine.start_status;
}

nnp_status Stop() {
  ++g_engine.stops;
  return g_engine.stop_status == nnp_status_success ? nnp_deinitialize() : g_engine.stop_status;
}

// Records the call first and picks the answer afterwards, so a call that is made to fail can still
// be inspected. Whatever is not forced reaches NNPACK with its arguments unchanged.
nnp_status Convolve(nnp_convolution_algorithm algorithm,
                    nnp_convolution_transform_strategy strategy, size_t in_ch, size_t out_ch,
                    nnp_size input_size, nnp_padding padding, nnp_size kernel_size,
                    nnp_size subsampling, const float* input, const float* kernel,
                    const float* bias, float* output, void* buffer, size_t* buffer_size,
                    nnp_activation activation, const void* activation_parameters,
                    pthreadpool_t threadpool, nnp_profile* profile) {
  const EngineCall call{algorithm,  strategy,    in_ch,       out_ch,
                        input_size, padding,     kernel_size, subsampling,
                        input,      kernel,      bias,        output,
                        buffer,     buffer_size, activation,  activation_parameters,
                        threadpool, profile};
  // NNPACK answers a null buffer with a non-null size pointer by writing the required size and
  // computing nothing. The size pointer alone does not tell the two apart, because FastNet passes
  // it when computing as well.
  const bool query = buffer == nullptr && buffer_size != nullptr;
  (query ? g_engine.queries : g_engine.computes).push_back(call);
  // Writing the size even when the forced status is a failure lets a test combine any status with
  // any size.
  if (query && g_engine.force_query) {
    *buffer_size = g_engine.query_size;
    return g_engine.query_status;
  }
  // Only computations are failed here. The size query still gets its real answer, so a test
  // reaches the failure with a workspace already allocated.
  if (!query && g_engine.compute_status != nnp_status_success) return g_engine.compute_status;
  return nnp_convolution_inference(algorithm, strategy, in_ch, out_ch, input_size, padding,
                                   kernel_size, subsampling, input, kernel, bias, output, buffer,
                                   buffer_size, activation, activation_parameters, threadpool,
                                   profile);
}

// A layer with distinct sizes everywhere, so that a swapped argument shows:
// 2 -> 3 channels, input 5 wide and 4 high, kernel 3 x 2, stride 2 x 1, pads left 1,
// right 2, top 0, bottom 1; all weights and inputs 1, bias 0.5.
struct Layer {
  // These sizes must stay declared above the vectors: members are initialised in declaration
  // order, and the vectors' lengths are calculated from them.
  uint64_t in_w = 5, in_h = 4, in_ch = 2, out_ch = 3, k_w = 3, k_h = 2, stride_w = 2, stride_h = 1,
           pad_left = 1, pad_right = 2, pad_top = 0, pad_bottom = 1;
  // The division drops a last partial step: (1 + 5 + 2 - 3) / 2 + 1 = 5 / 2 + 1 = 3 columns. With
  // stride 1 the height is (0 + 4 + 1 - 2) / 1 + 1 = 4 rows.
  uint64_t out_w() const { return (pad_left + in_w + pad_right - k_w) / stride_w + 1; }
  uint64_t out_h() const { return (pad_top + in_h + pad_bottom - k_h) / stride_h + 1; }
  std::vector<float> input = std::vector<float>(in_ch * in_h * in_w, 1.0f);
  std::vector<float> kernel = std::vector<float>(out_ch * in_ch * k_h * k_w, 1.0f);
  std::vector<float> bias = std::vector<float>(out_ch, 0.5f);
  // Every expected value is positive, so an element the engine did not write stands out as -1.
  std::vector<float> output = std::vector<float>(out_ch * out_h() * out_w(), -1.0f);

  // The workspace belongs to the caller and outlives the call, which is what lets a test run the
  // same layer twice and watch the buffer being reused.
  void Infer(Fastnet_conv_workspace* workspace) {
    fastnet_conv_inference(in_w, in_h, in_ch, out_w(), out_h(), out_ch, k_w, k_h, stride_w,
                           stride_h, pad_left, pad_right, pad_top, pad_bottom, input.data(),
                           kernel.data(), bias.data(), workspace, output.data());
  }

  // bias + in_ch x the taps inside the input, per output channel.
  std::vector<float> Expected() const {
    // With all weights and inputs at 1, a sum is just the number of kernel taps on real input. The
    // top left output has its first column in the left padding, so 2 x 2 = 4 taps remain and the
    // value is 0.5 + 2 x 4 = 8.5; its right neighbour has all 6 taps and gives 12.5.
    std::vector<float> plane;
    for (uint64_t oy = 0; oy < out_h(); ++oy)
      for (uint64_t ox = 0; ox < out_w(); ++ox) {
        int taps = 0;
        for (uint64_t ky = 0; ky < k_h; ++ky)
          for (uint64_t kx = 0; kx < k_w; ++kx) {
            // Both terms are made signed before subtracting. Output column 0 with tap 0 lies at 0
            // - 1 = -1, which in uint64_t would wrap to a huge number and never test as negative.
            const int64_t iy =
                static_cast<int64_t>(oy * stride_h + ky) - static_cast<int64_t>(pad_top);
            const int64_t ix =
                static_cast<int64_t>(ox * stride_w + kx) - static_cast<int64_t>(pad_left);
            // Taps in the padding read zeros and add nothing. In the bottom row, oy = 3, the
            // second kernel row falls on input row 4, outside the height of 4, so the middle value
            // drops to 0.5 + 2 x 3 = 6.5.
            taps += iy >= 0 && ix >= 0 && iy < static_cast<int64_t>(in_h) &&
                    ix < static_cast<int64_t>(in_w);
          }
        plane.push_back(0.5f + static_cast<float>(in_ch) * static_cast<float>(taps));
      }
    std::vector<float> all;
    // All kernels and biases are equal, so each output channel is the same plane, stored one after
    // the other.
    for (uint64_t oc = 0; oc < out_ch; ++oc) all.insert(all.end(), plane.begin(), plane.end());
    return all;
  }
};

// Runs each test with a fresh tracker, a zeroed counting engine and a log capture, and puts the
// former engine back afterwards. A test has to free what it allocated and leave the tracker
// running, because TearDown stops the tracker and expects it to be empty.
class FastNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tracker comes first: workspaces and the scratch area of the in-place transposes are
    // allocated through it.
    ASSERT_EQ(memcheck_init_impl(KIV_SITE), 1);
    g_engine = CountingEngine{};
    previous_ = fastnet_set_engine(FastnetEngine{&Start, &Stop, &Convolve});
    // Called directly and not through fastnet_init, so NNPACK is ready for the inference tests
    // while the start counter and FastNet's reference count stay at 0.
    ASSERT_EQ(nnp_initialize(), nnp_status_success);
  }
  void TearDown() override {
    fastnet_set_engine(previous_);
    // The release returns 1 when nothing was outstanding and 0 when it had to free blocks itself,
    // which turns this line into a leak check for every test.
    EXPECT_EQ(memcheck_release_impl(KIV_SITE), 1) << "a block stayed with the tracker";
  }

  // The error line of a step, then its check line; the check's text is thrown.
  void ExpectFailure(const std::string& thrown, const std::string& message, const std::string& step,
                     const std::string& cond, const std::string& cond_thrown) {
    EXPECT_EQ(thrown, cond_thrown);
    // The capture holds everything logged since it was last cleared, and exactly two lines are
    // accepted. A test that checks several failures must therefore clear it before each one.
    const std::vector<std::string> lines = log_.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(kTag) + ": [FastNet] " + step + ": " + message + "\n\n");
    EXPECT_TRUE(IsCheckLine(lines[1], kTag, cond, kSource, step)) << lines[1];
  }

  // The order matters: release frees the buffer but leaves size and flag alone, and reset clears
  // all three without freeing. Reset first would lose the pointer, and TearDown would report the
  // block.
  static void Free(Fastnet_conv_workspace* workspace) {
    fastnet_release_conv_workspace(workspace);
    fastnet_reset_conv_workspace(workspace);
  }

  FastnetEngine previous_{};
  LogCapture log_;
};

// --- Reference count ----------------------------------------------------------------

TEST_F(FastNet, OnlyTheFirstInitStartsAndOnlyTheLastDeinitStops) {
  fastnet_init();
  fastnet_init();
  EXPECT_EQ(g_engine.starts, 1);
  fastnet_deinit();
  EXPECT_EQ(g_engine.stops, 0) << "stopped with a reference left";
  fastnet_deinit();
  EXPECT_EQ(g_engine.stops, 1);
  fastnet_deinit();  // one too many: the count stays 0
  EXPECT_EQ(g_engine.stops, 1);
  // With the count back at 0, this init is a first one again and starts the engine a second time.
  fastnet_init();
  EXPECT_EQ(g_engine.starts, 2);
  fastnet_deinit();
  EXPECT_EQ(g_engine.stops, 2);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(FastNet, AFailedStartLogsItsCauseAndKeepsTheCountAtZero) {
  struct Case {
    nnp_status status;
    const char* message;
  };
  const Case cases[] = {
      {nnp_status_unsupported_hardware, "NNP initialization failed: Unsupported hardware."},
      {nnp_status_out_of_memory, "NNP initialization failed: Out of memory."},
      {nnp_status_uninitialized, "NNP initialization failed: Unknown error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    log_.clear();
    // Replacing the whole engine also zeroes the counters, so the totals below belong to this case
    // alone.
    g_engine = CountingEngine{};
    g_engine.start_status = c.status;
    ExpectFailure(LogicErrorText([] { fastnet_init(); }), c.message, "_fastnet_init", "false",
                  "false");
    // Nothing was counted: the next init tries again, and its deinit stops.
    g_engine.start_status = nnp_status_success;
    fastnet_init();
    // One forced failure and one real start. Had the failure been counted as a reference, the
    // second init would not have called the engine and this would be 1.
    EXPECT_EQ(g_engine.starts, 2);
    fastnet_deinit();
    EXPECT_EQ(g_engine.stops, 1);
  }
}

TEST_F(FastNet, AFailedStopLogsAndKeepsTheReference) {
  fastnet_init();
  g_engine.stop_status = nnp_status_uninitialized;
  ExpectFailure(LogicErrorText([] { fastnet_deinit(); }), "NNP de-initialization failed.",
                "_fastnet_deinit", "deinit_status == nnp_status_success",
                "deinit_status == nnp_status_success");
  g_engine.stop_status = nnp_status_success;
  fastnet_deinit();
  // The refused stop is the first and this one the second. If the failure had dropped the
  // reference, the second deinit would have found the count at 0 and left this at 1.
  EXPECT_EQ(g_engine.stops, 2) << "the failed stop gave the reference back";
}

// --- Workspace ------------------------------------------------------------------------

TEST_F(FastNet, TheFirstInferenceSizesTheWorkspaceAndLaterOnesReuseIt) {
  Layer layer;
  Fastnet_conv_workspace workspace;
  // The struct is declared without an initialiser; reset gives it the null, 0, false state that a
  // first inference starts from.
  fastnet_reset_conv_workspace(&workspace);

  layer.Infer(&workspace);
  EXPECT_EQ(g_engine.queries.size(), 1u);
  EXPECT_EQ(g_engine.computes.size(), 1u);
  EXPECT_EQ(layer.output, layer.Expected());
  ASSERT_NE(workspace.workspace, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(workspace.workspace) % 64, 0u);
  EXPECT_TRUE(workspace.is_allocated);
  size_t engine_size = 0;
  // Asks NNPACK itself for the size, past FastNet and the counters, to have an independent value.
  // The braces follow NNPACK's field order: sizes are width then height, padding is top, right,
  // bottom, left.
  ASSERT_EQ(nnp_convolution_inference(
                nnp_convolution_algorithm_auto, nnp_convolution_transform_strategy_compute, 2, 3,
                {5, 4}, {0, 2, 1, 1}, {3, 2}, {2, 1}, nullptr, nullptr, nullptr, nullptr, nullptr,
                &engine_size, nnp_activation_identity, nullptr, nullptr, nullptr),
            nnp_status_success);
  EXPECT_EQ(workspace.workspace_size, engine_size);

  void* const buffer = workspace.workspace;
  // Wipes the first result, so the comparison below can pass only if the later calls computed
  // again.
  std::fill(layer.output.begin(), layer.output.end(), -1.0f);
  layer.Infer(&workspace);
  layer.Infer(&workspace);
  EXPECT_EQ(g_engine.queries.size(), 1u);
  EXPECT_EQ(g_engine.computes.size(), 3u);
  EXPECT_EQ(workspace.workspace, buffer);
  EXPECT_EQ(layer.output, layer.Expected());

  // The buffer is the tracker's: freeing it there succeeds.
  EXPECT_EQ(memcheck_free_impl(KIV_SITE, &workspace.workspace), 1);
  // The block is already freed; this clears the size and the flag that go with it.
  fastnet_reset_conv_workspace(&workspace);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(FastNet, PassesTheLayerInTheEnginesOrder) {
  Layer layer;
  Fastnet_conv_workspace workspace;
  fastnet_reset_conv_workspace(&workspace);
  layer.Infer(&workspace);
  ASSERT_EQ(g_engine.queries.size(), 1u);
  ASSERT_EQ(g_engine.computes.size(), 1u);
  // The query and the computation must describe the same layer, since the buffer is sized from the
  // first and used by the second.
  for (const EngineCall& call : {g_engine.queries[0], g_engine.computes[0]}) {
    EXPECT_EQ(call.algorithm, nnp_convolution_algorithm_auto);
    EXPECT_EQ(call.strategy, nnp_convolution_transform_strategy_compute);
    EXPECT_EQ(call.in_ch, 2u);
    EXPECT_EQ(call.out_ch, 3u);
    EXPECT_EQ(call.input_size.width, 5u);
    EXPECT_EQ(call.input_size.height, 4u);
    EXPECT_EQ(call.padding.top, 0u);
    EXPECT_EQ(call.padding.right, 2u);
    EXPECT_EQ(call.padding.bottom, 1u);
    EXPECT_EQ(call.padding.left, 1u);
    EXPECT_EQ(call.kernel_size.width, 3u);
    EXPECT_EQ(call.kernel_size.height, 2u);
    EXPECT_EQ(call.subsampling.width, 2u);
    EXPECT_EQ(call.subsampling.height, 1u);
    // The engine writes its answer straight into the workspace's own size field, and the
    // computation then passes that same field.
    EXPECT_EQ(call.buffer_size, &workspace.workspace_size);
    EXPECT_EQ(call.activation, nnp_activation_identity);
    EXPECT_EQ(call.activation_parameters, nullptr);
    EXPECT_EQ(call.threadpool, nullptr);
    EXPECT_EQ(call.profile, nullptr);
  }
  const EngineCall& query = g_engine.queries[0];
  EXPECT_EQ(query.input, nullptr);
  EXPECT_EQ(query.kernel, nullptr);
  EXPECT_EQ(query.bias, nullptr);
  EXPECT_EQ(query.output, nullptr);
  const EngineCall& compute = g_engine.computes[0];
  EXPECT_EQ(compute.input, layer.input.data());
  EXPECT_EQ(compute.kernel, layer.kernel.data());
  EXPECT_EQ(compute.bias, layer.bias.data());
  EXPECT_EQ(compute.output, layer.output.data());
  EXPECT_EQ(compute.buffer, workspace.workspace);
  Free(&workspace);
}

// The engine computes nothing without the buffer it asked for, so an empty answer
// fails, from a fresh workspace and from one flagged allocated at size 0 alike.
TEST_F(FastNet, AnEmptySizeAnswerFails) {
  void* stale = nullptr;
  MEM_MALLOC_ALIGN(stale, 256, 64);
  // A fresh workspace, one flagged without a buffer, and one flagged with a buffer but no size.
  const Fastnet_conv_workspace starts[] = {
      {nullptr, 0, false}, {nullptr, 0, true}, {stale, 0, true}};
  // Success is listed too: a size of 0 has to fail even when the engine reports no error.
  const nnp_status statuses[] = {nnp_status_success, nnp_status_unsupported_algorithm};
  for (const Fastnet_conv_workspace& start : starts)
    for (nnp_status status : statuses) {
      SCOPED_TRACE(::testing::Message() << "buffer " << start.workspace << " status " << status);
      log_.clear();
      g_engine = CountingEngine{};
      g_engine.force_query = true;
      g_engine.query_status = status;
      Layer layer;
      // Works on a copy, so each status begins from the same state.
      Fastnet_conv_workspace workspace = start;
      ExpectFailure(
          LogicErrorText([&] { layer.Infer(&workspace); }),
          "Set conv workspace failed w/ NNP status " + std::to_string(static_cast<int>(status)),
          "_fastnet_set_conv_workspace", "workspace->workspace_size > 0",
          "workspace->workspace_size > 0");
      EXPECT_EQ(g_engine.queries.size(), 1u);
      // Matters for the start that holds the stale block: handing that to the engine would turn
      // the size query into a computation.
      EXPECT_EQ(g_engine.queries[0].buffer, nullptr) << "a query passes no buffer";
      EXPECT_TRUE(g_engine.computes.empty());
      // The old buffer is still in place, so a failed sizing has not freed it.
      EXPECT_EQ(workspace.workspace, start.workspace);
      EXPECT_EQ(workspace.workspace_size, 0u);
      EXPECT_EQ(layer.output, std::vector<float>(layer.output.size(), -1.0f));
    }
  // None of the cases above took the block, so it is freed once here; otherwise TearDown would
  // find it.
  MEM_FREE(stale);
}

// A workspace that cannot be used as it stands is sized again; its old buffer goes.
TEST_F(FastNet, AFlaggedWorkspaceWithoutSizeOrBufferIsSizedAgain) {
  void* stale = nullptr;
  MEM_MALLOC_ALIGN(stale, 256, 64);
  // Each entry lacks one half of a usable workspace: a buffer of size 0, then a size of 4096 with
  // no buffer behind it.
  const Fastnet_conv_workspace starts[] = {{stale, 0, true}, {nullptr, 4096, true}};
  for (const Fastnet_conv_workspace& start : starts) {
    SCOPED_TRACE(::testing::Message()
                 << "buffer " << start.workspace << " size " << start.workspace_size);
    g_engine = CountingEngine{};
    Layer layer;
    Fastnet_conv_workspace workspace = start;
    layer.Infer(&workspace);
    EXPECT_EQ(g_engine.queries.size(), 1u);
    EXPECT_EQ(g_engine.computes.size(), 1u);
    EXPECT_EQ(layer.output, layer.Expected());
    EXPECT_NE(workspace.workspace, nullptr);
    EXPECT_GT(workspace.workspace_size, 0u);
    Free(&workspace);
  }
  // The stale block was freed on the way; freeing it again finds nothing.
  EXPECT_EQ(memcheck_free_impl(KIV_SITE, &stale), 0);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(FastNet, AFailedComputationLogsAndKeepsTheWorkspace) {
  g_engine.compute_status = nnp_status_insufficient_buffer;
  Layer layer;
  Fastnet_conv_workspace workspace;
  fastnet_reset_conv_workspace(&workspace);
  ExpectFailure(LogicErrorText([&] { layer.Infer(&workspace); }), "Conv forward failed",
                "_fastnet_conv_inference", "fwd_stat == nnp_status_success",
                "fwd_stat == nnp_status_success");
  // The buffer was sized and allocated before the computation failed, and it stays with the
  // workspace, so the caller still has to free it.
  EXPECT_TRUE(workspace.is_allocated);
  EXPECT_NE(workspace.workspace, nullptr);
  Free(&workspace);
}

TEST_F(FastNet, ReleaseFreesTheBufferOnlyAndResetForgetsIt) {
  // Without a buffer there is nothing to free, and the size and flag must come through unchanged.
  Fastnet_conv_workspace empty{nullptr, 64, true};
  fastnet_release_conv_workspace(&empty);
  EXPECT_EQ(empty.workspace, nullptr);
  EXPECT_EQ(empty.workspace_size, 64u);
  EXPECT_TRUE(empty.is_allocated);

  Fastnet_conv_workspace full{nullptr, 128, true};
  MEM_MALLOC_ALIGN(full.workspace, 128, 64);
  fastnet_release_conv_workspace(&full);
  EXPECT_EQ(full.workspace, nullptr);
  EXPECT_EQ(full.workspace_size, 128u);
  EXPECT_TRUE(full.is_allocated);

  // Reset frees nothing: the block stays the tracker's until freed.
  void* block = nullptr;
  MEM_MALLOC_ALIGN(block, 128, 64);
  // The address is kept in block as well, because reset wipes the workspace's pointer and the
  // memory could not be freed through it afterwards.
  Fastnet_conv_workspace kept{block, 128, true};
  fastnet_reset_conv_workspace(&kept);
  EXPECT_EQ(kept.workspace, nullptr);
  EXPECT_EQ(kept.workspace_size, 0u);
  EXPECT_FALSE(kept.is_allocated);
  EXPECT_EQ(memcheck_free_impl(KIV_SITE, &block), 1);
}

// Stopping the tracker frees every block; a later release must not keep the
// dangling pointer.
TEST_F(FastNet, ReleaseAfterTheTrackerStoppedDropsThePointer) {
  Fastnet_conv_workspace workspace{nullptr, 128, true};
  MEM_MALLOC_ALIGN(workspace.workspace, 128, 64);
  // Here 0 is the expected answer: the workspace's block was still outstanding and the tracker
  // freed it while stopping.
  ASSERT_EQ(memcheck_release_impl(KIV_SITE), 0);
  fastnet_release_conv_workspace(&workspace);
  EXPECT_EQ(workspace.workspace, nullptr);
  // TearDown releases the tracker and expects 1, so it has to be running again.
  ASSERT_EQ(memcheck_init_impl(KIV_SITE), 1);
}

// --- Transposes -------------------------------------------------------------------------

// Element (n, h, w, c) of an N x H x W x C tensor holds n h w c as decimal digits.
std::vector<float> Channels(int N, int H, int W, int C, bool channel_first) {
  // Values are appended in memory order, the innermost loop being the fastest dimension: C, H, W
  // when channel_first, otherwise H, W, C. Digits stay unambiguous while no dimension exceeds 10.
  std::vector<float> v;
  for (int n = 0; n < N; ++n)
    for (int a = 0; a < (channel_first ? C : H); ++a)
      for (int b = 0; b < (channel_first ? H : W); ++b)
        for (int d = 0; d < (channel_first ? W : C); ++d) {
          // Maps the loop counters back to coordinates, so an element has the same value in both
          // layouts. Channel first with n = 0, a = 2, b = 1, d = 3 means c = 2, h = 1, w = 3 and
          // gives 132.
          const int h = channel_first ? b : a, w = channel_first ? d : b, c = channel_first ? a : d;
          v.push_back(static_cast<float>(((n * 10 + h) * 10 + w) * 10 + c));
        }
  return v;
}

TEST_F(FastNet, OneRowOfThreeChannelsInterleavesByChannel) {
  const std::vector<float> hwc = {0.0f, 1.0f, 2.0f, 10.0f, 11.0f, 12.0f};  // a0 a1 a2 b0 b1 b2
  const std::vector<float> chw = {0.0f, 10.0f, 1.0f, 11.0f, 2.0f, 12.0f};  // a0 b0 a1 b1 a2 b2
  std::vector<float> data = hwc;
  // The sizes are given as H, W, C in both directions, whichever layout the data is in. Value 10
  // (column 1, channel 0) moves from index 3 to index 0 x 2 + 1 = 1.
  fastnet_hwc_to_chw_inplace(data.data(), 1, 2, 3);
  EXPECT_EQ(data, chw);
  fastnet_chw_to_hwc_inplace(data.data(), 1, 2, 3);
  EXPECT_EQ(data, hwc);

  std::vector<float> copy(6, -1.0f);
  fastnet_hwc_to_chw(copy.data(), hwc.data(), 1, 2, 3);
  EXPECT_EQ(copy, chw);
  fastnet_chw_to_hwc(copy.data(), chw.data(), 1, 2, 3);
  EXPECT_EQ(copy, hwc);
}

TEST_F(FastNet, BatchTransposesMoveEveryElementAndRoundTrip) {
  struct Dims {
    int N, H, W, C;
  };
  // Several images check that each is transposed within its own block. With C = 1, or with H and W
  // both 1, the two layouts coincide and the data must come out unchanged.
  const Dims table[] = {{1, 1, 1, 1}, {3, 2, 3, 4}, {2, 1, 5, 2}, {2, 4, 3, 1}, {4, 1, 1, 6}};
  for (const Dims& d : table) {
    SCOPED_TRACE(::testing::Message() << d.N << "x" << d.H << "x" << d.W << "x" << d.C);
    const std::vector<float> nhwc = Channels(d.N, d.H, d.W, d.C, false);
    const std::vector<float> nchw = Channels(d.N, d.H, d.W, d.C, true);

    std::vector<float> data = nhwc;
    fastnet_nhwc_to_nchw_inplace(data.data(), d.N, d.H, d.W, d.C);
    EXPECT_EQ(data, nchw);
    fastnet_nchw_to_nhwc_inplace(data.data(), d.N, d.H, d.W, d.C);
    EXPECT_EQ(data, nhwc);

    // No element has a negative value, so -1 marks any position that was skipped.
    std::vector<float> there(nhwc.size(), -1.0f), back(nhwc.size(), -1.0f);
    fastnet_nhwc_to_nchw(there.data(), nhwc.data(), d.N, d.H, d.W, d.C);
    EXPECT_EQ(there, nchw);
    fastnet_nchw_to_nhwc(back.data(), there.data(), d.N, d.H, d.W, d.C);
    EXPECT_EQ(back, nhwc);

    // The copying forms also run in place.
    fastnet_nhwc_to_nchw(data.data(), data.data(), d.N, d.H, d.W, d.C);
    EXPECT_EQ(data, nchw);
  }
}

TEST_F(FastNet, TransposesOfAnEmptyShapeTouchNothing) {
  struct Dims {
    int N, H, W, C;
  };
  // A zero or negative value appears in each row, in the batch count as well as in the image
  // sizes.
  const Dims table[] = {{1, 0, 2, 3}, {1, 2, -1, 3}, {1, 2, 3, 0}, {0, 2, 3, 4}, {-2, 2, 3, 4}};
  for (const Dims& d : table) {
    SCOPED_TRACE(::testing::Message() << d.N << "x" << d.H << "x" << d.W << "x" << d.C);
    const std::vector<float> untouched(8, 7.0f);
    std::vector<float> data = untouched, copy = untouched;
    fastnet_nhwc_to_nchw_inplace(data.data(), d.N, d.H, d.W, d.C);
    fastnet_nchw_to_nhwc(copy.data(), untouched.data() + 1, d.N, d.H, d.W, d.C);
    // The single-image forms take no N. For the rows where only N is empty, 2 x 3 x 4 = 24
    // elements would be a real shape and would run past these vectors of 8.
    if (d.N == 1) {
      fastnet_hwc_to_chw_inplace(data.data(), d.H, d.W, d.C);
      fastnet_chw_to_hwc(copy.data(), untouched.data() + 1, d.H, d.W, d.C);
    }
    EXPECT_EQ(data, untouched);
    EXPECT_EQ(copy, untouched);
  }
}

TEST_F(FastNet, ASizeBeyondTheAddressSpaceFailsItsCheck) {
  float data[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  // The product is close to 2^93 elements, far beyond a 64-bit size.
  EXPECT_EQ(LogicErrorText([&] { fastnet_hwc_to_chw_inplace(data, INT_MAX, INT_MAX, INT_MAX); }),
            "size_fits");
  // A closer case: (2^31 - 1)^2 x 4 is 2^64 - 2^34 + 4 elements, which still fits 64 bits, but the
  // byte count at 4 bytes per float does not.
  EXPECT_EQ(LogicErrorText([&] { fastnet_nchw_to_nhwc_inplace(data, INT_MAX, INT_MAX, 2, 2); }),
            "size_fits");
  // The array holds only four floats, so the check has to come before the first element is moved.
  EXPECT_EQ(data[0], 1.0f);
  EXPECT_EQ(data[3], 4.0f);
}

// The scratch area of the in-place forms is the tracker's.
TEST_F(FastNet, InPlaceTransposesNeedTheTracker) {
  ASSERT_EQ(memcheck_release_impl(KIV_SITE), 1);
  std::vector<float> data = Channels(1, 2, 2, 3, false);
  // Without the tracker the scratch allocation fails, and this surfaces as std::bad_alloc, not as
  // the logic error of a failed check.
  EXPECT_THROW(fastnet_hwc_to_chw_inplace(data.data(), 2, 2, 3), std::bad_alloc);
  // The failure comes before any element is moved, so the caller's data keeps its old layout.
  EXPECT_EQ(data, Channels(1, 2, 2, 3, false));
  ASSERT_EQ(memcheck_init_impl(KIV_SITE), 1);
}

}  // namespace
}  // namespace kiv::test
