// The tagged model format: every layer as a block of an opening tag, named header
// fields, the layer's arrays and the closing tag ("<ReLU>" ... "</ReLU>"). Arrays are
// text (" %.16f" values) or raw (little-endian 32-bit floats between brackets),
// chosen per call by the binary flag.
//
// A loader takes a record fresh from its init and the stream just behind the tag
// that the caller read; a writer writes the tag it is given. Every failure is a
// check that throws std::logic_error. A record whose load failed keeps what it had
// allocated so far, so that its release frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/Check.h"
#include "nnet/NnetLayers.h"

// Buffer sizes of the tokens read: tags, end tags and the AffineReInit word (127
// characters at most); the boolean words (29).
inline constexpr int kNnetTagSize = 128;
inline constexpr int kNnetWordSize = 30;

// Caps on what a block may ask for, checked before anything is allocated or read:
// values per sample of any layer, and floats of one parameter block.
inline constexpr int64_t kNnetMaxDim = int64_t{1} << 19;
inline constexpr int64_t kNnetMaxParams = int64_t{1} << 24;

// A read whose check line states the read as the format gives it (" %s", " %d")
// while the call itself limits width and range.
#define NNET_CHECK_READ(text, ...)                                                        \
  do {                                                                                    \
    if (!(__VA_ARGS__))                                                                   \
      ::kiv::CheckFailed(::kiv::kTagDefault, text, text, __FILE__, __LINE__, __func__);   \
  } while (0)

// True when the token leaves room in its buffer: a token that fills the buffer may
// have been cut by the width-limited read and is refused.
bool nnet_token_fits(const char* token, size_t buffer_size);
// A decimal int token, whole and within the range of int32; false otherwise.
bool nnet_parse_int(const char* text, int32_t* out);
bool nnet_parse_int(const char* text, int64_t* out);

// end_tag is tag with "/" after its first character.
bool check_end_tag(const char* end_tag, const char* tag);
// Writes the end tag of tag; the number of characters written.
int fprintf_end_tag(const char* tag, FILE* file);

// The tag of an activation kind or a pool type; null for a kind without one.
const char* activation_kind_tag(int32_t activation_kind);
const char* pool_type_tag(int32_t type);

int affineTransform_load_from_text_file(AffineTransform* affine, FILE* modelFile, bool binary,
                                        const char* tag);
int convolution2D_load_from_text_file(ConvolutionLayer* conv, FILE* modelFile, bool binary,
                                      const char* tag);
int pool2D_load_from_text_file(Pool* pool, FILE* modelFile, bool binary, const char* tag);
int activation_load_from_text_file(Activation* act, FILE* modelFile, bool binary,
                                   const char* tag);
int layerNorm_load_from_text_file(LayerNorm* layer, FILE* modelFile, bool binary,
                                  const char* tag);
int batchNorm_load_from_text_file(BatchNorm* layer, FILE* modelFile, bool binary,
                                  const char* tag);
int amSoftmaxLoss_load_from_text_file(AMSoftmaxLoss* loss, FILE* modelFile, bool binary,
                                      const char* tag);
// 1 when an "<AMSoftmaxLoss>" block was attached, 0 when the block holds the affine
// alone.
int lossWithAffine_load_from_text_file(LossWithAffine* lossWithAffine, FILE* modelFile,
                                       bool binary, const char* tag);

// Writers: the number of characters written (a raw array counts its values).
int affineTransform_dump_text_file(const AffineTransform* affine, FILE* modelFile, bool binary,
                                   const char* tag);
int convolution2D_dump_text_file(const ConvolutionLayer* conv, FILE* modelFile, bool binary,
                                 const char* tag);
int pool2D_dump_text_file(const Pool* pool, FILE* modelFile, bool binary, const char* tag);
int activation_dump_text_file(const Activation* act, FILE* modelFile, bool binary,
                              const char* tag);
int layerNorm_dump_text_file(const LayerNorm* layer, FILE* modelFile, bool binary,
                             const char* tag);
int batchNorm_dump_text_file(const BatchNorm* layer, FILE* modelFile, bool binary,
                             const char* tag);
int amSoftmaxLoss_dump_text_file(const AMSoftmaxLoss* loss, FILE* modelFile, bool binary,
                                 const char* tag);
// Without an attached loss the "<AMSoftmaxLoss>" block is left out.
int lossWithAffine_dump_text_file(const LossWithAffine* lossWithAffine, FILE* modelFile,
                                  bool binary, const char* tag);

// Arrays. The readers take the bracket and the values; the raw forms read and
// write 4 * n bytes by count, whatever their values.
int load_1d_array(FILE* file, float* arr, int32_t n);
int load_bin_1d_array(FILE* file, float* arr, int32_t n);
int load_2d_array(FILE* file, float* arr, int32_t rows, int32_t cols);
int load_bin_2d_array(FILE* file, float* arr, int32_t rows, int32_t cols);
int dump_1d_array(FILE* file, const float* arr, int32_t n);
int dump_bin_1d_array(FILE* file, const float* arr, int32_t n);
int dump_2d_array(FILE* file, const float* arr, int32_t rows, int32_t cols);
int dump_bin_2d_array(FILE* file, const float* arr, int32_t rows, int32_t cols);
