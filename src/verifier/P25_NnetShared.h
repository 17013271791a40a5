// The parts of the Keras-format reader that the text-format networks share, with
// the same log lines and check texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "verifier/P25_Nnet.h"

namespace p25_nnet {

// a * b * ... of non-negative factors, INT64_MAX when it overflows.
inline int64_t Product(std::initializer_list<int64_t> factors) {
  int64_t p = 1;
  for (int64_t f : factors) {
    if (__builtin_mul_overflow(p, f, &p)) return INT64_MAX;
  }
  return p;
}

// One inline weight of a text block; a token that is no number fails the check.
void ReadNumber(NN_ModelParser* parser, float* value);
void ReadNumber(NN_ModelParser* parser, double* value);
// An integer field of a block: a token that is no decimal int32 fails its check. At
// the end of the file value stays as it was, for the block's size checks.
void ReadInt(NN_ModelParser* parser, const char* block, const char* field, int32_t* value);

// The model's copies of the kernel's sizes and its splice parameters, checked.
void TakeKernelSizes(NnModel* model);

// Both sizes in 1..kNnMaxSize.
void CheckSizes(const char* block, int input_dim, int output_dim);
void CheckSize(const char* block, const char* field, int value);
// count values of at least bytes_per_value bytes each must fit in what is left of f.
void CheckValuesFit(FILE* f, int64_t count, int64_t bytes_per_value, const char* block,
                    const char* file_name);

// Appending a layer of a type code (0: the tag is unknown): the refusals, then the
// record, zeroed, for the loader. A failed loader's record is abandoned; a loaded
// one is counted with its output size.
int BeginAppend(NnKernel* nnKernel, const char* tag, int32_t type);
void AbandonAppend(NnKernel* nnKernel, int layerIdx);
void EndAppend(NnKernel* nnKernel, int layerIdx);

// The window from a leading splice with offsets; false when there is none.
bool SpliceGeometry(NnKernel* nnKernel);
// The kernel's sizes in the checked order.
void CheckGeometry(const NnKernel* nnKernel);
// Every layer reads what the one before it writes; sets max_dim.
void CheckChain(NnKernel* nnKernel);
// The two work buffers of max_dim floats.
void AllocScratch(NnKernel* nnKernel);

}  // namespace p25_nnet
