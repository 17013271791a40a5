#include "nnet/FastNet.h"

#ifdef KIVE_SYSTEM_NNPACK
#include <nnpack.h>
#else
#include "platform/nnpack.h"
#endif

#include <cstdint>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "nnet/FastNetSeam.h"

namespace {

constexpr char kModule[] = "FastNet";
// The steps that name FastNet's log and check lines.
constexpr char kStepInit[] = "_fastnet_init";
constexpr char kStepDeinit[] = "_fastnet_deinit";
constexpr char kStepSetWorkspace[] = "_fastnet_set_conv_workspace";
constexpr char kStepAllocWorkspace[] = "_fastnet_alloc_conv_workspace";
constexpr char kStepInference[] = "_fastnet_conv_inference";

constexpr size_t kWorkspaceAlign = 64;

// The engine as FastNet calls it; tests put a counting one in its place.
FastnetEngine g_engine{&nnp_initialize, &nnp_deinitialize, &nnp_convolution_inference};

// fastnet_init calls not yet matched by fastnet_deinit. Changed on the host's
// thread only, hence no lock.
int fastnet_ref_count = 0;

struct ConvGeometry {
  size_t in_w, in_h, in_ch, out_ch, k_w, k_h, stride_w, stride_h;
  size_t pad_left, pad_right, pad_top, pad_bottom;
};

nnp_status Convolve(const ConvGeometry& g, const float* input, const float* kernel,
                    const float* bias, float* output, void* buffer, size_t* buffer_size) {
  return g_engine.convolution_inference(
      nnp_convolution_algorithm_auto, nnp_convolution_transform_strategy_compute, g.in_ch, g.out_ch,
      nnp_size{g.in_w, g.in_h}, nnp_padding{g.pad_top, g.pad_right, g.pad_bottom, g.pad_left},
      nnp_size{g.k_w, g.k_h}, nnp_size{g.stride_w, g.stride_h}, input, kernel, bias, output, buffer,
      buffer_size, nnp_activation_identity, nullptr, nullptr, nullptr);
}

void AllocConvWorkspace(Fastnet_conv_workspace* workspace) {
  if (!(workspace->workspace_size > 0))
    KIV_LOG(kiv::kTagDefault, "%s: [%s] %s: Can not alloc workspace memory size <= 0\n\n", kModule,
            kStepAllocWorkspace);
  CHECK_TAG_FUNC(kiv::kTagDefault, kStepAllocWorkspace, workspace->workspace_size > 0);
  MEM_FREE(workspace->workspace);
  workspace->workspace = nullptr;
  workspace->is_allocated = false;
  MEM_MALLOC_ALIGN(workspace->workspace, workspace->workspace_size, kWorkspaceAlign);
  // A flag without a buffer would send the next call to the engine without one.
  workspace->is_allocated = workspace->workspace != nullptr;
}

// Asks the engine for the layer's workspace size and allocates it. An empty answer
// is a failure: the engine computes nothing without the buffer it asked for.
void SetConvWorkspace(const ConvGeometry& geometry, Fastnet_conv_workspace* workspace) {
  const nnp_status status =
      Convolve(geometry, nullptr, nullptr, nullptr, nullptr, nullptr, &workspace->workspace_size);
  if (!(workspace->workspace_size > 0))
    KIV_LOG(kiv::kTagDefault, "%s: [%s] %s: Set conv workspace failed w/ NNP status %d\n\n",
            kModule, kStepSetWorkspace, static_cast<int>(status));
  CHECK_TAG_FUNC(kiv::kTagDefault, kStepSetWorkspace, workspace->workspace_size > 0);
  AllocConvWorkspace(workspace);
  if (workspace->workspace == NULL)
    KIV_LOG(kiv::kTagDefault, "%s: [%s] %s: Alloc conv workspace failed\n\n", kModule,
            kStepSetWorkspace);
  CHECK_TAG_FUNC(kiv::kTagDefault, kStepSetWorkspace, workspace->workspace != NULL);
}

// Floats in N items of H x W x C, none when a dimension is below 1.
size_t TensorFloats(int N, int H, int W, int C) {
  if (N < 1 || H < 1 || W < 1 || C < 1) return 0;
  size_t count = 0;
  const bool size_fits =
      !__builtin_mul_overflow(static_cast<size_t>(N), static_cast<size_t>(H), &count) &&
      !__builtin_mul_overflow(count, static_cast<size_t>(W), &count) &&
      !__builtin_mul_overflow(count, static_cast<size_t>(C), &count) &&
      count <= SIZE_MAX / sizeof(float);
  CHECK(size_fits);
  return count;
}

using Reorder = void (*)(float* destination, const float* source, size_t H, size_t W, size_t C);

// Element (h, w, c) at (h * W + w) * C + c moves to (c * H + h) * W + w.
void HwcToChw(float* destination, const float* source, size_t H, size_t W, size_t C) {
  const size_t plane = H * W;
  for (size_t i = 0; i < plane; ++i)
    for (size_t c = 0; c < C; ++c) destination[c * plane + i] = source[i * C + c];
}

void ChwToHwc(float* destination, const float* source, size_t H, size_t W, size_t C) {
  const size_t plane = H * W;
  for (size_t i = 0; i < plane; ++i)
    for (size_t c = 0; c < C; ++c) destination[i * C + c] = source[c * plane + i];
}

// One channel or one position: both layouts are the same.
bool IsIdentity(int H, int W, int C) { return C == 1 || (H == 1 && W == 1); }

void ReorderInPlace(float* data, int N, int H, int W, int C, Reorder reorder) {
  const size_t total = TensorFloats(N, H, W, C);
  if (total == 0 || IsIdentity(H, W, C)) return;
  const size_t item = total / static_cast<size_t>(N);
  float* scratch = nullptr;
  MEM_MALLOC(scratch, item * sizeof(float));
  for (size_t offset = 0; offset < total; offset += item) {
    reorder(scratch, data + offset, static_cast<size_t>(H), static_cast<size_t>(W),
            static_cast<size_t>(C));
    std::memcpy(data + offset, scratch, item * sizeof(float));
  }
  MEM_FREE(scratch);
}

// destination and source are the same tensor or do not overlap.
void ReorderCopy(float* destination, const float* source, int N, int H, int W, int C,
                 Reorder reorder) {
  if (destination == source) return ReorderInPlace(destination, N, H, W, C, reorder);
  const size_t total = TensorFloats(N, H, W, C);
  if (total == 0) return;
  if (IsIdentity(H, W, C)) {
    std::memcpy(destination, source, total * sizeof(float));
    return;
  }
  const size_t item = total / static_cast<size_t>(N);
  for (size_t offset = 0; offset < total; offset += item)
    reorder(destination + offset, source + offset, static_cast<size_t>(H), static_cast<size_t>(W),
            static_cast<size_t>(C));
}

}  // namespace

