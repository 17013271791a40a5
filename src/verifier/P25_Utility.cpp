/*
 * Keeps the per-hop signal measures: late echo taken out of magnitudes, the log level of a bin
 * range, a signal-to-noise ratio and a count of speech hops. The ratio estimator owns a
 * NoiseBuffer and a HistoryValueWrapper; it learns the noise first, then compares recent band
 * levels with it while the noise slowly follows. The speech counter works on raw samples and holds
 * a noise level of its own. Ring positions come from counters inside each state, so every hop has
 * to be passed once and in order, after the init.
 */
#include "verifier/P25_Utility.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "common/ParamDict.h"

namespace {

constexpr double kLogFloor = 1.9287e-22;
constexpr float kLogOfFloor = -50.0f;
// Applied to power, so in magnitude it scales by its square root, about 0.178.
constexpr float kLateWeight = 0.031623f;  // 10^-1.5: a copy 15 dB down
// Five slots make lastBins four hops old.
constexpr int kReverbSlots = 5;
constexpr float kPowerSmoothing = 0.9487f;
// Adds up to 1 with kPowerSmoothing, so a steady power settles at its own value.
constexpr double kPowerNew = 0.0513;

constexpr int kSnrLearnHops = 20;
constexpr int kSnrNoiseBinsPerBand = 8;
constexpr int kSnrRatioHistory = 100;
constexpr int kSnrLongSpeech = 139;  // hops before speech starts to feed the floor
// A learned band of 0 (learning on digital silence) would make the ratio infinite.
constexpr float kSnrNoiseFloor = 1e-10f;

constexpr char kSection[] = "P25";

// spectrum[i], 0 past the bins given.
float Bin(const float* spectrum, int bins, int i) { return i < bins ? spectrum[i] : 0.0f; }

// Sum of band b over the rows of the hops t - 5 .. t - 11.
float SevenRows(const SnrEstimator* snr, int t, int b) {
  float sum = 0.0f;
  // Leaves the newest five hops out of the noise estimate. The index stays non-negative because
  // the callers run after the 20 learning hops; the rows still hold these hops if kSnrHistoryRows
  // is at least 12.
  for (int back = 5; back <= 11; ++back) sum += snr->bandHist[(t - back) % kSnrHistoryRows][b];
  return sum;
}

// energyRing at the hops t - 6 .. t - 12.
float SevenSlots(const SpeechCntComputer* sc, int t) {
  float sum = 0.0f;
  // The ring must have at least 13 slots for the oldest of these hops to be still there. Callers
  // get here after the start-up limit, which keeps the index from going negative.
  for (int back = 6; back <= 12; ++back) sum += sc->energyRing[(t - back) % kSpeechCntRing];
  return sum;
}

}  // namespace

// ---- de-reverberation ----

int DeReverber_init(DeReverber* dr, int bins) {
  *dr = DeReverber{};
  dr->bins = bins;
  dr->lateWeight = kLateWeight;
  // One float more than bins, because apply works on indices 1 to bins and leaves index 0 alone.
  // mag needs bins + 1 floats for the same reason.
  BinCircularBuffer_init(&dr->ring, bins + 1, kReverbSlots);
  return 1;
}

int DeReverber_reset(DeReverber*) { return 1; }

int DeReverber_release(DeReverber* dr) {
  BinCircularBuffer_release(&dr->ring);
  return 1;
}

void DeReverber_apply(DeReverber* dr, float* mag) {
  const float* late = BinCircularBuffer_lastBins(&dr->ring);
  const float* cur = BinCircularBuffer_curBins(&dr->ring);
  float* next = BinCircularBuffer_nxtBins(&dr->ring);
  for (int i = 1; i <= dr->bins; ++i) {
    // Taken before mag[i] is reduced, so the history holds the power as it came in and not the
    // cleaned one.
    const float power = mag[i] * mag[i];
    next[i] = static_cast<float>(kPowerNew * power + static_cast<double>(kPowerSmoothing * cur[i]));
    // At most half of a magnitude is removed, so nothing turns negative. With a late power of 100
    // the echo part is about 1.78: a magnitude of 10 becomes 8.22, while a magnitude of 1 stops at
    // 0.5.
    mag[i] = std::max(mag[i] - std::sqrt(late[i] * dr->lateWeight), 0.5f * mag[i]);
  }
  BinCircularBuffer_shift(&dr->ring);
}

