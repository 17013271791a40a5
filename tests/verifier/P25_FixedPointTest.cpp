// The verifier's fixed-point log-mel path: its constant tables against the rules
// they come from, the real FFT against an exact DFT, the integer square root and
// logarithm, the DC filter and mel sums, and the whole path against the float
// front end, through the loader's USE_P2_FEAT too.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kiv_fft_q31.h"
#include "kiv_memcheck.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "support/VerifierFixtures.h"
#include "verifier/P25_FixedPoint.h"
#include "verifier/P25_FixedTables.h"
#include "verifier/P25_RegMfccExtractor.h"

namespace kiv::test {
namespace {

// zlib's CRC-32 of the values as little-endian bytes.
template <class T>
uint32_t Crc32(const T* values, size_t count) {
  // The reflected form of the CRC: it starts from all ones, takes the low bit first and is
  // inverted at the end.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) {
    // Going through the unsigned type of the same width keeps a negative value from being
    // sign-extended into higher bytes.
    const auto v = static_cast<uint32_t>(static_cast<std::make_unsigned_t<T>>(values[i]));
    for (size_t b = 0; b < sizeof(T); ++b) {
      crc ^= (v >> (8 * b)) & 0xFFu;
      // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
      // applied only for a set bit.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// Clamps before the cast, because converting a double outside the int32 range is undefined. 1.0 in
// Q31 is 2^31, one too many, and becomes 2147483647.
int32_t Clip32(double v) {
  return static_cast<int32_t>(
      std::fmax(static_cast<double>(INT32_MIN), std::fmin(v, 2147483647.0)));
}
int32_t NearestQ31(double v) { return Clip32(std::floor(v * 0x1p31 + 0.5)); }

TEST(FixedTables, FftTablesFollowTheirRules) {
  std::vector<int32_t> twiddle;
  // 192 steps of 1/256 turn cover three quarters of the circle, stored as cosine, sine pairs: 384
  // values.
  for (int i = 0; i < 192; ++i) {
    const double a = 2.0 * M_PI * i / 256.0;
    // Adding 0.05 is not rounding to nearest: a value goes up only when its fraction is at least
    // 0.95, and is otherwise floored.
    twiddle.push_back(Clip32(std::floor(0x1p31 * std::cos(a) + 0.05)));
    twiddle.push_back(Clip32(std::floor(0x1p31 * std::sin(a) + 0.05)));
  }
  EXPECT_EQ(std::vector<int32_t>(my_twiddleCoef_256_q31, my_twiddleCoef_256_q31 + 384), twiddle);
  // The comparison above relies on the platform's sine and cosine; the checksum pins the table's
  // exact bits without them.
  EXPECT_EQ(Crc32(my_twiddleCoef_256_q31, 384), 0x7463aa79u);

  std::vector<uint16_t> swaps;
  for (int a = 0; a < 256; ++a) {
    int r = 0;
    for (int b = 0; b < 8; ++b) r |= ((a >> b) & 1) << (7 - b);
    // Taking a < r lists a swap once and skips the 16 indices that equal their own reversal: (256
    // - 16) / 2 = 120 pairs, 240 entries. Index 1 reverses to 128 and gives 8, 1024.
    if (a < r)
      swaps.insert(swaps.end(), {static_cast<uint16_t>(8 * a), static_cast<uint16_t>(8 * r)});
  }
  ASSERT_EQ(swaps.size(), 240u);
  EXPECT_EQ(std::vector<uint16_t>(myBitRevIndexTable_fixed_256, myBitRevIndexTable_fixed_256 + 240),
            swaps);

  std::vector<int32_t> a_table;
  std::vector<int32_t> b_table;
  for (int k = 1; k <= 128; ++k) {
    const double t = 2.0 * M_PI * k / 512.0;
    a_table.push_back(NearestQ31(0.5 * (1.0 - std::sin(t))));
    a_table.push_back(NearestQ31(-0.5 * std::cos(t)));
    b_table.push_back(NearestQ31(0.5 * (1.0 + std::sin(t))));
  }
  // From here on the table holds cosine parts alone, so it has 2 * 128 + 127 = 383 entries. The
  // sine parts would repeat earlier ones, as sin(pi - t) = sin(t).
  for (int k = 129; k <= 255; ++k)
    a_table.push_back(NearestQ31(-0.5 * std::cos(2.0 * M_PI * k / 512.0)));
  EXPECT_EQ(std::vector<int32_t>(myrealCoefAQ31, myrealCoefAQ31 + 383), a_table);
  EXPECT_EQ(std::vector<int32_t>(myrealCoefBQ31, myrealCoefBQ31 + 128), b_table);
  EXPECT_EQ(myrealCoefBQ31[127], 2147483647) << "0.5(1 + sin pi/2) saturates";
}

// The front end's tables are the float path's own, scaled.
class FixedFrontEndTables : public ::testing::Test {
 protected:
  void SetUp() override {
    // The block count starts before the extractor allocates, and TearDown releases the extractor
    // before the count is checked. In another order the check would not show whether the extractor
    // frees everything.
    ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1);
    ASSERT_EQ(RegMfccExtractor_v2_init(&ex_), 1);
  }
  void TearDown() override {
    RegMfccExtractor_release(&ex_);
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1);
  }
  RegMfccExtractor ex_{};
};

TEST_F(FixedFrontEndTables, HammingIsTheFloatWindowInQ31) {
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(
        kFxHammingQ31[i],
        static_cast<int32_t>(std::trunc(static_cast<double>(ex_.hammingWin.win[i]) * 2147483647.0)))
        << i;
  // The float nearest 0.08 is 0.0799999982; times 2^31 - 1 it is 171798687.9, cut to 171798687.
  // Scaling by 2^31 - 1 lets a weight of 1.0 fit without clamping.
  EXPECT_EQ(kFxHammingQ31[0], 171798687);
  EXPECT_EQ(kFxHammingQ31[199], 2147453055);
}

TEST_F(FixedFrontEndTables, MelBankIsTheFloatBankInQ30) {
  // The weights of all bands lie end to end, so w runs on from band to band and is never reset.
  const int32_t* w = kFxMelWeightsQ30;
  int i = 0;
  for (const MelWindow* win = &ex_.mel; win != nullptr; win = win->next, ++i) {
    ASSERT_LT(i, kFxMelBands);
    EXPECT_EQ(kFxMelStartBins[i], win->start) << i;
    // Stops at once on a wrong width, since w would be out of step for all later bands.
    ASSERT_EQ(kFxMelWidths[i], win->len) << i;
    for (int j = 0; j < win->len; ++j, ++w) {
      // The float weight to 5 decimals, then scaled.
      const double t = std::trunc(static_cast<double>(win->coef[j]) * 1e5) / 1e5;
      // A weight of 1/3 is first cut to 0.33333, which gives 357910362 in Q30; the uncut third
      // would give 357913941.
      EXPECT_EQ(*w, static_cast<int32_t>(std::floor(t * 0x1p30 + 0.5))) << i << " " << j;
      EXPECT_NEAR(*w * 0x1p-30, win->coef[j], 1e-5);
    }
  }
  EXPECT_EQ(i, kFxMelBands);
  // Both ends must be met together: as many bands as the list has windows, and no weight left
  // over.
  EXPECT_EQ(w - kFxMelWeightsQ30, kFxMelWeightCount);
  const std::vector<int32_t> first_two(kFxMelWeightsQ30, kFxMelWeightsQ30 + 8);
  EXPECT_EQ(first_two, (std::vector<int32_t>{536870912, 1073741824, 715820724, 357910362, 357910362,
                                             715820724, 1073741824, 536870912}));
}

// ---- the real FFT ----

// The DFT of x divided by 512 in double, bins 0..511 as re, im pairs.
std::vector<double> ExactDft(const std::vector<int32_t>& x) {
  std::vector<double> out(1024);
  for (int k = 0; k < 512; ++k) {
    double re = 0.0;
    double im = 0.0;
    for (int n = 0; n < 512; ++n) {
      // Reducing k * n modulo 512 keeps the angle within one turn, where sine and cosine lose no
      // accuracy to a large argument.
      const double phase = 2.0 * M_PI * ((static_cast<long>(k) * n) % 512) / 512.0;
      re += x[n] * std::cos(phase);
      im -= x[n] * std::sin(phase);
    }
    out[2 * k] = re / 512.0;
    out[2 * k + 1] = im / 512.0;
  }
  return out;
}

TEST(FixedFft, MatchesTheExactDftWithin16Lsb) {
  struct Case {
    const char* name;
    std::vector<int32_t> input;
  };
  std::vector<Case> cases;
  std::mt19937 rng(7);
  // Inputs stay within 2^28 in size, an eighth of the Q31 range.
  std::uniform_int_distribution<int32_t> full(-(1 << 28), 1 << 28);
  for (int c = 0; c < 4; ++c) {
    std::vector<int32_t> x(512);
    for (int32_t& v : x) v = full(rng);
    cases.push_back({"random", x});
  }
  std::vector<int32_t> impulse(512, 0);
  // An impulse at 0 spreads evenly: after the division by 512 each bin has real part 2^28 / 512 =
  // 524288 and imaginary part 0.
  impulse[0] = 1 << 28;
  cases.push_back({"impulse", impulse});
  std::vector<int32_t> shifted(512, 0);
  shifted[37] = -(1 << 28);
  cases.push_back({"shifted impulse", shifted});
  std::vector<int32_t> sine(512);
  for (int n = 0; n < 512; ++n)
    sine[n] = static_cast<int32_t>(std::lround(0x1p28 * std::sin(2.0 * M_PI * 19 * n / 512.0)));
  // The sine gathers in bins 19 and 493, with imaginary parts near -2^27 and 2^27.
  cases.push_back({"sine in bin 19", sine});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> expected = ExactDft(c.input);
    std::vector<int32_t> work = c.input;
    // The filler makes an output slot that the transform leaves unwritten stand out, where a zero
    // could pass for a result.
    std::vector<int32_t> out(1024, 12345);
    my_rfft_q31_p25(work.data(), out.data());
    for (int i = 0; i < 1024; ++i) ASSERT_NEAR(out[i], expected[i], 16.0) << i;
    // Slots 1 and 513 are the imaginary parts of bins 0 and 256. They vanish for real input and
    // must be exactly 0, not merely within the tolerance.
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[513], 0);
  }
}

