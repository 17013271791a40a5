// Reads a recording of raw 16-bit samples block by block, starting it again at
// its end, for the background update.
#pragma once

#include <cstdio>

struct CyclicPcmReader {
  FILE* file = nullptr;
  short* buffer = nullptr;  // kFirstBlockSamples samples, tracked
  int block_length = 0;
  int remaining = 0;        // samples the next block still reads
  int wrap_count = 0;       // restarts of the file so far
};

inline constexpr int kCyclicPcmBlockSamples = 160;
// The first block reads 240 samples of which only the first 160 are fed.
inline constexpr int kCyclicPcmFirstBlockSamples = 240;

// Opens path; 0 (nothing held) when it cannot be opened or holds no whole sample.
int CyclicPcmReader_init(CyclicPcmReader* reader, const char* path);
// Fills the next block into buffer[0..]; 0 when the file yields no sample after a
// restart (it was truncated under us), so the caller stops instead of spinning.
int CyclicPcmReader_read(CyclicPcmReader* reader);
// Frees the buffer and closes the file; safe on a partly initialised reader.
void CyclicPcmReader_release(CyclicPcmReader* reader);