// ---- noise level ----

int NoiseLevelComputer_init(NoiseLevelComputer* nl, int startBin, int endBin) {
  nl->startBin = startBin;
  nl->endBin = endBin;
  return 1;
}

int NoiseLevelComputer_reset(NoiseLevelComputer*) { return 1; }
int NoiseLevelComputer_release(NoiseLevelComputer*) { return 1; }

// endBin itself is not summed. An empty range or a sum of 0 gives -50.
int NoiseLevelComputer_apply(NoiseLevelComputer* nl, const float* spectrum, float* out) {
  float s = 0.0f;
  for (int i = nl->startBin; i < nl->endBin; ++i) s += spectrum[i];
  *out = static_cast<double>(s) >= kLogFloor ? std::log(s) : kLogOfFloor;
  return 1;
}

// ---- noise buffer ----

int NoiseBuffer_init(NoiseBuffer* nb, int elemCount, int bands, int binsPerBand) {
  *nb = NoiseBuffer{};
  // The bands, and the partial form's band values, must lie inside the elements.
  const int64_t covered = static_cast<int64_t>(bands) * binsPerBand;
  // Element 0 stands alone and band b takes the binsPerBand elements from b * binsPerBand + 1, so
  // the last one used has index covered. The 64-bit product avoids overflow. A refusal returns 0
  // with no storage.
  if (covered >= elemCount || elemCount < 1 || bands > elemCount) return 0;
  nb->elemCount = elemCount;
  nb->bands = bands;
  nb->binsPerBand = binsPerBand;
  MEM_CALLOC(nb->data, static_cast<size_t>(elemCount), sizeof(float));
  return 1;
}

// Zeroes the values but keeps the current form. SnrEstimator_apply returns with the full form in
// place, so its reset meets that one.
int NoiseBuffer_reset(NoiseBuffer* nb) {
  if (nb->data != nullptr) std::fill(nb->data, nb->data + nb->elemCount, 0.0f);
  return 1;
}

int NoiseBuffer_release(NoiseBuffer* nb) {
  if (nb->data != nullptr) MEM_FREE(nb->data);
  *nb = NoiseBuffer{};
  return 1;
}

float* NoiseBuffer_ptr(NoiseBuffer* nb) { return nb->data; }

int NoiseBuffer_size(const NoiseBuffer* nb) { return nb->partial ? nb->bands : nb->elemCount; }

// Replaces each band's elements by their mean, in place. With 2 bands of 2 bins, 9 1 3 5 7 gives 2
// and 6 in the first two slots; the lone element 0 is lost.
int NoiseBuffer_switch_partial(NoiseBuffer* nb) {
  if (nb->partial) return 0;
  // Band b's value lands at b, below the band's own elements, so nothing unread
  // is overwritten.
  for (int b = 0; b < nb->bands; ++b) {
    float mean = 0.0f;
    if (nb->binsPerBand > 0) {
      float sum = 0.0f;
      for (int j = 1; j <= nb->binsPerBand; ++j) sum += nb->data[b * nb->binsPerBand + j];
      mean = sum / static_cast<float>(nb->binsPerBand);
    }
    nb->data[b] = mean;
  }
  nb->partial = 1;
  return 1;
}

// Spreads each mean over its band again: the 2 and 6 from that example become 2 2 2 6 6. A further
// switch to partial gives the same means back.
int NoiseBuffer_switch_full(NoiseBuffer* nb) {
  if (!nb->partial) return 0;
  // From the top band down: each band's elements lie above the values still unread.
  for (int b = nb->bands - 1; b >= 0; --b) {
    const float value = nb->data[b];
    for (int j = 1; j <= nb->binsPerBand; ++j) nb->data[b * nb->binsPerBand + j] = value;
  }
  nb->partial = 0;
  return 1;
}

