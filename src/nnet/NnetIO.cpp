/*
 * Reads layer blocks of a model file into layer records and writes them back in the same layout. A
 * block is an opening tag, named header fields, bracketed arrays and the tag again with a slash.
 * The caller of a loader has already consumed the opening tag and passes it in, while a writer
 * prints it itself. Loaders that own arrays check the header in 64 bits, then allocate, set the
 * weight and bias pointers into one buffer and read straight into it. Reading is strictly
 * sequential, so loader and writer must keep the same field order. The `binary` flag affects array
 * contents only; headers and brackets stay text.
 */
#include "nnet/NnetIO.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/MemoryChecker.h"
#include "nnet/NnetForward.h"

using i32 = int32_t;

// The widths in the reads below are these sizes less one.
static_assert(kNnetTagSize == 128, "reads use %127s");
static_assert(kNnetWordSize == 30, "reads use %29s");

namespace {

// NNET_CHECK_READ with its check line naming func, for the helpers below that
// check on behalf of a loader.
#define NNET_CHECK_READ_IN(func, text, ...)                                            \
  do {                                                                                 \
    if (!(__VA_ARGS__))                                                                \
      ::kiv::CheckFailed(::kiv::kTagDefault, text, text, __FILE__, __LINE__, func);    \
  } while (0)

// " <Name> %d" into dest. The digits are read as a token and converted with a
// range check: an out-of-range value is undefined behaviour for %d itself.
#define NNET_READ_INT_IN(func, file, name, dest)                                           \
  do {                                                                                     \
    char number_[16];                                                                      \
    NNET_CHECK_READ_IN(                                                                    \
        func, "(fscanf(" #file ", \" <" name "> %d\", &" #dest ") == 1)",                  \
        fscanf(file, " <" name "> %15s", number_) == 1 && nnet_parse_int(number_, &dest)); \
  } while (0)
// For use in a loader's own body: a failed check then names the function in which the macro
// stands. `dest` must be an int32_t or an int64_t, the two types nnet_parse_int accepts.
#define NNET_READ_INT(file, name, dest) NNET_READ_INT_IN(__func__, file, name, dest)

// " <Name> %s" into a word buffer of kNnetWordSize bytes.
#define NNET_READ_WORD(file, name, dest)                                       \
  do {                                                                         \
    NNET_CHECK_READ("(fscanf(" #file ", \" <" name "> %s\", " #dest ") == 1)", \
                    fscanf(file, " <" name "> %29s", dest) == 1);              \
    CHECK((nnet_token_fits(dest, sizeof(dest))));                              \
  } while (0)

// The end token of a block into a tag buffer; `text` is the check as the format
// states it.
#define NNET_READ_END_TAG(file, text, dest, condition)             \
  do {                                                             \
    NNET_CHECK_READ(text, fscanf(file, " %127s", dest) condition); \
    CHECK((nnet_token_fits(dest, sizeof(dest))));                  \
  } while (0)

// Only the exact word counts. Anything else, "true" included, reads as false without an error.
bool IsTrue(const char* word) { return std::strcmp(word, "True") == 0; }
// The writers pad this to five characters; the loaders' %s skips the leading space of " True".
const char* BoolWord(bool value) { return value ? "True" : "False"; }

// An unknown word is taken as None and not reported.
int32_t ReInitFromWord(const char* word) {
  if (std::strcmp(word, "All") == 0) return AffineReInitAll;
  if (std::strcmp(word, "OnlyEnrolledSpeaker") == 0) return AffineReInitOnlyEnrolledSpeaker;
  return AffineReInitNone;
}

// Writes back the words ReInitFromWord knows. Any value other than the two tested gives the last
// word.
const char* ReInitWord(int32_t value) {
  if (value == AffineReInitAll) return "All";
  if (value == AffineReInitNone) return "None";
  return "OnlyEnrolledSpeaker";
}

// A literal directive as fscanf matches it: white space in the pattern skips any
// white space, every other character must come next. Not checked: a stream out of
// step shows up at the block's end tag.
void Match(FILE* file, const char* pattern) {
  for (const char* p = pattern; *p != '\0'; ++p) {
    // The cast is needed because isspace is defined only for unsigned char values and EOF.
    if (std::isspace(static_cast<unsigned char>(*p))) {
      int c;
      do {
        c = std::getc(file);
      } while (c != EOF && std::isspace(c));
      // The first character that is not white space belongs to the next item and goes back. One
      // pattern space may therefore match nothing at all.
      if (c != EOF) std::ungetc(c, file);
      continue;
    }
    const int c = std::getc(file);
    if (c != static_cast<unsigned char>(*p)) {
      // The rest of the pattern is given up and the stream stays at the character that disagreed.
      // Characters matched before it remain consumed.
      if (c != EOF) std::ungetc(c, file);
      return;
    }
  }
}

// Raw values by count; a short read leaves the stream at its end, where the
// block's end-tag read fails.
void ReadRaw(FILE* file, float* arr, int64_t n) {
  if (n > 0) {
    // The bytes are taken as the machine's own floats, so the file must have been written with the
    // same byte order and float format.
    const size_t read = std::fread(arr, sizeof(float), static_cast<size_t>(n), file);
    static_cast<void>(read);
  }
}

// Returns the number of floats, not bytes: ten values add 10 to a writer's total although 40 bytes
// go out.
int WriteRaw(FILE* file, const float* arr, int64_t n) {
  if (n <= 0) return 0;
  return static_cast<int>(std::fwrite(arr, sizeof(float), static_cast<size_t>(n), file));
}

// A named array field ("<Weight>"): the loaders match " <Weight>" and read the
// array, the writers write "<Weight>\n" and the array.
int LoadVector(FILE* file, bool binary, const char* field, float* arr, int32_t n) {
  // Skips the line end or spaces left by the field before. A missing field name is not reported
  // here; in text form the array reader then fails on its first number.
  Match(file, " ");
  Match(file, field);
  return binary ? load_bin_1d_array(file, arr, n) : load_1d_array(file, arr, n);
}
int LoadMatrix(FILE* file, bool binary, const char* field, float* arr, int32_t rows,
               int32_t cols) {
  Match(file, " ");
  Match(file, field);
  return binary ? load_bin_2d_array(file, arr, rows, cols) : load_2d_array(file, arr, rows, cols);
}
// The array follows on the line after its name. The loader accepts any white space there.
int DumpVector(FILE* file, bool binary, const char* field, const float* arr, int32_t n) {
  const int num_chars = std::fprintf(file, "%s\n", field);
  return num_chars + (binary ? dump_bin_1d_array(file, arr, n) : dump_1d_array(file, arr, n));
}
int DumpMatrix(FILE* file, bool binary, const char* field, const float* arr, int32_t rows,
               int32_t cols) {
  const int num_chars = std::fprintf(file, "%s\n", field);
  return num_chars + (binary ? dump_bin_2d_array(file, arr, rows, cols)
                             : dump_2d_array(file, arr, rows, cols));
}

// The opening tag and the two sizes that every layer block starts with.
int DumpHead(FILE* modelFile, const char* tag, int32_t output_dim, int32_t input_dim) {
  // The tag gets its own line, and the sizes follow in the order in which the loaders read them.
  // The space after each number separates it from the next field.
  int num_chars = std::fprintf(modelFile, "%s\n", tag);
  num_chars += std::fprintf(modelFile, "<OutputDim> %d ", output_dim);
  num_chars += std::fprintf(modelFile, "<InputDim> %d ", input_dim);
  return num_chars;
}

// The closing tag and the block's last line end.
int DumpTail(FILE* modelFile, const char* tag) {
  int num_chars = fprintf_end_tag(tag, modelFile);
  num_chars += std::fprintf(modelFile, "\n");
  return num_chars;
}

// The head of a convolution or pooling block: the sizes and the input grid.
template <class Layer>
int DumpGrid(FILE* modelFile, const char* tag, const Layer* layer) {
  // A template because the two layer types share these field names. The order must stay that of
  // LoadGrid.
  int num_chars = DumpHead(modelFile, tag, layer->output_dim, layer->input_dim);
  num_chars += std::fprintf(modelFile, "<InputDimX> %d ", layer->input_dim_x);
  num_chars += std::fprintf(modelFile, "<InputDimY> %d ", layer->input_dim_y);
  num_chars += std::fprintf(modelFile, "<InputChannel> %d ", layer->input_dim_channel);
  return num_chars;
}

// Parameters are filled by the reader; the gradients start cleared, so that they
// are defined before the first zero-grad.
void AllocParams(FloatDataSection* params, FloatDataSection* deltas, int64_t n) {
  // At least one element is requested, so that a count of 0 still yields a real buffer. `length`
  // keeps the true count.
  const size_t count = static_cast<size_t>(std::max<int64_t>(n, 1));
  params->length = static_cast<i32>(n);
  MEM_MALLOC(params->data, count * sizeof(float));
  deltas->length = static_cast<i32>(n);
  MEM_CALLOC(deltas->data, count, sizeof(float));
}

template <class T>
void AllocCleared(T*& p, int64_t n) {
  // Same minimum of one element as in AllocParams. The element size comes from the pointer's type.
  MEM_CALLOC(p, static_cast<size_t>(std::max<int64_t>(n, 1)), sizeof(T));
}

// Accepts a whole token of decimal digits with an optional sign: "12" passes; "", "12x" and "3.5"
// do not. The range is that of 32 bits even when T is wider. On failure `*out` is left as it was.
template <class T>
bool ParseIntAs(const char* text, T* out) {
  // A token that fills the 16-byte buffer of the reads may have been cut.
  if (std::strlen(text) >= 15) return false;
  // strtoll sets errno on overflow but never clears it, so an older error would otherwise look
  // like a failure of this call.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // In turn: no digits at all, characters left after the number, and a value beyond long long.
  if (end == text || *end != '\0' || errno != 0) return false;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<T>(value);
  return true;
}

}  // namespace

