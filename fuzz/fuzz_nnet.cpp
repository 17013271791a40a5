// The enroll-model loader on arbitrary bytes, as a stream the way the model files
// are read: the "<Nnet>" block and the final layer, then any "<NnetPatch>" blocks
// behind them. The first byte picks the array form (odd: raw, even: text). An
// accepted model must run a forward pass (and a training step when it holds the
// loss) and must write back to a model that loads with the same dimensions.
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "FuzzSupport.h"
#include "nnet/EnrollModel.h"
#include "nnet/EnrollModelTrain.h"
#include "nnet/FastNet.h"

namespace {

using kiv::fuzz::Require;

// Passes over larger networks cost more than the fuzzer gains from them.
constexpr int64_t kMaxPassParams = int64_t{1} << 20;
constexpr int32_t kMaxPassDim = 1 << 16;
constexpr int64_t kMaxPassWork = int64_t{1} << 26;  // multiply-adds per sample

// The layers whose work is not bounded by their parameters.
int64_t LayerWork(LayerType type, const void* layer) {
  if (type == ConvolutionLayerType) {
    const auto* c = static_cast<const ConvolutionLayer*>(layer);
    return int64_t{c->output_dim} * c->patch_size_x * c->patch_size_y * c->input_dim_channel;
  }
  if (type == PoolLayerType) {
    const auto* p = static_cast<const Pool*>(layer);
    return int64_t{p->output_dim} * p->pool_size_x * p->pool_size_y;
  }
  return 0;
}

// Skips white space; true at the end of the stream.
bool AtEnd(FILE* f) {
  int c;
  do {
    c = std::fgetc(f);
  } while (c == ' ' || c == '\n' || c == '\t' || c == '\r');
  if (c == EOF) return true;
  std::ungetc(c, f);
  return false;
}

struct ModelHolder {
  ModelHolder() { nnet_init_enrollModel(&m); }
  ~ModelHolder() { nnet_release_enrollModel(&m); }
  nnet_EnrollModelStruct m;
};

bool HasLoss(const nnet_EnrollModelStruct* model) {
  return model->is_train_format && model->final_layer != nullptr &&
         static_cast<const LossWithAffine*>(model->final_layer)->loss != nullptr;
}

bool SmallEnoughToRun(const nnet_EnrollModelStruct* model) {
  const SequentialNN* net = model->speech_embedder;
  if (net->params_size > kMaxPassParams || net->max_dim > kMaxPassDim) return false;
  int64_t work = 0;
  for (int i = 0; i < net->numLayer; ++i) {
    work += LayerWork(net->layer_type[i], net->layer[i]);
    if (work > kMaxPassWork) return false;
  }
  const AffineTransform* final_affine = nnet_get_final_affine(model);
  return final_affine == nullptr ||
         int64_t{final_affine->input_dim} * final_affine->output_dim <= kMaxPassParams;
}

// A forward pass of two samples and, with the loss, one step of the training.
void Run(nnet_EnrollModelStruct* model) {
  constexpr uint32_t kBatch = 2;
  Feature input, embed, loss_values, labels;
  InitFloat32Feature(&input, kBatch, 1, static_cast<uint32_t>(model->input_dim));
  InitFloat32Feature(&embed, kBatch, 1, static_cast<uint32_t>(model->embed_dim));
  InitFloat32Feature(&loss_values, kBatch, 1, 1);
  InitInt16Feature(&labels, kBatch, 1, 1);
  for (uint32_t b = 0; b < kBatch; ++b) SetValueInInt16Feature(&labels, b % 2, b, 0, 0);
  FillFloat32Feature(&input, 0.5f);
  try {
    nnet_get_utt_embed(model, &input, &embed);
    if (HasLoss(model)) {
      nnet_enroll_step(&input, &labels, 0.01f, model, &embed, &loss_values, true);
    }
  } catch (const std::logic_error&) {
    // The passes have checks of their own on the values (a max-pooling window of
    // NaN weights' outputs, say); a refusal there is no fault of the reader.
  }
  ReleaseFloat32Feature(&input);
  ReleaseFloat32Feature(&embed);
  ReleaseFloat32Feature(&loss_values);
  ReleaseFeature(&labels);
}

// Written in the same form and read back: the same network shape.
void RoundTrip(const nnet_EnrollModelStruct* model, bool binary) {
  char* bytes = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&bytes, &size);
  Require(out != nullptr);
  nnet_dump_enrollModel(model, out, model->is_train_format, binary);
  Require(std::fclose(out) == 0);
  {
    kiv::fuzz::FilePtr in(kiv::fuzz::OpenMemory(bytes, size));
    ModelHolder again;
    Require(nnet_load_enrollModel(&again.m, in.get(), binary) == 1);
    Require(again.m.input_dim == model->input_dim && again.m.embed_dim == model->embed_dim);
    Require(again.m.is_train_format == model->is_train_format);
    Require(again.m.speech_embedder->numLayer == model->speech_embedder->numLayer);
    Require(again.m.speech_embedder->params_size == model->speech_embedder->params_size);
  }
  std::free(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::fuzz::QuietLog();
  static const bool engine = [] {
    fastnet_init();
    return true;
  }();
  (void)engine;
  if (size < 1) return 0;
  const bool binary = (data[0] & 1) != 0;
  const auto image = kiv::fuzz::ExactCopy(data + 1, size - 1);
  kiv::fuzz::FilePtr file(kiv::fuzz::OpenMemory(image.get(), size - 1));

  const kiv::fuzz::TrackerScope tracker;
  ModelHolder model;
  try {
    if (nnet_load_enrollModel(&model.m, file.get(), binary) == 0) return 0;
  } catch (const std::logic_error&) {
    return 0;
  }
  // A refused patch leaves the layer it was for as it was: the model stays usable.
  try {
    while (!AtEnd(file.get())) nnet_load_enrollModel_patch(&model.m, file.get(), binary);
  } catch (const std::logic_error&) {
  }
  if (!SmallEnoughToRun(&model.m)) return 0;
  // What the loader and the patches accepted, the enrollment must be able to use.
  Run(&model.m);
  RoundTrip(&model.m, binary);
  return 0;
}
