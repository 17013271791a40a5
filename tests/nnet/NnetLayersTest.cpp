// Layer records: the defaults that init and reset store over whatever a record
// held, and release, which frees exactly what a loaded record owns, restores the
// defaults and may be repeated. The tracker must hold nothing after each test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "nnet/FastNet.h"
#include "nnet/NnetForward.h"
#include "nnet/NnetLayers.h"
#include "support/NnetFixtures.h"

namespace kiv::test {
namespace {

// Length and pointer are checked together, because a section with no block that still claims a
// length would send a reader past a null pointer.
void ExpectEmptySection(const FloatDataSection& s) {
  EXPECT_EQ(s.length, 0);
  EXPECT_EQ(s.data, nullptr);
}

// Capacity and sizes are checked along with the pointer, so a feature that gave up its buffer but
// still claims room for samples fails here. frame_num is not compared.
void ExpectEmptyFloatFeature(const Feature& f) {
  EXPECT_EQ(f.type, FLOAT32_FEATURE);
  EXPECT_EQ(f._alloc_mem_size, 0u);
  EXPECT_EQ(f.batch_size, 0u);
  EXPECT_EQ(f.dim, 0u);
  EXPECT_EQ(f.data.float32, nullptr);
}

// How every record starts: its type code and the flag cleared.
template <class Layer>
void ExpectHead(const Layer& l, LayerType type) {
  EXPECT_EQ(l.layer_type, type);
  EXPECT_FALSE(l.training_mode);
}

// No parameter blocks: none counted, both sections empty.
template <class Layer>
void ExpectNoBlocks(const Layer& l) {
  EXPECT_EQ(l.num_params, 0);
  ExpectEmptySection(l.params);
  ExpectEmptySection(l.deltas);
}

// These pointers stand beside the params and deltas sections in a record, so they are checked
// apart from ExpectNoBlocks: clearing the sections would not by itself clear them.
template <class Layer>
void ExpectNoWeightOrBias(const Layer& l) {
  EXPECT_EQ(l.weight, nullptr);
  EXPECT_EQ(l.weight_grad, nullptr);
  EXPECT_EQ(l.bias, nullptr);
  EXPECT_EQ(l.bias_grad, nullptr);
}

// The norm records scale by a gain where the affine and convolution records have a weight;
// otherwise this is the same check as ExpectNoWeightOrBias.
template <class Layer>
void ExpectNoGainOrBias(const Layer& l) {
  EXPECT_EQ(l.gain, nullptr);
  EXPECT_EQ(l.gain_grad, nullptr);
  EXPECT_EQ(l.bias, nullptr);
  EXPECT_EQ(l.bias_grad, nullptr);
}

// What each record kind stores at init, and how a loader leaves it.
template <class Layer>
struct Record;

// Each specialization maps the C functions of one record kind to the same five static names, which
// lets the typed tests below be written once. Load picks values that differ from the defaults,
// here LeakyReLU, 4 and 0.1, so a field that release forgets shows up in ExpectDefaults.
template <>
struct Record<Activation> {
  static int Init(Activation* l) { return activation_init(l); }
  static int Reset(Activation* l) { return activation_reset(l); }
  static int Release(Activation* l) { return activation_release(l); }
  static void Load(Activation* l) { LoadActivation(l, LeakyReLU, 4, 0.1f); }
  static void ExpectDefaults(const Activation& l) {
    ExpectHead(l, ActivationLayerType);
    EXPECT_EQ(l.activation_kind, ActivationKindNotSet);
    EXPECT_EQ(l.dim, 0);
    EXPECT_EQ(l.num_params, 0);
    EXPECT_EQ(l.neg_slope, 0.0f);
  }
};

// A free function rather than a member of Record, because LossWithAffine embeds an AffineTransform
// and has to restore the same defaults inside it. use_bias starts as true, so filling the record
// with zeros is not a valid init.
void ExpectAffineDefaults(const AffineTransform& l) {
  ExpectHead(l, AffineTransformLayerType);
  EXPECT_EQ(l.input_dim, 0);
  EXPECT_EQ(l.output_dim, 0);
  EXPECT_TRUE(l.use_bias);
  EXPECT_FALSE(l.normalize_weight);
  ExpectNoWeightOrBias(l);
  ExpectNoBlocks(l);
}

template <>
struct Record<AffineTransform> {
  static int Init(AffineTransform* l) { return affineTransform_init(l); }
  static int Reset(AffineTransform* l) { return affineTransform_reset(l); }
  static int Release(AffineTransform* l) { return affineTransform_release(l); }
  // Both flags are passed as true, so release has to bring normalize_weight back to false as well
  // as drop the blocks.
  static void Load(AffineTransform* l) { LoadAffine(l, 3, 4, true, true, {}); }
  static void ExpectDefaults(const AffineTransform& l) { ExpectAffineDefaults(l); }
};

template <>
struct Record<ConvolutionLayer> {
  static int Init(ConvolutionLayer* l) { return convolution_init(l); }
  static int Reset(ConvolutionLayer* l) { return convolution_reset(l); }
  static int Release(ConvolutionLayer* l) { return convolution_release(l); }
  static void Load(ConvolutionLayer* l) { LoadConvolution(l, {5, 4, 2, 3, 3, 2}, {}); }
  static void ExpectDefaults(const ConvolutionLayer& l) {
    ExpectHead(l, ConvolutionLayerType);
    EXPECT_EQ(l.loaded, 0);
    EXPECT_EQ(l.input_dim, 0);
    EXPECT_EQ(l.output_dim, 0);
    EXPECT_EQ(l.num_filter, 0);
    EXPECT_EQ(l.input_dim_x, 0);
    EXPECT_EQ(l.input_dim_y, 0);
    EXPECT_EQ(l.input_dim_channel, 0);
    EXPECT_EQ(l.patch_size_x, 0);
    EXPECT_EQ(l.patch_size_y, 0);
    // Strides and dilations start at 1, the neutral step, while the dimensions start at 0. As with
    // use_bias in the affine record, an init that zeroed the whole record would fail here.
    EXPECT_EQ(l.patch_stride_x, 1);
    EXPECT_EQ(l.patch_stride_y, 1);
    EXPECT_EQ(l.patch_dilation_x, 1);
    EXPECT_EQ(l.patch_dilation_y, 1);
    ExpectNoWeightOrBias(l);
    ExpectNoBlocks(l);
    // The workspace belongs to the convolution engine's side of the record. Release after a
    // forward pass has filled it is tested on its own in
    // ConvolutionReleaseFreesTheEngineWorkspace.
    EXPECT_EQ(l.conv_workspace.workspace, nullptr);
    EXPECT_EQ(l.conv_workspace.workspace_size, 0u);
    EXPECT_FALSE(l.conv_workspace.is_allocated);
  }
};

template <>
struct Record<Pool> {
  static int Init(Pool* l) { return pool_init(l); }
  static int Reset(Pool* l) { return pool_reset(l); }
  static int Release(Pool* l) { return pool_release(l); }
  static void Load(Pool* l) { LoadPool(l, MaxPool, {4, 4, 2, 2, 2, 2, 2}); }
  // index_mapping is the one pointer compared for a pool. The parameter count is compared directly
  // instead of through ExpectNoBlocks, which would also want params and deltas sections.
  static void ExpectDefaults(const Pool& l) {
    ExpectHead(l, PoolLayerType);
    EXPECT_EQ(l.loaded, 0);
    EXPECT_EQ(l.type, PoolTypeNotSet);
    EXPECT_EQ(l.index_mapping, nullptr);
    EXPECT_EQ(l.num_params, 0);
  }
};

template <>
struct Record<LayerNorm> {
  static int Init(LayerNorm* l) { return layerNorm_init(l); }
  static int Reset(LayerNorm* l) { return layerNorm_reset(l); }
  static int Release(LayerNorm* l) { return layerNorm_release(l); }
  // The gain and bias lists have four entries each, matching the 4 passed before them.
  static void Load(LayerNorm* l) { LoadLayerNorm(l, 6, 4, {1, 1, 1, 1}, {0, 0, 0, 0}); }
  static void ExpectDefaults(const LayerNorm& l) {
    ExpectHead(l, LayerNormLayerType);
    EXPECT_EQ(l.input_dim, 0);
    EXPECT_EQ(l.output_dim, 0);
    EXPECT_EQ(l.norm_dim, 0);
    ExpectNoGainOrBias(l);
    EXPECT_EQ(l.group_mean, nullptr);
    EXPECT_EQ(l.group_std, nullptr);
    ExpectNoBlocks(l);
  }
};

template <>
struct Record<BatchNorm> {
  static int Init(BatchNorm* l) { return batchNorm_init(l); }
  static int Reset(BatchNorm* l) { return batchNorm_reset(l); }
  static int Release(BatchNorm* l) { return batchNorm_release(l); }
  static void Load(BatchNorm* l) {
    LoadBatchNorm(l, {2, 3, 0.1f, true, {1, 1}, {0, 0}, {0, 0}, {1, 1}});
  }
  // Eight pointers have to be null: gain, bias and their gradients through ExpectNoGainOrBias,
  // then the batch statistics and the running statistics. A new buffer in the record needs a line
  // here, or a stale pointer after release goes unnoticed.
  static void ExpectDefaults(const BatchNorm& l) {
    ExpectHead(l, BatchNormLayerType);
    EXPECT_EQ(l.input_dim, 0);
    EXPECT_EQ(l.output_dim, 0);
    EXPECT_EQ(l.input_dim_len, 0);
    EXPECT_EQ(l.input_dim_channel, 0);
    EXPECT_EQ(l.momentum, 0.0f);
    ExpectNoGainOrBias(l);
    EXPECT_EQ(l.batch_mean, nullptr);
    EXPECT_EQ(l.batch_var, nullptr);
    EXPECT_EQ(l.running_mean, nullptr);
    EXPECT_EQ(l.running_var, nullptr);
    ExpectNoBlocks(l);
  }
};

template <>
struct Record<AMSoftmaxLoss> {
  static int Init(AMSoftmaxLoss* l) { return amSoftmaxLoss_init(l); }
  static int Reset(AMSoftmaxLoss* l) { return amSoftmaxLoss_reset(l); }
  static int Release(AMSoftmaxLoss* l) { return amSoftmaxLoss_release(l); }
  static void Load(AMSoftmaxLoss* l) { LoadAMSoftmaxLoss(l, 4, 30, 0.2f); }
  // loss_kind is already AMSoftmaxLossKind in an empty record, since this record stands for one
  // loss. LossWithAffine, which can exist without a loss, starts at NoLossKind instead.
  static void ExpectDefaults(const AMSoftmaxLoss& l) {
    ExpectHead(l, AMSoftmaxLossLayerType);
    EXPECT_EQ(l.loss_kind, AMSoftmaxLossKind);
    EXPECT_EQ(l.input_dim, 0);
    EXPECT_EQ(l.output_dim, 0);
    EXPECT_EQ(l.s, 0.0f);
    EXPECT_EQ(l.m, 0.0f);
  }
};

template <>
struct Record<LossWithAffine> {
  static int Init(LossWithAffine* l) { return lossWithAffine_init(l); }
  static int Reset(LossWithAffine* l) { return lossWithAffine_reset(l); }
  static int Release(LossWithAffine* l) { return lossWithAffine_release(l); }
  static void Load(LossWithAffine* l) { LoadLossWithAffine(l, 3, 4, {}, true, 30, 0.2f); }
  // The defaults reach into the nested parts: the embedded affine record has its own type code and
  // flag, the two score features must be empty, and the loss pointer must be null. Resetting just
  // the outer fields would leave the nested pointers dangling after a release.
  static void ExpectDefaults(const LossWithAffine& l) {
    ExpectHead(l, LossWithAffineLayerType);
    EXPECT_EQ(l.loss_kind, NoLossKind);
    EXPECT_EQ(l.input_dim, 0);
    EXPECT_EQ(l.affine_output_dim, 0);
    EXPECT_EQ(l.output_dim, 0);
    EXPECT_EQ(l.num_params, 0);
    EXPECT_EQ(l.affine_reinit, AffineReInitNone);
    EXPECT_EQ(l.loss, nullptr);
    ExpectAffineDefaults(l.affineTransform);
    ExpectEmptyFloatFeature(l.scores);
    ExpectEmptyFloatFeature(l.scores_grad);
  }
};

// Scribble sets every byte to 0xA5, which makes all pointers non-null and all counts nonzero. Init
// and reset therefore have to store without looking at the old contents; one that tried to free an
// old pointer first would pass garbage to the allocator.
template <class Layer>
class LayerRecordTest : public TrackedTest {
 protected:
  using R = Record<Layer>;
  // A record full of garbage, as the tracker hands it out.
  static void Scribble(Layer* l) { std::memset(static_cast<void*>(l), 0xA5, sizeof(*l)); }
};

// googletest calls GetName with each type of the list to build readable test names. The last kind
// is reached by falling through, so a type added to RecordKinds without its own branch would be
// reported under LossWithAffine too.
struct RecordNames {
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, Activation>) return "Activation";
    if (std::is_same_v<T, AffineTransform>) return "AffineTransform";
    if (std::is_same_v<T, ConvolutionLayer>) return "ConvolutionLayer";
    if (std::is_same_v<T, Pool>) return "Pool";
    if (std::is_same_v<T, LayerNorm>) return "LayerNorm";
    if (std::is_same_v<T, BatchNorm>) return "BatchNorm";
    if (std::is_same_v<T, AMSoftmaxLoss>) return "AMSoftmaxLoss";
    return "LossWithAffine";
  }
};

