// The verifier's Keras-format networks: the geometry a load derives and every
// refusal with its lines, each layer's forward pass against a double-precision
// reference, the file order of convolution and hwc2chw weights, the convolution
// engine's reference count, and the token reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kiv_memcheck.h"
#include "nnet/FastNet.h"
#include "nnet/FastNetSeam.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/TempDir.h"
#include "support/VerifierFolders.h"
#include "support/Thrown.h"
#include "verifier/P25_Nnet.h"

namespace kiv::test {
namespace {

constexpr char kTag[] = "kivwordspot[---]";
// The path is compared as text inside the logged check line, so it has to change when the source
// file moves.
constexpr char kSource[] = "src/verifier/P25_Nnet.cpp";

// The engine's starts and stops, passed on to the real engine.
int g_starts = 0;
// Both counters are globals because the engine table takes plain functions, which cannot carry
// state of their own.
int g_stops = 0;
nnp_status CountingStart() {
  ++g_starts;
  return nnp_initialize();
}
nnp_status CountingStop() {
  ++g_stops;
  return nnp_deinitialize();
}

// Tracker on, engine counted, no file left open.
class KerasNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1);
    // The counters outlive a test, so they are cleared before the counting functions are
    // installed.
    g_starts = g_stops = 0;
    // Start and stop go through the counters while the convolution entry is the library's own
    // function, so the forward passes compute real results. The table that was in place is kept
    // for TearDown.
    previous_ = fastnet_set_engine({&CountingStart, &CountingStop, &nnp_convolution_inference});
    // The number of open files is taken as a baseline and compared in TearDown, so a file leaked
    // by the test or by the loader shows up as a difference.
    fds_ = OpenFdCount();
  }
  void TearDown() override {
    fastnet_set_engine(previous_);
    EXPECT_EQ(OpenFdCount(), fds_) << "a file stayed open";
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1) << "blocks left behind";
  }

  FastnetEngine previous_{};
  int fds_ = 0;
};

struct NetFiles {
  std::string format;
  std::string weights;
};

NetFiles Files(const KerasWriter& net) { return {net.format(), net.weights()}; }

// Both files on disk, opened and closed by the caller as the handler does.
void Load(const NetFiles& files, Keras_NnModel* model) {
  // Declared before the closer, the directory is destroyed after it, when both streams have
  // already been closed.
  TempDir dir;
  WriteBytes(dir.file("format.txt"), files.format);
  WriteBytes(dir.file("KerasModel"), files.weights);
  FILE* format = std::fopen(dir.file("format.txt").c_str(), "r");
  FILE* weights = std::fopen(dir.file("KerasModel").c_str(), "rb");
  ASSERT_NE(format, nullptr);
  ASSERT_NE(weights, nullptr);
  // A refused load leaves this function by an exception. Closing in a destructor covers that path
  // too; without it the refusal tests would fail the open-file check in TearDown.
  struct Closer {
    FILE* a;
    FILE* b;
    ~Closer() {
      std::fclose(a);
      std::fclose(b);
    }
  } closer{format, weights};
  Keras_NnModel_init(model, format, weights, 0);
}

struct Refusal {
  std::string thrown;
  std::vector<std::string> lines;
};

// The release after the failed load must do no harm: callers go on to check that one engine start
// is matched by exactly one stop. The log is read after the release, so a line logged by the
// release would be counted as well.
Refusal LoadRefused(const NetFiles& files) {
  LogCapture log;
  Keras_NnModel model{};
  const std::string thrown = LogicErrorText([&] { Load(files, &model); });
  Keras_NnModel_release(&model);
  return {thrown, log.texts()};
}

// A text shorter than the head compares unequal, so the answer is false and no length check is
// needed.
bool StartsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

// The expected text stops after the source path. What follows it in the log is not compared, so
// moving a check within its file does not break the tests.
std::string CheckHead(const std::string& cond) {
  return std::string(kTag) + ": CHECK(" + cond + ") fails: \"" + kSource + "\", ";
}

// The message is followed by two line ends, and both are part of the comparison.
std::string P25Line(const std::string& message) {
  return std::string(kTag) + ": [P2.5] [Error] " + message + "\n\n";
}

