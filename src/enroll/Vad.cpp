#include "enroll/Vad.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "features/MFCC.h"

namespace {

constexpr int kFftSize = 512;
constexpr int kFftOrder = 9;
constexpr int kFrameLength = 400;
// The priming block is preceded by this many zeros in the analysis frames.
constexpr int kPrimingZeros = 80;
// e^-50 is about 1.9287e-22, so the logarithm meets its floor of -50 without a jump, and an energy
// of 0 does not reach std::log.
constexpr float kMinEnergy = 1.9287e-22f;
constexpr float kLogEnergyFloor = -50.0f;

// Clears the decision records alone. The noise spectrum, the stored spectra and the block counts
// stay, so detection can go on after a segment without learning the noise again.
void ClearRecords(Vad* vad) {
  vad->speech_count = 0;
  vad->silence_count = 0;
  vad->nonspeech_total = 0;
  std::memset(vad->flag_ring, 0, sizeof(vad->flag_ring));
  std::memset(vad->flag_linear, 0, sizeof(vad->flag_linear));
  std::memset(vad->snr_ring, 0, sizeof(vad->snr_ring));
  std::memset(vad->snr_linear, 0, sizeof(vad->snr_linear));
  vad->noise_level = 0.0f;
  vad->speech_snr_db = 0.0f;
  vad->snr_acc = 0.0f;
}

// Has to run before ClearRecords, which zeroes both sources; the caller reads the levels from
// results.
void CopyLevels(Vad* vad) {
  vad->results.noise_level = vad->noise_level;
  vad->results.speech_snr_db = vad->speech_snr_db;
}

// The ring records in time order, oldest first, given the newest slot.
template <class T>
void Linearise(const T* ring, T* linear, int newest) {
  // With newest = 5, linear[0] is ring[6] and linear[599] is ring[5]. Slots not written since the
  // last clear come out as leading zeros.
  for (int i = 0; i < kVadRecords; ++i) linear[i] = ring[(newest + 1 + i) % kVadRecords];
}

// The decision for spectrum b at block count a.
uint32_t ProgressiveVAD(Vad* vad, const float* spec_hist, int frame_count, int spectra_count) {
  const int a = frame_count;
  const int b = spectra_count;
  // The 17-spectrum mean needs 17 spectra.
  if (b < kVadHistory) return kVadContinue;

  const VadInitParameters& p = vad->params;
  float* mean = nullptr;
  float* transposed = nullptr;
  MEM_MALLOC(mean, sizeof(float) * kVadBands);
  MEM_MALLOC(transposed, sizeof(float) * kVadBands * kVadHistory);

  // The mean does not depend on row order, so the ring is read from row 0 wherever its oldest
  // spectrum lies. The factor 0.05882353 below is 1/17.
  for (int row = 0; row < kVadHistory; ++row) {
    for (int k = 0; k < kVadBands; ++k) {
      transposed[k * kVadHistory + row] = spec_hist[row * kVadBands + k];
    }
  }
  for (int k = 0; k < kVadBands; ++k) {
    float sum = 0.0f;
    for (int row = 0; row < kVadHistory; ++row) sum += transposed[k * kVadHistory + row];
    mean[k] = sum * 0.05882353f;
  }

  // A sum of power ratios over the compared bands, not their mean, so it grows with the width of
  // the range.
  float band_snr = 0.0f;
  for (int k = p.start_bin; k < p.end_bin; ++k) {
    band_snr += (mean[k] * mean[k]) / (vad->noise_spec[k] * vad->noise_spec[k]);
  }
  vad->snr_ring[(b - 1) % kVadRecords] = band_snr;

  // The factor is the full band count, whatever the compared range.
  const float tenth = p.snr_threshold * 0.1f;
  // 3.3219 is log2(10), so this is 129 * 10^(dB / 10). A setting of 10 dB gives 1290, which a
  // range of 50 bands reaches at a mean ratio of 25.8.
  const float threshold =
      static_cast<float>(129.0 * std::exp2(static_cast<double>(tenth) * 3.321928094887362));

  // The mean of spectra b - 16 to b is centred on b - 8, whose slot is b - 9, so the flag is filed
  // 8 slots behind the SNR of the same decision. b is at least 17 here, so the index cannot be
  // negative.
  const int flag_slot = (b - 9) % kVadRecords;
  if (band_snr > threshold) {
    vad->silence_count = 0;
    vad->flag_ring[flag_slot] = 1;
    vad->results.speech_flag = 1;
    vad->speech_count += 1;
    vad->snr_acc += band_snr;
  } else {
    vad->silence_count += 1;
    vad->nonspeech_total += 1;
    vad->flag_ring[flag_slot] = 0;
    vad->results.speech_flag = 0;
    vad->noise_level =
        static_cast<float>(0.9 * static_cast<double>(vad->noise_level) +
                           0.09999999999999998 * static_cast<double>(vad->log_energy));
    // nonspeech_total is not a run length: it also counts non-speech decisions made before the
    // speech. With a wait of 10 and 4 such decisions beforehand, the sixth one after speech starts
    // adapts the noise again.
    const bool frozen =
        vad->speech_count != 0 && vad->nonspeech_total < p.update_noise_wait_frame_num;
    if (!frozen) {
      const float alpha = vad->speech_count == 0 ? p.alpha_init : p.alpha_after_speech_start;
      // Spectra b - 5 down to b - 11: the noise estimate lags the centred mean.
      for (int k = 0; k < kVadBands; ++k) {
        float sum = 0.0f;
        for (int back = 6; back <= 12; ++back) {
          sum += spec_hist[((b - back) % kVadHistory) * kVadBands + k];
        }
        const float m = sum * 0.14285715f;
        // Equals m + alpha * (noise - m), so a larger alpha adapts more slowly: alpha 0.9, noise
        // 10 and m 20 give 11.
        vad->noise_spec[k] = std::fmaf(alpha, vad->noise_spec[k] - m, m);
      }
    }
  }

  MEM_FREE(transposed);
  MEM_FREE(mean);

  // Tested before the segment end, so a time-out wins when both fall on one block. The count
  // covers all blocks since the reset, speech included, and is not restarted here, so a later
  // decision times out again until ResetVad or a longer limit.
  if (a >= p.no_speech_count_th) return kVadTimeOut;

  if (vad->silence_count >= p.silence_count_th && vad->speech_count > p.speech_count_th &&
      a > p.warm_up_count_th) {
    VadResults& r = vad->results;
    r.segment_frame_num = std::min(vad->speech_count, a);
    // The silence run plus the 8-block delay of the centred mean.
    r.end_frame = a - p.silence_count_th - 8;
    // With a = 300, a silence threshold of 50 and 120 speech decisions, the segment is 242 - 120 =
    // 122 up to 242. The length is the number of speech decisions, so pauses inside the utterance
    // are not part of it.
    r.start_frame = r.end_frame - vad->speech_count;
    Linearise(vad->flag_ring, vad->flag_linear, flag_slot);
    Linearise(vad->snr_ring, vad->snr_linear, (b - 1) % kVadRecords);
    vad->speech_snr_db = 10.0f * std::log10(vad->snr_acc / static_cast<float>(vad->speech_count));
    return kVadSegmentEnd;
  }
  return kVadContinue;
}

// trunc(x - 1 + 2 sin k) up to the first non-zero result; true when all were zero.
bool Dither(int16_t* frame) {
  // Digital silence passes: sample 0 becomes trunc(0 - 1 + 0) = -1, which ends the loop at once.
  // Samples after the first non-zero result keep their values.
  for (int k = 0; k < kVadBlock; ++k) {
    const double v = std::trunc(static_cast<double>(frame[k]) - 1.0 + 2.0 * std::sin(k));
    frame[k] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    if (frame[k] != 0) return false;
  }
  return true;
}

// The block as the detector keeps it, dithered into frame, once its checks pass;
// nothing of the detector changes.
void DitheredBlock(const Vad* vad, const short* pcm, int sampleNumber, int16_t* frame) {
  // Reported as the block's own function, whoever asks first.
  CHECK_TAG_FUNC(kiv::kTagDefault, "ApplyVad", (sampleNumber == 160));
  std::memcpy(frame, pcm, kVadBlock * sizeof(int16_t));
  const bool isPureSilence = Dither(frame);
  CHECK_TAG_FUNC(kiv::kTagDefault, "ApplyVad", (!isPureSilence));
  const uint32_t init_garbage_length = static_cast<uint32_t>(vad->params.init_garbage_length);
  const uint32_t init_silence_length = static_cast<uint32_t>(vad->params.init_silence_length);
  CHECK_TAG_FUNC(kiv::kTagDefault, "ApplyVad", (init_garbage_length < init_silence_length));
}

}  // namespace