using RecordKinds = ::testing::Types<Activation, AffineTransform, ConvolutionLayer, Pool, LayerNorm,
                                     BatchNorm, AMSoftmaxLoss, LossWithAffine>;
// This has to come before the TYPED_TESTs that use the suite. A new record kind needs a Record
// specialization, an entry in RecordKinds and a name in RecordNames.
TYPED_TEST_SUITE(LayerRecordTest, RecordKinds, RecordNames);

TYPED_TEST(LayerRecordTest, InitAndResetStoreTheDefaultsOverAnyContents) {
  using R = typename TestFixture::R;
  TypeParam layer;
  this->Scribble(&layer);
  EXPECT_EQ(R::Init(&layer), 1);
  R::ExpectDefaults(layer);
  // The record is filled with garbage again, otherwise reset could do nothing and still pass on
  // the values that init had just stored.
  this->Scribble(&layer);
  EXPECT_EQ(R::Reset(&layer), 1);
  R::ExpectDefaults(layer);
}

TYPED_TEST(LayerRecordTest, ReleasingAnInitialisedRecordFreesNothingAndMayBeRepeated) {
  using R = typename TestFixture::R;
  TypeParam layer;
  R::Init(&layer);
  // The result is not compared here, because it depends on the kind: a LossWithAffine without a
  // loss returns 0 from release.
  R::Release(&layer);
  R::ExpectDefaults(layer);
  R::Release(&layer);
  R::ExpectDefaults(layer);
}

