#include "nnet/SequentialNN.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "nnet/NnetBackward.h"
#include "nnet/NnetForward.h"
#include "nnet/NnetIO.h"

using i32 = int32_t;

namespace {

// Per record type, the operations that the network's loops dispatch to.
int Init(Activation* l) { return activation_init(l); }
int Init(AffineTransform* l) { return affineTransform_init(l); }
int Init(ConvolutionLayer* l) { return convolution_init(l); }
int Init(Pool* l) { return pool_init(l); }
int Init(LayerNorm* l) { return layerNorm_init(l); }
int Init(BatchNorm* l) { return batchNorm_init(l); }

// The tag is passed on along with the record because one record type can answer to several tags.
int Load(Activation* l, FILE* f, bool b, const char* t) {
  return activation_load_from_text_file(l, f, b, t);
}
int Load(AffineTransform* l, FILE* f, bool b, const char* t) {
  return affineTransform_load_from_text_file(l, f, b, t);
}
int Load(ConvolutionLayer* l, FILE* f, bool b, const char* t) {
  return convolution2D_load_from_text_file(l, f, b, t);
}
int Load(Pool* l, FILE* f, bool b, const char* t) { return pool2D_load_from_text_file(l, f, b, t); }
int Load(LayerNorm* l, FILE* f, bool b, const char* t) {
  return layerNorm_load_from_text_file(l, f, b, t);
}
int Load(BatchNorm* l, FILE* f, bool b, const char* t) {
  return batchNorm_load_from_text_file(l, f, b, t);
}

int Release(Activation* l) { return activation_release(l); }
int Release(AffineTransform* l) { return affineTransform_release(l); }
int Release(ConvolutionLayer* l) { return convolution_release(l); }
int Release(Pool* l) { return pool_release(l); }
int Release(LayerNorm* l) { return layerNorm_release(l); }
int Release(BatchNorm* l) { return batchNorm_release(l); }

int Forward(const Activation* l, const Feature* x, Feature* y, bool t) {
  return activation_forward(l, x, y, t);
}
int Forward(const AffineTransform* l, const Feature* x, Feature* y, bool t) {
  return affineTransform_forward(l, x, y, t);
}
int Forward(const ConvolutionLayer* l, const Feature* x, Feature* y, bool t) {
  return convolution_forward_nnpack(l, x, y, t);
}
int Forward(const Pool* l, const Feature* x, Feature* y, bool t) {
  return pool_forward(l, x, y, t);
}
int Forward(const LayerNorm* l, const Feature* x, Feature* y, bool t) {
  return layerNorm_forward(l, x, y, t);
}
int Forward(const BatchNorm* l, const Feature* x, Feature* y, bool t) {
  return batchNorm_forward(l, x, y, t);
}

// For a layer that maps x to y, dy is the gradient at the output and dx receives the gradient at
// the input; the backward loop supplies them from its two buffers.
int Backward(Activation* l, Feature* dx, const Feature* dy, const Feature* x, const Feature* y,
             bool t) {
  return activation_backward(l, dx, dy, x, y, t);
}
int Backward(AffineTransform* l, Feature* dx, const Feature* dy, const Feature* x, const Feature* y,
             bool t) {
  return affineTransform_backward(l, dx, dy, x, y, t);
}
int Backward(ConvolutionLayer* l, Feature* dx, const Feature* dy, const Feature* x,
             const Feature* y, bool t) {
  return convolution_backward(l, dx, dy, x, y, t);
}
int Backward(Pool* l, Feature* dx, const Feature* dy, const Feature* x, const Feature* y, bool t) {
  return pool_backward(l, dx, dy, x, y, t);
}
int Backward(LayerNorm* l, Feature* dx, const Feature* dy, const Feature* x, const Feature* y,
             bool t) {
  return layerNorm_backward(l, dx, dy, x, y, t);
}
int Backward(BatchNorm* l, Feature* dx, const Feature* dy, const Feature* x, const Feature* y,
             bool t) {
  return batchNorm_backward(l, dx, dy, x, y, t);
}

int SetTraining(Activation* l, bool t) { return set_training_mode_activation(l, t); }
int SetTraining(AffineTransform* l, bool t) { return set_training_mode_affineTransform(l, t); }
int SetTraining(ConvolutionLayer* l, bool t) { return set_training_mode_convolution(l, t); }
int SetTraining(Pool* l, bool t) { return set_training_mode_pool(l, t); }
int SetTraining(LayerNorm* l, bool t) { return set_training_mode_layerNorm(l, t); }
int SetTraining(BatchNorm* l, bool t) { return set_training_mode_batchNorm(l, t); }

int ZeroGrad(Activation* l) { return zero_grad_activation(l); }
int ZeroGrad(AffineTransform* l) { return zero_grad_affineTransform(l); }
int ZeroGrad(ConvolutionLayer* l) { return zero_grad_convolution(l); }
int ZeroGrad(Pool* l) { return zero_grad_pool(l); }
int ZeroGrad(LayerNorm* l) { return zero_grad_layerNorm(l); }
int ZeroGrad(BatchNorm* l) { return zero_grad_batchNorm(l); }

int StepSGD(Activation* l, float lr) { return step_SGD_activation(l, lr); }
int StepSGD(AffineTransform* l, float lr) { return step_SGD_affineTransform(l, lr); }
int StepSGD(ConvolutionLayer* l, float lr) { return step_SGD_convolution(l, lr); }
int StepSGD(Pool* l, float lr) { return step_SGD_pool(l, lr); }
int StepSGD(LayerNorm* l, float lr) { return step_SGD_layerNorm(l, lr); }
int StepSGD(BatchNorm* l, float lr) { return step_SGD_batchNorm(l, lr); }

// An activation stores a single dimension for both sides, so it gets plain overloads; these win
// over the templates below, which need separate input_dim and output_dim fields.
i32 InputDim(const Activation* l) { return l->dim; }
i32 OutputDim(const Activation* l) { return l->dim; }
template <class L>
i32 InputDim(const L* l) {
  return l->input_dim;
}
template <class L>
i32 OutputDim(const L* l) {
  return l->output_dim;
}

// The parameter block to export; null for layers without parameters.
const FloatDataSection* Section(const Activation*, bool) { return nullptr; }
// Being a plain function, this is preferred to the template below, which could not compile for a
// Pool because that record has no params or deltas.
const FloatDataSection* Section(const Pool*, bool) { return nullptr; }
template <class L>
const FloatDataSection* Section(const L* l, bool gradients) {
  return gradients ? &l->deltas : &l->params;
}

// Calls fn with the record cast to its type; false for a type a network cannot
// hold.
template <class Fn>
bool Visit(LayerType type, void* layer, Fn&& fn) {
  // fn is compiled once for every record type listed here, so a generic lambda passed in may only
  // use what all six records support, or overloads that cover them.
  switch (type) {
    case ActivationLayerType:
      fn(static_cast<Activation*>(layer));
      return true;
    case AffineTransformLayerType:
      fn(static_cast<AffineTransform*>(layer));
      return true;
    case ConvolutionLayerType:
      fn(static_cast<ConvolutionLayer*>(layer));
      return true;
    case PoolLayerType:
      fn(static_cast<Pool*>(layer));
      return true;
    case LayerNormLayerType:
      fn(static_cast<LayerNorm*>(layer));
      return true;
    case BatchNormLayerType:
      fn(static_cast<BatchNorm*>(layer));
      return true;
    default:
      // Reached by the empty type and by the loss types; fn has not been called, so whatever it
      // was to fill in is unchanged.
      return false;
  }
}

template <class Fn>
bool Visit(LayerType type, const void* layer, Fn&& fn) {
  // Reuses the switch above. The cast only serves to get through it: fn is handed a const pointer
  // again, so a read-only caller cannot change the record.
  return Visit(type, const_cast<void*>(layer), [&](auto* l) {
    using L = std::remove_pointer_t<decltype(l)>;
    fn(static_cast<const L*>(l));
  });
}

// For a type that Visit rejects the result is false and both dimensions are 0, so a caller that
// ignores the result still reads defined values.
bool LayerDims(LayerType type, const void* layer, i32* input_dim, i32* output_dim) {
  *input_dim = 0;
  *output_dim = 0;
  return Visit(type, layer, [&](const auto* l) {
    *input_dim = InputDim(l);
    *output_dim = OutputDim(l);
  });
}

// Allocates, initialises and loads a record of the given type; on a failed load
// the record is released and freed before the failure goes on.
template <class L>
void* LoadRecord(FILE* modelFile, bool binary, const char* tag) {
  L* record = nullptr;
  MEM_MALLOC(record, sizeof(L));
  // Must come before Load: if that throws early, Release in the handler reads the dimensions and
  // pointers of this record to decide what to free.
  Init(record);
  try {
    Load(record, modelFile, binary, tag);
  } catch (...) {
    Release(record);
    MEM_FREE(record);
    // The caller sees the same exception as without the handler, but no longer has a record to
    // clean up.
    throw;
  }
  return record;
}

void FreeRecord(LayerType type, void* record) {
  // What the record owns goes first, since the pointers to it are stored in the record that the
  // next line frees.
  Visit(type, record, [](auto* l) { Release(l); });
  MEM_FREE(record);
}

LayerType TypeOfTag(const char* tag) {
  static const char* const kActivationTags[] = {"<Sigmoid>", "<ReLU>",        "<LeakyReLU>",
                                                "<Softmax>", "<L2Normalize>", "<LogSoftmax>"};
  // Both pooling tags share one type; the kind is not kept here, so the loader gets the tag again.
  if (strcmp(tag, "<MaxPoolingComponent2D>") == 0 || strcmp(tag, "<AvgPoolingComponent2D>") == 0) {
    return PoolLayerType;
  }
  if (strcmp(tag, "<ConvolutionalComponent2D>") == 0) return ConvolutionLayerType;
  if (strcmp(tag, "<AffineTransform>") == 0) return AffineTransformLayerType;
  for (const char* activation : kActivationTags) {
    if (strcmp(tag, activation) == 0) return ActivationLayerType;
  }
  if (strcmp(tag, "<LayerNorm>") == 0) return LayerNormLayerType;
  if (strcmp(tag, "<BatchNorm>") == 0) return BatchNormLayerType;
  // Stands for an unknown tag, which append_layer_from_text_file refuses.
  return EmptyLayerType;
}

// The reverse of TypeOfTag. Activation and pool types cover several tags, so for these two the
// kind stored in the record decides which one is written.
const char* TagOf(LayerType type, const void* layer) {
  switch (type) {
    case ActivationLayerType:
      return activation_kind_tag(static_cast<const Activation*>(layer)->activation_kind);
    case AffineTransformLayerType:
      return "<AffineTransform>";
    case ConvolutionLayerType:
      return "<ConvolutionalComponent2D>";
    case PoolLayerType:
      return pool_type_tag(static_cast<const Pool*>(layer)->type);
    case LayerNormLayerType:
      return "<LayerNorm>";
    case BatchNormLayerType:
      return "<BatchNorm>";
    default:
      return nullptr;
  }
}

int Dump(const Activation* l, FILE* f, bool b, const char* t) {
  return activation_dump_text_file(l, f, b, t);
}
int Dump(const AffineTransform* l, FILE* f, bool b, const char* t) {
  return affineTransform_dump_text_file(l, f, b, t);
}
int Dump(const ConvolutionLayer* l, FILE* f, bool b, const char* t) {
  return convolution2D_dump_text_file(l, f, b, t);
}
int Dump(const Pool* l, FILE* f, bool b, const char* t) {
  return pool2D_dump_text_file(l, f, b, t);
}
int Dump(const LayerNorm* l, FILE* f, bool b, const char* t) {
  return layerNorm_dump_text_file(l, f, b, t);
}
int Dump(const BatchNorm* l, FILE* f, bool b, const char* t) {
  return batchNorm_dump_text_file(l, f, b, t);
}

}  // namespace

