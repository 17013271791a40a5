// The exported interface over a scripted service: which call is accepted in
// which state, what the refusals print, and how the two latches behave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "doubles/FakeEnrollService.h"
#include "enroll/KIVE_Trainer_state.h"
#include "kiv_memcheck.h"
#include "kive_trainer.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/TempDir.h"

namespace kiv::test {
namespace {

using trainer::CurrentState;
using trainer::ExceptionLatched;

// One block. Its content does not matter, since a scripted service answers.
constexpr short kSilence[160] = {};

// An output descriptor for enroll and backgroundUpdate, which close it whatever
// they answer; the fixture finds any left open.
int NullOutput() { return ::open("/dev/null", O_WRONLY); }

// Keeps the fake service, the interface's state and the descriptor count in step. Table tests call
// SetUp and TearDown themselves for every row, on top of the framework's own calls, so both must
// stand being repeated.
class TrainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFake();
    trainer::ResetForTesting();
    WriteSamples(recording_, Ramp(1000));
    // Taken last, after the recording has been written, so the count covers only what a test opens
    // from here on.
    fds_ = OpenFdCount();
  }
  void TearDown() override {
    memcheck_release_impl(__FILE__, __LINE__, __func__);
    trainer::ResetForTesting();
    EXPECT_EQ(OpenFdCount(), fds_) << "an output descriptor was left open";
  }
  int fds_ = 0;

  // Brings the interface into state through accepted calls only.
  void DriveTo(int state) {
    // Scripts a single diagnose answer and runs it through the interface. A failed ASSERT in here
    // leaves only the lambda; the state check at the end of DriveTo catches what that would let
    // through.
    auto diagnose_as = [&](int code) {
      Fake().results["diagnose"] = {code};
      int confidence = 0;
      ASSERT_EQ(KIVE_Trainer_diagnose(&confidence), code);
    };
    // State 0 is where a reset leaves the interface, so there is nothing to call.
    if (state == 0) return;
    ASSERT_EQ(KIVE_Trainer_init(&params_), 1);
    switch (state) {
      case 1:
        break;
      case 2:
        // Input is accepted straight after init, without a push-to-talk.
        ASSERT_EQ(KIVE_Trainer_inputSignal(0, kSilence, 160), 1);
        diagnose_as(kive_timeout);
        break;
      case 3:
        ASSERT_EQ(KIVE_Trainer_pushToTalk(), 1);
        break;
      case 4:
        ASSERT_EQ(KIVE_Trainer_inputSignal(0, kSilence, 160), 1);
        break;
      case 5:
        ASSERT_EQ(KIVE_Trainer_inputSignal(0, kSilence, 160), 1);
        diagnose_as(kive_utterance_accepted);
        break;
      case 6:
      case 8:
        ASSERT_EQ(KIVE_Trainer_inputSignal(0, kSilence, 160), 1);
        diagnose_as(kive_ready_to_enroll);
        // State 8 is state 6 plus one accepted enroll.
        if (state == 8) {
          ASSERT_EQ(KIVE_Trainer_enroll(NullOutput()), 1);
        }
        break;
      case 9:
        ASSERT_EQ(KIVE_Trainer_release(), 1);
        break;
      default:
        // State 7 ends up here: no sequence of accepted calls in this table leads to it.
        FAIL() << "state " << state << " is not reachable";
    }
    // These checks refuse a setup that reached the right state but left a latch set, which would
    // change how the next call behaves.
    ASSERT_EQ(CurrentState(), state);
    ASSERT_EQ(TRB_error_singleton_get(), 0);
    ASSERT_FALSE(ExceptionLatched());
    // Drops the calls made on the way, so that a test sees only its own. Scripted results are not
    // cleared here.
    Fake().calls.clear();
  }

  // The whole expected output, without a line break: for enroll in state 8 it is "[E]
  // KIVE_Trainer_enroll: Wrong API Call Flow! PrevState(8)".
  static std::string Refusal(const std::string& name, int state) {
    return "[E] " + name + ": Wrong API Call Flow! PrevState(" + std::to_string(state) + ")";
  }

