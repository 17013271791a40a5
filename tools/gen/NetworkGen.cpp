// kive_gen networks: model_<i>.bin network files in the raw form of the tagged
// model format. Every byte is written here, from a layer list and a seed, and not
// through the library's writer: the library's reader is tested against this
// independent writer.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "gen/Args.h"
#include "gen/Commands.h"
#include "gen/Files.h"
#include "gen/NetworkWriter.h"
#include "gen/Synth.h"

namespace kive_gen {
namespace {

// The input of every network: 40 mel bins (x, fastest) by 120 frames (y), one channel.
constexpr int kMelBins = 40;
// With 40 bins this gives 4800 input values, a number that the "tiny" kind's description and the
// cut point of "truncated" in Build repeat as a literal, so all three must change together.
constexpr int kFrames = 120;

// A 1-D array when rows is 0, else rows of cols values.
struct Array {
  // AppendArray picks the written form from this alone. For a 1-D array cols stays 0 and the
  // length is values.size().
  int rows = 0;
  int cols = 0;
  std::vector<float> values;
};

// One block: its tag, header fields (name and formatted value) in file order, its
// arrays with their words, and the blocks nested in it.
struct Block {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> header;
  std::vector<std::pair<std::string, Array>> arrays;
  std::vector<Block> children;

  void Int(const char* name, long long v) { header.emplace_back(name, Format("%lld", v)); }
  void Float(const char* name, float v) {
    header.emplace_back(name, Format("%10.5f", static_cast<double>(v)));
  }
  // The default width pads "True" to the five characters of "False", so either value takes the
  // same space in the header.
  void Word(const char* name, const char* w, const char* format = "%5s") {
    header.emplace_back(name, Format(format, w));
  }
  // The pointer goes into header, so adding another field may invalidate it. Build and WithReInit
  // dereference the result at once and therefore rely on the names they ask for being present.
  std::string* Field(const std::string& name) {
    for (auto& field : header) {
      if (field.first == name) return &field.second;
    }
    return nullptr;
  }

  template <class... Args>
  static std::string Format(const char* format, Args... args) {
    char buffer[64];
    // snprintf cuts the text to 63 characters plus the NUL. The longest numbers and words
    // formatted here stay well below that.
    std::snprintf(buffer, sizeof(buffer), format, args...);
    return buffer;
  }
};

struct Network {
  std::vector<Block> layers;
  Block final_block;
};

void AppendRaw(std::string* out, const std::vector<float>& values, size_t begin, size_t count) {
  const size_t offset = out->size();
  // Four bytes per float and no separator between values: the brackets that AppendArray writes are
  // the only framing.
  out->resize(offset + 4 * count);
  // Machine byte order, which the format's raw arrays are in.
  if (count > 0) std::memcpy(&(*out)[offset], values.data() + begin, 4 * count);
}

// A 1-D array is one bracketed run of floats, while a matrix puts brackets around each row and
// another pair around the whole. A 2 x 3 matrix takes 2 + 2 * (1 + 12 + 2) + 2 = 34 bytes. values
// must hold rows * cols floats.
void AppendArray(std::string* out, const Array& a) {
  if (a.rows == 0) {
    *out += "[";
    AppendRaw(out, a.values, 0, a.values.size());
    *out += "]\n";
    return;
  }
  *out += "[\n";
  for (int r = 0; r < a.rows; ++r) {
    *out += "[";
    AppendRaw(out, a.values, static_cast<size_t>(r) * a.cols, static_cast<size_t>(a.cols));
    *out += "]\n";
  }
  *out += "]\n";
}

// Turns "<ReLU>" into "</ReLU>". The tag must not be empty, since substr(1) would throw.
std::string EndTag(const std::string& tag) { return tag.substr(0, 1) + "/" + tag.substr(1); }

void AppendBlock(std::string* out, const Block& b) {
  *out += b.tag + "\n";
  // Each field ends in a space, the last one too, and the newline after the loop closes the header
  // even when it has no fields.
  for (const auto& field : b.header) *out += "<" + field.first + "> " + field.second + " ";
  *out += "\n";
  for (const auto& array : b.arrays) {
    *out += "<" + array.first + ">\n";
    AppendArray(out, array.second);
  }
  // Nested blocks are written whole, with their own end tags, before the parent's end tag.
  for (const Block& child : b.children) AppendBlock(out, child);
  *out += EndTag(b.tag) + "\n";
}

std::string Serialise(const Network& net) {
  std::string out = "<Nnet>\n";
  for (const Block& b : net.layers) AppendBlock(&out, b);
  out += "</Nnet>\n";
  // The final block follows the closing </Nnet>, so it does not count as one of the layers.
  AppendBlock(&out, net.final_block);
  return out;
}

// Builds a network layer by layer, tracking the shape of the data between layers.
class Builder {
 public:
  explicit Builder(unsigned seed)
      : rng_(0x6B697665ull ^ (static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15ull)) {}

