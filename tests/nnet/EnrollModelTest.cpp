// The enroll model: loading a network file with its final layer (and the
// generator's bytes written back), the enroll process by AffineReInit, the
// <NnetPatch> writer and reader with their refusals, similarities and the
// embedding update.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nnet/EnrollModel.h"
#include "nnet/FastNet.h"
#include "nnet/NnetForward.h"
#include "nnet/NnetIO.h"
#include "support/EnrollModelFixtures.h"
#include "support/LogCapture.h"
#include "support/NnetFiles.h"
#include "support/NnetFixtures.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// The tracker and the convolution engine, both up for each test.
using EnrollModelTest = FastnetTrackedTest;

// ---------------------------------------------------------------------------
// Loading and writing

TEST_F(EnrollModelTest, WriterReproducesTheGeneratedFiles) {
  // Eight files in all, four kinds with two seeds each. Byte identity is the claim, so any change
  // in the writer's tags, spacing or number layout has to be made in the generator as well.
  for (const char* kind : {"small", "heavy", "tiny", "all-blocks"}) {
    for (unsigned seed : {1u, 2u}) {
      SCOPED_TRACE(std::string(kind) + " seed " + std::to_string(seed));
      const std::string file = GeneratedNetwork(kind, seed);
      Model model;
      int result = 0;
      ASSERT_EQ(model.Load(file, true, &result), "");
      // The result tells whether a final layer was taken: 1 here, and 0 in
      // FinalBlockOfAnotherKindLeavesNoFinalLayer. It starts at a value that differs from the
      // expected one in both tests, so a loader that leaves it unset fails.
      EXPECT_EQ(result, 1);
      EXPECT_TRUE(model->is_train_format);
      EXPECT_EQ(model->input_dim, 4800);
      EXPECT_EQ(model->embed_dim, model->speech_embedder->output_dim);
      // The two flags ask for the training form and for binary values, which is how the file was
      // loaded. Another pair would give other bytes.
      const std::string written =
          Written([&](FILE* f) { return nnet_dump_enrollModel(model.get(), f, true, true); });
      // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both binary files into
      // the log when they differ.
      EXPECT_TRUE(written == file) << "the library's writer differs from the generator";
    }
  }
}

TEST_F(EnrollModelTest, SeedsGiveDistinctSubModels) {
  Model a, b;
  ASSERT_EQ(a.Load(GeneratedNetwork("small", 1), true), "");
  ASSERT_EQ(b.Load(GeneratedNetwork("small", 2), true), "");
  // Tests that carry rows from one seed's model to another's prove something only if the seeds
  // differ, so both rows are compared here.
  EXPECT_NE(a.Row(0), b.Row(0));
  EXPECT_NE(a.Row(1), b.Row(1));
  // Rows are written at unit length, so that the reader leaves them as they are.
  for (int r = 0; r < 2; ++r) {
    // The product of two floats is exact in double, so rounding can come in only through the
    // additions. The comparison with 1.0 has no tolerance.
    double sum = 0;
    for (float v : a.Row(r)) sum += static_cast<double>(v) * v;
    EXPECT_EQ(sum, 1.0);
  }
}