// ---- primitives ----

TEST(FixedPrimitives, SquareRoot) {
  struct Case {
    int value;
    int root;
  };
  // With base 64 the root comes out as sqrt(64 a) = 8 sqrt(a): 2^20 gives 8 * 1024 = 8192. Small
  // inputs lie well above that, such as 27 for 1 and 36 instead of 32 for 16.
  const Case anchors[] = {{0, 27}, {1, 27}, {16, 36}, {64, 64}, {1 << 20, 8192}};
  for (const Case& c : anchors) EXPECT_EQ(txpSqrt_p25(c.value, 64), c.root) << c.value;
  // Within 2% of 8 sqrt(a) from 32 up, above it below 32.
  for (double a = 32.0; a < 2147483647.0; a *= 1.0137) {
    // Growing a by 1.37% a step covers every power of two up to 2^31 in about 1300 calls.
    const int v = static_cast<int>(a);
    const double exact = 8.0 * std::sqrt(static_cast<double>(v));
    EXPECT_NEAR(txpSqrt_p25(v, 64), exact, 0.02 * exact) << v;
  }
  // The loop's steps need not land on the largest int, so it is tested by itself; 46341 is its
  // square root, rounded.
  EXPECT_NEAR(txpSqrt_p25(2147483647, 64), 8.0 * std::sqrt(2147483647.0), 0.02 * 8.0 * 46341.0);
  for (int v = 1; v < 32; ++v) EXPECT_GT(txpSqrt_p25(v, 64), 8.0 * std::sqrt(v)) << v;
  // A base of 0 or less would never end the reduction.
  LogCapture log;
  EXPECT_EQ(LogicErrorText([] { txpSqrt_p25(5, 0); }), "(base > 0)");
}

