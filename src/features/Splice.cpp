/*
 * Keeps the last context_window_size frames in one flat array, oldest slot first. Frame 0 fills
 * every slot with itself, so the window is full from the start; a later frame shifts the slots
 * down by one and takes the last. The window is the caller's memory, and no state is held here.
 */
#include "features/Splice.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr int32_t kStatusNoDetection = 20001;
constexpr double kNoScore = -1e9;

}  // namespace

size_t SplicedWindowFloats(SpliceParamStruct param) {
  if (param.context_window_size < 1 || param.dim < 1) return 0;
  // In 64 bits: a large window of wide frames overflows int.
  return static_cast<size_t>(param.dim) * static_cast<size_t>(param.context_window_size);
}

void initSplicedFeature(float* window, const float* frame, SpliceParamStruct param) {
  if (param.context_window_size < 1 || param.dim < 1) return;
  const size_t dim = static_cast<size_t>(param.dim);
  for (int32_t j = 0; j < param.context_window_size; ++j)
    std::memcpy(window + static_cast<size_t>(j) * dim, frame, dim * sizeof(float));
}

void spliceFeature_frame_based_iterative(float* window, const float* frame,
                                         SpliceParamStruct param) {
  // A window without slots has nothing to shift or append to.
  if (param.context_window_size < 1 || param.dim < 1) return;
  const size_t dim = static_cast<size_t>(param.dim);
  const size_t kept = SplicedWindowFloats(param) - dim;
  // The ranges overlap once the window has more than two slots, hence memmove. With dim 40 and 3
  // slots kept is 80: floats 40..119 move to 0..79, and the frame goes to 80..119.
  std::memmove(window, window + dim, kept * sizeof(float));
  std::memcpy(window + kept, frame, dim * sizeof(float));
}

void spliceFeature_frame_based(float* window, const float* frame, int frame_idx,
                               SpliceParamStruct param) {
  if (frame_idx == 0) {
    initSplicedFeature(window, frame, param);
  } else {
    spliceFeature_frame_based_iterative(window, frame, param);
  }
}

int reset_recog_results(RecognitionResults* results) {
  results->status = kStatusNoDetection;
  results->score = kNoScore;
  results->extra[0] = -1;
  results->extra[1] = -1;
  return 1;
}
