// The verifier's signal estimators: the de-reverberator's delay, settling and
// half floor; the log level of a bin range; the noise buffer's two forms and its
// refusals; the value history; the SNR estimator's learning, ratio and speech
// marks; and the speech counter's learning and first decision.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/ParamDict.h"
#include "kiv_memcheck.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "support/VerifierFixtures.h"
#include "support/VerifierFolders.h"
#include "verifier/P25_Utility.h"

namespace kiv::test {
namespace {

// Each test runs between a memcheck start and a release that is expected to return 1, so whatever
// a test initialises it also has to give back, except where the initialisation was refused.
class P25Utility : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1);
    PD_realize();
  }
  // PD_realize runs here as well, because a test may leave values from PD_load in the shared
  // parameter table. The last speech count test ends with a learning length that initialisation
  // refuses, and the next test must not inherit it.
  void TearDown() override {
    PD_realize();
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1);
  }
};

// ---- de-reverberation ----

TEST_F(P25Utility, DeReverberSettlesAndNeverTakesMoreThanHalf) {
  // The runs of one case go through one de-reverberator in order, so the history built by an
  // earlier level acts on the later one.
  struct Case {
    const char* name;
    std::vector<std::pair<float, int>> runs;  // level, hops
    float expected;                           // every processed bin after the last hop
    float tolerance;
  };
  // The subtraction works on powers and returns to magnitudes. On the fifth hop 0.0513 * 100^2 *
  // 0.031623 is about 16.2, whose root 4.03 leaves 95.97. At a settled level of 100 the tail is
  // 17.8 and 82.2 remains. After a drop from 1000 to 10 the tail of about 178 exceeds the input,
  // so the half floor gives exactly 5.
  const Case cases[] = {
      {"the first four hops pass unchanged", {{100.0f, 4}}, 100.0f, 0.0f},
      {"the fifth hop loses the first hop's tail",
       {{100.0f, 5}},
       100.0f - std::sqrt(0.0513f * 1e4f * 0.031623f),
       1e-3f},
      {"a constant level settles near 0.822 of itself",
       {{100.0f, 600}},
       100.0f * (1.0f - std::sqrt(0.031623f)),
       0.01f},
      {"a drop after a loud stretch keeps half", {{1000.0f, 300}, {10.0f, 1}}, 5.0f, 0.0f},
      {"and settles again",
       {{1000.0f, 300}, {10.0f, 600}},
       10.0f * (1.0f - std::sqrt(0.031623f)),
       0.01f},
  };
  const int bins = 256;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeReverber dr{};
    ASSERT_EQ(DeReverber_init(&dr, bins), 1);
    // Processing covers bins 1 to 256. The two extra elements, 0 and 257, are there to show that
    // nothing is written on either side.
    std::vector<float> mag(bins + 2);
    for (const auto& [level, hops] : c.runs) {
      for (int h = 0; h < hops; ++h) {
        // The call changes the magnitudes in place, so they are refilled before each hop.
        // Otherwise the output of one hop would become the input of the next and the level would
        // sink.
        std::fill(mag.begin(), mag.end(), level);
        DeReverber_apply(&dr, mag.data());
        ASSERT_EQ(DeReverber_reset(&dr), 1);  // keeps the history
      }
    }
    const float level = c.runs.back().first;
    EXPECT_EQ(mag[0], level) << "bin 0 untouched";
    EXPECT_EQ(mag[bins + 1], level) << "bins above untouched";
    for (int i = 1; i <= bins; ++i) ASSERT_NEAR(mag[i], c.expected, c.tolerance) << i;
    DeReverber_release(&dr);
  }
}

// ---- noise level ----