TEST(FixedPrimitives, Logarithm) {
  struct Case {
    int x;
    int log;
  };
  // In Q18 one octave is 262144, so 64 gives log2(64 / 32) = 1 as 262144 and 1 gives -5 as
  // -1310720. Zero and negative inputs share one floor value, -2^30, and both inputs from 2^26 up
  // give 25.
  const Case anchors[] = {{32, 0},           {64, 262144},          {1, -1310720},
                          {1 << 26, 25},     {2147483647, 25},      {0, -1073741824},
                          {-5, -1073741824}, {INT_MIN, -1073741824}};
  for (const Case& c : anchors) EXPECT_EQ(fiLog2_p25(c.x, 5, 10), c.log) << c.x;
  // log2(x / 32) in Q18 with 10 correct fraction bits below the saturation.
  for (double x = 1.0; x < 0x1p26; x *= 1.0093) {
    const int v = static_cast<int>(x);
    // The tolerance is 2^-10 in Q18, that is 256 units.
    EXPECT_NEAR(fiLog2_p25(v, 5, 10), std::log2(v / 32.0) * 0x1p18, 0x1p18 / 1024.0) << v;
  }
  EXPECT_NEAR(fiLog2_p25((1 << 26) - 1, 5, 10), 21.0 * 0x1p18, 0x1p18 / 1024.0);
  // log2(48 / 32) is about 0.585; with no fraction bits asked for, only the whole part 0 remains.
  EXPECT_EQ(fiLog2_p25(48, 5, 0), 0) << "no fraction bits computed";
}

