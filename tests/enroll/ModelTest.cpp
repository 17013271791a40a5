#include "enroll/Model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ModelVersion.h"
#include "gen/NetworkWriter.h"
#include "nnet/NnetForward.h"
#include "support/CountedEngine.h"
#include "support/EnrollFixtures.h"
#include "support/LogCapture.h"
#include "support/ModelFixtures.h"
#include "support/OpenFds.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// Null is accepted while the empty string is refused. The folder tests further down lean on both
// answers: an optional folder may be null, but a text must end in "/" or "\".
TEST(CheckDirTest, AnswersBySeparator) {
  EXPECT_TRUE(CheckDirNotNullAndEndWithSeparator(nullptr));
  EXPECT_TRUE(CheckDirNotNullAndEndWithSeparator("a/"));
  EXPECT_TRUE(CheckDirNotNullAndEndWithSeparator("a\\"));
  EXPECT_FALSE(CheckDirNotNullAndEndWithSeparator("a"));
  EXPECT_FALSE(CheckDirNotNullAndEndWithSeparator(""));
}

// The parameter is the number of sub-models written to the folder.
class ModelInitTest : public ModelFixture, public ::testing::WithParamInterface<int> {};

TEST_P(ModelInitTest, TakesOneEngineReferenceAndGivesItBack) {
  WriteFolder(GetParam());
  {
    CountedEngine engine;
    ASSERT_EQ(Init(), 1);
    EXPECT_EQ(CountedEngine::starts, 1);
    EXPECT_EQ(CountedEngine::stops, 0);
    EXPECT_EQ(Model_Release(model_.get()), 1);
    EXPECT_EQ(CountedEngine::stops, 1);
  }
  // Balanced by the fixture's release.
  ASSERT_EQ(Init(), 1);
}

TEST_P(ModelInitTest, LaysOutFoldersAndLoadsEverySubModel) {
  const int n = GetParam();
  WriteFolder(n);
  ASSERT_EQ(Init(), 1);
  // The sub-folders are the input folder's text with a name appended and no separator added, which
  // is why the root has to end in one.
  const std::string in = folder_.root.path();
  EXPECT_EQ(std::string(model_->si_dir), in);
  EXPECT_EQ(std::string(model_->si_dir_p15), in + "p1.5/");
  EXPECT_EQ(std::string(model_->si_dir_p2), in + "p2/");
  EXPECT_EQ(std::string(model_->si_dir_p23), in + "p2.3/");
  EXPECT_EQ(std::string(model_->si_dir_p25), in + "p2.5/");
  EXPECT_EQ(std::string(model_->supplement_dir), in + "supplement/");
  EXPECT_EQ(std::string(model_->debug_dir), debug_);
  EXPECT_EQ(model_->sub_model.ptr, nullptr);

  const Model_P23& p = model_->p23;
  EXPECT_EQ(p.caller_int, -1);
  EXPECT_EQ(p.results.status, 20001);
  EXPECT_EQ(p.results.score, -3.4028234663852886e38);
  EXPECT_EQ(p.test_cfg_common.num_sub_model, n);
  // The p1 file reads, in order: version, number of sub-models, range start, end and step, and a
  // flag. In "100 2 0 100 1 0" the end is therefore the fourth number.
  EXPECT_EQ(p.test_cfg_common.decode_range.end, 100);
  EXPECT_EQ(p.diagnosis_cfg.num_raw_utt, 5);  // no pd0
  for (int i = 0; i < n; ++i) {
    const SubModelStates_P23& s = p.sub_model_states[i];
    EXPECT_EQ(std::string(s.model_path), folder_.p23 + "model_" + std::to_string(i) + ".bin");
    EXPECT_EQ(s.num_enroll_models, 1);
    EXPECT_EQ(s.enroll_model.embed_dim, kEmbed);
    EXPECT_EQ(s.utt_embed.dim, static_cast<uint32_t>(kEmbed));
    // Compares pointers, not values: the speaker embedding is the final layer's weight memory
    // itself. Rows replaced by an enrollment are thus seen through spk_embed without a copy, and
    // moving the weights would leave it dangling.
    EXPECT_EQ(s.spk_embed, nnet_get_final_affine(&s.enroll_model)->weight);
    EXPECT_EQ(s.spk_embed_feat.data.float32, s.spk_embed);
    const TestConfigs& t = s.test_cfg;
    EXPECT_TRUE(t.iar.enabled);
    EXPECT_FLOAT_EQ(t.iar.timeout, 10.0f);
    EXPECT_EQ(t.iar.num_history_size, 2);
    EXPECT_EQ(t.iar.utt_score_history_size[1], 5);
    EXPECT_EQ(t.sets[0].by_history[1].num_lne, 1);
    EXPECT_FLOAT_EQ(t.sets[0].by_history[1].lne[0], -20.0f);
    EXPECT_FLOAT_EQ(t.sets[0].by_history[1].threshold[1], 0.6f);
    EXPECT_FLOAT_EQ(t.sets[1].fallback.threshold[2], 0.3f);
    // The history holds 5 frames, the same number as the second history size above, and the work
    // history holds one more.
    EXPECT_EQ(s.score_history.size_in_frame_num, 5u);
    EXPECT_EQ(s.score_history_work.size_in_frame_num, 6u);
  }
}

INSTANTIATE_TEST_SUITE_P(SubModels, ModelInitTest, ::testing::Values(1, 2));

// A file of a good two-sub-model folder replaced, and the text it throws.
struct ConfigRow {
  const char* name;
  const char* file;
  // An empty text deletes the file instead of emptying it. A row that needs a file without content
  // gives a single blank, as VersionMissing does.
  std::string text;
  const char* thrown;
};

// GoogleTest finds this by argument lookup and prints the row's name in messages. Without it, the
// raw bytes of the struct would be shown.
void PrintTo(const ConfigRow& row, std::ostream* os) { *os << row.name; }

class ModelConfigErrorTest : public ModelFixture, public ::testing::WithParamInterface<ConfigRow> {};

TEST_P(ModelConfigErrorTest, ThrowsItsCheck) {
  WriteFolder(2);
  const ConfigRow& row = GetParam();
  if (row.text.empty()) {
    // The removal needs the full path, while WriteText below takes the bare file name.
    std::filesystem::remove(folder_.p23 + row.file);
  } else {
    folder_.WriteText(row.file, row.text);
  }
  EXPECT_EQ(LogicErrorText([&] { Init(); }), row.thrown);
}

// Ten threshold sets of six characters each: zero breakpoints, then the one threshold that such a
// set has. Cutting the text at 30 characters leaves exactly five whole sets, so the next read of a
// breakpoint count meets the end of the file.
const std::string kThresholds = "0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n";

