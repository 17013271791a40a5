// The exported test interface as the enrollment drives it: a segment's timeline
// after 200 dither hops, the push rules and their sticky failure, the zero pad,
// the window end, a three-pass energy gate, the arguments and every refusal.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/ParamDict.h"
#include "kiv_memcheck.h"
#include "kiv_p25_test.h"
#include "support/CountedEngine.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/Thrown.h"
#include "support/VerifierFixtures.h"
#include "support/VerifierFolders.h"
#include "verifier/P25_test.h"

namespace kiv::test {
namespace {

constexpr char kTesting[] = "[KIVP25][Testing]";
constexpr char kSource[] = "src/verifier/P25_test.cpp";

// Each case loads one recognizer and runs two segments through it. The second must repeat the
// first one's timeline hop for hop, so nothing from the first segment may carry over into it.
TEST_F(P25TestInterface, EnrollmentTimelines) {
  struct Case {
    const char* name;
    // pn1 threshold 0 against a constant score of -1, one pass required (with the
    // default of -100 required passes a failing evaluation accepts too).
    bool reject;
    // Here 205 is the window start of 200 plus one decode interval of 5, and a single passing
    // evaluation is enough to accept.
    int firstAccept;  // first hop of 20002; 0: never
  };
  const Case cases[] = {{"accept-all", false, 205}, {"reject-all", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecognizerFolder folder;
    folder.Net(ConstantNet(40, -1.0f));
    // The constant score of -1 stays below a threshold of 0, so no evaluation passes. One required
    // pass makes that failure visible; accept-all keeps the defaults instead.
    if (c.reject) folder.Pn1({PnFloat("Th_Main_Arr_0", 0.0f), PnFloat("Th_Main_Arr_4", 1.0f)});
    Load(folder);
    for (int segment = 0; segment < 2; ++segment) {
      SCOPED_TRACE(segment);
      const std::vector<int> statuses = Segment(Speech(30), 20002);
      for (int h = 1; h <= static_cast<int>(statuses.size()); ++h) {
        // A detection holds for the rest of the segment: with firstAccept 205, hops 1 to 204
        // expect 20001 and each later hop expects 20002.
        const bool detected = c.firstAccept != 0 && h >= c.firstAccept;
        ASSERT_EQ(At(statuses, h), detected ? 20002 : 20001) << "hop " << h;
      }
      int id = 0;
      if (c.firstAccept != 0) {
        ASSERT_EQ(P25_test_getRecognizedId(&id), 1);
        EXPECT_EQ(id, 1);
        RecognitionResults details{};
        ASSERT_EQ(P25_test_getRecognitionDetails(1, &details), 1);
        EXPECT_EQ(details.status, 20002);
        // The details carry -1e9 here and not the network's constant -1, so this score field must
        // not be read as the network's output.
        EXPECT_EQ(details.score, -1e9);
      } else {
        // Asking for the id without a detection throws, and two lines are logged. Only the first
        // is compared word for word; the second is merely counted.
        LogCapture log;
        EXPECT_EQ(LogicErrorText([&] { P25_test_getRecognizedId(&id); }),
                  "((tc()->is_recognized))");
        ASSERT_EQ(log.texts().size(), 2u);
        EXPECT_EQ(log.texts()[0],
                  "kivwordspot[---]: [P2.5] [Error] TestingGetRecognizedId: should be called "
                  "after recognized a keyword!\n\n");
      }
    }
    Unload();
  }
}

TEST_F(P25TestInterface, WindowEndGives20004Or20005) {
  struct Case {
    // The first-stage status passed in decides which end status comes out: 20001 leads to 20004
    // and 20002 leads to 20005. The network rejects in both cases, so no detection can hide the
    // window end.
    int firstStage;
    int after;
  };
  for (const Case c : {Case{20001, 20004}, Case{20002, 20005}}) {
    SCOPED_TRACE(c.firstStage);
    RecognizerFolder folder;
    folder.Net(ConstantNet(40, -1.0f))
        .Pn1({PnFloat("Th_Main_Arr_0", 0.0f), PnFloat("Th_Main_Arr_4", 1.0f)});
    LoadValues v;
    // Hop 210 is the last one inside the window. Hops 1 to 210 return 20001, and 211 to 220 must
    // all return the end status, which shows that it persists and is not reported just once.
    v.maxDecode = 210;
    Load(folder, v);
    const std::vector<int> statuses = Segment(Speech(20), c.firstStage);
    for (int h = 1; h <= 220; ++h) ASSERT_EQ(At(statuses, h), h <= 210 ? 20001 : c.after) << h;
    Unload();
  }
}

// Score = the mean log-mel of the newest hop: loud noise stays near 12.3, a
// frame of dither near 3.7, against a gate of 8.
TEST_F(P25TestInterface, EnergyGateNeedsThreeConsecutivePasses) {
  struct Case {
    const char* name;
    // Dither hops among the loud ones; a frame spans 400 samples, so a quiet frame
    // needs its hop and the two before it quiet.
    int quietFrom, quietTo;
    // Decodes fall on 205, 210, 215 and so on, and three passes in a row are required. Loud
    // throughout passes at 205, 210 and 215. With 208 to 210 quiet, the decode at 210 fails and
    // the count starts again with 215, 220 and 225.
    int firstAccept;
  };
  const Case cases[] = {{"loud throughout", 0, -1, 215},
                        {"a quiet decoded hop restarts the count", 208, 210, 225},
                        {"quiet hops between decodes do not", 211, 212, 215}};
  // All three cases share one loaded recognizer, so a pass count left over from one case would
  // move the first acceptance of the next.
  RecognizerFolder folder;
  folder.Net(MeanNet(40)).Pn1({PnFloat("Th_Main_Arr_0", 8.0f), PnFloat("Th_Main_Arr_4", 3.0f)});
  Load(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<short>> blocks = Speech(40, 12000);
    // Hop numbers count from 1 and include the primer hops, while blocks holds only what follows
    // them. With a primer of 200, hop 208 is blocks[7]. The first case runs from 0 to -1, so the
    // loop body is skipped.
    for (int h = c.quietFrom; h <= c.quietTo; ++h)
      blocks[static_cast<size_t>(h - kPrimerHops - 1)] = Dither();
    const std::vector<int> statuses = Segment(blocks, 20002);
    for (int h = 1; h <= 240; ++h) ASSERT_EQ(At(statuses, h), h >= c.firstAccept ? 20002 : 20001) << h;
  }
}

TEST_F(P25TestInterface, PushRules) {
  const std::string illegal = "(e.has_illegal_inputMic_sampleNumber == false)";
  const std::string no_room = "(pushedNumber==sampleNumber)";
  // A push of count samples; recognize after it when hop is set.
  struct Push {
    int count;
    // False leaves the pushed samples unconsumed, which is what makes the next push run out of
    // room.
    bool hop;
    std::string thrown;  // empty: accepted
    // The function named in the logged check line. Count violations and lack of room are refused
    // by different functions, so a matching expression alone would not show which check fired.
    std::string func;
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
  };
  const std::string first = "check_inputMic_sampleNumber_and_push";
  const std::string room = "check_inputMic_pushedNumber";
  const Case cases[] = {
      {"240 then 160", {{240, true, "", ""}, {160, true, "", ""}, {160, true, "", ""}}},
      {"160 first", {{160, true, "", ""}, {160, true, "", ""}}},
      {"a second 240 is illegal and sticks",
       {{240, true, "", ""}, {240, true, illegal, first}, {160, true, illegal, first},
        {160, true, illegal, first}}},
      {"a first count of 100", {{100, true, illegal, first}, {160, true, illegal, first}}},
      {"two pushes without a recognize", {{160, false, "", ""}, {160, true, no_room, room}}},
  };
  RecognizerFolder folder;
  folder.Net(ConstantNet(40, 0.0f));
  Load(folder);
  // The buffer has 240 samples, the largest count in the table, so even a refused push points at
  // enough valid memory.
  const std::vector<short> pcm = Noise(240, 1000, 3);
  const RecognitionResults verdict{20001, 0.0, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(P25_test_reset(), 1);
    // The two expected counters part ways only when there is no room. In the last case the second
    // push makes inputMicCalls 2 while pushedCount stays 1. In the sticky case all four pushes
    // count in both.
    int64_t pushes = 0, calls = 0;
    for (const Push& p : c.pushes) {
      SCOPED_TRACE(calls);
      // A fresh capture for each push is what lets the check below demand exactly one line per
      // refusal.
      LogCapture log;
      EXPECT_EQ(LogicErrorText([&] { P25_test_inputMic(0, pcm.data(), p.count); }), p.thrown);
      ++calls;
      // A push without room is not counted; an illegal count is.
      if (p.thrown != no_room) ++pushes;
      EXPECT_EQ(P25_test_state()->pushedCount, pushes);
      EXPECT_EQ(P25_test_state()->inputMicCalls, calls);
      if (!p.thrown.empty()) {
        ASSERT_EQ(log.texts().size(), 1u);
        EXPECT_TRUE(IsCheckLine(log.texts()[0], kTesting, p.thrown, kSource, p.func))
            << log.texts()[0];
      }
      // Recognize also runs after a refused push. The following push is then refused because of
      // the sticky flag and not because the buffer is still full.
      if (p.hop) P25_test_recognize(&verdict);
    }
    // A reset clears the sticky flag.
    ASSERT_EQ(P25_test_reset(), 1);
    EXPECT_FALSE(P25_test_state()->has_illegal_inputMic_sampleNumber);
    // Accepting 160 straight after the reset shows that pushes work again, not just that the flag
    // reads false.
    EXPECT_EQ(P25_test_inputMic(0, pcm.data(), 160), 1);
  }
  LogCapture log;
  // The channel is checked in P25_test_inputMic itself, before the count rules get a say: 160
  // would be a legal count here.
  EXPECT_EQ(LogicErrorText([&] { P25_test_inputMic(1, pcm.data(), 160); }), "(channelIndex==0)");
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_TRUE(IsCheckLine(log.texts()[0], kTesting, "(channelIndex==0)", kSource,
                          "P25_test_inputMic"));
}

TEST_F(P25TestInterface, FirstPushOf160IsPaddedWith80Zeros) {
  RecognizerFolder folder;
  folder.Net(ConstantNet(40, 0.0f));
  Load(folder);
  P25_test_reset();
  const std::vector<short> pcm = Noise(160, 1000, 5);
  P25_test_inputMic(0, pcm.data(), 160);
  // This is a reference to the live buffer, not a copy, so the count read after the recognize call
  // shows what that call consumed.
  const SampleChannelBuffer& fifo = P25_test_state()->fifo;
  // 80 zeros plus the 160 pushed samples give 240, the same amount as a first push of 240. The
  // zeros come first, so the real samples are the newest.
  ASSERT_EQ(fifo.count, 240);
  EXPECT_EQ(std::vector<short>(fifo.samples.data, fifo.samples.data + 80), std::vector<short>(80, 0));
  EXPECT_EQ(std::vector<short>(fifo.samples.data + 80, fifo.samples.data + 240), pcm);
  const RecognitionResults verdict{20001, 0.0, {0, 0}};
  P25_test_recognize(&verdict);
  // One recognize call empties the buffer and yields exactly one feature frame, so the padded
  // first push is enough for a frame.
  EXPECT_EQ(fifo.count, 0);
  EXPECT_EQ(tc()->feature.frameCount, 1);
}

TEST_F(P25TestInterface, RecognizeWithoutAPushSeesSilence) {
  RecognizerFolder folder;
  folder.Net(ConstantNet(40, 0.0f));
  Load(folder);
  const std::vector<short> first = Noise(240, 1000, 7);
  const RecognitionResults verdict{20001, 0.0, {0, 0}};
  // Both runs start from a reset and the same 240 samples, so they can differ only in the second
  // hop: pushed zeros in one, no push at all in the other. The value 9999 is far from silence, so
  // reading the stale storage would show in the log-mel values.
  const auto run = [&](bool push_silence) {
    P25_test_reset();
    P25_test_inputMic(0, first.data(), 240);
    P25_test_recognize(&verdict);
    if (push_silence) {
      const std::vector<short> zeros(160, 0);
      P25_test_inputMic(0, zeros.data(), 160);
    } else {
      // Stale samples in the storage beyond what is held.
      std::fill(P25_test_state()->fifo.samples.data, P25_test_state()->fifo.samples.data + 240,
                static_cast<short>(9999));
    }
    P25_test_recognize(&verdict);
    // The bands are copied out because the next run works on the same shared feature state.
    return std::vector<float>(tc()->feature.logMel, tc()->feature.logMel + kRegMelBands);
  };
  const std::vector<float> pushed = run(true);
  // The flag has to be read between the runs, since the second run is the one expected to set it.
  EXPECT_FALSE(P25_test_state()->callOrderFlag);
  const std::vector<float> unpushed = run(false);
  EXPECT_TRUE(P25_test_state()->callOrderFlag);
  // Exact float equality is intended: if the missing push is treated as 160 zeros, both runs
  // compute on identical input.
  EXPECT_EQ(unpushed, pushed);
}

TEST_F(P25TestInterface, Arguments) {
  int value = 77;
  EXPECT_EQ(P25_test_setIntegerArgument(0, 10001, 5), 1);
  EXPECT_EQ(P25_test_getIntegerArgument(0, 10001, &value), 1);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(P25_test_getIntegerArgument(0, 10002, &value), 1);
  EXPECT_EQ(value, 0);
  // Argument 10002 is derived from aecFlag and not stored under its own id: 40002 reads back as 1
  // and 40001 as 0. It can be read but not set, so the set call further down returns 0.
  tc()->aecFlag = 40002;
  EXPECT_EQ(P25_test_getIntegerArgument(0, 10002, &value), 1);
  EXPECT_EQ(value, 1);
  tc()->aecFlag = 40001;
  EXPECT_EQ(P25_test_getIntegerArgument(0, 10002, &value), 1);
  EXPECT_EQ(value, 0);
  // The marker value 77 shows that a failed get leaves the caller's variable alone; a 0 or 1 could
  // be mistaken for a result.
  value = 77;
  EXPECT_EQ(P25_test_setIntegerArgument(0, 10002, 1), 0);
  EXPECT_EQ(P25_test_getIntegerArgument(0, 10003, &value), 0);
  EXPECT_EQ(value, 77) << "an unknown id wrote";
  float* values = nullptr;
  int count = 0;
  EXPECT_EQ(P25_test_setFloatArrayArgument(0, 1, nullptr, 0), 0);
  EXPECT_EQ(P25_test_getFloatArrayArgument(0, 1, &values, &count), 0);
  EXPECT_EQ(P25_test_inputRef(0, nullptr, 160), 0);
  EXPECT_STREQ(P25_test_version(), "v1.3.3");
  // A reset clears the print flag.
  P25_test_reset();
  EXPECT_EQ(P25_test_getIntegerArgument(0, 10001, &value), 1);
  EXPECT_EQ(value, 0);
}

TEST_F(P25TestInterface, BlockSizeAndLoadedMode) {
  int size = 0;
  P25_test_getRecognizerDataSize(&size);
  // The three checks together allow a single size: the first multiple of 8 strictly above
  // sizeof(RegHandler). For a struct of 1000 bytes that is 1008, and for 1004 it is also 1008.
  EXPECT_EQ(size % 8, 0);
  EXPECT_GT(static_cast<size_t>(size), sizeof(RegHandler));
  EXPECT_LE(static_cast<size_t>(size), sizeof(RegHandler) + 8);
  RecognizerFolder folder;
  folder.Net(ConstantNet(40, 0.0f)).Pn1({PnInt("USE_P2_FEAT", 1)});
  Load(folder);
  // The setting USE_P2_FEAT from the pn1 file must reach the extractor as its fixed mode.
  EXPECT_EQ(tc()->extractor.fixedMode, 1);
  // Keyword ids start at 1 and indexes at 0, so id 1 and index 0 must map to each other in both
  // directions.
  EXPECT_EQ(P25_test_getKeywordIndex(1), 0);
  EXPECT_EQ(P25_test_getKeywordId(0), 1);
}

TEST_F(P25TestInterface, Refusals) {
  RecognizerFolder good;
  good.Net(ConstantNet(40, 0.0f));
  RecognizerFolder no_format;
  no_format.Bytes("KerasModel", "abcd");
  RecognizerFolder empty_weights;
  // The format text is valid here, so the load gets past that file and is refused for the empty
  // weights instead.
  empty_weights.Bytes("format.txt", ConstantNet(40, 0.0f).format()).Bytes("KerasModel", "");
  // The folder text is 1102 characters long, too long for configPath, so the snprintf check
  // refuses it before any file name matters.
  const std::string overlong = "/" + std::string(1100, 'd') + "/";

  // One byte less than a handler needs, the closest size that must still be refused. short_block
  // only points into this vector, so the vector has to outlive the cases.
  std::vector<char> small(sizeof(RegHandler) - 1);
  ByteDataSection short_block{static_cast<int>(small.size()), small.data()};
  const auto load = [&](ByteDataSection* b, const std::string& folder) {
    const P25_test_load_recognizer_parameters p{1, folder.c_str(), "", 200, 200, INT_MAX, 5, 0};
    P25_test_loadRecognizer(b, &p);
  };
  int id = 0;
  RecognitionResults details{};
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string thrown;
  };
  // The expected texts are the checked expressions after macro expansion, where NULL appears as
  // __null. Rewording a condition in the library, or building with a compiler that expands NULL
  // differently, changes these strings.
  const Case cases[] = {
      {"missing format.txt", [&] { load(&block_, no_format.path()); },
       "((ModelFormatFile) != __null)"},
      {"empty KerasModel", [&] { load(&block_, empty_weights.path()); }, "fileSize > 0"},
      {"overlong folder", [&] { load(&block_, overlong); },
       "snprintf(configPath, sizeof(configPath), \"%s%s\", baseFolder, \"pn1\") < "
       "sizeof(configPath)"},
      {"load into a short block", [&] { load(&short_block, good.path()); },
       "(rtnRecognizerData->length >= 0 && static_cast<size_t>(rtnRecognizerData->length) >= "
       "sizeof(RegHandler))"},
      {"unload a short block", [&] { P25_test_unloadRecognizer(&short_block); },
       "(recognizerData->length >= 0 && static_cast<size_t>(recognizerData->length) >= "
       "sizeof(RegHandler))"},
      {"no size pointer", [&] { P25_test_getRecognizerDataSize(nullptr); },
       "(rtnSize) != __null"},
      {"no parameters", [&] { P25_test_loadRecognizer(&block_, nullptr); },
       "(parameters) != __null"},
      {"start 0 keywords",
       [&] {
         // The counts 0 and 33 sit just outside the accepted range of 1 to 32. block_ is not
         // loaded at this point, so the count must be refused before the block is examined.
         const P25_test_start_recognition_parameters s{0, &block_};
         P25_test_startRecognition(&s);
       },
       "(parameters->keywordNumber > 0 && parameters->keywordNumber <= 32)"},
      {"start 33 keywords",
       [&] {
         const P25_test_start_recognition_parameters s{33, &block_};
         P25_test_startRecognition(&s);
       },
       "(parameters->keywordNumber > 0 && parameters->keywordNumber <= 32)"},
      {"recognized id before a detection", [&] { P25_test_getRecognizedId(&id); },
       "((tc()->is_recognized))"},
      {"recognized id into null", [&] { P25_test_getRecognizedId(nullptr); },
       "((keywordId) != __null)"},
      {"details into null", [&] { P25_test_getRecognitionDetails(1, nullptr); },
       "((results) != __null)"},
      {"details of an unstarted id", [&] { P25_test_getRecognitionDetails(1, &details); },
       "(keywordIndex != kive_null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(LogicErrorText(c.call), c.thrown);
    EXPECT_FALSE(log.texts().empty());
  }
}

// One process-wide state behind the family: each misuse is refused by its own
// check, gives back what it took, and leaves the next session working.
class P25TestMisuse : public ::testing::Test {
 protected:
  // The state that a scenario built, torn down in the documented order.
  struct Session {
    std::vector<char> bytes;
    ByteDataSection block{};
    // These flags record which steps have succeeded, so that Finish undoes exactly those. A step
    // that throws leaves its flag as it was.
    bool inited = false, loaded = false, started = false;

    Session() {
      int size = 0;
      P25_test_getRecognizerDataSize(&size);
      // The 8 spare bytes let the misaligned case move beginPtr by one and still describe memory
      // inside the vector.
      bytes.assign(static_cast<size_t>(size) + 8, 0);
      block = {size, bytes.data()};
    }
    void Init() {
      P25_test_init();
      inited = true;
    }
    void Release() {
      // The flag is cleared before the call, so Finish does not try a second release even if this
      // one throws.
      inited = false;
      P25_test_release();
    }
    void Load(const std::string& folder) {
      const P25_test_load_recognizer_parameters p{1, folder.c_str(), "", 200, 200, INT_MAX, 5, 0};
      P25_test_loadRecognizer(&block, &p);
      loaded = true;
    }
    void Unload() {
      P25_test_unloadRecognizer(&block);
      // This is reached only when the unload succeeds. After a refused unload of a started block,
      // loaded stays true, and Finish then stops, unloads and releases.
      loaded = false;
    }
    void Start() {
      const P25_test_start_recognition_parameters p{1, &block};
      P25_test_startRecognition(&p);
      started = true;
    }
    void Stop() {
      P25_test_stopRecognition();
      started = false;
    }
    // Feeds one block of dither and returns the status of that hop. It also serves as the first
    // hop after a reset, because a first push of 160 is padded.
    int Hop(int firstStage) {
      const std::vector<short> pcm = Dither();
      P25_test_inputMic(0, pcm.data(), 160);
      const RecognitionResults verdict{firstStage, 0.5, {0, 0}};
      return P25_test_recognize(&verdict);
    }
    void Finish() {
      // Recognition has to stop first, because unloading a block that is still in use is refused.
      if (started) Stop();
      if (loaded) Unload();
      if (inited) Release();
    }
  };

  void SetUp() override {
    good_.Net(ConstantNet(40, 0.0f));
    // The baseline is taken after the folder has been written, so it covers only descriptors that
    // were open before any scenario. Each Run compares against it.
    fds_ = OpenFdCount();
  }
  void TearDown() override { PD_realize(); }
  // Runs fn over a fresh session with the tracker and the counting engine in
  // place; returns the refusal's text and checks that nothing stays behind.
  std::string Run(const std::function<void(Session&)>& fn) {
    EXPECT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1);
    // The engine is declared outside the inner scope so that it outlives the session, and its
    // count of running references can still be read after Finish.
    CountedEngine engine;
    std::string thrown;
    {
      Session s;
      LogCapture log;
      thrown = LogicErrorText([&] { fn(s); });
      if (!thrown.empty()) {
        EXPECT_FALSE(log.texts().empty()) << "refused without a line";
      }
      // Teardown runs outside LogicErrorText. If a misuse leaves the state unable to shut down,
      // the exception escapes and fails the test instead of being taken for the scenario's
      // refusal.
      s.Finish();
    }
    EXPECT_EQ(CountedEngine::Running(), 0) << "engine references left";
    EXPECT_EQ(OpenFdCount(), fds_) << "a file stayed open";
    // The tracker closes last, after the session has been torn down, so a block still held then
    // counts as left behind by the scenario.
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1) << "blocks left behind";
    return thrown;
  }

