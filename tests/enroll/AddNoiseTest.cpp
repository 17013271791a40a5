// Noise augmentation: the SNR grid, the mixing of one noise recording against an
// independent formula, its saturation and wrap, and the order and repeatability of
// an augmented group.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "enroll/AddNoise.h"
#include "enroll/TimeStretch.h"
#include "enroll/TrainData.h"
#include "support/EnrollFixtures.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// ---------------------------------------------------------------------------
// The grid

using GridCase = GridRow<int32_t>;

// Each row gives a start, an end and a step. An empty thrown text means that SetSNRs must succeed
// and produce the listed values; any other text is the condition that must fail.
class SnrGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(SnrGrid, Values) {
  const GridCase& c = GetParam();
  int32_t snrs[kMaxGrid];
  uint32_t num_snr = 0;
  const EnrollCommonConfigs cfg =
      c.Config(&EnrollCommonConfigs::snr_start, &EnrollCommonConfigs::snr_end,
               &EnrollCommonConfigs::snr_step);
  EXPECT_EQ(LogicErrorText([&] { SetSNRs(snrs, &num_snr, &cfg); }), c.thrown);
  if (*c.thrown == '\0') {
    EXPECT_EQ(std::vector<int32_t>(snrs, snrs + num_snr), c.values);
  } else {
    EXPECT_LE(num_snr, 20u);
  }
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The three finiteness tests form one condition, so a NaN start, an infinite end and a NaN step
// are all refused with this same text.
constexpr char kFinite[] =
    "(std::isfinite(cfg->snr_start) && std::isfinite(cfg->snr_end) && "
    "std::isfinite(cfg->snr_step))";

// Values step from the start while they do not exceed the end: -6 by 3 reaches 9, and 12 is past
// 9.2. Fractions are cut toward zero, so -7.5, -4.5, -1.5, 1.5, 4.5 become -7, -4, -1, 1, 4.
// Twenty values fit and the twenty-first is refused; 3e9 is finite but above 2^31, so it fails the
// later range check.
INSTANTIATE_TEST_SUITE_P(
    Table, SnrGrid,
    ::testing::Values(
        GridCase{"Defaults", -6.0f, 9.2f, 3.0f, {-6, -3, 0, 3, 6, 9}, ""},
        GridCase{"TruncatedTowardZero", -7.5f, 4.5f, 3.0f, {-7, -4, -1, 1, 4}, ""},
        GridCase{"EndInclusive", 0.0f, 6.0f, 3.0f, {0, 3, 6}, ""},
        GridCase{"SingleValue", 5.0f, 5.0f, 1.0f, {5}, ""},
        GridCase{"StartAboveEnd", 1.0f, 0.0f, 1.0f, {}, ""},
        GridCase{"TwentyValues",
                 0.0f,
                 19.0f,
                 1.0f,
                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
                 ""},
        GridCase{"TwentyOneValues", 0.0f, 20.0f, 1.0f, {}, "(train_data->num_snr <= 20)"},
        GridCase{"ZeroStep", 0.0f, 1.0f, 0.0f, {}, "(train_data->num_snr <= 20)"},
        GridCase{"NanStart", kNan, 9.0f, 3.0f, {}, kFinite},
        GridCase{"InfiniteEnd", -6.0f, kInf, 3.0f, {}, kFinite},
        GridCase{"NanStep", -6.0f, 9.0f, kNan, {}, kFinite},
        GridCase{
            "BeyondInt32", 3e9f, 4e9f, 1e9f, {}, "(v >= -2147483648.0f && v < 2147483648.0f)"}),
    [](const ::testing::TestParamInfo<GridCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// One noisy copy

class AddNoiseTest : public PcmBufferTest {
 protected:
  // Copies just the pushed samples, so comparing the result with a vector checks the length as
  // well as the content.
  static std::vector<short> Samples(const PcmBuffer* buf) {
    return std::vector<short>(buf->data, buf->data + buf->pushed_sample_num);
  }
  // Root mean square of n samples, computed in double apart from the code under test. The index
  // wraps at the end of the vector, and n must not be 0.
  static double Rms(const std::vector<short>& x, size_t from, size_t n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
      sum += static_cast<double>(x[(from + i) % x.size()]) * x[(from + i) % x.size()];
    return std::sqrt(sum / static_cast<double>(n));
  }
};

// The test peeks at the random value AddNoise will draw, predicts the start of the noise piece
// from it, and then recomputes each output sample from the clean and noise inputs.
TEST_F(AddNoiseTest, MatchesTheLevelRatioTimesTenToTheMinusSnrOverTen) {
  const std::vector<short> clean = WhiteNoise(48000, 1500.0, 21);
  const std::vector<short> noise = WhiteNoise(96000, 400.0, 22);
  PcmBuffer* c = Buffer(clean);
  PcmBuffer* n = Buffer(noise);
  PcmBuffer* out = Buffer({});
  const float speech = static_cast<float>(Rms(clean, 0, clean.size()));
  for (const int snr : {-6, 0, 9}) {
    // Seeding twice with the same value lets the test read the draw first and then hand the
    // identical draw to AddNoise. Any other rand() call in between would shift the start.
    std::srand(77 + snr);
    const int r = std::rand();
    std::srand(77 + snr);
    AddNoise(out, c, n, speech, static_cast<float>(snr));
    ASSERT_EQ(out->pushed_sample_num, 48000u);

    // The piece starts at r / 2^32 of the recording, within its first half.
    const double expected_start = static_cast<double>(r) / 4294967296.0 * 96000.0;
    // The code below indexes the noise without wrapping, so the start plus 48000 samples must stay
    // inside the 96000. A draw of 2^30, for example, gives 24000, and the piece ends at 72000.
    ASSERT_LT(expected_start, 48000.0);
    // Find the start from the output itself, near the expected one.
    size_t start = 0;
    double best = -1.0;
    // Five candidates around the prediction absorb a difference in rounding. Output minus clean is
    // the scaled noise, and white noise lines up with itself at one offset only, so the true start
    // gives by far the largest sum.
    for (size_t s = static_cast<size_t>(expected_start) - 2;
         s <= static_cast<size_t>(expected_start) + 2; ++s) {
      double corr = 0.0;
      for (size_t i = 0; i < 2000; ++i)
        corr += (out->data[i] - clean[i]) * static_cast<double>(noise[s + i]);
      if (corr > best) {
        best = corr;
        start = s;
      }
    }
    // The level is taken over the chosen 48000 samples, not the whole recording. The factor for
    // the SNR is about 3.98 at -6, 1 at 0 and 0.126 at 9.
    const double gain = speech / Rms(noise, start, 48000) * std::pow(10.0, -snr / 10.0);
    int off = 0;
    for (size_t i = 0; i < 48000; ++i) {
      // Adding 0.5 before floor rounds the scaled noise to the nearest integer. The tolerance of 1
      // below allows for a product that falls on the other side of a rounding boundary in
      // different precision.
      const double want = clean[i] + std::floor(gain * noise[start + i] + 0.5);
      if (std::fabs(out->data[i] - want) > 1.0) ++off;
    }
    EXPECT_EQ(off, 0) << "snr " << snr << ", start " << start;
  }
}

// The arguments are speech level, SNR and noise level. At 10 dB the gain is 0.1, where the usual
// amplitude rule of dividing by 20 would give about 0.316; 2000 against 500 at 0 dB gives 4.
TEST_F(AddNoiseTest, TheGainDividesTheSnrByTenOnAmplitudes) {
  EXPECT_DOUBLE_EQ(GetNoiseGain(1000.0, 0.0, 1000.0), 1.0);
  EXPECT_NEAR(GetNoiseGain(1000.0, 10.0, 1000.0), 0.1, 1e-15);
  EXPECT_NEAR(GetNoiseGain(1000.0, -6.0, 1000.0), std::pow(10.0, 0.6), 1e-12);
  EXPECT_NEAR(GetNoiseGain(2000.0, 0.0, 500.0), 4.0, 1e-12);
}

// The level ratio divides by the noise level, so silence produces infinity or NaN on the way. None
// of that may reach the samples: the result must equal the clean input exactly.
TEST_F(AddNoiseTest, SilentNoiseOrSilentSpeechLeavesTheCleanCopy) {
  const std::vector<short> clean = WhiteNoise(48000, 1500.0, 31);
  PcmBuffer* c = Buffer(clean);
  PcmBuffer* silent = Buffer(std::vector<short>(96000, 0));
  PcmBuffer* noise = Buffer(WhiteNoise(96000, 400.0, 32));
  PcmBuffer* out = Buffer({});
  struct Case {
    const char* name;
    PcmBuffer* noise;
    float speech;
  };
  // Infinite gain (0 * inf), zero gain, and NaN gain when both levels are 0.
  for (const Case k : {Case{"silent noise", silent, 1500.0f}, Case{"silent speech", noise, 0.0f},
                       Case{"both silent", silent, 0.0f}}) {
    // The same output buffer serves all three cases, so the comparison also shows that a call
    // replaces the earlier content instead of appending to it.
    AddNoise(out, c, k.noise, k.speech, 0.0f);
    EXPECT_EQ(Samples(out), clean) << k.name;
  }
}

TEST_F(AddNoiseTest, SumsKeepTheirLow16Bits) {
  // Unit noise at 0 dB against a unit level adds exactly 1.
  std::vector<short> clean(48000, 100);
  // 32767 + 1 is 32768, whose low 16 bits read as a short are -32768. The sum wraps here and does
  // not clip at full scale.
  clean[10] = 32767;
  PcmBuffer* out = Buffer({});
  // Constant noise has level 1 wherever the piece starts, so the result does not depend on the
  // random draw and no seed is needed.
  AddNoise(out, Buffer(clean), Buffer(std::vector<short>(96000, 1)), 1.0f, 0.0f);
  EXPECT_EQ(out->data[10], -32768);
  EXPECT_EQ(out->data[11], 101);
}

TEST_F(AddNoiseTest, ProductsBeyondInt32SaturateBeforeTheWrap) {
  // Sparse full-scale spikes: a low level, so a gain near 1e5 at -30 dB and
  // products past 2^31. Saturated to 2^31 - 1, each keeps its low bits 0xFFFF.
  std::vector<short> noise(96000, 0);
  // A piece with five spikes has a level of about 32767 * sqrt(5 / 48000) = 334, so the gain is
  // near 98000 and a spike's product near 3.2e9, above 2^31.
  for (size_t i = 0; i < noise.size(); i += 10000) noise[i] = 32767;
  const std::vector<short> clean(48000, 1000);
  PcmBuffer* out = Buffer({});
  std::srand(3);
  AddNoise(out, Buffer(clean), Buffer(noise), 32767.0f, -30.0f);
  int spikes = 0;
  for (size_t i = 0; i < 48000; ++i) {
    // The low bits 0xFFFF count as -1 in 16 bits, so a saturated spike turns 1000 into 999.
    // Samples between the spikes get 0 added and stay at 1000.
    if (out->data[i] == 999) {
      ++spikes;
    } else {
      ASSERT_EQ(out->data[i], 1000) << i;
    }
  }
  // Spikes lie 10000 samples apart, so a window of 48000 holds four or five of them, depending on
  // the start.
  EXPECT_GE(spikes, 4);
}

// The random value is taken before the arguments are checked, so a refused call moves the sequence
// on just as an accepted one does, and later copies get the same draws either way.
TEST_F(AddNoiseTest, RefusalsComeAfterTheDraw) {
  PcmBuffer* c = Buffer(std::vector<short>(48000, 1));
  PcmBuffer* n = Buffer(std::vector<short>(96000, 1));
  PcmBuffer* out = Buffer({});
  PcmBuffer* empty = Buffer({});
  struct Case {
    float speech;
    float snr;
    PcmBuffer* clean;
    const char* thrown;
  };
  // The values sit just outside the accepted ranges. NaN is caught by the lower bound on the
  // speech level because a comparison with NaN is false.
  const Case cases[] = {
      {1.0f, 30.5f, c, "(targetSnr <= +30.0)"},
      {1.0f, -30.5f, c, "(targetSnr >= -30.0)"},
      {-1.0f, 0.0f, c, "(speech_avg_mag >= 0.0)"},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f, c, "(speech_avg_mag >= 0.0)"},
      {32768.0f, 0.0f, c, "(speech_avg_mag <= 32767)"},
      {1.0f, 0.0f, empty, "(clean_num_sample > 0)"},
  };
  for (const Case& k : cases) {
    std::srand(9);
    std::rand();
    // The second value after the seed is recorded here. If the refused call drew none or two, the
    // next rand() after it would give a different value.
    const int second = std::rand();
    std::srand(9);
    EXPECT_EQ(LogicErrorText([&] { AddNoise(out, k.clean, n, k.speech, k.snr); }), k.thrown);
    EXPECT_EQ(std::rand(), second) << k.thrown << ": exactly one value drawn";
  }
  EXPECT_EQ(LogicErrorText([&] { AddNoise(out, c, empty, 1.0f, 0.0f); }), "(noise_num_sample > 0)");
}

TEST_F(AddNoiseTest, SegmentLevelWrapsAtThePushedCount) {
  PcmBuffer* buf = Buffer({3, 4, 0, 0});
  // The level is a root mean square: (9 + 16) / 2 = 12.5 under the root. A mean of magnitudes
  // would give 3.5.
  EXPECT_FLOAT_EQ(GetSegmentAvgMag(buf, 0, 2), std::sqrt(12.5f));
  EXPECT_FLOAT_EQ(GetSegmentAvgMag(buf, 3, 2), 3.0f / std::sqrt(2.0f)) << "index 4 reads sample 0";
  // A length of 0 divides zero by zero. The NaN is passed back to the caller and no exception is
  // thrown.
  EXPECT_TRUE(std::isnan(GetSegmentAvgMag(buf, 0, 0)));
}

TEST_F(AddNoiseTest, ANoiseRecordingShorterThanStartPlusUtteranceFails) {
  // Any start beyond 0 runs past the recording's end plus one.
  PcmBuffer* c = Buffer(std::vector<short>(48000, 1));
  PcmBuffer* n = Buffer(WhiteNoise(48000, 100.0, 5), 48000);
  PcmBuffer* out = Buffer({});
  // The seed fixes the start. A draw of 2^30, for example, would start at 12000 and need samples
  // up to 59999, while only 48000 were pushed.
  std::srand(1);
  EXPECT_EQ(LogicErrorText([&] { AddNoise(out, c, n, 1.0f, 0.0f); }),
            "(in->pushed_sample_num >= sample_idx)");
}

TEST_F(AddNoiseTest, TheLatestStartFitsTheShortestNoiseAndFailsOneSampleLess) {
  if (!LatestNoiseStartSeeded()) GTEST_SKIP() << "this C library's rand() draws another sequence";
  // A unit piece with a spike on sample 0: the piece that ends on index len ends on it.
  PcmBuffer* c = Buffer(std::vector<short>(48000, 1));
  PcmBuffer* out = Buffer({});
  struct Case {
    uint32_t len;
    const char* thrown;
  };
  for (const Case k : {Case{MinNoiseSamples(48000), ""},
                       Case{MinNoiseSamples(48000) - 1, "(in->pushed_sample_num >= sample_idx)"}}) {
    std::vector<short> noise(k.len, 1);
    noise[0] = 1000;
    PcmBuffer* n = Buffer(noise, k.len);
    std::srand(kLatestNoiseStartSeed);
    EXPECT_EQ(LogicErrorText([&] { AddNoise(out, c, n, 1.0f, 0.0f); }), k.thrown) << k.len;
    if (*k.thrown == '\0') {
      EXPECT_GT(out->data[47999], 100) << "the piece ends on sample 0";
      EXPECT_EQ(out->data[47998], 1);
    }
  }
  EXPECT_EQ(MinNoiseSamples(48000), 95997u);
}

// ---------------------------------------------------------------------------
// The augmented group of one utterance

class AugmentedGroup : public StoreFixture {
 protected:
  // Two noises, SNRs -6 and 0, speeds 0.8 and 1.2: groups of 1 + 4 + 2.
  void InitSmallGrid() {
    // The recordings must be in the folder before Init, which counts the noises when it works out
    // how many copies each utterance gets.
    folder_.WriteNoises(2);
    folder_.WriteBkd(1);
    EnrollCommonConfigs cfg;
    InitEnrollCommonConfigs(&cfg);
    cfg.snr_start = -6.0f;
    cfg.snr_end = 0.0f;
    cfg.snr_step = 6.0f;
    cfg.speed_start = 0.8f;
    // The end lies between 1.2 and 1.6, so a small rounding error in 0.8 + 0.4 cannot change the
    // number of speeds.
    cfg.speed_end = 1.3f;
    cfg.speed_step = 0.4f;
    Init(2, &cfg);
    ASSERT_EQ(td_->num_aug_per_raw, 6u);
  }
  // Pushes one accepted utterance and then pads it, in that order because the padding works on
  // what was pushed. With the small grid, the two steps add seven slots to the group store.
  void AddUtterance(uint64_t seed) {
    PushAcceptedUtterance(td_.get(), UserRecording(300, 60, 80, seed), 55, 145);
    PadToAugmentPcmBuffer(td_.get(), -1);
  }
  std::vector<short> Slot(uint32_t i) const {
    const PcmBuffer& b = td_->aug_pcm[i];
    return std::vector<short>(b.data, b.data + b.pushed_sample_num);
  }
};

TEST_F(AugmentedGroup, CleanThenNoiseMajorThenSpeeds) {
  InitSmallGrid();
  AddUtterance(40);
  AddUtterance(50);
  EXPECT_EQ(td_->pushed_augmented_pcm_num, 14u);

  // The second utterance's group starts at slot 7; rebuild it independently.
  const PcmBuffer* pad = &td_->pad_pcm[1];
  EXPECT_EQ(Slot(7), std::vector<short>(pad->data, pad->data + 48000));
  // The rebuilt copies match only if the random sequence of the store also began at seed 0. Each
  // noisy copy takes one draw, so 2 noises times 2 SNRs use up four before the second utterance.
  std::srand(0);
  for (int i = 0; i < 4; ++i) std::rand();  // the first group's draws
  auto scratch = std::make_unique<PcmBuffer>();
  InitPcmBuffer(scratch.get(), 96000);
  // The speech level is measured once, over the whole padded utterance with its silent ends, and
  // is shared by all noisy copies.
  const float level = GetSegmentAvgMag(pad, 0, 48000);
  for (uint32_t j = 0; j < 2; ++j) {
    // The SNR is the inner loop. Slots 8 and 9 hold the first noise, 10 and 11 the second;
    // swapping the loops would also pair the draws with the wrong copies.
    for (uint32_t k = 0; k < 2; ++k) {
      AddNoise(scratch.get(), pad, &td_->noise_pcm[j], level, static_cast<float>(td_->snrs[k]));
      EXPECT_EQ(Slot(7 + 1 + j * 2 + k), std::vector<short>(scratch->data, scratch->data + 48000))
          << "noise " << j << " snr " << td_->snrs[k];
    }
  }
  for (uint32_t s = 0; s < 2; ++s) {
    // The speed copies start from the detected speech and are padded after stretching, so the
    // padding itself is not stretched. They use no random values and land in slots 12 and 13.
    const uint32_t n = TimeStretchPcm(&td_->stretch_pcm, &td_->vad_pcm[1], td_->speeds[s]);
    PadFromLinearPcmBuffer(scratch.get(), &td_->stretch_pcm, 0, n, kPadLead, kPadTrail);
    EXPECT_EQ(Slot(7 + 5 + s), std::vector<short>(scratch->data, scratch->data + 48000))
        << "speed " << td_->speeds[s];
  }
  ReleasePcmBuffer(scratch.get());
}

TEST_F(AugmentedGroup, TwoInitsGiveByteIdenticalGroups) {
  std::vector<std::vector<short>> first;
  InitSmallGrid();
  AddUtterance(40);
  for (uint32_t i = 0; i < 7; ++i) first.push_back(Slot(i));
  // The second round needs a fresh store, and its copies can only match if the new init also
  // restarts the random sequence.
  ReleaseTrainData(td_.get());

  InitSmallGrid();
  AddUtterance(40);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(Slot(i), first[i]) << "slot " << i;
  // The noisy copies differ from the clean one and from each other.
  EXPECT_NE(first[1], first[0]);
  // Slots 1 and 3 share the SNR of -6 and differ in the noise recording, so this fails if one
  // noise were used for both.
  EXPECT_NE(first[1], first[3]);
}

TEST_F(AugmentedGroup, ListsWithoutNoisesGiveNoNoisyCopies) {
  folder_.WriteNoises(0);
  folder_.WriteBkd(0);
  Init(1);
  // Without noises only the speed copies remain: 0.6 to 1.62 in steps of 0.2 gives six. The clean
  // copy is not part of this count, which is why seven slots are filled below.
  EXPECT_EQ(td_->num_aug_per_raw, 6u);
  AddUtterance(60);
  EXPECT_EQ(td_->pushed_augmented_pcm_num, 7u);
  EXPECT_EQ(Slot(0), std::vector<short>(td_->pad_pcm[0].data, td_->pad_pcm[0].data + 48000));
}

}  // namespace
}  // namespace kiv::test
