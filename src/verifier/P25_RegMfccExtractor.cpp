#include "verifier/P25_RegMfccExtractor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"

namespace {

constexpr double kPreEmphasis = 0.97;
constexpr double kDcPole = 0.999;
constexpr double kTwoPi = 6.28318530717958;
// The natural log of this floor is about -50, so LogOrFloor passes from std::log to kLogOfFloor
// without a visible jump. The two constants have to change together.
constexpr double kLogFloor = 1.9287e-22;
constexpr float kLogOfFloor = -50.0f;
constexpr float kMelHigh = 2840.023f;                   // mel(8000 Hz)
constexpr double kMelToLog2Hz = 0.0012801264334826059;  // log2(10) / 2595
constexpr int kMelMaxWindows = 256;
constexpr float kReverbWeight = 0.06f;
constexpr float kReverbSmoothing = 0.9487f;
constexpr int kReverbStartBin = 2;

// Zero, negative and NaN inputs fail the comparison and give -50, so std::log is not reached with
// them.
float LogOrFloor(float v) {
  const double d = v;
  return d >= kLogFloor ? static_cast<float>(std::log(d)) : kLogOfFloor;
}

// The windowCount + 2 edge bins of the bank, evenly spaced in mel.
void MelEdgeBins(int* bins, int fftSize, int windowCount, float lowHz) {
  // For the 20 Hz passed by BuildParts this is about 31.75 mel. Its 40 windows have 42 edges,
  // hence 41 steps of about 68.49 mel each.
  const auto mlo = static_cast<float>(2595.0 * std::log10(1.0 + lowHz / 700.0));
  const float step = (kMelHigh - mlo) * (1.0f / static_cast<float>(windowCount + 1));
  // 6.25e-5 is 1 / 16000, so a 512-point FFT has 0.032 bins per Hz. 20 Hz is 0.64 and rounds to
  // bin 1, and the top edge at 8000 Hz lands on bin 256, the last magnitude.
  const auto bins_per_hz = static_cast<float>(fftSize * 6.25e-5);
  for (int i = 0; i < windowCount + 2; ++i) {
    const float mel = std::fma(step, static_cast<float>(i), mlo);
    const double hz = 700.0 * (std::exp2(static_cast<double>(mel) * kMelToLog2Hz) - 1.0);
    bins[i] = static_cast<int>(static_cast<double>(static_cast<float>(hz) * bins_per_hz) + 0.5);
  }
}

// Window i rises from edge i to 1 at edge i + 1 and falls to edge i + 2; neither
// end weight is 0. The checks compare with the compiler's null so that the logged
// and the thrown text agree.
void InitStartMelWindow(MelWindow* head, int fftSize, int windowCount, float lowHz) {
  int bins[kMelMaxWindows + 2];
  MelEdgeBins(bins, fftSize, windowCount, lowHz);
  *head = MelWindow{};
  MelWindow* win1 = head;
  for (int i = 0; i < windowCount; ++i) {
    // Rounding may merge neighbouring edges at low frequencies, which is accepted; a falling pair
    // would make the lengths below wrong.
    CHECK((bins[i] <= bins[i + 1] && bins[i + 1] <= bins[i + 2]));
    if (i > 0) {
      MelWindow* win2 = nullptr;
      MEM_CALLOC(win2, 1, sizeof(MelWindow));
      CHECK((win2 != __null));
      // The node joins the chain before its coefficients are allocated, so MelWindow_release can
      // reach it when a later step throws.
      win1->next = win2;
      win1 = win2;
    }
    win1->start = bins[i];
    // Both outer edges belong to the window. With edges 1, 2 and 4, the first window from 20 Hz,
    // len is 4, a is 1 and g is 3, and the weights become 1/2, 1, 2/3 and 1/3.
    win1->len = bins[i + 2] - bins[i] + 1;
    MEM_MALLOC(win1->coef, static_cast<size_t>(win1->len) * sizeof(float));
    CHECK((win1->coef != __null));
    const int a = bins[i + 1] - win1->start;
    const int g = win1->len - a;
    for (int j = 0; j <= a; ++j)
      win1->coef[j] = static_cast<float>(j + 1) / static_cast<float>(a + 1);
    // Starts at 1 because the rising loop has already written the peak. When edges merge, one side
    // or both are empty and the peak of 1 remains.
    for (int k = 1; k < g; ++k)
      win1->coef[a + k] = static_cast<float>(g - k) / static_cast<float>(g);
  }
}

bool AnyNonZero(const short* pcm, int n) {
  for (int i = 0; i < n; ++i) {
    if (pcm[i] != 0) return true;
  }
  return false;
}

// The float path of one call; mode picks mel windows, fixed-point values or bins.
void FloatStep(RegMfccExtractor* ex, const short* pcm, int n, RegFeature* feature, int* firstVoiced,
               int32_t mode) {
  // The push also runs on the priming call, because the next frame needs this history. logMel
  // keeps its old values on that call.
  DcRemovalSigBuffer_push(&ex->dcBuf, pcm, n);
  if (ex->applyCount != 0) {
    float* frame = ex->frame;
    std::fill(frame, frame + kRegFftSize + 1, 0.0f);
    const float* s = DcRemovalSigBuffer_ptr(&ex->dcBuf);
    // s[0] is the filtered sample just before the frame and s[400] the newest one; the raw sample
    // in s[401] is left out.
    for (int i = 0; i < kRegFrameLength; ++i)
      frame[i] = static_cast<float>(static_cast<double>(s[i + 1]) -
                                    kPreEmphasis * static_cast<double>(s[i]));
    MfccHamming_apply(&ex->hammingWin, frame, kRegFrameLength, frame);
    AmplitudeComputer_apply(&ex->amp, frame, kRegFrameLength, frame);
    // applyCount is still the zero-based index of this call, at least 21 here, so a 0 in
    // *firstVoiced can stand for not yet set.
    if (ex->applyCount >= kRegWarmupCalls) {
      if (firstVoiced != nullptr && *firstVoiced == 0 && AnyNonZero(pcm, n))
        *firstVoiced = ex->applyCount;
      // Has to run before the mel step, which writes its sums over the low bins.
      ReverbDetector_apply(&ex->reverb, frame);
    }
    if (mode == kRegFloatMel) MelWindow_apply(&ex->mel, frame);
    for (int i = 0; i < kRegMelBands; ++i) {
      // Fixed-point values are scaled and get no further log: 4194304 becomes 1.0.
      feature->logMel[i] = mode == kRegFixedMel ? static_cast<float>(ex->fxFrame[i]) * 0x1p-22f
                                                : LogOrFloor(frame[i]);
    }
  }
  feature->frameCount += 1;
  ex->applyCount += 1;
}

// Both cursors point into this extractor's own fxSig, so a copy made by plain assignment would
// still point into the source.
void ResetFixedPointState(RegMfccExtractor* ex) {
  std::memset(ex->fxSig, 0, sizeof(ex->fxSig));
  std::memset(ex->fxFrame, 0, sizeof(ex->fxFrame));
  std::memset(ex->fxSpec, 0, sizeof(ex->fxSpec));
  ex->fxSigCur = ex->fxSig;
  ex->fxCopyCur = ex->fxSig;
}

// Clears signal history, statistics and FFT scratch. The Hamming and mel weights are constant
// after init and need no reset.
void ResetParts(RegMfccExtractor* ex) {
  DcRemovalSigBuffer_reset(&ex->dcBuf);
  ReverbDetector_reset(&ex->reverb);
  AmplitudeComputer_reset(&ex->amp);
}

// Builds the five parts; a failure gives back what was built.
void BuildParts(RegMfccExtractor* ex) {
  *ex = RegMfccExtractor{};
  // The struct was cleared first, so parts not yet built have null pointers, which their release
  // functions skip. That lets the handler below release everything whichever init threw.
  try {
    MelWindow_init(&ex->mel, 13, kRegFftSize, kRegMelBands, 20.0f);
    MfccHamming_init(&ex->hammingWin, kRegFrameLength);
    DcRemovalSigBuffer_init(&ex->dcBuf, kRegFrameLength);
    // Four slots make the detector look back three hops.
    ReverbDetector_init(&ex->reverb, 4, kRegFftSize);
    AmplitudeComputer_init(&ex->amp, kRegFftOrder);
  } catch (...) {
    RegMfccExtractor_release(ex);
    throw;
  }
}

}  // namespace

