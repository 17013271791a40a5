// Dense float and int32 tensors of up to seven dimensions, row-major, with the few
// kernels the verifier's fully connected layers need. A descriptor either owns its
// storage (the constructors, freed by *_del) or is a view over the caller's array.
#pragma once

#include <cstdint>

inline constexpr int kTensorMaxDims = 7;

struct F32Tensor {
  float* data;
  int32_t ndim;
  int32_t shape[kTensorMaxDims];
};

struct I32Tensor {
  int32_t* data;
  int32_t ndim;
  int32_t shape[kTensorMaxDims];
};

// Product of the shape, 1 with no dimensions; a count outside int fails a check.
int getTensorLen(const F32Tensor* t);
int getTensorLen(const I32Tensor* t);

// data is 32-byte aligned; the elements are not initialised. A negative dimension
// fails a check, also when the count comes out positive.
F32Tensor* F32Tensor2d_new(int d0, int d1);
F32Tensor* F32Tensor4d_new(int d0, int d1, int d2, int d3);
I32Tensor* I32Tensor2d_new(int d0, int d1);
I32Tensor* I32Tensor4d_new(int d0, int d1, int d2, int d3);
// For constructed tensors only, never views; returns 0.
int F32Tensor_del(F32Tensor* t);
int I32Tensor_del(I32Tensor* t);

void F32Tensor_memset(F32Tensor* t, float v);
void I32Tensor_memset(I32Tensor* t, int v);
void F32Tensor_arange(F32Tensor* t);
void I32Tensor_arange(I32Tensor* t);
void F32Tensor_print2d(const F32Tensor* t);
void F32Tensor_print4d(const F32Tensor* t);

// y = W x + bias, W of shape (rows, cols). Per row a float running sum takes one
// fused multiply-add per column in ascending order, then the bias.
void exec_ten_linear(const F32Tensor* x, F32Tensor* y, const F32Tensor* W, const F32Tensor* bias);
// out[i] = c[i] * (b[i] + a[i]) over getTensorLen(a) elements.
void exec_ten_fusedAddMul(const F32Tensor* a, const F32Tensor* b, const F32Tensor* c,
                          F32Tensor* out, int unused);
// out[i] = fma(a[i], b[i], c[i]).
void exec_ten_fusedMulAdd(const F32Tensor* a, const F32Tensor* b, const F32Tensor* c,
                          F32Tensor* out, int unused);
// Max pooling of the first plane of in (H = shape[1], W = shape[2]); windows in row
// order into out from data[0]. Nothing is written for a stride below 1 or a plane
// smaller than the kernel.
void exec_ten_maxPooling2d(const F32Tensor* in, F32Tensor* out, int kernel_h, int kernel_w,
                           int stride_h, int stride_w, int unused_a, int unused_b);