  // 3 x 3 kernels; He-normal weights over the filter's fan-in, small biases.
  void Conv(int filters, int kernel = 3, int stride = 1) {
    // There is no padding, and the division drops positions where the kernel would reach past the
    // edge. The 40 x 120 input becomes 38 x 118 with stride 1, and 19 x 59 with stride 2. The
    // kernel must fit within the current shape.
    const int out_x = (x_ - kernel) / stride + 1;
    const int out_y = (y_ - kernel) / stride + 1;
    Block b;
    b.tag = "<ConvolutionalComponent2D>";
    // The cast comes first so that the product is formed in 64 bits. For 8 filters over the raw
    // input it is 8 * 38 * 118 = 35872.
    b.Int("OutputDim", static_cast<long long>(filters) * out_x * out_y);
    b.Int("InputDim", Dim());
    b.Int("InputDimX", x_);
    b.Int("InputDimY", y_);
    b.Int("InputChannel", c_);
    b.Int("OutputChannel", filters);
    b.Int("KernelSizeX", kernel);
    b.Int("KernelStrideX", stride);
    b.Int("KernelDilationX", 1);
    b.Int("KernelSizeY", kernel);
    b.Int("KernelStrideY", stride);
    b.Int("KernelDilationY", 1);
    // This is also the column count of the weight matrix, which has one row per filter. A 3 x 3
    // kernel on one channel gives 9 columns and a standard deviation of sqrt(2 / 9), about 0.47.
    const int fan_in = kernel * kernel * c_;
    b.arrays.emplace_back("Weight", HeNormal(filters, fan_in));
    b.arrays.emplace_back("Bias", Gaussian(filters, 0.0, 0.01));
    layers_.push_back(std::move(b));
    // The shape moves on only now, because the header fields and the fan-in above describe the
    // input side.
    x_ = out_x;
    y_ = out_y;
    c_ = filters;
  }

  // Per-channel statistics in a sane range: variances within [0.5, 2].
  void BatchNorm(float momentum = 0.1f) {
    Block b;
    b.tag = "<BatchNorm>";
    b.Int("OutputDim", Dim());
    b.Int("InputDim", Dim());
    // Positions per channel, so that InputLength * InputChannel equals InputDim. The arrays below
    // hold one value per channel, and the shape stays as it is.
    b.Int("InputLength", static_cast<long long>(x_) * y_);
    b.Int("InputChannel", c_);
    b.Word("Training", "False");
    b.Float("Momentum", momentum);
    b.arrays.emplace_back("Weight", Gaussian(c_, 1.0, 0.1));
    b.arrays.emplace_back("Bias", Gaussian(c_, 0.0, 0.1));
    b.arrays.emplace_back("RunningMean", Gaussian(c_, 0.0, 0.1));
    Array var;
    for (int i = 0; i < c_; ++i) var.values.push_back(static_cast<float>(rng_.Between(0.5, 2.0)));
    b.arrays.emplace_back("RunningVar", var);
    layers_.push_back(std::move(b));
  }

  void Pool(bool max, int size, int stride) {
    // The same unpadded rule as in Conv: a size and stride of 2 turn 17 x 57 into 8 x 28, leaving
    // out the last column and row. Channels are pooled separately, so c_ does not change.
    const int out_x = (x_ - size) / stride + 1;
    const int out_y = (y_ - size) / stride + 1;
    Block b;
    b.tag = max ? "<MaxPoolingComponent2D>" : "<AvgPoolingComponent2D>";
    b.Int("OutputDim", static_cast<long long>(c_) * out_x * out_y);
    b.Int("InputDim", Dim());
    b.Int("InputDimX", x_);
    b.Int("InputDimY", y_);
    b.Int("InputChannel", c_);
    b.Int("PoolSizeX", size);
    b.Int("PoolStrideX", stride);
    b.Int("PoolSizeY", size);
    b.Int("PoolStrideY", stride);
    layers_.push_back(std::move(b));
    x_ = out_x;
    y_ = out_y;
  }

