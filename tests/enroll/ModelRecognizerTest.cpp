#include "enroll/ModelRecognizer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ModelVersion.h"
#include "support/ModelFixtures.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// Counts the representable floats between a and b. A negative float read as an int32 grows with
// its magnitude, so INT32_MIN - ia turns it round: -0.0 becomes 0, the same as +0.0, and the
// smallest negative denormal becomes -1. The subtraction is done in 64 bits because values of
// opposite sign can lie further apart than an int32 holds.
int64_t UlpDistance(float a, float b) {
  int32_t ia;
  int32_t ib;
  std::memcpy(&ia, &a, sizeof(ia));
  std::memcpy(&ib, &b, sizeof(ib));
  if (ia < 0) ia = INT32_MIN - ia;
  if (ib < 0) ib = INT32_MIN - ib;
  return std::llabs(static_cast<int64_t>(ia) - static_cast<int64_t>(ib));
}

// Copies a T out of the bytes, so the offset need not be aligned for T. There is no bounds check:
// assert the size of the string first.
template <class T>
T At(const std::string& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

// Keeps its value from one test to the next within a process, since SetUp installs the clock
// without setting it. A test whose result depends on time must assign it.
timespec g_now{};
timespec FixedClock() { return g_now; }

// Enrolls random sets into a container; loads containers into a caller's block.
class RecognizerTest : public ModelOutputTest {
 protected:
  void SetUp() override { SetModelClock(FixedClock); }
  // Release has to come before the fixture is destroyed, as loaded_ points into block_. A test
  // whose load fails half way points loaded_ at block_ itself, so that this also gives back what
  // the failed load had set up.
  void TearDown() override {
    if (loaded_ != nullptr) {
      EXPECT_EQ(Model_Release(loaded_), 1);
    }
    SetModelClock(nullptr);
    ModelOutputTest::TearDown();
  }

  // Leaves the enrolled model in model_ and the input folder on disk, so a test can compare with
  // the first and tamper with the second before loading the returned bytes.
  std::string EnrollContainer(int sub_models) {
    WriteFolder(sub_models);
    EXPECT_EQ(Init(), 1);
    Fill(9, 3);
    const std::string out = folder_.root.file("out.bin");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(Model_EnrollAndWriteSpkModel(model_.get(), td_.get(), fd), 1);
    return ReadBytes(out);
  }

  // Any model loaded earlier must be released first, since the block is zeroed here. When the load
  // throws, loaded_ keeps its old value and block_ holds whatever was set up so far.
  void Load(const std::string& container, const char* si_dir) {
    // Words of 64 bits keep the block aligned for the Model, and this count is the smallest the
    // loader accepts: its check asks for (sizeof(Model) / 8 + 1) * 8 bytes.
    block_.assign(sizeof(Model) / 8 + 1, 0);
    ByteDataSection data{static_cast<int32_t>(block_.size() * 8), reinterpret_cast<char*>(block_.data())};
    // A copy in the fixture, because callers pass temporaries and the parameters point straight
    // into the bytes.
    container_ = container;
    const P23_test_load_recognizer_parameters params{
        -1, si_dir, debug_.c_str(), {static_cast<int32_t>(container_.size()), container_.data()}};
    ASSERT_EQ(Model_LoadSpkModel(&data, &params), 1);
    loaded_ = reinterpret_cast<Model*>(data.beginPtr);
  }

  // Gives the text of the failed check, or an empty string if the load succeeds.
  std::string LoadFailure(const std::string& container, const char* si_dir) {
    return LogicErrorText([&] { Load(container, si_dir); });
  }

  // The bytes of a container's patch segment, and its version when asked.
  static std::string PatchSegment(const std::string& container, uint64_t* version = nullptr) {
    spk_model_t m;
    spk_model_init(&m);
    EXPECT_EQ(spk_model_mload(&m, container.data(), container.size()), 1);
    const char* bytes = nullptr;
    uint32_t size = 0;
    uint64_t segment_version = 0;
    EXPECT_EQ(spk_model_readSegment(&m, smid_quarn_info_phase_23, &bytes, &size, &segment_version), 1);
    const std::string patch(bytes, size);
    spk_model_release(&m);
    if (version != nullptr) *version = segment_version;
    return patch;
  }

  // A container of the given folder text and the patch segment of another, or
  // its first patch_keep bytes, or the given patch in its place.
  static std::string Recompose(const std::string& folder_text, const std::string& from,
                               uint32_t patch_keep = UINT32_MAX, const std::string* patch_text = nullptr) {
    uint64_t version = 0;
    std::string patch = PatchSegment(from, &version);
    spk_model_t out;
    spk_model_init(&out);
    spk_model_writeSegment(&out, smid_quarn_info_model_path, folder_text.data(),
                           static_cast<uint32_t>(folder_text.size()), 0);
    if (patch_text != nullptr) {
      patch = *patch_text;
      patch.resize((patch.size() + 127) / 128 * 128, '\0');
    }
    spk_model_writeSegment(&out, smid_quarn_info_phase_23, patch.data(),
                           std::min(static_cast<uint32_t>(patch.size()), patch_keep), version);
    size_t size = 0;
    spk_model_getWriteSize(&out, &size, true);
    std::string bytes(size, '\0');
    EXPECT_EQ(spk_model_mwrite(&out, bytes.data(), size, true), 1);
    spk_model_release(&out);
    return bytes;
  }

  std::vector<uint64_t> block_;
  std::string container_;
  Model* loaded_ = nullptr;
};

// The parameter tells whether the load is given the input folder or must take it from the
// container; both must end with the same si_dir.
class RoundTripTest : public RecognizerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RoundTripTest, SpeakerEmbeddingIsRowZeroOfTheWrittenPatch) {
  const std::string container = EnrollContainer(2);
  const std::string folder = folder_.root.path();
  Load(container, GetParam() ? folder.c_str() : nullptr);
  EXPECT_STREQ(loaded_->si_dir, folder.c_str());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const SubModelStates_P23& written = model_->p23.sub_model_states[i];
    const SubModelStates_P23& read = loaded_->p23.sub_model_states[i];
    ASSERT_EQ(read.spk_embed_feat.dim, static_cast<uint32_t>(kEmbed));
    // Two float steps of rounding are allowed between the embedding at enrolment and the one read
    // back from the patch.
    for (int d = 0; d < kEmbed; ++d) EXPECT_LE(UlpDistance(read.spk_embed[d], written.spk_embed[d]), 2) << d;
  }
  EXPECT_EQ(loaded_->p23.results.status, 20001);
}