// A type outside the network's table in one of the per-layer loops.
#define NNET_FAIL_LAYER_TYPE(type, index)                                                     \
  do {                                                                                        \
    KIV_LOG(::kiv::kTagDefault, "%s: [Error] not supported layerType (=%d) for layer %d\n\n", \
            static_cast<int>(type), static_cast<int>(index));                                 \
    CHECK((false));                                                                           \
  } while (0)

// Runs fn on every layer; type 0 is passed over.
#define NNET_FOR_EACH_LAYER(net, ...)                                                  \
  for (i32 i_ = 0; i_ < (net)->numLayer; ++i_) {                                       \
    const LayerType type_ = (net)->layer_type[i_];                                     \
    if (type_ == EmptyLayerType) continue;                                             \
    if (!Visit(type_, (net)->layer[i_], __VA_ARGS__)) NNET_FAIL_LAYER_TYPE(type_, i_); \
  }

// Clears every field without freeing anything, so it is meant for a fresh network or as the last
// step of a release; on a loaded one it would lose the layers and buffers.
int init_sequentialNN(SequentialNN* net) {
  net->numLayer = 0;
  net->input_dim = 0;
  net->output_dim = 0;
  net->max_dim = 0;
  net->input_dim_wo_splice = 0;
  std::fill(std::begin(net->layer_type), std::end(net->layer_type), EmptyLayerType);
  std::fill(std::begin(net->layer), std::end(net->layer), nullptr);
  net->layer_output = nullptr;
  InitNullFloat32Feature(&net->grad_buffer_a);
  InitNullFloat32Feature(&net->grad_buffer_b);
  net->params_size = 0;
  return 1;
}