// ---- extractor ----

int RegMfccExtractor_v2_init(RegMfccExtractor* extractor) {
  // BuildParts overwrites the struct without freeing anything, so an extractor that is already
  // built has to be released first.
  BuildParts(extractor);
  ResetFixedPointState(extractor);
  // Another mode has to be set after init, as this line would undo an earlier choice.
  extractor->fixedMode = kRegFloatMel;
  extractor->applyCount = 0;
  ResetParts(extractor);
  return 1;
}

int RegMfccExtractor_v2_reset(RegMfccExtractor* extractor) {
  extractor->applyCount = 0;
  ResetParts(extractor);
  ResetFixedPointState(extractor);
  return 1;
}

int RegMfccExtractor_v2_apply(RegMfccExtractor* extractor, const short* pcm, int n,
                              RegFeature* feature, int* firstVoiced) {
  CHECK((n >= 0 && n <= 400));
  // The float step runs in the fixed mode too: it gathers the statistics, advances applyCount and,
  // after the priming call, reads the fxFrame values this step has left. Swapping the two would
  // give it the previous hop's values.
  if (extractor->fixedMode == kRegFixedMel)
    RegMfccExtractor_fixedPointStep(extractor, pcm, feature);
  FloatStep(extractor, pcm, n, feature, firstVoiced, extractor->fixedMode);
  return 1;
}