// Uniform values in [-1, 1).
std::vector<float> Values(size_t n, unsigned seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    // Unsigned arithmetic wraps, which gives the generator its modulus without an explicit step.
    seed = seed * 1664525u + 1013904223u;
    // Dropping 8 of 32 bits leaves 24, which a float holds exactly. Dividing by 2^23 gives 0 up to
    // just below 2, and subtracting 1 moves the range: the largest value, 16777215 / 8388608 - 1,
    // stays below 1.
    x = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

// The bias uses the next seed, so it does not repeat the start of the weights. The layer is added
// to the writer passed in, and the returned reference allows chaining.
KerasWriter& Dense(KerasWriter& net, int in, int out, unsigned seed = 1) {
  return net.Affine(in, out, Values(static_cast<size_t>(in) * out, seed),
                    Values(static_cast<size_t>(out), seed + 1));
}

// One dense layer over a window of a single frame, the smallest network that most refusal cases
// extend.
KerasWriter Net(int in, int out) {
  KerasWriter net(in, 1);
  Dense(net, in, out);
  return net;
}

// A network that stops after its weights: the last weight file value is missing.
NetFiles Truncated(const KerasWriter& net) {
  NetFiles files = Files(net);
  // Only the weights shrink; the format text still declares the full sizes. The weights must hold
  // at least one float, since the size is unsigned and would wrap.
  files.weights.resize(files.weights.size() - sizeof(float));
  return files;
}

// The input has 40 * 5 * 2 = 400 values. Without a border the output is (40 - 3) / 2 + 1 = 19
// columns by (5 - 3) / 2 + 1 = 2 rows, so 3 filters give 114 values. With the same-size border it
// is 20 by 3, so 180. The refusal cases declare one size where the other is right.
KerasConv ConvGeometry(bool same_padding) {
  KerasConv c;
  c.x = 40;
  c.y = 5;
  c.channels = 2;
  c.filters = 3;
  c.kernel_x = 3;
  c.kernel_y = 3;
  c.stride_x = 2;
  c.stride_y = 2;
  c.same_padding = same_padding;
  // There are 3 filters of 2 channels of 3 x 3 weights, 54 values, and 3 biases. RefConv reads
  // them in the order filter, channel, row, column.
  c.weights = Values(static_cast<size_t>(3 * 2 * 3 * 3), 11);
  c.bias = Values(3, 12);
  return c;
}

// ---------------------------------------------------------------------------
// Geometry and refusals

struct GeometryCase {
  const char* name;
  KerasWriter net;
  // The numbers in the case table follow this order, with the frame size without splice in third
  // place.
  int num_layer, input_dim, dim_wo_splice, context, left, right;
};

TEST_F(KerasNetTest, LoadDerivesWindowAndSpliceGeometry) {
  // Without a splice layer the window comes from the input block: 5 frames of 40 make 200 inputs.
  // It is taken to end at the current frame, hence 4 frames of left context and none to the right.
  KerasWriter no_splice(40, 5);
  Dense(no_splice, 200, 2);
  KerasWriter splice(40, 3);
  Dense(splice.Splice(120, 40, {-1, 0, 1}), 120, 2);
  KerasWriter deep(2, 1);
  Dense(deep, 2, 2);
  // The dense layer and 63 activations make 64 layers, the largest number accepted; the refusal
  // cases try 65.
  for (int i = 1; i < 64; ++i) deep.Activation("<ReLU>", 2);
  KerasWriter trailing = Net(40, 2);
  trailing.Raw("", Values(3, 5));  // bytes after the last layer's weights
  KerasWriter unclosed = Net(40, 2);
  unclosed.Unclosed();

  // The leading splice counts as a layer, so that network has 2. Trailing weight bytes and a
  // missing closing token are tolerated, and both of those networks load with the geometry of the
  // plain one.
  const GeometryCase cases[] = {
      {"D 40, W 5, no splice", no_splice, 1, 200, 40, 5, 4, 0},
      {"leading splice -1 0 1", splice, 2, 120, 40, 3, 1, 1},
      {"64 layers", deep, 64, 2, 2, 1, 0, 0},
      {"trailing weight bytes", trailing, 1, 40, 40, 1, 0, 0},
      {"no closing token", unclosed, 1, 40, 40, 1, 0, 0},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Keras_NnModel model{};
    Load(Files(c.net), &model);
    EXPECT_EQ(model.kernel.numLayer, c.num_layer);
    EXPECT_EQ(model.input_dim, c.input_dim);
    EXPECT_EQ(model.output_dim, 2);
    EXPECT_EQ(model.input_dim_wo_splice, c.dim_wo_splice);
    EXPECT_EQ(model.splice_context, c.context);
    EXPECT_EQ(model.splice_left_context, c.left);
    EXPECT_EQ(model.splice_right_context, c.right);
    EXPECT_EQ(model.spliceParam.dim, c.dim_wo_splice);
    EXPECT_EQ(model.spliceParam.context_window_size, c.context);
    EXPECT_EQ(model.spliceParam.left_context_size, c.left);
    EXPECT_EQ(model.spliceParam.right_context_size, c.right);
    // None of these networks widens its data, so the largest size it passes through is the input.
    EXPECT_EQ(model.kernel.max_dim, std::max(c.input_dim, c.dim_wo_splice));
    Keras_NnModel_release(&model);
    // Checked for each network in turn, so a lost engine reference is reported under the case that
    // caused it.
    EXPECT_EQ(g_stops, g_starts);
  }
}

struct RefusalCase {
  const char* name;
  NetFiles files;
  std::string cond;  // logged and thrown alike
  std::string line;  // the error line before the check line; empty: none
};

std::vector<RefusalCase> RefusalCases() {
  std::vector<RefusalCase> cases;
  // The error line is optional, because some checks log nothing besides the check line itself. An
  // empty string stands for that in the test loop.
  const auto add = [&](const char* name, const NetFiles& files, const std::string& cond,
                       const std::string& line = "") {
    cases.push_back({name, files, cond, line});
  };
  // The writer is taken by value, so the callback extends a copy and the caller's network is
  // unchanged.
  const auto with = [](KerasWriter net, const std::function<void(KerasWriter&)>& more) {
    more(net);
    return Files(net);
  };

  add("empty format file", {"", ""}, "(rtn_val != (-1))");
  add("no layers", Files(KerasWriter(40, 5)), "(nnKernel->max_dim > 0)");
  add("ends inside the input block", {"<KerasNet>\n<Input>\n40 5 \n", ""},
      "(nnKernel->max_dim > 0)");
  // The first layer puts out 128 values and the second expects 100. The message names the layer
  // that fails to fit, not the one before it.
  add("chain mismatch",
      with(KerasWriter(200, 1),
           [](KerasWriter& n) {
             Dense(n, 200, 128);
             Dense(n, 100, 2);
           }),
      "(input_dim == output_dim_prev_layer)",
      std::string(kTag) +
          ": [Error] input_dim(=100) of layer 1 != output_dim(=128) of previous layer!\n\n");
  // The offsets run from -2 to 1, a span of 4 frames, while the list holds 3.
  add("splice offsets -2 0 1",
      with(KerasWriter(40, 3),
           [](KerasWriter& n) {
             Dense(n.Splice(120, 40, {-2, 0, 1}), 120, 2);
           }),
      "(nnKernel->splice_context == splice->numSpliceIdxes)");
  // The base network already has one layer, so 64 activations bring it to 65.
  add("65 layers",
      with(Net(2, 2),
           [](KerasWriter& n) {
             for (int i = 1; i < 65; ++i) n.Activation("<ReLU>", 2);
           }),
      "(nnKernel->numLayer <= 64)");
  add("unknown tag",
      with(Net(40, 2), [](KerasWriter& n) { n.Raw("<Dropout> 2 2 <!EndOfComponent>\n"); }), "(0)",
      std::string(kTag) + ": [Error] Unknown layer type(=<Dropout>) in layer 1 \n\n");
  // The reported tag is cut to its first 127 characters. With no layer read before it, it is
  // reported as layer 0.
  add("overlong tag",
      with(KerasWriter(40, 1), [](KerasWriter& n) { n.Raw(std::string(200, 'x')); }), "(0)",
      std::string(kTag) + ": [Error] Unknown layer type(=" + std::string(127, 'x') +
          ") in layer 0 \n\n");
  // The closing tag of the text format is refused here instead of being taken as the end of the
  // network.
  add("text network end tag", with(Net(40, 2), [](KerasWriter& n) { n.Raw("</Nnet>\n"); }),
      "(strcmp(tag, \"</Nnet>\") != 0)");
  // The weights are complete, 6 * 2 + 2 = 14 values, so the missing C is what gets the block
  // refused. The line carries no "[Error]", so it is written out in full instead of through
  // P25Line.
  add("hwc2chw without C",
      with(KerasWriter(6, 1),
           [](KerasWriter& n) {
             n.Raw("<AffineTransform-hwc2chw> 6 2 <!EndOfComponent>\n", Values(14, 3));
           }),
      "(C != -1)", std::string(kTag) + ": [P2.5] AffineTransform-hwc2chw: format error - C=-1\n\n");
  // 6 inputs cannot be divided among 4 channels; 6 % 4 leaves 2.
  add("hwc2chw C not dividing the input",
      with(KerasWriter(6, 1),
           [](KerasWriter& n) { n.AffineHwc2Chw(6, 2, 4, Values(12, 3), Values(2, 4)); }),
      "(C > 0 && affine->input_dim % C == 0)",
      P25Line("AffineTransform-hwc2chw: C(=4) does not divide input_dim(=6)"));
  // The input block announces 5 frames of 40, 200 values, but the first layer takes 100.
  add("layer 0 input is not D x W",
      with(KerasWriter(40, 5), [](KerasWriter& n) { Dense(n, 100, 2); }),
      "(nnKernel->input_dim == layer0_input_dim)",
      P25Line("input_dim(=100) of layer 0 != 5 frames of 40 floats of the input"));
  {
    // The declared input of 200 matches the window given to the writer but not the block's own 40
    // * 5 * 2 = 400.
    KerasConv c = ConvGeometry(false);
    c.declared_input_dim = 200;
    add("conv input is not X Y C", with(KerasWriter(200, 1), [&](KerasWriter& n) { n.Conv(c); }),
        "(conv->input_dim == volume)",
        P25Line("Conv2d: input_dim(=200) != X(=40) * Y(=5) * C(=2)"));
  }
  {
    // 3 filters x 3 rows x 20 columns = 180 would be right with a border. This convolution has
    // none and writes 3 x 2 x 19 = 114.
    KerasConv c = ConvGeometry(false);
    c.declared_output_dim = 3 * 3 * 20;  // the padded size
    add("conv output not what the engine writes",
        with(KerasWriter(400, 1), [&](KerasWriter& n) { n.Conv(c); }),
        "(conv->output_dim == engine_output_dim)",
        P25Line("Conv2d: output_dim(=180) != 3 filters x 2 rows x 19 columns"));
  }
  {
    // The reverse of the case before: the block is padded but declares the size without a border.
    KerasConv c = ConvGeometry(true);
    c.declared_output_dim = 3 * 2 * 19;  // the unpadded size
    add("padded conv output not what the engine writes",
        with(KerasWriter(400, 1), [&](KerasWriter& n) { n.Conv(c); }),
        "(conv->output_dim == engine_output_dim)",
        P25Line("Conv2dPad: output_dim(=114) != 3 filters x 3 rows x 20 columns"));
  }
  {
    KerasConv c = ConvGeometry(false);
    c.stride_x = 0;
    // The output size is stated outright, as deriving it from a stride of 0 would divide by zero.
    c.declared_output_dim = 10;
    add("conv stride 0", with(KerasWriter(400, 1), [&](KerasWriter& n) { n.Conv(c); }),
        "(SizeInRange(value))", P25Line("Conv2d: patch_stride_x(=0) outside 1..16777216"));
  }
  // Planes of 6 x 4 make 2 channels out of 48 values. Pools of 3 x 2 with strides 2 and 1 fit 2
  // columns and 3 rows, so 2 * 2 * 3 = 12 values against the declared 10.
  add("pool output inconsistent",
      with(KerasWriter(48, 1), [](KerasWriter& n) { n.MaxPool2D(48, 10, 6, 4, 3, 2, 2, 1); }),
      "(pool->output_dim == pooled)", P25Line("MaxPooling2D: output_dim(=10) != 12 pooled values"));
  add("pool stride 0",
      with(KerasWriter(48, 1), [](KerasWriter& n) { n.MaxPool2D(48, 12, 6, 4, 3, 2, 0, 1); }),
      "(SizeInRange(value))", P25Line("MaxPooling2D: pool_stride_x(=0) outside 1..16777216"));
  // A plane has 4 * 6 = 24 values, and 50 leaves 2 over after two planes.
  add("pool input not whole planes",
      with(KerasWriter(50, 1), [](KerasWriter& n) { n.MaxPool2D(50, 12, 6, 4, 3, 2, 2, 1); }),
      "(pool->input_dim % plane == 0)",
      P25Line("MaxPooling2D: input_dim(=50) is no whole number of 4 x 6 planes"));
  add("pooling component of no rows",
      with(KerasWriter(12, 1), [](KerasWriter& n) { n.MaxPoolingComponent(6, 12, 2, 2, 0); }),
      "(SizeInRange(value))", P25Line("MaxPoolingComponent: PoolStride(=0) outside 1..16777216"));
  // Zero must be caught before the remainder is taken, since 12 % 0 is undefined. Five is positive
  // but leaves 12 % 5 = 2. The weights are 4 values per channel, matching the four tables the
  // layer reads.
  for (int channels : {0, 5}) {
    add(channels == 0 ? "batch norm of 0 channels" : "batch norm channels not dividing",
        with(KerasWriter(12, 1),
             [&](KerasWriter& n) {
               n.Raw("<BatchNorm> 12 12 " + std::to_string(channels) + " <!EndOfComponent>\n",
                     Values(static_cast<size_t>(4 * channels), 2));
             }),
        "(bn->channels > 0 && bn->output_dim % bn->channels == 0)",
        P25Line("BatchNorm: channels(=" + std::to_string(channels) +
                ") do not divide output_dim(=12)"));
  }
  // The forward pass reports the second output value as the score, so a network with a single
  // output has nothing to report.
  add("one output value", Files(Net(40, 1)), "(nnKernel->output_dim >= 2)",
      P25Line("the network's output has 1 values, fewer than 2"));
  // This block puts the output size first, so it declares 4 inputs and 3 outputs. The 4 fits the
  // layer before it, which leaves the change of size as the fault to be found.
  add("element-wise layer changing size",
      with(Net(40, 4), [](KerasWriter& n) { n.Raw("<ReLU> 3 4 <!EndOfComponent>\n"); }),
      "(input_dim == output_dim)", P25Line("ReLU: input_dim(=4) != output_dim(=3)"));
  // The affine block puts the input size first, unlike splice and the activations. The lone 40 is
  // therefore reported as the input size, and the output size that never arrives is reported as 0.
  add("format ends inside a block",
      with(KerasWriter(40, 1), [](KerasWriter& n) { n.Raw("<AffineTransform> 40").Unclosed(); }),
      "(SizeInRange(input_dim) && SizeInRange(output_dim))",
      P25Line("AffineTransform: input_dim(=40) or output_dim(=0) outside 1..16777216"));
  // A projection block states no sizes of its own, and as the first layer it has none before it to
  // follow, so both are reported as 0.
  add("projection as the first layer",
      with(KerasWriter(40, 1), [](KerasWriter& n) { n.Raw("<Pca> [ ]\n"); }),
      "(SizeInRange(input_dim) && SizeInRange(output_dim))",
      P25Line("Pca: input_dim(=0) or output_dim(=0) outside 1..16777216"));
  // Both sizes are at the upper end of the accepted range, so the size check passes. The count is
  // 16777216 * 16777216 + 16777216 = 281474993487872, which does not fit in 32 bits, so it must be
  // worked out in a wider type and compared with the file before memory is requested.
  add("huge declared weights",
      with(
          KerasWriter(16777216, 1),
          [](KerasWriter& n) { n.Raw("<AffineTransform> 16777216 16777216 <!EndOfComponent>\n"); }),
      "(count <= values_left)",
      P25Line("AffineTransform: 281474993487872 values needed, the weight file holds at most 0 "
              "more"));
  // The bracket stands where the second size belongs, so only one of the two numbers can be read.
  add("splice sizes unreadable",
      with(KerasWriter(40, 3),
           [](KerasWriter& n) { n.Raw("<Splice> 120 [ -1 0 1 ] <!EndOfComponent>\n"); }),
      "(rtn_val == 2)");
  add("splice of no frames",
      with(KerasWriter(40, 3),
           [](KerasWriter& n) { n.Raw("<Splice> 0 40 [ ] <!EndOfComponent>\n"); }),
      "(output_dim > 0 && input_dim > 0)");
  add("splice offset unreadable",
      with(KerasWriter(40, 3), [](KerasWriter& n) { n.Raw("<Splice> 120 40 [ -1 0 x ]\n"); }),
      "(rtn_val > 0)");
  // The text ends after the last offset, without the bracket and the end tag.
  add("splice closing tokens missing",
      with(KerasWriter(40, 3),
           [](KerasWriter& n) { n.Raw("<Splice> 120 40 [ -1 0 1").Unclosed(); }),
      "(rtn_val > 0)");
  // 100 values are two and a half frames of 40, so the window would end inside a frame.
  add("splice of a partial frame",
      with(KerasWriter(40, 3),
           [](KerasWriter& n) {
             n.Splice(100, 40, {-1, 0});
           }),
      "(output_dim % input_dim == 0)",
      P25Line("Splice: output_dim(=100) is no multiple of input_dim(=40)"));
  // The first layer puts out 40 values, so the splice's input fits and its position is the only
  // thing wrong.
  add("splice after the first layer",
      with(Net(40, 40),
           [](KerasWriter& n) {
             Dense(n.Splice(120, 40, {-1, 0, 1}), 120, 2);
           }),
      "(known->type != kNnLayerSplice || nnKernel->numLayer == 0)",
      P25Line("Splice as layer 1: only the first layer may splice"));

  // Every block that reads weights, one value short.
  add("affine weights short", Truncated(Net(40, 2)), "(count <= values_left)",
      P25Line("AffineTransform: 82 values needed, the weight file holds at most 81 more"));
  {
    // 6 * 2 weights and 2 biases make the 14 values the message names.
    KerasWriter n(6, 1);
    n.AffineHwc2Chw(6, 2, 3, Values(12, 3), Values(2, 4));
    add("hwc2chw weights short", Truncated(n), "(count <= values_left)",
        P25Line(
            "AffineTransform-hwc2chw: 14 values needed, the weight file holds at most 13 more"));
  }
  {
    // The 54 filter weights and 3 biases from ConvGeometry make the 57 values.
    KerasWriter n(400, 1);
    n.Conv(ConvGeometry(false));
    add("conv weights short", Truncated(n), "(count <= values_left)",
        P25Line("Conv2d: 57 values needed, the weight file holds at most 56 more"));
  }
  {
    // Four tables of 3 channels each make the 12 values.
    KerasWriter n(12, 1);
    n.BatchNorm(12, 3, Values(3, 1), Values(3, 2), Values(3, 3), Values(3, 4));
    add("batch norm weights short", Truncated(n), "(count <= values_left)",
        P25Line("BatchNorm: 12 values needed, the weight file holds at most 11 more"));
  }
  {
    // The first layer takes 40 * 8 + 8 = 328 values and loads in full. The second needs 8 * 2 + 2
    // = 18, so the limit has to be what is left in the file at that point, not its total size.
    KerasWriter n(40, 1);
    Dense(n, 40, 8);
    Dense(n, 8, 2);
    add("second layer's weights short", Truncated(n), "(count <= values_left)",
        P25Line("AffineTransform: 18 values needed, the weight file holds at most 17 more"));
  }
  return cases;
}

void ExpectRefused(const RefusalCase& c) {
  const Refusal r = LoadRefused(c.files);
  EXPECT_EQ(r.thrown, c.cond);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_TRUE(StartsWith(r.lines.back(), CheckHead(c.cond))) << r.lines.back();
  if (c.line.empty()) {
    EXPECT_EQ(r.lines.size(), 1u) << r.lines.front();
  } else {
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines.front(), c.line);
  }
  // The reference taken for the load is given back.
  EXPECT_EQ(g_starts, 1);
  EXPECT_EQ(g_stops, 1);
  g_starts = g_stops = 0;
}

