/*
 * Loads three groups of settings from text files in a given folder, each laid over built-in
 * defaults. The files hold bare values without names, so the order of the reads is the file format
 * and must change together with the files. The file p0 is required, while pd0 and pv0 may be
 * absent. Each loader joins the path, opens the file under a guard, reads and checks field by
 * field, and then takes the file out of the guard to close it with its own error check.
 */
#include "enroll/EnrollerConfig.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/Check.h"
#include "enroll/FolderUtils.h"

// Null passes as a folder that was not given, but an empty string does not. The trailing separator
// matters because JoinFolderPath puts the name straight after the folder.
bool CheckDirNotNullAndEndWithSeparator(const char* path) {
  if (path == nullptr) return true;
  const size_t len = std::strlen(path);
  return len > 0 && (path[len - 1] == '/' || path[len - 1] == '\\');
}

void JoinFolderPath(char* out, size_t capacity, const char* dir, const char* name) {
  const int path_len = std::snprintf(out, capacity, "%s%s", dir, name);
  // snprintf returns the length it needed, without the terminator. The folder "data/" and the name
  // "p0" need 7 characters, so a capacity of 8 fits and 7 does not.
  const bool fits = path_len >= 0 && static_cast<size_t>(path_len) < capacity;
  // A cut path would name another file.
  if (!fits && capacity > 0) out[0] = '\0';
  CHECK((path_len >= 0 && (size_t)path_len < capacity));
}

// Gives the caller a non-empty file positioned at its start; a missing or empty file fails a
// check.
FILE* OpenConfigFile(const char* path, const char* loader) {
  FILE* config_file = std::fopen(path, "rt");
  if (config_file == NULL) KIV_LOG(kiv::kTagDefault, "%s: [Error] Cannot open file: %s\n\n", path);
  CHECK_TAG_FUNC(kiv::kTagDefault, loader, ((config_file) != NULL));
  std::fseek(config_file, 0, SEEK_END);
  const long fileSize = std::ftell(config_file);
  std::rewind(config_file);
  if (!(fileSize > 0)) {
    KIV_LOG(kiv::kTagDefault, "%s: [Error] Empty file: %s\n\n", path);
    // No guard owns the file yet, so it is closed here before the check below fails.
    std::fclose(config_file);
  }
  CHECK_TAG_FUNC(kiv::kTagDefault, loader, fileSize > 0);
  return config_file;
}

// The file must have left its guard first: fclose gives up the stream even when it reports an
// error, so a second close would be invalid.
void CloseConfigFile(FILE* config_file, const char* path, const char* loader) {
  if ((fclose(config_file)) == EOF) {
    KIV_LOG(kiv::kTagDefault, "%s: [Error] Cannot close file: %s\n\n", path);
    ::kiv::CheckFailed(kiv::kTagDefault, "((fclose(config_file)) != EOF)",
                       KIV_EXPANDED_TEXT_(((fclose(config_file)) != EOF)), __FILE__, __LINE__,
                       loader);
  }
}

void FailCorruptedConfigFile(const char* path, const char* loader) {
  KIV_LOG(kiv::kTagDefault, "%s: %s: %s: Corrupted file: %s\n\n", kiv::kStageP23, loader, path);
  ::kiv::CheckFailed(kiv::kTagDefault, "(false)", "(false)", __FILE__, __LINE__, loader);
}

// Tests existence, not readability. A file that is there but cannot be opened therefore fails in
// OpenConfigFile instead of falling back to the defaults.
bool ConfigFileExists(const char* path) { return access(path, F_OK) == 0; }

namespace {

// Only the end of the file is a read error; a token that is not a number reads
// nothing, here and in every later read, so the field keeps its value.
class FieldReader {
 public:
  FieldReader(FILE* f, const char* path, const char* loader)
      : f_(f), path_(path), loader_(loader) {}
  void Int(int32_t* value) { Done(std::fscanf(f_, "%d", value)); }
  void Float(float* value) { Done(std::fscanf(f_, "%f", value)); }

 private:
  void Done(int rtn_val) {
    // A count of 0, meaning no match, passes. A file with fewer values than fields ends up here as
    // corrupted.
    if (rtn_val == EOF) FailCorruptedConfigFile(path_, loader_);
  }
  FILE* f_;
  const char* path_;
  const char* loader_;
};

}  // namespace

void InitEnrollCommonConfigs(EnrollCommonConfigs* cfg) {
  cfg->version = 1;
  cfg->num_sub_model = 1;
  cfg->snr_start = -6.0f;
  cfg->snr_end = 9.2f;
  cfg->snr_step = 3.0f;
  cfg->speed_start = 0.6f;
  cfg->speed_end = 1.62f;
  cfg->speed_step = 0.2f;
}

void InitDiagnosisConfigs(DiagnosisConfigs* cfg) {
  cfg->version = 1;
  cfg->num_raw_utt = 5;
  cfg->reserved[0] = -100000.0f;
  cfg->reserved[1] = 100000.0f;
  cfg->reserved[2] = -100000.0f;
  cfg->reserved[3] = 100000.0f;
}

