/*
 * Stores float frames in a ring under ever-growing absolute indices and copies stretches of it out
 * in frame order. A push writes the slot of frame pushed_frame_num and then raises that count, and
 * the count in turn decides which indices can be read or pushed. The linearising copies reset
 * their destination and push the chosen frames again from index 0, so the result starts at slot 0
 * whatever the wrap of the source. LinearFeatureBufferToFeature relies on that layout to move a
 * segment with one memcpy.
 */
#include "features/FeatureBuffer.h"

#include <algorithm>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"

namespace {

float* SlotOf(const FeatureBuffer* in, uint32_t frame_idx) {
  // With dim 40 and 100 slots, frame 205 is in slot 5, at float offset 200. The cast makes the
  // product size_t, so a large ring does not wrap it at 32 bits.
  return in->data + static_cast<size_t>(in->dim) * (frame_idx % in->size_in_frame_num);
}

size_t FrameBytes(const FeatureBuffer* in) { return sizeof(float) * in->dim; }

// Pushes frames first .. first + count - 1 of in, oldest first, into out.
void PushRange(FeatureBuffer* out, const FeatureBuffer* in, uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // Each frame is looked up by its absolute index, so a source range that crosses the ring's end
    // needs no splitting.
    PushFeatureBuffer1frame2(out, GetExistDataFromFeatureBuffer(in, first + i), in->dim);
  }
}

// Whether frame_idx has not yet been overwritten by a frame size_in_frame_num later.
bool RingStillHolds(const FeatureBuffer* in, uint32_t frame_idx) {
  // With 100 slots and 250 frames pushed, frame 150 is still held (250 >= 250) and frame 149 is
  // not. The sum is 64-bit so that indices near the top of uint32_t do not wrap.
  return static_cast<uint64_t>(frame_idx) + in->size_in_frame_num >= in->pushed_frame_num;
}

// The bounds of a segment [seg_start_frame, seg_end_frame) of in for a copy into out,
// checked in the name of the public function func; gives the segment's frame count.
template <class Out>
uint32_t CheckedSegmentFrames(const char* func, const Out* out, const FeatureBuffer* in,
                              uint32_t seg_start_frame, uint32_t seg_end_frame) {
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (out->dim == in->dim));
  CHECK_TAG_FUNC(::kiv::kTagDefault, func,
                 (EligibleToReadDataFromFeatureBuffer(in, seg_start_frame)));
  // The end is exclusive, so it may be one past the newest frame: with 10 frames pushed, [4, 10)
  // passes and gives 6 frames.
  CHECK_TAG_FUNC(::kiv::kTagDefault, func,
                 (EligibleToReadDataFromFeatureBuffer(in, seg_end_frame) ||
                  seg_end_frame == in->pushed_frame_num));
  // Rejects empty and reversed segments; the unsigned subtraction below would turn a reversed one
  // into a huge count.
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (seg_end_frame > seg_start_frame));
  // Once the ring has wrapped, older frames' slots hold newer ones.
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (RingStillHolds(in, seg_start_frame)));
  return seg_end_frame - seg_start_frame;
}

}  // namespace

int InitFeatureBuffer(FeatureBuffer* out, uint32_t size_in_frame_num, uint32_t dim) {
  CHECK((size_in_frame_num > 0));
  CHECK((dim > 0));
  // A product that wraps would leave a small block behind a large ring.
  size_t block_size = 0;
  const bool block_size_fits =
      !__builtin_mul_overflow(sizeof(float), static_cast<size_t>(size_in_frame_num), &block_size) &&
      !__builtin_mul_overflow(block_size, static_cast<size_t>(dim), &block_size);
  CHECK((block_size_fits));
  out->size_in_frame_num = size_in_frame_num;
  out->pushed_frame_num = 0;
  out->dim = dim;
  out->data = nullptr;
  MEM_MALLOC(out->data, block_size);
  return 1;
}

int ResetFeatureBuffer(FeatureBuffer* out) {
  CHECK((out->size_in_frame_num > 0));
  CHECK((out->dim > 0));
  CHECK((out->data) != NULL);
  out->pushed_frame_num = 0;
  // sizeof comes first so that the whole product is computed in size_t.
  std::memset(out->data, 0, sizeof(float) * out->size_in_frame_num * out->dim);
  return 1;
}

int ReleaseFeatureBuffer(FeatureBuffer* out) {
  // Zero sizes make the Eligible tests false, so a released buffer is refused for reads and
  // pushes.
  out->size_in_frame_num = 0;
  out->pushed_frame_num = 0;
  out->dim = 0;
  MEM_FREE(out->data);
  return 1;
}

bool EligibleToReadDataFromFeatureBuffer(const FeatureBuffer* in, uint32_t in_frame_idx) {
  return in->size_in_frame_num != 0 && in->dim != 0 && in_frame_idx < in->pushed_frame_num;
}

bool EligibleToReplaceDataFromFeatureBuffer(const FeatureBuffer* in, uint32_t in_frame_idx) {
  return EligibleToReadDataFromFeatureBuffer(in, in_frame_idx);
}

bool EligibleToPushDataToFeatureBuffer(const FeatureBuffer* in, uint32_t in_frame_idx) {
  return in->size_in_frame_num != 0 && in->dim != 0 && in_frame_idx == in->pushed_frame_num;
}