// The parts clear their pointers after freeing, so a second release finds nothing to free. The
// struct itself stays with the caller.
int RegMfccExtractor_release(RegMfccExtractor* extractor) {
  MelWindow_release(&extractor->mel);
  MfccHamming_release(&extractor->hammingWin);
  DcRemovalSigBuffer_release(&extractor->dcBuf);
  ReverbDetector_release(&extractor->reverb);
  AmplitudeComputer_release(&extractor->amp);
  return 1;
}

// Leaves the fixed-point cursors null from the cleared struct. That is enough here because
// RegMfccExtractor_apply passes kRegFloatMel and does not reach the fixed-point arrays.
int RegMfccExtractor_init(RegMfccExtractor* extractor) {
  BuildParts(extractor);
  ResetParts(extractor);
  extractor->applyCount = 0;
  return 1;
}

int RegMfccExtractor_reset(RegMfccExtractor* extractor) {
  extractor->applyCount = 0;
  ResetParts(extractor);
  return 1;
}

int RegMfccExtractor_apply(RegMfccExtractor* extractor, const short* pcm, int n,
                           RegFeature* feature, int* firstVoiced) {
  CHECK((n >= 0 && n <= 400));
  FloatStep(extractor, pcm, n, feature, firstVoiced, kRegFloatMel);
  return 1;
}

int RegMfccExtractor_isFirstWorkingApply(const RegMfccExtractor* extractor) {
  return extractor->applyCount == 1 ? 1 : 0;
}

// ---- DC removal ----

int DcRemovalSigBuffer_init(DcRemovalSigBuffer* buff, int frameLength) {
  CHECK((frameLength >= 1 && frameLength <= 4096));
  // The two extra slots hold the filtered sample before the frame, needed by pre-emphasis, and the
  // newest raw sample, needed by the filter at the next push.
  buff->size = frameLength + 2;
  buff->mem = nullptr;
  MEM_CALLOC(buff->mem, static_cast<size_t>(buff->size), sizeof(float));
  CHECK((buff->mem) != NULL);
  return 1;
}

int DcRemovalSigBuffer_reset(DcRemovalSigBuffer* buff) {
  if (buff->mem != nullptr) std::fill(buff->mem, buff->mem + buff->size, 0.0f);
  return 1;
}

float* DcRemovalSigBuffer_ptr(DcRemovalSigBuffer* buff) { return buff->mem; }

// Slides the buffer by n and filters the new samples with y[j] = x[j] - x[j-1] + 0.999 * y[j-1],
// keeping the filter state in the buffer itself. From a cleared buffer two samples of 100 give 100
// and 99.9, so a constant offset fades out.
int DcRemovalSigBuffer_push(DcRemovalSigBuffer* buff, const short* pcm, int n) {
  CHECK((n >= 0 && n <= buff->size - 2));
  if (n == 0) return 1;
  float* m = buff->mem;
  const int size = buff->size;
  // The ranges can overlap, hence memmove. With size 402 and n 160, 242 floats move down and the
  // raw samples fill slots 242 to 401.
  std::memmove(m, m + n, static_cast<size_t>(size - n) * sizeof(float));
  for (int j = 0; j < n; ++j) m[size - n + j] = static_cast<float>(pcm[j]);
  // Each output takes the slot of the raw sample before it, already consumed.
  float y = m[size - n - 2];
  // After the move the last filtered and the last raw value lie just below the new samples. The
  // limit of size - 2 on n keeps both in the buffer.
  float x = m[size - n - 1];
  for (int j = 0; j < n; ++j) {
    const float xj = m[size - n + j];
    const float yj =
        static_cast<float>(std::fma(kDcPole, static_cast<double>(y), static_cast<double>(xj - x)));
    // In the example the outputs fill slots 241 to 400, and slot 401 keeps its raw sample for the
    // next push.
    m[size - n - 1 + j] = yj;
    y = yj;
    x = xj;
  }
  return 1;
}

