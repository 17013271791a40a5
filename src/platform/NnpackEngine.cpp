// Our convolution engine behind the engine's C interface (platform/nnpack.h).
//
// The output positions are cut into panels; each panel of the input is unrolled
// (im2col) into the caller's workspace as a [depth][positions] matrix, and one
// Eigen GEMM per panel adds kernel [out_ch][depth] x panel into the output, which
// starts as the bias. A 1x1, stride-1, unpadded layer needs no unrolling: its input
// already is that matrix. With no workspace at all, a direct loop computes the
// same sums.
//
// Every GEMM operand is kept under Eigen's stack-allocation limit, so Eigen packs
// them on the stack: the computation allocates nothing, and apart from the
// initialised flag there is no shared state, so calls with separate workspaces
// may run on any threads at once. No thread pool is used.
#include "platform/nnpack.h"

#if defined(EIGEN_USE_THREADS) || defined(_OPENMP)
#error "the engine computes on the calling thread only"
#endif

#include <Eigen/Core>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

std::atomic<bool> g_initialized{false};

// Eigen puts packed blocks of up to 128 KiB on the stack; its blocks never exceed
// the operands, and ours stay below this.
constexpr size_t kPanelFloats = 96 * 1024 / sizeof(float);
// Unrolled rows per panel: deeper layers are summed in several GEMMs.
constexpr size_t kMaxPanelDepth = 384;
// Panel widths in whole vector packets.
constexpr size_t kPanelWidthStep = 8;
constexpr size_t kWorkspaceGranule = 64;
// Never answer an empty workspace: callers take 0 bytes for a failed query.
constexpr size_t kMinWorkspaceBytes = 64;
constexpr size_t kMaxIndex = static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max());

using Index = Eigen::Index;
using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMatrixMap = Eigen::Map<const RowMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using MatrixMap = Eigen::Map<RowMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;

// a * b into *out when it fits an Eigen index.
bool MulFits(size_t a, size_t b, size_t* out) {
  return !__builtin_mul_overflow(a, b, out) && *out <= kMaxIndex;
}

bool AddFits(size_t a, size_t b, size_t* out) {
  return !__builtin_add_overflow(a, b, out) && *out <= kMaxIndex;
}

size_t CeilDiv(size_t a, size_t b) { return (a + b - 1) / b; }

struct Plan {
  size_t in_ch, out_ch;
  size_t in_w, in_h;
  size_t k_w, k_h;
  size_t stride_w, stride_h;
  size_t pad_top, pad_left;
  size_t out_w, out_h;
  size_t depth;      // in_ch * k_h * k_w: rows of the unrolled input
  size_t positions;  // out_h * out_w
  bool pointwise;    // 1x1, stride 1, unpadded
  size_t panel_depth, panel_width, panel_rows;
  size_t workspace_bytes;
};

// Output columns [lo, hi) whose input column ox * stride + kx - pad lies inside the row.
void InsideColumns(const Plan& p, size_t kx, size_t* lo, size_t* hi) {
  *lo = p.pad_left > kx ? CeilDiv(p.pad_left - kx, p.stride_w) : 0;
  *hi = p.in_w + p.pad_left > kx ? (p.in_w + p.pad_left - kx - 1) / p.stride_w + 1 : 0;
  *hi = std::min(*hi, p.out_w);
  *lo = std::min(*lo, *hi);
}

// The input row that output row oy reads through kernel row ky, or -1 in the padding.
std::ptrdiff_t InputRow(const Plan& p, size_t oy, size_t ky) {
  const size_t padded = oy * p.stride_h + ky;
  if (padded < p.pad_top || padded - p.pad_top >= p.in_h) return -1;
  return static_cast<std::ptrdiff_t>(padded - p.pad_top);
}

