// The verifier's networks written wholly as text, in the tagged style of a speech
// toolkit: an <Nnet> block whose layers carry their weights inline, led by a
// <Splice>, optionally followed by a principal-component projection read from a
// second file. A forward pass runs frame by frame over spliced frames and writes
// a whole output vector per frame. The kernel, layer records and computations are
// the Keras-format network's (P25_Nnet.h).
#pragma once

#include <cstdio>

#include "verifier/P25_Nnet.h"

// Loads the network and, when pcaFile is not null, appends its projection; takes
// one convolution-engine reference, which release gives back. The caller opens
// and closes both files. A failed load leaves the model released.
int NnModel_init(NnModel* model, FILE* formatFile, FILE* pcaFile, int unused);
int NnModel_release(NnModel* model);
// frames->numFrames spliced frames of input_dim floats; writes numFrames rows of
// kernel.output_dim floats.
int NnModel_forward(const NnModel* model, FeatureStruct* frames, float* out, int unused);

// A failed load leaves the kernel released (zeroed).
int NnKernel_init_from_text_file(NnKernel* nnKernel, FILE* formatFile, int unused);
int NnKernel_append(NnKernel* nnKernel, FILE* formatFile, const char* tag, int unused);
int NnKernel_release(NnKernel* nnKernel);
int NnKernel_forward(const NnKernel* nnKernel, const FeatureStruct* frames, float* out, int unused);

// The text blocks of <AffineTransform> and <ConvolutionalComponent>, weights inline.
int NN_AffineTransform_init(NN_AffineTransform* affine, NN_ModelParser* parser);
// A one-channel convolution over input_dim / R rows of R values whose kernel spans
// P values of a row and every row.
int NN_Conv_init(NN_Conv* conv, NN_ModelParser* parser);
// Row-major pooling: the input is input_dim_x blocks of input_dim_y values.
int NN_MaxPool_execute(const NN_MaxPool* pool, const float* in, float* out);