// Asks for one spare byte besides the terminator, since a token that fills the buffer may have
// been cut by the read width. In a 30-byte buffer a word of 28 characters fits and one of 29 is
// refused.
bool nnet_token_fits(const char* token, size_t buffer_size) {
  return buffer_size > 0 && strnlen(token, buffer_size) + 1 < buffer_size;
}

bool nnet_parse_int(const char* text, int32_t* out) { return ParseIntAs(text, out); }
// The 64-bit form accepts the same 32-bit range. It exists so that header values can be multiplied
// without a cast.
bool nnet_parse_int(const char* text, int64_t* out) { return ParseIntAs(text, out); }

// "<ReLU>" is closed by "</ReLU>": same first character, then the slash, then the same remainder.
// Testing for an empty tag first keeps `tag + 1` inside the string, and the earlier comparisons do
// the same for `end_tag + 2`.
bool check_end_tag(const char* end_tag, const char* tag) {
  if (tag[0] == '\0' || end_tag[0] != tag[0]) return false;
  return end_tag[1] == '/' && std::strcmp(end_tag + 2, tag + 1) == 0;
}

// Puts the slash after the tag's first character, the form check_end_tag expects.
int fprintf_end_tag(const char* tag, FILE* file) {
  int num_chars = std::fprintf(file, "%c/", tag[0]);
  for (int i = 1; i < kNnetTagSize && tag[i] != '\0'; ++i) {
    num_chars += std::fprintf(file, "%c", tag[i]);
  }
  // One character more than the tag: "<ReLU>" has 6 and writes 7. An empty tag, a failed write or
  // a tag cut by the loop's limit breaks the equality.
  CHECK((num_chars == (i32)(strlen(tag) + 1)));
  return num_chars;
}

// The names must match those in ActivationTag, which reads them back. An unknown kind gives null,
// so the result has to be tested before it is printed or compared.
const char* activation_kind_tag(int32_t activation_kind) {
  switch (activation_kind) {
    case Sigmoid:
      return "<Sigmoid>";
    case ReLU:
      return "<ReLU>";
    case LeakyReLU:
      return "<LeakyReLU>";
    case Softmax:
      return "<Softmax>";
    case L2Normalize:
      return "<L2Normalize>";
    case LogSoftmax:
      return "<LogSoftmax>";
    default:
      return nullptr;
  }
}

