// SGD training of the enroll model: which utterances each batch holds and in what
// order, the seeded shuffle and the in-place reordering of the caller's sets, the
// refusals before anything moves, and that training separates two clusters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "nnet/EnrollModel.h"
#include "nnet/EnrollModelTrain.h"
#include "nnet/NnetForward.h"
#include "nnet/SequentialNN.h"
#include "support/EnrollModelFixtures.h"
#include "support/NnetFiles.h"
#include "support/NnetFixtures.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

using Utterances = std::vector<std::vector<float>>;

using EnrollModelTrainTest = FastnetTrackedTest;

// A rate a user would choose for the identity model; the loss scale of 30 makes
// every step large.
constexpr float kRate = 0.005f;

Utterances ValuesOf(const FeatureArk* ark) {
  Utterances out;
  for (uint32_t u = 0; u < ark->utt_num; ++u) {
    const Feature& f = ark->utt_feature[u];
    const size_t n = static_cast<size_t>(f.batch_size) * f.frame_num * f.dim;
    out.emplace_back(f.data.float32, f.data.float32 + n);
  }
  return out;
}

// Every trainable value: the embedder's layers, then the final affine.
std::vector<float> ParamsOf(Model& model) {
  SequentialNN* net = model->speech_embedder;
  int size = 0;
  cal_params_size_sequentialNN(net, &size);
  std::vector<float> params(static_cast<size_t>(size));
  get_params_sequentialNN(net, params.data(), false);
  const AffineTransform* affine = nnet_get_final_affine(model.get());
  params.insert(params.end(), affine->params.data, affine->params.data + affine->params.length);
  return params;
}

bool AllFinite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// One training step on the given samples, labelled 1, 0, 1, 0, ...
void Step(Model& model, const Utterances& samples, float learning_rate) {
  const uint32_t n = static_cast<uint32_t>(samples.size());
  const uint32_t dim = static_cast<uint32_t>(samples[0].size());
  FloatFeature input(n, dim);
  std::vector<int16_t> labels;
  for (uint32_t i = 0; i < n; ++i) {
    std::copy(samples[i].begin(), samples[i].end(), input.data() + static_cast<size_t>(i) * dim);
    labels.push_back(i % 2 == 0 ? 1 : 0);
  }
  LabelFeature label_feature(labels);
  FloatFeature embedding(n, static_cast<uint32_t>(model->embed_dim));
  FloatFeature loss(n, 1);
  ASSERT_EQ(nnet_enroll_step(input.get(), label_feature.get(), learning_rate, model.get(),
                             embedding.get(), loss.get(), false),
            1);
}

// Batches written as "b0 u0 b1 u1 | b2 u2 ...": background or user utterance k.
std::vector<Utterances> BatchesOf(const std::string& text, const Utterances& background,
                                  const Utterances& user) {
  std::vector<Utterances> batches(1);
  std::istringstream in(text);
  for (std::string token; in >> token;) {
    if (token == "|") {
      batches.emplace_back();
      continue;
    }
    const size_t k = std::stoul(token.substr(1));
    batches.back().push_back(token[0] == 'b' ? background.at(k) : user.at(k));
  }
  if (batches.back().empty()) batches.pop_back();
  return batches;
}

// ---------------------------------------------------------------------------
// Batches