TEST_F(KerasNetTest, MalformedNetworksAreRefusedWithTheirLines) {
  for (const RefusalCase& c : RefusalCases()) {
    SCOPED_TRACE(c.name);
    ExpectRefused(c);
  }
}

// Integer fields are whole tokens in the range of int32. " %d" took 4294967336 as
// 40 and stopped inside "12abc"; such a file now fails at the field, with the check
// of the field where the block has one for an unreadable value.
std::vector<RefusalCase> IntegerFieldCases() {
  const std::string not_int = "(is_int32)";
  const auto no_integer = [](const std::string& field, const std::string& token) {
    return P25Line(field + "(=" + token + ") is no integer in -2147483648..2147483647");
  };
  const auto raw = [](KerasWriter net, const std::string& block, size_t weights = 0) {
    net.Raw(block, Values(weights, 7));
    return Files(net);
  };
  const std::string conv_tail =
      " <input_dim_y> 1 <input_dim_channel> 1 <patch_size_x> 2 <patch_size_y> 1"
      " <num_filter> 1 <patch_stride_x> 1 <patch_stride_y> 1 <input_padding_x> 0"
      " <input_padding_y> 0 <output_dim_x> 3 <output_dim_y> 1 <output_dim_channel> 1"
      " <!EndOfComponent>\n";
  const std::string digits70(70, '7');
  return {
      {"input size 2^32 + 40", raw(KerasWriter(40, 1), "<AffineTransform> 4294967336 2 "
                                                       "<!EndOfComponent>\n", 82),
       not_int, no_integer("AffineTransform: input_dim", "4294967336")},
      {"output size -1", raw(KerasWriter(40, 1), "<AffineTransform> 40 -1 <!EndOfComponent>\n"),
       "(SizeInRange(input_dim) && SizeInRange(output_dim))",
       P25Line("AffineTransform: input_dim(=40) or output_dim(=-1) outside 1..16777216")},
      {"input size beyond int64",
       raw(KerasWriter(4, 1), "<Conv2d> 4 3 <input_dim_x> 99999999999999999999" + conv_tail, 3),
       not_int, no_integer("Conv2d: input_dim_x", "99999999999999999999")},
      {"dropped conv output size 2^32 + 3",
       raw(KerasWriter(4, 1),
           "<Conv2d> 4 3 <input_dim_x> 4 <input_dim_y> 1 <input_dim_channel> 1 <patch_size_x> 2"
           " <patch_size_y> 1 <num_filter> 1 <patch_stride_x> 1 <patch_stride_y> 1"
           " <input_padding_x> 0 <input_padding_y> 0 <output_dim_x> 4294967299 <output_dim_y> 1"
           " <output_dim_channel> 1 <!EndOfComponent>\n",
           3),
       not_int, no_integer("Conv2d: output_dim_x", "4294967299")},
      {"channels not a number",
       raw(KerasWriter(12, 1), "<BatchNorm> 12 12 three <!EndOfComponent>\n", 12), not_int,
       no_integer("BatchNorm: channels", "three")},
      {"pool stride with a tail",
       raw(KerasWriter(48, 1),
           "<MaxPooling2D> 48 12 <input_dim_x> 6 <input_dim_y> 4 <pool_size_x> 3"
           " <pool_size_y> 2 <pool_stride_x> 2abc <pool_stride_y> 1 <!EndOfComponent>\n"),
       not_int, no_integer("MaxPooling2D: pool_stride_x", "2abc")},
      {"pool size a fraction",
       raw(KerasWriter(12, 1),
           "<MaxPoolingComponent> 6 12 <PoolSize> 2.0 <PoolStep> 2 <PoolStride> 3 "
           "<!EndOfComponent>\n"),
       not_int, no_integer("MaxPoolingComponent: PoolSize", "2.0")},
      {"activation size of 70 digits",
       raw(KerasWriter(2, 1), "<ReLU> 2 " + digits70 + " <!EndOfComponent>\n"), not_int,
       no_integer("ReLU: input_dim", digits70.substr(0, 63))},
      {"shift size 2^32 + 5", raw(KerasWriter(5, 1), "<AddShift> 4294967301 5 <LearnRateCoef> 0 "
                                                     "[ 1 2 3 4 5 ] <!EndOfComponent>\n"),
       not_int, no_integer("AddShift: output_dim", "4294967301")},
      {"frame size 2^32 + 40",
       {"<KerasNet>\n<Input>\n4294967336 1 \n</Input>\n"
        "<AffineTransform> 40 2 <!EndOfComponent>\n</KerasNet>\n",
        std::string(82 * sizeof(float), '\0')},
       not_int, no_integer("Input: D", "4294967336")},
      {"frames not a number",
       {"<KerasNet>\n<Input>\n40 one \n</Input>\n</KerasNet>\n", ""}, not_int,
       no_integer("Input: W", "one")},
      // The splice and the hwc2chw channel count keep the checks they had.
      {"splice size 2^32 + 120",
       raw(KerasWriter(40, 3), "<Splice> 4294967416 40 [ -1 0 1 ] <!EndOfComponent>\n"),
       "(rtn_val == 2)", ""},
      {"splice frame size 2^32 + 40",
       raw(KerasWriter(40, 3), "<Splice> 120 4294967336 [ -1 0 1 ] <!EndOfComponent>\n"),
       "(rtn_val == 2)", ""},
      {"splice offset 2^32 - 1",
       raw(KerasWriter(40, 3), "<Splice> 120 40 [ 4294967295 0 1 ] <!EndOfComponent>\n"),
       "(rtn_val > 0)", ""},
      {"hwc2chw channels 2^32 + 3",
       raw(KerasWriter(6, 1), "<AffineTransform-hwc2chw> 6 2 4294967299 <!EndOfComponent>\n",
           14),
       "(C != -1)",
       std::string(kTag) + ": [P2.5] AffineTransform-hwc2chw: format error - C=-1\n\n"},
  };
}

