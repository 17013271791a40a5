#include "features/MFCC.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "common/Check.h"
#include "common/Lanes.h"
#include "common/MemoryChecker.h"
#include "features/CMVN.h"
#include "features/RealFFT.h"

namespace {

constexpr int kFftSize = 512;
constexpr int kFftOrder = 9;
// Room for the 400 samples of a frame, the one before them for pre-emphasis, and the last raw
// input the DC blocker needs. The dc_ring array must have this size.
constexpr int kDcRingSize = 402;
constexpr int kPrimingZeros = 80;
constexpr double kDcPole = 0.999;
constexpr double kPreEmphasis = 0.97;
constexpr int kMelWindows = 40;
constexpr int kMelEdges = kMelWindows + 2;
constexpr float kMelLow = 31.748415f;  // mel(20 Hz)
constexpr float kMelStep = 68.49449f;  // (mel(8000 Hz) - mel(20 Hz)) / 41
constexpr float kHzToBin = 0.032f;     // 512 / 16000
constexpr int kBandFirstBin = 6;
constexpr int kBandLastBin = 127;
// About exp(-50), so the logarithm meets kLogOfFloor without a jump.
constexpr float kLogFloor = 1.9287e-22f;
constexpr float kLogOfFloor = -50.0f;
constexpr double kNoisePercentile = 0.1;
constexpr int kCmvnWindow = 121;
constexpr int kCmvnLeftContext = 90;

// Zero and NaN both fail the comparison and give -50. The result is therefore never NaN, which
// would break the ordering in PushEnergy.
float LogOrFloor(float x) { return x >= kLogFloor ? std::log(x) : kLogOfFloor; }

// The 42 edge bins of the mel bank, 20 Hz to 8000 Hz.
void MelEdgeBins(int bins[kMelEdges]) {
  const double log2_10 = std::log2(10.0);
  for (int i = 0; i < kMelEdges; ++i) {
    // The exponential below inverts mel = 2595 log10(1 + hz / 700). Edge 0 is 20 Hz or 0.64 bins,
    // rounded to bin 1; edge 41 is 8000 Hz, bin 256, the last magnitude of a 512-point transform.
    const float mel = std::fma(static_cast<float>(i), kMelStep, kMelLow);
    const float hz =
        static_cast<float>(700.0 * std::exp2(static_cast<double>(mel) / 2595.0 * log2_10) - 700.0);
    bins[i] = static_cast<int>(static_cast<double>(hz * kHzToBin) + 0.5);
  }
}

// Window i rises from bin b[i] to 1 at b[i+1] and falls to b[i+2]; neither end
// weight is zero.
void InitMelWindow(MelWindowStruct* w, int start, int peak, int end) {
  // For edges 1, 2 and 4, a is 1 and e is 3, which gives the four weights 1/2, 1, 2/3 and 1/3.
  const int a = peak - start;
  const int e = end - peak + 1;
  w->start = start;
  w->len = end - start + 1;
  w->coef = nullptr;
  w->next = nullptr;
  MEM_MALLOC(w->coef, static_cast<size_t>(w->len) * sizeof(float));
  for (int j = 0; j <= a; ++j) w->coef[j] = static_cast<float>(j + 1) / static_cast<float>(a + 1);
  for (int k = 1; k < e; ++k) w->coef[a + k] = static_cast<float>(e - k) / static_cast<float>(e);
}

// The head is the caller's storage and only the 39 later nodes are allocated. Its old content is
// overwritten without being freed, so an existing chain must be released first.
void InitMelChain(MelWindowStruct* head) {
  int bins[kMelEdges];
  MelEdgeBins(bins);
  *head = MelWindowStruct{};
  MelWindowStruct* w = head;
  for (int i = 0; i < kMelWindows; ++i) {
    if (i > 0) {
      MelWindowStruct* node = nullptr;
      MEM_MALLOC(node, sizeof(MelWindowStruct));
      *node = MelWindowStruct{};
      w->next = node;
      w = node;
    }
    InitMelWindow(w, bins[i], bins[i + 1], bins[i + 2]);
  }
}

// The head's weights are freed but not the head itself. It is cleared at the end, so a second call
// finds nothing to free.
void ReleaseMelChain(MelWindowStruct* head) {
  MelWindowStruct* node = head->next;
  while (node != nullptr) {
    MelWindowStruct* next = node->next;
    if (node->coef) MEM_FREE(node->coef);
    MEM_FREE(node);
    node = next;
  }
  if (head->coef) MEM_FREE(head->coef);
  *head = MelWindowStruct{};
}

// Keeps energy_sorted as the ascending order of the entries energy_hist retains: the
// entry a push overwrites leaves, the new one is inserted.
void PushEnergy(FeatureExtractionStates* s, float energy) {
  FeatureBuffer* hist = &s->energy_hist;
  FeatureBuffer* sorted = &s->energy_sorted;
  uint32_t count = std::min(hist->pushed_frame_num, hist->size_in_frame_num);
  float* v = sorted->data;
  if (hist->pushed_frame_num >= hist->size_in_frame_num) {
    // In a full history the next slot holds the oldest energy, which must be read before the push
    // overwrites it.
    const float leaving = *GetNextDataFromFeatureBuffer(hist);
    // The search lands on an entry equal to the leaving one; which of several equals goes makes no
    // difference. From 1, 3, 5 with 3 leaving and 4 arriving, the array becomes 1, 5 and then 1,
    // 4, 5.
    float* at = std::lower_bound(v, v + count, leaving);
    std::memmove(at, at + 1, static_cast<size_t>(v + count - at - 1) * sizeof(float));
    --count;
  }
  PushFeatureBuffer1frame2(hist, &energy, 1);
  float* at = std::upper_bound(v, v + count, energy);
  std::memmove(at + 1, at, static_cast<size_t>(v + count - at) * sizeof(float));
  *at = energy;
  // The count serves here as the plain length of the sorted array, at most 600.
  sorted->pushed_frame_num = count + 1;
}

float NoiseLevel(const FeatureExtractionStates* s) {
  const uint32_t count = s->energy_sorted.pushed_frame_num;
  if (count == 0) return kLogOfFloor;
  // Truncation keeps idx below count: 25 energies give index 2, the third lowest, and fewer than
  // 10 give the minimum.
  const auto idx = static_cast<uint32_t>(count * kNoisePercentile);
  return s->energy_sorted.data[idx];
}

}  // namespace

