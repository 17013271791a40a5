// Cepstral mean and variance normalisation of frames x dim float matrices.
#pragma once

#include <cstdint>

struct CMVN_stats_struct {
  int32_t frame_count;   // frames added since init or reset
  int32_t dim;
  int32_t window;        // sliding window length and history capacity; 0: cumulative
  int32_t left_context;  // frames of the window before the emitted one
  float* mean;
  float* var;
  float* sum;
  float* sum_square;
  float* history;        // window x dim ring of raw frames; NULL for the cumulative form
};

int init_CMVN_stats(CMVN_stats_struct* stats, int dim, int window, int left_context);
int init_CMVN_stats_no_history(CMVN_stats_struct* stats, int dim);
int release_CMVN_stats(CMVN_stats_struct* stats);
int reset_CMVN_stats(CMVN_stats_struct* stats);
int copy_CMVN_stats(CMVN_stats_struct* dst, const CMVN_stats_struct* src);
int assign_CMVN_stats(CMVN_stats_struct* dst, const CMVN_stats_struct* src);
int interpolate_CMVN_stats(CMVN_stats_struct* dst, const CMVN_stats_struct* src, float w);

// Sliding window: frame k of the stream goes to row k mod rows of out.
int PCMVN_update_frame_based(CMVN_stats_struct* stats, const float* frame);
int PCMVN_apply_frame_based(float* out, int* emitted, int* end, int rows, int cur,
                            const CMVN_stats_struct* stats);
int PCMVN_apply_frame_based_last(float* out, int* emitted, int* end, int rows,
                                 const CMVN_stats_struct* stats);
int PCMVN_apply_all_history(float* out, int* emitted, int* end, int rows,
                            const CMVN_stats_struct* stats);
// Streaming normalisation of a whole matrix; out may equal in.
int PCMVN_utterance_frame_by_frame(float* out, float* in, int dim, int frames, int window,
                                   int left_context);

// Cumulative statistics.
int CMVN_update_frame_based_no_history(CMVN_stats_struct* stats, const float* frame);
int CMVN_apply_frame_based(float* out, const float* in, int frames,
                           const CMVN_stats_struct* stats);

int CMVN_utterance(float* out, const float* in, int dim, int frames);
// Offline centred sliding window of window + 1 frames.
int PCMVN_utterance(float* out, const float* in, int dim, int frames, int window);

// Statistics in the Kaldi text-matrix form.
int loadKaldiCMVN(CMVN_stats_struct* stats, const char* path);
int writeKaldiCMVN(const CMVN_stats_struct* stats, const char* path, const char* name);
