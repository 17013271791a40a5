// The exported interface over a small real folder: inputs that could never make an
// utterance are refused at init, and the required count and the detector's
// time-out are refused where they would wedge the enrollment or read back wrong.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/MemoryChecker.h"
#include "enroll/KIVE_Trainer_state.h"
#include "kive_trainer.h"
#include "support/EnrollFixtures.h"
#include "support/LogCapture.h"
#include "support/ServiceFolder.h"
#include "support/TrainerHost.h"

namespace kiv::test {
namespace {

constexpr char kTag[] = "kivwordspot[---]";

class TrainerArgsTest : public ::testing::Test {
 protected:
  void SetUp() override { trainer::ResetForTesting(); }
  void TearDown() override {
    if (trainer::CurrentState() != 0 && trainer::CurrentState() != 9) {
      EXPECT_EQ(KIVE_Trainer_release(), 1);
    }
    EXPECT_FALSE(mem::IsTracking()) << "the tracker was left running";
  }

  static KIVE_Trainer_init_parameters Params(const InputFolder& f) {
    return {kive_mode_pdk_fullRecognizer, 1, f.input.c_str(), 0, f.debug.c_str()};
  }
  static int Init(const InputFolder& f) {
    const KIVE_Trainer_init_parameters p = Params(f);
    return KIVE_Trainer_init(&p);
  }
  // An init out of turn is refused, but clears the latch: the enrollment goes on.
  void ClearLatch() { EXPECT_EQ(Init(folder_), 0); }

  // One utterance spoken and answered as the host does; the next attempt is opened
  // unless it was the last.
  void Collect(uint64_t seed, int status, int confidence) {
    const Diagnosed a = Say(Utterance(60, seed));
    ASSERT_EQ(a.status, status);
    EXPECT_EQ(a.confidence, confidence);
    short* pcm = nullptr;
    int n = 0;
    ASSERT_EQ(KIVE_Trainer_getCurUtterance(&pcm, &n), 1);
    if (status == kive_utterance_accepted) {
      ASSERT_EQ(KIVE_Trainer_pushToTalk(), 1);
    }
  }

  static int Required() { return IntArg(KIVE_ARG_REQUIRED_UTTERANCES); }
  static float TimeOut() {
    KIVE_Trainer_ArgValue v{};
    v.floatValue = -1.0f;
    int size = 0;
    EXPECT_EQ(KIVE_Trainer_getArg(KIVE_ARG_VAD_TIMEOUT_MS, &v, &size), 1);
    return v.floatValue;
  }

  // True when the log holds the check line of cond from file, naming func.
  bool Logged(const char* cond, const char* file, const char* func) const {
    for (const std::string& line : log_.texts()) {
      if (IsCheckLine(line, kTag, cond, file, func)) return true;
    }
    return false;
  }