bool DitherSilentBlock(int16_t* block, int n) {
  // The dither block is fixed; compute it once.
  static const auto dither = [] {
    std::array<int16_t, kMfccFrameLength> d{};
    for (int k = 0; k < kMfccFrameLength; ++k) {
      // The inner cast cuts towards zero, so the values lie between -2 and 0: k = 0 gives -1, k =
      // 1 gives 0 and k = 5 gives -2.
      d[k] = static_cast<int16_t>(static_cast<int>(2.0 * std::sin(static_cast<double>(k)) - 1.0));
    }
    return d;
  }();
  CHECK((n >= 0 && n <= 400));
  for (int k = 0; k < n; ++k) {
    if (block[k] != 0) return false;
  }
  std::memcpy(block, dither.data(), static_cast<size_t>(n) * sizeof(int16_t));
  return true;
}

// One step of the DC blocker: the difference in float, the product and sum in
// double with one rounding, the result stored as float.
inline float DcStep(float x, float x_prev, float z_prev) {
  return static_cast<float>(std::fma(kDcPole, static_cast<double>(z_prev), static_cast<double>(x - x_prev)));
}

void RemoveDC(float* ring, int ring_size, int* pos, int n) {
  // The position is the caller's state; one out of the ring would index past it.
  CHECK((ring_size >= 2));
  CHECK((*pos >= 0 && *pos < ring_size));
  int p = *pos;
  for (int t = 0; t < n; ++t) {
    const int last_in = p + 1 < ring_size ? p + 1 : p + 1 - ring_size;
    const int next_in = last_in + 1 < ring_size ? last_in + 1 : last_in + 1 - ring_size;
    ring[last_in] = DcStep(ring[next_in], ring[last_in], ring[p]);
    p = last_in;
  }
  *pos = p;
}