// Counterpart of PoolTag, again with null for an unknown type.
const char* pool_type_tag(int32_t type) {
  switch (type) {
    case MaxPool:
      return "<MaxPoolingComponent2D>";
    case AvgPool:
      return "<AvgPoolingComponent2D>";
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Arrays

int load_1d_array(FILE* file, float* arr, int32_t n) {
  // Zero is allowed and reads an empty pair of brackets.
  CHECK((n >= 0));
  Match(file, " [");
  // The space in the format also skips line ends, so the values may be spread over lines in any
  // way.
  for (int32_t i = 0; i < n; ++i) CHECK((fscanf(file, " %f", arr + i) == 1));
  Match(file, " ]");
  return 1;
}

int load_bin_1d_array(FILE* file, float* arr, int32_t n) {
  CHECK((n >= 0));
  // The pattern must end at the bracket. A space after it would also swallow leading data bytes
  // that happen to equal white space, and every float after them would be shifted.
  Match(file, " [");
  ReadRaw(file, arr, n);
  Match(file, " ]");
  return 1;
}

namespace {

// A matrix as a bracketed list of its rows, each read or written by `row`.
template <class Row>
int LoadRows(FILE* file, float* arr, int32_t rows, int32_t cols, Row row) {
  // The outer brackets enclose rows that carry brackets of their own. For 2 by 2, "[ [ 1 2 ] [ 3 4
  // ] ]" fills the array with 1, 2, 3, 4.
  Match(file, " [");
  // The row's result is not needed, because the row readers check for themselves. The offset is
  // formed in 64 bits.
  for (int32_t r = 0; r < rows; ++r) row(file, arr + static_cast<int64_t>(r) * cols, cols);
  Match(file, " ]");
  return 1;
}

// The total covers the outer brackets and whatever each row writer reports.
template <class Row>
int DumpRows(FILE* file, const float* arr, int32_t rows, int32_t cols, Row row) {
  int num_chars = std::fprintf(file, "[\n");
  for (int32_t r = 0; r < rows; ++r) {
    num_chars += row(file, arr + static_cast<int64_t>(r) * cols, cols);
  }
  num_chars += std::fprintf(file, "]\n");
  return num_chars;
}

}  // namespace

int load_2d_array(FILE* file, float* arr, int32_t rows, int32_t cols) {
  CHECK((rows >= 0 && cols >= 0));
  return LoadRows(file, arr, rows, cols, load_1d_array);
}

int load_bin_2d_array(FILE* file, float* arr, int32_t rows, int32_t cols) {
  CHECK((rows >= 0 && cols >= 0));
  return LoadRows(file, arr, rows, cols, load_bin_1d_array);
}

// Every value is preceded by a space, so an empty array comes out as "[ ]".
int dump_1d_array(FILE* file, const float* arr, int32_t n) {
  int num_chars = std::fprintf(file, "[");
  for (int32_t i = 0; i < n; ++i)
    num_chars += std::fprintf(file, " %.16f", static_cast<double>(arr[i]));
  num_chars += std::fprintf(file, " ]\n");
  return num_chars;
}

// Nothing is written between the opening bracket and the first byte, nor between the last byte and
// the closing one. load_bin_1d_array depends on the former.
int dump_bin_1d_array(FILE* file, const float* arr, int32_t n) {
  int num_chars = std::fprintf(file, "[");
  num_chars += WriteRaw(file, arr, n);
  num_chars += std::fprintf(file, "]\n");
  return num_chars;
}

int dump_2d_array(FILE* file, const float* arr, int32_t rows, int32_t cols) {
  return DumpRows(file, arr, rows, cols, dump_1d_array);
}

// Only the row contents are raw; the outer brackets and line ends remain text.
int dump_bin_2d_array(FILE* file, const float* arr, int32_t rows, int32_t cols) {
  return DumpRows(file, arr, rows, cols, dump_bin_1d_array);
}

// ---------------------------------------------------------------------------
// Loaders. Header values are held in 64 bits, so that every product in the checks
// below is formed without wrapping; the caps come before any product that could
// leave 64 bits.
//
// The helpers check on behalf of the loader that calls them: their check lines
// name that loader (func) and state each check as the loader would.

namespace {

// The end-tag read as most loaders state it.
constexpr char kEndTagRead[] = "(fscanf(modelFile, \" %s\", end_tag) == 1)";

// The block's end token, which must close tag; `read` is the check of the read.
void LoadEndTag(FILE* modelFile, const char* tag, const char* func,
                const char* read = kEndTagRead) {
  char end_tag[kNnetTagSize];
  // The read has to come first, as the buffer is unset until it succeeds. The fit test then rules
  // out a cut token before it is compared.
  NNET_CHECK_READ_IN(func, read, fscanf(modelFile, " %127s", end_tag) == 1);
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (nnet_token_fits(end_tag, sizeof(end_tag))));
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (check_end_tag(end_tag, tag)));
}

// The sizes and input grid that a convolution or pooling block opens with.
void LoadGrid(FILE* modelFile, int64_t& output_dim, int64_t& input_dim, int64_t& input_dim_x,
              int64_t& input_dim_y, int64_t& input_dim_channel, const char* func) {
  // The fields are matched by name in this fixed order. A field that is absent or out of place
  // fails its own read.
  NNET_READ_INT_IN(func, modelFile, "OutputDim", output_dim);
  NNET_READ_INT_IN(func, modelFile, "InputDim", input_dim);
  NNET_READ_INT_IN(func, modelFile, "InputDimX", input_dim_x);
  NNET_READ_INT_IN(func, modelFile, "InputDimY", input_dim_y);
  NNET_READ_INT_IN(func, modelFile, "InputChannel", input_dim_channel);
}

// Kept apart from CheckGridShape so that a loader can put checks of its own between the two, as
// the convolution does with its filter count.
void CheckGridPositive(int64_t output_dim, int64_t input_dim, int64_t input_dim_x,
                       int64_t input_dim_y, int64_t input_dim_channel, const char* func) {
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (output_dim > 0));
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (input_dim > 0));
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (input_dim_x > 0));
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (input_dim_y > 0));
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (input_dim_channel > 0));
}

// The caps, and the input as a whole grid of x by y by channels.
void CheckGridShape(int64_t output_dim, int64_t input_dim, int64_t input_dim_x,
                    int64_t input_dim_y, int64_t input_dim_channel, const char* func) {
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (output_dim <= kNnetMaxDim));
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (input_dim <= kNnetMaxDim));
  // Each side is held to input_dim, and so to kNnetMaxDim, before the three are multiplied.
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (input_dim >= input_dim_x));
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (input_dim >= input_dim_y));
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (input_dim >= input_dim_channel));
  // A grid of 10 by 8 with 3 channels needs an input_dim of exactly 240.
  CHECK_TAG_FUNC(::kiv::kTagDefault, func,
                 (input_dim == input_dim_x * input_dim_y * input_dim_channel));
}

// Narrowing loses nothing here: nnet_parse_int has already refused values outside 32 bits.
template <class Layer>
void SetGrid(Layer* layer, int64_t output_dim, int64_t input_dim, int64_t input_dim_x,
             int64_t input_dim_y, int64_t input_dim_channel) {
  layer->output_dim = static_cast<i32>(output_dim);
  layer->input_dim = static_cast<i32>(input_dim);
  layer->input_dim_x = static_cast<i32>(input_dim_x);
  layer->input_dim_y = static_cast<i32>(input_dim_y);
  layer->input_dim_channel = static_cast<i32>(input_dim_channel);
}