INSTANTIATE_TEST_SUITE_P(FolderGivenOrStored, RoundTripTest, ::testing::Bool());

TEST_F(RecognizerTest, ContainerOfAnotherBaseNetworkIsRefused) {
  const std::string container = EnrollContainer(1);
  // The network is replaced after enrolment, so the version stored in the container no longer
  // matches the file the load finds.
  ASSERT_TRUE(kive_gen::WriteNetworkFile(folder_.p23 + "model_0.bin", "tiny", 99u));
  EXPECT_EQ(LoadFailure(container, nullptr), "(ver_in_spk_mdl == ver_in_ubm)");
  loaded_ = reinterpret_cast<Model*>(block_.data());
}

TEST_F(RecognizerTest, StoredFolderIsReadWithinItsSegment) {
  const std::string container = EnrollContainer(1);
  // A folder text of exactly 128 characters is stored without its terminator:
  // a link to the input folder inside it, named to make the length.
  std::string alias = folder_.root.path();
  ASSERT_LT(alias.size(), 120u);
  // Leaves room for the separator: a path of 20 characters gets 107 more, and the "/" added after
  // the link is made brings it to 128.
  alias += std::string(127 - alias.size(), 'a');
  std::filesystem::create_directory_symlink(folder_.root.path(), alias);
  alias += "/";
  ASSERT_EQ(alias.size(), 128u);
  // With no terminator in the segment, a reader that ran past its 128 bytes would give a si_dir
  // longer than the alias.
  Load(Recompose(alias, container), nullptr);
  EXPECT_EQ(std::string(loaded_->si_dir), alias);
  Model_Release(loaded_);
  loaded_ = nullptr;

  // The length check is strict, so a text of 1024 characters is refused rather than cut short.
  EXPECT_EQ(LoadFailure(Recompose(std::string(1024, 'f'), container), nullptr),
            "(baseFolderTextLength < sizeof(baseFolderText))");
}