void ToSpectrum(float* buffer, int n, int m) {
  CHECK((m >= 1 && m <= kiv::features::kRealFftMaxOrder && n == (1 << m)));
  kiv::features::RealFftHalfComplex(buffer, m);
}

void SpectrumMagnitudes(const float* spectrum, float* mag, int n) {
  mag[0] = std::fabs(spectrum[0]);
  // Squares in double: in float they lose the bins near the log floor and overflow
  // on large ones.
  for (int k = 1; k < n / 2; ++k) {
    const double re = spectrum[k];
    const double im = spectrum[n - k];
    mag[k] = static_cast<float>(std::sqrt(re * re + im * im));
  }
  mag[n / 2] = std::fabs(spectrum[n / 2]);
}

void ApplyMelFilter(float* spectrum, const MelWindowStruct* bank) {
  int out = 0;
  for (const MelWindowStruct* w = bank; w != nullptr; w = w->next) {
    // In lanes, in one fixed order: a serial sum would wait on every addition.
    spectrum[out++] = kiv::lanes::Dot(w->coef, spectrum + w->start, w->len);
  }
}

int init_MFCC_FE(FeatureExtractor* fe) {
  FeatureExtractionResults* r = &fe->results;
  FeatureExtractionStates* s = &fe->states;
  InitMelChain(&s->mel_window);
  for (int n = 0; n < kMfccFrameLength / 2; ++n) {
    // The 400-point window is symmetric, so half is stored and compute_MFCC_FE mirrors it: sample
    // 200 uses entry 199, sample 399 uses entry 0.
    s->hamming_half[n] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * n / 399.0));
  }
  InitFeatureBuffer(&s->energy_hist, kMfccRingFrames, 1);
  InitFeatureBuffer(&s->energy_sorted, kMfccRingFrames, 1);
  InitNullFloat32Feature(&r->feature);
  InitFloat32Feature(&r->feature, 1, 1, kMfccDim);
  InitFeatureBuffer(&r->raw_feat_buf, kMfccRingFrames, kMfccDim);
  InitFeatureBuffer(&r->cmvn_feat_buf, kMfccRingFrames, kMfccDim);
  // Comes last because it checks and clears the buffers set up above.
  ResetUtt(r, s);
  return 1;
}

int release_MFCC_FE(FeatureExtractor* fe) {
  FeatureExtractionResults* r = &fe->results;
  FeatureExtractionStates* s = &fe->states;
  ReleaseMelChain(&s->mel_window);
  ReleaseFeatureBuffer(&s->energy_hist);
  ReleaseFeatureBuffer(&s->energy_sorted);
  ReleaseFeature(&r->feature);
  ReleaseFeatureBuffer(&r->raw_feat_buf);
  ReleaseFeatureBuffer(&r->cmvn_feat_buf);
  return 1;
}

int reset_MFCC_FE(FeatureExtractor* fe) {
  ResetUtt(&fe->results, &fe->states);
  return 1;
}

// Clearing the ring also supplies the priming zeros and the filter's zero history for the first
// hop. The mel bank and the Hamming table do not depend on the utterance and are kept.
void ResetUtt(FeatureExtractionResults* results, FeatureExtractionStates* states) {
  results->has_feature = 0;
  results->frame_num = 0;
  results->noise_level = 0.0f;
  states->ring_pos = 0;
  std::memset(states->dc_ring, 0, sizeof states->dc_ring);
  ResetFeatureBuffer(&states->energy_hist);
  ResetFeatureBuffer(&states->energy_sorted);
  ResetFeature(&results->feature);
  ResetFeatureBuffer(&results->raw_feat_buf);
  ResetFeatureBuffer(&results->cmvn_feat_buf);
}

