// The voice activity detector: learning, decisions, segment ends, time-out and
// warm-up, block checks and the time-out and warm-up arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "enroll/Vad.h"
#include "support/EnrollFixtures.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// Feeds synthetic recordings to the detector in blocks of 160 samples and checks the status that
// comes back, along with the counters and results kept in the detector. The fixture fills the
// default parameters and then initialises the detector from them; tests that edit the parameters
// initialise again. State carries over from block to block, so the expected block numbers hold for
// a detector that is fresh or has been reset. Refused calls are checked through the exception text
// and the captured log line.
constexpr char kTag[] = "kivwordspot[---]";
constexpr char kSource[] = "src/enroll/Vad.cpp";
constexpr double kFloorRms = 30.0;
// About 50 dB above the floor: every spectrum that a burst block reaches is speech.
constexpr double kBurstRms = 10000.0;

class VadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitVadParameters(&params_);
    InitVad(&vad_, &params_);
  }

  // Floor noise with a burst over the 1-based blocks first .. first + len - 1.
  static std::vector<short> Recording(int blocks, int first, int len) {
    std::vector<short> pcm = WhiteNoise(160 * static_cast<size_t>(blocks), kFloorRms, 7);
    // Without a burst, first is not used. Callers that want plain noise pass 0 for it, and first -
    // 1 cast to size_t would then wrap to a huge index. With first 51 and len 60 the burst covers
    // samples 8000 to 17599, which are blocks 51 to 110.
    if (len > 0) {
      AddBurst(pcm, 160 * static_cast<size_t>(first - 1),
               160 * static_cast<size_t>(first - 1 + len), kBurstRms, 11);
    }
    return pcm;
  }

  // Feeds blocks until a status other than 10002; the block number and status, or
  // {0, 10002} when the recording ends first.
  std::pair<int, uint32_t> RunUntilEvent(const std::vector<short>& pcm) {
    // The detector is not reset here, so the returned number counts blocks of this recording and
    // matches vad_.frame_count when the detector started at zero.
    for (size_t b = 0; b * 160 < pcm.size(); ++b) {
      const int status = ApplyVad(&vad_, &pcm[b * 160], 160);
      if (status != static_cast<int>(kVadContinue)) {
        return {static_cast<int>(b + 1), static_cast<uint32_t>(status)};
      }
    }
    return {0, kVadContinue};
  }

  TrackerOn tracker_;
  VadInitParameters params_{};
  Vad vad_{};
};

TEST_F(VadTest, DigitalSilenceTimesOutAtBlock500AndOnEveryLaterDecision) {
  const std::vector<short> zeros(160, 0);
  // The limit counts blocks from the start, including the first 17 that bring no decision;
  // counting silent decisions would move the time-out to block 517.
  for (int block = 1; block <= 499; ++block) {
    ASSERT_EQ(ApplyVad(&vad_, zeros.data(), 160), static_cast<int>(kVadContinue)) << block;
    ASSERT_EQ(vad_.results.frame_count, block);
  }
  for (int block = 500; block <= 503; ++block) {
    EXPECT_EQ(ApplyVad(&vad_, zeros.data(), 160), static_cast<int>(kVadTimeOut)) << block;
  }
}

TEST_F(VadTest, AnAllZeroBlockOnlyLosesOneFromItsFirstSample) {
  const std::vector<short> zeros(160, 0);
  ApplyVad(&vad_, zeros.data(), 160);
  // This -1 keeps digital silence from being refused as pure silence: the frame still holds one
  // sample that is not zero.
  EXPECT_EQ(vad_.frame[0], -1);
  for (int k = 1; k < 160; ++k) ASSERT_EQ(vad_.frame[k], 0) << k;
  EXPECT_EQ(zeros, std::vector<short>(160, 0)) << "the caller's block is not changed";
}

