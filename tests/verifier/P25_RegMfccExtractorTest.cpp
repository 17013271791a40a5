// The verifier's log-mel front end: priming and timing of the hops, the float path
// against a double-precision DFT of the newest 400 samples, the floor, the mel and
// Hamming tables against their formulas, the first-voiced hop and the
// reverberation statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kiv_memcheck.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "verifier/P25_RegMfccExtractor.h"

namespace kiv::test {
namespace {

// Band i spans edges i, i+1 and i+2 as its start, peak and end bins, so 42 edges describe 40
// overlapping triangles. Reference and the table test both read this array, and the table test
// also recomputes it from the mel formula.
const int kEdges[42] = {1,   2,   4,   5,   7,   9,   11,  13,  15,  17,  20,  23,  25,  28,
                        32,  35,  39,  42,  46,  51,  55,  60,  65,  71,  77,  83,  89,  96,
                        104, 112, 120, 129, 139, 149, 160, 171, 183, 196, 210, 224, 240, 256};

// A linear congruential generator whose unsigned wrap-around is well defined, so a given seed
// yields the same samples on any platform. With amplitude 3000 the remainder is 0..6000 and the
// sample is -3000..3000.
std::vector<short> Noise(int n, int amplitude, unsigned seed) {
  std::vector<short> pcm(static_cast<size_t>(n));
  for (short& s : pcm) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator have short periods, so the sample is taken from the upper
    // 16. The cast to int comes before the subtraction to keep it signed.
    s = static_cast<short>(static_cast<int>((seed >> 16) % (2 * amplitude + 1)) - amplitude);
  }
  return pcm;
}

// Samples a sine at 16 kHz and rounds to nearest, so a 1000 Hz tone repeats after 16 samples. The
// amplitude has to fit in a short.
std::vector<short> Tone(int n, double hz, double amplitude) {
  std::vector<short> pcm(static_cast<size_t>(n));
  for (int t = 0; t < n; ++t)
    pcm[t] = static_cast<short>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * t / 16000.0)));
  return pcm;
}

// The float path in double precision over every sample fed since the reset.
class Reference {
 public:
  // DC outputs before the first sample: the zeroed buffer.
  Reference() : z_(401, 0.0) {}

  // Runs the one-pole DC filter y = 0.999 * y + (x - previous x) in double. From the zero state a
  // constant input c gives c, then 0.999c, and decays towards zero. The state carries over between
  // calls, so the block sizes do not affect the result.
  void Feed(const short* pcm, int n) {
    for (int i = 0; i < n; ++i) {
      // Must run before x_ is overwritten, because the difference needs the previous raw sample.
      y_ = 0.999 * y_ + (pcm[i] - x_);
      x_ = pcm[i];
      z_.push_back(y_);
    }
  }
  // DC output k samples before the newest (0 = newest).
  double Dc(int k) const { return z_[z_.size() - 1 - k]; }

