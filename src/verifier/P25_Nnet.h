// The keyword verifier's networks in the Keras-export format: a text file listing
// the layers with their sizes (format.txt) and a headerless file of little-endian
// float32 weights in the same layer order (KerasModel). A forward pass turns one
// input vector into one score, element 1 of the last layer's output.
//
// Vectors are channel first: element (c, y, x) of a C x Y x X volume sits at
// (c * Y + y) * X + x.
#pragma once

#include <cstdint>
#include <cstdio>

#include "features/Splice.h"
#include "nnet/FastNet.h"

inline constexpr int kNnMaxLayers = 64;
// The largest layer size, channel count, kernel extent or stride the reader takes.
inline constexpr int kNnMaxSize = 1 << 24;
// Longest token of a block and of the layer tags between blocks.
inline constexpr int kNnTokenChars = 63;
inline constexpr int kNnTagChars = 127;

// Layer type codes of NnKernel::layerType.
inline constexpr int32_t kNnLayerActivation = 1;
inline constexpr int32_t kNnLayerAffine = 2;
inline constexpr int32_t kNnLayerConv = 3;  // no zero border
inline constexpr int32_t kNnLayerMaxPool = 4;
inline constexpr int32_t kNnLayerFeatureTransform = 5;
inline constexpr int32_t kNnLayerSplice = 6;
inline constexpr int32_t kNnLayerBatchNorm = 7;
inline constexpr int32_t kNnLayerConvPad = 8;  // same-size zero border

// NN_Activation::kind.
inline constexpr int32_t kNnSigmoid = 1;
inline constexpr int32_t kNnReLU = 2;
inline constexpr int32_t kNnSoftmax = 3;
inline constexpr int32_t kNnL2Normalize = 4;
inline constexpr int32_t kNnParametricRelu = 5;  // computed as ReLU

// NN_FeatureTransform::mode.
inline constexpr int32_t kNnAddShift = 0;
inline constexpr int32_t kNnRescale = 1;

struct NN_Activation {
  int32_t kind;
  int32_t input_dim;
  int32_t output_dim;
};

struct NN_AffineTransform {
  int32_t input_dim;
  int32_t output_dim;
  float* weights;  // output_dim rows of input_dim
  float* bias;     // output_dim
  float* weightsView;
  float* biasView;
};

struct NN_Conv {
  int32_t input_dim;
  int32_t output_dim;
  int32_t input_dim_x;  // width, fastest index
  int32_t input_dim_y;  // height
  int32_t input_dim_channel;
  int32_t num_filter;
  int32_t patch_size_x;
  int32_t patch_size_y;
  int32_t patch_stride_x;
  int32_t patch_stride_y;
  int32_t input_padding_x;  // read, never used
  int32_t input_padding_y;
  float* filters;  // [filter][channel][y][x]
  float* bias;     // num_filter
  float* filtersView;
  float* biasView;
  // The layer's engine cache, sized at its first forward pass.
  mutable Fastnet_conv_workspace workspace;
};

struct NN_MaxPool {
  int32_t input_dim;
  int32_t output_dim;
  int32_t input_dim_x;
  int32_t input_dim_y;
  int32_t pool_size_x;
  int32_t pool_size_y;
  int32_t pool_stride_x;
  int32_t pool_stride_y;
};

struct NN_FeatureTransform {
  int32_t input_dim;
  int32_t output_dim;
  int32_t mode;   // kNnAddShift or kNnRescale
  double* shift;  // output_dim, null when the mode scales
  double* scale;  // output_dim, null when the mode shifts
  double* shiftView;
  double* scaleView;
};

struct NN_BatchNorm {
  int32_t input_dim;
  int32_t output_dim;
  int32_t channels;
  float* mean;  // channels each
  float* denom;
  float* gamma;
  float* beta;
};

struct NN_Splice {
  int32_t input_dim;
  int32_t output_dim;
  int32_t numSpliceIdxes;  // output_dim / input_dim
  int32_t* spliceIdxes;    // frame offsets, oldest first
};

struct NnKernel {
  int32_t numLayer;
  int32_t input_dim;
  int32_t output_dim;
  int32_t max_dim;  // largest layer size; sizes the two scratch buffers
  int32_t input_dim_wo_splice;
  int32_t splice_left_context;
  int32_t splice_right_context;
  int32_t splice_context;
  int32_t layerType[kNnMaxLayers];
  void* layers[kNnMaxLayers];
  float* scratch[2];  // max_dim floats each, input and output of the layers in turn
};

struct Keras_NnModel {
  int32_t input_dim;
  int32_t output_dim;
  int32_t input_dim_wo_splice;
  int32_t splice_left_context;
  int32_t splice_right_context;
  int32_t splice_context;
  SpliceParamStruct spliceParam;
  NnKernel kernel;
};
// The text-format networks share the layout.
using NnModel = Keras_NnModel;

struct FeatureStruct {
  int32_t numFrames;
  int32_t dim;
  float* data;
};

// Reads white-space separated tokens of at most kNnTokenChars characters.
struct NN_ModelParser {
  FILE* file;
};

