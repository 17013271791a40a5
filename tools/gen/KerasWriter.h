// Writes networks in the verifier's Keras-export format: the layer list as
// the text of format.txt and the weights as the raw little-endian floats of
// KerasModel, both produced here byte by byte.
//
// Field orders follow the format: affine, convolution, pooling and batch-norm
// blocks give the input size before the output size; activations, splice,
// shift/rescale and pooling-component blocks the output size first. Convolution
// filters are taken as the loader holds them, [filter][channel][y][x], and written
// in file order (filter, y, x, channel).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gen/Files.h"

namespace kive_gen {

// The bytes as they stand, whatever the host; false, with the reason in *error
// when given, when the file could not be written.
inline bool WriteBinary(const std::string& path, const std::string& bytes,
                        std::string* error = nullptr) {
  return WriteBytes(path, bytes, error);
}

// A convolution block; output sizes by the engine's rule.
struct KerasConv {
  int x = 1, y = 1, channels = 1, filters = 1;
  int kernel_x = 1, kernel_y = 1;
  int stride_x = 1, stride_y = 1;
  bool same_padding = false;
  std::vector<float> weights;  // [filter][channel][y][x]
  std::vector<float> bias;     // filters
  // Sizes to declare instead of the true ones (0: the true ones).
  int declared_input_dim = 0, declared_output_dim = 0;

  int input_dim() const { return x * y * channels; }
  int out_w() const { return OutSize(x, kernel_x, stride_x); }
  int out_h() const { return OutSize(y, kernel_y, stride_y); }
  int output_dim() const { return filters * out_h() * out_w(); }
  // Same-size border before an axis' first sample and after its last.
  static void Border(int size, int kernel, int stride, int* before, int* after) {
    int r = size % stride;
    if (r == 0) r = stride;
    const int total = kernel - r;
    *before = total > 0 ? total / 2 : 0;
    *after = total > 0 ? total - total / 2 : 0;
  }
  int OutSize(int size, int kernel, int stride) const {
    if (stride < 1) return 0;
    int before = 0, after = 0;
    if (same_padding) Border(size, kernel, stride, &before, &after);
    return (size + before + after - kernel) / stride + 1;
  }
};

class KerasWriter {
 public:
  // <Input>: D floats per frame, W frames.
  KerasWriter(int frame_dim, int frames) {
    format_ = "<KerasNet>\n<Input>\n" + std::to_string(frame_dim) + " " + std::to_string(frames) +
              " \n</Input>\n";
  }

