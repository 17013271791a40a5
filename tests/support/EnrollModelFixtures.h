// Fixtures of the enroll-model suites: a model that releases itself and loads
// from bytes, arks of one-sample utterances, and small text networks (an identity
// embedder of 2 values with a final layer of either form).
// Header-only so that the suites need no extra library.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/MemoryChecker.h"
#include "features/Feature.h"
#include "nnet/EnrollModel.h"
#include "support/NnetFiles.h"
#include "support/Thrown.h"

namespace kiv::test {

inline constexpr uint32_t kUtterance = 40 * 120;

// A model that releases itself.
class Model {
 public:
  Model() { nnet_init_enrollModel(&m_); }
  ~Model() { nnet_release_enrollModel(&m_); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  nnet_EnrollModelStruct* get() { return &m_; }
  nnet_EnrollModelStruct* operator->() { return &m_; }

  // The thrown check text of loading bytes; empty when the load ends, *result then
  // holding its result.
  std::string Load(const std::string& bytes, bool binary, int* result = nullptr) {
    ByteStream in(bytes);
    return LogicErrorText([&] {
      const int r = nnet_load_enrollModel(&m_, in.get(), binary);
      if (result != nullptr) *result = r;
    });
  }
  std::string Patch(const std::string& bytes, bool binary) {
    ByteStream in(bytes);
    return LogicErrorText([&] { nnet_load_enrollModel_patch(&m_, in.get(), binary); });
  }
  std::vector<float> Row(int r) const {
    const AffineTransform* affine = nnet_get_final_affine(&m_);
    const float* row = affine->weight + static_cast<size_t>(r) * affine->input_dim;
    return {row, row + affine->input_dim};
  }

 private:
  nnet_EnrollModelStruct m_;
};

// One utterance per member, each a 1 x 1 x dim sample.
class Ark {
 public:
  explicit Ark(const std::vector<std::vector<float>>& utterances) {
    const uint32_t n = static_cast<uint32_t>(utterances.size());
    const uint32_t dim = n > 0 ? static_cast<uint32_t>(utterances[0].size()) : 1;
    if (n == 0) {
      InitNullFloat32FeatureArk(&ark_);
      return;
    }
    InitFloat32FeatureArk(&ark_, n, 1, 1, dim);
    for (uint32_t u = 0; u < n; ++u) {
      std::memcpy(ark_.utt_feature[u].data.float32, utterances[u].data(), dim * sizeof(float));
    }
  }
  ~Ark() {
    if (ark_.utt_feature != nullptr) {
      ReleaseFloat32FeatureArk(&ark_);
      MEM_FREE(ark_.utt_feature);
    }
  }
  Ark(const Ark&) = delete;
  Ark& operator=(const Ark&) = delete;
  FeatureArk* get() { return &ark_; }

 private:
  FeatureArk ark_{};
};

inline std::vector<std::vector<float>> Seeded(size_t n, size_t dim, uint32_t seed) {
  uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& u : out) {
    for (float& v : u) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      v = static_cast<float>(static_cast<double>(state >> 40) / 8388608.0 - 1.0);
    }
  }
  return out;
}

// An identity embedder of 2 values and a final layer of the given form, in text.
inline std::string IdentityModel(const std::string& final_block) {
  return "<Nnet>\n<AffineTransform> <OutputDim> 2 <InputDim> 2 <UseBias> False "
         "<NormalizeWeight> False\n<Weight> [ [ 1 0 ] [ 0 1 ] ] </AffineTransform>\n</Nnet>\n" +
         final_block;
}

inline std::string FinalAffine(int rows, int inputs, const std::string& weights) {
  return "<AffineTransform> <OutputDim> " + std::to_string(rows) + " <InputDim> " +
         std::to_string(inputs) + " <UseBias> False <NormalizeWeight> True\n<Weight> [ " + weights +
         " ] </AffineTransform>\n";
}

inline std::string FinalLoss(const std::string& reinit, int rows = 2, int inputs = 2,
                      const std::string& weights = "[ 0.6 0.8 ] [ 1 0 ]") {
  return "<LossWithAffine> <AffineReInit> " + reinit + "\n" + FinalAffine(rows, inputs, weights) +
         "<AMSoftmaxLoss> <OutputDim> 1 <InputDim> " + std::to_string(rows) +
         " <s> 30 <m> 0.2 </AMSoftmaxLoss>\n</LossWithAffine>\n";
}

}  // namespace kiv::test