  void Activation(const char* tag, float neg_slope = 0.0f) {
    Block b;
    b.tag = tag;
    b.Int("OutputDim", Dim());
    b.Int("InputDim", Dim());
    // strcmp compares the text, as == on the two pointers would not. Other activations carry no
    // slope field, and neg_slope is ignored for them.
    if (std::strcmp(tag, "<LeakyReLU>") == 0) b.Float("NegativeSlope", neg_slope);
    layers_.push_back(std::move(b));
  }

  // Both arrays have norm_dim values, whatever the shape is. AllBlocks passes 4, which is its
  // channel count at that point.
  void LayerNorm(int norm_dim) {
    Block b;
    b.tag = "<LayerNorm>";
    b.Int("OutputDim", Dim());
    b.Int("InputDim", Dim());
    b.Int("NormDim", norm_dim);
    b.arrays.emplace_back("Weight", Gaussian(norm_dim, 1.0, 0.1));
    b.arrays.emplace_back("Bias", Gaussian(norm_dim, 0.0, 0.1));
    layers_.push_back(std::move(b));
  }

  void Affine(int outputs, bool bias = true) {
    // Both uses of Dim() are evaluated before the shape changes below, so the layer takes the
    // whole flattened volume as input. Afterwards y_ is 1, which leaves no room for a later Conv
    // or Pool.
    layers_.push_back(AffineBlock(outputs, Dim(), bias, false, HeNormal(outputs, Dim())));
    x_ = outputs;
    y_ = 1;
    c_ = 1;
  }

  // The final <LossWithAffine>: classes rows without bias and of unit length, then
  // the additive-margin softmax loss.
  Network Finish(const char* reinit, int classes, float s = 30.0f, float m = 0.2f) {
    Network net;
    // Moves the layers out, so this must be the last call on a Builder.
    net.layers = std::move(layers_);
    Block& f = net.final_block;
    f.tag = "<LossWithAffine>";
    f.Word("AffineReInit", reinit, "%20s");
    // The affine block goes in ahead of the loss block, and its outputs, one per class, are the
    // InputDim that the loss states.
    f.children.push_back(AffineBlock(classes, Dim(), false, true, UnitRows(classes, Dim())));
    Block loss;
    loss.tag = "<AMSoftmaxLoss>";
    loss.Int("OutputDim", 1);
    loss.Int("InputDim", classes);
    loss.Float("s", s);
    loss.Float("m", m);
    f.children.push_back(std::move(loss));
    return net;
  }

  long long Dim() const { return static_cast<long long>(x_) * y_ * c_; }

 private:
  // The weights arrive ready made, with outputs rows of inputs columns. Without a bias the array
  // is left out altogether, to agree with the UseBias field; otherwise it is all zeros and takes
  // no random draws.
  static Block AffineBlock(int outputs, long long inputs, bool bias, bool normalize,
                           Array weight) {
    Block b;
    b.tag = "<AffineTransform>";
    b.Int("OutputDim", outputs);
    b.Int("InputDim", inputs);
    b.Word("UseBias", bias ? "True" : "False");
    b.Word("NormalizeWeight", normalize ? "True" : "False");
    b.arrays.emplace_back("Weight", std::move(weight));
    if (bias) {
      Array zero;
      zero.values.assign(static_cast<size_t>(outputs), 0.0f);
      b.arrays.emplace_back("Bias", std::move(zero));
    }
    return b;
  }

  Array HeNormal(int rows, long long fan_in) {
    Array a;
    a.rows = rows;
    a.cols = static_cast<int>(fan_in);
    // For the 4800 inputs of a first affine layer this is sqrt(2 / 4800), about 0.0204.
    const double scale = std::sqrt(2.0 / static_cast<double>(fan_in));
    a.values.resize(static_cast<size_t>(rows) * a.cols);
    for (float& v : a.values) v = static_cast<float>(scale * rng_.Gauss());
    return a;
  }

