// The background update through the exported interface: a recorded file drives
// a whole enrollment, starting again at its end while the passes bring progress.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eSupport.h"

namespace kive_e2e {
namespace {

constexpr int kSubModels = 2;

struct Inputs : UserInputs {
  Recording two_bursts;
  // Only the name is set here; Make writes the file. The folder belongs to the base class, which
  // is constructed first.
  std::string silence = dir.path() + "silence.raw";

  void Make() {
    // A fatal failure inside the helper only leaves the helper, so this check is what stops Make
    // from going on without its inputs.
    ASSERT_NO_FATAL_FAILURE(MakeFolderAndRecordings(7));
    two_bursts = MakeRecording(dir.path() + "two.raw", "--bursts 2 --seed 9");
    // 8 s of quiet floor noise: longer than the detector's time-out.
    std::vector<short> quiet(8 * 16000);
    // A fixed seed gives the same noise on each run, and unsigned overflow simply wraps. The top
    // eight bits, 0 to 255, are reduced modulo 41 and shifted to -20 to 20: 255 gives 9, hence
    // -11.
    uint32_t x = 777;
    for (short& s : quiet) {
      x = x * 1664525u + 1013904223u;
      s = static_cast<short>(static_cast<int>(x >> 24) % 41 - 20);
    }
    WriteSamples(silence, quiet);
  }
};

Inputs* g_inputs = nullptr;
// The variable exists for its initializer, which registers the environment before the tests run.
// GoogleTest takes ownership of the object.
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new InputsEnvironment<Inputs>(&g_inputs));

struct UpdateCase {
  const char* name;
  // A pointer to member names the recording without needing the object, so the table can be built
  // while g_inputs is still null.
  const Recording Inputs::*recording;
  bool spoken;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class BackgroundUpdateE2e : public ::testing::TestWithParam<UpdateCase> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running; the burst cases do not depend on the
    // speech tools.
    if (GetParam().spoken && !g_inputs->have_speech) GTEST_SKIP() << "no espeak-ng or sox";
  }
};

TEST_P(BackgroundUpdateE2e, EnrollsFromTheFile) {
  const Recording& rec = g_inputs->*GetParam().recording;
  const std::string debug = g_inputs->NewDebugFolder();
  const KIVE_Trainer_init_parameters p = Params(g_inputs->input, debug);
  const std::string out = debug + "model.bin";
  const int fd = OpenOutput(out);
  ASSERT_GE(fd, 0);
  // A value the update is not expected to produce, so a confidence that was never written is
  // noticed.
  int confidence = -7;
  ASSERT_EQ(KIVE_Trainer_backgroundUpdate(&p, rec.path.c_str(), fd, &confidence), 1);
  EXPECT_EQ(confidence, 100);
  EXPECT_TRUE(DescriptorClosed(fd));
  ExpectSpeakerModel(ReadFile(out), g_inputs->input, kSubModels, ReadFile(debug + "0_vp23.dat"));
  // Five accepted utterances, wherever the file had to start again for them.
  const std::vector<std::string> lines = Lines(debug + "diagnosis.txt");
  // Two bursts a pass cannot give five utterances in fewer than three passes: 2 + 2 + 1.
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) EXPECT_NE(line.find(", valid"), std::string::npos) << line;
  for (int u = 1; u <= 5; ++u)
    EXPECT_TRUE(fs::exists(debug + "pad_seg.utt" + std::to_string(u) + ".pcm"));
  // Everything was released: the next enrollment starts with init.
  ASSERT_EQ(KIVE_Trainer_init(&p), 1);
  ASSERT_EQ(KIVE_Trainer_release(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BackgroundUpdateE2e,
    ::testing::Values(UpdateCase{"FiveSpoken", &Inputs::spoken, true},
                      UpdateCase{"FiveBursts", &Inputs::bursts, false},
                      UpdateCase{"TwoBurstsThreePasses", &Inputs::two_bursts, false}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

TEST(BackgroundUpdateEndsE2e, FilesWithoutAnUtteranceGiveNoModel) {
  struct Row {
    const char* name;
    std::string path;
  };
  const Row rows[] = {{"silence", g_inputs->silence},
                      {"missing file", g_inputs->dir.path() + "no_such.raw"},
                      {"empty file", g_inputs->dir.path() + "empty.raw"}};
  // Creates the empty file, the third row; the second row's path is deliberately left without a
  // file.
  WriteSamples(rows[2].path, {});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string debug = g_inputs->NewDebugFolder();
    const KIVE_Trainer_init_parameters p = Params(g_inputs->input, debug);
    const int fd = OpenOutput(debug + "model.bin");
    ASSERT_GE(fd, 0);
    int confidence = -7;
    EXPECT_EQ(KIVE_Trainer_backgroundUpdate(&p, row.path.c_str(), fd, &confidence), 0);
    // Without a model the caller's confidence must stay as it was.
    EXPECT_EQ(confidence, -7);
    EXPECT_TRUE(DescriptorClosed(fd)) << "the update owns the descriptor, model or not";
    // OpenOutput has already created the file, so the absence of a model shows as zero length and
    // not as a missing file.
    EXPECT_EQ(fs::file_size(debug + "model.bin"), 0u);
    EXPECT_TRUE(Lines(debug + "diagnosis.txt").empty());
    // Released again: init is accepted, release after it too.
    ASSERT_EQ(KIVE_Trainer_init(&p), 1);
    ASSERT_EQ(KIVE_Trainer_release(), 1);
  }
}

}  // namespace
}  // namespace kive_e2e
