/*
 * Reads a neural network from tagged text into the shared kernel record and runs it on spliced
 * frames. Loading goes down one path: NnModel_init takes the engine reference,
 * NnKernel_init_from_text_file scans tag after tag, and NnKernel_append looks the tag up and lets
 * LoadTextLayer pass the stream to that layer type's loader. The position in the FILE is what
 * links these steps, so a loader has to consume exactly its own block. FinishTextKernel then
 * checks the sizes and allocates the scratch buffers that NnKernel_forward needs. On failure the
 * layer, the kernel and the engine reference are each undone at the level that took them, and the
 * exception travels on.
 */
#include "verifier/P25_NnText.h"

#include <algorithm>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "verifier/P25_NnetForward.h"
#include "verifier/P25_NnetShared.h"

namespace {

using kiv::kStageP25;
using kiv::kTagDefault;
using p25_nnet::CheckSize;
using p25_nnet::CheckSizes;
using p25_nnet::CheckValuesFit;
using p25_nnet::Product;

// Start value of the pooling maximum: no finite input lies below it, so negative activations are
// pooled correctly, which a start of 0 would not do.
constexpr float kLowestFloat = -3.4028235e38f;
// Every inline number takes at least a digit and a separator.
constexpr int64_t kMinTextNumberBytes = 2;

struct TextTag {
  const char* tag;
  int32_t type;
  int32_t variant;  // activation kind, transform mode, or 1 for the projection
};

// Tags match whole, brackets and case included. A new row also needs its case in LoadTextLayer,
// whose default reads the block as a splice.
constexpr TextTag kTextTags[] = {
    {"<Splice>", kNnLayerSplice, 0},
    {"<AddShift>", kNnLayerFeatureTransform, kNnAddShift},
    {"<Rescale>", kNnLayerFeatureTransform, kNnRescale},
    {"<MaxPoolingComponent>", kNnLayerMaxPool, 0},
    {"<ConvolutionalComponent>", kNnLayerConv, 0},
    {"<AffineTransform>", kNnLayerAffine, 0},
    {"<ReLU>", kNnLayerActivation, kNnReLU},
    {"<Sigmoid>", kNnLayerActivation, kNnSigmoid},
    {"<Softmax>", kNnLayerActivation, kNnSoftmax},
    {"<L2Normalize>", kNnLayerActivation, kNnL2Normalize},
    {"<ParametricRelu>", kNnLayerActivation, kNnParametricRelu},
    {"<Pca>", kNnLayerAffine, 1},
};

const TextTag* FindTextTag(const char* tag) {
  for (const TextTag& t : kTextTags) {
    if (std::strcmp(t.tag, tag) == 0) return &t;
  }
  return nullptr;
}

// Skips by count without looking at what the tokens say, so the loaders depend on the exact token
// layout of their blocks: one token more or less shifts every later read.
void Skip(NN_ModelParser* parser, int tokens) { ModelParser_parse_skip(parser, tokens); }

// "<Tag> value".
void ReadTagged(NN_ModelParser* parser, const char* block, const char* field, int32_t* value) {
  Skip(parser, 1);
  p25_nnet::ReadInt(parser, block, field, value);
}

void ReadNumbers(NN_ModelParser* parser, float* dst, int64_t count) {
  for (int64_t i = 0; i < count; ++i) p25_nnet::ReadNumber(parser, &dst[i]);
}

// The pointer is taken by reference so that the layer record holds the buffer before its numbers
// are read; a throw halfway through then leaves it reachable for the cleanup.
void AllocFloats(float*& p, int64_t count) {
  MEM_CALLOC(p, static_cast<size_t>(count), sizeof(float));
}

void NN_AffineTransform_load_general(NN_AffineTransform* affine, NN_ModelParser* parser) {
  const char* block = "AffineTransform";
  p25_nnet::ReadInt(parser, block, "<OutputDim>", &affine->output_dim);
  p25_nnet::ReadInt(parser, block, "<InputDim>", &affine->input_dim);
  CheckSizes(block, affine->input_dim, affine->output_dim);
  Skip(parser, 6);  // learning-rate coefficients and max norm
  const int64_t weight_count = Product({affine->output_dim, affine->input_dim});
  // Placed before the allocations because both dimensions come from the file. A 1024 x 1024 layer
  // claims 1048576 + 1024 = 1049600 numbers, hence at least 2099200 bytes of text.
  CheckValuesFit(parser->file, weight_count + affine->output_dim, kMinTextNumberBytes, block,
                 "format file");
  AllocFloats(affine->weights, weight_count);
  AllocFloats(affine->bias, affine->output_dim);
  Skip(parser, 1);
  ReadNumbers(parser, affine->weights, weight_count);
  Skip(parser, 2);
  ReadNumbers(parser, affine->bias, affine->output_dim);
  Skip(parser, 2);  // ] <!EndOfComponent>
  NN_AffineTransform_setup(affine);
}

void NN_Conv_load(NN_Conv* conv, NN_ModelParser* parser) {
  const char* block = "ConvolutionalComponent";
  p25_nnet::ReadInt(parser, block, "<OutputDim>", &conv->output_dim);
  p25_nnet::ReadInt(parser, block, "<InputDim>", &conv->input_dim);
  CheckSizes(block, conv->input_dim, conv->output_dim);
  int32_t P = 0;
  int32_t S = 0;
  int32_t R = 0;
  ReadTagged(parser, block, "<PatchDim>", &P);
  ReadTagged(parser, block, "<PatchStep>", &S);
  ReadTagged(parser, block, "<PatchStride>", &R);
  Skip(parser, 6);  // learning-rate coefficients and max norm
  // These three checks have to precede the arithmetic below, which divides by R and by S.
  CheckSize(block, "PatchDim", P);
  CheckSize(block, "PatchStep", S);
  CheckSize(block, "PatchStride", R);
  // Whole rows of R values, patches inside a row, whole filters per patch.
  if (!(conv->input_dim % R == 0 && P <= R))
    KIV_LOG(kTagDefault,
            "%s: %s [Error] %s: input_dim(=%d) is no whole number of rows of %d, or the patch "
            "of %d is wider\n\n",
            kStageP25, block, conv->input_dim, R, P);
  CHECK((conv->input_dim % R == 0 && P <= R));
  // Patch positions along one row; P <= R makes this at least 1. With R = 40, P = 8 and S = 4 it
  // is 32 / 4 + 1 = 9. The division rounds down: S = 5 gives 6 + 1 = 7 patches, the last one
  // covering values 30 to 37.
  const int patches = (R - P) / S + 1;
  if (conv->output_dim % patches != 0)
    KIV_LOG(kTagDefault, "%s: %s [Error] %s: output_dim(=%d) is no whole number of %d patches\n\n",
            kStageP25, block, conv->output_dim, patches);
  CHECK((conv->output_dim % patches == 0));

  // The kernel is as high as the input, so it moves along x only. Continuing with R = 40, P = 8
  // and 9 patches, input_dim = 440 gives 11 rows, output_dim = 1152 gives 128 filters, and the
  // filters hold 128 * 11 * 8 = 11264 weights.
  conv->input_dim_x = R;
  conv->input_dim_y = conv->input_dim / R;
  conv->input_dim_channel = 1;
  conv->patch_size_x = P;
  conv->patch_size_y = conv->input_dim_y;
  conv->patch_stride_x = S;
  conv->patch_stride_y = 1;
  conv->num_filter = conv->output_dim / patches;
  const int64_t filter_count = Product({conv->num_filter, conv->patch_size_y, P});
  CheckValuesFit(parser->file, filter_count + conv->num_filter, kMinTextNumberBytes, block,
                 "format file");
  AllocFloats(conv->filters, filter_count);
  AllocFloats(conv->bias, conv->num_filter);
  // Filter after filter, each as its rows of P values: the engine's own
  // [filter][channel][row][column] order with one channel.
  Skip(parser, 2);  // <Filters> [
  ReadNumbers(parser, conv->filters, filter_count);
  Skip(parser, 3);  // ] <Bias> [
  ReadNumbers(parser, conv->bias, conv->num_filter);
  Skip(parser, 2);  // ] <!EndOfComponent>
  NN_Conv_setup(conv);
  fastnet_reset_conv_workspace(&conv->workspace);
}

void LoadTextLayer(NnKernel* nnKernel, void* layer, const TextTag& t, NN_ModelParser* parser) {
  switch (t.type) {
    case kNnLayerActivation:
      NN_Activation_init(static_cast<NN_Activation*>(layer), parser, t.variant);
      break;
    case kNnLayerAffine:
      if (t.variant == 1) {
        // The projection takes both its dimensions from the kernel, so it can only be loaded once
        // the layers before it have settled output_dim.
        NN_AffineTransform_init_pca(static_cast<NN_AffineTransform*>(layer), parser,
                                    nnKernel->output_dim, nnKernel->output_dim);
      } else {
        NN_AffineTransform_init(static_cast<NN_AffineTransform*>(layer), parser);
      }
      break;
    case kNnLayerConv:
      NN_Conv_init(static_cast<NN_Conv*>(layer), parser);
      break;
    case kNnLayerMaxPool:
      NN_MaxPool_init(static_cast<NN_MaxPool*>(layer), parser);
      break;
    case kNnLayerFeatureTransform:
      if (t.variant == kNnAddShift) {
        NN_FeatureTransform_init_shift(static_cast<NN_FeatureTransform*>(layer), parser);
      } else {
        NN_FeatureTransform_init_rescale(static_cast<NN_FeatureTransform*>(layer), parser);
      }
      break;
    default:
      NN_Splice_init(static_cast<NN_Splice*>(layer), parser);
  }
}

// Geometry from the leading splice, the chain of sizes and the work buffers.
void FinishTextKernel(NnKernel* nnKernel) {
  if (!p25_nnet::SpliceGeometry(nnKernel)) {
    // A text network starts with its splice: the context check refuses it.
    NnKernel_get_input_dim(&nnKernel->input_dim, nnKernel, 0);
    nnKernel->input_dim_wo_splice = nnKernel->input_dim;
    nnKernel->splice_left_context = 0;
    nnKernel->splice_right_context = 0;
    nnKernel->splice_context = 0;
  }
  // Checks come before the allocation, so the work buffers are sized only from dimensions that
  // have passed.
  p25_nnet::CheckGeometry(nnKernel);
  p25_nnet::CheckChain(nnKernel);
  p25_nnet::AllocScratch(nnKernel);
}

}  // namespace