  Array Gaussian(int n, double mean, double sd) {
    // rows stays 0, which makes AppendArray write the result as a 1-D array.
    Array a;
    a.values.resize(static_cast<size_t>(n));
    for (float& v : a.values) v = static_cast<float>(mean + sd * rng_.Gauss());
    return a;
  }

  // Rows with m = 4^k nonzero values of +-2^-k at seeded places: their squares sum
  // to exactly 1, so that a reader's row normalisation leaves them bit for bit.
  Array UnitRows(int rows, long long cols) {
    long long m = 1;
    int k = 0;
    // Finds the largest power of four that is not above cols. For 128 columns m is 64 and k is 3,
    // so the magnitude is 1/8 and 64 * 1/64 = 1. With 16 columns m is 16 and every place is
    // filled. cols must be at least 1.
    while (m * 4 <= cols) {
      m *= 4;
      ++k;
    }
    const float magnitude = std::ldexp(1.0f, -k);
    Array a;
    a.rows = rows;
    a.cols = static_cast<int>(cols);
    a.values.assign(static_cast<size_t>(rows * cols), 0.0f);
    std::vector<int> places(static_cast<size_t>(cols));
    for (int r = 0; r < rows; ++r) {
      for (size_t i = 0; i < places.size(); ++i) places[i] = static_cast<int>(i);
      for (long long i = 0; i < m; ++i) {
        // A partial shuffle: j is drawn from i to cols - 1 and swapped into slot i, so no place
        // comes up twice in a row of the matrix. A repeated place would overwrite a value and
        // leave the sum of squares below 1. As m never exceeds cols, the divisor stays positive.
        const size_t j = static_cast<size_t>(i) +
                         static_cast<size_t>(rng_.Next() % static_cast<uint64_t>(cols - i));
        std::swap(places[static_cast<size_t>(i)], places[j]);
        const float sign = (rng_.Next() & 1u) != 0 ? -1.0f : 1.0f;
        a.values[static_cast<size_t>(r * cols + places[static_cast<size_t>(i)])] = sign * magnitude;
      }
    }
    return a;
  }

