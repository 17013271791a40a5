// The verifier's text-format networks: the splice geometry a load derives, the
// convolutional component's filters and output against a direct convolution, the
// row-major pooling, the projection file, and malformed blocks with their texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kiv_memcheck.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "verifier/P25_NnText.h"

namespace kiv::test {
namespace {

// A read-only stream over text; closed with the object.
class TextFile {
 public:
  // The rewind does two jobs: it brings the position back to the first character for the loader,
  // and it is the repositioning the C library requires between writing and reading the same
  // stream.
  explicit TextFile(const std::string& text) : f_(std::tmpfile()) {
    std::fputs(text.c_str(), f_);
    std::rewind(f_);
  }
  ~TextFile() { std::fclose(f_); }
  // A copy would hold the same stream and close it a second time in its destructor, so copying is
  // ruled out.
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  FILE* get() const { return f_; }

 private:
  FILE* f_;
};

// Nine significant digits are enough for a float to survive the trip through decimal text
// unchanged, so a reference computed from the vector uses the same weights as the loaded network.
// The space after the last number keeps it apart from the closing bracket, and an empty vector
// gives an empty string.
std::string Numbers(const std::vector<float>& v) {
  std::ostringstream out;
  out.precision(9);
  for (float x : v) out << x << ' ';
  return out.str();
}

// A fixed seed makes a failure repeatable. The tests use different seeds for weights, biases and
// inputs, so mixing up two of those vectors shows in the results.
std::vector<float> Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// The output size is written before the input size. Splice(40, 1, 1) gives a size of 40 * 3 = 120
// and the line "<Splice> 120 40 [ -1 0 1 ] <!EndOfComponent>".
std::string Splice(int frameDim, int left, int right) {
  std::string s = "<Splice> " + std::to_string(frameDim * (left + right + 1)) + " " +
                  std::to_string(frameDim) + " [ ";
  // Left is a positive count, so the offsets start at its negative and run without a gap through
  // 0. A list with a gap has to be written by hand, as the malformed cases do.
  for (int o = -left; o <= right; ++o) s += std::to_string(o) + " ";
  return s + "] <!EndOfComponent>\n";
}

// The arguments come input first, but the text wants the output size first. Nothing is checked
// here: sizes that contradict each other or empty weight lists pass straight through, which the
// malformed cases rely on.
std::string Conv(int in, int out, int P, int S, int R, const std::vector<float>& filters,
                 const std::vector<float>& bias) {
  return "<ConvolutionalComponent> " + std::to_string(out) + " " + std::to_string(in) +
         " <PatchDim> " + std::to_string(P) + " <PatchStep> " + std::to_string(S) +
         " <PatchStride> " + std::to_string(R) +
         " <LearnRateCoef> 1 <BiasLearnRateCoef> 1 <MaxNorm> 0 <Filters> [ " + Numbers(filters) +
         "] <Bias> [ " + Numbers(bias) + "] <!EndOfComponent>\n";
}

// The weights are out rows of in values, so the weight from input c to output r is w[r * in + c].
// The projection test computes its reference with the same indexing.
std::string Affine(int in, int out, const std::vector<float>& w, const std::vector<float>& b) {
  return "<AffineTransform> " + std::to_string(out) + " " + std::to_string(in) +
         " <LearnRateCoef> 1 <BiasLearnRateCoef> 1 <MaxNorm> 0 [ " + Numbers(w) + "] [ " +
         Numbers(b) + "] <!EndOfComponent>\n";
}

std::string Pool(int in, int out, int P, int S, int R) {
  return "<MaxPoolingComponent> " + std::to_string(out) + " " + std::to_string(in) +
         " <PoolSize> " + std::to_string(P) + " <PoolStep> " + std::to_string(S) +
         " <PoolStride> " + std::to_string(R) + " <!EndOfComponent>\n";
}

std::string Net(const std::string& blocks) { return "<Nnet>\n" + blocks + "</Nnet>\n"; }

class TextNetTest : public ::testing::Test {
 protected:
  // The tracker has to run before the first load so that it sees the model's blocks. A fatal
  // failure here makes the framework skip the test body.
  void SetUp() override { ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1); }
  void TearDown() override {
    // The model must go before the tracker's closing check, which would otherwise count its blocks
    // as left behind.
    if (loaded_) NnModel_release(&model_);
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1) << "blocks left behind";
  }
  // Both streams live only as long as this call, so the forward passes run with the files already
  // closed. The flag is set after the assertion, so a load that failed is not released again in
  // TearDown.
  void Load(const std::string& net, const std::string* pca = nullptr) {
    TextFile format(net);
    std::unique_ptr<TextFile> projection;
    if (pca != nullptr) projection = std::make_unique<TextFile>(*pca);
    ASSERT_EQ(NnModel_init(&model_, format.get(), projection ? projection->get() : nullptr, 0), 1);
    loaded_ = true;
  }
  // The vector holds spliced frames back to back, and its length should be a multiple of the input
  // size: 12 floats at an input size of 4 make 3 frames. The cast is needed because FeatureStruct
  // takes a pointer to non-const floats.
  std::vector<float> Forward(const std::vector<float>& frames) {
    FeatureStruct in{static_cast<int32_t>(frames.size() / model_.kernel.input_dim),
                     model_.kernel.input_dim, const_cast<float*>(frames.data())};
    // Outputs start at a value far above what these small networks produce, so an element the
    // forward pass does not write stands out in the comparison.
    std::vector<float> out(static_cast<size_t>(in.numFrames * model_.kernel.output_dim), 1e9f);
    EXPECT_EQ(NnModel_forward(&model_, &in, out.data(), 0), 1);
    return out;
  }
  NnModel model_{};
  bool loaded_ = false;
};