// Each row breaks one value and keeps those before it good, so that reading gets as far as the
// check under test. For example, "2 1 10 11" passes version 2 and timeout 10 and then fails on 11
// histories, where 10 is the limit. The rows give both ends of several ranges and also the end of
// the file, which the same checks catch through rtn_val.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelConfigErrorTest,
    ::testing::Values(
        ConfigRow{"P1Missing", "p1", "", "((config_file) != __null)"},
        ConfigRow{"P1Version", "p1", "101 2 0 100 1 0", "(cfg->version == 100)"},
        ConfigRow{"P1NoSubModels", "p1", "100 0 0 100 1 0", "(cfg->num_sub_model >= 1)"},
        ConfigRow{"P1EndsEarly", "p1", "100", "(false)"},
        ConfigRow{"P1CountMismatch", "p1", "100 3 0 100 1 0",
                  "(enroll_cfg_common->num_sub_model == test_cfg_common->num_sub_model)"},
        ConfigRow{"RangeStart", "p1", "100 2 -1 100 1 0",
                  "(rtn_val != (-1) && range->start >= 0 && range->start <= (2147483647))"},
        ConfigRow{"RangeEndNotAfterStart", "p1", "100 2 5 5 1 0", "(range->end > range->start)"},
        ConfigRow{"RangeStepMissing", "p1", "100 2 0 100",
                  "(rtn_val != (-1) && range->step >= 0 && range->step <= (2147483647))"},
        ConfigRow{"FlagTwo", "p1", "100 2 0 100 1 2",
                  "(rtn_val != (-1) && (tmp_int == 0 || tmp_int == 1))"},
        ConfigRow{"VersionMissing", "p1_1", " ", "(rtn_val != (-1))"},
        ConfigRow{"VersionThree", "p1_0", "3", "(*version == 2)"},
        ConfigRow{"TimeoutZero", "p1_0", "2 1 0 2 3 5",
                  "(rtn_val != (-1) && cfg->timeout > 0 && cfg->timeout <= (3600*24))"},
        ConfigRow{"HistoryEleven", "p1_0", "2 1 10 11",
                  "(rtn_val != (-1) && cfg->num_history_size > 0 && cfg->num_history_size <= 10)"},
        ConfigRow{"HistorySize101", "p1_0", "2 1 10 2 3 101",
                  "(rtn_val != (-1) && cfg->utt_score_history_size[i] > 0 && "
                  "cfg->utt_score_history_size[i] <= 100)"},
        ConfigRow{"LneEleven", "p1_0", "2 1 10 2 3 5 11",
                  "(rtn_val != (-1) && set->num_lne >= 0 && set->num_lne <= 10)"},
        ConfigRow{"ThresholdMissing", "p1_0", "2 1 10 2 3 5 1 0.5 0.1", "(rtn_val != (-1))"},
        ConfigRow{"SecondGroupShort", "p1_0", "2 1 10 2 3 5 " + kThresholds.substr(0, 30),
                  "(rtn_val != (-1) && set->num_lne >= 0 && set->num_lne <= 10)"},
        ConfigRow{"NetworkMissing", "model_1.bin", "", "((model_file) != __null)"}),
    [](const ::testing::TestParamInfo<ConfigRow>& info) { return std::string(info.param.name); });

// A set with n breakpoints has n + 1 thresholds. Ten is the largest count that the checks accept,
// so this fills both arrays to their last element.
TEST_F(ModelFixture, TenBreakpointsReadElevenThresholds) {
  WriteFolder(1);
  // Reads as the count 10, breakpoints 1 to 10, then thresholds 0 to 9 and 10.5. The odd last
  // value differs from the last breakpoint, so reading one number too few or too many shows up in
  // threshold[10].
  std::string set10 = "10 1 2 3 4 5 6 7 8 9 10 0 1 2 3 4 5 6 7 8 9 10.5\n";
  // Version 2, timeout 5 and a single history of size 4. The sets follow on the lines after it.
  std::string text = "2 0 5 1 4\n";
  for (int k = 0; k < 8; ++k) text += set10;
  folder_.WriteText("p1_0", text);
  ASSERT_EQ(Init(), 1);
  const ThresholdSet& s = model_->p23.sub_model_states[0].test_cfg.sets[1].fallback;
  EXPECT_EQ(s.num_lne, 10);
  EXPECT_FLOAT_EQ(s.lne[9], 10.0f);
  EXPECT_FLOAT_EQ(s.threshold[10], 10.5f);
}

// Works on a bare model without a fixture, because each call is meant to throw part of the way
// through loading.
TEST(ModelFolderTest, RefusesFoldersWithoutSeparator) {
  TrackerOn tracker;
  auto model = std::make_unique<Model>();
  std::memset(model.get(), 0, sizeof(Model));
  EXPECT_EQ(LogicErrorText([&] { Model_InitAndLoadSi(model.get(), -1, "in", nullptr); }),
            "(CheckDirNotNullAndEndWithSeparator(si_dir))");
  // A null input folder passes the check on the argument, as null is an accepted answer there. It
  // is the later check on the model's own field that refuses it.
  EXPECT_EQ(LogicErrorText([&] { Model_InitAndLoadSi(model.get(), -1, nullptr, nullptr); }),
            "(CheckDirNotNullAndEndWithSeparator(model->si_dir))");
  // The folder has 1016 characters. With "p2.5/" that makes 1021, with "supplement/" 1027; a text
  // cut to its field loses the final separator, and that is what the check notices.
  const std::string cut = std::string(1015, 'a') + "/";  // fits, and so does "p2.5/", but not "supplement/"
  EXPECT_EQ(LogicErrorText([&] { Model_InitAndLoadSi(model.get(), -1, cut.c_str(), nullptr); }),
            "(CheckDirNotNullAndEndWithSeparator(model->supplement_dir))");
  EXPECT_EQ(LogicErrorText([&] { Model_InitAndLoadSi(model.get(), -1, "in/", "dbg"); }),
            "(CheckDirNotNullAndEndWithSeparator(debug_dir))");
}