TEST_F(VadTest, ABlockWhoseDitherCancelsItIsRefusedAsPureSilence) {
  // frame[k] - 1 + 2 sin k truncates to 0 for every k.
  std::vector<short> block(160);
  // Rounding leaves at most 0.5 after the dither, which truncates to 0. For k = 4, 1 - 2 sin 4 is
  // about 2.51 and rounds to 3; the dither then gives 3 - 1 - 1.51 = 0.49.
  for (int k = 0; k < 160; ++k) block[k] = static_cast<short>(std::lround(1.0 - 2.0 * std::sin(k)));
  LogCapture log;
  EXPECT_EQ(LogicErrorText([&] { ApplyVad(&vad_, block.data(), 160); }), "(!isPureSilence)");
  EXPECT_EQ(vad_.frame_count, 0) << "a refused block is not counted";
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_TRUE(IsCheckLine(log.texts()[0], kTag, "(!isPureSilence)", kSource, "ApplyVad"));
}

TEST_F(VadTest, ABurstOnFloorNoiseEndsItsSegmentWithTheCentringDelay) {
  // Speech decisions run from the first spectrum whose 17-mean reaches block 51
  // to the last that still holds block 110: 60 + 17 of them.
  const std::vector<short> pcm = Recording(400, 51, 60);
  // The 77 speech decisions fall on blocks 51 to 127. Blocks 128 to 152 bring the 25 silent ones
  // that close the segment, and 127 less the 8 blocks of delay is the end frame 119.
  const auto [block, status] = RunUntilEvent(pcm);
  EXPECT_EQ(status, kVadSegmentEnd);
  EXPECT_EQ(block, 152);
  EXPECT_EQ(vad_.results.start_frame, 42);
  EXPECT_EQ(vad_.results.end_frame, 119);
  EXPECT_EQ(vad_.results.end_frame, block - 33) << "25 silent decisions plus the 8-block delay";
  EXPECT_EQ(vad_.results.segment_frame_num, vad_.results.end_frame - vad_.results.start_frame);
  EXPECT_GT(vad_.results.speech_snr_db, 40.0f);
  // The counters start afresh after the end; the block count goes on.
  EXPECT_EQ(vad_.speech_count, 0);
  EXPECT_EQ(vad_.silence_count, 0);
  EXPECT_EQ(vad_.frame_count, 152);
}

TEST_F(VadTest, ASegmentNeedsMoreThanFortySpeechDecisions) {
  struct Case {
    int len;
    bool ends;
  };
  // Speech decisions number len + 17, so 23 burst blocks give exactly 40 and no segment, while 24
  // give 41. The 300 blocks stay below the 500-block time-out, so no time-out takes the place of
  // the missing end.
  for (const Case c : {Case{23, false}, Case{24, true}}) {
    // The second case would otherwise continue the block count and the learned noise of the first.
    ResetVad(&vad_);
    const auto [block, status] = RunUntilEvent(Recording(300, 51, c.len));
    if (c.ends) {
      EXPECT_EQ(status, kVadSegmentEnd) << c.len;
      EXPECT_EQ(vad_.results.segment_frame_num, 41) << c.len;
    } else {
      EXPECT_EQ(block, 0) << c.len << " blocks gave status " << status;
    }
  }
}

TEST_F(VadTest, WarmUpPostponesTheEndAndTheEndFrameFollowsTheBlockCount) {
  SetWarmUpFrameNum(&vad_, 200);
  // Without warm-up this burst ends its segment at block 152. Here the end waits until the block
  // count has passed 200. The end frame is still that block less 33, while the segment length
  // stays at the 77 speech decisions.
  const auto [block, status] = RunUntilEvent(Recording(300, 51, 60));
  EXPECT_EQ(status, kVadSegmentEnd);
  EXPECT_EQ(block, 201);
  EXPECT_EQ(vad_.results.end_frame, 201 - 33);
  EXPECT_EQ(vad_.results.segment_frame_num, 77);
}

TEST_F(VadTest, NoiseIsLearnedFromTheFirstTenSpectraOnly) {
  const std::vector<short> pcm = Recording(30, 0, 0);
  // The first spectrum comes with block 2, so eleven blocks bring ten spectra, and the
  // seventeenth, which completes the first mean, comes with block 18.
  for (int block = 1; block <= 11; ++block) ApplyVad(&vad_, &pcm[160 * (block - 1)], 160);
  std::vector<float> learned(vad_.noise_spec, vad_.noise_spec + kVadBands);
  EXPECT_GT(learned[64], 0.0f);
  // Blocks 12 .. 17 compute spectra but decide nothing before the 17-mean exists.
  for (int block = 12; block <= 17; ++block) {
    EXPECT_EQ(ApplyVad(&vad_, &pcm[160 * (block - 1)], 160), static_cast<int>(kVadContinue));
    EXPECT_EQ(vad_.silence_count, 0) << block;
  }
  EXPECT_EQ(std::vector<float>(vad_.noise_spec, vad_.noise_spec + kVadBands), learned);
  ApplyVad(&vad_, &pcm[160 * 17], 160);
  EXPECT_EQ(vad_.silence_count, 1) << "block 18 is the first decision";
}

