// The verifier presets. Every threshold preset sets the awake and the sleeping
// threshold alike and asks for one pass: with the default of -100 required passes
// even a failing evaluation would detect.
#include "gen/VerifierGen.h"

#include <cstdio>

namespace kive_gen {
namespace {

constexpr int kConvFrames = 20;  // 200 ms of log-mel frames
constexpr int kConvFilters = 8;
constexpr int kConvKernel = 3;

std::vector<Pn1Entry> OnePassAbove(float threshold) {
  return {PnFloat("Th_Main_Arr_0", threshold), PnFloat("Th_Main_Arr_1", threshold),
          PnFloat("Th_Main_Arr_4", 1.0f)};
}

// 3 x 3 local means of the window (frames by mel bands), rectified, then their
// mean + bias: an energy gate over 200 ms at the cost of a real convolution.
KerasWriter ConvNet(float bias) {
  KerasConv c;
  c.x = kVerifierWidth;
  c.y = kConvFrames;
  c.channels = 1;
  c.filters = kConvFilters;
  c.kernel_x = c.kernel_y = kConvKernel;
  c.weights.assign(static_cast<size_t>(kConvFilters * kConvKernel * kConvKernel),
                   1.0f / (kConvKernel * kConvKernel));
  c.bias.assign(static_cast<size_t>(kConvFilters), 0.0f);
  const int hidden = c.output_dim();
  KerasWriter net(kVerifierWidth, kConvFrames);
  net.Conv(c).Activation("<ReLU>", hidden);
  std::vector<float> weights(static_cast<size_t>(2 * hidden), 0.0f);
  for (int i = 0; i < hidden; ++i) weights[static_cast<size_t>(hidden + i)] = 1.0f / hidden;
  return net.Affine(hidden, 2, weights, {0.0f, bias});
}

}  // namespace

KerasWriter LinearNet(int width, float score_weight, float bias) {
  KerasWriter net(width, 1);
  std::vector<float> weights(static_cast<size_t>(2 * width), 0.0f);
  weights[static_cast<size_t>(width)] = score_weight;
  return net.Affine(width, 2, weights, {0.0f, bias});
}

KerasWriter ConstantNet(int width, float score) { return LinearNet(width, 0.0f, score); }

KerasWriter MeanNet(int width, float bias) {
  KerasWriter net(width, 1);
  std::vector<float> weights(static_cast<size_t>(2 * width), 0.0f);
  for (int i = 0; i < width; ++i) weights[static_cast<size_t>(width + i)] = 1.0f / width;
  return net.Affine(width, 2, weights, {0.0f, bias});
}

const std::vector<std::string>& VerifierPresets() {
  static const std::vector<std::string> names = {"energy-gate", "accept-all-default", "accept-all",
                                                 "reject-all", "conv"};
  return names;
}

bool VerifierPreset(const VerifierOptions& o, VerifierFiles* files) {
  const float level = static_cast<float>(o.energy_level);
  files->has_pn1 = true;
  files->pn1 = OnePassAbove(0.0f);
  if (o.preset == "accept-all-default") {
    files->net = ConstantNet(kVerifierWidth, 1.0f);
    files->has_pn1 = false;
    files->pn1.clear();
  } else if (o.preset == "accept-all") {
    files->net = ConstantNet(kVerifierWidth, 1.0f);
  } else if (o.preset == "reject-all") {
    files->net = ConstantNet(kVerifierWidth, -1.0f);
  } else if (o.preset == "energy-gate") {
    files->net = MeanNet(kVerifierWidth, -level);
  } else if (o.preset == "conv") {
    files->net = ConvNet(-level);
  } else {
    return false;
  }
  return true;
}

bool WriteVerifierFolder(const std::string& dir, const VerifierOptions& o) {
  VerifierFiles files;
  if (!VerifierPreset(o, &files)) {
    std::fprintf(stderr, "kive_gen: unknown verifier preset %s\n", o.preset.c_str());
    return false;
  }
  std::string error;
  const bool ok = files.net.WriteTo(dir, &error) &&
                  (!files.has_pn1 ||
                   WriteBinary(dir + "pn1", Pn1Bytes(files.pn1, o.pn1_scrambled, o.seed), &error));
  if (!ok) std::fprintf(stderr, "kive_gen: %s\n", error.c_str());
  return ok;
}

}  // namespace kive_gen
