// PcmBuffer: a sample buffer addressed by absolute sample index, linear while no
// more than size samples were pushed and cyclic afterwards, and its primitives.
//
// Sample i lives at data[i mod size]; a cyclic buffer holds samples
// pushed_sample_num - size .. pushed_sample_num - 1.
#pragma once

#include <cstdint>
#include <cstdio>

using i32 = int32_t;

struct PcmBuffer {
  uint32_t size;               // capacity in samples, > 0 once initialised
  uint32_t pushed_sample_num;  // samples ever pushed: the index of the next one
  int16_t* data;               // size samples from the tracker, zero past the pushed ones
};

int InitPcmBuffer(PcmBuffer* buf, uint32_t size);
int ReleasePcmBuffer(PcmBuffer* buf);
// pushed_sample_num = 0 and every sample 0.
int ResetPcmBuffer(PcmBuffer* out);
// Reset, then n zero samples pushed.
int ResetAndPushZeroToPcmBuffer(PcmBuffer* out, uint32_t n);
inline bool IsLinearPcmBuffer(const PcmBuffer* buf) { return buf->size >= buf->pushed_sample_num; }

// The address of absolute sample i; i = pushed_sample_num (the write position) is
// accepted.
int16_t* GetDataFromPcmBuffer(const PcmBuffer* in, uint32_t i);
// Writes n samples at the write position, overwriting the oldest once full.
int PushCyclicPcmBuffer(PcmBuffer* out, const int16_t* src, uint32_t n);
// Appends n samples to a linear buffer; a refusal's check line names func.
int PushLinearPcmBuffer(PcmBuffer* out, const int16_t* src, uint32_t n,
                        const char* func = "PushLinearPcmBuffer");
// The clean copy of an augmented group, whose refusal names this form.
inline int PushLinearPcmBuffer2(PcmBuffer* out, const int16_t* src, uint32_t n) {
  return PushLinearPcmBuffer(out, src, n, "PushLinearPcmBuffer2");
}
// out = the samples still held by in, oldest first, as a linear buffer.
int ToLinearPcmBuffer(PcmBuffer* out, const PcmBuffer* in);
// Maps absolute index in_sample of in onto the linear copy ToLinearPcmBuffer makes.
int ToLinearPcmBufferSample(const PcmBuffer* in, uint32_t* out, uint32_t in_sample);
// out = in[s, e) from out's start.
int SegmentFromLinearPcmBuffer(PcmBuffer* out, const PcmBuffer* in, uint32_t s, uint32_t e);
// out = lead samples that end at in[e] (zeros where in has none), then up to trail
// samples of in from e on, zeros after; lead + trail samples in all. s serves only
// the checks.
int PadFromLinearPcmBuffer(PcmBuffer* out, const PcmBuffer* in, uint32_t s, uint32_t e,
                           uint32_t lead, uint32_t trail);
// Samples s .. e - 1 of a linear buffer as raw 16-bit samples.
int FwriteLinearPcmBuffer(FILE* f, const PcmBuffer* in, uint32_t s, uint32_t e);