  // weights: out rows of in.
  KerasWriter& Affine(int in, int out, const std::vector<float>& weights,
                      const std::vector<float>& bias) {
    Block("<AffineTransform> " + Ints({in, out}) + " <!EndOfComponent>\n");
    return Floats(weights).Floats(bias);
  }
  // Rows as the file holds them: position by position, channels fastest.
  KerasWriter& AffineHwc2Chw(int in, int out, int channels, const std::vector<float>& weights,
                             const std::vector<float>& bias) {
    Block("<AffineTransform-hwc2chw> " + Ints({in, out, channels}) + " <!EndOfComponent>\n");
    return Floats(weights).Floats(bias);
  }
  KerasWriter& Conv(const KerasConv& c) {
    Block(std::string(c.same_padding ? "<Conv2dPad> " : "<Conv2d> ") +
          Ints({c.declared_input_dim ? c.declared_input_dim : c.input_dim(),
                c.declared_output_dim ? c.declared_output_dim : c.output_dim()}) +
          " <input_dim_x> " + Ints({c.x}) + " <input_dim_y> " + Ints({c.y}) +
          " <input_dim_channel> " + Ints({c.channels}) + " <patch_size_x> " + Ints({c.kernel_x}) +
          " <patch_size_y> " + Ints({c.kernel_y}) + " <num_filter> " + Ints({c.filters}) +
          " <patch_stride_x> " + Ints({c.stride_x}) + " <patch_stride_y> " + Ints({c.stride_y}) +
          " <input_padding_x> 0 <input_padding_y> 0" + " <output_dim_x> " + Ints({c.out_w()}) +
          " <output_dim_y> " + Ints({c.out_h()}) + " <output_dim_channel> " + Ints({c.filters}) +
          " <!EndOfComponent>\n");
    std::vector<float> file_order;
    for (int f = 0; f < c.filters; ++f)
      for (int y = 0; y < c.kernel_y; ++y)
        for (int x = 0; x < c.kernel_x; ++x)
          for (int ch = 0; ch < c.channels; ++ch)
            file_order.push_back(
                c.weights[((static_cast<size_t>(f) * c.channels + ch) * c.kernel_y + y) *
                              c.kernel_x +
                          x]);
    return Floats(file_order).Floats(c.bias);
  }
  KerasWriter& MaxPool2D(int in, int out, int x, int y, int pool_x, int pool_y, int stride_x,
                         int stride_y) {
    return Block("<MaxPooling2D> " + Ints({in, out}) + " <input_dim_x> " + Ints({x}) +
                 " <input_dim_y> " + Ints({y}) + " <PoolSize_x> " + Ints({pool_x}) +
                 " <PoolSize_y> " + Ints({pool_y}) + " <PoolStride_x> " + Ints({stride_x}) +
                 " <PoolStride_y> " + Ints({stride_y}) + " <!EndOfComponent>\n");
  }
  // Pools of size every step; rows is the block's <PoolStride>.
  KerasWriter& MaxPoolingComponent(int out, int in, int size, int step, int rows) {
    return Block("<MaxPoolingComponent> " + Ints({out, in}) + " <PoolSize> " + Ints({size}) +
                 " <PoolStep> " + Ints({step}) + " <PoolStride> " + Ints({rows}) +
                 " <!EndOfComponent>\n");
  }
  KerasWriter& BatchNorm(int dim, int channels, const std::vector<float>& mean,
                         const std::vector<float>& denom, const std::vector<float>& gamma,
                         const std::vector<float>& beta) {
    Block("<BatchNorm> " + Ints({dim, dim, channels}) + " <!EndOfComponent>\n");
    return Floats(mean).Floats(denom).Floats(gamma).Floats(beta);
  }
  // tag: <ReLU>, <Sigmoid>, <Softmax> or <L2Normalize>.
  KerasWriter& Activation(const std::string& tag, int dim) {
    return Block(tag + " " + Ints({dim, dim}) + " <!EndOfComponent>\n");
  }
  KerasWriter& ParametricRelu(int dim) {
    std::string text =
        "<ParametricRelu> " + Ints({dim, dim}) + " <AlphaLearnRateCoef> 1 <BetaLearnRateCoef> 1 [";
    for (int i = 0; i < dim; ++i) text += " 0.25";
    text += " ] [";
    for (int i = 0; i < dim; ++i) text += " 1";
    return Block(text + " ] <!EndOfComponent>\n");
  }
  KerasWriter& Splice(int out, int in, const std::vector<int>& offsets) {
    return Block("<Splice> " + Ints({out, in}) + " [ " + Ints(offsets) + " ] <!EndOfComponent>\n");
  }
  KerasWriter& AddShift(const std::vector<double>& shift) { return Transform("<AddShift>", shift); }
  KerasWriter& Rescale(const std::vector<double>& scale) { return Transform("<Rescale>", scale); }
  // rows: N rows of N weights and the row's bias.
  KerasWriter& Pca(const std::vector<std::vector<float>>& rows) {
    std::string text = "<Pca> [";
    for (const auto& row : rows)
      for (float v : row) text += " " + Number(v);
    return Block(text + " ]\n");
  }
  // Any block text, with the weights it reads.
  KerasWriter& Raw(const std::string& text, const std::vector<float>& weights = {}) {
    Block(text);
    return Floats(weights);
  }
  // Drops the network's closing token.
  KerasWriter& Unclosed() {
    closed_ = false;
    return *this;
  }

  std::string format() const { return closed_ ? format_ + "</KerasNet>\n" : format_; }
  const std::string& weights() const { return weights_; }

  // format.txt and KerasModel in dir (ending with '/'); false when either failed.
  bool WriteTo(const std::string& dir, std::string* error = nullptr) const {
    return WriteBinary(dir + "format.txt", format(), error) &&
           WriteBinary(dir + "KerasModel", weights_, error);
  }

 private:
  KerasWriter& Block(const std::string& text) {
    format_ += text;
    return *this;
  }
  KerasWriter& Floats(const std::vector<float>& values) {
    for (float v : values) {
      uint32_t bits;
      std::memcpy(&bits, &v, sizeof(bits));
      for (int i = 0; i < 4; ++i) weights_.push_back(static_cast<char>(bits >> (8 * i)));
    }
    return *this;
  }
  KerasWriter& Transform(const char* tag, const std::vector<double>& values) {
    const int dim = static_cast<int>(values.size());
    std::string text = std::string(tag) + " " + Ints({dim, dim}) + " <LearnRateCoef> 0 [";
    for (double v : values) text += " " + Number(v);
    return Block(text + " ] <!EndOfComponent>\n");
  }
  static std::string Ints(const std::vector<int>& values) {
    std::string text;
    for (int v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
    return text;
  }
  // Enough digits to read back the same value.
  static std::string Number(double v) {
    char text[40];
    std::snprintf(text, sizeof(text), "%.17g", v);
    return text;
  }

  std::string format_;
  std::string weights_;
  bool closed_ = true;
};

}  // namespace kive_gen