TEST_F(RecognizerTest, PatchThatDoesNotApplyFailsTheLoad) {
  const std::string container = EnrollContainer(1);
  // A patch that ends early.
  std::string folder_text = folder_.root.path();
  folder_text.resize((folder_text.size() + 127) / 128 * 128, '\0');
  EXPECT_EQ(LoadFailure(Recompose(folder_text, container, 128), nullptr),
            "(fscanf(modelFile, \" %s\", end_tag) > 0)");
  Model_Release(reinterpret_cast<Model*>(block_.data()));
  // Final layers that read whole but do not fit: one column short, one row short.
  const std::string patch = PatchSegment(container);
  const std::string weight = "<Weight>\n[\n[";
  const size_t rows_at = patch.find(weight) + weight.size();
  const size_t row_bytes = 4 * kEmbed;
  const std::string head = patch.substr(0, patch.find(weight));
  const std::string row0 = patch.substr(rows_at, row_bytes);
  const std::string row1 = patch.substr(rows_at + row_bytes + 3, row_bytes);
  const std::string tail = "]\n]\n</AffineTransform>\n</NnetPatch>\n";
  auto with_dims = [&](const std::string& dims) {
    std::string h = head;
    const std::string was = "<OutputDim> 2 <InputDim> 16";
    h.replace(h.find(was), was.size(), dims);
    return h;
  };
  const struct {
    std::string patch;
    const char* thrown;
  } unfit[] = {
      {with_dims("<OutputDim> 2 <InputDim> 15") + weight + row0.substr(0, row_bytes - 4) + "]\n[" +
           row1.substr(0, row_bytes - 4) + tail,
       "(patched_input_dim == model->embed_dim)"},
      {with_dims("<OutputDim> 1 <InputDim> 16") + weight + row0 + tail, "(patched_rows == rows)"},
  };
  for (const auto& c : unfit) {
    SCOPED_TRACE(c.thrown);
    EXPECT_EQ(LoadFailure(Recompose(folder_text, container, UINT32_MAX, &c.patch), nullptr), c.thrown);
    Model_Release(reinterpret_cast<Model*>(block_.data()));
  }
  // A patch made for another network.
  ASSERT_TRUE(kive_gen::WriteNetworkFile(folder_.p23 + "model_0.bin", "small", 7u));
  EXPECT_NE(LoadFailure(container, nullptr), "");
  loaded_ = reinterpret_cast<Model*>(block_.data());
}

// The final rows of every sub-model, as bytes.
std::string FinalRows(const Model_P23& p) {
  std::string rows;
  for (int i = 0; i < p.test_cfg_common.num_sub_model; ++i) {
    const AffineTransform* w = nnet_get_final_affine(&p.sub_model_states[i].enroll_model);
    rows.append(reinterpret_cast<const char*>(w->weight),
                sizeof(float) * static_cast<size_t>(w->output_dim) * w->input_dim);
  }
  return rows;
}