TEST_F(VadTest, BandsOutsideTheRangeAreNotLearned) {
  params_.start_bin = 10;
  params_.end_bin = 20;
  InitVad(&vad_, &params_);
  const std::vector<short> pcm = Recording(11, 0, 0);
  for (int block = 1; block <= 11; ++block) ApplyVad(&vad_, &pcm[160 * (block - 1)], 160);
  for (int k = 0; k < kVadBands; ++k) {
    EXPECT_EQ(vad_.noise_spec[k] > 0.0f, k >= 10 && k < 20) << k;
  }
}

TEST_F(VadTest, BlocksOfAnotherSizeAreRefusedWithoutCounting) {
  // One sample more than a block, so that both wrong sizes stay inside the buffer.
  const std::vector<short> pcm(161, 100);
  LogCapture log;
  for (const int n : {159, 161}) {
    EXPECT_EQ(LogicErrorText([&] { ApplyVad(&vad_, pcm.data(), n); }), "(sampleNumber == 160)");
    EXPECT_EQ(vad_.frame_count, 0) << n;
    EXPECT_EQ(vad_.spectra_count, 0) << n;
  }
  EXPECT_TRUE(IsCheckLine(log.texts().at(0), kTag, "(sampleNumber == 160)", kSource, "ApplyVad"));
}

TEST_F(VadTest, GarbageNotBelowTheLearningEndIsRefusedOnEveryBlock) {
  params_.init_garbage_length = 10;
  // InitVad accepts the pair of lengths; the check that compares them runs in ApplyVad, before the
  // block is counted.
  InitVad(&vad_, &params_);
  const std::vector<short> pcm = Recording(2, 0, 0);
  for (int block = 1; block <= 2; ++block) {
    EXPECT_EQ(LogicErrorText([&] { ApplyVad(&vad_, &pcm[160 * (block - 1)], 160); }),
              "(init_garbage_length < init_silence_length)");
    EXPECT_EQ(vad_.frame_count, 0) << "a refused block is not counted";
  }
}

TEST_F(VadTest, TimeOutInWholeSeconds) {
  struct Case {
    int ms;
    int blocks;
    float reported;
  };
  // Milliseconds are cut to whole seconds and a second is 100 blocks: 2999 becomes 2 s, 200
  // blocks, and reads back as 2000. The case 999 must stay last, because the run after the loop
  // uses the limit of 0 that it leaves.
  for (const Case c : {Case{2999, 200, 2000.0f}, Case{5000, 500, 5000.0f},
                       Case{86400000, 8640000, 86400000.0f}, Case{50000000, 5000000, 5e7f},
                       Case{999, 0, 0.0f}}) {
    SetVadTimeOut(&vad_, c.ms);
    EXPECT_EQ(vad_.params.no_speech_count_th, c.blocks) << c.ms;
    float ms = -1.0f;
    GetVadTimeOut(&vad_, &ms);
    EXPECT_EQ(ms, c.reported) << c.ms;
  }
  // No time-out left: the first decision, at block 18, already times out.
  const auto [block, status] = RunUntilEvent(Recording(30, 0, 0));
  EXPECT_EQ(status, kVadTimeOut);
  EXPECT_EQ(block, 18);
}

