// The layer records' teardown and computations by type code, which the readers
// of both network formats share with the forward pass.
#pragma once

#include <cstdint>

#include "verifier/P25_Nnet.h"

namespace p25_nnet {

// Same-size zero border of one axis: what the kernel overhangs the last stride.
void SamePadding(int64_t size, int64_t kernel, int64_t stride, uint64_t* before, uint64_t* after);
// The unsupported-type line, then the refusal.
void UnsupportedLayer(int32_t type, int layerIdx);
// Frees the record's arrays and the record itself.
void ReleaseLayer(int32_t type, void*& layer, int layerIdx);

using PoolFn = int (*)(const NN_MaxPool*, const float*, float*);
// Layer i from in to out; pool runs the type-4 layers, and types above lastType
// are refused with the unsupported-type line.
void ExecuteLayer(const NnKernel* nnKernel, int i, const float* in, float* out, PoolFn pool,
                  int32_t lastType);

}  // namespace p25_nnet
