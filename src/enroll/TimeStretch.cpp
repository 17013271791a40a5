#include "enroll/TimeStretch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "kiv_fft.h"

namespace {

constexpr int kFrame = 160;        // 10 ms
constexpr int kSynthesisHop = 80;  // 5 ms
constexpr int kTolerance = 80;     // 5 ms
constexpr int kSearch = kFrame + 2 * kTolerance;
constexpr int kXcorrSize = 512;
// The order is the power of two, 2^9 = 512. A search of 320 samples and a reference of 160 span
// fewer than 512 lags, so the circular correlation does not wrap onto itself.
constexpr int kXcorrOrder = 9;
// Cross-power bins kept: 250 Hz to 6 kHz and their mirror.
constexpr int kBandLow = 8;
constexpr int kBandHigh = 192;
// A bin is 16000 / 512 = 31.25 Hz wide, and the mirror follows from the band: 512 - 192 = 320 and
// 512 - 8 = 504. Change both pairs together.
constexpr int kMirrorLow = 320;
constexpr int kMirrorHigh = 504;

struct TimeStrechParms {
  float speed;
  int frame_len;
  int synthesis_hop;
  int tolerance;
  int search_len;
  float* ref;     // kFrame
  float* search;  // kSearch
  float* frame;   // kFrame
  float* window;  // kFrame
};

void allocTimeStrechParms(TimeStrechParms* parms, float speed) {
  parms->speed = speed;
  parms->frame_len = kFrame;
  parms->synthesis_hop = kSynthesisHop;
  parms->tolerance = kTolerance;
  parms->search_len = kSearch;
  parms->ref = parms->search = parms->frame = parms->window = nullptr;
  MEM_MALLOC(parms->ref, sizeof(float) * kFrame);
  MEM_MALLOC(parms->search, sizeof(float) * kSearch);
  MEM_MALLOC(parms->frame, sizeof(float) * kFrame);
  MEM_MALLOC(parms->window, sizeof(float) * kFrame);
}

void deallocTimeStrechParms(TimeStrechParms* parms) {
  MEM_FREE(parms->window);
  MEM_FREE(parms->frame);
  MEM_FREE(parms->search);
  MEM_FREE(parms->ref);
}

// Sample n of the segment; zero past its end.
float SampleAt(const PcmBuffer* x, int64_t n) {
  return n >= 0 && n < static_cast<int64_t>(x->pushed_sample_num) ? x->data[n] : 0.0f;
}

// The output length of a segment of n samples.
double StretchedLength(uint32_t n, float speed) {
  return std::floor(static_cast<double>(static_cast<float>(n) / speed + 160.0f) + 0.5);
}

// Drops the fraction toward zero and clamps before the cast, because converting an out-of-range
// float is undefined: -3.7 gives -3, 40000 gives 32767.
int16_t SaturateToInt16(float v) {
  const float t = std::trunc(v);
  return static_cast<int16_t>(std::clamp(t, -32768.0f, 32767.0f));
}

}  // namespace

int SetSpeed(float* speeds, uint32_t* num_speed, const EnrollCommonConfigs* cfg) {
  CHECK((std::isfinite(cfg->speed_start) && std::isfinite(cfg->speed_end) &&
         std::isfinite(cfg->speed_step)));
  *num_speed = 0;
  float v = cfg->speed_start;
  if (v > cfg->speed_end) return 1;
  do {
    // The line names the store's count, as it always has; the refused value is
    // not kept.
    if (!(*num_speed + 1 <= 20)) {
      ::kiv::CheckFailed(::kiv::kTagDefault, "(train_data->num_speed <= 20)",
                         "(train_data->num_speed <= 20)", __FILE__, __LINE__, __func__);
    }
    *num_speed += 1;
    // The stretch divides by the factor.
    CHECK((v > 0.0f));
    // A factor that fails the longest segment would fail that utterance on every
    // attempt; refused before any is made.
    const double stretched_len = StretchedLength(kStretchMaxInput, v);
    if (!(stretched_len <= kStretchMaxOutput)) {
      KIV_LOG(::kiv::kTagDefault,
              "%s: [Error] speed(=%.9g) stretches %u samples to %.0f, more than %u\n\n",
              static_cast<double>(v), kStretchMaxInput, stretched_len, kStretchMaxOutput);
    }
    CHECK((stretched_len <= kStretchMaxOutput));
    speeds[*num_speed - 1] = v;
    v = v + cfg->speed_step;
  } while (v <= cfg->speed_end);
  return 1;
}