int InitVadParameters(VadInitParameters* params) {
  // The defaults are those of an absent pv0.
  VadConfigs defaults;
  InitVadConfigs(&defaults);
  return LoadVadParameters(params, &defaults);
}

int LoadVadParameters(VadInitParameters* out, const VadConfigs* cfg) {
  out->snr_threshold = cfg->snr_threshold;
  out->start_bin = cfg->start_bin;
  out->end_bin = cfg->end_bin;
  out->alpha_init = cfg->alpha_init;
  out->alpha_after_speech_start = cfg->alpha_after_speech_start;
  out->update_noise_wait_frame_num = cfg->update_noise_wait_frame_num;
  out->init_garbage_length = cfg->init_garbage_length;
  out->init_silence_length = cfg->init_silence_length;
  out->silence_count_th = cfg->silence_count_th;
  out->speech_count_th = cfg->speech_count_th;
  out->no_speech_count_th = cfg->no_speech_count_th;
  out->warm_up_count_th = 0;
  return 1;
}

int InitVadResults(VadResults* results) {
  std::memset(results, 0, sizeof(*results));
  results->status = kVadContinue;
  return 1;
}

int InitVad(Vad* vad, const VadInitParameters* params) {
  vad->params = *params;
  const double step = 6.28318530717958 / 399;
  for (int n = 0; n < kFrameLength; ++n) {
    // The step of 2 pi / 399 puts the last point on a full turn, so both ends of the window are
    // 0.08.
    vad->hamming[n] = static_cast<float>(0.54 - 0.46 * std::cos(n * step));
  }
  return ResetVad(vad);
}