TEST_F(TextNetTest, SpliceGivesTheGeometry) {
  struct Case {
    int dim, left, right;
  };
  // The last case has unequal contexts, 0 and 2, so swapping left and right is noticed there; the
  // two symmetric cases could not show it.
  for (const Case& c : {Case{40, 5, 5}, Case{40, 1, 1}, Case{13, 0, 2}}) {
    SCOPED_TRACE(testing::Message() << c.left << " " << c.right);
    // For 40 values with 5 frames on both sides this is 40 * 11 = 440, and for 13 values with
    // contexts 0 and 2 it is 13 * 3 = 39. The sigmoid must have this size to fit behind the
    // splice.
    const int window = c.dim * (c.left + c.right + 1);
    Load(Net(Splice(c.dim, c.left, c.right) + "<Sigmoid> " + std::to_string(window) + " " +
             std::to_string(window) + " <!EndOfComponent>\n"));
    EXPECT_EQ(model_.input_dim, window);
    EXPECT_EQ(model_.input_dim_wo_splice, c.dim);
    EXPECT_EQ(model_.splice_left_context, c.left);
    EXPECT_EQ(model_.splice_right_context, c.right);
    EXPECT_EQ(model_.splice_context, c.left + c.right + 1);
    EXPECT_EQ(model_.spliceParam.dim, c.dim);
    EXPECT_EQ(model_.spliceParam.context_window_size, c.left + c.right + 1);
    EXPECT_EQ(model_.spliceParam.left_context_size, c.left);
    EXPECT_EQ(model_.spliceParam.right_context_size, c.right);
    // The next round loads into the same model, so this one is released first. Clearing the flag
    // keeps TearDown from releasing it a second time.
    NnModel_release(&model_);
    loaded_ = false;
  }
}

// out[f * patches + p] of a convolution whose filter f, row y, column x is
// w[(f * rows + y) * P + x] in file order.
std::vector<float> DirectConv(const std::vector<float>& in, int rows, int R, int P, int S, int F,
                              const std::vector<float>& w, const std::vector<float>& b) {
  // With R = 9, P = 3 and S = 2 this gives (9 - 3) / 2 + 1 = 4 patches, starting at columns 0, 2,
  // 4 and 6.
  const int patches = (R - P) / S + 1;
  std::vector<float> out(static_cast<size_t>(F * patches));
  for (int f = 0; f < F; ++f) {
    for (int p = 0; p < patches; ++p) {
      // The sum is kept in double and rounded once at the end, so the reference's own error stays
      // well below the tolerance of the comparison. The filter covers the full height of the input
      // and slides only along x.
      double sum = b[f];
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < P; ++x)
          sum += static_cast<double>(in[y * R + p * S + x]) * w[(f * rows + y) * P + x];
      out[f * patches + p] = static_cast<float>(sum);
    }
  }
  return out;
}

