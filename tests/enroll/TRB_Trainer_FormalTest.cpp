// The formal layer over a scripted service: its check and error lines, the
// merged diagnose, and the background update's reader and stop rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "doubles/FakeEnrollService.h"
#include "enroll/TRB_Trainer_Formal.h"
#include "kiv_memcheck.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace kiv::test {
namespace {

// Runs the trainer's entry points against a scripted service and checks what reaches the caller,
// the service and the log. Fake() is the state shared by all the tests: a test queues answers in
// it by service call name, calls the trainer, then reads back the recorded calls, blocks and
// descriptors. ResetFake() has to come before the scripting, so tests that loop over cases call it
// again for each case. The first fixture covers single calls and their failure text. The second,
// derived from it, runs whole background updates on small recordings and checks where each block
// was read and how the run ended.
constexpr char kTag[] = "[TRB][Trainer_Formal]";
constexpr char kSource[] = "src/enroll/TRB_Trainer_Formal.cpp";
// One block of 160 samples. It has static storage, so the lambdas in the case tables can use it
// without a capture.
constexpr short kSilence[160] = {};

class FormalTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetFake(); }
  // Several tests end on a failed check with no matching release call, so the tracker is released
  // here for whatever they leave behind.
  void TearDown() override { memcheck_release_impl(__FILE__, __LINE__, __func__); }

  // Clears the recorded calls after a successful init, so later counts start from zero. A failed
  // ASSERT here returns from this helper only, not from the test that called it.
  void Init() {
    ASSERT_EQ(TRB_Trainer_Formal_init(&params_), 1);
    Fake().calls.clear();
  }

  // Runs call, which must fail a check; returns the thrown text.
  template <class Call>
  static std::string ThrownBy(Call call) {
    // Only std::logic_error is caught; an exception of another type leaves the helper and fails
    // the test. A call that doesn't throw is recorded as a non-fatal failure and yields an empty
    // string, so the remaining cases still run.
    try {
      call();
    } catch (const std::logic_error& e) {
      return e.what();
    }
    ADD_FAILURE() << "no exception";
    return "";
  }

  TempDir dir_;
  KIVE_Trainer_init_parameters params_ = {10001, 1, "in/", 0, "debug/"};
};

