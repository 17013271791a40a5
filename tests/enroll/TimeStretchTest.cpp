// Time stretch: the speed grid, the lag search, output length and placement,
// saturation and the bounds of the output buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "enroll/TimeStretch.h"
#include "enroll/TrainData.h"
#include "support/EnrollFixtures.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// ---------------------------------------------------------------------------
// The grid

using GridCase = GridRow<float>;

// Each row holds the three grid settings, the factors expected from them and the text of the
// refusal, which is empty when the grid is accepted.
class SpeedGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(SpeedGrid, Values) {
  const GridCase& c = GetParam();
  float speeds[kMaxGrid];
  uint32_t num_speed = 0;
  const EnrollCommonConfigs cfg =
      c.Config(&EnrollCommonConfigs::speed_start, &EnrollCommonConfigs::speed_end,
               &EnrollCommonConfigs::speed_step);
  // The text is compared for accepted rows too: an empty one demands that nothing was thrown, and
  // only then are the count and the factors looked at.
  EXPECT_EQ(LogicErrorText([&] { SetSpeed(speeds, &num_speed, &cfg); }), c.thrown);
  if (*c.thrown == '\0') {
    ASSERT_EQ(num_speed, c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_NEAR(speeds[i], c.values[i], 1e-6) << i;
  }
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
// The smallest factor that stretches the longest segment into its buffer
// (96000 samples exactly), and the float below it (96001).
constexpr float kSmallestSpeed = 0x1.55e6c4p-2f;  // 0.333888113
// A float's 23 fraction bits leave the last bit of six hex digits zero, so going from c4 to c2 is
// a single float step. The upper value gives 32000 / 0.333888113 + 160 = 96000.49, which still
// rounds to 96000.
constexpr float kBelowSmallestSpeed = 0x1.55e6c2p-2f;
constexpr char kFits[] = "(stretched_len <= kStretchMaxOutput)";
constexpr char kFinite[] =
    "(std::isfinite(cfg->speed_start) && std::isfinite(cfg->speed_end) && "
    "std::isfinite(cfg->speed_step))";

// A NaN start compares false with any end and would pass for the empty grid of StartAboveEnd, so
// it has a refusal of its own. ZeroStep never gets past its end and stops at the limit of 20.
// DescendingPastTheSmallest goes through 0.5 (64160 samples) and 0.4 (80160) and is refused at
// 0.3, which would need 106827.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeedGrid,
    ::testing::Values(
        GridCase{"Defaults", 0.6f, 1.62f, 0.2f, {0.6f, 0.8f, 1.0f, 1.2f, 1.4f, 1.6f}, ""},
        // 0.6 + 5 x 0.2 in single precision overshoots 1.6.
        GridCase{"EndOf1_6", 0.6f, 1.6f, 0.2f, {0.6f, 0.8f, 1.0f, 1.2f, 1.4f}, ""},
        GridCase{"StartAboveEnd", 2.0f, 1.0f, 0.2f, {}, ""},
        GridCase{"ZeroStep", 1.0f, 1.0f, 0.0f, {}, "(train_data->num_speed <= 20)"},
        GridCase{"ZeroSpeed", 0.0f, 1.0f, 0.5f, {}, "(v > 0.0f)"},
        GridCase{"NegativeSpeed", -0.2f, 1.0f, 0.5f, {}, "(v > 0.0f)"},
        GridCase{"NanStart", kNan, 1.0f, 0.2f, {}, kFinite},
        GridCase{"InfiniteEnd", 0.6f, std::numeric_limits<float>::infinity(), 0.2f, {}, kFinite},
        GridCase{"SmallestFittingSpeed", kSmallestSpeed, kSmallestSpeed, 1.0f, {kSmallestSpeed}, ""},
        GridCase{"FloatBelowTheSmallest", kBelowSmallestSpeed, kSmallestSpeed, 1.0f, {}, kFits},
        GridCase{"Tenths", 0.1f, 0.1f, 0.2f, {}, kFits},
        GridCase{"DescendingPastTheSmallest", 0.5f, 0.6f, -0.1f, {}, kFits}),
    [](const ::testing::TestParamInfo<GridCase>& info) { return info.param.name; });

// Start equals end, so 0.1 is the one factor tried: 32000 / 0.1 + 160 = 320160 samples. The check
// text carries no values, which is why a line with the numbers has to precede it.
TEST(SpeedGridLine, ARefusedFactorIsNamedBeforeTheCheckLine) {
  EnrollCommonConfigs cfg;
  InitEnrollCommonConfigs(&cfg);
  cfg.speed_start = 0.1f;
  cfg.speed_end = 0.1f;
  cfg.speed_step = 0.2f;
  float speeds[kMaxGrid];
  uint32_t num_speed = 0;
  LogCapture log;
  EXPECT_EQ(LogicErrorText([&] { SetSpeed(speeds, &num_speed, &cfg); }), kFits);
  ASSERT_EQ(log.texts().size(), 2u);
  EXPECT_EQ(log.texts()[0],
            "kivwordspot[---]: [Error] speed(=0.100000001) stretches 32000 samples to 320160, "
            "more than 96000\n\n");
  EXPECT_TRUE(IsCheckLine(log.texts()[1], "kivwordspot[---]", kFits, "src/enroll/TimeStretch.cpp",
                          "SetSpeed"));
}

// ---------------------------------------------------------------------------
// The lag search

TEST(LagSearch, FindsTheOffsetOfAPieceOfWhiteNoise) {
  const std::vector<short> noise = WhiteNoise(1000, 3000.0, 4);
  struct Case {
    int window_from;
    int ref_from;
  };
  // The expected lags are 40, 0, 159, 80 and -60. At 159 the reference ends just inside the window
  // (100 + 159 + 160 = 419 of 420). At -60 its first 60 samples lie before the window, and the 100
  // shared ones must decide.
  for (const Case c :
       {Case{100, 140}, Case{100, 100}, Case{100, 259}, Case{100, 180}, Case{160, 100}}) {
    std::vector<float> window(noise.begin() + c.window_from, noise.begin() + c.window_from + 320);
    std::vector<float> ref(noise.begin() + c.ref_from, noise.begin() + c.ref_from + 160);
    EXPECT_EQ(getXcorrelationDelaySample4TimeStrech(window.data(), ref.data(), 320, 160, 160),
              c.ref_from - c.window_from)
        << "window from " << c.window_from << ", reference from " << c.ref_from;
  }
}

TEST(LagSearch, NothingCorrelatedAnswersZero) {
  const std::vector<float> zeros(320, 0.0f);
  EXPECT_EQ(getXcorrelationDelaySample4TimeStrech(zeros.data(), zeros.data(), 320, 160, 160), 0);
  // A constant carries only the bins the band limit removes.
  const std::vector<float> dc(320, 1000.0f);
  EXPECT_EQ(getXcorrelationDelaySample4TimeStrech(dc.data(), dc.data(), 320, 160, 160), 0);
}

// ---------------------------------------------------------------------------
// The stretch

class StretchTest : public PcmBufferTest {
 protected:
  PcmBuffer* Segment(const std::vector<short>& samples) { return Buffer(samples); }
  // Tests read and fill out->data up to slot 95999, so a buffer made from an empty sample list
  // must still have 96000 slots.
  PcmBuffer* Out() { return Segment({}); }
  // A 160-point Hamming window, 0.08 at n = 0 and at n = 159. Truncated products are compared for
  // equality, so regrouping this arithmetic could carry one across a whole number and fail the
  // test.
  static float Window(int n) {
    return static_cast<float>(0.54 - 0.46 * std::cos((n * 6.28318530717958) * (1.0 / 159)));
  }
  // First and last index whose magnitude exceeds the threshold, within [0, n).
  static std::pair<int, int> Extent(const PcmBuffer* y, uint32_t n, int threshold) {
    int first = -1;
    int last = -1;
    for (uint32_t i = 0; i < n; ++i) {
      // The sample is promoted to int before abs, so -32768 counts as 32768 and does not overflow.
      if (std::abs(y->data[i]) > threshold) {
        if (first < 0) first = static_cast<int>(i);
        last = static_cast<int>(i);
      }
    }
    // Both stay -1 when nothing is above the threshold, which then fails the position checks.
    return {first, last};
  }
};

TEST_F(StretchTest, OutputLengthIsTheSegmentOverTheSpeedPlusOneFrame) {
  PcmBuffer* x = Segment(WhiteNoise(32000, 1000.0, 1));
  PcmBuffer* out = Out();
  struct Case {
    float speed;
    uint32_t length;
  };
  // Lengths round to the nearest sample: 32000 / 1.2 + 160 = 26826.67 gives 26827, and 32000 / 0.6
  // + 160 = 53493.33 gives 53493.
  for (const Case c :
       {Case{1.0f, 32160}, Case{0.6f, 53493}, Case{1.6000001f, 20160}, Case{1.2f, 26827}}) {
    EXPECT_EQ(TimeStretchPcm(out, x, c.speed), c.length) << c.speed;
    EXPECT_EQ(out->pushed_sample_num, c.length);
  }
}

TEST_F(StretchTest, BurstsLandAtTheirPositionsOverTheSpeed) {
  // A voiced burst over samples 8000 .. 24000 of a 2-second segment; speed 1
  // keeps it where it was.
  std::vector<short> samples = WhiteNoise(32000, 20.0, 3);
  AddBurst(samples, 8000, 24000, 3000.0, 5);
  PcmBuffer* x = Segment(samples);
  PcmBuffer* out = Out();
  for (const float speed : {1.0f, 0.6f, 0.8f, 1.2f, 1.6000001f}) {
    const uint32_t n = TimeStretchPcm(out, x, speed);
    // The threshold of 1000 separates the burst, made at 3000, from the background at 20. At speed
    // 0.6 the burst must start at 13333 and end at 40000, each give or take 267 output samples.
    const auto [first, last] = Extent(out, n, 1000);
    // Within one frame, counted in input samples.
    EXPECT_NEAR(first, 8000 / speed, 160 / speed) << speed;
    EXPECT_NEAR(last, 24000 / speed, 160 / speed) << speed;
  }
}

TEST_F(StretchTest, SpeedOneKeepsTheSignalsTiming) {
  // Each part of the output is the input of the same time, within a tolerance.
  std::vector<short> samples = WhiteNoise(32000, 20.0, 3);
  // Bursts fill 500 to 2500 of every 4000 samples, the last ending at 30500. Each gets a different
  // last argument, so that no burst is a copy of another.
  for (int b = 0; b < 8; ++b) AddBurst(samples, 4000 * b + 500, 4000 * b + 2500, 3000.0, 9 + b);
  PcmBuffer* x = Segment(samples);
  PcmBuffer* out = Out();
  const uint32_t n = TimeStretchPcm(out, x, 1.0f);
  ASSERT_EQ(n, 32160u);
  for (int b = 0; b < 8; ++b) {
    double in_energy = 0.0;
    double out_energy = 0.0;
    // Measuring starts and stops 200 samples inside the burst, more than one 160-sample frame, so
    // a small shift by the lag search does not bring silence into the energy.
    for (int i = 4000 * b + 700; i < 4000 * b + 2300; ++i) {
      in_energy += static_cast<double>(samples[i]) * samples[i];
      out_energy += static_cast<double>(out->data[i]) * out->data[i];
    }
    // Hamming frames at half overlap sum to about 1.08.
    EXPECT_NEAR(std::sqrt(out_energy / in_energy), 1.08, 0.1) << "burst " << b;
    double gap = 0.0;
    // The gap is read from 300 samples after one burst to 300 before the next. The last burst has
    // no successor, hence the stop at 32000, the end of the input.
    for (int i = 4000 * b + 2800; i < 4000 * b + 4200 && i < 32000; ++i) {
      gap = std::max(gap, std::fabs(static_cast<double>(out->data[i])));
    }
    EXPECT_LT(gap, 200.0) << "after burst " << b;
  }
}

TEST_F(StretchTest, AShortSegmentGivesOnlyItsWindowedFirstFrame) {
  const std::vector<short> samples = WhiteNoise(240, 5000.0, 8);
  PcmBuffer* out = Out();
  const uint32_t n = TimeStretchPcm(out, Segment(samples), 1.0f);
  ASSERT_EQ(n, 400u);
  for (int i = 0; i < 160; ++i) {
    ASSERT_EQ(out->data[i], static_cast<short>(std::trunc(Window(i) * samples[i]))) << i;
  }
  // The length is 240 + 160 = 400, yet samples 160 to 399 are zero as well: the returned length is
  // no sign of how far the frames wrote.
  for (uint32_t i = 160; i < 96000; ++i) ASSERT_EQ(out->data[i], 0) << i;
  // Shorter than one frame: zeros stand in for what the segment does not hold.
  const uint32_t m = TimeStretchPcm(out, Segment(std::vector<short>(100, 1000)), 1.0f);
  EXPECT_EQ(m, 260u);
  EXPECT_EQ(out->data[99], static_cast<short>(std::trunc(Window(99) * 1000.0f)));
  EXPECT_EQ(out->data[100], 0);
}

TEST_F(StretchTest, OverlapAddSaturatesAtFullScale) {
  // Half-overlapped windows sum to about 1.08, so a full-scale input would wrap.
  PcmBuffer* out = Out();
  const uint32_t n = TimeStretchPcm(out, Segment(std::vector<short>(16000, 32767)), 1.0f);
  // The first 200 and last 400 samples are left out, since the edges lack a full overlap. In
  // between, 32767 x 1.08 is about 35388, which must clip to 32767.
  for (uint32_t i = 200; i + 400 < n; ++i) ASSERT_EQ(out->data[i], 32767) << i;
  const uint32_t m = TimeStretchPcm(out, Segment(std::vector<short>(16000, -32768)), 1.0f);
  for (uint32_t i = 200; i + 400 < m; ++i) ASSERT_EQ(out->data[i], -32768) << i;
}

// 96000 samples at speed 1 would need 96160. At 1e-38 the quotient would be about 9.6e42, above
// the largest float of about 3.4e38, and the refusal must hold there too.
TEST_F(StretchTest, AnOutputThatDoesNotFitIsRefusedBeforeAnyWrite) {
  PcmBuffer* x = Segment(WhiteNoise(96000, 1000.0, 2));
  PcmBuffer* out = Out();
  // 77 and the count of 5 are marks: if either changes, the stretch touched its output before
  // refusing.
  for (uint32_t i = 0; i < 96000; ++i) out->data[i] = 77;
  out->pushed_sample_num = 5;
  EXPECT_EQ(LogicErrorText([&] { TimeStretchPcm(out, x, 1.0f); }), "(in->size >= in->pushed_sample_num)");
  EXPECT_EQ(out->pushed_sample_num, 5u);
  for (uint32_t i = 0; i < 96000; ++i) ASSERT_EQ(out->data[i], 77) << i;
  // A factor so small that the length is not finite either.
  EXPECT_EQ(LogicErrorText([&] { TimeStretchPcm(out, x, 1e-38f); }), "(in->size >= in->pushed_sample_num)");
}

// The grid and the stretch each check the length, and the two must agree to the float. Otherwise a
// factor accepted at setup could still be refused when a segment is stretched.
TEST_F(StretchTest, TheLongestSegmentFitsAtTheSmallestFactorTheGridTakes) {
  PcmBuffer* x = Segment(WhiteNoise(kStretchMaxInput, 1000.0, 12));
  PcmBuffer* out = Out();
  EXPECT_EQ(TimeStretchPcm(out, x, kSmallestSpeed), kStretchMaxOutput);
  EXPECT_EQ(LogicErrorText([&] { TimeStretchPcm(out, x, kBelowSmallestSpeed); }),
            "(in->size >= in->pushed_sample_num)");
}

TEST_F(StretchTest, NoWritePastTheOutputLength) {
  // 0.34374 x 80 rounds down to 27: 80/27 per input sample against 1/0.34374, so
  // the frames run past the length the factor gives.
  const std::vector<short> samples = WhiteNoise(32800, 3000.0, 6);
  PcmBuffer* out = Out();
  // The length is 32800 / 0.34374 + 160, rounded to 95581. By the frame steps, 32800 x 80 / 27 is
  // about 97185, which lies past the 96000 slots as well, so the writes must be cut off.
  const uint32_t n = TimeStretchPcm(out, Segment(samples), 0.34374f);
  ASSERT_EQ(n, 95581u);
  for (uint32_t i = n; i < 96000; ++i) ASSERT_EQ(out->data[i], 0) << i;
  // Without this the zero check above would also pass for frames that stop early and never meet
  // the bound.
  EXPECT_NE(out->data[n - 1], 0) << "the frames reach the end";
}

TEST_F(StretchTest, WorkArraysAreReturned) {
  PcmBuffer* x = Segment(WhiteNoise(8000, 1000.0, 2));
  PcmBuffer* out = Out();
  TimeStretchPcm(out, x, 0.8f);
  // The test's own buffers go first, so whatever the tracker still holds afterwards was left
  // behind by the stretch.
  for (auto& b : bufs_) ReleasePcmBuffer(b.get());
  EXPECT_TRUE(tracker_.ReleaseClean());
}

}  // namespace
}  // namespace kiv::test