int reset_sequentialNN(SequentialNN* net) { return init_sequentialNN(net); }

int append_layer_from_text_file(SequentialNN* net, FILE* modelFile, bool binary, const char* tag) {
  // The arrays hold 64 layers: a 65th is refused before anything is read.
  NNET_CHECK_READ("(net->numLayer <= 64)", net->numLayer < kMaxSequentialLayers);
  CHECK((strcmp(tag, "</Nnet>") != 0));
  const LayerType type = TypeOfTag(tag);
  if (type == EmptyLayerType) {
    KIV_LOG(::kiv::kTagDefault, "%s: [Error] Unknown layer type(=%s) in layer %d \n\n", tag,
            net->numLayer);
    CHECK((false));
  }
  void* record = nullptr;
  switch (type) {
    case ActivationLayerType:
      record = LoadRecord<Activation>(modelFile, binary, tag);
      break;
    case AffineTransformLayerType:
      record = LoadRecord<AffineTransform>(modelFile, binary, tag);
      break;
    case ConvolutionLayerType:
      record = LoadRecord<ConvolutionLayer>(modelFile, binary, tag);
      break;
    case PoolLayerType:
      record = LoadRecord<Pool>(modelFile, binary, tag);
      break;
    case LayerNormLayerType:
      record = LoadRecord<LayerNorm>(modelFile, binary, tag);
      break;
    // Only batch normalisation can arrive here: TypeOfTag yields no further type, and the empty
    // one was refused above.
    default:
      record = LoadRecord<BatchNorm>(modelFile, binary, tag);
      break;
  }
  // The arrays and the count change only after the record has loaded completely. A failed load
  // thus leaves the network with its earlier layers, and release_sequentialNN never meets a
  // half-read one.
  net->layer_type[net->numLayer] = type;
  net->layer[net->numLayer] = record;
  net->numLayer += 1;
  i32 input_dim = 0;
  // Each appended layer replaces the network's output dimension, so after the last one it is the
  // final layer's. The input dimension is not needed here.
  LayerDims(type, record, &input_dim, &net->output_dim);
  return 1;
}