  InputFolder folder_;
  LogCapture log_;
};

// ---------------------------------------------------------------------------
// Init

struct InitCase {
  const char* name;
  void (*arrange)(const InputFolder&);
  const char* error;  // the error line after the tag; empty: init succeeds
  const char* cond;
  const char* file;
  const char* func;
};

void NoiseOf(const InputFolder& f, size_t n) {
  WriteScrambled(f.f.supplement + "noise_0.raw", WhiteNoise(n, 800.0, 1000));
}

TEST_F(TrainerArgsTest, InitRefusesNoisesAndSpeedsThatNoUtteranceCouldUse) {
  constexpr char kNoise[] = "(noise_sample_num >= kMinNoiseSamples)";
  constexpr char kSpeed[] = "(stretched_len <= kStretchMaxOutput)";
  constexpr char kTrainData[] = "src/enroll/TrainData.cpp";
  constexpr char kTimeStretch[] = "src/enroll/TimeStretch.cpp";
  const InitCase cases[] = {
      {"noise one sample short", [](const InputFolder& f) { NoiseOf(f, 95996); },
       "Noise of 95996 samples, 95997 needed: ", kNoise, kTrainData, "LoadNoises"},
      {"shortest noise", [](const InputFolder& f) { NoiseOf(f, 95997); }, "", "", "", ""},
      {"speeds in tenths", [](const InputFolder& f) { f.f.WriteP0("-6.0 9.2 3.0 0.1 0.1 0.2"); },
       "speed(=0.100000001) stretches 32000 samples to 320160, more than 96000", kSpeed,
       kTimeStretch, "SetSpeed"},
      {"speed a float below the smallest",
       [](const InputFolder& f) { f.f.WriteP0("-6.0 9.2 3.0 0.333888084 0.5 0.2"); },
       "speed(=0.333888084) stretches 32000 samples to 96001, more than 96000", kSpeed,
       kTimeStretch, "SetSpeed"},
      {"smallest speed", [](const InputFolder& f) { f.f.WriteP0("-6.0 9.2 3.0 0.333888113 0.5 0.2"); },
       "", "", "", ""},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    trainer::ResetForTesting();
    const InputFolder bad;
    c.arrange(bad);
    log_.clear();
    if (*c.error == '\0') {
      // Accepted, and an utterance is constructed from it.
      ASSERT_EQ(Init(bad), 1);
      Collect(11, kive_utterance_accepted, 20);
      EXPECT_EQ(KIVE_Trainer_release(), 1);
      continue;
    }
    EXPECT_EQ(Init(bad), 0);
    EXPECT_FALSE(mem::IsTracking());
    // The error line, then the check line.
    std::string error = std::string(kTag) + ": [Error] " + c.error;
    if (c.func == std::string("LoadNoises")) error += bad.f.supplement + "noise_0.raw";
    error += "\n\n";
    const std::vector<std::string> lines = log_.texts();
    size_t at = 0;
    while (at < lines.size() && lines[at] != error) ++at;
    ASSERT_LT(at + 1, lines.size()) << "no error line " << error;
    EXPECT_TRUE(IsCheckLine(lines[at + 1], kTag, c.cond, c.file, c.func)) << lines[at + 1];
    // Nothing was left set up: a good folder initialises and releases.
    ASSERT_EQ(Init(folder_), 1);
    EXPECT_EQ(KIVE_Trainer_release(), 1);
  }
}

// ---------------------------------------------------------------------------
// Required utterances

struct SetCase {
  int value;
  const char* refused;  // the check; empty: taken
};

TEST_F(TrainerArgsTest, RequiredUtterancesStayAboveTheCollectedAndFixedOnceAllAreIn) {
  constexpr char kAbove[] = "(num_raw_pcm > (i32)train_data->pushed_raw_pcm_num)";
  constexpr char kSame[] = "(num_raw_pcm == (i32)train_data->num_raw_pcm)";
  ASSERT_EQ(Init(folder_), 1);
  ASSERT_EQ(Required(), 5);
  // Each value is set, then read back: a refusal latches and keeps the count.
  auto apply = [&](const SetCase& c) {
    SCOPED_TRACE(c.value);
    const int before = Required();
    log_.clear();
    KIVE_Trainer_ArgValue v{};
    v.intValue = c.value;
    if (*c.refused == '\0') {
      EXPECT_EQ(KIVE_Trainer_setArg(KIVE_ARG_REQUIRED_UTTERANCES, v, 1), 1);
      EXPECT_EQ(Required(), c.value);
      return;
    }
    EXPECT_EQ(KIVE_Trainer_setArg(KIVE_ARG_REQUIRED_UTTERANCES, v, 1), 0);
    EXPECT_TRUE(Logged(c.refused, "src/enroll/TrainData.cpp", "SetNumRawPcmInTrainData"));
    KIVE_Trainer_ArgValue read{};
    int size = 0;
    EXPECT_EQ(KIVE_Trainer_getArg(KIVE_ARG_REQUIRED_UTTERANCES, &read, &size), 0) << "latched";
    ClearLatch();
    EXPECT_EQ(Required(), before);
  };

  for (const SetCase& c : {SetCase{0, "(num_raw_pcm > 0)"}, SetCase{11, "(num_raw_pcm < 11)"},
                           SetCase{1, ""}, SetCase{10, ""}, SetCase{5, ""}}) {
    apply(c);
  }
  Collect(11, kive_utterance_accepted, 20);
  Collect(12, kive_utterance_accepted, 40);
  for (const SetCase& c : {SetCase{2, kAbove}, SetCase{1, kAbove}, SetCase{0, "(num_raw_pcm > 0)"},
                           SetCase{3, ""}}) {
    apply(c);
  }
  Collect(13, kive_ready_to_enroll, 100);
  for (const SetCase& c : {SetCase{3, ""}, SetCase{4, kSame}, SetCase{2, kSame}}) apply(c);

  const std::string out = folder_.debug + "model.bin";
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(KIVE_Trainer_enroll(fd), 1);
  EXPECT_EQ(KIVE_Trainer_release(), 1);
}

// ---------------------------------------------------------------------------
// The detector's time-out

TEST_F(TrainerArgsTest, TimeOutReadsBackInWholeSecondsAndRefusalsKeepIt) {
  ASSERT_EQ(Init(folder_), 1);
  struct Case {
    float set;
    float read;           // after the call
    const char* refused;  // the check; empty: taken
  };
  const Case cases[] = {
      {2999.0f, 2000.0f, ""},
      {-5000.0f, 2000.0f, "(milliseconds >= 0)"},
      {999.0f, 0.0f, ""},
      {86400000.0f, 86400000.0f, ""},
      {86401000.0f, 86400000.0f, "(milliseconds <= 86400000)"},
      {5e7f, 5e7f, ""},
      {-1.0f, 5e7f, "(milliseconds >= 0)"},
      {5000.0f, 5000.0f, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    log_.clear();
    KIVE_Trainer_ArgValue v{};
    v.floatValue = c.set;
    const bool refused = *c.refused != '\0';
    EXPECT_EQ(KIVE_Trainer_setArg(KIVE_ARG_VAD_TIMEOUT_MS, v, 1), refused ? 0 : 1);
    if (refused) {
      EXPECT_TRUE(Logged(c.refused, "src/enroll/Vad.cpp", "SetVadTimeOut"));
      ClearLatch();
    }
    EXPECT_EQ(TimeOut(), c.read);
  }
  // The time-out set last still ends an attempt of silence.
  const Diagnosed quiet = Say(WhiteNoise(160 * 600, 30.0, 13));
  EXPECT_EQ(quiet.status, kive_timeout);
}

}  // namespace
}  // namespace kiv::test