TEST_F(KerasNetTest, IntegerFieldsOutsideInt32AreRefused) {
  for (const RefusalCase& c : IntegerFieldCases()) {
    SCOPED_TRACE(c.name);
    ExpectRefused(c);
    // Nothing of the refused load is left with the tracker.
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1);
    ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1);
  }
}

// A stream that cannot tell its length is caught at the read itself.
TEST_F(KerasNetTest, WeightsFromAStreamThatEndsEarly) {
  // A pipe cannot be sought, so its length cannot be measured, and the comparison with the values
  // left does not catch the missing value.
  const NetFiles files = Truncated(Net(40, 2));
  TempDir dir;
  WriteBytes(dir.file("format.txt"), files.format);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The 81 floats, 324 bytes, fit into the pipe's buffer, so the write finishes although nobody is
  // reading yet.
  ASSERT_EQ(write(ends[1], files.weights.data(), files.weights.size()),
            static_cast<ssize_t>(files.weights.size()));
  // The reader sees an end of file only once the write end is closed; left open, the load would
  // wait forever for the missing value.
  close(ends[1]);
  FILE* weights = fdopen(ends[0], "rb");
  FILE* format = std::fopen(dir.file("format.txt").c_str(), "r");
  ASSERT_NE(weights, nullptr);
  ASSERT_NE(format, nullptr);

  LogCapture log;
  Keras_NnModel model{};
  EXPECT_EQ(LogicErrorText([&] { Keras_NnModel_init(&model, format, weights, 0); }),
            "(read_count == wanted)");
  std::fclose(format);
  // The stream owns the read end of the pipe, so this closes the descriptor too.
  std::fclose(weights);
  const std::vector<std::string> lines = log.texts();
  ASSERT_EQ(lines.size(), 2u);
  // The 80 weights are read in full. The shortage falls on the 2 biases, of which one is left.
  EXPECT_EQ(lines[0], P25Line("AffineTransform: the weight file ends after 1 of 2 values"));
  EXPECT_TRUE(StartsWith(lines[1], CheckHead("(read_count == wanted)")));
  // The model is not released here, so the balance shows that a failed load gives its engine
  // reference back by itself.
  EXPECT_EQ(g_stops, g_starts);
}