int getXcorrelationDelaySample4TimeStrech(const float* window, const float* ref, int windowLen,
                                          int refLen, int maxLag) {
  CHECK((windowLen >= 0 && windowLen <= 512 && refLen >= 0 && refLen <= 512));
  CHECK((maxLag >= 1 && maxLag <= 256));
  float x[kXcorrSize] = {};
  float r[kXcorrSize] = {};
  std::copy(window, window + windowLen, x);
  std::copy(ref, ref + refLen, r);
  Cmplx32 fx[kXcorrSize];
  Cmplx32 fr[kXcorrSize];
  fft_real(x, kXcorrOrder, fx);
  fft_real(r, kXcorrOrder, fr);

  Cmplx32 c[kXcorrSize];
  for (int k = 0; k < kXcorrSize; ++k) {
    const bool kept = (k >= kBandLow && k <= kBandHigh) || (k >= kMirrorLow && k <= kMirrorHigh);
    if (!kept) {
      c[k] = Cmplx32{0.0f, 0.0f};
      continue;
    }
    // Window spectrum times the conjugate of the reference spectrum, so a peak at lag i means that
    // window[n + i] resembles ref[n].
    c[k].re = fx[k].re * fr[k].re + fx[k].im * fr[k].im;
    c[k].im = fx[k].im * fr[k].re - fx[k].re * fr[k].im;
  }
  DIF_FFT_INV(c, kXcorrOrder);
  DIF_FFT_normalize(c, kXcorrOrder);

  // Lags 0 .. maxLag - 1, then -maxLag .. -1; the first strict maximum above 0 wins.
  int best = 0;
  float best_score = 0.0f;
  for (int i = 0; i < 2 * maxLag; ++i) {
    // Negative lags sit at the end of the circular result: with maxLag 160, i = 160 reads c[352],
    // lag -160, and i = 319 reads c[511], lag -1.
    const float score = i < maxLag ? c[i].re : c[kXcorrSize - 2 * maxLag + i].re;
    if (score > best_score) {
      best_score = score;
      best = i;
    }
  }
  return best < maxLag ? best : best - 2 * maxLag;
}

uint32_t TimeStretchPcm(PcmBuffer* out, const PcmBuffer* x, float speed) {
  const uint32_t L = x->pushed_sample_num;
  CHECK((IsLinearPcmBuffer(x)));
  CHECK((std::isfinite(speed) && speed > 0.0f));

  // Measured before anything is written; a length past the buffer is refused.
  const double out_len = StretchedLength(L, speed);
  {
    PcmBuffer planned = *out;
    planned.pushed_sample_num =
        out_len < 4294967295.0 ? static_cast<uint32_t>(out_len) : 4294967295u;
    const PcmBuffer* in = &planned;
    CHECK((in->size >= in->pushed_sample_num));
  }
  ResetPcmBuffer(out);
  out->pushed_sample_num = static_cast<uint32_t>(out_len);
  const int64_t n_out = static_cast<int64_t>(out_len);

  TimeStrechParms parms;
  allocTimeStrechParms(&parms, speed);
  for (int n = 0; n < kFrame; ++n) {
    parms.window[n] =
        static_cast<float>(0.54 - 0.46 * std::cos((n * 6.28318530717958) * (1.0 / 159)));
  }
  int16_t* y = out->data;
  for (int n = 0; n < kFrame; ++n) y[n] = SaturateToInt16(parms.window[n] * SampleAt(x, n));

  const float length = static_cast<float>(L);
  if (kSynthesisHop + kFrame < static_cast<int64_t>(L) && speed * 80.0f + 240.0f < length) {
    const int64_t analysis_hop = std::lround(speed * 80.0f);
    int64_t p = 0;
    int64_t q = kSynthesisHop;
    int64_t start = 0;
    for (int64_t k = 1;; ++k) {
      p += analysis_hop;
      for (int n = 0; n < kFrame; ++n) parms.ref[n] = SampleAt(x, q + n);
      const int64_t window_start = std::max<int64_t>(p - kTolerance, 0);
      for (int n = 0; n < kSearch; ++n) parms.search[n] = SampleAt(x, window_start + n);
      const int lag =
          getXcorrelationDelaySample4TimeStrech(parms.search, parms.ref, kSearch, kFrame, kFrame);
      // Counted from p - 81, also when the window was read from sample 0.
      start = std::max<int64_t>(p - 81 + lag, 0);
      for (int n = 0; n < kFrame; ++n) parms.frame[n] = parms.window[n] * SampleAt(x, start + n);
      for (int n = 0; n < kFrame; ++n) {
        const int64_t at = kSynthesisHop * k + n;
        if (at >= n_out) break;
        y[at] = SaturateToInt16(static_cast<float>(y[at]) + parms.frame[n]);
      }
      if (speed * 80.0f + static_cast<float>(p + 240) >= length) break;
      q = start + kSynthesisHop;
      if (!(start + 240 < static_cast<int64_t>(L))) break;
    }
  }
  deallocTimeStrechParms(&parms);
  return static_cast<uint32_t>(out_len);
}
