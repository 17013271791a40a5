#include "enroll/PcmUtils.h"

#include <algorithm>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"

namespace {

// With n = 0 the pointers may be null or one past the end; memcpy does not permit a null pointer
// even for zero bytes.
void CopySamples(int16_t* dst, const int16_t* src, uint32_t n) {
  if (n > 0) std::memcpy(dst, src, sizeof(int16_t) * n);
}

}  // namespace

int InitPcmBuffer(PcmBuffer* buf, uint32_t size) {
  CHECK((size > 0));
  buf->size = size;
  buf->pushed_sample_num = 0;
  // Cleared by the allocator, not by writing: the training set is allocated whole
  // at init, and untouched pages should stay uncommitted.
  MEM_CALLOC(buf->data, size, sizeof(int16_t));
  return 1;
}

// The zero size makes a later reset or lookup throw at its size check instead of reaching freed
// memory.
int ReleasePcmBuffer(PcmBuffer* buf) {
  buf->size = 0;
  MEM_FREE(buf->data);
  return 1;
}

int ResetPcmBuffer(PcmBuffer* out) {
  CHECK((out->size > 0));
  CHECK((out->data) != NULL);
  // Only the samples pushed so far can be other than zero: a buffer starts
  // cleared, and every writer appends, or resets first, or clears what it drops.
  // So the pages past them are never touched.
  const uint32_t used = std::min(out->pushed_sample_num, out->size);
  out->pushed_sample_num = 0;
  std::memset(out->data, 0, sizeof(int16_t) * used);
  return 1;
}

int ResetAndPushZeroToPcmBuffer(PcmBuffer* out, uint32_t sample_num) {
  // More zeros than the buffer holds would let the caller write past it; refused
  // before anything is cleared.
  CHECK((out->size >= sample_num));
  ResetPcmBuffer(out);
  out->pushed_sample_num = sample_num;
  return 1;
}

// With size 100 and 250 pushed, samples 150 to 249 are held and sample 180 is at data[80]. A run
// read from the returned address is contiguous only up to the end of the store.
int16_t* GetDataFromPcmBuffer(const PcmBuffer* in, uint32_t sample_idx) {
  CHECK((in->size > 0));
  CHECK((in->pushed_sample_num >= sample_idx));
  // Before the buffer is full this wraps below zero: 30 pushed into 100 gives -70 once cast, which
  // is why the next check compares signed values.
  const uint32_t first_sample = in->pushed_sample_num - in->size;
  CHECK(((i32)first_sample <= (i32)sample_idx));
  return &in->data[sample_idx % in->size];
}

int PushCyclicPcmBuffer(PcmBuffer* out, const int16_t* src, uint32_t sample_num) {
  // Keeps one push from overwriting its own samples. With size 5 and 4 already pushed, three more
  // go to slots 4, 0 and 1.
  CHECK((out->size >= sample_num));
  for (uint32_t k = 0; k < sample_num; ++k) {
    out->data[out->pushed_sample_num % out->size] = src[k];
    out->pushed_sample_num += 1;
  }
  return 1;
}

int PushLinearPcmBuffer(PcmBuffer* out, const int16_t* src, uint32_t n, const char* func) {
  const uint64_t sample_num = n;  // the sum below must not wrap
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (out->size >= out->pushed_sample_num + sample_num));
  CopySamples(out->data + out->pushed_sample_num, src, n);
  out->pushed_sample_num += n;
  return 1;
}

// With size 5 and 7 pushed, count is 5 and start_sample 2, so slots 2, 3, 4, 0, 1 are copied in
// that order. The output is reset before the copy, so out and in must be different buffers.
int ToLinearPcmBuffer(PcmBuffer* out, const PcmBuffer* in) {
  CHECK((out->size >= in->size));
  const uint32_t count = std::min(in->pushed_sample_num, in->size);
  const uint32_t start_sample = in->pushed_sample_num - count;
  int out_size = 0;
  CHECK(((out_size = in->pushed_sample_num - start_sample) >= 0));
  ResetPcmBuffer(out);
  for (uint32_t k = 0; k < count; ++k) {
    out->data[k] = in->data[(start_sample + k) % in->size];
  }
  out->pushed_sample_num = count;
  return 1;
}