int load_sequentialNN_from_text_file(SequentialNN* net, FILE* modelFile, bool binary) {
  // Loading over a loaded network would lose its layers and buffers.
  CHECK((net->numLayer == 0 && net->layer_output == NULL));
  char tag[kNnetTagSize];
  // The width leaves room for the terminator: 127 characters and a zero byte need a buffer of 128.
  int rtn_val = fscanf(modelFile, "%127s", tag);
  CHECK((rtn_val == 1 && strcmp(tag, "<Nnet>") == 0));
  while (true) {
    // At the end of the stream tag keeps the last tag read, whose loader then fails
    // its first header read.
    rtn_val = fscanf(modelFile, " %127s", tag);
    CHECK((nnet_token_fits(tag, sizeof(tag))));
    if (check_end_tag(tag, "<Nnet>")) break;
    append_layer_from_text_file(net, modelFile, binary, tag);
  }

  // With no layers input_dim keeps the 0 from the init, and the check for a positive input_dim
  // further down refuses the network.
  if (net->numLayer > 0) {
    get_input_dim(&net->input_dim, net, 0);
    net->input_dim_wo_splice = net->input_dim;
    CHECK((net->output_dim >= 0));
    CHECK((net->input_dim_wo_splice >= 0));
  }
  // Entry i is the input of layer i and entry i + 1 its output, so 3 layers need 4 features.
  const size_t entries = static_cast<size_t>(net->numLayer) + 1;
  MEM_MALLOC(net->layer_output, entries * sizeof(Feature));
  // Null headers first, so that a network refused below still releases cleanly.
  for (size_t i = 0; i < entries; ++i) InitNullFloat32Feature(&net->layer_output[i]);
  CHECK((net->input_dim > 0));

  i32 input_dim = 0;
  i32 output_dim_prev_layer = 0;
  // The first layer has no predecessor to match, so it is sized ahead of the loop and provides the
  // first output_dim_prev_layer.
  LayerDims(net->layer_type[0], net->layer[0], &input_dim, &output_dim_prev_layer);
  InitFloat32Feature(&net->layer_output[0], kSequentialBatchCapacity, 1, net->input_dim);
  InitFloat32Feature(&net->layer_output[1], kSequentialBatchCapacity, 1, output_dim_prev_layer);
  net->max_dim = std::max(input_dim, output_dim_prev_layer);
  for (i32 i = 1; i < net->numLayer; ++i) {
    i32 output_dim = 0;
    LayerDims(net->layer_type[i], net->layer[i], &input_dim, &output_dim);
    if (input_dim != output_dim_prev_layer) {
      KIV_LOG(::kiv::kTagDefault,
              "%s: [Error] input_dim(=%d) of layer %d != output_dim(=%d) of previous layer!\n\n",
              input_dim, i, output_dim_prev_layer);
    }
    // The output feature of one layer is handed to the next as its input, so both must agree on
    // the dimension.
    CHECK((input_dim == output_dim_prev_layer));
    InitFloat32Feature(&net->layer_output[i + 1], kSequentialBatchCapacity, 1, output_dim);
    // The gradient buffers must hold the gradient at any boundary, so the widest one sets their
    // size: layers going 40 to 64 and 64 to 10 give 64.
    net->max_dim = std::max({net->max_dim, input_dim, output_dim});
    output_dim_prev_layer = output_dim;
  }
  CHECK((net->max_dim > 0));
  InitFloat32Feature(&net->grad_buffer_a, kSequentialBatchCapacity, 1, net->max_dim);
  InitFloat32Feature(&net->grad_buffer_b, kSequentialBatchCapacity, 1, net->max_dim);
  // Comes after all layers are in place, as it sums their parameter counts.
  cal_params_size_sequentialNN(net, &net->params_size);
  return 1;
}

