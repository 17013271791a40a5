// The recognizer handler: how load arguments and pn1 resolve, every load refusal
// with its text and nothing left behind, the window slide, and the per-hop
// decision with its two latches over hand-set network scores.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/ParamDict.h"
#include "kiv_memcheck.h"
#include "support/CountedEngine.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/Thrown.h"
#include "support/VerifierFolders.h"
#include "verifier/P25_Recognizer.h"

namespace kiv::test {
namespace {

// Tag and source path that the captured check lines are compared with, so a renamed source file or
// tag shows up as a failing log test.
constexpr char kTag[] = "kivwordspot[---]";
constexpr char kSource[] = "src/verifier/P25_Recognizer.cpp";

// Time that the handler sees through FakeClock. SetUp puts it back to 5000, and a test moves it by
// plain assignment, so no test depends on real time.
int64_t g_now = 0;
int64_t FakeClock() { return g_now; }

// Gives each test its own handler, feature frame and sleep state, with block and open-file counts
// around them. The loaded_ flag says whether TearDown still owes a release, so a test that
// releases the handler itself has to clear it.
class RecognizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Block tracking starts before the test loads a handler, so that everything a load takes is
    // counted. ASSERT stops the test here, since the later count would mean nothing without it.
    ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1);
    fds_ = OpenFdCount();
    previous_clock_ = RegClock_set(&FakeClock);
    g_now = 5000;
  }
  void TearDown() override {
    // Release comes before the two leak checks, or a live handler's own blocks would be reported
    // as left behind. After a refused load the flag is false and nothing is released, so the
    // checks then show whether the refusal cleaned up after itself.
    if (loaded_) RegHandler_release(h_.get());
    RegClock_set(previous_clock_);
    PD_realize();
    EXPECT_EQ(OpenFdCount(), fds_) << "a file stayed open";
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1) << "blocks left behind";
  }

  // The defaults leave the window open-ended: start 200 and end INT_MAX. Tests that decode at
  // small frame numbers have to pass their own values.
  void Load(const RecognizerFolder& folder, int minBuffer = 200, int minDecode = 200,
            int maxDecode = INT_MAX, int interval = 5, int useAux = 0) {
    RegHandler_init(h_.get(), folder.path().c_str(), "unused/", 1, minBuffer, minDecode,
                    maxDecode, interval, useAux);
    // Reached only when init returns. If init throws, the flag keeps its earlier value and
    // TearDown does not release a half-built handler.
    loaded_ = true;
  }
  // Returns the text of the logic error that Load throws, for comparison with the exact check
  // expression. Nothing is released afterwards, because a refused load must have given back
  // whatever it took.
  std::string LoadRefused(const RecognizerFolder& folder, int interval = 5, int useAux = 0) {
    const std::string text = LogicErrorText([&] { Load(folder, 200, 200, INT_MAX, interval, useAux); });
    loaded_ = false;
    return text;
  }

  // One hop: the frame's first float (the linear net's input) is value.
  int Hop(int fi, float value, int firstStageStatus = 20001) {
    // The order matters: the frame number and value go in first, then the window takes the frame,
    // and only then is the decision made, because the score is computed from the window. Sliding
    // after the decision would score the previous hop's value.
    feature_.frameCount = fi;
    feature_.logMel[0] = value;
    compute_keras_net_raw(&h_->kernel.keras, &feature_, nullptr);
    const RecognitionResults first{firstStageStatus, 0.25, {0, 0}};
    return RegHandler_recognize_segmentBased(h_.get(), &feature_, nullptr, &first, &sleeper_, -1,
                                             0, 0, 0);
  }

  std::unique_ptr<RegHandler> h_ = std::make_unique<RegHandler>();
  RegFeature feature_{};
  // The second value is the sleeping flag. A detection changes this object, so tests that loop
  // over cases set it again for each one.
  Sleeper sleeper_{0, 0, 1800};
  // True from a successful Load until the handler is released. Loops that release in their body
  // reset it, otherwise TearDown would release the same handler twice.
  bool loaded_ = false;
  int fds_ = 0;
  RegClock previous_clock_ = nullptr;
};

// ---- load ----