namespace {

// The 40 log-mel values of one frame from the 401 newest DC-free samples, oldest
// first (z[0] is the one before the frame); the band energy into *band.
void FrameFeatures(const FeatureExtractionStates* s, const float* z, float* feat, float* band) {
  alignas(32) float frame[kFftSize];
  for (int i = 0; i < kMfccFrameLength; ++i) {
    frame[i] = static_cast<float>(static_cast<double>(z[i + 1]) - kPreEmphasis * z[i]);
  }
  for (int i = 0; i < kMfccFrameLength / 2; ++i) frame[i] *= s->hamming_half[i];
  for (int i = kMfccFrameLength / 2; i < kMfccFrameLength; ++i) {
    frame[i] *= s->hamming_half[kMfccFrameLength - 1 - i];
  }
  std::memset(frame + kMfccFrameLength, 0, (kFftSize - kMfccFrameLength) * sizeof(float));

  ToSpectrum(frame, kFftSize, kFftOrder);
  float mag[kFftSize / 2 + 1];
  SpectrumMagnitudes(frame, mag, kFftSize);

  if (band != nullptr) {
    float sum = 0.0f;
    for (int k = kBandFirstBin; k <= kBandLastBin; ++k) sum += mag[k];
    *band = sum;
  }

  ApplyMelFilter(mag, &s->mel_window);
  for (int i = 0; i < kMfccDim; ++i) {
    feat[i] = mag[i] >= kLogFloor ? static_cast<float>(std::log(static_cast<double>(mag[i])))
                                  : kLogOfFloor;
  }
}

}  // namespace

int compute_MFCC_FE(FeatureExtractor* fe, const int16_t* pcm, int sampleNum) {
  // The check text is logged as written.
  // clang-format off
  CHECK(((sampleNum == (400-160)) || (sampleNum == 160)));
  // clang-format on
  FeatureExtractionResults* r = &fe->results;
  FeatureExtractionStates* s = &fe->states;
  int16_t block[kMfccFrameLength];
  std::memcpy(block, pcm, static_cast<size_t>(sampleNum) * sizeof(int16_t));
  const bool silent = DitherSilentBlock(block, sampleNum);

  if (r->frame_num == 0) {
    // The 80 zeros of the reset sit ahead of the first hop.
    s->dc_ring[0] = 0.0f;
    s->dc_ring[1] = 0.0f;
    CHECK((sampleNum == 160));
    for (int i = 0; i < kMfccHop; ++i) {
      s->dc_ring[(s->ring_pos + 2 + kPrimingZeros + i) % kDcRingSize] = block[i];
    }
    RemoveDC(s->dc_ring, kDcRingSize, &s->ring_pos, kPrimingZeros + kMfccHop);
    r->has_feature = 0;
    r->frame_num = 1;
    return 1;
  }

  CHECK((sampleNum == 160));
  // Samples go to slots ring_pos + 2 .., wrapping at the ring's end.
  const int start = (s->ring_pos + 2) % kDcRingSize;
  const int before_end = std::min(kMfccHop, kDcRingSize - start);
  for (int i = 0; i < before_end; ++i) s->dc_ring[start + i] = block[i];
  for (int i = before_end; i < kMfccHop; ++i) s->dc_ring[i - before_end] = block[i];
  int p = s->ring_pos;
  RemoveDC(s->dc_ring, kDcRingSize, &p, kMfccHop);

  // The 400 newest DC-free samples, oldest first, with the one before them: slots
  // p + 2 .. p + 402, unrolled out of the ring.
  float z[kMfccFrameLength + 1];
  const int first = (p + 2) % kDcRingSize;
  const int head = std::min(kMfccFrameLength + 1, kDcRingSize - first);
  std::memcpy(z, s->dc_ring + first, static_cast<size_t>(head) * sizeof(float));
  std::memcpy(z + head, s->dc_ring, static_cast<size_t>(kMfccFrameLength + 1 - head) * sizeof(float));
  float feat[kMfccDim];
  float band = 0.0f;
  FrameFeatures(s, z, feat, &band);
  if (!silent) PushEnergy(s, LogOrFloor(band));
  const float noise_level = NoiseLevel(s);

  ReadFeature1Frame2(&r->feature, feat, kMfccDim);
  PushFeatureBuffer1frame2(&r->raw_feat_buf, feat, kMfccDim);
  r->noise_level = noise_level;
  r->has_feature = 1;
  r->frame_num += 1;
  s->ring_pos = p;
  return 1;
}

