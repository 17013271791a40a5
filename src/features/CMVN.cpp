#include "features/CMVN.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/Check.h"
#include "common/Logger.h"
#include "common/MemoryChecker.h"

namespace {

// At or below this variance the sliding rule divides by the deviation floored at
// its square root, 2^-11: a constant dimension gives 0, not 0/0, and the result
// goes on from the division above the floor instead of jumping 2048-fold (a
// scale of 2^22 made near-constant dimensions thousands of deviations wide).
constexpr float kSlidingVarFloor = 0x1p-22f;
constexpr double kSlidingScale = 2048.0;  // 1 / sqrt(kSlidingVarFloor)

// Cumulative rule: a variance this small is taken as a deviation of 1e-10.
constexpr double kCumulativeTinyVar = 1e-20;
constexpr double kCumulativeTinyDev = 1e-10;

constexpr size_t kNameCapacity = 1024;

// A negative size would become a huge size_t in the allocations and loops, so it counts as 0.
size_t Count(int n) { return n > 0 ? static_cast<size_t>(n) : 0; }

float* TakeZeroed(size_t count) {
  float* p = nullptr;
  // At least one element is requested, as calloc may return null for a size of 0.
  MEM_CALLOC(p, count == 0 ? 1 : count, sizeof(float));
  return p;
}

// Two zeroed arrays of count floats; the first goes back when the second cannot be had.
void TakeZeroedPair(size_t count, float*& first, float*& second) {
  first = TakeZeroed(count);
  try {
    second = TakeZeroed(count);
  } catch (...) {
    MEM_FREE(first);
    throw;
  }
}

inline float SlidingRule(float x, double m, float v) {
  const double d = static_cast<double>(x) - m;
  // A NaN variance fails the comparison and takes the scaling branch.
  if (v > kSlidingVarFloor) return static_cast<float>(d / static_cast<double>(std::sqrt(v)));
  return static_cast<float>(d * kSlidingScale);
}

// The running float sums cancel when a dimension barely moves: their variance can
// come out at the floor or below zero while the values still spread (z-scores of
// 1e5 where a window allows at most sqrt(n - 1)), or several times too small, and
// their mean drifts off an exact constant. Each step leaves about 2^-24 of the
// squared mean; a variance below 2^-16 of it, a few hundred such steps, or at the
// floor is taken again from the ring.
bool RunningVarianceHolds(float v, float mean) {
  return v > kSlidingVarFloor && v > mean * mean * 0x1p-16f;
}

// The window's own moments of dimension d, in double and in two passes over the
// ring; left as they are while the ring holds no frame.
void WindowMoments(const CMVN_stats_struct* stats, size_t d, double* mean, float* var) {
  const int n = stats->frame_count < stats->window ? stats->frame_count : stats->window;
  if (n <= 0) return;
  const size_t dim = Count(stats->dim);
  const float* ring = stats->history + d;
  double sum = 0.0;
  for (int k = 0; k < n; ++k) sum += ring[static_cast<size_t>(k) * dim];
  *mean = sum / n;
  double sum_sq = 0.0;
  for (int k = 0; k < n; ++k) {
    const double dev = ring[static_cast<size_t>(k) * dim] - *mean;
    sum_sq += dev * dev;
  }
  *var = static_cast<float>(sum_sq / n);
}

// Rounding can push the variance of a constant dimension to 0 or below; such a value, or NaN,
// leaves the frame centred but unscaled. Positive variances give a deviation of at least 1e-10,
// since sqrt(1e-20) is 1e-10.
inline float CumulativeRule(float x, float m, float v) {
  const float d = x - m;
  if (!(v > 0.0f)) return d;
  const double s = v < kCumulativeTinyVar ? kCumulativeTinyDev : std::sqrt(static_cast<double>(v));
  return static_cast<float>(static_cast<double>(d) / s);
}

// Like the cumulative rule but without the floor, so a tiny positive variance is used as it is.
inline float UtteranceRule(float x, float m, float v) {
  const float d = x - m;
  if (!(v > 0.0f)) return d;
  return static_cast<float>(static_cast<double>(d) / std::sqrt(static_cast<double>(v)));
}

// Stays in float throughout, so its last bits can differ from those of UtteranceRule. The two are
// not interchangeable where results must match exactly.
inline float CentredRule(float x, float m, float v) {
  const float d = x - m;
  if (!(v > 0.0f)) return d;
  return d / std::sqrt(v);
}

// The moment arrays, and the ring when the record has a window; on failure what was
// taken goes back before the exception leaves.
void TakeArrays(CMVN_stats_struct* stats) {
  const size_t dim = Count(stats->dim);
  try {
    stats->mean = TakeZeroed(dim);
    stats->var = TakeZeroed(dim);
    stats->sum = TakeZeroed(dim);
    stats->sum_square = TakeZeroed(dim);
    // A window of 0 marks a cumulative record, which has no ring.
    if (stats->window > 0) stats->history = TakeZeroed(Count(stats->window) * dim);
  } catch (...) {
    // Relies on the init functions having set all pointers to null first, so that arrays not yet
    // taken are skipped.
    release_CMVN_stats(stats);
    throw;
  }
}

// The shape fields and the moments; the frame count and the ring are the caller's.
void CopyMoments(CMVN_stats_struct* dst, const CMVN_stats_struct* src) {
  const size_t dim = Count(src->dim);
  dst->dim = src->dim;
  dst->window = src->window;
  dst->left_context = src->left_context;
  std::memcpy(dst->mean, src->mean, dim * sizeof(float));
  std::memcpy(dst->var, src->var, dim * sizeof(float));
  std::memcpy(dst->sum, src->sum, dim * sizeof(float));
  std::memcpy(dst->sum_square, src->sum_square, dim * sizeof(float));
}

// Frames [first, end) of the stream, normalised from their ring copies with the
// window that the record holds; frame f goes to row (f - base) mod rows. Where a
// dimension's running moments do not hold, it takes the window's own, decided once
// per dimension.
void EmitFromRing(float* out, int rows, int first, int end, int base,
                  const CMVN_stats_struct* stats) {
  const size_t dim = Count(stats->dim);
  bool hold = true;
  for (size_t d = 0; d < dim && hold; ++d) hold = RunningVarianceHolds(stats->var[d], stats->mean[d]);
  if (hold) {
    for (int f = first; f < end; ++f) {
      const float* src = stats->history + static_cast<size_t>(f % stats->window) * dim;
      float* dst = out + static_cast<size_t>((f - base) % rows) * dim;
      for (size_t d = 0; d < dim; ++d) dst[d] = SlidingRule(src[d], stats->mean[d], stats->var[d]);
    }
    return;
  }
  for (size_t d = 0; d < dim; ++d) {
    double mean = stats->mean[d];
    float var = stats->var[d];
    if (!RunningVarianceHolds(var, stats->mean[d])) WindowMoments(stats, d, &mean, &var);
    for (int f = first; f < end; ++f) {
      const float x = stats->history[static_cast<size_t>(f % stats->window) * dim + d];
      out[static_cast<size_t>((f - base) % rows) * dim + d] = SlidingRule(x, mean, var);
    }
  }
}

// Closes a file that a failing check leaves behind; the regular close goes
// through the close check once the guard is disarmed.
class CloseOnThrow {
 public:
  // Holds a reference to the caller's pointer, so the destructor sees its value at that moment.
  explicit CloseOnThrow(FILE*& f) : f_(f) {}
  ~CloseOnThrow() {
    if (armed_ && f_ != nullptr) std::fclose(f_);
  }
  CloseOnThrow(const CloseOnThrow&) = delete;
  CloseOnThrow& operator=(const CloseOnThrow&) = delete;
  void disarm() { armed_ = false; }

