#include "common/Tensor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/Check.h"
#include "common/MemoryChecker.h"

namespace {

constexpr size_t kTensorAlign = 32;
constexpr float kLowestFloat = -3.4028235e38f;

// A zero dimension makes the length 0 and a negative one can make it negative. NewTensor refuses a
// negative length, while the loops that use the result as their bound simply do not run.
template <class T>
int TensorLen(const T* t) {
  CHECK((t->ndim <= 7));
  int64_t len = 1;
  for (int i = 0; i < t->ndim; ++i) {
    // |len| stays below 2^31 before each step, so the 64-bit product cannot wrap.
    len *= t->shape[i];
    CHECK((len >= -2147483647 - 1 && len <= 2147483647));
  }
  return static_cast<int>(len);
}

// The data block holds count elements and kTensorAlign bytes more; data starts at
// the first boundary strictly above the block's start, and the byte just below
// data keeps its distance from the start (1 to 32) for the delete.
template <class T, class Elem>
T* NewTensor(int ndim, const int* dims) {
  T* t = nullptr;
  MEM_MALLOC(t, sizeof(T));
  std::memset(t, 0, sizeof(T));
  t->ndim = ndim;
  for (int i = 0; i < ndim; ++i) t->shape[i] = dims[i];
  try {
    const int count = TensorLen(t);
    CHECK((count >= 0));
    // Two negative dimensions make a positive count: each one must hold.
    for (int i = 0; i < ndim; ++i) CHECK((t->shape[i] >= 0));
    CHECK((static_cast<size_t>(count) <= (SIZE_MAX - kTensorAlign) / sizeof(Elem)));
    unsigned char* block = nullptr;
    MEM_MALLOC(block, static_cast<size_t>(count) * sizeof(Elem) + kTensorAlign);
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const size_t offset = kTensorAlign - (start & (kTensorAlign - 1));
    block[offset - 1] = static_cast<unsigned char>(offset);
    t->data = reinterpret_cast<Elem*>(block + offset);
  } catch (...) {
    MEM_FREE(t);
    throw;
  }
  return t;
}

// Accepts null and does nothing then. Otherwise data must still be the pointer NewTensor stored,
// because the byte below it is taken as the distance to the block: a value of 16 there means the
// block starts at data - 16.
template <class T>
int DeleteTensor(T* t) {
  if (t == nullptr) return 0;
  if (t->data != nullptr) {
    unsigned char* data = reinterpret_cast<unsigned char*>(t->data);
    unsigned char* block = data - data[-1];
    MEM_FREE(block);
  }
  MEM_FREE(t);
  return 0;
}

template <class T, class V>
void Fill(T* t, V v) {
  const int n = TensorLen(t);
  // The guard also covers a negative length, for which the end of the range would lie before its
  // start.
  if (n > 0) std::fill(t->data, t->data + n, v);
}

template <class T>
void Arange(T* t) {
  using Elem = std::remove_pointer_t<decltype(t->data)>;
  const int n = TensorLen(t);
  // In a float tensor indexes above 2^24 are rounded, so element 16777217 holds 16777216.
  for (int i = 0; i < n; ++i) t->data[i] = static_cast<Elem>(i);
}

}  // namespace

int getTensorLen(const F32Tensor* t) { return TensorLen(t); }
int getTensorLen(const I32Tensor* t) { return TensorLen(t); }

F32Tensor* F32Tensor2d_new(int d0, int d1) {
  const int dims[] = {d0, d1};
  return NewTensor<F32Tensor, float>(2, dims);
}

F32Tensor* F32Tensor4d_new(int d0, int d1, int d2, int d3) {
  const int dims[] = {d0, d1, d2, d3};
  return NewTensor<F32Tensor, float>(4, dims);
}

I32Tensor* I32Tensor2d_new(int d0, int d1) {
  const int dims[] = {d0, d1};
  return NewTensor<I32Tensor, int32_t>(2, dims);
}

I32Tensor* I32Tensor4d_new(int d0, int d1, int d2, int d3) {
  const int dims[] = {d0, d1, d2, d3};
  return NewTensor<I32Tensor, int32_t>(4, dims);
}

int F32Tensor_del(F32Tensor* t) { return DeleteTensor(t); }
int I32Tensor_del(I32Tensor* t) { return DeleteTensor(t); }