// ---- value history ----

int HistoryValueWrapper_init(HistoryValueWrapper* h, int slotCount) {
  *h = HistoryValueWrapper{};
  CHECK((slotCount >= 1));
  h->slotCount = slotCount;
  MEM_CALLOC(h->slots, static_cast<size_t>(slotCount), sizeof(float));
  return 1;
}

int HistoryValueWrapper_reset(HistoryValueWrapper* h) {
  if (h->slots != nullptr) std::fill(h->slots, h->slots + h->slotCount, 0.0f);
  h->writePos = 0;
  return 1;
}

int HistoryValueWrapper_release(HistoryValueWrapper* h) {
  if (h->slots != nullptr) MEM_FREE(h->slots);
  *h = HistoryValueWrapper{};
  return 1;
}

void HistoryValueWrapper_push(HistoryValueWrapper* h, float value) {
  h->slots[h->writePos] = value;
  h->writePos = h->writePos + 1 == h->slotCount ? 0 : h->writePos + 1;
}

// Adds from the oldest slot to the newest and starts afresh at each call, so rounding errors do
// not build up as in a running total. Slots not yet written count as 0.
float HistoryValueWrapper_sum(HistoryValueWrapper* h) {
  float sum = 0.0f;
  for (int i = h->writePos; i < h->slotCount; ++i) sum += h->slots[i];
  for (int i = 0; i < h->writePos; ++i) sum += h->slots[i];
  return sum;
}

// ---- signal-to-noise ratio ----

namespace {

void ClearSnrState(SnrEstimator* snr) {
  snr->speechRun = 0;
  snr->speechEnd = 0;
  snr->speechStart = 0;
  snr->speechLength = 0;
  snr->prevSpeech = 0;
  std::memset(snr->bandHist, 0, sizeof(snr->bandHist));
  snr->snrDb = 0.0f;
  snr->frameIndex = 0;
}

}  // namespace

int SnrEstimator_init(SnrEstimator* snr) {
  // The caller sets base before init; it is saved here because the next line clears the struct.
  const int32_t base = snr->base;
  *snr = SnrEstimator{};
  snr->base = base;
  // The thresholds lie 3 dB and 12 dB above base, factors of about 2.0 and 15.85.
  snr->thrLow = static_cast<float>(base * std::pow(10.0, 0.3));
  snr->thrHigh = static_cast<float>(base * std::pow(10.0, 1.2));
  try {
    NoiseBuffer_init(&snr->noise, kSnrNoiseElements, kSnrBands, kSnrNoiseBinsPerBand);
    HistoryValueWrapper_init(&snr->ratioHist, kSnrRatioHistory);
  } catch (...) {
    SnrEstimator_release(snr);
    throw;
  }
  return 1;
}

// base and the thresholds stay. The noise has to be zeroed because learning adds to it.
int SnrEstimator_reset(SnrEstimator* snr) {
  ClearSnrState(snr);
  NoiseBuffer_reset(&snr->noise);
  HistoryValueWrapper_reset(&snr->ratioHist);
  return 1;
}

int SnrEstimator_release(SnrEstimator* snr) {
  NoiseBuffer_release(&snr->noise);
  HistoryValueWrapper_release(&snr->ratioHist);
  return 1;
}

