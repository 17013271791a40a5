#include "enroll/AddNoise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/Check.h"

// The noise position r * 2^-32 * n lies in the first half of the recording only
// when rand() spans 0 .. 2^31 - 1.
static_assert(RAND_MAX == 2147483647, "the noise position formula needs RAND_MAX = 2^31 - 1");

namespace {

// Base-2 logarithm of 10, which turns a power of ten into the exponent that exp2 expects.
constexpr double kLog2Of10 = 3.321928094887362;

// trunc toward zero into int32; NaN and infinities give 0, the rest saturates.
int32_t SaturatingTrunc(double v) {
  // Casting a double that int32 cannot hold is undefined in C++, so these cases are settled before
  // the cast.
  if (!std::isfinite(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Kept to the low 16 bits: wrap-around, not saturation.
int16_t WrapAdd(int16_t clean, int32_t y) {
  const uint32_t sum = static_cast<uint32_t>(clean) + static_cast<uint32_t>(y);
  return static_cast<int16_t>(static_cast<uint16_t>(sum));
}

}  // namespace

int SetSNRs(int32_t* snrs, uint32_t* num_snr, const EnrollCommonConfigs* cfg) {
  CHECK((std::isfinite(cfg->snr_start) && std::isfinite(cfg->snr_end) &&
         std::isfinite(cfg->snr_step)));
  *num_snr = 0;
  float v = cfg->snr_start;
  if (v > cfg->snr_end) return 1;
  do {
    // The line names the store's count, as it always has; the refused value is
    // not kept.
    if (!(*num_snr + 1 <= 20)) {
      ::kiv::CheckFailed(::kiv::kTagDefault, "(train_data->num_snr <= 20)",
                         "(train_data->num_snr <= 20)", __FILE__, __LINE__, __func__);
    }
    *num_snr += 1;
    // The entry is truncated to int32.
    CHECK((v >= -2147483648.0f && v < 2147483648.0f));
    snrs[*num_snr - 1] = static_cast<int32_t>(v);
    v = v + cfg->snr_step;
  } while (v <= cfg->snr_end);
  return 1;
}

float GetSegmentAvgMag(const PcmBuffer* buf, int start, int n) {
  if (n < 1 || buf->pushed_sample_num == 0 || buf->size == 0) return std::nanf("");
  const int64_t pushed = buf->pushed_sample_num;
  const int64_t size = buf->size;
  // The squares are whole numbers summed exactly, so the order of the runs below
  // does not matter: each is below 2^30 and n of them below 2^61.
  int64_t sum = 0;
  int64_t j = (static_cast<int64_t>(start) % pushed + pushed) % pushed;
  for (int64_t left = n; left > 0;) {
    const int64_t at = j % size;
    const int64_t run = std::min({left, pushed - j, size - at});
    const int16_t* x = buf->data + at;
    int64_t part = 0;
    for (int64_t i = 0; i < run; ++i) part += static_cast<int32_t>(x[i]) * x[i];
    sum += part;
    left -= run;
    j += run;
    if (j == pushed) j = 0;
  }
  return static_cast<float>(std::sqrt(static_cast<double>(sum) / n));
}

// Computes speech / noise * 10^(-snr / 10) through logarithms. Speech 1000, noise 100 and 10 dB
// give exponents 3 - 1 - 2 = 0 and a gain of about 1. A speech level of 0 over audible noise gives
// 0.
double GetNoiseGain(double speech, double snr, double noise) {
  return std::exp2((std::fma(-0.1, snr, std::log10(speech)) - std::log10(noise)) * kLog2Of10);
}

int AddNoise(PcmBuffer* out, const PcmBuffer* clean, const PcmBuffer* noise, float speech_avg_mag,
             float targetSnr) {
  const int r = std::rand();
  CHECK((speech_avg_mag >= 0.0));
  CHECK((speech_avg_mag <= 32767));
  CHECK((targetSnr >= -30.0));
  CHECK((targetSnr <= +30.0));
  const float relative_pos = static_cast<float>(r) * 4.656612873077393e-10f;  // 2^-31
  CHECK((relative_pos >= 0.0));
  CHECK((relative_pos <= 1.0));

  const int32_t clean_num_sample = static_cast<int32_t>(clean->pushed_sample_num);
  const int32_t noise_num_sample = static_cast<int32_t>(noise->pushed_sample_num);
  CHECK((clean_num_sample > 0));
  CHECK((noise_num_sample > 0));
  // Read by index below.
  CHECK((IsLinearPcmBuffer(clean)));

  const int32_t start = static_cast<int32_t>(static_cast<float>(r) * 2.3283064365386963e-10f *
                                             static_cast<float>(noise_num_sample));  // 2^-32
  const float noise_avg_mag = GetSegmentAvgMag(noise, start, clean_num_sample);
  CHECK((noise_avg_mag >= 0.0));
  CHECK((noise_avg_mag <= 32767));

  // The piece's first and last samples pass the buffer's checks before anything
  // is written; the samples between them then lie in at most two runs.
  const uint32_t first = static_cast<uint32_t>(start);
  const uint32_t last = first + static_cast<uint32_t>(clean_num_sample) - 1;
  GetDataFromPcmBuffer(noise, first);
  GetDataFromPcmBuffer(noise, last);

  ResetAndPushZeroToPcmBuffer(out, static_cast<uint32_t>(clean_num_sample));
  // A silent noise piece gives an infinite gain: its products 0 * inf are NaN and
  // contribute nothing.
  const double gain = static_cast<float>(GetNoiseGain(speech_avg_mag, targetSnr, noise_avg_mag));
  // A sample times a float gain is exact in double, so n * gain + 0.5 rounds once,
  // as the fused form does; below this bound nothing saturates either.
  const bool plain = std::isfinite(gain) && std::fabs(gain) * 32768.0 + 1.0 < 2147483647.0;
  int32_t i = 0;
  while (i < clean_num_sample) {
    const uint32_t at = (first + static_cast<uint32_t>(i)) % noise->size;
    const int32_t run = static_cast<int32_t>(
        std::min<uint32_t>(static_cast<uint32_t>(clean_num_sample - i), noise->size - at));
    const int16_t* nz = noise->data + at;
    const int16_t* c = clean->data + i;
    int16_t* y_out = out->data + i;
    if (plain) {
      for (int32_t k = 0; k < run; ++k) {
        const int32_t y = static_cast<int32_t>(static_cast<double>(nz[k]) * gain + 0.5);
        y_out[k] = WrapAdd(c[k], y);
      }
    } else {
      for (int32_t k = 0; k < run; ++k) {
        y_out[k] = WrapAdd(c[k], SaturatingTrunc(std::fma(static_cast<double>(nz[k]), gain, 0.5)));
      }
    }
    i += run;
  }
  return 1;
}