// Which pooling tag a block has; it must be one of the two.
struct PoolTag {
  // The check sits in the constructor, so once the object exists exactly one of its flags is true.
  // Loader and writer both rely on this.
  PoolTag(const char* tag, const char* func)
      : isAvgPool(strcmp(tag, "<AvgPoolingComponent2D>") == 0),
        isMaxPool(strcmp(tag, "<MaxPoolingComponent2D>") == 0) {
    CHECK_TAG_FUNC(::kiv::kTagDefault, func, (isAvgPool || isMaxPool));
  }
  const bool isAvgPool;
  const bool isMaxPool;
};

// Which activation tag a block has; it must be one of the six.
struct ActivationTag {
  // Works as PoolTag does. Because no other tag passes, the loader may treat "none of the other
  // five" as LogSoftmax.
  ActivationTag(const char* tag, const char* func)
      : isSigmoid(strcmp(tag, "<Sigmoid>") == 0),
        isReLU(strcmp(tag, "<ReLU>") == 0),
        isLeakyReLU(strcmp(tag, "<LeakyReLU>") == 0),
        isSoftmax(strcmp(tag, "<Softmax>") == 0),
        isL2Normalize(strcmp(tag, "<L2Normalize>") == 0),
        isLogSoftmax(strcmp(tag, "<LogSoftmax>") == 0) {
    CHECK_TAG_FUNC(::kiv::kTagDefault, func,
                   (isReLU || isLeakyReLU || isSigmoid || isSoftmax || isL2Normalize ||
                    isLogSoftmax));
  }
  const bool isSigmoid;
  const bool isReLU;
  const bool isLeakyReLU;
  const bool isSoftmax;
  const bool isL2Normalize;
  const bool isLogSoftmax;
};

}  // namespace

// Expects the stream just behind the opening tag. The record is filled only after the header has
// passed its checks.
int affineTransform_load_from_text_file(AffineTransform* affine, FILE* modelFile, bool binary,
                                        const char* tag) {
  CHECK((strcmp(tag, "<AffineTransform>") == 0));
  int64_t output_dim = 0;
  int64_t input_dim = 0;
  char use_bias[kNnetWordSize];
  char normalize_weight[kNnetWordSize];
  // The order of these four reads is fixed by the writer.
  NNET_READ_INT(modelFile, "OutputDim", output_dim);
  NNET_READ_INT(modelFile, "InputDim", input_dim);
  NNET_READ_WORD(modelFile, "UseBias", use_bias);
  NNET_READ_WORD(modelFile, "NormalizeWeight", normalize_weight);
  CHECK((output_dim > 0));
  CHECK((input_dim > 0));
  CHECK((output_dim <= kNnetMaxDim));
  CHECK((input_dim <= kNnetMaxDim));
  const bool has_bias = IsTrue(use_bias);
  // Both factors are capped above. Four outputs and three inputs with a bias make 12 + 4 = 16
  // parameters.
  const int64_t num_weights = output_dim * input_dim;
  const int64_t num_params = num_weights + (has_bias ? output_dim : 0);
  // Has to hold before the count is narrowed to 32 bits and used for the allocation.
  CHECK((num_params <= kNnetMaxParams));

  affine->output_dim = static_cast<i32>(output_dim);
  affine->input_dim = static_cast<i32>(input_dim);
  affine->use_bias = has_bias;
  affine->normalize_weight = IsTrue(normalize_weight);
  affine->num_params = static_cast<i32>(num_params);
  AllocParams(&affine->params, &affine->deltas, num_params);
  // Weight and bias are views into one buffer, the bias starting right behind the last weight; the
  // gradients mirror this. Clearing and stepping can then treat all parameters as one run. The
  // views own nothing: the memory belongs to `params` and `deltas`.
  affine->weight = affine->params.data;
  affine->weight_grad = affine->deltas.data;
  affine->bias = has_bias ? affine->params.data + num_weights : nullptr;
  affine->bias_grad = has_bias ? affine->deltas.data + num_weights : nullptr;

  // One matrix row per output, as affineTransform_forward indexes it.
  LoadMatrix(modelFile, binary, "<Weight>", affine->weight, affine->output_dim,
             affine->input_dim);
  // The field is in the file only when the header says so, which matches the writer.
  if (has_bias) LoadVector(modelFile, binary, "<Bias>", affine->bias, affine->output_dim);
  // Done at load so that code reading the weights before any forward also sees unit rows, whatever
  // lengths the file held.
  if (affine->normalize_weight) affineTransform_normalize_weight(affine);

  LoadEndTag(modelFile, tag, __func__, "(fscanf(modelFile, \" %s\", end_tag) > 0)");
  return 1;
}