float* GetExistDataFromFeatureBuffer(const FeatureBuffer* in, uint32_t in_frame_idx) {
  CHECK((EligibleToReplaceDataFromFeatureBuffer(in, in_frame_idx)));
  return SlotOf(in, in_frame_idx);
}

// Does not advance the count: the caller fills the slot and then increments, and until then
// repeated calls give the same slot. In a full ring the slot still holds the frame about to be
// lost; with 100 slots and 250 pushed it is slot 50, holding frame 150.
float* GetNextDataFromFeatureBuffer(const FeatureBuffer* in) {
  const uint32_t in_frame_idx = in->pushed_frame_num;
  CHECK((EligibleToPushDataToFeatureBuffer(in, in_frame_idx)));
  return SlotOf(in, in_frame_idx);
}

int PushFeatureBuffer1frame(FeatureBuffer* out, const Feature* in, uint32_t in_frame_idx) {
  CHECK((out->dim == in->dim));
  CHECK((in->batch_size == 1));
  float* dst = GetNextDataFromFeatureBuffer(out);
  std::memcpy(dst, GetDataFromFloat32Feature(in, 0, in_frame_idx), FrameBytes(out));
  ++out->pushed_frame_num;
  return 1;
}

int PushFeatureBuffer1frame2(FeatureBuffer* out, const float* src, uint32_t dim) {
  CHECK((out->dim == dim));
  std::memcpy(GetNextDataFromFeatureBuffer(out), src, FrameBytes(out));
  ++out->pushed_frame_num;
  return 1;
}

int ReadFeatureBuffer1frame(Feature* out, const FeatureBuffer* in, uint32_t in_frame_idx) {
  const float* src = GetExistDataFromFeatureBuffer(in, in_frame_idx);
  return ReadAndInitFeature1Frame2(out, src, in->dim);
}

bool IsLinearFeatureBuffer(const FeatureBuffer* in) {
  // Equality still counts as linear: with 100 slots, it is the 101st push that reuses slot 0.
  return in->pushed_frame_num <= in->size_in_frame_num;
}

int ToLinearFeatureBuffer(FeatureBuffer* out, const FeatureBuffer* in) {
  CHECK((out->dim == in->dim));
  CHECK((out->size_in_frame_num >= in->size_in_frame_num));
  // out must not be in itself, since this clears it before the source is read.
  ResetFeatureBuffer(out);
  const uint32_t n = std::min(in->pushed_frame_num, in->size_in_frame_num);
  // With 100 slots and 250 frames pushed, frames 150 to 249 become frames 0 to 99 of out.
  PushRange(out, in, in->pushed_frame_num - n, n);
  return 1;
}

int RecentToLinearFeatureBuffer(FeatureBuffer* out, const FeatureBuffer* in,
                                int num_recent_signed) {
  // Compared unsigned, so that a negative count fails the capacity check.
  const uint32_t num_recent = static_cast<uint32_t>(num_recent_signed);
  CHECK((out->dim == in->dim));
  CHECK((out->size_in_frame_num >= in->size_in_frame_num));
  CHECK((in->size_in_frame_num >= num_recent));
  ResetFeatureBuffer(out);
  // Asking for more frames than were pushed copies those there are, and asking for 0 leaves out
  // empty.
  const uint32_t n = std::min({in->pushed_frame_num, in->size_in_frame_num, num_recent});
  PushRange(out, in, in->pushed_frame_num - n, n);
  return 1;
}

int SegmentToLinearFeatureBuffer(FeatureBuffer* out, const FeatureBuffer* in,
                                 uint32_t seg_start_frame, uint32_t seg_end_frame) {
  const uint32_t seg_frame_num =
      CheckedSegmentFrames(__func__, out, in, seg_start_frame, seg_end_frame);
  // Unlike the two copies above, out may be smaller than in, as long as the segment fits.
  CHECK((out->size_in_frame_num >= seg_frame_num));
  ResetFeatureBuffer(out);
  PushRange(out, in, seg_start_frame, seg_frame_num);
  return 1;
}

int LinearFeatureBufferToFeature(Feature* out, const FeatureBuffer* in, uint32_t seg_start_frame,
                                 uint32_t seg_end_frame) {
  CHECK((IsLinearFeatureBuffer(in)));
  const uint32_t seg_frame_num =
      CheckedSegmentFrames(__func__, out, in, seg_start_frame, seg_end_frame);
  // out is reshaped to batch_size x seg_frame_num x dim and filled with floats below;
  // its type and storage must fit before anything is written.
  CHECK((out->type == FLOAT32_FEATURE));
  const uint64_t seg_mem_size =
      sizeof(float) * static_cast<uint64_t>(out->batch_size) * seg_frame_num * out->dim;
  CHECK((out->_alloc_mem_size >= seg_mem_size));
  // Done while out still has its old shape, because frame_num is assigned directly afterwards.
  ResetFeature(out);
  out->frame_num = seg_frame_num;
  // The ring is linear, so the segment is one contiguous run from its first slot.
  std::memcpy(GetDataFromFloat32Feature(out, 0, 0),
              GetExistDataFromFeatureBuffer(in, seg_start_frame), FrameBytes(in) * seg_frame_num);
  return 1;
}