// Makes one service call at a time answer 0 and expects the wrapper around it to throw. The
// exception text is exactly the checked expression, and the same expression appears in the log
// line with the source path and function name. Rewording an expression or renaming a parameter in
// the trainer, such as outputFd, therefore breaks this table.
TEST_F(FormalTest, FailedServiceCallsFailTheirChecks) {
  short* pcm = nullptr;
  int n = 0;
  const struct {
    const char* service_call;
    const char* cond;
    const char* func;
    std::function<void()> call;
  } cases[] = {
      {"init", "(KIV_I_AP_enroll_init(&p))", "TRB_Trainer_Formal_init",
       [&] { TRB_Trainer_Formal_init(&params_); }},
      {"release", "(KIV_I_AP_enroll_release())", "TRB_Trainer_Formal_release",
       [] { TRB_Trainer_Formal_release(); }},
      {"pushToTalk", "(KIV_I_AP_enroll_pushToTalk())", "TRB_Trainer_Formal_pushToTalk",
       [] { TRB_Trainer_Formal_pushToTalk(); }},
      {"inputMic", "(KIV_I_AP_enroll_inputMic(index, signal, sampleNum))",
       "TRB_Trainer_Formal_inputSignal", [] { TRB_Trainer_Formal_inputSignal(0, kSilence, 160); }},
      {"getCurUtterance", "(KIV_I_AP_enroll_getCurUtterance(rtnSignalPtr, rtnSampleNum))",
       "TRB_Trainer_Formal_getCurUtterance", [&] { TRB_Trainer_Formal_getCurUtterance(&pcm, &n); }},
      {"enroll", "(KIV_I_AP_enroll_enroll(outputFd))", "TRB_Trainer_Formal_enroll",
       [] { TRB_Trainer_Formal_enroll(5); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service_call);
    ResetFake();
    Fake().results[c.service_call] = {0};
    LogCapture log;
    EXPECT_EQ(ThrownBy(c.call), c.cond);
    const auto lines = log.lines();
    // The check line must be the only output. ASSERT is needed because the next lines index
    // lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 6);
    EXPECT_EQ(lines[0].tag, kTag);
    EXPECT_TRUE(IsCheckLine(lines[0].text, kTag, c.cond, kSource, c.func)) << lines[0].text;
  }
}

// The mode and microphone number are passed through from the caller, while the frame length of 400
// and shift of 160 come from the trainer itself. Unusual values such as 77 show that the caller's
// settings arrive rather than defaults.
TEST_F(FormalTest, InitPassesTheFoldersAndFixedFraming) {
  params_.mode = 77;
  params_.micNumber = 3;
  params_.reserved = 0xdeadbeef;
  Init();
  const P23_enroll_init_parameters& p = Fake().init_params;
  EXPECT_EQ(p.mode, 77u);
  EXPECT_EQ(p.micNumber, 3u);
  EXPECT_EQ(p.frameLength, 400u);
  EXPECT_EQ(p.frameShift, 160u);
  EXPECT_EQ(Fake().init_input_folder, "in/");
  EXPECT_EQ(Fake().init_debug_folder, "debug/");
  EXPECT_STREQ(TRB_Trainer_Formal_version(), "5.3.NNNN");
}

// One scripted diagnose failure and the log it must produce. Which function name is expected tells
// the two stages apart: SimDiagnoseConstruct for the diagnose answer, SimConstruct for the
// construction that follows some answers.
struct DiagnoseErrorCase {
  const char* what;
  int diagnose;                    // the service's diagnose answer
  std::vector<unsigned> record;    // the status it writes, when not its answer
  std::vector<int> construct;      // constructEnrollData's answer
  std::vector<std::string> error;  // the error line before the check, if any
  const char* func;
  const char* cond;
};

// Covers answers that must end in a thrown check. A disagreement between the answer and the
// written status, 10002 against 10003, fails the comparison itself and logs only the check line.
// The other cases log a descriptive error first and then fail on "(false)". In the construction
// cases the error prints the diagnose status, for example 10004, and not the construction's own
// answer of 0.
TEST_F(FormalTest, DiagnoseErrorLines) {
  const DiagnoseErrorCase cases[] = {
      {"record disagrees",
       10002,
       {10003},
       {},
       {},
       "SimDiagnoseConstruct",
       "(diagnosis_ret == diagnosis_result.status)"},
      {"bad",
       0,
       {},
       {},
       {"[TRB][Trainer_Formal]: [P2.3 enroll] [Error] frame=3, diagnosis_ret = kive_bad(0)\n\n"},
       "SimDiagnoseConstruct",
       "(false)"},
      {"10009",
       10009,
       {},
       {},
       {"[TRB][Trainer_Formal]: [P2.3 enroll] [Error] not implemented error: frame=3, "
        "diagnosis_ret=10009\n\n"},
       "SimDiagnoseConstruct",
       "(false)"},
      {"outside the codes",
       -1,
       {},
       {},
       {"[TRB][Trainer_Formal]: [P2.3 enroll] [Error] not implemented error: frame=3, "
        "diagnosis_ret=-1\n\n"},
       "SimDiagnoseConstruct",
       "(false)"},
      {"construction bad",
       10004,
       {},
       {0},
       {"[TRB][Trainer_Formal]: [P2.3 enroll] [Error] frame=3, diagnosis_result->status = "
        "kive_bad(10004)\n\n"},
       "SimConstruct",
       "(false)"},
      {"construction unknown",
       10008,
       {},
       {10002},
       {"[TRB][Trainer_Formal]: [P2.3 enroll] [Error] not implemented error: frame=3, "
        "diagnosis_result->status=10008\n\n"},
       "SimConstruct",
       "(false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFake();
    Init();
    // Three blocks are fed so that the error lines read frame=3.
    for (int i = 0; i < 3; ++i) TRB_Trainer_Formal_inputSignal(0, kSilence, 160);
    Fake().results["diagnose"] = {c.diagnose};
    Fake().record_statuses.assign(c.record.begin(), c.record.end());
    Fake().results["constructEnrollData"].assign(c.construct.begin(), c.construct.end());
    // Capture starts after init and the three inputs, so only diagnose's own lines are counted.
    LogCapture log;
    int confidence = 0;
    EXPECT_EQ(ThrownBy([&] { TRB_Trainer_Formal_diagnose(&confidence); }), c.cond);
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), c.error.size() + 1);
    for (size_t i = 0; i < c.error.size(); ++i) EXPECT_EQ(texts[i], c.error[i]);
    EXPECT_TRUE(IsCheckLine(texts.back(), kTag, c.cond, kSource, c.func)) << texts.back();
    // Each throwing case leaves its init without a release, so the tracker is emptied before the
    // next case initialises again.
    memcheck_release_impl(__FILE__, __LINE__, __func__);
  }
}

