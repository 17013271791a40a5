// The model manager: the folder tree below the input folder, the P2.3 model, and
// the enrollment's output as a speaker-model container.
#pragma once

#include <cstdint>
#include <cstdio>

#include "enroll/Model_P23.h"
#include "enroll/TrainData.h"
#include "features/Feature.h"
#include "kiv_speaker_model.h"

struct KIVE_AP_SubModel {
  char* ptr;
  uint64_t size;
};

struct Model {
  Model_P23 p23;
  char si_dir[1024];
  char si_dir_p15[1024];
  char si_dir_p2[1024];
  char si_dir_p23[1024];
  char si_dir_p25[1024];
  char supplement_dir[1024];
  char debug_dir[1024];
  ByteDataSection enrolled_model_data;
  KIVE_AP_SubModel sub_model;
};

int Model_InitAndLoadSi(Model* model, int caller_int, const char* si_dir, const char* debug_dir);

// 1 on success, 0 when fd cannot be opened as a stream; throws on every other
// failure. fd is closed on every path, before or after it became a stream.
int Model_EnrollAndWriteSpkModel(Model* model, TrainData* train_data, int fd);
void _write_p23_model(Model* model, spk_model_t* m, p23_buffer_t* b, TrainData* train_data);
int Model_EnrollAndWriteSpkModel_internal(Model* model, TrainData* train_data, FILE* f);
// Closes the host's output stream; EOF on failure, as fclose answers. Replaceable
// so that tests can fail the close; returns the one replaced.
using OutputStreamCloser = int (*)(FILE* stream);
OutputStreamCloser SetOutputStreamCloser(OutputStreamCloser closer);

int Model_Enroll(Model* model, FILE* f, const FeatureArk* user, const FeatureArk* background,
                 int num_threads);

int Model_Reset(Model* model);
int Model_Release(Model* model);