  RecognizerFolder good_;
  int fds_ = 0;
};

TEST_F(P25TestMisuse, RefusedOrHarmlessAndTheNextSessionWorks) {
  RecognizerFolder no_format;
  no_format.Bytes("KerasModel", "abcd");
  const std::string folder = good_.path();
  const auto ready = [&](Session& s) {
    s.Init();
    s.Load(folder);
    s.Start();
    P25_test_reset();
  };
  const RecognitionResults verdict{20001, 0.0, {0, 0}};
  // The same check must fire before init, after release and after a reset without init: a reset
  // alone does not make the state usable.
  const std::string uninitialised =
      "(s.fifo.samples.data != __null && s.sampleNumberHandler.data.self != __null)";
  // Both repeated loads expect this text, even the one whose folder lacks format.txt. The occupied
  // block is therefore refused before the folder's files are judged.
  const std::string reloaded = "(!RegHandler_isBuilt(handler))";
  int value = 0;
  struct Case {
    const char* name;
    std::function<void(Session&)> fn;
    std::string thrown;  // empty: accepted
  };
  const Case cases[] = {
      {"recognize before init", [&](Session&) { P25_test_recognize(&verdict); }, uninitialised},
      {"recognize after release",
       [&](Session& s) {
         s.Init();
         s.Release();
         P25_test_recognize(&verdict);
       },
       uninitialised},
      {"recognize after a reset before init",
       [&](Session&) {
         P25_test_reset();
         P25_test_recognize(&verdict);
       },
       uninitialised},
      {"unload while started",
       [&](Session& s) {
         ready(s);
         s.Unload();
       },
       "(!TestingConsole_holds(tc(), handler))"},
      {"start a block never loaded",
       [&](Session& s) {
         s.Init();
         s.Start();
       },
       "(RegHandler_isBuilt(handlers[i]))"},
      {"unload a block never loaded",
       [&](Session& s) {
         s.Init();
         P25_test_unloadRecognizer(&s.block);
       },
       "(RegHandler_isBuilt(handler))"},
      {"init twice",
       [&](Session& s) {
         // A second init is accepted, and Finish releases only once. The leak checks in Run then
         // show that the repeated init took nothing extra.
         s.Init();
         s.Init();
       },
       ""},
      {"load twice",
       [&](Session& s) {
         s.Init();
         // The first load leaves loaded true and the second throws, so Finish still unloads the
         // block once.
         s.Load(folder);
         s.Load(folder);
       },
       reloaded},
      {"a failing load into a loaded block",
       [&](Session& s) {
         s.Init();
         s.Load(folder);
         s.Load(no_format.path());
       },
       reloaded},
      {"print flag into null",
       [&](Session& s) {
         s.Init();
         P25_test_getIntegerArgument(0, 10001, nullptr);
       },
       "(print) != __null"},
      {"barge-in flag into null",
       [&](Session& s) {
         s.Init();
         P25_test_getIntegerArgument(0, 10002, nullptr);
       },
       "(on) != __null"},
      {"recognize a null verdict",
       [&](Session& s) {
         ready(s);
         const std::vector<short> pcm = Dither();
         // The push makes this an ordinary hop, so the null verdict is the only thing wrong with
         // the call that follows.
         P25_test_inputMic(0, pcm.data(), 160);
         P25_test_recognize(nullptr);
       },
       "(firstStage) != __null"},
      {"start without blocks",
       [&](Session& s) {
         s.Init();
         s.Load(folder);
         const P25_test_start_recognition_parameters p{1, nullptr};
         P25_test_startRecognition(&p);
       },
       "(parameters->recognizerData) != __null"},
      {"unload null", [&](Session& s) {
         s.Init();
         P25_test_unloadRecognizer(nullptr);
       },
       "(recognizerData) != __null"},
      {"misaligned block",
       [&](Session& s) {
         s.Init();
         // Only the pointer moves; the length stays as it was, so the alignment check and not the
         // size check has to refuse the block. The load throws, loaded stays false, and Finish
         // does not unload.
         s.block.beginPtr += 1;
         s.Load(folder);
       },
       "(reinterpret_cast<uintptr_t>(block->beginPtr) % alignof(RegHandler) == 0)"},
      {"init, release, init",
       [&](Session& s) {
         s.Init();
         s.Release();
         s.Init();
         EXPECT_EQ(P25_test_getIntegerArgument(0, 10001, &value), 1);
       },
       ""},
      {"load, unload, load",
       [&](Session& s) {
         s.Init();
         s.Load(folder);
         s.Unload();
         s.Load(folder);
         s.Start();
         P25_test_reset();
         // The first stage reports 20002, yet the first hop after the reset returns 20001, because
         // decoding has not started that early.
         EXPECT_EQ(s.Hop(20002), 20001);
       },
       ""},
      {"recognize without a push",
       [&](Session& s) {
         ready(s);
         EXPECT_EQ(P25_test_recognize(&verdict), 20001);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scenarios share one process, so each Run starts from whatever the previous one left in
    // the global state.
    EXPECT_EQ(Run(c.fn), c.thrown);
  }
  // A correct session after all of them: the accept-all network detects at the
  // first decoded hop after the window start.
  EXPECT_EQ(Run([&](Session& s) {
              ready(s);
              // A failing ASSERT returns only from this lambda, so Run still tears the session
              // down and makes its leak checks.
              for (int h = 1; h <= 210; ++h)
                ASSERT_EQ(s.Hop(20002), h >= 205 ? 20002 : 20001) << "hop " << h;
              int id = 0;
              EXPECT_EQ(P25_test_getRecognizedId(&id), 1);
              EXPECT_EQ(id, 1);
            }),
            "");
}

}  // namespace
}  // namespace kiv::test