// ---- model ----

int NnModel_init(NnModel* model, FILE* formatFile, FILE* pcaFile, int unused) {
  *model = NnModel{};
  // The convolution layers need the engine whether or not a Keras network holds it.
  fastnet_init();
  // The engine reference is taken just before this block, so the handler gives back exactly one.
  try {
    NnKernel_init(&model->kernel);
    NnKernel_init_from_text_file(&model->kernel, formatFile, unused);
    p25_nnet::TakeKernelSizes(model);
    // The projection is square: output_dim stays the network's size.
    if (pcaFile != nullptr) NnKernel_append(&model->kernel, pcaFile, "<Pca>", unused);
  } catch (...) {
    // The text loader may already have released the kernel in its own handler, so this release has
    // to accept a zeroed one.
    NnKernel_release(&model->kernel);
    *model = NnModel{};
    fastnet_deinit();
    throw;
  }
  return 1;
}

// The same record and engine reference as a Keras network's.
int NnModel_release(NnModel* model) { return Keras_NnModel_release(model); }

int NnModel_forward(const NnModel* model, FeatureStruct* frames, float* out, int unused) {
  return NnKernel_forward(&model->kernel, frames, out, unused);
}

// ---- kernel ----

int NnKernel_init_from_text_file(NnKernel* nnKernel, FILE* formatFile, int unused) {
  CHECK((formatFile) != NULL);
  NnKernel_init(nnKernel);
  try {
    // The format holds no conversion, so the result is 0 unless the stream ends first, which gives
    // EOF (-1).
    int rtn_val = std::fscanf(formatFile, " <Nnet>");
    CHECK((rtn_val != (-1)));
    char tag[kNnTagChars + 1];
    // An overlong token comes back cut and fails as an unknown tag.
    while (std::fscanf(formatFile, "%127s", tag) == 1 && std::strcmp(tag, "</Nnet>") != 0)
      NnKernel_append(nnKernel, formatFile, tag, unused);
    // A network without layers is refused: max_dim is set to 0 so that the check fails and the
    // handler below releases the kernel.
    if (nnKernel->numLayer == 0) {
      nnKernel->max_dim = 0;
      CHECK((nnKernel->max_dim > 0));
    }
    FinishTextKernel(nnKernel);
  } catch (...) {
    NnKernel_release(nnKernel);
    throw;
  }
  return 1;
}