TEST_F(EnrollModelTest, MalformedModelFilesAreRefused) {
  // The expected text is the checked expression itself, spacing and inner quotes included. A file
  // refused by some other check therefore fails the test, and renaming a variable in one of these
  // checks means changing the text here too.
  const struct {
    const char* name;
    std::string bytes;
    bool binary;
    std::string thrown;
  } cases[] = {
      {"bad-output-dim", GeneratedNetwork("bad-output-dim", 1), true, "(output_dim == calculated_output_dim)"},
      {"truncated", GeneratedNetwork("truncated", 1), true, "(fscanf(modelFile, \" %s\", end_tag) > 0)"},
      {"overlong-tag", GeneratedNetwork("overlong-tag", 1), true, "(nnet_token_fits(tag, sizeof(tag)))"},
      {"too-many-layers", GeneratedNetwork("too-many-layers", 1), true, "(net->numLayer <= 64)"},
      {"huge-dims", GeneratedNetwork("huge-dims", 1), true, "(num_params <= kNnetMaxParams)"},
      {"no final block", IdentityModel(""), false, "(fscanf(modelFile, \" %s\", tag) == 1)"},
      {"final tag fills its buffer", IdentityModel("<" + std::string(130, 'F') + ">"), false,
       "(nnet_token_fits(tag, sizeof(tag)))"},
      {"final input not the embedding", IdentityModel(FinalLoss("All", 2, 3, "[ 1 0 0 ] [ 0 1 0 ]")),
       false, "(final_affine->input_dim == model->embed_dim)"},
      {"deployed final input not the embedding", IdentityModel(FinalAffine(2, 3, "[ 1 0 0 ] [ 0 1 0 ]")),
       false, "(final_affine->input_dim == model->embed_dim)"},
      // All replaces row 1 too.
      {"one row with All", IdentityModel(FinalLoss("All", 1, 2, "[ 1 0 ]")), false,
       "(final_affine->output_dim >= min_rows)"},
      {"final layer cut short", IdentityModel(FinalLoss("All").substr(0, 120)), false,
       "(fscanf(file, \" %f\", arr + i) == 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each case, because a load refuses a model that already has an embedder, as
    // LoadWantsAClearedModelAndIgnoresItsFourthArgument shows.
    Model model;
    EXPECT_EQ(model.Load(c.bytes, c.binary), c.thrown);
  }
  // One row is enough when only row 0 is replaced.
  Model model;
  EXPECT_EQ(model.Load(IdentityModel(FinalLoss("OnlyEnrolledSpeaker", 1, 2, "[ 1 0 ]")), false), "");
}

TEST_F(EnrollModelTest, FinalBlockOfAnotherKindLeavesNoFinalLayer) {
  Model model;
  int result = -1;
  // A ReLU block in the place of the final layer is no error for the loader. It reports 0 and
  // leaves the model with its embedder alone, so callers must look at the result and not just at
  // the absence of a throw.
  ASSERT_EQ(model.Load(IdentityModel("<ReLU> <OutputDim> 2 <InputDim> 2 </ReLU>\n"), false, &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(model->final_layer, nullptr);
  EXPECT_FALSE(model->is_train_format);
  // The accessor answers null here and does not throw, so whoever uses its result must expect null
  // for a model without a final layer.
  EXPECT_EQ(nnet_get_final_affine(model.get()), nullptr);
  Ark user({{1, 0}});
  // With no final layer, is_train_format is false, and that check stops the enroll process before
  // it can reach for the missing rows. The same set serves as user and background since neither
  // matters for the refusal.
  EXPECT_EQ(LogicErrorText([&] { nnet_init_enroll_process(user.get(), user.get(), model.get()); }),
            "(model->is_train_format)");
  // Released without a final layer, and again.
  nnet_release_enrollModel(model.get());
  // The null pointer is what a later load tests for, so a released model can pass the loader's
  // check for a cleared one.
  EXPECT_EQ(model->speech_embedder, nullptr);
  nnet_release_enrollModel(model.get());
}

TEST_F(EnrollModelTest, LoadWantsAClearedModelAndIgnoresItsFourthArgument) {
  const std::string bytes = IdentityModel(FinalLoss("All"));
  Model model;
  {
    // The loader is called directly, since Model::Load as used here takes no value for the fourth
    // argument. The false asks for text; the true after it must change nothing, and the text model
    // still loads.
    ByteStream in(bytes);
    EXPECT_EQ(nnet_load_enrollModel(model.get(), in.get(), false, true), 1);
  }
  EXPECT_EQ(model->embed_dim, 2);
  // This message carries the expansion of NULL, which GCC and Clang give as __null. Another
  // compiler could produce another text.
  EXPECT_EQ(model.Load(bytes, false), "(model->speech_embedder) == __null");
}

TEST_F(EnrollModelTest, FinalLayerWriterByForm) {
  Model model;
  ASSERT_EQ(model.Load(IdentityModel(FinalLoss("All")), false), "");
  const std::string train =
      Written([&](FILE* f) { return nnet_dump_final_affine(model.get(), f, true, false); });
  // The tag has 16 characters and the newline makes 17. The training form opens with the loss
  // block and not with the affine transform inside it.
  EXPECT_EQ(train.substr(0, 17), "<LossWithAffine>\n");
  const std::string deployed =
      Written([&](FILE* f) { return nnet_dump_final_affine(model.get(), f, false, false); });
  const std::string head =
      "<AffineTransform>\n<OutputDim> 2 <InputDim> 2 <UseBias> False <NormalizeWeight>  True \n"
      "<Weight>\n";
  EXPECT_EQ(deployed.substr(0, head.size()), head);
  // The training form must contain the deployed text whole, byte for byte: it wraps the same
  // affine block and adds its own fields around it. A change to how one form prints the weights
  // must hold for the other.
  EXPECT_NE(train.find(deployed), std::string::npos);

  Model deployed_model;
  ASSERT_EQ(deployed_model.Load(IdentityModel(FinalAffine(2, 2, "[ 1 0 ] [ 0 1 ]")), false), "");
  // A model loaded from a bare affine block lacks the fields of LossWithAffine, so the training
  // form cannot be written from it and the writer refuses. The opposite direction, training model
  // to deployed form, is allowed above.
  EXPECT_EQ(LogicErrorText([&] {
              Written([&](FILE* f) { return nnet_dump_final_affine(deployed_model.get(), f, true, false); });
            }),
            "(model->is_train_format)");
}

// ---------------------------------------------------------------------------
// Enroll process

TEST_F(EnrollModelTest, RowsReplacedByAffineReInit) {
  // Identity embedder: the user's mean of (1, 0), (0, 1), (1, 1) is (2, 2) times
  // the float of 1/3; the background's of (2, 0), (0, 4) is (1, 2).
  const float third = static_cast<float>(1.0 / 3.0);
  // The mean is expected as the sum times the rounded reciprocal of the count. Doubling a float is
  // exact, so the result can be compared without a tolerance. For the background the factor is
  // 0.5, and (2, 4) gives exactly (1, 2).
  const std::vector<float> user_mean = {2 * third, 2 * third};
  const struct {
    const char* reinit;
    std::vector<float> row0, row1;
    bool training_after;
  } cases[] = {
      {"All", user_mean, {1, 2}, true},
      {"OnlyEnrolledSpeaker", user_mean, {1, 0}, true},
      {"None", {0.6f, 0.8f}, {1, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reinit);
    Model model;
    ASSERT_EQ(model.Load(IdentityModel(FinalLoss(c.reinit)), false), "");
    // Reading scales the rows to unit length, and the squares of 0.6f and 0.8f need not sum to
    // exactly 1. The None case is therefore compared with what was loaded and not with the table's
    // row0. Row 1 is (1, 0), which scaling leaves as it is.
    const std::vector<float> loaded0 = model.Row(0);
    Ark user({{1, 0}, {0, 1}, {1, 1}});
    Ark background({{2, 0}, {0, 4}});
    // Training mode is turned on first, so the false expected for None can come only from the
    // process itself. With the other two kinds the model must be in training mode when the process
    // returns.
    nnet_set_training_mode_enrollModel(model.get(), true);
    EXPECT_EQ(nnet_init_enroll_process(user.get(), background.get(), model.get()), 1);
    if (std::string(c.reinit) == "None") {
      EXPECT_EQ(model.Row(0), loaded0);
    } else {
      EXPECT_EQ(model.Row(0), c.row0);
    }
    // For All this is (1, 2), whose length is not 1: the process stores the plain mean. Bringing
    // the rows to unit length is a separate step, which DeployedPatchRoundTrip takes before it
    // writes its patch.
    EXPECT_EQ(model.Row(1), c.row1);
    auto* final_layer = static_cast<LossWithAffine*>(model->final_layer);
    EXPECT_EQ(final_layer->training_mode, c.training_after);
    const auto* embedder_layer = static_cast<const AffineTransform*>(model->speech_embedder->layer[0]);
    EXPECT_EQ(embedder_layer->training_mode, c.training_after);
  }
}

// The enrollment takes every embedding first (on any thread) and sets the rows
// from them afterwards; that must give the rows of the one-pass process exactly.
TEST_F(EnrollModelTest, EmbeddingsTakenBeforehandGiveTheSameRows) {
  // The table says which rows each kind replaces: both, row 0 alone, or none. A caller can use
  // these flags to know which embeddings it has to compute.
  const struct {
    const char* reinit;
    bool user_row, background_row;
  } kinds[] = {{"All", true, true}, {"OnlyEnrolledSpeaker", true, false}, {"None", false, false}};
  const auto user_utts = Seeded(7, kUtterance, 1);
  for (const auto& kind : kinds) {
    // The count of 0 takes the path where the background has no embeddings at all, so the stored
    // rows are an empty vector and the count passed on is 0.
    for (const size_t background_count : {size_t{0}, size_t{5}}) {
      SCOPED_TRACE(std::string(kind.reinit) + ", background " + std::to_string(background_count));
      const std::string file = GeneratedNetwork("tiny", 3, kind.reinit);
      Model direct, stored;
      ASSERT_EQ(direct.Load(file, true), "");
      ASSERT_EQ(stored.Load(file, true), "");
      Ark user(user_utts);
      Ark background(Seeded(background_count, kUtterance, 2));
      nnet_init_enroll_process(user.get(), background.get(), direct.get());

      // Both flags start as the opposite of what is expected, so a function that leaves one of
      // them unset is caught.
      bool user_row = !kind.user_row;
      bool background_row = !kind.background_row;
      nnet_enroll_replaced_rows(stored.get(), &user_row, &background_row);
      EXPECT_EQ(user_row, kind.user_row);
      EXPECT_EQ(background_row, kind.background_row);
      const uint32_t dim = static_cast<uint32_t>(stored->embed_dim);
      auto embeds_of = [&](FeatureArk* set) {
        // One row of dim floats per utterance, laid end to end. The averaging over utterances is
        // left to the call that sets the rows, which gets the rows together with their count.
        std::vector<float> rows(static_cast<size_t>(set->utt_num) * dim, 0.0f);
        for (uint32_t u = 0; u < set->utt_num; ++u) {
          Feature row;
          InitNullFloat32Feature(&row);
          SetSizeFloat32Feature(&row, 1, 1, dim);
          // The Feature only points into the vector and owns no memory here, so it is not
          // released, and the vector must keep its size while the loop runs.
          row.data.float32 = rows.data() + static_cast<size_t>(u) * dim;
          nnet_add_utt_embed(stored.get(), &set->utt_feature[u], &row);
        }
        return rows;
      };
      // Taking the embeddings separately leaves the mode to the caller. In training mode batch
      // norm would move its running statistics, and the embeddings would no longer match those of
      // the one-pass process.
      nnet_set_training_mode_enrollModel(stored.get(), false);
      const std::vector<float> user_embeds = embeds_of(user.get());
      const std::vector<float> background_embeds = embeds_of(background.get());
      // The mode is the caller's: left as it is.
      nnet_set_training_mode_enrollModel(stored.get(), true);
      EXPECT_EQ(nnet_init_enroll_process_from_embeds(user_embeds.data(), user.get()->utt_num,
                                                     background_embeds.data(), background.get()->utt_num,
                                                     stored.get()),
                1);
      // Expected for None as well, which is where the two ways differ: the one-pass process leaves
      // a None model out of training mode, while this call does not touch the mode.
      EXPECT_TRUE(static_cast<LossWithAffine*>(stored->final_layer)->training_mode);
      for (int r = 0; r < 2; ++r) {
        const std::vector<float> want = direct.Row(r);
        const std::vector<float> got = stored.Row(r);
        // The bytes are compared and not the values, so a zero of the other sign counts as a
        // difference. Both models come from one file, so their rows have equal length and
        // want.size() covers both.
        EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(float)), 0) << "row " << r;
      }
    }
  }
  Model deployed;
  ASSERT_EQ(deployed.Load(IdentityModel(FinalAffine(2, 2, "[ 1 0 ] [ 0 1 ]")), false), "");
  bool user_row = false;
  bool background_row = false;
  EXPECT_EQ(LogicErrorText([&] { nnet_enroll_replaced_rows(deployed.get(), &user_row, &background_row); }),
            "(model->is_train_format)");
  const float embed[2] = {1, 0};
  // Both entry points of the split process must refuse a deployed model, as the one-pass process
  // does, because a caller could reach either of them first.
  EXPECT_EQ(LogicErrorText([&] { nnet_init_enroll_process_from_embeds(embed, 1, embed, 1, deployed.get()); }),
            "(model->is_train_format)");
}

TEST_F(EnrollModelTest, EmptySetsGiveZeroRows) {
  Model model;
  ASSERT_EQ(model.Load(IdentityModel(FinalLoss("All")), false), "");
  Ark user({{1, 3}});
  Ark background({});
  // The mean of one utterance is that utterance, (1, 3). An empty set has the count 0, and its row
  // must come out as zeros and not as the NaN that 0/0 would give.
  nnet_init_enroll_process(user.get(), background.get(), model.get());
  EXPECT_EQ(model.Row(0), (std::vector<float>{1, 3}));
  EXPECT_EQ(model.Row(1), (std::vector<float>{0, 0}));
}

TEST_F(EnrollModelTest, DeployedModelIsNotEnrolled) {
  Model model;
  ASSERT_EQ(model.Load(IdentityModel(FinalAffine(2, 2, "[ 1 0 ] [ 0 1 ]")), false), "");
  Ark user({{1, 0}});
  // Unlike the model without a final layer, this one has rows that could be overwritten. It is
  // refused all the same, because the kind of replacement is read from LossWithAffine, which a
  // deployed model does not have.
  EXPECT_EQ(LogicErrorText([&] { nnet_init_enroll_process(user.get(), user.get(), model.get()); }),
            "(model->is_train_format)");
}

// ---------------------------------------------------------------------------
// Patches

TEST_F(EnrollModelTest, DeployedPatchRoundTrip) {
  const std::string file = GeneratedNetwork("tiny", 4);
  Model model;
  ASSERT_EQ(model.Load(file, true), "");
  const auto user_utts = Seeded(5, kUtterance, 1);
  const auto background_utts = Seeded(4, kUtterance, 2);
  Ark user(user_utts);
  Ark background(background_utts);
  nnet_init_enroll_process(user.get(), background.get(), model.get());
  // As the enrollment does before writing: every row to unit length.
  affineTransform_normalize_weight(nnet_get_final_affine(model.get()));
  const std::vector<float> row0 = model.Row(0);
  const std::vector<float> row1 = model.Row(1);

  // The final layer is addressed by the index just past the embedder's last layer. This embedder
  // has the layers 0 to 2, so the final layer is 3, as the patch's head shows below.
  int final_index = model->speech_embedder->numLayer;
  // One index, then false for the deployed form and true for binary values. The model itself stays
  // in the training form; the form applies to what is written.
  const std::string patch = Written(
      [&](FILE* f) { return nnet_dump_enrollModel_patch(model.get(), f, &final_index, 1, false, true); });
  EXPECT_EQ(patch.substr(0, 27), "<NnetPatch>\n<LayerIndex> 3\n");
  // The 13 characters are a newline and the 12 of the closing tag. The patch ends right there,
  // without a newline of its own.
  EXPECT_EQ(patch.substr(patch.size() - 13), "\n</NnetPatch>");

  // The same file without enrollment, so the enrolled rows can reach this model only through the
  // patch. It starts in the training form and the patch turns it into a deployed one.
  Model fresh;
  ASSERT_EQ(fresh.Load(file, true), "");
  ASSERT_EQ(fresh.Patch(patch, true), "");
  EXPECT_FALSE(fresh->is_train_format);
  // Reading renormalises the rows: the factor it applies is within 2 ulp of 1
  // (float sums of squares), and each product rounds once more.
  const double bound = 2.5 * std::ldexp(1.0, -23);
  for (int r = 0; r < 2; ++r) {
    const std::vector<float> want = r == 0 ? row0 : row1;
    const std::vector<float> got = fresh.Row(r);
    ASSERT_EQ(got.size(), want.size());
    for (size_t d = 0; d < got.size(); ++d) {
      EXPECT_LE(std::fabs(static_cast<double>(got[d]) - want[d]), bound * std::fabs(want[d]))
          << r << "," << d;
    }
  }
}

TEST_F(EnrollModelTest, PatchWriterSortsAndChecksItsIndices) {
  Model model;
  ASSERT_EQ(model.Load(GeneratedNetwork("tiny", 1), true), "");
  int indices[] = {3, 2};
  const std::string patch = Written(
      [&](FILE* f) { return nnet_dump_enrollModel_patch(model.get(), f, indices, 2, true, false); });
  // The writer sorts the caller's own array, so the order {3, 2} is gone after the call. Callers
  // that still need their order must pass a copy.
  EXPECT_EQ(indices[0], 2);
  EXPECT_EQ(indices[1], 3);
  // Searching for the index together with the tag after it proves that each block stands under its
  // own index, and not merely that both indices occur.
  const size_t at2 = patch.find("<LayerIndex> 2\n<AffineTransform>");
  const size_t at3 = patch.find("<LayerIndex> 3\n<LossWithAffine>");
  ASSERT_NE(at2, std::string::npos);
  ASSERT_NE(at3, std::string::npos);
  EXPECT_LT(at2, at3);
  // The patch applies to another copy of the model.
  Model other;
  ASSERT_EQ(other.Load(GeneratedNetwork("tiny", 2), true), "");
  ASSERT_EQ(other.Patch(patch, false), "");
  EXPECT_TRUE(other->is_train_format);
  // Exact equality means that the text form prints enough digits for the floats to be read back
  // unchanged. The row has unit length already, so the reader's scaling does not move it.
  EXPECT_EQ(other.Row(1), model.Row(1));

  // The checks run on the sorted array, so looking at the first, the last and the neighbouring
  // entries is enough. {1, 3, 1} becomes {1, 1, 3}, and the repeat shows at i = 1; {4} fails
  // because the final layer's index is 3.
  const struct {
    const char* name;
    std::vector<int> indices;
    const char* thrown;
  } refusals[] = {
      {"negative", {-1, 3}, "(layer_indices[0] >= 0)"},
      {"past the final layer", {4}, "(layer_indices[num_dump_layers - 1] <= net->numLayer)"},
      {"repeated", {1, 3, 1}, "(layer_indices[i] != layer_indices[i - 1])"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    std::vector<int> copy = r.indices;
    EXPECT_EQ(LogicErrorText([&] {
                Written([&](FILE* f) {
                  return nnet_dump_enrollModel_patch(model.get(), f, copy.data(),
                                                     static_cast<int>(copy.size()), true, false);
                });
              }),
              r.thrown);
  }
  LogCapture log;
  // An array is passed, but its count is 0. The writer logs its message before it throws, so the
  // capture must exist before the call.
  EXPECT_EQ(LogicErrorText([&] {
              Written([&](FILE* f) { return nnet_dump_enrollModel_patch(model.get(), f, indices, 0, true, false); });
            }),
            "(num_dump_layers > 0)");
  ASSERT_GE(log.texts().size(), 1u);
  EXPECT_EQ(log.texts()[0], "kivwordspot[---]: [Error] dump layers should > 0\n\n");
}

TEST_F(EnrollModelTest, CompareIntOrdersWithoutOverflow) {
  // A comparison by subtraction would overflow in the last two pairs: the smallest int minus 1,
  // and the largest minus -1. The smallest is written as -2147483647 - 1 because 2147483648 does
  // not fit an int literal.
  const int pairs[][2] = {{1, 2}, {2, 1}, {5, 5}, {-2147483647 - 1, 1}, {2147483647, -1}};
  for (const auto& p : pairs) {
    // Gives -1, 0 or 1; for (1, 2) it is 0 - 1 = -1. The test asks for exactly these values,
    // although a sort needs only the sign.
    const int expected = (p[0] > p[1]) - (p[0] < p[1]);
    EXPECT_EQ(CompareInt(&p[0], &p[1]), expected) << p[0] << " " << p[1];
  }
}

TEST_F(EnrollModelTest, PatchSwitchesTheFinalLayerBetweenForms) {
  Model model;
  ASSERT_EQ(model.Load(IdentityModel(FinalLoss("All")), false), "");
  const std::string to_deployed =
      "<NnetPatch>\n<LayerIndex> 1\n" + FinalAffine(2, 2, "[ 0 1 ] [ 1 0 ]") + "</NnetPatch>";
  // The embedder has the single layer 0, so index 1 is the final layer. The block's kind decides
  // the form: a bare affine transform replaces the loss layer and clears is_train_format.
  ASSERT_EQ(model.Patch(to_deployed, false), "");
  EXPECT_FALSE(model->is_train_format);
  EXPECT_EQ(model.Row(0), (std::vector<float>{0, 1}));

  void* const deployed = model->final_layer;
  const std::string same_kind =
      "<NnetPatch>\n<LayerIndex> 1\n" + FinalAffine(2, 2, "[ 1 0 ] [ 0 1 ]") + "</NnetPatch>";
  ASSERT_EQ(model.Patch(same_kind, false), "");
  // Pointers to the final layer stay valid across a patch of the same kind. A patch that changes
  // the kind gives no such promise, since the two forms are different types.
  EXPECT_EQ(model->final_layer, deployed);  // reloaded in place
  EXPECT_EQ(model.Row(0), (std::vector<float>{1, 0}));

  const std::string to_train = "<NnetPatch>\n<LayerIndex> 1\n" +
                               FinalLoss("OnlyEnrolledSpeaker", 2, 2, "[ 0 -1 ] [ 1 0 ]") +
                               "<LayerIndex> 0\n<AffineTransform> <OutputDim> 2 <InputDim> 2 "
                               "<UseBias> False <NormalizeWeight> False <Weight> [ [ 2 0 ] [ 0 2 ] ] "
                               "</AffineTransform>\n</NnetPatch>";
  // This patch names the final layer before layer 0, so the reader takes blocks in any order of
  // their indices, even though the writer sorts them.
  ASSERT_EQ(model.Patch(to_train, false), "");
  EXPECT_TRUE(model->is_train_format);
  EXPECT_EQ(static_cast<LossWithAffine*>(model->final_layer)->affine_reinit,
            AffineReInitOnlyEnrolledSpeaker);
  EXPECT_EQ(model.Row(0), (std::vector<float>{0, -1}));
  // The embedder's layer 0 now doubles its input.
  FloatFeature x(1, 2, {1, 3});
  FloatFeature embed(1, 2);
  nnet_get_utt_embed(model.get(), x.get(), embed.get());
  EXPECT_EQ(embed.values(), (std::vector<float>{2, 6}));
}

TEST_F(EnrollModelTest, RefusedPatchesLeaveTheModel) {
  const std::string relu = "<ReLU> <OutputDim> 2 <InputDim> 2 </ReLU>\n";
  const struct {
    const char* name;
    std::string patch;
    std::string thrown;
  } cases[] = {
      {"empty", "", "(rtn_val == 1)"},
      {"not a patch", "<Nnet>", "(strcmp(tag, \"<NnetPatch>\") == 0)"},
      {"patch tag fills its buffer", "<" + std::string(140, 'P'), "(nnet_token_fits(tag, sizeof(tag)))"},
      {"no end", "<NnetPatch>\n", "((rtn_val = fscanf(patchFile, \" %s\", tag)) == 1)"},
      {"no index word", "<NnetPatch>\n<Layer> 0\n", "(strcmp(tag, \"<LayerIndex>\") == 0)"},
      {"index not a number", "<NnetPatch>\n<LayerIndex> one\n",
       "((rtn_val = fscanf(patchFile, \" %d\", &layer_idx)) == 1)"},
      {"index beyond int", "<NnetPatch>\n<LayerIndex> 2147483648\n",
       "((rtn_val = fscanf(patchFile, \" %d\", &layer_idx)) == 1)"},
      {"no block", "<NnetPatch>\n<LayerIndex> 0\n", "((rtn_val = fscanf(patchFile, \" %s\", tag)) == 1)"},
      {"negative index", "<NnetPatch>\n<LayerIndex> -1\n" + relu, "(layer_idx >= 0)"},
      {"index past the final layer", "<NnetPatch>\n<LayerIndex> 2\n" + relu,
       "(layer_idx < net->numLayer)"},
      {"embedder layer of another shape",
       "<NnetPatch>\n<LayerIndex> 0\n<AffineTransform> <OutputDim> 3 <InputDim> 2 <UseBias> False "
       "<NormalizeWeight> False <Weight> [ [ 1 0 ] [ 0 1 ] [ 1 1 ] ] </AffineTransform>\n",
       "(patched_output_dim == output_dim)"},
      {"final layer of another kind", "<NnetPatch>\n<LayerIndex> 1\n" + relu, "(false)"},
      {"final input not the embedding",
       "<NnetPatch>\n<LayerIndex> 1\n" + FinalAffine(2, 3, "[ 1 0 0 ] [ 0 1 0 ]"),
       "(patched_input_dim == model->embed_dim)"},
      {"final of another row count",
       "<NnetPatch>\n<LayerIndex> 1\n" + FinalAffine(3, 2, "[ 1 0 ] [ 0 1 ] [ 1 1 ]"),
       "(patched_rows == rows)"},
      {"one row with All", "<NnetPatch>\n<LayerIndex> 1\n" + FinalLoss("All", 1, 2, "[ 1 0 ]"),
       "(patched_rows >= min_rows)"},
      {"final cut short", "<NnetPatch>\n<LayerIndex> 1\n" + FinalAffine(2, 2, "[ 1 0 ] [ 0 1 ]").substr(0, 100),
       "(fscanf(file, \" %f\", arr + i) == 1)"},
  };
  // One model goes through all the cases, so a trace left by one refusal would also show in those
  // after it. The unchanged final_layer pointer shows that the layer was not swapped, and the
  // output_dim of 2 that the three-row block was not taken over.
  Model model;
  ASSERT_EQ(model.Load(IdentityModel(FinalLoss("All")), false), "");
  const std::vector<float> row0 = model.Row(0);
  void* const final_layer = model->final_layer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model.Patch(c.patch, false), c.thrown);
    EXPECT_EQ(model->final_layer, final_layer);
    EXPECT_TRUE(model->is_train_format);
    EXPECT_EQ(model.Row(0), row0);
    EXPECT_EQ(static_cast<const AffineTransform*>(model->speech_embedder->layer[0])->output_dim, 2);
  }

  LogCapture log;
  // The thrown text is just "(false)" and says nothing about the cause. The log line is what names
  // the offending tag.
  EXPECT_EQ(model.Patch("<NnetPatch>\n<LayerIndex> 1\n" + relu, false), "(false)");
  ASSERT_GE(log.texts().size(), 1u);
  EXPECT_EQ(log.texts()[0],
            "kivwordspot[---]: Final layer should be <AffineTransform> or <LossWithAffine> but got "
            "<ReLU>\n\n");
}

// What a patch may change, as bytes: the training flags and the final layer's form,
// then the embeddings of a fixed batch, the final rows and the whole model as
// written.
struct ModelState {
  std::string flags;
  std::string embeddings;
  std::string rows;
  std::string written;
  // The fields hold raw bytes, so equality means equal bits, and std::string keeps zero bytes
  // inside them. They are kept apart so that a test can also compare the embeddings or the rows
  // alone.
  bool operator==(const ModelState& o) const {
    return flags == o.flags && embeddings == o.embeddings && rows == o.rows && written == o.written;
  }
};

// The flags are read first; the rest in inference mode, in which the model is left:
// batch norm in training mode would move its running statistics.
ModelState StateOf(Model& model) {
  ModelState state;
  const SequentialNN* net = model->speech_embedder;
  // The flag follows the type code at the head of every record.
  for (int32_t i = 0; i < net->numLayer; ++i) {
    state.flags += reinterpret_cast<const Activation*>(net->layer[i])->training_mode ? '1' : '0';
  }
  state.flags += reinterpret_cast<const Activation*>(model->final_layer)->training_mode ? '1' : '0';
  state.flags += model->is_train_format ? 'T' : 'D';

  // The model stays in inference mode after this, so a caller that wants to look at the training
  // flags again must set them before its next call.
  nnet_set_training_mode_enrollModel(model.get(), false);
  FloatFeature batch(2, kUtterance);
  // The seed is fixed, so two states differ in their embeddings only if the models differ.
  const auto utts = Seeded(2, kUtterance, 7);
  std::copy(utts[0].begin(), utts[0].end(), batch.data());
  std::copy(utts[1].begin(), utts[1].end(), batch.data() + kUtterance);
  FloatFeature embed(2, static_cast<uint32_t>(model->embed_dim));
  nnet_get_utt_embed(model.get(), batch.get(), embed.get());
  state.embeddings.assign(reinterpret_cast<const char*>(embed.data()), embed.size() * sizeof(float));
  const AffineTransform* final_affine = nnet_get_final_affine(model.get());
  state.rows.assign(reinterpret_cast<const char*>(final_affine->weight),
                    sizeof(float) * static_cast<size_t>(final_affine->output_dim) * final_affine->input_dim);
  // The deployed form is asked for because either kind of final layer can be written in it, and
  // states are taken of both.
  state.written = Written([&](FILE* f) { return nnet_dump_enrollModel(model.get(), f, false, true); });
  return state;
}

// A patch's blocks, each from its "<LayerIndex>" on.
std::vector<std::string> BlocksOf(const std::string& patch) {
  const std::string index = "<LayerIndex> ";
  std::vector<std::string> blocks;
  size_t at = patch.find(index);
  while (at != std::string::npos) {
    const size_t next = patch.find(index, at + 1);
    // A block ends where the next index begins, and the last one at the patch's closing tag.
    // Binary values could contain these words by chance, so callers check the number of blocks
    // they get.
    const size_t end = next != std::string::npos ? next : patch.rfind("</NnetPatch>");
    blocks.push_back(patch.substr(at, end - at));
    at = next;
  }
  return blocks;
}

// A block without its "<LayerIndex> i\n" line.
std::string BodyOf(const std::string& block) { return block.substr(block.find('\n') + 1); }

TEST_F(EnrollModelTest, RefusedPatchChangesNothing) {
  // Every layer of another seed, the final layer in the deployed form: applied,
  // each block changes its layer and the final layer changes its kind.
  Model source;
  ASSERT_EQ(source.Load(GeneratedNetwork("all-blocks", 2), true), "");
  const int32_t final_index = source->speech_embedder->numLayer;
  ASSERT_EQ(final_index, 14);
  std::vector<int> indices;
  // The loop includes final_index itself: layers 0 to 13 of the embedder and the final layer 14,
  // 15 blocks in all.
  for (int i = 0; i <= final_index; ++i) indices.push_back(i);
  auto patch_of = [&](bool binary) {
    std::vector<int> copy = indices;
    return Written([&](FILE* f) {
      return nnet_dump_enrollModel_patch(source.get(), f, copy.data(), static_cast<int>(copy.size()),
                                         false, binary);
    });
  };
  const std::string good = patch_of(false);
  const std::string good_binary = patch_of(true);
  const std::vector<std::string> block = BlocksOf(good);
  ASSERT_EQ(block.size(), 15u);
  // The damaged copies below are cut from block 1 on the assumption that it is a BatchNorm block,
  // so this has to hold before they are made.
  ASSERT_EQ(block[1].substr(0, 26), "<LayerIndex> 1\n<BatchNorm>");
  const std::string head = "<NnetPatch>\n";
  const std::string end = "</NnetPatch>";
  const std::string& final_block = block[14];
  std::string all_blocks;
  for (const std::string& b : block) all_blocks += b;

  std::string batch_norm_short = block[1];
  // Finds the space before the last value of the last array, and the erase removes everything from
  // there up to the closing " ]". For "[ 1 2 3 ]" that leaves "[ 1 2 ]", and the reader meets the
  // bracket where it expects a number.
  const size_t last_value = batch_norm_short.rfind(' ', batch_norm_short.rfind(" ]") - 1);
  batch_norm_short.erase(last_value, batch_norm_short.rfind(" ]") - last_value);
  std::string batch_norm_open = block[1];
  // Without its end tag, the block is followed directly by the next "<LayerIndex>", which the
  // reader then finds where the end tag belongs.
  batch_norm_open.erase(batch_norm_open.find("</BatchNorm>"));
  const std::vector<std::string> binary_block = BlocksOf(good_binary);
  ASSERT_EQ(binary_block.size(), 15u);
  const std::string two_rows = "[ 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ] [ 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ]";

  // Each patch has at least one good block ahead of its fault, and the first one has all 15. A
  // reader that applied blocks as it read them would already have changed the model when it
  // throws. Index 15 is refused because 14 is the final layer and the rest must lie below 14.
  const struct {
    const char* name;
    std::string bytes;
    bool binary;
    std::string thrown;
  } cases[] = {
      {"no end tag of the patch", head + all_blocks, false,
       "((rtn_val = fscanf(patchFile, \" %s\", tag)) == 1)"},
      {"an inner block without its end tag", head + final_block + batch_norm_open + block[2] + end,
       false, "(check_end_tag(end_tag, tag))"},
      {"a short array in the second block", head + block[0] + batch_norm_short + end, false,
       "(fscanf(file, \" %f\", arr + i) == 1)"},
      {"an index beyond the embedder", head + final_block + "<LayerIndex> 15\n" + BodyOf(block[13]) + end,
       false, "(layer_idx < net->numLayer)"},
      {"a final block of another kind", head + block[0] + "<LayerIndex> 14\n" + BodyOf(block[13]) + end,
       false, "(false)"},
      {"a block of another kind for its layer",
       head + final_block + "<LayerIndex> 1\n" + BodyOf(block[2]) + end, false,
       "(strcmp(tag, \"<BatchNorm>\") == 0)"},
      {"a second final block of another row count",
       head + final_block + "<LayerIndex> 14\n" + FinalAffine(2, 16, two_rows) + end, false,
       "(patched_rows == rows)"},
      {"cut in the middle of the second block", head + final_block + block[0].substr(0, block[0].size() / 2),
       false, "(fscanf(file, \" %f\", arr + i) == 1)"},
      {"binary, cut in the middle of the second block",
       head + binary_block[0] + binary_block[6].substr(0, binary_block[6].size() / 2), true,
       "(fscanf(modelFile, \" %s\", end_tag) > 0)"},
  };

  Model model;
  ASSERT_EQ(model.Load(GeneratedNetwork("all-blocks", 1), true), "");
  nnet_set_training_mode_enrollModel(model.get(), true);
  void* const final_layer = model->final_layer;
  const ModelState before = StateOf(model);
  ASSERT_EQ(before.flags, std::string(15, '1') + "T");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round, because StateOf leaves the model in inference mode. With the flags on,
    // a refused patch that turned one off would show up in the comparison.
    nnet_set_training_mode_enrollModel(model.get(), true);
    EXPECT_EQ(model.Patch(c.bytes, c.binary), c.thrown);
    EXPECT_EQ(model->final_layer, final_layer);
    EXPECT_TRUE(StateOf(model) == before);
  }

  // The patch that applies gives what it gives on a fresh model, in either form.
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    Model fresh;
    ASSERT_EQ(fresh.Load(GeneratedNetwork("all-blocks", 1), true), "");
    nnet_set_training_mode_enrollModel(fresh.get(), true);
    ASSERT_EQ(fresh.Patch(binary ? good_binary : good, binary), "");
    const ModelState want = StateOf(fresh);
    // All flags were on before the patch, and the patch replaces all 15 layers, so the zeros show
    // that layers brought in by a patch start outside training mode.
    EXPECT_EQ(want.flags, std::string(15, '0') + "D");
    // Shows that the good blocks do change the model. Without that, an unchanged state after a
    // refusal would prove nothing.
    EXPECT_FALSE(want.embeddings == before.embeddings);
    EXPECT_FALSE(want.rows == before.rows);

    Model refused;
    ASSERT_EQ(refused.Load(GeneratedNetwork("all-blocks", 1), true), "");
    for (const auto& c : cases) {
      nnet_set_training_mode_enrollModel(refused.get(), true);
      // All the refusals go into one model before the good patch, so anything they left behind,
      // even if StateOf did not show it at once, could still make the final states differ.
      ASSERT_EQ(refused.Patch(c.bytes, c.binary), c.thrown) << c.name;
    }
    nnet_set_training_mode_enrollModel(refused.get(), true);
    ASSERT_EQ(refused.Patch(binary ? good_binary : good, binary), "");
    EXPECT_TRUE(StateOf(refused) == want);
  }
}