int DcRemovalSigBuffer_release(DcRemovalSigBuffer* buff) {
  if (buff->mem != nullptr) MEM_FREE(buff->mem);
  buff->mem = nullptr;
  buff->size = 0;
  return 1;
}

// ---- Hamming window ----

int MfccHamming_init(MfccHamming* hamming, int n) {
  CHECK((n >= 2 && n <= 4096));
  hamming->half = n / 2;
  hamming->win = nullptr;
  MEM_MALLOC(hamming->win, static_cast<size_t>(hamming->half) * sizeof(float));
  for (int i = 0; i < hamming->half; ++i) {
    // The end weight is 0.54 - 0.46 = 0.08. Dividing by n - 1 makes the last sample mirror the
    // first.
    hamming->win[i] =
        static_cast<float>(0.54 - 0.46 * std::cos(kTwoPi * i / static_cast<double>(n - 1)));
  }
  return 1;
}

int MfccHamming_apply(const MfccHamming* hamming, const float* in, int n, float* out) {
  if (n != 2 * hamming->half) return 0;
  for (int i = 0; i < hamming->half; ++i) out[i] = hamming->win[i] * in[i];
  // For n = 400, sample 200 takes win[199] and sample 399 takes win[0].
  for (int i = hamming->half; i < n; ++i) out[i] = hamming->win[n - 1 - i] * in[i];
  return 1;
}

int MfccHamming_release(MfccHamming* hamming) {
  hamming->half = 0;
  if (hamming->win != nullptr) MEM_FREE(hamming->win);
  hamming->win = nullptr;
  return 1;
}

// ---- spectrum ----

int AmplitudeComputer_init(AmplitudeComputer* cpt, int order) {
  CHECK((order >= 1 && order <= 10));
  cpt->order = order;
  cpt->size = (1 << order) + 1;
  cpt->buff = nullptr;
  MEM_CALLOC(cpt->buff, static_cast<size_t>(cpt->size), sizeof(float));
  CHECK((cpt->buff) != NULL);
  return 1;
}

int AmplitudeComputer_reset(AmplitudeComputer* cpt) {
  if (cpt->buff != nullptr) std::fill(cpt->buff, cpt->buff + cpt->size, 0.0f);
  return 1;
}

int AmplitudeComputer_apply(AmplitudeComputer* cpt, const float* in, int inLen, float* out) {
  CHECK((inLen >= 0 && inLen <= cpt->size));
  const int N = 1 << cpt->order;
  float* x = cpt->buff;
  std::fill(x, x + cpt->size, 0.0f);
  std::copy(in, in + inLen, x);
  ToSpectrum(x, N, cpt->order);
  SpectrumMagnitudes(x, out, N);
  return 1;
}

int AmplitudeComputer_release(AmplitudeComputer* cpt) {
  if (cpt->buff != nullptr) MEM_FREE(cpt->buff);
  cpt->buff = nullptr;
  cpt->size = 0;
  cpt->order = 0;
  return 1;
}

// ---- mel windows ----

int MelWindow_init(MelWindow* mel, int, int fftSize, int windowCount, float lowHz) {
  // The window limit also bounds the fixed edge array in InitStartMelWindow.
  CHECK((fftSize >= 2 && fftSize <= 4096 && windowCount >= 1 && windowCount <= kMelMaxWindows));
  InitStartMelWindow(mel, fftSize, windowCount, lowHz);
  return 1;
}

int MelWindow_apply(MelWindow* mel, float* spectrum) {
  ApplyMelFilter(spectrum, mel);
  return 1;
}

int MelWindow_release(MelWindow* mel) {
  // The head is a member of its owner, so the nodes after it are freed while the head loses its
  // coefficients and is cleared.
  MelWindow* node = mel->next;
  while (node != nullptr) {
    MelWindow* next = node->next;
    if (node->coef != nullptr) MEM_FREE(node->coef);
    MEM_FREE(node);
    node = next;
  }
  if (mel->coef != nullptr) MEM_FREE(mel->coef);
  *mel = MelWindow{};
  return 1;
}

void _MelWindow_apply(MelWindowStruct* mel, float* spectrum) { ApplyMelFilter(spectrum, mel); }

int _MelWindow_release(MelWindowStruct* mel) { return MelWindow_release(mel); }

// ---- bin ring ----