void* read_layer_patch_from_text_file(const SequentialNN* net, FILE* modelFile, int layer_idx,
                                      bool binary, const char* tag) {
  CHECK((layer_idx >= 0));
  CHECK((layer_idx < net->numLayer));
  const LayerType type = net->layer_type[layer_idx];
  const void* layer = net->layer[layer_idx];
  // The block is read into a record of its own: the layer changes only once the
  // block has been read whole and fits the buffers sized at load.
  void* patched = nullptr;
  const bool supported = Visit(type, layer, [&](const auto* old) {
    using L = std::remove_const_t<std::remove_pointer_t<decltype(old)>>;
    patched = LoadRecord<L>(modelFile, binary, tag);
  });
  if (!supported) NNET_FAIL_LAYER_TYPE(type, layer_idx);

  i32 input_dim = 0, output_dim = 0, patched_input_dim = 0, patched_output_dim = 0;
  LayerDims(type, layer, &input_dim, &output_dim);
  LayerDims(type, patched, &patched_input_dim, &patched_output_dim);
  if (patched_input_dim != input_dim || patched_output_dim != output_dim) FreeRecord(type, patched);
  CHECK((patched_input_dim == input_dim));
  CHECK((patched_output_dim == output_dim));
  return patched;
}

int apply_layer_patch(SequentialNN* net, int layer_idx, void* patched) {
  // In place: the layer's address is kept by whoever holds it.
  Visit(net->layer_type[layer_idx], net->layer[layer_idx], [&](auto* old) {
    Release(old);
    *old = *static_cast<decltype(old)>(patched);
  });
  MEM_FREE(patched);
  return 1;
}