// Adds one layer from the stream's current position, just behind the tag. BeginAppend supplies the
// slot, and either EndAppend or AbandonAppend closes it. An unknown tag is passed as type 0, which
// no table row uses; BeginAppend has to refuse it, as known is dereferenced next.
int NnKernel_append(NnKernel* nnKernel, FILE* formatFile, const char* tag, int) {
  const TextTag* known = FindTextTag(tag);
  const int layerIdx = p25_nnet::BeginAppend(nnKernel, tag, known != nullptr ? known->type : 0);
  NN_ModelParser parser{formatFile};
  try {
    LoadTextLayer(nnKernel, nnKernel->layers[layerIdx], *known, &parser);
  } catch (...) {
    p25_nnet::AbandonAppend(nnKernel, layerIdx);
    throw;
  }
  p25_nnet::EndAppend(nnKernel, layerIdx);
  return 1;
}

// The text format makes the types 1 to 6 only, which the Keras release frees.
int NnKernel_release(NnKernel* nnKernel) { return Keras_NnKernel_release(nnKernel); }

// The kernel is const, yet its two scratch buffers are overwritten for every frame, so calls on
// the same kernel must not overlap. With zero frames nothing is written to out.
int NnKernel_forward(const NnKernel* nnKernel, const FeatureStruct* frames, float* out, int) {
  CHECK((nnKernel->numLayer >= 0));
  // Also refuses a kernel that holds no network: its buffers do not exist.
  CHECK((nnKernel->max_dim > 0));
  CHECK((frames->dim == nnKernel->input_dim && frames->numFrames >= 0));
  const size_t dim = static_cast<size_t>(frames->dim);
  const size_t out_dim = static_cast<size_t>(nnKernel->output_dim);
  for (int f = 0; f < frames->numFrames; ++f) {
    std::memcpy(nnKernel->scratch[0], frames->data + f * dim, dim * sizeof(float));
    int cur = 0;
    // Layer 0 is the splice: the frames come spliced.
    for (int i = 1; i < nnKernel->numLayer; ++i) {
      // The two buffers swap roles after each layer. With four layers the data goes 0 to 1, 1 to
      // 0, 0 to 1, and cur ends at 1, the buffer copied out below.
      p25_nnet::ExecuteLayer(nnKernel, i, nnKernel->scratch[cur], nnKernel->scratch[1 - cur],
                             &NN_MaxPool_execute, kNnLayerSplice);
      cur = 1 - cur;
    }
    std::memcpy(out + f * out_dim, nnKernel->scratch[cur], out_dim * sizeof(float));
  }
  return 1;
}

