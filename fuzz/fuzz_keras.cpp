// The verifier's network loader on arbitrary bytes: the layer list (format.txt) up
// to the first NUL byte, the weights (KerasModel) after it, each as the stream the
// recognizer opens. An accepted network must run a forward pass of one input.
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "VerifierPass.h"
#include "verifier/P25_Nnet.h"

using kiv::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::fuzz::QuietLog();
  const auto image = kiv::fuzz::ExactCopy(data, size);
  const auto parts = kiv::fuzz::SplitInput(std::string_view(image.get(), size), '\0', 2);
  // The recognizer refuses a missing or empty file before reading it.
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return 0;
  kiv::fuzz::FilePtr format(kiv::fuzz::OpenMemory(parts[0].data(), parts[0].size()));
  kiv::fuzz::FilePtr weights(kiv::fuzz::OpenMemory(parts[1].data(), parts[1].size()));

  const kiv::fuzz::TrackerScope tracker;
  Keras_NnModel model;
  try {
    Keras_NnModel_init(&model, format.get(), weights.get(), 0);
  } catch (const std::logic_error&) {
    return 0;
  }
  Require(model.input_dim > 0 && model.output_dim >= 2);
  if (kiv::fuzz::SmallEnoughToRun(model.kernel)) {
    std::vector<float> input(static_cast<size_t>(model.input_dim), 0.25f);
    FeatureStruct features{1, model.input_dim, input.data()};
    float score = 0.0f;
    try {
      Keras_NnModel_forward(&model, &features, &score, 0);
    } catch (const std::logic_error&) {
      // A check of the pass on the values; no fault of the reader.
    }
  }
  Keras_NnModel_release(&model);
  return 0;
}