TEST_F(EnrollModelTest, PatchBlocksApplyInTheirOrder) {
  // Without a final layer the first final block sets the rows that a second must
  // keep; refused, neither is applied.
  Model model;
  ASSERT_EQ(model.Load(IdentityModel("<ReLU> <OutputDim> 2 <InputDim> 2 </ReLU>\n"), false), "");
  const std::string two_rows = "<LayerIndex> 1\n" + FinalAffine(2, 2, "[ 1 0 ] [ 0 1 ]");
  const std::string three_rows = "<LayerIndex> 1\n" + FinalAffine(3, 2, "[ 1 0 ] [ 0 1 ] [ 1 1 ]");
  // The model has no rows to compare with, so the limit comes from the first block: it sets 2
  // rows, and the second brings 3. The check must therefore see the blocks before it as if they
  // were applied, while the model itself stays as it was.
  EXPECT_EQ(model.Patch("<NnetPatch>\n" + two_rows + three_rows + "</NnetPatch>", false),
            "(patched_rows == rows)");
  EXPECT_EQ(model->final_layer, nullptr);
  EXPECT_FALSE(model->is_train_format);

  // One layer twice: the later block wins, and so does the later final block.
  const std::string doubled =
      "<NnetPatch>\n<LayerIndex> 0\n<AffineTransform> <OutputDim> 2 <InputDim> 2 <UseBias> False "
      "<NormalizeWeight> False <Weight> [ [ 2 0 ] [ 0 2 ] ] </AffineTransform>\n" +
      three_rows + "<LayerIndex> 1\n" + FinalLoss("OnlyEnrolledSpeaker", 3, 2, "[ 0 1 ] [ 1 0 ] [ 1 1 ]") +
      "<LayerIndex> 0\n<AffineTransform> <OutputDim> 2 <InputDim> 2 <UseBias> False "
      "<NormalizeWeight> False <Weight> [ [ 3 0 ] [ 0 3 ] ] </AffineTransform>\n</NnetPatch>";
  // Three rows are accepted now, so the two rows of the refused patch were not remembered. Both
  // final blocks have 3 rows, and the second one, in the training form, decides the layer's kind.
  ASSERT_EQ(model.Patch(doubled, false), "");
  EXPECT_TRUE(model->is_train_format);
  EXPECT_EQ(model.Row(0), (std::vector<float>{0, 1}));
  FloatFeature x(1, 2, {1, -2});
  FloatFeature embed(1, 2);
  nnet_get_utt_embed(model.get(), x.get(), embed.get());
  // Layer 0 was given the factor 2 and then 3. (1, -2) gives (3, -6), so the later block replaces
  // the earlier one; applied one upon the other they would give (6, -12).
  EXPECT_EQ(embed.values(), (std::vector<float>{3, -6}));
}