// The geometry is checked in full because the forward passes index the input by it with no bounds
// test in their loops.
int convolution2D_load_from_text_file(ConvolutionLayer* conv, FILE* modelFile, bool binary,
                                      const char* tag) {
  CHECK((strcmp(tag, "<ConvolutionalComponent2D>") == 0));
  int64_t output_dim = 0, input_dim = 0, input_dim_x = 0, input_dim_y = 0, input_dim_channel = 0,
          num_filter = 0, patch_size_x = 0, patch_stride_x = 0, patch_dilation_x = 0,
          patch_size_y = 0, patch_stride_y = 0, patch_dilation_y = 0;
  LoadGrid(modelFile, output_dim, input_dim, input_dim_x, input_dim_y, input_dim_channel,
           __func__);
  NNET_READ_INT(modelFile, "OutputChannel", num_filter);
  NNET_READ_INT(modelFile, "KernelSizeX", patch_size_x);
  NNET_READ_INT(modelFile, "KernelStrideX", patch_stride_x);
  NNET_READ_INT(modelFile, "KernelDilationX", patch_dilation_x);
  NNET_READ_INT(modelFile, "KernelSizeY", patch_size_y);
  NNET_READ_INT(modelFile, "KernelStrideY", patch_stride_y);
  NNET_READ_INT(modelFile, "KernelDilationY", patch_dilation_y);
  // Positive values come first: the strides divide below, and the caps alone would let zero and
  // negative sizes through.
  CheckGridPositive(output_dim, input_dim, input_dim_x, input_dim_y, input_dim_channel, __func__);
  CHECK((num_filter > 0));
  CheckGridShape(output_dim, input_dim, input_dim_x, input_dim_y, input_dim_channel, __func__);
  CHECK((patch_size_x > 0));
  CHECK((patch_stride_x > 0));
  CHECK((patch_dilation_x > 0));
  CHECK((patch_size_y > 0));
  CHECK((patch_stride_y > 0));
  CHECK((patch_dilation_y > 0));
  // The span a dilated kernel covers: size 3 with dilation 2 reaches over 2 * (3 - 1) + 1 = 5
  // values. Both factors fit 31 bits, so the product fits 64.
  const int64_t effective_patch_size_x = patch_dilation_x * (patch_size_x - 1) + 1;
  const int64_t effective_patch_size_y = patch_dilation_y * (patch_size_y - 1) + 1;
  // As the stride is at least 1, this also forces the kernel's span to fit the input, and the
  // numerators below cannot be negative. An input of 5 under a span of 5 leaves a stride of 1
  // only.
  CHECK((patch_stride_x <= (input_dim_x - effective_patch_size_x + 1)));
  CHECK((patch_stride_y <= (input_dim_y - effective_patch_size_y + 1)));
  // Every filter has at least one output position, so a valid count is within
  // output_dim; this also bounds the product below.
  CHECK((num_filter <= output_dim));
  // A width of 10, a span of 5 and a stride of 2 give 5 / 2 + 1 = 3 positions. Columns left over
  // at the end are not used.
  const int64_t out_x = (input_dim_x - effective_patch_size_x) / patch_stride_x + 1;
  const int64_t out_y = (input_dim_y - effective_patch_size_y) / patch_stride_y + 1;
  const int64_t calculated_output_dim = num_filter * out_y * out_x;
  // The file states the output size as well; it must agree with the size derived from the
  // geometry.
  CHECK((output_dim == calculated_output_dim));
  // The kernel fits the grid, so this is at most input_dim. A 3 by 3 kernel over 2 channels has 18
  // weights.
  const int64_t filter_size = patch_size_x * patch_size_y * input_dim_channel;
  // The added one is each filter's bias: 8 filters of 18 weights have 8 * 19 = 152 parameters.
  const int64_t num_params = num_filter * (filter_size + 1);
  CHECK((num_params <= kNnetMaxParams));

  SetGrid(conv, output_dim, input_dim, input_dim_x, input_dim_y, input_dim_channel);
  conv->num_filter = static_cast<i32>(num_filter);
  conv->patch_size_x = static_cast<i32>(patch_size_x);
  conv->patch_stride_x = static_cast<i32>(patch_stride_x);
  conv->patch_dilation_x = static_cast<i32>(patch_dilation_x);
  conv->patch_size_y = static_cast<i32>(patch_size_y);
  conv->patch_stride_y = static_cast<i32>(patch_stride_y);
  conv->patch_dilation_y = static_cast<i32>(patch_dilation_y);
  conv->num_params = static_cast<i32>(num_params);
  AllocParams(&conv->params, &conv->deltas, num_params);
  const int64_t num_weights = num_filter * filter_size;
  conv->weight = conv->params.data;
  conv->weight_grad = conv->deltas.data;
  // All weights come first and then one bias per filter, in the parameters and in the gradients
  // alike.
  conv->bias = conv->params.data + num_weights;
  conv->bias_grad = conv->deltas.data + num_weights;
  // The forward passes return without any output while this is 0.
  conv->loaded = 1;

  // A matrix row holds one whole filter: its channels in turn, each as rows of the kernel.
  LoadMatrix(modelFile, binary, "<Weight>", conv->weight, conv->num_filter,
             static_cast<i32>(filter_size));
  LoadVector(modelFile, binary, "<Bias>", conv->bias, conv->num_filter);

  LoadEndTag(modelFile, tag, __func__);
  return 1;
}

// A pooling block has no arrays, so text and binary files look the same here.
int pool2D_load_from_text_file(Pool* pool, FILE* modelFile, bool /*binary*/, const char* tag) {
  const PoolTag kind(tag, __func__);
  int64_t output_dim = 0, input_dim = 0, input_dim_x = 0, input_dim_y = 0, input_dim_channel = 0,
          pool_size_x = 0, pool_stride_x = 0, pool_size_y = 0, pool_stride_y = 0;
  LoadGrid(modelFile, output_dim, input_dim, input_dim_x, input_dim_y, input_dim_channel,
           __func__);
  NNET_READ_INT(modelFile, "PoolSizeX", pool_size_x);
  NNET_READ_INT(modelFile, "PoolStrideX", pool_stride_x);
  NNET_READ_INT(modelFile, "PoolSizeY", pool_size_y);
  NNET_READ_INT(modelFile, "PoolStrideY", pool_stride_y);
  CheckGridPositive(output_dim, input_dim, input_dim_x, input_dim_y, input_dim_channel, __func__);
  CheckGridShape(output_dim, input_dim, input_dim_x, input_dim_y, input_dim_channel, __func__);
  // The forward and backward passes index the input by this geometry.
  CHECK((pool_size_x > 0));
  CHECK((pool_stride_x > 0));
  CHECK((pool_size_y > 0));
  CHECK((pool_stride_y > 0));
  // Needed beside the output check: division truncates toward zero, so a window of 4 over an input
  // of 3 with stride 2 would still count as (3 - 4) / 2 + 1 = 1 position.
  CHECK((pool_size_x <= input_dim_x));
  CHECK((pool_size_y <= input_dim_y));
  // Channels are pooled separately. Three channels of 8 rows by 10 columns, with window and stride
  // 2, give 3 * 4 * 5 = 60.
  const int64_t calculated_output_dim = input_dim_channel *
                                        ((input_dim_y - pool_size_y) / pool_stride_y + 1) *
                                        ((input_dim_x - pool_size_x) / pool_stride_x + 1);
  CHECK((output_dim == calculated_output_dim));

  pool->type = kind.isAvgPool ? AvgPool : MaxPool;
  SetGrid(pool, output_dim, input_dim, input_dim_x, input_dim_y, input_dim_channel);
  pool->pool_size_x = static_cast<i32>(pool_size_x);
  pool->pool_stride_x = static_cast<i32>(pool_stride_x);
  pool->pool_size_y = static_cast<i32>(pool_size_y);
  pool->pool_stride_y = static_cast<i32>(pool_stride_y);
  pool->num_params = 0;
  // Average pooling records no winners and gets no array. For max pooling the size sets the
  // largest batch pool_forward can record.
  if (kind.isMaxPool) AllocCleared(pool->index_mapping, kLayerCacheBatch * output_dim);
  pool->loaded = 1;

  LoadEndTag(modelFile, tag, __func__);
  return 1;
}