// Only 10001, 10004 and 10008 trigger a construction, and the code returned is still the diagnose
// answer. The service reports 40 and the construction 60, so the caller gets 60 for 10004 but 40
// for 10002.
TEST_F(FormalTest, DiagnoseMergesTheConstruction) {
  const struct {
    int code;
    bool constructs;
  } cases[] = {{10001, true},  {10002, false}, {10003, false}, {10004, true},
               {10005, false}, {10007, false}, {10008, true},  {10011, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ResetFake();
    Fake().results["diagnose"] = {c.code};
    Fake().confidence = 40;
    Fake().construct_confidences = {60};
    int confidence = -1;
    EXPECT_EQ(TRB_Trainer_Formal_diagnose(&confidence), c.code);
    EXPECT_EQ(Fake().count("constructEnrollData"), c.constructs ? 1 : 0);
    // The confidence written is the one after the construction.
    EXPECT_EQ(confidence, c.constructs ? 60 : 40);
  }
}

// Reads the counter through the error line, where it is printed. Five blocks go in before the
// release and one after the second init, so a counter that survived would print frame=6 instead of
// frame=1.
TEST_F(FormalTest, InitResetsTheBlockCounter) {
  Init();
  for (int i = 0; i < 5; ++i) TRB_Trainer_Formal_inputSignal(0, kSilence, 160);
  TRB_Trainer_Formal_release();
  Init();
  TRB_Trainer_Formal_inputSignal(0, kSilence, 160);
  Fake().results["diagnose"] = {0};
  LogCapture log;
  int confidence = 0;
  ThrownBy([&] { TRB_Trainer_Formal_diagnose(&confidence); });
  ASSERT_FALSE(log.texts().empty());
  EXPECT_NE(log.texts()[0].find("frame=1,"), std::string::npos) << log.texts()[0];
}

// --- background update -------------------------------------------------------

class BackgroundUpdateTest : public FormalTest {
 protected:
  // The update owns the descriptor: closed however it ends.
  int Run(const std::string& path, int* confidence) {
    fd_ = ::open("/dev/null", O_WRONLY);
    // The check sits in a destructor so that it also runs when the update throws. fcntl returns -1
    // for a descriptor that is no longer open.
    struct ExpectClosed {
      int fd;
      ~ExpectClosed() { EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the update left its descriptor open"; }
    } closed{fd_};
    return TRB_Trainer_Formal_backgroundUpdate(&params_, path.c_str(), fd_, confidence);
  }
  // Keeps the descriptor's number after the update has closed it, so a test can compare it with
  // the one handed to enroll.
  int fd_ = -1;
  // init ... release, with nothing left in the tracker at the end.
  void ExpectReleasedCleanly() {
    ASSERT_FALSE(Fake().calls.empty());
    EXPECT_EQ(Fake().calls.front(), "init");
    EXPECT_EQ(Fake().calls.back(), "release");
    EXPECT_EQ(Fake().count("release"), 1);
    EXPECT_EQ(Fake().tracker_release_results, std::vector<int>{1});
  }
  // dir_ belongs to the base class and is constructed first, so it is ready for this initialiser.
  std::string recording_ = dir_.file("rec.pcm");
};

// Comparing blocks with slices of the ramp shows which file positions were read. The first block
// ends at sample 159 and the second starts at 240, so 80 samples are never fed in between.
TEST_F(BackgroundUpdateTest, FirstBlockSkipsSamples160To239) {
  WriteSamples(recording_, Ramp(1000));
  int confidence = -1;
  EXPECT_EQ(Run(recording_, &confidence), 0);
  ASSERT_GE(Fake().blocks.size(), 2u);
  const std::vector<short> ramp = Ramp(1000);
  EXPECT_EQ(Fake().blocks[0], std::vector<short>(ramp.begin(), ramp.begin() + 160));
  EXPECT_EQ(Fake().blocks[1], std::vector<short>(ramp.begin() + 240, ramp.begin() + 400));
  EXPECT_EQ(Fake().channels[0], 0);
}

// The fifth block would need samples 720-879, but the file ends at 799. No utterance was accepted,
// so the update returns 0 instead of wrapping and leaves the caller's confidence at -1.
TEST_F(BackgroundUpdateTest, StopsAtTheFirstWrapWithoutProgress) {
  // 800 samples: blocks 0-159, 240-399, 400-559, 560-719; the fifth wraps.
  WriteSamples(recording_, Ramp(800));
  int confidence = -1;
  EXPECT_EQ(Run(recording_, &confidence), 0);
  EXPECT_EQ(confidence, -1);
  EXPECT_EQ(Fake().blocks.size(), 4u);
  EXPECT_EQ(Fake().count("pushToTalk"), 1);
  ExpectReleasedCleanly();
}

// With 100 samples even the first block of 160 would have to wrap, so nothing is fed, yet init and
// release still pair up.
TEST_F(BackgroundUpdateTest, RecordingShorterThanABlockStopsBeforeFeeding) {
  WriteSamples(recording_, Ramp(100));
  int confidence = -1;
  EXPECT_EQ(Run(recording_, &confidence), 0);
  EXPECT_TRUE(Fake().blocks.empty());
  ExpectReleasedCleanly();
}

// A missing file, an empty one and one holding half a 16-bit sample all give no sample to read.
// The update then goes from init straight to release, without even a push-to-talk, and returns 0.
TEST_F(BackgroundUpdateTest, UnreadableRecordingsEndAtOnce) {
  const struct {
    const char* what;
    std::string bytes;
    bool create;
  } cases[] = {
      {"missing", "", false},
      {"empty", "", true},
      {"one byte", std::string(1, '\x01'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFake();
    const std::string path = dir_.file(std::string(c.what) + ".pcm");
    if (c.create) WriteBytes(path, c.bytes);
    int confidence = -1;
    EXPECT_EQ(Run(path, &confidence), 0);
    EXPECT_EQ(Fake().calls, (std::vector<std::string>{"init", "release"}));
    EXPECT_EQ(Fake().tracker_release_results, std::vector<int>{1});
  }
}

// Each utterance takes six diagnose answers, so five need 30 blocks. The thirtieth ends before
// sample 4880, well inside the 6400 recorded, so no wrap is involved. The confidence returned is
// 100, the last of the five scripted values.
TEST_F(BackgroundUpdateTest, EnrollsWhenAllUtterancesComeInTheFirstPass) {
  WriteSamples(recording_, Ramp(160 * 40));
  auto& diagnose = Fake().results["diagnose"];
  for (int u = 1; u <= 5; ++u) {
    diagnose.insert(diagnose.end(), 5, kive_continue);
    diagnose.push_back(u < 5 ? kive_utterance_accepted : kive_ready_to_enroll);
  }
  Fake().construct_confidences = {20, 40, 60, 80, 100};
  int confidence = -1;
  EXPECT_EQ(Run(recording_, &confidence), 1);
  EXPECT_EQ(confidence, 100);
  EXPECT_EQ(Fake().enroll_fds, std::vector<int>{fd_});
  // One push-to-talk to start, one after each of the four accepted utterances.
  EXPECT_EQ(Fake().count("pushToTalk"), 5);
  EXPECT_EQ(Fake().count("getCurUtterance"), 0);
  ExpectReleasedCleanly();
}

TEST_F(BackgroundUpdateTest, APassWithProgressEarnsAnotherPass) {
  // 5 blocks a pass: 0-159, 240-399, 400-559, 560-719 and one that wraps.
  WriteSamples(recording_, Ramp(800));
  Fake().results["diagnose"] = {kive_continue, kive_utterance_accepted};
  Fake().construct_confidences = {20};
  int confidence = -1;
  EXPECT_EQ(Run(recording_, &confidence), 0);
  // The accepted utterance in the first pass earns a second, which starts at the
  // wrapping block (720-799 then 0-79) and ends before the next one: 80-239,
  // 240-399, 400-559 and 560-719 are fed, 720-799 with 0-79 again is not.
  const std::vector<short> ramp = Ramp(800);
  // Four blocks from the first pass, the wrapping one, and four more. The 80-sample skip does not
  // recur in the second pass: block 5 starts at sample 80, right where the wrapping block stopped.
  ASSERT_EQ(Fake().blocks.size(), 9u);
  std::vector<short> wrapping(ramp.begin() + 720, ramp.end());
  wrapping.insert(wrapping.end(), ramp.begin(), ramp.begin() + 80);
  EXPECT_EQ(Fake().blocks[4], wrapping);
  EXPECT_EQ(Fake().blocks[5], std::vector<short>(ramp.begin() + 80, ramp.begin() + 240));
  EXPECT_EQ(Fake().blocks[8], std::vector<short>(ramp.begin() + 560, ramp.begin() + 720));
  EXPECT_EQ(Fake().count("pushToTalk"), 2);
  ExpectReleasedCleanly();
}

// Four blocks fit before the wrap, one for each scripted answer. The first three each lead to a
// new push-to-talk; kive_not_recording adds none.
TEST_F(BackgroundUpdateTest, RejectionsAndTimeOutsStartTheNextAttempt) {
  WriteSamples(recording_, Ramp(800));
  Fake().results["diagnose"] = {kive_timeout, kive_mismatched, 10005, kive_not_recording};
  int confidence = -1;
  EXPECT_EQ(Run(recording_, &confidence), 0);
  EXPECT_EQ(Fake().count("pushToTalk"), 4);  // the first, then after 10003, 10008 and 10005
}

// The hook's index counts from 0, so the third diagnose throws. The exception must reach the
// caller with the confidence still at -1, but only after the release and the closing of the
// descriptor.
TEST_F(BackgroundUpdateTest, AFailureReleasesEverythingBeforeItLeaves) {
  WriteSamples(recording_, Ramp(800));
  Fake().results["diagnose"] = {kive_continue, kive_continue};
  Fake().on_diagnose = [](int index) {
    if (index == 2) throw std::logic_error("diagnose fails");
  };
  int confidence = -1;
  EXPECT_THROW(Run(recording_, &confidence), std::logic_error);
  EXPECT_EQ(confidence, -1);
  ExpectReleasedCleanly();
}

// The first block already answers ready, so enroll is reached at once and its 0 fails the check.
// The release must still follow.
TEST_F(BackgroundUpdateTest, AFailedEnrollReleasesEverything) {
  WriteSamples(recording_, Ramp(800));
  Fake().results["diagnose"] = {kive_ready_to_enroll};
  Fake().results["enroll"] = {0};
  int confidence = -1;
  EXPECT_EQ(ThrownBy([&] { Run(recording_, &confidence); }), "(KIV_I_AP_enroll_enroll(outputFd))");
  ExpectReleasedCleanly();
}

TEST_F(BackgroundUpdateTest, ARecordingThatVanishesEndsTheUpdate) {
  WriteSamples(recording_, Ramp(400));
  // After the first block the file is emptied: no restart can bring a sample.
  const std::string path = recording_;
  // The path is captured by value because the hook is stored in Fake(), outside this test's scope.
  Fake().on_diagnose = [path](int index) {
    if (index == 0) WriteBytes(path, "");
  };
  int confidence = -1;
  EXPECT_EQ(Run(recording_, &confidence), 0);
  // The stream had read the whole file ahead: the second block (240-399) still
  // comes from its buffer, then the restart finds nothing and the update stops.
  const std::vector<short> ramp = Ramp(400);
  ASSERT_EQ(Fake().blocks.size(), 2u);
  EXPECT_EQ(Fake().blocks[1], std::vector<short>(ramp.begin() + 240, ramp.end()));
  ExpectReleasedCleanly();
}

}  // namespace
}  // namespace kiv::test