FastnetEngine fastnet_set_engine(const FastnetEngine& engine) {
  const FastnetEngine previous = g_engine;
  g_engine = engine;
  return previous;
}

void fastnet_init() {
  if (fastnet_ref_count != 0) {
    ++fastnet_ref_count;
    return;
  }
  const nnp_status init_status = g_engine.initialize();
  if (init_status == nnp_status_success) {
    fastnet_ref_count = 1;
    return;
  }
  if (init_status == nnp_status_unsupported_hardware)
    KIV_LOG(kiv::kTagDefault, "%s: [%s] %s: NNP initialization failed: Unsupported hardware.\n\n",
            kModule, kStepInit);
  else if (init_status == nnp_status_out_of_memory)
    KIV_LOG(kiv::kTagDefault, "%s: [%s] %s: NNP initialization failed: Out of memory.\n\n", kModule,
            kStepInit);
  else
    KIV_LOG(kiv::kTagDefault, "%s: [%s] %s: NNP initialization failed: Unknown error.\n\n", kModule,
            kStepInit);
  CHECK_TAG_FUNC(kiv::kTagDefault, kStepInit, false);
}

void fastnet_deinit() {
  if (fastnet_ref_count != 1) {
    if (fastnet_ref_count > 0) --fastnet_ref_count;
    return;
  }
  const nnp_status deinit_status = g_engine.deinitialize();
  if (deinit_status != nnp_status_success)
    KIV_LOG(kiv::kTagDefault, "%s: [%s] %s: NNP de-initialization failed.\n\n", kModule,
            kStepDeinit);
  CHECK_TAG_FUNC(kiv::kTagDefault, kStepDeinit, deinit_status == nnp_status_success);
  fastnet_ref_count = 0;
}

