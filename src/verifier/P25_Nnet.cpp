/*
 * Builds a neural network from two open streams: a format file of blank-separated tokens that
 * names the layers and their sizes, and a weight file of raw floats. Loading runs from the model
 * to its kernel and then tag by tag: a table turns the tag into a type code, a zeroed record is
 * allocated, and the reader for that type fills it. Both streams are read strictly forward, so a
 * block reader has to consume exactly its own tokens and floats or the next block starts in the
 * wrong place. Once the layers are in, the input window, the chain of sizes and the work buffers
 * are settled, in that order. An exception on the way releases what was built and travels on to
 * the caller.
 */
#include "verifier/P25_Nnet.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "nnet/NnetIO.h"
#include "verifier/P25_NnetForward.h"
#include "verifier/P25_NnetShared.h"

// The weight file holds little-endian floats, read as they are.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "weights are read without swapping");
// The widths stand as literals in the formats "%63s" and "%127s", and the buffers are declared one
// char longer for the terminating zero. Changing a constant without its format would let the two
// drift apart, so the build stops here.
static_assert(kNnTokenChars == 63 && kNnTagChars == 127, "the scanf widths below");

namespace {

using kiv::kStageP25;
using kiv::kTagDefault;
using p25_nnet::Product;
using p25_nnet::ReleaseLayer;
using p25_nnet::SamePadding;
using p25_nnet::UnsupportedLayer;

// What a stream that cannot tell its length is assumed to hold.
constexpr int64_t kUnmeasuredBytes = INT32_MAX;

// One tag of the format file and the layer it makes.
struct LayerTag {
  const char* tag;
  int32_t type;
  int32_t variant;  // activation kind, transform mode, or which affine or pooling form
};

// The tags are compared whole, angle brackets included. Conv2d and Conv2dPad share a record and a
// loader but keep separate type codes, because the code decides the padding. A new type code needs
// a case in RecordSize, InputDim, OutputDim and LoadLayer as well.
constexpr LayerTag kLayerTags[] = {
    {"<ReLU>", kNnLayerActivation, kNnReLU},
    {"<Sigmoid>", kNnLayerActivation, kNnSigmoid},
    {"<Softmax>", kNnLayerActivation, kNnSoftmax},
    {"<L2Normalize>", kNnLayerActivation, kNnL2Normalize},
    {"<ParametricRelu>", kNnLayerActivation, kNnParametricRelu},
    {"<AffineTransform>", kNnLayerAffine, 0},
    {"<AffineTransform-hwc2chw>", kNnLayerAffine, 1},
    {"<Pca>", kNnLayerAffine, 2},
    {"<Conv2d>", kNnLayerConv, 0},
    {"<MaxPooling2D>", kNnLayerMaxPool, 0},
    {"<MaxPoolingComponent>", kNnLayerMaxPool, 1},
    {"<AddShift>", kNnLayerFeatureTransform, kNnAddShift},
    {"<Rescale>", kNnLayerFeatureTransform, kNnRescale},
    {"<Splice>", kNnLayerSplice, 0},
    {"<BatchNorm>", kNnLayerBatchNorm, 0},
    {"<Conv2dPad>", kNnLayerConvPad, 0},
};

// The match is exact and case-sensitive. The result points into the static table, or is null for a
// tag that is not listed, which the append turns into type 0.
const LayerTag* FindLayerTag(const char* tag) {
  for (const LayerTag& t : kLayerTags) {
    if (std::strcmp(t.tag, tag) == 0) return &t;
  }
  return nullptr;
}

// The names serve the log messages; nothing is decided by them.
const char* ActivationName(int kind) {
  switch (kind) {
    case kNnSigmoid:
      return "Sigmoid";
    case kNnReLU:
      return "ReLU";
    case kNnSoftmax:
      return "Softmax";
    case kNnL2Normalize:
      return "L2Normalize";
    case kNnParametricRelu:
      return "ParametricRelu";
    default:
      return "Activation";
  }
}

// a + b of non-negative terms, INT64_MAX when it overflows.
int64_t Sum(int64_t a, int64_t b) {
  // Saturating keeps an impossible count impossible: INT64_MAX plus the biases stays INT64_MAX and
  // fails in CheckValuesLeft, where a wrapped sum would turn negative and pass.
  int64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? INT64_MAX : s;
}

// Clamps instead of wrapping, so a value that was out of range keeps its sign. W = INT32_MIN gives
// W - 1 clamped to INT32_MIN, which CheckGeometry then refuses as a negative context.
int32_t Saturate(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool SizeInRange(int64_t v) { return v >= 1 && v <= kNnMaxSize; }

// Sizes read from the format file size allocations and index the work buffers.
void CheckLayerSizes(const char* block, int input_dim, int output_dim) {
  // The log line carries the actual numbers and the check below it refuses the layer. The same
  // pairing is used throughout the readers, so the two conditions must be kept alike.
  if (!(SizeInRange(input_dim) && SizeInRange(output_dim)))
    KIV_LOG(kTagDefault, "%s: %s [Error] %s: input_dim(=%d) or output_dim(=%d) outside 1..%d\n\n",
            kStageP25, block, input_dim, output_dim, kNnMaxSize);
  CHECK((SizeInRange(input_dim) && SizeInRange(output_dim)));
}

void CheckField(const char* block, const char* field, int value) {
  if (!SizeInRange(value))
    KIV_LOG(kTagDefault, "%s: %s [Error] %s: %s(=%d) outside 1..%d\n\n", kStageP25, block, field,
            value, kNnMaxSize);
  CHECK((SizeInRange(value)));
}

// Element-wise layers read as many inputs as they write outputs.
void CheckElementwise(const char* block, int input_dim, int output_dim) {
  if (input_dim != output_dim)
    KIV_LOG(kTagDefault, "%s: %s [Error] %s: input_dim(=%d) != output_dim(=%d)\n\n", kStageP25,
            block, input_dim, output_dim);
  CHECK((input_dim == output_dim));
}

// Measures by seeking to the end and back, so the read position is unchanged when it succeeds. A
// stream that cannot seek falls back to the assumed size, and the result is not negative in any
// case.
int64_t BytesLeft(FILE* f) {
  const long here = std::ftell(f);
  if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return kUnmeasuredBytes;
  const long end = std::ftell(f);
  // Back where the reader was; should that fail, the reads that follow fail too.
  if (std::fseek(f, here, SEEK_SET) != 0 || end < 0) return kUnmeasuredBytes;
  return end > here ? end - here : 0;
}

// The values a block declares must fit in what is left of their file, so that a
// malformed size cannot ask for more memory than the file could fill.
void CheckValuesLeft(FILE* f, int64_t count, int64_t bytes_per_value, const char* block,
                     const char* file_name) {
  // The division rounds down: 10 bytes left hold 2 floats of 4 bytes. Call it before the
  // allocation it guards, with the stream standing where the values begin or ahead of them.
  const int64_t values_left = BytesLeft(f) / bytes_per_value;
  if (!(count <= values_left))
    KIV_LOG(kTagDefault,
            "%s: %s [Error] %s: %lld values needed, the %s holds at most %lld more\n\n", kStageP25,
            block, static_cast<long long>(count), file_name, static_cast<long long>(values_left));
  CHECK((count <= values_left));
}

void ReadWeights(FILE* weightFile, float* dst, int64_t count, const char* block) {
  // A short read is refused instead of leaving the tail of the array at zero. With a count of 0
  // the stream is not touched.
  const size_t wanted = static_cast<size_t>(count);
  const size_t read_count = wanted == 0 ? 0 : std::fread(dst, sizeof(float), wanted, weightFile);
  if (read_count != wanted)
    KIV_LOG(kTagDefault, "%s: %s [Error] %s: the weight file ends after %zu of %zu values\n\n",
            kStageP25, block, read_count, wanted);
  CHECK((read_count == wanted));
}

// The pointer is taken by reference, so the array hangs in the layer record at once. If a later
// read of the same layer throws, the release of that record can still find it.
template <class T>
void AllocZeroed(T*& p, int64_t count) {
  MEM_CALLOC(p, static_cast<size_t>(count), sizeof(T));
}

// One token into buf; the rest of an overlong token is consumed so that the
// stream stays on token boundaries. EOF at the end of the file, else 1.
int ReadToken(FILE* f, char (&buf)[kNnTokenChars + 1], bool* overlong) {
  *overlong = false;
  // The leading blank in the format skips white space, and the conversion stops at 63 characters.
  // A token of 70 characters leaves its first 63 in buf, the loop below eats the other 7 and
  // overlong becomes true; a token of exactly 63 is not overlong.
  if (std::fscanf(f, " %63s", buf) != 1) return EOF;
  int c = std::fgetc(f);
  while (c != EOF && !std::isspace(c)) {
    *overlong = true;
    c = std::fgetc(f);
  }
  // The separator goes back, so the stream stands right behind the token, as after a plain "%s".
  if (c != EOF) std::ungetc(c, f);
  return 1;
}

// One token as a decimal int32, reported as fscanf's " %d" would: EOF at the end of
// the file, 0 for a token that is no such number (consumed whole), else 1 with
// *value set. %d itself would wrap a large number or stop inside a token.
int ScanInt(FILE* f, char (&token)[kNnTokenChars + 1], int32_t* value) {
  // An overlong token counts as no number whatever its first 63 characters say, since those are
  // only a part of it.
  bool overlong = false;
  if (ReadToken(f, token, &overlong) == EOF) return EOF;
  return !overlong && nnet_parse_int(token, value) ? 1 : 0;
}

// Fields are passed by position, not by name: the text of a skipped token is not compared with
// anything. At the end of the stream the skip does nothing, and it is left to the reads and checks
// that follow to refuse the file.
int SkipToken(NN_ModelParser* parser) { return ModelParser_parse_skip(parser, 1); }

// The qualified name matters: an unqualified ReadInt would find this function again and recurse
// without end.
void ReadInt(NN_ModelParser* parser, const char* block, const char* field, int32_t* value) {
  p25_nnet::ReadInt(parser, block, field, value);
}

// A field written as "<tag> value".
void ReadTaggedInt(NN_ModelParser* parser, const char* block, const char* field, int32_t* value) {
  SkipToken(parser);
  ReadInt(parser, block, field, value);
}

// Rows or columns the convolution engine writes along one axis.
int64_t ConvOutputSize(int64_t size, int64_t kernel, int64_t stride, bool same_padding) {
  // The stride must already be known to be positive, as it divides. Size 40 with kernel 3 and
  // stride 2, unpadded, gives (40 - 3) / 2 + 1 = 19. A kernel larger than the padded size gives 0,
  // which no output_dim of 1 or more can match.
  uint64_t before = 0;
  uint64_t after = 0;
  if (same_padding) SamePadding(size, kernel, stride, &before, &after);
  const int64_t padded = size + static_cast<int64_t>(before + after);
  return padded >= kernel ? (padded - kernel) / stride + 1 : 0;
}

// Compares the size the file declares with the size the geometry yields, because the next layer
// reads that many values. It belongs after the load, which has checked kernel and stride. Eight
// filters over 18 rows and 19 columns must declare 8 * 18 * 19 = 2736.
void CheckConvOutput(const NN_Conv* conv, bool same_padding) {
  const int64_t out_w =
      ConvOutputSize(conv->input_dim_x, conv->patch_size_x, conv->patch_stride_x, same_padding);
  const int64_t out_h =
      ConvOutputSize(conv->input_dim_y, conv->patch_size_y, conv->patch_stride_y, same_padding);
  const int64_t engine_output_dim = Product({conv->num_filter, out_h, out_w});
  if (conv->output_dim != engine_output_dim)
    KIV_LOG(kTagDefault,
            "%s: %s [Error] %s: output_dim(=%d) != %d filters x %lld rows x %lld columns\n\n",
            kStageP25, same_padding ? "Conv2dPad" : "Conv2d", conv->output_dim, conv->num_filter,
            static_cast<long long>(out_h), static_cast<long long>(out_w));
  CHECK((conv->output_dim == engine_output_dim));
}

// Follows the pooling arithmetic for both pool formats. The field checks come first because the
// plane size and the strides are divisors below. An input_dim of 3200 in planes of 20 rows by 40
// columns makes 4 planes; a 2 x 2 pool with stride 2 leaves 10 rows and 20 columns, so output_dim
// must be 4 * 10 * 20 = 800.
void CheckPoolGeometry(const char* block, const NN_MaxPool* pool) {
  CheckField(block, "input_dim_x", pool->input_dim_x);
  CheckField(block, "input_dim_y", pool->input_dim_y);
  CheckField(block, "pool_size_x", pool->pool_size_x);
  CheckField(block, "pool_size_y", pool->pool_size_y);
  CheckField(block, "pool_stride_x", pool->pool_stride_x);
  CheckField(block, "pool_stride_y", pool->pool_stride_y);
  const int64_t plane = Product({pool->input_dim_x, pool->input_dim_y});
  // A plane larger than input_dim leaves a remainder too, so whatever passes holds at least one
  // plane.
  if (pool->input_dim % plane != 0)
    KIV_LOG(kTagDefault,
            "%s: %s [Error] %s: input_dim(=%d) is no whole number of %d x %d planes\n\n", kStageP25,
            block, pool->input_dim, pool->input_dim_y, pool->input_dim_x);
  CHECK((pool->input_dim % plane == 0));
  // A pool that does not fit the input yields 0 rows, which makes the expected output 0 and fails
  // the comparison below. The columns work the same way.
  const int64_t rows = pool->input_dim_y >= pool->pool_size_y
                           ? (pool->input_dim_y - pool->pool_size_y) / pool->pool_stride_y + 1
                           : 0;
  const int64_t columns = pool->input_dim_x >= pool->pool_size_x
                              ? (pool->input_dim_x - pool->pool_size_x) / pool->pool_stride_x + 1
                              : 0;
  const int64_t pooled = Product({pool->input_dim / plane, rows, columns});
  if (pool->output_dim != pooled)
    KIV_LOG(kTagDefault, "%s: %s [Error] %s: output_dim(=%d) != %lld pooled values\n\n", kStageP25,
            block, pool->output_dim, static_cast<long long>(pooled));
  CHECK((pool->output_dim == pooled));
}

// The type code BeginAppend was given.
struct KnownTag {
  int32_t type;
};

// ---- block readers ----

void NN_Activation_load(NN_Activation* act, NN_ModelParser* parser, int kind) {
  const char* block = ActivationName(kind);
  act->kind = kind;
  // This block gives output_dim before input_dim, while the affine, convolution and BatchNorm
  // blocks give them the other way round. The order is that of the file and cannot be unified
  // here.
  ReadInt(parser, block, "output_dim", &act->output_dim);
  ReadInt(parser, block, "input_dim", &act->input_dim);
  CheckLayerSizes(block, act->input_dim, act->output_dim);
  CheckElementwise(block, act->input_dim, act->output_dim);
  // The token count hangs on the two sizes, so they are read and checked first. With both at 100
  // the branch passes 4 + 1 + 100 + 2 + 100 + 1 = 208 tokens, and the skip after it takes the
  // closing one.
  if (kind == kNnParametricRelu) {
    // Learning-rate fields and the two coefficient lists; inference ignores them.
    ModelParser_parse_skip(parser, 4);
    SkipToken(parser);
    ModelParser_parse_skip(parser, act->output_dim);
    ModelParser_parse_skip(parser, 2);
    ModelParser_parse_skip(parser, act->input_dim);
    SkipToken(parser);
  }
  SkipToken(parser);
}

void Keras_NN_AffineTransform_load(NN_AffineTransform* affine, NN_ModelParser* parser,
                                   FILE* weightFile, int hwc2chw) {
  // The sizes come from the format file and the numbers from the weight file, all weights first
  // and then one bias per output.
  const char* block = hwc2chw ? "AffineTransform-hwc2chw" : "AffineTransform";
  ReadInt(parser, block, "input_dim", &affine->input_dim);
  ReadInt(parser, block, "output_dim", &affine->output_dim);
  CheckLayerSizes(block, affine->input_dim, affine->output_dim);
  // Stands for "not read". A -1 written in the file is refused by the same check.
  int C = -1;
  if (hwc2chw) {
    // Anything but a number leaves C unset, for the format error below.
    char token[kNnTokenChars + 1];
    ScanInt(parser->file, token, &C);
    if (C == -1)
      KIV_LOG(kTagDefault, "%s: %s AffineTransform-hwc2chw: format error - C=%d\n\n", kStageP25, C);
    CHECK((C != -1));
    // C must cut a row into whole positions: input_dim 1200 with C 4 is 300 positions of 4
    // channels, the shape the reordering below is given. The test for C > 0 comes first so that
    // zero does not reach the remainder.
    if (!(C > 0 && affine->input_dim % C == 0))
      KIV_LOG(kTagDefault, "%s: %s [Error] %s: C(=%d) does not divide input_dim(=%d)\n\n",
              kStageP25, block, C, affine->input_dim);
    CHECK((C > 0 && affine->input_dim % C == 0));
  }
  // Weights and biases are measured together before either array is allocated. With 128 inputs and
  // 64 outputs that is 8192 + 64 = 8256 floats, or 33024 bytes.
  const int64_t weight_count = Product({affine->output_dim, affine->input_dim});
  CheckValuesLeft(weightFile, Sum(weight_count, affine->output_dim), sizeof(float), block,
                  "weight file");
  AllocZeroed(affine->weights, weight_count);
  AllocZeroed(affine->bias, affine->output_dim);
  ReadWeights(weightFile, affine->weights, weight_count, block);
  // Rows come position by position, channels fastest; the input is channel first.
  if (hwc2chw)
    fastnet_nhwc_to_nchw_inplace(affine->weights, affine->output_dim, 1, affine->input_dim / C, C);
  // The biases lie directly behind the weights in the stream. They are one value per output, so
  // the channel order does not concern them.
  ReadWeights(weightFile, affine->bias, affine->output_dim, block);
  NN_AffineTransform_setup(affine);
  SkipToken(parser);
}

void NN_AffineTransform_load_pca(NN_AffineTransform* affine, NN_ModelParser* parser, int inputDim,
                                 int outputDim) {
  // The block holds no sizes of its own; they come from the caller, and a 0 handed in is refused
  // by the check below. The numbers stand inline in the format file, which is why no weight file
  // is passed.
  affine->input_dim = inputDim;
  affine->output_dim = outputDim;
  CheckLayerSizes("Pca", inputDim, outputDim);
  const int64_t weight_count = Product({outputDim, inputDim});
  // Every number takes at least a digit and a separator.
  CheckValuesLeft(parser->file, Sum(weight_count, outputDim), 2, "Pca", "format file");
  AllocZeroed(affine->weights, weight_count);
  AllocZeroed(affine->bias, outputDim);
  SkipToken(parser);
  // Each row is its weights followed by its bias: with 3 inputs and 3 outputs the file holds 3
  // lines' worth of 4 numbers, 12 in all. Reading all the weights first would mix biases into
  // them.
  for (int r = 0; r < outputDim; ++r) {
    // The offset is computed in size_t because the product of two valid int sizes need not fit an
    // int.
    float* row = affine->weights + static_cast<size_t>(r) * static_cast<size_t>(inputDim);
    for (int c = 0; c < inputDim; ++c) p25_nnet::ReadNumber(parser, &row[c]);
    p25_nnet::ReadNumber(parser, &affine->bias[r]);
  }
  SkipToken(parser);
  NN_AffineTransform_setup(affine);
}

void Keras_NN_Conv_load(NN_Conv* conv, NN_ModelParser* parser, FILE* weightFile) {
  // Reads the whole token block first, then checks the fields, and only then turns to the weight
  // file, so a bad geometry is refused before anything is allocated. Whether output_dim fits the
  // geometry is left to CheckConvOutput, as this loader does not know which padding applies.
  const char* block = "Conv2d";
  ReadInt(parser, block, "input_dim", &conv->input_dim);
  ReadInt(parser, block, "output_dim", &conv->output_dim);
  CheckLayerSizes(block, conv->input_dim, conv->output_dim);
  ReadTaggedInt(parser, block, "input_dim_x", &conv->input_dim_x);
  ReadTaggedInt(parser, block, "input_dim_y", &conv->input_dim_y);
  ReadTaggedInt(parser, block, "input_dim_channel", &conv->input_dim_channel);
  ReadTaggedInt(parser, block, "patch_size_x", &conv->patch_size_x);
  ReadTaggedInt(parser, block, "patch_size_y", &conv->patch_size_y);
  ReadTaggedInt(parser, block, "num_filter", &conv->num_filter);
  ReadTaggedInt(parser, block, "patch_stride_x", &conv->patch_stride_x);
  ReadTaggedInt(parser, block, "patch_stride_y", &conv->patch_stride_y);
  ReadTaggedInt(parser, block, "input_padding_x", &conv->input_padding_x);
  ReadTaggedInt(parser, block, "input_padding_y", &conv->input_padding_y);
  // The output sizes follow from the others.
  for (const char* field : {"output_dim_x", "output_dim_y", "output_dim_channel"}) {
    // The value goes nowhere, but its tag and number still have to be consumed, or the closing
    // token would be sought six tokens too early.
    int32_t dropped = 0;
    ReadTaggedInt(parser, block, field, &dropped);
  }
  CheckField(block, "input_dim_x", conv->input_dim_x);
  CheckField(block, "input_dim_y", conv->input_dim_y);
  CheckField(block, "input_dim_channel", conv->input_dim_channel);
  CheckField(block, "patch_size_x", conv->patch_size_x);
  CheckField(block, "patch_size_y", conv->patch_size_y);
  CheckField(block, "num_filter", conv->num_filter);
  CheckField(block, "patch_stride_x", conv->patch_stride_x);
  CheckField(block, "patch_stride_y", conv->patch_stride_y);
  // The three factors have passed their range checks by now, so a zero cannot slip through as a
  // matching empty volume.
  const int64_t volume = Product({conv->input_dim_x, conv->input_dim_y, conv->input_dim_channel});
  if (conv->input_dim != volume)
    KIV_LOG(kTagDefault, "%s: %s [Error] %s: input_dim(=%d) != X(=%d) * Y(=%d) * C(=%d)\n\n",
            kStageP25, block, conv->input_dim, conv->input_dim_x, conv->input_dim_y,
            conv->input_dim_channel);
  CHECK((conv->input_dim == volume));

  // One filter spans all input channels. Eight filters of 3 x 3 over 4 channels need 288 weights
  // and 8 biases: 296 floats, or 1184 bytes.
  const int64_t filter_count =
      Product({conv->num_filter, conv->patch_size_y, conv->patch_size_x, conv->input_dim_channel});
  CheckValuesLeft(weightFile, Sum(filter_count, conv->num_filter), sizeof(float), block,
                  "weight file");
  AllocZeroed(conv->filters, filter_count);
  AllocZeroed(conv->bias, conv->num_filter);
  ReadWeights(weightFile, conv->filters, filter_count, block);
  // Each filter comes as [y][x][channel]; the engine takes [channel][y][x].
  fastnet_nhwc_to_nchw_inplace(conv->filters, conv->num_filter, conv->patch_size_y,
                               conv->patch_size_x, conv->input_dim_channel);
  // The biases follow the whole block of filters, one for each filter, not one behind each filter.
  ReadWeights(weightFile, conv->bias, conv->num_filter, block);
  NN_Conv_setup(conv);
  fastnet_reset_conv_workspace(&conv->workspace);
  SkipToken(parser);
}

void Keras_NN_MaxPool_load(NN_MaxPool* pool, NN_ModelParser* parser) {
  // The closing token is consumed before the geometry is checked; the checks need nothing further
  // from the stream.
  const char* block = "MaxPooling2D";
  ReadInt(parser, block, "input_dim", &pool->input_dim);
  ReadInt(parser, block, "output_dim", &pool->output_dim);
  CheckLayerSizes(block, pool->input_dim, pool->output_dim);
  ReadTaggedInt(parser, block, "input_dim_x", &pool->input_dim_x);
  ReadTaggedInt(parser, block, "input_dim_y", &pool->input_dim_y);
  ReadTaggedInt(parser, block, "pool_size_x", &pool->pool_size_x);
  ReadTaggedInt(parser, block, "pool_size_y", &pool->pool_size_y);
  ReadTaggedInt(parser, block, "pool_stride_x", &pool->pool_stride_x);
  ReadTaggedInt(parser, block, "pool_stride_y", &pool->pool_stride_y);
  SkipToken(parser);
  CheckPoolGeometry(block, pool);
}

void NN_BatchNorm_load(NN_BatchNorm* bn, NN_ModelParser* parser, FILE* weightFile) {
  const char* block = "BatchNorm";
  ReadInt(parser, block, "input_dim", &bn->input_dim);
  ReadInt(parser, block, "output_dim", &bn->output_dim);
  ReadInt(parser, block, "channels", &bn->channels);
  CheckLayerSizes(block, bn->input_dim, bn->output_dim);
  CheckElementwise(block, bn->input_dim, bn->output_dim);
  // Together with the output size checked above, this also bounds channels from above: a positive
  // number that divides output_dim cannot exceed it.
  if (!(bn->channels > 0 && bn->output_dim % bn->channels == 0))
    KIV_LOG(kTagDefault, "%s: %s [Error] %s: channels(=%d) do not divide output_dim(=%d)\n\n",
            kStageP25, block, bn->channels, bn->output_dim);
  CHECK((bn->channels > 0 && bn->output_dim % bn->channels == 0));
  // Four arrays of one float per channel are measured at once: 32 channels need 128 floats, or 512
  // bytes.
  CheckValuesLeft(weightFile, Product({4, bn->channels}), sizeof(float), block, "weight file");
  // The order of this list is the order of the arrays in the weight file; swapping entries would
  // load the values into the wrong fields without any error.
  for (float** array : {&bn->mean, &bn->denom, &bn->gamma, &bn->beta}) {
    AllocZeroed(*array, bn->channels);
    ReadWeights(weightFile, *array, bn->channels, block);
  }
  SkipToken(parser);
}

void NN_Splice_load(NN_Splice* splice, NN_ModelParser* parser) {
  // The sizes are read into locals and copied to the record once they have passed, so the record
  // holds no rejected size. The offsets follow, one for each frame of the window.
  int output_dim = 0;
  int input_dim = 0;
  char token[kNnTokenChars + 1];
  // Counted as fscanf(" %d %d") counts them: a bad first size stops the second.
  int rtn_val = ScanInt(parser->file, token, &output_dim);
  // Success adds up to 2. A bad or missing first size leaves 0 or EOF, and a bad second one leaves
  // 1.
  if (rtn_val == 1) rtn_val += ScanInt(parser->file, token, &input_dim) == 1 ? 1 : 0;
  CHECK((rtn_val == 2));
  CHECK((output_dim > 0 && input_dim > 0));
  CheckLayerSizes("Splice", input_dim, output_dim);
  // The window is a whole number of frames.
  if (output_dim % input_dim != 0)
    KIV_LOG(kTagDefault,
            "%s: %s [Error] Splice: output_dim(=%d) is no multiple of input_dim(=%d)\n\n",
            kStageP25, output_dim, input_dim);
  CHECK((output_dim % input_dim == 0));
  splice->output_dim = output_dim;
  splice->input_dim = input_dim;
  // An output_dim of 360 over an input_dim of 24 makes a window of 15 frames, so 15 offsets are
  // read below.
  splice->numSpliceIdxes = output_dim / input_dim;
  SkipToken(parser);
  CheckValuesLeft(parser->file, splice->numSpliceIdxes, 2, "Splice", "format file");
  AllocZeroed(splice->spliceIdxes, splice->numSpliceIdxes);
  for (int i = 0; i < splice->numSpliceIdxes; ++i) {
    // Both the end of the file and a token that is no number are refused here, as an offset left
    // at 0 would look like a valid one.
    rtn_val = ScanInt(parser->file, token, &splice->spliceIdxes[i]);
    CHECK((rtn_val > 0));
  }
  char closing[kNnTokenChars + 1];
  bool overlong = false;
  // Two closing tokens must be present, though their text is not compared. Unlike SkipToken, this
  // refuses a file that ends early.
  for (int i = 0; i < 2; ++i) {
    rtn_val = ReadToken(parser->file, closing, &overlong);
    CHECK((rtn_val > 0));
  }
}

// ---- kernel helpers ----

size_t RecordSize(int32_t type) {
  // Gives BeginAppend the size to allocate. It must name the same struct that LoadLayer casts to
  // for that code, or the loader would write beyond the record.
  switch (type) {
    case kNnLayerActivation:
      return sizeof(NN_Activation);
    case kNnLayerAffine:
      return sizeof(NN_AffineTransform);
    case kNnLayerConv:
    case kNnLayerConvPad:
      return sizeof(NN_Conv);
    case kNnLayerMaxPool:
      return sizeof(NN_MaxPool);
    case kNnLayerFeatureTransform:
      return sizeof(NN_FeatureTransform);
    case kNnLayerSplice:
      return sizeof(NN_Splice);
    case kNnLayerBatchNorm:
      return sizeof(NN_BatchNorm);
    default:
      return 0;
  }
}

// The cast trusts the type code, so the code and the record must come from the same slot of the
// kernel. An unlisted code yields 0, which is no valid layer size.
int InputDim(int32_t type, const void* layer) {
  switch (type) {
    case kNnLayerActivation:
      return static_cast<const NN_Activation*>(layer)->input_dim;
    case kNnLayerAffine:
      return static_cast<const NN_AffineTransform*>(layer)->input_dim;
    case kNnLayerConv:
    case kNnLayerConvPad:
      return static_cast<const NN_Conv*>(layer)->input_dim;
    case kNnLayerMaxPool:
      return static_cast<const NN_MaxPool*>(layer)->input_dim;
    case kNnLayerFeatureTransform:
      return static_cast<const NN_FeatureTransform*>(layer)->input_dim;
    case kNnLayerSplice:
      return static_cast<const NN_Splice*>(layer)->input_dim;
    case kNnLayerBatchNorm:
      return static_cast<const NN_BatchNorm*>(layer)->input_dim;
    default:
      return 0;
  }
}

int OutputDim(int32_t type, const void* layer) {
  switch (type) {
    case kNnLayerActivation:
      return static_cast<const NN_Activation*>(layer)->output_dim;
    case kNnLayerAffine:
      return static_cast<const NN_AffineTransform*>(layer)->output_dim;
    case kNnLayerConv:
    case kNnLayerConvPad:
      return static_cast<const NN_Conv*>(layer)->output_dim;
    case kNnLayerMaxPool:
      return static_cast<const NN_MaxPool*>(layer)->output_dim;
    case kNnLayerFeatureTransform:
      return static_cast<const NN_FeatureTransform*>(layer)->output_dim;
    case kNnLayerSplice:
      return static_cast<const NN_Splice*>(layer)->output_dim;
    case kNnLayerBatchNorm:
      return static_cast<const NN_BatchNorm*>(layer)->output_dim;
    default:
      return 0;
  }
}

void LoadLayer(NnKernel* nnKernel, int layerIdx, const LayerTag& t, NN_ModelParser* parser,
               FILE* weightFile) {
  // BeginAppend has already allocated this record with the size for its type. The meaning of
  // variant depends on the type, so it is interpreted anew in each case.
  void* layer = nnKernel->layers[layerIdx];
  switch (t.type) {
    case kNnLayerActivation:
      NN_Activation_init(static_cast<NN_Activation*>(layer), parser, t.variant);
      break;
    case kNnLayerAffine:
      // The kernel's output_dim is still that of the layer appended before, since EndAppend
      // updates it after the load.
      if (t.variant == 2) {
        // A projection of the previous layer's output onto itself.
        NN_AffineTransform_init_pca(static_cast<NN_AffineTransform*>(layer), parser,
                                    nnKernel->output_dim, nnKernel->output_dim);
      } else {
        // The variant is 0 or 1 here and doubles as the flag for the channel reordering.
        Keras_NN_AffineTransform_init(static_cast<NN_AffineTransform*>(layer), parser, weightFile,
                                      t.variant);
      }
      break;
    case kNnLayerConv:
    case kNnLayerConvPad:
      Keras_NN_Conv_init(static_cast<NN_Conv*>(layer), parser, weightFile);
      // Done after the load, when the sizes are in the record. The type code alone tells the
      // padded form from the plain one.
      CheckConvOutput(static_cast<NN_Conv*>(layer), t.type == kNnLayerConvPad);
      break;
    case kNnLayerMaxPool:
      if (t.variant == 1) {
        NN_MaxPool_init(static_cast<NN_MaxPool*>(layer), parser);
      } else {
        Keras_NN_MaxPool_init(static_cast<NN_MaxPool*>(layer), parser);
      }
      break;
    case kNnLayerFeatureTransform:
      if (t.variant == kNnAddShift) {
        NN_FeatureTransform_init_shift(static_cast<NN_FeatureTransform*>(layer), parser);
      } else {
        NN_FeatureTransform_init_rescale(static_cast<NN_FeatureTransform*>(layer), parser);
      }
      break;
    case kNnLayerSplice:
      NN_Splice_init(static_cast<NN_Splice*>(layer), parser);
      break;
    case kNnLayerBatchNorm:
      NN_BatchNorm_init(static_cast<NN_BatchNorm*>(layer), parser, weightFile);
      break;
    default:
      UnsupportedLayer(t.type, layerIdx);
  }
}

// Geometry, chain of sizes and work buffers of a kernel whose layers are appended.
void FinishKernel(NnKernel* nnKernel, int D, int W) {
  // A splice in layer 0 settles the window by itself, and D and W are then not used. Otherwise
  // they describe it: W 11 and D 40 give a context of 11, 10 frames to the left, none to the right
  // and 440 input values.
  const bool spliced = p25_nnet::SpliceGeometry(nnKernel);
  if (!spliced) {
    nnKernel->input_dim_wo_splice = D;
    nnKernel->splice_context = W;
    nnKernel->splice_left_context = Saturate(static_cast<int64_t>(W) - 1);
    nnKernel->splice_right_context = 0;
    nnKernel->input_dim = Saturate(static_cast<int64_t>(W) * D);
  }
  // Comes before the comparisons of sizes, so those work on a window that is known to be sensible.
  p25_nnet::CheckGeometry(nnKernel);
  if (!spliced) {
    // The caller's window of W frames of D floats is what layer 0 reads.
    int layer0_input_dim = 0;
    NnKernel_get_input_dim(&layer0_input_dim, nnKernel, 0);
    if (nnKernel->input_dim != layer0_input_dim)
      KIV_LOG(kTagDefault,
              "%s: %s [Error] input_dim(=%d) of layer 0 != %d frames of %d floats of the input\n\n",
              kStageP25, layer0_input_dim, W, D);
    CHECK((nnKernel->input_dim == layer0_input_dim));
  }
  // Has to run before the work buffers are allocated, as it finds the largest size they must hold.
  p25_nnet::CheckChain(nnKernel);
  // The score is element 1 of the last output.
  if (nnKernel->output_dim < 2)
    KIV_LOG(kTagDefault, "%s: %s [Error] the network's output has %d values, fewer than 2\n\n",
            kStageP25, nnKernel->output_dim);
  CHECK((nnKernel->output_dim >= 2));
  p25_nnet::AllocScratch(nnKernel);
}

void LoadKernel(NnKernel* nnKernel, FILE* formatFile, FILE* weightFile) {
  // A format without a conversion yields 0 or, when the stream ends before the text is read, EOF.
  // An empty format file is therefore refused here.
  int rtn_val = std::fscanf(formatFile, "<KerasNet>\n");
  CHECK((rtn_val != (-1)));
  int D = 0;
  int W = 0;
  rtn_val = std::fscanf(formatFile, "<Input>\n");
  // The parser wraps the same stream that the fscanf calls here use, so both advance one shared
  // position.
  NN_ModelParser parser{formatFile};
  ReadInt(&parser, "Input", "D", &D);
  ReadInt(&parser, "Input", "W", &W);
  // The token reads stop short of the white space before the closing tag.
  rtn_val = std::fscanf(formatFile, " </Input>\n");
  // At the end of the file the tag loop is passed over and the test for an empty network below
  // takes over.
  if (rtn_val != EOF) {
    char tag[kNnTagChars + 1];
    // An overlong token comes back cut and fails as an unknown tag.
    while (std::fscanf(formatFile, "%127s", tag) == 1 && std::strcmp(tag, "</KerasNet>") != 0)
      Keras_NnKernel_append(nnKernel, formatFile, weightFile, tag, 0);
  }
  // A network without layers is refused here by a check that cannot hold, so FinishKernel can rely
  // on layer 0 being there.
  if (nnKernel->numLayer == 0) {
    nnKernel->max_dim = 0;
    CHECK((nnKernel->max_dim > 0));
  }
  FinishKernel(nnKernel, D, W);
}

}  // namespace

// ---- model ----

int Keras_NnModel_init(Keras_NnModel* model, FILE* formatFile, FILE* weightFile, int unused) {
  *model = Keras_NnModel{};
  // Each successful init leaves the engine started once, and the release of the model stops it. A
  // failed init must stop it itself, which the handler below does.
  fastnet_init();
  try {
    Keras_NnKernel_init_from_file(&model->kernel, formatFile, weightFile, unused);
    // Still inside the try block, because it checks the splice window and may fail after the
    // kernel has been loaded completely.
    p25_nnet::TakeKernelSizes(model);
  } catch (...) {
    // When the kernel's own init failed, it has already released the kernel, and this is the
    // second call on it. The release must therefore accept a kernel that is empty. The call is
    // needed for a failure after the load.
    Keras_NnKernel_release(&model->kernel);
    *model = Keras_NnModel{};
    fastnet_deinit();
    throw;
  }
  return 1;
}

int Keras_NnModel_release(Keras_NnModel* model) {
  // Taken before the release and the reset, which wipe the layer count. It keeps the engine's
  // stops paired with its starts: a model that is empty or already released does not stop the
  // engine again.
  const bool loaded = model->kernel.numLayer > 0;
  Keras_NnKernel_release(&model->kernel);
  *model = Keras_NnModel{};
  if (loaded) fastnet_deinit();
  return 1;
}

// Copies the window and confirms that it adds up: 7 frames left and 7 right plus the current one
// make 15. It reads the model's own fields, not the kernel's, so those must be filled first. The
// last parameter is ignored.
int getSpliceParam(SpliceParamStruct* spliceParam, const NnModel* model, int) {
  CHECK((model->splice_context > 0));
  spliceParam->dim = model->input_dim_wo_splice;
  spliceParam->context_window_size = model->splice_context;
  spliceParam->left_context_size = model->splice_left_context;
  spliceParam->right_context_size = model->splice_right_context;
  CHECK((spliceParam->dim > 0));
  CHECK((spliceParam->context_window_size > 0));
  CHECK((spliceParam->left_context_size >= 0));
  CHECK((spliceParam->right_context_size >= 0));
  CHECK((spliceParam->context_window_size ==
         spliceParam->left_context_size + spliceParam->right_context_size + 1));
  return 1;
}

// ---- kernel ----

int Keras_NnKernel_init_from_file(NnKernel* nnKernel, FILE* formatFile, FILE* weightFile, int) {
  // Missing streams are refused before the kernel is touched; from the init below onwards, a
  // failure releases it.
  CHECK((formatFile) != NULL);
  CHECK((weightFile) != NULL);
  NnKernel_init(nnKernel);
  try {
    LoadKernel(nnKernel, formatFile, weightFile);
  } catch (...) {
    Keras_NnKernel_release(nnKernel);
    throw;
  }
  return 1;
}

// Adds one layer in three steps: BeginAppend reserves a slot, LoadLayer fills it and EndAppend
// counts it. A failure in the middle gives the slot back, so the kernel's count covers completely
// read layers. The last parameter is ignored.
int Keras_NnKernel_append(NnKernel* nnKernel, FILE* formatFile, FILE* weightFile, const char* tag,
                          int) {
  const LayerTag* known = FindLayerTag(tag);
  // An unknown tag goes in as type 0, which BeginAppend refuses. That is why the null pointer is
  // not dereferenced below.
  const int layerIdx = p25_nnet::BeginAppend(nnKernel, tag, known != nullptr ? known->type : 0);
  NN_ModelParser parser{formatFile};
  try {
    LoadLayer(nnKernel, layerIdx, *known, &parser, weightFile);
  } catch (...) {
    p25_nnet::AbandonAppend(nnKernel, layerIdx);
    throw;
  }
  // Kept out of the try block's reach on purpose of order: the layer counts once it is fully read,
  // and from then on it belongs to the kernel's own release.
  p25_nnet::EndAppend(nnKernel, layerIdx);
  return 1;
}

int NnKernel_get_input_dim(int* out, const NnKernel* nnKernel, int layerIdx) {
  // The index must lie among the counted layers. A slot that is reserved but still loading is
  // outside that range.
  CHECK((layerIdx >= 0 && layerIdx < nnKernel->numLayer && layerIdx < kNnMaxLayers));
  *out = InputDim(nnKernel->layerType[layerIdx], nnKernel->layers[layerIdx]);
  return 1;
}

// ---- layer loaders ----

int NN_Activation_init(NN_Activation* act, NN_ModelParser* parser, int kind) {
  *act = NN_Activation{};
  // The record is reset before the load, so a field the file does not reach stays 0 and a pointer
  // not yet allocated stays null. The other init functions below follow the same pattern.
  NN_Activation_load(act, parser, kind);
  return 1;
}

int Keras_NN_AffineTransform_init(NN_AffineTransform* affine, NN_ModelParser* parser,
                                  FILE* weightFile, int hwc2chw) {
  *affine = NN_AffineTransform{};
  Keras_NN_AffineTransform_load(affine, parser, weightFile, hwc2chw);
  return 1;
}

int NN_AffineTransform_init_pca(NN_AffineTransform* affine, NN_ModelParser* parser, int inputDim,
                                int outputDim) {
  *affine = NN_AffineTransform{};
  NN_AffineTransform_load_pca(affine, parser, inputDim, outputDim);
  return 1;
}

int Keras_NN_Conv_init(NN_Conv* conv, NN_ModelParser* parser, FILE* weightFile) {
  *conv = NN_Conv{};
  Keras_NN_Conv_load(conv, parser, weightFile);
  return 1;
}

int Keras_NN_MaxPool_init(NN_MaxPool* pool, NN_ModelParser* parser) {
  *pool = NN_MaxPool{};
  Keras_NN_MaxPool_load(pool, parser);
  return 1;
}

int NN_MaxPool_init(NN_MaxPool* pool, NN_ModelParser* parser) {
  *pool = NN_MaxPool{};
  return NN_MaxPool_load(pool, parser);
}

// Maps pooling along one axis onto the two-dimensional record. With input_dim 1200 and PoolStride
// 40 there are 40 rows of 30 values; PoolSize 3 and PoolStep 3 leave (30 - 3) / 3 + 1 = 10 per
// row, so output_dim must be 400.
int NN_MaxPool_load(NN_MaxPool* pool, NN_ModelParser* parser) {
  const char* block = "MaxPoolingComponent";
  ReadInt(parser, block, "output_dim", &pool->output_dim);
  ReadInt(parser, block, "input_dim", &pool->input_dim);
  CheckLayerSizes(block, pool->input_dim, pool->output_dim);
  int32_t size = 0;
  int32_t step = 0;
  int32_t rows = 0;
  ReadTaggedInt(parser, block, "PoolSize", &size);
  ReadTaggedInt(parser, block, "PoolStep", &step);
  ReadTaggedInt(parser, block, "PoolStride", &rows);
  SkipToken(parser);
  // Checked ahead of the others because the row count divides input_dim just below.
  CheckField(block, "PoolStride", rows);
  // R rows of input_dim / R values; the pools run along a row.
  pool->pool_size_x = size;
  pool->pool_stride_x = step;
  pool->input_dim_y = rows;
  // An uneven division is caught later: 1201 values in 40 rows give 30 columns and a plane of
  // 1200, and the remainder of 1 fails in CheckPoolGeometry. More rows than values give 0 columns,
  // which fails the field check there.
  pool->input_dim_x = pool->input_dim / rows;
  // A height and stride of 1 keep the rows apart, so the number of rows is the same before and
  // after pooling.
  pool->pool_size_y = 1;
  pool->pool_stride_y = 1;
  CheckPoolGeometry(block, pool);
  return 1;
}

int NN_FeatureTransform_init_shift(NN_FeatureTransform* ft, NN_ModelParser* parser) {
  *ft = NN_FeatureTransform{};
  return NN_FeatureTransform_load(ft, parser, kNnAddShift);
}

int NN_FeatureTransform_init_rescale(NN_FeatureTransform* ft, NN_ModelParser* parser) {
  *ft = NN_FeatureTransform{};
  return NN_FeatureTransform_load(ft, parser, kNnRescale);
}

// One loader serves both transforms, since their blocks have the same layout. The mode selects
// which array is filled; the other keeps the null of the reset record.
int NN_FeatureTransform_load(NN_FeatureTransform* ft, NN_ModelParser* parser, int mode) {
  CHECK((mode == kNnAddShift || mode == kNnRescale));
  const char* block = mode == kNnAddShift ? "AddShift" : "Rescale";
  ft->mode = mode;
  ReadInt(parser, block, "output_dim", &ft->output_dim);
  ReadInt(parser, block, "input_dim", &ft->input_dim);
  CheckLayerSizes(block, ft->input_dim, ft->output_dim);
  CheckElementwise(block, ft->input_dim, ft->output_dim);
  ModelParser_parse_skip(parser, 3);  // <LearnRateCoef> n [
  CheckValuesLeft(parser->file, ft->output_dim, 2, block, "format file");
  // A reference to the record's own pointer, so the allocation below lands in the record and not
  // in a local copy.
  double*& values = mode == kNnAddShift ? ft->shift : ft->scale;
  AllocZeroed(values, ft->output_dim);
  for (int i = 0; i < ft->output_dim; ++i) p25_nnet::ReadNumber(parser, &values[i]);
  ModelParser_parse_skip(parser, 2);  // ] <!EndOfComponent>
  // Called last, when the sizes, the mode and the values are all in place.
  NN_FeatureTransform_setup(ft, mode);
  return 1;
}

int NN_BatchNorm_init(NN_BatchNorm* bn, NN_ModelParser* parser, FILE* weightFile) {
  *bn = NN_BatchNorm{};
  NN_BatchNorm_load(bn, parser, weightFile);
  return 1;
}

int NN_Splice_init(NN_Splice* splice, NN_ModelParser* parser) {
  *splice = NN_Splice{};
  NN_Splice_load(splice, parser);
  return 1;
}

// ---- token reader ----

NN_ModelParser* ModelParser_realize(NN_ModelParser* parser) {
  // Meant for a parser that holds no open file: the pointer is overwritten, not closed. It must
  // come before the first open, which looks at the pointer.
  parser->file = nullptr;
  return parser;
}

int ModelParser_open(NN_ModelParser* parser, const char* path) {
  // A file still open from an earlier call is closed first, so a parser can be reused for another
  // path without leaking the old stream.
  ModelParser_close(parser);
  parser->file = std::fopen(path, "r");
  return parser->file != nullptr ? 1 : 0;
}

int ModelParser_close(NN_ModelParser* parser) {
  // Closing a parser without a file is no error and gives 0. The pointer is cleared after fclose,
  // so a second close ends here as well.
  if (parser->file == nullptr) return 0;
  const int rtn = std::fclose(parser->file);
  parser->file = nullptr;
  return rtn;
}

int ModelParser_parse_key(NN_ModelParser* parser, const char* key) {
  char token[kNnTokenChars + 1];
  bool overlong = false;
  // The token is consumed whether it matches or not, so a caller cannot try a second key on it. An
  // overlong token does not match even if its first 63 characters do.
  if (ReadToken(parser->file, token, &overlong) == EOF) return 0;
  return !overlong && std::strcmp(token, key) == 0 ? 1 : 0;
}

int ModelParser_parse_skip(NN_ModelParser* parser, int n) {
  char token[kNnTokenChars + 1];
  bool overlong = false;
  // An n of 0 or less reads nothing and counts as success. A stream that ends early gives 0, with
  // the tokens before that already consumed.
  for (int i = 0; i < n; ++i) {
    if (ReadToken(parser->file, token, &overlong) == EOF) return 0;
  }
  return 1;
}

// The result reports the end of the stream and nothing more: a token that is no number also gives
// 1. ReadInt is the reader that refuses such a token.
int ModelParser_parse_int(NN_ModelParser* parser, int* value) {
  char token[kNnTokenChars + 1];
  return ScanInt(parser->file, token, value) == EOF ? 0 : 1;
}

// As with integers, 0 means the end of the stream; ReadNumber is the form that insists on a
// number.
int ModelParser_parse_float(NN_ModelParser* parser, float* value) {
  return std::fscanf(parser->file, " %f", value) == EOF ? 0 : 1;
}

int ModelParser_parse_double(NN_ModelParser* parser, double* value) {
  return std::fscanf(parser->file, " %lf", value) == EOF ? 0 : 1;
}

// ---- file utilities ----

namespace {

// The length of an open file, rewound; -1 when it cannot be measured.
long MeasureAndRewind(FILE* f) {
  // A failure to rewind also counts as unmeasured, since the caller's read would otherwise start
  // at the end.
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long length = std::ftell(f);
  if (length < 0 || std::fseek(f, 0, SEEK_SET) != 0) return -1;
  return length;
}

}  // namespace

int file_getSize(const char* path, int* size) {
  *size = -1;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 0;
  const long length = MeasureAndRewind(f);
  std::fclose(f);
  // A length beyond INT_MAX does not fit the result and is reported as a failure, with *size still
  // at -1. An empty file is a success with size 0.
  if (length < 0 || length > INT_MAX) return 0;
  *size = static_cast<int>(length);
  return 1;
}

// The buffer must hold the whole file; file_getSize tells how much that is. No terminating zero is
// added, so text needs one from the caller. An empty file succeeds and leaves the buffer
// untouched.
int file_load(const char* path, char* buffer) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 0;
  const long length = MeasureAndRewind(f);
  // A failed measurement of -1 becomes 0 bytes here, so nothing is read; the length test in the
  // return then reports the failure.
  const size_t wanted = length > 0 ? static_cast<size_t>(length) : 0;
  const size_t read_count = wanted == 0 ? 0 : std::fread(buffer, 1, wanted, f);
  std::fclose(f);
  return length >= 0 && read_count == wanted ? 1 : 0;
}