int free_layer_patch(const SequentialNN* net, int layer_idx, void* patched) {
  if (patched != nullptr) FreeRecord(net->layer_type[layer_idx], patched);
  return 1;
}

int patch_layer_from_text_file(SequentialNN* net, FILE* modelFile, int layer_idx, bool binary,
                               const char* tag) {
  void* patched = read_layer_patch_from_text_file(net, modelFile, layer_idx, binary, tag);
  return apply_layer_patch(net, layer_idx, patched);
}

int get_input_dim(int* dim, const SequentialNN* net, int layer_idx) {
  CHECK((layer_idx >= 0 && layer_idx < net->numLayer));
  i32 output_dim = 0;
  // A layer type without dimensions gives 0 here and sets the result to 0; an index out of range
  // fails the check instead.
  return LayerDims(net->layer_type[layer_idx], net->layer[layer_idx], dim, &output_dim) ? 1 : 0;
}

int get_output_dim(int* dim, const SequentialNN* net, int layer_idx) {
  CHECK((layer_idx >= 0 && layer_idx < net->numLayer));
  i32 input_dim = 0;
  return LayerDims(net->layer_type[layer_idx], net->layer[layer_idx], &input_dim, dim) ? 1 : 0;
}

int cal_params_size_sequentialNN(const SequentialNN* net, int* params_size) {
  // Summed in 64 bits so that the total can be compared with the int limit before it is narrowed.
  int64_t total = 0;
  NNET_FOR_EACH_LAYER(net, [&](const auto* l) { total += l->num_params; });
  // The loaders cap every block; 64 of them stay within an int.
  CHECK((total <= 2147483647));
  *params_size = static_cast<int>(total);
  return 1;
}

int nnet_fprintf(int num_chars_total, FILE* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int num_chars = std::vfprintf(file, format, args);
  va_end(args);
  // An empty write counts as a failure just like a negative result, so formats passed here must
  // produce at least one character.
  CHECK((num_chars > 0));
  // Returning the running total lets a caller pass the result of one call into the next.
  return num_chars_total + num_chars;
}

int dump_layer_text_file(const void* layer, LayerType layer_type, FILE* modelFile, bool binary) {
  // Empty slots write nothing and add 0 to the total, so dumping passes over them as the other
  // per-layer loops do.
  if (layer_type == EmptyLayerType) return 0;
  int num_chars = 0;
  const bool supported = Visit(layer_type, layer, [&](const auto* l) {
    const char* tag = TagOf(layer_type, l);
    // A null tag means that nothing is written for this layer, and the count stays 0.
    if (tag != nullptr) num_chars = Dump(l, modelFile, binary, tag);
  });
  if (!supported) {
    KIV_LOG(::kiv::kTagDefault, "%s: [Error] not supported layerType (=%d)\n\n",
            static_cast<int>(layer_type));
    CHECK((false));
  }
  return num_chars;
}

int dump_sequentialNN_text_file(const SequentialNN* net, FILE* modelFile, bool binary) {
  int num_chars_total = nnet_fprintf(0, modelFile, "%s\n", "<Nnet>");
  for (i32 i = 0; i < net->numLayer; ++i) {
    num_chars_total += dump_layer_text_file(net->layer[i], net->layer_type[i], modelFile, binary);
  }
  const char* tag = "<Nnet>";
  // Builds the closing tag from the opening one by putting a slash after its first character: 2
  // characters here and 5 from the loop make 7, one more than the 6 of the opening tag.
  int num_chars = std::fprintf(modelFile, "%c/", tag[0]);
  for (const char* c = tag + 1; *c != '\0'; ++c) num_chars += std::fprintf(modelFile, "%c", *c);
  CHECK((num_chars == (i32)(strlen(tag) + 1)));
  num_chars_total += num_chars;
  return nnet_fprintf(num_chars_total, modelFile, "\n");
}