void InitVadConfigs(VadConfigs* cfg) {
  cfg->version = 2;
  cfg->snr_threshold = 10.0f;
  cfg->start_bin = 0;
  cfg->end_bin = 129;
  cfg->alpha_init = 0.95f;
  cfg->alpha_after_speech_start = 0.95f;
  cfg->update_noise_wait_frame_num = 0;
  cfg->init_garbage_length = 0;
  cfg->init_silence_length = 10;
  cfg->silence_count_th = 25;
  cfg->speech_count_th = 40;
  cfg->no_speech_count_th = 500;
}

int LoadEnrollCommonConfigs(EnrollCommonConfigs* cfg, const char* dir) {
  // The defaults must be in place before reading, because a token that does not parse leaves its
  // field untouched.
  InitEnrollCommonConfigs(cfg);
  char path[kPathCapacity];
  JoinFolderPath(path, sizeof(path), dir, "p0");
  FileGuard config_file(OpenConfigFile(path, __func__));
  FieldReader read(config_file.Get(), path, __func__);

  read.Int(&cfg->version);
  // The default version is 1, so a first token that is not a number fails here as well.
  CHECK((cfg->version == 100));
  read.Int(&cfg->num_sub_model);
  CHECK((cfg->num_sub_model >= 1));
  // The model holds this many sub-model slots.
  CHECK((cfg->num_sub_model <= 10));
  // The grid values are not checked here; SetSNRs later refuses non-finite ones and grids of more
  // than 20 entries.
  read.Float(&cfg->snr_start);
  read.Float(&cfg->snr_end);
  read.Float(&cfg->snr_step);
  read.Float(&cfg->speed_start);
  read.Float(&cfg->speed_end);
  read.Float(&cfg->speed_step);

  // Release keeps the guard from closing the file a second time. Until this point the guard covers
  // the exits through a failed check.
  CloseConfigFile(config_file.Release(), path, __func__);
  return 1;
}

int LoadDiagnosisConfigs(DiagnosisConfigs* cfg, const char* dir) {
  InitDiagnosisConfigs(cfg);
  char path[kPathCapacity];
  JoinFolderPath(path, sizeof(path), dir, "pd0");
  // Without the file the defaults stand, and this counts as success.
  if (!ConfigFileExists(path)) return 1;
  FileGuard config_file(OpenConfigFile(path, __func__));
  FieldReader read(config_file.Get(), path, __func__);

  read.Int(&cfg->version);
  CHECK((cfg->version == 1));
  read.Int(&cfg->num_raw_utt);
  CHECK((cfg->num_raw_utt >= 1));
  CHECK((cfg->num_raw_utt <= 10));
  // The four reserved values have to be present in the file, since running out of input here fails
  // the load.
  for (float& value : cfg->reserved) read.Float(&value);

  CloseConfigFile(config_file.Release(), path, __func__);
  return 1;
}

int LoadVadConfigs(VadConfigs* cfg, const char* dir) {
  InitVadConfigs(cfg);
  char path[kPathCapacity];
  JoinFolderPath(path, sizeof(path), dir, "pv0");
  if (!ConfigFileExists(path)) return 1;
  FileGuard config_file(OpenConfigFile(path, __func__));
  FieldReader read(config_file.Get(), path, __func__);

  read.Int(&cfg->version);
  CHECK((cfg->version == 2));
  read.Float(&cfg->snr_threshold);
  CHECK((cfg->snr_threshold >= 0));
  read.Int(&cfg->start_bin);
  CHECK((cfg->start_bin >= 0));
  CHECK((cfg->start_bin <= 129));
  read.Int(&cfg->end_bin);
  CHECK((cfg->end_bin >= 0));
  // Together with the upper limit this allows a start of at most 128: a start of 129 passes its
  // own check, but then no end can satisfy both conditions.
  CHECK((cfg->end_bin > cfg->start_bin));
  CHECK((cfg->end_bin <= 129));
  read.Float(&cfg->alpha_init);
  // A NaN read from the file fails this comparison, so it cannot get through as a factor.
  CHECK((cfg->alpha_init >= 0));
  CHECK((cfg->alpha_init <= 1));
  read.Float(&cfg->alpha_after_speech_start);
  CHECK((cfg->alpha_after_speech_start >= 0));
  CHECK((cfg->alpha_after_speech_start <= 1));
  read.Int(&cfg->update_noise_wait_frame_num);
  CHECK((cfg->update_noise_wait_frame_num >= 0));
  read.Int(&cfg->init_garbage_length);
  CHECK((cfg->init_garbage_length >= 0));
  read.Int(&cfg->init_silence_length);
  CHECK((cfg->init_silence_length >= 0));
  read.Int(&cfg->silence_count_th);
  CHECK((cfg->silence_count_th >= 0));
  read.Int(&cfg->speech_count_th);
  CHECK((cfg->speech_count_th >= 0));
  read.Int(&cfg->no_speech_count_th);
  CHECK((cfg->no_speech_count_th >= 0));

  CloseConfigFile(config_file.Release(), path, __func__);
  return 1;
}
