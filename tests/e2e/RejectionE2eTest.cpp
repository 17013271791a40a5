// Attempts that must not become utterances, through the exported interface:
// a verifier that rejects everything, a level gate that the recording never
// reaches, and silence until the time-out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eSupport.h"

namespace kive_e2e {
namespace {

struct Inputs : SuiteInputs {
  std::string gate = dir.path() + "gate/";          // the energy gate at its default level
  std::string reject_all = dir.path() + "reject/";  // a verifier that never accepts
  std::string out_of_reach = dir.path() + "high/";  // a gate level that 16-bit audio cannot reach
  Recording spoken;
  Recording bursts;

  void Make() {
    // Nothing here computes a model: synthetic background recordings will do.
    ASSERT_NO_FATAL_FAILURE(MakeInputFolder(gate, " --no-tts"));
    ASSERT_NO_FATAL_FAILURE(MakeInputFolder(reject_all, " --no-tts --verifier reject-all"));
    ASSERT_NO_FATAL_FAILURE(MakeInputFolder(out_of_reach, " --no-tts --energy-level 60"));
    MakeUserRecordings(*this, 5, &spoken, &bursts, " --level 12000");
  }
};

Inputs* g_inputs = nullptr;
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new InputsEnvironment<Inputs>(&g_inputs));

struct RejectCase {
  const char* name;
  const char* recording;  // spoken or bursts
  std::string Inputs::*folder;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class RejectionE2e : public ::testing::TestWithParam<RejectCase> {
 protected:
  void SetUp() override {
    spoken_ = std::string(GetParam().recording) == "spoken";
    if (spoken_ && !g_inputs->have_speech) GTEST_SKIP() << "no espeak-ng or sox";
  }
  const Recording& recording() const { return spoken_ ? g_inputs->spoken : g_inputs->bursts; }

  bool spoken_ = false;
};

TEST_P(RejectionE2e, EveryUtteranceIsMismatchedAndDropped) {
  const Recording& rec = recording();
  ASSERT_EQ(rec.utterances.size(), 5u);
  const std::string debug = g_inputs->NewDebugFolder();
  const std::string input = g_inputs->*GetParam().folder;
  const KIVE_Trainer_init_parameters p = Params(input, debug);
  ASSERT_EQ(KIVE_Trainer_init(&p), 1);
  long block = 0;
  std::vector<std::string> lines;
  for (size_t u = 0; u < 5; ++u) {
    SCOPED_TRACE("utterance " + std::to_string(u + 1));
    const Attempt a = Feed(rec.pcm, &block);
    ASSERT_EQ(a.status, kive_mismatched);
    EXPECT_EQ(a.confidence, 0);
    EXPECT_GT(160 * a.end_block, rec.utterances[u].second);
    if (u + 1 < 5) {
      EXPECT_LE(160 * a.end_block, rec.utterances[u + 1].first);
    }
    lines.push_back(std::to_string(a.end_block) + ", mismatched");
    ASSERT_EQ(KIVE_Trainer_pushToTalk(), 1);
  }
  KIVE_Trainer_ArgValue v{};
  int size = 0;
  ASSERT_EQ(KIVE_Trainer_getArg(KIVE_ARG_COLLECTED_UTTERANCES, &v, &size), 1);
  EXPECT_EQ(v.intValue, 0);
  short* pcm = nullptr;
  int n = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(KIVE_Trainer_getCurUtterance(&pcm, &n), 0) << "nothing was accepted";
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(KIVE_Trainer_release(), 1);
  EXPECT_EQ(Lines(debug + "diagnosis.txt"), lines);
  EXPECT_FALSE(fs::exists(debug + "raw_seg.utt1.pcm"));
}

INSTANTIATE_TEST_SUITE_P(
    Verifiers, RejectionE2e,
    ::testing::Values(RejectCase{"RejectAllSpoken", "spoken", &Inputs::reject_all},
                      RejectCase{"RejectAllBursts", "bursts", &Inputs::reject_all},
                      RejectCase{"GateOutOfReachSpoken", "spoken", &Inputs::out_of_reach},
                      RejectCase{"GateOutOfReachBursts", "bursts", &Inputs::out_of_reach}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// Floor noise only: deterministic, well below any speech.
std::vector<short> Floor(long blocks) {
  std::vector<short> pcm(160 * static_cast<size_t>(blocks));
  uint32_t x = 12345;
  for (short& s : pcm) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<short>(static_cast<int>(x >> 24) % 61 - 30);
  }
  return pcm;
}

TEST(SilenceE2e, TimesOutAtTheDetectorsTimeOut) {
  const std::string debug = g_inputs->NewDebugFolder();
  const KIVE_Trainer_init_parameters p = Params(g_inputs->gate, debug);
  ASSERT_EQ(KIVE_Trainer_init(&p), 1);
  const std::vector<short> floor = Floor(700);
  struct Row {
    const char* name;
    float set_ms;  // 0: keep the configured time-out
    long blocks;
  };
  const Row rows[] = {{"configured", 0.0f, 500}, {"set to 2999 ms", 2999.0f, 200}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.set_ms > 0.0f) {
      KIVE_Trainer_ArgValue v{};
      v.floatValue = row.set_ms;
      ASSERT_EQ(KIVE_Trainer_setArg(KIVE_ARG_VAD_TIMEOUT_MS, v, 0), 1);
    }
    KIVE_Trainer_ArgValue got{};
    int size = 0;
    ASSERT_EQ(KIVE_Trainer_getArg(KIVE_ARG_VAD_TIMEOUT_MS, &got, &size), 1);
    EXPECT_EQ(got.floatValue, 10.0f * static_cast<float>(row.blocks));
    long block = 0;
    const Attempt a = Feed(floor, &block);
    EXPECT_EQ(a.status, kive_timeout);
    EXPECT_EQ(a.end_block, row.blocks);
    EXPECT_EQ(a.confidence, 0);
    // Back between attempts: the next one needs a push-to-talk.
    ASSERT_EQ(KIVE_Trainer_pushToTalk(), 1);
  }
  ASSERT_EQ(KIVE_Trainer_release(), 1);
  EXPECT_TRUE(Lines(debug + "diagnosis.txt").empty());
}

// A pass over the file without an accepted utterance ends the update at the
// restart of the file: one line per utterance, from the first pass only.
TEST(RejectionBackgroundUpdateE2e, StopsAfterAPassWithoutProgress) {
  const Recording& rec = g_inputs->have_speech ? g_inputs->spoken : g_inputs->bursts;
  const std::string debug = g_inputs->NewDebugFolder();
  const KIVE_Trainer_init_parameters p = Params(g_inputs->reject_all, debug);
  const int fd = OpenOutput(debug + "model.bin");
  ASSERT_GE(fd, 0);
  int confidence = -7;
  EXPECT_EQ(KIVE_Trainer_backgroundUpdate(&p, rec.path.c_str(), fd, &confidence), 0);
  EXPECT_EQ(confidence, -7);
  EXPECT_TRUE(DescriptorClosed(fd)) << "the update owns the descriptor, model or not";
  EXPECT_EQ(Lines(debug + "diagnosis.txt").size(), rec.utterances.size());
  for (const std::string& line : Lines(debug + "diagnosis.txt")) {
    EXPECT_NE(line.find(", mismatched"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kive_e2e
