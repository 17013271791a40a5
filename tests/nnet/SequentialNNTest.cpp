// The sequential network: loading (dimension chain, layer limit, refusals),
// writing (the generator's bytes again), forward passes within the batch
// capacity, the backward pass and its buffers, patches and the training drivers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nnet/FastNet.h"
#include "nnet/NnetForward.h"
#include "nnet/NnetIO.h"
#include "nnet/SequentialNN.h"
#include "support/LogCapture.h"
#include "support/NnetFiles.h"
#include "support/NnetFixtures.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

constexpr char kTag[] = "kivwordspot[---]";
// 40 x 120 = 4800 values per sample, which is the input_dim the generated networks load with.
// Inputs of this width fit those networks only; the small hand-written networks below need their
// own.
constexpr uint32_t kUtterance = 40 * 120;

// A network that releases itself.
class Net {
 public:
  // The constructor and destructor bracket the raw struct, so a test may stop at a failed
  // assertion or leave a load half done and the layers are still released. Copying is deleted
  // because two copies would release the same pointers.
  Net() { init_sequentialNN(&net_); }
  ~Net() { release_sequentialNN(&net_); }
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;
  SequentialNN* get() { return &net_; }
  SequentialNN* operator->() { return &net_; }

  // The thrown check text of loading bytes; empty when the load succeeds.
  std::string Load(const std::string& bytes, bool binary) {
    // The stream lives only for this call. A refused load leaves the network as the loader left
    // it, and tests look at that state through get() or the arrow.
    ByteStream in(bytes);
    return LogicErrorText([&] { load_sequentialNN_from_text_file(&net_, in.get(), binary); });
  }

  std::string Dump(bool binary) {
    return Written([&](FILE* f) { return dump_sequentialNN_text_file(&net_, f, binary); });
  }

  // The network output of the batch.
  std::vector<float> Forward(const FloatFeature& input) {
    // The output is sized from the network's own output_dim, so a load must have succeeded first.
    // The pass also fills the layer buffers, which is why the backward tests call this and ignore
    // the result.
    FloatFeature out(input.get()->batch_size, static_cast<uint32_t>(net_.output_dim));
    forward_sequentialNN_copy(&net_, input.get(), out.get(), 0);
    return out.values();
  }

 private:
  SequentialNN net_;
};

// Seeded values in [-1, 1), the same on every platform.
void FillSeeded(FloatFeature* f, uint32_t seed) {
  // A 64-bit linear congruential step; unsigned overflow wraps by definition, so the sequence does
  // not depend on the platform. The seed is mixed into the start state, so the same seed gives the
  // same values.
  uint64_t state = 0x243F6A8885A308D3ull ^ seed;
  float* data = f->data();
  for (size_t i = 0; i < f->size(); ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 24 bits give an integer from 0 to 16777215. Dividing by 2^23 maps it to [0, 2) and
    // subtracting 1 to [-1, 1): 12582912 becomes 1.5, then 0.5. With 24 bits each result fits a
    // float exactly, so the cast does not round.
    data[i] = static_cast<float>(static_cast<double>(state >> 40) / 8388608.0 - 1.0);
  }
}

// One dim serves as output and input, so blocks of equal dim chain. The space before the newline
// matters: the writer tests compare this text with the library's output byte for byte.
std::string ActBlock(const std::string& name, int dim) {
  return "<" + name + ">\n<OutputDim> " + std::to_string(dim) + " <InputDim> " +
         std::to_string(dim) + " \n</" + name + ">\n";
}

// An affine block written by the library's writer: rows of weights, no bias.
std::string AffineBlock(int32_t outputs, int32_t inputs, const std::vector<float>& weights,
                        bool binary = false) {
  // Weights run row by row, one row per output: {1, 2, 0, 0, 1, -1} with 2 outputs and 3 inputs is
  // [[1, 2, 0], [0, 1, -1]]. The block starts with the 17 characters of its tag, which the patch
  // tests cut off because the patch reader takes the tag as an argument.
  Owned<AffineTransform> affine;
  LoadAffine(affine.get(), outputs, inputs, false, false, weights);
  return Written(
      [&](FILE* f) { return affineTransform_dump_text_file(affine.get(), f, binary, "<AffineTransform>"); });
}

// The blocks are joined unchecked, so the loading tests can also put broken or unknown blocks
// between the network tags.
std::string Network(const std::vector<std::string>& blocks) {
  std::string text = "<Nnet>\n";
  for (const std::string& b : blocks) text += b;
  return text + "</Nnet>\n";
}

// The tracker and the convolution engine, both up for each test.
using SequentialNNTest = FastnetTrackedTest;

// ---------------------------------------------------------------------------
// Loading