// For 7 samples pushed into 5, sample 4 maps to 4 - 2 = 2; while nothing has been overwritten the
// index stays as it is.
int ToLinearPcmBufferSample(const PcmBuffer* in, uint32_t* out, uint32_t in_sample) {
  CHECK((in->size > 0));
  CHECK((in->pushed_sample_num >= in_sample));
  const uint32_t first_sample = in->pushed_sample_num - in->size;
  CHECK(((i32)first_sample <= (i32)in_sample));
  *out = in->pushed_sample_num > in->size ? in_sample - first_sample : in_sample;
  return 1;
}

int SegmentFromLinearPcmBuffer(PcmBuffer* out, const PcmBuffer* in, uint32_t start_sample,
                               uint32_t end_sample) {
  CHECK((out->size >= in->size));
  CHECK((in->size >= in->pushed_sample_num));
  if (!(in->pushed_sample_num >= end_sample)) {
    KIV_LOG(kiv::kTagDefault, "%s: %s : in->pushed_sample_num=%d, end_sample=%d\n\n",
            "SegmentFromLinearPcmBuffer", static_cast<int>(in->pushed_sample_num),
            static_cast<int>(end_sample));
  }
  CHECK((in->pushed_sample_num >= end_sample));
  CHECK((end_sample >= start_sample));
  const uint32_t n = end_sample - start_sample;
  CopySamples(out->data, in->data + start_sample, n);
  // A shorter segment than before clears the rest, so that past the pushed samples
  // the buffer stays zero.
  const uint32_t old = std::min(out->pushed_sample_num, out->size);
  if (old > n) std::memset(out->data + n, 0, sizeof(int16_t) * (old - n));
  out->pushed_sample_num = n;
  return 1;
}

int PadFromLinearPcmBuffer(PcmBuffer* out, const PcmBuffer* in, uint32_t s, uint32_t e,
                           uint32_t lead, uint32_t trail) {
  const uint64_t dst_end_sample = lead;
  const uint64_t dst_trailing_zero_num = trail;
  const uint32_t vad_linear_start_sample = s;
  const uint32_t vad_linear_end_sample = e;
  CHECK((out->size >= dst_end_sample + dst_trailing_zero_num));
  CHECK((out->size >= in->size));
  CHECK((in->size >= in->pushed_sample_num));
  CHECK((in->pushed_sample_num >= vad_linear_end_sample));
  CHECK((vad_linear_end_sample >= vad_linear_start_sample));

  // Supplies the zeros on both sides; the copies below fill only what the input has.
  ResetPcmBuffer(out);
  // The samples that end at e land so that sample e - 1 is at position lead - 1.
  const uint32_t before = std::min(e, lead);
  // With lead 6, trail 4, e = 4 and 10 input samples, before is 4: samples 0 to 3 land at 2 to 5
  // behind two zeros, then samples 4 to 7 fill 6 to 9.
  CopySamples(out->data + (lead - before), in->data + (e - before), before);
  const int64_t remainSampleNum = static_cast<int64_t>(in->pushed_sample_num) - e;
  CHECK((remainSampleNum >= 0));
  const uint32_t after = static_cast<uint32_t>(std::min<int64_t>(remainSampleNum, trail));
  CopySamples(out->data + lead, in->data + e, after);
  out->pushed_sample_num = lead + trail;
  return 1;
}

int FwriteLinearPcmBuffer(FILE* f, const PcmBuffer* in, uint32_t start_sample,
                          uint32_t end_sample) {
  CHECK((in->size >= in->pushed_sample_num));
  CHECK((in->pushed_sample_num >= end_sample));
  CHECK((end_sample >= start_sample));
  // A short write shows in the file's length; the dumps are for inspection only.
  const size_t written =
      std::fwrite(in->data + start_sample, 1, sizeof(int16_t) * (end_sample - start_sample), f);
  static_cast<void>(written);
  return 1;
}