// The tracker holds nothing afterwards (TearDown), however often a record is
// loaded and released.
TYPED_TEST(LayerRecordTest, ReleaseFreesWhatALoadedRecordOwnsAndRestoresTheDefaults) {
  using R = typename TestFixture::R;
  TypeParam layer;
  R::Init(&layer);
  // The second round loads straight into the released record with no init in between, so release
  // has to leave it fit for loading and not merely free its blocks.
  for (int round = 0; round < 2; ++round) {
    R::Load(&layer);
    R::Release(&layer);
    R::ExpectDefaults(layer);
  }
  R::Release(&layer);
}

class NnetLayersTest : public TrackedTest {};

TEST_F(NnetLayersTest, ConvolutionReleaseFreesTheEngineWorkspace) {
  // The engine has to be up before the forward pass. The inner scope makes the record and both
  // features go away before fastnet_deinit takes it down again.
  fastnet_init();
  {
    Owned<ConvolutionLayer> conv;
    LoadConvolution(conv.get(), {5, 4, 2, 3, 3, 2}, {});
    FloatFeature in(1, conv->input_dim);
    in.fill(1.0f);
    FloatFeature out(1, conv->output_dim);
    convolution_forward_nnpack(conv.get(), in.get(), out.get(), false);
    // An assertion, because the checks after the release would prove nothing if the forward pass
    // had not allocated a workspace.
    ASSERT_NE(conv->conv_workspace.workspace, nullptr);
    convolution_release(conv.get());
    EXPECT_EQ(conv->conv_workspace.workspace, nullptr);
    EXPECT_FALSE(conv->conv_workspace.is_allocated);
  }
  fastnet_deinit();
}