// Training must come out exactly as the listed steps do on a second copy of the
// model: that pins the batches, their order and their labels.
TEST_F(EnrollModelTrainTest, BatchesInterleaveBackgroundAndUser) {
  const struct {
    const char* name;
    size_t background, user;
    int batch_size, epochs;
    const char* batches;
  } cases[] = {
      {"5 and 5, batch 4: entries 8 and 9 unused", 5, 5, 4, 1, "b0 u0 b1 u1 | b2 u2 b3 u3"},
      {"4 and 5, batch 4", 4, 5, 4, 1, "b0 u0 b1 u1 | b2 u2 b3 u3"},
      {"a smaller user set is cycled", 5, 3, 4, 1, "b0 u0 b1 u1 | b2 u2 b3 u0"},
      {"batch 2", 3, 2, 2, 1, "b0 u0 | b1 u1 | b2 u0"},
      {"without shuffling every epoch feeds the same batches", 2, 2, 2, 3,
       "b0 u0 | b1 u1 | b0 u0 | b1 u1 | b0 u0 | b1 u1"},
      {"too few background utterances for one batch", 2, 4, 6, 2, ""},
      {"no background utterance", 0, 4, 2, 2, ""},
      {"no epoch", 4, 4, 2, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Utterances background_utts = Seeded(c.background, 2, 1);
    const Utterances user_utts = Seeded(c.user, 2, 2);
    Ark background(background_utts);
    Ark user(user_utts);
    Model trained, stepped;
    ASSERT_EQ(trained.Load(IdentityModel(FinalLoss("All")), false), "");
    ASSERT_EQ(stepped.Load(IdentityModel(FinalLoss("All")), false), "");
    const std::vector<float> initial = ParamsOf(trained);

    EXPECT_EQ(nnet_enroll(user.get(), background.get(), c.epochs, c.batch_size, kRate, false,
                          trained.get()),
              1);
    for (const Utterances& batch : BatchesOf(c.batches, background_utts, user_utts)) {
      ASSERT_EQ(batch.size(), static_cast<size_t>(c.batch_size));
      Step(stepped, batch, kRate);
    }
    const std::vector<float> params = ParamsOf(trained);
    EXPECT_TRUE(AllFinite(params));
    EXPECT_EQ(params, ParamsOf(stepped));
    EXPECT_EQ(params == initial, std::string(c.batches).empty());
    // Without shuffling the caller's sets stay in their order.
    EXPECT_EQ(ValuesOf(user.get()), user_utts);
    EXPECT_EQ(ValuesOf(background.get()), background_utts);
  }
}

// ---------------------------------------------------------------------------
// Shuffle

TEST_F(EnrollModelTrainTest, ShuffleIsRepeatableAndDrawsOncePerSwap) {
  for (int count : {0, 1, 2, 8, 33}) {
    for (unsigned seed : {0u, 5u, 1234u}) {
      SCOPED_TRACE("count " + std::to_string(count) + " seed " + std::to_string(seed));
      std::vector<int> a(static_cast<size_t>(count));
      std::iota(a.begin(), a.end(), 0);
      std::vector<int> b = a;
      FisherYates_shuffle(a.data(), count, seed);
      const int next = rand();
      FisherYates_shuffle(b.data(), count, seed);
      EXPECT_EQ(a, b);
      std::vector<int> sorted = a;
      std::sort(sorted.begin(), sorted.end());
      std::vector<int> identity(static_cast<size_t>(count));
      std::iota(identity.begin(), identity.end(), 0);
      EXPECT_EQ(sorted, identity);

      // Seeded with srand(seed), then one draw for each i from count down to 2,
      // so that whoever draws next (the augmentation) sees a fixed stream.
      srand(seed);
      int draw = 0;
      for (int i = 0; i < std::max(count - 1, 0); ++i) draw = rand();
      if (count == 2) {
        // The one swap, of elements 1 and draw % 2.
        EXPECT_EQ(a, draw % 2 == 0 ? (std::vector<int>{1, 0}) : (std::vector<int>{0, 1}));
      }
      EXPECT_EQ(next, rand());
    }
  }
}

TEST_F(EnrollModelTrainTest, ShuffleRefusesWhatIsNotAPermutation) {
  const struct {
    const char* name;
    std::vector<int> array;
    int count;
    bool null_array;
    std::string thrown;
  } cases[] = {
      {"repeated index", {0, 2, 2}, 3, false, "(perm_is_permutation)"},
      {"index past the end", {0, 3, 1}, 3, false, "(perm_is_permutation)"},
      {"negative index", {1, -1}, 2, false, "(perm_is_permutation)"},
      {"a single entry other than 0", {7}, 1, false, "(perm_is_permutation)"},
      {"negative count", {0}, -1, false, "(count >= 0)"},
      {"no array", {}, 2, true, "(count == 0 || array != __null)"},
      {"no array and nothing to shuffle", {}, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> array = c.array;
    int* p = c.null_array ? nullptr : array.data();
    srand(77);
    const int first = rand();
    EXPECT_EQ(LogicErrorText([&] { FisherYates_shuffle(p, c.count, 5); }), c.thrown);
    if (!c.thrown.empty()) {
      EXPECT_EQ(array, c.array);
      // A refused call does not reseed the generator either.
      const int second = rand();
      srand(77);
      EXPECT_EQ(rand(), first);
      EXPECT_EQ(rand(), second);
    }
  }
}

// Epoch e shuffles the user permutation with seed e and the background one with
// seed epochs + e, each from where it was, and reorders the sets by them in place;
// the list is filled again from the reordered sets.
TEST_F(EnrollModelTrainTest, ShufflingReordersTheCallersSetsEveryEpoch) {
  const int epochs = 3, batch_size = 4;
  const Utterances user_utts = Seeded(5, 2, 3);
  const Utterances background_utts = Seeded(6, 2, 4);
  Ark user(user_utts);
  Ark background(background_utts);
  Model trained, stepped;
  ASSERT_EQ(trained.Load(IdentityModel(FinalLoss("All")), false), "");
  ASSERT_EQ(stepped.Load(IdentityModel(FinalLoss("All")), false), "");
  EXPECT_EQ(nnet_enroll(user.get(), background.get(), epochs, batch_size, kRate, true,
                        trained.get()),
            1);

  std::vector<int> user_perm(user_utts.size()), background_perm(background_utts.size());
  std::iota(user_perm.begin(), user_perm.end(), 0);
  std::iota(background_perm.begin(), background_perm.end(), 0);
  Utterances user_now = user_utts, background_now = background_utts;
  for (int e = 0; e < epochs; ++e) {
    FisherYates_shuffle(user_perm.data(), static_cast<int>(user_perm.size()), e);
    FisherYates_shuffle(background_perm.data(), static_cast<int>(background_perm.size()),
                        epochs + e);
    // Member i takes what member perm[i] holds now.
    Utterances u, b;
    for (int i : user_perm) u.push_back(user_now[static_cast<size_t>(i)]);
    for (int i : background_perm) b.push_back(background_now[static_cast<size_t>(i)]);
    user_now = u;
    background_now = b;
    for (const Utterances& batch :
         BatchesOf("b0 u0 b1 u1 | b2 u2 b3 u3 | b4 u4 b5 u0", background_now, user_now)) {
      Step(stepped, batch, kRate);
    }
  }
  EXPECT_EQ(ValuesOf(user.get()), user_now);
  EXPECT_EQ(ValuesOf(background.get()), background_now);
  EXPECT_NE(user_now, user_utts);
  const std::vector<float> params = ParamsOf(trained);
  EXPECT_TRUE(AllFinite(params));
  EXPECT_EQ(params, ParamsOf(stepped));
}

// ---------------------------------------------------------------------------
// Refusals

// Refused before training starts: with shuffling asked for, the sets and the
// parameters are as they were.
TEST_F(EnrollModelTrainTest, RefusedBeforeAnythingMoves) {
  const std::string trainable = IdentityModel(FinalLoss("All"));
  const std::string one_row = IdentityModel(FinalLoss("OnlyEnrolledSpeaker", 1, 2, "[ 1 0 ]"));
  const std::string no_loss = IdentityModel(
      "<LossWithAffine> <AffineReInit> All\n" + FinalAffine(2, 2, "[ 0.6 0.8 ] [ 1 0 ]") +
      "</LossWithAffine>\n");
  const std::string deployed = IdentityModel(FinalAffine(2, 2, "[ 1 0 ] [ 0 1 ]"));
  const Utterances user_utts = Seeded(4, 2, 5);
  const Utterances background_utts = Seeded(6, 2, 6);
  const struct {
    const char* name;
    const std::string& model;
    Utterances user;
    int batch_size;
    std::string thrown;
  } cases[] = {
      {"odd batch", trainable, user_utts, 3, "(batch_size > 1 && batch_size % 2 == 0)"},
      {"batch of 1", trainable, user_utts, 1, "(batch_size > 1 && batch_size % 2 == 0)"},
      {"batch of 0", trainable, user_utts, 0, "(batch_size > 1 && batch_size % 2 == 0)"},
      {"negative batch", trainable, user_utts, -2, "(batch_size > 1 && batch_size % 2 == 0)"},
      {"batch above the loss layer's 8 samples", trainable, user_utts, 10,
       "(out->_alloc_mem_size >= GetFloat32ArrSize(batch_size * frame_num * dim))"},
      {"no user utterance", trainable, {}, 2, "(user_set->utt_num > 0)"},
      {"user utterance of another size", trainable, {{1, 2, 3}}, 2,
       "(feat_dim == speech_embedder->input_dim)"},
      {"final layer without a background row", one_row, user_utts, 2,
       "(final_affine->output_dim >= 2)"},
      {"final layer without a loss", no_loss, user_utts, 2,
       "(final_layer->loss_kind == AMSoftmaxLossKind)"},
      {"deployed form", deployed, user_utts, 2, "(model->is_train_format)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    ASSERT_EQ(model.Load(c.model, false), "");
    const AffineTransform* affine = nnet_get_final_affine(model.get());
    const std::vector<float> final_before(affine->params.data,
                                          affine->params.data + affine->params.length);
    Ark user(c.user);
    Ark background(background_utts);
    EXPECT_EQ(LogicErrorText([&] {
                nnet_enroll(user.get(), background.get(), 2, c.batch_size, 0.1f, true, model.get());
              }),
              c.thrown);
    EXPECT_EQ(ValuesOf(user.get()), c.user);
    EXPECT_EQ(ValuesOf(background.get()), background_utts);
    EXPECT_EQ(std::vector<float>(affine->params.data, affine->params.data + affine->params.length),
              final_before);
  }
}

TEST_F(EnrollModelTrainTest, StepRefusesAModelItCannotTrain) {
  const struct {
    const char* name;
    std::string model;
    std::string thrown;
  } cases[] = {
      {"deployed form", IdentityModel(FinalAffine(2, 2, "[ 1 0 ] [ 0 1 ]")),
       "(model->is_train_format)"},
      {"final layer without a loss",
       IdentityModel("<LossWithAffine> <AffineReInit> All\n" +
                     FinalAffine(2, 2, "[ 0.6 0.8 ] [ 1 0 ]") + "</LossWithAffine>\n"),
       "(loss->loss_kind == AMSoftmaxLossKind)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    ASSERT_EQ(model.Load(c.model, false), "");
    FloatFeature input(2, 2, {1, 0, 0, 1});
    LabelFeature labels({1, 0});
    FloatFeature embedding(2, 2);
    FloatFeature loss(2, 1);
    EXPECT_EQ(LogicErrorText([&] {
                nnet_enroll_step(input.get(), labels.get(), 0.1f, model.get(), embedding.get(),
                                 loss.get(), false);
              }),
              c.thrown);
  }
}

// The running statistics of every batch normalisation of the embedder.
std::vector<float> RunningStatsOf(Model& model) {
  std::vector<float> out;
  const SequentialNN* net = model->speech_embedder;
  for (int32_t i = 0; i < net->numLayer; ++i) {
    if (net->layer_type[i] != BatchNormLayerType) continue;
    const BatchNorm* bn = static_cast<const BatchNorm*>(net->layer[i]);
    out.insert(out.end(), bn->running_mean, bn->running_mean + bn->input_dim_channel);
    out.insert(out.end(), bn->running_var, bn->running_var + bn->input_dim_channel);
  }
  return out;
}

// A step applies a finite update or fails with its own check before anything
// moves: the parameters and the running statistics stay bit-identical.
TEST_F(EnrollModelTrainTest, StepNeverAppliesANonFiniteUpdate) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    bool generated;     // the small generated network, or the identity model
    float value;        // of one input element (the others are seeded)
    float rate;
    bool training;      // batch normalisation on batch statistics
    const char* thrown; // empty: any check
  } cases[] = {
      {"not-a-number in the input", false, kNaN, kRate, false, "(loss_is_finite)"},
      {"infinite input", false, kInf, kRate, false, "(loss_is_finite)"},
      {"an update that overflows", false, 1e30f, 1e38f, false, "(update_is_finite)"},
      {"not-a-number rate", false, 1.0f, kNaN, false, "(std::isfinite(learning_rate))"},
      {"infinite rate", false, 1.0f, kInf, false, "(std::isfinite(learning_rate))"},
      {"not-a-number into a network in training mode", true, kNaN, 3e-4f, true, ""},
      {"infinite input into a network in training mode", true, kInf, 3e-4f, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    ASSERT_EQ(model.Load(c.generated ? GeneratedNetwork("small", 1) : IdentityModel(FinalLoss("All")),
                         c.generated),
              "");
    const std::vector<float> params = ParamsOf(model);
    const std::vector<float> running = RunningStatsOf(model);
    const uint32_t dim = static_cast<uint32_t>(model->speech_embedder->input_dim);
    Utterances samples = Seeded(2, dim, 7);
    samples[1][dim / 2] = c.value;
    FloatFeature input(2, dim);
    std::copy(samples[0].begin(), samples[0].end(), input.data());
    std::copy(samples[1].begin(), samples[1].end(), input.data() + dim);
    LabelFeature labels({1, 0});
    FloatFeature embedding(2, static_cast<uint32_t>(model->embed_dim));
    FloatFeature loss(2, 1);
    const std::string thrown = LogicErrorText([&] {
      nnet_enroll_step(input.get(), labels.get(), c.rate, model.get(), embedding.get(), loss.get(),
                       c.training);
    });
    if (c.thrown[0] != '\0') {
      EXPECT_EQ(thrown, c.thrown);
    } else {
      EXPECT_NE(thrown, "") << "the step succeeded";
    }
    EXPECT_EQ(ParamsOf(model), params);
    EXPECT_EQ(RunningStatsOf(model), running);
  }
}

// One step of the heavy generated network on unit-variance input, which once
// turned most of its parameters into NaN and reported success.
TEST_F(EnrollModelTrainTest, AStepOfTheHeavyNetworkStaysFinite) {
  Model model;
  ASSERT_EQ(model.Load(GeneratedNetwork("heavy", 1), true), "");
  const std::vector<float> before = ParamsOf(model);
  Utterances samples = Seeded(4, static_cast<size_t>(model->speech_embedder->input_dim), 1);
  for (auto& u : samples) {
    for (float& v : u) v *= std::sqrt(3.0f);
  }
  for (const float rate : {1e-6f, 3e-4f}) {
    SCOPED_TRACE(rate);
    ASSERT_NO_FATAL_FAILURE(Step(model, samples, rate));
    EXPECT_TRUE(AllFinite(ParamsOf(model)));
  }
  EXPECT_NE(ParamsOf(model), before);
}

// A background utterance that is not one sample of the input size is refused
// before the first step, even when it is the last one, whose batch comes up only
// after the others have stepped: every parameter stays bit-identical, and what
// training took is given back (the tracker).
TEST_F(EnrollModelTrainTest, MisshapenBackgroundUtteranceIsRefusedBeforeTheFirstStep) {
  const char* kShape =
      "(entry->batch_size == 1 && entry->frame_num == 1 && (int32_t)entry->dim == feat_dim)";
  const struct {
    const char* name;
    std::vector<float> odd;
    bool shuffle;
  } cases[] = {
      {"narrower", {3}, false},
      {"wider", {3, 4, 5}, false},
      {"wider, shuffled", {3, 4, 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    ASSERT_EQ(model.Load(IdentityModel(FinalLoss("All")), false), "");
    const std::vector<float> params_before = ParamsOf(model);
    Ark user({{1, 0}, {0, 1}});
    // Six background utterances give three batches of four; the last one is odd.
    Ark background({{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 1}, {2, 3}});
    Feature* odd = &background.get()->utt_feature[5];
    if (c.odd.size() > 2) {
      ReleaseFloat32Feature(odd);
      InitFloat32Feature(odd, 1, 1, static_cast<uint32_t>(c.odd.size()));
    }
    SetSizeFloat32Feature(odd, 1, 1, static_cast<uint32_t>(c.odd.size()));
    std::copy(c.odd.begin(), c.odd.end(), odd->data.float32);
    const Utterances background_before = ValuesOf(background.get());
    EXPECT_EQ(LogicErrorText([&] {
                nnet_enroll(user.get(), background.get(), 2, 4, 0.1f, c.shuffle, model.get());
              }),
              kShape);
    EXPECT_EQ(ParamsOf(model), params_before);
    EXPECT_EQ(ValuesOf(background.get()), background_before);
  }
}

// ---------------------------------------------------------------------------
// Learning

struct Evaluation {
  float mean_loss;
  int misclassified;  // utterances whose own class row does not score highest
};

// Pairs of background and user utterances, labelled as training labels them.
Evaluation Evaluate(Model& model, const Utterances& background, const Utterances& user) {
  Evaluation result{0.0f, 0};
  LossWithAffine* final_layer = static_cast<LossWithAffine*>(model->final_layer);
  const uint32_t dim = static_cast<uint32_t>(user[0].size());
  for (size_t i = 0; i < user.size(); ++i) {
    FloatFeature input(2, dim);
    std::copy(background[i].begin(), background[i].end(), input.data());
    std::copy(user[i].begin(), user[i].end(), input.data() + dim);
    LabelFeature labels({1, 0});
    FloatFeature embedding(2, static_cast<uint32_t>(model->embed_dim));
    FloatFeature loss(2, 1);
    forward_sequentialNN_and_lossWithAffine(model->speech_embedder, final_layer, input.get(),
                                            labels.get(), embedding.get(), loss.get(), 0);
    for (float v : loss.values()) result.mean_loss += v / static_cast<float>(2 * user.size());
    const float* background_scores = final_layer->scores.data.float32;
    const float* user_scores = background_scores + final_layer->affine_output_dim;
    if (!(background_scores[1] > background_scores[0])) ++result.misclassified;
    if (!(user_scores[0] > user_scores[1])) ++result.misclassified;
  }
  return result;
}

// Two clusters of 120 x 40 features around different centres.
Utterances Cluster(size_t n, uint32_t centre_seed, uint32_t noise_seed) {
  const std::vector<float> centre = Seeded(1, kUtterance, centre_seed)[0];
  Utterances out = Seeded(n, kUtterance, noise_seed);
  for (auto& u : out) {
    for (size_t d = 0; d < u.size(); ++d) u[d] = centre[d] + 0.3f * u[d];
  }
  return out;
}

// The generated networks learn to tell two clusters apart at rates a user would
// choose: every parameter stays finite, the loss falls, and every utterance's own
// class row scores highest afterwards.
struct LearningCase {
  const char* kind;
  float rate;
  int epochs;
};

void PrintTo(const LearningCase& c, std::ostream* os) { *os << c.kind; }

class TrainingTest : public FastnetTrackedTest, public ::testing::WithParamInterface<LearningCase> {};

TEST_P(TrainingTest, SeparatesTwoClusters) {
  const LearningCase& c = GetParam();
  Model model;
  ASSERT_EQ(model.Load(GeneratedNetwork(c.kind, 1), true), "");
  const Utterances user_utts = Cluster(6, 10, 11);
  const Utterances background_utts = Cluster(6, 20, 21);
  const Evaluation before = Evaluate(model, background_utts, user_utts);
  // The untrained network does not tell them apart.
  ASSERT_GT(before.misclassified, 0);

  Ark user(user_utts);
  Ark background(background_utts);
  EXPECT_EQ(nnet_enroll(user.get(), background.get(), c.epochs, 4, c.rate, true, model.get()), 1);
  EXPECT_TRUE(AllFinite(ParamsOf(model)));
  const Evaluation after = Evaluate(model, background_utts, user_utts);
  EXPECT_LT(after.mean_loss, 0.1f * before.mean_loss) << "before " << before.mean_loss;
  EXPECT_EQ(after.misclassified, 0);
}

INSTANTIATE_TEST_SUITE_P(Networks, TrainingTest,
                         ::testing::Values(LearningCase{"small", 3e-4f, 8},
                                           LearningCase{"heavy", 3e-4f, 8}),
                         [](const ::testing::TestParamInfo<LearningCase>& info) {
                           return std::string(info.param.kind);
                         });

}  // namespace
}  // namespace kiv::test