// The unit-length mean embedding of a set, from a network loaded apart.
std::vector<double> NormalisedMean(const std::string& network, std::vector<Feature>& set) {
  // The network is read from its file again, so the reference depends neither on the model's copy
  // nor on rows that an enrollment has already replaced.
  nnet_EnrollModelStruct net;
  nnet_init_enrollModel(&net);
  FILE* f = std::fopen(network.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  nnet_load_enrollModel(&net, f, true);
  std::fclose(f);
  // Sums are kept in double, so that the reference rounds less than the float rows it is compared
  // with.
  std::vector<double> mean(kEmbed, 0.0);
  Feature embed;
  InitFloat32Feature(&embed, 1, 1, kEmbed);
  for (Feature& utt : set) {
    // A view of the utterance as one row of kFrames * 40 values, the form in which the network
    // takes it. It borrows the set's memory and therefore must not be released here.
    Feature flat;
    InitNullFloat32Feature(&flat);
    SetSizeFloat32Feature(&flat, 1, 1, kFrames * 40);
    flat.data.float32 = utt.data.float32;
    nnet_get_utt_embed(&net, &flat, &embed);
    for (int d = 0; d < kEmbed; ++d) mean[d] += embed.data.float32[d];
  }
  ReleaseFloat32Feature(&embed);
  nnet_release_enrollModel(&net);
  double norm = 0;
  // The norm is taken from the averaged values, so this loop has to finish before the next one
  // divides by it. For a mean of (3, 4) the norm sum is 25 and the result (0.6, 0.8).
  for (double& v : mean) {
    v /= static_cast<double>(set.size());
    norm += v * v;
  }
  // A mean of zero would divide by zero here, so the sets must not cancel out.
  for (double& v : mean) v /= std::sqrt(norm);
  return mean;
}

class ModelEnrollTest : public ModelFixture {
 protected:
  std::vector<float> Rows(int sub = 0) {
    const AffineTransform* a = nnet_get_final_affine(&model_->p23.sub_model_states[sub].enroll_model);
    return std::vector<float>(a->weight, a->weight + 2 * kEmbed);
  }
  // The rows after an enrollment of fresh sets with the given threads.
  std::vector<float> EnrollRows(int n_user, int threads) {
    Sets sets(n_user, 9, 42);
    FeatureArk user = sets.UserArk();
    FeatureArk bkd = sets.BkdArk();
    FILE* f = std::tmpfile();
    EXPECT_EQ(Model_Enroll(model_.get(), f, &user, &bkd, threads), 1);
    std::fclose(f);
    return Rows();
  }
  // The patches that an enrollment of fresh sets writes.
  std::string EnrollPatches(int n_user, int threads) {
    Sets sets(n_user, 9, 42);
    FeatureArk user = sets.UserArk();
    FeatureArk bkd = sets.BkdArk();
    const std::string path = folder_.root.file("patches.bin");
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(Model_Enroll(model_.get(), f, &user, &bkd, threads), 1);
    std::fclose(f);
    return ReadBytes(path);
  }
};

TEST_F(ModelEnrollTest, ThreadCountDoesNotChangeTheRows) {
  WriteFolder(1);
  ASSERT_EQ(Init(), 1);
  // Against eight threads these are fewer utterances than threads, exactly one for each, and a
  // count that does not divide evenly: 101 = 8 * 12 + 5.
  for (int n_user : {7, 8, 101}) {
    SCOPED_TRACE(n_user);
    const std::vector<float> one = EnrollRows(n_user, 1);
    const std::vector<float> eight = EnrollRows(n_user, 8);
    const std::vector<float> again = EnrollRows(n_user, 8);
    // Other thread counts add the embeddings in other groupings, and float sums then round
    // differently, so closeness is all that can be asked for.
    for (int d = 0; d < 2 * kEmbed; ++d) EXPECT_NEAR(one[d], eight[d], 1e-6) << d;
    // With the same thread count the grouping is the same, so the result must match bit for bit,
    // whatever order the workers finish in.
    EXPECT_EQ(std::memcmp(eight.data(), again.data(), eight.size() * sizeof(float)), 0);
    EXPECT_EQ(model_->p23.sub_model_states[0].num_enroll_models, 1);
    // The copies made for the other threads are gone after a good run, and one network is left as
    // after loading.
    EXPECT_EQ(model_->p23.sub_model_states[0].extra_enroll_models, nullptr);
  }
}

// Refuses every other worker.
int g_start_calls = 0;
int RefuseOddWorkers(pthread_t* thread, void* (*entry)(void*), void* args) {
  // Calls 0, 2, 4 and so on start a thread; calls 1, 3, 5 are refused. A non-zero answer is how
  // pthread_create reports failure, and no thread exists then, so there is nothing to join.
  if (g_start_calls++ % 2 == 1) return 11;
  return pthread_create(thread, nullptr, entry, args);
}
int RefuseAllWorkers(pthread_t*, void* (*)(void*), void*) { return 11; }

// Starts every worker late, so that the threads already running take most of the
// utterances of the late ones' parts.
struct LateStart {
  void* (*entry)(void*);
  void* args;
};
void* RunLate(void* raw) {
  const LateStart start = *static_cast<LateStart*>(raw);
  delete static_cast<LateStart*>(raw);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return start.entry(start.args);
}
int StartWorkersLate(pthread_t* thread, void* (*entry)(void*), void* args) {
  LateStart* start = new LateStart{entry, args};
  const int started = pthread_create(thread, nullptr, RunLate, start);
  if (started != 0) delete start;
  return started;
}

// Which thread embeds an utterance changes no bit of the rows; with two
// sub-models, a thread gives back its first copy while others still use theirs.
TEST_F(ModelEnrollTest, PartsOfRefusedOrLateWorkersGiveTheSameRows) {
  WriteFolder(2);
  ASSERT_EQ(Init(), 1);
  const std::string all_started = EnrollPatches(101, 8);
  for (EnrollThreadStarter starter : {&RefuseOddWorkers, &RefuseAllWorkers, &StartWorkersLate}) {
    g_start_calls = 0;
    const EnrollThreadStarter previous = SetEnrollThreadStarter(starter);
    const std::string patches = EnrollPatches(101, 8);
    SetEnrollThreadStarter(previous);
    EXPECT_EQ(patches, all_started);
  }
}

// Looks at the second of two sub-models, so an enrollment that handled just the first, or fed both
// from one network, would be caught.
TEST_F(ModelEnrollTest, RowsAreNormalisedMeansOfBothSets) {
  WriteFolder(2);
  ASSERT_EQ(Init(), 1);
  Sets sets(101, 9, 5);
  const std::vector<double> user_mean = NormalisedMean(folder_.p23 + "model_1.bin", sets.user);
  const std::vector<double> bkd_mean = NormalisedMean(folder_.p23 + "model_1.bin", sets.background);
  FeatureArk user = sets.UserArk();
  FeatureArk bkd = sets.BkdArk();
  FILE* f = std::tmpfile();
  ASSERT_EQ(Model_Enroll(model_.get(), f, &user, &bkd, 8), 1);
  std::fclose(f);
  const std::vector<float> rows = Rows(1);
  for (int d = 0; d < kEmbed; ++d) {
    // Looser than the bound between thread counts, because here float arithmetic is compared with
    // a mean taken in double.
    EXPECT_NEAR(rows[d], user_mean[d], 1e-5) << d;
    EXPECT_NEAR(rows[kEmbed + d], bkd_mean[d], 1e-5) << d;
  }
}

TEST_F(ModelEnrollTest, FailureInAnyPartReachesTheCaller) {
  WriteFolder(1);
  ASSERT_EQ(Init(), 1);
  // An utterance of the wrong size fails in the part that holds it: the first
  // part runs on a worker, the last on the calling thread.
  for (int bad : {0, 100}) {
    SCOPED_TRACE(bad);
    Sets sets(101, 9, 3);
    // One frame less gives a flattened length of (kFrames - 1) * 40 instead of kFrames * 40, which
    // the network's input check refuses. Just the size changes; the buffer behind it stays large
    // enough.
    SetSizeFloat32Feature(&sets.user[bad], 1, kFrames - 1, 40);
    FeatureArk user = sets.UserArk();
    FeatureArk bkd = sets.BkdArk();
    FILE* f = std::tmpfile();
    EXPECT_EQ(LogicErrorText([&] { Model_Enroll(model_.get(), f, &user, &bkd, 8); }),
              "(input_dim == net->input_dim)");
    std::fclose(f);
  }
  // The copies a failure left are given back by the next enrollment.
  EXPECT_EQ(EnrollRows(101, 8).size(), static_cast<size_t>(2 * kEmbed));
  EXPECT_EQ(model_->p23.sub_model_states[0].num_enroll_models, 1);
}

// With two failing parts, the one that comes first in the order of the utterances decides the
// error, not the one that happens to fail first in time. Callers therefore get the same message on
// each run.
TEST_F(ModelEnrollTest, LowestFailingPartIsReported) {
  WriteFolder(1);
  ASSERT_EQ(Init(), 1);
  const char* wrong_size = "(input_dim == net->input_dim)";
  const char* wrong_type = "(out->type == FLOAT32_FEATURE)";
  // The first part (a worker) and the last (the calling thread) fail differently.
  for (const bool size_first : {true, false}) {
    SCOPED_TRACE(size_first);
    Sets sets(101, 9, 3);
    // The two faults trade places between the passes. If the thread kind or the timing decided,
    // one of the two passes would report the other text.
    Feature& sized = sets.user[size_first ? 0 : 100];
    Feature& typed = sets.user[size_first ? 100 : 0];
    SetSizeFloat32Feature(&sized, 1, kFrames - 1, 40);
    typed.type = INT16_FEATURE;
    FeatureArk user = sets.UserArk();
    FeatureArk bkd = sets.BkdArk();
    FILE* f = std::tmpfile();
    EXPECT_EQ(LogicErrorText([&] { Model_Enroll(model_.get(), f, &user, &bkd, 8); }),
              size_first ? wrong_size : wrong_type);
    std::fclose(f);
    // The type is put back before the sets go out of scope, as the buffer still holds floats.
    typed.type = FLOAT32_FEATURE;
  }
}

// Utterances are taken sub-model by sub-model, but failures rank part by part: a
// failure of the first part's second sub-model is reported before those of later
// parts' first sub-model that are met earlier, by one thread as by eight, even when
// every part has met one of those first.
TEST_F(ModelEnrollTest, FailuresRankPartByPartAcrossSubModels) {
  WriteFolder(2);
  // The first sub-model embeds no background utterance.
  ASSERT_TRUE(kive_gen::WriteNetworkFile(folder_.p23 + "model_0.bin", "tiny", 7, "OnlyEnrolledSpeaker"));
  ASSERT_EQ(Init(), 1);
  for (const bool on_caller : {true, false}) {
    SCOPED_TRACE(on_caller);
    Sets sets(101, 9, 3);
    // The first part holds the first 12 user utterances at least.
    for (int u = 13; u <= 100; ++u) SetSizeFloat32Feature(&sets.user[u], 1, kFrames - 1, 40);
    sets.background[0].type = INT16_FEATURE;
    FeatureArk user = sets.UserArk();
    FeatureArk bkd = sets.BkdArk();
    const EnrollThreadStarter previous = on_caller ? SetEnrollThreadStarter(&RefuseAllWorkers) : nullptr;
    FILE* f = std::tmpfile();
    EXPECT_EQ(LogicErrorText([&] { Model_Enroll(model_.get(), f, &user, &bkd, 8); }),
              "(out->type == FLOAT32_FEATURE)");
    std::fclose(f);
    if (on_caller) SetEnrollThreadStarter(previous);
    sets.background[0].type = FLOAT32_FEATURE;
    EXPECT_EQ(model_->p23.sub_model_states[1].num_enroll_models, 1);
  }
}

TEST_F(ModelEnrollTest, SingleRowFinalLayerIsRefusedFirst) {
  WriteFolder(1);
  ASSERT_EQ(Init(), 1);
  // The layer is made to claim a single row. An enrollment needs two, one for the user and one for
  // the background.
  nnet_get_final_affine(&model_->p23.sub_model_states[0].enroll_model)->output_dim = 1;
  Sets sets(8, 2, 1);
  FeatureArk user = sets.UserArk();
  FeatureArk bkd = sets.BkdArk();
  FILE* f = std::tmpfile();
  EXPECT_EQ(LogicErrorText([&] { Model_Enroll(model_.get(), f, &user, &bkd, 8); }),
            "(final_layer != nullptr && final_layer->output_dim >= 2)");
  // The refusal comes before copies are set up and before output: the count is still one and the
  // stream is at its start.
  EXPECT_EQ(model_->p23.sub_model_states[0].num_enroll_models, 1);
  EXPECT_EQ(std::ftell(f), 0);
  std::fclose(f);
  // The true row count is put back, so that the fixture releases the layer in the shape it was
  // loaded with.
  nnet_get_final_affine(&model_->p23.sub_model_states[0].enroll_model)->output_dim = 2;
}

// The threads' copies are loaded from the network file, not duplicated from memory, so a file that
// changes after Init can break an enrollment. The test accepts whatever error the loader gives, as
// long as there is one.
TEST_F(ModelEnrollTest, CopyThatCannotLoadLeavesReleaseSafe) {
  WriteFolder(1);
  ASSERT_EQ(Init(), 1);
  // The network file changes under the model: the copies no longer load.
  WriteBytes(folder_.p23 + "model_0.bin", ReadBytes(folder_.p23 + "model_0.bin").substr(0, 4000));
  Sets sets(8, 2, 1);
  FeatureArk user = sets.UserArk();
  FeatureArk bkd = sets.BkdArk();
  FILE* f = std::tmpfile();
  const std::string thrown = LogicErrorText([&] { Model_Enroll(model_.get(), f, &user, &bkd, 8); });
  std::fclose(f);
  EXPECT_NE(thrown, "");
  // A copy that failed to load is not counted, so a release that goes by the count does not touch
  // it.
  EXPECT_EQ(model_->p23.sub_model_states[0].num_enroll_models, 1);
}

TEST_F(ModelEnrollTest, CopyWithoutFinalLayerIsAFailure) {
  WriteFolder(1);
  ASSERT_EQ(Init(), 1);
  // The loader answers 0 for a final block of another kind.
  std::string bytes = ReadBytes(folder_.p23 + "model_0.bin");
  const size_t at = bytes.find("<LossWithAffine>");
  ASSERT_NE(at, std::string::npos);
  // The replacement is also 16 characters long, so the offsets of the bytes behind the tag do not
  // move and the tag alone is wrong.
  bytes.replace(at, 16, "<LossWithAffinX>");
  WriteBytes(folder_.p23 + "model_0.bin", bytes);
  Sets sets(8, 2, 1);
  FeatureArk user = sets.UserArk();
  FeatureArk bkd = sets.BkdArk();
  FILE* f = std::tmpfile();
  EXPECT_EQ(LogicErrorText([&] { Model_Enroll(model_.get(), f, &user, &bkd, 8); }), "(loaded != 0)");
  std::fclose(f);
  EXPECT_EQ(model_->p23.sub_model_states[0].num_enroll_models, 1);
}

TEST_F(ModelEnrollTest, CopyOfOtherDimensionsIsRefused) {
  WriteFolder(1);
  ASSERT_EQ(Init(), 1);
  ASSERT_TRUE(kive_gen::WriteNetworkFile(folder_.p23 + "model_0.bin", "small", 1));
  Sets sets(8, 2, 1);
  FeatureArk user = sets.UserArk();
  FeatureArk bkd = sets.BkdArk();
  FILE* f = std::tmpfile();
  const std::string thrown = LogicErrorText([&] { Model_Enroll(model_.get(), f, &user, &bkd, 8); });
  std::fclose(f);
  EXPECT_NE(thrown.find("copy->input_dim == first->input_dim"), std::string::npos) << thrown;
  // Every part's copy was set up and refused; the failed call gave them all back.
  EXPECT_EQ(model_->p23.sub_model_states[0].num_enroll_models, 1);
  EXPECT_EQ(model_->p23.sub_model_states[0].extra_enroll_models, nullptr);
}

// A network file that changes under an initialised model, and the check that each
// part's load of its copy then fails.
struct CopyLoadRow {
  const char* name;
  void (*damage)(const std::string& network);
  const char* thrown;  // the condition as thrown
  const char* logged;  // and as its check line writes it
  const char* source;
  const char* func;
};

void PrintTo(const CopyLoadRow& row, std::ostream* os) { *os << row.name; }

class ModelCopyLoadTest : public ModelEnrollTest, public ::testing::WithParamInterface<CopyLoadRow> {};

TEST_P(ModelCopyLoadTest, FailedLoadFailsTheEnrollmentAndGivesEverythingBack) {
  const CopyLoadRow& row = GetParam();
  // The second sub-model's copies fail after the first's loaded in the same part.
  WriteFolder(2);
  const std::string network = folder_.p23 + "model_1.bin";
  const std::string good = ReadBytes(network);
  CountedEngine engine;
  ASSERT_EQ(Init(), 1);
  const std::string reference = EnrollPatches(101, 8);
  ASSERT_FALSE(reference.empty());
  row.damage(network);
  // Parts on workers, then every part on the caller one after another.
  for (const bool on_caller : {false, true}) {
    SCOPED_TRACE(on_caller ? "on the caller" : "on workers");
    const EnrollThreadStarter previous = on_caller ? SetEnrollThreadStarter(&RefuseAllWorkers) : nullptr;
    Sets sets(101, 9, 42);
    FeatureArk user = sets.UserArk();
    FeatureArk bkd = sets.BkdArk();
    FILE* f = std::tmpfile();
    const int open_before = OpenFdCount();
    LogCapture log;
    EXPECT_EQ(LogicErrorText([&] { Model_Enroll(model_.get(), f, &user, &bkd, 8); }), row.thrown);
    if (on_caller) SetEnrollThreadStarter(previous);
    EXPECT_EQ(OpenFdCount(), open_before) << "a part left its network file open";
    EXPECT_EQ(std::ftell(f), 0);
    std::fclose(f);
    bool found = false;
    for (const std::string& text : log.texts()) {
      found = found || IsCheckLine(text, "kivwordspot[---]", row.logged, row.source, row.func);
    }
    EXPECT_TRUE(found) << "no check line of " << row.func;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(model_->p23.sub_model_states[i].num_enroll_models, 1);
      EXPECT_EQ(model_->p23.sub_model_states[i].extra_enroll_models, nullptr);
    }
    EXPECT_EQ(CountedEngine::Running(), 1);
  }
  WriteBytes(network, good);
  EXPECT_EQ(EnrollPatches(101, 8), reference);
  EXPECT_EQ(Model_Release(model_.get()), 1);
  EXPECT_EQ(CountedEngine::Running(), 0);
  EXPECT_TRUE(tracker_.ReleaseClean()) << "blocks or files left behind";
  // A model set up again after the failure enrolls as the first one did.
  TrackerOn again;
  ASSERT_EQ(Init(), 1);
  EXPECT_EQ(EnrollPatches(101, 8), reference);
  EXPECT_EQ(Model_Release(model_.get()), 1);
  EXPECT_EQ(CountedEngine::Running(), 0);
  EXPECT_TRUE(again.ReleaseClean()) << "blocks or files left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModelCopyLoadTest,
    ::testing::Values(
        CopyLoadRow{"Removed", [](const std::string& n) { std::filesystem::remove(n); },
                    "((model_file) != __null)", "((model_file) != NULL)", "src/enroll/Model_P23.cpp",
                    "EnrollModelInit_Sub"},
        CopyLoadRow{"Empty", [](const std::string& n) { WriteBytes(n, ""); }, "fileSize > 0",
                    "fileSize > 0", "src/enroll/Model_P23.cpp", "EnrollModelInit_Sub"},
        CopyLoadRow{"CutBeforeTheFinalBlock",
                    [](const std::string& n) {
                      const std::string bytes = ReadBytes(n);
                      WriteBytes(n, bytes.substr(0, bytes.find("<LossWithAffine>")));
                    },
                    "(fscanf(modelFile, \" %s\", tag) == 1)", "(fscanf(modelFile, \" %s\", tag) == 1)",
                    "src/nnet/EnrollModel.cpp", "nnet_load_enrollModel"},
        CopyLoadRow{"NoFinalLayer",
                    [](const std::string& n) {
                      std::string bytes = ReadBytes(n);
                      bytes.replace(bytes.find("<LossWithAffine>"), 16, "<LossWithAffinX>");
                      WriteBytes(n, bytes);
                    },
                    "(loaded != 0)", "(loaded != 0)", "src/enroll/Model_P23.cpp", "EnrollModelInit_Sub"},
        CopyLoadRow{"OtherDimensions",
                    [](const std::string& n) { kive_gen::WriteNetworkFile(n, "small", 1); },
                    "(copy->input_dim == first->input_dim && copy->embed_dim == first->embed_dim && "
                    "final_layer != nullptr && first_final != nullptr && "
                    "final_layer->output_dim == first_final->output_dim && "
                    "final_layer->input_dim == first_final->input_dim)",
                    "(copy->input_dim == first->input_dim && copy->embed_dim == first->embed_dim && "
                    "final_layer != nullptr && first_final != nullptr && "
                    "final_layer->output_dim == first_final->output_dim && "
                    "final_layer->input_dim == first_final->input_dim)",
                    "src/enroll/Model_P23.cpp", "EnrollModelInit_Sub"},
        // The same shapes, but the copies would replace row 0 only.
        CopyLoadRow{"OtherRows",
                    [](const std::string& n) { kive_gen::WriteNetworkFile(n, "tiny", 8, "OnlyEnrolledSpeaker"); },
                    "(user_row == first->user_row && background_row == first->background_row)",
                    "(user_row == first->user_row && background_row == first->background_row)",
                    "src/enroll/Model_P23.cpp", "EnrollModelInit_Sub"}),
    [](const ::testing::TestParamInfo<CopyLoadRow>& info) { return std::string(info.param.name); });

