// The console: the merge of the recognizers' statuses, the wake-up choice, the
// keyword lookups, the dither substitution and block bound of the feature step,
// what init and reset keep, and the sleep rule over a fake clock.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv_memcheck.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "verifier/P25_TestFramework.h"
#include "verifier/P25_test.h"

namespace kiv::test {
namespace {

// The time in seconds that the code under test sees. It keeps its value between tests, so a test
// that depends on it sets it first.
int64_t g_now = 0;
int64_t FakeClock() { return g_now; }

// Handlers built by hand: hops beyond a one-hop window run no network, so the
// latches alone decide the status.
enum class Gives { k20001, k20002, k20004, k20005 };

// Describes one recognizer by the status it should produce at hop 5 and the score it brings to the
// wake-up choice.
struct FakeKeyword {
  int id;
  Gives gives;
  float thOrScore;
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1);
    // The call hands back the clock it replaces, and TearDown puts that one back so later tests do
    // not run on the fake time.
    previous_clock_ = RegClock_set(&FakeClock);
    ASSERT_EQ(TestingConsole_init(console_.get()), 1);
  }
  void TearDown() override {
    // The console is released before the tracker is checked, otherwise its blocks would count as
    // leaks.
    TestingConsole_release(console_.get());
    RegClock_set(previous_clock_);
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1) << "blocks left behind";
  }

  // Starts the keywords and returns the first-stage verdicts for hop 5.
  std::vector<RecognitionResults> Start(const std::vector<FakeKeyword>& keywords) {
    // Sized once before any address is taken. The table stores pointers into this vector, so
    // growing it while the keywords are started would leave them dangling.
    handlers_.assign(keywords.size(), RegHandler{});
    std::vector<RegHandler*> table;
    std::vector<RecognitionResults> first;
    for (size_t i = 0; i < keywords.size(); ++i) {
      RegHandler& h = handlers_[i];
      const FakeKeyword& k = keywords[i];
      h.kernel.kwId = k.id;
      // With a minimum of 100, hop 5 comes too early and the status stays 20001. With 1, hop 5 is
      // already past the one-hop window.
      h.minDecode = k.gives == Gives::k20001 ? 100 : 1;
      h.maxDecode = 1;
      h.interval = 1;
      h.kernel.kAc = k.gives == Gives::k20002 ? 1 : 0;
      h.result.thOrScore = k.thOrScore;
      h.thPair[0] = 0.25f;
      // Together with kAc this selects the outcome once the window is over: accepted with kAc set
      // gives 20002, accepted without it gives 20005, and not accepted gives 20004.
      const bool accepted = k.gives == Gives::k20002 || k.gives == Gives::k20005;
      first.push_back({accepted ? 20002 : 20001, 0.0, {0, 0}});
      table.push_back(&h);
    }
    TestingConsole_start(console_.get(), table.data(), static_cast<int>(table.size()));
    // No audio is fed, so the hop number is set by hand.
    console_->feature.frameCount = 5;
    return first;
  }
  int Recognize(const std::vector<RecognitionResults>& first) {
    return TestingConsole_recognize(console_.get(), first.data(), 0, 0);
  }

  // make_unique value-initialises the struct, so init starts from zeroed memory.
  std::unique_ptr<TestingConsoleStruct> console_ = std::make_unique<TestingConsoleStruct>();
  std::vector<RegHandler> handlers_;
  RegClock previous_clock_ = nullptr;
};