TEST_F(P25Utility, NoiseLevelIsTheLogOfTheSum) {
  // The range is half open: start 1 and end 3 add bins 1 and 2, here 0.25 + 0.75 = 1, whose
  // logarithm is 0. The 9s on either side would show in the result if a bound were off by one.
  struct Case {
    const char* name;
    std::vector<float> spectrum;
    int start, end;
    float expected;
  };
  // The logarithm is natural and is held at -50 or above. The sum 1.1e-22 would give about -50.56,
  // and a sum of zero or an empty range would give minus infinity without that floor.
  const Case cases[] = {
      {"empty range", {5.0f, 5.0f}, 1, 1, -50.0f},
      {"a sum of 1", {9.0f, 0.25f, 0.75f, 9.0f}, 1, 3, 0.0f},
      {"a sum of e^2", {std::exp(2.0f), 3.0f}, 0, 1, 2.0f},
      {"below the floor", {1e-22f, 1e-23f}, 0, 2, -50.0f},
      {"zero", {0.0f, 0.0f}, 0, 2, -50.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseLevelComputer nl{};
    ASSERT_EQ(NoiseLevelComputer_init(&nl, c.start, c.end), 1);
    // The start value is one that no case expects, so a call that returned 1 without writing the
    // level would fail.
    float out = 123.0f;
    ASSERT_EQ(NoiseLevelComputer_apply(&nl, c.spectrum.data(), &out), 1);
    EXPECT_NEAR(out, c.expected, 1e-6f);
  }
}

// ---- noise buffer ----

TEST_F(P25Utility, NoiseBufferRefusesBandsOutsideItsElements) {
  // Bands begin at element 1, so the full form needs bands * perBand + 1 elements: 16 * 8 + 1 =
  // 129 fits and 128 does not. The partial form needs one element for each band, which is why 20
  // bands in 10 elements are refused even when they are empty.
  struct Case {
    int elems, bands, perBand, result;
  };
  const Case cases[] = {
      {129, 16, 8, 1},  // the SNR estimator's
      {128, 16, 8, 0},  // band 15 would end at element 128
      {10, 20, 0, 0},   // band values beyond the elements
      {10, 3, 0, 1},    // empty bands: values 0
      {0, 0, 0, 0},    {-5, -1, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.elems << " " << c.bands << " " << c.perBand);
    NoiseBuffer nb{};
    EXPECT_EQ(NoiseBuffer_init(&nb, c.elems, c.bands, c.perBand), c.result);
    // The pointer doubles as the sign of success: it is null exactly when the initialisation was
    // refused.
    EXPECT_EQ(NoiseBuffer_ptr(&nb) != nullptr, c.result == 1);
    if (c.result == 1) {
      EXPECT_EQ(NoiseBuffer_switch_partial(&nb), 1);
      // For empty bands this also rules out a division of zero by zero, which would leave NaN and
      // not 0.
      for (int b = 0; b < c.bands; ++b) EXPECT_EQ(NoiseBuffer_ptr(&nb)[b], 0.0f);
    }
    NoiseBuffer_release(&nb);
  }
}

// With 3 elements per band the bands are 1..3, 4..6 and 7..9, with means 2, 20 and 5. Element 0,
// the 100, belongs to no band, and its value is lost in the first switch.
TEST_F(P25Utility, NoiseBufferFormsFlattenEachBand) {
  NoiseBuffer nb{};
  ASSERT_EQ(NoiseBuffer_init(&nb, 10, 3, 3), 1);
  // This pointer serves for the whole test, since both forms live in the same storage and the
  // switches convert it in place.
  float* d = NoiseBuffer_ptr(&nb);
  const std::vector<float> values = {100, 1, 2, 3, 10, 20, 30, 4, 4, 7};
  std::copy(values.begin(), values.end(), d);
  EXPECT_EQ(NoiseBuffer_size(&nb), 10);
  EXPECT_EQ(NoiseBuffer_switch_full(&nb), 0) << "already full";
  ASSERT_EQ(NoiseBuffer_switch_partial(&nb), 1);
  EXPECT_EQ(NoiseBuffer_size(&nb), 3);
  EXPECT_EQ(std::vector<float>(d, d + 3), (std::vector<float>{2, 20, 5}));
  // All ten elements are kept for comparison, not just the three in use, so that a refused switch
  // that still averaged or cleared something would be noticed.
  const std::vector<float> partial(d, d + 10);
  EXPECT_EQ(NoiseBuffer_switch_partial(&nb), 0) << "already partial";
  EXPECT_EQ(std::vector<float>(d, d + 10), partial) << "the second switch changed data";
  // Going back to the full form widens 2, 20, 5 over the storage they sit in. Filling band 0 first
  // would overwrite the 20 and the 5 before they were read, and the comparison below would fail.
  ASSERT_EQ(NoiseBuffer_switch_full(&nb), 1);
  // Element 0 keeps band 0's mean; element 9 lies past the bands.
  EXPECT_EQ(std::vector<float>(d, d + 10), (std::vector<float>{2, 2, 2, 2, 20, 20, 20, 5, 5, 5}));
  NoiseBuffer_reset(&nb);
  EXPECT_EQ(std::vector<float>(d, d + 10), std::vector<float>(10, 0.0f));
  NoiseBuffer_release(&nb);
  EXPECT_EQ(NoiseBuffer_ptr(&nb), nullptr);
}

// ---- value history ----

TEST_F(P25Utility, HistorySumsTheLastSlotCountValues) {
  // With 100 slots and 150 pushes only 51 to 150 remain, which add up to 10050. With 30 pushes the
  // unused slots count as zero and the sum is 465. These whole numbers are small enough for a
  // float to hold exactly, so the comparison needs no tolerance.
  struct Case {
    int slots, pushes;
    float expected;  // values 1, 2, 3, ... pushed
  };
  const Case cases[] = {{100, 150, (51 + 150) * 100 / 2.0f},
                        {100, 30, 30 * 31 / 2.0f},
                        {100, 100, 5050.0f},
                        {1, 7, 7.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slots << " slots, " << c.pushes << " pushes");
    HistoryValueWrapper h{};
    ASSERT_EQ(HistoryValueWrapper_init(&h, c.slots), 1);
    for (int i = 1; i <= c.pushes; ++i) HistoryValueWrapper_push(&h, static_cast<float>(i));
    EXPECT_EQ(HistoryValueWrapper_sum(&h), c.expected);
    HistoryValueWrapper_reset(&h);
    EXPECT_EQ(HistoryValueWrapper_sum(&h), 0.0f);
    HistoryValueWrapper_release(&h);
  }
  HistoryValueWrapper h{};
  LogCapture log;
  // A history without slots is refused by a check that throws, not by a return value, so the test
  // compares the text of the failed condition.
  EXPECT_EQ(LogicErrorText([&] { HistoryValueWrapper_init(&h, 0); }), "(slotCount >= 1)");
}

// ---- signal-to-noise ratio ----

struct SnrHop {
  float snrDb;
  int speech;
};

// Owns one estimator for the length of a test. Releasing it in the destructor also covers a test
// that an ASSERT ends early, so the memcheck release in TearDown still comes after it.
class SnrRun {
 public:
  // The base is stored before the initialisation so that the call already sees it. EXPECT is used
  // because GoogleTest does not allow fatal assertions in a constructor.
  explicit SnrRun(int base) {
    snr_.base = base;
    EXPECT_EQ(SnrEstimator_init(&snr_), 1);
  }
  ~SnrRun() { SnrEstimator_release(&snr_); }
  // hops of a flat spectrum of 257 bins.
  std::vector<SnrHop> Run(float level, int hops) {
    // The results are copied out after every hop, because the estimator holds only its current
    // values. Successive calls continue with the same estimator, so a learning run can be followed
    // by a louder or quieter one.
    std::vector<SnrHop> out;
    const std::vector<float> spectrum(257, level);
    for (int h = 0; h < hops; ++h) {
      EXPECT_EQ(SnrEstimator_apply(&snr_, spectrum.data(), 257), 1);
      out.push_back({snr_.snrDb, snr_.prevSpeech});
    }
    return out;
  }
  SnrEstimator snr_{};
};

// The expected values come from 100 summed ratios divided by 16 * 100, plus 1/1600. Ratios of 16
// give 1.000625, about 0.003 dB. Ratios of 1600, from a level ten times higher, give 100.000625,
// about 20 dB. The run of 130 hops leaves room for the 17-row average to rise and then for all 100
// ratios to be replaced.
TEST_F(P25Utility, SnrLearnsTwentyHopsThenRatesAgainstTheFloor) {
  struct Case {
    const char* name;
    float learn, after;
    int hops;     // after learning
    float snrDb;  // at the last hop
    int speech;
  };
  const Case cases[] = {
      // A hop equal to the learned noise: a ratio of 16, 100 of them in the sum.
      {"equal to the floor", 3.0f, 3.0f, 100, static_cast<float>(10.0 * std::log10(1.000625)), 0},
      {"silence on a floor", 3.0f, 0.0f, 100, -5.0f, 0},
      // Ratios of 1600 once the 17-row average has risen; the floor still stands.
      {"ten times the floor", 3.0f, 30.0f, 130, static_cast<float>(10.0 * std::log10(100.000625)),
       1},
      {"speech on a silent floor stays finite", 0.0f, 1.0f, 30, 0.0f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnrRun run(16);
    for (const SnrHop& h : run.Run(c.learn, 20)) ASSERT_EQ(h.snrDb, 0.0f) << "learning wrote";
    const std::vector<SnrHop> hops = run.Run(c.after, c.hops);
    EXPECT_NE(hops.front().snrDb, 0.0f) << "the 21st hop writes";
    EXPECT_EQ(hops.back().speech, c.speech);
    // On a silent floor the exact ratio is not pinned down, so the snrDb of that case is ignored
    // and only a finite value above 100 dB is required.
    if (c.learn == 0.0f) {
      EXPECT_TRUE(std::isfinite(hops.back().snrDb));
      EXPECT_GT(hops.back().snrDb, 100.0f);
    } else {
      EXPECT_NEAR(hops.back().snrDb, c.snrDb, 1e-4f);
    }
  }
}

// Hop indices start at 0 while the recorded marks start at 1. The last loud row, 69, stays in the
// 17-row average up to hop 85, so speech ends at hop 86, recorded as 87. The length counts both
// ends: 87 - 41 + 1 = 47.
TEST_F(P25Utility, SnrMarksTheSpeechStretch) {
  SnrRun run(16);
  run.Run(1.0f, 40);                                    // hops 0..19 learn, 20..39 noise-like
  run.Run(10.0f, 30);                                   // hops 40..69
  const std::vector<SnrHop> after = run.Run(1.0f, 40);  // hops 70..109
  // A reference and not a copy, so the checks after the reset see the changed state.
  const SnrEstimator& s = run.snr_;
  EXPECT_EQ(s.speechStart, 41) << "the first loud hop, numbered from 1";
  // Loud rows leave the 17-row average at hop 86.
  EXPECT_EQ(after[86 - 70].speech, 0);
  EXPECT_EQ(after[85 - 70].speech, 1);
  EXPECT_EQ(s.speechEnd, 87);
  EXPECT_EQ(s.speechLength, 86 - 41 + 2);
  EXPECT_EQ(s.speechRun, 0);
  // A reset keeps the thresholds and starts learning again.
  const float thrLow = s.thrLow;
  SnrEstimator_reset(&run.snr_);
  EXPECT_EQ(s.thrLow, thrLow);
  EXPECT_EQ(s.frameIndex, 0);
  EXPECT_EQ(s.speechStart, 0);
  // The ratio has to read 0 again during these twenty hops, so the reset must clear the last value
  // as well as the frame index.
  for (const SnrHop& h : run.Run(1.0f, 20)) EXPECT_EQ(h.snrDb, 0.0f);
  LogCapture log;
  const std::vector<float> wide(258, 1.0f);
  EXPECT_EQ(LogicErrorText([&] { SnrEstimator_apply(&run.snr_, wide.data(), 258); }),
            "(bins <= 257)");
}

// ---- speech count ----

TEST_F(P25Utility, SpeechCountDecidesAfterItsLearning) {
  // The count stays 0 before firstDecision and then grows by one per loud hop: with a first
  // decision at hop 41, hops 41, 42 and 43 give 1, 2 and 3.
  struct Case {
    const char* name;
    std::vector<Pn1Entry> pn1;  // empty: defaults
    int loudFrom;               // hop from which blocks are loud, after the learning
    int firstDecision;          // first hop whose count is 1
  };
  // A fractional length is cut down, so 25.5 means 25 learning hops. In the 10-hop case blocks are
  // loud from hop 11, yet the count starts only at hop 20.
  const Case cases[] = {
      {"default 40 learning hops", {}, 40, 41},
      {"10 learning hops still wait for the ring",
       {PnFloat("CFG_initNoiseEstLength", 10.0f)},
       11,
       20},
      {"25 learning hops", {PnFloat("CFG_initNoiseEstLength", 25.5f)}, 25, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Values loaded for the previous case would otherwise stay in the table, and a case that loads
    // nothing counts on the defaults.
    PD_realize();
    if (!c.pn1.empty()) {
      const std::string image = Pn1Bytes(c.pn1);
      ASSERT_EQ(PD_load(image.data(), static_cast<int>(image.size())), 1);
    }
    SpeechCntComputer sc{};
    ASSERT_EQ(SpeechCountComputer_init(&sc), 1);
    for (int t = 0; t < c.firstDecision + 3; ++t) {
      const std::vector<short> block = Noise(160, t >= c.loudFrom ? 10000 : 100, 50u + t);
      int count = -1;
      ASSERT_EQ(SpeechCountComputer_apply(&sc, block.data(), &count), 1);
      ASSERT_EQ(count, t < c.firstDecision ? 0 : t - c.firstDecision + 1) << "hop " << t;
    }
  }
}

TEST_F(P25Utility, SpeechCountOnSilenceIsNonSpeech) {
  SpeechCntComputer sc{};
  ASSERT_EQ(SpeechCountComputer_init(&sc), 1);
  EXPECT_EQ(sc.thresholdDb, 8.0f);
  EXPECT_EQ(sc.initFrames, 40);
  const std::vector<short> silence(160, 0);
  for (int t = 0; t < 60; ++t) {
    int count = -1;
    SpeechCountComputer_apply(&sc, silence.data(), &count);
    ASSERT_EQ(count, 0);
  }
  // No decision is made in hops 0 to 40, so of the 60 silent hops the 19 from 41 to 59 count as
  // non-speech.
  EXPECT_EQ(sc.nonSpeechRun, 60 - 41);
  EXPECT_EQ(sc.speechFlag, 0);
  // A learning length from the file becomes a hop count only when it fits one.
  const std::string image = Pn1Bytes({PnFloat("CFG_initNoiseEstLength", 3e9f)});
  // 3e9 is beyond the largest int, and converting such a float is undefined in C++. The bound is
  // strict because 2147483647.0f rounds to 2147483648, which does not fit either.
  ASSERT_EQ(PD_load(image.data(), static_cast<int>(image.size())), 1);
  LogCapture log;
  EXPECT_EQ(LogicErrorText([&] { SpeechCountComputer_init(&sc); }),
            "(length >= 0.0f && length < 2147483647.0f)");
}

}  // namespace
}  // namespace kiv::test
