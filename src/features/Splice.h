// Frame splicing for recognizers fed frame by frame, and the first-stage verdict
// record handed to a recognizer with every block.
#pragma once

#include <cstddef>
#include <cstdint>

struct SpliceParamStruct {
  int32_t dim;
  int32_t context_window_size;
  int32_t left_context_size;
  int32_t right_context_size;
};

struct RecognitionResults {
  int32_t status;  // 20001 no detection yet, 20002 detection, ...
  double score;
  int32_t extra[2];
};

// Floats of a window: dim x context_window_size, 0 for one without slots.
size_t SplicedWindowFloats(SpliceParamStruct param);
// Every slot of the window becomes frame.
void initSplicedFeature(float* window, const float* frame, SpliceParamStruct param);
// Drops the oldest slot and appends frame as the newest.
void spliceFeature_frame_based_iterative(float* window, const float* frame,
                                         SpliceParamStruct param);
// frame_idx 0 starts a stream (initSplicedFeature); others append.
void spliceFeature_frame_based(float* window, const float* frame, int frame_idx,
                               SpliceParamStruct param);
int reset_recog_results(RecognitionResults* results);