TEST(FixedPrimitives, DcRemovalFollowsTheFloatFilter) {
  std::vector<int> buf(2 + 480, 0);
  const std::vector<short> pcm = Noise(480, 4000, 5u);
  // Samples enter in Q14 behind two leading slots. An amplitude of 4000 becomes 65536000, far
  // inside the int range.
  for (int i = 0; i < 480; ++i) buf[2 + i] = pcm[i] * (1 << 14);
  int* cursor = buf.data();
  const std::vector<int> before = buf;
  // A length of 0 must move neither the cursor nor the data.
  fixed_DC_Removal_v2(&cursor, 0);
  EXPECT_EQ(cursor, buf.data());
  EXPECT_EQ(buf, before);
  // In three hops, as the front end feeds it.
  for (int hop = 0; hop < 3; ++hop) fixed_DC_Removal_v2(&cursor, 160);
  EXPECT_EQ(cursor, buf.data() + 480);
  double y = 0.0;
  double x = 0.0;
  for (int i = 0; i < 480; ++i) {
    // The reference is y[i] = 0.999 y[i-1] + x[i] - x[i-1], starting from zeros.
    y = 0.999 * y + (pcm[i] - x);
    x = pcm[i];
    // Filtered sample i lands one slot below raw sample i, in buf[1 + i] instead of buf[2 + i].
    // That leaves the last raw sample of a hop in place for the next hop's difference.
    EXPECT_NEAR(buf[1 + i] * 0x1p-14, y, 0.05) << i;
  }
  EXPECT_EQ(buf[481], pcm[479] * (1 << 14)) << "the newest raw sample stays";
}

TEST(FixedPrimitives, MelSumsSkipEmptyWindows) {
  std::vector<int> mag(513, 0);
  // The sums overwrite the start of mag, so the windows begin at bin 100, clear of the 40 results.
  for (int j = 0; j < 8; ++j) mag[100 + j] = 1000 * (j + 1);
  std::vector<int> starts(40, 100);
  std::vector<int> widths(40, 0);
  widths[0] = 2;   // 1.0 * 1000 + 0.5 * 2000
  widths[1] = 0;   // nothing, and no weight consumed
  widths[2] = 3;   // 0.25 * (1000 + 2000 + 3000)
  widths[3] = -4;  // as empty
  // Five weights for widths 2 and 3: 1.0, 0.5, then three of 0.25 in Q30. If an empty window
  // consumed a weight, band 2 would miss its 0.25 * 6000 = 1500.
  const std::vector<int> weights = {1 << 30, 1 << 29, 1 << 28, 1 << 28, 1 << 28};
  fixed_Mel_Filter_v2(mag.data(), starts.data(), widths.data(), weights.data());
  EXPECT_EQ(mag[0], 2000);
  EXPECT_EQ(mag[1], 0);
  EXPECT_EQ(mag[2], 1500);
  EXPECT_EQ(mag[3], 0);
}

// ---- the whole path ----

class FixedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1);
    for (RegMfccExtractor* ex : {&fixed_, &floating_}) {
      ASSERT_EQ(RegMfccExtractor_v2_init(ex), 1);
      ASSERT_EQ(RegMfccExtractor_v2_reset(ex), 1);
    }
    // The two extractors are set up alike and differ only in this mode, so floating_ serves as the
    // reference.
    fixed_.fixedMode = kRegFixedMel;
  }
  void TearDown() override {
    for (RegMfccExtractor* ex : {&fixed_, &floating_}) RegMfccExtractor_release(ex);
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1);
  }
  // Call k of a segment as the test interface makes it: 80 zeros and the first
  // 160 samples, then 160 at a time.
  static std::vector<short> Block(const std::vector<short>& pcm, int k) {
    // The first call carries 240 samples but uses up only 160 of pcm, which is why call k can
    // start at 160 * k.
    if (k == 0) {
      std::vector<short> first(80, 0);
      first.insert(first.end(), pcm.begin(), pcm.begin() + 160);
      return first;
    }
    return std::vector<short>(pcm.begin() + 160 * k, pcm.begin() + 160 * (k + 1));
  }
  // Returns void because ASSERT_EQ needs it; a failure here ends this helper but not the calling
  // test.
  static void Apply(RegMfccExtractor* ex, RegFeature* f, const std::vector<short>& block) {
    int voiced = 0;
    ASSERT_EQ(
        RegMfccExtractor_v2_apply(ex, block.data(), static_cast<int>(block.size()), f, &voiced), 1);
  }

  RegMfccExtractor fixed_{};
  RegMfccExtractor floating_{};
  RegFeature fixed_feature_{};
  RegFeature float_feature_{};
};

TEST_F(FixedPath, HalfTheFloatLogMelFromTheFourthHop) {
  const int hops = 300;  // compacts the signal buffer on every hop from the third
  const std::vector<short> pcm = Noise(160 * hops, 3000, 11u);
  double worst = 0.0;
  for (int k = 0; k < hops; ++k) {
    const std::vector<short> block = Block(pcm, k);
    Apply(&fixed_, &fixed_feature_, block);
    Apply(&floating_, &float_feature_, block);
    // The cursor stands at 240 after the first call and at 400 after the second. Another 160 would
    // pass the 402 limit, so the buffer has to be moved down first.
    ASSERT_TRUE(fixed_.fxSigCur >= fixed_.fxSig && fixed_.fxSigCur <= fixed_.fxSig + 402) << k;
    ASSERT_TRUE(fixed_.fxCopyCur >= fixed_.fxSig && fixed_.fxCopyCur <= fixed_.fxSig + 402) << k;
    if (k < 3) continue;
    for (int b = 0; b < 40; ++b) {
      // The fixed path's log-mel values are on half the float path's scale, so the reference is
      // halved before comparing.
      const float expected = 0.5f * float_feature_.logMel[b];
      ASSERT_NEAR(fixed_feature_.logMel[b], expected, 0.3) << "hop " << k << " band " << b;
      worst = std::fmax(worst, std::fabs(fixed_feature_.logMel[b] - expected));
      // The float output is the integer frame read as Q22, with no rounding in between that could
      // differ.
      ASSERT_EQ(fixed_feature_.logMel[b], static_cast<float>(fixed_.fxFrame[b]) * 0x1p-22f);
    }
  }
  // Puts the largest difference into the test report; it decides nothing.
  RecordProperty("worst", std::to_string(worst));
}

TEST_F(FixedPath, FirstCallReadsOnly160Samples) {
  // Two first blocks that differ only past sample 160 leave the same state.
  std::vector<short> a = Noise(240, 3000, 3u);
  std::vector<short> b = a;
  for (int i = 160; i < 240; ++i) b[i] = static_cast<short>(-a[i]);
  // Borrows the float extractor as a second fixed one, so SetUp and TearDown already take care of
  // its memory.
  RegMfccExtractor& other = floating_;
  other.fixedMode = kRegFixedMel;
  RegFeature fa{};
  RegFeature fb{};
  Apply(&fixed_, &fa, a);
  Apply(&other, &fb, b);
  EXPECT_EQ(0, std::memcmp(fixed_.fxSig, other.fxSig, sizeof(fixed_.fxSig)));
  EXPECT_EQ(fixed_.fxSigCur - fixed_.fxSig, 240);
  const std::vector<short> next = Noise(160, 3000, 4u);
  Apply(&fixed_, &fa, next);
  Apply(&other, &fb, next);
  // An equal buffer could still hide a difference kept elsewhere in the state, so a further common
  // hop must also give the same frame.
  EXPECT_EQ(0, std::memcmp(fixed_.fxFrame, other.fxFrame, 40 * sizeof(int32_t)));
  EXPECT_EQ(fixed_.fxSigCur - fixed_.fxSig, 400);
}