namespace {

// Source and destination are the same array, read from slot 0 for pushed_frame_num frames, so the
// ring must have been made linear first.
void NormaliseLinearRing(FeatureBuffer* ring) {
  PCMVN_utterance_frame_by_frame(ring->data, ring->data, kMfccDim,
                                 static_cast<int>(ring->pushed_frame_num), kCmvnWindow,
                                 kCmvnLeftContext);
}

}  // namespace

int compute_CMVN_MFCC(FeatureExtractor* fe) {
  FeatureBuffer* ring = &fe->results.cmvn_feat_buf;
  ToLinearFeatureBuffer(ring, &fe->results.raw_feat_buf);
  NormaliseLinearRing(ring);
  return 1;
}

int compute_segment_CMVN_MFCC_internal(FeatureExtractor* fe, int seg_start_frame,
                                       int seg_end_frame) {
  // Normalisation is given only the segment's frames, not their neighbours in the raw ring. A
  // negative start becomes a huge unsigned index and fails the bounds check.
  FeatureBuffer* ring = &fe->results.cmvn_feat_buf;
  SegmentToLinearFeatureBuffer(ring, &fe->results.raw_feat_buf,
                               static_cast<uint32_t>(seg_start_frame),
                               static_cast<uint32_t>(seg_end_frame));
  NormaliseLinearRing(ring);
  return 1;
}

int compute_segment_CMVN_MFCC(FeatureExtractor* fe, Feature* out, int seg_start_frame,
                              int seg_end_frame) {
  compute_segment_CMVN_MFCC_internal(fe, seg_start_frame, seg_end_frame);
  const FeatureBuffer* feat_buf = &fe->results.cmvn_feat_buf;
  CHECK((feat_buf->pushed_frame_num > 0));
  // The copy renumbered the segment from 0, so raw frames 100 to 350 are now read as 0 to 250.
  LinearFeatureBufferToFeature(out, feat_buf, 0,
                               static_cast<uint32_t>(seg_end_frame - seg_start_frame));
  return 1;
}

int compute_whole_utt_CMVN_MFCC(FeatureExtractor* fe, Feature* out, const int16_t* pcm,
                                int sampleNum, int seg_start_frame, int seg_end_frame) {
  // A partial last hop would read past the caller's samples.
  CHECK((sampleNum >= 0 && sampleNum % 160 == 0));
  ResetUtt(&fe->results, &fe->states);
  // The first hop emits nothing: 16000 samples make 100 hops and 99 frames, so seg_end_frame can
  // be at most 99.
  for (int start = 0; start < sampleNum; start += kMfccHop) {
    compute_MFCC_FE(fe, pcm + start, kMfccHop);
  }
  compute_segment_CMVN_MFCC(fe, out, seg_start_frame, seg_end_frame);
  return 1;
}