// ---------------------------------------------------------------------------
// Forward passes against a double-precision reference

std::vector<double> RefAffine(const std::vector<float>& w, const std::vector<float>& b,
                              const std::vector<float>& in) {
  // The sizes come from the vectors: as many rows as biases, as many columns as inputs. The
  // weights are stored row by row.
  std::vector<double> out(b.size());
  for (size_t r = 0; r < b.size(); ++r) {
    double s = b[r];
    for (size_t c = 0; c < in.size(); ++c) s += static_cast<double>(w[r * in.size() + c]) * in[c];
    out[r] = s;
  }
  return out;
}

std::vector<double> RefConv(const KerasConv& c, const std::vector<float>& in) {
  // Without padding the offsets stay 0. Only left and top enter the index calculation below; the
  // other two are there because Border fills in both sides.
  int left = 0, right = 0, top = 0, bottom = 0;
  if (c.same_padding) {
    KerasConv::Border(c.x, c.kernel_x, c.stride_x, &left, &right);
    KerasConv::Border(c.y, c.kernel_y, c.stride_y, &top, &bottom);
  }
  std::vector<double> out;
  for (int f = 0; f < c.filters; ++f)
    for (int oy = 0; oy < c.out_h(); ++oy)
      for (int ox = 0; ox < c.out_w(); ++ox) {
        double s = c.bias[f];
        for (int ch = 0; ch < c.channels; ++ch)
          for (int ky = 0; ky < c.kernel_y; ++ky)
            for (int kx = 0; kx < c.kernel_x; ++kx) {
              // This is the input row under kernel row ky. Without a border, output row 1 at
              // stride 2 with ky = 2 reads row 4, the last of 5.
              const int y = oy * c.stride_y + ky - top;
              const int x = ox * c.stride_x + kx - left;
              // Leaving out a position in the border has the same effect as padding the input with
              // zeros.
              if (y < 0 || y >= c.y || x < 0 || x >= c.x) continue;
              s += static_cast<double>(
                       c.weights[((f * c.channels + ch) * c.kernel_y + ky) * c.kernel_x + kx]) *
                   in[(ch * c.y + y) * c.x + x];
            }
        out.push_back(s);
      }
  return out;
}