// Geometry checks in the engine's order; on success fills the plan.
nnp_status MakePlan(size_t input_channels, size_t output_channels, nnp_size input_size,
                    nnp_padding pad, nnp_size kernel_size, nnp_size subsampling, Plan* p) {
  if (input_channels == 0) return nnp_status_invalid_input_channels;
  if (output_channels == 0) return nnp_status_invalid_output_channels;
  if (input_size.width == 0 || input_size.height == 0) return nnp_status_invalid_input_size;
  if (pad.top >= kernel_size.height || pad.bottom >= kernel_size.height ||
      pad.left >= kernel_size.width || pad.right >= kernel_size.width)
    return nnp_status_invalid_input_padding;
  if (kernel_size.width == 0 || kernel_size.height == 0) return nnp_status_invalid_kernel_size;
  if (subsampling.width == 0 || subsampling.height == 0)
    return nnp_status_invalid_output_subsampling;

  size_t padded_w = 0, padded_h = 0, plane = 0, elements = 0;
  if (!AddFits(input_size.width, pad.left, &padded_w) || !AddFits(padded_w, pad.right, &padded_w) ||
      !AddFits(input_size.height, pad.top, &padded_h) ||
      !AddFits(padded_h, pad.bottom, &padded_h) ||
      !MulFits(input_size.width, input_size.height, &plane) ||
      !MulFits(plane, input_channels, &elements))
    return nnp_status_unsupported_input_size;
  if (padded_w < kernel_size.width || padded_h < kernel_size.height)
    return nnp_status_invalid_input_size;

  p->in_ch = input_channels;
  p->out_ch = output_channels;
  p->in_w = input_size.width;
  p->in_h = input_size.height;
  p->k_w = kernel_size.width;
  p->k_h = kernel_size.height;
  p->stride_w = subsampling.width;
  p->stride_h = subsampling.height;
  p->pad_top = pad.top;
  p->pad_left = pad.left;
  p->out_w = (padded_w - kernel_size.width) / subsampling.width + 1;
  p->out_h = (padded_h - kernel_size.height) / subsampling.height + 1;

  size_t taps = 0, weights = 0, outputs = 0;
  if (!MulFits(p->k_w, p->k_h, &taps) || !MulFits(taps, p->in_ch, &p->depth) ||
      !MulFits(p->depth, p->out_ch, &weights) || !MulFits(p->out_w, p->out_h, &p->positions) ||
      !MulFits(p->positions, p->out_ch, &outputs))
    return nnp_status_unsupported_input_size;

  p->pointwise = taps == 1 && p->stride_w == 1 && p->stride_h == 1 && pad.top == 0 &&
                 pad.right == 0 && pad.bottom == 0 && pad.left == 0;
  p->panel_depth = CeilDiv(p->depth, CeilDiv(p->depth, kMaxPanelDepth));
  const size_t fit = kPanelFloats / p->panel_depth;  // >= kPanelFloats / kMaxPanelDepth
  p->panel_width = std::min(p->positions, fit / kPanelWidthStep * kPanelWidthStep);
  p->panel_rows = std::min(p->out_ch, fit);
  const size_t panel_bytes = p->panel_depth * p->panel_width * sizeof(float);
  p->workspace_bytes = p->pointwise
                           ? kMinWorkspaceBytes
                           : std::max(kMinWorkspaceBytes,
                                      CeilDiv(panel_bytes, kWorkspaceGranule) * kWorkspaceGranule);
  return nnp_status_success;
}

// Unrolls rows [k0, k0 + rows) and output positions [p0, p0 + width) of the input
// into panel [rows][width]; taps in the padding read 0. Counters advance without
// divisions: this loop is a good part of a layer's time.
void Unroll(const Plan& p, const float* input, size_t k0, size_t rows, size_t p0, size_t width,
            float* panel) {
  const size_t plane = p.in_h * p.in_w;
  const size_t first_oy = p0 / p.out_w;
  const size_t first_ox = p0 % p.out_w;
  size_t kx = k0 % p.k_w;
  size_t ky = k0 / p.k_w % p.k_h;
  size_t ic = k0 / (p.k_w * p.k_h);
  for (size_t r = 0; r < rows; ++r) {
    const float* channel = input + ic * plane;
    size_t lo = 0, hi = 0;
    InsideColumns(p, kx, &lo, &hi);
    float* dst = panel + r * width;
    size_t oy = first_oy, ox0 = first_ox;
    for (size_t left = width; left > 0; ++oy, ox0 = 0) {
      const size_t count = std::min(p.out_w - ox0, left);
      const size_t ox1 = ox0 + count;
      const std::ptrdiff_t iy = InputRow(p, oy, ky);
      if (iy < 0) {
        std::fill(dst, dst + count, 0.0f);
      } else {
        const float* row = channel + static_cast<size_t>(iy) * p.in_w;
        const size_t a = std::clamp(lo, ox0, ox1);
        const size_t b = std::clamp(hi, a, ox1);
        std::fill(dst, dst + (a - ox0), 0.0f);
        if (p.stride_w == 1) {
          // An empty run may sit left of the row: form no pointer there.
          if (b > a)
            std::memcpy(dst + (a - ox0), row + (a + kx - p.pad_left), (b - a) * sizeof(float));
        } else {
          for (size_t ox = a; ox < b; ++ox) dst[ox - ox0] = row[ox * p.stride_w + kx - p.pad_left];
        }
        std::fill(dst + (b - ox0), dst + count, 0.0f);
      }
      dst += count;
      left -= count;
    }
    if (++kx == p.k_w) {
      kx = 0;
      if (++ky == p.k_h) {
        ky = 0;
        ++ic;
      }
    }
  }
}