void F32Tensor_memset(F32Tensor* t, float v) { Fill(t, v); }
void I32Tensor_memset(I32Tensor* t, int v) { Fill(t, static_cast<int32_t>(v)); }
void F32Tensor_arange(F32Tensor* t) { Arange(t); }
void I32Tensor_arange(I32Tensor* t) { Arange(t); }
void F32Tensor_print2d(const F32Tensor*) {}
void F32Tensor_print4d(const F32Tensor*) {}

// W alone sets the sizes: x must hold cols elements, and bias and y must hold rows elements each.
void exec_ten_linear(const F32Tensor* x, F32Tensor* y, const F32Tensor* W, const F32Tensor* bias) {
  const int rows = W->shape[0];
  const int cols = W->shape[1];
  if (rows <= 0) return;
  // Without columns the sums stay 0 and y becomes a copy of the bias.
  const size_t n = cols > 0 ? static_cast<size_t>(cols) : 0;
  const float* xv = x->data;
  const float* w = W->data;
  const float* b = bias->data;
  float* out = y->data;
  // Four rows share each x[c]: lanes run across rows, while every row keeps its own
  // sum in ascending column order, so the result is that of one row at a time.
  int r = 0;
  // With 10 rows this loop handles rows 0 to 7 in two passes and leaves rows 8 and 9 to the loop
  // after it.
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + static_cast<size_t>(r) * n;
    const float* w1 = w0 + n;
    const float* w2 = w1 + n;
    const float* w3 = w2 + n;
    float s0 = 0.0f;
    float s1 = 0.0f;
    float s2 = 0.0f;
    float s3 = 0.0f;
    for (size_t c = 0; c < n; ++c) {
      const float xc = xv[c];
      s0 = std::fma(xc, w0[c], s0);
      s1 = std::fma(xc, w1[c], s1);
      s2 = std::fma(xc, w2[c], s2);
      s3 = std::fma(xc, w3[c], s3);
    }
    out[r] = s0 + b[r];
    out[r + 1] = s1 + b[r + 1];
    out[r + 2] = s2 + b[r + 2];
    out[r + 3] = s3 + b[r + 3];
  }
  for (; r < rows; ++r) {
    const float* wr = w + static_cast<size_t>(r) * n;
    float s = 0.0f;
    // Must stay a fused multiply-add like the grouped loop. A separate product and sum would round
    // twice, and a row's result would then depend on which loop handled it.
    for (size_t c = 0; c < n; ++c) s = std::fma(xv[c], wr[c], s);
    out[r] = s + b[r];
  }
}

void exec_ten_fusedAddMul(const F32Tensor* a, const F32Tensor* b, const F32Tensor* c,
                          F32Tensor* out, int) {
  // The length comes from a alone, so the other tensors need at least as many elements. Each
  // result depends only on its own index, so out may be one of the inputs.
  const int n = getTensorLen(a);
  for (int i = 0; i < n; ++i) out->data[i] = c->data[i] * (b->data[i] + a->data[i]);
}

void exec_ten_fusedMulAdd(const F32Tensor* a, const F32Tensor* b, const F32Tensor* c,
                          F32Tensor* out, int) {
  const int n = getTensorLen(a);
  for (int i = 0; i < n; ++i) out->data[i] = std::fma(a->data[i], b->data[i], c->data[i]);
}

void exec_ten_maxPooling2d(const F32Tensor* in, F32Tensor* out, int kernel_h, int kernel_w,
                           int stride_h, int stride_w, int, int) {
  // A stride below 1 would never leave its window.
  if (stride_h < 1 || stride_w < 1) return;
  const int64_t H = in->shape[1];
  const int64_t W = in->shape[2];
  if (H < kernel_h || W < kernel_w) return;
  const float* plane = in->data;
  float* o = out->data;
  // Only windows that fit completely are visited. With H = 5, a kernel of 2 and a stride of 2, y0
  // takes 0 and 2, and the last line of the plane is not used.
  for (int64_t y0 = 0; y0 <= H - kernel_h; y0 += stride_h) {
    for (int64_t x0 = 0; x0 <= W - kernel_w; x0 += stride_w) {
      float m = kLowestFloat;
      for (int64_t ky = 0; ky < kernel_h; ++ky) {
        const float* row = plane + (y0 + ky) * W + x0;
        for (int64_t kx = 0; kx < kernel_w; ++kx) {
          // A NaN never compares greater, so it is passed over, and a window of nothing but NaN
          // yields kLowestFloat.
          if (row[kx] > m) m = row[kx];
        }
      }
      *o++ = m;
    }
  }
}