int SnrEstimator_apply(SnrEstimator* snr, const float* spectrum, int bins) {
  // Learning writes bins / 2 + 1 noise elements.
  CHECK((bins <= 257));
  const int t = snr->frameIndex;
  snr->frameIndex += 1;

  float* row = snr->bandHist[t % kSnrHistoryRows];
  if (bins >= kSnrBands) {
    const int d = bins / kSnrBands;
    for (int b = 0; b < kSnrBands; ++b) {
      float sum = 0.0f;
      // Bin gives 0 past the end, so uneven band counts read no foreign memory. With d = 16 the
      // factor 0.0625 turns the sum into a mean.
      for (int j = 1; j <= d; ++j) sum += Bin(spectrum, bins, kSnrBands * b + j);
      row[b] = 0.0625f * sum;
    }
  } else {
    std::fill(row, row + kSnrBands, 0.0f);
  }

  float* noise = NoiseBuffer_ptr(&snr->noise);
  if (t < kSnrLearnHops) {
    noise[0] += 0.05f * Bin(spectrum, bins, 0);
    // Each noise element averages two neighbouring bins over the 20 learning hops, as 0.025 is 1 /
    // 40: a constant 4 adds 0.2 per hop and ends at 4. These hops return early, with snrDb
    // untouched.
    for (int k = 1; k <= bins / 2; ++k)
      noise[k] += 0.025f * (Bin(spectrum, bins, 2 * k - 1) + Bin(spectrum, bins, 2 * k));
    return 1;
  }

  // From here to the switch back, noise[b] is the mean of band b. The pointer stays valid because
  // the change is made in place.
  NoiseBuffer_switch_partial(&snr->noise);
  float ratio = 0.0f;
  for (int b = 0; b < kSnrBands; ++b) {
    float sum = 0.0f;
    for (int r = 0; r < kSnrHistoryRows; ++r) sum += snr->bandHist[r][b];
    const float mean = sum * (1.0f / kSnrHistoryRows);
    const float n = std::max(noise[b], kSnrNoiseFloor);
    // A band whose recent mean equals its noise adds 1, and one at twice the noise adds 4.
    ratio += (mean * mean) / (n * n);
  }

  const bool noiseLike = ratio <= snr->thrLow;
  if (noiseLike) {
    snr->speechRun = 0;
    // 0.007142859 is 0.05 / 7, so the noise moves 5 percent of the way to the mean of the seven
    // older hops.
    for (int b = 0; b < kSnrBands; ++b)
      noise[b] = 0.95f * noise[b] + 0.007142859f * SevenRows(snr, t, b);
  } else {
    // The noise is held through speech until the 140th speech hop in a row. It then follows by 20
    // percent per hop, or by 10 percent when the ratio is above thrHigh.
    if (snr->speechRun >= kSnrLongSpeech) {
      const double w = ratio <= snr->thrHigh ? 0.8 : 0.9;
      for (int b = 0; b < kSnrBands; ++b)
        noise[b] = static_cast<float>(w * noise[b] + (1.0 - w) * (SevenRows(snr, t, b) / 7.0f));
    }
    snr->speechRun += 1;
  }

  HistoryValueWrapper_push(&snr->ratioHist, ratio);
  const float S = HistoryValueWrapper_sum(&snr->ratioHist);

  if (noiseLike && snr->prevSpeech == 1) {
    // Positions count from 1 and the length includes both ends. Speech starting at t = 30 and
    // noise at t = 50 give start 31, end 51 and length 21.
    snr->speechEnd = t + 1;
    snr->speechLength = t - snr->speechStart + 2;
  } else if (!noiseLike && snr->prevSpeech == 0) {
    snr->speechStart = t + 1;
  }

  const double pushed = std::min(t + 1, kSnrRatioHistory);
  // The added 0.000625 keeps the logarithm's argument above 0; with S at 0 the result is about -32
  // dB and is raised to -5. An S / pushed of 160 gives about 10 dB.
  const double db = 10.0 * std::log10(0.0625 * S / pushed + 0.000625);
  snr->snrDb = db < -5.000000238418579 ? -5.0f : static_cast<float>(db);

  // Learning, reset and the next switch to partial all expect the full form.
  NoiseBuffer_switch_full(&snr->noise);
  snr->prevSpeech = noiseLike ? 0 : 1;
  return 1;
}

// ---- speech count ----