// An activation keeps the size of its input, so the two sizes in the header must agree. There are
// no arrays to read and no parameters to count.
int activation_load_from_text_file(Activation* act, FILE* modelFile, bool /*binary*/,
                                   const char* tag) {
  const ActivationTag kind(tag, __func__);
  int64_t dim = 0;
  int64_t tmp = 0;
  NNET_READ_INT(modelFile, "OutputDim", dim);
  NNET_READ_INT(modelFile, "InputDim", tmp);
  CHECK((dim == tmp && dim > 0));
  CHECK((dim <= kNnetMaxDim));
  float neg_slope = 0.0f;
  // The field belongs to LeakyReLU blocks alone; the other kinds keep a slope of 0.
  if (kind.isLeakyReLU) CHECK((fscanf(modelFile, " <NegativeSlope> %f", &neg_slope) == 1));

  if (kind.isSigmoid) {
    act->activation_kind = Sigmoid;
  } else if (kind.isReLU) {
    act->activation_kind = ReLU;
  } else if (kind.isLeakyReLU) {
    act->activation_kind = LeakyReLU;
  } else if (kind.isSoftmax) {
    act->activation_kind = Softmax;
  } else if (kind.isL2Normalize) {
    act->activation_kind = L2Normalize;
  } else {
    act->activation_kind = LogSoftmax;
  }
  act->dim = static_cast<i32>(dim);
  act->neg_slope = neg_slope;
  act->num_params = 0;

  LoadEndTag(modelFile, tag, __func__);
  return 1;
}

// The normalised output has the input's size, and one set of gains and biases serves every group.
int layerNorm_load_from_text_file(LayerNorm* layer, FILE* modelFile, bool binary, const char* tag) {
  CHECK((strcmp(tag, "<LayerNorm>") == 0));
  int64_t output_dim = 0, input_dim = 0, norm_dim = 0;
  NNET_READ_INT(modelFile, "OutputDim", output_dim);
  NNET_READ_INT(modelFile, "InputDim", input_dim);
  NNET_READ_INT(modelFile, "NormDim", norm_dim);
  CHECK((output_dim > 0));
  CHECK((input_dim > 0));
  CHECK((norm_dim > 0));
  CHECK((input_dim <= kNnetMaxDim));
  // Every value belongs to a whole group, and the output is the input normalised.
  CHECK((output_dim == input_dim));
  // With a positive input_dim this also keeps norm_dim from exceeding it, which bounds the
  // parameter count.
  CHECK((input_dim % norm_dim == 0));

  layer->output_dim = static_cast<i32>(output_dim);
  layer->input_dim = static_cast<i32>(input_dim);
  layer->norm_dim = static_cast<i32>(norm_dim);
  layer->num_params = static_cast<i32>(2 * norm_dim);
  AllocParams(&layer->params, &layer->deltas, 2 * norm_dim);
  // Gains come first, then biases: with norm_dim 3 the gains are elements 0 to 2 and the biases 3
  // to 5.
  layer->gain = layer->params.data;
  layer->gain_grad = layer->deltas.data;
  layer->bias = layer->params.data + norm_dim;
  layer->bias_grad = layer->deltas.data + norm_dim;
  // Exact in whole numbers, since norm_dim divides input_dim. layerNorm_forward uses one slot per
  // group and sample.
  const int64_t groups = kLayerCacheBatch * input_dim / norm_dim;
  AllocCleared(layer->group_mean, groups);
  AllocCleared(layer->group_std, groups);

  // The gain is stored in the file under the name "<Weight>".
  LoadVector(modelFile, binary, "<Weight>", layer->gain, layer->norm_dim);
  LoadVector(modelFile, binary, "<Bias>", layer->bias, layer->norm_dim);

  LoadEndTag(modelFile, tag, __func__);
  return 1;
}

// Besides gain and bias, this block carries the running statistics, so a restored layer can
// normalise without seeing a batch first.
int batchNorm_load_from_text_file(BatchNorm* layer, FILE* modelFile, bool binary, const char* tag) {
  CHECK((strcmp(tag, "<BatchNorm>") == 0));
  int64_t output_dim = 0, input_dim = 0, input_dim_len = 0, input_dim_channel = 0;
  char training[kNnetWordSize];
  float momentum = 0.0f;
  NNET_READ_INT(modelFile, "OutputDim", output_dim);
  NNET_READ_INT(modelFile, "InputDim", input_dim);
  NNET_READ_INT(modelFile, "InputLength", input_dim_len);
  NNET_READ_INT(modelFile, "InputChannel", input_dim_channel);
  NNET_READ_WORD(modelFile, "Training", training);
  CHECK((fscanf(modelFile, " <Momentum> %f", &momentum) == 1));
  CHECK((output_dim > 0));
  CHECK((input_dim > 0));
  CHECK((input_dim_len > 0));
  CHECK((input_dim_channel > 0));
  // Two factors within 31 bits cannot overflow 64, so the product may be formed ahead of the cap.
  CHECK((input_dim == input_dim_len * input_dim_channel));
  CHECK((output_dim == input_dim));
  CHECK((input_dim <= kNnetMaxDim));

  layer->output_dim = static_cast<i32>(output_dim);
  layer->input_dim = static_cast<i32>(input_dim);
  layer->input_dim_len = static_cast<i32>(input_dim_len);
  layer->input_dim_channel = static_cast<i32>(input_dim_channel);
  // This stored flag is what batchNorm_forward follows. It takes effect at once, until
  // set_training_mode_batchNorm changes it.
  layer->training_mode = IsTrue(training);
  layer->momentum = momentum;
  layer->num_params = static_cast<i32>(2 * input_dim_channel);
  AllocParams(&layer->params, &layer->deltas, 2 * input_dim_channel);
  layer->gain = layer->params.data;
  layer->gain_grad = layer->deltas.data;
  layer->bias = layer->params.data + input_dim_channel;
  layer->bias_grad = layer->deltas.data + input_dim_channel;
  // One value per channel, whatever the batch size, so kLayerCacheBatch plays no part here.
  AllocCleared(layer->batch_mean, input_dim_channel);
  AllocCleared(layer->batch_var, input_dim_channel);
  AllocCleared(layer->running_mean, input_dim_channel);
  AllocCleared(layer->running_var, input_dim_channel);

  const i32 channels = layer->input_dim_channel;
  LoadVector(modelFile, binary, "<Weight>", layer->gain, channels);
  LoadVector(modelFile, binary, "<Bias>", layer->bias, channels);
  // The running values lie outside `params` and are not in num_params: a step on the parameters
  // leaves them alone, and only a forward in training mode moves them.
  LoadVector(modelFile, binary, "<RunningMean>", layer->running_mean, channels);
  LoadVector(modelFile, binary, "<RunningVar>", layer->running_var, channels);

  LoadEndTag(modelFile, tag, __func__);
  return 1;
}

