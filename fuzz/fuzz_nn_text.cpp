// The verifier's text-format network loader on arbitrary bytes: the network up to
// the first NUL byte and, when there is one, the projection file after it, each as
// the stream the loader reads. An accepted network must run a forward pass of two
// spliced frames, writing whole output vectors.
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "VerifierPass.h"
#include "verifier/P25_NnText.h"

using kiv::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::fuzz::QuietLog();
  const auto image = kiv::fuzz::ExactCopy(data, size);
  const auto parts = kiv::fuzz::SplitInput(std::string_view(image.get(), size), '\0', 2);
  kiv::fuzz::FilePtr format(kiv::fuzz::OpenMemory(parts[0].data(), parts[0].size()));
  kiv::fuzz::FilePtr projection;
  if (parts.size() == 2) projection.reset(kiv::fuzz::OpenMemory(parts[1].data(), parts[1].size()));

  const kiv::fuzz::TrackerScope tracker;
  NnModel model;
  try {
    NnModel_init(&model, format.get(), projection.get(), 0);
  } catch (const std::logic_error&) {
    Require(model.kernel.numLayer == 0);
    return 0;
  }
  const NnKernel& kernel = model.kernel;
  // A text network starts with its splice, and the projection is square.
  Require(kernel.numLayer >= 1 && kernel.layerType[0] == kNnLayerSplice);
  Require(model.input_dim > 0 && kernel.output_dim > 0 && kernel.max_dim > 0);
  Require(kernel.output_dim == model.output_dim);
  if (kiv::fuzz::SmallEnoughToRun(kernel)) {
    constexpr int kFrames = 2;
    std::vector<float> frames(static_cast<size_t>(kFrames) * static_cast<size_t>(model.input_dim),
                              0.25f);
    FeatureStruct in{kFrames, model.input_dim, frames.data()};
    // Exactly the rows the pass writes, so that ASan sees a longer one.
    std::vector<float> out(static_cast<size_t>(kFrames) * static_cast<size_t>(kernel.output_dim));
    try {
      NnModel_forward(&model, &in, out.data(), 0);
    } catch (const std::logic_error&) {
      // A check of the pass on the values; no fault of the reader.
    }
  }
  NnModel_release(&model);
  return 0;
}
