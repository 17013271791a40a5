// Fixtures of the model suites: an input folder of tiny networks, the model and
// the tracker around it, random user and background sets, and a filled store.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "enroll/Model.h"
#include "gen/NetworkWriter.h"
#include "support/EnrollFixtures.h"
#include "support/TempDir.h"

namespace kiv::test {

inline constexpr int kFrames = 120;  // the tiny network takes 120 x 40 values
inline constexpr int kEmbed = 16;

// Two history sizes and five threshold sets per group.
inline constexpr char kP1i[] =
    "2\n1 10.0 2 3 5\n"
    "0 0.5\n1 -20 0.4 0.6\n0 0.5\n0 0.5\n0 0.5\n"
    "0 0.7\n0 0.7\n0 0.7\n0 0.7\n2 -30 -10 0.1 0.2 0.3\n";

// An input folder with its p2.3/ tree; the model and its tracker around it.
class ModelFixture : public ::testing::Test {
 protected:
  void WriteFolder(int sub_models, const std::string& kind = "tiny", const std::string& reinit = "") {
    folder_.WriteP0("-6.0 9.2 3.0 0.6 1.62 0.2", sub_models);
    folder_.WriteText("p1", "100 " + std::to_string(sub_models) + " 0 100 1 0\n");
    for (int i = 0; i < sub_models; ++i) {
      folder_.WriteText("p1_" + std::to_string(i), kP1i);
      ASSERT_TRUE(kive_gen::WriteNetworkFile(folder_.p23 + "model_" + std::to_string(i) + ".bin",
                                             kind, 7u + static_cast<unsigned>(i), reinit));
    }
    std::filesystem::create_directories(debug_);
  }
  int Init() { return Model_InitAndLoadSi(model_.get(), -1, folder_.root.path().c_str(), debug_.c_str()); }
  void TearDown() override {
    EXPECT_EQ(Model_Release(model_.get()), 1);
    EXPECT_TRUE(tracker_.ReleaseClean()) << "blocks left behind";
  }

  TrackerOn tracker_;
  EnrollFolder folder_;
  std::string debug_ = folder_.root.path() + "debug/";
  std::unique_ptr<Model> model_ = std::make_unique<Model>();
};

// User and background sets of random 120 x 40 utterances owned by the test.
struct Sets {
  std::vector<Feature> user, background;
  Sets(int n_user, int n_bkd, uint64_t seed) {
    TestRng rng(seed);
    for (int i = 0; i < n_user + n_bkd; ++i) {
      Feature f;
      InitFloat32Feature(&f, 1, kFrames, 40);
      for (int v = 0; v < kFrames * 40; ++v) f.data.float32[v] = static_cast<float>(rng.Uniform() * 2 - 1);
      (i < n_user ? user : background).push_back(f);
    }
  }
  ~Sets() {
    for (Feature& f : user) ReleaseFloat32Feature(&f);
    for (Feature& f : background) ReleaseFloat32Feature(&f);
  }
  FeatureArk UserArk() { return {static_cast<uint32_t>(user.size()), user.data()}; }
  FeatureArk BkdArk() { return {static_cast<uint32_t>(background.size()), background.data()}; }
};

// The model with a store filled with random sets, for the output step.
class ModelOutputTest : public ModelFixture {
 protected:
  void Fill(int n_user, int n_bkd) {
    td_ = std::make_unique<TrainData>();
    std::memset(td_.get(), 0, sizeof(TrainData));
    Sets sets(n_user, n_bkd, 11);
    for (int i = 0; i < n_user; ++i) td_->feat[i] = sets.user[i];
    for (int i = 0; i < n_bkd; ++i) td_->bkd_feat[i] = sets.background[i];
    sets.user.clear();
    sets.background.clear();
    td_->pushed_feature_num = static_cast<uint32_t>(n_user);
    td_->num_bkd = static_cast<uint32_t>(n_bkd);
  }
  // Gives back the store's sets.
  void Drop() {
    if (td_) {
      for (uint32_t i = 0; i < td_->pushed_feature_num; ++i) ReleaseFloat32Feature(&td_->feat[i]);
      for (uint32_t i = 0; i < td_->num_bkd; ++i) ReleaseFloat32Feature(&td_->bkd_feat[i]);
    }
    td_.reset();
  }
  void TearDown() override {
    Drop();
    ModelFixture::TearDown();
  }
  std::unique_ptr<TrainData> td_;
};

}  // namespace kiv::test
