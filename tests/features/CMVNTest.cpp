// CMVN: the streaming sliding window against a golden and a double-precision
// reference, the normalisation rules at their thresholds, the centred and
// cumulative forms, the statistics record, and the Kaldi text statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/MemoryChecker.h"
#include "features/CMVN.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/SlidingCmvnRecipe.h"
#include "support/TempDir.h"

namespace kiv::test {
namespace {

// Checks the sliding, centred, whole-utterance and cumulative normalisation against references
// computed here in double precision, a stored golden and a bit-exact recipe. Most outputs are
// filled with NaN beforehand, so that a value left unwritten fails the comparison. The tests of
// the statistics record drive init, update, apply and release by hand, and the Kaldi tests pass
// the record through text files. The fixtures compare the memory tracker and the open file count
// around each test, so a record has to be released before the base fixture's TearDown.
constexpr char kTag[] = "kivwordspot[---]";
constexpr char kSource[] = "src/features/CMVN.cpp";
// Expected to come out as exactly 0. MakeFrames fills it when the matrix has at least 8 columns;
// narrower ones have no constant column.
constexpr int kConstantColumn = 7;
constexpr float kConstantValue = 7.25f;  // dyadic: its sums are exact

// Every test runs with the tracker on and must hand back every block it took.
class Cmvn : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_ = OpenFdCount();
    ASSERT_EQ(memcheck_init_impl(KIV_SITE), 1);
  }
  void TearDown() override {
    EXPECT_EQ(memcheck_release_impl(KIV_SITE), 1) << "a block was left with the tracker";
    EXPECT_EQ(OpenFdCount(), fds_) << "a file was left open";
  }

  LogCapture log_;
  int fds_ = 0;
};

// frames x dim, row-major.
struct Matrix {
  int frames = 0;
  int dim = 0;
  std::vector<float> v;
  float at(int t, int d) const { return v[static_cast<size_t>(t) * dim + d]; }
};

// Log-mel-like columns with offsets and spreads of their own; one column constant.
Matrix MakeFrames(int frames, int dim, uint32_t seed) {
  Matrix m{frames, dim, std::vector<float>(static_cast<size_t>(frames) * dim)};
  uint32_t state = seed;
  auto uniform = [&state]() {
    // A linear congruential generator that wraps modulo 2^32, so one seed gives the same data on
    // every run. The upper 24 bits divided by 2^24 give a value below 1.
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 16777216.0;  // [0, 1)
  };
  // Columns are drawn one after the other from a single stream, so another frame count changes the
  // columns after the first. Offsets lie in [-6, 6) and spreads in [0.5, 3). The constant column
  // draws its offset and spread too but takes no value per frame.
  for (int d = 0; d < dim; ++d) {
    const double offset = -6.0 + 12.0 * uniform();
    const double spread = 0.5 + 2.5 * uniform();
    for (int t = 0; t < frames; ++t)
      m.v[static_cast<size_t>(t) * dim + d] =
          d == kConstantColumn ? kConstantValue
                               : static_cast<float>(offset + spread * (2.0 * uniform() - 1.0));
  }
  return m;
}

// Population mean and variance of dimension d over frames [first, last), in double.
struct Moments {
  double mean;
  double var;
};
// Two passes: the mean first, then the squared deviations from it. This avoids the difference of
// two large sums, where the float code loses its digits. The range must not be empty, since the
// count is the divisor.
Moments MomentsOf(const Matrix& in, int first, int last, int d) {
  double sum = 0.0;
  for (int k = first; k < last; ++k) sum += in.at(k, d);
  const double mean = sum / (last - first);
  double sq = 0.0;
  for (int k = first; k < last; ++k) sq += (in.at(k, d) - mean) * (in.at(k, d) - mean);
  return {mean, sq / (last - first)};
}

// Frame t normalised with the moments of frames [first, last).
double NormaliseWith(const Matrix& in, int first, int last, int t, int d) {
  // A variance of 0 leaves the plain difference, which is 0 for the constant column and for a
  // window of one frame.
  const Moments m = MomentsOf(in, first, last, d);
  const double diff = in.at(t, d) - m.mean;
  return m.var > 0.0 ? diff / std::sqrt(m.var) : diff;
}

// Frame t uses left frames before it and window - 1 - left after it, the window
// clamped into the utterance; a shorter utterance is one window.
std::vector<double> SlidingReference(const Matrix& in, int window, int left) {
  std::vector<double> out(in.v.size());
  for (int t = 0; t < in.frames; ++t) {
    int first = 0;
    int last = in.frames;
    if (in.frames >= window) {
      // With 200 frames, a window of 121 and left 90, frame 50 uses frames 0 to 120, frame 100
      // uses 10 to 130, and frame 199 uses 79 to 199. The branch guarantees frames >= window, so
      // first cannot become negative.
      first = std::min(std::max(t - left, 0), in.frames - window);
      last = first + window;
    }
    for (int d = 0; d < in.dim; ++d)
      out[static_cast<size_t>(t) * in.dim + d] = NormaliseWith(in, first, last, t, d);
  }
  return out;
}

std::vector<double> WholeReference(const Matrix& in) {
  // A window one frame longer than the utterance selects the single-window branch, where left has
  // no effect.
  return SlidingReference(in, in.frames + 1, 0);
}

// The offline form: window + 1 frames from max(0, t - window / 2), pushed back
// inside the utterance at its end.
std::vector<double> CentredReference(const Matrix& in, int window) {
  std::vector<double> out(in.v.size());
  for (int t = 0; t < in.frames; ++t) {
    // Needs frames > window. With 60 frames and a window of 10, frame 30 uses frames 25 to 35, and
    // frame 59 is pushed back from 54 to start at 49.
    const int first = std::min(std::max(t - window / 2, 0), in.frames - window - 1);
    for (int d = 0; d < in.dim; ++d)
      out[static_cast<size_t>(t) * in.dim + d] = NormaliseWith(in, first, first + window + 1, t, d);
  }
  return out;
}

// |got - want| within tolerance of max(1, |want|) everywhere; NaN never is.
void ExpectClose(const std::vector<float>& got, const std::vector<double>& want, int dim,
                 double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  size_t bad = 0;
  size_t first_bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double err = std::fabs(got[i] - want[i]) / std::max(1.0, std::fabs(want[i]));
    // Written as a negated <= so that a NaN counts as bad. The increment runs for bad values
    // alone, and its old value 0 marks the first of them.
    if (!(err <= tolerance) && bad++ == 0) first_bad = i;
  }
  EXPECT_EQ(bad, 0u) << "first at frame " << first_bad / dim << " dim " << first_bad % dim << ": "
                     << got[first_bad] << " vs " << want[first_bad];
}

std::vector<float> Nans(size_t n) {
  return std::vector<float>(n, std::numeric_limits<float>::quiet_NaN());
}

