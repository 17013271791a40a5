// Shared by the fuzz targets of the verifier's networks: whether a loaded network is
// cheap enough for a forward pass at fuzzing rates.
#pragma once

#include <cstdint>

#include "verifier/P25_Nnet.h"

namespace kiv::fuzz {

// Passes that cost more than this many multiply-adds are not run.
inline constexpr int64_t kMaxPassWork = int64_t{1} << 26;

inline int64_t LayerWork(int32_t type, const void* layer) {
  switch (type) {
    case kNnLayerAffine: {
      const auto* a = static_cast<const NN_AffineTransform*>(layer);
      return int64_t{a->input_dim} * a->output_dim;
    }
    case kNnLayerConv:
    case kNnLayerConvPad: {
      const auto* c = static_cast<const NN_Conv*>(layer);
      return int64_t{c->output_dim} * c->patch_size_x * c->patch_size_y * c->input_dim_channel;
    }
    case kNnLayerMaxPool: {
      const auto* p = static_cast<const NN_MaxPool*>(layer);
      return int64_t{p->output_dim} * p->pool_size_x * p->pool_size_y;
    }
    default:
      return 0;
  }
}

inline bool SmallEnoughToRun(const NnKernel& kernel) {
  int64_t work = kernel.max_dim;
  for (int i = 0; i < kernel.numLayer; ++i) {
    work += LayerWork(kernel.layerType[i], kernel.layers[i]);
    if (work > kMaxPassWork) return false;
  }
  return true;
}

}  // namespace kiv::fuzz