// Takes one convolution-engine reference and loads the network; the caller opens
// and closes both files. A failed load gives the reference and the memory back.
int Keras_NnModel_init(Keras_NnModel* model, FILE* formatFile, FILE* weightFile, int unused);
// Gives the reference back only when the model holds a network, so a second
// release or the release of a failed load leaves the engine alone.
int Keras_NnModel_release(Keras_NnModel* model);
// Writes the score, element 1 of the last layer's output.
int Keras_NnModel_forward(const Keras_NnModel* model, FeatureStruct* input, float* out, int unused);
int getSpliceParam(SpliceParamStruct* spliceParam, const NnModel* model, int unused);

int NnKernel_init(NnKernel* nnKernel);
int NnKernel_reset(NnKernel* nnKernel);
// A failed load leaves the kernel released (zeroed).
int Keras_NnKernel_init_from_file(NnKernel* nnKernel, FILE* formatFile, FILE* weightFile,
                                  int unused);
int Keras_NnKernel_append(NnKernel* nnKernel, FILE* formatFile, FILE* weightFile, const char* tag,
                          int unused);
int Keras_NnKernel_release(NnKernel* nnKernel);
int Keras_NnKernel_forward(const NnKernel* nnKernel, const FeatureStruct* input, float* out,
                           int unused);
// The input size of layer layerIdx; 0 for an unknown type code.
int NnKernel_get_input_dim(int* out, const NnKernel* nnKernel, int layerIdx);

// Layer loaders: each zeroes the record, reads its block from the format file (and
// its weights from the weight file) and checks the block's geometry.
int NN_Activation_init(NN_Activation* act, NN_ModelParser* parser, int kind);
int Keras_NN_AffineTransform_init(NN_AffineTransform* affine, NN_ModelParser* parser,
                                  FILE* weightFile, int hwc2chw);
// A projection of outputDim rows of inputDim weights and a bias, inline in the file.
int NN_AffineTransform_init_pca(NN_AffineTransform* affine, NN_ModelParser* parser, int inputDim,
                                int outputDim);
int Keras_NN_Conv_init(NN_Conv* conv, NN_ModelParser* parser, FILE* weightFile);
int Keras_NN_MaxPool_init(NN_MaxPool* pool, NN_ModelParser* parser);
// The <MaxPoolingComponent> block.
int NN_MaxPool_init(NN_MaxPool* pool, NN_ModelParser* parser);
int NN_MaxPool_load(NN_MaxPool* pool, NN_ModelParser* parser);
int NN_FeatureTransform_init_shift(NN_FeatureTransform* ft, NN_ModelParser* parser);
int NN_FeatureTransform_init_rescale(NN_FeatureTransform* ft, NN_ModelParser* parser);
int NN_FeatureTransform_load(NN_FeatureTransform* ft, NN_ModelParser* parser, int mode);
int NN_BatchNorm_init(NN_BatchNorm* bn, NN_ModelParser* parser, FILE* weightFile);
int NN_Splice_init(NN_Splice* splice, NN_ModelParser* parser);

// Point the views at the record's arrays (the loaders do the same).
int NN_AffineTransform_setup(NN_AffineTransform* affine);
int NN_Conv_setup(NN_Conv* conv);
int NN_FeatureTransform_setup(NN_FeatureTransform* ft, int mode);

// Release: free the arrays (and the workspace) and zero the record.
int NN_Activation_release(NN_Activation* act);
int NN_AffineTransform_release(NN_AffineTransform* affine);
int NN_Conv_release(NN_Conv* conv);
int NN_MaxPool_release(NN_MaxPool* pool);
int NN_FeatureTransform_release(NN_FeatureTransform* ft);
int NN_BatchNorm_release(NN_BatchNorm* bn);
int NN_Splice_release(NN_Splice* splice);

// Layer computations from in to out (distinct buffers); 1, or 0 for an unknown
// activation kind or transform mode (nothing written).
int NN_Activation_execute(const NN_Activation* act, const float* in, float* out);
int NN_AffineTransform_execute(const NN_AffineTransform* affine, const float* in, float* out);
int NN_Conv_execute(const NN_Conv* conv, const float* in, float* out, int samePadding);
int Keras_NN_MaxPool_execute(const NN_MaxPool* pool, const float* in, float* out);
int NN_FeatureTransform_execute(const NN_FeatureTransform* ft, const float* in, float* out);
int NN_BatchNorm_execute(const NN_BatchNorm* bn, const float* in, float* out);
// Writes nothing: a leading splice is done by the caller's window.
int NN_Splice_execute(const NN_Splice* splice, const float* in, float* out);

// Token reader. The parse functions give 0 only at the end of the file; parse_key
// gives 0 also for a token that differs from key or is longer than kNnTokenChars.
// parse_int takes a whole token: one that is no decimal int32 is consumed and leaves
// value as it was.
NN_ModelParser* ModelParser_realize(NN_ModelParser* parser);
int ModelParser_open(NN_ModelParser* parser, const char* path);
int ModelParser_close(NN_ModelParser* parser);
int ModelParser_parse_key(NN_ModelParser* parser, const char* key);
int ModelParser_parse_skip(NN_ModelParser* parser, int n);
int ModelParser_parse_int(NN_ModelParser* parser, int* value);
int ModelParser_parse_float(NN_ModelParser* parser, float* value);
int ModelParser_parse_double(NN_ModelParser* parser, double* value);

// size = -1, then the file's length; 0 when it cannot be opened or measured.
int file_getSize(const char* path, int* size);
// The whole file into the caller's buffer (at least file_getSize bytes); 0 when it
// cannot be opened or read.
int file_load(const char* path, char* buffer);