  TempDir dir_;
  std::string recording_ = dir_.file("ramp.pcm");
  KIVE_Trainer_init_parameters params_ = {kive_mode_pdk_fullRecognizer, 1, "in/", 0, "debug/"};
};

struct CallCase {
  std::string name;
  std::set<int> accepted_in;
  // Applies to accepted calls only; a refused one must answer 0.
  int accepted_result;
  // The state after an accepted call, given the state before it.
  std::function<int(int)> next;
};

// State 7 is left out because DriveTo cannot reach it, so its entries in the accepted sets below
// are not exercised.
constexpr int kReachable[] = {0, 1, 2, 3, 4, 5, 6, 8, 9};

// Runs 12 calls in 9 states, 108 pairs, each from a fresh interface. A pair in the table must
// succeed silently and move to the state given by next; any other must answer 0, print the
// refusal, keep the state and set the refusal latch.
TEST_F(TrainerTest, EveryCallInEveryReachableState) {
  const auto to = [](int s) { return [s](int) { return s; }; };
  const auto same = [](int s) { return s; };
  const std::set<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<CallCase> cases = {
      {"KIVE_Trainer_init", {0, 9}, 1, to(1)},
      {"KIVE_Trainer_pushToTalk", {1, 2}, 1, to(3)},
      {"KIVE_Trainer_inputSignal", {1, 2, 3}, 1, to(4)},
      {"KIVE_Trainer_diagnose", {4}, kive_continue, to(3)},
      {"KIVE_Trainer_getCurUtterance", {5, 6, 7, 8}, 1, [](int s) { return s == 5 ? 2 : s; }},
      {"KIVE_Trainer_enroll", {6, 7}, 1, to(8)},
      {"KIVE_Trainer_release", {1, 2, 3, 5, 6, 7, 8}, 1, to(9)},
      {"KIVE_Trainer_backgroundUpdate", {0, 9}, 1, to(9)},
      {"KIVE_Trainer_version", all, 1, same},
      {"KIVE_Trainer_setArg", all, 1, same},
      {"KIVE_Trainer_getArg", all, 1, same},
      {"KIVE_Trainer_getArg(20004)", {2, 5, 6}, 1, same},
  };
  for (const CallCase& c : cases) {
    for (int state : kReachable) {
      SCOPED_TRACE(c.name + " in state " + std::to_string(state));
      // Starts over for every pair, since the previous call may have moved the state or set a
      // latch.
      SetUp();
      DriveTo(state);
      int confidence = -1;
      short* pcm = nullptr;
      int n = 0;
      KIVE_Trainer_ArgValue value{};
      int size = 0;
      // Capturing starts after DriveTo, so the output belongs to the tested call alone.
      testing::internal::CaptureStdout();
      int result = 0;
      if (c.name == "KIVE_Trainer_init") {
        result = KIVE_Trainer_init(&params_);
      } else if (c.name == "KIVE_Trainer_pushToTalk") {
        result = KIVE_Trainer_pushToTalk();
      } else if (c.name == "KIVE_Trainer_inputSignal") {
        result = KIVE_Trainer_inputSignal(0, kSilence, 160);
      } else if (c.name == "KIVE_Trainer_diagnose") {
        result = KIVE_Trainer_diagnose(&confidence);
      } else if (c.name == "KIVE_Trainer_getCurUtterance") {
        result = KIVE_Trainer_getCurUtterance(&pcm, &n);
      } else if (c.name == "KIVE_Trainer_enroll") {
        result = KIVE_Trainer_enroll(NullOutput());
      } else if (c.name == "KIVE_Trainer_release") {
        result = KIVE_Trainer_release();
      } else if (c.name == "KIVE_Trainer_backgroundUpdate") {
        // A background update makes a whole enrollment in one call, so the scripted diagnose has
        // to report that enough was collected.
        Fake().results["diagnose"] = {kive_ready_to_enroll};
        result = KIVE_Trainer_backgroundUpdate(&params_, recording_.c_str(), NullOutput(), &confidence);
      } else if (c.name == "KIVE_Trainer_version") {
        // The version is a string; it is mapped to 1 or 0 to fit the common result check.
        result = std::string(KIVE_Trainer_version()) == "5.3.NNNN" ? 1 : 0;
      } else if (c.name == "KIVE_Trainer_setArg") {
        value.intValue = 1;
        result = KIVE_Trainer_setArg(KIVE_ARG_PRINT_FLAG, value, 0);
      } else if (c.name == "KIVE_Trainer_getArg") {
        result = KIVE_Trainer_getArg(KIVE_ARG_COLLECTED_UTTERANCES, &value, &size);
      } else {
        result = KIVE_Trainer_getArg(KIVE_ARG_FLOAT_20004, &value, &size);
      }
      const std::string out = testing::internal::GetCapturedStdout();
      const bool accepted = c.accepted_in.count(state) == 1;
      // The refusal prints the bare function name: "KIVE_Trainer_getArg(20004)" is cut at the
      // bracket, and a name without one is kept whole because find then gives npos.
      const std::string exported = c.name.substr(0, c.name.find('('));
      EXPECT_EQ(result, accepted ? c.accepted_result : 0);
      // The earlier state goes in because getCurUtterance depends on it: 5 becomes 2, while 6 and
      // 8 stay.
      EXPECT_EQ(CurrentState(), accepted ? c.next(state) : state);
      EXPECT_EQ(out, accepted ? "" : Refusal(exported, state));
      EXPECT_EQ(TRB_error_singleton_get(), accepted ? 0 : 1);
      // A refusal and an exception are kept in separate latches; calling in the wrong state sets
      // only the first.
      EXPECT_FALSE(ExceptionLatched());
      TearDown();
    }
  }
}

