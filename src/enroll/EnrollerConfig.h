// The Enroller's own configuration files of the p2.3/ folder: p0 (augmentation
// grids and sub-model count, required), pd0 (utterances required, optional) and
// pv0 (voice activity detector, optional). Each loader takes the p2.3 folder, sets
// the record's defaults, then reads the file's numbers in field order; a token that
// is not a number ends the reading and leaves the remaining defaults in place.
#pragma once

#include <cstdint>
#include <cstdio>

// The sub-model slots of the model.
inline constexpr int kMaxSubModels = 10;

struct EnrollCommonConfigs {
  int32_t version;
  int32_t num_sub_model;
  float snr_start;
  float snr_end;
  float snr_step;
  float speed_start;
  float speed_end;
  float speed_step;
};

struct DiagnosisConfigs {
  int32_t version;
  int32_t num_raw_utt;
  float reserved[4];  // read and kept; nothing uses them
};

struct VadConfigs {
  int32_t version;
  float snr_threshold;
  int32_t start_bin;
  int32_t end_bin;
  float alpha_init;
  float alpha_after_speech_start;
  int32_t update_noise_wait_frame_num;
  int32_t init_garbage_length;
  int32_t init_silence_length;
  int32_t silence_count_th;
  int32_t speech_count_th;
  int32_t no_speech_count_th;
};

void InitEnrollCommonConfigs(EnrollCommonConfigs* cfg);
void InitDiagnosisConfigs(DiagnosisConfigs* cfg);
void InitVadConfigs(VadConfigs* cfg);

// dir is the p2.3 folder, ending with a separator. Every wrong value, an empty or
// missing required file and an end of file before the last field throw.
int LoadEnrollCommonConfigs(EnrollCommonConfigs* cfg, const char* dir);  // "p0"
int LoadDiagnosisConfigs(DiagnosisConfigs* cfg, const char* dir);        // "pd0", optional
int LoadVadConfigs(VadConfigs* cfg, const char* dir);                    // "pv0", optional

// Reading rules shared by the configuration files of the p2.3/ folder; loader names
// the loading function in the check lines.
//
// Opens a required file as text: a missing file fails "((config_file) != NULL)"
// after the cannot-open line, an empty one "fileSize > 0" after the empty-file line.
FILE* OpenConfigFile(const char* path, const char* loader);
// Closes through the close check "((fclose(config_file)) != EOF)".
void CloseConfigFile(FILE* config_file, const char* path, const char* loader);
// An end of file before the last field: the corrupted-file line, then "(false)".
[[noreturn]] void FailCorruptedConfigFile(const char* path, const char* loader);
// Whether an optional file is there to be read.
bool ConfigFileExists(const char* path);