// A store holding the sets, for the output path.

template <class T>
T At(const std::string& bytes, size_t offset) {
  // Copying the bytes permits offsets that are not aligned for T. The value is in the host's byte
  // order and the size is not checked, so callers first assert that the bytes are there.
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

TEST_F(ModelOutputTest, ContainerHoldsFolderAndPatchSegments) {
  WriteFolder(2);
  ASSERT_EQ(Init(), 1);
  Fill(9, 3);
  const std::string out = folder_.root.file("out.bin");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Model_EnrollAndWriteSpkModel(model_.get(), td_.get(), fd), 1);
  const std::string bytes = ReadBytes(out);
  // The patch text is first written to this file in the debug folder, and the container then
  // carries the same bytes.
  const std::string patch = ReadBytes(debug_ + "0_vp23.dat");

  // The least possible start: 128 bytes of container header, 128 of the first segment's header and
  // one block of 128 for its text.
  ASSERT_GE(bytes.size(), 128u * 3);
  EXPECT_EQ(At<uint32_t>(bytes, 0), 0xAD00u);
  EXPECT_EQ(At<uint32_t>(bytes, 8), 10001u);
  EXPECT_EQ(At<uint32_t>(bytes, 24), 128u);
  EXPECT_EQ(At<uint32_t>(bytes, 28), 2u);
  EXPECT_EQ(At<uint64_t>(bytes, 120), 0xFFFFFFFFFFFFFFFFull);

  const std::string in = folder_.root.path();
  // Rounds up to a multiple of 128: 50 gives 177 / 128 = 1 block, 300 gives 427 / 128 = 3 blocks
  // or 384 bytes.
  const size_t folder_size = (in.size() + 127) / 128 * 128;
  EXPECT_EQ(At<uint32_t>(bytes, 128), 0xAD01u);
  // The stored size is the padded one, so a reader can step from one segment to the next without
  // rounding. The text's own length is not stored here; the zero bytes end it.
  EXPECT_EQ(At<uint32_t>(bytes, 132), folder_size);
  EXPECT_EQ(At<uint64_t>(bytes, 136), 0u);
  EXPECT_EQ(At<uint64_t>(bytes, 248), 0x0F0F0F0F0F0F0F0Full);
  EXPECT_EQ(bytes.substr(256, in.size()), in);
  EXPECT_EQ(bytes.substr(256 + in.size(), folder_size - in.size()),
            std::string(folder_size - in.size(), '\0'));

  // Both headers make 256 bytes, so the second segment starts right behind the padded folder text.
  const size_t seg = 256 + folder_size;
  const size_t patch_size = (patch.size() + 127) / 128 * 128;
  EXPECT_EQ(At<uint32_t>(bytes, seg), 0xAD20u);
  EXPECT_EQ(At<uint32_t>(bytes, seg + 4), patch_size);
  EXPECT_EQ(At<uint64_t>(bytes, seg + 8), get_P23_base_model_version(folder_.p23.c_str()));
  // Nothing follows the patch's padding. The equality also makes the substring below safe to take.
  ASSERT_EQ(bytes.size(), seg + 128 + patch_size);
  EXPECT_EQ(bytes.substr(seg + 128, patch.size()), patch);
  // Two patches, each ended by a line end.
  EXPECT_EQ(patch.back(), '\n');
  size_t count = 0;
  // Searches on from one character past each hit, since starting at the hit itself would find it
  // for ever.
  for (size_t at = patch.find("<NnetPatch>"); at != std::string::npos; at = patch.find("<NnetPatch>", at + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

TEST_F(ModelOutputTest, FolderSegmentRoundsTo128) {
  WriteFolder(1);
  ASSERT_EQ(Init(), 1);
  // The two sides of a block boundary: (128 + 127) / 128 is 1 block, so a full block gets no extra
  // padding, while (129 + 127) / 128 is 2 blocks, the second nearly all zeros.
  for (const auto& [length, size] : {std::pair<size_t, uint32_t>{128, 128}, {129, 256}}) {
    SCOPED_TRACE(length);
    Fill(2, 1);
    // Only the segment reads the input folder's text by now.
    const std::string text = std::string(length - 1, 'x') + "/";
    // Cleared first because the copy below brings no terminator. The zeros behind the text end it.
    std::memset(model_->si_dir, 0, sizeof(model_->si_dir));
    std::memcpy(model_->si_dir, text.data(), text.size());
    const std::string out = folder_.root.file("out.bin");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Model_EnrollAndWriteSpkModel(model_.get(), td_.get(), fd), 1);
    const std::string bytes = ReadBytes(out);
    ASSERT_GE(bytes.size(), 256u + size);
    EXPECT_EQ(At<uint32_t>(bytes, 132), size);
    EXPECT_EQ(bytes.substr(256, length), text);
    EXPECT_EQ(bytes.substr(256 + length, size - length), std::string(size - length, '\0'));
    EXPECT_EQ(At<uint32_t>(bytes, 256 + size), 0xAD20u);
    // The features are released by hand before td_ is dropped, and the next pass fills a new one.
    for (uint32_t i = 0; i < td_->pushed_feature_num; ++i) ReleaseFloat32Feature(&td_->feat[i]);
    for (uint32_t i = 0; i < td_->num_bkd; ++i) ReleaseFloat32Feature(&td_->bkd_feat[i]);
    td_.reset();
  }
}

TEST_F(ModelOutputTest, BadDescriptorsFailCleanly) {
  WriteFolder(1);
  ASSERT_EQ(Init(), 1);
  Fill(2, 1);
  // A descriptor that cannot become a stream is answered with 0, while a failed write on a good
  // one throws. Callers have to handle both.
  EXPECT_EQ(Model_EnrollAndWriteSpkModel(model_.get(), td_.get(), -1), 0);
  // On Linux this device opens normally and fails writes for lack of space. Where it does not
  // exist, this half is skipped.
  const int full = ::open("/dev/full", O_WRONLY);
  if (full >= 0) {
    EXPECT_EQ(LogicErrorText([&] { Model_EnrollAndWriteSpkModel(model_.get(), td_.get(), full); }),
              "(model_size == expected_size && flushed == 0 && stream_error == 0)");
    // The stream took the descriptor and closed it.
    EXPECT_EQ(::fcntl(full, F_GETFD), -1);
  }
}

TEST_F(ModelOutputTest, PathsThatDoNotFitAreRefused) {
  const char* too_long = "(path_len >= 0 && (size_t)path_len < capacity)";
  WriteFolder(1);
  ASSERT_EQ(Init(), 1);
  Fill(2, 1);
  const std::string long_debug = std::string(1015, 'd') + "/";  // "0_vp23.dat" does not fit
  std::snprintf(model_->debug_dir, sizeof(model_->debug_dir), "%s", long_debug.c_str());
  const int fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(LogicErrorText([&] { Model_EnrollAndWriteSpkModel(model_.get(), td_.get(), fd); }), too_long);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed whatever failed";
  auto other = std::make_unique<Model_P23>();
  std::memset(other.get(), 0, sizeof(Model_P23));
  const std::string long_dir = std::string(1021, 'p') + "/";
  EXPECT_EQ(LogicErrorText([&] { Model_P23_InitAndLoadSi(other.get(), -1, long_dir.c_str(), nullptr); }),
            too_long);
  EXPECT_EQ(Model_P23_Release(other.get()), 1);
}

TEST_F(ModelOutputTest, NoDebugFolderFailsFirst) {
  WriteFolder(1);
  ASSERT_EQ(Model_InitAndLoadSi(model_.get(), -1, folder_.root.path().c_str(), nullptr), 1);
  Fill(2, 1);
  const int fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(LogicErrorText([&] { Model_EnrollAndWriteSpkModel(model_.get(), td_.get(), fd); }),
            "(model->debug_dir[0] != '\\0')");
}

// Counts the closes of the host's stream: each closes it and answers a failure.
int g_output_closes = 0;
int CloseAndFail(FILE* f) {
  ++g_output_closes;
  std::fclose(f);
  return EOF;
}

// A signal becomes pending only while it is blocked, so a true answer means that it was raised
// under a mask and has not been taken yet.
bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool SigpipeBlocked() {
  sigset_t mask;
  sigemptyset(&mask);
  // With a null new set the first argument is ignored and the call just reads the thread's mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

int FullDevice() { return ::open("/dev/full", O_WRONLY); }
int NullDevice() { return ::open("/dev/null", O_WRONLY); }
int PipeWithoutReader() {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  ::close(ends[0]);
  return ends[1];
}

const char kShortWrite[] = "(model_size == expected_size && flushed == 0 && stream_error == 0)";

// A descriptor that takes the container badly, the close of its stream (null:
// the real one), and the check that fails.
struct OutputRow {
  const char* name;
  // A function instead of a ready descriptor, so that it is opened inside the loop, after the open
  // descriptors have been counted.
  int (*open_fd)();
  OutputStreamCloser closer;
  const char* thrown;
};

TEST_F(ModelOutputTest, OutputThatCannotBeWrittenOrClosedFails) {
  WriteFolder(1);
  ASSERT_EQ(Init(), 1);
  const OutputRow rows[] = {
      {"full device", &FullDevice, nullptr, kShortWrite},
      // Without the signal held this ends the test process.
      {"pipe without reader", &PipeWithoutReader, nullptr, kShortWrite},
      {"close fails", &NullDevice, &CloseAndFail, "((fclose(outputFile)) != (-1))"},
  };
  for (const OutputRow& row : rows) {
    SCOPED_TRACE(row.name);
    Fill(2, 1);
    // Counted before the descriptor is opened. Equality at the end thus shows that the output
    // stream is closed and that the patch file did not stay open either.
    const int open_before = OpenFdCount();
    const int fd = row.open_fd();
    ASSERT_GE(fd, 0);
    g_output_closes = 0;
    // Null keeps the real close and leaves the hook alone, so the restore below must run under the
    // same condition.
    const OutputStreamCloser previous = row.closer != nullptr ? SetOutputStreamCloser(row.closer) : nullptr;
    EXPECT_EQ(LogicErrorText([&] { Model_EnrollAndWriteSpkModel(model_.get(), td_.get(), fd); }),
              row.thrown);
    if (row.closer != nullptr) {
      SetOutputStreamCloser(previous);
      EXPECT_EQ(g_output_closes, 1);
    }
    // The stream took the descriptor and closed it, and the signal mask is as it was.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(OpenFdCount(), open_before);
    // The failed write to the pipe raised the signal while it was held. It has to be taken off
    // again, or it would strike as soon as the mask is restored.
    EXPECT_FALSE(SigpipePending());
    EXPECT_FALSE(SigpipeBlocked());
    Drop();
  }
}

// The writer may remove the SIGPIPE that its own write caused, but not one that was waiting
// beforehand, which belongs to the host. Two of the same standard signal merge into one pending
// entry, so the writer must have noted the state before it wrote.
TEST_F(ModelOutputTest, SigpipePendingBeforeTheWriteIsLeftPending) {
  WriteFolder(1);
  ASSERT_EQ(Init(), 1);
  Fill(2, 1);
  sigset_t pipe_set;
  sigset_t previous;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_set, &previous), 0);
  // Sent to this very thread, so it is pending here and no other thread can take it.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  ASSERT_TRUE(SigpipePending());
  const int fd = PipeWithoutReader();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(LogicErrorText([&] { Model_EnrollAndWriteSpkModel(model_.get(), td_.get(), fd); }),
            kShortWrite);
  EXPECT_TRUE(SigpipePending());
  EXPECT_TRUE(SigpipeBlocked());
  const timespec none{0, 0};
  // Takes the pending signal without waiting. This must happen before the mask is restored,
  // because unblocking a pending SIGPIPE would end the test process.
  EXPECT_EQ(sigtimedwait(&pipe_set, nullptr, &none), SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);
}

// Patch files that the full device takes: what fits the stream's buffer fails at
// the close, more fails on the way.
struct PatchRow {
  const char* name;
  // Together with the network kind this sets how much patch text there is, and so whether the
  // stream's buffer is flushed before the close.
  int sub_models;
  const char* kind;
  const char* thrown;
};

void PrintTo(const PatchRow& row, std::ostream* os) { *os << row.name; }

class ModelPatchFileTest : public ModelOutputTest, public ::testing::WithParamInterface<PatchRow> {};

TEST_P(ModelPatchFileTest, PatchFileThatCannotBeWrittenFails) {
  const PatchRow& row = GetParam();
  WriteFolder(row.sub_models, row.kind);
  ASSERT_EQ(Init(), 1);
  Fill(2, 1);
  std::filesystem::create_symlink("/dev/full", debug_ + "0_vp23.dat");
  const std::string out = folder_.root.file("out.bin");
  const int open_before = OpenFdCount();
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(LogicErrorText([&] { Model_EnrollAndWriteSpkModel(model_.get(), td_.get(), fd); }),
            row.thrown);
  // The failure came before the descriptor became a stream: it is closed all the same.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(OpenFdCount(), open_before);
  EXPECT_EQ(ReadBytes(out), "");
  EXPECT_EQ(model_->p23.sub_model_states[0].num_enroll_models, 1);
}

// One tiny patch stays in the buffer, so the error first appears when fclose flushes it. Four
// small ones overflow the buffer, so a flush fails earlier and the stream's error flag is already
// set when it is tested.
INSTANTIATE_TEST_SUITE_P(
    FullDevice, ModelPatchFileTest,
    ::testing::Values(PatchRow{"FailsAtClose", 1, "tiny", "((fclose(f)) != (-1))"},
                      PatchRow{"FailsOnTheWay", 4, "small", "(std::ferror(f) == 0)"}),
    [](const ::testing::TestParamInfo<PatchRow>& info) { return std::string(info.param.name); });

// The final layer's AffineReInit and the rows that the enrollment replaces.
struct ReInitRow {
  // The word goes into the network file and tells the enrollment which of the two final rows it
  // may replace.
  const char* word;
  bool user_row;
  bool background_row;
};

void PrintTo(const ReInitRow& row, std::ostream* os) { *os << row.word; }

class ModelReInitTest : public ModelOutputTest, public ::testing::WithParamInterface<ReInitRow> {};

// Loads a network file apart from the model.
void LoadApart(const std::string& path, nnet_EnrollModelStruct* net) {
  // The network comes back through a pointer because ASSERT macros need a function that returns
  // void. Such an assert leaves just this function, not the calling test. After a good load the
  // caller must release the network.
  nnet_init_enrollModel(net);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(nnet_load_enrollModel(net, f, true), 1);
  std::fclose(f);
}

TEST_P(ModelReInitTest, RowsKeptOrReplacedInMemoryAndInTheContainer) {
  const ReInitRow& row = GetParam();
  WriteFolder(1, "tiny", row.word);
  // Final rows of other lengths than 1 and of values that a weighted mean rounds.
  const std::string network = folder_.p23 + "model_0.bin";
  std::string file = ReadBytes(network);
  const size_t weight = file.rfind("<Weight>\n[\n[");
  ASSERT_NE(weight, std::string::npos);
  for (int r = 0; r < 2; ++r) {
    for (int d = 0; d < kEmbed; ++d) {
      const float v = 0.1f * static_cast<float>(d + 1) - 0.37f * static_cast<float>(r);
      std::memcpy(&file[weight + 12 + static_cast<size_t>(r) * (4 * kEmbed + 3) + 4 * static_cast<size_t>(d)], &v, 4);
    }
  }
  WriteBytes(network, file);
  ASSERT_EQ(Init(), 1);
  // A kept row is the loaded one, scaled to unit length like every row.
  nnet_EnrollModelStruct kept_net;
  LoadApart(network, &kept_net);
  affineTransform_normalize_weight(nnet_get_final_affine(&kept_net));
  const float* kept_rows = nnet_get_final_affine(&kept_net)->weight;
  const std::vector<float> loaded(kept_rows, kept_rows + 2 * kEmbed);
  nnet_release_enrollModel(&kept_net);
  // Eight unequal parts: the merge of rows that no part replaced must not round them.
  Fill(101, 9);
  std::vector<Feature> user(td_->feat, td_->feat + 101);
  std::vector<Feature> bkd(td_->bkd_feat, td_->bkd_feat + 9);
  const std::vector<double> user_mean = NormalisedMean(network, user);
  const std::vector<double> bkd_mean = NormalisedMean(network, bkd);
  const std::string out = folder_.root.file("out.bin");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Model_EnrollAndWriteSpkModel(model_.get(), td_.get(), fd), 1);

  const AffineTransform* final_affine = nnet_get_final_affine(&model_->p23.sub_model_states[0].enroll_model);
  const std::vector<float> rows(final_affine->weight, final_affine->weight + 2 * kEmbed);
  for (int d = 0; d < kEmbed; ++d) {
    if (row.user_row) {
      EXPECT_NEAR(rows[d], user_mean[d], 1e-5) << d;
    } else {
      EXPECT_EQ(rows[d], loaded[d]) << d;
    }
    if (row.background_row) {
      EXPECT_NEAR(rows[kEmbed + d], bkd_mean[d], 1e-5) << d;
    } else {
      EXPECT_EQ(rows[kEmbed + d], loaded[kEmbed + d]) << d;
    }
  }

  // The container's patch, applied to the network as loaded, gives the same rows.
  const std::string bytes = ReadBytes(out);
  const size_t seg = 256 + (folder_.root.path().size() + 127) / 128 * 128;
  ASSERT_GE(bytes.size(), seg + 128);
  ASSERT_EQ(At<uint32_t>(bytes, seg), 0xAD20u);
  ASSERT_EQ(bytes.size(), seg + 128 + At<uint32_t>(bytes, seg + 4));
  const std::string patch_path = folder_.root.file("patch.bin");
  WriteBytes(patch_path, bytes.substr(seg + 128));
  nnet_EnrollModelStruct net;
  LoadApart(network, &net);
  FILE* f = std::fopen(patch_path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(nnet_load_enrollModel_patch(&net, f, true), 1);
  std::fclose(f);
  EXPECT_FALSE(net.is_train_format);
  const AffineTransform* patched = nnet_get_final_affine(&net);
  // The loader scales the rows to unit length again. Rows of unit length up to
  // rounding get a scale within 2^-23 of 1, which moves each value by at most
  // that share of it and one rounding: under 2^-22 of it.
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_NEAR(patched->weight[i], rows[i], std::ldexp(std::fabs(rows[i]), -22)) << i;
  }
  nnet_release_enrollModel(&net);
}

// The three words cover both rows replaced, none, and just the user's. In the last case the
// background row must stay as loaded although background utterances were given.
INSTANTIATE_TEST_SUITE_P(Words, ModelReInitTest,
                         ::testing::Values(ReInitRow{"All", true, true}, ReInitRow{"None", false, false},
                                           ReInitRow{"OnlyEnrolledSpeaker", true, false}),
                         [](const ::testing::TestParamInfo<ReInitRow>& info) {
                           return std::string(info.param.word);
                         });

}  // namespace
}  // namespace kiv::test