int set_training_mode_sequentialNN(SequentialNN* net, bool training) {
  NNET_FOR_EACH_LAYER(net, [&](auto* l) { SetTraining(l, training); });
  return 1;
}

namespace {

// The forward pass shared by the copy and accumulate forms; the network output
// is left in entry numLayer.
void ForwardLayers(SequentialNN* net, const Feature* input, bool training) {
  const i32 numLayer = net->numLayer;
  CHECK((numLayer > 0));
  const i32 input_dim = static_cast<i32>(input->dim);
  CHECK((input_dim == net->input_dim));
  // One vector per sample: a sample's frames would be read as its first only.
  CHECK((input->frame_num == 1));
  Feature* outputs = net->layer_output;
  // Entry 0 takes the batch size of this call before the data are copied into it.
  SetSizeFloat32Feature(&outputs[0], input->batch_size, 1, static_cast<uint32_t>(net->input_dim));
  // A caller may fill entry 0 itself and pass it as the input, in which case there is nothing to
  // copy.
  if (input != &outputs[0]) CopyFeature(&outputs[0], input);
  for (i32 i = 0; i < numLayer; ++i) {
    const LayerType type = net->layer_type[i];
    if (type == EmptyLayerType) continue;
    const bool supported = Visit(type, net->layer[i], [&](const auto* l) {
      // Every layer writes to the entry after the one it reads, so the inputs and outputs of all
      // layers survive the pass for the backward to use.
      Forward(l, &outputs[i], &outputs[i + 1], training);
    });
    if (!supported) NNET_FAIL_LAYER_TYPE(type, i);
  }
}

}  // namespace

// Replaces what output_feature held, where the accumulate form adds to it. The result also stays
// in the last entry of layer_output, which a later backward relies on.
int forward_sequentialNN_copy(SequentialNN* net, const Feature* input, Feature* output_feature,
                              int training) {
  ForwardLayers(net, input, training != 0);
  // clang-format off
  CHECK(((i32) output_feature->dim == net->output_dim));
  // clang-format on
  CopyFeature(output_feature, &net->layer_output[net->numLayer]);
  return 1;
}

int forward_sequentialNN_accumulate(SequentialNN* net, const Feature* input,
                                    Feature* output_feature, int training) {
  ForwardLayers(net, input, training != 0);
  // clang-format off
  CHECK(((i32) output_feature->dim == net->output_dim));
  // clang-format on
  AccumulateFloat32Feature(output_feature, &net->layer_output[net->numLayer]);
  return 1;
}

int forward_sequentialNN_and_lossWithAffine(SequentialNN* net, LossWithAffine* loss,
                                            const Feature* input, const Feature* labels,
                                            Feature* embedding, Feature* loss_values,
                                            int training) {
  // The embedding is the network's output and at once the input of the loss layer, so its
  // dimension must equal the network's output_dim.
  forward_sequentialNN_copy(net, input, embedding, training);
  lossWithAffine_forward(loss, embedding, labels, loss_values, training != 0);
  return 1;
}

int backward_sequentialNN(SequentialNN* net, const Feature* output_grad, int training) {
  CHECK((net->numLayer > 0));
  // The gradient must match the output of the last forward that it is taken of.
  // clang-format off
  CHECK(((i32) output_grad->dim == net->output_dim));
  // clang-format on
  CHECK((output_grad->batch_size == net->layer_output[net->numLayer].batch_size));
  // The form with a loss has already written its gradient into grad_buffer_b and passes that
  // buffer, so the copy is skipped. An outside gradient is copied and stays unchanged.
  if (output_grad != &net->grad_buffer_b) CopyFeature(&net->grad_buffer_b, output_grad);
  Feature* source = &net->grad_buffer_b;
  Feature* destination = &net->grad_buffer_a;
  const Feature* outputs = net->layer_output;
  // Goes from the last layer to the first, because a layer needs the gradient at its output, which
  // the layer behind it has just computed.
  for (i32 i = net->numLayer - 1; i >= 0; --i) {
    const LayerType type = net->layer_type[i];
    if (type == EmptyLayerType) continue;
    const bool supported = Visit(type, net->layer[i], [&](auto* l) {
      Backward(l, destination, source, &outputs[i], &outputs[i + 1], training != 0);
    });
    if (!supported) NNET_FAIL_LAYER_TYPE(type, i);
    // The gradient just written becomes the source for the layer before. With 3 layers it moves
    // from b to a, back to b and again to a, so the gradient at the network input ends in
    // grad_buffer_a; after an even number of layers it ends in grad_buffer_b.
    std::swap(source, destination);
  }
  return 1;
}