// ---------------------------------------------------------------------------
// Embeddings and similarities

TEST_F(EnrollModelTest, InnerProductsAreFused) {
  // With fused steps: -1 + (1 + 2^-12)^2 = 2^-11 + 2^-24 exactly; a rounded product
  // would lose the 2^-24.
  const float e = 1.0f + std::ldexp(1.0f, -12);
  FloatFeature embeds(2, 2, {1, e, 3, 4});
  const float speaker[] = {-1, e};
  FloatFeature similarity(2, 1);
  nnet_get_inner_product(speaker, embeds.get(), similarity.get());
  // Floats just above 1 lie 2^-23 apart, so a rounded square would fall back to 1 + 2^-11 and the
  // sum to 2^-11. The exact sum fits a float, so it can be compared with ==.
  EXPECT_EQ(similarity.values()[0], std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24));
  EXPECT_EQ(similarity.values()[1], std::fma(4.0f, e, -3.0f));
  FloatFeature one(1, 1);
  EXPECT_EQ(LogicErrorText([&] { nnet_get_inner_product(speaker, embeds.get(), one.get()); }),
            "(similarity->batch_size == batch_size)");
}

TEST_F(EnrollModelTest, SpeakerSimilarityWithRowZero) {
  Model model;
  ASSERT_EQ(model.Load(IdentityModel(FinalLoss("All", 2, 2, "[ 0 1 ] [ 1 0 ]")), false), "");
  FloatFeature features(3, 2, {1, 0, 0, 2, 3, -1});
  FloatFeature similarity(3, 1);
  EXPECT_EQ(nnet_get_speaker_similarity(model.get(), features.get(), similarity.get()), 1);
  // Row 0 is (0, 1), which picks the second value of each feature: 0, 2 and -1. Row 1 would have
  // given 1, 0 and 3, so a mix-up of the rows is seen.
  EXPECT_EQ(similarity.values(), (std::vector<float>{0, 2, -1}));
  float* speaker = nullptr;
  nnet_get_enrolled_speaker_embed(model.get(), &speaker);
  // The caller gets a pointer into the model's own weights and not a copy. It must not be freed,
  // and it is good only as long as the final layer keeps that memory.
  EXPECT_EQ(speaker, nnet_get_final_affine(model.get())->weight);

  FloatFeature two(2, 1);
  EXPECT_EQ(LogicErrorText([&] { nnet_get_speaker_similarity(model.get(), features.get(), two.get()); }),
            "(similarity->batch_size == batch_size)");
  // A refused forward gives back its embedding buffer.
  FloatFeature wide(3, 3);
  EXPECT_EQ(LogicErrorText([&] { nnet_get_speaker_similarity(model.get(), wide.get(), similarity.get()); }),
            "(input_dim == net->input_dim)");
}