// ---- shared with the text-format networks ----

namespace p25_nnet {

// Inline weights: a token that is no number refuses the file.
void ReadNumber(NN_ModelParser* parser, float* value) {
  const int rtn_val = std::fscanf(parser->file, " %f", value);
  CHECK((rtn_val == 1));
}
// The type of the target picks the overload: the feature transforms keep doubles, the Pca weights
// floats. The format must match that type, as fscanf cannot check it.
void ReadNumber(NN_ModelParser* parser, double* value) {
  const int rtn_val = std::fscanf(parser->file, " %lf", value);
  CHECK((rtn_val == 1));
}

// Refuses a token that is no int32. The end of the file passes instead and leaves *value as it
// was; a size field then still holds the 0 of its fresh record and fails its range check.
void ReadInt(NN_ModelParser* parser, const char* block, const char* field, int32_t* value) {
  char token[kNnTokenChars + 1];
  const int rtn_val = ScanInt(parser->file, token, value);
  const bool is_int32 = rtn_val != 0;
  if (!is_int32)
    KIV_LOG(kTagDefault, "%s: %s [Error] %s: %s(=%s) is no integer in %d..%d\n\n", kStageP25, block,
            field, token, INT32_MIN, INT32_MAX);
  CHECK((is_int32));
}

// The splice parameters are derived from the model's copies, so that call has to stay last. It can
// fail, which is why the init keeps this step inside its try block.
void TakeKernelSizes(NnModel* model) {
  model->input_dim = model->kernel.input_dim;
  model->output_dim = model->kernel.output_dim;
  model->input_dim_wo_splice = model->kernel.input_dim_wo_splice;
  model->splice_left_context = model->kernel.splice_left_context;
  model->splice_right_context = model->kernel.splice_right_context;
  model->splice_context = model->kernel.splice_context;
  getSpliceParam(&model->spliceParam, model, 0);
}

// This and the next two functions open the file-local checks to the loaders of the text-format
// networks, so both kinds of network obey the same limits.
void CheckSizes(const char* block, int input_dim, int output_dim) {
  CheckLayerSizes(block, input_dim, output_dim);
}
void CheckSize(const char* block, const char* field, int value) { CheckField(block, field, value); }
void CheckValuesFit(FILE* f, int64_t count, int64_t bytes_per_value, const char* block,
                    const char* file_name) {
  CheckValuesLeft(f, count, bytes_per_value, block, file_name);
}

// Runs all its refusals before it writes to the kernel, so a rejected tag leaves the kernel
// unchanged. On success the slot at the returned index is reserved but not yet counted; EndAppend
// or AbandonAppend must follow.
int BeginAppend(NnKernel* nnKernel, const char* tag, int32_t type) {
  // Refuses the 65th layer; the logged condition is the one operators know.
  if (!(nnKernel->numLayer >= 0 && nnKernel->numLayer < kNnMaxLayers))
    kiv::CheckFailed(kTagDefault, "(nnKernel->numLayer <= 64)", "(nnKernel->numLayer <= 64)",
                     __FILE__, __LINE__, __func__);
  CHECK((strcmp(tag, "</Nnet>") != 0));
  // Type 0 is what the append passes for a tag it did not find.
  if (type == 0) {
    KIV_LOG(kTagDefault, "%s: [Error] Unknown layer type(=%s) in layer %d \n\n", tag,
            nnKernel->numLayer);
    CHECK((0));
  }
  // A splice further down would leave the next layer reading a stale buffer. The
  // check keeps the text it is known by.
  const KnownTag known_tag{type};
  const KnownTag* known = &known_tag;
  if (known->type == kNnLayerSplice && nnKernel->numLayer != 0)
    KIV_LOG(kTagDefault, "%s: %s [Error] Splice as layer %d: only the first layer may splice\n\n",
            kStageP25, nnKernel->numLayer);
  CHECK((known->type != kNnLayerSplice || nnKernel->numLayer == 0));

  const int layerIdx = nnKernel->numLayer;
  nnKernel->layerType[layerIdx] = type;
  // The record comes zeroed, so AbandonAppend can release it at any point of the load and find
  // null where an array was not yet allocated.
  MEM_CALLOC(nnKernel->layers[layerIdx], 1, RecordSize(type));
  CHECK((nnKernel->layers[layerIdx]) != NULL);
  return layerIdx;
}

void AbandonAppend(NnKernel* nnKernel, int layerIdx) {
  // Only whole layers are counted; this one goes now.
  ReleaseLayer(nnKernel->layerType[layerIdx], nnKernel->layers[layerIdx], layerIdx);
  // Cleared after the release, which needs the code to know what kind of record it is freeing.
  nnKernel->layerType[layerIdx] = 0;
}

// Counting the layer hands it over to the kernel. The kernel's output_dim follows the newest
// layer, and a Pca block appended next takes its size from it.
void EndAppend(NnKernel* nnKernel, int layerIdx) {
  nnKernel->numLayer = layerIdx + 1;
  nnKernel->output_dim = OutputDim(nnKernel->layerType[layerIdx], nnKernel->layers[layerIdx]);
}

// Takes the window from the first and last offsets of a splice in layer 0; without one it returns
// false and changes nothing. Offsets -7 to 7 give 7 left, 7 right and a context of 15, and with 24
// values per frame an input_dim of 360.
bool SpliceGeometry(NnKernel* nnKernel) {
  const NN_Splice* splice = nnKernel->layerType[0] == kNnLayerSplice
                                ? static_cast<const NN_Splice*>(nnKernel->layers[0])
                                : nullptr;
  if (splice == nullptr || splice->numSpliceIdxes <= 0) return false;
  // Negated in 64 bits, because the negative of INT32_MIN does not fit an int32.
  const int64_t left = -static_cast<int64_t>(splice->spliceIdxes[0]);
  const int64_t right = splice->spliceIdxes[splice->numSpliceIdxes - 1];
  nnKernel->input_dim = splice->output_dim;
  nnKernel->input_dim_wo_splice = splice->input_dim;
  nnKernel->splice_left_context = Saturate(left);
  nnKernel->splice_right_context = Saturate(right);
  nnKernel->splice_context = Saturate(left + right + 1);
  // The span must equal the number of offsets. The offsets -2, 0, 2 span 5 frames but are 3
  // entries, so they are refused.
  CHECK((nnKernel->splice_context == splice->numSpliceIdxes));
  return true;
}

// Also catches windows that do not include the current frame: offsets 1 to 5 span 5 frames as
// required, but their left context is -1.
void CheckGeometry(const NnKernel* nnKernel) {
  CHECK((nnKernel->output_dim >= 0));
  CHECK((nnKernel->input_dim_wo_splice >= 0));
  CHECK((nnKernel->input_dim >= 0));
  CHECK((nnKernel->splice_left_context >= 0));
  CHECK((nnKernel->splice_right_context >= 0));
  CHECK((nnKernel->splice_context > 0));
}

// Finds max_dim as the largest of the first input and all outputs. The inputs in between equal the
// output before them, so they need no look of their own. Sizes of 440, 128, 128 and 2 give 440.
void CheckChain(NnKernel* nnKernel) {
  int max_dim = 0;
  for (int i = 0; i < nnKernel->numLayer; ++i) {
    const int32_t type = nnKernel->layerType[i];
    int input_dim = 0;
    NnKernel_get_input_dim(&input_dim, nnKernel, i);
    if (i == 0) {
      max_dim = std::max(max_dim, input_dim);
    } else {
      // The layers pass their values on directly, so a mismatch would make a layer read more or
      // fewer values than the one before it wrote.
      const int output_dim_prev_layer =
          OutputDim(nnKernel->layerType[i - 1], nnKernel->layers[i - 1]);
      if (input_dim != output_dim_prev_layer)
        KIV_LOG(kTagDefault,
                "%s: [Error] input_dim(=%d) of layer %d != output_dim(=%d) of previous layer!\n\n",
                input_dim, i, output_dim_prev_layer);
      CHECK((input_dim == output_dim_prev_layer));
    }
    max_dim = std::max(max_dim, OutputDim(type, nnKernel->layers[i]));
  }
  nnKernel->max_dim = max_dim;
}

void AllocScratch(NnKernel* nnKernel) {
  // Relies on CheckChain having set max_dim. With that size each buffer can take the output of
  // whichever layer is the widest.
  CHECK((nnKernel->max_dim > 0));
  for (float*& buffer : nnKernel->scratch) AllocZeroed(buffer, nnKernel->max_dim);
}

}  // namespace p25_nnet