TEST_F(ConsoleTest, MergedStatusAndChosenKeyword) {
  struct Case {
    const char* name;
    std::vector<FakeKeyword> keywords;
    int status;
    int recognized;  // -1: no detection
  };
  // The merge keeps the first status that is not 20001, unless some keyword detects, and then
  // 20002 wins. The last column is a keyword id, so choosing index 0 shows up as id 1.
  const Case cases[] = {
      {"one keyword, nothing yet", {{1, Gives::k20001, 0}}, 20001, -1},
      {"one keyword detects, whatever its score", {{7, Gives::k20002, -3.0f}}, 20002, 7},
      {"20004 before 20005 keeps 20004", {{1, Gives::k20004, 0}, {2, Gives::k20005, 0}}, 20004, -1},
      {"20005 after a 20001", {{1, Gives::k20001, 0}, {2, Gives::k20005, 0}}, 20005, -1},
      {"a detection outranks window over", {{1, Gives::k20004, 0}, {2, Gives::k20002, 0}}, 20002, 2},
      {"two detect: the larger score wins", {{1, Gives::k20002, 0.7f}, {2, Gives::k20002, 0.9f}},
       20002, 2},
      {"two detect below 0.5: index 0", {{1, Gives::k20002, 0.3f}, {2, Gives::k20002, 0.4f}}, 20002,
       1},
      {"equal scores: the earliest",
       {{1, Gives::k20001, 0.1f}, {2, Gives::k20002, 0.8f}, {3, Gives::k20002, 0.8f}}, 20002, 2},
      // The choice looks at every pack, the ones that did not detect included.
      {"a pack that did not detect can be chosen",
       {{1, Gives::k20002, 0.6f}, {2, Gives::k20001, 0.99f}, {3, Gives::k20002, 0.7f}}, 20002, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the detection flag and the keyword id of the previous case, so a case without a
    // detection really has to show 0 and -1.
    TestingConsole_reset(console_.get());
    const std::vector<RecognitionResults> first = Start(c.keywords);
    EXPECT_EQ(Recognize(first), c.status);
    EXPECT_EQ(console_->is_recognized, c.recognized == -1 ? 0 : 1);
    EXPECT_EQ(console_->recognizedKeywordId, c.recognized);
    // Empties the table before the next case rebuilds handlers_, which the started table points
    // into.
    TestingConsole_stop(console_.get());
    EXPECT_EQ(console_->keywordNum, 0);
  }
}

TEST_F(ConsoleTest, NoStartedRecognizerGives20001) {
  // With an empty table there is no first-stage verdict to read, so a null pointer is acceptable.
  EXPECT_EQ(TestingConsole_recognize(console_.get(), nullptr, 0, 0), 20001);
}

TEST(DecisionMakingTest, WakeupChoiceTable) {
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::vector<int> flags;
    int want;
  };
  // The expected value is an index into packs. A single flag decides alone, even with score 0.1
  // against 0.95. With several flags or none, the largest score wins if it is strictly above 0.5,
  // and index 0 is the fallback.
  const Case cases[] = {
      {"no packs", {}, {}, 0},
      {"one flag wins over scores", {0.9f, 0.1f, 0.95f}, {0, 1, 0}, 1},
      {"two flags, larger score", {0.7f, 0.9f}, {1, 1}, 1},
      {"two flags, scores too low", {0.3f, 0.4f}, {1, 1}, 0},
      {"exactly 0.5 is not above", {0.2f, 0.5f}, {1, 1}, 0},
      {"no flag: the best score", {0.2f, 0.6f}, {0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionMakingInput input;
    DecisionMaking_init(&input, static_cast<int>(c.scores.size()));
    for (size_t i = 0; i < c.scores.size(); ++i) input.packs[i].score = c.scores[i];
    EXPECT_EQ(StartDecisionMakingWakeupKeywordId(&input, c.flags.data()), c.want);
  }
  DecisionMakingInput input;
  DecisionMaking_init(&input, 2);
  input.packs[1].score = 0.75f;
  EXPECT_EQ(DecisionMaking(&input), 1);
  // Initialising again with no packs must also drop the 0.75 set above, so the answer returns to
  // 0.
  DecisionMaking_init(&input, 0);
  EXPECT_EQ(DecisionMaking(&input), 0);
}

TEST_F(ConsoleTest, KeywordLookupsAndTheirChecks) {
  // The third keyword carries the null id on purpose: its index is in range, so the lookup passes
  // the range check and fails on the id check.
  Start({{4, Gives::k20001, 0}, {9, Gives::k20001, 0}, {kive_null, Gives::k20001, 0}});
  EXPECT_EQ(TestingConsole_getKeywordIndex(console_.get(), 9), 1);
  EXPECT_EQ(TestingConsole_getKeywordId(console_.get(), 0), 4);
  // The result is changed in the handler after the start and read back through the console, which
  // shows that the lookup goes to the live handler. Id 9 is at index 1.
  handlers_[1].result.status = 20002;
  handlers_[1].result.score = 1.5;
  handlers_[1].result.extra[0] = 3;
  handlers_[1].result.extra[1] = 4;
  RecognitionResults out{};
  TestingConsole_getRecognitionDetails(console_.get(), 9, &out);
  EXPECT_EQ(out.status, 20002);
  EXPECT_EQ(out.score, 1.5);
  EXPECT_EQ(out.extra[1], 4);

  LogCapture log;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string thrown;
    std::string func;
  };
  TestingConsoleStruct* c = console_.get();
  // Asking for details of an unknown id fails inside the index lookup, so the logged function is
  // TestingConsole_getKeywordIndex and not the one that was called.
  const Case cases[] = {
      {"index -1", [&] { TestingConsole_getKeywordId(c, -1); },
       "(keywordIndex >= 0 && keywordIndex < tc->keywordNum)", "TestingConsole_getKeywordId"},
      {"index past the table", [&] { TestingConsole_getKeywordId(c, 3); },
       "(keywordIndex >= 0 && keywordIndex < tc->keywordNum)", "TestingConsole_getKeywordId"},
      {"id -1 in the table", [&] { TestingConsole_getKeywordId(c, 2); },
       "(keywordId != kive_null)", "TestingConsole_getKeywordId"},
      {"unknown id", [&] { TestingConsole_getKeywordIndex(c, 5); }, "(keywordIndex != kive_null)",
       "TestingConsole_getKeywordIndex"},
      {"details of an unknown id", [&] { TestingConsole_getRecognitionDetails(c, 5, &out); },
       "(keywordIndex != kive_null)", "TestingConsole_getKeywordIndex"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The log is emptied for each case because exactly one line is expected per failed check.
    log.clear();
    EXPECT_EQ(LogicErrorText(k.call), k.thrown);
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_TRUE(IsCheckLine(log.texts()[0], "kivwordspot[---]", k.thrown,
                            "src/verifier/P25_TestFramework.cpp", k.func))
        << log.texts()[0];
  }
}

// The feature a fresh front end gives for block after primer.
std::vector<float> Reference(const std::vector<short>& block,
                             const std::vector<short>& primer = std::vector<short>(240, 5)) {
  RegMfccExtractor ex{};
  RegMfccExtractor_v2_init(&ex);
  RegFeature f{};
  int voiced = 0;
  // The first call after init only primes, so the returned values come from the second call. The
  // primer still matters, because its samples fill the older part of the 400-sample frame.
  RegMfccExtractor_v2_apply(&ex, primer.data(), static_cast<int>(primer.size()), &f, &voiced);
  RegMfccExtractor_v2_apply(&ex, block.data(), static_cast<int>(block.size()), &f, &voiced);
  // The callers run under block tracking, so this extractor has to be freed before returning.
  RegMfccExtractor_release(&ex);
  return std::vector<float>(f.logMel, f.logMel + kRegMelBands);
}

TEST_F(ConsoleTest, SilentBlocksBecomeTheDither) {
  std::vector<short> dither(160);
  // The casts truncate towards zero: k = 1 gives 0.68 and becomes 0, k = 4 gives -2.51 and becomes
  // -2. The samples therefore lie between -2 and 0.
  for (int k = 0; k < 160; ++k) dither[k] = static_cast<short>(static_cast<int>(2.0 * std::sin(k) - 1.0));
  // Pins the first samples as literals, so the expected dither does not rest on the formula alone.
  ASSERT_EQ((std::vector<short>(dither.begin(), dither.begin() + 8)),
            (std::vector<short>{-1, 0, 0, 0, -2, -2, -1, 0}));
  // One sample of value 1 is enough to make the block count as sound, and it must then reach the
  // front end unchanged.
  std::vector<short> one_nonzero(160, 0);
  one_nonzero[77] = 1;
  struct Case {
    const char* name;
    std::vector<short> block;
    std::vector<short> seen;
  };
  const Case cases[] = {{"all zero", std::vector<short>(160, 0), dither},
                        {"one nonzero sample", one_nonzero, one_nonzero}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset puts the extractor into the state of a fresh one, which is what Reference compares
    // against.
    TestingConsole_reset(console_.get());
    // The primer is nonzero, so it is not replaced itself and the substitution can affect the
    // second block only.
    const std::vector<short> primer(240, 5);
    int voiced = 0;
    TestingConsole_extractFeature(console_.get(), primer.data(), 240, &voiced);
    TestingConsole_extractFeature(console_.get(), c.block.data(), 160, &voiced);
    EXPECT_EQ(console_->feature.frameCount, 2);
    EXPECT_EQ(std::vector<float>(console_->feature.logMel, console_->feature.logMel + kRegMelBands),
              Reference(c.seen));
  }
}

TEST_F(ConsoleTest, BlocksBeyondTheFrameAreBoundedNotRefused) {
  const std::vector<short> block(500, 3);
  int voiced = 0;
  // An empty text means that nothing was thrown. The extractor alone refuses more than 400
  // samples, so the console has to limit the count before passing it on.
  EXPECT_EQ(LogicErrorText([&] {
              TestingConsole_extractFeature(console_.get(), block.data(), 500, &voiced);
              TestingConsole_extractFeature(console_.get(), block.data(), 500, &voiced);
            }),
            "");
  EXPECT_EQ(console_->feature.frameCount, 2);
  // Both calls, the priming one included, must behave as if 400 samples had been given.
  EXPECT_EQ(std::vector<float>(console_->feature.logMel, console_->feature.logMel + kRegMelBands),
            Reference(std::vector<short>(400, 3), std::vector<short>(400, 3)));
}

TEST_F(ConsoleTest, InitRebuildsResetKeepsSleepSceneAndEcho) {
  // Each field gets a value that differs from its default, so kept and cleared fields can be told
  // apart after the reset.
  console_->print = 1;
  console_->sceneDetection = 1;
  console_->aecFlag = 40002;
  console_->sleeper = Sleeper{123, 1, 1800};
  console_->is_recognized = 1;
  console_->recognizedKeywordId = 4;
  console_->extractor.fixedMode = 1;
  TestingConsole_reset(console_.get());
  EXPECT_EQ(console_->print, 0);
  EXPECT_EQ(console_->is_recognized, 0);
  EXPECT_EQ(console_->recognizedKeywordId, -1);
  EXPECT_EQ(console_->sceneDetection, 1);
  EXPECT_EQ(console_->aecFlag, 40002);
  EXPECT_EQ(console_->sleeper.lastWakeTime, 123);
  EXPECT_EQ(console_->sleeper.isSleeping, 1);
  EXPECT_EQ(console_->extractor.fixedMode, 1);

  // Releasing first frees the blocks of the first init; TearDown then releases those of the
  // second.
  TestingConsole_release(console_.get());
  TestingConsole_init(console_.get());
  EXPECT_EQ(console_->sceneDetection, -1);
  EXPECT_EQ(console_->aecFlag, 0);
  EXPECT_EQ(console_->sleeper.lastWakeTime, 0);
  EXPECT_EQ(console_->sleeper.isSleeping, 0);
  EXPECT_EQ(console_->sleeper.sleepSeconds, 1800);
  EXPECT_EQ(console_->extractor.fixedMode, 0);
  EXPECT_EQ(console_->keywordNum, 0);
}

TEST_F(ConsoleTest, SleepRuleOverTheClock) {
  struct Case {
    int64_t lastWake, now;
    int sleeping;
  };
  // The comparison is strict: 2800 - 1000 = 1800 stays awake and 1801 sleeps. A last wake time of
  // 0 means there was none and switches the rule off, while 1 is already an ordinary time.
  const Case cases[] = {
      {0, 100000, 0},     // never woke
      {1000, 2800, 0},    // exactly 1800 s
      {1000, 2801, 1},    // 1801 s
      {1, 1802, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lastWake << " " << c.now);
    console_->sleeper.lastWakeTime = c.lastWake;
    // Starts from the opposite of the expected state, so the update has to write the flag in both
    // directions.
    console_->sleeper.isSleeping = 1 - c.sleeping;
    g_now = c.now;
    TestingConsole_updateSleep(console_.get());
    EXPECT_EQ(console_->sleeper.isSleeping, c.sleeping);
  }
}

// The framework applies the rule on a segment's first hop only.
TEST_F(ConsoleTest, FrameworkAppliesTheSleepRuleAtTheFirstHop) {
  // The framework functions work on this shared console and not on the fixture's, so the test
  // initialises and releases it itself. The fixture still supplies the fake clock and the block
  // tracking.
  TestingConsoleStruct* shared = tc();
  TestingConsole_init(shared);
  // 5000 - 1000 = 4000 seconds have passed, more than the 1800 allowed, so the first hop must put
  // the console to sleep.
  shared->sleeper.lastWakeTime = 1000;
  g_now = 5000;
  const std::vector<short> block(240, 2);
  int voiced = 0;
  ASSERT_EQ(TestingFeatureExtraction(block.data(), 240, &voiced), 1);
  EXPECT_EQ(shared->sleeper.isSleeping, 1);
  // Only 1 second has now passed, so applying the rule again would wake the console. The flag
  // staying at 1 shows that the second hop skips it.
  shared->sleeper.lastWakeTime = 4999;
  ASSERT_EQ(TestingFeatureExtraction(block.data(), 160, &voiced), 1);
  EXPECT_EQ(shared->sleeper.isSleeping, 1) << "a later hop re-applied the rule";
  // The reset starts a new segment but keeps the last wake time of 4999, so the next hop is a
  // first hop again and clears the flag.
  TestingConsole_reset(shared);
  ASSERT_EQ(TestingFeatureExtraction(block.data(), 240, &voiced), 1);
  EXPECT_EQ(shared->sleeper.isSleeping, 0);
  // A disabled console makes both entry points return 0, and the recognition call is given no
  // results at all.
  shared->disabled = 1;
  EXPECT_EQ(TestingFeatureExtraction(block.data(), 160, &voiced), 0);
  EXPECT_EQ(TestingRecognize(nullptr, 0), 0);
  TestingConsole_release(shared);
}

}  // namespace
}  // namespace kiv::test