TEST_F(RecognizerTest, MissingPn1LoadsTheDefaults) {
  // The folder gets a network but no pn1, which is not an error: the load goes through and each
  // key falls back to its default.
  RecognizerFolder folder;
  folder.Net(ConstantNet(40, 0.0f));
  Load(folder);
  EXPECT_EQ(h_->minBuffer, 200);
  EXPECT_EQ(h_->minDecode, 200);
  EXPECT_EQ(h_->maxDecode, INT_MAX);
  EXPECT_EQ(h_->interval, 5);
  EXPECT_EQ(h_->useP2Feat, 0);
  EXPECT_EQ(h_->useAux, 0);
  const RegClassifier& c = h_->kernel.classifier;
  EXPECT_EQ(c.numSidTh, 4);
  // One more than numSidTh: 4 gives five thresholds, indices 0 to 4.
  ASSERT_EQ(c.thCount, 5);
  // At -100 a threshold is low enough for ordinary scores to pass, which is why the timelines
  // without pn1 keys accept at their first evaluation.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.thArr[i], -100.0f) << i;
  EXPECT_EQ(c.acceptCount, 0);
  const RegKeras& k = h_->kernel.keras;
  // A score of -1 is the state before any network has run.
  // WindowStartHopRunsNoNetworkAndClearsTheClassifierLatch relies on it to prove that a hop
  // skipped the network.
  EXPECT_EQ(k.score, -1.0f);
  EXPECT_EQ(k.auxNet, nullptr);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(k.wakeupSplicedFeature[i], 0.0f);
  const ThCompensater& t = h_->kernel.thComp;
  EXPECT_FLOAT_EQ(t.reverbTh, 0.8f);
  EXPECT_EQ(t.compP23, 0.0f);
  EXPECT_EQ(t.compP25, 2.0f);
  EXPECT_EQ(t.detectBargeIn, 0);
  EXPECT_EQ(h_->result.status, 20001);
  EXPECT_EQ(h_->result.score, -1e9);
  EXPECT_EQ(h_->result.extra[0], -1);
  EXPECT_EQ(h_->result.thOrScore, -1e9f);
  EXPECT_EQ(h_->kernel.kwId, 1);
}