TEST_F(SequentialNNTest, GeneratedNetworksLoadWithTheirShapes) {
  // Each sum lists the parameters layer by layer; for tiny it is 153600 + 32 + 512 + 16 = 154160.
  // max_dim is the largest dimension anywhere in the chain: 8 x 38 x 118 = 35696 for small, but
  // the 4800 of the input for tiny, whose later layers are narrower.
  const struct {
    const char* kind;
    int32_t layers, output_dim, max_dim, params_size;
  } cases[] = {
      // 8 x (9 + 1), 2 x 8, 16 x (72 + 1), 2 x 16, 3584 x 128 + 128, 128 x 128 + 128.
      {"small", 11, 128, 8 * 38 * 118, 80 + 16 + 1168 + 32 + 458880 + 16512},
      {"heavy", 15, 128, 16 * 38 * 118, 160 + 32 + 4640 + 64 + 18496 + 128 + 319616 + 16512},
      {"tiny", 3, 16, 4800, 4800 * 32 + 32 + 32 * 16 + 16},
      {"all-blocks", 14, 16, 4800, 40 + 8 + 8 + 1044 * 64 + 2080 + 1056 + 528},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Net net;
    ASSERT_EQ(net.Load(GeneratedNetwork(c.kind, 1), true), "");
    EXPECT_EQ(net->numLayer, c.layers);
    EXPECT_EQ(net->input_dim, 4800);
    EXPECT_EQ(net->input_dim_wo_splice, 4800);
    EXPECT_EQ(net->output_dim, c.output_dim);
    EXPECT_EQ(net->max_dim, c.max_dim);
    EXPECT_EQ(net->params_size, c.params_size);
    // The count worked out on request must agree with the field filled at load, since callers size
    // their parameter arrays by it.
    int params_size = 0;
    cal_params_size_sequentialNN(net.get(), &params_size);
    EXPECT_EQ(params_size, c.params_size);
    // Every buffer holds 10 samples of its dimension.
    for (int32_t i = 0; i < net->numLayer; ++i) {
      // layer_output has one entry more than there are layers: entry 0 is the network input and
      // entry i + 1 the output of layer i.
      int out = 0;
      get_output_dim(&out, net.get(), i);
      EXPECT_EQ(net->layer_output[i + 1]._alloc_mem_size, 10u * out * sizeof(float)) << i;
    }
    // The backward pass sends the gradients of different layers through the same two buffers, so
    // each must hold the widest one. For small that is 10 x 35696 floats.
    EXPECT_EQ(net->grad_buffer_b._alloc_mem_size, 10u * c.max_dim * sizeof(float));
  }
}

TEST_F(SequentialNNTest, OneAffineLayerHasTwoBuffers) {
  // The smallest chain still has an input and an output buffer. The gradient buffers follow the
  // 4800 inputs and not the 128 outputs, because the backward pass ends with a gradient as wide as
  // the input.
  Net net;
  ASSERT_EQ(net.Load(Network({AffineBlock(128, 4800, {}, true)}), true), "");
  EXPECT_EQ(net->layer_output[0]._alloc_mem_size, 10u * 4800 * sizeof(float));
  EXPECT_EQ(net->layer_output[1]._alloc_mem_size, 10u * 128 * sizeof(float));
  EXPECT_EQ(net->max_dim, 4800);
  EXPECT_EQ(net->grad_buffer_a._alloc_mem_size, 10u * 4800 * sizeof(float));
}

TEST_F(SequentialNNTest, LayerDimensionsMustChain) {
  LogCapture log;
  Net net;
  // Layer 0 puts out 128 values and layer 1 takes 100, so the chain breaks at index 1, the number
  // the log line reports.
  EXPECT_EQ(net.Load(Network({ActBlock("ReLU", 128), ActBlock("ReLU", 100)}), false),
            "(input_dim == output_dim_prev_layer)");
  const std::vector<std::string> lines = log.texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "kivwordspot[---]: [Error] input_dim(=100) of layer 1 != output_dim(=128) of previous "
            "layer!\n\n");
  EXPECT_TRUE(IsCheckLine(lines[1], kTag, "(input_dim == output_dim_prev_layer)",
                          "src/nnet/SequentialNN.cpp", "load_sequentialNN_from_text_file"));
  // Both layers were appended; the network's release frees them.
  EXPECT_EQ(net->numLayer, 2);
}

TEST_F(SequentialNNTest, SixtyFourLayersLoadAndASixtyFifthIsRefusedUnread) {
  // Every block maps 4 values to 4, so the chain check cannot fail and the layer limit is the only
  // thing that can refuse.
  std::vector<std::string> blocks(64, ActBlock("ReLU", 4));
  {
    Net net;
    ASSERT_EQ(net.Load(Network(blocks), false), "");
    EXPECT_EQ(net->numLayer, 64);
  }
  blocks.push_back(ActBlock("Sigmoid", 4));
  LogCapture log;
  Net net;
  // The stream is opened here and not through Net::Load, because its read position is examined
  // after the refusal.
  ByteStream in(Network(blocks));
  EXPECT_EQ(LogicErrorText([&] { load_sequentialNN_from_text_file(net.get(), in.get(), false); }),
            "(net->numLayer <= 64)");
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_TRUE(IsCheckLine(log.texts()[0], kTag, "(net->numLayer <= 64)", "src/nnet/SequentialNN.cpp",
                          "append_layer_from_text_file"));
  EXPECT_EQ(net->numLayer, 64);
  // Nothing past the 65th tag was read.
  EXPECT_EQ(in.Rest().substr(0, 13), "\n<OutputDim> ");
}