std::vector<float> ReadFloats(const std::string& path) {
  // Four bytes make one float, lowest byte first whatever the host's own order. One to three bytes
  // left over at the end are dropped.
  const std::string bytes = ReadBytes(path);
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
    const uint32_t bits = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                          static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Streaming sliding window

// Float sums of squares minus the squared mean lose about this much against
// double on log-mel-like columns (offsets of a few units, spreads near 1).
constexpr double kFloatTolerance = 5e-5;

TEST_F(Cmvn, SlidingWindowMatchesTheGolden) {
  const std::string dir = std::string(KIVE_TEST_DATA_DIR) + "/features/";
  Matrix in{200, 40, ReadFloats(dir + "cmvn_sliding_input.f32")};
  const std::vector<float> golden = ReadFloats(dir + "cmvn_sliding_expected.f32");
  ASSERT_EQ(in.v.size(), 200u * 40u);
  ASSERT_EQ(golden.size(), in.v.size());

  std::vector<float> out = Nans(in.v.size());
  PCMVN_utterance_frame_by_frame(out.data(), in.v.data(), 40, 200, 121, 90);

  ExpectClose(out, std::vector<double>(golden.begin(), golden.end()), 40, kFloatTolerance);
  // No tolerance here: the sums of 7.25 lose nothing, so mean and value cancel completely.
  for (int t = 0; t < 200; ++t)
    EXPECT_EQ(out[static_cast<size_t>(t) * 40 + kConstantColumn], 0.0f) << "frame " << t;
}

struct WindowCase {
  const char* name;
  int frames;
  int window;
  // Frames of the window that lie before the current one; window - 1 - left lie after it, so the
  // valid range is 0 to window - 1.
  int left;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class CmvnSlidingWindow : public Cmvn, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(CmvnSlidingWindow, MatchesTheWindowedReferenceInAndOutOfPlace) {
  const WindowCase& c = GetParam();
  const int dim = 12;
  Matrix in = MakeFrames(c.frames, dim, 0x5eed0000u + static_cast<uint32_t>(c.frames));
  const std::vector<float> original = in.v;

  std::vector<float> out = Nans(in.v.size());
  PCMVN_utterance_frame_by_frame(out.data(), in.v.data(), dim, c.frames, c.window, c.left);
  EXPECT_EQ(in.v, original) << "the input was written";
  ExpectClose(out, SlidingReference(in, c.window, c.left), dim, kFloatTolerance);
  for (int t = 0; t < c.frames; ++t)
    EXPECT_EQ(out[static_cast<size_t>(t) * dim + kConstantColumn], 0.0f) << "frame " << t;

  // In place, a row is overwritten while later windows still cover it, so the stream has to keep
  // the old values in its own ring. The comparison is bit for bit because the arithmetic must not
  // depend on where the output goes.
  std::vector<float> inplace = in.v;
  PCMVN_utterance_frame_by_frame(inplace.data(), inplace.data(), dim, c.frames, c.window, c.left);
  EXPECT_EQ(0, std::memcmp(inplace.data(), out.data(), out.size() * sizeof(float)))
      << "in place differs from out of place";
}

// The frame counts 120, 121 and 122 sit around the window of 121: one short window, one full
// window, and the first one that slides. The last three cases give left its smallest, largest and
// middle value for a window of 7.
INSTANTIATE_TEST_SUITE_P(
    Table, CmvnSlidingWindow,
    ::testing::Values(WindowCase{"LongUtterance", 200, 121, 90},
                      // The enrollment's utterances: one window over all frames.
                      WindowCase{"Enrollment120", 120, 121, 90},
                      WindowCase{"ExactlyOneWindow", 121, 121, 90},
                      WindowCase{"OneFrameMore", 122, 121, 90},
                      WindowCase{"SingleFrame", 1, 121, 90}, WindowCase{"NoLeftContext", 40, 7, 0},
                      WindowCase{"AllLeftContext", 40, 7, 6}, WindowCase{"Centred", 40, 7, 3}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// Against the recipe itself the tolerance above is no use: a variance step that is
// not fused moves single bits, so the output must match bit for bit.
class CmvnSlidingRecipe : public Cmvn, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(CmvnSlidingRecipe, FollowsTheFusedStepsBitForBit) {
  const WindowCase& c = GetParam();
  const int dim = 16;
  const Matrix in = MakeFrames(c.frames, dim, 0xc0ffeeu + static_cast<uint32_t>(c.frames));
  std::vector<float> out = Nans(in.v.size());
  std::vector<float> scratch = in.v;
  PCMVN_utterance_frame_by_frame(out.data(), scratch.data(), dim, c.frames, c.window, c.left);
  const std::vector<float> want = SlidingCmvnRecipe(in.v, dim, c.frames, c.window, c.left);
  size_t differing = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    // memcmp also tells -0 from 0 and compares NaN by its bits, which == would not. The first
    // difference is reported in full, later ones are counted.
    if (std::memcmp(&out[i], &want[i], sizeof(float)) != 0 && differing++ == 0) {
      ADD_FAILURE() << "first at frame " << i / dim << " dim " << i % dim << ": " << out[i]
                    << " vs " << want[i];
    }
  }
  EXPECT_EQ(differing, 0u);
}

// Columns that barely move over the enrollment's 120 frames, x_t = offset + step *
// exp(-t / decay): the running float sums cancel, and their variance comes out at
// the floor, below zero (as a time-stretched step between digital silences gives
// it), or far too small. An exact constant still comes out 0, and the rest as the
// window's own moments give it, never wider than sqrt(n - 1) deviations.
struct CancellingColumn {
  const char* name;
  float offset;
  float step;
  float decay;
};

const CancellingColumn kCancelling[] = {
    // not dyadic: the running mean drifts off them
    {"Constant4_4", 4.4f, 0.0f, 1.0f},
    {"Constant0_1", 0.1f, 0.0f, 1.0f},
    {"ConstantMinus3_3", -3.3f, 0.0f, 1.0f},
    // variance above the floor, the running one below zero
    {"Transient3_1", 3.1f, 0.01f, 5.0f},
    {"Transient5_9", 5.9f, 0.003f, 20.0f},
    {"TransientMinus2_7", -2.7f, 0.003f, 60.0f},
    // a running variance above the floor but six times too small
    {"Transient4_4", 4.4f, 0.01f, 60.0f},
    // variance below the floor: the deviation is floored at 2^-11
    {"FaintTransient", 3.1f, 0.001f, 5.0f},
};

TEST_F(Cmvn, SlidingWindowOfCancellingSums) {
  constexpr int kFrames = 120;
  const int dim = static_cast<int>(sizeof(kCancelling) / sizeof(kCancelling[0]));
  Matrix in{kFrames, dim, std::vector<float>(static_cast<size_t>(kFrames) * dim)};
  for (int t = 0; t < kFrames; ++t) {
    for (int d = 0; d < dim; ++d) {
      const CancellingColumn& c = kCancelling[d];
      in.v[static_cast<size_t>(t) * dim + d] = c.offset + c.step * std::exp(-t / c.decay);
    }
  }
  std::vector<float> out = Nans(in.v.size());
  // 120 frames against a window of 121 make a single window over the whole column, which is why
  // MomentsOf over all frames is the right reference.
  PCMVN_utterance_frame_by_frame(out.data(), in.v.data(), dim, kFrames, 121, 90);
  // Among n values with mean 0 and variance 1, none can exceed sqrt(n - 1) in size. For 120 frames
  // that is about 10.9, so a variance that came out far too small shows as a larger value.
  const double widest = std::sqrt(kFrames - 1.0);
  for (int d = 0; d < dim; ++d) {
    SCOPED_TRACE(kCancelling[d].name);
    const Moments m = MomentsOf(in, 0, kFrames, d);
    // At or below the variance floor of 2^-22 the deviation is held at 2^-11, which is a factor of
    // 2048. The variance of FaintTransient is about 2.3e-8, below the floor of about 2.4e-7, so it
    // takes this branch.
    const double scale = m.var > 0x1p-22 ? 1.0 / std::sqrt(m.var) : 2048.0;
    int bad = 0;
    double worst = 0.0;
    for (int t = 0; t < kFrames; ++t) {
      const float got = out[static_cast<size_t>(t) * dim + d];
      // Constants exactly 0; the rest within the float rounding of the rule.
      const double want = kCancelling[d].step == 0.0f ? 0.0 : (in.at(t, d) - m.mean) * scale;
      const double tolerance = kCancelling[d].step == 0.0f ? 0.0 : 1e-5 * std::max(1.0, std::fabs(want));
      if (!(std::fabs(got - want) <= tolerance && std::fabs(got) <= widest)) ++bad;
      worst = std::max(worst, std::fabs(static_cast<double>(got)));
    }
    EXPECT_EQ(bad, 0) << "largest value " << worst;
  }
}

// The cases are a window that slides, one that is never filled, and a window of 7 from which 83 of
// the 90 frames are dropped again, so rounding left in the running sums has time to build up.
INSTANTIATE_TEST_SUITE_P(
    Table, CmvnSlidingRecipe,
    ::testing::Values(WindowCase{"FrontEndWindow", 300, 121, 90},
                      WindowCase{"ShorterThanTheWindow", 100, 121, 90},
                      WindowCase{"ShortWindowLongStream", 90, 7, 3}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// An empty utterance succeeds untouched; a refused one gives back what it took (the
// fixture checks the tracker).
struct EmptyCase {
  const char* name;
  int frames;
  int window;
  const char* thrown;  // nullptr: accepted
};
void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class CmvnEmptyOrRefused : public Cmvn, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(CmvnEmptyOrRefused, LeavesNothingBehind) {
  const EmptyCase& c = GetParam();
  std::vector<float> buffer(8, 3.5f);
  std::string thrown;
  try {
    EXPECT_EQ(PCMVN_utterance_frame_by_frame(buffer.data(), buffer.data(), 4, c.frames, c.window,
                                             0),
              1);
  } catch (const std::logic_error& e) {
    thrown = e.what();
  }
  EXPECT_EQ(thrown, c.thrown ? c.thrown : "");
  EXPECT_EQ(buffer, std::vector<float>(8, 3.5f));
}

// A window of 0 is refused even with no frames to process, so the arguments are checked before the
// early success.
INSTANTIATE_TEST_SUITE_P(Table, CmvnEmptyOrRefused,
                         ::testing::Values(EmptyCase{"NoFrames", 0, 121, nullptr},
                                           EmptyCase{"NegativeFrames", -1, 121, "(frames >= 0)"},
                                           EmptyCase{"NoWindow", 0, 0, "(window > 0)"}),
                         [](const ::testing::TestParamInfo<EmptyCase>& info) {
                           return info.param.name;
                         });

// Driving the stream by hand: each call reports what it emitted, and frame k
// lands in row k mod rows, so a ring of rows smaller than the utterance works.
TEST_F(Cmvn, StreamingReportsEachFrameOnceInItsRow) {
  const int dim = 3;
  const int frames = 9;
  const int window = 5;
  const int left = 2;
  // Smaller than the utterance but not smaller than the largest burst: one call emits up to 3
  // frames, which must not overwrite each other before collect copies them.
  const int rows = 4;
  Matrix in = MakeFrames(frames, dim, 77);
  std::vector<float> whole(in.v.size());
  PCMVN_utterance_frame_by_frame(whole.data(), in.v.data(), dim, frames, window, left);

  CMVN_stats_struct stats;
  init_CMVN_stats(&stats, dim, window, left);
  std::vector<float> ring(static_cast<size_t>(rows) * dim);
  std::vector<float> assembled = Nans(in.v.size());
  std::vector<int> times_written(frames, 0);
  auto collect = [&](int emitted, int end) {
    // end is one past the last emitted frame, so the call delivered frames end - emitted to end -
    // 1.
    for (int f = end - emitted; f < end; ++f) {
      ++times_written[f];
      std::memcpy(&assembled[static_cast<size_t>(f) * dim],
                  &ring[static_cast<size_t>(f % rows) * dim], dim * sizeof(float));
    }
  };
  struct Report {
    int emitted, end;
  };
  // Nothing comes out until the window of 5 is full at cur 4. Then frames 0 and 1, whose left
  // context is cut off, come together with frame 2. From there each call emits the frame 2
  // positions back, since window - 1 - left frames must follow it.
  const Report expected[frames] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {3, 3},
                                   {1, 4}, {1, 5}, {1, 6}, {1, 7}};
  for (int cur = 0; cur < frames; ++cur) {
    PCMVN_update_frame_based(&stats, &in.v[static_cast<size_t>(cur) * dim]);
    int emitted = -7;
    int end = -7;
    PCMVN_apply_frame_based(ring.data(), &emitted, &end, rows, cur, &stats);
    EXPECT_EQ(emitted, expected[cur].emitted) << "cur " << cur;
    EXPECT_EQ(end, expected[cur].end) << "cur " << cur;
    collect(emitted, end);
  }
  int emitted = -7;
  int end = -7;
  // Frames 7 and 8 have too few frames after them and are normalised with the last window, 4 to 8.
  // Without this call they would stay NaN and count as not written.
  PCMVN_apply_frame_based_last(ring.data(), &emitted, &end, rows, &stats);
  EXPECT_EQ(emitted, window - 1 - left);
  EXPECT_EQ(end, frames);
  collect(emitted, end);
  release_CMVN_stats(&stats);

  EXPECT_EQ(times_written, std::vector<int>(frames, 1));
  EXPECT_EQ(0, std::memcmp(assembled.data(), whole.data(), whole.size() * sizeof(float)));
}

TEST_F(Cmvn, StreamShorterThanTheWindowIsEmittedAtTheEnd) {
  const int dim = 3;
  Matrix in = MakeFrames(4, dim, 12);
  CMVN_stats_struct stats;
  init_CMVN_stats(&stats, dim, 5, 2);
  std::vector<float> out = Nans(in.v.size());
  for (int cur = 0; cur < 4; ++cur) {
    PCMVN_update_frame_based(&stats, &in.v[static_cast<size_t>(cur) * dim]);
    int emitted = -7;
    int end = -7;
    PCMVN_apply_frame_based(out.data(), &emitted, &end, 4, cur, &stats);
    EXPECT_EQ(emitted, 0);
    EXPECT_EQ(end, 0);
  }
  int emitted = -7;
  int end = -7;
  // The window of 5 never fills with 4 frames, so the closing call has to emit the whole stream,
  // normalised with the moments of the frames it has.
  PCMVN_apply_frame_based_last(out.data(), &emitted, &end, 4, &stats);
  EXPECT_EQ(emitted, 4);
  EXPECT_EQ(end, 4);
  release_CMVN_stats(&stats);
  ExpectClose(out, SlidingReference(in, 5, 2), dim, kFloatTolerance);
}

// The ring, oldest frame first in row 0, normalised with the current window.
TEST_F(Cmvn, AllHistoryNormalisesTheRingOldestFirst) {
  const int dim = 3;
  const int window = 5;
  // The ring of 5 is partly filled, exactly full, past its first wrap and past its second. After 7
  // frames it holds frames 2 to 6, so row 0 must be frame 2.
  for (int fed : {3, 5, 7, 12}) {
    SCOPED_TRACE(fed);
    Matrix in = MakeFrames(fed, dim, 31);
    CMVN_stats_struct stats;
    init_CMVN_stats(&stats, dim, window, 2);
    for (int t = 0; t < fed; ++t)
      PCMVN_update_frame_based(&stats, &in.v[static_cast<size_t>(t) * dim]);
    const int n = std::min(fed, window);
    std::vector<float> out = Nans(static_cast<size_t>(window) * dim);
    int emitted = -7;
    int end = -7;
    PCMVN_apply_all_history(out.data(), &emitted, &end, window, &stats);
    release_CMVN_stats(&stats);
    EXPECT_EQ(emitted, n);
    EXPECT_EQ(end, n);
    std::vector<double> want(out.size(), std::nan(""));
    for (int i = 0; i < n; ++i)
      for (int d = 0; d < dim; ++d)
        want[static_cast<size_t>(i) * dim + d] = NormaliseWith(in, fed - n, fed, fed - n + i, d);
    out.resize(static_cast<size_t>(n) * dim);
    want.resize(out.size());
    ExpectClose(out, want, dim, kFloatTolerance);
  }
}

// ---------------------------------------------------------------------------
// The normalisation rules at their thresholds: two frames (lo, hi) per column,
// so frame 0 comes out as -r and frame 1 as +r.

struct RuleColumn {
  const char* name;
  // The mean of the two frames is their midpoint, so with h = (hi - lo) / 2 the deviation is h and
  // the result without any floor is 1.
  float lo, hi;
  float sliding;     // variance floor 2^-22, at or below it the deviation floored at 2^-11
  float cumulative;  // variance below 1e-20 taken as deviation 1e-10
  float utterance;   // plain division whenever the variance is positive
};

// In the BelowFloor column h is 2^-13. The sliding rule divides by its floor 2^-11 and gives 0.25.
// The other two find a variance that is not positive after float rounding and return the plain
// difference 2^-13. In the Tiny column the variance stays positive, so the cumulative rule divides
// 2^-61 by 1e-10 and the utterance rule divides by the true deviation.
const RuleColumn kRuleColumns[] = {
    {"Constant", 7.25f, 7.25f, 0.0f, 0.0f, 0.0f},
    // variance 2^-20: every rule divides by 2^-10
    {"AboveFloor", 1.0f, 1.0f + 0x1p-9f, 1.0f, 1.0f, 1.0f},
    // variance exactly 2^-22: not above the sliding floor, and no jump at it
    {"AtFloor", 1.0f, 1.0f + 0x1p-10f, 1.0f, 1.0f, 1.0f},
    // variance 2^-26; float arithmetic gives -2^-26 (fused) or 0 (unfused)
    {"BelowFloor", 1.0f, 1.0f + 0x1p-12f, 0.25f, 0x1p-13f, 0x1p-13f},
    // variance 2^-122
    {"Tiny", 0.0f, 0x1p-60f, 0x1p-50f, static_cast<float>(0x1p-61 / 1e-10), 1.0f},
};
constexpr int kRuleDim = static_cast<int>(sizeof(kRuleColumns) / sizeof(kRuleColumns[0]));

Matrix RuleFrames() {
  Matrix m{2, kRuleDim, std::vector<float>(2 * kRuleDim)};
  for (int d = 0; d < kRuleDim; ++d) {
    m.v[d] = kRuleColumns[d].lo;
    m.v[kRuleDim + d] = kRuleColumns[d].hi;
  }
  return m;
}

// rule is a pointer to member that selects the expected results of the form under test. The
// comparison is exact: apart from the one quotient by 1e-10 the values are powers of two or 0. A
// result of +0 also equals the -0 asked of the constant column.
void ExpectRule(const std::vector<float>& out, float RuleColumn::*rule) {
  for (int d = 0; d < kRuleDim; ++d) {
    SCOPED_TRACE(kRuleColumns[d].name);
    const float r = kRuleColumns[d].*rule;
    EXPECT_EQ(out[d], -r);
    EXPECT_EQ(out[kRuleDim + d], r);
  }
}

TEST_F(Cmvn, SlidingRuleAtTheVarianceFloor) {
  Matrix in = RuleFrames();
  std::vector<float> out = Nans(in.v.size());
  PCMVN_utterance_frame_by_frame(out.data(), in.v.data(), kRuleDim, 2, 121, 90);
  ExpectRule(out, &RuleColumn::sliding);
}

TEST_F(Cmvn, CumulativeRuleAtTinyVariances) {
  Matrix in = RuleFrames();
  CMVN_stats_struct stats;
  init_CMVN_stats_no_history(&stats, kRuleDim);
  // Both frames go in before the apply call, since the cumulative form normalises with whatever
  // the record holds at that moment.
  CMVN_update_frame_based_no_history(&stats, &in.v[0]);
  CMVN_update_frame_based_no_history(&stats, &in.v[kRuleDim]);
  std::vector<float> out = Nans(in.v.size());
  CMVN_apply_frame_based(out.data(), in.v.data(), 2, &stats);
  release_CMVN_stats(&stats);
  ExpectRule(out, &RuleColumn::cumulative);
}

TEST_F(Cmvn, UtteranceRuleDividesWhenTheVarianceIsPositive) {
  Matrix in = RuleFrames();
  std::vector<float> out = Nans(in.v.size());
  CMVN_utterance(out.data(), in.v.data(), kRuleDim, 2);
  ExpectRule(out, &RuleColumn::utterance);
}

// ---------------------------------------------------------------------------
// Whole-utterance, centred and cumulative forms

TEST_F(Cmvn, UtteranceMatchesTheWholeMatrixReferenceAndWorksInPlace) {
  Matrix in = MakeFrames(150, 12, 5);
  std::vector<float> out = Nans(in.v.size());
  CMVN_utterance(out.data(), in.v.data(), 12, 150);
  ExpectClose(out, WholeReference(in), 12, kFloatTolerance);

  std::vector<float> inplace = in.v;
  CMVN_utterance(inplace.data(), inplace.data(), 12, 150);
  EXPECT_EQ(inplace, out);
}

// A window that covers the utterance makes the centred form the whole-utterance one.
TEST_F(Cmvn, CentredWithAWindowCoveringTheUtteranceIsTheUtteranceForm) {
  Matrix in = MakeFrames(50, 12, 9);
  std::vector<float> whole(in.v.size());
  CMVN_utterance(whole.data(), in.v.data(), 12, 50);
  // The centred form spans window + 1 frames, so 49 is the smallest window that covers 50 frames.
  for (int window : {49, 50, 200}) {
    SCOPED_TRACE(window);
    std::vector<float> out = Nans(in.v.size());
    PCMVN_utterance(out.data(), in.v.data(), 12, 50, window);
    EXPECT_EQ(0, std::memcmp(out.data(), whole.data(), whole.size() * sizeof(float)));
  }
}

TEST_F(Cmvn, CentredWithTheLargestWindowIsTheUtteranceForm) {
  Matrix in = MakeFrames(50, 12, 9);
  std::vector<float> whole(in.v.size());
  CMVN_utterance(whole.data(), in.v.data(), 12, 50);
  std::vector<float> out = Nans(in.v.size());
  // window + 1 does not fit in an int here, so the result cannot depend on computing that sum as
  // an int.
  PCMVN_utterance(out.data(), in.v.data(), 12, 50, std::numeric_limits<int>::max());
  EXPECT_EQ(0, std::memcmp(out.data(), whole.data(), whole.size() * sizeof(float)));
}

TEST_F(Cmvn, CentredMatchesTheWindowedReferenceInAndOutOfPlace) {
  Matrix in = MakeFrames(60, 12, 21);
  // Each of these keeps window + 1 within the 60 frames, as CentredReference requires. 0 gives
  // one-frame windows whose results are all 0, 7 gives 3 frames before and 4 after, and 57 leaves
  // just three starting positions.
  for (int window : {0, 7, 10, 57}) {
    SCOPED_TRACE(window);
    std::vector<float> out = Nans(in.v.size());
    PCMVN_utterance(out.data(), in.v.data(), 12, 60, window);
    // Windows of a few frames cancel more.
    ExpectClose(out, CentredReference(in, window), 12, 2 * kFloatTolerance);
    std::vector<float> inplace = in.v;
    PCMVN_utterance(inplace.data(), inplace.data(), 12, 60, window);
    EXPECT_EQ(0, std::memcmp(inplace.data(), out.data(), out.size() * sizeof(float)));
  }
}

TEST_F(Cmvn, CumulativeNormalisesWithTheFramesSoFar) {
  Matrix in = MakeFrames(30, 12, 3);
  CMVN_stats_struct stats;
  init_CMVN_stats_no_history(&stats, 12);
  // A window of 0 with no history marks a record as cumulative: it holds running statistics
  // without the frames behind them.
  EXPECT_EQ(stats.window, 0);
  EXPECT_EQ(stats.history, nullptr);
  for (int seen = 1; seen <= 30; ++seen) {
    CMVN_update_frame_based_no_history(&stats, &in.v[static_cast<size_t>(seen - 1) * 12]);
    // The record keeps growing after the check at 10, so the check at 30 also shows that applying
    // the statistics did not disturb them. The frames seen so far, early ones included, are
    // normalised with the moments of them all.
    if (seen != 10 && seen != 30) continue;
    SCOPED_TRACE(seen);
    EXPECT_EQ(stats.frame_count, seen);
    std::vector<float> out = Nans(static_cast<size_t>(seen) * 12);
    CMVN_apply_frame_based(out.data(), in.v.data(), seen, &stats);
    std::vector<double> want(out.size());
    for (int t = 0; t < seen; ++t)
      for (int d = 0; d < 12; ++d)
        want[static_cast<size_t>(t) * 12 + d] = NormaliseWith(in, 0, seen, t, d);
    ExpectClose(out, want, 12, kFloatTolerance);
  }
  // Nothing to normalise: out stays as it was.
  std::vector<float> untouched(12, 3.5f);
  CMVN_apply_frame_based(untouched.data(), in.v.data(), 0, &stats);
  EXPECT_EQ(untouched, std::vector<float>(12, 3.5f));
  release_CMVN_stats(&stats);
}

// ---------------------------------------------------------------------------
// The statistics record

// Normalises the ring of a record after feeding it frames [first, last).
std::vector<float> Feed(CMVN_stats_struct* stats, const Matrix& in, int first, int last) {
  for (int t = first; t < last; ++t)
    PCMVN_update_frame_based(stats, &in.v[static_cast<size_t>(t) * in.dim]);
  // Zero-filled, so rows beyond the frames held stay 0 and two results can be compared as a whole.
  // The record must be a sliding one, because a window of 0 is refused.
  std::vector<float> out(static_cast<size_t>(stats->window) * in.dim);
  int emitted = 0;
  int end = 0;
  PCMVN_apply_all_history(out.data(), &emitted, &end, stats->window, stats);
  return out;
}

TEST_F(Cmvn, ResetStartsAFreshStream) {
  Matrix in = MakeFrames(20, 6, 8);
  CMVN_stats_struct used;
  init_CMVN_stats(&used, 6, 5, 2);
  // Thirteen frames wrap the ring of 5 more than twice, so no slot is still in its initial state.
  Feed(&used, in, 0, 13);
  reset_CMVN_stats(&used);
  EXPECT_EQ(used.frame_count, 0);
  CMVN_stats_struct fresh;
  init_CMVN_stats(&fresh, 6, 5, 2);
  // Three frames only: a ring slot that kept an old frame would be subtracted.
  EXPECT_EQ(Feed(&used, in, 13, 16), Feed(&fresh, in, 13, 16));
  EXPECT_EQ(0, std::memcmp(used.sum, fresh.sum, 6 * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(used.sum_square, fresh.sum_square, 6 * sizeof(float)));
  release_CMVN_stats(&used);
  release_CMVN_stats(&fresh);
}

TEST_F(Cmvn, CopyContinuesTheStream) {
  Matrix in = MakeFrames(14, 6, 4);
  CMVN_stats_struct a;
  CMVN_stats_struct b;
  init_CMVN_stats(&a, 6, 5, 2);
  init_CMVN_stats(&b, 6, 5, 1);
  Feed(&a, in, 0, 8);
  // b takes over the left context, the count and the ring contents. The two records must not share
  // the ring: both are fed the same frames afterwards and both are released.
  copy_CMVN_stats(&b, &a);
  EXPECT_EQ(b.frame_count, 8);
  EXPECT_EQ(b.left_context, 2);
  EXPECT_EQ(Feed(&a, in, 8, 11), Feed(&b, in, 8, 11));
  release_CMVN_stats(&a);
  release_CMVN_stats(&b);
}

TEST_F(Cmvn, CopyFromACumulativeRecordDropsTheRing) {
  Matrix in = MakeFrames(3, 6, 6);
  CMVN_stats_struct cumulative;
  init_CMVN_stats_no_history(&cumulative, 6);
  for (int t = 0; t < 3; ++t)
    CMVN_update_frame_based_no_history(&cumulative, &in.v[static_cast<size_t>(t) * 6]);
  CMVN_stats_struct sliding;
  init_CMVN_stats(&sliding, 6, 5, 2);
  // Windows of 5 and 6 are refused, as the CopyOtherWindow case shows; a source window of 0 is
  // accepted and turns dst into a cumulative record.
  copy_CMVN_stats(&sliding, &cumulative);
  EXPECT_EQ(sliding.history, nullptr);
  EXPECT_EQ(sliding.window, 0);
  EXPECT_EQ(sliding.frame_count, 3);
  EXPECT_EQ(0, std::memcmp(sliding.mean, cumulative.mean, 6 * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(sliding.var, cumulative.var, 6 * sizeof(float)));
  release_CMVN_stats(&sliding);
  release_CMVN_stats(&cumulative);
  // The fixture's tracker check shows that the dropped ring was returned.
}

TEST_F(Cmvn, AssignTakesTheStatisticsButNotTheCountOrTheRing) {
  Matrix in = MakeFrames(10, 6, 10);
  CMVN_stats_struct src;
  CMVN_stats_struct dst;
  init_CMVN_stats(&src, 6, 5, 3);
  init_CMVN_stats(&dst, 6, 5, 1);
  Feed(&src, in, 0, 7);
  Feed(&dst, in, 7, 10);
  // The ring is 5 rows of 6 values. It still holds dst's own frames 7 to 9 after the call, while
  // the sums beside it then describe the frames of src.
  const std::vector<float> ring(dst.history, dst.history + 30);
  assign_CMVN_stats(&dst, &src);
  EXPECT_EQ(dst.frame_count, 3);
  EXPECT_EQ(dst.left_context, 3);
  EXPECT_EQ(std::vector<float>(dst.history, dst.history + 30), ring);
  for (float* CMVN_stats_struct::*array : {&CMVN_stats_struct::mean, &CMVN_stats_struct::var,
                                           &CMVN_stats_struct::sum, &CMVN_stats_struct::sum_square})
    EXPECT_EQ(0, std::memcmp(dst.*array, src.*array, 6 * sizeof(float)));
  release_CMVN_stats(&src);
  release_CMVN_stats(&dst);
}

// src: a window of 4 holding the frames 1 and 3 (sum 4, squares 10);
// dst: the frame 2 (sum 2, squares 4). Blending src in as 2.5 frames:
// scale 1.25, sum 7, squares 16.5 over 3.5 frames.
TEST_F(Cmvn, InterpolateBlendsTheSourceInAsWFrames) {
  CMVN_stats_struct src;
  CMVN_stats_struct dst;
  init_CMVN_stats(&src, 1, 4, 1);
  init_CMVN_stats_no_history(&dst, 1);
  for (float x : {1.0f, 3.0f}) PCMVN_update_frame_based(&src, &x);
  const float two = 2.0f;
  CMVN_update_frame_based_no_history(&dst, &two);

  // The scale is 2.5 over the source count of 2, so the sum becomes 2 + 1.25 * 4 and the squares 4
  // + 1.25 * 10.
  interpolate_CMVN_stats(&dst, &src, 2.5f);

  // The truncation affects the stored count alone. Mean and variance divide by 3.5: 7 / 3.5 is 2,
  // while 7 / 3 would be 2.33.
  EXPECT_EQ(dst.frame_count, 3);  // 3.5 truncated
  EXPECT_EQ(dst.window, 4);
  EXPECT_EQ(dst.left_context, 1);
  EXPECT_FLOAT_EQ(dst.sum[0], 7.0f);
  EXPECT_FLOAT_EQ(dst.sum_square[0], 16.5f);
  EXPECT_FLOAT_EQ(dst.mean[0], 2.0f);
  EXPECT_FLOAT_EQ(dst.var[0], 16.5f / 3.5f - 4.0f);
  EXPECT_EQ(dst.history, nullptr);
  release_CMVN_stats(&src);
  release_CMVN_stats(&dst);
}

struct Misuse {
  const char* name;
  void (*call)();
  const char* thrown;
};
void PrintTo(const Misuse& c, std::ostream* os) { *os << c.name; }

void InitEmptyFrame() {
  CMVN_stats_struct s;
  // The record is not released here, so the refusal must come with nothing left allocated; the
  // fixture's tracker check covers that.
  init_CMVN_stats(&s, 0, 5, 2);
}
void InitNoWindow() {
  CMVN_stats_struct s;
  init_CMVN_stats(&s, 4, 0, 0);
}
void InitContextAsLongAsTheWindow() {
  CMVN_stats_struct s;
  init_CMVN_stats(&s, 4, 5, 5);
}
void InitNegativeContext() {
  CMVN_stats_struct s;
  init_CMVN_stats(&s, 4, 5, -1);
}
// Two records of different shapes, released whatever the call does.
template <void (*Op)(CMVN_stats_struct*, const CMVN_stats_struct*)>
void Between(int dst_dim, int dst_window, int src_dim, int src_window) {
  CMVN_stats_struct dst;
  CMVN_stats_struct src;
  // A left context of 0 is valid for every window of at least 1, so the two init calls pass and
  // the refusal comes from Op.
  init_CMVN_stats(&dst, dst_dim, dst_window, 0);
  init_CMVN_stats(&src, src_dim, src_window, 0);
  try {
    Op(&dst, &src);
  } catch (...) {
    // Op is expected to throw. The records are given back first and the exception is passed on, so
    // IsRefusedByACheck can compare its text and the fixture finds no block left.
    release_CMVN_stats(&dst);
    release_CMVN_stats(&src);
    throw;
  }
}
void Copy(CMVN_stats_struct* d, const CMVN_stats_struct* s) { copy_CMVN_stats(d, s); }
void Assign(CMVN_stats_struct* d, const CMVN_stats_struct* s) { assign_CMVN_stats(d, s); }
void Blend(CMVN_stats_struct* d, const CMVN_stats_struct* s) { interpolate_CMVN_stats(d, s, 1.0f); }
void CentredNegativeWindow() {
  float x[4] = {};
  PCMVN_utterance(x, x, 1, 4, -1);
}

// A cumulative record has no ring for the sliding forms to index.
void SlidingOnCumulative() {
  CMVN_stats_struct s;
  init_CMVN_stats_no_history(&s, 2);
  const float frame[2] = {1.0f, 2.0f};
  try {
    PCMVN_update_frame_based(&s, frame);
  } catch (...) {
    release_CMVN_stats(&s);
    throw;
  }
}
void EmitIntoNoRows() {
  CMVN_stats_struct s;
  init_CMVN_stats(&s, 2, 3, 1);
  float out[6] = {};
  int emitted = 0;
  int end = 0;
  try {
    // Row k mod rows has no meaning for 0 rows. The check applies even though no frame was fed.
    PCMVN_apply_all_history(out, &emitted, &end, 0, &s);
  } catch (...) {
    release_CMVN_stats(&s);
    throw;
  }
}

class CmvnMisuse : public Cmvn, public ::testing::WithParamInterface<Misuse> {};

TEST_P(CmvnMisuse, IsRefusedByACheck) {
  const Misuse& c = GetParam();
  try {
    c.call();
    ADD_FAILURE() << "no std::logic_error was thrown";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), c.thrown);
  }
}

// The Between cases change one shape argument at a time, so the text that comes back belongs to
// either the dimension or the window check.
INSTANTIATE_TEST_SUITE_P(
    Table, CmvnMisuse,
    ::testing::Values(
        Misuse{"InitEmptyFrame", InitEmptyFrame, "(dim > 0)"},
        Misuse{"SlidingOnCumulative", SlidingOnCumulative, "(stats->window > 0)"},
        Misuse{"EmitIntoNoRows", EmitIntoNoRows, "(rows > 0)"},
        Misuse{"InitNoWindow", InitNoWindow, "(window > 0)"},
        Misuse{"InitContextAsLongAsTheWindow", InitContextAsLongAsTheWindow,
               "(left_context < window)"},
        Misuse{"InitNegativeContext", InitNegativeContext, "(left_context >= 0)"},
        Misuse{"CopyOtherDim", [] { Between<Copy>(4, 5, 3, 5); }, "(dst->dim == src->dim)"},
        Misuse{"CopyOtherWindow", [] { Between<Copy>(4, 5, 4, 6); },
               "(dst->window == src->window)"},
        Misuse{"AssignOtherDim", [] { Between<Assign>(3, 5, 4, 5); }, "(dst->dim == src->dim)"},
        Misuse{"AssignOtherWindow", [] { Between<Assign>(4, 6, 4, 5); },
               "(dst->window == src->window)"},
        Misuse{"InterpolateOtherDim", [] { Between<Blend>(4, 5, 8, 5); }, "(dst->dim == src->dim)"},
        // dst's ring holds 5 frames; a window of 6 would index past it.
        Misuse{"InterpolateOtherWindow", [] { Between<Blend>(4, 5, 4, 6); },
               "(dst->window == src->window)"},
        Misuse{"CentredNegativeWindow", CentredNegativeWindow, "(window >= 0)"}),
    [](const ::testing::TestParamInfo<Misuse>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Kaldi text statistics

class KaldiCmvn : public Cmvn {
 protected:
  // dim 2, sums (1, 2), count 3, squares (4, 5).
  void SetUp() override {
    // The base turns the tracker on, so it has to run before the record is allocated.
    Cmvn::SetUp();
    init_CMVN_stats_no_history(&stats_, 2);
  }
  void TearDown() override {
    // Released before the base checks the tracker; in the other order the fixture's own record
    // would count as left behind.
    release_CMVN_stats(&stats_);
    Cmvn::TearDown();
  }
  void FillExample() {
    stats_.frame_count = 3;
    stats_.sum[0] = 1.0f;
    stats_.sum[1] = 2.0f;
    stats_.sum_square[0] = 4.0f;
    stats_.sum_square[1] = 5.0f;
  }

  TempDir dir_;
  CMVN_stats_struct stats_;
};

// First row: the sums, then the count as an integer. Second row: the squares, closed by a 0 in the
// count's column. Sums and squares carry six decimals.
constexpr char kExampleText[] = "global [ \n  1.000000 2.000000 3\n  4.000000 5.000000 0 ] \n";

TEST_F(KaldiCmvn, WritesTheTwoRowMatrix) {
  FillExample();
  const std::string path = dir_.file("cmvn.ark");
  EXPECT_EQ(writeKaldiCMVN(&stats_, path.c_str(), "global"), 1);
  EXPECT_EQ(ReadBytes(path), kExampleText);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(KaldiCmvn, ReadsBackMeansAndVariances) {
  FillExample();
  const std::string path = dir_.file("cmvn.ark");
  writeKaldiCMVN(&stats_, path.c_str(), "global");
  CMVN_stats_struct read;
  init_CMVN_stats_no_history(&read, 2);
  // The file holds no means or variances. Loading derives them: the sums over 3, and the squares
  // over 3 less the squared mean, 4/3 - 1/9 and 5/3 - 4/9, both about 1.222.
  EXPECT_EQ(loadKaldiCMVN(&read, path.c_str()), 1);
  EXPECT_EQ(read.frame_count, 3);
  EXPECT_FLOAT_EQ(read.mean[0], 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(read.mean[1], 2.0f / 3.0f);
  EXPECT_NEAR(read.var[0], 4.0 / 3.0 - 1.0 / 9.0, 1e-6);
  EXPECT_NEAR(read.var[1], 5.0 / 3.0 - 4.0 / 9.0, 1e-6);
  release_CMVN_stats(&read);
  EXPECT_TRUE(log_.lines().empty());
}

// Any layout of blanks and line ends is the same matrix; a count is truncated.
TEST_F(KaldiCmvn, ReadsFreeFormText) {
  const std::string path = dir_.file("cmvn.ark");
  // The count 4.9 becomes 4, and the divisions use that 4: -2 / 4 = -0.5, 60 / 4 = 15 and 3600.5 /
  // 4 = 900.125. The text after the closing bracket has no effect on the result.
  WriteBytes(path, "spk1  [\n  -2 6e1\t4.9 \n 8 3600.5 0 ]\n trailing words");
  EXPECT_EQ(loadKaldiCMVN(&stats_, path.c_str()), 1);
  EXPECT_EQ(stats_.frame_count, 4);
  EXPECT_FLOAT_EQ(stats_.mean[0], -0.5f);
  EXPECT_FLOAT_EQ(stats_.mean[1], 15.0f);
  EXPECT_FLOAT_EQ(stats_.var[0], 2.0f - 0.25f);
  EXPECT_FLOAT_EQ(stats_.var[1], 900.125f - 225.0f);
}

struct BadFile {
  const char* name;
  bool exists;
  std::string text;
  const char* error;   // the line before the check, or nullptr
  const char* logged;  // the check as written
  // Differs from logged where the check contains a macro: the log keeps NULL as written, while the
  // exception text has it expanded to __null.
  const char* thrown;
  int dim = 2;
};
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

const std::string kLongName(2000, 'k');

class KaldiCmvnBadFile : public KaldiCmvn, public ::testing::WithParamInterface<BadFile> {};

TEST_P(KaldiCmvnBadFile, IsRefusedByACheck) {
  const BadFile& c = GetParam();
  const std::string path = dir_.file("cmvn.ark");
  if (c.exists) WriteBytes(path, c.text);
  // A shallow copy: it shares its arrays with stats_, so it must not be released, and changing dim
  // leaves the fixture's record as it was for TearDown.
  CMVN_stats_struct stats = stats_;
  stats.dim = c.dim;
  std::string thrown;
  try {
    loadKaldiCMVN(&stats, path.c_str());
    ADD_FAILURE() << "no std::logic_error was thrown";
  } catch (const std::logic_error& e) {
    thrown = e.what();
  }
  EXPECT_EQ(thrown, c.thrown);
  const std::vector<LogLine> lines = log_.lines();
  // A file that is missing or empty is logged twice, first the error with the path and then the
  // failed check; the other cases log the check alone.
  ASSERT_EQ(lines.size(), c.error ? 2u : 1u);
  if (c.error) {
    EXPECT_EQ(lines[0].text, std::string(kTag) + ": [Error] " + c.error + ": " + path + "\n\n");
  }
  EXPECT_TRUE(IsCheckLine(lines.back().text, kTag, c.logged, kSource, "loadKaldiCMVN"))
      << lines.back().text;
}

// -1 means that the input ended before a value was found. kNotRead covers text that is there but
// is no number.
constexpr char kEof[] = "(rtn_val != (-1))";
constexpr char kNotRead[] = "(rtn_val == 1)";
// The bounds are those of a 32-bit int, compared in double. NaN fails any comparison and is
// refused with the rest, and 2147483648 is the first whole number above the range.
constexpr char kCountRange[] = "(count >= -2147483648.0 && count <= 2147483647.0)";

// The short files stop at places where a value is still expected, and the word files put text in
// the sums, the count and the squares. WordInTheSquares has one value too few, so the closing
// bracket is met where a number is due.
INSTANTIATE_TEST_SUITE_P(
    Table, KaldiCmvnBadFile,
    ::testing::Values(
        BadFile{"Missing", false, "", "Cannot open file", "((cmvnFile) != NULL)",
                "((cmvnFile) != __null)"},
        BadFile{"Empty", true, "", "Empty file", "fileSize > 0", "fileSize > 0"},
        BadFile{"BlanksOnly", true, " \n\t\n", nullptr, kEof, kEof},
        BadFile{"NameOnly", true, "global", nullptr, kEof, kEof},
        BadFile{"EndsInTheSums", true, "global [ \n  1.000000", nullptr, kEof, kEof},
        BadFile{"EndsBeforeTheCount", true, "global [ \n  1.0 2.0 \n", nullptr, kEof, kEof},
        BadFile{"EndsInTheSquares", true, "global [ \n  1 2 3\n  4.000000", nullptr, kEof, kEof},
        BadFile{"WordInTheSums", true, "global [ \n  1.0 abc 3\n  4 5 0 ] \n", nullptr, kNotRead,
                kNotRead},
        BadFile{"WordForTheCount", true, "global [ \n  1 2 three\n  4 5 0 ] \n", nullptr, kNotRead,
                kNotRead},
        BadFile{"WordInTheSquares", true, "global [ \n  1 2 3\n  4 ] \n", nullptr, kNotRead,
                kNotRead},
        BadFile{"HugeCount", true, "global [ \n  1 2 1e30\n  4 5 0 ] \n", nullptr, kCountRange,
                kCountRange},
        BadFile{"CountPastTheIntRange", true, "global [ \n  1 2 2147483648\n  4 5 0 ] \n", nullptr,
                kCountRange, kCountRange},
        BadFile{"HugeNegativeCount", true, "global [ \n  1 2 -3e9\n  4 5 0 ] \n", nullptr,
                kCountRange, kCountRange},
        BadFile{"NanCount", true, "global [ \n  1 2 nan\n  4 5 0 ] \n", nullptr, kCountRange,
                kCountRange},
        BadFile{"InfiniteCount", true, "global [ \n  1 2 inf\n  4 5 0 ] \n", nullptr, kCountRange,
                kCountRange},
        // The name is cut at the buffer; its rest is no number.
        BadFile{"LongName", true, kLongName + " [ \n  1 2 3\n  4 5 0 ] \n", nullptr, kNotRead,
                kNotRead},
        BadFile{"RecordWithoutValues", true, kExampleText, nullptr, "(stats->dim > 0)",
                "(stats->dim > 0)", 0}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return info.param.name; });

TEST_F(KaldiCmvn, WriteRefusesAPathItCannotOpen) {
  FillExample();
  const std::string path = dir_.file("no_such_folder/cmvn.ark");
  EXPECT_THROW(writeKaldiCMVN(&stats_, path.c_str(), "global"), std::logic_error);
  const std::vector<LogLine> lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, std::string(kTag) + ": [Error] Cannot open file: " + path + "\n\n");
  EXPECT_TRUE(IsCheckLine(lines[1].text, kTag, "((cmvnFile) != NULL)", kSource, "writeKaldiCMVN"));
}

// A full device takes the buffered text and fails at the close.
TEST_F(KaldiCmvn, WriteReportsAFailedClose) {
  // Opened and closed once to see whether the device exists, so the test is skipped where it does
  // not. Data written to it is refused with no space left.
  FILE* probe = std::fopen("/dev/full", "w");
  if (probe == nullptr) GTEST_SKIP() << "/dev/full is not available";
  std::fclose(probe);
  FillExample();
  std::string thrown;
  try {
    // The text is short enough to stay in the stream's buffer, so the error appears when fclose
    // flushes it. fclose gives up the descriptor even when it fails, and the fixture's file count
    // confirms that.
    writeKaldiCMVN(&stats_, "/dev/full", "global");
  } catch (const std::logic_error& e) {
    thrown = e.what();
  }
  EXPECT_EQ(thrown, "((fclose(cmvnFile)) != (-1))");
  const std::vector<LogLine> lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, std::string(kTag) + ": [Error] Cannot close file: /dev/full\n\n");
  EXPECT_TRUE(
      IsCheckLine(lines[1].text, kTag, "((fclose(cmvnFile)) != EOF)", kSource, "writeKaldiCMVN"));
}

}  // namespace
}  // namespace kiv::test