  // Magnitudes of bins 0..256 of the newest 400 outputs, pre-emphasised with the
  // one before them and windowed.
  std::vector<double> Magnitudes() const {
    std::vector<double> frame(400);
    for (int i = 0; i < 400; ++i) {
      const double w = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / 399.0);
      // Runs from oldest to newest: frame[0] is Dc(399) less 0.97 of Dc(400), and frame[399] is
      // Dc(0) less 0.97 of Dc(1). This is why 401 outputs are needed for 400 frame values.
      frame[i] = w * (Dc(399 - i) - 0.97 * Dc(400 - i));
    }
    std::vector<double> mag(257);
    // Real input makes the bins above 256 mirror images, so 0..256 hold the whole spectrum, with
    // bin 256 at 8000 Hz.
    for (int k = 0; k <= 256; ++k) {
      double re = 0.0, im = 0.0;
      for (int i = 0; i < 400; ++i) {
        // The 400 values are treated as zero-padded to 512 points, and the 112 padding terms add
        // nothing to the sums. Reducing k * i modulo 512 in integers keeps the angle below one
        // turn, so no precision is lost for large products.
        const double phase = 2.0 * M_PI * ((static_cast<long>(k) * i) % 512) / 512.0;
        re += frame[i] * std::cos(phase);
        im -= frame[i] * std::sin(phase);
      }
      mag[k] = std::sqrt(re * re + im * im);
    }
    return mag;
  }
  // The threshold is about e^-50, so the curve meets the floor without a jump, and a zero sum
  // gives -50 instead of minus infinity.
  static double LogOrFloor(double v) { return v >= 1.9287e-22 ? std::log(v) : -50.0; }
  std::vector<double> LogMel() const {
    const std::vector<double> mag = Magnitudes();
    std::vector<double> out;
    for (int i = 0; i < 40; ++i) {
      const int start = kEdges[i], peak = kEdges[i + 1], end = kEdges[i + 2];
      double sum = 0.0;
      // The rising side includes the peak with weight 1. Band 0 has start 1, peak 2 and end 4, so
      // bins 1 and 2 weigh 1/2 and 1, and the falling side gives bins 3 and 4 the weights 2/3 and
      // 1/3.
      for (int b = start; b <= peak; ++b) sum += mag[b] * (b - start + 1) / (peak - start + 1);
      for (int b = peak + 1; b <= end; ++b) sum += mag[b] * (end - b + 1) / (end - peak + 1);
      out.push_back(LogOrFloor(sum));
    }
    return out;
  }
  // Uses the same magnitudes and floor as LogMel but no triangles, so bin 0 is included here while
  // the mel bands start at bin 1.
  std::vector<double> LogBins() const {
    const std::vector<double> mag = Magnitudes();
    std::vector<double> out;
    for (int k = 0; k < 40; ++k) out.push_back(LogOrFloor(mag[k]));
    return out;
  }

 private:
  // Holds the DC outputs since construction behind the 401 initial zeros and is not trimmed, so a
  // test needs a new Reference wherever it resets the extractor.
  std::vector<double> z_;
  double y_ = 0.0;
  double x_ = 0.0;
};

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Block tracking has to start before the extractor is initialised so that its allocations are
    // counted.
    ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1);
    RegMfccExtractor_v2_init(&ex_);
  }
  void TearDown() override {
    // The extractor is released before the tracker is, otherwise its own blocks would be reported
    // as left behind.
    RegMfccExtractor_release(&ex_);
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1) << "blocks left behind";
  }

  // Blocks as the test interface hands them over: 240 samples, then 160 each.
  template <class Check>
  void Stream(const std::vector<short>& pcm, Reference* ref, Check check) {
    size_t pos = 0;
    for (int call = 0; pos < pcm.size(); ++call) {
      // The last block may be shorter. 1600 samples split into 240, eight blocks of 160 and a
      // final 80.
      const int n = static_cast<int>(std::min<size_t>(call == 0 ? 240 : 160, pcm.size() - pos));
      RegMfccExtractor_v2_apply(&ex_, &pcm[pos], n, &feature_, &first_voiced_);
      // The reference is fed before check runs, so both sides have seen the same samples when they
      // are compared.
      ref->Feed(&pcm[pos], n);
      pos += static_cast<size_t>(n);
      check(call);
    }
  }
  std::vector<float> LogMel() const {
    return std::vector<float>(feature_.logMel, feature_.logMel + kRegMelBands);
  }
  void ExpectNear(const std::vector<double>& expected, double tol) const {
    for (int i = 0; i < kRegMelBands; ++i)
      EXPECT_NEAR(feature_.logMel[i], expected[i], tol) << "band " << i;
  }

  RegMfccExtractor ex_{};
  RegFeature feature_{};
  int first_voiced_ = 0;
};