TEST_F(SequentialNNTest, MalformedNetworkBlocksAreRefused) {
  const std::string relu = ActBlock("ReLU", 2);
  // Each row breaks one thing and names the check that must catch it. With no layer, the end tag
  // follows at once and input_dim is never set to a positive value. The overlong tag has 202
  // characters with its brackets and must be refused rather than overrun the tag buffer.
  const struct {
    const char* name;
    std::string bytes;
    std::string thrown;
  } cases[] = {
      {"no layer", Network({}), "(net->input_dim > 0)"},
      {"no network tag", "<Net>\n" + relu + "</Net>\n", "(rtn_val == 1 && strcmp(tag, \"<Nnet>\") == 0)"},
      {"empty stream", "", "(rtn_val == 1 && strcmp(tag, \"<Nnet>\") == 0)"},
      {"loss block inside", Network({relu, "<LossWithAffine>\n"}), "(false)"},
      {"unknown block", Network({"<Tanh>\n"}), "(false)"},
      // The last tag is handed on once more and its loader fails its first read.
      {"no end tag", "<Nnet>\n" + relu, "(fscanf(modelFile, \" <OutputDim> %d\", &dim) == 1)"},
      {"overlong tag", "<Nnet>\n<" + std::string(200, 'R') + ">\n", "(nnet_token_fits(tag, sizeof(tag)))"},
      // A layer refused after its blocks were allocated: released by the appender.
      {"layer cut short", Network({"<AffineTransform> <OutputDim> 2 <InputDim> 2 <UseBias> True "
                                   "<NormalizeWeight> False <Weight> [ [ 1 2 ] [ 3 4 ] ] <Bias> [ 1"}),
       "(fscanf(file, \" %f\", arr + i) == 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh network per case, since a load demands an empty one and a failed load may leave
    // layers behind.
    Net net;
    EXPECT_EQ(net.Load(c.bytes, false), c.thrown);
  }

  LogCapture log;
  Net net;
  EXPECT_EQ(net.Load(Network({relu, "<LossWithAffine>\n"}), false), "(false)");
  // Further lines may follow the first, so only a minimum is asserted before indexing. The ReLU
  // took index 0, hence layer 1 in the message.
  ASSERT_GE(log.texts().size(), 1u);
  EXPECT_EQ(log.texts()[0], "kivwordspot[---]: [Error] Unknown layer type(=<LossWithAffine>) in layer 1 \n\n");
  // The end tag is not a layer, and the appender must refuse it by its text alone; the null stream
  // would not survive a read.
  EXPECT_EQ(LogicErrorText([&] { append_layer_from_text_file(net.get(), nullptr, false, "</Nnet>"); }),
            "(strcmp(tag, \"</Nnet>\") != 0)");
}

TEST_F(SequentialNNTest, MalformedGeneratedFilesAreRefused) {
  // These files go through the binary loader, while the hand-written ones above take the text
  // path. The bad files differ in how far the loader gets: an overlong tag fails at the tag,
  // whereas a wrong output dimension fails only against the one calculated from the block.
  const struct {
    const char* kind;
    const char* thrown;
  } cases[] = {
      {"bad-output-dim", "(output_dim == calculated_output_dim)"},
      {"truncated", "(fscanf(modelFile, \" %s\", end_tag) > 0)"},
      {"overlong-tag", "(nnet_token_fits(tag, sizeof(tag)))"},
      {"too-many-layers", "(net->numLayer <= 64)"},
      {"huge-dims", "(num_params <= kNnetMaxParams)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Net net;
    EXPECT_EQ(net.Load(GeneratedNetwork(c.kind, 3), true), c.thrown);
  }
}

TEST_F(SequentialNNTest, NetworkMustBeEmptyToLoad) {
  Net net;
  ASSERT_EQ(net.Load(Network({ActBlock("ReLU", 2)}), false), "");
  // The second load is refused before it can replace layers that are still owned. The expected
  // text contains __null because GCC and Clang define NULL that way and the macro is expanded
  // before the condition becomes a string.
  EXPECT_EQ(net.Load(Network({ActBlock("ReLU", 2)}), false),
            "(net->numLayer == 0 && net->layer_output == __null)");
}

// ---------------------------------------------------------------------------
// Writing and forward passes

TEST_F(SequentialNNTest, WriterReproducesTheGeneratorAndOutputsSurviveTheRoundTrip) {
  for (const char* kind : {"small", "heavy", "tiny", "all-blocks"}) {
    for (unsigned seed : {1u, 2u}) {
      SCOPED_TRACE(std::string(kind) + " seed " + std::to_string(seed));
      const std::string file = GeneratedNetwork(kind, seed);
      Net first;
      ASSERT_EQ(first.Load(file, true), "");
      const std::string dumped = first.Dump(true);
      // Comparing inside EXPECT_TRUE keeps a failure to one sentence; EXPECT_EQ would print both
      // binary strings.
      EXPECT_TRUE(dumped == NetworkBlockOf(file)) << "the writer differs from the generator";

      // Eight samples is the most that max pooling accepts, so one batch size serves all four
      // kinds.
      FloatFeature input(8, kUtterance);
      FillSeeded(&input, seed);
      const std::vector<float> expected = first.Forward(input);
      Net second;
      ASSERT_EQ(second.Load(dumped, true), "");
      const std::vector<float> got = second.Forward(input);
      ASSERT_EQ(got.size(), expected.size());
      // The binary form keeps the weights bit for bit, so the outputs must match in every bit and
      // not just within a tolerance.
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    }
  }
}

TEST_F(SequentialNNTest, TextFormKeepsOutputsToItsPrecision) {
  Net first;
  ASSERT_EQ(first.Load(GeneratedNetwork("tiny", 5), true), "");
  Net second;
  ASSERT_EQ(second.Load(first.Dump(false), false), "");
  FloatFeature input(3, kUtterance);
  FillSeeded(&input, 9);
  const std::vector<float> expected = first.Forward(input);
  const std::vector<float> got = second.Forward(input);
  // Decimal text may round the weights, so the outputs are compared within 1e-5 here, unlike the
  // binary round trip.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-5f) << i;
}

TEST_F(SequentialNNTest, SeedsGiveDistinctNetworks) {
  Net a, b;
  ASSERT_EQ(a.Load(GeneratedNetwork("small", 1), true), "");
  ASSERT_EQ(b.Load(GeneratedNetwork("small", 2), true), "");
  FloatFeature input(1, kUtterance);
  FillSeeded(&input, 4);
  EXPECT_NE(a.Forward(input), b.Forward(input));
  // The same seed must give the same bytes; otherwise the difference above could come from an
  // unstable generator and not from the seed.
  EXPECT_EQ(GeneratedNetwork("small", 1), GeneratedNetwork("small", 1));
}

TEST_F(SequentialNNTest, BatchCapacity) {
  Net tiny;
  ASSERT_EQ(tiny.Load(GeneratedNetwork("tiny", 1), true), "");
  FloatFeature ten(10, kUtterance);
  FillSeeded(&ten, 1);
  EXPECT_EQ(tiny.Forward(ten).size(), 10u * 16);
  FloatFeature eleven(11, kUtterance);
  // The caller's output has room for 11 samples, so the check that fires concerns the network's
  // own buffers, which hold 10.
  FloatFeature out(11, 16);
  EXPECT_EQ(LogicErrorText([&] { forward_sequentialNN_copy(tiny.get(), eleven.get(), out.get(), 0); }),
            "(out->_alloc_mem_size >= GetFloat32ArrSize(batch_size * frame_num * dim))");

  // Max pooling keeps its winners for 8 samples.
  Net small;
  ASSERT_EQ(small.Load(GeneratedNetwork("small", 1), true), "");
  FloatFeature eight(8, kUtterance);
  FillSeeded(&eight, 2);
  EXPECT_EQ(small.Forward(eight).size(), 8u * 128);
  // Nine samples fit the 10-sample buffers, so it is the pooling limit that refuses them and not
  // the capacity check.
  FloatFeature nine(9, kUtterance);
  FloatFeature out9(9, 128);
  EXPECT_EQ(LogicErrorText([&] { forward_sequentialNN_copy(small.get(), nine.get(), out9.get(), 0); }),
            "(in->batch_size <= 8)");
}

TEST_F(SequentialNNTest, ForwardChecksItsFeatures) {
  Net empty;
  FloatFeature any(1, 4);
  // One feature stands for both input and output with a size that fits nothing: the test for an
  // empty network has to come before the feature checks.
  EXPECT_EQ(LogicErrorText([&] { forward_sequentialNN_copy(empty.get(), any.get(), any.get(), 0); }),
            "(numLayer > 0)");

  Net net;
  ASSERT_EQ(net.Load(Network({AffineBlock(2, 3, {1, 0, 0, 0, 1, 0})}), false), "");
  FloatFeature wide(1, 4);
  FloatFeature out(1, 2);
  EXPECT_EQ(LogicErrorText([&] { forward_sequentialNN_copy(net.get(), wide.get(), out.get(), 0); }),
            "(input_dim == net->input_dim)");
  // The dimension of 3 is right and only the frame count of 2 is wrong, which isolates that check.
  // This is a raw Feature, so it is released by hand once the call has thrown.
  Feature frames;
  InitFloat32Feature(&frames, 1, 2, 3);
  EXPECT_EQ(LogicErrorText([&] { forward_sequentialNN_copy(net.get(), &frames, out.get(), 0); }),
            "(input->frame_num == 1)");
  ReleaseFloat32Feature(&frames);
  FloatFeature input(1, 3, {5, 6, 7});
  // One output value where the network gives 2. Both entry points must refuse it, since either
  // would write past the caller's buffer.
  FloatFeature narrow(1, 1);
  EXPECT_EQ(LogicErrorText([&] { forward_sequentialNN_copy(net.get(), input.get(), narrow.get(), 0); }),
            "((i32) output_feature->dim == net->output_dim)");
  EXPECT_EQ(LogicErrorText([&] { forward_sequentialNN_accumulate(net.get(), input.get(), narrow.get(), 0); }),
            "((i32) output_feature->dim == net->output_dim)");
}

TEST_F(SequentialNNTest, CopyAndAccumulateForms) {
  Net net;
  ASSERT_EQ(net.Load(Network({AffineBlock(2, 3, {1, 2, 0, 0, 1, -1}), ActBlock("ReLU", 2)}), false), "");
  // Sample (1, 1, 1) gives 1 + 2 = 3 and 1 - 1 = 0. Sample (-1, 0, 2) gives -1 and -2, which ReLU
  // turns into zeros. Accumulating adds the same result to give 6, and copying again overwrites it
  // with 3.
  FloatFeature input(2, 3, {1, 1, 1, -1, 0, 2});
  FloatFeature out(2, 2);
  forward_sequentialNN_copy(net.get(), input.get(), out.get(), 0);
  EXPECT_EQ(out.values(), (std::vector<float>{3, 0, 0, 0}));
  forward_sequentialNN_accumulate(net.get(), input.get(), out.get(), 0);
  EXPECT_EQ(out.values(), (std::vector<float>{6, 0, 0, 0}));
  // The network's own input buffer as the input.
  forward_sequentialNN_copy(net.get(), &net->layer_output[0], out.get(), 0);
  EXPECT_EQ(out.values(), (std::vector<float>{3, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Backward pass

// W1 = [[1, 2, 0], [0, 1, -1]], W2 = [[1, 1], [2, -1]], W3 = [[3, 1]]; no biases.
std::vector<std::string> LinearLayers(int count) {
  // The chain runs 3 to 2 to 2 to 1, and the first count layers are kept. Pass 1 to 3: a larger
  // count would only append empty strings. Without biases or activations, the gradients are plain
  // products of transposed matrices that can be checked by hand.
  std::vector<std::string> blocks = {AffineBlock(2, 3, {1, 2, 0, 0, 1, -1}),
                                     AffineBlock(2, 2, {1, 1, 2, -1}), AffineBlock(1, 2, {3, 1})};
  blocks.resize(static_cast<size_t>(count));
  return blocks;
}

std::vector<float> Values(const Feature& f) {
  // The length follows the feature's current size and not its allocated capacity, so stale values
  // beyond the current batch are left out.
  return {f.data.float32, f.data.float32 + static_cast<size_t>(f.batch_size) * f.frame_num * f.dim};
}

TEST_F(SequentialNNTest, BackwardEndsInTheBufferOfItsParity) {
  {
    // Even: W1' W2' (1, 0.5) = W1' (2, 0.5) = (2, 4.5, -0.5) in grad_buffer_b.
    Net net;
    ASSERT_EQ(net.Load(Network(LinearLayers(2)), false), "");
    FloatFeature x(1, 3, {1, 1, 1});
    // The forward pass must come first: the backward pass checks its batch against the last output
    // and multiplies by the inputs kept in the layer buffers.
    net.Forward(x);
    FloatFeature dy(1, 2, {1, 0.5f});
    backward_sequentialNN(net.get(), dy.get(), 0);
    EXPECT_EQ(Values(net->grad_buffer_b), (std::vector<float>{2, 4.5f, -0.5f}));
    // The other buffer still holds the gradient between the two layers: W2' (1, 0.5) = (1 + 1, 1 -
    // 0.5) = (2, 0.5). The last layer writes to grad_buffer_a and the next to grad_buffer_b, and
    // so on in turn.
    EXPECT_EQ(Values(net->grad_buffer_a), (std::vector<float>{2, 0.5f}));
  }
  {
    // Odd: W1' W2' W3' (2) = W1' W2' (6, 2) = W1' (10, 4) = (10, 24, -4) in grad_buffer_a.
    Net net;
    ASSERT_EQ(net.Load(Network(LinearLayers(3)), false), "");
    FloatFeature x(1, 3, {1, 1, 1});
    net.Forward(x);
    // The gradient may already stand in grad_buffer_b.
    SetSizeFloat32Feature(&net->grad_buffer_b, 1, 1, 1);
    // Starting in grad_buffer_b works because the last layer writes to grad_buffer_a first; b is
    // overwritten only after the gradient in it has been used.
    net->grad_buffer_b.data.float32[0] = 2;
    backward_sequentialNN(net.get(), &net->grad_buffer_b, 0);
    EXPECT_EQ(Values(net->grad_buffer_a), (std::vector<float>{10, 24, -4}));
    // The first layer's weight gradient is its output gradient times the input.
    const auto* first = static_cast<const AffineTransform*>(net->layer[0]);
    EXPECT_EQ(std::vector<float>(first->weight_grad, first->weight_grad + 6),
              (std::vector<float>{10, 10, 10, 4, 4, 4}));
  }
}

TEST_F(SequentialNNTest, BackwardGradientMustMatchTheOutput) {
  Net net;
  ASSERT_EQ(net.Load(Network(LinearLayers(2)), false), "");
  FloatFeature x(2, 3);
  net.Forward(x);
  // Here the batch of 2 is right and only the dimension is wrong; the next feature has it the
  // other way round, so each check is reached on its own.
  FloatFeature wrong_dim(2, 3);
  EXPECT_EQ(LogicErrorText([&] { backward_sequentialNN(net.get(), wrong_dim.get(), 0); }),
            "((i32) output_grad->dim == net->output_dim)");
  FloatFeature wrong_batch(1, 2);
  EXPECT_EQ(LogicErrorText([&] { backward_sequentialNN(net.get(), wrong_batch.get(), 0); }),
            "(output_grad->batch_size == net->layer_output[net->numLayer].batch_size)");
}

TEST_F(SequentialNNTest, TrainingDrivers) {
  Net net;
  ASSERT_EQ(net.Load(GeneratedNetwork("tiny", 2), true), "");
  std::vector<float> before(static_cast<size_t>(net->params_size));
  get_params_sequentialNN(net.get(), before.data(), false);
  // Layer by layer in order: affine 0's weights and bias, then affine 2's.
  const auto* first = static_cast<const AffineTransform*>(net->layer[0]);
  const auto* last = static_cast<const AffineTransform*>(net->layer[2]);
  EXPECT_EQ(std::memcmp(before.data(), first->params.data, sizeof(float) * first->num_params), 0);
  EXPECT_EQ(std::memcmp(before.data() + first->num_params, last->params.data,
                        sizeof(float) * last->num_params),
            0);

  FloatFeature x(4, kUtterance);
  FillSeeded(&x, 3);
  // Gradients are cleared first so that those read back below come from this one backward pass.
  zero_grad_sequentialNN(net.get());
  net.Forward(x);
  FloatFeature dy(4, 16);
  dy.fill(0.25f);
  backward_sequentialNN(net.get(), dy.get(), 0);
  std::vector<float> grads(before.size());
  get_params_sequentialNN(net.get(), grads.data(), true);
  // The step check below would also hold if every gradient were zero, so more than a quarter of
  // them must be nonzero for it to mean anything.
  size_t nonzero = 0;
  for (float g : grads) nonzero += g != 0.0f;
  EXPECT_GT(nonzero, grads.size() / 4);

  // One fused step per parameter: no layer stepped twice or skipped.
  step_SGD_sequentialNN(net.get(), 0.125f);
  std::vector<float> after(before.size());
  get_params_sequentialNN(net.get(), after.data(), false);
  for (size_t i = 0; i < after.size(); ++i) {
    // The reference uses the gradients copied before the step. A layer stepped twice would be off
    // by another 0.125 x gradient, and a skipped one would keep its old value. The assertion stops
    // at the first mismatch instead of reporting up to 154160.
    ASSERT_EQ(after[i], std::fma(-grads[i], 0.125f, before[i])) << i;
  }
  zero_grad_sequentialNN(net.get());
  get_params_sequentialNN(net.get(), grads.data(), true);
  EXPECT_EQ(grads, std::vector<float>(grads.size(), 0.0f));
}

TEST_F(SequentialNNTest, TrainingFlagReachesEveryLayer) {
  Net net;
  ASSERT_EQ(net.Load(GeneratedNetwork("all-blocks", 1), true), "");
  // Every layer is read through Activation whatever its real type, which works only while all
  // layer records start with the same two fields. A record with another head would make this read
  // an unrelated value.
  const auto flags = [&] {
    std::vector<bool> out;
    for (int32_t i = 0; i < net->numLayer; ++i) {
      // The flag follows the type code at the head of every record.
      out.push_back(reinterpret_cast<const Activation*>(net->layer[i])->training_mode);
    }
    return out;
  };
  // The batch-norm block says Training False.
  EXPECT_EQ(flags(), std::vector<bool>(14, false));
  set_training_mode_sequentialNN(net.get(), true);
  EXPECT_EQ(flags(), std::vector<bool>(14, true));
  set_training_mode_sequentialNN(net.get(), false);
  EXPECT_EQ(flags(), std::vector<bool>(14, false));
}

// ---------------------------------------------------------------------------
// Patches

TEST_F(SequentialNNTest, PatchReplacesALayerOfTheSameKindAndShape) {
  Net net;
  ASSERT_EQ(net.Load(Network({AffineBlock(2, 3, {1, 2, 0, 0, 1, -1}), ActBlock("ReLU", 2),
                              AffineBlock(2, 2, {1, 0, 0, 1})}),
                     false),
            "");
  FloatFeature x(1, 3, {1, 1, 1});
  EXPECT_EQ(net.Forward(x), (std::vector<float>{3, 0}));

  // The address is kept to show that a patch changes the layer's contents and not the pointer, so
  // pointers held elsewhere stay valid.
  void* const relu = net->layer[1];
  {
    // The stream starts after the opening tag, which is passed separately and decides which reader
    // is used.
    ByteStream in("<OutputDim> 2 <InputDim> 2 <NegativeSlope> 0.5 </LeakyReLU>");
    patch_layer_from_text_file(net.get(), in.get(), 1, false, "<LeakyReLU>");
  }
  EXPECT_EQ(net->layer[1], relu);  // in place
  EXPECT_EQ(static_cast<const Activation*>(relu)->activation_kind, LeakyReLU);
  EXPECT_EQ(net.Forward(x), (std::vector<float>{3, 0}));
  // For (1, 1, 1) no value before the activation is negative, so the slope has no effect there.
  // This input gives -1 and 0, and the slope of 0.5 turns them into -0.5 and 0.
  FloatFeature negative(1, 3, {-1, 0, 0});
  EXPECT_EQ(net.Forward(negative), (std::vector<float>{-0.5f, 0}));

  // The new weights [[0, 0, 1], [1, 0, 0]] pick the third and the first input, so (1, 1, 1)
  // becomes (1, 1) through the two layers left unchanged.
  const std::string affine = AffineBlock(2, 3, {0, 0, 1, 1, 0, 0});
  {
    ByteStream in(affine.substr(std::string("<AffineTransform>").size()));
    patch_layer_from_text_file(net.get(), in.get(), 0, false, "<AffineTransform>");
  }
  EXPECT_EQ(net.Forward(x), (std::vector<float>{1, 1}));
}

TEST_F(SequentialNNTest, RefusedPatchesLeaveTheLayer) {
  Net net;
  ASSERT_EQ(net.Load(Network({AffineBlock(2, 3, {1, 2, 0, 0, 1, -1}), ActBlock("ReLU", 2)}), false),
            "");
  FloatFeature x(1, 3, {1, 1, 1});
  const std::vector<float> expected = net.Forward(x);
  // Index 2 equals the layer count and is the first one out of range. The affine rows change one
  // dimension at a time, so each size check fires alone. The last row keeps 110 characters after
  // the tag, which ends the text among the weights.
  const struct {
    const char* name;
    int index;
    const char* tag;
    std::string rest;
    std::string thrown;
  } cases[] = {
      {"negative index", -1, "<ReLU>", "<OutputDim> 2 <InputDim> 2 </ReLU>", "(layer_idx >= 0)"},
      {"index past the layers", 2, "<ReLU>", "<OutputDim> 2 <InputDim> 2 </ReLU>",
       "(layer_idx < net->numLayer)"},
      {"activation of another size", 1, "<ReLU>", "<OutputDim> 3 <InputDim> 3 </ReLU>",
       "(patched_input_dim == input_dim)"},
      {"affine of another output", 0, "<AffineTransform>",
       AffineBlock(3, 3, std::vector<float>(9, 1.0f)).substr(17), "(patched_output_dim == output_dim)"},
      {"affine of another input", 0, "<AffineTransform>",
       AffineBlock(2, 4, std::vector<float>(8, 1.0f)).substr(17), "(patched_input_dim == input_dim)"},
      {"another kind", 1, "<AffineTransform>", AffineBlock(2, 2, {1, 0, 0, 1}).substr(17),
       "(isReLU || isLeakyReLU || isSigmoid || isSoftmax || isL2Normalize || isLogSoftmax)"},
      {"cut short", 0, "<AffineTransform>", AffineBlock(2, 3, {1, 1, 1, 1, 1, 1}).substr(17, 110),
       "(fscanf(file, \" %f\", arr + i) == 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteStream in(c.rest);
    EXPECT_EQ(LogicErrorText([&] { patch_layer_from_text_file(net.get(), in.get(), c.index, false, c.tag); }),
              c.thrown);
    // All cases share one network, so damage done by any refused patch shows here at once and in
    // every later case.
    EXPECT_EQ(net.Forward(x), expected);
    EXPECT_EQ(static_cast<const Activation*>(net->layer[1])->activation_kind, ReLU);
  }
}

TEST_F(SequentialNNTest, PatchReadChangesNothingUntilApplied) {
  Net net;
  ASSERT_EQ(net.Load(Network({AffineBlock(2, 3, {1, 2, 0, 0, 1, -1}), ActBlock("ReLU", 2)}), false),
            "");
  FloatFeature x(1, 3, {1, 1, 1});
  const std::vector<float> loaded = net.Forward(x);
  const std::string rest = AffineBlock(2, 3, {0, 0, 1, 1, 0, 0}).substr(17);
  {
    // Read, then given back: the layer stays as loaded.
    ByteStream in(rest);
    // Reading validates the patch and returns a separate record, leaving the network as it was.
    // The record is untyped, so giving it back takes the network and the layer index as well.
    void* patched = read_layer_patch_from_text_file(net.get(), in.get(), 0, false, "<AffineTransform>");
    ASSERT_NE(patched, nullptr);
    EXPECT_EQ(net.Forward(x), loaded);
    free_layer_patch(net.get(), 0, patched);
    EXPECT_EQ(net.Forward(x), loaded);
  }
  void* const layer = net->layer[0];
  ByteStream in(rest);
  void* patched = read_layer_patch_from_text_file(net.get(), in.get(), 0, false, "<AffineTransform>");
  // Applying hands the record over: it is not freed here, whereas a patch that was read but not
  // applied must go through free_layer_patch.
  apply_layer_patch(net.get(), 0, patched);
  EXPECT_EQ(net->layer[0], layer);  // in place
  EXPECT_EQ(net.Forward(x), (std::vector<float>{1, 1}));
}

// ---------------------------------------------------------------------------
// Writers

TEST_F(SequentialNNTest, LayerWriterByTypeAndKind) {
  Owned<Activation> unset;  // kind 6: no tag
  EXPECT_EQ(Written([&](FILE* f) { return dump_layer_text_file(unset.get(), ActivationLayerType, f, false); }), "");
  EXPECT_EQ(Written([&](FILE* f) { return dump_layer_text_file(nullptr, EmptyLayerType, f, false); }), "");
  Owned<Pool> pool;  // type -1: no tag
  EXPECT_EQ(Written([&](FILE* f) { return dump_layer_text_file(pool.get(), PoolLayerType, f, false); }), "");
  Owned<Activation> relu;
  // Despite its name, relu holds a Sigmoid of size 3, and the expected text follows the kind
  // stored in the record.
  LoadActivation(relu.get(), Sigmoid, 3);
  int count = 0;
  EXPECT_EQ(Written([&](FILE* f) { return dump_layer_text_file(relu.get(), ActivationLayerType, f, false); }, &count),
            ActBlock("Sigmoid", 3));
  // The writer returns the number of characters written, which must match the text because the
  // network writer reports a total over its blocks.
  EXPECT_EQ(count, static_cast<int>(ActBlock("Sigmoid", 3).size()));

  LogCapture log;
  EXPECT_EQ(LogicErrorText([&] {
              Written([&](FILE* f) { return dump_layer_text_file(relu.get(), LossWithAffineLayerType, f, false); });
            }),
            "(false)");
  ASSERT_GE(log.texts().size(), 1u);
  EXPECT_EQ(log.texts()[0], "kivwordspot[---]: [Error] not supported layerType (=8)\n\n");

  EXPECT_EQ(Written([](FILE* f) { return nnet_fprintf(5, f, "%s %d", "ab", 12); }), "ab 12");
  int total = 0;
  // The first argument is a running count that the call adds to: 5 before plus the 5 characters of
  // "ab 12" make 10.
  Written([&](FILE* f) { return total = nnet_fprintf(5, f, "%s %d", "ab", 12); });
  EXPECT_EQ(total, 10);
  // A count of 0 with nothing printed is refused, so an empty write does not pass unnoticed.
  EXPECT_EQ(LogicErrorText([] { Written([](FILE* f) { return nnet_fprintf(0, f, "%s", ""); }); }),
            "(num_chars > 0)");
}

TEST_F(SequentialNNTest, NetworkBlockAroundItsLayers) {
  Net net;
  const std::string text = Network({ActBlock("ReLU", 2), ActBlock("Softmax", 2)});
  ASSERT_EQ(net.Load(text, false), "");
  int count = 0;
  EXPECT_EQ(Written([&](FILE* f) { return dump_sequentialNN_text_file(net.get(), f, false); }, &count), text);
  EXPECT_EQ(count, static_cast<int>(text.size()));
  // A released network is empty and can be released again.
  release_sequentialNN(net.get());
  EXPECT_EQ(net->numLayer, 0);
  EXPECT_EQ(net->layer_output, nullptr);
  release_sequentialNN(net.get());
}

}  // namespace
}  // namespace kiv::test