// Channel-first pooling of channels planes of y rows of x.
std::vector<double> RefPool(const std::vector<float>& in, int channels, int x, int y, int px,
                            int py, int sx, int sy) {
  // A pool counts only if it lies wholly inside the plane. In a row of 6, pools of 3 at stride 2
  // start at 0 and 2; one at 4 would need column 6.
  std::vector<double> out;
  for (int c = 0; c < channels; ++c)
    for (int y0 = 0; y0 + py <= y; y0 += sy)
      for (int x0 = 0; x0 + px <= x; x0 += sx) {
        // Starting below all finite values keeps the maximum right when a pool holds only negative
        // numbers.
        double m = -std::numeric_limits<double>::infinity();
        for (int ky = 0; ky < py; ++ky)
          for (int kx = 0; kx < px; ++kx)
            m = std::max<double>(m, in[(c * y + y0 + ky) * x + x0 + kx]);
        out.push_back(m);
      }
  return out;
}

std::vector<double> Map(const std::vector<float>& in, const std::function<double(double)>& f) {
  std::vector<double> out;
  for (float v : in) out.push_back(f(v));
  return out;
}

struct ForwardCase {
  const char* name;
  KerasWriter net;
  std::vector<float> input;
  std::vector<double> expected;  // the last layer's output
  double tol;                    // relative to max(1, |expected|)
};

std::vector<ForwardCase> ForwardCases() {
  std::vector<ForwardCase> cases;
  for (bool same : {false, true}) {
    const KerasConv c = ConvGeometry(same);
    KerasWriter net(c.input_dim(), 1);
    net.Conv(c);
    const std::vector<float> in = Values(static_cast<size_t>(c.input_dim()), 21);
    cases.push_back({same ? "conv with same-size border" : "conv without border", net, in,
                     RefConv(c, in), 1e-5});
  }
  {
    KerasWriter net(48, 1);
    net.MaxPool2D(48, 12, 6, 4, 3, 2, 2, 1);
    const std::vector<float> in = Values(48, 22);
    // 48 values in planes of 6 x 4 are 2 channels. The tolerance is 0 because pooling only selects
    // inputs.
    cases.push_back({"max pooling", net, in, RefPool(in, 2, 6, 4, 3, 2, 2, 1), 0.0});
  }
  {
    // The Keras pass pools it channel first: 3 rows of 4, pools of 2 every 2 along a row.
    KerasWriter net(12, 1);
    net.MaxPoolingComponent(6, 12, 2, 2, 3);
    const std::vector<float> in = Values(12, 23);
    cases.push_back({"pooling component", net, in, RefPool(in, 1, 4, 3, 2, 1, 2, 1), 0.0});
  }
  {
    const std::vector<float> mean = Values(3, 1), gamma = Values(3, 3), beta = Values(3, 4);
    // The divisors are written out by hand to keep them well away from 0, which random values in
    // [-1, 1) would not guarantee.
    const std::vector<float> denom = {0.5f, 2.0f, 1.25f};
    KerasWriter net(12, 1);
    net.BatchNorm(12, 3, mean, denom, gamma, beta);
    const std::vector<float> in = Values(12, 24);
    std::vector<double> expected;
    for (int i = 0; i < 12; ++i) {
      // 12 values over 3 channels are 4 per channel, stored channel after channel, so elements 0
      // to 3 use the first channel's parameters.
      const int c = i / 4;
      expected.push_back(static_cast<double>(gamma[c]) * (in[i] - static_cast<double>(mean[c])) /
                             denom[c] +
                         beta[c]);
    }
    cases.push_back({"batch normalisation", net, in, expected, 1e-6});
  }
  {
    // Doubles that floats cannot hold: a sum or product rounded in float would
    // differ at elements 2 (shift) and 4 (scale).
    const std::vector<double> values = {0.1, -0.3, std::ldexp(1.0, -24) + std::ldexp(1.0, -50), 2.5,
                                        1.0 / 3.0};
    const std::vector<float> in = {1.0f, 1e8f, 1.0f, 0.0f, 7.0f};
    KerasWriter shift(5, 1), rescale(5, 1);
    shift.AddShift(values);
    rescale.Rescale(values);
    std::vector<double> sums, products;
    for (size_t i = 0; i < in.size(); ++i) {
      // The double result is rounded to float once, as the layer is expected to do, so the
      // comparison needs no tolerance.
      sums.push_back(static_cast<float>(values[i] + in[i]));
      products.push_back(static_cast<float>(values[i] * in[i]));
    }
    cases.push_back({"shift", shift, in, sums, 0.0});
    cases.push_back({"rescale", rescale, in, products, 0.0});
  }
  const std::vector<float> in = {-2.0f, 0.5f, 3.0f, -0.25f, 1.5f, 0.0f};
  const auto activation = [&](const char* name, const char* tag, const std::vector<float>& x,
                              const std::vector<double>& expected) {
    KerasWriter net(static_cast<int>(x.size()), 1);
    net.Activation(tag, static_cast<int>(x.size()));
    cases.push_back({name, net, x, expected, 1e-6});
  };
  activation("sigmoid", "<Sigmoid>", in,
             Map(in, [](double v) { return 1.0 / (1.0 + std::exp(-v)); }));
  std::vector<float> with_nan = in;
  // A comparison with NaN is false, so the reference gives 0 for it. Both rectifier layers must
  // therefore turn a NaN into 0 and not pass it on.
  with_nan[5] = std::numeric_limits<float>::quiet_NaN();
  const auto relu = [](double v) { return v > 0 ? v : 0.0; };
  activation("relu", "<ReLU>", with_nan, Map(with_nan, relu));
  {
    KerasWriter net(6, 1);
    net.ParametricRelu(6);
    // The reference is the plain rectifier, compared exactly, so negative inputs have to come out
    // as 0 here too.
    cases.push_back({"parametric relu", net, with_nan, Map(with_nan, relu), 0.0});
  }
  {
    // Subtracting the largest input keeps the exponents at or below 0, so nothing overflows. The
    // common factor cancels in the division and the probabilities are unchanged.
    double m = *std::max_element(in.begin(), in.end()), sum = 0;
    for (float v : in) sum += std::exp(v - m);
    activation("softmax", "<Softmax>", in,
               Map(in, [&](double v) { return std::exp(v - m) / sum; }));
    double ss = 0;
    for (float v : in) ss += static_cast<double>(v) * v;
    activation("l2 normalisation", "<L2Normalize>", in,
               Map(in, [&](double v) { return v / std::sqrt(ss); }));
  }
  {
    const std::vector<float> w = Values(35, 31), b = Values(5, 32), x = Values(7, 33);
    KerasWriter net(7, 1);
    net.Affine(7, 5, w, b);
    cases.push_back({"affine", net, x, RefAffine(w, b, x), 1e-6});
  }
  {
    // The leading splice is the caller's window: the affine reads the input itself.
    const std::vector<float> w = Values(240, 41), b = Values(2, 42), x = Values(120, 43);
    KerasWriter net(40, 3);
    net.Splice(120, 40, {-1, 0, 1}).Affine(120, 2, w, b);
    cases.push_back({"affine after a leading splice", net, x, RefAffine(w, b, x), 1e-6});
  }
  {
    // A 2-way softmax: the score is the probability of the second class.
    const std::vector<float> w = Values(8, 51), b = Values(2, 52), x = Values(4, 53);
    const std::vector<double> z = RefAffine(w, b, x);
    // Dividing e^z1 / (e^z0 + e^z1) through by e^z1 leaves this form, which depends only on the
    // difference of the two outputs.
    const double p1 = 1.0 / (1.0 + std::exp(z[0] - z[1]));
    KerasWriter net(4, 1);
    net.Affine(4, 2, w, b).Activation("<Softmax>", 2);
    cases.push_back({"softmax after affine", net, x, {1.0 - p1, p1}, 1e-6});
  }
  return cases;
}