TEST_F(VadTest, TimeOutSetterRefusesNegativeAndBeyondADayAndKeepsTheOldValue) {
  ASSERT_EQ(SetVadTimeOut(&vad_, 7000), 1);
  struct Case {
    int ms;
    const char* thrown;
  };
  for (const Case c : {Case{-1, "(milliseconds >= 0)"}, Case{-5000, "(milliseconds >= 0)"},
                       Case{kVadMaxTimeOutMs + 1, "(milliseconds <= 86400000)"},
                       Case{2147483647, "(milliseconds <= 86400000)"}}) {
    LogCapture log;
    EXPECT_EQ(LogicErrorText([&] { SetVadTimeOut(&vad_, c.ms); }), c.thrown) << c.ms;
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_TRUE(IsCheckLine(log.texts()[0], kTag, c.thrown, kSource, "SetVadTimeOut"));
    float ms = -1.0f;
    GetVadTimeOut(&vad_, &ms);
    EXPECT_EQ(ms, 7000.0f) << c.ms;
  }
}

TEST_F(VadTest, TimeOutOfAnyBlockCountFromTheFileReadsBackWithoutWrapping) {
  // pv0 may hold any count that is not negative; 4294968 blocks wrapped 32 bits.
  struct Case {
    int32_t blocks;
    float reported;
  };
  // InitVad takes counts far past the day that SetVadTimeOut allows. 4294968 times 1000 is just
  // above 2^32, and the expected answer is 10 ms for each block.
  for (const Case c : {Case{4294968, 42949680.0f}, Case{2147483647, 21474836470.0f}}) {
    params_.no_speech_count_th = c.blocks;
    InitVad(&vad_, &params_);
    float ms = -1.0f;
    GetVadTimeOut(&vad_, &ms);
    EXPECT_EQ(ms, c.reported) << c.blocks;
  }
}

TEST_F(VadTest, WarmUpSetterKeepsTheOldValueOnARefusal) {
  ASSERT_EQ(SetWarmUpFrameNum(&vad_, 200), 1);
  struct Case {
    int n;
    const char* thrown;
  };
  for (const Case c :
       {Case{201, "(warm_up_count_th <= 200)"}, Case{-1, "(warm_up_count_th >= 0)"}}) {
    EXPECT_EQ(LogicErrorText([&] { SetWarmUpFrameNum(&vad_, c.n); }), c.thrown);
    int n = -7;
    GetWarmUpFrameNum(&vad_, &n);
    EXPECT_EQ(n, 200);
  }
  ASSERT_EQ(SetWarmUpFrameNum(&vad_, 0), 1);
}

TEST_F(VadTest, ParametersComeFromTheFileWithoutItsVersionAndWithoutWarmUp) {
  // The leading 2 is the version, which has no counterpart in the loaded record. The other values
  // differ from one another, so a value stored in the wrong field shows in the byte comparison.
  const VadConfigs cfg{2, 6.5f, 2, 120, 0.5f, 0.75f, 3, 1, 12, 20, 30, 300};
  VadInitParameters loaded;
  loaded.warm_up_count_th = 99;
  LoadVadParameters(&loaded, &cfg);
  const VadInitParameters expected{6.5f, 2, 120, 0.5f, 0.75f, 3, 1, 12, 20, 30, 300, 0};
  EXPECT_EQ(std::memcmp(&loaded, &expected, sizeof(loaded)), 0);
}

TEST_F(VadTest, ResetStartsOverButKeepsParametersAndWindow) {
  SetWarmUpFrameNum(&vad_, 50);
  // Forty blocks are enough to learn noise and count decisions, so the reset has something to
  // clear.
  RunUntilEvent(Recording(40, 0, 0));
  const float w = vad_.hamming[123];
  ResetVad(&vad_);
  EXPECT_EQ(vad_.frame_count, 0);
  EXPECT_EQ(vad_.spectra_count, 0);
  EXPECT_EQ(vad_.smoothed_energy, 10.0f);
  EXPECT_EQ(vad_.results.status, kVadContinue);
  EXPECT_EQ(vad_.noise_spec[5], 0.0f);
  EXPECT_EQ(vad_.params.warm_up_count_th, 50);
  EXPECT_EQ(vad_.hamming[123], w);
  EXPECT_FLOAT_EQ(vad_.hamming[0], 0.08f);
  EXPECT_FLOAT_EQ(vad_.hamming[399], 0.08f);
}

TEST_F(VadTest, TheDecisionStepLeavesNoBlockBehind) {
  RunUntilEvent(Recording(200, 51, 60));
  EXPECT_TRUE(tracker_.ReleaseClean());
}

}  // namespace
}  // namespace kiv::test