TEST_F(FrontEndTest, MelTableAndHammingWindowFollowTheirFormulas) {
  // Edge i of 42, evenly spaced in mel from 20 Hz to 8000 Hz, as a 512-point bin.
  const auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  for (int i = 0; i < 42; ++i) {
    const double m = mel(20.0) + (mel(8000.0) - mel(20.0)) * i / 41.0;
    const double hz = 700.0 * (std::pow(10.0, m / 2595.0) - 1.0);
    // Adding 0.5 before the cast rounds to the nearest bin. Edge 0 is 20 * 512 / 16000 = 0.64,
    // which becomes bin 1, and edge 41 is exactly 256.
    EXPECT_EQ(static_cast<int>(hz * 512.0 / 16000.0 + 0.5), kEdges[i]) << "edge " << i;
  }
  int i = 0;
  const MelWindow* last = nullptr;
  // The first band is embedded in the extractor and the others hang off next. The assertion in the
  // loop stops a chain that is too long or circular before kEdges is read out of range.
  for (const MelWindow* w = &ex_.mel; w != nullptr; w = w->next, ++i) {
    ASSERT_LT(i, 40);
    SCOPED_TRACE(i);
    EXPECT_EQ(w->start, kEdges[i]);
    EXPECT_EQ(w->len, kEdges[i + 2] - kEdges[i] + 1);
    // The rising side has a + 1 coefficients including the peak, and the falling side has g - 1.
    // Band 39 has edges 224, 240 and 256, so a is 16, len is 33 and g is 17, and its last weight
    // is 1/17.
    const int a = kEdges[i + 1] - kEdges[i];
    const int g = w->len - a;
    for (int j = 0; j <= a; ++j)
      EXPECT_EQ(w->coef[j], static_cast<float>(j + 1) / static_cast<float>(a + 1));
    for (int k = 1; k < g; ++k)
      EXPECT_EQ(w->coef[a + k], static_cast<float>(g - k) / static_cast<float>(g));
    last = w;
  }
  EXPECT_EQ(i, 40);
  ASSERT_NE(last, nullptr);
  // The last band ends on bin 256, the highest bin of the 512-point spectrum.
  EXPECT_EQ(last->start + last->len - 1, kEdges[41]);

  // Half of the window is stored; the second half is read backwards from it.
  ASSERT_EQ(ex_.hammingWin.half, 200);
  for (int n = 0; n < 200; ++n)
    EXPECT_FLOAT_EQ(ex_.hammingWin.win[n], 0.54 - 0.46 * std::cos(2.0 * M_PI * n / 399.0)) << n;
  // The window is symmetric over 400 samples; any other length is refused untouched.
  std::vector<float> ones(400, 1.0f), out(400, -1.0f);
  ASSERT_EQ(MfccHamming_apply(&ex_.hammingWin, ones.data(), 400, out.data()), 1);
  for (int n = 0; n < 200; ++n) {
    EXPECT_EQ(out[n], ex_.hammingWin.win[n]);
    EXPECT_EQ(out[399 - n], ex_.hammingWin.win[n]);
  }
  std::vector<float> untouched(400, -1.0f);
  EXPECT_EQ(MfccHamming_apply(&ex_.hammingWin, ones.data(), 399, untouched.data()), 0);
  EXPECT_EQ(untouched, std::vector<float>(400, -1.0f));
}

TEST_F(FrontEndTest, FirstCallAfterAResetOnlyPrimes) {
  const std::vector<short> pcm = Noise(1200, 3000, 3);
  // The second pass starts from an extractor that has already produced a frame, which shows that
  // the reset brings priming back.
  for (int segment = 0; segment < 2; ++segment) {
    SCOPED_TRACE(segment);
    RegMfccExtractor_v2_reset(&ex_);
    // The frame count lives in the feature, which the reset is not given, so it is cleared
    // separately.
    feature_ = RegFeature{};
    // The value 7 marks bands that no call has written: the priming call must leave all 40 in
    // place and the next call must replace all of them.
    std::fill(feature_.logMel, feature_.logMel + kRegMelBands, 7.0f);
    RegMfccExtractor_v2_apply(&ex_, pcm.data(), 240, &feature_, &first_voiced_);
    EXPECT_EQ(LogMel(), std::vector<float>(kRegMelBands, 7.0f));
    EXPECT_EQ(feature_.frameCount, 1);
    EXPECT_EQ(ex_.applyCount, 1);
    EXPECT_EQ(RegMfccExtractor_isFirstWorkingApply(&ex_), 1);

    RegMfccExtractor_v2_apply(&ex_, pcm.data() + 240, 160, &feature_, &first_voiced_);
    EXPECT_EQ(std::count(feature_.logMel, feature_.logMel + kRegMelBands, 7.0f), 0);
    EXPECT_EQ(feature_.frameCount, 2);
    EXPECT_EQ(RegMfccExtractor_isFirstWorkingApply(&ex_), 0);
  }
}