void fastnet_reset_conv_workspace(Fastnet_conv_workspace* workspace) {
  *workspace = Fastnet_conv_workspace{nullptr, 0, false};
}

void fastnet_release_conv_workspace(Fastnet_conv_workspace* workspace) {
  if (workspace->workspace == nullptr) return;
  MEM_FREE(workspace->workspace);
  // A stopped tracker has freed the block already and leaves the pointer as it was.
  workspace->workspace = nullptr;
}

void fastnet_conv_inference(uint64_t in_w, uint64_t in_h, uint64_t in_ch, uint64_t /*out_w*/,
                            uint64_t /*out_h*/, uint64_t out_ch, uint64_t k_w, uint64_t k_h,
                            uint64_t stride_w, uint64_t stride_h, uint64_t pad_left,
                            uint64_t pad_right, uint64_t pad_top, uint64_t pad_bottom,
                            const float* input, const float* kernel, const float* bias,
                            Fastnet_conv_workspace* workspace, float* output) {
  // The engine derives the output size itself; the caller's is not passed on.
  const ConvGeometry geometry{in_w,     in_h,     in_ch,    out_ch,    k_w,     k_h,
                              stride_w, stride_h, pad_left, pad_right, pad_top, pad_bottom};
  if (!workspace->is_allocated) {
    fastnet_reset_conv_workspace(workspace);
    SetConvWorkspace(geometry, workspace);
  } else if (workspace->workspace_size == 0 || workspace->workspace == nullptr) {
    // Flagged but unusable (a buffer released without a reset included): size it
    // again rather than hand the engine no buffer, which it takes for a size query.
    SetConvWorkspace(geometry, workspace);
  }
  const nnp_status fwd_stat = Convolve(geometry, input, kernel, bias, output, workspace->workspace,
                                       &workspace->workspace_size);
  if (fwd_stat != nnp_status_success)
    KIV_LOG(kiv::kTagDefault, "%s: [%s] %s: Conv forward failed\n\n", kModule, kStepInference);
  CHECK_TAG_FUNC(kiv::kTagDefault, kStepInference, fwd_stat == nnp_status_success);
}

void fastnet_hwc_to_chw_inplace(float* data, int H, int W, int C) {
  ReorderInPlace(data, 1, H, W, C, HwcToChw);
}

void fastnet_chw_to_hwc_inplace(float* data, int H, int W, int C) {
  ReorderInPlace(data, 1, H, W, C, ChwToHwc);
}

void fastnet_hwc_to_chw(float* destination, const float* source, int H, int W, int C) {
  ReorderCopy(destination, source, 1, H, W, C, HwcToChw);
}

void fastnet_chw_to_hwc(float* destination, const float* source, int H, int W, int C) {
  ReorderCopy(destination, source, 1, H, W, C, ChwToHwc);
}

void fastnet_nhwc_to_nchw_inplace(float* data, int N, int H, int W, int C) {
  ReorderInPlace(data, N, H, W, C, HwcToChw);
}

void fastnet_nchw_to_nhwc_inplace(float* data, int N, int H, int W, int C) {
  ReorderInPlace(data, N, H, W, C, ChwToHwc);
}

void fastnet_nhwc_to_nchw(float* destination, const float* source, int N, int H, int W, int C) {
  ReorderCopy(destination, source, N, H, W, C, HwcToChw);
}

void fastnet_nchw_to_nhwc(float* destination, const float* source, int N, int H, int W, int C) {
  ReorderCopy(destination, source, N, H, W, C, ChwToHwc);
}