TEST_F(RecognizerTest, ArgumentsAndPn1KeysResolveTheWindow) {
  struct Case {
    const char* name;
    std::vector<Pn1Entry> pn1;
    int minBuffer, minDecode, maxDecode, interval;
    int wantBuffer, wantMin, wantMax, wantInterval;
  };
  const std::vector<Pn1Entry> keys = {PnInt("MIN_BUFFER_FRAMENUM", 50), PnInt("MIN_DECODE_FRAMENUM", 60),
                                      PnInt("MAX_DECODE_FRAMENUM", 90),
                                      PnInt("SEGMENT_BASED_DECODE_INTERVAL", 3)};
  // An argument of -1 asks for the pn1 key, and without the key for the default; 0 is a real value
  // and is kept, as minBuffer shows in the last row. Then the window is put in order: start 100
  // with buffer 200 becomes 200, and end 150 before start 200 becomes 200 + 5 = 205. In the last
  // row INT_MAX - 1 + 5 would overflow, so the end stops at INT_MAX.
  const Case cases[] = {
      {"negatives take the defaults", {}, -1, -1, -1, -1, 200, 232, 310, 8},
      {"negatives take the keys", keys, -1, -1, -1, -1, 50, 60, 90, 3},
      {"arguments win over the keys", keys, 10, 20, 30, 2, 10, 20, 30, 2},
      {"window start raised to the buffer", {}, 200, 100, 400, 5, 200, 200, 400, 5},
      {"end before start becomes start plus spacing", {}, 200, 200, 150, 5, 200, 200, 205, 5},
      {"end past the int range saturates", {}, 0, INT_MAX - 1, 0, 5, 0, INT_MAX - 1, INT_MAX, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecognizerFolder folder;
    folder.Net(ConstantNet(40, 0.0f));
    if (!c.pn1.empty()) folder.Pn1(c.pn1);
    Load(folder, c.minBuffer, c.minDecode, c.maxDecode, c.interval);
    EXPECT_EQ(h_->minBuffer, c.wantBuffer);
    EXPECT_EQ(h_->minDecode, c.wantMin);
    EXPECT_EQ(h_->maxDecode, c.wantMax);
    EXPECT_EQ(h_->interval, c.wantInterval);
    // The same handler is loaded again in the next round, so this round's blocks must go first.
    RegHandler_release(h_.get());
    loaded_ = false;
  }
}

TEST_F(RecognizerTest, Pn1SetsThresholdsFlagsAndCompensation) {
  // Num_SID_Th 5 makes room for six thresholds, so Th_Main_Arr_5 is read into the last slot.
  // Th_Main_Arr_2 is not given and keeps -100, which shows that keys are taken one by one and gaps
  // are allowed.
  RecognizerFolder folder;
  folder.Net(ConstantNet(40, 0.0f))
      .Pn1({PnInt("USE_P2_FEAT", 1), PnInt("Num_SID_Th", 5), PnFloat("Th_Main_Arr_0", 0.5f),
            PnFloat("Th_Main_Arr_1", 0.75f), PnFloat("Th_Main_Arr_5", 9.0f),
            PnInt("detectBargeIn", 1), PnFloat("reverb_TH", 0.25f)});
  Load(folder);
  const RegClassifier& c = h_->kernel.classifier;
  EXPECT_EQ(h_->useP2Feat, 1);
  ASSERT_EQ(c.thCount, 6);
  EXPECT_EQ(c.thArr[0], 0.5f);
  EXPECT_EQ(c.thArr[1], 0.75f);
  EXPECT_EQ(c.thArr[2], -100.0f);
  EXPECT_EQ(c.thArr[5], 9.0f);
  EXPECT_EQ(h_->kernel.thComp.detectBargeIn, 1);
  EXPECT_EQ(h_->kernel.thComp.reverbTh, 0.25f);
}

TEST_F(RecognizerTest, RefusedLoadsNameTheirCheckAndLeaveNothing) {
  struct Case {
    const char* name;
    std::function<void(RecognizerFolder&)> build;
    int interval, useAux;
    // Exact text of the failed check after macro expansion. NULL appears as __null, the spelling
    // of GCC and Clang, so both the condition's wording and the compiler's headers are part of
    // what is compared.
    std::string thrown;
    std::string line;  // error line before the check line; empty: none
  };
  const auto net = [](RecognizerFolder& f) { f.Net(ConstantNet(40, 0.0f)); };
  // Each folder is sound up to the check it aims at, so that an earlier check cannot refuse it
  // first. For example, the auxiliary cases have a good main network, and the missing format.txt
  // case still has a KerasModel.
  const Case cases[] = {
      {"missing format.txt", [](RecognizerFolder& f) { f.Bytes("KerasModel", "xxxx"); }, 5, 0,
       "((ModelFormatFile) != __null)", "Cannot open file"},
      {"missing KerasModel",
       [](RecognizerFolder& f) { f.Bytes("format.txt", ConstantNet(40, 0).format()); }, 5, 0,
       "((ModelBinFile) != __null)", "Cannot open file"},
      {"empty format.txt", [](RecognizerFolder& f) { f.Bytes("format.txt", "").Bytes("KerasModel", "x"); },
       5, 0, "fileSize > 0", "Empty file"},
      {"empty KerasModel",
       [](RecognizerFolder& f) { f.Bytes("format.txt", ConstantNet(40, 0).format()).Bytes("KerasModel", ""); },
       5, 0, "fileSize > 0", "Empty file"},
      {"missing auxiliary network", net, 5, 1, "((ModelFormatFile) != __null)", "Cannot open file"},
      {"auxiliary network of another size",
       [](RecognizerFolder& f) { f.Net(ConstantNet(40, 0)).AuxNet(ConstantNet(20, 0)); }, 5, 1,
       "(c->auxNet.input_dim == c->primaryNet.input_dim)", ""},
      {"frame wider than 40", [](RecognizerFolder& f) { f.Net(ConstantNet(41, 0)); }, 5, 0,
       "(c->primaryNet.input_dim_wo_splice > 0 && c->primaryNet.input_dim_wo_splice <= "
       "kRegMelBands)",
       ""},
      {"Num_SID_Th 3",
       [](RecognizerFolder& f) { f.Net(ConstantNet(40, 0)).Pn1({PnInt("Num_SID_Th", 3)}); }, 5, 0,
       "(numSidTh >= kRegMinNumSidTh && numSidTh <= kRegMaxNumSidTh)", ""},
      {"Num_SID_Th huge",
       [](RecognizerFolder& f) { f.Net(ConstantNet(40, 0)).Pn1({PnInt("Num_SID_Th", INT_MAX)}); }, 5,
       0, "(numSidTh >= kRegMinNumSidTh && numSidTh <= kRegMaxNumSidTh)", ""},
      {"decode interval 0", net, 0, 0, "(handler->interval >= 1)", ""},
      {"decode interval from pn1 below 1",
       [](RecognizerFolder& f) {
         // The argument -1 hands the choice to this key, and -3 is then refused rather than
         // replaced by the default 8: the check applies to the resolved interval.
         f.Net(ConstantNet(40, 0)).Pn1({PnInt("SEGMENT_BASED_DECODE_INTERVAL", -3)});
       },
       -1, 0, "(handler->interval >= 1)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecognizerFolder folder;
    c.build(folder);
    LogCapture log;
    // The handler is reused for the next case without a release, so a refusal must also leave it
    // fit for another init. TearDown's block and file counts cover all the cases together.
    EXPECT_EQ(LoadRefused(folder, c.interval, c.useAux), c.thrown);
    const std::vector<std::string> lines = log.texts();
    ASSERT_FALSE(lines.empty());
    if (!c.line.empty()) {
      // Only the first captured line is searched, because the error that explains the failure has
      // to come before the check line.
      EXPECT_NE(lines.front().find(c.line), std::string::npos) << lines.front();
    }
  }
}

// Num_SID_Th sizes the thresholds: the classifier that allocates them reads and
// checks it, once, and a refusal gives the networks back.
TEST_F(RecognizerTest, NumSidThIsCheckedOnceByTheClassifier) {
  CountedEngine engine;
  RecognizerFolder folder;
  folder.Net(ConstantNet(40, 0)).Pn1({PnInt("Num_SID_Th", 3)});
  LogCapture log;
  const std::string thrown = "(numSidTh >= kRegMinNumSidTh && numSidTh <= kRegMaxNumSidTh)";
  EXPECT_EQ(LoadRefused(folder), thrown);
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_TRUE(IsCheckLine(log.texts()[0], kTag, thrown, kSource, "RegClassifier_init"))
      << log.texts()[0];
  EXPECT_EQ(CountedEngine::Running(), 0);
}

// Both lengths end at 1024 characters: 1021 + 3 for "pn1" and 1014 + 10 for "format.txt". That is
// the first length a 1024-byte buffer cannot hold with its terminating zero. The 1014 folder
// passes the pn1 check, as 1014 + 3 = 1017, and so gets as far as the model path.
TEST_F(RecognizerTest, OverlongFolderFailsThePathCheckItReaches) {
  struct Case {
    size_t folder_chars;
    std::string thrown;
  };
  const Case cases[] = {
      {1021,
       "snprintf(configPath, sizeof(configPath), \"%s%s\", baseFolder, \"pn1\") < "
       "sizeof(configPath)"},
      {1014,
       "snprintf(ModelFormatPath, sizeof(ModelFormatPath), \"%s%s\", baseFolder, "
       "\"format.txt\") < sizeof(ModelFormatPath)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder_chars);
    // The two slashes count towards the length, hence the minus 2. The folder need not exist,
    // since a pn1 that cannot be opened does not stop the load.
    const std::string folder = "/" + std::string(c.folder_chars - 2, 'd') + "/";
    LogCapture log;
    EXPECT_EQ(LogicErrorText([&] {
                RegHandler_init(h_.get(), folder.c_str(), "", 1, 200, 200, INT_MAX, 5, 0);
              }),
              c.thrown);
    // Exactly one line: the check itself. In the 1014 case this also shows that the pn1 which
    // could not be opened adds no line of its own.
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_TRUE(IsCheckLine(log.texts()[0], kTag, c.thrown, kSource,
                            c.folder_chars == 1021 ? "loadConfig"
                                                   : "RegClassifier_put_model_nn_keras_mul"))
        << log.texts()[0];
  }
}

// ---- window ----

TEST_F(RecognizerTest, WindowSlidesOneFrameFromHopTwo) {
  RecognizerFolder folder;
  // Two floats per frame and three frames spliced give a window of six floats, small enough to
  // compare whole.
  KerasWriter net(2, 3);
  net.Affine(6, 2, std::vector<float>(12, 0.0f), {0.0f, 0.0f});
  folder.Net(net);
  Load(folder);
  // Points into the handler, so each comparison below sees the window as the latest frame left it.
  const float* w = h_->kernel.keras.wakeupSplicedFeature;
  RegFeature f{};
  const auto frame = [&](int64_t count, float a, float b) {
    f.frameCount = count;
    f.logMel[0] = a;
    f.logMel[1] = b;
    compute_keras_net_raw(&h_->kernel.keras, &f, nullptr);
  };
  frame(1, 9, 9);  // no feature yet
  EXPECT_EQ(std::vector<float>(w, w + 6), std::vector<float>(6, 0.0f));
  // Frames enter at the end and push the oldest out at the front: hop 2 leaves 0 0 0 0 1 2, and
  // hop 3 leaves 0 0 1 2 3 4. By hop 5 the frame from hop 2 is gone.
  frame(2, 1, 2);
  frame(3, 3, 4);
  EXPECT_EQ(std::vector<float>(w, w + 6), (std::vector<float>{0, 0, 1, 2, 3, 4}));
  frame(4, 5, 6);
  frame(5, 7, 8);
  EXPECT_EQ(std::vector<float>(w, w + 6), (std::vector<float>{3, 4, 5, 6, 7, 8}));
}

// ---- decision ----

// A hop of a timeline: the net's score on it and the first stage's status.
struct Step {
  int fi;
  float score;
  int first;
  // Status the hop must return: 20002 once both stages have accepted, 20001 before that, and 20004
  // or 20005 when the window has passed without a detection.
  int want;
};

// One load followed by hops that share its state, so the order of the steps matters: latches and
// the pass count carry over from one step to the next.
struct TimelineCase {
  const char* name;
  std::vector<Pn1Entry> pn1;
  int minDecode, maxDecode, interval;
  std::vector<Step> steps;
};

TEST_F(RecognizerTest, DecisionTimelines) {
  // Index 0 is the score threshold while awake, and index 4 is the number of passes needed. Here
  // one passing evaluation is enough.
  const std::vector<Pn1Entry> th0 = {PnFloat("Th_Main_Arr_0", 0.0f), PnFloat("Th_Main_Arr_4", 1.0f)};
  const std::vector<Pn1Entry> three = {PnFloat("Th_Main_Arr_0", 0.0f),
                                       PnFloat("Th_Main_Arr_4", 3.0f)};
  // The hop at minDecode evaluates nothing; the first evaluation comes one interval later, at 10 +
  // 5 = 15 or 10 + 2 = 12. In the restart case the passes at 12 and 14 are lost to the failure at
  // 16, so 18, 20 and 22 make the three. The window's end is inclusive: with maxDecode 20, hop 20
  // still returns 20001 and hop 21 gives the final refusal. The accept at 17 falls between
  // evaluations, yet completes the detection because the classifier's latch from 15 still stands.
  const TimelineCase cases[] = {
      {"defaults accept at the first evaluation",
       {},
       10,
       30,
       5,
       {{1, -5, 20002, 20001}, {9, -5, 20001, 20001}, {10, -5, 20001, 20001},
        {14, -5, 20001, 20001}, {15, -5, 20001, 20002}, {16, -5, 20001, 20002}}},
      {"three passes needed, a failure restarts the count",
       three,
       10,
       60,
       2,
       {{1, 0, 20002, 20001}, {12, 1, 20001, 20001}, {14, 1, 20001, 20001},
        {16, -1, 20001, 20001}, {18, 1, 20001, 20001}, {20, 1, 20001, 20001},
        {22, 1, 20001, 20002}, {23, -9, 20001, 20002}}},
      {"passes count across decoded hops only",
       three,
       10,
       60,
       2,
       {{1, 0, 20002, 20001}, {12, 1, 20001, 20001}, {13, -1, 20001, 20001},
        {14, 1, 20001, 20001}, {15, -1, 20001, 20001}, {16, 1, 20001, 20002}}},
      {"first stage never accepts: 20004 beyond the window",
       th0,
       10,
       20,
       5,
       {{1, 1, 20001, 20001}, {15, 1, 20001, 20001}, {20, 1, 20001, 20001},
        {21, 1, 20001, 20004}, {40, 1, 20001, 20004}}},
      {"first stage accepts, classifier never: 20005 beyond the window",
       th0,
       10,
       20,
       5,
       {{1, -1, 20001, 20001}, {3, -1, 20002, 20001}, {15, -1, 20001, 20001},
        {20, -1, 20001, 20001}, {21, -1, 20001, 20005}}},
      {"a first-stage accept after the classifier's still detects",
       th0,
       10,
       20,
       5,
       {{1, 1, 20001, 20001}, {15, 1, 20001, 20001}, {17, 1, 20002, 20002},
        {30, 1, 20001, 20002}}},
      {"hop 1 clears both latches",
       {},
       10,
       30,
       5,
       {{1, 0, 20002, 20001}, {15, 0, 20001, 20002}, {1, 0, 20001, 20001},
        {9, 0, 20001, 20001}, {10, 0, 20001, 20001}, {15, 0, 20001, 20001}}},
  };
  for (const TimelineCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecognizerFolder folder;
    folder.Net(LinearNet(1, 1.0f, 0.0f));
    if (!c.pn1.empty()) folder.Pn1(c.pn1);
    // A buffer of 0 is needed for these short windows, because the start is raised to the buffer:
    // the usual 200 would move a start of 10 to 200.
    Load(folder, 0, c.minDecode, c.maxDecode, c.interval);
    sleeper_ = Sleeper{0, 0, 1800};
    for (const Step& s : c.steps) {
      EXPECT_EQ(Hop(s.fi, s.score, s.first), s.want) << "hop " << s.fi;
    }
    RegHandler_release(h_.get());
    loaded_ = false;
  }
}

TEST_F(RecognizerTest, WindowStartHopRunsNoNetworkAndClearsTheClassifierLatch) {
  RecognizerFolder folder;
  folder.Net(LinearNet(1, 1.0f, 0.0f)).Pn1({PnFloat("Th_Main_Arr_0", 0.5f)});
  Load(folder, 0, 10, 30, 5);
  // Starts the segment with both latches clear and no first-stage accept, so the latch set by hand
  // below is the one under test.
  Hop(1, 0, 20001);
  h_->kernel.kAc = 1;  // left from an earlier segment's window
  // An arbitrary marker. The hop returns 20001 but must leave the stored status alone, and the log
  // line prints the stored one, hence ret=777 below.
  h_->result.status = 777;
  EXPECT_EQ(Hop(10, 3.0f), 20001);
  EXPECT_EQ(h_->kernel.kAc, 0);
  EXPECT_EQ(h_->kernel.keras.score, -1.0f) << "a network ran";
  EXPECT_EQ(h_->result.status, 777) << "the stored status changed";
  EXPECT_EQ(h_->result.thOrScore, 0.5f);
  EXPECT_EQ(h_->thPair[0], 0.5f);
  EXPECT_EQ(h_->thPair[1], -100.0f);
  EXPECT_NE(std::string(h_->decodeLog).find("ret=777"), std::string::npos) << h_->decodeLog;
}

TEST_F(RecognizerTest, AfterADetectionDecodedHopsReportTheAcceptingScore) {
  RecognizerFolder folder;
  folder.Net(LinearNet(1, 1.0f, 0.0f)).Pn1({PnFloat("Th_Main_Arr_0", 0.5f)});
  Load(folder, 0, 10, 100, 5);
  Hop(1, 0, 20002);
  // With weight 1 and bias 0 the score equals the input, so 0.875 passes the threshold 0.5.
  EXPECT_EQ(Hop(15, 0.875f), 20002);
  EXPECT_EQ(h_->result.thOrScore, 0.5f) << "the accepting hop reports its threshold";
  // Hop 20 would be an evaluation, and -4 would fail it. As the detection stands, the network is
  // skipped, the score stays 0.875, and thOrScore switches from the threshold to that score.
  EXPECT_EQ(Hop(20, -4.0f), 20002);
  EXPECT_EQ(h_->kernel.keras.score, 0.875f) << "a network ran after the detection";
  EXPECT_EQ(h_->result.thOrScore, 0.875f);
  EXPECT_EQ(h_->result.status, 20002);
}

TEST_F(RecognizerTest, DetectionStampsTheClockAndWakes) {
  RecognizerFolder folder;
  folder.Net(LinearNet(1, 1.0f, 0.0f));
  Load(folder, 0, 10, 100, 5);
  // Set so that the wake-up is visible. The sleep threshold is at its default -100 here, so the
  // score 0 still passes.
  sleeper_.isSleeping = 1;
  Hop(1, 0, 20002);
  g_now = 7777;
  EXPECT_EQ(Hop(15, 0), 20002);
  EXPECT_EQ(sleeper_.lastWakeTime, 7777);
  EXPECT_EQ(sleeper_.isSleeping, 0);
  g_now = 8888;
  // Hop 16 lies between evaluations, so the new stamp comes from the latched detection and not
  // from a fresh accept.
  EXPECT_EQ(Hop(16, 0), 20002);
  EXPECT_EQ(sleeper_.lastWakeTime, 8888) << "the stamp follows the standing detection";
}

TEST_F(RecognizerTest, SleepingSelectsTheSleepThreshold) {
  struct Case {
    int sleeping;
    float score;
    int want;
  };
  // The score 0.6 lies between the awake threshold 0.5 and the sleep threshold 0.9, so the same
  // score detects while awake and fails while asleep; 0.95 passes even the stricter one.
  const Case cases[] = {{0, 0.6f, 20002}, {1, 0.6f, 20001}, {1, 0.95f, 20002}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sleeping " << c.sleeping << " score " << c.score);
    RecognizerFolder folder;
    folder.Net(LinearNet(1, 1.0f, 0.0f))
        .Pn1({PnFloat("Th_Main_Arr_0", 0.5f), PnFloat("Th_Main_Arr_1", 0.9f),
              PnFloat("Th_Main_Arr_4", 1.0f)});
    Load(folder, 0, 10, 100, 5);
    // Set in every round, since a detection clears the sleeping flag.
    sleeper_ = Sleeper{1, c.sleeping, 1800};
    Hop(1, 0, 20002);
    EXPECT_EQ(Hop(15, c.score), c.want);
    // Compared with the case's flag and not with sleeper_, which the detecting hop has already
    // changed.
    EXPECT_EQ(h_->kernel.classifier.kTh, c.sleeping ? 0.9f : 0.5f);
    RegHandler_release(h_.get());
    loaded_ = false;
  }
}

TEST_F(RecognizerTest, AuxiliaryNetworkMustPassToo) {
  struct Case {
    float auxBias;
    int want;
  };
  // The main score 1.0 passes its threshold 0 in both rows, so the outcome rests on the auxiliary
  // score against Th_Main_Arr_2: 0.3 is below 0.5 and blocks the detection, 0.9 passes.
  const Case cases[] = {{0.3f, 20001}, {0.9f, 20002}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auxBias);
    RecognizerFolder folder;
    folder.Net(LinearNet(1, 1.0f, 0.0f))
        .AuxNet(ConstantNet(1, c.auxBias))
        .Pn1({PnFloat("Th_Main_Arr_0", 0.0f), PnFloat("Th_Main_Arr_2", 0.5f),
              PnFloat("Th_Main_Arr_4", 1.0f)});
    Load(folder, 0, 10, 100, 5, 1);
    ASSERT_NE(h_->kernel.keras.auxNet, nullptr);
    Hop(1, 0, 20002);
    EXPECT_EQ(Hop(15, 1.0f), c.want);
    EXPECT_EQ(h_->kernel.keras.scoreAux, c.auxBias);
    EXPECT_EQ(h_->kernel.classifier.kThAux, 0.5f);
    RegHandler_release(h_.get());
    loaded_ = false;
  }
}

TEST_F(RecognizerTest, NanScoreFailsAndRequiredCountSaturates) {
  RecognizerFolder folder;
  // 1e20 does not fit an int, and converting it directly is undefined in C++, so the required
  // count is held at INT_MAX. One pass at hop 15 is then far from enough.
  folder.Net(LinearNet(1, 1.0f, 0.0f)).Pn1({PnFloat("Th_Main_Arr_4", 1e20f)});
  Load(folder, 0, 10, 100, 5);
  Hop(1, 0, 20002);
  EXPECT_EQ(Hop(15, 1.0f), 20001);
  EXPECT_EQ(h_->kernel.classifier.kCth, INT_MAX);
  // Comparisons with NaN are false, so a test for "score below threshold" would let it through. It
  // has to count as a failure, which also takes the count from hop 15 back to 0.
  EXPECT_EQ(Hop(20, std::nanf("")), 20001);
  EXPECT_EQ(h_->kernel.classifier.acceptCount, 0);
}

TEST_F(RecognizerTest, DecodeLineText) {
  RecognizerFolder folder;
  folder.Net(LinearNet(1, 1.0f, 0.0f)).Pn1({PnFloat("Th_Main_Arr_0", 0.5f),
                                            PnFloat("Th_Main_Arr_4", 2.0f),
                                            PnInt("detectBargeIn", 1)});
  Load(folder, 0, 10, 100, 5);
  Hop(1, 0, 20002);
  // Hop is written out here because it passes 0 for the last three arguments, and this test needs
  // a 1 in the first of them.
  feature_.frameCount = 15;
  feature_.logMel[0] = 0.75f;
  compute_keras_net_raw(&h_->kernel.keras, &feature_, nullptr);
  const RecognitionResults first{20001, 0.0, {0, 0}};
  EXPECT_EQ(RegHandler_recognize_segmentBased(h_.get(), &feature_, nullptr, &first, &sleeper_, -1,
                                              1, 0, 0),
            20001);
  // One pass of the two required leaves K-ac at 0, while S-ac is 1 from the first-stage accept at
  // hop 1, although this hop's first stage reports 20001.
  EXPECT_STREQ(h_->decodeLog,
               "[P2.5] =D>[fi:15] kwId=1, aux=0, b=1, s=0, K-th=0.5000, K-th-aux=-100.0000, "
               "K-cth=2, K-scr=0.7500,K-scr-aux=0.0000, K-ac=0,S-ac=1, ret=20001\n");
  EXPECT_EQ(h_->result.p23Score, 0.0f);
}

TEST_F(RecognizerTest, ResetKeepsLatchesWindowAndNetworks) {
  RecognizerFolder folder;
  folder.Net(LinearNet(1, 1.0f, 0.0f));
  Load(folder, 0, 10, 100, 5);
  Hop(1, 0, 20002);
  Hop(15, 0.5f);
  // Set by hand to values that differ from the freshly loaded ones, so that the reset has
  // something to undo.
  h_->kernel.classifier.acceptCount = 3;
  h_->kernel.thComp.compP25 = 7.0f;
  RegHandler_reset(h_.get());
  EXPECT_EQ(h_->kernel.classifier.acceptCount, 0);
  EXPECT_EQ(h_->kernel.thComp.compP25, 2.0f);
  EXPECT_EQ(h_->result.status, 20001);
  EXPECT_EQ(h_->result.thOrScore, -1e9f);
  // Both latches were set by hops 1 and 15 and outlive the reset. A new segment therefore depends
  // on a hop with frame count 1 to clear them, not on RegHandler_reset.
  EXPECT_EQ(h_->kernel.kAc, 1);
  EXPECT_EQ(h_->kernel.sAc, 1);
  EXPECT_EQ(h_->kernel.keras.wakeupSplicedFeature[0], 0.5f);
}

}  // namespace
}  // namespace kiv::test