// ---- text blocks ----

int NN_AffineTransform_init(NN_AffineTransform* affine, NN_ModelParser* parser) {
  *affine = NN_AffineTransform{};
  // The record was zeroed first, so if loading fails early the cleanup finds null pointers instead
  // of leftovers.
  NN_AffineTransform_load_general(affine, parser);
  return 1;
}

int NN_Conv_init(NN_Conv* conv, NN_ModelParser* parser) {
  *conv = NN_Conv{};
  fastnet_reset_conv_workspace(&conv->workspace);
  NN_Conv_load(conv, parser);
  return 1;
}

// Only whole windows are pooled: X = 5 with size 2 and stride 2 gives x0 = 0 and 2, and block 4 is
// left out. A window larger than the input yields no output. Strides must be positive for the
// loops to end. Results are written with y running fastest, the same order as the input.
int NN_MaxPool_execute(const NN_MaxPool* pool, const float* in, float* out) {
  const int X = pool->input_dim_x;
  const int Y = pool->input_dim_y;
  float* o = out;
  for (int x0 = 0; x0 <= X - pool->pool_size_x; x0 += pool->pool_stride_x) {
    for (int y0 = 0; y0 <= Y - pool->pool_size_y; y0 += pool->pool_stride_y) {
      float m = kLowestFloat;
      for (int kx = 0; kx < pool->pool_size_x; ++kx) {
        const float* block = in + static_cast<size_t>(x0 + kx) * static_cast<size_t>(Y) + y0;
        for (int ky = 0; ky < pool->pool_size_y; ++ky) m = block[ky] > m ? block[ky] : m;
      }
      *o++ = m;
    }
  }
  return 1;
}