struct DiagnoseCase {
  const char* what;
  int service_code;  // what the service's diagnose answers
  // When set, the service throws and service_code plays no part.
  bool service_throws;
  int result;
  int state;
  bool latched;
};

// Known verdicts are passed on and leave state 4: 10001 to 6, 10002 to 3, 10004 to 5, the rest to
// 2. Codes that the interface does not accept count as failures, just like a throw: the answer is
// 0, the exception latch is set and the state stays 4.
TEST_F(TrainerTest, DiagnosisCodesMoveTheState) {
  const DiagnoseCase cases[] = {
      {"ready", 10001, false, 10001, 6, false},
      {"continue", 10002, false, 10002, 3, false},
      {"timeout", 10003, false, 10003, 2, false},
      {"accepted", 10004, false, 10004, 5, false},
      {"10005", 10005, false, 10005, 2, false},
      {"10006", 10006, false, 10006, 2, false},
      {"10007", 10007, false, 10007, 2, false},
      {"mismatched", 10008, false, 10008, 2, false},
      {"10009", 10009, false, 0, 4, true},
      {"10010", 10010, false, 0, 4, true},
      {"not recording", 10011, false, 10011, 2, false},
      {"bad", 0, false, 0, 4, true},
      {"unknown", 12345, false, 0, 4, true},
      {"segment end", kive_segment_end, false, 0, 4, true},
      {"throw", 10002, true, 0, 4, true},
  };
  for (const DiagnoseCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    DriveTo(4);
    Fake().results["diagnose"] = {c.service_code};
    Fake().confidence = 40;
    if (c.service_throws) Fake().throws.insert("diagnose");
    LogCapture log;
    int confidence = -1;
    EXPECT_EQ(KIVE_Trainer_diagnose(&confidence), c.result);
    EXPECT_EQ(CurrentState(), c.state);
    EXPECT_EQ(ExceptionLatched(), c.latched);
    EXPECT_EQ(TRB_error_singleton_get(), 0);
    // The confidence is handed over even when the code itself is then rejected. After a throw its
    // value is left open.
    if (!c.service_throws) {
      EXPECT_EQ(confidence, 40);
    }
    TearDown();
  }
}