TEST_F(TextNetTest, ConvolutionMapsFiltersInFileOrder) {
  struct Case {
    const char* name;
    int rows, R, P, S, F;
  };
  const Case cases[] = {{"two filters over three rows", 3, 5, 3, 1, 2},
                        {"a step of 2", 2, 9, 3, 2, 3},
                        {"11 frames of 40, 100 filters of 8", 11, 40, 8, 1, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The splice supplies the rows: a left context of rows - 1 and no right context stack that
    // many frames of R values. For 3 rows of 5 the offsets are -2 -1 0 and the input has 15
    // values.
    const int in = c.rows * c.R;
    const int patches = (c.R - c.P) / c.S + 1;
    const std::vector<float> w = Random(static_cast<size_t>(c.F * c.rows * c.P), 1u);
    const std::vector<float> b = Random(static_cast<size_t>(c.F), 2u);
    Load(Net(Splice(c.R, c.rows - 1, 0) + Conv(in, c.F * patches, c.P, c.S, c.R, w, b)));
    // The splice takes index 0 in the layer list, so the convolution is at index 1.
    const auto* conv = static_cast<const NN_Conv*>(model_.kernel.layers[1]);
    // The block states neither the filter count nor the row count; both are derived. In the first
    // case 15 inputs / 5 per row = 3 rows, and 6 outputs / 3 patches = 2 filters.
    EXPECT_EQ(conv->num_filter, c.F);
    EXPECT_EQ(conv->patch_size_y, c.rows);
    EXPECT_EQ(conv->input_dim_y, c.rows);
    EXPECT_EQ(conv->input_dim_x, c.R);
    const std::vector<float> frame = Random(static_cast<size_t>(in), 3u);
    const std::vector<float> out = Forward(frame);
    ASSERT_EQ(out.size(), static_cast<size_t>(c.F * patches));
    const std::vector<float> expected = DirectConv(frame, c.rows, c.R, c.P, c.S, c.F, w, b);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-4f) << i;
    NnModel_release(&model_);
    loaded_ = false;
  }
}

TEST_F(TextNetTest, PoolingRunsAlongBlocks) {
  struct Case {
    int in, P, S, R;
  };
  // The first case pools 33 blocks of 100 into 11 without overlap. The second has overlapping
  // pools. In the third, 10 blocks give (10 - 3) / 2 + 1 = 4 pools, the last covering blocks 6 to
  // 8, so block 9 is left out.
  for (const Case& c : {Case{3300, 3, 3, 100}, Case{12, 2, 1, 3}, Case{20, 3, 2, 2}}) {
    SCOPED_TRACE(testing::Message() << c.in << " " << c.P << " " << c.S << " " << c.R);
    const int blocks = c.in / c.R;
    const int pooled = (blocks - c.P) / c.S + 1;
    Load(Net(Splice(c.in, 0, 0) + Pool(c.in, pooled * c.R, c.P, c.S, c.R)));
    const std::vector<float> frame = Random(static_cast<size_t>(c.in), 4u);
    const std::vector<float> out = Forward(frame);
    ASSERT_EQ(out.size(), static_cast<size_t>(pooled * c.R));
    // Output (p, r): the largest value r of the blocks p*S .. p*S + P - 1.
    for (int p = 0; p < pooled; ++p) {
      for (int r = 0; r < c.R; ++r) {
        // Value r of block k lies at k * R + r, so neighbours in a pool are R floats apart.
        float m = frame[(p * c.S) * c.R + r];
        for (int k = 1; k < c.P; ++k) m = std::max(m, frame[(p * c.S + k) * c.R + r]);
        // Pooling picks one of the inputs and does no arithmetic, so the match has to be exact.
        ASSERT_EQ(out[p * c.R + r], m) << p << " " << r;
      }
    }
    NnModel_release(&model_);
    loaded_ = false;
  }
}

TEST_F(TextNetTest, ProjectionFileFollowsEveryFrame) {
  const std::vector<float> w = Random(4 * 3, 5u);
  const std::vector<float> b = Random(3, 6u);
  // Rows of 3 weights and a bias.
  const std::vector<float> pw = {1, 2, 0, 0.5f, 0, 1, -1, 0, 1, 0, 0, 2};
  const std::string pca = "[ " + Numbers(pw) + "]\n";
  Load(Net(Splice(2, 1, 0) + Affine(4, 3, w, b)), &pca);
  // Splice, affine and projection: the layer from the second file counts like the others.
  EXPECT_EQ(model_.kernel.numLayer, 3);
  EXPECT_EQ(model_.kernel.output_dim, 3);
  const std::vector<float> frames = Random(4 * 3, 7u);  // three spliced frames
  const std::vector<float> out = Forward(frames);
  ASSERT_EQ(out.size(), 9u);
  for (int f = 0; f < 3; ++f) {
    float h[3];
    for (int r = 0; r < 3; ++r) {
      double s = b[r];
      for (int c = 0; c < 4; ++c) s += static_cast<double>(w[r * 4 + c]) * frames[f * 4 + c];
      // The affine result is rounded to float, as it is when it passes between the two layers.
      h[r] = static_cast<float>(s);
    }
    for (int r = 0; r < 3; ++r) {
      const double expected =
          pw[r * 4] * h[0] + pw[r * 4 + 1] * h[1] + pw[r * 4 + 2] * h[2] + pw[r * 4 + 3];
      EXPECT_NEAR(out[f * 3 + r], expected, 1e-5) << f << " " << r;
    }
  }
}