TEST_F(KerasNetTest, EachLayerMatchesADoublePrecisionReference) {
  // The cases are taken by mutable reference because FeatureStruct wants a non-const pointer to
  // the input.
  for (ForwardCase& c : ForwardCases()) {
    SCOPED_TRACE(c.name);
    Keras_NnModel model{};
    Load(Files(c.net), &model);
    // Fatal, because the pass and the comparison below read as many elements as these sizes say.
    ASSERT_EQ(model.input_dim, static_cast<int>(c.input.size()));
    ASSERT_EQ(model.output_dim, static_cast<int>(c.expected.size()));
    FeatureStruct input{1, model.input_dim, c.input.data()};
    float score = 0.0f;
    // Twice: the second pass reuses the convolution workspaces and the buffers.
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(Keras_NnModel_forward(&model, &input, &score, 0), 1);
      const NnKernel& k = model.kernel;
      // The layers write to the two scratch buffers in turn, starting with buffer 1, and a leading
      // splice is not executed. One executed layer leaves its result in buffer 1, affine plus
      // softmax in buffer 0, and affine behind a splice in buffer 1 again.
      const int executed = k.numLayer - (k.layerType[0] == kNnLayerSplice ? 1 : 0);
      const float* out = k.scratch[executed % 2];
      for (size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_NEAR(out[i], c.expected[i], c.tol * std::max(1.0, std::fabs(c.expected[i])))
            << "at " << i;
      // The score is a copy of the second output value, so the two must be equal to the last bit.
      EXPECT_EQ(score, out[1]);
    }
    Keras_NnModel_release(&model);
  }
  EXPECT_EQ(g_stops, g_starts);
}

TEST_F(KerasNetTest, ForwardRefusesAnInputOfAnotherSize) {
  LogCapture log;
  Keras_NnModel model{};
  Load(Files(Net(40, 2)), &model);
  // The buffer really has 41 floats, so the input is consistent in itself and differs only from
  // what the network expects.
  std::vector<float> x(41, 0.0f);
  FeatureStruct input{1, 41, x.data()};
  float score = 0.0f;
  EXPECT_EQ(LogicErrorText([&] { Keras_NnModel_forward(&model, &input, &score, 0); }),
            "(input->dim == nnKernel->input_dim)");
  Keras_NnModel_release(&model);
  // The size is now the one that fitted before the release. On a released model the check of the
  // output size is the one that must stop the pass.
  input.dim = 40;
  EXPECT_EQ(LogicErrorText([&] { Keras_NnModel_forward(&model, &input, &score, 0); }),
            "(nnKernel->output_dim >= 2)");
}

// ---------------------------------------------------------------------------
// Weight order

// Weight of filter f, kernel row y, column x, channel c, as the file holds it.
float ConvCode(int f, int y, int x, int c) {
  // The digits spell out the indices: filter 1, row 0, column 1, channel 1 gives 2011. With
  // indices of 0 and 1 no two weights are equal, and the values are exact as floats.
  return 1000.0f * (f + 1) + 100.0f * y + 10.0f * x + c;
}

TEST_F(KerasNetTest, ConvolutionWeightsMapFromFileOrder) {
  const int X = 4, Y = 3, C = 2, F = 2, K = 2;
  const int out_w = X - K + 1, out_h = Y - K + 1;
  // The channel varies fastest in the file, while the loaded filters keep whole channel planes
  // together.
  std::vector<float> file_order;
  for (int f = 0; f < F; ++f)
    for (int y = 0; y < K; ++y)
      for (int x = 0; x < K; ++x)
        for (int c = 0; c < C; ++c) file_order.push_back(ConvCode(f, y, x, c));
  const std::vector<float> bias = {0.5f, 0.25f};
  file_order.insert(file_order.end(), bias.begin(), bias.end());
  KerasWriter net(X * Y * C, 1);
  // The block is written out by hand so that the weights go into the file exactly in the order
  // built above. The sizes are 4 * 3 * 2 = 24 inputs and 2 filters * 2 rows * 3 columns = 12
  // outputs.
  net.Raw(
      "<Conv2d> 24 12 <input_dim_x> 4 <input_dim_y> 3 <input_dim_channel> 2"
      " <patch_size_x> 2 <patch_size_y> 2 <num_filter> 2 <patch_stride_x> 1"
      " <patch_stride_y> 1 <input_padding_x> 0 <input_padding_y> 0 <output_dim_x> 3"
      " <output_dim_y> 2 <output_dim_channel> 2 <!EndOfComponent>\n",
      file_order);
  Keras_NnModel model{};
  Load(Files(net), &model);

  const auto* conv = static_cast<const NN_Conv*>(model.kernel.layers[0]);
  // The weight of filter 1, row 0, column 1, channel 0 is number 10 in the file and must end up at
  // ((1 * 2 + 0) * 2 + 0) * 2 + 1 = 9.
  for (int f = 0; f < F; ++f)
    for (int c = 0; c < C; ++c)
      for (int y = 0; y < K; ++y)
        for (int x = 0; x < K; ++x)
          EXPECT_EQ(conv->filters[((f * C + c) * K + y) * K + x], ConvCode(f, y, x, c));

  // A one at input (c0, y0, x0) shows each filter's weight at the offset it lies under.
  for (int c0 = 0; c0 < C; ++c0)
    for (int y0 = 0; y0 < Y; ++y0)
      for (int x0 = 0; x0 < X; ++x0) {
        std::vector<float> in(static_cast<size_t>(X * Y * C), 0.0f);
        // With a single one in the input, an output is one weight plus the bias, or the bias
        // alone, so a misplaced weight cannot hide in a sum.
        in[(c0 * Y + y0) * X + x0] = 1.0f;
        FeatureStruct input{1, X * Y * C, in.data()};
        float score = 0.0f;
        Keras_NnModel_forward(&model, &input, &score, 0);
        const float* out = model.kernel.scratch[1];
        for (int f = 0; f < F; ++f)
          for (int oy = 0; oy < out_h; ++oy)
            for (int ox = 0; ox < out_w; ++ox) {
              // The kernel is not mirrored. With the one at row 1, column 2 of channel 0, the
              // output at row 1, column 1 sees kernel row 0, column 1, so filter 0 gives 1010 +
              // 0.5.
              const int ky = y0 - oy, kx = x0 - ox;
              const bool under = ky >= 0 && ky < K && kx >= 0 && kx < K;
              EXPECT_FLOAT_EQ(out[(f * out_h + oy) * out_w + ox],
                              (under ? ConvCode(f, ky, kx, c0) : 0.0f) + bias[f])
                  << "one at " << c0 << "," << y0 << "," << x0 << " filter " << f;
            }
      }
  Keras_NnModel_release(&model);
}