int ResetVad(Vad* vad) {
  vad->ring_index = 0;
  vad->frame_count = 0;
  vad->spectra_count = 0;
  vad->log_energy = 0.0f;
  vad->smoothed_energy = 10.0f;
  std::memset(vad->sample_ring, 0, sizeof(vad->sample_ring));
  std::memset(vad->frame, 0, sizeof(vad->frame));
  ClearRecords(vad);
  std::memset(vad->spec_hist, 0, sizeof(vad->spec_hist));
  std::memset(vad->noise_spec, 0, sizeof(vad->noise_spec));
  InitVadResults(&vad->results);
  return 1;
}

int ReleaseVad(Vad*) { return 1; }

int CheckVadBlock(const Vad* vad, const short* pcm, int sampleNumber) {
  int16_t frame[kVadBlock];
  DitheredBlock(vad, pcm, sampleNumber, frame);
  return 1;
}

int ApplyVad(Vad* vad, const short* pcm, int sampleNumber) {
  // A refused block leaves the detector as it was: nothing is copied or counted.
  int16_t frame[kVadBlock];
  DitheredBlock(vad, pcm, sampleNumber, frame);
  std::memcpy(vad->frame, frame, sizeof(vad->frame));
  vad->frame_count += 1;
  const uint32_t init_garbage_length = static_cast<uint32_t>(vad->params.init_garbage_length);
  const uint32_t init_silence_length = static_cast<uint32_t>(vad->params.init_silence_length);

  if (vad->spectra_count == 0) {
    // The block follows 80 zeros, so that the first spectrum is centred like the rest.
    for (int k = 0; k < kVadBlock; ++k) {
      vad->sample_ring[(vad->ring_index + 2 + kPrimingZeros + k) % kVadRing] = vad->frame[k];
    }
    RemoveDC(vad->sample_ring, kVadRing, &vad->ring_index, kPrimingZeros + kVadBlock);
    vad->spectra_count = 1;
    vad->results.status = kVadContinue;
    vad->results.frame_count = 1;
    CopyLevels(vad);
    return static_cast<int>(kVadContinue);
  }

  const int b = vad->spectra_count;
  for (int k = 0; k < kVadBlock; ++k) {
    vad->sample_ring[(vad->ring_index + 2 + k) % kVadRing] = vad->frame[k];
  }
  RemoveDC(vad->sample_ring, kVadRing, &vad->ring_index, kVadBlock);

  // The 400 newest DC-free samples, oldest first, and the one before them.
  float x[kFftSize];
  float energy = 0.0f;
  float previous = vad->sample_ring[(vad->ring_index + 2) % kVadRing];
  for (int n = 0; n < kFrameLength; ++n) {
    const float y = vad->sample_ring[(vad->ring_index + 3 + n) % kVadRing];
    energy += y * y;
    x[n] = static_cast<float>(static_cast<double>(y) - 0.97 * static_cast<double>(previous));
    previous = y;
  }
  vad->smoothed_energy = 0.9f * vad->smoothed_energy + 0.1f * energy;
  vad->log_energy = energy < kMinEnergy ? kLogEnergyFloor : std::log(energy);
  for (int n = 0; n < kFrameLength; ++n) {
    x[n] *= n < kFrameLength / 2 ? vad->hamming[n] : vad->hamming[kFrameLength - 1 - n];
  }
  std::fill(x + kFrameLength, x + kFftSize, 0.0f);
  ToSpectrum(x, kFftSize, kFftOrder);

  float magnitude[kFftSize / 2 + 1];
  SpectrumMagnitudes(x, magnitude, kFftSize);

  float* band = vad->spec_hist[(b - 1) % kVadHistory];
  band[0] = magnitude[0];
  for (int j = 1; j < kVadBands; ++j) band[j] = (magnitude[2 * j - 1] + magnitude[2 * j]) * 0.5f;

  const uint32_t ub = static_cast<uint32_t>(b);
  if (init_garbage_length < ub && ub <= init_silence_length) {
    const float length = static_cast<float>(init_silence_length - init_garbage_length);
    vad->noise_level += vad->log_energy / length;
    for (int k = vad->params.start_bin; k < vad->params.end_bin; ++k) {
      vad->noise_spec[k] += band[k] / length;
    }
    vad->results.speech_flag = 0;
    vad->results.status = kVadContinue;
    vad->results.frame_count = b + 1;
    CopyLevels(vad);
    vad->spectra_count = b + 1;
    return static_cast<int>(kVadContinue);
  }

  const uint32_t status = ProgressiveVAD(vad, &vad->spec_hist[0][0], vad->frame_count, b);
  vad->results.status = status;
  vad->results.frame_count = b + 1;
  CopyLevels(vad);
  vad->spectra_count = b + 1;
  if (status == kVadSegmentEnd || status == kVadTimeOut) ClearRecords(vad);
  return static_cast<int>(status);
}

int SetVadTimeOut(Vad* vad, int milliseconds) {
  CHECK((milliseconds >= 0));
  CHECK((milliseconds <= 86400000));
  static_assert(kVadMaxTimeOutMs == 86400000, "the check line states the maximum");
  vad->params.no_speech_count_th = (milliseconds / 1000) * 100;
  return 1;
}

int GetVadTimeOut(Vad* vad, float* milliseconds) {
  // In 64 bits: the block count of pv0 may be any int32.
  const int64_t blocks = vad->params.no_speech_count_th;
  *milliseconds = static_cast<float>((blocks * 1000) / 100);
  return 1;
}

int SetWarmUpFrameNum(Vad* vad, int warm_up_count_th) {
  CHECK((warm_up_count_th >= 0));
  CHECK((warm_up_count_th <= 200));
  vad->params.warm_up_count_th = warm_up_count_th;
  return 1;
}

int GetWarmUpFrameNum(Vad* vad, int* warm_up_count_th) {
  *warm_up_count_th = vad->params.warm_up_count_th;
  return 1;
}
