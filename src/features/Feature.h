// Feature: a dense batch_size x frame_num x dim block of float or int16 values,
// row-major, the one value container of the system; FeatureArk: one per utterance.
//
// Three kinds of header: owned (storage from the tracker, released by Release*),
// view (InitNull + SetSize with no capacity, pointer set by the user) and wrapped
// (over a caller's array, with its byte size as capacity). Only owned headers are
// released.
#pragma once

#include <cstdint>
#include <cstdio>

enum FeatureType : int32_t {
  FLOAT32_FEATURE = 1,
  INT16_FEATURE = 2,
};

struct FeatureData {
  float* float32;
  int16_t* int16;
};

struct Feature {
  FeatureType type;
  uint32_t _alloc_mem_size;  // bytes of storage; 0 for a bare header or a view
  uint32_t batch_size;
  uint32_t frame_num;
  uint32_t dim;
  FeatureData data;
  // Storage past this many bytes and past the current shape is zero: it grows to
  // cover each shape given up, and a reset clears only up to it.
  uint32_t _written_bytes;
};

struct FeatureArk {
  uint32_t utt_num;
  Feature* utt_feature;
};

// Accessors. The generic ones answer null for a type that is neither of the two.
void* GetDataFromFeature(const Feature* in, uint32_t in_example_idx, uint32_t in_frame_idx);
float* GetDataFromFloat32Feature(const Feature* in, uint32_t in_example_idx,
                                 uint32_t in_frame_idx);
int16_t* GetDataFromInt16Feature(const Feature* in, uint32_t in_example_idx,
                                 uint32_t in_frame_idx);
void* GetValuePtrFromFeature(const Feature* in, uint32_t in_example_idx, uint32_t in_frame_idx,
                             uint32_t in_dim_idx);
float* GetValuePtrFromFloat32Feature(const Feature* in, uint32_t in_example_idx,
                                     uint32_t in_frame_idx, uint32_t in_dim_idx);
int16_t* GetValuePtrFromInt16Feature(const Feature* in, uint32_t in_example_idx,
                                     uint32_t in_frame_idx, uint32_t in_dim_idx);
float GetValueFromFloat32Feature(const Feature* in, uint32_t in_example_idx,
                                 uint32_t in_frame_idx, uint32_t in_dim_idx);
int16_t GetValueFromInt16Feature(const Feature* in, uint32_t in_example_idx,
                                 uint32_t in_frame_idx, uint32_t in_dim_idx);
int SetValueInFloat32Feature(const Feature* in, float value, uint32_t in_example_idx,
                             uint32_t in_frame_idx, uint32_t in_dim_idx);
int SetValueInInt16Feature(const Feature* in, uint16_t value, uint32_t in_example_idx,
                           uint32_t in_frame_idx, uint32_t in_dim_idx);

// Header life cycle.
int InitNullFeature(Feature* out);
int InitNullFloat32Feature(Feature* out);
int InitNullInt16Feature(Feature* out);
int SetSizeFeature(Feature* out, uint32_t batch_size, uint32_t frame_num, uint32_t dim);
int SetSizeFloat32Feature(Feature* out, uint32_t batch_size, uint32_t frame_num, uint32_t dim);
int SetSizeInt16Feature(Feature* out, uint32_t batch_size, uint32_t frame_num, uint32_t dim);
int AllocFeature(Feature* out, uint32_t size);
int AllocFloat32Feature(Feature* out, uint32_t size);
int AllocInt16Feature(Feature* out, uint32_t size);
int InitFeature(Feature* out, uint32_t batch_size, uint32_t frame_num, uint32_t dim);
int InitFloat32Feature(Feature* out, uint32_t batch_size, uint32_t frame_num, uint32_t dim);
// Storage for batch_size x frame_capacity x dim floats, cleared by the allocator,
// shaped as batch_size x 1 x dim: for a feature that only writers setting their own
// shape fill, so that its first reset clears one frame and leaves the pages that
// no writer reached uncommitted.
int InitFloat32FeatureOfCapacity(Feature* out, uint32_t batch_size, uint32_t frame_capacity,
                                 uint32_t dim);
int InitInt16Feature(Feature* out, uint32_t batch_size, uint32_t frame_num, uint32_t dim);
int InitFeatureLikeInput(Feature* out, const Feature* in);
int ResetFeature(Feature* out);
int ResetFloat32Feature(Feature* out);
int ResetInt16Feature(Feature* out);
int ReleaseFeature(Feature* out);
int ReleaseFloat32Feature(Feature* out);
int ReleaseInt16Feature(Feature* out);
int WrapArrayToFloat32Feature(Feature* out, int batch_size, int frame_num, int dim, float* array);
int WrapArrayToInt16Feature(Feature* out, int batch_size, int frame_num, int dim,
                            int16_t* array);

// Bulk operations over the current shape.
int FillFloat32Feature(Feature* in, float value);
int FillInt16Feature(Feature* in, int16_t value);
int ScaleFloat32Feature(Feature* in, float scalar);
int ScaleInt16Feature(Feature* in, int16_t scalar);
int AddFeature(Feature* out, const Feature* in);
int AccumulateFeature(Feature* out, const Feature* in);
int AccumulateFloat32Feature(Feature* out, const Feature* in);
int AccumulateInt16Feature(Feature* out, const Feature* in);
int CopyFeature(Feature* out, const Feature* in);
int CopyFloat32Feature(Feature* out, const Feature* in);
int CopyInt16Feature(Feature* out, const Feature* in);

// One-frame reads (float only).
int ReadFeature1Frame(Feature* out, const Feature* in, uint32_t in_frame_idx);
int ReadFeature1Frame2(Feature* out, const float* src, uint32_t dim);
int ReadAndInitFeature1Frame(Feature* out, const Feature* in, uint32_t in_frame_idx);
int ReadAndInitFeature1Frame2(Feature* out, const float* src, uint32_t dim);
int ReadFeature1Frame3(float* dst, const Feature* in, uint32_t in_frame_idx, uint32_t dim);

// Text form of a one-example float feature.
int FwriteFeature(FILE* f, const Feature* in);

// Feature arks.
int InitNullFeatureArk(FeatureArk* ark);
int InitNullFloat32FeatureArk(FeatureArk* ark);
int InitNullInt16FeatureArk(FeatureArk* ark);
int InitFeatureArk(FeatureArk* ark, FeatureType type, uint32_t utt_num, uint32_t batch_size,
                   uint32_t frame_num, uint32_t dim);
int InitFloat32FeatureArk(FeatureArk* ark, uint32_t utt_num, uint32_t batch_size,
                          uint32_t frame_num, uint32_t dim);
int InitInt16FeatureArk(FeatureArk* ark, uint32_t utt_num, uint32_t batch_size,
                        uint32_t frame_num, uint32_t dim);
Feature* GetFeatureFromFeatureArk(const FeatureArk* feature_ark, uint32_t utt_idx);
// Part k of n near-equal contiguous parts; the last takes the remainder.
int GetSubFeatureArk(const FeatureArk* in, FeatureArk* out, int k, int n);
int ReleaseFeatureArk(FeatureArk* ark, FeatureType type);
int ReleaseFloat32FeatureArk(FeatureArk* ark);
int ReleaseInt16FeatureArk(FeatureArk* ark);
// Afterwards member i holds what member perm[i] held; headers stay in place.
int ReorderFeatureArk(FeatureArk* feature_ark, const int* perm);