void Rectify(float* data, size_t count) {
  for (size_t i = 0; i < count; ++i) data[i] = data[i] < 0.0f ? 0.0f : data[i];
}

void ComputeGemm(const Plan& p, const float* input, const float* kernel, const float* bias,
                 float* output, float* panel, bool relu) {
  const Index m = static_cast<Index>(p.out_ch);
  const Index k = static_cast<Index>(p.depth);
  const Index n = static_cast<Index>(p.positions);
  const ConstMatrixMap weights(kernel, m, k, Eigen::OuterStride<>(k));
  MatrixMap out(output, m, n, Eigen::OuterStride<>(n));
  for (size_t p0 = 0; p0 < p.positions; p0 += p.panel_width) {
    const size_t width = std::min(p.panel_width, p.positions - p0);
    for (size_t oc = 0; oc < p.out_ch; ++oc)
      std::fill_n(output + oc * p.positions + p0, width, bias[oc]);
    for (size_t k0 = 0; k0 < p.depth; k0 += p.panel_depth) {
      const size_t rows = std::min(p.panel_depth, p.depth - k0);
      const float* source = panel;
      Index stride = static_cast<Index>(width);
      if (p.pointwise) {
        source = input + k0 * p.positions + p0;
        stride = n;
      } else {
        Unroll(p, input, k0, rows, p0, width, panel);
      }
      const ConstMatrixMap cols(source, static_cast<Index>(rows), static_cast<Index>(width),
                                Eigen::OuterStride<>(stride));
      for (size_t m0 = 0; m0 < p.out_ch; m0 += p.panel_rows) {
        const size_t mt = std::min(p.panel_rows, p.out_ch - m0);
        out.block(static_cast<Index>(m0), static_cast<Index>(p0), static_cast<Index>(mt),
                  static_cast<Index>(width))
            .noalias() += weights.block(static_cast<Index>(m0), static_cast<Index>(k0),
                                        static_cast<Index>(mt), static_cast<Index>(rows)) *
                          cols;
      }
    }
    if (relu)
      for (size_t oc = 0; oc < p.out_ch; ++oc) Rectify(output + oc * p.positions + p0, width);
  }
}

// The same sums without a workspace, for callers that pass none.
void ComputeDirect(const Plan& p, const float* input, const float* kernel, const float* bias,
                   float* output, bool relu) {
  const size_t plane = p.in_h * p.in_w;
  for (size_t oc = 0; oc < p.out_ch; ++oc) {
    float* out = output + oc * p.positions;
    std::fill_n(out, p.positions, bias[oc]);
    for (size_t ic = 0; ic < p.in_ch; ++ic) {
      for (size_t ky = 0; ky < p.k_h; ++ky) {
        for (size_t kx = 0; kx < p.k_w; ++kx) {
          const float w = kernel[((oc * p.in_ch + ic) * p.k_h + ky) * p.k_w + kx];
          size_t lo = 0, hi = 0;
          InsideColumns(p, kx, &lo, &hi);
          for (size_t oy = 0; oy < p.out_h; ++oy) {
            const std::ptrdiff_t iy = InputRow(p, oy, ky);
            if (iy < 0) continue;
            const float* row = input + ic * plane + static_cast<size_t>(iy) * p.in_w;
            float* dst = out + oy * p.out_w;
            for (size_t ox = lo; ox < hi; ++ox)
              dst[ox] += w * row[ox * p.stride_w + kx - p.pad_left];
          }
        }
      }
    }
    if (relu) Rectify(out, p.positions);
  }
}

}  // namespace