int SpeechCountComputer_init(SpeechCntComputer* sc) {
  *sc = SpeechCntComputer{};
  sc->vadThdInDb = PD_find_sk_default_float(kSection, "CFG_vadThdInDb", 8.0f);
  sc->initNoiseEstLength = PD_find_sk_default_float(kSection, "CFG_initNoiseEstLength", 40.0f);
  // From the dictionary file: it becomes a hop count.
  const float length = sc->initNoiseEstLength;
  // Checked before the cast, since converting an out-of-range float to an integer is undefined.
  // NaN fails too, and a fraction is dropped: 40.7 gives 40 hops.
  CHECK((length >= 0.0f && length < 2147483647.0f));
  sc->thresholdDb = sc->vadThdInDb;
  sc->initFrames = static_cast<int32_t>(length);
  return 1;
}

int SpeechCountComputer_apply(SpeechCntComputer* sc, const short* pcm, int* outCount) {
  const int t = sc->frameIndex;
  float sumAbs = 0.0f;
  for (int i = 0; i < kSpeechCntHop; ++i) {
    const auto x = static_cast<float>(pcm[i]);
    // First-order high-pass whose state carries over between hops. From a cleared state two
    // samples of 100 give 100 and 87.5.
    const float y = x + std::fma(0.875f, sc->yPrev, -sc->xPrev);
    sc->xPrev = x;
    sc->yPrev = y;
    sc->frame[i] = y;
    sumAbs += std::fabs(y);
  }
  const float e = sumAbs * 0.00625f;
  // Converts decibels to an amplitude factor, 10^(dB / 20), by way of log2(10). The default 8 dB
  // gives about 2.51.
  const auto thr = static_cast<float>(std::exp2(0.05 * sc->thresholdDb * 3.321928094887362));

  // Builds the mean energy of the first initFrames hops. With initFrames at 0 the condition is
  // false and no division takes place.
  if (t < sc->initFrames) sc->noiseLevel += e / static_cast<float>(sc->initFrames);
  sc->energyRing[t % kSpeechCntRing] = e;

  // With the default 40 the first decision falls at t = 41, after the initial noise level is
  // complete.
  const int limit = sc->initFrames >= 20 ? sc->initFrames : kSpeechCntRing;
  bool speech = true;  // before the first decision the speech rules see a count of 0
  if (t > limit) {
    float sum = 0.0f;
    for (float v : sc->energyRing) sum += v;
    const float avg = sum * (1.0f / kSpeechCntRing);
    // The small constant prevents a division by 0 after digital silence. At 8 dB and a noise level
    // of 100 the ring's mean has to reach about 251.
    speech = avg / (sc->noiseLevel + 1e-5f) >= thr;
    if (speech) {
      sc->nonSpeechRun = 0;
      sc->speechCount += 1;
      sc->speechFlag = 1;
    }
  }
  int result = 0;
  if (speech) {
    if (sc->speechCount >= 300) {
      // 0.0028571403 is 0.02 / 7, so the level moves 2 percent of the way to the mean of seven
      // older energies. A sound that goes on long enough is thereby absorbed into the noise.
      sc->noiseLevel = 0.98f * sc->noiseLevel + 0.0028571403f * SevenSlots(sc, t);
    } else if (sc->speechCount >= 150) {
      float all = 0.0f;
      for (float v : sc->energyRing) all += v;
      sc->noiseLevel = 0.98f * sc->noiseLevel + 0.01999998f * std::min(32768.0f, all);
    }
    result = sc->speechCount;
  } else {
    // A single hop below the threshold ends the run, so the reported count covers consecutive
    // speech hops and restarts at 1.
    sc->speechCount = 0;
    sc->speechFlag = 0;
    sc->nonSpeechRun += 1;
    sc->noiseLevel = 0.98f * sc->noiseLevel + 0.0028571403f * SevenSlots(sc, t);
  }
  sc->frameIndex += 1;
  *outCount = result;
  return 1;
}
