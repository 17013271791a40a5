// Whole enrollments through the exported interface, as a host drives them: five
// utterances block by block, the speaker model on the host's descriptor, the
// debug folder's files, and calls out of order or failing in the middle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eSupport.h"

namespace kive_e2e {
namespace {

constexpr int kSubModels = 2;

// Made once for the whole program: the input folder and the two recordings.
struct Inputs : UserInputs {
  void Make() { MakeFolderAndRecordings(3); }
};

Inputs* g_inputs = nullptr;
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new InputsEnvironment<Inputs>(&g_inputs));

class EnrollmentE2e : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "spoken" && !g_inputs->have_speech)
      GTEST_SKIP() << "no espeak-ng or sox";
    debug_ = g_inputs->NewDebugFolder();
  }
  const Recording& recording() const {
    return std::string(GetParam()) == "spoken" ? g_inputs->spoken : g_inputs->bursts;
  }

  // One enrollment from init to release over the recording; checks every step.
  void EnrollOnce() {
    const Recording& rec = recording();
    ASSERT_EQ(rec.utterances.size(), 5u);
    const KIVE_Trainer_init_parameters p = Params(g_inputs->input, debug_);
    ASSERT_EQ(KIVE_Trainer_init(&p), 1);
    long block = 0;
    std::vector<long> ends;        // blocks fed when each utterance was accepted
    std::vector<std::string> raw;  // what getCurUtterance answered
    for (size_t u = 0; u < 5; ++u) {
      SCOPED_TRACE("utterance " + std::to_string(u + 1));
      const Attempt a = Feed(rec.pcm, &block);
      ASSERT_EQ(a.status, u < 4 ? kive_utterance_accepted : kive_ready_to_enroll);
      EXPECT_EQ(a.confidence, 20 * static_cast<int>(u + 1));
      // The attempt ends in the floor noise after its utterance.
      EXPECT_GT(160 * a.end_block, rec.utterances[u].second);
      if (u + 1 < 5) {
        EXPECT_LE(160 * a.end_block, rec.utterances[u + 1].first);
      }
      ends.push_back(a.end_block);

      short* pcm = nullptr;
      int n = 0;
      ASSERT_EQ(KIVE_Trainer_getCurUtterance(&pcm, &n), 1);
      // The newest samples of the attempt, 6 s at most.
      const long fed = 160 * (a.end_block - a.first_block);
      ASSERT_EQ(n, std::min<long>(fed, 96000));
      const size_t last = 160 * static_cast<size_t>(a.end_block);
      EXPECT_TRUE(std::equal(pcm, pcm + n, rec.pcm.begin() + static_cast<long>(last) - n));
      raw.emplace_back(reinterpret_cast<const char*>(pcm), 2 * static_cast<size_t>(n));
      if (u < 4) {
        ASSERT_EQ(KIVE_Trainer_pushToTalk(), 1);
      }
    }

    const std::string out = debug_ + "model.bin";
    const int fd = OpenOutput(out);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(KIVE_Trainer_enroll(fd), 1);
    EXPECT_TRUE(DescriptorClosed(fd));
    ASSERT_EQ(KIVE_Trainer_release(), 1);

    ExpectSpeakerModel(ReadFile(out), g_inputs->input, kSubModels, ReadFile(debug_ + "0_vp23.dat"));
    std::vector<std::string> valid;
    for (long end : ends) valid.push_back(std::to_string(end) + ", valid");
    EXPECT_EQ(Lines(debug_ + "diagnosis.txt"), valid);
    for (size_t u = 0; u < 5; ++u) {
      SCOPED_TRACE("dumps of utterance " + std::to_string(u + 1));
      const std::string k = ".utt" + std::to_string(u + 1) + ".pcm";
      EXPECT_EQ(ReadFile(debug_ + "raw_seg" + k), raw[u]);
      EXPECT_EQ(fs::file_size(debug_ + "pad_seg" + k), 96000u);
      // Whole blocks of the detected speech, 2 s at most.
      const auto vad = fs::file_size(debug_ + "vad_seg" + k);
      EXPECT_GT(vad, 0u);
      EXPECT_EQ(vad % 320, 0u);
      EXPECT_LE(vad, std::min<uintmax_t>(64000u, raw[u].size()));
    }
    EXPECT_FALSE(fs::exists(debug_ + "raw_seg.utt6.pcm"));
  }

  std::string debug_;
};

TEST_P(EnrollmentE2e, FiveUtterancesMakeASpeakerModel) { EnrollOnce(); }