// The result of this release is not a success code like the 1 from init: it is 1 when a loss was
// freed and 0 otherwise. The second release of with_loss returns 0 because the first one cleared
// the loss pointer.
TEST_F(NnetLayersTest, LossWithAffineReleaseReportsWhetherItFreedALoss) {
  Owned<LossWithAffine> with_loss, without_loss;
  LoadLossWithAffine(with_loss.get(), 2, 3, {}, true, 30, 0.2f);
  LoadLossWithAffine(without_loss.get(), 2, 3, {}, false, 0, 0);
  EXPECT_EQ(lossWithAffine_release(with_loss.get()), 1);
  EXPECT_EQ(lossWithAffine_release(without_loss.get()), 0);
  EXPECT_EQ(lossWithAffine_release(with_loss.get()), 0);
}

TEST_F(NnetLayersTest, SectionResetForgetsTheBlockReleaseFreesIt) {
  FloatDataSection params, deltas;
  AllocSection(&params, 4);
  AllocSection(&deltas, 4);
  // Reset clears length and pointer without freeing, so the test keeps the address. Without it the
  // block could not be given back and the tracker would report it.
  float* const kept = params.data;
  parameter_reset(&params);
  ExpectEmptySection(params);
  // The kept block is put back in the section, so that release has something to free.
  params = {4, kept};
  parameter_release(&params);
  EXPECT_EQ(params.data, nullptr);
  parameterDelta_release(&deltas);
  EXPECT_EQ(deltas.data, nullptr);
  parameterDelta_reset(&deltas);
  ExpectEmptySection(deltas);
}

// layer_type holds the affine code, so it cannot tell an NllLoss from an AffineTransform. The
// record owns no blocks in this test, which is why it runs without the tracker fixture.
TEST(NnetNllLossTest, InitStoresCodeTwoAndClearsTheFlag) {
  NllLoss loss;
  loss.training_mode = true;
  EXPECT_EQ(nllLoss_init(&loss), 1);
  EXPECT_EQ(loss.layer_type, AffineTransformLayerType);
  EXPECT_FALSE(loss.training_mode);
  // The flag is raised once more because init has just cleared it; otherwise the check after
  // release would pass whatever release did.
  loss.training_mode = true;
  nllLoss_release(&loss);
  EXPECT_FALSE(loss.training_mode);
  nllLoss_reset(&loss);
  EXPECT_FALSE(loss.training_mode);
}

}  // namespace
}  // namespace kiv::test
