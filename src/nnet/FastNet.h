// FastNet: the convolution layers' way to the convolution engine. Starts and stops
// the engine under a process-wide reference count, runs one inference convolution
// of one sample with a per-layer workspace sized and allocated on first use, and
// transposes between channel-last and channel-first layouts.
//
// Layouts: input [in_ch][in_h][in_w], kernel [out_ch][in_ch][k_h][k_w], bias
// [out_ch], output [out_ch][out_h][out_w], width fastest.
#pragma once

#include <cstddef>
#include <cstdint>

struct Fastnet_conv_workspace {
  void* workspace;        // 64-byte aligned, from the tracker; null when none
  size_t workspace_size;  // bytes, as the engine reported them
  bool is_allocated;
};

void fastnet_init();
void fastnet_deinit();
void fastnet_reset_conv_workspace(Fastnet_conv_workspace* workspace);
void fastnet_release_conv_workspace(Fastnet_conv_workspace* workspace);
void fastnet_conv_inference(uint64_t in_w, uint64_t in_h, uint64_t in_ch, uint64_t out_w,
                            uint64_t out_h, uint64_t out_ch, uint64_t k_w, uint64_t k_h,
                            uint64_t stride_w, uint64_t stride_h, uint64_t pad_left,
                            uint64_t pad_right, uint64_t pad_top, uint64_t pad_bottom,
                            const float* input, const float* kernel, const float* bias,
                            Fastnet_conv_workspace* workspace, float* output);

void fastnet_hwc_to_chw_inplace(float* data, int H, int W, int C);
void fastnet_chw_to_hwc_inplace(float* data, int H, int W, int C);
void fastnet_hwc_to_chw(float* destination, const float* source, int H, int W, int C);
void fastnet_chw_to_hwc(float* destination, const float* source, int H, int W, int C);
void fastnet_nhwc_to_nchw_inplace(float* data, int N, int H, int W, int C);
void fastnet_nchw_to_nhwc_inplace(float* data, int N, int H, int W, int C);
void fastnet_nhwc_to_nchw(float* destination, const float* source, int N, int H, int W, int C);
void fastnet_nchw_to_nhwc(float* destination, const float* source, int N, int H, int W, int C);