// The bursts run twice below.
INSTANTIATE_TEST_SUITE_P(Recordings, EnrollmentE2e, ::testing::Values("spoken"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// Release leaves nothing behind that a second enrollment would trip over.
class TwiceE2e : public EnrollmentE2e {};

TEST_P(TwiceE2e, TwoEnrollmentsInOneProcess) {
  ASSERT_NO_FATAL_FAILURE(EnrollOnce());
  const std::string first = ReadFile(debug_ + "model.bin");
  debug_ = g_inputs->NewDebugFolder();
  ASSERT_NO_FATAL_FAILURE(EnrollOnce());
  // Nothing of the first enrollment reaches the second: the same bytes.
  EXPECT_TRUE(ReadFile(debug_ + "model.bin") == first) << "the containers differ";
}

INSTANTIATE_TEST_SUITE_P(Recordings, TwiceE2e, ::testing::Values("bursts"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// ---------------------------------------------------------------------------
// Out of order and failing calls in the middle of an enrollment

class EnrollmentCallsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    debug_ = g_inputs->NewDebugFolder();
    TRB_error_singleton_reset();
  }
  void TearDown() override { KIVE_Trainer_release(); }

  // Runs a call with standard output captured; the text it printed.
  template <class Fn>
  static std::string Printed(Fn&& fn, int* result) {
    ::testing::internal::CaptureStdout();
    *result = fn();
    return ::testing::internal::GetCapturedStdout();
  }

  std::string debug_;
};

TEST_F(EnrollmentCallsE2e, RefusedCallsSetTheErrorLatchAndChangeNothing) {
  const KIVE_Trainer_init_parameters p = Params(g_inputs->input, debug_);
  ASSERT_EQ(KIVE_Trainer_init(&p), 1);
  const std::vector<short>& pcm = g_inputs->bursts.pcm;
  ASSERT_EQ(KIVE_Trainer_inputSignal(0, pcm.data(), 160), 1);

  struct Row {
    const char* name;
    int (*call)(const std::vector<short>&);
  };
  const Row rows[] = {
      {"KIVE_Trainer_inputSignal",
       [](const std::vector<short>& s) { return KIVE_Trainer_inputSignal(0, &s[160], 160); }},
      {"KIVE_Trainer_pushToTalk",
       [](const std::vector<short>&) { return KIVE_Trainer_pushToTalk(); }},
      {"KIVE_Trainer_release", [](const std::vector<short>&) { return KIVE_Trainer_release(); }},
      // A refused enroll still closes the descriptor it was given (-2 when not).
      {"KIVE_Trainer_enroll",
       [](const std::vector<short>&) {
         const int fd = open("/dev/null", O_WRONLY);
         const int r = KIVE_Trainer_enroll(fd);
         return DescriptorClosed(fd) ? r : -2;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TRB_error_singleton_reset();
    int result = -1;
    EXPECT_EQ(Printed([&] { return row.call(pcm); }, &result),
              std::string("[E] ") + row.name + ": Wrong API Call Flow! PrevState(4)");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(TRB_error_singleton_get(), 1);
  }
  // The waiting block is still the one to diagnose, and the attempt goes on.
  int confidence = -1;
  EXPECT_EQ(KIVE_Trainer_diagnose(&confidence), kive_continue);
  EXPECT_EQ(confidence, 0);
  long block = 1;
  EXPECT_EQ(Feed(pcm, &block).status, kive_utterance_accepted);
  int result = -1;
  EXPECT_EQ(Printed([] { return KIVE_Trainer_pushToTalk(); }, &result),
            "[E] KIVE_Trainer_pushToTalk: Wrong API Call Flow! PrevState(5)");
  EXPECT_EQ(result, 0);
}

TEST_F(EnrollmentCallsE2e, FailedCallLatchesUntilReleaseOrInit) {
  const KIVE_Trainer_init_parameters p = Params(g_inputs->input, debug_);
  ASSERT_EQ(KIVE_Trainer_init(&p), 1);
  const std::vector<short>& pcm = g_inputs->bursts.pcm;
  long block = 0;
  ASSERT_EQ(Feed(pcm, &block).status, kive_utterance_accepted);
  short* utt = nullptr;
  int n = 0;
  ASSERT_EQ(KIVE_Trainer_getCurUtterance(&utt, &n), 1);
  ASSERT_EQ(KIVE_Trainer_pushToTalk(), 1);

  // A block on another channel fails below the interface.
  EXPECT_EQ(KIVE_Trainer_inputSignal(1, &pcm[0], 160), 0);
  EXPECT_STREQ(KIVE_Trainer_version(), "");
  KIVE_Trainer_ArgValue v{};
  v.intValue = 5;
  EXPECT_EQ(KIVE_Trainer_setArg(KIVE_ARG_REQUIRED_UTTERANCES, v, 0), 0);
  EXPECT_EQ(KIVE_Trainer_inputSignal(0, &pcm[0], 160), 0) << "latched";
  int result = -1;
  EXPECT_EQ(Printed([] { return KIVE_Trainer_pushToTalk(); }, &result), "")
      << "a latched call is not refused";
  EXPECT_EQ(result, 0);

  // Release clears the latch; the enrollment is over and a new one starts afresh.
  ASSERT_EQ(KIVE_Trainer_release(), 1);
  EXPECT_STRNE(KIVE_Trainer_version(), "");
  ASSERT_EQ(KIVE_Trainer_init(&p), 1);
  v.intValue = 0;
  ASSERT_EQ(KIVE_Trainer_getArg(KIVE_ARG_COLLECTED_UTTERANCES, &v, &n), 1);
  EXPECT_EQ(v.intValue, 0);

  // A failed init latches too and leaves the state; the next init recovers.
  ASSERT_EQ(KIVE_Trainer_release(), 1);
  const std::string missing = g_inputs->dir.path() + "no_input/";
  const KIVE_Trainer_init_parameters bad = Params(missing, debug_);
  EXPECT_EQ(KIVE_Trainer_init(&bad), 0);
  EXPECT_STREQ(KIVE_Trainer_version(), "");
  EXPECT_EQ(Printed([] { return KIVE_Trainer_release(); }, &result),
            "[E] KIVE_Trainer_release: Wrong API Call Flow! PrevState(9)");
  ASSERT_EQ(KIVE_Trainer_init(&p), 1);
  block = 0;
  EXPECT_EQ(Feed(pcm, &block).status, kive_utterance_accepted);
}

}  // namespace
}  // namespace kive_e2e