// Full-scale and extreme blocks wrap inside the pipeline (the sanitizer build
// proves that every wrap is defined), yet the bands must still be half the float
// log-mel of the same samples, or the saturated log where the halved mel sum
// reaches 2^26.
TEST_F(FixedPath, FullScaleInputRuns) {
  std::vector<short> alternating(160);
  for (int i = 0; i < 160; ++i) alternating[i] = i % 2 ? 32767 : -32768;
  const std::vector<std::vector<short>> blocks = {std::vector<short>(240, -32768), alternating,
                                                  std::vector<short>(160, 32767), alternating,
                                                  std::vector<short>(160, 0)};
  // log2(2^26 / 32) = 21, so half the float log-mel saturates from 10.5 ln 2; the
  // saturated log 25 gives 138 in units of 2^-22.
  const double saturates_at = 10.5 * std::log(2.0);
  const float saturated = 138 * 0x1p-22f;
  int call = 0;
  int compared = 0;
  int clipped = 0;
  for (int round = 0; round < 4; ++round) {
    for (const std::vector<short>& block : blocks) {
      Apply(&fixed_, &fixed_feature_, block);
      // The float twin gets what the fixed step reads: its own 80 zeros and 160
      // samples first, then only the first 160 samples of each block (the
      // 240-sample blocks after the first are not segment starts).
      std::vector<short> seen(block.begin(), block.begin() + 160);
      if (call == 0) seen.insert(seen.begin(), 80, 0);
      Apply(&floating_, &float_feature_, seen);
      if (call++ == 0) continue;
      for (int b = 0; b < 40; ++b) {
        const double half = 0.5 * float_feature_.logMel[b];
        if (half < saturates_at - 0.05) {
          // Full-scale powers lie far above where the root's series errs.
          EXPECT_NEAR(fixed_feature_.logMel[b], half, 0.05) << "call " << call - 1 << " band " << b;
          ++compared;
        } else if (half > saturates_at + 0.05) {
          EXPECT_EQ(fixed_.fxFrame[b], 138) << "call " << call - 1 << " band " << b;
          EXPECT_EQ(fixed_feature_.logMel[b], saturated) << "call " << call - 1 << " band " << b;
          ++clipped;
        }
      }
      // Every window holds at least 80 samples of full-scale alternation.
      EXPECT_EQ(fixed_feature_.logMel[39], saturated) << "call " << call - 1;
    }
  }
  EXPECT_GT(compared, 0);
  EXPECT_GT(clipped, 0);
  EXPECT_EQ(fixed_feature_.frameCount, 20);
  EXPECT_EQ(fixed_.fxSigCur - fixed_.fxSig, 400);
}

TEST_F(P25TestInterface, UseP2FeatOneFeedsTheFixedPathThroughTheLoader) {
  RecognizerFolder folder;
  folder.Net(ConstantNet(40, 0.0f)).Pn1({PnInt("USE_P2_FEAT", 1)});
  Load(folder);
  ASSERT_EQ(P25_test_reset(), 1);
  // A separate extractor, switched to the fixed mode by hand, gives the values that the loaded
  // recognizer must reach through its pn1 entry.
  RegMfccExtractor alone{};
  ASSERT_EQ(RegMfccExtractor_v2_init(&alone), 1);
  alone.fixedMode = kRegFixedMel;
  RegFeature feature{};
  for (int k = 0; k < 8; ++k) {
    const std::vector<short> block = Noise(160, 3000, 20u + k);
    Hop(block, 20001);
    std::vector<short> fed = block;
    // The interface puts 80 zeros before the first push after a reset, so the separate extractor
    // has to be given them explicitly.
    if (k == 0) fed.insert(fed.begin(), 80, 0);
    int voiced = 0;
    RegMfccExtractor_v2_apply(&alone, fed.data(), static_cast<int>(fed.size()), &feature, &voiced);
    if (k == 0) continue;
    for (int b = 0; b < 40; ++b)
      ASSERT_EQ(tc()->feature.logMel[b], feature.logMel[b]) << "hop " << k << " band " << b;
  }
  // Must come before the fixture's TearDown, which counts blocks still allocated.
  RegMfccExtractor_release(&alone);
}

}  // namespace
}  // namespace kiv::test