// The patches of all sub-models go in together: a container whose second patch
// is refused, or that holds fewer patches than sub-models, leaves the first
// sub-model as it was too.
TEST_F(RecognizerTest, PatchesOfAllSubModelsApplyTogether) {
  const std::string patches = PatchSegment(EnrollContainer(2));
  const size_t second = patches.find("<NnetPatch>", 1);
  ASSERT_NE(second, std::string::npos);

  // A model as loaded, not enrolled.
  ASSERT_EQ(Model_Release(model_.get()), 1);
  ASSERT_EQ(Init(), 1);
  const std::string loaded = FinalRows(model_->p23);
  const struct {
    const char* name;
    std::string data;
    const char* thrown;
  } refused[] = {
      {"second patch cut short", patches.substr(0, second + (patches.size() - second) / 2),
       "(fscanf(modelFile, \" %s\", end_tag) > 0)"},
      {"one patch for two sub-models", patches.substr(0, second), "(rtn_val == 1)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::string data = c.data;
    EXPECT_EQ(LogicErrorText([&] {
                Model_P23_LoadEnrolled(&model_->p23, {static_cast<int32_t>(data.size()), data.data()});
              }),
              c.thrown);
    EXPECT_TRUE(FinalRows(model_->p23) == loaded) << "a sub-model changed";
  }
  std::string data = patches;
  ASSERT_EQ(Model_P23_LoadEnrolled(&model_->p23, {static_cast<int32_t>(data.size()), data.data()}), 1);
  EXPECT_FALSE(FinalRows(model_->p23) == loaded);
}

TEST_F(RecognizerTest, BlockAndContainerSizesAreChecked) {
  const std::string container = EnrollContainer(1);
  // Two words short of the minimum: were sizeof(Model) 8000, this would be 7992 bytes where 8008
  // are needed.
  std::vector<uint64_t> small(sizeof(Model) / 8 - 1);
  ByteDataSection data{static_cast<int32_t>(small.size() * 8), reinterpret_cast<char*>(small.data())};
  const P23_test_load_recognizer_parameters params{
      -1, nullptr, debug_.c_str(), {static_cast<int32_t>(container.size()), const_cast<char*>(container.data())}};
  EXPECT_EQ(LogicErrorText([&] { Model_LoadSpkModel(&data, &params); }),
            "(rtnRecognizerData->length >= ((sizeof(Model) / 8 + 1) * 8))");
  P23_test_load_recognizer_parameters negative = params;
  negative.bindingModelData.length = -1;
  // The block is still too small here, so the text also shows that the container's length is
  // checked before the block's.
  EXPECT_EQ(LogicErrorText([&] { Model_LoadSpkModel(&data, &negative); }),
            "(parameters->bindingModelData.length >= 0)");
}

// Scoring on the initialised model: row 0 of the generated network is the speaker.
class ScoringTest : public RecognizerTest {
 protected:
  // Makes both sub-models accept whatever they score, then records the two scores. In these tests
  // status 20002 means accepted and 20001 rejected, and a test changes just the thresholds it is
  // about.
  void SetUp() override {
    RecognizerTest::SetUp();
    WriteFolder(2);
    ASSERT_EQ(Init(), 1);
    InitFloat32Feature(&feat_, 1, kFrames, 40);
    TestRng rng(5);
    for (int v = 0; v < kFrames * 40; ++v) feat_.data.float32[v] = static_cast<float>(rng.Uniform() * 2 - 1);
    for (int i = 0; i < 2; ++i) {
      Sub(i).test_cfg.iar.enabled = false;
      for (IarModeThresholdSets& g : Sub(i).test_cfg.sets) g.fallback = Flat(-FLT_MAX);
    }
    ASSERT_EQ(Eval(0.0f), 1);
    score0_ = static_cast<float>(Sub(0).results.score);
    score1_ = static_cast<float>(Sub(1).results.score);
  }
  void TearDown() override {
    ReleaseFloat32Feature(&feat_);
    RecognizerTest::TearDown();
  }
  SubModelStates_P23& Sub(int i) { return model_->p23.sub_model_states[i]; }
  int Eval(float noise, bool mode_flag = false) {
    FeatureExtractionResults fe{};
    fe.noise_level = noise;
    return Model_P23_Eval(&model_->p23, &fe, &feat_, mode_flag);
  }
  // With num_lne left at zero there are no breakpoints, so threshold[0] holds at every noise
  // level.
  static ThresholdSet Flat(float t) {
    ThresholdSet set{};
    set.threshold[0] = t;
    return set;
  }
  // Pushes straight into the history, past the pending buffer that an update fills and a reset
  // empties.
  void History(int n, float value) {
    for (int k = 0; k < n; ++k) PushFeatureBuffer1frame2(&Sub(0).score_history, &value, 1);
  }

  Feature feat_{};
  float score0_ = 0;
  float score1_ = 0;
};

struct LookupRow {
  float noise;
  int32_t status;
};

TEST_F(ScoringTest, BreakpointsPickTheThresholdAndEqualRejects) {
  ThresholdSet set{};
  set.num_lne = 2;
  set.lne[0] = -30.0f;
  set.lne[1] = -10.0f;
  set.threshold[0] = score0_ - 0.5f;   // accepts
  set.threshold[1] = score0_;          // equal: rejects
  set.threshold[2] = score0_ - 0.25f;  // accepts
  Sub(0).test_cfg.sets[0].fallback = set;
  // A breakpoint belongs to the interval above it: -40 uses threshold[0], -30 and -20 use
  // threshold[1], -10 and 50 use threshold[2]. Sub-model 1 accepts throughout, so the model's
  // status follows sub-model 0.
  const LookupRow rows[] = {{-40.0f, 20002}, {-30.0f, 20001}, {-20.0f, 20001}, {-10.0f, 20002}, {50.0f, 20002}};
  for (const LookupRow& row : rows) {
    SCOPED_TRACE(row.noise);
    ASSERT_EQ(Eval(row.noise), 1);
    EXPECT_EQ(Sub(0).results.status, row.status);
    EXPECT_EQ(model_->p23.results.status, row.status);
  }
}

TEST_F(ScoringTest, ModeFlagSelectsTheSecondGroup) {
  // Only the second group rejects, so the verdict changes with the flag alone.
  Sub(0).test_cfg.sets[1].fallback = Flat(score0_ + 1.0f);
  ASSERT_EQ(Eval(0.0f, false), 1);
  EXPECT_EQ(Sub(0).results.status, 20002);
  ASSERT_EQ(Eval(0.0f, true), 1);
  EXPECT_EQ(Sub(0).results.status, 20001);
}

TEST_F(ScoringTest, OneRejectingSubModelRejectsTheModel) {
  Sub(1).test_cfg.sets[0].fallback = Flat(score1_ + 1.0f);
  ASSERT_EQ(Eval(0.0f), 1);
  EXPECT_EQ(Sub(0).results.status, 20002);
  EXPECT_EQ(Sub(1).results.status, 20001);
  EXPECT_EQ(model_->p23.results.status, 20001);
  // The rejection comes from sub-model 1, yet the score reported is still that of sub-model 0.
  EXPECT_EQ(model_->p23.results.score, Sub(0).results.score);
}

// Which set decides, told apart by making only that set accept.
enum class Chosen { kFallback, kHigh, kLow };

struct HistoryRow {
  const char* name;
  int stored;         // scores in the history
  float h0, h1;       // history thresholds, relative to the score
  double now;         // seconds on the clock; the time-out is 10
  Chosen chosen;
};

class HistoryTest : public ScoringTest, public ::testing::WithParamInterface<HistoryRow> {};

// With sizes 3 and 5, the largest size the history has reached picks the threshold for the median,
// and a median strictly above it selects high_median. Five scores with h1 = 20 give low_median,
// since 10 is below 20, while h0 = 0 would have given high_median. For MedianAtFirst both sides
// are the same float sum, score0_ + 10, so they are exactly equal and the low set is chosen.
TEST_P(HistoryTest, SetFollowsTheHistoryMedian) {
  const HistoryRow& row = GetParam();
  IarModeConfigs& iar = Sub(0).test_cfg.iar;
  iar.enabled = true;
  iar.timeout = 10.0f;
  iar.num_history_size = 2;
  iar.utt_score_history_size[0] = 3;
  iar.utt_score_history_size[1] = 5;
  IarModeThresholdSets& g = Sub(0).test_cfg.sets[0];
  g.by_history[0] = Flat(score0_ + row.h0);
  g.by_history[1] = Flat(score0_ + row.h1);
  const float accept = -FLT_MAX;
  const float reject = FLT_MAX;
  g.fallback = Flat(row.chosen == Chosen::kFallback ? accept : reject);
  g.high_median = Flat(row.chosen == Chosen::kHigh ? accept : reject);
  g.low_median = Flat(row.chosen == Chosen::kLow ? accept : reject);
  // Every stored score is 10 above this one, so the median is too.
  History(row.stored, score0_ + 10.0f);
  Sub(0).max_score = -FLT_MAX;
  g_now = {static_cast<time_t>(row.now), 0};
  ASSERT_EQ(Eval(0.0f), 1);
  EXPECT_EQ(Sub(0).results.status, 20002);
  // Timing out empties the history itself; it is not merely passed over for this evaluation.
  if (row.now > 10.0) {
    EXPECT_EQ(Sub(0).score_history.pushed_frame_num, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HistoryTest,
    ::testing::Values(HistoryRow{"BelowTheFirstSize", 2, 0.0f, 0.0f, 5.0, Chosen::kFallback},
                      HistoryRow{"MedianAboveFirst", 3, 0.0f, 20.0f, 5.0, Chosen::kHigh},
                      HistoryRow{"MedianAtFirst", 3, 10.0f, 0.0f, 5.0, Chosen::kLow},
                      HistoryRow{"SecondSizeUsesItsThreshold", 5, 0.0f, 20.0f, 5.0, Chosen::kLow},
                      HistoryRow{"TimeOutForgetsTheHistory", 5, 0.0f, 0.0f, 11.0, Chosen::kFallback}),
    [](const ::testing::TestParamInfo<HistoryRow>& info) { return std::string(info.param.name); });

// An update puts the score in the pending buffer and stamps the time, and a second one before the
// reset adds nothing. The reset moves the pending score into the history and clears odt_updated,
// ready for the next attempt.
TEST_F(ScoringTest, OneScorePerResetReachesTheHistory) {
  Sub(0).test_cfg.iar.enabled = true;
  Sub(0).test_cfg.iar.timeout = 10.0f;
  g_now = {3, 500000000};
  ASSERT_EQ(Eval(0.0f), 1);
  ASSERT_EQ(Model_P23_ODT_Update(&model_->p23), 1);
  ASSERT_EQ(Model_P23_ODT_Update(&model_->p23), 1);
  EXPECT_EQ(Sub(0).score_history_pending.pushed_frame_num, 1u);
  EXPECT_EQ(Sub(0).last_update_time.tv_sec, 3);
  EXPECT_EQ(Sub(0).last_update_time.tv_nsec, 500000000);
  // IAR is off for sub-model 1: nothing is recorded there.
  EXPECT_EQ(Sub(1).score_history_pending.pushed_frame_num, 0u);
  ASSERT_EQ(Model_P23_Reset(&model_->p23), 1);
  EXPECT_EQ(Sub(0).score_history.pushed_frame_num, 1u);
  EXPECT_EQ(Sub(0).score_history.data[0], score0_);
  EXPECT_FALSE(Sub(0).odt_updated);
}

TEST_F(RecognizerTest, SubModelHoldsOnlyTheModelsPresent) {
  WriteFolder(1);
  ASSERT_EQ(Init(), 1);
  KIVE_AP_SubModel sub{};
  // Extraction needs an enrolled model, and nothing has been enrolled yet.
  EXPECT_EQ(LogicErrorText([&] { Model_ExtractSub(model_.get(), &sub); }), "(enrolled_model_data.beginPtr) != __null");

  std::filesystem::create_directories(folder_.root.path() + "p2/");
  const std::string p2(300, 'x');
  WriteBytes(folder_.root.path() + "p2/nnp2_model.bin", p2);
  static char patch[] = "patch";
  model_->enrolled_model_data = {5, patch};
  // The second extraction gives the first block back; the tracker would tell.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Model_ExtractSub(model_.get(), &sub), 1);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(sub.ptr) % 128, 0u);
    const std::string bytes(sub.ptr, sub.size);
    // One 128-byte header, 128 bytes describing the single segment, and the 300 bytes of the file
    // padded to 384, which makes 640. The content therefore starts at 256 and ends at 556, leaving
    // 84 zeros.
    ASSERT_EQ(bytes.size(), 128u + 128u + 384u);
    EXPECT_EQ(At<uint32_t>(bytes, 28), 1u);
    EXPECT_EQ(At<uint32_t>(bytes, 128), 0xAD04u);
    EXPECT_EQ(At<uint32_t>(bytes, 132), 384u);
    EXPECT_EQ(At<uint64_t>(bytes, 136), get_P2_base_model_version((folder_.root.path() + "p2/").c_str()));
    EXPECT_EQ(bytes.substr(256, 300), p2);
    EXPECT_EQ(bytes.substr(556), std::string(84, '\0'));
  }
  // The model keeps the extracted block and the caller merely borrows it, so a pointer from one
  // extraction must not be used after the next.
  EXPECT_EQ(model_->sub_model.ptr, sub.ptr);
  // The patch is a static array, so the model must not still hold it when it is torn down.
  model_->enrolled_model_data = {0, nullptr};
}

}  // namespace
}  // namespace kiv::test
