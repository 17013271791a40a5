// What the forward and backward passes of the layers share: per-sample rows, the
// convolution's geometry and the error lines logged ahead of a failing check (the
// checks stay in the passes, whose file and function their lines name).
#pragma once

#include <cstdint>

#include "common/Check.h"
#include "features/Feature.h"
#include "nnet/NnetLayers.h"

namespace layer_pass {

inline float* Sample(const Feature* f, uint32_t b) { return GetDataFromFloat32Feature(f, b, 0); }

// Input size, kernel, stride, dilation and output size; valid once the shape
// check has passed.
struct ConvGeometry {
  int32_t X, Y, C;
  int32_t KX, KY;
  int32_t sx, sy;
  int32_t ax, ay;
  int32_t OX, OY;
};

inline ConvGeometry GeometryOf(const ConvolutionLayer* conv) {
  return {conv->input_dim_x,          conv->input_dim_y,         conv->input_dim_channel,
          conv->patch_size_x,         conv->patch_size_y,        conv->patch_stride_x,
          conv->patch_stride_y,       conv->patch_dilation_x,    conv->patch_dilation_y,
          convolution_output_x(conv), convolution_output_y(conv)};
}

// False, after its error line, for a kind no pass computes.
inline bool ActivationKindSupported(const Activation* act) {
  if (act->activation_kind >= Sigmoid && act->activation_kind <= LogSoftmax) return true;
  KIV_LOG(kiv::kTagDefault, "%s: [Error] not supported activationType (=%d)\n\n",
          act->activation_kind);
  return false;
}

// The error line of a pool type past the last one the pass knows.
inline void LogPoolTypeBeyond(const Pool* pool, PoolType last, const char* pass) {
  if (static_cast<uint32_t>(pool->type) > static_cast<uint32_t>(last)) {
    KIV_LOG(kiv::kTagDefault, "%s: %s [Error] %s: unknown pool type = %d\n\n", kiv::kStageP23, pass,
            pool->type);
  }
}

}  // namespace layer_pass