TEST_F(KerasNetTest, Hwc2ChwRowsAreReorderedToChannelFirst) {
  const int P = 3, C = 2, R = 2;  // positions, channels, rows
  // Row r holds position p, channel c at p * C + c in the file.
  const auto code = [](int r, int p, int c) { return 100.0f * (r + 1) + 10.0f * p + c; };
  // The loops run in file order, with the two channels of a position next to each other.
  std::vector<float> rows;
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < P; ++p)
      for (int c = 0; c < C; ++c) rows.push_back(code(r, p, c));
  const std::vector<float> bias = {0.5f, -0.5f};
  KerasWriter net(P * C, 1);
  net.AffineHwc2Chw(P * C, R, C, rows, bias);
  Keras_NnModel model{};
  Load(Files(net), &model);

  const auto* affine = static_cast<const NN_AffineTransform*>(model.kernel.layers[0]);
  // In memory the positions of one channel lie together. Position 0 of channel 1 is value 1 of the
  // file's row and must move to 1 * 3 + 0 = 3. The biases follow the rows and are not reordered.
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c)
      for (int p = 0; p < P; ++p) EXPECT_EQ(affine->weights[r * P * C + c * P + p], code(r, p, c));

  // The input is channel first: a one at c * P + p picks that position and channel.
  for (int c = 0; c < C; ++c)
    for (int p = 0; p < P; ++p) {
      std::vector<float> in(static_cast<size_t>(P * C), 0.0f);
      in[c * P + p] = 1.0f;
      FeatureStruct input{1, P * C, in.data()};
      float score = 0.0f;
      Keras_NnModel_forward(&model, &input, &score, 0);
      // The codes and the biases of one half are exact in float, so equality is required. The
      // score gives the second row of the same pass.
      EXPECT_EQ(model.kernel.scratch[1][0], code(0, p, c) + bias[0]);
      EXPECT_EQ(score, code(1, p, c) + bias[1]);
    }
  Keras_NnModel_release(&model);
}

// ---------------------------------------------------------------------------
// Engine reference

TEST_F(KerasNetTest, LoadsAndReleasesBalanceTheEngineCount) {
  KerasWriter conv_net(400, 1);
  // One of the two models has a convolution and the other has none; both must hold a reference to
  // the engine.
  conv_net.Conv(ConvGeometry(true));
  Keras_NnModel a{}, b{};
  Load(Files(conv_net), &a);
  Load(Files(Net(40, 2)), &b);
  // The second load finds the engine running and only raises the count.
  EXPECT_EQ(g_starts, 1);

  // A refused load in between takes and gives back its own reference.
  EXPECT_EQ(LoadRefused(Truncated(Net(40, 2))).thrown, "(count <= values_left)");
  // Both models still hold their references, so the refused load's release must not stop the
  // engine under them.
  EXPECT_EQ(g_stops, 0);

  Keras_NnModel_release(&a);
  // The second model is still loaded, so the engine has to keep running until that one goes too.
  EXPECT_EQ(g_stops, 0);
  Keras_NnModel_release(&b);
  EXPECT_EQ(g_stops, 1);
  // Released models hold no reference: releasing again leaves the count at 0.
  Keras_NnModel_release(&b);
  EXPECT_EQ(g_stops, 1);
  // The count is 0 again: the next load starts the engine.
  Load(Files(Net(40, 2)), &a);
  EXPECT_EQ(g_starts, 2);
  Keras_NnModel_release(&a);
  EXPECT_EQ(g_stops, 2);
}

// ---------------------------------------------------------------------------
// Token reader and file utilities

TEST_F(KerasNetTest, TokenReaderResults) {
  TempDir dir;
  const std::string overlong(80, 'k');
  WriteBytes(dir.file("tokens"), "<a> <b> " + overlong + " <c> 7 2.5 0.1 4294967336 x y\n");
  NN_ModelParser parser;
  ModelParser_realize(&parser);
  EXPECT_EQ(parser.file, nullptr);
  EXPECT_EQ(ModelParser_close(&parser), 0);
  EXPECT_EQ(ModelParser_open(&parser, dir.file("missing").c_str()), 0);
  ASSERT_EQ(ModelParser_open(&parser, dir.file("tokens").c_str()), 1);

  EXPECT_EQ(ModelParser_parse_key(&parser, "<a>"), 1);
  EXPECT_EQ(ModelParser_parse_key(&parser, "<x>"), 0);  // consumes <b>
  // Cut to 63 characters it would match; the whole token is consumed.
  EXPECT_EQ(ModelParser_parse_key(&parser, overlong.substr(0, 63).c_str()), 0);
  EXPECT_EQ(ModelParser_parse_key(&parser, "<c>"), 1);
  int i = 0;
  float f = 0.0f;
  double d = 0.0;
  EXPECT_EQ(ModelParser_parse_int(&parser, &i), 1);
  EXPECT_EQ(ModelParser_parse_float(&parser, &f), 1);
  EXPECT_EQ(ModelParser_parse_double(&parser, &d), 1);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(f, 2.5f);
  EXPECT_EQ(d, 0.1);
  // Neither a number beyond int32 nor a word is the end; both are consumed whole
  // and leave the value as it was.
  EXPECT_EQ(ModelParser_parse_int(&parser, &i), 1);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(ModelParser_parse_int(&parser, &i), 1);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(ModelParser_parse_skip(&parser, 0), 1);
  EXPECT_EQ(ModelParser_parse_skip(&parser, -3), 1);
  EXPECT_EQ(ModelParser_parse_skip(&parser, 2), 0);  // y, then the end
  EXPECT_EQ(ModelParser_parse_key(&parser, "y"), 0);
  EXPECT_EQ(ModelParser_parse_int(&parser, &i), 0);
  EXPECT_EQ(ModelParser_parse_float(&parser, &f), 0);
  EXPECT_EQ(ModelParser_parse_double(&parser, &d), 0);
  // Opening again closes the open file first.
  ASSERT_EQ(ModelParser_open(&parser, dir.file("tokens").c_str()), 1);
  ASSERT_EQ(ModelParser_open(&parser, dir.file("tokens").c_str()), 1);
  EXPECT_EQ(ModelParser_close(&parser), 0);
  EXPECT_EQ(parser.file, nullptr);
}

TEST_F(KerasNetTest, FileSizeAndLoad) {
  TempDir dir;
  int size = 0;
  EXPECT_EQ(file_getSize(dir.file("missing").c_str(), &size), 0);
  // On failure the size is overwritten with -1, not left at its former value.
  EXPECT_EQ(size, -1);
  char buffer[16] = {};
  EXPECT_EQ(file_load(dir.file("missing").c_str(), buffer), 0);

  // The length is passed explicitly because the data contains a zero byte, at which a plain string
  // literal would end after two characters.
  WriteBytes(dir.file("blob"), std::string("ab\0cd", 5));
  EXPECT_EQ(file_getSize(dir.file("blob").c_str(), &size), 1);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(file_load(dir.file("blob").c_str(), buffer), 1);
  EXPECT_EQ(std::string(buffer, 5), std::string("ab\0cd", 5));
  // The buffer started out zeroed, so another value here would mean that the load wrote beyond the
  // file's 5 bytes.
  EXPECT_EQ(buffer[5], 0);
}

}  // namespace
}  // namespace kiv::test