TEST_F(FrontEndTest, EachFrameCoversTheNewest400Samples) {
  const std::vector<short> pcm = Noise(2000, 3000, 5);
  Reference ref;
  Stream(pcm, &ref, [&](int call) {
    SCOPED_TRACE(call);
    // mem[0..400]: the newest 401 DC outputs, oldest first; mem[401]: the newest sample.
    const float* mem = ex_.dcBuf.mem;
    ASSERT_EQ(ex_.dcBuf.size, 402);
    // The tolerance covers the rounding that builds up in the float recursion. After the first
    // call there are 240 samples, so the older 161 positions are still compared with the initial
    // zeros.
    for (int j = 0; j <= 400; ++j) ASSERT_NEAR(mem[j], ref.Dc(400 - j), 0.05) << j;
    // This slot matches x_ in Reference, the raw input needed for the next difference. The index
    // is 239 after call 0 and 399 after call 1.
    EXPECT_EQ(mem[401],
              pcm[std::min<size_t>(pcm.size(), 240 + 160 * static_cast<size_t>(call)) - 1]);
  });

  // A call of no samples keeps the buffer, recomputes the same frame and counts.
  const std::vector<float> dc(ex_.dcBuf.mem, ex_.dcBuf.mem + 402);
  const std::vector<float> previous = LogMel();
  const int64_t count = feature_.frameCount;
  // Overwriting the old result proves that the empty call computes the frame again instead of
  // leaving it alone.
  std::fill(feature_.logMel, feature_.logMel + kRegMelBands, 7.0f);
  RegMfccExtractor_v2_apply(&ex_, nullptr, 0, &feature_, &first_voiced_);
  EXPECT_EQ(std::vector<float>(ex_.dcBuf.mem, ex_.dcBuf.mem + 402), dc);
  EXPECT_EQ(LogMel(), previous);
  EXPECT_EQ(feature_.frameCount, count + 1);
}

TEST_F(FrontEndTest, FloatPathMatchesADoublePrecisionDft) {
  struct Signal {
    const char* name;
    std::vector<short> pcm;
  };
  const Signal signals[] = {{"tone", Tone(3600, 1000.0, 8000.0)}, {"noise", Noise(3600, 3000, 9)}};
  for (const Signal& s : signals) {
    SCOPED_TRACE(s.name);
    // Extractor and reference both start from zero state for each signal, so the DC history of the
    // tone does not leak into the noise.
    RegMfccExtractor_v2_reset(&ex_);
    feature_ = RegFeature{};
    Reference ref;
    Stream(s.pcm, &ref, [&](int call) {
      SCOPED_TRACE(call);
      // Call 0 primes without writing logMel, so there is nothing to compare. A tolerance of 1e-3
      // in the log is about 0.1 percent in magnitude.
      if (call > 0) ExpectNear(ref.LogMel(), 1e-3);
    });
  }
}

TEST_F(FrontEndTest, ZeroInputGivesTheFloor) {
  const std::vector<short> zeros(400, 0);
  // Thirty calls go past call 21, where nonzero input would have set first_voiced_, so the final
  // check shows that silence leaves it at 0.
  for (int call = 0; call < 30; ++call) {
    RegMfccExtractor_v2_apply(&ex_, zeros.data(), call == 0 ? 240 : 160, &feature_, &first_voiced_);
    if (call > 0) {
      EXPECT_EQ(LogMel(), std::vector<float>(kRegMelBands, -50.0f)) << call;
    }
  }
  EXPECT_EQ(first_voiced_, 0);
}

// A mode other than the two mel paths logs the magnitudes of bins 0..39; a reset
// keeps the mode.
TEST_F(FrontEndTest, OtherModeLogsTheFirstBins) {
  ex_.fixedMode = 2;
  RegMfccExtractor_v2_reset(&ex_);
  EXPECT_EQ(ex_.fixedMode, 2);
  Reference ref;
  Stream(Noise(1600, 3000, 13), &ref, [&](int call) {
    SCOPED_TRACE(call);
    if (call > 0) ExpectNear(ref.LogBins(), 1e-3);
  });
}