// Fills the record as it reads. The input size is not judged here; the loader of the enclosing
// block compares it with the affine's output.
int amSoftmaxLoss_load_from_text_file(AMSoftmaxLoss* loss, FILE* modelFile, bool /*binary*/,
                                      const char* tag) {
  CHECK((strcmp(tag, "<AMSoftmaxLoss>") == 0));
  int64_t output_dim = 0, input_dim = 0;
  float s = 0.0f, m = 0.0f;
  NNET_READ_INT(modelFile, "OutputDim", output_dim);
  NNET_READ_INT(modelFile, "InputDim", input_dim);
  CHECK((fscanf(modelFile, " <s> %f", &s) == 1));
  CHECK((fscanf(modelFile, " <m> %f", &m) == 1));
  loss->output_dim = static_cast<i32>(output_dim);
  loss->input_dim = static_cast<i32>(input_dim);
  loss->s = s;
  loss->m = m;

  LoadEndTag(modelFile, tag, __func__, "(fscanf(modelFile, \"%s\", end_tag) == 1)");
  // The loss pass writes a single value per sample.
  CHECK((output_dim == 1));
  return 1;
}

// Reads nested blocks with one token of lookahead. After the re-init word come the affine's tag
// and block; the next token is either a loss tag or the end tag of this block. Returns 1 when a
// loss was attached and 0 otherwise, so 0 is no failure.
int lossWithAffine_load_from_text_file(LossWithAffine* lossWithAffine, FILE* modelFile, bool binary,
                                       const char* tag) {
  CHECK((strcmp(tag, "<LossWithAffine>") == 0));
  char token[kNnetTagSize];
  NNET_CHECK_READ("(fscanf(modelFile, \" <AffineReInit> %s\", token) == 1)",
                  fscanf(modelFile, " <AffineReInit> %127s", token) == 1);
  CHECK((nnet_token_fits(token, sizeof(token))));
  lossWithAffine->affine_reinit = ReInitFromWord(token);

  // This token is the affine's opening tag. The affine loader refuses any other, so it is not
  // compared here.
  NNET_READ_END_TAG(modelFile, "(fscanf(modelFile, \" %s\", token) == 1)", token, == 1);
  AffineTransform* affine = &lossWithAffine->affineTransform;
  affineTransform_load_from_text_file(affine, modelFile, binary, token);

  NNET_READ_END_TAG(modelFile, "(fscanf(modelFile, \" %s\", token) == 1)", token, == 1);
  int has_loss = 0;
  if (strcmp(token, "<AMSoftmaxLoss>") == 0) {
    // With unit rows and no bias a score is the input's projection on the class row, so a row's
    // length cannot favour its class.
    CHECK((lossWithAffine->affineTransform.normalize_weight == true));
    CHECK((lossWithAffine->affineTransform.use_bias == false));
    AMSoftmaxLoss* lossPtr = nullptr;
    MEM_MALLOC(lossPtr, sizeof(AMSoftmaxLoss));
    // Puts the new record into its initial state before anything else can reach it.
    amSoftmaxLoss_init(lossPtr);
    // Attached before it is read, so that a release after a failed load frees it.
    lossWithAffine->loss = lossPtr;
    lossWithAffine->loss_kind = AMSoftmaxLossKind;
    amSoftmaxLoss_load_from_text_file(lossPtr, modelFile, binary, token);
    // The loss needs exactly one score per class.
    CHECK((lossPtr->input_dim == lossWithAffine->affineTransform.output_dim));
    has_loss = 1;
  }

  // The block's header has no sizes of its own; they are taken from the parts just read.
  lossWithAffine->input_dim = affine->input_dim;
  lossWithAffine->affine_output_dim = affine->output_dim;
  lossWithAffine->output_dim = has_loss ? lossWithAffine->loss->output_dim : 0;
  // The loss contributes no parameters.
  lossWithAffine->num_params = affine->num_params;
  // Workspace between the affine and the loss, shaped for kLayerCacheBatch samples with one score
  // per affine output.
  InitFloat32Feature(&lossWithAffine->scores, kLayerCacheBatch, 1,
                     static_cast<uint32_t>(affine->output_dim));
  InitFloat32Feature(&lossWithAffine->scores_grad, kLayerCacheBatch, 1,
                     static_cast<uint32_t>(affine->output_dim));

  // Without a loss the token after the affine block was already the end tag.
  if (has_loss) {
    NNET_READ_END_TAG(modelFile, "(fscanf(modelFile, \" %s\", token) == 1)", token, == 1);
  }
  // `token` now holds the last token read on either path, so one comparison serves both.
  CHECK((check_end_tag(token, tag)));
  return has_loss;
}

// ---------------------------------------------------------------------------
// Writers

int affineTransform_dump_text_file(const AffineTransform* affine, FILE* modelFile, bool binary,
                                   const char* tag) {
  CHECK((strcmp(tag, "<AffineTransform>") == 0));
  int num_chars = DumpHead(modelFile, tag, affine->output_dim, affine->input_dim);
  num_chars += std::fprintf(modelFile, "<UseBias> %5s ", BoolWord(affine->use_bias));
  num_chars +=
      std::fprintf(modelFile, "<NormalizeWeight> %5s ", BoolWord(affine->normalize_weight));
  // Ends the header line. The arrays start on lines of their own.
  num_chars += std::fprintf(modelFile, "\n");
  num_chars += DumpMatrix(modelFile, binary, "<Weight>", affine->weight, affine->output_dim,
                          affine->input_dim);
  // Must follow the flag written above, because the loader looks for this field only when that
  // reads True.
  if (affine->use_bias) {
    num_chars += DumpVector(modelFile, binary, "<Bias>", affine->bias, affine->output_dim);
  }
  return num_chars + DumpTail(modelFile, tag);
}

// The header fields follow the loader's order; a field moved here has to be moved there too.
int convolution2D_dump_text_file(const ConvolutionLayer* conv, FILE* modelFile, bool binary,
                                 const char* tag) {
  CHECK((strcmp(tag, "<ConvolutionalComponent2D>") == 0));
  int num_chars = DumpGrid(modelFile, tag, conv);
  num_chars += std::fprintf(modelFile, "<OutputChannel> %d ", conv->num_filter);
  num_chars += std::fprintf(modelFile, "<KernelSizeX> %d ", conv->patch_size_x);
  num_chars += std::fprintf(modelFile, "<KernelStrideX> %d ", conv->patch_stride_x);
  num_chars += std::fprintf(modelFile, "<KernelDilationX> %d ", conv->patch_dilation_x);
  num_chars += std::fprintf(modelFile, "<KernelSizeY> %d ", conv->patch_size_y);
  num_chars += std::fprintf(modelFile, "<KernelStrideY> %d ", conv->patch_stride_y);
  num_chars += std::fprintf(modelFile, "<KernelDilationY> %d ", conv->patch_dilation_y);
  num_chars += std::fprintf(modelFile, "\n");
  // The record does not keep this product, so it is formed again. It must equal the column count
  // the loader derives from the same header.
  const int32_t filter_size = conv->patch_size_x * conv->patch_size_y * conv->input_dim_channel;
  num_chars +=
      DumpMatrix(modelFile, binary, "<Weight>", conv->weight, conv->num_filter, filter_size);
  num_chars += DumpVector(modelFile, binary, "<Bias>", conv->bias, conv->num_filter);
  return num_chars + DumpTail(modelFile, tag);
}

