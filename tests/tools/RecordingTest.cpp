// The generated user recordings: every utterance must close a segment of the
// detector at its default parameters, driven as a host drives it (a reset after
// each segment, as the push-to-talk does), with floor noise around each one.
// espeak-ng's samples change between versions, so only behaviour is asserted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "enroll/Vad.h"
#include "gen/Recording.h"
#include "gen/Tts.h"
#include "support/EnrollFixtures.h"

namespace kiv::test {
namespace {

using kive_gen::MakeRecording;
using kive_gen::Recording;
using kive_gen::RecordingPlan;
using kive_gen::UtteranceRange;

struct Segment {
  size_t start, end;  // samples of the recording
  size_t closed_at;   // first sample after the block that reported it
};

// Runs the detector over the recording, resetting it after each segment end; a
// time-out fails the run.
std::vector<Segment> Segments(const std::vector<int16_t>& pcm) {
  VadInitParameters params;
  InitVadParameters(&params);
  Vad vad{};
  InitVad(&vad, &params);
  std::vector<Segment> out;
  size_t base = 0;  // first sample after the last reset
  for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    const int status = ApplyVad(&vad, &pcm[at], 160);
    EXPECT_NE(status, static_cast<int>(kVadTimeOut)) << "at sample " << at;
    if (status == static_cast<int>(kVadSegmentEnd)) {
      out.push_back({base + 160 * static_cast<size_t>(vad.results.start_frame),
                     base + 160 * static_cast<size_t>(vad.results.end_frame), at + 160});
      ResetVad(&vad);
      base = at + 160;
    }
  }
  return out;
}

double Rms(const std::vector<int16_t>& pcm, size_t begin, size_t end) {
  double power = 0.0;
  for (size_t i = begin; i < end; ++i) power += static_cast<double>(pcm[i]) * pcm[i];
  return std::sqrt(power / static_cast<double>(end - begin));
}

struct Case {
  const char* name;
  bool spoken;
  long utterances;
  long seed;
  const char* phrase;
};

class RecordingTest : public ::testing::TestWithParam<Case> {
 protected:
  TrackerOn tracker_;
};

TEST_P(RecordingTest, EveryUtteranceClosesOneSegmentBeforeTheNextBegins) {
  const Case& c = GetParam();
  if (c.spoken && !kive_gen::TtsAvailable()) GTEST_SKIP() << "espeak-ng or sox not installed";
  RecordingPlan plan;
  plan.spoken = c.spoken;
  plan.utterances = c.utterances;
  plan.seed = c.seed;
  plan.phrase = c.phrase;
  Recording rec;
  std::string error;
  ASSERT_TRUE(MakeRecording(plan, &rec, &error)) << error;
  ASSERT_EQ(rec.spoken, c.spoken);
  ASSERT_EQ(rec.utterances.size(), static_cast<size_t>(c.utterances));

  // Floor noise first, between the utterances and after the last one.
  const double floor = plan.floor_rms;
  for (size_t k = 0; k < rec.utterances.size(); ++k) {
    const UtteranceRange& u = rec.utterances[k];
    const size_t before = k == 0 ? 0 : rec.utterances[k - 1].end;
    const size_t after =
        k + 1 < rec.utterances.size() ? rec.utterances[k + 1].start : rec.pcm.size();
    ASSERT_LT(before, u.start);
    EXPECT_GE(after - u.end, static_cast<size_t>(0.6 * 16000)) << "utterance " << k;
    EXPECT_LT(Rms(rec.pcm, before, u.start), 1.5 * floor) << "before utterance " << k;
    EXPECT_LT(Rms(rec.pcm, u.end, after), 1.5 * floor) << "after utterance " << k;
    EXPECT_GT(Rms(rec.pcm, u.start, u.end), 30 * floor) << "utterance " << k;
  }

  const std::vector<Segment> segments = Segments(rec.pcm);
  ASSERT_EQ(segments.size(), rec.utterances.size());
  for (size_t k = 0; k < segments.size(); ++k) {
    const UtteranceRange& u = rec.utterances[k];
    EXPECT_LT(segments[k].start, u.end) << "segment " << k;
    EXPECT_GT(segments[k].end, u.start) << "segment " << k;
    if (k + 1 < segments.size()) {
      // The host's push-to-talk follows the closing block; the detector must then
      // learn the floor before the next utterance reaches it.
      EXPECT_LT(segments[k].closed_at + 0.2 * 16000, rec.utterances[k + 1].start)
          << "segment " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, RecordingTest,
    ::testing::Values(Case{"Bursts", false, 5, 1, "hello lantern"},
                      Case{"BurstsOtherSeed", false, 10, 9, "hello lantern"},
                      Case{"Spoken", true, 5, 1, "hello lantern"},
                      Case{"SpokenEightVoices", true, 8, 4, "hello lantern"},
                      Case{"SpokenLongerPhrase", true, 3, 2, "please open the garden gate"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Without the synthesiser on the path, a spoken recording falls back to the bursts.
TEST(RecordingFallbackTest, SpokenWithoutTheToolsGivesBursts) {
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  setenv("PATH", "/nonexistent", 1);
  RecordingPlan plan;
  plan.spoken = true;
  plan.utterances = 3;
  Recording rec;
  std::string error;
  const bool ok = MakeRecording(plan, &rec, &error);
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(ok) << error;
  EXPECT_FALSE(rec.spoken);
  EXPECT_EQ(rec.utterances.size(), 3u);
}

}  // namespace
}  // namespace kiv::test