extern "C" {

nnp_status nnp_initialize(void) {
  g_initialized.store(true);
  return nnp_status_success;
}

nnp_status nnp_deinitialize(void) {
  g_initialized.store(false);
  return nnp_status_success;
}

// Checks, in this order (the first failure answers):
//   not initialised                                        uninitialized (50)
//   input channels 0                                       invalid_input_channels (4)
//   output channels 0                                      invalid_output_channels (5)
//   input width or height 0                                invalid_input_size (10)
//   top/bottom pad >= kernel height, left/right >= width   invalid_input_padding (12)
//     (so a zero kernel dimension answers 12, as it does in the library)
//   kernel width or height 0                               invalid_kernel_size (13)
//   subsampling width or height 0                          invalid_output_subsampling (13)
//   sizes that overflow an index                           unsupported_input_size (20)
//   padded input smaller than the kernel                   invalid_input_size (10)
//   unknown algorithm                                      invalid_algorithm (16)
//   unknown transform strategy                             invalid_transform_strategy (17)
//   precompute or reuse strategy                           unsupported_transform_strategy (27)
//   unknown activation                                     invalid_activation (14)
//   identity with parameters                               invalid_activation_parameters (15)
//   relu with parameters (no leaky slope here)             unsupported_activation_parameters (29)
// then the workspace:
//   buffer NULL, size pointer set   store the bytes needed (never 0), compute nothing
//   buffer set, size pointer NULL   insufficient_buffer (53): its size is unknown
//   buffer set, *size too small     insufficient_buffer (53)
//   buffer not float-aligned        misaligned_buffer (54)
//   both NULL                       compute without a workspace (slower, allocates nothing)
// Every known algorithm computes the same sums; the thread pool is not used.
nnp_status nnp_convolution_inference(nnp_convolution_algorithm algorithm,
                                     nnp_convolution_transform_strategy transform_strategy,
                                     size_t input_channels, size_t output_channels,
                                     nnp_size input_size, nnp_padding input_padding,
                                     nnp_size kernel_size, nnp_size output_subsampling,
                                     const float* input, const float* kernel, const float* bias,
                                     float* output, void* workspace_buffer, size_t* workspace_size,
                                     nnp_activation activation, const void* activation_parameters,
                                     pthreadpool_t /*threadpool*/, nnp_profile* profile) {
  if (profile != nullptr) *profile = nnp_profile{};
  if (!g_initialized.load()) return nnp_status_uninitialized;

  Plan plan{};
  const nnp_status geometry = MakePlan(input_channels, output_channels, input_size, input_padding,
                                       kernel_size, output_subsampling, &plan);
  if (geometry != nnp_status_success) return geometry;

  if (static_cast<unsigned>(algorithm) > nnp_convolution_algorithm_wt8x8_fp16)
    return nnp_status_invalid_algorithm;
  switch (transform_strategy) {
    case nnp_convolution_transform_strategy_compute:
      break;
    case nnp_convolution_transform_strategy_precompute:
    case nnp_convolution_transform_strategy_reuse:
      return nnp_status_unsupported_transform_strategy;
    default:
      return nnp_status_invalid_transform_strategy;
  }
  if (activation != nnp_activation_identity && activation != nnp_activation_relu)
    return nnp_status_invalid_activation;
  if (activation_parameters != nullptr)
    return activation == nnp_activation_identity ? nnp_status_invalid_activation_parameters
                                                 : nnp_status_unsupported_activation_parameters;
  const bool relu = activation == nnp_activation_relu;

  if (workspace_buffer == nullptr) {
    if (workspace_size != nullptr) {
      *workspace_size = plan.workspace_bytes;
      return nnp_status_success;
    }
    ComputeDirect(plan, input, kernel, bias, output, relu);
    return nnp_status_success;
  }
  if (workspace_size == nullptr || *workspace_size < plan.workspace_bytes)
    return nnp_status_insufficient_buffer;
  if (reinterpret_cast<uintptr_t>(workspace_buffer) % alignof(float) != 0)
    return nnp_status_misaligned_buffer;
  ComputeGemm(plan, input, kernel, bias, output, static_cast<float*>(workspace_buffer), relu);
  return nnp_status_success;
}

}  // extern "C"