 private:
  FILE*& f_;
  bool armed_ = true;
};

}  // namespace

int init_CMVN_stats(CMVN_stats_struct* stats, int dim, int window, int left_context) {
  CHECK((dim > 0));
  CHECK((window > 0));
  CHECK((left_context >= 0));
  // A left context below the window keeps the emitted frame inside the ring: with window 5 and
  // left context 2, a frame leaves when the second one after it arrives.
  CHECK((left_context < window));
  *stats =
      CMVN_stats_struct{0, dim, window, left_context, nullptr, nullptr, nullptr, nullptr, nullptr};
  TakeArrays(stats);
  return 1;
}

// Sets window to 0, which makes the sliding functions refuse the record.
int init_CMVN_stats_no_history(CMVN_stats_struct* stats, int dim) {
  CHECK((dim > 0));
  *stats = CMVN_stats_struct{0, dim, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  TakeArrays(stats);
  return 1;
}

// The null tests let this serve a half-built record and one without a ring.
int release_CMVN_stats(CMVN_stats_struct* stats) {
  if (stats->mean != nullptr) MEM_FREE(stats->mean);
  if (stats->var != nullptr) MEM_FREE(stats->var);
  if (stats->sum != nullptr) MEM_FREE(stats->sum);
  if (stats->sum_square != nullptr) MEM_FREE(stats->sum_square);
  if (stats->history != nullptr) MEM_FREE(stats->history);
  return 1;
}

int reset_CMVN_stats(CMVN_stats_struct* stats) {
  const size_t dim = Count(stats->dim);
  stats->frame_count = 0;
  std::memset(stats->mean, 0, dim * sizeof(float));
  std::memset(stats->var, 0, dim * sizeof(float));
  std::memset(stats->sum, 0, dim * sizeof(float));
  std::memset(stats->sum_square, 0, dim * sizeof(float));
  // The ring must be cleared too: the update subtracts the old slot even during the first window,
  // and just a zero there leaves the sums right.
  if (stats->history != nullptr)
    std::memset(stats->history, 0, Count(stats->window) * dim * sizeof(float));
  return 1;
}

int copy_CMVN_stats(CMVN_stats_struct* dst, const CMVN_stats_struct* src) {
  // The checks precede the first write, so a refused copy leaves dst unchanged. A source without a
  // ring needs no matching window.
  CHECK((dst->dim == src->dim));
  if (src->history != nullptr) {
    CHECK((dst->window == src->window));
    CHECK((dst->history) != NULL);
  }
  // The count and the ring belong together, as frame_count mod window is the next slot to be
  // replaced.
  dst->frame_count = src->frame_count;
  CopyMoments(dst, src);
  if (src->history != nullptr) {
    std::memcpy(dst->history, src->history,
                Count(src->window) * Count(src->dim) * sizeof(float));
  } else if (dst->history != nullptr) {
    // The record becomes cumulative; its ring goes back to the tracker.
    MEM_FREE(dst->history);
  }
  return 1;
}

// Replaces the moments and the left context but keeps the frame count and ring of dst, so the
// position in its stream does not move.
int assign_CMVN_stats(CMVN_stats_struct* dst, const CMVN_stats_struct* src) {
  CHECK((dst->dim == src->dim));
  CHECK((dst->window == src->window));
  CopyMoments(dst, src);
  return 1;
}

int interpolate_CMVN_stats(CMVN_stats_struct* dst, const CMVN_stats_struct* src, float w) {
  CHECK((dst->dim == src->dim));
  // dst takes src's window, which must then index dst's ring; a cumulative dst has none.
  if (dst->history != nullptr) CHECK((dst->window == src->window));
  dst->dim = src->dim;
  dst->window = src->window;
  dst->left_context = src->left_context;
  const int n = dst->frame_count < src->window ? dst->frame_count : src->window;
  const float scale = w / static_cast<float>(src->frame_count);
  const float total = w + static_cast<float>(n);
  const size_t dim = Count(src->dim);
  for (size_t d = 0; d < dim; ++d) {
    dst->sum[d] += scale * src->sum[d];
    dst->sum_square[d] = std::fma(scale, src->sum_square[d], dst->sum_square[d]);
    dst->mean[d] = dst->sum[d] / total;
    const float mean_sq = dst->mean[d] * dst->mean[d];
    dst->var[d] = dst->sum_square[d] / total - mean_sq;
  }
  dst->frame_count = static_cast<int32_t>(total);
  return 1;
}

int PCMVN_update_frame_based(CMVN_stats_struct* stats, const float* frame) {
  // The sliding forms need a ring; a cumulative record has none.
  CHECK((stats->window > 0));
  const size_t dim = Count(stats->dim);
  const int window = stats->window;
  // The slot holds the frame that is leaving. With window 3, frame 3 takes slot 0, so the sums
  // lose frame 0 and cover frames 1 to 3.
  float* slot = stats->history + static_cast<size_t>(stats->frame_count % window) * dim;
  // Until the ring is full the divisor is the number of frames seen, this one included, so it is
  // at least 1.
  const float n = static_cast<float>(stats->frame_count < window ? stats->frame_count + 1 : window);
  for (size_t d = 0; d < dim; ++d) {
    const float x = frame[d];
    const float old = slot[d];
    stats->sum[d] += x;
    stats->sum[d] -= old;
    stats->sum_square[d] = std::fma(x, x, stats->sum_square[d]);
    stats->sum_square[d] = std::fma(-old, old, stats->sum_square[d]);
    const float mean = stats->sum[d] / n;
    stats->mean[d] = mean;
    stats->var[d] = std::fma(-mean, mean, stats->sum_square[d] / n);
  }
  // Written after the loop, which still needs the old values in order to subtract them.
  std::memcpy(slot, frame, dim * sizeof(float));
  stats->frame_count += 1;
  return 1;
}

int PCMVN_apply_frame_based(float* out, int* emitted, int* end, int rows, int cur,
                            const CMVN_stats_struct* stats) {
  CHECK((stats->window > 0));
  CHECK((rows > 0));
  const int window = stats->window;
  const int left = stats->left_context;
  *emitted = 0;
  *end = 0;
  if (cur < window - 1) return 1;
  if (cur == window - 1) {
    // The first full window also serves the frames before its centre.
    EmitFromRing(out, rows, 0, left + 1, 0, stats);
    *emitted = left + 1;
    *end = left + 1;
    return 1;
  }
  const int f = cur + 1 + left - window;
  EmitFromRing(out, rows, f, f + 1, 0, stats);
  *emitted = 1;
  *end = f + 1;
  return 1;
}

int PCMVN_apply_frame_based_last(float* out, int* emitted, int* end, int rows,
                                 const CMVN_stats_struct* stats) {
  CHECK((stats->window > 0));
  CHECK((rows > 0));
  const int count = stats->frame_count;
  const int window = stats->window;
  const int first = count < window ? 0 : count - window + stats->left_context + 1;
  EmitFromRing(out, rows, first, count, 0, stats);
  *emitted = count > first ? count - first : 0;
  *end = *emitted > 0 ? count : 0;
  return 1;
}

int PCMVN_apply_all_history(float* out, int* emitted, int* end, int rows,
                            const CMVN_stats_struct* stats) {
  CHECK((stats->window > 0));
  CHECK((rows > 0));
  const int count = stats->frame_count;
  const int n = count < stats->window ? count : stats->window;
  if (n > 0) EmitFromRing(out, rows, count - n, count, count - n, stats);
  *emitted = n > 0 ? n : 0;
  *end = *emitted;
  return 1;
}

int PCMVN_utterance_frame_by_frame(float* out, float* in, int dim, int frames, int window,
                                   int left_context) {
  CHECK((frames >= 0));
  CMVN_stats_struct stats;
  init_CMVN_stats(&stats, dim, window, left_context);
  // The record goes back to the tracker whatever a step below throws.
  try {
    int emitted = 0;
    int end = 0;
    // Frames are emitted from the ring and only once read, so out may be in.
    for (int i = 0; i < frames; ++i) {
      PCMVN_update_frame_based(&stats, in + static_cast<size_t>(i) * Count(dim));
      PCMVN_apply_frame_based(out, &emitted, &end, frames, i, &stats);
    }
    // An empty utterance has nothing to emit and no rows to emit into.
    if (frames > 0) PCMVN_apply_frame_based_last(out, &emitted, &end, frames, &stats);
  } catch (...) {
    release_CMVN_stats(&stats);
    throw;
  }
  release_CMVN_stats(&stats);
  return 1;
}

int CMVN_update_frame_based_no_history(CMVN_stats_struct* stats, const float* frame) {
  // Counted first, so that the divisor includes this frame and is 1 for the first one.
  stats->frame_count += 1;
  const float n = static_cast<float>(stats->frame_count);
  const size_t dim = Count(stats->dim);
  for (size_t d = 0; d < dim; ++d) {
    const float x = frame[d];
    stats->sum[d] += x;
    stats->sum_square[d] = std::fma(x, x, stats->sum_square[d]);
    const float mean = stats->sum[d] / n;
    stats->mean[d] = mean;
    const float mean_sq = mean * mean;
    stats->var[d] = stats->sum_square[d] / n - mean_sq;
  }
  return 1;
}

// Applies one set of moments to all the frames and does not update them. Each value depends on its
// own input alone, so out may be in.
int CMVN_apply_frame_based(float* out, const float* in, int frames,
                           const CMVN_stats_struct* stats) {
  if (frames <= 0 || stats->dim <= 0) return 1;
  const size_t dim = Count(stats->dim);
  for (size_t k = 0; k < Count(frames); ++k)
    for (size_t d = 0; d < dim; ++d)
      out[k * dim + d] = CumulativeRule(in[k * dim + d], stats->mean[d], stats->var[d]);
  return 1;
}

int CMVN_utterance(float* out, const float* in, int dim, int frames) {
  if (dim <= 0) return 1;
  const size_t width = Count(dim);
  float* mean = nullptr;
  float* var = nullptr;
  TakeZeroedPair(width, mean, var);
  // The sums are complete before the first output is written, so out may be in here too.
  for (size_t k = 0; k < Count(frames); ++k)
    for (size_t d = 0; d < width; ++d) {
      const float x = in[k * width + d];
      mean[d] += x;
      var[d] = std::fma(x, x, var[d]);
    }
  const float n = static_cast<float>(frames);
  for (size_t d = 0; d < width; ++d) {
    mean[d] = mean[d] / n;
    const float mean_sq = mean[d] * mean[d];
    var[d] = var[d] / n - mean_sq;
  }
  for (size_t k = 0; k < Count(frames); ++k)
    for (size_t d = 0; d < width; ++d)
      out[k * width + d] = UtteranceRule(in[k * width + d], mean[d], var[d]);
  MEM_FREE(var);
  MEM_FREE(mean);
  return 1;
}

int PCMVN_utterance(float* out, const float* in, int dim, int frames, int window) {
  CHECK((window >= 0));
  // In 64 bits: window + 1 overflows int for the largest window.
  if (static_cast<int64_t>(window) + 1 >= frames) return CMVN_utterance(out, in, dim, frames);
  if (dim <= 0) return 1;
  const size_t width = Count(dim);
  const size_t cells = Count(frames) * width;
  // Statistics of every frame first, so that out may be in.
  float* means = nullptr;
  float* vars = nullptr;
  TakeZeroedPair(cells, means, vars);
  const float inv = 1.0f / static_cast<float>(window + 1);
  for (int k = 0; k < frames; ++k) {
    // The window is centred where it fits and shifted inwards at the ends, so its length stays
    // window + 1. With 10 frames and window 4, frame 0 uses 0 to 4, frame 5 uses 3 to 7 and frame
    // 9 uses 5 to 9.
    int s = k - window / 2;
    if (s < 0) s = 0;
    if (s + window >= frames) s = frames - window - 1;
    float* mean = means + static_cast<size_t>(k) * width;
    float* var = vars + static_cast<size_t>(k) * width;
    // Summed afresh for each frame, so no rounding error carries over between frames, at a cost of
    // frames * (window + 1) * dim steps.
    for (int j = s; j <= s + window; ++j) {
      const float* x = in + static_cast<size_t>(j) * width;
      for (size_t d = 0; d < width; ++d) {
        mean[d] += x[d];
        var[d] = std::fma(x[d], x[d], var[d]);
      }
    }
    for (size_t d = 0; d < width; ++d) {
      mean[d] = mean[d] * inv;
      const float mean_sq = mean[d] * mean[d];
      var[d] = var[d] * inv - mean_sq;
    }
  }
  for (size_t i = 0; i < cells; ++i) out[i] = CentredRule(in[i], means[i], vars[i]);
  MEM_FREE(vars);
  MEM_FREE(means);
  return 1;
}

int loadKaldiCMVN(CMVN_stats_struct* stats, const char* path) {
  // The reader fills dim values of arrays that init has sized.
  CHECK((stats->dim > 0));
  FILE* cmvnFile = std::fopen(path, "r");
  CHECK_OPEN(cmvnFile, path);
  CloseOnThrow closer(cmvnFile);
  const int fileSize = getFileSizeByPtr(cmvnFile);
  CHECK_NOT_EMPTY(fileSize, path);

  char name[kNameCapacity];
  // The width leaves room for the terminator in the 1024 bytes. A result of -1 is the end of the
  // input, and 0 is text that does not convert.
  int rtn_val = std::fscanf(cmvnFile, "%1023s [", name);
  CHECK((rtn_val != (-1)));
  CHECK((rtn_val == 1));
  const size_t dim = Count(stats->dim);
  for (size_t d = 0; d < dim; ++d) {
    rtn_val = std::fscanf(cmvnFile, "%f", &stats->sum[d]);
    CHECK((rtn_val != (-1)));
    CHECK((rtn_val == 1));
  }
  double count = 0.0;
  // The text is a matrix of two rows and dim + 1 columns: the sums and the frame count, then the
  // squared sums. The last column of the second row is not read.
  rtn_val = std::fscanf(cmvnFile, "%lf", &count);
  CHECK((rtn_val != (-1)));
  CHECK((rtn_val == 1));
  // The count becomes an int; NaN and infinities fail the range too.
  CHECK((count >= -2147483648.0 && count <= 2147483647.0));
  stats->frame_count = static_cast<int32_t>(count);
  for (size_t d = 0; d < dim; ++d) {
    rtn_val = std::fscanf(cmvnFile, "%f", &stats->sum_square[d]);
    CHECK((rtn_val != (-1)));
    CHECK((rtn_val == 1));
  }

  const float n = static_cast<float>(stats->frame_count);
  for (size_t d = 0; d < dim; ++d) {
    stats->mean[d] = stats->sum[d] / n;
    const float mean_sq = stats->mean[d] * stats->mean[d];
    stats->var[d] = stats->sum_square[d] / n - mean_sq;
  }
  // Disarmed before the close, so that a failing close check does not close the same file twice.
  closer.disarm();
  CHECK_CLOSE(cmvnFile, path);
  return 1;
}

int writeKaldiCMVN(const CMVN_stats_struct* stats, const char* path, const char* name) {
  FILE* cmvnFile = std::fopen(path, "w");
  CHECK_OPEN(cmvnFile, path);
  CloseOnThrow closer(cmvnFile);
  const size_t dim = Count(stats->dim);
  // loadKaldiCMVN can read the name back if it is a single word of at most 1023 characters.
  int rtn_val = std::fprintf(cmvnFile, "%s [ \n ", name);
  CHECK((rtn_val != (-1)));
  for (size_t d = 0; d < dim; ++d) {
    // %f keeps six decimals, so a sum of 0.0000001 is written as 0.000000 and reading the file
    // back is not exact.
    rtn_val = std::fprintf(cmvnFile, " %f", static_cast<double>(stats->sum[d]));
    CHECK((rtn_val != (-1)));
  }
  rtn_val = std::fprintf(cmvnFile, " %d\n ", stats->frame_count);
  CHECK((rtn_val != (-1)));
  for (size_t d = 0; d < dim; ++d) {
    rtn_val = std::fprintf(cmvnFile, " %f", static_cast<double>(stats->sum_square[d]));
    CHECK((rtn_val != (-1)));
  }
  // The 0 fills the last column of the second row, which then has as many values as the first.
  rtn_val = std::fprintf(cmvnFile, " 0 ] \n");
  CHECK((rtn_val != (-1)));
  closer.disarm();
  CHECK_CLOSE(cmvnFile, path);
  return 1;
}