TEST_F(FrontEndTest, FirstVersionMatchesTheSecondInMelMode) {
  RegMfccExtractor v1{};
  RegMfccExtractor_init(&v1);
  RegFeature f1{};
  int voiced1 = 0;
  const std::vector<short> pcm = Noise(240 + 160 * 9, 3000, 17);
  Reference ref;
  Stream(pcm, &ref, [&](int call) {
    // Finds the start of the block that Stream has just given to ex_: 0, then 240, 400 and so on.
    // Both versions must see identical blocks, since the comparison is exact.
    const size_t pos = call == 0 ? 0 : 240 + 160 * static_cast<size_t>(call - 1);
    RegMfccExtractor_apply(&v1, &pcm[pos], call == 0 ? 240 : 160, &f1, &voiced1);
    EXPECT_EQ(std::vector<float>(f1.logMel, f1.logMel + kRegMelBands), LogMel()) << call;
  });
  EXPECT_EQ(f1.frameCount, feature_.frameCount);
  // This extractor does not belong to the fixture, so it must be freed before TearDown counts the
  // blocks.
  RegMfccExtractor_release(&v1);
}

TEST_F(FrontEndTest, FirstVoicedHopAndReverberationStartAtCall22) {
  struct Case {
    const char* name;
    int first_nonzero_call;  // earlier calls get zeros
    int expected;
  };
  // Calls are numbered from 0, so 21 is the 22nd call. Sound present earlier is reported as 21,
  // sound starting at call 30 is reported as 30, and the value then stays put.
  const Case cases[] = {{"voiced from the start", 0, 21}, {"voiced from call 30", 30, 30}};
  const std::vector<short> zeros(160, 0);
  const std::vector<short> voiced = Noise(160, 100, 21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegMfccExtractor_v2_reset(&ex_);
    // The caller owns this output, so it is cleared by hand along with the reset.
    first_voiced_ = 0;
    for (int call = 0; call < 40; ++call) {
      const std::vector<short>& block = call >= c.first_nonzero_call ? voiced : zeros;
      RegMfccExtractor_v2_apply(&ex_, block.data(), 160, &feature_, &first_voiced_);
      EXPECT_EQ(first_voiced_, call < c.expected ? 0 : c.expected) << call;
      // The detector gets its first hop at call 21: the count is 0 up to call 20, then 1, 2 and so
      // on.
      EXPECT_EQ(ex_.reverb.hopCount, std::max(0, call - 20)) << call;
    }
  }
}

TEST_F(FrontEndTest, SampleCountsBeyondTheFrameAreRefused) {
  LogCapture log;
  const std::vector<short> pcm(401, 1);
  EXPECT_EQ(LogicErrorText([&] {
              RegMfccExtractor_v2_apply(&ex_, pcm.data(), 401, &feature_, &first_voiced_);
            }),
            "(n >= 0 && n <= 400)");
  // The buffer's own limit is size - 2, and with 402 entries that is the same 400 samples that the
  // apply check allows.
  EXPECT_EQ(LogicErrorText([&] { DcRemovalSigBuffer_push(&ex_.dcBuf, pcm.data(), 401); }),
            "(n >= 0 && n <= buff->size - 2)");
  EXPECT_EQ(feature_.frameCount, 0);
}

// ---- reverberation statistics and their ring ----

class TrackedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1); }
  void TearDown() override {
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1) << "blocks left behind";
  }
};

using BinRingTest = TrackedTest;
using ReverbTest = TrackedTest;

TEST_F(BinRingTest, ASlotComesBackAfterFramesMinusOneShifts) {
  BinCircularBuffer ring{};
  // Two frames are too few: init returns 0 and leaves data null. Three is the smallest size
  // accepted here.
  EXPECT_EQ(BinCircularBuffer_init(&ring, 4, 2), 0);
  EXPECT_EQ(ring.data, nullptr);
  for (int frames : {3, 4, 7}) {
    SCOPED_TRACE(frames);
    ASSERT_EQ(BinCircularBuffer_init(&ring, 4, frames), 1);
    // Three times the ring length makes each slot wrap and be reused.
    for (int hop = 0; hop < 3 * frames; ++hop) {
      std::fill(BinCircularBuffer_nxtBins(&ring), BinCircularBuffer_nxtBins(&ring) + 4,
                static_cast<float>(hop + 1));
      BinCircularBuffer_shift(&ring);
      // The last slot holds what was written frames - 2 hops earlier. With 4 frames, hop 5 reads 5
      // + 3 - 4 = 4, the value written at hop 3. Until the ring has filled, the zeros from init
      // come back.
      const float expected = hop + 2 >= frames ? static_cast<float>(hop + 3 - frames) : 0.0f;
      EXPECT_EQ(BinCircularBuffer_lastBins(&ring)[3], expected) << hop;
      // The slot just written is the current one.
      EXPECT_EQ(BinCircularBuffer_curBins(&ring)[0], static_cast<float>(hop + 1));
    }
    BinCircularBuffer_release(&ring);
  }
}