int backward_sequentialNN_and_lossWithAffine(SequentialNN* net, LossWithAffine* loss,
                                             const Feature* labels, const Feature* loss_values,
                                             int training) {
  CHECK((net->numLayer > 0));
  // The last entry of layer_output still holds the embedding of the forward pass, so it serves as
  // the loss layer's input here. The gradient goes straight into grad_buffer_b, where the
  // network's backward starts.
  lossWithAffine_backward(loss, &net->grad_buffer_b, labels, &net->layer_output[net->numLayer],
                          loss_values, training != 0);
  return backward_sequentialNN(net, &net->grad_buffer_b, training);
}

int zero_grad_sequentialNN(SequentialNN* net) {
  NNET_FOR_EACH_LAYER(net, [](auto* l) { ZeroGrad(l); });
  return 1;
}

int step_SGD_sequentialNN(SequentialNN* net, float learning_rate) {
  NNET_FOR_EACH_LAYER(net, [&](auto* l) { StepSGD(l, learning_rate); });
  return 1;
}

bool step_SGD_is_finite_sequentialNN(const SequentialNN* net, float learning_rate) {
  bool finite = true;
  NNET_FOR_EACH_LAYER(net, [&](const auto* l) {
    const FloatDataSection* params = Section(l, false);
    if (params != nullptr) finite = finite && step_SGD_is_finite(params, Section(l, true), learning_rate);
  });
  return finite;
}

// Packs the parameter or gradient blocks into dst in layer order without gaps; dst needs room for
// params_size floats. Gradients share the layout of the parameters, so an index means the same
// parameter in both exports.
int get_params_sequentialNN(const SequentialNN* net, float* dst, bool gradients) {
  int64_t offset = 0;
  NNET_FOR_EACH_LAYER(net, [&](const auto* l) {
    const FloatDataSection* section = Section(l, gradients);
    // Activations and pools have no block, and a layer with a count of 0 has nothing to copy;
    // neither moves the offset.
    if (section == nullptr || l->num_params <= 0) return;
    std::memcpy(dst + offset, section->data, static_cast<size_t>(l->num_params) * sizeof(float));
    // Layers with 8, 0 and 32 parameters end up at offsets 0 to 7 and 8 to 39.
    offset += l->num_params;
  });
  return 1;
}

int release_sequentialNN(SequentialNN* net) {
  CHECK((net->numLayer >= 0));
  for (i32 i = 0; i < net->numLayer; ++i) {
    const LayerType type = net->layer_type[i];
    if (!Visit(type, net->layer[i], [](auto* l) { Release(l); })) NNET_FAIL_LAYER_TYPE(type, i);
    MEM_FREE(net->layer[i]);
    // The array is still null if loading failed before allocating it, and the layers read so far
    // must be freed all the same.
    if (net->layer_output != nullptr) ReleaseFloat32Feature(&net->layer_output[i]);
  }
  ReleaseFloat32Feature(&net->grad_buffer_a);
  ReleaseFloat32Feature(&net->grad_buffer_b);
  // There is one feature more than there are layers; the loop covered entries 0 to numLayer - 1,
  // which leaves the network output. It has to go before the array that holds its header.
  if (net->layer_output != nullptr) ReleaseFloat32Feature(&net->layer_output[net->numLayer]);
  MEM_FREE(net->layer_output);
  // Brings numLayer back to 0 and layer_output to null, the state that
  // load_sequentialNN_from_text_file demands, so the network can be loaded again.
  return init_sequentialNN(net);
}