  // One stream serves all draws in call order, so adding or moving a layer that has random weights
  // changes the weights of those after it.
  Rng rng_;
  std::vector<Block> layers_;
  // Together with y_ and c_, the shape that the next layer will receive.
  int x_ = kMelBins;
  int y_ = kFrames;
  int c_ = 1;
};

// Convolution stages of the given widths, then the shared two-affine head.
Network ConvNet(unsigned seed, std::initializer_list<int> stages) {
  Builder b(seed);
  for (int filters : stages) {
    b.Conv(filters);
    b.BatchNorm();
    b.Activation("<ReLU>");
    b.Pool(true, 2, 2);
  }
  // Two stages shrink the data to 8 x 28 with 16 channels, so this layer has 3584 inputs in the
  // small network. The third stage of the heavy one leaves 3 x 13 with 64 channels, which is 2496.
  b.Affine(128);
  b.Activation("<ReLU>");
  b.Affine(128);
  return b.Finish("All", 2);
}

Network SmallCnn(unsigned seed) { return ConvNet(seed, {8, 16}); }

Network HeavyCnn(unsigned seed) { return ConvNet(seed, {16, 32, 64}); }

Network TinyAffine(unsigned seed) {
  Builder b(seed);
  // Build's damaged variants rely on this order: layer 0 is the affine whose weights or sizes they
  // spoil, and layer 1 is the activation whose tag they replace.
  b.Affine(32);
  b.Activation("<ReLU>");
  b.Affine(16);
  return b.Finish("All", 2);
}

// One block of every kind that a network holds, in a chain that runs (at most
// 8 samples: max pooling and layer normalisation).
Network AllBlocks(unsigned seed) {
  Builder b(seed);
  // Stride 2 gives 19 x 59 with 4 channels, the max pool 18 x 58 and the average pool 9 x 29, so
  // the first affine layer sees 1044 inputs.
  b.Conv(4, 3, 2);
  b.BatchNorm(0.25f);
  b.Pool(true, 2, 1);
  b.Pool(false, 2, 2);
  b.LayerNorm(4);
  b.Activation("<LeakyReLU>", 0.01f);
  b.Affine(64, false);
  b.Activation("<Sigmoid>");
  b.Affine(32);
  b.Activation("<LogSoftmax>");
  b.Affine(32);
  b.Activation("<Softmax>");
  b.Affine(16);
  b.Activation("<L2Normalize>");
  return b.Finish("OnlyEnrolledSpeaker", 3, 16.0f, 0.35f);
}

// 65 layers: an affine and 64 activations.
Network TooManyLayers(unsigned seed) {
  Builder b(seed);
  b.Affine(8);
  for (int i = 0; i < 64; ++i) b.Activation("<ReLU>");
  return b.Finish("All", 2);
}

struct Kind {
  const char* name;
  const char* what;
};

// Usage text and KnownNetworkKind read this table, but Build has its own chain of names. A new
// kind needs an entry in both, or it passes the option check and then fails in Build.
const Kind kKinds[] = {
    {"small", "3x3 conv 1->8, BN, ReLU, 2x2 max pool, 3x3 conv 8->16, BN, ReLU, 2x2 max pool, "
              "affine 128, ReLU, affine 128 (the default)"},
    {"heavy", "three conv stages of 16, 32 and 64 filters, then the small network's head"},
    {"tiny", "affine 4800->32, ReLU, affine 32->16"},
    {"all-blocks", "one block of every layer kind; at most 8 samples per pass"},
    {"bad-output-dim", "small, the first convolution stating one OutputDim too many"},
    {"truncated", "tiny, cut in the middle of its first weight array"},
    {"overlong-tag", "tiny, its second tag 200 characters long"},
    {"too-many-layers", "65 layers"},
    {"huge-dims", "tiny, its first affine 400000 x 400000"},
};

// The final block's AffineReInit word, replaced when reinit is not empty.
Network WithReInit(Network net, const std::string& reinit) {
  // Uses the same width as Finish. The longest accepted word has 19 characters, so the file length
  // is the same for each of them.
  if (!reinit.empty()) *net.final_block.Field("AffineReInit") = Block::Format("%20s", reinit.c_str());
  return net;
}

bool KnownReInit(const std::string& reinit) {
  return reinit.empty() || reinit == "All" || reinit == "None" || reinit == "OnlyEnrolledSpeaker";
}

bool Build(const std::string& kind, unsigned seed, const std::string& reinit, std::string* bytes) {
  if (kind == "small" || kind == "default") {
    *bytes = Serialise(WithReInit(SmallCnn(seed), reinit));
  } else if (kind == "heavy") {
    *bytes = Serialise(WithReInit(HeavyCnn(seed), reinit));
  } else if (kind == "tiny") {
    *bytes = Serialise(WithReInit(TinyAffine(seed), reinit));
  } else if (kind == "all-blocks") {
    *bytes = Serialise(WithReInit(AllBlocks(seed), reinit));
  } else if (kind == "too-many-layers") {
    *bytes = Serialise(WithReInit(TooManyLayers(seed), reinit));
  } else if (kind == "bad-output-dim") {
    // The first layer then states 35873 outputs where its other fields give 35872. Everything else
    // is unchanged.
    Network net = WithReInit(SmallCnn(seed), reinit);
    std::string* output_dim = net.layers[0].Field("OutputDim");
    *output_dim = std::to_string(std::stoll(*output_dim) + 1);
    *bytes = Serialise(net);
  } else if (kind == "truncated") {
    const std::string whole = Serialise(WithReInit(TinyAffine(seed), reinit));
    // The marker is 12 bytes long and ends at the first row's opening bracket. The cut keeps 9600
    // more bytes, half of that row's 4800 floats, and then one byte of the next float, so the file
    // ends inside a value.
    const size_t weight = whole.find("<Weight>\n[\n[");
    *bytes = whole.substr(0, weight + 12 + 4 * 4800 / 2 + 1);
  } else if (kind == "overlong-tag") {
    Network net = WithReInit(TinyAffine(seed), reinit);
    // 198 letters and two brackets make 200 characters. The end tag is derived from it and has
    // 201.
    net.layers[1].tag = "<" + std::string(198, 'R') + ">";
    *bytes = Serialise(net);
  } else if (kind == "huge-dims") {
    // Only the header changes: the weight array still holds 32 rows of 4800 values, so the file
    // stays small while claiming 1.6e11 weights.
    Network net = WithReInit(TinyAffine(seed), reinit);
    *net.layers[0].Field("OutputDim") = "400000";
    *net.layers[0].Field("InputDim") = "400000";
    *bytes = Serialise(net);
  } else {
    return false;
  }
  return true;
}

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: kive_gen networks --out DIR [options]\n"
               "  writes DIR/model_<i>.bin, i < N\n"
               "  --network-kind K  one of the kinds below (small); --kind K is an alias\n"
               "  --sub-models N    networks, 1..10 (1); --count N is an alias\n"
               "  --seed S          network i drawn from seed S + i (1)\n"
               "  --reinit R        the final layer's AffineReInit: All, None or\n"
               "                    OnlyEnrolledSpeaker (the kind's own)\n"
               "kinds:\n");
  for (const Kind& k : kKinds) std::fprintf(to, "  %-16s %s\n", k.name, k.what);
}

}  // namespace