TEST_F(EnrollModelTest, EmbeddingUpdate) {
  const float old_embed[] = {1, -2, 4};
  FloatFeature utt(1, 3, {3, 2, 4});
  // The update is (1 - w) * old + w * new. For w = 0.25 the first value is 0.75 * 1 + 0.25 * 3 =
  // 1.5. All numbers are exact in binary, so no tolerance is needed. NaN fails every comparison,
  // and its text shows that w >= 0 is tested first.
  const struct {
    float w;
    std::vector<float> expected;
    std::string thrown;
  } cases[] = {
      {0, {1, -2, 4}, ""},
      {1, {3, 2, 4}, ""},
      {0.25f, {1.5f, -1, 4}, ""},
      {1.5f, {}, "(w <= 1)"},
      {-0.25f, {}, "(w >= 0)"},
      {std::nanf(""), {}, "(w >= 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    FloatFeature dst(1, 3);
    // Filled with a value that no case expects, so an update that returns without writing its
    // result is noticed.
    dst.fill(-9);
    const UpdateEmbedParam param{c.w};
    EXPECT_EQ(LogicErrorText([&] { nnet_get_new_speaker_embed(&param, old_embed, utt.get(), dst.get()); }),
              c.thrown);
    if (c.thrown.empty()) {
      EXPECT_EQ(dst.values(), c.expected);
    }
  }
  FloatFeature two(2, 3);
  FloatFeature dst(1, 3);
  const UpdateEmbedParam half{0.5f};
  // The new embedding comes from exactly one utterance. A batch of two is refused and not
  // averaged, so a caller with several must combine them first.
  EXPECT_EQ(LogicErrorText([&] { nnet_get_new_speaker_embed(&half, old_embed, two.get(), dst.get()); }),
            "(batch_size == 1)");
}

}  // namespace
}  // namespace kiv::test