TEST_F(ReverbTest, StatisticsFollowTheSmoothedPowerOfThreeHopsBefore) {
  ReverbDetector rd{};
  ReverbDetector_init(&rd, 4, 512);
  ASSERT_EQ(rd.endBin, 257);
  // Reference ring of smoothed powers, in double.
  std::vector<std::vector<double>> history;
  double direct_frames = 0, mag_sum = 0;
  for (int hop = 0; hop < 12; ++hop) {
    SCOPED_TRACE(hop);
    std::vector<float> mag(257);
    // Four loud hops of 50..66 are followed by hops at 2, so the decaying power of the loud part
    // can outweigh the later input.
    for (int i = 0; i < 257; ++i)
      mag[i] = hop < 4 ? 50.0f + static_cast<float>((i * 7 + hop * 13) % 17) : 2.0f;
    const std::vector<double> prev =
        history.empty() ? std::vector<double>(257, 0.0) : history.back();
    // Read before this hop is pushed, so hop 5 uses the power of hop 2. That is what a ring of 4
    // frames delivers.
    const std::vector<double> late_power =
        history.size() >= 3 ? history[history.size() - 3] : std::vector<double>(257, 0.0);
    std::vector<double> power(257, 0.0);
    double direct = 0, late = 0;
    // Bins 0 and 1 take no part in the sums.
    for (int i = 2; i < 257; ++i) {
      power[i] = (1 - 0.9487) * mag[i] * mag[i] + 0.9487 * prev[i];
      direct += mag[i];
      // Late energy is estimated as 0.06 of the old smoothed power, and the root turns it back
      // into a magnitude.
      late += std::sqrt(late_power[i] * 0.06);
    }
    history.push_back(power);
    // Hops 0 to 2 have no late power and hop 3 is loud, so all four count. At hop 4 the input is
    // 2, while magnitudes of at least 50 leave a late part of at least sqrt(0.06 * 250), about
    // 3.9, so it does not count.
    if (direct > late) direct_frames += 1;
    mag_sum += direct;

    ReverbDetector_apply(&rd, mag.data());
    // The slot just written is the current one after the shift.
    const float* written = BinCircularBuffer_curBins(&rd.ring);
    for (int i = 2; i < 257; ++i) ASSERT_NEAR(written[i], power[i], 1e-5 * power[i]) << i;
    EXPECT_EQ(rd.hopCount, hop + 1);
    EXPECT_NEAR(rd.directRatio, direct_frames / (hop + 1), 1e-6);
    // The mean is taken over hops of the sum over bins; it is not divided by the number of bins.
    EXPECT_NEAR(rd.magMean, mag_sum / (hop + 1), 1e-5 * (mag_sum / (hop + 1)));
  }
  // The loud hops leave a tail that outweighs the quiet ones after them.
  EXPECT_FLOAT_EQ(rd.directRatio, 4.0f / 12.0f);
  ReverbDetector_reset(&rd);
  EXPECT_EQ(rd.hopCount, 0);
  EXPECT_EQ(rd.magMean, 0.0f);
  ReverbDetector_release(&rd);

  ReverbDetector small{};
  // The ring rejects 2 frames, but this init does not throw; the null data is caught by the check
  // in the first apply.
  ReverbDetector_init(&small, 2, 512);
  LogCapture log;
  std::vector<float> mag(257, 1.0f);
  EXPECT_EQ(LogicErrorText([&] { ReverbDetector_apply(&small, mag.data()); }),
            "(detector->ring.data) != __null");
  ReverbDetector_release(&small);
}

}  // namespace
}  // namespace kiv::test