TEST_F(TrainerTest, AfterAFailureOnlyInitReleaseAndBackgroundUpdateRun) {
  DriveTo(1);
  Fake().throws.insert("pushToTalk");
  EXPECT_EQ(KIVE_Trainer_pushToTalk(), 0);
  EXPECT_TRUE(ExceptionLatched());
  // The fake works again from here, so every 0 below comes from the latch and not from the
  // service.
  Fake().throws.clear();
  Fake().calls.clear();

  LogCapture log;
  testing::internal::CaptureStdout();
  KIVE_Trainer_ArgValue value{};
  int size = 0;
  int confidence = 0;
  short* pcm = nullptr;
  EXPECT_STREQ(KIVE_Trainer_version(), "");
  EXPECT_EQ(KIVE_Trainer_setArg(KIVE_ARG_PRINT_FLAG, value, 0), 0);
  EXPECT_EQ(KIVE_Trainer_getArg(KIVE_ARG_INT_32768, &value, &size), 0);
  EXPECT_EQ(KIVE_Trainer_pushToTalk(), 0);
  EXPECT_EQ(KIVE_Trainer_inputSignal(0, kSilence, 160), 0);
  // State 1 would normally refuse diagnose with a printed line, but the exception latch is looked
  // at first and answers without one.
  EXPECT_EQ(KIVE_Trainer_diagnose(&confidence), 0);  // refused state, but silent
  EXPECT_EQ(KIVE_Trainer_getCurUtterance(&pcm, &size), 0);
  // The descriptor is closed here too, even though nothing runs; TearDown counts it.
  EXPECT_EQ(KIVE_Trainer_enroll(NullOutput()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(Fake().calls.empty());
  // Calls stopped by the exception latch do not set the refusal latch.
  EXPECT_EQ(TRB_error_singleton_get(), 0);
  EXPECT_EQ(CurrentState(), 1);
  EXPECT_TRUE(ExceptionLatched());

  // Release is accepted in state 1, and clears the exception latch as it runs.
  EXPECT_EQ(KIVE_Trainer_release(), 1);
  EXPECT_FALSE(ExceptionLatched());
  EXPECT_EQ(CurrentState(), 9);
}

TEST_F(TrainerTest, RefusedReleaseInState4ClearsTheLatchAndDiagnoseRunsAgain) {
  DriveTo(4);
  Fake().throws.insert("diagnose");
  int confidence = 0;
  EXPECT_EQ(KIVE_Trainer_diagnose(&confidence), 0);
  EXPECT_EQ(CurrentState(), 4);
  EXPECT_TRUE(ExceptionLatched());
  Fake().throws.clear();

  testing::internal::CaptureStdout();
  // State 4 does not accept release, so it is refused and printed, yet the exception latch is
  // cleared all the same. That is the way back for a host whose diagnose failed.
  EXPECT_EQ(KIVE_Trainer_release(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), Refusal("KIVE_Trainer_release", 4));
  EXPECT_FALSE(ExceptionLatched());
  EXPECT_EQ(TRB_error_singleton_get(), 1);

  // The refusal latch is still 1 at this point; it does not stop later calls.
  EXPECT_EQ(KIVE_Trainer_diagnose(&confidence), kive_continue);
  EXPECT_EQ(CurrentState(), 3);
}

// A diagnose that fails every time: the refused release clears the latch as
// before, and a second release right after it tears down. Any accepted call in
// between makes the next release in state 4 a refused one again.
TEST_F(TrainerTest, SecondReleaseInARowInState4TearsDown) {
  // Only an accepted call breaks the row of releases. The version call does, and so does a
  // diagnose that throws, because state 4 accepts it; a refused pushToTalk does not.
  const struct {
    const char* between;
    std::function<void()> call;
    bool tears_down;
  } rows[] = {
      {"nothing", [] {}, true},
      {"version", [] { KIVE_Trainer_version(); }, false},
      {"diagnose",
       [] {
         int confidence = 0;
         KIVE_Trainer_diagnose(&confidence);
       },
       false},
      {"refused pushToTalk", [] { KIVE_Trainer_pushToTalk(); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.between);
    ResetFake();
    trainer::ResetForTesting();
    DriveTo(4);
    // Stays in force for the whole row, so the diagnose made between the two releases fails as
    // well.
    Fake().throws.insert("diagnose");
    int confidence = 0;
    EXPECT_EQ(KIVE_Trainer_diagnose(&confidence), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(KIVE_Trainer_release(), 0);
    row.call();
    const int second = KIVE_Trainer_release();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(second, row.tears_down ? 1 : 0);
    EXPECT_EQ(CurrentState(), row.tears_down ? 9 : 4);
    // A refused release never reaches the service, which is why the count tells a teardown from a
    // refusal.
    EXPECT_EQ(Fake().count("release"), row.tears_down ? 1 : 0);
    EXPECT_FALSE(ExceptionLatched());
    if (!row.tears_down) {
      // The second refusal starts a new row of its own, so the release right after it tears down.
      EXPECT_EQ(KIVE_Trainer_release(), 1) << "a third in a row";
    }
    EXPECT_EQ(CurrentState(), 9);
    // A forced teardown must leave the interface fit for a normal init and release.
    EXPECT_EQ(KIVE_Trainer_init(&params_), 1);
    EXPECT_EQ(KIVE_Trainer_release(), 1);
  }
}

// Release runs every step below even when one fails, so nothing is held after
// a failed one: it answers 0 and latches, the state is 9, and the next release
// answers 1 without calling down again; init is accepted too.
TEST_F(TrainerTest, FailedReleaseLeavesNothingHeld) {
  for (const bool init_next : {false, true}) {
    SCOPED_TRACE(init_next ? "init next" : "release next");
    ResetFake();
    trainer::ResetForTesting();
    DriveTo(3);
    Fake().throws.insert("release");
    EXPECT_EQ(KIVE_Trainer_release(), 0);
    EXPECT_TRUE(ExceptionLatched());
    // The state moves to 9 in spite of the failure, since there is nothing left to release again.
    EXPECT_EQ(CurrentState(), 9);
    Fake().throws.clear();
    if (!init_next) {
      EXPECT_EQ(KIVE_Trainer_release(), 1);
      // Still 1: the second release only acknowledged the failed one and did not go down to the
      // service.
      EXPECT_EQ(Fake().count("release"), 1);
      testing::internal::CaptureStdout();
      EXPECT_EQ(KIVE_Trainer_release(), 0) << "only the release right after a failed one";
      EXPECT_EQ(testing::internal::GetCapturedStdout(), Refusal("KIVE_Trainer_release", 9));
    }
    // In the "init next" pass this runs with the exception latch still set, which init has to
    // clear.
    EXPECT_EQ(KIVE_Trainer_init(&params_), 1);
    EXPECT_EQ(CurrentState(), 1);
    EXPECT_EQ(KIVE_Trainer_release(), 1);
  }
}

TEST_F(TrainerTest, FailedInitKeepsTheStateAndAnotherInitRecovers) {
  // A single scripted answer. The first init uses it up, and the second gets the fake's normal
  // success.
  Fake().results["init"] = {0};
  EXPECT_EQ(KIVE_Trainer_init(&params_), 0);
  EXPECT_EQ(CurrentState(), 0);
  EXPECT_TRUE(ExceptionLatched());
  EXPECT_EQ(KIVE_Trainer_init(&params_), 1);
  EXPECT_EQ(CurrentState(), 1);
  EXPECT_FALSE(ExceptionLatched());
}

TEST_F(TrainerTest, HostRoadOfOneEnrollment) {
  ASSERT_EQ(KIVE_Trainer_init(&params_), 1);
  // The host's parameters hold no frame sizes; the interface supplies 400 and 160 itself.
  EXPECT_EQ(Fake().init_params.frameLength, 400u);
  EXPECT_EQ(Fake().init_params.frameShift, 160u);
  EXPECT_EQ(Fake().init_input_folder, "in/");
  EXPECT_EQ(Fake().init_debug_folder, "debug/");
  int confidence = 0;
  short* pcm = nullptr;
  int n = 0;
  for (int u = 1; u <= 5; ++u) {
    SCOPED_TRACE(u);
    // The first round goes from init straight to input. Later rounds begin in state 2, where
    // getCurUtterance left them, and pass through 3.
    if (u > 1) {
      ASSERT_EQ(KIVE_Trainer_pushToTalk(), 1);
    }
    ASSERT_EQ(KIVE_Trainer_inputSignal(0, kSilence, 160), 1);
    Fake().results["diagnose"] = {u < 5 ? kive_utterance_accepted : kive_ready_to_enroll};
    Fake().construct_confidences = {u * 20};
    ASSERT_EQ(KIVE_Trainer_diagnose(&confidence), u < 5 ? 10004 : 10001);
    EXPECT_EQ(confidence, u * 20);
    ASSERT_EQ(KIVE_Trainer_getCurUtterance(&pcm, &n), 1);
    // The host gets a pointer into the service's own buffer, not a copy, so it must not free it.
    EXPECT_EQ(pcm, Fake().utterance.data());
    EXPECT_EQ(n, 480);
  }
  // After the last round getCurUtterance keeps state 6; dropping to 2, as it does from 5, would
  // make enroll impossible.
  EXPECT_EQ(CurrentState(), 6);
  const int fd = NullOutput();
  ASSERT_EQ(KIVE_Trainer_enroll(fd), 1);
  EXPECT_EQ(Fake().enroll_fds, std::vector<int>{fd});
  testing::internal::CaptureStdout();
  // State 8 allows one enroll only. The refused call still closes its descriptor.
  EXPECT_EQ(KIVE_Trainer_enroll(NullOutput()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), Refusal("KIVE_Trainer_enroll", 8));
  EXPECT_EQ(KIVE_Trainer_getCurUtterance(&pcm, &n), 1);
  EXPECT_EQ(CurrentState(), 8);
  EXPECT_EQ(KIVE_Trainer_release(), 1);
  EXPECT_EQ(CurrentState(), 9);
}

TEST_F(TrainerTest, ReadOnlyArguments) {
  KIVE_Trainer_ArgValue value{};
  int size = 0;

  DriveTo(3);
  testing::internal::CaptureStdout();
  EXPECT_EQ(KIVE_Trainer_getArg(KIVE_ARG_FLOAT_20004, &value, &size), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), Refusal("KIVE_Trainer_getArg", 3));

  Fake().calls.clear();
  EXPECT_EQ(KIVE_Trainer_getArg(KIVE_ARG_INT_32768, &value, &size), 1);
  EXPECT_EQ(value.intValue, 32769);
  EXPECT_EQ(size, 4);
  // This value is answered by the interface itself, without asking the service.
  EXPECT_TRUE(Fake().calls.empty());

  size = 0;
  EXPECT_EQ(KIVE_Trainer_getArg(KIVE_ARG_FLOAT_ARRAY_20003, &value, &size), 1);
  ASSERT_NE(value.floatArray, nullptr);
  EXPECT_EQ(value.floatArray[0], 0.0f);
  // The array reports 1, its number of floats, whereas the int above reported 4.
  EXPECT_EQ(size, 1);

  // DriveTo expects a fresh interface with no latch set, and the refusal above has set one.
  TearDown();
  SetUp();
  DriveTo(2);
  Fake().float_args[KIVE_ARG_FLOAT_20004] = 0.0f;
  // Any value but 0, so that the 0 read back shows that the output was written.
  value.floatValue = 1.5f;
  EXPECT_EQ(KIVE_Trainer_getArg(KIVE_ARG_FLOAT_20004, &value, &size), 1);
  EXPECT_EQ(value.floatValue, 0.0f);
}

TEST_F(TrainerTest, ArgumentsReachTheServiceWithTheirMember) {
  DriveTo(1);
  KIVE_Trainer_ArgValue value{};
  value.floatValue = 2999.0f;
  EXPECT_EQ(KIVE_Trainer_setArg(KIVE_ARG_VAD_TIMEOUT_MS, value, 0), 1);
  value.intValue = 7;
  EXPECT_EQ(KIVE_Trainer_setArg(KIVE_ARG_REQUIRED_UTTERANCES, value, 0), 1);
  EXPECT_EQ(KIVE_Trainer_setArg(KIVE_ARG_WARMUP_FRAMES, value, 0), 1);
  // The id decides which member is read: 20002 goes down as a float, 20001 and 20006 as ints. The
  // fake lists them in call order.
  EXPECT_EQ(Fake().float_args_set, (std::vector<std::pair<int, float>>{{20002, 2999.0f}}));
  EXPECT_EQ(Fake().int_args_set, (std::vector<std::pair<int, int>>{{20001, 7}, {20006, 7}}));

  Fake().int_args[KIVE_ARG_COLLECTED_UTTERANCES] = 3;
  Fake().float_args[KIVE_ARG_VAD_TIMEOUT_MS] = 2000.0f;
  int size = 0;
  EXPECT_EQ(KIVE_Trainer_getArg(KIVE_ARG_COLLECTED_UTTERANCES, &value, &size), 1);
  EXPECT_EQ(value.intValue, 3);
  EXPECT_EQ(KIVE_Trainer_getArg(KIVE_ARG_VAD_TIMEOUT_MS, &value, &size), 1);
  EXPECT_EQ(value.floatValue, 2000.0f);

  // A refusal of the service is a plain failure, not an exception.
  Fake().results["setIntValueArg"] = {0};
  // A valid flag value, so the failure below can only be the scripted refusal.
  value.intValue = 1;
  EXPECT_EQ(KIVE_Trainer_setArg(KIVE_ARG_PRINT_FLAG, value, 0), 0);
  EXPECT_FALSE(ExceptionLatched());
}

TEST_F(TrainerTest, UnknownArgumentIdsAreLoggedAndSucceed) {
  DriveTo(1);
  for (const bool set : {true, false}) {
    SCOPED_TRACE(set ? "setArg" : "getArg");
    LogCapture log;
    KIVE_Trainer_ArgValue value{};
    value.intValue = 55;
    int size = 9;
    EXPECT_EQ(set ? KIVE_Trainer_setArg(101, value, 0) : KIVE_Trainer_getArg(101, &value, &size),
              1);
    // Success here does not mean that anything was read: the outputs keep the 55 and 9 they had,
    // and only the log tells.
    EXPECT_EQ(value.intValue, 55);
    EXPECT_EQ(size, 9);
    EXPECT_TRUE(Fake().int_args_set.empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 6);
    EXPECT_EQ(lines[0].tag, "[TRB][Trainer_Formal]");
    const std::string op = set ? "setArg" : "getArg";
    const std::string head = "[TRB][Trainer_Formal]: [TRB_Trainer_Formal_" + op + "](";
    const std::string tail = ")[Simple Err: the arguement-id should not be " + op + "!] id=101\n";
    const std::string& text = lines[0].text;
    // The part between head and tail is not pinned down, only required to exist. The check also
    // keeps the subtraction below from wrapping on a short text.
    ASSERT_GT(text.size(), head.size() + tail.size());
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
}

// The limits follow the spacing of floats: 128 just below 2^31 and 256 just above, so the
// neighbours are 2147483520 and, on the negative side, -2147483904. -2^31 itself fits an int and
// is accepted, while 2^31 does not. Negative times pass, because only the int range is checked.
TEST_F(TrainerTest, TimeOutOutsideTheIntRangeFails) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float ms;
    bool accepted;
  } cases[] = {
      {2999.0f, true},         {-5.0f, true},
      {2147483520.0f, true},  // the largest float below 2^31
      {-2147483648.0f, true},  {2147483648.0f, false},
      {-2147483904.0f, false},  // the next float below -2^31
      {3e9f, false},           {inf, false},
      {-inf, false},           {std::nanf(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    SetUp();
    DriveTo(1);
    KIVE_Trainer_ArgValue value{};
    value.floatValue = c.ms;
    EXPECT_EQ(KIVE_Trainer_setArg(KIVE_ARG_VAD_TIMEOUT_MS, value, 0), c.accepted ? 1 : 0);
    // An out-of-range time is a failure that latches, unlike a plain refusal by the service.
    EXPECT_EQ(ExceptionLatched(), !c.accepted);
    EXPECT_EQ(Fake().float_args_set.size(), c.accepted ? 1u : 0u);
    TearDown();
  }
}

TEST_F(TrainerTest, NullPointersFromTheHostFailCleanly) {
  KIVE_Trainer_init_parameters no_input = params_;
  no_input.inputFolder = nullptr;
  KIVE_Trainer_init_parameters no_debug = params_;
  no_debug.debugFolder = nullptr;
  short* pcm = nullptr;
  int n = 0;
  KIVE_Trainer_ArgValue value{};
  int confidence = 0;
  const char* path = recording_.c_str();
  const struct {
    const char* what;
    // A state that accepts the call, so that the null pointer is the only possible cause of the
    // failure.
    int state;
    std::function<int()> call;
  } cases[] = {
      {"init params", 0, [] { return KIVE_Trainer_init(nullptr); }},
      {"init input folder", 0, [&] { return KIVE_Trainer_init(&no_input); }},
      {"init debug folder", 9, [&] { return KIVE_Trainer_init(&no_debug); }},
      {"pcm", 3, [] { return KIVE_Trainer_inputSignal(0, nullptr, 160); }},
      {"confidence", 4, [] { return KIVE_Trainer_diagnose(nullptr); }},
      {"utterance pointer", 5, [&] { return KIVE_Trainer_getCurUtterance(nullptr, &n); }},
      {"utterance length", 5, [&] { return KIVE_Trainer_getCurUtterance(&pcm, nullptr); }},
      {"arg value", 1, [&] { return KIVE_Trainer_getArg(KIVE_ARG_INT_32768, nullptr, &n); }},
      {"arg size", 1, [&] { return KIVE_Trainer_getArg(KIVE_ARG_INT_32768, &value, nullptr); }},
      {"update params", 0,
       [&] { return KIVE_Trainer_backgroundUpdate(nullptr, path, NullOutput(), &confidence); }},
      {"update path", 0,
       [&] { return KIVE_Trainer_backgroundUpdate(&params_, nullptr, NullOutput(), &confidence); }},
      {"update confidence", 9,
       [&] { return KIVE_Trainer_backgroundUpdate(&params_, path, NullOutput(), nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    DriveTo(c.state);
    LogCapture log;
    EXPECT_EQ(c.call(), 0);
    EXPECT_TRUE(ExceptionLatched());
    // A failed call does not advance: getCurUtterance in state 5 stays there instead of going to
    // 2.
    EXPECT_EQ(CurrentState(), c.state);
    // The pointer is checked before the service is touched. The message is built only on failure,
    // so front() is never asked of an empty list.
    EXPECT_TRUE(Fake().calls.empty()) << Fake().calls.front();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].text.find("!= NULL) fails"), std::string::npos);
    // Also confirms that the three background updates closed their descriptor although they failed
    // on a null argument.
    TearDown();
  }
}

}  // namespace
}  // namespace kiv::test