bool KnownNetworkKind(const std::string& kind) {
  // An alias of "small" that the usage text does not list.
  if (kind == "default") return true;
  for (const Kind& k : kKinds) {
    if (kind == k.name) return true;
  }
  return false;
}

bool WriteNetworkFile(const std::string& path, const std::string& kind, unsigned seed) {
  return WriteNetworkFile(path, kind, seed, "");
}

bool WriteNetworkFile(const std::string& path, const std::string& kind, unsigned seed,
                      const std::string& reinit) {
  if (!KnownReInit(reinit)) {
    std::fprintf(stderr, "kive_gen: unknown AffineReInit %s\n", reinit.c_str());
    return false;
  }
  // The whole file is composed in memory first, so an unknown kind or word is reported before
  // anything is written to path.
  std::string bytes;
  if (!Build(kind, seed, reinit, &bytes)) {
    std::fprintf(stderr, "kive_gen: unknown network kind %s\n", kind.c_str());
    return false;
  }
  std::string error;
  if (!WriteBytes(path, bytes, &error)) {
    std::fprintf(stderr, "kive_gen: %s\n", error.c_str());
    return false;
  }
  return true;
}

int RunNetworks(int argc, char** argv) {
  std::string out;
  std::string kind = "small";
  long count = 1;
  long seed = 1;
  std::string reinit;
  ArgWalker a("kive_gen", argc, argv);
  while (a.Next()) {
    // The options are tried in turn and the first match ends the chain; an argument that none of
    // them takes reaches Unknown.
    if (!(a.Text("--out", &out) || a.Text({"--network-kind", "--kind"}, &kind) ||
          a.Int({"--sub-models", "--count"}, 1, 10, &count) ||
          a.Int("--seed", 0, 2147483647L, &seed) || a.Text("--reinit", &reinit))) {
      a.Unknown();
    }
  }
  a.Require("--out", !out.empty());
  if (!KnownNetworkKind(kind)) a.Fail("--network-kind: unknown kind '" + kind + "'");
  if (!KnownReInit(reinit)) {
    a.Fail("--reinit: not All, None or OnlyEnrolledSpeaker: '" + reinit + "'");
  }
  if (!a.Proceed()) return a.Stop(PrintUsage);
  // back() needs a non-empty string, so this must stay behind the --out requirement and the
  // Proceed check.
  if (out.back() != '/') out += '/';
  std::error_code ec;
  // With an error_code, failures are reported through ec instead of an exception, and a folder
  // that already exists is no error.
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "kive_gen: cannot make %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  for (long i = 0; i < count; ++i) {
    const std::string path = out + "model_" + std::to_string(i) + ".bin";
    // Each network depends on seed + i alone: model_4 from seed 1 equals model_0 from seed 5. The
    // first failure ends the run and leaves the earlier files in place.
    if (!WriteNetworkFile(path, kind, static_cast<unsigned>(seed + i), reinit)) return 1;
    std::printf("%s\n", path.c_str());
  }
  return 0;
}

}  // namespace kive_gen