int BinCircularBuffer_init(BinCircularBuffer* ring, int bins, int frames) {
  *ring = BinCircularBuffer{};
  // cur, nxt and last need three different slots. The ring left behind here has null data, which
  // ReverbDetector_apply checks for.
  if (frames < 3) return 0;
  CHECK((bins >= 1 && bins <= 4096 && frames <= 64));
  ring->bins = bins;
  ring->frames = frames;
  ring->size = bins * frames;
  MEM_CALLOC(ring->data, static_cast<size_t>(ring->size), sizeof(float));
  BinCircularBuffer_reset(ring);
  return 1;
}

int BinCircularBuffer_reset(BinCircularBuffer* ring) {
  if (ring->data != nullptr) std::fill(ring->data, ring->data + ring->size, 0.0f);
  ring->cur = 0;
  ring->nxt = ring->bins;
  ring->last = 2 * ring->bins;
  return 1;
}

int BinCircularBuffer_release(BinCircularBuffer* ring) {
  if (ring->data != nullptr) MEM_FREE(ring->data);
  *ring = BinCircularBuffer{};
  return 1;
}

float* BinCircularBuffer_curBins(BinCircularBuffer* ring) { return ring->data + ring->cur; }

float* BinCircularBuffer_nxtBins(BinCircularBuffer* ring) { return ring->data + ring->nxt; }

float* BinCircularBuffer_lastBins(BinCircularBuffer* ring) { return ring->data + ring->last; }

// Steps the three offsets on by one slot, wrapping the leading one at the end. Four slots of 257
// bins start at 0, 257 and 514, then give 257, 514, 771 and next 514, 771, 0.
void BinCircularBuffer_shift(BinCircularBuffer* ring) {
  ring->cur = ring->nxt;
  ring->nxt = ring->last;
  ring->last = ring->last + ring->bins < ring->size ? ring->last + ring->bins : 0;
}

// ---- reverberation statistics ----

namespace {

void ClearStatistics(ReverbDetector* detector) {
  detector->hopCount = 0;
  detector->directFrames = 0.0f;
  detector->directRatio = 0.0f;
  detector->magSum = 0.0f;
  detector->magMean = 0.0f;
}

}  // namespace

int ReverbDetector_init(ReverbDetector* detector, int frames, int fftSize) {
  detector->reverbWeight = kReverbWeight;
  detector->smoothing = kReverbSmoothing;
  detector->startBin = kReverbStartBin;
  detector->endBin = fftSize / 2 + 1;
  BinCircularBuffer_init(&detector->ring, detector->endBin, frames);
  ClearStatistics(detector);
  BinCircularBuffer_reset(&detector->ring);
  return 1;
}

int ReverbDetector_reset(ReverbDetector* detector) {
  ClearStatistics(detector);
  BinCircularBuffer_reset(&detector->ring);
  return 1;
}

int ReverbDetector_release(ReverbDetector* detector) {
  BinCircularBuffer_release(&detector->ring);
  return 1;
}

// Judges a hop direct when its magnitude sum exceeds the late energy expected from the oldest
// smoothed spectrum in the ring, then updates the running ratio and mean.
void ReverbDetector_apply(ReverbDetector* detector, float* mag) {
  // A ring of fewer than 3 frames has no storage.
  CHECK((detector->ring.data) != NULL);
  detector->hopCount += 1;
  BinCircularBuffer* ring = &detector->ring;
  const float* L = BinCircularBuffer_lastBins(ring);
  const float* C = BinCircularBuffer_curBins(ring);
  float* X = BinCircularBuffer_nxtBins(ring);
  const float s = detector->smoothing;
  float direct = 0.0f;
  float late = 0.0f;
  for (int i = detector->startBin; i < detector->endBin; ++i) {
    const double power = static_cast<double>(mag[i]) * static_cast<double>(mag[i]);
    // One-pole smoothing of the power with weights 0.0513 and 0.9487. A steady magnitude of 10
    // gives 5.13 from a cleared slot and settles at 100.
    X[i] = static_cast<float>((power - static_cast<double>(s) * power) +
                              static_cast<double>(C[i] * s));
    direct += mag[i];
    // The square root of 0.06 is about 0.245, so after a steady sound a hop fails the test below
    // once its sum falls under roughly a quarter of the earlier level.
    late += std::sqrt(L[i] * detector->reverbWeight);
  }
  BinCircularBuffer_shift(ring);
  // Digital silence is not counted as direct, yet it still raises hopCount and so lowers the
  // ratio.
  if (direct > late) detector->directFrames += 1.0f;
  const auto hops = static_cast<float>(detector->hopCount);
  detector->directRatio = detector->directFrames / hops;
  detector->magSum += direct;
  detector->magMean = detector->magSum / hops;
}
