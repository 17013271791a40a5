#include "enroll/AddNoise.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/Check.h"

// The noise position r * 2^-32 * n lies in the first half of the recording only
// when rand() spans 0 .. 2^31 - 1.
static_assert(RAND_MAX == 2147483647, "the noise position formula needs RAND_MAX = 2^31 - 1");

namespace {

constexpr double kLog2Of10 = 3.321928094887362;

// trunc toward zero into int32; NaN and infinities give 0, the rest saturates.
int32_t SaturatingTrunc(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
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
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const int64_t idx = ((static_cast<int64_t>(start) + i) % pushed + pushed) % pushed;
    const double x = buf->data[idx % buf->size];
    sum += x * x;
  }
  return static_cast<float>(std::sqrt(sum / n));
}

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

  ResetAndPushZeroToPcmBuffer(out, static_cast<uint32_t>(clean_num_sample));
  // A silent noise piece gives an infinite gain: its products 0 * inf are NaN and
  // contribute nothing.
  const double gain = static_cast<float>(GetNoiseGain(speech_avg_mag, targetSnr, noise_avg_mag));
  for (int32_t i = 0; i < clean_num_sample; ++i) {
    const int16_t n = *GetDataFromPcmBuffer(noise, static_cast<uint32_t>(start + i));
    const int32_t y = SaturatingTrunc(std::fma(static_cast<double>(n), gain, 0.5));
    // Kept to the low 16 bits: wrap-around, not saturation.
    const uint32_t sum = static_cast<uint32_t>(clean->data[i]) + static_cast<uint32_t>(y);
    out->data[i] = static_cast<int16_t>(static_cast<uint16_t>(sum));
  }
  return 1;
}