TEST_F(TextNetTest, MalformedBlocksAreRefused) {
  const std::string sig = "<Sigmoid> 40 40 <!EndOfComponent>\n";
  std::string deep = Splice(4, 0, 0);
  for (int i = 1; i < 65; ++i) deep += "<ReLU> 4 4 <!EndOfComponent>\n";
  struct Case {
    const char* name;
    std::string net;
    std::string thrown;
  };
  const Case cases[] = {
      {"empty file", "", "(rtn_val != (-1))"},
      {"no layer", Net(""), "(nnKernel->max_dim > 0)"},
      {"no leading splice", Net(sig), "(nnKernel->splice_context > 0)"},
      {"offsets with a gap", Net("<Splice> 120 40 [ -2 0 1 ] <!EndOfComponent>\n"),
       "(nnKernel->splice_context == splice->numSpliceIdxes)"},
      {"a Keras-only tag", Net(Splice(40, 0, 0) + "<Conv2d> 40 40\n"), "(0)"},
      {"a chain that breaks", Net(Splice(40, 0, 0) + "<Sigmoid> 30 30 <!EndOfComponent>\n"),
       "(input_dim == output_dim_prev_layer)"},
      {"65 layers", Net(deep), "(nnKernel->numLayer <= 64)"},
      {"a weight that is no number",
       Net(Splice(2, 0, 0) + "<AffineTransform> 2 2 <LearnRateCoef> 1 <BiasLearnRateCoef> 1 "
                             "<MaxNorm> 0 [ 1 2 x 4 ] [ 0 0 ] <!EndOfComponent>\n"),
       "(rtn_val == 1)"},
      {"a shift that is no number",
       Net(Splice(2, 0, 0) + "<AddShift> 2 2 <LearnRateCoef> 0 [ 1 y ] <!EndOfComponent>\n"),
       "(rtn_val == 1)"},
      {"weights the file cannot hold",
       Net(Splice(2, 0, 0) + "<AffineTransform> 100000 2 <LearnRateCoef> 1 <BiasLearnRateCoef> 1 "
                             "<MaxNorm> 0 [ 1 ] [ 0 ]\n"),
       "(count <= values_left)"},
      {"rows that are no multiple of the stride",
       Net(Splice(10, 0, 0) + Conv(10, 4, 2, 1, 4, {}, {})),
       "(conv->input_dim % R == 0 && P <= R)"},
      {"a patch wider than its row", Net(Splice(8, 0, 0) + Conv(8, 4, 5, 1, 4, {}, {})),
       "(conv->input_dim % R == 0 && P <= R)"},
      {"outputs that are no whole filters", Net(Splice(8, 0, 0) + Conv(8, 5, 2, 1, 4, {}, {})),
       "(conv->output_dim % patches == 0)"},
      {"a pool whose output size is wrong", Net(Splice(12, 0, 0) + Pool(12, 7, 2, 1, 3)),
       "(pool->output_dim == pooled)"},
      // Sizes beyond int32 once read back as their low 32 bits.
      {"an affine size beyond int32",
       Net(Splice(2, 0, 0) + "<AffineTransform> 4294967298 2 <LearnRateCoef> 1 <BiasLearnRateCoef> 1 "
                             "<MaxNorm> 0 [ 1 2 3 4 ] [ 0 0 ] <!EndOfComponent>\n"),
       "(is_int32)"},
      {"a patch step beyond int32",
       Net(Splice(8, 0, 0) + "<ConvolutionalComponent> 8 8 <PatchDim> 2 <PatchStep> 4294967297 "
                             "<PatchStride> 4\n"),
       "(is_int32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TextFile format(c.net);
    NnModel model{};
    EXPECT_EQ(LogicErrorText([&] { NnModel_init(&model, format.get(), nullptr, 0); }), c.thrown);
    EXPECT_EQ(model.kernel.numLayer, 0) << "a failed load stays released";
  }
  // The projection file is read the same way.
  {
    LogCapture log;
    TextFile format(Net(Splice(2, 0, 0)));
    TextFile pca("[ 1 0 0.5 0 1 z ]\n");
    NnModel model{};
    EXPECT_EQ(LogicErrorText([&] { NnModel_init(&model, format.get(), pca.get(), 0); }),
              "(rtn_val == 1)");
    EXPECT_EQ(model.kernel.numLayer, 0);
  }
  // The unknown tag's own line names the tag and the layer.
  LogCapture log;
  TextFile format(Net(Splice(40, 0, 0) + "<Conv2d> 40 40\n"));
  NnModel model{};
  LogicErrorText([&] { NnModel_init(&model, format.get(), nullptr, 0); });
  ASSERT_FALSE(log.texts().empty());
  EXPECT_EQ(log.texts()[0],
            "kivwordspot[---]: [Error] Unknown layer type(=<Conv2d>) in layer 1 \n\n");
}

}  // namespace
}  // namespace kiv::test