// The tag passed in decides which kind of block is written; the record's own type is not
// consulted.
int pool2D_dump_text_file(const Pool* pool, FILE* modelFile, bool /*binary*/, const char* tag) {
  const PoolTag kind(tag, __func__);
  int num_chars = DumpGrid(modelFile, tag, pool);
  num_chars += std::fprintf(modelFile, "<PoolSizeX> %d ", pool->pool_size_x);
  num_chars += std::fprintf(modelFile, "<PoolStrideX> %d ", pool->pool_stride_x);
  num_chars += std::fprintf(modelFile, "<PoolSizeY> %d ", pool->pool_size_y);
  num_chars += std::fprintf(modelFile, "<PoolStrideY> %d ", pool->pool_stride_y);
  num_chars += std::fprintf(modelFile, "\n");
  return num_chars + DumpTail(modelFile, tag);
}

// As with pooling, the kind is taken from the tag. The single dimension is written twice because
// the loader compares the two.
int activation_dump_text_file(const Activation* act, FILE* modelFile, bool /*binary*/,
                              const char* tag) {
  const ActivationTag kind(tag, __func__);
  int num_chars = DumpHead(modelFile, tag, act->dim, act->dim);
  if (kind.isLeakyReLU) {
    // The slope is kept to five decimals: 0.01 is written as 0.01000, padded to ten characters.
    num_chars +=
        std::fprintf(modelFile, "<NegativeSlope> %10.5f ", static_cast<double>(act->neg_slope));
  }
  num_chars += std::fprintf(modelFile, "\n");
  return num_chars + DumpTail(modelFile, tag);
}

// The group statistics are left out, as each forward computes them anew.
int layerNorm_dump_text_file(const LayerNorm* layer, FILE* modelFile, bool binary,
                             const char* tag) {
  CHECK((strcmp(tag, "<LayerNorm>") == 0));
  int num_chars = DumpHead(modelFile, tag, layer->output_dim, layer->input_dim);
  num_chars += std::fprintf(modelFile, "<NormDim> %d ", layer->norm_dim);
  num_chars += std::fprintf(modelFile, "\n");
  num_chars += DumpVector(modelFile, binary, "<Weight>", layer->gain, layer->norm_dim);
  num_chars += DumpVector(modelFile, binary, "<Bias>", layer->bias, layer->norm_dim);
  return num_chars + DumpTail(modelFile, tag);
}

// Saves the training flag and the running statistics along with the parameters. The statistics of
// the last batch are not written, and a loaded layer starts with them cleared.
int batchNorm_dump_text_file(const BatchNorm* layer, FILE* modelFile, bool binary,
                             const char* tag) {
  CHECK((strcmp(tag, "<BatchNorm>") == 0));
  int num_chars = DumpHead(modelFile, tag, layer->output_dim, layer->input_dim);
  num_chars += std::fprintf(modelFile, "<InputLength> %d ", layer->input_dim_len);
  num_chars += std::fprintf(modelFile, "<InputChannel> %d ", layer->input_dim_channel);
  num_chars += std::fprintf(modelFile, "<Training> %5s ", BoolWord(layer->training_mode));
  // Rounded to five decimals, unlike the arrays.
  num_chars += std::fprintf(modelFile, "<Momentum> %10.5f ", static_cast<double>(layer->momentum));
  num_chars += std::fprintf(modelFile, "\n");
  const i32 channels = layer->input_dim_channel;
  num_chars += DumpVector(modelFile, binary, "<Weight>", layer->gain, channels);
  num_chars += DumpVector(modelFile, binary, "<Bias>", layer->bias, channels);
  num_chars += DumpVector(modelFile, binary, "<RunningMean>", layer->running_mean, channels);
  num_chars += DumpVector(modelFile, binary, "<RunningVar>", layer->running_var, channels);
  return num_chars + DumpTail(modelFile, tag);
}

// The two constants are written with five decimals, in the order the loader expects.
int amSoftmaxLoss_dump_text_file(const AMSoftmaxLoss* loss, FILE* modelFile, bool /*binary*/,
                                 const char* tag) {
  CHECK((strcmp(tag, "<AMSoftmaxLoss>") == 0));
  int num_chars = DumpHead(modelFile, tag, loss->output_dim, loss->input_dim);
  num_chars += std::fprintf(modelFile, "<s> %10.5f ", static_cast<double>(loss->s));
  num_chars += std::fprintf(modelFile, "<m> %10.5f ", static_cast<double>(loss->m));
  num_chars += std::fprintf(modelFile, "\n");
  return num_chars + DumpTail(modelFile, tag);
}

// Writes the outer tag, the re-init word, the whole affine block, the loss block if there is one,
// and the closing tag. Each inner block brings its own tags.
int lossWithAffine_dump_text_file(const LossWithAffine* lossWithAffine, FILE* modelFile,
                                  bool binary, const char* tag) {
  CHECK((strcmp(tag, "<LossWithAffine>") == 0));
  // DumpHead is not used because this block states no sizes.
  int num_chars = std::fprintf(modelFile, "%s\n", tag);
  num_chars +=
      std::fprintf(modelFile, "<AffineReInit> %20s ", ReInitWord(lossWithAffine->affine_reinit));
  num_chars += std::fprintf(modelFile, "\n");
  num_chars += affineTransform_dump_text_file(&lossWithAffine->affineTransform, modelFile, binary,
                                              "<AffineTransform>");
  // Without a loss the closing tag comes straight after the affine block, which is how the loader
  // recognises that case.
  if (lossWithAffine->loss_kind == AMSoftmaxLossKind && lossWithAffine->loss != nullptr) {
    num_chars +=
        amSoftmaxLoss_dump_text_file(lossWithAffine->loss, modelFile, binary, "<AMSoftmaxLoss>");
  }
  return num_chars + DumpTail(modelFile, tag);
}
