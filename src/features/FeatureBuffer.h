// FeatureBuffer: a fixed ring of float frames addressed by absolute frame index.
// Frame i lives in slot i mod size_in_frame_num; the ring is linear (frame i in
// slot i) until it wraps.
#pragma once

#include <cstdint>

#include "features/Feature.h"

struct FeatureBuffer {
  uint32_t size_in_frame_num;
  uint32_t pushed_frame_num;  // since the last reset; counts past the capacity
  uint32_t dim;
  float* data;                // size_in_frame_num x dim, from the tracker
};

int InitFeatureBuffer(FeatureBuffer* out, uint32_t size_in_frame_num, uint32_t dim);
int ResetFeatureBuffer(FeatureBuffer* out);
int ReleaseFeatureBuffer(FeatureBuffer* out);

bool EligibleToReadDataFromFeatureBuffer(const FeatureBuffer* in, uint32_t in_frame_idx);
bool EligibleToReplaceDataFromFeatureBuffer(const FeatureBuffer* in, uint32_t in_frame_idx);
bool EligibleToPushDataToFeatureBuffer(const FeatureBuffer* in, uint32_t in_frame_idx);

float* GetExistDataFromFeatureBuffer(const FeatureBuffer* in, uint32_t in_frame_idx);
float* GetNextDataFromFeatureBuffer(const FeatureBuffer* in);

int PushFeatureBuffer1frame(FeatureBuffer* out, const Feature* in, uint32_t in_frame_idx);
int PushFeatureBuffer1frame2(FeatureBuffer* out, const float* src, uint32_t dim);
int ReadFeatureBuffer1frame(Feature* out, const FeatureBuffer* in, uint32_t in_frame_idx);

bool IsLinearFeatureBuffer(const FeatureBuffer* in);
int ToLinearFeatureBuffer(FeatureBuffer* out, const FeatureBuffer* in);
int RecentToLinearFeatureBuffer(FeatureBuffer* out, const FeatureBuffer* in, int num_recent);
int SegmentToLinearFeatureBuffer(FeatureBuffer* out, const FeatureBuffer* in,
                                 uint32_t seg_start_frame, uint32_t seg_end_frame);
int LinearFeatureBufferToFeature(Feature* out, const FeatureBuffer* in, uint32_t seg_start_frame,
                                 uint32_t seg_end_frame);