namespace {

// Utterances whose DC blockers run side by side: the blocker is a chain from each
// sample to the next, so one utterance alone waits on every step.
constexpr int kLanes = 8;
// The DC-free samples a lane keeps: the 401 a frame reads, then room for eight
// hops before they slide back to the front.
constexpr int kFrameSpan = kMfccFrameLength + 1;
constexpr int kLaneWindow = kFrameSpan + 8 * kMfccHop;

// The segment's raw frames of up to kLanes utterances, frame k at row k - first of
// each out. Hop h of an utterance is its samples 160 h .. 160 h + 159 after the 80
// priming zeros; after hop h >= 1 the lane's last 401 samples make frame h - 1.
void SegmentFramesSideBySide(const FeatureExtractionStates* s, Feature* const* outs,
                             const int16_t* const* pcms, int count, int first, int end) {
  // Lane l's newest DC-free sample is window[l][filled - 1]; before it, every
  // lane starts from the zeros of a reset.
  float window[kLanes][kLaneWindow] = {};
  int filled = kFrameSpan;
  float last_out[kLanes] = {};
  float last_in[kLanes] = {};
  float in[kMfccHop][kLanes] = {};  // lanes past count stay zero
  for (int h = 0; h <= end; ++h) {
    for (int l = 0; l < count; ++l) {
      int16_t block[kMfccHop];
      std::memcpy(block, pcms[l] + static_cast<ptrdiff_t>(h) * kMfccHop, sizeof block);
      DitherSilentBlock(block, kMfccHop);
      for (int t = 0; t < kMfccHop; ++t) in[t][l] = block[t];
    }
    if (filled + kMfccHop > kLaneWindow) {
      for (int l = 0; l < kLanes; ++l) {
        std::memmove(window[l], window[l] + filled - kFrameSpan, kFrameSpan * sizeof(float));
      }
      filled = kFrameSpan;
    }
    // The recurrence of RemoveDC, lane by lane.
    for (int t = 0; t < kMfccHop; ++t) {
      for (int l = 0; l < kLanes; ++l) {
        const float out = DcStep(in[t][l], last_in[l], last_out[l]);
        last_out[l] = out;
        last_in[l] = in[t][l];
        window[l][filled + t] = out;
      }
    }
    filled += kMfccHop;
    const int k = h - 1;
    if (k < first) continue;
    for (int l = 0; l < count; ++l) {
      float* row = outs[l]->data.float32 + static_cast<ptrdiff_t>(k - first) * kMfccDim;
      FrameFeatures(s, window[l] + filled - kFrameSpan, row, nullptr);
    }
  }
}

// Whether the side-by-side form can take the call: a whole number of hops that
// holds the segment's frames, and outs that hold them. Anything else goes the
// hop-by-hop way, with its checks.
bool SideBySideFits(Feature* const* outs, int count, int sampleNum, int first, int end) {
  if (sampleNum < 0 || sampleNum % kMfccHop != 0) return false;
  // Frame k needs hop k + 1.
  if (first < 0 || first >= end || end > sampleNum / kMfccHop - 1) return false;
  const uint64_t bytes = sizeof(float) * static_cast<uint64_t>(end - first) * kMfccDim;
  for (int l = 0; l < count; ++l) {
    const Feature* out = outs[l];
    if (out->type != FLOAT32_FEATURE || out->_alloc_mem_size < bytes || out->batch_size != 1 ||
        out->dim != kMfccDim || out->data.float32 == nullptr) {
      return false;
    }
  }
  return true;
}

}  // namespace

int compute_segment_utts_CMVN_MFCC(FeatureExtractor* fe, Feature* const* outs,
                                   const int16_t* const* pcms, int count, int sampleNum,
                                   int seg_start_frame, int seg_end_frame) {
  CHECK((count >= 0));
  if (!SideBySideFits(outs, count, sampleNum, seg_start_frame, seg_end_frame)) {
    for (int i = 0; i < count; ++i) {
      compute_whole_utt_CMVN_MFCC(fe, outs[i], pcms[i], sampleNum, seg_start_frame, seg_end_frame);
    }
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    // The raw frames wait in out, shaped as the segment, until they are
    // normalised into it.
    SetSizeFloat32Feature(outs[i], 1, static_cast<uint32_t>(seg_end_frame - seg_start_frame), kMfccDim);
  }
  const float zeros[kMfccDim] = {};
  for (int at = 0; at < count; at += kLanes) {
    const int lanes = std::min(kLanes, count - at);
    SegmentFramesSideBySide(&fe->states, outs + at, pcms + at, lanes, seg_start_frame,
                            seg_end_frame);
    // Each utterance's frames into the ring where the hop-by-hop form puts them
    // (zeros before the segment), then normalised as it normalises them.
    for (int l = 0; l < lanes; ++l) {
      Feature* out = outs[at + l];
      ResetUtt(&fe->results, &fe->states);
      FeatureBuffer* raw = &fe->results.raw_feat_buf;
      for (int k = 0; k < seg_start_frame; ++k) PushFeatureBuffer1frame2(raw, zeros, kMfccDim);
      for (int k = seg_start_frame; k < seg_end_frame; ++k) {
        PushFeatureBuffer1frame2(
            raw, out->data.float32 + static_cast<ptrdiff_t>(k - seg_start_frame) * kMfccDim,
            kMfccDim);
      }
      compute_segment_CMVN_MFCC(fe, out, seg_start_frame, seg_end_frame);
    }
  }
  return 1;
}
